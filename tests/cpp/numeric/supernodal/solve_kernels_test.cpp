// Solve kernels against plain reference substitutions written out in the
// summation orders the kernels promise, bit for bit, and the diagonal solve.

#include <gtest/gtest.h>

#include "isa_levels.hpp"
#include "numeric/supernodal/solve_helpers.hpp"
#include "numeric/thread_policy.hpp"

namespace tovik::supernodal_test {
namespace {

using numeric::supernodal::DiagonalPivots;
using numeric::supernodal::kNoSlot;
using numeric::supernodal::Scratch;

// Builds small solve plans from seeded random panels, runs a kernel and a scalar reference on
// copies of the same right-hand sides, and compares the results by memory image or, where the
// arithmetic order differs, within a tolerance. Blocks of right-hand sides are row-major, so row i
// of right-hand side k is at i * nrhs + k, while panels are column-major with the below rows after
// the diagonal block. Forward kernels write to x or to a separate slot buffer, depending on the
// plan's row slots; backward kernels read the below rows from x. NaN above the diagonals makes a
// stray read show up in the result. A reference must keep its order of additions, because
// regrouping a sum can change its last bits.
template <class T>
class SolveKernels : public ::testing::Test {};
TYPED_TEST_SUITE(SolveKernels, ScalarTypes);

using tovik_test::for_each_isa;

// Keeps four running sums, one per index modulo 4, joins them as (s0 + s1) + (s2 + s3), and then
// adds the leftover terms one by one. For n = 6, terms 0 to 3 go through the four sums and terms 4
// and 5 are added to the joined value. The stride applies to v alone, and n = 0 gives zero.
template <class T>
T ref_dot4(const T* u, const T* v, std::size_t n, std::size_t stride = 1) {
  if (n < 4) {
    T a{};
    for (std::size_t i = 0; i < n; ++i) a = a + u[i] * v[i * stride];
    return a;
  }
  T s[4] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t m = 0; m < 4; ++m) s[m] = s[m] + u[i + m] * v[(i + m) * stride];
  T a = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) a = a + u[i] * v[i * stride];
  return a;
}

// Row-by-row forward substitution of rows [c0, c1).
template <class T>
void ref_tri_rows(std::vector<T>& x, const std::vector<T>& panel, const std::vector<T>& inv, std::size_t ld,
                  std::size_t nrhs, std::size_t c0, std::size_t c1) {
  // Products start at column c0, so x must already contain the effect of any earlier columns. Row
  // q reads rows c0 to q - 1 after they have been finalised, which is why q has to ascend.
  for (std::size_t j = 0; j < nrhs; ++j)
    for (std::size_t q = c0; q < c1; ++q) {
      T t = x[q * nrhs + j];
      for (std::size_t k = c0; k < q; ++k) t = t - panel[k * ld + q] * x[k * nrhs + j];
      // Rows past the end of inv stay unscaled. With five inverses and the range [3, 12), rows 3
      // and 4 are scaled and rows 5 to 11 are not; an empty inv means a unit diagonal throughout.
      if (q < inv.size()) t = t * inv[q];
      x[q * nrhs + j] = t;
    }
}

