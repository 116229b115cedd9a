// The block measure and the row scales against the column-by-column
// measures they replace: the same figures, bit for bit, for every operator,
// group of columns and thread count, with the columns that take the scaled
// and the row-by-row forms among them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "isa_levels.hpp"
#include "numeric/direct/helpers.hpp"
#include "numeric/refine/refine.hpp"

namespace {

using namespace direct_test;
using tovik::CscMatrix;
using tovik::Threads;
using tovik::numeric::refine::Measures;
using tovik::numeric::refine::RefineOperator;
using tovik::numeric::refine::RowScales;

template <class T>
class MeasureTyped : public ::testing::Test {};
TYPED_TEST_SUITE(MeasureTyped, ScalarTypes);

// A banded matrix of order n with random entries whose columns and rows are
// scaled by powers of two 2^-20 .. 2^19 (so the columns' exponents differ);
// `lower`: the lower triangle of a symmetric one.
template <Scalar T>
GeneralCsc<T> banded(std::size_t n, std::size_t band, bool lower, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::bernoulli_distribution keep(0.6);
  GeneralCsc<T> a;
  a.n = n;
  a.col_ptr.push_back(0);
  const auto scale = [](std::size_t i) { return std::ldexp(1.0, static_cast<int>((i * 7) % 40) - 20); };
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = lower || j < band ? (lower ? j : 0) : j - band;
    for (std::size_t i = lo; i <= std::min(n - 1, j + band); ++i) {
      if (i != j && !keep(rng)) continue;
      const double s = lower ? scale(i) * scale(j) : scale(j);
      a.row_idx.push_back(i);
      a.values.push_back(from_c<T>(C(s * (i == j ? 4.0 + u(rng) : u(rng)), s * u(rng))));
    }
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

template <Scalar T>
CscMatrix<T> as_lower(const GeneralCsc<T>& g) {
  CscMatrix<T> s;
  s.n = g.n;
  s.col_ptr = g.col_ptr;
  s.row_idx = g.row_idx;
  s.values = g.values;
  return s;
}

// The row scales as they were made: two products of |A| and the columns'
// maxima, each a pass of its own.
template <Scalar T>
RowScales scales_by_products(const RefineOperator<T>& op) {
  const std::size_t n = op.dim();
  RowScales s;
  s.sums.resize(n);
  s.sums_eq.resize(n);
  s.col_exp.assign(n, 0);
  Vec<double> v(n, 1.0);
  op.apply_abs_real(v, s.sums);
  op.column_maxima(v);
  for (std::size_t j = 0; j < n; ++j) {
    if (v[j] > 0.0 && v[j] <= std::numeric_limits<double>::max())
      s.col_exp[j] = std::max(std::ilogb(v[j]), std::numeric_limits<double>::min_exponent - 1);
    v[j] = std::ldexp(1.0, -s.col_exp[j]);
  }
  op.apply_abs_real(v, s.sums_eq);
  s.entry_min = op.entry_exponent_min();
  s.sums_max = tovik::numeric::refine::max_modulus(std::span<const double>(s.sums));
  s.sums_eq_max = tovik::numeric::refine::max_modulus(std::span<const double>(s.sums_eq));
  return s;
}

// One column measured as it was: one residual (scaled where it leaves the
// range), the sparse weights and the normwise ratio, or row by row.
template <Scalar T>
Measures measured_alone(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x, const RowScales& s) {
  namespace r = tovik::numeric::refine;
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (!r::all_finite(x)) return {inf, inf};
  if (r::products_may_underflow<T>(s, x)) return r::measures_by_rows<T>(op, b, x, s);
  r::Residual<T> res;
  const double b_max = r::max_modulus(b);
  r::detail::form_residual(op, b, x, b_max, true, 0.0, res);
  Vec<double> w(op.dim());
  r::sparse_weights<T>(b, res.abs_ax, s, x, res.shift, w);
  const double t = std::ldexp(r::max_modulus(x), res.shift) * s.sums_max + std::ldexp(b_max, res.shift);
  const double rmax = r::max_modulus(std::span<const T>(res.r));
  return {r::sparse_backward_error<T>(res.r, w), t > 0.0 ? rmax / t : 0.0};
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <Scalar T>
void expect_same_scales(const RowScales& got, const RowScales& want) {
  ASSERT_EQ(got.sums.size(), want.sums.size());
  EXPECT_EQ(0, std::memcmp(got.sums.data(), want.sums.data(), sizeof(double) * want.sums.size()));
  EXPECT_EQ(0, std::memcmp(got.sums_eq.data(), want.sums_eq.data(), sizeof(double) * want.sums.size()));
  EXPECT_EQ(got.col_exp, want.col_exp);
  EXPECT_EQ(got.entry_min, want.entry_min);
  EXPECT_TRUE(same_bits(got.sums_max, want.sums_max));
  EXPECT_TRUE(same_bits(got.sums_eq_max, want.sums_eq_max));
}

// The block of right-hand sides and solutions: k columns near the solution
// of A x = b, and among them one with an infinite entry, one with tiny rows
// (zeros in x and b), one near the top of the range against b = 0 (its
// residual overflows unless formed scaled), one whose products fall below the normal range (measured
// row by row), and one left out of the measure.
template <Scalar T>
struct Block {
  std::size_t n, k;
  Vec<T> b, x;
  Vec<bool> only;
};
template <Scalar T>
Block<T> block(const RefineOperator<T>& op, std::size_t k) {
  using R = tovik::RealOf<T>;
  const std::size_t n = op.dim();
  Block<T> blk{n, k, Vec<T>(n * k), Vec<T>(n * k), Vec<bool>(k, true)};
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<T> xj = random_rhs<T>(n, 100 + j);
    std::vector<T> bj(n);
    op.apply(xj, bj);
    const std::vector<T> noise = random_rhs<T>(n, 200 + j);
    for (std::size_t i = 0; i < n; ++i) {
      blk.x[j * n + i] = xj[i];
      blk.b[j * n + i] = bj[i] + noise[i] * static_cast<R>(1e-5);
    }
  }
  const auto col = [&](std::size_t j) { return std::span<T>(blk.x).subspan(j * n, n); };
  col(1)[n / 2] = tovik::make_scalar<T>(std::numeric_limits<R>::infinity());
  for (std::size_t i = 0; i < n; i += 3) {
    col(2)[i] = T(0);
    blk.b[2 * n + i] = T(0);
  }
  constexpr int top = std::numeric_limits<R>::max_exponent - 8;
  for (std::size_t i = 0; i < n; ++i) {
    col(3)[i] = tovik::times_pow2(col(3)[i], top);
    blk.b[3 * n + i] = T(0);
  }
  col(4)[n / 3] = tovik::times_pow2(col(4)[n / 3], std::numeric_limits<R>::min_exponent + 5);
  blk.only[5] = false;
  return blk;
}

template <Scalar T>
void check_operator(const RefineOperator<T>& op, std::size_t k) {
  const RowScales want = scales_by_products(op);
  const RowScales got = tovik::numeric::refine::row_scales(op);
  expect_same_scales<T>(got, want);
  const Block<T> blk = block(op, k);
  const std::size_t n = blk.n;
  const double sentinel = -7.0;
  tovik::numeric::refine::MeasureWork<T> work;
  for (const std::size_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    Vec<Measures> out(k, Measures{sentinel, sentinel});
    // The work made for one count serves the next (grown, never assumed clean).
    tovik::numeric::refine::measure_block<T>(op, blk.b, blk.x, k, got, &blk.only, std::span<Measures>(out), work,
                                             Threads::Count(threads));
    for (std::size_t j = 0; j < k; ++j) {
      SCOPED_TRACE(j);
      if (!blk.only[j]) {
        EXPECT_EQ(out[j].sparse, sentinel);
        continue;
      }
      const std::span<const T> bj = std::span<const T>(blk.b).subspan(j * n, n);
      const std::span<const T> xj = std::span<const T>(blk.x).subspan(j * n, n);
      const Measures m = measured_alone<T>(op, bj, xj, want);
      EXPECT_TRUE(same_bits(out[j].sparse, m.sparse)) << out[j].sparse << " " << m.sparse;
      EXPECT_TRUE(same_bits(out[j].normwise, m.normwise)) << out[j].normwise << " " << m.normwise;
      if (j == 1) {
        EXPECT_EQ(out[j].sparse, std::numeric_limits<double>::infinity());
      } else {
        EXPECT_LE(out[j].sparse, 2.0);
        EXPECT_GT(out[j].sparse, 0.0);
      }
    }
    // One column alone: measure_both, the same figures.
    const Measures one = tovik::numeric::refine::measure_both<T>(op, std::span<const T>(blk.b).first(n),
                                                                 std::span<const T>(blk.x).first(n), &got);
    EXPECT_TRUE(same_bits(one.sparse, out[0].sparse));
    EXPECT_TRUE(same_bits(one.normwise, out[0].normwise));
  }
  // The normwise figure alone: the same bits, from its own product where the
  // column allows, else from the whole measure (the infinite column, the
  // one near the top of the range, the one whose products underflow).
  Vec<T> ax;
  for (std::size_t j = 0; j < k; ++j) {
    SCOPED_TRACE(j);
    const std::span<const T> bj = std::span<const T>(blk.b).subspan(j * n, n);
    const std::span<const T> xj = std::span<const T>(blk.x).subspan(j * n, n);
    const double w = tovik::numeric::refine::measure_normwise<T>(op, bj, xj, got, ax);
    EXPECT_TRUE(same_bits(w, measured_alone<T>(op, bj, xj, want).normwise)) << w;
  }
}

// Sizes: a small one (one piece of rows, every path on the calling thread)
// and larger ones for the threads (pieces of rows, groups of columns, down
// to one column a group); 11 columns make a group of 8 and one of 3 on one
// thread.
struct Case {
  std::size_t n, band, k;
};
constexpr Case kCases[] = {{60, 3, 11}, {6000, 4, 11}, {20000, 3, 6}};

// g with row i and column i full (the lower triangle's part of them where
// `lower`): rows of n products, which every residual sums sharply.
template <Scalar T>
GeneralCsc<T> with_full_cross(const GeneralCsc<T>& g, std::size_t i, bool lower) {
  GeneralCsc<T> out;
  out.n = g.n;
  out.col_ptr.push_back(0);
  for (std::size_t j = 0; j < g.n; ++j) {
    std::map<std::size_t, T> col;
    for (std::size_t p = g.col_ptr[j]; p < g.col_ptr[j + 1]; ++p) col[g.row_idx[p]] = g.values[p];
    const auto add = [&](std::size_t r) {
      if (!col.count(r)) col[r] = from_c<T>(C(std::ldexp(0.75, -static_cast<int>(r % 30)), 0.5 / (1.0 + r)));
    };
    if (!lower || i >= j) add(i);
    if (j == i)
      for (std::size_t r = lower ? i : 0; r < g.n; ++r) add(r);
    for (const auto& [r, v] : col) {
      out.row_idx.push_back(r);
      out.values.push_back(v);
    }
    out.col_ptr.push_back(out.row_idx.size());
  }
  return out;
}

// Each operator on a case's matrices.
template <Scalar T>
void check_case(const Case& c) {
  const std::size_t k = c.k;
  const GeneralCsc<T> g = banded<T>(c.n, c.band, false, 3);
  {
    SCOPED_TRACE("general");
    check_operator<T>(tovik::numeric::refine::GeneralRefineOperator<T>(g), k);
  }
  {
    // A full row and column: sharp sums in every pass and direction.
    SCOPED_TRACE("general, a full row and column");
    const GeneralCsc<T> cross = with_full_cross(g, c.n / 3, false);
    check_operator<T>(tovik::numeric::refine::GeneralRefineOperator<T>(cross), k);
    check_operator<T>(tovik::numeric::refine::TransposeRefineOperator<T>(cross), k);
    SCOPED_TRACE("symmetric, a full row and column");
    const CscMatrix<T> sc = as_lower(with_full_cross(banded<T>(c.n, c.band, true, 5), c.n / 3, true));
    check_operator<T>(tovik::numeric::refine::SymmetricRefineOperator<T>(sc), k);
  }
  {
    SCOPED_TRACE("transpose");
    check_operator<T>(tovik::numeric::refine::TransposeRefineOperator<T>(g), k);
  }
  {
    // Rows that complete out of order: the rows reversed (the first row
    // completes with the last column) and one row left empty.
    SCOPED_TRACE("general, rows reversed");
    GeneralCsc<T> rev = g;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < g.n; ++j) {
      const std::size_t start = kept;
      for (std::size_t p = g.col_ptr[j + 1]; p-- > g.col_ptr[j];) {
        if (g.row_idx[p] == g.n / 2) continue;
        rev.row_idx[kept] = g.n - 1 - g.row_idx[p];
        rev.values[kept++] = g.values[p];
      }
      rev.col_ptr[j] = start;
    }
    rev.col_ptr[g.n] = kept;
    rev.row_idx.resize(kept);
    rev.values.resize(kept);
    check_operator<T>(tovik::numeric::refine::GeneralRefineOperator<T>(rev), k);
  }
  const CscMatrix<T> s = as_lower(banded<T>(c.n, c.band, true, 5));
  {
    SCOPED_TRACE("symmetric");
    check_operator<T>(tovik::numeric::refine::SymmetricRefineOperator<T>(s), k);
  }
}

TYPED_TEST(MeasureTyped, BlockMeasureIsEachColumnsMeasureBitForBit) {
  using T = TypeParam;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    // Every instruction set the machine has on the smaller sizes.
    if (c.n <= 6000)
      tovik_test::for_each_isa([&] { check_case<T>(c); });
    else
      check_case<T>(c);
  }
}

