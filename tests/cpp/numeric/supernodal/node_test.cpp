#include "numeric/supernodal/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {
namespace {

struct Lists {
  Vec<std::size_t> ptr{0};
  Vec<std::uint32_t> items;
  ListsRef ref() const { return {ptr, items}; }
};

// Per supernode: its own columns, then a random ascending subset of the
// columns after it (stands in for the U column lists of an LU structure).
Lists random_second_lists(const symbolic::SymbolicFactorization& sym, std::mt19937& rng) {
  Lists l;
  for (const auto& s : sym.supernodes) {
    for (std::size_t c = s.first_col; c < s.first_col + s.ncols; ++c) l.items.push_back(static_cast<std::uint32_t>(c));
    for (std::size_t c = s.first_col + s.ncols; c < sym.n; ++c)
      if (rng() % 4 == 0) l.items.push_back(static_cast<std::uint32_t>(c));
    l.ptr.push_back(l.items.size());
  }
  return l;
}

// Lists every multiply-add of the update of target s by each descendant,
// one (row, column) pair at a time, and the positions by linear scans.
struct Brute {
  std::vector<Span> spans;
  std::uint64_t total = 0;
};
Brute brute_force(const symbolic::SymbolicFactorization& sym, std::size_t s, std::span<const std::uint32_t> descs,
                  ListsRef first, ListsRef second, bool lu) {
  const std::size_t fc = sym.supernodes[s].first_col, end = fc + sym.supernodes[s].ncols;
  Brute b;
  for (std::uint32_t d : descs) {
    const std::size_t wd = sym.supernodes[d].ncols;
    auto r1 = first.list(d).subspan(wd), r2 = second.list(d).subspan(wd);
    std::uint64_t work = 0;
    // Target L panel: rows of d from fc on, times the second-list columns inside the target.
    for (std::uint32_t i : r1)
      for (std::uint32_t j : r2)
        if (i >= fc && j >= fc && j < end) work += wd;
    // LU, target U panel: first-list rows inside the target, times second-list columns after it.
    if (lu)
      for (std::uint32_t i : r1)
        for (std::uint32_t j : r2)
          if (i >= fc && i < end && j >= end) work += wd;
    Span sp;
    sp.desc = d;
    for (std::uint32_t i : r1) {
      sp.lo += i < fc;
      sp.hi += i < end;
    }
    for (std::uint32_t j : r2) {
      sp.lo2 += j < fc;
      sp.hi2 += j < end;
    }
    if (work > 0) {
      b.spans.push_back(sp);
      b.total += work;
    }
  }
  return b;
}

TEST(CmodPlan, MatchesBruteForceListing) {
  std::mt19937 rng(21);
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SolverSettings settings;
    settings.nemin = 1 + seed % 4;
    auto an = supernodal_test::analyze_random(40 + 20 * seed, 0.04, seed, settings);
    const auto& sym = an.inner->symbolic;
    const auto& sched = an.inner->schedule();
    Lists second = random_second_lists(sym, rng);
    KernelSettings k;
    k.par_gemm = 1;
    k.fork_min_flops = 40;  // some plans are big, some are not
    std::size_t big = 0, spans = 0;
    for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
      auto descs = sched.updaters_of(s);
      for (bool lu : {false, true}) {
        ListsRef sec = lu ? second.ref() : schedule_lists(sched);
        CmodPlan plan(sym, s, descs, schedule_lists(sched), sec, lu, k);
        Brute want = brute_force(sym, s, descs, schedule_lists(sched), sec, lu);
        ASSERT_EQ(std::vector<Span>(plan.spans.begin(), plan.spans.end()), want.spans) << s << " lu=" << lu;
        EXPECT_EQ(plan.big, want.total >= 40);
        EXPECT_EQ(plan.tile, k.cmod_tile(sym.supernodes[s].ncols));
        EXPECT_EQ(plan.split, plan.big && sym.supernodes[s].ncols >= 2 * plan.tile);
        big += plan.big;
        spans += plan.spans.size();
      }
      // The LDL^T convenience form is the same plan with the LU flag clear;
      // the form over the schedule's recorded row runs is that plan again.
      CmodPlan ll(sym, s, descs, sched, k);
      EXPECT_EQ(ll.spans.size(),
                brute_force(sym, s, descs, schedule_lists(sched), schedule_lists(sched), false).spans.size());
      CmodPlan runs(sym, s, sched, k);
      ASSERT_EQ(std::vector<Span>(runs.spans.begin(), runs.spans.end()),
                std::vector<Span>(ll.spans.begin(), ll.spans.end()))
          << s;
      EXPECT_EQ(runs.big, ll.big);
      EXPECT_EQ(runs.tile, ll.tile);
      EXPECT_EQ(runs.split, ll.split);
    }
    EXPECT_GT(big, 0u);
    EXPECT_GT(spans, 0u);
  }
}