TYPED_TEST(SolveKernels, TriRowsIsThePlainSubstitution) {
  using T = TypeParam;
  std::mt19937 rng(1);
  // Eleven columns are enough even for the range ending at 12, since row 11 uses columns up to 10.
  // The panel diagonal is NaN as well, because pivots reach the kernel through inv.
  const std::size_t ld = 13;
  std::vector<T> panel(ld * 11);
  for (std::size_t k = 0; k < 11; ++k)
    for (std::size_t q = 0; q < ld; ++q) panel[k * ld + q] = q > k ? random_value<T>(rng) : nan_value<T>();
  for_each_isa([&] {
    // The range {6, 6} is empty and must leave x as it was. The ranges starting above 0 check that
    // indices stay relative to the whole panel rather than to the block.
    for (std::size_t nrhs : {1, 2, 5, 6, 7, 9, 16, 19, 33, 40})
      for (auto [c0, c1] : {std::pair{0, 11}, {2, 7}, {3, 12}, {4, 5}, {6, 6}})
        for (std::size_t ninv : {0, 12, 5}) {
          std::vector<T> inv(ninv);
          for (auto& v : inv) v = random_value<T>(rng);
          // The seed depends on nrhs and c0 but not on ninv, so the three inverse lengths start
          // from the same x.
          auto x = random_block<T>(13 * nrhs, static_cast<unsigned>(nrhs * 100 + c0));
          // Rows outside the block may hold NaN: they are never read.
          for (std::size_t k = 0; k < nrhs; ++k)
            if (c0 > 0) x[(c0 - 1) * nrhs + k] = nan_value<T>();
          auto want = x;
          ref_tri_rows(want, panel, inv, ld, nrhs, c0, c1);
          auto got = x;
          numeric::supernodal::tri_rows<T>(got, panel, inv, ld, nrhs, c0, c1);
          // The comparison covers all of x, so it also catches writes outside [c0, c1), including
          // to the NaN row: a NaN never compares equal by value, but its bytes do.
          EXPECT_TRUE(same_bits<T>(got, want)) << nrhs << " " << c0 << " " << c1 << " " << ninv;
          auto split = x;
          // The split solve has to reproduce the row-by-row bits when run in a pool, so dividing
          // the work may not regroup any row's subtractions.
          numeric::settings::in_scoped_pool(
              4, 0, [&] { numeric::supernodal::tri_forward_split<T>(split, nrhs, panel, inv, ld, c0, c1); });
          EXPECT_TRUE(same_bits<T>(split, want));
        }
  });
  // With zero right-hand sides there is nothing to solve, and the one value in x must survive
  // although the row range is not empty.
  std::vector<T> x{T(3)};
  numeric::supernodal::tri_rows<T>(x, panel, {}, ld, 0, 0, 1);
  EXPECT_TRUE(x[0] == T(3));
}

TEST(SolveKernels, Dot4Order) {
  // Doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16 and the order of additions
  // becomes visible. Over all eight terms the lane order gives 28, plain left-to-right addition
  // gives 25, and the exact sum is 26.
  const std::vector<double> u{1e16, 1, -1e16, 1, 3, 5, 7, 9}, v(8, 1.0);
  auto d = [&](std::size_t n) { return numeric::supernodal::dot4<double>(std::span(u).first(n), v); };
  EXPECT_EQ(d(0), 0.0);
  EXPECT_EQ(d(3), ((0 + 1e16) + 1) + -1e16);
  EXPECT_EQ(d(4), (1e16 + 1) + (-1e16 + 1));
  EXPECT_EQ(d(5), ((1e16 + 1) + (-1e16 + 1)) + 3);
  EXPECT_EQ(d(8), ((1e16 + 3) + (1 + 5)) + ((-1e16 + 7) + (1 + 9)));
  // The product is not conjugated: i times i must give -1, where a conjugating dot product would
  // give +1.
  const std::vector<cplx<float>> i1{cplx<float>(0, 1)};
  const auto p = numeric::supernodal::dot4<cplx<float>>(i1, i1);
  EXPECT_EQ(p.re, -1.0f);
  EXPECT_EQ(p.im, 0.0f);
}

// A factor of two supernodes: supernode 0 (width w) with r below rows in
// supernode 1 (columns w .. w + r - 1). With one leaf subtree every slot is
// "no slot"; with two, supernode 0 is a leaf below top node 1 and its below
// rows get slots 0 .. r - 1.
template <class T>
SolvePlan<T> two_nodes(std::size_t w, std::size_t r, bool unit, std::uint64_t leaf, std::uint64_t block,
                       std::uint64_t chunk, unsigned seed) {
  // The same seed and sizes give the same panel values whatever the leaf, block and chunk
  // settings, so plans that differ only in those can be compared bit for bit.
  std::mt19937 rng(seed);
  PanelFactor<T> f;
  f.n = w + r;
  // Without below rows supernode 0 stands alone.
  f.starts = {0, static_cast<std::uint32_t>(w)};
  if (r > 0) f.starts.push_back(static_cast<std::uint32_t>(w + r));
  // The below rows are exactly the columns of supernode 1. That supernode has none of its own, so
  // the row pointers become {0, r, r}.
  for (std::size_t k = 0; k < r; ++k) f.rows.push_back(static_cast<std::uint32_t>(w + k));
  f.row_ptr = {0, r};
  if (r > 0) f.row_ptr.push_back(r);
  // Appends one column-major panel and its end offset. Supernode 0 must be filled first, because
  // values are stored in supernode order. Adding 2 to the diagonal and scaling the lower entries
  // by 0.2 limits growth in the solves.
  auto fill = [&](std::size_t width, std::size_t ld) {
    for (std::size_t j = 0; j < width; ++j)
      for (std::size_t l = 0; l < ld; ++l)
        f.values.push_back(l < j ? nan_value<T>()
                                 : (l == j ? random_value<T>(rng) + make_scalar<T>(RealOf<T>(2))
                                           : random_value<T>(rng) * make_scalar<T>(RealOf<T>(0.2))));
    f.val_ptr.push_back(f.values.size());
  };
  fill(w, w + r);
  if (r > 0) fill(r, r);
  return SolvePlan<T>::from_panels(std::move(f), {}, unit, {leaf, block, chunk, 0, 0});
}