// The same matrix with its rows renumbered at random (each column's rows
// still ascending): rows spread over the whole matrix.
template <Scalar T>
GeneralCsc<T> rows_shuffled(const GeneralCsc<T>& g, std::uint64_t seed) {
  std::vector<std::size_t> to(g.n);
  for (std::size_t i = 0; i < g.n; ++i) to[i] = i;
  std::shuffle(to.begin(), to.end(), std::mt19937_64(seed));
  GeneralCsc<T> s = g;
  for (std::size_t j = 0; j < g.n; ++j) {
    std::vector<std::pair<std::size_t, T>> col;
    for (std::size_t p = g.col_ptr[j]; p < g.col_ptr[j + 1]; ++p) col.emplace_back(to[g.row_idx[p]], g.values[p]);
    std::sort(col.begin(), col.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    for (std::size_t t = 0; t < col.size(); ++t) {
      s.row_idx[g.col_ptr[j] + t] = col[t].first;
      s.values[g.col_ptr[j] + t] = col[t].second;
    }
  }
  return s;
}

// A single column large enough for the threads: the row pieces of the
// transposed operator split among them; the plain operator's columns split
// among them by ranges, each row's sum taken in column order (with the rows'
// first columns in the scales; rows spread over the whole matrix fall back
// to one pass); the figures stay those of one thread.
TYPED_TEST(MeasureTyped, OneLargeColumnOnManyThreads) {
  using T = TypeParam;
  const GeneralCsc<T> banded_one = banded<T>(40000, 3, false, 9);
  const GeneralCsc<T> spread_rows = rows_shuffled(banded_one, 4);
  for (const auto& [g, transpose] :
       {std::pair{&banded_one, false}, std::pair{&banded_one, true}, std::pair{&spread_rows, false}}) {
    SCOPED_TRACE(transpose);
    SCOPED_TRACE(g == &spread_rows ? "rows spread" : "banded");
    const auto run = [&](const RefineOperator<T>& op) {
      const RowScales s = tovik::numeric::refine::row_scales(op, true);
      EXPECT_EQ(s.first_col.size(), transpose ? 0 : g->n);
      const std::vector<T> x = random_rhs<T>(g->n, 1);
      std::vector<T> b = random_rhs<T>(g->n, 2);
      tovik::numeric::refine::MeasureWork<T> work;
      Measures one{0, 0}, many{0, 0};
      tovik::numeric::refine::measure_block<T>(op, b, x, 1, s, nullptr, std::span<Measures>(&one, 1), work,
                                               Threads::Count(1));
      tovik::numeric::refine::measure_block<T>(op, b, x, 1, s, nullptr, std::span<Measures>(&many, 1), work,
                                               Threads::Count(8));
      EXPECT_TRUE(same_bits(one.sparse, many.sparse));
      EXPECT_TRUE(same_bits(one.normwise, many.normwise));
      // Back on one thread with the scratch the threads left.
      Measures again{0, 0};
      tovik::numeric::refine::measure_block<T>(op, b, x, 1, s, nullptr, std::span<Measures>(&again, 1), work,
                                               Threads::Count(1));
      EXPECT_TRUE(same_bits(one.sparse, again.sparse));
      EXPECT_TRUE(same_bits(one.normwise, again.normwise));
      const Measures alone = measured_alone<T>(op, b, x, s);
      EXPECT_TRUE(same_bits(one.sparse, alone.sparse));
      EXPECT_TRUE(same_bits(one.normwise, alone.normwise));
      // The normwise figure alone, on one thread and on the threads.
      Vec<T> ax;
      for (const std::size_t threads : {1, 8})
        EXPECT_TRUE(same_bits(tovik::numeric::refine::measure_normwise<T>(op, b, x, s, ax, Threads::Count(threads)),
                              one.normwise));
    };
    if (transpose)
      run(tovik::numeric::refine::TransposeRefineOperator<T>(*g));
    else
      run(tovik::numeric::refine::GeneralRefineOperator<T>(*g));
  }
}

// The banded matrix with an entry in its last row in every 7th column: a
// row that every range of columns shares.
template <Scalar T>
GeneralCsc<T> with_long_row(const GeneralCsc<T>& g) {
  GeneralCsc<T> s;
  s.n = g.n;
  s.col_ptr.push_back(0);
  for (std::size_t j = 0; j < g.n; ++j) {
    for (std::size_t p = g.col_ptr[j]; p < g.col_ptr[j + 1]; ++p) {
      s.row_idx.push_back(g.row_idx[p]);
      s.values.push_back(g.values[p]);
    }
    if (j % 7 == 0 && s.row_idx.back() != g.n - 1) {
      s.row_idx.push_back(g.n - 1);
      s.values.push_back(tovik::make_scalar<T>(static_cast<tovik::RealOf<T>>(1.0 + 1.0 / static_cast<double>(j + 3))));
    }
    s.col_ptr.push_back(s.row_idx.size());
  }
  return s;
}

// A single column's products spread over ranges of columns on several
// threads are the one-pass products bit for bit, for the plain and the
// symmetric operator: rows that two ranges share (band 3), a row that every
// range shares (its products kept are added range after range; in the
// symmetric one, its own column's too), rows shared more widely than the
// pass keeps (a band wider than a range), and rows spread over the whole
// matrix (both fall back to one pass).
TYPED_TEST(MeasureTyped, SpreadProductsAreTheOnePassProducts) {
  using T = TypeParam;
  const auto check = [](const RefineOperator<T>& op) {
    const std::size_t n = op.dim();
    const RowScales s = tovik::numeric::refine::row_scales(op, true);
    ASSERT_EQ(s.first_col.size(), n);
    const std::vector<T> x = random_rhs<T>(n, 3);
    Vec<double> xm(n);
    for (std::size_t i = 0; i < n; ++i) xm[i] = tovik::quick_modulus(x[i]);
    Vec<T> want(n), got(n);
    Vec<double> want_abs(n), got_abs(n);
    op.apply_both_group(x, xm, 1, 0, n, want, want_abs);
    tovik::numeric::refine::SpreadWork<T> work;
    for (const std::size_t ranges : {2, 3, 8, 13}) {
      SCOPED_TRACE(ranges);
      std::fill(got.begin(), got.end(), tovik::make_scalar<T>(7));
      tovik::settings::run(Threads::Count(4), 0, [&] {
        op.apply_both_spread(x, xm, ranges, s.first_col, got, got_abs, work);
        return 0;
      });
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(T) * n));
      EXPECT_EQ(0, std::memcmp(got_abs.data(), want_abs.data(), sizeof(double) * n));
    }
  };
  const GeneralCsc<T> narrow = banded<T>(40000, 3, false, 9);
  const GeneralCsc<T> long_row = with_long_row(narrow);
  const GeneralCsc<T> wide = banded<T>(3000, 400, false, 11);
  const GeneralCsc<T> spread_rows = rows_shuffled(narrow, 4);
  for (const GeneralCsc<T>* g : {&narrow, &long_row, &wide, &spread_rows}) {
    SCOPED_TRACE(g == &long_row ? "long row" : g == &wide ? "wide" : g == &spread_rows ? "spread" : "narrow");
    check(tovik::numeric::refine::GeneralRefineOperator<T>(*g));
  }
  const GeneralCsc<T> lower = banded<T>(40000, 3, true, 5);
  const CscMatrix<T> sym_narrow = as_lower(lower), sym_long = as_lower(with_long_row(lower)),
                     sym_wide = as_lower(banded<T>(3000, 400, true, 6));
  for (const CscMatrix<T>* m : {&sym_narrow, &sym_long, &sym_wide}) {
    SCOPED_TRACE(m == &sym_long ? "symmetric, long row" : m == &sym_wide ? "symmetric, wide" : "symmetric, narrow");
    check(tovik::numeric::refine::SymmetricRefineOperator<T>(*m));
  }
}

