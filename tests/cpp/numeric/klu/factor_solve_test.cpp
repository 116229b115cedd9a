// Factor and solve on circuit-like matrices and the shared real matrices,
// checked against residuals and a dense reference, for the four scalar types.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "../../../../bench/mtx.hpp"
#include "helpers.hpp"
#include "numeric/klu/solver.hpp"
#include "parallel/pool.hpp"
#include "scalar_types.hpp"

namespace {

using namespace klu_test;
using tovik::Vec;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::KluSolver;
using tovik::numeric::klu::KluSymbolic;

// The fixture holds no state. It exists so that each typed test is instantiated once per scalar
// type, which the test reads as TypeParam.
template <class T>
class KluTyped : public ::testing::Test {};
using tovik_test::ScalarTypes;
TYPED_TEST_SUITE(KluTyped, ScalarTypes);

// Fills nrhs right-hand sides of length n, stored column after column, from a fixed seed so that a
// failure can be repeated. Two draws are taken per entry whatever T is, so real and complex types
// consume the generator at the same rate.
template <Scalar T>
std::vector<T> random_rhs(std::size_t n, std::size_t nrhs, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> b(n * nrhs);
  for (auto& v : b) v = from_c<T>(C(u(rng), u(rng)));
  return b;
}

// Copies column c of a column-major block with n rows. With n = 50 and c = 2 that is entries 100
// to 149.
template <Scalar T>
std::vector<T> column(const std::vector<T>& v, std::size_t n, std::size_t c) {
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(c * n),
                        v.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
}

// Solves with existing factors and copies the result into a std::vector, so that tests can compare
// it directly with what column() returns.
template <Scalar T>
std::vector<T> solve(const KluSolver<T>& h, const std::vector<T>& b, std::size_t nrhs, bool transpose) {
  auto x = h.solve_raw(std::span<const T>(b), nrhs, transpose);
  EXPECT_TRUE(x.has_value());
  return std::vector<T>(x->begin(), x->end());
}

struct Variant {
  bool matching, row_scaling;
  std::uint8_t parallel;
};

// One factor handle serves plain, transposed, single and multiple right-hand sides. The solutions
// are judged in three ways: by residual, by exact agreement between grouped and single solves, and
// for double precision by a dense solve.
TYPED_TEST(KluTyped, CircuitMatricesSolvePlainManyAndTransposed) {
  using T = TypeParam;
  // The four variants cover every combination of matching and row scaling, while the parallel
  // setting takes the values 0, 1 and 2 among them.
  const Variant variants[] = {{true, true, 0}, {false, true, 1}, {true, false, 2}, {false, false, 1}};
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Circuit c = circuit(40 + 10 * seed, seed, tovik::is_complex_v<T>);
    const auto a = to_csc<T>(c.a);
    const std::size_t n = a.n;
    for (const Variant& v : variants) {
      KluSettings s;
      s.matching = v.matching;
      s.row_scaling = v.row_scaling;
      s.parallel = v.parallel;
      auto sym = KluSymbolic::analyze(a, s);
      ASSERT_TRUE(sym) << sym.error().to_string();
      auto h = sym->factor(a, s);
      ASSERT_TRUE(h) << h.error().to_string();
      const std::size_t nrhs = 3;
      const auto b = random_rhs<T>(n, nrhs, seed + 100);
      const auto xs = solve(*h, b, nrhs, false);
      const auto xt = solve(*h, b, nrhs, true);
      for (std::size_t col = 0; col < nrhs; ++col) {
        const auto bc = column(b, n, col);
        const auto x1 = solve(*h, bc, 1, false);
        // The comparison is exact, not within a tolerance. A solve of several columns must
        // therefore do the same arithmetic in the same order for each column as a solve of that
        // column alone; a reordered sum could break this while the residual stays small.
        EXPECT_EQ(column(xs, n, col), x1) << "one column alone and among several differ";
        EXPECT_LT(backward_error(a, x1, bc, false), tolerance<T>()) << "seed " << seed;
        EXPECT_LT(backward_error(a, column(xt, n, col), bc, true), tolerance<T>()) << "seed " << seed;
      }
      // Fifteen columns go in groups of 8, 4, 2 and 1: each as solved alone.
      const auto b15 = random_rhs<T>(n, 15, seed + 200);
      const auto x15 = solve(*h, b15, 15, false);
      for (std::size_t col = 0; col < 15; ++col)
        EXPECT_EQ(column(x15, n, col), solve(*h, column(b15, n, col), 1, false)) << col;
      // Only double precision is held to the dense reference, since the 1e-9 bound below is finer
      // than single precision can represent. Both b and xs are column-major, so their first n
      // entries are the first right-hand side and its solution.
      if (std::is_same_v<tovik::RealOf<T>, double>) {
        std::vector<C> bd(n);
        for (std::size_t i = 0; i < n; ++i) bd[i] = to_c(b[i]);
        const auto ref = dense_solve(c.a, bd);
        // The error is the largest entry of the difference relative to the largest entry of the
        // reference, so tiny solution entries do not have to be accurate on their own scale.
        double err = 0, scale = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const C d = to_c(xs[i]) - ref[i];
          err = std::max(err, std::hypot(d.re, d.im));
          scale = std::max(scale, std::hypot(ref[i].re, ref[i].im));
        }
        EXPECT_LT(err / scale, 1e-9) << "seed " << seed;
      }
    }
  }
}