// Forward kernel of supernode s written out: right-looking solve of the
// diagonal block, products from zero in ascending column order, scatter.
template <class T>
void ref_fwd(const SolvePlan<T>& p, std::uint32_t s, std::size_t nrhs, std::vector<T>& x, std::vector<T>& dest) {
  const auto v = p.node(s);
  for (std::size_t k = 0; k < nrhs; ++k) {
    auto X = [&](std::size_t i) -> T& { return x[(v.c0 + i) * nrhs + k]; };
    for (std::size_t i = 0; i < v.w; ++i) {
      // The scaling has to come before the inner loop, which needs the final X(i) to update the
      // later rows.
      if (!p.inv_diag.empty()) X(i) = X(i) * p.inv_diag[v.c0 + i];
      for (std::size_t l = i + 1; l < v.w; ++l) X(l) = X(l) - v.panel[i * v.ld + l] * X(i);
    }
    for (std::size_t m = 0; m < v.r; ++m) {
      T a{};
      for (std::size_t i = 0; i < v.w; ++i) a = a + v.panel[i * v.ld + v.w + m] * X(i);
      const auto slot = p.row_slot[v.ro + m];
      // The two targets take opposite signs. With an entry of 0.5 and a solved value of 2 the
      // product is 1: a row without a slot drops by 1 in x, while a slot in dest grows by 1, so
      // dest collects amounts still to be subtracted.
      if (slot == kNoSlot) {
        T& t = x[p.rows[v.ro + m] * nrhs + k];
        t = t - a;
      } else {
        T& t = dest[slot * nrhs + k];
        t = t + a;
      }
    }
  }
}

// Backward counterpart for L^T: column i of the panel acts as row i of the transpose. The below
// rows are gathered into g first so that their sum can run in the four-lane order; the columns
// then go from last to first, since each needs the later ones solved.
template <class T>
void ref_bwd(const SolvePlan<T>& p, std::uint32_t s, std::size_t nrhs, std::vector<T>& x) {
  const auto v = p.node(s);
  for (std::size_t k = 0; k < nrhs; ++k) {
    std::vector<T> g;
    for (std::size_t m = 0; m < v.r; ++m) g.push_back(x[p.rows[v.ro + m] * nrhs + k]);
    for (std::size_t i = v.w; i-- > 0;) {
      // The below rows' sum is the starting value, the in-block products are added to it in
      // ascending order, and the total is subtracted once. Subtracting the products one at a time
      // would round differently. With r = 0 the starting value is zero.
      T a = ref_dot4(v.panel.data() + i * v.ld + v.w, g.data(), v.r);
      for (std::size_t l = i + 1; l < v.w; ++l) a = a + v.panel[i * v.ld + l] * x[(v.c0 + l) * nrhs + k];
      T& t = x[(v.c0 + i) * nrhs + k];
      t = t - a;
      if (!p.inv_diag.empty()) t = t * p.inv_diag[v.c0 + i];
    }
  }
}

// Copies right-hand side k out of a row-major block: with nrhs = 3 and k = 1 it takes elements 1,
// 4, 7 and so on. An empty block gives an empty column.
template <class T>
std::vector<T> column(const std::vector<T>& x, std::size_t nrhs, std::size_t k) {
  std::vector<T> c;
  for (std::size_t i = k; i < x.size(); i += nrhs) c.push_back(x[i]);
  return c;
}