// A NaN in x where A's column is empty reaches no product: the normwise
// figure still says x is not finite, as the whole measure does.
TYPED_TEST(MeasureTyped, NormwiseOfANonFiniteEntryOutsideEveryProduct) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  GeneralCsc<T> a;
  a.n = 3;
  a.col_ptr = {0, 1, 1, 2};
  a.row_idx = {0, 2};
  a.values = {T(2), T(3)};
  const tovik::numeric::refine::GeneralRefineOperator<T> op(a);
  const RowScales s = tovik::numeric::refine::row_scales(op);
  const std::vector<T> x = {T(1), tovik::make_scalar<T>(std::numeric_limits<R>::quiet_NaN()), T(1)};
  const std::vector<T> b = {T(2), T(0), T(3)};
  Vec<T> ax;
  const double w = tovik::numeric::refine::measure_normwise<T>(op, b, x, s, ax);
  EXPECT_EQ(w, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(same_bits(w, tovik::numeric::refine::measure_both<T>(op, b, x, &s).normwise));
}

// Row scales of entries whose squared parts leave the range of double (a
// complex modulus then taken another way), exact zeros among them, in
// columns of every length up to 9: the scales the products of |A| give.
TYPED_TEST(MeasureTyped, RowScalesOfEntriesAtTheEndsOfTheRange) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  const R tiny = std::numeric_limits<R>::min() * R(4), huge = std::numeric_limits<R>::max() / R(4);
  const std::vector<T> kinds = {from_c<T>(C(0.75, -2.0)), tovik::make_scalar<T>(tiny), T(0),
                                tovik::make_scalar<T>(huge), from_c<T>(C(-3.0, 0.5))};
  GeneralCsc<T> a;
  a.n = 10;
  a.col_ptr.push_back(0);
  std::size_t at = 0;
  for (std::size_t j = 0; j < a.n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      a.row_idx.push_back((i * 3 + j) % a.n == j ? i : (i * 3 + j) % a.n);
      a.values.push_back(kinds[at++ % kinds.size()]);
    }
    std::sort(a.row_idx.begin() + static_cast<std::ptrdiff_t>(a.col_ptr.back()), a.row_idx.end());
    a.row_idx.erase(std::unique(a.row_idx.begin() + static_cast<std::ptrdiff_t>(a.col_ptr.back()), a.row_idx.end()),
                    a.row_idx.end());
    a.values.resize(a.row_idx.size());
    a.col_ptr.push_back(a.row_idx.size());
  }
  const tovik::numeric::refine::GeneralRefineOperator<T> op(a);
  expect_same_scales<T>(tovik::numeric::refine::row_scales(op), scales_by_products(op));
}