// Checks the block triangular form in two steps: the block sizes must be those the generator
// built, and the permuted pattern must have nothing below its diagonal blocks.
TYPED_TEST(KluTyped, BlocksAreTheStronglyConnectedComponents) {
  using T = TypeParam;
  const Circuit c = circuit(80, 7, tovik::is_complex_v<T>);
  const auto a = to_csc<T>(c.a);
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  ASSERT_TRUE(sym);
  std::vector<std::size_t> got;
  // Neighbouring block pointers bound one block: pointers 0, 3, 4 give sizes 3 and 1. Writing the
  // condition as b + 1 < size also keeps the loop from running on an empty or one-entry array.
  for (std::size_t b = 0; b + 1 < sym->block_ptr.size(); ++b) got.push_back(sym->block_ptr[b + 1] - sym->block_ptr[b]);
  auto want = c.block_sizes;
  // The analysis may number the blocks in another order than the generator, so both lists are
  // sorted and only the sizes with their multiplicities are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Block upper triangular: no entry below its column's block.
  for (std::size_t b = 0; b + 1 < sym->block_ptr.size(); ++b)
    for (std::size_t j = sym->block_ptr[b]; j < sym->block_ptr[b + 1]; ++j)
      for (std::size_t q = sym->col_ptr[j]; q < sym->col_ptr[j + 1]; ++q)
        EXPECT_LT(sym->row_idx[q], sym->block_ptr[b + 1]);
}