TYPED_TEST(SolveKernels, NodeKernelsFollowTheirSummationOrders) {
  using T = TypeParam;
  for_each_isa([] {
    unsigned seed = 10;
    for (auto [w, r] : {std::pair<std::size_t, std::size_t>{1, 3}, {5, 4}, {9, 7}, {6, 0}, {12, 21}})
      for (bool unit : {true, false})
        for (std::uint64_t leaf : {1, 2}) {
          // Without below rows there is no second supernode to act as the top node, so the
          // two-subtree layout does not exist.
          if (r == 0 && leaf == 2) continue;
          // A block length of 512 exceeds each width used here, so the large-node kernel works on
          // a single block.
          auto p = two_nodes<T>(w, r, unit, leaf, 512, 32, seed++);
          // Confirms that the plan has the intended slot layout; otherwise one of the two scatter
          // targets could go untested unnoticed.
          EXPECT_EQ(p.row_slot.empty() || p.row_slot[0] == kNoSlot, leaf == 1);
          const std::size_t n = p.n;
          for (std::size_t nrhs : {1, 2, 5, 16, 19, 33}) {
            SCOPED_TRACE(testing::Message()
                         << "w=" << w << " r=" << r << " unit=" << unit << " leaf=" << leaf << " nrhs=" << nrhs);
            const auto x0 = random_block<T>(n * nrhs, seed++);
            // The slot buffer starts with random values, so a kernel that overwrites instead of
            // adding is caught. When no row has a slot, the buffer must come back unchanged.
            const auto d0 = random_block<T>(r * nrhs, seed++);
            auto wx = x0;
            auto wd = d0;
            ref_fwd(p, 0, nrhs, wx, wd);
            auto gx = x0;
            auto gd = d0;
            Vec<T> buf;
            if (nrhs == 1)
              p.fwd_node(0, gx, gd, buf);
            else
              p.fwd_node_block(0, nrhs, gx, gd, buf);
            EXPECT_TRUE(same_bits<T>(gx, wx));
            EXPECT_TRUE(same_bits<T>(gd, wd));
            // Each column alone through the one-rhs kernel gives the same bits.
            for (std::size_t k = 0; k < nrhs; ++k) {
              auto cx = column(x0, nrhs, k);
              auto cd = column(d0, nrhs, k);
              p.fwd_node(0, cx, cd, buf);
              EXPECT_TRUE(same_bits<T>(cx, column(gx, nrhs, k)));
            }
            // The large-node kernel with one block and its tiles: same values.
            Scratch<T> sc;
            auto ax = x0;
            auto ad = d0;
            // With one block, the below rows get a single sum from zero, as in the node kernel, so
            // the bits must agree.
            p.apex_forward(0, nrhs, ax, ad, false, sc);
            EXPECT_TRUE(same_bits<T>(ax, wx));
            EXPECT_TRUE(same_bits<T>(ad, wd));

            auto bx = x0;
            // This reference adds in-block products in plain ascending order, unlike ref_apex_bwd,
            // which uses the four-lane order there too. The large-node backward kernel is
            // therefore compared with that other reference further down.
            ref_bwd(p, 0, nrhs, bx);
            auto hx = x0;
            if (nrhs == 1)
              p.bwd_node(0, hx, buf);
            else
              p.bwd_node_block(0, nrhs, hx, buf);
            EXPECT_TRUE(same_bits<T>(hx, bx));
          }
        }
  });
}

