#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "metis/helpers.hpp"

using namespace tovik_metis;
using nd_test::OwnedPattern;

namespace {

struct Case {
  const char* name;
  OwnedPattern pattern;
  bool weighted;
};

// Leaves only, a few levels of dissection, a 3-D grid, vertex weights.
std::vector<Case> cases() {
  return {{"grid2_10", nd_test::grid(2, 10), false},
          {"grid2_45", nd_test::grid(2, 45), false},
          {"grid3_12", nd_test::grid(3, 12), false},
          {"grid2_30_weighted", nd_test::grid(2, 30), true}};
}

Result<Vec<std::int32_t>> order(const Case& c, const NdOptions& o) {
  if (!c.weighted) return metis_order_full(c.pattern.view(), o);
  std::vector<std::int32_t> w(static_cast<std::size_t>(c.pattern.n));
  for (std::size_t v = 0; v < w.size(); ++v) w[v] = 1 + static_cast<std::int32_t>(v % 3);
  return metis_order_weighted(c.pattern.view(), w, o);
}

// Either flag: the user's stop, or the cancel of a caller that started the
// ordering on speculation.
const std::atomic<bool>*& flag(NdOptions& o, bool cancel) { return cancel ? o.cancel : o.stop; }

class NdStop : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NdStop, SetBeforeTheCallStops) {
  const std::atomic<bool> stop{true};
  for (bool cancel : {false, true}) {
    NdOptions o;
    flag(o, cancel) = &stop;
    auto r = order(cases()[GetParam()], o);
    ASSERT_FALSE(r) << cancel;
    EXPECT_EQ(r.error(), OrderingError::stopped());
  }
}

TEST_P(NdStop, NeverSetChangesNothing) {
  const Case c = cases()[GetParam()];
  const std::atomic<bool> stop{false}, cancel{false};
  NdOptions watched;
  watched.stop = &stop;
  watched.cancel = &cancel;
  for (std::uint64_t seed : {1, 5}) {
    NdOptions plain;
    plain.seed = watched.seed = seed;
    auto a = order(c, plain), b = order(c, watched);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, NdStop, ::testing::Range<std::size_t>(0, 4),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

}  // namespace
