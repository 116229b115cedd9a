#include "numeric/ldlt/bunch_kaufman.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "helpers.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "parallel/pool.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::ldlt {
namespace {

using namespace testing;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class T>
class BunchKaufman : public ::testing::Test {};
TYPED_TEST_SUITE(BunchKaufman, ScalarTypes);

struct Config {
  const char* name;
  std::uint64_t par_cdiv, fork_min_flops, schur_tile;
  bool gemm_schur;
};
// Sequential without look-ahead; look-ahead with every product and row chunk
// on the pool; look-ahead run sequentially; plain loops.
constexpr Config kConfigs[] = {
    {"sequential", kMax, kMax, 256, true},
    {"parallel", 1, 0, 3, true},
    {"lookahead", 1, kMax, 5, true},
    {"loops", 1, 0, 256, false},
};

struct Shape {
  std::size_t ncols, m, nb;
};
constexpr Shape kShapes[] = {{1, 1, 8},   {1, 4, 8},   {7, 7, 2},   {16, 16, 3}, {33, 45, 8}, {40, 40, 64},
                             {24, 30, 4}, {20, 31, 5}, {12, 12, 1}, {8, 8, 4},   {72, 80, 40}};

template <class T>
double tol(std::size_t m) {
  return 200.0 * eps<T>() * static_cast<double>(m);
}

TYPED_TEST(BunchKaufman, BlockedMatchesUnblockedReference) {
  using T = TypeParam;
  std::size_t two_by_two = 0, seed = 1;
  for (const Shape& sh : kShapes)
    for (Kind kind : {Kind::Random, Kind::ZeroDiagonal})
      for (std::uint64_t tb : {0, 1, 2, 16})
        for (const Config& cf : kConfigs) {
          SCOPED_TRACE(::testing::Message() << "ncols=" << sh.ncols << " m=" << sh.m << " nb=" << sh.nb << " tb=" << tb
                                            << " " << cf.name << " kind=" << int(kind));
          const Full<T> a = random_symmetric<T>(sh.m, kind, seed++);
          KernelSettings ks = kernel_settings(sh.nb, tb);
          ks.par_cdiv = cf.par_cdiv;
          ks.fork_min_flops = cf.fork_min_flops;
          ks.schur_tile = cf.schur_tile;
          ks.use_gemm_schur = cf.gemm_schur;
          const Reference<T> ref = reference_bk(a, sh.ncols, sh.nb);
          if (!ref.ok) continue;  // an exactly zero column: covered elsewhere
          const Factored<T> f = factor(a, sh.ncols, {}, ks);
          ASSERT_TRUE(f.result.has_value());
          EXPECT_EQ(*f.result, 0u);
          ASSERT_EQ(f.flags, ref.flags);
          ASSERT_EQ(f.perm, ref.perm);
          // D and L agree to rounding amplified by the leading blocks'
          // conditioning; the backward error below is held to rounding.
          const double t = std::sqrt(eps<T>()) * static_cast<double>(sh.m);
          for (std::size_t k = 0; k < sh.ncols; ++k) {
            EXPECT_LE(modulus(f.d[k] - ref.d[k]), t * std::max(1.0, modulus(ref.d[k]))) << k;
            EXPECT_LE(modulus(f.dsub[k] - ref.dsub[k]), t * std::max(1.0, modulus(ref.dsub[k]))) << k;
          }
          for (std::size_t x = 0; x < f.l.size(); ++x)
            ASSERT_LE(modulus(f.l[x] - ref.l[x]), t * std::max(1.0, modulus(ref.l[x]))) << x;
          const Residual<T> r = residual(a, f.l, f.d, f.dsub, f.flags, f.perm);
          EXPECT_LE(r.off, tol<T>(sh.m));
          EXPECT_LE(r.diag, tol<T>(sh.m));
          for (auto fl : f.flags) two_by_two += fl;
        }
  EXPECT_GT(two_by_two, 100u);
}

TYPED_TEST(BunchKaufman, InertiaMatchesEigenvalueSigns) {
  using T = TypeParam;
  const double small = sizeof(RealOf<T>) == 4 ? 1e-3 : 1e-8;  // nearly singular blocks
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const std::size_t ncols = 30, m = 37;
    std::mt19937_64 rng(seed);
    std::vector<double> lambda(ncols);
    Inertia want;
    for (std::size_t i = 0; i < ncols; ++i) {
      const double mag = (seed % 2 == 0 && i % 7 == 3) ? small : 0.5 + (rng() % 1000) / 666.0;
      const bool neg = rng() % 2 == 0;
      lambda[i] = neg ? -mag : mag;
      (neg ? want.negative : want.positive) += 1;
    }
    const Full<T> block = with_spectrum<T>(lambda, seed);
    Full<T> a = random_symmetric<T>(m, Kind::Random, seed + 100);
    for (std::size_t j = 0; j < ncols; ++j)
      for (std::size_t i = 0; i < ncols; ++i) a(i, j) = block(i, j);
    for (std::uint64_t nb : {3, 8, 64}) {
      SCOPED_TRACE(::testing::Message() << "seed=" << seed << " nb=" << nb);
      const Factored<T> f = factor(a, ncols, {}, kernel_settings(nb, 4));
      ASSERT_TRUE(f.result.has_value());
      EXPECT_EQ(bk_inertia<T>(f.d, f.dsub, f.flags), want);
      const Residual<T> r = residual(a, f.l, f.d, f.dsub, f.flags, f.perm);
      EXPECT_LE(r.off, tol<T>(m));
      EXPECT_LE(r.diag, tol<T>(m));
    }
  }
}

