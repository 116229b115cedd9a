#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "isa_levels.hpp"
#include "parallel/parallel.hpp"
#include "scalar_types.hpp"

using namespace tovik;
using namespace tovik::dense::gemm_backend;

namespace {

enum class Layout { ColMajor, RowMajor, RevRows, RevCols, RevBoth, General };

// A rows x cols operand inside a buffer, laid out as asked.
template <class T>
struct Strided {
  std::vector<T> buf;
  std::ptrdiff_t off = 0, rs = 1, cs = 1;
  std::size_t rows, cols;

  Strided(std::size_t r, std::size_t c, Layout l, std::mt19937& rng) : rows(r), cols(c) {
    std::ptrdiff_t R = std::ptrdiff_t(std::max<std::size_t>(r, 1)), C = std::ptrdiff_t(std::max<std::size_t>(c, 1));
    switch (l) {
      case Layout::ColMajor:
        rs = 1;
        cs = R + 2;
        break;
      case Layout::RowMajor:
        rs = C;
        cs = 1;
        break;
      case Layout::RevRows:
        rs = -1;
        cs = R;
        break;
      case Layout::RevCols:
        rs = 1;
        cs = -R - 1;
        break;
      case Layout::RevBoth:
        rs = -C;
        cs = -1;
        break;
      case Layout::General:
        rs = 3;
        cs = 3 * R + 1;
        break;
    }
    std::ptrdiff_t lo = 0, hi = 0;
    if (r > 0 && c > 0) {
      lo = std::min<std::ptrdiff_t>(0, (R - 1) * rs) + std::min<std::ptrdiff_t>(0, (C - 1) * cs);
      hi = std::max<std::ptrdiff_t>(0, (R - 1) * rs) + std::max<std::ptrdiff_t>(0, (C - 1) * cs);
    }
    off = -lo;
    buf.resize(std::size_t(hi - lo + 1));
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (auto& x : buf) x = make_scalar<T>(RealOf<T>(d(rng)), RealOf<T>(d(rng)));
  }
  T* ptr() { return buf.data() + off; }
  T& at(std::size_t i, std::size_t j) {
    return buf[std::size_t(off + std::ptrdiff_t(i) * rs + std::ptrdiff_t(j) * cs)];
  }
};

// |re| + |im|: a cheap bound of the modulus for error scales.
template <class T>
double l1(T x) {
  return std::abs(double(real(x))) + std::abs(double(imag(x)));
}

template <class T>
double tol() {
  return std::is_same_v<RealOf<T>, float> ? 2e-5 : 1e-13;
}

template <class T>
struct GemmCase {
  std::size_t m, n, k;
  Layout dl, ll, rl;
  bool read_dst = true, cd = false, cl = false, cr = false;
  // 0: general factors; 1: a plain product (beta 1, nothing read); 2 and 3:
  // the destination plus or minus the product (alpha 1, beta +-1).
  int factors = 0;
};

// Checks the kernel (through scalar_gemm) against a plain triple loop.
template <class T>
void check_product(const GemmCase<T>& c, const GemmMode& mode, std::mt19937& rng) {
  Strided<T> dst(c.m, c.n, c.dl, rng), lhs(c.m, c.k, c.ll, rng), rhs(c.k, c.n, c.rl, rng);
  T alpha = make_scalar<T>(RealOf<T>(0.75), RealOf<T>(-0.5));
  T beta = make_scalar<T>(RealOf<T>(-1.25), RealOf<T>(0.25));
  if (c.factors != 0) {
    alpha = T(1);
    beta = c.factors == 3 ? make_scalar<T>(RealOf<T>(-1)) : T(1);
  }
  if (!c.read_dst)
    for (auto& x : dst.buf) x = make_scalar<T>(std::numeric_limits<RealOf<T>>::quiet_NaN());
  Strided<T> before = dst;
  std::vector<T> want(c.m * c.n);
  std::vector<double> scale(c.m * c.n, 1.0);
  for (std::size_t j = 0; j < c.n; ++j)
    for (std::size_t i = 0; i < c.m; ++i) {
      T s = T(0);
      for (std::size_t p = 0; p < c.k; ++p) {
        T a = lhs.at(i, p), b = rhs.at(p, j);
        if (c.cl) a = conj(a);
        if (c.cr) b = conj(b);
        s += a * b;
        scale[j * c.m + i] += l1(a) * l1(b);
      }
      T old = c.cd ? conj(before.at(i, j)) : before.at(i, j);
      want[j * c.m + i] = c.read_dst ? alpha * old + beta * s : beta * s;
    }
  scalar_gemm<T>(c.m, c.n, c.k, dst.ptr(), dst.cs, dst.rs, alpha, beta, c.read_dst, lhs.ptr(), lhs.cs, lhs.rs,
                 rhs.ptr(), rhs.cs, rhs.rs, c.cd, c.cl, c.cr, mode);
  for (std::size_t j = 0; j < c.n; ++j)
    for (std::size_t i = 0; i < c.m; ++i) {
      double err = modulus(T(dst.at(i, j) - want[j * c.m + i]));
      ASSERT_LE(err, tol<T>() * 4 * scale[j * c.m + i])
          << "m=" << c.m << " n=" << c.n << " k=" << c.k << " at " << i << "," << j;
    }
  // Nothing outside the addressed entries changes.
  std::vector<bool> touched(dst.buf.size(), false);
  for (std::size_t j = 0; j < c.n; ++j)
    for (std::size_t i = 0; i < c.m; ++i)
      touched[std::size_t(dst.off + std::ptrdiff_t(i) * dst.rs + std::ptrdiff_t(j) * dst.cs)] = true;
  for (std::size_t q = 0; q < dst.buf.size(); ++q)
    if (!touched[q]) {
      T a = dst.buf[q], b = before.buf[q];
      ASSERT_TRUE(std::memcmp(&a, &b, sizeof(T)) == 0);
    }
}

template <class T>
void run_all() {
  std::mt19937 rng(12345);
  std::vector<std::array<std::size_t, 3>> shapes = {
      {0, 3, 2},    {3, 0, 2},    {4, 5, 0},     {1, 1, 1},      {1, 7, 3},   {7, 1, 5},     {5, 6, 1},     {13, 11, 9},
      {33, 17, 40}, {70, 80, 90}, {150, 9, 200}, {260, 130, 20}, {5, 400, 7}, {40, 30, 300}, {300, 20, 270}};
  const Layout all[] = {Layout::ColMajor, Layout::RowMajor, Layout::RevRows,
                        Layout::RevCols,  Layout::RevBoth,  Layout::General};
  std::vector<GemmMode> modes = {GemmMode::make(Parallelism::sequential(), 1000000, 256),
                                 GemmMode::make(Parallelism::parallel(0), 64, 256),
                                 GemmMode::make(Parallelism::parallel(3), 64, 256)};
  if constexpr (is_complex_v<T>) {
    modes.push_back(GemmMode::make(Parallelism::sequential(), 0, 16));  // always three real products
    modes.push_back(GemmMode::make(Parallelism::sequential(), 0, 256));
  }
  int variant = 0;
  for (auto [m, n, k] : shapes) {
    for (const auto& mode : modes) {
      // Every layout of every operand appears, rotating across cases.
      const bool big = m * n * k > 50000;
      if (big && mode.complex_split_tile == 16) continue;  // the small tile is covered by small shapes
      int rotations = big ? (is_complex_v<T> ? 1 : 2) : 6;
      for (int r = 0; r < rotations; ++r, ++variant) {
        GemmCase<T> c{
            m,     n,     k,    all[r], all[(r + variant) % 6], all[(r + 2 * variant + 1) % 6], variant % 3 != 0,
            false, false, false};
        if (is_complex_v<T> && mode.complex_split_min_ratio != 0) {
          c.cd = variant % 4 == 1;
          c.cl = variant % 5 == 2;
          c.cr = variant % 2 == 1;
        }
        check_product(c, mode, rng);
      }
    }
  }
}

// Shapes around the register tiles (8 columns; 16, 24, 32 or 48 rows) and
// the row blocks, with the destination's columns (or rows: the transposed
// product) contiguous, so whole and edge tiles go straight into it, and A
// read in place (up to 96 columns) or packed.
template <class T>
void run_edges() {
  std::mt19937 rng(99);
  const std::size_t ms[] = {1, 7, 15, 16, 17, 23, 24, 25, 31, 33, 47, 49, 97, 241, 483};
  const std::size_t ns[] = {1, 7, 8, 9, 17, 95, 96, 97, 130, 390};
  const std::size_t ks[] = {1, 3, 64, 256, 520};  // 520: three slices along k
  const Layout lhs_layouts[] = {Layout::ColMajor, Layout::RowMajor, Layout::General};
  const Layout rhs_layouts[] = {Layout::RowMajor, Layout::ColMajor, Layout::General};
  const GemmMode mode = GemmMode::make(Parallelism::sequential(), 1000000, 256);
  int variant = 0;
  for (std::size_t m : ms)
    for (std::size_t n : ns) {
      if (m * n > 20000 && m != 241) continue;
      const std::size_t k = ks[variant % 5];
      const Layout dl = variant % 4 == 1 ? Layout::RowMajor : Layout::ColMajor;
      GemmCase<T> c{m, n, k, dl, lhs_layouts[variant % 3], rhs_layouts[(variant / 3) % 3]};
      c.factors = 1 + variant % 3;
      c.read_dst = c.factors != 1;
      check_product(c, mode, rng);
      ++variant;
    }
}

}  // namespace