// The largest modulus over every length up to past two runs of lanes, with
// the largest entry at each place, beside a NaN (never counted) and an
// infinity: the one-at-a-time scan's figure, on every instruction set.
TYPED_TEST(MeasureTyped, LargestModulusAtEveryPlaceAndLength) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  const auto plain = [](const std::vector<T>& v) {
    double m = 0.0;
    for (const T& e : v)
      if (const double a = tovik::quick_modulus(e); a > m) m = a;
    return m;
  };
  tovik_test::for_each_isa([&] {
    for (std::size_t n = 0; n <= 20; ++n)
      for (std::size_t at = 0; at < std::max<std::size_t>(n, 1); ++at)
        for (const R top : {R(3), std::numeric_limits<R>::quiet_NaN(), std::numeric_limits<R>::infinity()}) {
          std::vector<T> v(n);
          for (std::size_t i = 0; i < n; ++i) v[i] = from_c<T>(C(0.5 + 0.01 * double(i), -0.25));
          if (n > 0) v[at] = tovik::make_scalar<T>(top);
          if (n > 1) v[(at + 1) % n] = tovik::make_scalar<T>(std::numeric_limits<R>::quiet_NaN());
          const double want = plain(v), got = tovik::numeric::refine::max_modulus<T>(v);
          EXPECT_TRUE(same_bits(got, want)) << n << " " << at << " " << got << " " << want;
        }
  });
}

