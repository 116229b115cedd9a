#include "numeric/krylov/operator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "helpers.hpp"

using namespace krylov_test;
using tovik::TovikError;
using tovik::numeric::krylov::as_operator;
using tovik::numeric::krylov::Factorization;
using tovik::numeric::krylov::GeneralOperator;
using tovik::numeric::krylov::LinearOperator;
using tovik::numeric::krylov::MixedPrecision;
using tovik::numeric::krylov::NoPreconditioner;
using tovik::numeric::krylov::Preconditioner;
using tovik::numeric::krylov::SymmetricOperator;

static_assert(Preconditioner<NoPreconditioner, float> && Preconditioner<NoPreconditioner, cplx<double>>);
static_assert(Preconditioner<MixedPrecision<DenseLuFactor<float>>, double>);
static_assert(Factorization<MixedPrecision<DenseLuFactor<cplx<float>>>, cplx<double>>);
static_assert(!Preconditioner<MixedPrecision<DenseLuFactor<float>>, float>);

namespace {

template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A random matrix with a few zeros, and a random symmetric one.
template <class T>
Dense<T> random_dense(std::size_t n, std::uint64_t seed, bool symmetric) {
  Lcg rng(seed);
  Dense<T> d(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = symmetric ? j : 0; i < n; ++i) {
      T v = (i * 7 + j * 3) % 5 == 1 ? T(0) : rng.value<T>();
      d(i, j) = v;
      if (symmetric) d(j, i) = v;
    }
  return d;
}

}  // namespace

template <class T>
class KrylovOperator : public ::testing::Test {};
TYPED_TEST_SUITE(KrylovOperator, ScalarTypes);

// One block product equals k single products bit for bit, and both match a
// double-precision dense product to rounding; values past n*k are cleared.
TYPED_TEST(KrylovOperator, BlockEqualsColumnsAndDenseProduct) {
  using T = TypeParam;
  const std::size_t n = 9, k = 3;
  for (bool symmetric : {false, true}) {
    const Dense<T> d = random_dense<T>(n, 5, symmetric);
    const auto general = to_general(d);
    const auto lower = to_symmetric(d);
    const GeneralOperator<T> gop = as_operator(general);
    const SymmetricOperator<T> sop = as_operator(lower);
    const auto x = random_vector<T>(n * k, 11);
    std::vector<const LinearOperator<T>*> ops{&gop};
    if (symmetric) ops.push_back(&sop);
    for (const LinearOperator<T>* op : ops) {
      ASSERT_EQ(op->n(), n);
      std::vector<T> y(n * k + 2, make<T>(7, 7));
      op->apply_block(x, y, k);
      EXPECT_TRUE(y[n * k] == T(0) && y[n * k + 1] == T(0));
      for (std::size_t c = 0; c < k; ++c) {
        std::vector<T> yc(n);
        op->apply(std::span<const T>(x).subspan(c * n, n), yc);
        EXPECT_TRUE(same_bits<T>(yc, std::span<const T>(y).subspan(c * n, n))) << "column " << c;
        const auto ref = dense_apply(d, std::span<const T>(x).subspan(c * n, n));
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_LE(tovik::modulus(widen(yc[i]) - ref[i]), 50 * tol_for<T>() * (1 + tovik::modulus(ref[i])));
      }
    }
  }
}

// An operator known only by its products: the measures fall back to them.
template <class T>
struct ProductsOnly final : LinearOperator<T> {
  const LinearOperator<T>& inner;
  explicit ProductsOnly(const LinearOperator<T>& op) : inner(op) {}
  std::size_t n() const override { return inner.n(); }
  void apply(std::span<const T> x, std::span<T> y) const override { inner.apply(x, y); }
  void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const override { inner.apply_block(x, y, k); }
};

// |re| + |im| in double.
template <class T>
double abs1(T v) {
  return std::fabs(double(tovik::real(v))) + std::fabs(double(tovik::imag(v)));
}