template <class T>
class GemmTyped : public ::testing::Test {};
TYPED_TEST_SUITE(GemmTyped, tovik_test::ScalarTypes);

TYPED_TEST(GemmTyped, MatchesPlainLoop) { run_all<TypeParam>(); }

TYPED_TEST(GemmTyped, EdgeTilesAndPlainUpdates) { run_edges<TypeParam>(); }

// Each entry of a real product is the same sum whatever the product's width:
// the columns of a narrow product equal, bit for bit, the same columns of a
// wide one (the supernodal updates split their products by columns and rely
// on it). Widths cover a last column panel of every size.
template <class T>
class GemmReal : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(GemmReal, RealTypes);

TYPED_TEST(GemmReal, EntriesDoNotDependOnTheProductWidth) {
  using T = TypeParam;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  constexpr std::size_t m = 53, wide = 19;
  const GemmMode mode = GemmMode::make(Parallelism::sequential(), 1000000, 256);
  for (std::size_t k : {3, 16, 40}) {
    std::vector<T> a(m * k), b(k * wide), dst0(m * wide);
    for (auto& x : a) x = T(u(rng));
    for (auto& x : b) x = T(u(rng));
    for (auto& x : dst0) x = T(u(rng));
    for (bool subtract : {false, true}) {
      // lhs column-major (m x k), rhs(p, j) = b[p * wide + j], as the
      // updates pass them; subtract: dst - product, else the product alone.
      auto product = [&](std::size_t n) {
        std::vector<T> d = dst0;
        gemm<T>(m, n, k, d.data(), m, 1, T(1), subtract ? T(-1) : T(1), subtract, a.data(), m, b.data(), 1, wide,
                mode);
        return d;
      };
      const std::vector<T> full = product(wide);
      for (std::size_t n = 1; n < wide; ++n) {
        const std::vector<T> part = product(n);
        EXPECT_EQ(std::memcmp(part.data(), full.data(), m * n * sizeof(T)), 0) << "k " << k << " width " << n;
      }
    }
  }
}