TEST(CmodPlan, TileAndSplitByWidth) {
  struct Case {
    std::size_t w, tile;
    bool split;
  };
  for (Case c : {Case{63, 32, false}, Case{64, 32, true}, Case{1024, 64, true}, Case{8192, 256, true}}) {
    symbolic::SymbolicFactorization sym;
    sym.n = c.w;
    sym.supernodes.resize(1);
    sym.supernodes[0].ncols = c.w;
    Vec<std::size_t> ptr{0, 0};
    Vec<std::uint32_t> none;
    KernelSettings k;
    k.par_gemm = 0;
    k.fork_min_flops = 0;  // an empty plan is big only with both thresholds 0
    CmodPlan plan(sym, 0, {}, ListsRef{ptr, none}, ListsRef{ptr, none}, false, k);
    EXPECT_TRUE(plan.spans.empty());
    EXPECT_TRUE(plan.big);
    EXPECT_EQ(plan.tile, c.tile) << c.w;
    EXPECT_EQ(plan.split, c.split) << c.w;
    CmodPlan normal(sym, 0, {}, ListsRef{ptr, none}, ListsRef{ptr, none}, false, KernelSettings{});
    EXPECT_FALSE(normal.big);
  }
}

// LU: a descendant with no U columns inside the target still contributes
// through its L rows inside and U columns after it; an LDL^T descendant
// whose rows all lie past the target is skipped.
TEST(CmodPlan, LuOnlyTermAndSkips) {
  symbolic::SymbolicFactorization sym;
  sym.n = 10;
  sym.supernodes.resize(3);
  sym.supernodes[0] = {{}, 0, 2, 0};
  sym.supernodes[1] = {{}, 2, 3, 0};
  sym.supernodes[2] = {{}, 5, 5, 0};
  // d = 0: L rows 3, 7; U columns 8, 9.
  Vec<std::size_t> ptr{0, 4, 7, 12};
  Vec<std::uint32_t> l{0, 1, 3, 7, 2, 3, 4, 5, 6, 7, 8, 9};
  Vec<std::uint32_t> u{0, 1, 8, 9, 2, 3, 4, 5, 6, 7, 8, 9};
  Vec<std::uint32_t> descs{0};
  CmodPlan plan(sym, 1, descs, ListsRef{ptr, l}, ListsRef{ptr, u}, true, KernelSettings{});
  ASSERT_EQ(plan.spans.size(), 1u);
  EXPECT_EQ(plan.spans[0], (Span{0, 1, 0, 0, 0}));
  CmodPlan ll(sym, 1, descs, ListsRef{ptr, u}, ListsRef{ptr, u}, false, KernelSettings{});
  EXPECT_TRUE(ll.spans.empty());
}

TEST(Gloc, MapsAndClearsOnlyItsRows) {
  Vec<std::uint32_t> a{7, 2, 9};
  std::size_t size = 0;  // the thread's buffer may be larger from earlier maps
  {
    Gloc g = Gloc::first(12, a);
    EXPECT_EQ(g[7], 0u);
    EXPECT_EQ(g[2], 1u);
    EXPECT_EQ(g[9], 2u);
    EXPECT_EQ(g[3], Gloc::none);
    EXPECT_EQ(g[1u << 30], Gloc::none);
    size = g.map().size();
    EXPECT_GE(size, 12u);
    // A second map of the same slot at once gets a buffer of its own.
    Vec<std::uint32_t> b{1};
    Gloc h = Gloc::first(5, b);
    EXPECT_NE(h.map().data(), g.map().data());
    EXPECT_EQ(h[7], Gloc::none);
    Gloc other = Gloc::second(12, b);
    EXPECT_EQ(other[1], 0u);
  }
  Vec<std::uint32_t> c{4};
  {
    Gloc g = Gloc::first(6, c);  // smaller n: the buffer keeps its size
    EXPECT_EQ(g.map().size(), size);
    for (std::size_t r = 0; r < size; ++r) EXPECT_EQ(g[r], r == 4 ? 0u : Gloc::none) << r;
  }
  {
    Gloc g = Gloc::first(size + 30, c);  // larger n grows it
    EXPECT_EQ(g.map().size(), size + 30);
    std::size_t set = 0;
    for (auto v : g.map()) set += v != Gloc::none;
    EXPECT_EQ(set, 1u);
  }
  Vec<std::uint32_t> bad{3, 50};
  EXPECT_THROW(Gloc::first(10, bad), std::exception);
  Gloc after = Gloc::first(40, c);  // the slot survived the refused map, cleared
  for (std::size_t r = 0; r < after.map().size(); ++r) EXPECT_EQ(after[r], r == 4 ? 0u : Gloc::none);
}

// Warm plans reuse the thread's span vectors.
TEST(CmodPlan, RecyclesSpanVectors) {
  auto an = supernodal_test::analyze_random(80, 0.05, 3);
  const auto& sym = an.inner->symbolic;
  const auto& sched = an.inner->schedule();
  std::size_t s = 0;
  for (std::size_t t = 0; t < sym.supernodes.size(); ++t)
    if (sched.updaters_of(t).size() > sched.updaters_of(s).size()) s = t;
  ASSERT_FALSE(sched.updaters_of(s).empty());
  const Span* data;
  {
    CmodPlan p(sym, s, sched.updaters_of(s), sched, KernelSettings{});
    data = p.spans.data();
  }
  CmodPlan q(sym, s, sched.updaters_of(s), sched, KernelSettings{});
  EXPECT_EQ(q.spans.data(), data);
}

}  // namespace
}  // namespace tovik::numeric::supernodal