// Large-node kernels with several column blocks: against the dense solve of
// the node, bit-identical with and without inner parallelism, for every
// chunk length, and per column.
TYPED_TEST(SolveKernels, LargeNodeKernelsAcrossBlocksAndThreads) {
  using T = TypeParam;
  unsigned seed = 100;
  for (auto [w, r] : {std::pair<std::size_t, std::size_t>{23, 9}, {17, 0}, {40, 150}})
    for (bool unit : {true, false})
      for (std::uint64_t block : {1, 4, 7, 64}) {
        auto p = two_nodes<T>(w, r, unit, 1, block, 3, seed++);
        // seed - 1 is the seed the line above just used, so p1 holds the same factor as p and
        // differs only in its chunk length, 1 instead of 3.
        auto p1 = two_nodes<T>(w, r, unit, 1, block, 1, seed - 1);
        const std::size_t n = p.n;
        // The node's own triangle, with identity on supernode 1.
        std::vector<T> dense(n * n, T{});
        {
          const auto v = p.node(0);
          // For a unit plan the stored diagonal is replaced by 1, because the panel still holds
          // the random pivots that the solve ignores.
          for (std::size_t j = 0; j < w; ++j)
            for (std::size_t l = j; l < v.ld; ++l) dense[j * n + l] = (l == j && unit) ? T(1) : v.panel[j * v.ld + l];
          for (std::size_t j = w; j < n; ++j) dense[j * n + j] = unit ? T(1) : T(1) / p.inv_diag[j];
        }
        for (std::size_t nrhs : {1, 2, 5, 16}) {
          SCOPED_TRACE(testing::Message() << "w=" << w << " r=" << r << " block=" << block << " nrhs=" << nrhs);
          const auto x0 = random_block<T>(n * nrhs, seed++);
          Scratch<T> sc;
          auto fx = x0;
          // An empty slot buffer is enough here: the plan is built with one leaf subtree, so all
          // below rows go straight to x.
          std::vector<T> none;
          p.apex_forward(0, nrhs, fx, none, false, sc);
          // Forward on node 0 alone equals a dense forward solve when
          // supernode 1's rows only receive the products (identity there,
          // unscaled).
          auto dref = dense;
          for (std::size_t j = w; j < n; ++j) dref[j * n + j] = T(1);
          // Only closeness is asked for, because the dense solve divides by the pivot and
          // subtracts products one at a time, while the kernel multiplies by an inverse and groups
          // products by block.
          EXPECT_LT(max_rel_diff(fx, dense_solve(dref, n, x0, nrhs, false)), 10 * tolerance<T>());
          numeric::settings::in_scoped_pool(4, 0, [&] {
            auto px = x0;
            // The scratch object is shared by the calls of this round, so contents left by an
            // earlier call must not influence a later result.
            p.apex_forward(0, nrhs, px, none, true, sc);
            EXPECT_TRUE(same_bits<T>(px, fx));
          });
          auto bx = x0;
          p.apex_backward(0, nrhs, bx, false, sc);
          // The identity on supernode 1 keeps its rows at their x0 values, which are the values
          // the node's backward kernel reads from x.
          auto bref = dense_solve(dref, n, x0, nrhs, true);
          // Rows of supernode 1 are not touched by the node's backward kernel.
          for (std::size_t i = w * nrhs; i < n * nrhs; ++i) bref[i] = x0[i];
          EXPECT_LT(max_rel_diff(bx, bref), 10 * tolerance<T>());
          numeric::settings::in_scoped_pool(4, 0, [&] {
            auto px = x0;
            p1.apex_backward(0, nrhs, px, true, sc);
            EXPECT_TRUE(same_bits<T>(px, bx)) << "chunk length changes nothing";
          });
          for (std::size_t k = 0; k < nrhs; k += 3) {
            auto cx = column(x0, nrhs, k);
            std::vector<T> cd;
            // Requests inner parallelism outside the scoped pool and for a single column; both
            // must still reproduce the bits of the block run.
            p.apex_forward(0, 1, cx, cd, true, sc);
            EXPECT_TRUE(same_bits<T>(cx, column(fx, nrhs, k)));
            auto cb = column(x0, nrhs, k);
            p.apex_backward(0, 1, cb, false, sc);
            EXPECT_TRUE(same_bits<T>(cb, column(bx, nrhs, k)));
          }
        }
      }
}