// The lower trapezoid of a product subtracted at scattered destination rows
// is, bit for bit, the product written out and then subtracted entry by
// entry; nothing above the diagonal or outside the destinations changes.
// Shapes cover partial row tiles, every narrow last column panel, a depth
// past one k slice, and destination rows in runs and with gaps.
TYPED_TEST(GemmReal, ScatteredSubtractIsProductThenDifference) {
  using T = TypeParam;
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const GemmMode mode = GemmMode::make(Parallelism::sequential(), 1000000, 256);
  for (auto [m, n, k] : {std::array<std::size_t, 3>{1, 1, 1}, {7, 3, 5}, {29, 10, 12}, {53, 19, 3}, {100, 36, 300},
                         {61, 61, 17}}) {
    // Destination rows: a run of 20, a gap, then alternating runs and gaps.
    std::vector<std::uint32_t> rel(m);
    std::uint32_t r = 2;
    for (std::size_t i = 0; i < m; ++i) {
      rel[i] = r;
      r += (i >= 20 && i % 9 == 0) ? 3 : (i == 19 ? 5 : 1);
    }
    const std::size_t ld = r + 2, col0 = 4, ncols = 2 * n + 1;
    std::vector<std::uint32_t> col_rows(n);
    for (std::size_t j = 0; j < n; ++j) col_rows[j] = std::uint32_t(col0 + 2 * j + (j % 3 == 0 ? 1 : 0));
    std::vector<T> a(m * k), w(n * k), out(ld * ncols);
    for (auto& x : a) x = T(u(rng));
    for (auto& x : w) x = T(u(rng));
    for (auto& x : out) x = T(u(rng));
    std::vector<T> ref = out, c(m * n);
    gemm<T>(m, n, k, c.data(), m, 1, T(0), T(1), false, a.data(), m, w.data(), 1, n, mode);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = j; i < m; ++i) {
        T& d = ref[(col_rows[j] - col0) * ld + rel[i]];
        d = d - c[j * m + i];
      }
    if (!lower_scatter_subtract<T>(m, n, k, a.data(), m, w.data(), n, rel.data(), col_rows.data(), col0, out.data(),
                                   ld))
      GTEST_SKIP() << "no AVX-512";
    EXPECT_EQ(std::memcmp(out.data(), ref.data(), out.size() * sizeof(T)), 0) << m << " x " << n << " x " << k;
  }
}

