#include "numeric/supernodal/panel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "parallel/pool.hpp"

namespace tovik::numeric::supernodal {
namespace {

using supernodal_test::random_value;
using supernodal_test::ScalarTypes;

template <class T>
bool zero(T x) {
  if constexpr (is_complex_v<T>)
    return x.re == 0 && x.im == 0;
  else
    return x == 0;
}

template <class T>
bool same(T a, T b) {
  if constexpr (is_complex_v<T>) {
    return (a.re == b.re || (std::isnan(a.re) && std::isnan(b.re))) &&
           (a.im == b.im || (std::isnan(a.im) && std::isnan(b.im)));
  } else {
    return a == b || (std::isnan(a) && std::isnan(b));
  }
}

// A one-slot arena of width w and the given below rows and column-major panel.
template <class T>
PanelArena<T> one_slot(std::size_t w, const std::vector<std::uint32_t>& rows, const std::vector<T>& panel) {
  std::vector<SlotShape> shapes{{w, w + rows.size()}};
  auto arena = PanelArena<T>::new_in({}, shapes, false);
  std::copy(rows.begin(), rows.end(), arena.slot_rows_mut(0).begin());
  auto vals = arena.slot_values_mut(0);
  std::copy(panel.begin(), panel.end(), vals.begin());
  return arena;
}

// The expected state of one finished slot, computed entry by entry from the
// panel as written: a map keyed by (global row, column).
template <class T>
struct Expected {
  std::vector<std::uint32_t> rows;  // kept below rows, ascending
  std::map<std::pair<std::uint32_t, std::size_t>, T> entries;
  std::size_t zeros = 0;
};

template <class T>
Expected<T> reference(std::size_t first, std::size_t w, const std::vector<std::uint32_t>& rows,
                      const std::vector<T>& panel, const std::vector<std::uint8_t>* flags, std::optional<double> tol) {
  const std::size_t ld = w + rows.size();
  auto global = [&](std::size_t i) { return i < w ? static_cast<std::uint32_t>(first + i) : rows[i - w]; };
  std::vector<T> p = panel;
  if (flags)
    for (std::size_t c = 0; c + 1 < w; ++c)
      if ((*flags)[c]) p[c * ld + c + 1] = T{};
  if (tol)
    for (std::size_t k = 0; k < w; ++k) {
      double m = 0;
      for (std::size_t i = k + 1; i < ld; ++i)
        if (!std::isnan(modulus(p[k * ld + i]))) m = std::max(m, modulus(p[k * ld + i]));
      for (std::size_t i = k + 1; i < ld; ++i)
        if (modulus(p[k * ld + i]) < m * *tol) p[k * ld + i] = T{};
    }
  Expected<T> e;
  for (std::size_t i = w; i < ld; ++i) {
    bool any = false;
    for (std::size_t k = 0; k < w; ++k) any = any || !zero(p[k * ld + i]);
    if (any) e.rows.push_back(rows[i - w]);
  }
  std::sort(e.rows.begin(), e.rows.end());
  for (std::size_t i = 0; i < ld; ++i) {
    if (i >= w && !std::binary_search(e.rows.begin(), e.rows.end(), rows[i - w])) continue;
    for (std::size_t k = 0; k < w; ++k) {
      e.entries[{global(i), k}] = p[k * ld + i];
      if (i > k && zero(p[k * ld + i])) ++e.zeros;
    }
  }
  return e;
}

template <class T>
class PanelTyped : public ::testing::Test {};
TYPED_TEST_SUITE(PanelTyped, ScalarTypes);

// Many slots of random shapes, some rows all zero, rows written in random
// order, some 2x2 flags and drop tolerances, then finish: every stored node
// equals the entry-by-entry reference.
TYPED_TEST(PanelTyped, FinishedFactorMatchesReference) {
  using T = TypeParam;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const std::size_t count = 1 + rng() % 12;
    std::vector<symbolic::Supernode> sn(count);
    std::vector<std::vector<std::uint32_t>> rows(count);
    std::size_t col = 0;
    for (std::size_t s = 0; s < count; ++s) {
      sn[s].first_col = col;
      sn[s].ncols = (rng() % 5 == 0) ? 0 : 1 + rng() % 6;
      col += sn[s].ncols;
    }
    const std::size_t n = col + 40;
    std::vector<std::size_t> ptr{0};
    for (std::size_t s = 0; s < count; ++s) {
      if (sn[s].ncols > 0) {
        std::vector<std::uint32_t> cand;
        for (std::size_t r = sn[s].first_col + sn[s].ncols; r < n; ++r) cand.push_back(static_cast<std::uint32_t>(r));
        std::shuffle(cand.begin(), cand.end(), rng);
        cand.resize(std::min<std::size_t>(cand.size(), rng() % 30));
        rows[s] = cand;
      }
      // A width-0 supernode may still have a non-empty list: its slot is empty.
      ptr.push_back(ptr.back() + sn[s].ncols + rows[s].size() + (sn[s].ncols == 0 ? 3 : 0));
    }
    auto shapes = slot_shapes(sn, ptr);
    const bool keep = round % 2 == 1;
    PanelStorage<T> storage;
    if (keep) storage.values.assign(50, T(9));
    auto arena = PanelArena<T>::new_in(std::move(storage), shapes, keep);

    std::vector<Expected<T>> want(count);
    SharedSlots<SlotCounts> counts(count);
    for (std::size_t s = 0; s < count; ++s) {
      const std::size_t w = sn[s].ncols;
      if (w == 0) {
        EXPECT_TRUE(arena.slot_values(s).empty());
        EXPECT_TRUE(arena.slot_rows(s).empty());
        continue;
      }
      const std::size_t ld = w + rows[s].size();
      auto vals = arena.slot_values_mut(s);
      ASSERT_EQ(vals.size(), w * ld);
      EXPECT_TRUE(std::all_of(vals.begin(), vals.end(), [](T v) { return zero(v); }));
      std::vector<T> panel(w * ld);
      for (auto& v : panel) v = random_value<T>(rng);
      for (std::size_t i = w; i < ld; ++i)
        if (rng() % 3 == 0)
          for (std::size_t k = 0; k < w; ++k) panel[k * ld + i] = T{};
      for (std::size_t i = 0; i < ld; ++i)
        if (rng() % 5 == 0) panel[(rng() % w) * ld + i] = T{};
      std::copy(panel.begin(), panel.end(), vals.begin());
      std::copy(rows[s].begin(), rows[s].end(), arena.slot_rows_mut(s).begin());
      std::vector<std::uint8_t> flags(w);
      for (auto& f : flags) f = rng() % 3 == 0;
      const bool use_flags = rng() % 2 == 0;
      std::optional<double> tol;
      if (rng() % 2 == 0) tol = 0.6;
      want[s] = reference(sn[s].first_col, w, rows[s], panel, use_flags ? &flags : nullptr, tol);
      auto f = use_flags ? std::optional<std::span<const std::uint8_t>>(flags) : std::nullopt;
      counts.set(s, arena.finish_slot(s, w, f, tol));
      EXPECT_EQ(counts.get(s).rows_kept, want[s].rows.size());
      EXPECT_EQ(counts.get(s).value_count, w * (w + want[s].rows.size()));
      EXPECT_EQ(counts.get(s).zero_count, want[s].zeros);
    }
    const std::size_t rows_cap = arena.total_rows();
    std::size_t want_zeros = 0;
    for (auto& e : want) want_zeros += e.zeros;
    auto [factor, zeros] = PanelArena<T>::finish(std::move(arena), n, std::span<const symbolic::Supernode>(sn),
                                                 [&](std::size_t s) { return counts.take(s); });
    EXPECT_EQ(zeros, want_zeros);
    EXPECT_EQ(factor.n, n);
    std::size_t stored = 0, nnz = 0;
    for (std::size_t s = 0; s < count; ++s) {
      const std::size_t w = sn[s].ncols;
      if (w == 0) continue;
      EXPECT_EQ(counts.get(s), SlotCounts{});  // taken
      auto node = factor.node(stored++);
      EXPECT_EQ(node.first_col, sn[s].first_col);
      ASSERT_EQ(node.width, w);
      ASSERT_EQ(std::vector<std::uint32_t>(node.rows.begin(), node.rows.end()), want[s].rows);
      for (std::size_t i = 0; i < node.ld; ++i)
        for (std::size_t k = 0; k < w; ++k) {
          std::uint32_t g = i < w ? static_cast<std::uint32_t>(node.first_col + i) : node.rows[i - w];
          EXPECT_TRUE(same(node.at(i, k), want[s].entries.at({g, k})));
        }
      nnz += w * (w + 1) / 2 + w * node.nbelow;
    }
    EXPECT_EQ(factor.nsuper(), stored);
    EXPECT_EQ(factor.starts.back(), col);
    EXPECT_EQ(factor.nnz(), nnz);
    EXPECT_EQ(factor.values.size(), factor.val_ptr.back());
    EXPECT_EQ(factor.rows.size(), factor.row_ptr.back());
    if (!keep) {
      EXPECT_EQ(factor.values.capacity(), factor.values.size());
      EXPECT_EQ(factor.rows.capacity(), factor.rows.size());
    } else {
      EXPECT_GE(factor.rows.capacity(), rows_cap);
    }
  }
}

TYPED_TEST(PanelTyped, SortPermutesPanelRows) {
  using T = TypeParam;
  // Rows 7, 3, 5 with w = 2: the panel rows follow the sorted rows.
  std::vector<T> panel(10);
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 5; ++i) panel[k * 5 + i] = T(static_cast<RealOf<T>>(10 * k + i + 1));
  auto arena = one_slot<T>(2, {7, 3, 5}, panel);
  SlotCounts c = arena.finish_slot(0, 2, std::nullopt, std::nullopt);
  EXPECT_EQ(c, (SlotCounts{3, 10, 0}));
  auto rows = arena.slot_rows(0);
  EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.end()), (std::vector<std::uint32_t>{3, 5, 7}));
  auto v = arena.slot_values(0);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(v[k * 5 + 0], T(static_cast<RealOf<T>>(10 * k + 1)));
    EXPECT_EQ(v[k * 5 + 1], T(static_cast<RealOf<T>>(10 * k + 2)));
    EXPECT_EQ(v[k * 5 + 2], T(static_cast<RealOf<T>>(10 * k + 4)));  // old row 3
    EXPECT_EQ(v[k * 5 + 3], T(static_cast<RealOf<T>>(10 * k + 5)));  // old row 5
    EXPECT_EQ(v[k * 5 + 4], T(static_cast<RealOf<T>>(10 * k + 3)));  // old row 7
  }
}

