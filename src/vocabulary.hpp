#pragma once
// The small choices every layer names: fill-reducing orderings, supernode
// amalgamation strategies and symmetric scalings, as the settings hold them.
// The variant names double as display texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "memory.hpp"
#include "text.hpp"

namespace tovik {

enum class OrderingMethod : std::uint8_t {
  Auto = 0,  // the ordering race
  Amd = 1,
  Amf = 2,
  MetisND = 3,  // one nested-dissection run
  Rcm = 4,
};

constexpr std::string_view to_string(OrderingMethod m) {
  switch (m) {
    case OrderingMethod::Auto:
      return "Auto";
    case OrderingMethod::Amd:
      return "Amd";
    case OrderingMethod::Amf:
      return "Amf";
    case OrderingMethod::MetisND:
      return "MetisND";
    case OrderingMethod::Rcm:
      return "Rcm";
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
    case AmalgamationStrategy::Adjacency:
      return "Adjacency";
    case AmalgamationStrategy::Renumber:
      return "Renumber";
    case AmalgamationStrategy::Auto:
      return "Auto";
  }
  return "?";
}

// The symmetric equilibration chosen before an LDL^T factorization.
class ScalingStrategy {
 public:
  enum class Kind : std::uint8_t { InfNorm = 0, OnePassInfNorm = 1, Mc64Symmetric = 2, Identity = 3, External = 4 };

  ScalingStrategy() = default;  // OnePassInfNorm
  static ScalingStrategy InfNorm() { return ScalingStrategy(Kind::InfNorm); }
  static ScalingStrategy OnePassInfNorm() { return ScalingStrategy(Kind::OnePassInfNorm); }
  static ScalingStrategy Mc64Symmetric() { return ScalingStrategy(Kind::Mc64Symmetric); }
  static ScalingStrategy Identity() { return ScalingStrategy(Kind::Identity); }
  // diag(v) A diag(v) with the caller's n factors.
  static ScalingStrategy External(Vec<double> v) {
    ScalingStrategy s(Kind::External);
    s.external_ = std::move(v);
    return s;
  }

  Kind kind() const { return kind_; }
  bool is_external() const { return kind_ == Kind::External; }
  // The factors of an External strategy (empty for the others).
  const Vec<double>& external() const { return external_; }

  // Variant name: "InfNorm", "OnePassInfNorm", "Mc64Symmetric", "Identity", "External".
  std::string_view name() const {
    switch (kind_) {
      case Kind::InfNorm:
        return "InfNorm";
      case Kind::OnePassInfNorm:
        return "OnePassInfNorm";
      case Kind::Mc64Symmetric:
        return "Mc64Symmetric";
      case Kind::Identity:
        return "Identity";
      case Kind::External:
        return "External";
    }
    return "?";
  }
  // The variant name, and for External its factors: "External([0.5, 2.0])".
  std::string to_string() const {
    if (kind_ != Kind::External) return std::string(name());
    return "External(" + text::real_list(external_) + ")";
  }

  friend bool operator==(const ScalingStrategy&, const ScalingStrategy&) = default;

 private:
  explicit ScalingStrategy(Kind k) : kind_(k) {}
  Kind kind_ = Kind::OnePassInfNorm;
  Vec<double> external_;
};

}  // namespace tovik
