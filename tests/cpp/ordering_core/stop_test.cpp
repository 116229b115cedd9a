/*
 * Runs the ordering engines with a stop request, given either as a flag or as a caller's check,
 * and compares them with runs that have none. Tables of captureless lambdas bring the engines to
 * one signature, so that one test body can loop over them; unpack and perm_of convert their
 * differing result types. The parameterised tests receive an index into the list of patterns and
 * rebuild that list for themselves. A stopped run must report the stop error, and a watched run
 * that is never stopped must give the same result as an unwatched one.
 */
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
  // Appended to every failed assertion in the loops, since one test body covers several engines.
  const char* name;
  // The permutation and, for the minimum-degree engines, the statistics.
  OrderingResult<std::pair<std::vector<std::int32_t>, tovik_ordering_core::OrderingStats>> (*run)(const Owned&,
                                                                                                  StopFlag);
};

// The requires test picks the branch at compile time. A result with a stats member yields its
// permutation and statistics; a result that is itself the permutation, as from rcm, is paired with
// default statistics.
template <class R>
OrderingResult<std::pair<std::vector<std::int32_t>, tovik_ordering_core::OrderingStats>> unpack(R r) {
  // The error is handed on before r is dereferenced below.
  if (!r) return tovik_ordering_core::fail(r.error());
  if constexpr (requires { r->stats; })
    return std::pair{std::vector<std::int32_t>(r->perm.begin(), r->perm.end()), r->stats};
  else
    return std::pair{std::vector<std::int32_t>(r->begin(), r->end()), tovik_ordering_core::OrderingStats{}};
}

// The two amd rows differ in alpha and in the aggressive switch, so the stop flag is tried under
// both settings.
const Method kMethods[] = {
    {"amd", [](const Owned& a, StopFlag s) { return unpack(tovik_amd::amd_order_opts(a.view(), {10.0, true, s})); }},
    {"amd_plain",
     [](const Owned& a, StopFlag s) { return unpack(tovik_amd::amd_order_opts(a.view(), {-1.0, false, s})); }},
    {"amf", [](const Owned& a, StopFlag s) { return unpack(tovik_amf::amf_order_opts(a.view(), 10.0, s)); }},
    {"rcm", [](const Owned& a, StopFlag s) { return unpack(tovik_ordering_core::rcm_order(a.view(), s)); }},
};

struct Case {
  const char* name;
  // The case owns its pattern, so the views taken from it stay valid for the whole run.
  Owned pattern;
};

// Sizes on both sides of the poll interval, one dense node, several components.
std::vector<Case> cases() {
  // Node 0 touches all 399 others while the rest form a path. With alpha 10 the dense bound is 10
  // * sqrt(400) = 200, so node 0 is above it.
  std::vector<std::pair<int, int>> arrow;
  for (int k = 1; k < 400; ++k) arrow.push_back({0, k});
  for (int k = 1; k + 1 < 400; ++k) arrow.push_back({k, k + 1});
  // The number of entries must match the range given to the suite below. In the last pattern three
  // edges touch six of the 700 nodes, which leaves 694 without a neighbour.
  return {{"empty", from_columns({})},
          {"grid_5x5", grid2d(5, 5)},
          {"grid_30x40", grid2d(30, 40)},
          {"random_600", random_graph(600, 0.01, 7)},
          {"complete_60", complete(60)},
          {"arrow_400", from_edges(400, arrow)},
          {"components", from_edges(700, {{0, 1}, {2, 3}, {5, 600}})}};
}

class OrderingStop : public ::testing::TestWithParam<std::size_t> {};

// Even the empty pattern must report the stop rather than succeed with an empty permutation.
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
    // For rcm both sides hold default statistics, so this line only tells something about the amd
    // and amf rows.
    EXPECT_EQ(watched->second, plain->second) << m.name;
  }
}

// The range is half open and yields indices 0 to 6. A pattern added to the list runs only if the
// bound grows with it, and its name must be unique because it becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Patterns, OrderingStop, ::testing::Range<std::size_t>(0, 7),
                         [](const auto& info) { return std::string(cases()[info.param].name); });