// Rows out of order only in the middle (sorted head and tail around them):
// every row still carries its values.
TYPED_TEST(PanelTyped, SortKeepsSortedHeadAndTail) {
  using T = TypeParam;
  const std::vector<std::uint32_t> below{4, 5, 9, 7, 8, 11, 12};
  const std::size_t w = 2, ld = w + below.size();
  std::vector<T> panel(w * ld);
  for (std::size_t k = 0; k < w; ++k)
    for (std::size_t i = 0; i < ld; ++i) panel[k * ld + i] = T(static_cast<RealOf<T>>(100 * k + i + 1));
  auto arena = one_slot<T>(w, below, panel);
  EXPECT_EQ(arena.finish_slot(0, w, std::nullopt, std::nullopt), (SlotCounts{below.size(), w * ld, 0}));
  auto rows = arena.slot_rows(0);
  EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.end()), (std::vector<std::uint32_t>{4, 5, 7, 8, 9, 11, 12}));
  const std::vector<std::size_t> from{0, 1, 3, 4, 2, 5, 6};  // old below position of each sorted row
  auto v = arena.slot_values(0);
  for (std::size_t k = 0; k < w; ++k) {
    for (std::size_t i = 0; i < w; ++i) EXPECT_EQ(v[k * ld + i], panel[k * ld + i]);
    for (std::size_t i = 0; i < below.size(); ++i) EXPECT_EQ(v[k * ld + w + i], panel[k * ld + w + from[i]]) << i;
  }
}