// The checked refinement's one pass over an iterate (iterate_facts) and its
// fused sparse error against the helpers they replace, on the block's
// columns (an infinite entry, tiny rows, a huge column, products below the
// range) at the scale the residual was formed at: the same figures.
TYPED_TEST(MeasureTyped, IterateFactsAndSparseErrorMatchTheirParts) {
  using T = TypeParam;
  namespace r = tovik::numeric::refine;
  const GeneralCsc<T> g = banded<T>(600, 3, false, 4);
  const r::GeneralRefineOperator<T> op(g);
  const RowScales s = r::row_scales(op);
  const std::size_t k = 6, n = g.n;
  const Block<T> blk = block(op, k);
  for (std::size_t j = 0; j < k; ++j) {
    SCOPED_TRACE(j);
    const std::span<const T> bj = std::span<const T>(blk.b).subspan(j * n, n);
    const std::span<const T> xj = std::span<const T>(blk.x).subspan(j * n, n);
    const r::IterateFacts f = r::iterate_facts<T>(xj, s.col_exp);
    EXPECT_EQ(f.finite, r::all_finite(xj));
    EXPECT_EQ(r::products_may_underflow_at<T>(s, f.low), r::products_may_underflow<T>(s, xj));
    if (!f.finite) continue;
    r::Residual<T> res;
    r::detail::form_residual(op, bj, xj, r::max_modulus(bj), true, 0.0, res);
    Vec<double> w(n);
    r::sparse_weights<T>(bj, res.abs_ax, s, xj, res.shift, w);
    const double want = r::sparse_backward_error<T>(res.r, w);
    const double got = r::sparse_error<T>(std::span<const T>(res.r), bj, res.abs_ax, s, f, res.shift);
    EXPECT_TRUE(same_bits(got, want)) << got << " " << want;
  }
}

}  // namespace