// The end measure forms b - A x and |A| |x| in double from the widened
// values, for the general and the lower-stored symmetric matrix alike: for
// the single types it is the double figure, not the one their arithmetic
// gives. An operator without the measures of its own forms A x in T.
TYPED_TEST(KrylovOperator, WideResidualIsFormedInDouble) {
  using T = TypeParam;
  const std::size_t n = 9;
  for (bool symmetric : {false, true}) {
    const Dense<T> d = random_dense<T>(n, 5, symmetric);
    const auto general = to_general(d);
    const auto lower = to_symmetric(d);
    const GeneralOperator<T> gop = as_operator(general);
    const SymmetricOperator<T> sop = as_operator(lower);
    const auto x = random_vector<T>(n, 11);
    // b = A x rounded to T: the residual is its rounding, far below T's.
    std::vector<T> b(n);
    const auto ax = dense_apply(d, std::span<const T>(x));
    for (std::size_t i = 0; i < n; ++i) b[i] = narrow<T>(ax[i]);
    // Row i of k_i stored entries bounds its rounding by gamma_(2 k_i + 6) (|b_i| + (|A| |x|)_i).
    std::vector<double> entries(n, 0.0);
    for (std::size_t p = 0; p < general.col_ptr[n]; ++p) entries[general.row_idx[p]] += 1.0;
    double rr = 0, ss = 0, bb = 0, gg = 0, ext = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = tovik::modulus(widen(b[i]) - ax[i]);
      double s = 0;
      for (std::size_t j = 0; j < n; ++j) s += abs1(d(i, j)) * abs1(x[j]);
      rr += r * r;
      ss += s * s;
      bb += tovik::modulus(widen(b[i])) * tovik::modulus(widen(b[i]));
      long double re = static_cast<long double>(tovik::real(b[i])), im = static_cast<long double>(tovik::imag(b[i]));
      for (std::size_t j = 0; j < n; ++j) {
        const long double ar = tovik::real(d(i, j)), ai = tovik::imag(d(i, j));
        const long double xr = tovik::real(x[j]), xi = tovik::imag(x[j]);
        re -= ar * xr - ai * xi;
        im -= ar * xi + ai * xr;
      }
      ext += static_cast<double>(re * re + im * im);
      const double g = (2.0 * entries[i] + 6.0) * std::ldexp(1.0, -53) * (abs1(b[i]) + s);
      gg += g * g;
    }
    std::vector<const LinearOperator<T>*> ops{&gop};
    if (symmetric) ops.push_back(&sop);
    for (const LinearOperator<T>* op : ops) {
      const auto w = op->residual_wide(b, x);
      EXPECT_NEAR(w.residual, std::sqrt(rr), 1e-13 * std::sqrt(bb));
      EXPECT_NEAR(w.abs_product, std::sqrt(ss), 1e-13 * std::sqrt(ss));
      const auto bound = op->rounding_bound(b, x);
      EXPECT_EQ(bound.abs_product, w.abs_product);
      EXPECT_EQ(bound.rounding, w.rounding);
      EXPECT_NEAR(w.rounding, std::sqrt(gg), 1e-12 * std::sqrt(gg));
      // Compensated sums: the residual of the values as stored, to the
      // accuracy of the long double reference.
      const auto c = op->residual_compensated(b, x);
      EXPECT_NEAR(c.residual, std::sqrt(ext), 1e-17 * std::sqrt(ss));
      EXPECT_EQ(c.abs_product, w.abs_product);
      EXPECT_LT(c.rounding, 1e-12 * w.rounding);
      if constexpr (std::is_same_v<tovik::RealOf<T>, float>) {
        EXPECT_GT(w.residual, 0.0);
      }
    }
    // The fallback: the residual of A x formed in T, and ||A x|| for |A| |x|.
    const ProductsOnly<T> plain(gop);
    std::vector<T> y(n);
    gop.apply(x, y);
    double fr = 0, fy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = tovik::modulus(widen(b[i]) - widen(y[i]));
      fr += r * r;
      fy += tovik::modulus(widen(y[i])) * tovik::modulus(widen(y[i]));
    }
    const auto w = plain.residual_wide(b, x);
    EXPECT_NEAR(w.residual, std::sqrt(fr), 1e-13 * std::sqrt(bb));
    EXPECT_NEAR(w.abs_product, std::sqrt(fy), 1e-13 * std::sqrt(fy));
    EXPECT_EQ(plain.rounding_bound(b, x).abs_product, w.abs_product);
    // One rounding in T per row stands for what an unknown operator's rows weigh.
    const double u = 0.5 * std::numeric_limits<tovik::RealOf<T>>::epsilon();
    EXPECT_NEAR(w.rounding, u * (std::sqrt(fy) + std::sqrt(bb)), 1e-12 * w.rounding);
    EXPECT_EQ(plain.residual_compensated(b, x).residual, w.residual);
  }
}