TEST(BunchKaufmanInertia, SignRules) {
  using C = cplx<double>;
  const std::vector<std::uint8_t> one_by_one(3, 0);
  // A NaN 1x1 pivot and a complex pivot with zero real part count as zero.
  EXPECT_EQ(bk_inertia<double>(std::vector<double>{2, -1, std::nan("")}, std::vector<double>(3), one_by_one),
            (Inertia{1, 1, 1}));
  EXPECT_EQ(bk_inertia<C>(std::vector<C>{C(0, 1), C(-1, 5), C(3, -2)}, std::vector<C>(3), one_by_one),
            (Inertia{1, 1, 1}));
  const std::vector<std::uint8_t> block{1, 0};
  auto two = [&](double a, double b, double c) {
    return bk_inertia<double>(std::vector<double>{a, c}, std::vector<double>{b, 0}, block);
  };
  EXPECT_EQ(two(-5, 3, -1), (Inertia{1, 1, 0}));  // det < 0 whatever the trace
  EXPECT_EQ(two(2, 1, 3), (Inertia{2, 0, 0}));
  EXPECT_EQ(two(-2, 1, -3), (Inertia{0, 2, 0}));
  EXPECT_EQ(two(1, 1, 1), (Inertia{1, 0, 1}));  // singular: one zero, one by the trace
  EXPECT_EQ(two(-1, 1, -1), (Inertia{0, 1, 1}));
  // Complex: b = (0, 1) gives b·b = -1, so det = a·c + 1 (never conjugated).
  EXPECT_EQ(bk_inertia<C>(std::vector<C>{C(-1), C(1)}, std::vector<C>{C(0, 1), C(0)}, block), (Inertia{1, 0, 1}));
}

// Builds a small full matrix from its lower triangle, row by row.
template <Scalar T>
Full<T> from_lower(std::size_t n, std::initializer_list<double> lower) {
  Full<T> a(n);
  auto it = lower.begin();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) a.set_sym(i, j, make_scalar<T>(static_cast<RealOf<T>>(*it++)));
  return a;
}