// The large-node kernels written out per right-hand side: column blocks of
// nb, forward in-block products subtracted one at a time and the rows after a
// block given their sums from zero; backward trailing sums and in-block sums
// in the dot4 order, one subtraction per row.
template <class T>
void ref_apex_fwd(const SolvePlan<T>& p, std::uint32_t s, std::size_t nrhs, std::vector<T>& x, std::vector<T>& dest) {
  const auto v = p.node(s);
  const std::size_t nb = p.solve_block;
  // Scales only if the inverse diagonal reaches the end of this node's columns; an empty one means
  // a unit diagonal.
  const bool scale = p.inv_diag.size() >= v.c0 + v.w;
  auto L = [&](std::size_t i, std::size_t j) { return v.panel[j * v.ld + i]; };
  for (std::size_t k = 0; k < nrhs; ++k) {
    // The working column holds the node's own rows followed by zeros for the below rows, which
    // therefore end up with the negated sum of their products.
    std::vector<T> b(v.ld, T{});
    for (std::size_t i = 0; i < v.w; ++i) b[i] = x[(v.c0 + i) * nrhs + k];
    for (std::size_t lo = 0; lo < v.w; lo += nb) {
      const std::size_t hi = std::min(lo + nb, v.w);
      for (std::size_t j = lo; j < hi; ++j) {
        if (scale) b[j] = b[j] * p.inv_diag[v.c0 + j];
        for (std::size_t l = j + 1; l < hi; ++l) b[l] = b[l] - L(l, j) * b[j];
      }
      // Covers the node's later rows and its below rows alike. Each block contributes one sum and
      // one subtraction, so the block length affects the rounding: w = 23 with nb = 7 gives blocks
      // ending at 7, 14, 21 and 23.
      for (std::size_t i = hi; i < v.ld; ++i) {
        T a{};
        for (std::size_t l = lo; l < hi; ++l) a = a + L(i, l) * b[l];
        b[i] = b[i] - a;
      }
    }
    for (std::size_t i = 0; i < v.w; ++i) x[(v.c0 + i) * nrhs + k] = b[i];
    for (std::size_t m = 0; m < v.r; ++m) {
      const auto slot = p.row_slot[v.ro + m];
      if (slot == kNoSlot) {
        T& t = x[p.rows[v.ro + m] * nrhs + k];
        // b is already negative here, hence the plus sign, and the minus sign for slots. A product
        // sum of 1 is held as -1, which lowers x by 1 or raises the slot by 1, the same convention
        // as in ref_fwd.
        t = t + b[v.w + m];
      } else {
        T& t = dest[slot * nrhs + k];
        t = t - b[v.w + m];
      }
    }
  }
}

template <class T>
void ref_apex_bwd(const SolvePlan<T>& p, std::uint32_t s, std::size_t nrhs, std::vector<T>& x) {
  const auto v = p.node(s);
  const std::size_t nb = p.solve_block;
  for (std::size_t k = 0; k < nrhs; ++k) {
    std::vector<T> b(v.ld), upd(v.w, T{});
    for (std::size_t i = 0; i < v.w; ++i) b[i] = x[(v.c0 + i) * nrhs + k];
    for (std::size_t m = 0; m < v.r; ++m) b[v.w + m] = x[p.rows[v.ro + m] * nrhs + k];
    // Rounds up so that a short last block is counted: w = 23 and nb = 7 give 29 / 7 = 4 blocks,
    // the last one covering columns 21 and 22.
    const std::size_t nblocks = (v.w + nb - 1) / nb;
    for (std::size_t blk = nblocks; blk-- > 0;) {
      const std::size_t lo = blk * nb, hi = std::min(lo + nb, v.w);
      // The trailing sums read only entries behind the block, which are final by now because
      // blocks run from last to first. If nothing lies behind the last block, upd keeps its zeros.
      for (std::size_t j = lo; j < hi && hi < v.ld; ++j)
        upd[j] = ref_dot4(v.panel.data() + j * v.ld + hi, b.data() + hi, v.ld - hi);
      for (std::size_t j = hi; j-- > lo;) {
        // The in-block sum is added to the trailing sum before the single subtraction. The block's
        // last column has length 0 here and adds zero.
        upd[j] = upd[j] + ref_dot4(v.panel.data() + j * v.ld + j + 1, b.data() + j + 1, hi - j - 1);
        b[j] = b[j] - upd[j];
        if (!p.inv_diag.empty()) b[j] = b[j] * p.inv_diag[v.c0 + j];
      }
    }
    for (std::size_t i = 0; i < v.w; ++i) x[(v.c0 + i) * nrhs + k] = b[i];
  }
}