// Factors one matrix sequentially, then inside pools of 1, 3 and 8 threads, and requires every
// compared array to be equal. All runs share one symbolic analysis, so a difference can only come
// from the numeric phase. It returns void because the ASSERT macros need that.
template <Scalar T>
void identical_factors(const Circuit& c, bool matching = true) {
  const auto a = to_csc<T>(c.a);
  KluSettings seq, par;
  seq.matching = par.matching = matching;
  seq.parallel = KluSettings::PARALLEL_OFF;
  par.parallel = KluSettings::PARALLEL_ON;
  auto sym = KluSymbolic::analyze(a, seq);
  ASSERT_TRUE(sym);
  // With a single block there would be no separate blocks to divide among threads, and the
  // comparison would say little about the parallel path.
  ASSERT_GE(sym->n_blocks(), 2u);
  auto hs = sym->factor(a, seq);
  ASSERT_TRUE(hs);
  auto check_same = [&](const KluSolver<T>& hp) {
    const auto& x = hs->factors();
    const auto& y = hp.factors();
    EXPECT_EQ(x.perm_r, y.perm_r);
    EXPECT_EQ(x.pinv_r, y.pinv_r);
    EXPECT_EQ(x.perm_c, y.perm_c);
    EXPECT_EQ(x.row_scale, y.row_scale);
    EXPECT_EQ(x.l_ptr, y.l_ptr);
    EXPECT_EQ(x.l_rows, y.l_rows);
    EXPECT_EQ(x.l_vals, y.l_vals);
    EXPECT_EQ(x.u_ptr, y.u_ptr);
    EXPECT_EQ(x.u_rows, y.u_rows);
    EXPECT_EQ(x.u_vals, y.u_vals);
    EXPECT_EQ(x.u_diag, y.u_diag);
    EXPECT_EQ(x.f_ptr, y.f_ptr);
    EXPECT_EQ(x.f_rows, y.f_rows);
    EXPECT_EQ(x.f_vals, y.f_vals);
    EXPECT_EQ(x.entry_row, y.entry_row);
    EXPECT_EQ(x.scatter, y.scatter);
  };
  // One thread is included so that the parallel setting is also compared when no work can overlap.
  for (std::size_t threads : {1, 3, 8}) {
    auto pool = tovik::parallel::Pool::create(threads);
    ASSERT_TRUE(pool);
    // The factorization is run through the pool's execute, so that the thread count under test is
    // the one it works with.
    auto hp = (*pool)->execute([&] { return sym->factor(a, par); });
    ASSERT_TRUE(hp) << hp.error().to_string();
    check_same(*hp);
  }
  // Entry maps: F entries carry their slot, the others their pivot position.
  const auto& f = hs->factors();
  // Both maps are indexed by entry in the input's order. If row 5 is pivot 2, its entry has
  // entry_row 2. Inside a block scatter is then 2 as well; above the blocks it is a slot number
  // with F_SLOT_BIT set, and f_rows at that slot must be 2. The bit has to be masked off before
  // the slot is used as an index.
  for (std::size_t e = 0; e < f.nnz; ++e) {
    const std::size_t row = a.row_idx[e];
    EXPECT_EQ(f.entry_row[e], f.pinv_r[row]);
    if (f.scatter[e] & tovik::numeric::klu::F_SLOT_BIT)
      EXPECT_EQ(f.f_rows[f.scatter[e] & ~tovik::numeric::klu::F_SLOT_BIT], f.entry_row[e]);
    else
      EXPECT_EQ(f.scatter[e], f.entry_row[e]);
  }
}

// Sums the capacities of the arrays by element width: 8 bytes for pointers, permutations and row
// scales, 4 for row indices and maps, and sizeof(T) for values. An array added to the factor
// record is covered here only once it joins one of these sums.
TYPED_TEST(KluTyped, HeapBytesCountEveryArrayOfTheFactorRecord) {
  using T = TypeParam;
  const auto a = to_csc<T>(circuit(60, 3, tovik::is_complex_v<T>).a);
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  ASSERT_TRUE(sym);
  auto h = sym->factor(a, KluSettings{});
  ASSERT_TRUE(h);
  const auto& f = h->factors();
  ASSERT_EQ(f.col_ptr.size(), a.n + 1);
  const std::size_t words = f.block_ptr.capacity() + f.perm_r.capacity() + f.pinv_r.capacity() +
                            f.perm_c.capacity() + f.row_scale.capacity() + f.l_ptr.capacity() + f.u_ptr.capacity() +
                            f.f_ptr.capacity() + f.col_ptr.capacity();
  const std::size_t indices = f.l_rows.capacity() + f.u_rows.capacity() + f.f_rows.capacity() +
                              f.entry_row.capacity() + f.scatter.capacity();
  const std::size_t values = f.l_vals.capacity() + f.u_vals.capacity() + f.u_diag.capacity() + f.f_vals.capacity();
  // This is a lower bound, so heap_bytes may count further storage but may not leave out any array
  // listed above.
  EXPECT_GE(h->heap_bytes(), 8 * words + 4 * indices + sizeof(T) * values);
}

TYPED_TEST(KluTyped, ParallelAndSequentialBlocksGiveIdenticalFactors) {
  using T = TypeParam;
  // The larger matrix is cut into several runs of blocks per thread.
  for (std::size_t size : {300, 6000}) {
    SCOPED_TRACE(size);
    identical_factors<T>(circuit(size, 11, tovik::is_complex_v<T>));
  }
}