TYPED_TEST(BunchKaufman, ZeroColumnIsPerturbedOrRankDeficient) {
  using T = TypeParam;
  // Column 0 is zero in the fully-summed block and below it.
  const Full<T> a = from_lower<T>(5, {0,             //
                                      0, 4,          //
                                      0, 1, 5,       //
                                      0, 0.5, 1, 6,  //
                                      0, 0.3, 0.2, 0.1, 7});
  const KernelSettings ks = kernel_settings(8, 16);
  const Factored<T> on = factor(a, 3, {true, 1e-3}, ks);
  ASSERT_TRUE(on.result.has_value());
  EXPECT_EQ(*on.result, 1u);
  EXPECT_EQ(on.d[0], make_scalar<T>(static_cast<RealOf<T>>(1e-3)));
  EXPECT_EQ(on.front[0], on.d[0]);  // written back into the front
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(on.front[i], zero<T>());
  const Residual<T> r = residual(a, on.l, on.d, on.dsub, on.flags, on.perm);
  EXPECT_LE(r.off, tol<T>(5));

  const Factored<T> off = factor(a, 3, {false, 1e-3}, ks);
  ASSERT_FALSE(off.result.has_value());
  EXPECT_EQ(off.result.error().kind(), TovikError::Kind::RankDeficient);
  // Perturbation on without a positive tau (a floor of zero, or a negative or
  // NaN one clamped to zero) must not divide by the zero pivot.
  for (double tau : {0.0, -1.0, std::nan("")}) {
    const Factored<T> z = factor(a, 3, {true, tau}, ks);
    ASSERT_FALSE(z.result.has_value()) << tau;
    EXPECT_EQ(z.result.error().kind(), TovikError::Kind::RankDeficient);
  }
  // A tau below the single-precision range rounds to a zero pivot there:
  // rank-deficient, not infinite multipliers. In double precision the pivot
  // of 1e-300, real or complex, has a finite reciprocal.
  const Factored<T> u = factor(a, 3, {true, 1e-300}, ks);
  if (sizeof(RealOf<T>) == 8) {
    EXPECT_TRUE(u.result.has_value());
  } else {
    ASSERT_FALSE(u.result.has_value());
    EXPECT_EQ(u.result.error().kind(), TovikError::Kind::RankDeficient);
  }
}

TYPED_TEST(BunchKaufman, TinyOneByOnePivotKeepsItsSignOrPhase) {
  using T = TypeParam;
  Full<T> a = from_lower<T>(4, {0, 0, 3, 0, 1, 4, 0, 0.5, 1, 5});
  const T tiny = is_complex_v<T> ? make_scalar<T>(RealOf<T>(-3e-20), RealOf<T>(4e-20)) : T(RealOf<T>(-5e-20));
  a(0, 0) = tiny;
  a(1, 0) = a(0, 1) = make_scalar<T>(RealOf<T>(1e-21));
  const Factored<T> f = factor(a, 4, {true, 0.5}, kernel_settings(8, 16));
  ASSERT_TRUE(f.result.has_value());
  EXPECT_EQ(*f.result, 1u);
  EXPECT_NEAR(modulus(f.d[0]), 0.5, 1e-6);
  EXPECT_NEAR(real(f.d[0]) / 0.5, real(tiny) / modulus(tiny), 1e-6);
  EXPECT_NEAR(imag(f.d[0]) / 0.5, imag(tiny) / modulus(tiny), 1e-6);
  // A pivot of magnitude exactly tau is left alone.
  a(0, 0) = make_scalar<T>(RealOf<T>(0.5));
  const Factored<T> g = factor(a, 4, {true, 0.5}, kernel_settings(8, 16));
  ASSERT_TRUE(g.result.has_value());
  EXPECT_EQ(*g.result, 0u);
  EXPECT_EQ(g.d[0], a(0, 0));
}

// A perturbed 2x2 block whose shift is not enough: D itself must carry the
// raised determinant, so that the in-panel rows, the rows below the panel and
// any later solve all use one block. Then L·D·L^T differs from the matrix on
// the diagonal only.
TYPED_TEST(BunchKaufman, RaisedTwoByTwoDeterminantIsKeptInD) {
  using T = TypeParam;
  struct Case {
    double a, b, c, tau;
    double det_sign;
  };
  // det after the shift is 1 − 1e-6 (< 1 = tau²), and −1.89 (> −2.25 = −tau²).
  for (const Case& cs : {Case{0, 1e-3, 0, 1.0, 1.0}, Case{-0.9, 1.5, -0.9, 1.5, -1.0}}) {
    SCOPED_TRACE(cs.tau);
    const double s = cs.b * 0.1;                             // small couplings below the block keep the 2x2 choice
    Full<T> a = from_lower<T>(6, {cs.a,                      //
                                  cs.b, cs.c,                //
                                  s,    0,     2,            //
                                  0,    2 * s, 0.1, 3,       //
                                  0.7,  -0.4,  0.3, 0.2, 1,  //
                                  -0.2, 0.9,   0.1, 0.5, 0.3, 1});
    for (std::uint64_t tb : {1, 16}) {
      const Factored<T> f = factor(a, 4, {true, cs.tau}, kernel_settings(8, tb));
      ASSERT_TRUE(f.result.has_value());
      ASSERT_EQ(f.flags[0], 1);
      EXPECT_EQ(*f.result, 1u);  // one per block
      const T det = f.d[0] * f.d[1] - f.dsub[0] * f.dsub[0];
      EXPECT_GE(modulus(det), cs.tau * cs.tau * (1 - 1e-5));
      EXPECT_GT(real(det) * cs.det_sign, 0);  // raised away from zero
      EXPECT_EQ(f.dsub[0], a(1, 0));
      const Residual<T> r = residual(a, f.l, f.d, f.dsub, f.flags, f.perm);
      EXPECT_LE(r.off, tol<T>(6));
      for (std::size_t k = 2; k < 4; ++k) EXPECT_LE(modulus(r.diag_change[k]), tol<T>(6) * 10) << k;
      // The front keeps the unshifted block.
      EXPECT_EQ(f.front[0], a(0, 0));
      EXPECT_EQ(f.front[6 + 1], a(1, 1));
    }
  }
}

