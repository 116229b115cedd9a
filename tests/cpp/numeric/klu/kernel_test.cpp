// The block kernel's path for blocks of up to SMALL_BLOCK columns against its
// general path, block by block and bit for bit, and a scratch reused after a
// failed block.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include "helpers.hpp"
#include "isa_levels.hpp"
#include "numeric/klu/factor.hpp"
#include "scalar_types.hpp"

namespace {

using namespace klu_test;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::BlockOut;
using tovik::numeric::klu::factor_block;
using tovik::numeric::klu::factor_block_general;
using tovik::numeric::klu::gather_columns;
using tovik::numeric::klu::Gathered;
using tovik::numeric::klu::KluScratch;
using tovik::numeric::klu::KluSymbolic;
using tovik::numeric::klu::INTERRUPT_COLUMNS;
using tovik::numeric::klu::SMALL_BLOCK;

template <class T>
class KluKernel : public ::testing::Test {};
using tovik_test::ScalarTypes;
TYPED_TEST_SUITE(KluKernel, ScalarTypes);

// Blocks of the given sizes, each strongly connected by a cycle, with random
// extra entries, coupled upward; a block's diagonal may be tiny (pivots leave
// it), exactly tied with other entries, or zero. Column `inf_col`, if any,
// holds an infinite value on its diagonal (its block is singular, and its
// other entries are finite and nonzero). `density` raises the share of
// random extra entries in a column.
Entries blocks(const std::vector<std::size_t>& sizes, std::uint64_t seed, std::size_t inf_col = SIZE_MAX,
               double density = 0.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::bernoulli_distribution coin(0.5);
  Entries e;
  for (std::size_t k : sizes) e.n += k;
  std::size_t s = 0;
  for (std::size_t k : sizes) {
    const int kind = static_cast<int>(rng() % 4);  // 0 plain, 1 tiny diagonal, 2 ties, 3 sparse diagonal
    const double fill = std::max(2.5 / static_cast<double>(k), density);
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t c = s + i;
      auto val = [&] { return kind == 2 ? C(coin(rng) ? 1.0 : -1.0, 0.0) : C(u(rng), u(rng)); };
      if (kind != 3 || coin(rng)) e.set(c, c, kind == 1 ? C(1e-6 * u(rng), 0.0) : kind == 2 ? C(1.0, 0.0) : val());
      if (k >= 2) e.set(s + (i + 1) % k, c, val());
      for (std::size_t r = 0; r < k; ++r)
        if (r != i && std::bernoulli_distribution(fill)(rng)) e.set(s + r, c, val());
      if (s > 0 && coin(rng)) e.set(std::uniform_int_distribution<std::size_t>(0, s - 1)(rng), c, C(u(rng), u(rng)));
    }
    s += k;
  }
  if (inf_col < e.n) e.set(inf_col, inf_col, C(std::numeric_limits<double>::infinity(), 0.0));
  return e;
}

