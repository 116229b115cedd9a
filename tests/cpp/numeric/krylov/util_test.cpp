#include "numeric/krylov/util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "helpers.hpp"
#include "parallel/pool.hpp"

using namespace krylov_test;
using tovik::numeric::krylov::block_project;
using tovik::numeric::krylov::block_project_twice;
using tovik::numeric::krylov::block_subtract;
using tovik::numeric::krylov::block_subtract_project;
using tovik::numeric::krylov::solve_thread_pool;
using tovik::numeric::krylov::well_conditioned_dim;
using tovik::numeric::krylov::well_conditioned_dim_by;
using Threads = tovik::numeric::settings::Threads;

namespace {

std::size_t wcd(std::vector<double> diag) {
  return well_conditioned_dim_by(diag.size(), [&](std::size_t i) { return diag[i]; });
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// C by the definition: per chunk a sequential sum from zero, chunks added in order.
template <class T>
std::vector<T> project_reference(const std::vector<T>& V, const std::vector<T>& W, std::size_t k, std::size_t p,
                                 std::size_t n, std::size_t chunk) {
  std::vector<T> C(k * p, T(0));
  for (std::size_t r0 = 0; r0 < n; r0 += chunk)
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < p; ++j) {
        T s(0);
        for (std::size_t r = r0; r < std::min(r0 + chunk, n); ++r)
          s = s + tovik::conj(V[(i * p + j) * n + r]) * W[j * n + r];
        C[i * p + j] = C[i * p + j] + s;
      }
  return C;
}

}  // namespace

TEST(WellConditionedDim, ScanTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tau = 2.220446049250313e-16;
  EXPECT_EQ(wcd({}), 0u);
  EXPECT_EQ(wcd({1, 1e-20, 1}), 1u);  // the first failure ends the count
  EXPECT_EQ(wcd({0, 5}), 0u);
  EXPECT_EQ(wcd({0, 0}), 0u);
  EXPECT_EQ(wcd({1, tau}), 1u);  // equal to tau does not count
  EXPECT_EQ(wcd({1, std::nextafter(tau, 1.0)}), 2u);
  EXPECT_EQ(wcd({nan, 1}), 2u);
  EXPECT_EQ(wcd({3, 2, 1}), 3u);
  // Single-precision moduli use the double epsilon too.
  const std::vector<tovik::Vec<float>> rows{{1.0f}, {0.0f, 1e-10f}};
  EXPECT_EQ(well_conditioned_dim<float>(rows, 2), 2u);
  const std::vector<tovik::Vec<cplx<double>>> crow{{cplx<double>(0, 3)}, {cplx<double>(1, 1), cplx<double>(0, 0)}};
  EXPECT_EQ(well_conditioned_dim<cplx<double>>(crow, 2), 1u);
  EXPECT_EQ(well_conditioned_dim<cplx<double>>(crow, 0), 0u);
  EXPECT_THROW(well_conditioned_dim<cplx<double>>(crow, 3), tovik::InternalFailure);
}

template <class T>
void check_chunk_order(std::size_t n, std::size_t k);

template <class T>
class BlockProjection : public ::testing::Test {};
TYPED_TEST_SUITE(BlockProjection, ScalarTypes);

// n = 5000 rows with chunks of 2048: three chunks summed in order; the same
// bits on a pool of 1 and of 4 threads; chunk >= n is the plain sum. Also
// with 11 basis vectors per column and 5001 rows (vectors in groups of
// eight and of one, a last chunk whose rows are not a multiple of four).
TYPED_TEST(BlockProjection, ChunkOrderAndThreadCountIndependence) {
  for (const auto& [n, k] : {std::pair<std::size_t, std::size_t>{5000, 3}, {5001, 11}}) {
    SCOPED_TRACE(k);
    check_chunk_order<TypeParam>(n, k);
  }
}