// One panel step on its own: the interchange record, the local permutation
// and the pivot data it leaves, and the vector it borrows for the rows below.
TYPED_TEST(BunchKaufman, PanelStepRecordsItsInterchanges) {
  using T = TypeParam;
  struct Case {
    std::initializer_list<double> lower;
    std::size_t ipiv0, lperm0, lperm1, lperm3;
    bool two;
    double d0;
  };
  const Case cases[] = {
      // Largest entry of column 0 in row 3, A(3,3) too small: a 2x2 pivot on
      // (0, 1) after exchanging positions 1 and 3, recorded at entry 0 only.
      {{0, 0.1, 2, 0.1, 0, 3, 1, 0.2, 0.3, 0.1, 0.5, 0.4, 0.3, 0.2, 1, 0.1, 0.2, 0.3, 0.4, 0.5, 1},
       3,
       0,
       3,
       1,
       true,
       0},
      // Column 0 ties between rows 1 and 2: the first row wins, and its
      // diagonal is large enough for a 1x1 pivot after exchanging 0 and 1.
      {{0, -0.5, 0.4, 0.5, 0.1, 0.9, 0, 0.1, 0, 1, 0.5, 0.4, 0.3, 0.2, 1, 0.1, 0.2, 0.3, 0.4, 0.5, 1},
       1,
       1,
       0,
       3,
       false,
       0.4},
  };
  for (const Case& c : cases) {
    for (std::size_t m : {6, 4}) {
      const Full<T> full = from_lower<T>(6, c.lower);
      Full<T> a(m);
      for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < m; ++i) a(i, j) = full(i, j);
      std::vector<T> front = front_of(a, 4);
      Vec<T> d(4), dsub(4), u(m), v(m), lp(16);
      Vec<std::uint8_t> flags(4);
      Vec<std::size_t> lperm(m), ipiv(4);
      for (std::size_t i = 0; i < m; ++i) lperm[i] = i;
      VectorStack<T> vs;
      auto got =
          ll_bk_panel_step<T>(front, m, 0, 4, kBkAlpha, {}, 4, kMax, 2, {d, dsub, flags, lperm}, {u, v, ipiv, lp}, vs);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(ipiv[0], c.ipiv0);
      if (c.two) {
        EXPECT_EQ(ipiv[1], kNoInterchange);
      }
      EXPECT_EQ(flags[0], c.two ? 1 : 0);
      EXPECT_EQ(lperm[0], c.lperm0);
      EXPECT_EQ(lperm[1], c.lperm1);
      EXPECT_EQ(lperm[3], c.lperm3);
      EXPECT_EQ(d[0], make_scalar<T>(static_cast<RealOf<T>>(c.d0)));
      // Rows below the panel borrow one vector; a panel reaching the last row borrows none.
      EXPECT_EQ(vs.size(), m > 4 ? 1u : 0u);
      const std::vector<T> l = l_of(front, m, 4, std::vector<std::uint8_t>(flags.begin(), flags.end()));
      const Residual<T> r = residual(a, l, std::vector<T>(d.begin(), d.end()), std::vector<T>(dsub.begin(), dsub.end()),
                                     std::vector<std::uint8_t>(flags.begin(), flags.end()),
                                     std::vector<std::size_t>(lperm.begin(), lperm.end()));
      EXPECT_LE(r.off, tol<T>(6));
      EXPECT_LE(r.diag, tol<T>(6));
    }
  }
}