TEST(Panel, DropsAndZeroRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // w = 1, below rows 4 (value 0.5 = exactly M x tol), 5 (-0), 6 (NaN), 8 (0.1).
  {
    std::vector<double> panel{1.0, 0.5, -0.0, nan, 0.1, 1.0};
    auto arena = one_slot<double>(1, {4, 5, 6, 8, 9}, panel);
    SlotCounts c = arena.finish_slot(0, 1, std::nullopt, 0.5);
    // M = 1.0 (row 9), threshold 0.5: row 4 stays (equal), row 8 dropped
    // (one entry dropped; the -0 of row 5 was no entry to drop).
    EXPECT_EQ(c, (SlotCounts{3, 4, 0, 1}));
    auto rows = arena.slot_rows(0);
    EXPECT_EQ(std::vector<std::uint32_t>(rows.begin(), rows.begin() + 3), (std::vector<std::uint32_t>{4, 6, 9}));
    auto v = arena.slot_values(0);
    EXPECT_EQ(v[1], 0.5);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[3], 1.0);
  }
  // A large entry in the diagonal block raises the threshold for the below rows.
  {
    std::vector<double> panel{1.0, 100.0, 0.5, 0.0, 1.0, 0.0};  // w = 2, ld = 3
    auto arena = one_slot<double>(2, {9}, panel);
    SlotCounts c = arena.finish_slot(0, 2, std::nullopt, 0.01);
    EXPECT_EQ(c, (SlotCounts{0, 4, 0, 1}));  // 0.5 < 1.0: the entry is dropped and the row goes
  }
  // No tolerance: only exactly-zero rows go; zeros of the diagonal block count.
  {
    std::vector<double> panel{1.0, 0.0, 1e-300, 0.0, 0.0, 2.0, 0.0, 0.0};  // w = 2, ld = 4
    auto arena = one_slot<double>(2, {5, 6}, panel);
    SlotCounts c = arena.finish_slot(0, 2, std::nullopt, std::nullopt);
    // column 0: (1,0)=0 counted, row 5 = 1e-300 kept, row 6 = 0; column 1: rows 5, 6 zero
    EXPECT_EQ(c, (SlotCounts{1, 6, 2}));
  }
  // 2x2 flags 1, 0, 1, 0 with w = 4 clear (1, 0) and (3, 2); a flag on the last column does nothing.
  {
    std::vector<double> panel(16, 1.0);
    auto arena = one_slot<double>(4, {}, panel);
    std::vector<std::uint8_t> flags{1, 0, 1, 1};
    SlotCounts c = arena.finish_slot(0, 4, flags, std::nullopt);
    EXPECT_EQ(c, (SlotCounts{0, 16, 2}));
    auto v = arena.slot_values(0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2 * 4 + 3], 0.0);
    EXPECT_EQ(v[3 * 4 + 3], 1.0);
  }
  // Rows already increasing are left in place; a non-positive or NaN tolerance drops nothing.
  for (double tol : {0.0, -1.0, nan}) {
    std::vector<double> panel{1.0, 1e-20, 3.0};
    auto arena = one_slot<double>(1, {2, 4}, panel);
    EXPECT_EQ(arena.finish_slot(0, 1, std::nullopt, tol), (SlotCounts{2, 3, 0}));
  }
}

