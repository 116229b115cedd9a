#pragma once
// Names of the fill-reducing orderings and of the amalgamation strategies, as
// the settings hold them. The variant names double as display texts.

#include <cstdint>
#include <string_view>

namespace tovik::ordering {

enum class OrderingMethod : std::uint8_t {
  Auto = 0,  // the ordering race
  Amd = 1,
  Amf = 2,
  MetisND = 3,  // one nested-dissection run
  Rcm = 4,
};

constexpr std::string_view to_string(OrderingMethod m) {
  switch (m) {
    case OrderingMethod::Auto: return "Auto";
    case OrderingMethod::Amd: return "Amd";
    case OrderingMethod::Amf: return "Amf";
    case OrderingMethod::MetisND: return "MetisND";
    case OrderingMethod::Rcm: return "Rcm";
  }
  return "?";
}

// How supernode merges reach children that are not adjacent in the numbering.
enum class AmalgamationStrategy : std::uint8_t {
  Adjacency = 0,
  Renumber = 1,
  Auto = 2,
};

constexpr std::string_view to_string(AmalgamationStrategy s) {
  switch (s) {
    case AmalgamationStrategy::Adjacency: return "Adjacency";
    case AmalgamationStrategy::Renumber: return "Renumber";
    case AmalgamationStrategy::Auto: return "Auto";
  }
  return "?";
}

}  // namespace tovik::ordering