// Pivots off the diagonal can give a block another fill than the analysis
// predicts (it assumes diagonal pivots); the parallel path then lays the
// factors out anew and they stay the sequential path's bit for bit.
TYPED_TEST(KluTyped, ParallelFactorsWhenPivotsChangeTheFill) {
  using T = TypeParam;
  for (std::uint64_t seed : {3, 5}) {
    SCOPED_TRACE(seed);
    identical_factors<T>(circuit(4000, seed, tovik::is_complex_v<T>), false);
  }
  // Blocks of more than 32 columns among the small ones.
  const Circuit mixed = circuit(4000, 7, tovik::is_complex_v<T>, false, 40);
  identical_factors<T>(mixed, true);
  identical_factors<T>(mixed, false);
}

// NaN, infinite, zero, huge and subnormal values above the diagonal blocks,
// with row scaling on and off: the row scale is the one of the plain
// row-maximum rule on every thread count, and the factors are the
// sequential path's bit for bit.
TEST(KluParallel, RowScaleOfSpecialValuesMatchesTheSequentialPath) {
  const Circuit c = circuit(6000, 13, false);
  auto a = to_csc<double>(c.a);
  KluSettings seq, par;
  seq.parallel = KluSettings::PARALLEL_OFF;
  par.parallel = KluSettings::PARALLEL_ON;
  // The analysis runs before the special values are written into the matrix, so the permutations
  // and blocks come from the ordinary values.
  auto sym = KluSymbolic::analyze(a, seq);
  ASSERT_TRUE(sym);
  // pos inverts the row permutation, giving the permuted position of an input row, and block_start
  // gives the first position of the block that holds position k. An entry of permuted column k
  // lies above its diagonal block exactly when its row's position is less than block_start[k].
  std::vector<std::size_t> pos(a.n), block_start(a.n);
  for (std::size_t k = 0; k < a.n; ++k) pos[sym->row_perm[k]] = k;
  for (std::size_t b = 0; b + 1 < sym->block_ptr.size(); ++b)
    for (std::size_t k = sym->block_ptr[b]; k < sym->block_ptr[b + 1]; ++k) block_start[k] = sym->block_ptr[b];
  std::vector<std::size_t> above;
  for (std::size_t k = 0; k < a.n; ++k) {
    const std::size_t col = sym->col_perm[k];
    for (std::size_t q = a.col_ptr[col]; q < a.col_ptr[col + 1]; ++q)
      if (pos[a.row_idx[q]] < block_start[k]) above.push_back(q);
  }
  // The stride used below is above.size() / 70. With fewer than 70 entries it would be 0 and every
  // special value would overwrite the same entry.
  ASSERT_GE(above.size(), 70u);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {std::nan(""), inf, -inf, 0.0, -0.0, 1e300, 1e-310};
  // Spreads the seven values over the entries above the blocks, ten times each. With 215 such
  // entries the stride is 3 and entries 0, 3, up to 207 are replaced. They stay out of the
  // elimination within the blocks and can affect L and U only through the row scale.
  for (std::size_t i = 0; i < 70; ++i) a.values[above[i * (above.size() / 70)]] = specials[i % 7];
  // Compares bytes, because == would call two equal NaNs different and would not tell 0.0 from
  // -0.0. The sizes are compared first so that memcmp never reads past the shorter array.
  auto same_bits = [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  for (const bool scaling : {true, false}) {
    SCOPED_TRACE(scaling);
    seq.row_scaling = par.row_scaling = scaling;
    Vec<double> want;
    tovik::numeric::klu::row_scale_inv_into(a, scaling, want);
    auto hs = sym->factor(a, seq);
    ASSERT_TRUE(hs) << hs.error().to_string();
    // A NaN never equals itself, so this comparison also requires that no NaN from the matrix ends
    // up in the row scale.
    EXPECT_EQ(hs->factors().row_scale, want);
    for (std::size_t threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      auto pool = tovik::parallel::Pool::create(threads);
      ASSERT_TRUE(pool);
      auto hp = (*pool)->execute([&] { return sym->factor(a, par); });
      ASSERT_TRUE(hp) << hp.error().to_string();
      const auto& x = hs->factors();
      const auto& y = hp->factors();
      EXPECT_EQ(y.row_scale, want);
      EXPECT_TRUE(same_bits(x.f_vals, y.f_vals));
      EXPECT_TRUE(same_bits(x.l_vals, y.l_vals));
      EXPECT_TRUE(same_bits(x.u_vals, y.u_vals));
      EXPECT_TRUE(same_bits(x.u_diag, y.u_diag));
      EXPECT_EQ(x.scatter, y.scatter);
    }
  }
}

// Another pattern with the analysed entry count whose entries stay inside
// the blocks is factored as given, not as the analysed pattern.
TYPED_TEST(KluTyped, OtherRowsInsideTheBlocksAreFactoredAsGiven) {
  using T = TypeParam;
  const Circuit c = circuit(200, 5, tovik::is_complex_v<T>, true);
  const auto a = to_csc<T>(c.a);
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  ASSERT_TRUE(sym);
  // As pos maps input rows to permuted positions, block_of maps a position to the number of its
  // block.
  std::vector<std::size_t> pos(a.n), block_of(a.n);
  for (std::size_t k = 0; k < a.n; ++k) pos[sym->row_perm[k]] = k;
  for (std::size_t b = 0; b + 1 < sym->block_ptr.size(); ++b)
    for (std::size_t k = sym->block_ptr[b]; k < sym->block_ptr[b + 1]; ++k) block_of[k] = b;
  // Moves one off-diagonal in-block entry of some column to a free row of the block.
  Entries moved = c.a;
  bool done = false;
  for (std::size_t k = 0; k < a.n && !done; ++k) {
    const std::size_t col = sym->col_perm[k], b = block_of[k];
    const std::size_t s = sym->block_ptr[b], e = sym->block_ptr[b + 1];
    // In a strongly connected block of two, each column already fills both rows, so a free row can
    // exist only from size three on.
    if (e - s < 3) continue;
    std::vector<bool> used(e - s, false);
    // The value a.n is no valid row and means that the column has no entry to move.
    std::size_t from = a.n;
    for (std::size_t q = a.col_ptr[col]; q < a.col_ptr[col + 1]; ++q) {
      const std::size_t p = pos[a.row_idx[q]];
      // Positions before s belong to entries above the block. They are skipped, which also keeps p
      // - s from wrapping around.
      if (p < s) continue;
      used[p - s] = true;
      // The diagonal position is never chosen, so the moved pattern keeps its diagonal entry. Of
      // several candidates the last one is taken.
      if (p != k) from = a.row_idx[q];
    }
    // Takes the first free row of the block. For a block at 10 to 13, k = 11 and entries at
    // positions 11 and 12, position 10 is free, so the entry at 12 moves there.
    for (std::size_t p = s; p < e && from != a.n && !done; ++p) {
      if (used[p - s] || p == k) continue;
      // The map is keyed by column and then row, while set takes the row first.
      const C v = moved.at.at({col, from});
      moved.at.erase({col, from});
      moved.set(sym->row_perm[p], col, v);
      done = true;
    }
  }
  ASSERT_TRUE(done);
  const auto m = to_csc<T>(moved);
  // The entry count must not change, or the count alone would be enough to tell the two patterns
  // apart.
  ASSERT_EQ(m.values.size(), a.values.size());
  for (std::uint8_t par : {KluSettings::PARALLEL_OFF, KluSettings::PARALLEL_ON}) {
    KluSettings s;
    s.parallel = par;
    auto h = sym->factor(m, s);
    ASSERT_TRUE(h) << h.error().to_string();
    const auto b = random_rhs<T>(m.n, 1, 3);
    EXPECT_LT(backward_error(m, solve(*h, b, 1, false), b, false), tolerance<T>());
    const auto& f = h->factors();
    // The map must follow the rows of m. One carried over from the analysed pattern would still
    // name the old row of the moved entry.
    for (std::size_t q = 0; q < f.nnz; ++q) EXPECT_EQ(f.entry_row[q], f.pinv_r[m.row_idx[q]]);
  }
}

TYPED_TEST(KluTyped, SharedRealMatrices) {
  using T = TypeParam;
  for (const char* name : {"west0479.mtx", "mahindas.mtx"}) {
    const bench::Coo coo = bench::read_mtx(matrices_dir() + "/" + name);
    Entries e;
    e.n = static_cast<std::size_t>(coo.n);
    for (std::size_t k = 0; k < coo.rows.size(); ++k) {
      const auto key = std::pair<std::size_t, std::size_t>(coo.cols[k], coo.rows[k]);
      // Adds instead of assigning, so that repeated coordinates in the file are summed. A file
      // without imaginary parts leaves im empty, and zero is used.
      e.at[key] += C(coo.re[k], coo.im.empty() ? 0.0 : coo.im[k]);
    }
    const auto a = to_csc<T>(e);
    // Each matrix is solved with and without the block triangular form, so that the same data also
    // passes through the factorization as one block.
    for (bool btf : {true, false}) {
      KluSettings s;
      s.btf = btf;
      auto sym = KluSymbolic::analyze(a, s);
      ASSERT_TRUE(sym) << name << ": " << sym.error().to_string();
      auto h = sym->factor(a, s);
      ASSERT_TRUE(h) << name << ": " << h.error().to_string();
      const auto b = random_rhs<T>(a.n, 1, 5);
      // Badly scaled matrices: judge the single types by their own epsilon.
      const double tol = std::is_same_v<tovik::RealOf<T>, float> ? 1e-4 : 1e-12;
      EXPECT_LT(backward_error(a, solve(*h, b, 1, false), b, false), tol) << name;
      EXPECT_LT(backward_error(a, solve(*h, b, 1, true), b, true), tol) << name;
    }
  }
}

// The matrix is [[1, i], [0, 1]]. Its plain transpose gives x0 = 1 and i x0 + x1 = 0, so x1 = -i;
// a conjugate transpose would give +i. The values are exact, so no tolerance is needed.
TEST(KluSolve, ComplexTransposeIsNotConjugated) {
  Entries e;
  e.n = 2;
  e.set(0, 0, C(1, 0));
  e.set(0, 1, C(0, 1));
  e.set(1, 1, C(1, 0));
  const auto a = to_csc<cplx<double>>(e);
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  ASSERT_TRUE(sym);
  auto h = sym->factor(a, KluSettings{});
  ASSERT_TRUE(h);
  const std::vector<cplx<double>> b{C(1, 0), C(0, 0)};
  const auto x = solve(*h, b, 1, true);
  EXPECT_EQ(x[0], C(1, 0));
  EXPECT_EQ(x[1], C(0, -1));
}

TEST(KluSolve, ZeroRightHandSidesWriteNothing) {
  Entries e;
  e.n = 2;
  e.set(0, 0, C(2, 0));
  e.set(1, 1, C(3, 0));
  const auto a = to_csc<double>(e);
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  auto h = sym->factor(a, KluSettings{});
  ASSERT_TRUE(h);
  // The output starts at 7.0 so that any write, even of zeros, would show. It has room for one
  // column although none is requested.
  std::vector<double> x{7.0, 7.0};
  tovik::numeric::SolveWork<double> work;
  for (bool tr : {false, true}) {
    ASSERT_TRUE(h->solve_raw_into(std::span<const double>(), 0, tr, std::span<double>(x), work));
    EXPECT_EQ(x, (std::vector<double>{7.0, 7.0}));
  }
  // A zero right-hand side gives exact zeros; a NaN is carried through.
  const std::vector<double> zero{0.0, 0.0}, nan{std::nan(""), 1.0};
  EXPECT_EQ(solve(*h, zero, 1, false), zero);
  // The matrix is diagonal, so the NaN in the first right-hand side entry belongs to the first
  // unknown, and only that one is checked.
  EXPECT_TRUE(std::isnan(solve(*h, nan, 1, false)[0]));
}

// A matrix of dimension zero must pass through analysis, factorization and solve without error.
// Its pointer arrays still hold their single leading 0, so loops over neighbouring pointers run
// zero times.
TEST(KluSolve, EmptyMatrix) {
  GeneralCsc<double> a;
  a.col_ptr = {0};
  auto sym = KluSymbolic::analyze(a, KluSettings{});
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->block_ptr, (Vec<std::size_t>{0}));
  EXPECT_EQ(sym->predicted_nnz, 0u);
  auto h = sym->factor(a, KluSettings{});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->factors().l_ptr, (tovik::numeric::klu::Buffer<std::size_t>{0}));
  EXPECT_EQ(h->dim(), 0u);
  EXPECT_TRUE(h->solve_raw(std::span<const double>(), 1, false));
}

}  // namespace