TYPED_TEST(KrylovOperator, EmptyShapesAndContracts) {
  using T = TypeParam;
  const Dense<T> d = random_dense<T>(4, 3, true);
  const auto general = to_general(d);
  const auto op = as_operator(general);
  std::vector<T> y(5, make<T>(1));
  op.apply_block(std::span<const T>(), y, 0);  // k = 0 clears a non-empty Y
  for (const T& v : y) EXPECT_TRUE(v == T(0));
  std::vector<T> empty;
  op.apply_block(std::span<const T>(), empty, 0);
  EXPECT_TRUE(empty.empty());

  tovik::GeneralCsc<T> none;
  none.col_ptr.assign(1, 0);
  const auto zero_op = as_operator(none);
  std::vector<T> y2(3, make<T>(2));
  zero_op.apply_block(std::span<const T>(), y2, 4);
  for (const T& v : y2) EXPECT_TRUE(v == T(0));

  std::vector<T> x(7), yy(8);
  EXPECT_THROW(op.apply_block(x, yy, 2), tovik::InternalFailure);  // X shorter than n*k
  EXPECT_THROW(op.apply(std::span<const T>(x).first(3), yy), tovik::InternalFailure);
  EXPECT_THROW(op.apply_block(x, yy, std::numeric_limits<std::size_t>::max()), tovik::InternalFailure);
}

TEST(KrylovOperator, ComplexSymmetricIsNotConjugated) {
  using T = cplx<double>;
  Dense<T> d(2);
  d(1, 0) = T(1, 2);
  d(0, 1) = T(1, 2);
  const auto lower = to_symmetric(d);
  const auto op = as_operator(lower);
  const std::vector<T> x{T(1, 0), T(0, 1)};
  std::vector<T> y(2);
  op.apply(x, y);
  EXPECT_TRUE(y[1] == T(1, 2));
  EXPECT_TRUE(y[0] == T(-2, 1));
  std::vector<T> yb(2);
  op.apply_block(x, yb, 1);
  EXPECT_TRUE(yb[0] == T(-2, 1) && yb[1] == T(1, 2));
}

TEST(KrylovOperator, DiagonalCountsOnceOffDiagonalTwice) {
  Dense<double> d(2);
  d(0, 0) = 3;
  d(1, 0) = d(0, 1) = 5;
  const auto lower = to_symmetric(d);
  const auto op = as_operator(lower);
  std::vector<double> y(4);
  op.apply_block(std::vector<double>{1, 2, 10, 20}, y, 2);
  EXPECT_EQ(y, (std::vector<double>{13, 5, 130, 50}));
}

TEST(NoPreconditioner, CopiesColumns) {
  const NoPreconditioner id;
  const std::vector<float> r{1, 2, 3, 4, 5, 6, 7};
  std::vector<float> z(7, -1);
  ASSERT_TRUE(id.apply_block<float>(r, z, 2, 3));
  EXPECT_EQ(z, (std::vector<float>{1, 2, 3, 4, 5, 6, -1}));
  ASSERT_TRUE(id.apply_block<float>(r, z, 0, 3));
  std::vector<float> z1(7);
  ASSERT_TRUE(id.apply<float>(r, z1));
  EXPECT_EQ(z1, r);
  EXPECT_THROW((void)id.apply<float>(r, std::span<float>(z1).first(3)), tovik::InternalFailure);
  EXPECT_THROW((void)id.apply_block<float>(r, z, 3, 3), tovik::InternalFailure);
}

template <class T>
class MixedPrecisionTest : public ::testing::Test {};
using DoubleTypes = ::testing::Types<double, cplx<double>>;
TYPED_TEST_SUITE(MixedPrecisionTest, DoubleTypes);