template <class V>
bool same_bits(const V& a, const V& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

template <Scalar T>
void expect_same(const BlockOut<T>& x, const BlockOut<T>& y, const std::string& where) {
  EXPECT_TRUE(same_bits(x.row_pos, y.row_pos)) << where;

  EXPECT_TRUE(same_bits(x.l_ptr, y.l_ptr)) << where;
  EXPECT_TRUE(same_bits(x.l_rows, y.l_rows)) << where;
  EXPECT_TRUE(same_bits(x.l_vals, y.l_vals)) << where;
  EXPECT_TRUE(same_bits(x.u_ptr, y.u_ptr)) << where;
  EXPECT_TRUE(same_bits(x.u_rows, y.u_rows)) << where;
  EXPECT_TRUE(same_bits(x.u_vals, y.u_vals)) << where;
  EXPECT_TRUE(same_bits(x.u_diag, y.u_diag)) << where;
  EXPECT_TRUE(same_bits(x.f_ptr, y.f_ptr)) << where;
  EXPECT_TRUE(same_bits(x.f_rows, y.f_rows)) << where;
  EXPECT_TRUE(same_bits(x.f_vals, y.f_vals)) << where;
  EXPECT_TRUE(same_bits(x.f_entries, y.f_entries)) << where;
}

// The replay figures a kernel gathered for the block in `out` (its levels in
// the scratch), against the plan's own pass over the block's factors.
template <Scalar T>
void expect_replay(const BlockOut<T>& out, const KluScratch<T>& sc, std::size_t start, std::size_t end,
                   const std::string& where) {
  KluSettings s;
  s.parallel = KluSettings::PARALLEL_ON;
  tovik::Vec<std::uint32_t> lv;
  tovik::Vec<std::pair<std::size_t, tovik::numeric::klu::Replay>> entries;
  const std::uint64_t work = tovik::numeric::klu::replay_block(0, start, end, out.l_ptr.data(), out.u_ptr.data(),
                                                               out.u_rows.data(), true, s, lv, entries);
  EXPECT_EQ(out.replay_work, work) << where;
  const std::size_t count = lv.empty() ? 1 : std::size_t{*std::max_element(lv.begin(), lv.end())} + 1;
  EXPECT_EQ(out.level_count, count) << where;
  EXPECT_TRUE(std::equal(lv.begin(), lv.end(), sc.level.begin())) << where;
}

// Every block of the analysis through factor_block and the general path,
// each with its own scratch and output; returns the number of small blocks
// compared.
template <Scalar T>
std::size_t compare_blocks(const Entries& e, const KluSettings& s, const std::string& tag) {
  const auto a = to_csc<T>(e);
  auto sym = KluSymbolic::analyze(a, s);
  EXPECT_TRUE(sym);
  if (!sym) return 0;
  Gathered<T> g;
  EXPECT_TRUE(gather_columns(*sym, a, s.row_scaling, g));
  // One scratch each for all blocks; outputs per block, since a failed
  // block leaves a partial output.
  KluScratch<T> sa(sym->max_block_size()), sb(sym->max_block_size());
  std::size_t small = 0;
  for (std::size_t b = 0; b + 1 < sym->block_ptr.size(); ++b) {
    const std::size_t start = sym->block_ptr[b], end = sym->block_ptr[b + 1];
    const std::string where = tag + " block " + std::to_string(b) + " of " + std::to_string(end - start);
    BlockOut<T> oa, ob;
    auto ra = factor_block(*sym, g, s, start, end, sa, oa);
    auto rb = factor_block_general(*sym, g, s, start, end, sb, ob);
    EXPECT_EQ(bool(ra), bool(rb)) << where;
    if (!ra || !rb) {
      if (ra || rb) return small;
      EXPECT_EQ(ra.error().to_string(), rb.error().to_string()) << where;
      continue;
    }
    expect_same(oa, ob, where);
    expect_replay(oa, sa, start, end, where + " (factor_block)");
    expect_replay(ob, sb, start, end, where);
    small += end - start >= 2 && end - start <= SMALL_BLOCK;
  }
  return small;
}

TYPED_TEST(KluKernel, SmallBlocksAsTheGeneralPath) {
  using T = TypeParam;
  const std::vector<std::size_t> sizes = {1, 2, 3, 2, 5, 8, 4, 13, 1, 21, 7, 31, 32, 6, 33, 3, 40, 2, 11};
  std::size_t small = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Entries e = blocks(sizes, seed);
    for (double thr : {0.001, 0.0, 0.5, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
      KluSettings s;
      s.pivot_threshold = thr;
      s.row_scaling = seed % 2 == 0;
      small += compare_blocks<T>(e, s, "seed " + std::to_string(seed) + " threshold " + std::to_string(thr));
    }
  }
  EXPECT_GT(small, 200u);
}

// Blocks above SMALL_BLOCK columns go through the general path alone: each
// one's L U must give back its scaled entries in pivot order, entry by entry
// within the rounding bound of the products, L unit lower and U upper.
TYPED_TEST(KluKernel, LargeBlocksGiveBackTheScaledBlock) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  // Rounding of T, and the absolute floor where its products underflow.
  const double eps = std::numeric_limits<R>::epsilon(), tiny = std::numeric_limits<R>::min();
  std::size_t checked = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const Entries e = blocks({33, 3, 47, 1, 70, 5, 120}, 40 + seed);
    for (double thr : {0.001, 1.0}) {
      KluSettings s;
      s.pivot_threshold = thr;
      s.row_scaling = seed % 2 == 1;
      const auto a = to_csc<T>(e);
      auto sym = KluSymbolic::analyze(a, s);
      ASSERT_TRUE(sym);
      Gathered<T> g;
      ASSERT_TRUE(gather_columns(*sym, a, s.row_scaling, g));
      KluScratch<T> sc(sym->max_block_size());
      for (std::size_t b = 0; b + 1 < sym->block_ptr.size(); ++b) {
        const std::size_t start = sym->block_ptr[b], end = sym->block_ptr[b + 1], k = end - start;
        if (k <= SMALL_BLOCK) continue;
        BlockOut<T> out;
        if (!factor_block_general(*sym, g, s, start, end, sc, out)) continue;  // a singular block
        // M: the block's scaled entries with rows in pivot order.
        std::vector<C> m(k * k), lu(k * k), bound(k * k);
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t q = g.ptr[start + j]; q < g.ptr[start + j + 1]; ++q) {
            const std::size_t p = g.rows()[q];
            if (p < start) continue;
            const std::size_t i = out.row_pos[p - start] - start;
            m[i + k * j] = to_c(tovik::scale_by(g.vals[q], g.scale[p]));
          }
        // L (unit lower) and U (upper, pivots on the diagonal) as dense columns.
        std::vector<C> l(k * k), u(k * k);
        for (std::size_t j = 0; j < k; ++j) {
          l[j + k * j] = C(1.0, 0.0);
          u[j + k * j] = to_c(out.u_diag[j]);
          for (std::size_t t = out.l_ptr[j]; t < out.l_ptr[j + 1]; ++t) {
            const std::size_t i = out.l_rows[t] - start;
            ASSERT_GT(i, j) << "L entry on or above the diagonal";
            l[i + k * j] = to_c(out.l_vals[t]);
          }
          for (std::size_t t = out.u_ptr[j]; t < out.u_ptr[j + 1]; ++t) {
            const std::size_t i = out.u_rows[t] - start;
            ASSERT_LT(i, j) << "U entry on or below the diagonal";
            u[i + k * j] = to_c(out.u_vals[t]);
          }
        }
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t t = 0; t <= j; ++t) {
            const C x = u[t + k * j];
            if (x.re == 0 && x.im == 0) continue;
            for (std::size_t i = t; i < k; ++i) {
              lu[i + k * j] += l[i + k * t] * x;
              bound[i + k * j].re += std::hypot(l[i + k * t].re, l[i + k * t].im) * std::hypot(x.re, x.im);
            }
          }
        for (std::size_t j = 0; j < k; ++j)
          for (std::size_t i = 0; i < k; ++i) {
            const C d = lu[i + k * j] - m[i + k * j];
            EXPECT_LE(std::hypot(d.re, d.im), 8.0 * static_cast<double>(k) * (eps * bound[i + k * j].re + tiny))
                << "block of " << k << " entry (" << i << ", " << j << ")";
          }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 20u);
}