TYPED_TEST(BunchKaufman, NonFinitePivotIsAnError) {
  using T = TypeParam;
  const RealOf<T> nan = std::numeric_limits<RealOf<T>>::quiet_NaN();
  const RealOf<T> inf = std::numeric_limits<RealOf<T>>::infinity();
  struct Case {
    std::size_t i, j;
    RealOf<T> x;
  };
  for (const Case& c : {Case{3, 3, nan}, Case{0, 0, inf}, Case{5, 2, nan}, Case{6, 1, inf}}) {
    for (bool on : {false, true}) {
      Full<T> a = random_symmetric<T>(10, Kind::Random, 7);
      a.set_sym(c.i, c.j, make_scalar<T>(c.x));
      const Factored<T> f = factor(a, 8, {on, 1e-6}, kernel_settings(4, 2));
      ASSERT_FALSE(f.result.has_value()) << c.i << "," << c.j << " on=" << on;
      EXPECT_EQ(f.result.error().kind(), TovikError::Kind::InvalidInput);
    }
  }
}

TYPED_TEST(BunchKaufman, WarmScratchKeepsItsCapacityAndModelMatches) {
  using T = TypeParam;
  for (const Config& cf : kConfigs) {
    for (const Shape& sh : {Shape{40, 70, 8}, Shape{33, 45, 5}, Shape{16, 16, 3}, Shape{5, 9, 8}, Shape{0, 6, 8}}) {
      SCOPED_TRACE(::testing::Message() << cf.name << " ncols=" << sh.ncols << " m=" << sh.m);
      KernelSettings ks = kernel_settings(sh.nb, 3);
      ks.par_cdiv = cf.par_cdiv == 1 ? 100 : cf.par_cdiv;
      ks.fork_min_flops = cf.fork_min_flops;
      ks.schur_tile = cf.schur_tile;
      ks.use_gemm_schur = cf.gemm_schur;
      ks.complex_split_min_ratio = 1;
      ks.complex_split_tile = 4;
      const Full<T> a = random_symmetric<T>(sh.m, Kind::Random, 3);
      std::vector<T> front = front_of(a, sh.ncols);
      BkScratch<T> sc;
      VectorStack<T> vs;
      ASSERT_TRUE(bk_factor_front<T>(front, sh.ncols, sh.m, {}, ks, sc, vs).has_value());
      const auto [bytes, planes] = ll_cdiv_scratch<T>(sh.ncols, sh.m, ks);
      const std::uint64_t nb = sh.ncols == 0 ? 1 : std::min<std::uint64_t>(sh.ncols, sh.nb);
      const std::uint64_t S = sizeof(T);
      EXPECT_EQ(sc.lb.capacity(), sc.wb.capacity());
      EXPECT_EQ(bytes,
                16 * nb + S * (sc.prod.capacity() + sc.rest.capacity() + 2 * (sc.lb.capacity() + nb * nb) + sh.m * 8));
      if (!is_complex_v<T> || !cf.gemm_schur) {
        EXPECT_EQ(planes, 0u);
      }
      const std::uint64_t heap = sc.heap_bytes();
      front = front_of(a, sh.ncols);
      ASSERT_TRUE(bk_factor_front<T>(front, sh.ncols, sh.m, {}, ks, sc, vs).has_value());
      EXPECT_EQ(sc.heap_bytes(), heap);
    }
  }
}

TEST(BunchKaufmanScratch, ModelEdgeCases) {
  KernelSettings ks = kernel_settings(8, 0);
  // No columns: nb = 1, nothing counted; trailing_block 0 counts as 1.
  EXPECT_EQ(ll_cdiv_scratch<double>(0, 10, ks), std::make_pair(std::uint64_t(16 + 8 * (2 + 10 * 6)), std::uint64_t(0)));
  // A single panel: no update buffers.
  ks.trailing_block = 16;
  EXPECT_EQ(ll_cdiv_scratch<cplx<double>>(6, 20, ks).first, 16 * 6 + 16 * (2 * 36 + 20 * 21));
  // Real types never report planes, complex ones do once tiles take the
  // three-real-product route.
  ks.complex_split_min_ratio = 1;
  ks.complex_split_tile = 4;
  ks.par_cdiv = kMax;
  EXPECT_EQ(ll_cdiv_scratch<float>(64, 100, ks).second, 0u);
  EXPECT_GT(ll_cdiv_scratch<cplx<float>>(64, 100, ks).second, 0u);
  ks.use_gemm_schur = false;
  EXPECT_EQ(ll_cdiv_scratch<cplx<float>>(64, 100, ks).second, 0u);
}