TEST(Gemm, EveryKernelVariantMatches) {
  tovik_test::for_each_isa([] {
    std::mt19937 rng(5);
    for (auto [m, n, k] : {std::array<std::size_t, 3>{13, 11, 9}, {37, 5, 70}, {250, 9, 3}}) {
      GemmMode mode = GemmMode::make(Parallelism::sequential(), 1000000, 256);
      check_product<float>({m, n, k, Layout::ColMajor, Layout::General, Layout::RevCols, true}, mode, rng);
      check_product<double>({m, n, k, Layout::RevRows, Layout::ColMajor, Layout::RowMajor, true}, mode, rng);
      check_product<cplx<float>>({m, n, k, Layout::ColMajor, Layout::RowMajor, Layout::ColMajor, true, true}, mode,
                                 rng);
      check_product<cplx<double>>({m, n, k, Layout::General, Layout::ColMajor, Layout::ColMajor, false, false, true},
                                  mode, rng);
    }
  });
}

TEST(Gemm, BlisSetUpLeavesEnvironment) {
  // Whatever configuration BLIS runs, choosing it leaves the process
  // environment as it was.
  const char* before = std::getenv("BLIS_ARCH_TYPE");
  const std::string saved = before ? before : "";
  EXPECT_NE(std::string(blis_arch()), "");
  const char* after = std::getenv("BLIS_ARCH_TYPE");
  EXPECT_EQ(after == nullptr, before == nullptr);
  if (after != nullptr) {
    EXPECT_EQ(std::string(after), saved);
  }
}

TEST(Gemm, FrontEndTakesColumnMajorLhs) {
  std::mt19937 rng(7);
  for (std::size_t s : {5, 100}) {
    Strided<double> dst(s, s + 1, Layout::ColMajor, rng), lhs(s, 3, Layout::ColMajor, rng),
        rhs(3, s + 1, Layout::RowMajor, rng);
    Strided<double> ref = dst;
    GemmMode mode = GemmMode::make(Parallelism::sequential(), 64, 256);
    gemm<double>(s, s + 1, 3, dst.ptr(), dst.cs, dst.rs, 2.0, -1.0, true, lhs.ptr(), lhs.cs, rhs.ptr(), rhs.cs, rhs.rs,
                 mode);
    for (std::size_t j = 0; j < s + 1; ++j)
      for (std::size_t i = 0; i < s; ++i) {
        double v = 0;
        for (std::size_t p = 0; p < 3; ++p) v += lhs.at(i, p) * rhs.at(p, j);
        EXPECT_NEAR(dst.at(i, j), 2.0 * ref.at(i, j) - v, 1e-12);
      }
  }
}