// Supernode 0 of width w with r below rows, each below row a supernode of
// its own without below rows.
template <class T>
SolvePlan<T> tall_node(std::size_t w, std::size_t r, bool unit, std::uint64_t block, unsigned seed) {
  std::mt19937 rng(seed);
  PanelFactor<T> f;
  f.n = w + r;
  f.starts = {0, static_cast<std::uint32_t>(w)};
  for (std::size_t k = 0; k < r; ++k) {
    f.rows.push_back(static_cast<std::uint32_t>(w + k));
    // Each below row becomes a supernode of width 1 with a 1 x 1 panel. Storage thus grows
    // linearly with r, whereas the second panel of two_nodes would take r * r values, over 20
    // million for r = 4500.
    f.starts.push_back(static_cast<std::uint32_t>(w + k + 1));
  }
  f.row_ptr = {0, r};
  for (std::size_t j = 0; j < w; ++j)
    for (std::size_t l = 0; l < w + r; ++l)
      f.values.push_back(l < j ? nan_value<T>()
                               : (l == j ? random_value<T>(rng) + make_scalar<T>(RealOf<T>(2))
                                         : random_value<T>(rng) * make_scalar<T>(RealOf<T>(0.2))));
  f.val_ptr.push_back(f.values.size());
  for (std::size_t k = 0; k < r; ++k) {
    f.row_ptr.push_back(r);
    f.values.push_back(random_value<T>(rng) + make_scalar<T>(RealOf<T>(2)));
    f.val_ptr.push_back(f.values.size());
  }
  return SolvePlan<T>::from_panels(std::move(f), {}, unit, {1, block, 3, 0, 0});
}

// Bit for bit against the written-out forms, on every instruction set, for
// right-hand-side counts that fill the wide lanes, their halves and the
// four-lane groups, and for runs of below rows longer than one pass takes.
TYPED_TEST(SolveKernels, LargeNodeKernelsFollowTheirBlockOrders) {
  using T = TypeParam;
  for_each_isa([] {
    unsigned seed = 300;
    struct Case {
      std::size_t w, r, block;
      std::uint64_t leaf;
    };
    // The two 40 x 150 cases differ only in the leaf count, so the same shape is scattered once
    // into x and once into slots. Blocks of 64 cover the width 17 at once but split 130 into 64,
    // 64 and 2.
    for (const Case c : {Case{23, 9, 7, 1},
                         {17, 0, 4, 1},
                         {17, 0, 64, 1},
                         {40, 150, 16, 1},
                         {40, 150, 16, 2},
                         {13, 4500, 8, 1},
                         {150, 37, 67, 1},
                         {130, 0, 64, 1}})
      for (bool unit : {true, false}) {
        auto p = c.r > 1000 ? tall_node<T>(c.w, c.r, unit, c.block, seed++)
                            : two_nodes<T>(c.w, c.r, unit, c.leaf, c.block, 3, seed++);
        const std::size_t n = p.n;
        for (std::size_t nrhs : {1, 3, 8, 16, 19, 33}) {
          // The case with 4500 below rows runs with 1 and 3 right-hand sides only, which bounds
          // its cost.
          if (c.r > 1000 && nrhs > 3) continue;
          SCOPED_TRACE(testing::Message() << "w=" << c.w << " r=" << c.r << " block=" << c.block << " leaf=" << c.leaf
                                          << " unit=" << unit << " nrhs=" << nrhs);
          const auto x0 = random_block<T>(n * nrhs, seed++);
          const auto d0 = random_block<T>(c.r * nrhs, seed++);
          for (bool inner : {false, true}) {
            auto wx = x0, wd = d0, gx = x0, gd = d0;
            ref_apex_fwd(p, 0, nrhs, wx, wd);
            Scratch<T> sc;
            // The serial and the pooled run are held to the same reference, so they must also
            // agree with each other.
            numeric::settings::in_scoped_pool(inner ? 4 : 1, 0, [&] { p.apex_forward(0, nrhs, gx, gd, inner, sc); });
            EXPECT_TRUE(same_bits<T>(gx, wx)) << "forward inner=" << inner;
            EXPECT_TRUE(same_bits<T>(gd, wd)) << "forward inner=" << inner;
            auto bx = x0, hx = x0;
            ref_apex_bwd(p, 0, nrhs, bx);
            numeric::settings::in_scoped_pool(inner ? 4 : 1, 0, [&] { p.apex_backward(0, nrhs, hx, inner, sc); });
            EXPECT_TRUE(same_bits<T>(hx, bx)) << "backward inner=" << inner;
          }
        }
      }
  });
}