// The subtraction by the definition: per column, w -= v_i c_i one vector
// after the other, exactly zero coefficients skipped; bit for bit, with 9
// vectors (two groups of four and one left), two zero coefficients, and
// 1003 rows in chunks of 256.
TYPED_TEST(BlockProjection, SubtractionMatchesDefinition) {
  using T = TypeParam;
  const std::size_t n = 1003, k = 9, p = 2, chunk = 256;
  const auto V = random_vector<T>(k * p * n, 31);
  const auto W0 = random_vector<T>(p * n, 32);
  auto C = random_vector<T>(k * p, 33);
  C[2 * p + 0] = T(0);
  C[5 * p + 1] = T(0);
  std::vector<T> ref = W0;
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t i = 0; i < k; ++i) {
      if (C[i * p + j] == T(0)) continue;
      for (std::size_t r = 0; r < n; ++r) ref[j * n + r] = ref[j * n + r] - V[(i * p + j) * n + r] * C[i * p + j];
    }
  std::vector<T> W = W0;
  block_subtract<T>(V, W, C, k, p, n, chunk);
  EXPECT_TRUE(same_bits(W, ref));
}

template <class T>
void check_chunk_order(std::size_t n, std::size_t k) {
  const std::size_t p = 2, chunk = 2048;
  const auto V = random_vector<T>(k * p * n, 1);
  const auto W = random_vector<T>(p * n, 2);
  const auto ref = project_reference(V, W, k, p, n, chunk);
  std::vector<std::vector<T>> results;
  for (std::size_t threads : {1, 4}) {
    auto pool = tovik::parallel::Pool::create(threads);
    ASSERT_TRUE(pool);
    std::vector<T> C(k * p, make<T>(5)), scratch(k * p * ((n + chunk - 1) / chunk));
    (*pool)->execute([&] { block_project<T>(V, W, k, p, n, chunk, C, scratch); });
    results.push_back(C);
  }
  EXPECT_TRUE(same_bits(results[0], ref));
  EXPECT_TRUE(same_bits(results[1], ref));

  std::vector<T> whole(k * p), scratch(k * p);
  block_project<T>(V, W, k, p, n, n, whole, scratch);
  EXPECT_TRUE(same_bits(whole, project_reference(V, W, k, p, n, n)));
  std::vector<T> big_chunk(k * p);
  block_project<T>(V, W, k, p, n, 1u << 20, big_chunk, scratch);
  EXPECT_TRUE(same_bits(whole, big_chunk));
}

// Projection then subtraction leaves each column orthogonal to its own
// orthonormal basis; the subtraction is bit-identical across thread counts.
TYPED_TEST(BlockProjection, SubtractionOrthogonalises) {
  using T = TypeParam;
  const std::size_t n = 300, k = 2, p = 3, chunk = 64;
  // Orthonormal basis per column: normalised unit-free vectors on disjoint rows.
  std::vector<T> V(k * p * n, T(0));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t r = 0; r < n; ++r)
        if (r % k == i) V[(i * p + j) * n + r] = make<T>(1.0 / std::sqrt(double(n / k)));
  const auto W0 = random_vector<T>(p * n, 9);
  std::vector<std::vector<T>> outs;
  for (std::size_t threads : {1, 4}) {
    auto pool = tovik::parallel::Pool::create(threads);
    ASSERT_TRUE(pool);
    std::vector<T> W = W0, C(k * p), scratch(k * p * ((n + chunk - 1) / chunk));
    (*pool)->execute([&] {
      block_project<T>(V, W, k, p, n, chunk, C, scratch);
      block_subtract<T>(V, W, C, k, p, n, chunk);
      block_project<T>(V, W, k, p, n, chunk, C, scratch);
    });
    for (const T& c : C) EXPECT_LT(tovik::modulus(c), tol_for<T>());
    outs.push_back(W);
  }
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
}