TEST(BunchKaufmanTrailing, EmptyRangeTouchesNothing) {
  std::vector<double> front(12, 3.0), d(2, 1.0), dsub(2, 0.0), lp(4, 0.0);
  std::vector<std::uint8_t> flags(2, 0);
  std::vector<std::size_t> ipiv(2, kNoInterchange);
  Vec<double> scratch{7.0, 8.0};
  apply_bk_panel_trailing<double>(front.data(), 6, 0, 2, d, dsub, flags, ipiv, lp, 2, 4, 4, 1, scratch);
  apply_bk_panel_trailing<double>(front.data(), 6, 1, 1, d, dsub, flags, ipiv, lp, 2, 2, 6, 1, scratch);
  EXPECT_EQ(front, std::vector<double>(12, 3.0));
  EXPECT_EQ(scratch, (Vec<double>{7.0, 8.0}));
}

// Two supernodes of a 10-column matrix; the first has rows below its block.
struct TwoNodes {
  symbolic::SymbolicFactorization analysis;
  supernodal::LlSchedule schedule;
  TwoNodes() {
    analysis.n = 10;
    analysis.perm = {9, 3, 7, 1, 0, 2, 4, 6, 8, 5};
    analysis.supernodes.resize(3);
    analysis.supernodes[0].first_col = 0;
    analysis.supernodes[0].ncols = 4;
    analysis.supernodes[1].first_col = 4;
    analysis.supernodes[1].ncols = 0;
    analysis.supernodes[2].first_col = 4;
    analysis.supernodes[2].ncols = 6;
    schedule.structure_ptr = {0, 7, 8, 14};
    schedule.structure_rows = {0, 1, 2, 3, 5, 6, 8, 4, 4, 5, 6, 7, 8, 9};
    schedule.parent = {2, 2, LlSchedule::none};
  }
  using LlSchedule = supernodal::LlSchedule;
};

TYPED_TEST(BunchKaufman, EmitsPivotsThroughThePermutation) {
  using T = TypeParam;
  const TwoNodes t;
  LlEmitLdlt<T> emit(10, Vec<std::size_t>{0, 4, 4});
  std::atomic<std::size_t> perturbed{0};
  KernelContext ctx;
  ctx.kernels = kernel_settings(8, 16);
  BkScratch<T> sc;
  VectorStack<T> vs;
  // Zero diagonal: 2x2 pivots with interchanges.
  const Full<T> a = random_symmetric<T>(7, Kind::ZeroDiagonal, 11);
  std::vector<T> front = front_of(a, 4);
  ASSERT_TRUE(ll_cdiv_emit<T>(0, t.analysis, t.schedule, sc, vs, emit, {true, 1e-12}, perturbed, ctx, front));
  EXPECT_EQ(perturbed.load(), 0u);
  const auto rows = t.schedule.rows(0);
  std::size_t blocks = 0;
  for (std::size_t u = 0; u < 4; ++u) {
    const std::size_t h = rows[sc.lperm[u]];
    EXPECT_EQ(emit.inverse[h], u);
    EXPECT_EQ(emit.position[u], t.analysis.perm[h]);
    EXPECT_EQ(emit.d[u], sc.d[u]);
    EXPECT_EQ(emit.is_2x2[u], sc.flags[u]);
    EXPECT_EQ(emit.dsub[u], sc.flags[u] ? sc.dsub[u] : zero<T>());
    blocks += sc.flags[u];
  }
  EXPECT_GT(blocks, 0u);
  for (std::size_t h = 4; h < 10; ++h) EXPECT_EQ(emit.inverse[h], LlEmitLdlt<T>::none);
  const Inertia in = bk_inertia<T>(sc.d, sc.dsub, sc.flags);
  EXPECT_EQ(emit.n_pos.load(), in.positive);
  EXPECT_EQ(emit.n_neg.load(), in.negative);
  EXPECT_EQ(emit.n_zero.load(), in.zero);
  EXPECT_EQ(in.positive + in.negative + in.zero, 4u);

  // A supernode without columns emits nothing and succeeds.
  std::vector<T> none;
  ASSERT_TRUE(ll_cdiv_emit<T>(1, t.analysis, t.schedule, sc, vs, emit, {}, perturbed, ctx, none));
  EXPECT_EQ(emit.n_pos.load() + emit.n_neg.load() + emit.n_zero.load(), 4u);

  // A failing supernode leaves the record and the counters alone, including
  // the perturbed count of its first panel.
  Full<T> b = random_symmetric<T>(6, Kind::Random, 12);
  b(0, 0) = make_scalar<T>(RealOf<T>(1e-30));
  for (std::size_t i = 1; i < 6; ++i) b.set_sym(i, 0, zero<T>());
  b(1, 1) = make_scalar<T>(std::numeric_limits<RealOf<T>>::quiet_NaN());
  std::vector<T> fb = front_of(b, 6);
  ctx.kernels = kernel_settings(1, 16);  // one pivot per panel
  const auto before_d = emit.d;
  auto got = ll_cdiv_emit<T>(2, t.analysis, t.schedule, sc, vs, emit, {true, 1.0}, perturbed, ctx, fb);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TovikError::Kind::InvalidInput);
  EXPECT_EQ(emit.d, before_d);
  EXPECT_EQ(perturbed.load(), 0u);
  EXPECT_EQ(emit.n_pos.load() + emit.n_neg.load() + emit.n_zero.load(), 4u);
  for (std::size_t h = 4; h < 10; ++h) EXPECT_EQ(emit.inverse[h], LlEmitLdlt<T>::none);
}

}  // namespace
}  // namespace tovik::numeric::ldlt