TEST(Gemm, ParallelResultIndependentOfThreadCount) {
  std::mt19937 rng(3);
  Strided<cplx<double>> lhs(300, 70, Layout::ColMajor, rng), rhs(70, 260, Layout::ColMajor, rng),
      dst0(300, 260, Layout::ColMajor, rng);
  std::vector<std::vector<cplx<double>>> results;
  for (std::size_t t : {1, 2, 3, 8}) {
    auto pool = *parallel::Pool::create(t);
    Strided<cplx<double>> dst = dst0;
    pool->execute([&] {
      gemm<cplx<double>>(300, 260, 70, dst.ptr(), dst.cs, dst.rs, cplx<double>(1, 0), cplx<double>(0.5, 2), true,
                         lhs.ptr(), lhs.cs, rhs.ptr(), rhs.cs, rhs.rs,
                         GemmMode::make(Parallelism::parallel(0), 64, 256));
    });
    results.push_back(dst.buf);
  }
  for (auto& r : results) EXPECT_TRUE(std::memcmp(r.data(), results[0].data(), r.size() * 16) == 0);
}

TEST(Gemm, ConcurrentCallersAgree) {
  // Shapes for our own kernel, one deep enough for BLIS (whose set-up is
  // per thread), one with a negative stride.
  struct Case {
    std::size_t m, n, k;
    std::ptrdiff_t dst_rs;
  };
  for (Case c : {Case{200, 32, 32, 1}, Case{120, 100, 90, 1}, Case{130, 40, 300, 1}, Case{120, 100, 90, -1}}) {
    std::mt19937 rng(9);
    Strided<cplx<double>> lhs(c.m, c.k, Layout::ColMajor, rng), rhs(c.k, c.n, Layout::ColMajor, rng);
    std::vector<cplx<double>> ref(c.m * c.n);
    GemmMode mode = GemmMode::make(Parallelism::sequential(), 1000000, 256);
    auto product = [&](std::vector<cplx<double>>& out) {
      cplx<double>* d = c.dst_rs < 0 ? out.data() + (c.m - 1) : out.data();
      gemm<cplx<double>>(c.m, c.n, c.k, d, std::ptrdiff_t(c.m), c.dst_rs, cplx<double>(0), cplx<double>(1), false,
                         lhs.ptr(), lhs.cs, rhs.ptr(), rhs.cs, rhs.rs, mode);
    };
    product(ref);
    std::atomic<int> bad{0};
    parallel::for_each(32, 1, [&](std::size_t) {
      std::vector<cplx<double>> out(c.m * c.n);
      for (int rep = 0; rep < 3; ++rep) {
        product(out);
        if (std::memcmp(out.data(), ref.data(), out.size() * sizeof(out[0])) != 0) bad++;
      }
    });
    EXPECT_EQ(bad.load(), 0) << c.m;
  }
}

