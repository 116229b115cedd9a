#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/amf.hpp>
#include <tovik_ordering_core/rcm.hpp>
#include <vector>

#include "patterns.hpp"

using namespace ordering_test;
using tovik_ordering_core::OrderingError;
using tovik_ordering_core::OrderingResult;
using tovik_ordering_core::StopFlag;

namespace {

struct Method {
  const char* name;
  // The permutation and, for the minimum-degree engines, the statistics.
  OrderingResult<std::pair<std::vector<std::int32_t>, tovik_ordering_core::OrderingStats>> (*run)(const Owned&,
                                                                                                  StopFlag);
};

template <class R>
OrderingResult<std::pair<std::vector<std::int32_t>, tovik_ordering_core::OrderingStats>> unpack(R r) {
  if (!r) return tovik_ordering_core::fail(r.error());
  if constexpr (requires { r->stats; })
    return std::pair{std::vector<std::int32_t>(r->perm.begin(), r->perm.end()), r->stats};
  else
    return std::pair{std::vector<std::int32_t>(r->begin(), r->end()), tovik_ordering_core::OrderingStats{}};
}

const Method kMethods[] = {
    {"amd", [](const Owned& a, StopFlag s) { return unpack(tovik_amd::amd_order_opts(a.view(), {10.0, true, s})); }},
    {"amd_plain",
     [](const Owned& a, StopFlag s) { return unpack(tovik_amd::amd_order_opts(a.view(), {-1.0, false, s})); }},
    {"amf", [](const Owned& a, StopFlag s) { return unpack(tovik_amf::amf_order_opts(a.view(), 10.0, s)); }},
    {"rcm", [](const Owned& a, StopFlag s) { return unpack(tovik_ordering_core::rcm_order(a.view(), s)); }},
};

struct Case {
  const char* name;
  Owned pattern;
};

// Sizes on both sides of the poll interval, one dense node, several components.
std::vector<Case> cases() {
  std::vector<std::pair<int, int>> arrow;
  for (int k = 1; k < 400; ++k) arrow.push_back({0, k});
  for (int k = 1; k + 1 < 400; ++k) arrow.push_back({k, k + 1});
  return {{"empty", from_columns({})},
          {"grid_5x5", grid2d(5, 5)},
          {"grid_30x40", grid2d(30, 40)},
          {"random_600", random_graph(600, 0.01, 7)},
          {"complete_60", complete(60)},
          {"arrow_400", from_edges(400, arrow)},
          {"components", from_edges(700, {{0, 1}, {2, 3}, {5, 600}})}};
}

class OrderingStop : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OrderingStop, SetBeforeTheCallStopsEveryMethod) {
  const Case c = cases()[GetParam()];
  const std::atomic<bool> stop{true};
  for (const Method& m : kMethods) {
    auto r = m.run(c.pattern, &stop);
    ASSERT_FALSE(r) << m.name;
    EXPECT_EQ(r.error(), OrderingError::stopped()) << m.name;
  }
}

TEST_P(OrderingStop, NeverSetChangesNothing) {
  const Case c = cases()[GetParam()];
  const std::atomic<bool> stop{false};
  for (const Method& m : kMethods) {
    auto plain = m.run(c.pattern, nullptr);
    auto watched = m.run(c.pattern, &stop);
    ASSERT_TRUE(plain) << m.name;
    ASSERT_TRUE(watched) << m.name;
    EXPECT_TRUE(is_permutation(plain->first, c.pattern.n)) << m.name;
    EXPECT_EQ(watched->first, plain->first) << m.name;
    EXPECT_EQ(watched->second, plain->second) << m.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, OrderingStop, ::testing::Range<std::size_t>(0, 7),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

TEST(OrderingStop, ErrorForms) {
  const OrderingError e = OrderingError::stopped();
  EXPECT_EQ(static_cast<int>(e.kind()), 5);
  EXPECT_EQ(e.to_string(), "ordering stopped by its caller");
  EXPECT_EQ(e.debug_string(), "Stopped");
  EXPECT_NE(e, OrderingError::internal(""));
}

}  // namespace