// The fused subtraction and projection gives the bits of the two calls in a
// row (W and the second coefficients), on 1 and 4 threads, also with an
// exactly zero coefficient skipped and a last chunk shorter than the others.
TYPED_TEST(BlockProjection, FusedSubtractProjectMatchesTheTwoCalls) {
  using T = TypeParam;
  const std::size_t n = 1100, k = 5, p = 3, chunk = 256, nchunks = 5;
  const auto V = random_vector<T>(k * p * n, 21);
  const auto W0 = random_vector<T>(p * n, 22);
  auto C = random_vector<T>(k * p, 23);
  C[1 * p + 2] = T(0);
  std::vector<T> W = W0, C2(k * p), scratch(k * p * nchunks);
  block_subtract<T>(V, W, C, k, p, n, chunk);
  block_project<T>(V, W, k, p, n, chunk, C2, scratch);
  for (std::size_t threads : {1, 4}) {
    auto pool = tovik::parallel::Pool::create(threads);
    ASSERT_TRUE(pool);
    std::vector<T> Wf = W0, C2f(k * p, make<T>(9)), sf(k * p * nchunks);
    (*pool)->execute([&] { block_subtract_project<T>(V, Wf, C, k, p, n, chunk, C2f, sf); });
    EXPECT_TRUE(same_bits(Wf, W)) << threads;
    EXPECT_TRUE(same_bits(C2f, C2)) << threads;
  }
  std::vector<T> short_scratch(k * p * nchunks - 1), C2s(k * p);
  std::vector<T> Ws = W0;
  EXPECT_THROW(block_subtract_project<T>(V, Ws, C, k, p, n, chunk, C2s, short_scratch), tovik::InternalFailure);
}

// Both projections in one call give the bits of block_project followed by
// block_subtract_project, whether the columns run one per worker (pools of 1
// and 2 threads for 3 columns) or share their row chunks (8 threads).
TYPED_TEST(BlockProjection, ProjectTwiceMatchesTheTwoCalls) {
  using T = TypeParam;
  const std::size_t n = 1100, k = 5, p = 3, chunk = 256, nchunks = 5;
  const auto V = random_vector<T>(k * p * n, 31);
  const auto W0 = random_vector<T>(p * n, 32);
  std::vector<T> W = W0, C(k * p), C2(k * p), scratch(k * p * nchunks);
  block_project<T>(V, W, k, p, n, chunk, C, scratch);
  block_subtract_project<T>(V, W, C, k, p, n, chunk, C2, scratch);
  for (std::size_t threads : {1, 2, 8}) {
    auto pool = tovik::parallel::Pool::create(threads);
    ASSERT_TRUE(pool);
    std::vector<T> Wt = W0, Ct(k * p, make<T>(7)), C2t(k * p, make<T>(9)), st(k * p * nchunks);
    (*pool)->execute([&] { block_project_twice<T>(V, Wt, k, p, n, chunk, Ct, C2t, st); });
    EXPECT_TRUE(same_bits(Wt, W)) << threads;
    EXPECT_TRUE(same_bits(Ct, C)) << threads;
    EXPECT_TRUE(same_bits(C2t, C2)) << threads;
  }
  auto pool = tovik::parallel::Pool::create(1);
  std::vector<T> Ws = W0, Cs(k * p), C2s(k * p), short_scratch(k * p * nchunks - 1);
  EXPECT_THROW((*pool)->execute([&] { block_project_twice<T>(V, Ws, k, p, n, chunk, Cs, C2s, short_scratch); }),
               tovik::InternalFailure);
}

TEST(BlockProjection, ConjugatesTheBasisOnly) {
  using T = cplx<double>;
  const std::vector<T> V{T(0, 1)}, W{T(0, 1)};
  std::vector<T> C(1), scratch(1);
  block_project<T>(V, W, 1, 1, 1, 1, C, scratch);
  EXPECT_TRUE(C[0] == T(1, 0));
  std::vector<T> w = W;
  block_subtract<T>(V, w, C, 1, 1, 1, 1);
  EXPECT_TRUE(w[0] == T(0, 0));  // i - i*1: the coefficient is not conjugated
}

TEST(BlockProjection, EmptyShapesAndZeroCoefficients) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> V{nan, INFINITY, 1, 2}, W{3, 4}, C{7, 7}, scratch;
  block_project<double>(V, W, 0, 1, 2, 1, C, scratch);  // k = 0: nothing touched
  EXPECT_EQ(C, (std::vector<double>{7, 7}));
  block_project<double>(V, W, 2, 1, 0, 1, C, scratch);  // n = 0: C cleared
  EXPECT_EQ(C, (std::vector<double>{0, 0}));
  // A zero coefficient skips its basis vector even where V is not finite.
  C = {0.0, 1.0};
  block_subtract<double>(V, W, C, 2, 1, 2, 1);
  EXPECT_EQ(W, (std::vector<double>{2, 2}));
  C = {-0.0, 0.0};
  block_subtract<double>(V, W, C, 2, 1, 2, 1);
  EXPECT_EQ(W, (std::vector<double>{2, 2}));
  std::vector<double> short_scratch(1);
  EXPECT_THROW(block_project<double>(V, W, 2, 1, 2, 1, C, short_scratch), tovik::InternalFailure);
  EXPECT_THROW(block_subtract<double>(V, W, C, 2, 1, 2, 0), tovik::InternalFailure);
}