// A failed block may stop with values in the work column; the next block
// factored with the same scratch must come out as with a fresh one.
TYPED_TEST(KluKernel, ScratchReusedAfterAFailedBlock) {
  using T = TypeParam;
  for (std::size_t big : {6, 40}) {
    // The singular block first (its block comes first in the analysis' order
    // of an upper block triangular form: no coupling into it).
    const Entries e = blocks({big, 5, 9}, 17 + big, 2);
    const auto a = to_csc<T>(e);
    auto sym = KluSymbolic::analyze(a, KluSettings{});
    ASSERT_TRUE(sym);
    Gathered<T> g;
    ASSERT_TRUE(gather_columns(*sym, a, true, g));
    const std::size_t nb = sym->block_ptr.size() - 1;
    ASSERT_EQ(nb, 3u);
    KluScratch<T> reused(sym->max_block_size());
    std::size_t failures = 0;
    for (std::size_t b = 0; b < nb; ++b) {
      const std::size_t start = sym->block_ptr[b], end = sym->block_ptr[b + 1];
      BlockOut<T> x, y;
      KluScratch<T> fresh(sym->max_block_size());
      auto rx = factor_block(*sym, g, KluSettings{}, start, end, reused, x);
      auto ry = factor_block(*sym, g, KluSettings{}, start, end, fresh, y);
      ASSERT_EQ(bool(rx), bool(ry));
      if (!rx) {
        ++failures;
        // The work columns are all zero again, whichever path failed.
        for (std::size_t i = 0; i < reused.work.size(); ++i) EXPECT_EQ(to_c(reused.work[i]).re, 0.0) << i;
        for (const T& v : reused.small[0].work) EXPECT_TRUE(to_c(v).re == 0.0 && to_c(v).im == 0.0);
        continue;
      }
      expect_same(x, y, "block of " + std::to_string(end - start));
    }
    EXPECT_EQ(failures, 1u) << big;
  }
}