// Zeros counted early (right after a panel is factored) are the ones
// finish_slot counts itself, 2x2 flags, unsorted rows and zeros of the
// diagonal block included; with an all-zero below row nothing is counted
// early and finish_slot still removes the row.
TEST(Panel, EarlyZerosMatchTheFinishCount) {
  struct Case {
    std::size_t w;
    std::vector<std::uint32_t> below;
    std::vector<double> panel;
    std::vector<std::uint8_t> flags;
    bool counted;
  };
  const std::vector<Case> cases{
      {2, {7, 3, 5}, {1, 0, 2, 0, 3, 0, 1, 4, 6, 5}, {}, true},
      {4, {}, std::vector<double>(16, 1.0), {1, 0, 1, 1}, true},
      {3, {9, 2}, {1, 2, 0, 0, 3, 0, 1, 0, 4, 0, 0, 0, 1, 5, 6}, {1, 0, 0}, true},
      {2, {5, 6}, {1.0, 0.0, 1e-300, 0.0, 0.0, 2.0, 0.0, 0.0}, {}, false},
  };
  for (std::size_t q = 0; q < cases.size(); ++q) {
    const Case& c = cases[q];
    const std::optional<std::span<const std::uint8_t>> flags =
        c.flags.empty() ? std::nullopt : std::optional<std::span<const std::uint8_t>>(c.flags);
    auto plain = one_slot<double>(c.w, c.below, c.panel);
    auto early = one_slot<double>(c.w, c.below, c.panel);
    const std::optional<std::size_t> zeros = early.early_zeros(0, c.w, flags);
    EXPECT_EQ(zeros.has_value(), c.counted) << q;
    EXPECT_EQ(early.finish_slot(0, c.w, flags, std::nullopt, zeros),
              plain.finish_slot(0, c.w, flags, std::nullopt))
        << q;
    const auto a = early.slot_values(0), b = plain.slot_values(0);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << q;
    const auto ra = early.slot_rows(0), rb = plain.slot_rows(0);
    EXPECT_TRUE(std::equal(ra.begin(), ra.end(), rb.begin(), rb.end())) << q;
  }
}