// The scan of the largest |x_j| 2^e_j across the whole range: moduli from
// the subnormals to the top of double with the columns' exponents at both
// ends of theirs (sums of exponents far outside double), one entry at a time
// and all together, against frexp.
// Row 0 holds 1 and K entries w = 0.9 u beside it (u the unit roundoff of
// T), the other rows the identity; x = (b_0, 1, ..., 1) for b = A 1 rounded:
// the true residual of row 0 is K w, which a plain sum in T loses entirely.
// Every measure finds it: the sparse figure K w / (2 b_0 + K w), the
// normwise one K w / ((1 + K w) b_0 + b_0), by the plain operator and by
// the transposed one of the transposed storage, alone and in a block.
TYPED_TEST(MeasureTyped, ARowOfManySmallTermsKeepsThem) {
  using T = TypeParam;
  using R = tovik::RealOf<T>;
  namespace r = tovik::numeric::refine;
  constexpr bool single = std::is_same_v<R, float>;
  const std::size_t k = single ? 600 : 40000, n = k + 1;
  const R w = static_cast<R>(0.9 * std::numeric_limits<R>::epsilon() / 2);
  GeneralCsc<T> row, col;  // row 0 full; its transpose, column 0 full
  row.n = col.n = n;
  row.col_ptr = {0, 1};
  row.row_idx = {0};
  row.values = {T(1)};
  col.col_ptr = {0};
  col.row_idx.push_back(0);
  col.values.push_back(T(1));
  for (std::size_t j = 1; j < n; ++j) {
    row.row_idx.insert(row.row_idx.end(), {0, j});
    row.values.insert(row.values.end(), {T(w), T(1)});
    row.col_ptr.push_back(row.row_idx.size());
    col.row_idx.push_back(j);
    col.values.push_back(T(w));
  }
  col.col_ptr.push_back(col.row_idx.size());
  for (std::size_t j = 1; j < n; ++j) {
    col.row_idx.push_back(j);
    col.values.push_back(T(1));
    col.col_ptr.push_back(col.row_idx.size());
  }
  const double kw = static_cast<double>(k) * static_cast<double>(w);
  const R b0 = static_cast<R>(1.0 + kw);
  Vec<T> b(n, T(1)), x(n, T(1));
  b[0] = x[0] = T(b0);
  const double sparse = kw / (2.0 * b0 + kw), normwise = kw / ((1.0 + kw) * b0 + b0);
  const r::GeneralRefineOperator<T> by_rows(row);
  const r::TransposeRefineOperator<T> by_cols(col);
  for (const RefineOperator<T>* op : {static_cast<const RefineOperator<T>*>(&by_rows),
                                      static_cast<const RefineOperator<T>*>(&by_cols)}) {
    const RowScales s = r::row_scales(*op);
    const Measures m = r::measure_both<T>(*op, b, x, &s);
    EXPECT_NEAR(m.sparse, sparse, 1e-6 * sparse);
    EXPECT_NEAR(m.normwise, normwise, 1e-6 * normwise);
    Vec<T> ax;
    EXPECT_NEAR(r::measure_normwise<T>(*op, b, x, s, ax), normwise, 1e-6 * normwise);
    // In a block of 8 columns: every column the same figure.
    Vec<T> bb, xx;
    for (int j = 0; j < 8; ++j) {
      bb.insert(bb.end(), b.begin(), b.end());
      xx.insert(xx.end(), x.begin(), x.end());
    }
    Vec<Measures> out(8);
    r::MeasureWork<T> work;
    r::measure_block<T>(*op, bb, xx, 8, s, nullptr, std::span<Measures>(out), work);
    for (const Measures& e : out) EXPECT_TRUE(same_bits(e.sparse, m.sparse));
    // The residual refinement reads: row 0's whole.
    r::Residual<T> res;
    r::detail::form_residual<T>(*op, b, x, 1.0, true, 0.0, res, &s.sharp);
    EXPECT_NEAR(static_cast<double>(tovik::real(res.r[0])), -kw, 1e-6 * kw);
  }
  // The small terms are faint (within a few u of their columns' largest): a
  // solve may drop them whole, row 0's sum against ||A||, which the probe
  // counts; at double's unit roundoff none of single's is. The symmetric
  // operator of the column's lower triangle holds row 0 and column 0.
  const CscMatrix<T> lower = as_lower(col);
  const r::SymmetricRefineOperator<T> both(lower);
  for (const RefineOperator<T>* op :
       {static_cast<const RefineOperator<T>*>(&by_rows), static_cast<const RefineOperator<T>*>(&by_cols),
        static_cast<const RefineOperator<T>*>(&both)}) {
    const RowScales s = r::row_scales(*op);
    EXPECT_NEAR(s.faint_single, kw, 1e-9 * kw);
    EXPECT_EQ(s.faint_double, single ? 0.0 : s.faint_single);
    EXPECT_NEAR(r::faint_share<T>(s), kw / (1.0 + kw), 1e-9 * kw);
  }
  // A matrix of no faint entries: none.
  const GeneralCsc<T> g = banded<T>(300, 3, false, 4);
  const RowScales plain = r::row_scales(r::GeneralRefineOperator<T>(g));
  EXPECT_EQ(plain.faint_single, 0.0);
}