TYPED_TEST(MixedPrecisionTest, SolvesThroughTheSingleFactor) {
  using T = TypeParam;
  using S = tovik::SingleOf<T>;
  const std::size_t n = 16;
  const Dense<T> a = convection_diffusion<T>(4, 0.3, make<T>(0.5, 0.25));
  Dense<S> low(n);
  for (std::size_t i = 0; i < a.a.size(); ++i) low.a[i] = tovik::demote(a.a[i]);
  const MixedPrecision<DenseLuFactor<S>> mp{DenseLuFactor<S>(low)};
  const auto b = random_vector<T>(3 * n, 21);
  const std::span<const T> b1 = std::span<const T>(b).first(n);

  auto x = mp.solve(b1);
  ASSERT_TRUE(x);
  EXPECT_LT(true_relres<T>(a, *x, b1), 1e-5);
  auto xt = mp.solve_transpose(b1);
  ASSERT_TRUE(xt);
  Dense<T> at(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) at(i, j) = a(j, i);
  EXPECT_LT(true_relres<T>(at, *xt, b1), 1e-5);
  auto xm = mp.solve_many(b, 3);
  ASSERT_TRUE(xm);
  ASSERT_EQ(xm->size(), 3 * n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE((*xm)[i] == (*x)[i]);
  // The widened solution is exactly the single-precision solve.
  std::vector<S> bs(n);
  for (std::size_t i = 0; i < n; ++i) bs[i] = tovik::demote(b[i]);
  auto xs = mp.low().solve(bs);
  ASSERT_TRUE(xs);
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE((*x)[i] == tovik::promote<T>((*xs)[i]));

  // apply_block writes only the first nrhs*n values of z.
  std::vector<T> z(2 * n + 3, make<T>(9));
  ASSERT_TRUE(mp.apply_block(b, z, 2, n));
  for (std::size_t i = 0; i < 2 * n; ++i) EXPECT_TRUE(z[i] == (*xm)[i]);
  for (std::size_t i = 2 * n; i < z.size(); ++i) EXPECT_TRUE(z[i] == make<T>(9));
  // solve, solve_transpose, solve_many(3), apply_block(2), low().solve: 5 calls, 8 right-hand sides.
  EXPECT_EQ(mp.diagnostics().solves.calls, 5u);
  EXPECT_EQ(mp.diagnostics().solves.rhs, 8u);
}

TYPED_TEST(MixedPrecisionTest, ErrorsComeBackUnchangedAndWriteNothing) {
  using T = TypeParam;
  using S = tovik::SingleOf<T>;
  const std::size_t n = 9;
  Dense<S> low = convection_diffusion<S>(3, 0.1);
  MixedPrecision<DenseLuFactor<S>> mp{DenseLuFactor<S>(low)};
  const auto b = random_vector<T>(n + 1, 3);

  auto wrong = mp.solve(b);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), TovikError::dimension_mismatch(n, n + 1));
  auto none = mp.solve_many(std::span<const T>(b).first(n), 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TovikError::dimension_mismatch(n, n));
  std::vector<T> z(n, make<T>(4));
  auto bad_block = mp.apply_block(b, z, 0, n);
  ASSERT_FALSE(bad_block);
  EXPECT_EQ(bad_block.error(), TovikError::dimension_mismatch(n, 0));
  EXPECT_EQ(mp.diagnostics().solves.calls, 0u);

  // Beyond the single range the input is scaled into it and solved.
  std::vector<T> huge(n, make<T>(1));
  huge[0] = make<T>(1e39);
  auto big = mp.solve(huge);
  ASSERT_TRUE(big);
  for (const T& v : *big) EXPECT_TRUE(tovik::is_finite(v));

  // A refusing factor: the error comes back and z keeps its values.
  MixedPrecision<DenseLuFactor<S>> refusing{[&] {
    DenseLuFactor<S> f(low);
    f.refuse(true);
    return f;
  }()};
  auto r = refusing.apply(std::span<const T>(b).first(n), z);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid input: the last refactorization failed; refactor before solving");
  for (const T& v : z) EXPECT_TRUE(v == make<T>(4));
  EXPECT_THROW((void)mp.apply(std::span<const T>(b).first(n), std::span<T>(z).first(n - 1)), tovik::InternalFailure);
}

namespace {
template <class T>
Dense<T> widened(const Dense<tovik::SingleOf<T>>& low) {
  Dense<T> a(low.n);
  for (std::size_t i = 0; i < low.a.size(); ++i) a.a[i] = tovik::promote<T>(low.a[i]);
  return a;
}
}  // namespace