TEST(Panel, ArenaStorageReuse) {
  // Larger storage: capacity kept, contents zero, no reallocation.
  PanelStorage<double> big;
  big.values.assign(1000, 5.0);
  big.rows.assign(100, 7);
  const double* data = big.values.data();
  std::vector<SlotShape> shapes{{3, 5}, {0, 4}, {2, 2}};
  auto arena = PanelArena<double>::new_in(std::move(big), shapes, true);
  EXPECT_EQ(arena.total_values(), 19u);
  EXPECT_EQ(arena.total_rows(), 2u);
  EXPECT_EQ(arena.val_off(1), 15u);
  EXPECT_EQ(arena.val_off(2), 15u);  // width 0: empty slot
  EXPECT_EQ(arena.slot_values(0).data(), data);
  for (std::size_t s = 0; s < 3; ++s)
    for (double v : arena.slot_values(s)) EXPECT_EQ(v, 0.0);
  for (auto r : arena.slot_rows(0)) EXPECT_EQ(r, 0u);

  // Smaller storage grows; a total of 65,537 values is filled in two chunks.
  PanelStorage<float> small;
  small.values.assign(10, 3.0f);
  std::vector<SlotShape> one{{1, 65537}};
  auto grown = PanelArena<float>::new_in(std::move(small), one, false);
  ASSERT_EQ(grown.total_values(), 65537u);
  auto v = grown.slot_values(0);
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; }));

  // A refill of a reused buffer of exactly 2 x 65,536 stale values.
  PanelStorage<float> stale;
  stale.values.assign(131072, 1.0f);
  std::vector<SlotShape> two{{2, 65536}};
  auto refilled = PanelArena<float>::new_in(std::move(stale), two, true);
  auto w = refilled.slot_values(0);
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](float x) { return x == 0.0f; }));
}

// An arena with its slots left unset gets every slot cleared by the slot's
// own call, whatever the storage held: stale reused values, a fresh small
// buffer, a fresh large one (zero from the system); one worker and several;
// slots above one fill chunk among them. Each call clears its slot only.
TEST(Panel, UnsetSlotsClearedOneByOne) {
  struct Case {
    const char* what;
    std::size_t stale;  // reused values of 7.0 (0: fresh storage)
    std::vector<SlotShape> shapes;
  };
  const std::vector<Case> cases{
      {"stale small", 64, {{3, 5}, {0, 4}, {2, 2}}},
      {"stale chunked", 300000, {{2, 3}, {2, 65537}, {1, 1}}},
      {"fresh small", 0, {{3, 5}, {0, 4}, {2, 2}}},
      {"fresh large", 0, {{1, 3}, {8, 300000}, {1, 1}}},  // 19 MB of doubles
  };
  for (const Case& c : cases)
    for (std::size_t threads : {1, 4}) {
      auto pool = parallel::Pool::create(threads);
      ASSERT_TRUE(pool.has_value());
      (*pool)->execute([&] {
        PanelStorage<double> storage;
        storage.values.assign(c.stale, 7.0);
        auto arena = PanelArena<double>::new_unset(std::move(storage), c.shapes, c.stale > 0);
        for (std::size_t s = 0; s < c.shapes.size(); ++s) {
          arena.clear_slot(s);
          const auto v = arena.slot_values(s);
          EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; })) << c.what << " " << s;
          // Marks the cleared slot: the next slot's clear must leave it.
          for (double& x : arena.slot_values_mut(s)) x = 1.0 + double(s);
        }
        for (std::size_t s = 0; s < c.shapes.size(); ++s) {
          const auto v = arena.slot_values(s);
          EXPECT_TRUE(std::all_of(v.begin(), v.end(), [&](double x) { return x == 1.0 + double(s); }))
              << c.what << " " << s << " threads " << threads;
        }
      });
    }
}