TYPED_TEST(SolveKernels, DiagonalSolveWithTwoByTwoPivots) {
  using T = TypeParam;
  using R = RealOf<T>;
  std::mt19937 rng(5);
  const std::size_t n = 7;
  std::vector<T> d(n), dsub(n, T{});
  // A flag marks the first row of a 2x2 pivot, so rows 1 and 2 form one block and rows 4 and 5
  // another; rows 0, 3 and 6 are scalar pivots. The coupling entry is stored in dsub at the first
  // row.
  std::vector<std::uint8_t> two{0, 1, 0, 0, 1, 0, 0};
  for (auto& v : d) v = random_value<T>(rng) * make_scalar<T>(R(3));
  dsub[1] = random_value<T>(rng);
  dsub[4] = random_value<T>(rng);
  const DiagonalPivots<T> pv{d, dsub, two, n};
  for (std::size_t nrhs : {1, 3}) {
    const auto b = random_block<T>(n * nrhs, 9);
    auto x = b;
    ASSERT_TRUE(numeric::supernodal::solve_diagonal(pv, std::span<T>(x), nrhs).has_value());
    // D x = b.
    for (std::size_t k = 0; k < nrhs; ++k)
      for (std::size_t i = 0; i < n; ++i) {
        // Multiplies the solution back by D. Row 2, the second row of a pair, gets d[2] * x[2] +
        // dsub[1] * x[1], with the coupling entry used unconjugated on both sides.
        T t = d[i] * x[i * nrhs + k];
        if (two[i]) t = t + dsub[i] * x[(i + 1) * nrhs + k];
        if (i > 0 && two[i - 1]) t = t + dsub[i - 1] * x[(i - 1) * nrhs + k];
        EXPECT_LT(modulus(t - b[i * nrhs + k]), 100 * tolerance<T>());
      }
  }
  // Complex symmetric 2x2 with b = i: b b = -1 enters the determinant.
  if constexpr (is_complex_v<T>) {
    std::vector<T> dd{T(1), T(-1)}, ds{T(0, 1), T{}};
    std::vector<std::uint8_t> tw{1, 0};
    std::vector<T> x{T(1), T(0)};
    // det = (1)(-1) - (i)(i) = 0: singular, although |b|^2 would not be.
    EXPECT_FALSE(numeric::supernodal::solve_diagonal(DiagonalPivots<T>{dd, ds, tw, 2}, std::span<T>(x), 1));
    // The inverse of i is -i. The off-diagonal argument is nonzero too, but must have no effect
    // because the flag is 0.
    std::vector<T> p1{T(0, 1)};
    std::vector<std::uint8_t> z1{0};
    std::vector<T> y{T(1)};
    ASSERT_TRUE(numeric::supernodal::solve_diagonal(DiagonalPivots<T>{p1, p1, z1, 1}, std::span<T>(y), 1));
    EXPECT_EQ(y[0].re, R(0));
    EXPECT_EQ(y[0].im, R(-1));
    // A pivot with a negative zero part is still zero and must be rejected.
    std::vector<T> zc{T(R(-0.0), R(0))};
    EXPECT_FALSE(numeric::supernodal::solve_diagonal(DiagonalPivots<T>{zc, zc, z1, 1}, std::span<T>(y), 1));
  }
}

TEST(SolveKernels, DiagonalSolveFailuresAndEdgeCases) {
  std::vector<double> x{4, 4, 4, 4};
  const std::vector<std::uint8_t> none(4, 0);
  // An empty diagonal succeeds and leaves x alone, as the exact values expected after the next
  // call confirm.
  EXPECT_TRUE(numeric::supernodal::solve_diagonal(DiagonalPivots<double>{{}, {}, {}, 0}, std::span<double>(x), 1));
  // Failure at position 2 leaves rows 0 and 1 scaled, the rest unchanged.
  const std::vector<double> d{2, 4, -0.0, 8}, sub(4, 0.0);
  auto r = numeric::supernodal::solve_diagonal(DiagonalPivots<double>{d, sub, none, 4}, std::span<double>(x), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "matrix is numerically rank-deficient");
  EXPECT_EQ(x, (std::vector<double>{2, 1, 4, 4}));
  // A 2x2 block of ones is singular; a NaN pivot passes.
  const std::vector<double> ones{1, 1, 1, 1}, nan{std::nan(""), 1, 1, 1};
  const std::vector<std::uint8_t> first{1, 0, 0, 0};
  EXPECT_FALSE(
      numeric::supernodal::solve_diagonal(DiagonalPivots<double>{ones, ones, first, 4}, std::span<double>(x), 1));
  EXPECT_TRUE(numeric::supernodal::solve_diagonal(DiagonalPivots<double>{nan, sub, none, 4}, std::span<double>(x), 1));
  EXPECT_TRUE(std::isnan(x[0]));
}

}  // namespace
}  // namespace tovik::supernodal_test
