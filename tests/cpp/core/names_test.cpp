/*
 * Pins the text forms of five enums: ordering method, amalgamation strategy, scaling kind, log
 * level and instruction-set level. Each round-trip test hands a hand-written list to
 * check_round_trip, which compares it with the library's lookups from value to text and from text
 * back to value. The tests then add what a list alone cannot show, such as the wording of
 * key_choices. The last test covers the byte after a text and the answers for values outside the
 * tables. A new enum value or spelling therefore has to be entered both in the library's table and
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "isa.hpp"
#include "logging.hpp"
#include "names.hpp"
#include "vocabulary.hpp"

namespace {

using tovik::AmalgamationStrategy;
using tovik::OrderingMethod;
using tovik::ScalingStrategy;
using tovik::logging::LogLevel;

// Every value of an enum with its variant name, key and the further
// spellings it accepts; written out here, apart from the tables, so that a
// value missing from a table or a changed spelling shows up.
template <class E>
struct Expected {
  E value;
  std::string_view name;
  std::string_view key;
  std::vector<std::string_view> aliases;
  // False for a key that is given out but not accepted back: key_of still returns "external" for
  // External, while from_key of that same text gives nullopt.
  bool input = true;
};

template <class E>
void check_round_trip(const std::vector<Expected<E>>& all) {
  // The loop below sees only the listed values, so this size check is what catches an extra row in
  // the table. A failed ASSERT leaves just this helper; the calling test still runs its remaining
  // lines.
  ASSERT_EQ(name_table(E{}).size(), all.size());
  for (const Expected<E>& e : all) {
    SCOPED_TRACE(std::string(e.name));
    EXPECT_EQ(tovik::name_of(e.value), e.name);
    EXPECT_EQ(tovik::key_of(e.value), e.key);
    if (e.input) {
      EXPECT_EQ(tovik::from_key<E>(e.key), e.value);
    } else {
      EXPECT_EQ(tovik::from_key<E>(e.key), std::nullopt);
    }
    for (std::string_view a : e.aliases) EXPECT_EQ(tovik::from_key<E>(a), e.value) << a;
    // Keys are matched exactly: folding case is the caller's choice.
    EXPECT_EQ(tovik::from_key<E>(e.name), e.name == e.key && e.input ? std::optional(e.value) : std::nullopt);
  }
  EXPECT_EQ(tovik::from_key<E>(""), std::nullopt);
  EXPECT_EQ(tovik::from_key<E>("no such name"), std::nullopt);
}

TEST(NameTables, OrderingRoundTrips) {
  check_round_trip<OrderingMethod>({
      {OrderingMethod::Auto, "Auto", "auto", {}},
      {OrderingMethod::Amd, "Amd", "amd", {}},
      {OrderingMethod::Amf, "Amf", "amf", {}},
      {OrderingMethod::MetisND, "MetisND", "metis", {"nd", "metisnd", "metis_nd"}},
      {OrderingMethod::Rcm, "Rcm", "rcm", {}},
  });
  EXPECT_EQ(tovik::key_choices<OrderingMethod>(), "'auto', 'amd', 'amf', 'metis' or 'rcm'");
  EXPECT_EQ(tovik::to_string(OrderingMethod::MetisND), "MetisND");
}

TEST(NameTables, AmalgamationRoundTrips) {
  check_round_trip<AmalgamationStrategy>({
      {AmalgamationStrategy::Adjacency, "Adjacency", "adjacency", {}},
      {AmalgamationStrategy::Renumber, "Renumber", "renumber", {}},
      {AmalgamationStrategy::Auto, "Auto", "auto", {}},
  });
  // 'auto' leads here although Auto stands last in the list above. check_round_trip looks values
  // up one by one and ignores order, so this line alone fixes the order of the choices.
  EXPECT_EQ(tovik::key_choices<AmalgamationStrategy>(), "'auto', 'adjacency' or 'renumber'");
}

TEST(NameTables, ScalingRoundTrips) {
  using K = ScalingStrategy::Kind;
  check_round_trip<K>({
      {K::InfNorm, "InfNorm", "inf_norm", {"infnorm", "ruiz"}},
      {K::OnePassInfNorm, "OnePassInfNorm", "one_pass", {"default", "one_pass_inf_norm"}},
      {K::Mc64Symmetric, "Mc64Symmetric", "mc64", {"mc64_symmetric"}},
      {K::Identity, "Identity", "identity", {"none", "off"}},
      {K::External, "External", "external", {}, false},
  });
  // 'external' is left out because it cannot be given as input.
  EXPECT_EQ(tovik::key_choices<K>(), "'inf_norm', 'one_pass', 'mc64' or 'identity'");
  for (K k : {K::InfNorm, K::OnePassInfNorm, K::Mc64Symmetric, K::Identity, K::External}) {
    const ScalingStrategy s = ScalingStrategy::of(k);
    EXPECT_EQ(s.kind(), k);
    EXPECT_EQ(s.name(), tovik::name_of(k));
  }
}

TEST(NameTables, LogLevelRoundTrips) {
  // The names are upper case and the keys lower case, so check_round_trip expects
  // from_key("DEBUG") to give nullopt.
  check_round_trip<LogLevel>({
      {LogLevel::Debug, "DEBUG", "debug", {}},
      {LogLevel::Info, "INFO", "info", {}},
      {LogLevel::Warning, "WARNING", "warning", {"warn"}},
      {LogLevel::Error, "ERROR", "error", {}},
      {LogLevel::Off, "OFF", "off", {"none", "disabled", "0"}},
  });
  EXPECT_EQ(tovik::key_choices<LogLevel>(), "'debug', 'info', 'warning', 'error' or 'off'");
}

TEST(NameTables, IsaLevelRoundTrips) {
  using tovik::isa::Level;
  check_round_trip<Level>({
      {Level::Baseline, "baseline", "baseline", {}},
      {Level::Avx2, "avx2", "avx2", {}},
      {Level::Avx512, "avx512", "avx512", {}},
  });
  for (Level l : {Level::Baseline, Level::Avx2, Level::Avx512})
    EXPECT_STREQ(tovik::isa::name(l), std::string(tovik::name_of(l)).c_str());
  // Unknown names change nothing.
  const Level before = tovik::isa::active();
  // Refused for its capitals alone: "avx2" is a valid key.
  EXPECT_FALSE(tovik::isa::force("AVX2"));
  EXPECT_FALSE(tovik::isa::force("sse"));
  EXPECT_EQ(tovik::isa::active(), before);
}

// The texts are literals, so C interfaces may take data() as a C string.
TEST(NameTables, TextsEndInNul) {
  for (const auto& r : name_table(OrderingMethod{})) {
    // Reads one past the end of the view, which is valid only while the view covers a whole
    // literal with its closing NUL.
    EXPECT_EQ(r.key.data()[r.key.size()], '\0');
    EXPECT_EQ(r.name.data()[r.name.size()], '\0');
  }
  EXPECT_EQ(tovik::key_of(static_cast<LogLevel>(7)), "");
  // A default-constructed string_view is also empty but has a null data(), so the fallback has to
  // be an actual "" literal.
  EXPECT_NE(tovik::key_of(static_cast<LogLevel>(7)).data(), nullptr);
  EXPECT_EQ(tovik::name_of(static_cast<OrderingMethod>(99)), "?");
}

}  // namespace