namespace tovik::numeric::ldlt {
namespace {

// Row chunks, product tiles and the look-ahead split work by the pool's size;
// the factor must not depend on it.
TYPED_TEST(BunchKaufman, ResultDoesNotDependOnTheThreadCount) {
  using T = TypeParam;
  const Full<T> a = random_symmetric<T>(300, testing::Kind::Random, 21);
  KernelSettings ks = testing::kernel_settings(64, 16);
  ks.par_cdiv = 1;
  ks.fork_min_flops = 0;
  ks.schur_tile = 100;
  std::vector<std::vector<T>> fronts;
  for (std::size_t threads : {1, 2, 3, 5}) {
    auto pool = parallel::Pool::create(threads);
    ASSERT_TRUE(pool.has_value());
    (*pool)->execute([&] {
      const testing::Factored<T> f = testing::factor(a, 260, {}, ks);
      ASSERT_TRUE(f.result.has_value());
      fronts.push_back(f.front);
    });
  }
  for (std::size_t i = 1; i < fronts.size(); ++i) EXPECT_TRUE(fronts[i] == fronts[0]) << i;
}

// A zero column in the first block, in the block the look-ahead factors
// early, or in the last block fails the front with the rank-deficient error
// on every worker count, and no worker is left waiting on the failed block.
TYPED_TEST(BunchKaufman, FailedBlockEndsTheFrontOnEveryWorkerCount) {
  using T = TypeParam;
  KernelSettings ks = testing::kernel_settings(64, 16);
  ks.par_cdiv = 1;
  ks.fork_min_flops = 0;
  ks.schur_tile = 100;
  for (std::size_t zero_col : {5, 70, 258}) {
    Full<T> a = random_symmetric<T>(300, testing::Kind::Random, 23);
    for (std::size_t i = 0; i < a.n; ++i) a.set_sym(i, zero_col, zero<T>());
    for (std::size_t threads : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "column " << zero_col << ", " << threads << " workers");
      auto pool = parallel::Pool::create(threads);
      ASSERT_TRUE(pool.has_value());
      (*pool)->execute([&] {
        const testing::Factored<T> f = testing::factor(a, 260, {false, 1e-3}, ks);
        ASSERT_FALSE(f.result.has_value());
        EXPECT_EQ(f.result.error().kind(), TovikError::Kind::RankDeficient);
      });
    }
  }
}

}  // namespace
}  // namespace tovik::numeric::ldlt