// A caller's check that says stop from its `after`-th call on, counting its calls.
struct CountingCheck {
  // Counted from 1: with 3, the first two calls answer false and the third and later ones answer
  // true.
  int after;
  int calls = 0;
  // The returned check holds a pointer to this object, so the object must stay in place until the
  // ordering returns.
  tovik_ordering_core::StopCheck check() {
    return {[](const void* c) {
              auto* self = const_cast<CountingCheck*>(static_cast<const CountingCheck*>(c));
              return ++self->calls >= self->after;
            },
            this};
  }
};

struct CheckedMethod {
  const char* name;
  OrderingResult<std::vector<std::int32_t>> (*run)(const Owned&, tovik_ordering_core::StopCheck);
};

// Reuses unpack and drops the statistics, which amd_reusing does not supply.
template <class R>
OrderingResult<std::vector<std::int32_t>> perm_of(R r) {
  auto u = unpack(std::move(r));
  if (!u) return tovik_ordering_core::fail(u.error());
  return std::move(u->first);
}

const CheckedMethod kChecked[] = {
    {"amd",
     [](const Owned& a, tovik_ordering_core::StopCheck c) {
       // The flag is null here, so only the check can stop the run.
       return perm_of(tovik_amd::amd_order_opts(a.view(), {10.0, true, nullptr, c}));
     }},
    {"amf",
     [](const Owned& a, tovik_ordering_core::StopCheck c) {
       return perm_of(tovik_amf::amf_order_opts(a.view(), 10.0, nullptr, c));
     }},
    {"rcm",
     [](const Owned& a, tovik_ordering_core::StopCheck c) {
       return perm_of(tovik_ordering_core::rcm_order(a.view(), nullptr, c));
     }},
    {"amd_reusing",
     [](const Owned& a, tovik_ordering_core::StopCheck c) -> OrderingResult<std::vector<std::int32_t>> {
       // Scratch and permutation are new on each call, so nothing carries over between the runs
       // that are compared.
       tovik_amd::AmdScratch scratch;
       tovik_ordering_core::Permutation perm;
       if (auto r = tovik_amd::amd_order_reusing(a.view(), scratch, perm, c); !r)
         return tovik_ordering_core::fail(r.error());
       return std::vector<std::int32_t>(perm.begin(), perm.end());
     }},
};

// The caller's check is called while the ordering runs, not only at its
// start: one that says stop on a later call stops every method midway, and
// one that never does changes nothing.
TEST(OrderingStop, CallersCheckStopsMidwayOrChangesNothing) {
  const Owned grid = grid2d(60, 60);
  for (const CheckedMethod& m : kChecked) {
    // The threshold is far above the calls a run makes, so this check counts but keeps answering
    // false.
    CountingCheck never{1 << 30};
    auto plain = m.run(grid, {});
    auto watched = m.run(grid, never.check());
    ASSERT_TRUE(plain) << m.name;
    ASSERT_TRUE(watched) << m.name;
    EXPECT_EQ(*watched, *plain) << m.name;
    // At least four calls must occur in a full run, so that stopping at the third falls before the
    // last one.
    ASSERT_GT(never.calls, 3) << m.name;
    CountingCheck midway{3};
    auto stopped = m.run(grid, midway.check());
    ASSERT_FALSE(stopped) << m.name;
    EXPECT_EQ(stopped.error(), OrderingError::stopped()) << m.name;
    // Exactly three calls means the engine gave up at the first true answer and did not ask again.
    EXPECT_EQ(midway.calls, 3) << m.name;
  }
}

// Pins the numeric kind and both texts, so renumbering the kinds or rewording a message fails
// here.
TEST(OrderingStop, ErrorForms) {
  const OrderingError e = OrderingError::stopped();
  EXPECT_EQ(static_cast<int>(e.kind()), 5);
  EXPECT_EQ(e.to_string(), "ordering stopped by its caller");
  EXPECT_EQ(e.debug_string(), "Stopped");
  EXPECT_NE(e, OrderingError::internal(""));
}

}  // namespace