TEST(ScaledMaxScanRange, LargestOfEveryPairAndOfAll) {
  namespace r = tovik::numeric::refine;
  constexpr double big = std::numeric_limits<double>::max();
  const double moduli[] = {0x1p-1074,   0x1p-1030, std::numeric_limits<double>::min(),      0x1.8p-1000, 0.75, 1.0,
                           0x1.fp+1000, big,       std::numeric_limits<double>::infinity(), 0.0};
  const int exps[] = {-1022, -500, 0, 700, 1023};
  struct Ref {
    bool any = false;
    double f = 0.0;
    int e = 0;
    void take(double m, int k) {
      if (!(m > 0.0)) return;
      int e0 = 0;
      const double f0 = std::frexp(m, &e0);
      if (!any || e0 + k > e || (e0 + k == e && f0 > f)) *this = {true, f0, e0 + k};
    }
  };
  r::ScaledMaxScan all;
  Ref all_ref;
  for (const double m : moduli)
    for (const int k : exps) {
      SCOPED_TRACE(testing::Message() << m << " 2^" << k);
      r::ScaledMaxScan one;
      Ref ref;
      one.add(m, k);
      ref.take(m, k);
      all.add(m, k);
      all_ref.take(m, k);
      const r::ScaledMax got = one.result();
      EXPECT_EQ(got.m, ref.f);
      if (ref.any) {
        EXPECT_EQ(got.k, ref.e);
      }
    }
  const r::ScaledMax got = all.result();
  EXPECT_EQ(got.m, all_ref.f);
  EXPECT_EQ(got.k, all_ref.e);
}