TEST(Gemm, SplitRouteZeroDepthAndScratch) {
  // k = 0 through three real products: dst := alpha·dst, or 0 unread.
  std::vector<cplx<double>> d = {{1, 2}, {3, 4}};
  GemmMode always = GemmMode::make(Parallelism::sequential(), 0, 4);
  scalar_gemm<cplx<double>>(2, 1, 0, d.data(), 2, 1, cplx<double>(0, 1), cplx<double>(5, 0), true, nullptr, 2, 1,
                            nullptr, 1, 1, false, false, false, always);
  EXPECT_EQ(d[0], cplx<double>(-2, 1));
  EXPECT_EQ(d[1], cplx<double>(-4, 3));
  d[0] = cplx<double>(std::nan(""), 0);
  scalar_gemm<cplx<double>>(2, 1, 0, d.data(), 2, 1, cplx<double>(0, 1), cplx<double>(5, 0), false, nullptr, 2, 1,
                            nullptr, 1, 1, false, false, false, always);
  EXPECT_EQ(d[0], cplx<double>(0, 0));

  // Small scratch stays with the thread; a large one is released.
  std::thread([] {
    std::mt19937 rng(1);
    Strided<cplx<double>> a(64, 64, Layout::ColMajor, rng), b(64, 64, Layout::ColMajor, rng),
        c(64, 64, Layout::ColMajor, rng);
    complex_gemm_3m<double>(64, 64, 64, c.ptr(), c.cs, c.rs, cplx<double>(1), cplx<double>(1), true, a.ptr(), a.cs,
                            a.rs, b.ptr(), b.cs, b.rs, Parallelism::sequential(), 16);
    EXPECT_GE(planes_capacity<double>(), 6912u);
    EXPECT_LE(planes_capacity<double>() * 8, 262144u);
    Strided<cplx<double>> a2(300, 300, Layout::ColMajor, rng), b2(300, 300, Layout::ColMajor, rng),
        c2(300, 300, Layout::ColMajor, rng);
    complex_gemm_3m<double>(300, 300, 300, c2.ptr(), c2.cs, c2.rs, cplx<double>(1), cplx<double>(1), true, a2.ptr(),
                            a2.cs, a2.rs, b2.ptr(), b2.cs, b2.rs, Parallelism::sequential(), 256);
    EXPECT_EQ(planes_capacity<double>(), 0u);  // too large to keep: released, slot left empty
  }).join();
  std::thread([] {
    EXPECT_EQ(planes_capacity<float>(), 0u);
    with_taken<float>([](Vec<float>& v) { v.resize(100000); });
    EXPECT_EQ(planes_capacity<float>(), 0u);
  }).join();
}

TEST(Gemm, ModeAndScratchEstimate) {
  EXPECT_EQ(GemmMode::make(Parallelism::sequential(), 64, 0).complex_split_tile, 1u);
  EXPECT_EQ(GemmMode::make(Parallelism::sequential(), 64, 5).complex_split_tile, 5u);
  EXPECT_EQ(split_plane_entries(512, 512, 512, false, 64, 256), 983040u);
  EXPECT_EQ(split_plane_entries(512, 512, 512, true, 64, 256), 0u);
  EXPECT_EQ(split_plane_entries(100, 100, 100, false, 64, 256), 0u);
  EXPECT_EQ(split_plane_entries(64, 64, 64, false, 8, 16), 6912u);
}

TEST(Gemm, ComplexRouteFollowsModeAndConjugation) {
  // The three-real-product route leaves its small scratch with the thread;
  // the kernel route never touches it.
  struct Case {
    Parallelism par;
    std::uint64_t ratio;
    bool conj_dst, conj_lhs, conj_rhs, split;
  };
  const Case cases[] = {
      {Parallelism::sequential(), 0, false, false, false, true},
      {Parallelism::sequential(), 1, false, false, false, true},   // 512 >= 1 * (64 + 128)
      {Parallelism::sequential(), 3, false, false, false, false},  // 512 < 3 * 192
      {Parallelism::parallel(2), 0, false, false, false, false},   // parallel: always the kernel
      {Parallelism::sequential(), 0, true, false, false, false},   // any conjugation: the kernel
      {Parallelism::sequential(), 0, false, true, false, false},
      {Parallelism::sequential(), 0, false, false, true, false},
  };
  for (const Case& c : cases) {
    std::thread([&] {
      std::mt19937 rng(11);
      GemmCase<cplx<double>> g{8,    8,          8,          Layout::ColMajor, Layout::RowMajor, Layout::General,
                               true, c.conj_dst, c.conj_lhs, c.conj_rhs};
      check_product(g, GemmMode::make(c.par, c.ratio, 4), rng);
      EXPECT_EQ(planes_capacity<double>() > 0, c.split) << c.ratio << " " << int(c.par.tag);
    }).join();
  }
}