// One large block looks at the caller's flag while it runs: a block of
// several hundred columns of little work, and one of fewer columns than a
// look waits for, but dense, whose work is many looks' worth. A scratch left
// by the interrupted block serves the next call.
TYPED_TEST(KluKernel, LargeBlockStopsAtTheCallersFlag) {
  using T = TypeParam;
  struct Case {
    std::size_t size;
    double density;
  };
  static_assert(200 < INTERRUPT_COLUMNS && 200 * 200 * 200 / 3 > tovik::numeric::klu::INTERRUPT_WORK);
  for (const Case k : {Case{2 * INTERRUPT_COLUMNS + 40, 0.0}, Case{200, 1.0}}) {
    const std::string where = "block of " + std::to_string(k.size);
    // The first seed whose matrix is one block (a block of another kind may
    // fall apart once its diagonal is matched elsewhere).
    GeneralCsc<T> a;
    std::optional<tovik::Result<KluSymbolic>> sym;
    for (std::uint64_t seed = 23; seed < 64 && !sym; ++seed) {
      a = to_csc<T>(blocks({k.size}, seed, SIZE_MAX, k.density));
      auto made = KluSymbolic::analyze(a, KluSettings{});
      ASSERT_TRUE(made);
      if (made->block_ptr.size() == 2) sym.emplace(std::move(made));
    }
    ASSERT_TRUE(sym.has_value()) << where;
    const KluSymbolic& an = **sym;
    Gathered<T> g;
    ASSERT_TRUE(gather_columns(an, a, true, g));
    KluSettings s;
    s.interrupt = std::make_shared<std::atomic<bool>>(true);
    KluScratch<T> reused(an.max_block_size());
    BlockOut<T> cut;
    auto r = factor_block(an, g, s, 0, k.size, reused, cut);
    ASSERT_FALSE(r) << where;
    EXPECT_EQ(r.error().to_string(), tovik::TovikError::interrupted().to_string()) << where;
    for (std::size_t i = 0; i < reused.work.size(); ++i) EXPECT_EQ(to_c(reused.work[i]).re, 0.0) << i;
    s.interrupt->store(false);
    BlockOut<T> x, y;
    KluScratch<T> fresh(an.max_block_size());
    ASSERT_TRUE(factor_block(an, g, s, 0, k.size, reused, x));
    ASSERT_TRUE(factor_block(an, g, s, 0, k.size, fresh, y));
    expect_same(x, y, "after an interrupted " + where);
  }
}

// Every instruction set gives the factors of the plain loops bit for bit:
// blocks with long L columns (past a vector of 16 entries, ending in every
// remainder) and short ones, with threshold pivoting that leaves the
// diagonal.
TYPED_TEST(KluKernel, EveryInstructionSetGivesThePlainFactors) {
  using T = TypeParam;
  std::size_t longest = 0, swapped = 0, compared = 0;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    for (double density : {0.0, 0.15, 0.5}) {
      const Entries e = blocks({40, 3, 70, 1, 33, 120}, 60 + seed, SIZE_MAX, density);
      for (double thr : {0.001, 1.0}) {
        KluSettings s;
        s.pivot_threshold = thr;
        s.row_scaling = seed % 2 == 0;
        const auto a = to_csc<T>(e);
        auto sym = KluSymbolic::analyze(a, s);
        ASSERT_TRUE(sym);
        Gathered<T> g;
        ASSERT_TRUE(gather_columns(*sym, a, s.row_scaling, g));
        const std::size_t nb = sym->block_ptr.size() - 1;
        auto factor_all = [&] {
          std::vector<BlockOut<T>> outs(nb);
          std::vector<bool> ok(nb);
          KluScratch<T> sc(sym->max_block_size());
          for (std::size_t b = 0; b < nb; ++b)
            ok[b] = bool(factor_block_general(*sym, g, s, sym->block_ptr[b], sym->block_ptr[b + 1], sc, outs[b]));
          return std::pair(std::move(outs), ok);
        };
        ASSERT_TRUE(tovik::isa::force("baseline"));
        const auto [plain, plain_ok] = factor_all();
        tovik::isa::force(nullptr);
        for (std::size_t b = 0; b < nb; ++b) {
          if (!plain_ok[b]) continue;
          const BlockOut<T>& o = plain[b];
          for (std::size_t k = 0; k + 1 < o.l_ptr.size(); ++k) longest = std::max(longest, o.l_ptr[k + 1] - o.l_ptr[k]);
          for (std::size_t i = 0; i < o.row_pos.size(); ++i) swapped += o.row_pos[i] != sym->block_ptr[b] + i;
        }
        tovik_test::for_each_isa([&] {
          const auto [outs, ok] = factor_all();
          for (std::size_t b = 0; b < nb; ++b) {
            const std::string where = "seed " + std::to_string(seed) + " density " + std::to_string(density) +
                                      " threshold " + std::to_string(thr) + " block " + std::to_string(b);
            EXPECT_EQ(ok[b], plain_ok[b]) << where;
            if (ok[b] && plain_ok[b]) expect_same(outs[b], plain[b], where);
            ++compared;
          }
        });
      }
    }
  }
  EXPECT_GT(longest, 40u);
  EXPECT_GT(swapped, 50u);
  EXPECT_GT(compared, 50u);
}

}  // namespace