TEST(Panel, FinishKeepsOrTrimsCapacity) {
  // Two slots; the first loses its rows, so everything after it moves.
  for (bool keep : {false, true}) {
    std::vector<SlotShape> shapes{{1, 3}, {2, 3}};
    auto arena = PanelArena<double>::new_in({}, shapes, keep);
    auto a = arena.slot_values_mut(0);
    a[0] = 4.0;  // rows 5, 6 stay zero
    auto r0 = arena.slot_rows_mut(0);
    r0[0] = 5;
    r0[1] = 6;
    auto b = arena.slot_values_mut(1);
    std::iota(b.begin(), b.end(), 1.0);
    arena.slot_rows_mut(1)[0] = 9;
    SlotCounts c0 = arena.finish_slot(0, 1, std::nullopt, std::nullopt);
    SlotCounts c1 = arena.finish_slot(1, 2, std::nullopt, std::nullopt);
    EXPECT_EQ(c0, (SlotCounts{0, 1, 0}));
    EXPECT_EQ(c1, (SlotCounts{1, 6, 0}));
    std::vector<SlotCounts> cs{c0, c1};
    std::vector<std::size_t> widths{1, 2};
    auto [f, zeros] = PanelArena<double>::finish(std::move(arena), 10, std::span<const std::size_t>(widths),
                                                 [&](std::size_t s) { return cs[s]; });
    EXPECT_EQ(zeros, 0u);
    EXPECT_EQ(f.starts, (Vec<std::uint32_t>{0, 1, 3}));
    EXPECT_EQ(f.row_ptr, (Vec<std::uint64_t>{0, 0, 1}));
    EXPECT_EQ(f.val_ptr, (Vec<std::uint64_t>{0, 1, 7}));
    EXPECT_EQ(f.values, (BulkVec<double>{4, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(f.rows, (Vec<std::uint32_t>{9}));
    EXPECT_EQ(f.nnz(), 1u + 3u + 2u);
    if (keep) {
      EXPECT_EQ(f.values.capacity(), 9u);
      EXPECT_EQ(f.rows.capacity(), 3u);
    } else {
      EXPECT_EQ(f.values.capacity(), 7u);
      EXPECT_EQ(f.rows.capacity(), 1u);
    }
  }
}

TEST(Panel, EmptyAndTiny) {
  auto e = PanelFactor<double>::empty();
  EXPECT_EQ(e.starts, (Vec<std::uint32_t>{0}));
  EXPECT_EQ(e.row_ptr, (Vec<std::uint64_t>{0}));
  EXPECT_EQ(e.val_ptr, (Vec<std::uint64_t>{0}));
  EXPECT_EQ(e.nsuper(), 0u);
  EXPECT_EQ(e.nnz(), 0u);

  auto none = PanelArena<double>::new_in({}, {}, false);
  auto [f0, z0] = PanelArena<double>::finish(std::move(none), 0, std::span<const std::size_t>(),
                                             [](std::size_t) { return SlotCounts{}; });
  EXPECT_EQ(f0.starts, (Vec<std::uint32_t>{0}));
  EXPECT_TRUE(f0.values.empty());
  EXPECT_EQ(z0, 0u);

  std::vector<SlotShape> one{{1, 1}};
  auto arena = PanelArena<double>::new_in({}, one, false);
  arena.slot_values_mut(0)[0] = 2.0;
  SlotCounts c = arena.finish_slot(0, 1, std::nullopt, 1e-3);
  std::vector<std::size_t> widths{1};
  auto [f, z] = PanelArena<double>::finish(std::move(arena), 1, std::span<const std::size_t>(widths),
                                           [&](std::size_t) { return c; });
  EXPECT_EQ(f.starts, (Vec<std::uint32_t>{0, 1}));
  EXPECT_EQ(f.row_ptr, (Vec<std::uint64_t>{0, 0}));
  EXPECT_EQ(f.val_ptr, (Vec<std::uint64_t>{0, 1}));
  EXPECT_EQ(f.values, (BulkVec<double>{2.0}));

  // nnz of a supernode with w = 3 and r = 2 is 6 + 6.
  PanelFactor<double> g;
  g.starts = {0, 3};
  g.row_ptr = {0, 2};
  g.val_ptr = {0, 15};
  g.rows = {3, 4};
  g.values.assign(15, 1.0);
  EXPECT_EQ(g.nnz(), 12u);
  EXPECT_THROW(g.node(1), std::exception);
}

}  // namespace
}  // namespace tovik::numeric::supernodal