// Right-hand sides from deep below to far above the single range, each column
// scaled on its own: every solution is as accurate as one of a column near 1,
// and a column already in the comfortable range keeps the bits of the plain
// narrowed solve.
TYPED_TEST(MixedPrecisionTest, ScalesEachColumnIntoTheSingleRange) {
  using T = TypeParam;
  using S = tovik::SingleOf<T>;
  const std::size_t n = 9;
  const Dense<S> low = convection_diffusion<S>(3, 0.1);
  const MixedPrecision<DenseLuFactor<S>> mp{DenseLuFactor<S>(low)};
  const auto unit = random_vector<T>(n, 5);
  auto plain = mp.solve(unit);
  ASSERT_TRUE(plain);
  const double scales[] = {1e-300, 1e-50, 1e-40, 1e-10, 1.0, 1e10, 1e39, 1e100, 1e300};
  const std::size_t k = std::size(scales);
  std::vector<T> block(n * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t i = 0; i < n; ++i) block[c * n + i] = tovik::scale_by(unit[i], scales[c]);
  auto many = mp.solve_many(block, k);
  ASSERT_TRUE(many);
  std::vector<T> z(n * k);
  ASSERT_TRUE(mp.apply_block(block, z, k, n));
  for (std::size_t c = 0; c < k; ++c) {
    const std::span<const T> bc = std::span<const T>(block).subspan(c * n, n);
    auto one = mp.solve(bc);
    ASSERT_TRUE(one);
    double err = 0.0, top = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      err = std::max(err, tovik::modulus(tovik::scale_by((*one)[i], 1.0 / scales[c]) - (*plain)[i]));
      top = std::max(top, tovik::modulus((*plain)[i]));
    }
    EXPECT_LT(err, 1e-6 * top) << scales[c];
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE((*many)[c * n + i] == (*one)[i] && z[c * n + i] == (*one)[i]) << scales[c];
      if (scales[c] == 1.0) {
        EXPECT_TRUE((*one)[i] == (*plain)[i]);
      }
    }
  }
  // A right-hand side holding a NaN is the caller's: it passes through as
  // the double-precision factors would take it.
  std::vector<T> with_nan(unit.begin(), unit.end());
  with_nan[2] = make<T>(std::numeric_limits<double>::quiet_NaN());
  auto nan_x = mp.solve(with_nan);
  ASSERT_TRUE(nan_x);
  EXPECT_FALSE(tovik::is_finite((*nan_x)[2]));
  // A solution beyond double precision itself is an error, not infinities.
  std::vector<T> out_of_range(n, make<T>(1e300));
  Dense<S> tiny(n);
  for (std::size_t i = 0; i < n; ++i) tiny(i, i) = S(1e-30f);
  const MixedPrecision<DenseLuFactor<S>> weak{DenseLuFactor<S>(tiny)};
  auto none = weak.solve(out_of_range);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("is not finite for a finite right-hand side"), std::string::npos);
}

// A refined solve counts as one call of one right-hand side with its
// corrections as refinement steps, as a refined solve of the low factor
// itself would; its corrections are scaled like any right-hand side.
TYPED_TEST(MixedPrecisionTest, RefinedSolveIsOneCallWithItsSteps) {
  using T = TypeParam;
  using S = tovik::SingleOf<T>;
  const std::size_t n = 9;
  const Dense<S> low = convection_diffusion<S>(3, 0.1);
  const Dense<T> a = widened<T>(low);
  const auto general = to_general(a);
  const auto op = tovik::numeric::refine::as_refine_operator(general);
  const MixedPrecision<DenseLuFactor<S>> mp{DenseLuFactor<S>(low)};
  for (double scale : {1.0, 1e-60, 1e60}) {
    std::vector<T> b = random_vector<T>(n, 8);
    for (T& v : b) v = tovik::scale_by(v, scale);
    const auto before = mp.diagnostics().solves;
    auto r = mp.solve_refined(op, b, tovik::RefineSettings{3, -1.0, false});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second.steps, 3u);
    EXPECT_LT(true_relres<T>(a, r->first, b), 1e-13) << scale;
    const auto after = mp.diagnostics().solves;
    EXPECT_EQ(after.calls - before.calls, 1u);
    EXPECT_EQ(after.rhs - before.rhs, 1u);
    EXPECT_EQ(after.refine_steps - before.refine_steps, 3u);
  }
  auto wrong = mp.solve_refined(op, random_vector<T>(n + 1, 8), tovik::RefineSettings{3, -1.0, false});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), TovikError::dimension_mismatch(n, n + 1));
}
