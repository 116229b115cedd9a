#pragma once
// The small choices every layer names: fill-reducing orderings, supernode
// amalgamation strategies and symmetric scalings, as the settings hold them.
// Each has one name table (names.hpp): variant names for display, keys for
// the settings.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "memory.hpp"
#include "names.hpp"
#include "text.hpp"

namespace tovik {

enum class OrderingMethod : std::uint8_t {
  Auto = 0,  // the ordering race
  Amd = 1,
  Amf = 2,
  MetisND = 3,  // one nested-dissection run
  Rcm = 4,
};

// Variant names; keys as the settings take them, MetisND also as "nd",
// "metisnd" or "metis_nd".
inline constexpr NameRow<OrderingMethod> kOrderingNames[] = {
    {OrderingMethod::Auto, "Auto", "auto"},
    {OrderingMethod::Amd, "Amd", "amd"},
    {OrderingMethod::Amf, "Amf", "amf"},
    {OrderingMethod::MetisND, "MetisND", "metis", {"nd", "metisnd", "metis_nd"}},
    {OrderingMethod::Rcm, "Rcm", "rcm"},
};
constexpr std::span<const NameRow<OrderingMethod>> name_table(OrderingMethod) { return kOrderingNames; }

constexpr std::string_view to_string(OrderingMethod m) { return name_of(m); }

// How supernode merges reach children that are not adjacent in the numbering.
enum class AmalgamationStrategy : std::uint8_t {
  Adjacency = 0,
  Renumber = 1,
  Auto = 2,
};

// In the order the settings' error text lists the keys.
inline constexpr NameRow<AmalgamationStrategy> kAmalgamationNames[] = {
    {AmalgamationStrategy::Auto, "Auto", "auto"},
    {AmalgamationStrategy::Adjacency, "Adjacency", "adjacency"},
    {AmalgamationStrategy::Renumber, "Renumber", "renumber"},
};
constexpr std::span<const NameRow<AmalgamationStrategy>> name_table(AmalgamationStrategy) {
  return kAmalgamationNames;
}

constexpr std::string_view to_string(AmalgamationStrategy s) { return name_of(s); }

// The symmetric equilibration chosen before an LDL^T factorization.
class ScalingStrategy {
 public:
  enum class Kind : std::uint8_t { InfNorm = 0, OnePassInfNorm = 1, Mc64Symmetric = 2, Identity = 3, External = 4 };

  ScalingStrategy() = default;  // OnePassInfNorm
  static ScalingStrategy InfNorm() { return ScalingStrategy(Kind::InfNorm); }
  static ScalingStrategy OnePassInfNorm() { return ScalingStrategy(Kind::OnePassInfNorm); }
  static ScalingStrategy Mc64Symmetric() { return ScalingStrategy(Kind::Mc64Symmetric); }
  static ScalingStrategy Identity() { return ScalingStrategy(Kind::Identity); }
  // The strategy of a kind; External gets no factors.
  static ScalingStrategy of(Kind k) { return ScalingStrategy(k); }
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
  std::string_view name() const;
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

// External is shown, never named as input: it comes with its factors.
inline constexpr NameRow<ScalingStrategy::Kind> kScalingNames[] = {
    {ScalingStrategy::Kind::InfNorm, "InfNorm", "inf_norm", {"infnorm", "ruiz"}},
    {ScalingStrategy::Kind::OnePassInfNorm, "OnePassInfNorm", "one_pass", {"default", "one_pass_inf_norm"}},
    {ScalingStrategy::Kind::Mc64Symmetric, "Mc64Symmetric", "mc64", {"mc64_symmetric"}},
    {ScalingStrategy::Kind::Identity, "Identity", "identity", {"none", "off"}},
    {ScalingStrategy::Kind::External, "External", "external", {}, false},
};
constexpr std::span<const NameRow<ScalingStrategy::Kind>> name_table(ScalingStrategy::Kind) { return kScalingNames; }

inline std::string_view ScalingStrategy::name() const { return name_of(kind_); }

}  // namespace tovik