TEST(SolveThreadPool, PolicyToPool) {
  EXPECT_EQ(solve_thread_pool(Threads::Ambient()), nullptr);
  auto three = solve_thread_pool(Threads::Count(3));
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->threads(), 3u);
  auto all = solve_thread_pool(Threads::Count(0));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->threads(), tovik::parallel::available_cores());
  auto capped = solve_thread_pool(Threads::Auto(2));
  ASSERT_NE(capped, nullptr);
  EXPECT_EQ(capped->threads(), 2u);
  EXPECT_EQ(solve_thread_pool(Threads::Count(1u << 20)), nullptr);  // cannot be built: no pool
}

// The norm is sqrt(sum_sq) to the bit where the sum neither under- nor
// overflows, and the true norm (to a few ulps) where it would.
TEST(Norm2, ScaledOnlyWhereTheSumLeavesTheRange) {
  using tovik::numeric::krylov::norm2;
  using tovik::numeric::krylov::sum_sq;
  using C = tovik::cplx<double>;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> v;
    double norm;  // NaN: the same bits as sqrt(sum_sq)
  };
  const double same = std::nan("");
  const std::vector<Case> cases{
      {{3, 4}, same},
      {{1e-150, 2e-150}, same},
      {{3e-200, 4e-200}, 5e-200},
      {{3e-170, 4e-170}, 5e-170},
      {{3e-320, 4e-320}, 5e-320},
      {{3e200, 4e200}, 5e200},
      {{3e300, 4e300, 0.0}, 5e300},
      {{1e300, 1e-300}, 1e300},
      {{0.0, -0.0}, 0.0},
      {{1.0, inf}, inf},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    const double got = norm2<double>(k.v);
    if (std::isnan(k.norm))
      EXPECT_EQ(got, std::sqrt(sum_sq<double>(k.v))) << c;
    else if (k.norm == 0.0 || std::isinf(k.norm))
      EXPECT_EQ(got, k.norm) << c;
    else
      EXPECT_NEAR(got, k.norm, 4 * std::numeric_limits<double>::epsilon() * k.norm) << c;
  }
  EXPECT_TRUE(std::isnan(norm2<double>(std::vector<double>{1.0, std::nan("")})));
  const std::vector<C> z{C(3e-200, 4e-200), C(0, 0)};
  EXPECT_NEAR(norm2<C>(z), 5e-200, 1e-214);
  const std::vector<float> f{3e-30f, 4e-30f};  // widened to double: never scaled
  EXPECT_EQ(norm2<float>(f), std::sqrt(sum_sq<float>(f)));
}

// The power of two for a right-hand side: none inside [2^-L, 2^L], else the
// one that brings its norm to [1, 2).
TEST(RhsExponent, Table) {
  using tovik::numeric::krylov::rhs_exponent;
  EXPECT_EQ(rhs_exponent<double>(1.0), 0);
  EXPECT_EQ(rhs_exponent<double>(0x1p256), 0);
  EXPECT_EQ(rhs_exponent<double>(0x1p-256), 0);
  EXPECT_EQ(rhs_exponent<double>(0x1.8p257), 257);
  EXPECT_EQ(rhs_exponent<double>(1e-200), std::ilogb(1e-200));
  EXPECT_EQ(rhs_exponent<double>(0.0), 0);
  EXPECT_EQ(rhs_exponent<double>(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(rhs_exponent<double>(std::nan("")), 0);
  EXPECT_EQ(rhs_exponent<float>(0x1p32), 0);
  EXPECT_EQ(rhs_exponent<float>(0x1p33), 33);
  EXPECT_EQ(rhs_exponent<tovik::cplx<float>>(1e-30), std::ilogb(1e-30));
}
