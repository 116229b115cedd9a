#include "numeric/refine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "isa.hpp"
#include "numeric/krylov/safeguard.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"

namespace tovik::refine {

namespace {

inline void require(bool ok, const char* what) {
  if (!ok) internal_failure(what);
}

constexpr int kNone = std::numeric_limits<int>::min();

// residual_by_rows over the entries of an operator: visit(f) calls f(i, j,
// a_ij) for every stored entry of the operator (mirrored ones included).
template <Scalar T, class Visit>
void residual_rows(std::size_t n, Visit&& visit, std::span<const T> b, std::span<const T> x, std::span<T> r,
                   std::span<double> abs_ax, std::span<int> row_exp) {
  require(b.size() >= n && x.size() >= n && r.size() >= n && abs_ax.size() >= n && row_exp.size() >= n,
          "residual_by_rows: vectors shorter than n");
  Vec<int> ex(n);
  for (std::size_t j = 0; j < n; ++j) ex[j] = part_exponent(x[j]);
  for (std::size_t i = 0; i < n; ++i) row_exp[i] = part_exponent(b[i]);
  visit([&](std::size_t i, std::size_t j, const T& a) {
    const int ea = part_exponent(a);
    if (ea != kNone && ex[j] != kNone) row_exp[i] = std::max(row_exp[i], ea + ex[j]);
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (row_exp[i] == kNone) row_exp[i] = 0;
    r[i] = times_pow2(b[i], -row_exp[i]);
    abs_ax[i] = 0.0;
  }
  visit([&](std::size_t i, std::size_t j, const T& a) {
    const int ea = part_exponent(a);
    if (ea == kNone || ex[j] == kNone) return;
    // Mantissas within [1, 2) of the larger part: their product cannot
    // leave the range, and scaling it by 2^k (k <= 0) rounds it once.
    const T am = times_pow2(a, -ea), xm = times_pow2(x[j], -ex[j]);
    const int k = ea + ex[j] - row_exp[i];
    r[i] = r[i] - times_pow2(am * xm, k);
    abs_ax[i] += std::ldexp(quick_modulus(am) * quick_modulus(xm), k);
  });
}

// The smallest binary exponent of the larger part of a nonzero value of v
// (INT_MAX when none): one exponent taken, of the smallest such part.
template <Scalar T>
int smallest_exponent(std::span<const T> v) {
  double low = std::numeric_limits<double>::infinity();
  for (const T& e : v) {
    const double a = std::max(std::fabs(static_cast<double>(real(e))), std::fabs(static_cast<double>(imag(e))));
    low = a > 0.0 && a < low ? a : low;
  }
  return low < std::numeric_limits<double>::infinity() ? std::ilogb(low) : std::numeric_limits<int>::max();
}

// ilogb of a normal number read from its bits (the library call costs more
// than the passes that take one per entry); the call itself elsewhere.
inline int fast_ilogb(double m) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(m);
  const int biased = static_cast<int>((u >> 52) & 0x7ff);
  return biased != 0 && biased != 0x7ff ? biased - 1023 : std::ilogb(m);
}

// The power of two e_j that brings a column whose largest magnitude is m
// near 1 (see RowScales): 0 for an empty column, and one whose reciprocal is
// finite (a column of subnormal entries is brought up as far as that allows).
int column_exponent(double m) {
  return m > 0.0 && m <= std::numeric_limits<double>::max()
             ? std::max(fast_ilogb(m), std::numeric_limits<double>::min_exponent - 1)
             : 0;
}

// The larger part's magnitude of v, in double.
template <Scalar T>
double part_magnitude(const T& v) {
  return std::max(std::fabs(static_cast<double>(real(v))), std::fabs(static_cast<double>(imag(v))));
}

// The smallest nonzero part magnitude of the values as RowScales::entry_min.
int exponent_of_least(double low) {
  return low < std::numeric_limits<double>::infinity() ? std::ilogb(low) : std::numeric_limits<int>::max();
}

// The row scales' maxima, and sums and sums_eq sized for n rows.
void size_scales(RowScales& s, std::size_t n) {
  s.sums.assign(n, 0.0);
  s.sums_eq.assign(n, 0.0);
  s.col_exp.assign(n, 0);
  s.rows_complete.clear();
  s.col_max = 0.0;
}
void finish_scales(RowScales& s, double low) {
  s.entry_min = exponent_of_least(low);
  s.sums_max = max_modulus(std::span<const double>(s.sums));
  s.sums_eq_max = max_modulus(std::span<const double>(s.sums_eq));
}

// A pass of the measure over columns of T: real columns fill AVX-512's
// wider vectors (a group of 8 doubles is one of them); complex ones gain
// nothing there and keep the AVX2 build. The same bits from every build.
template <Scalar T, auto F, class... A>
void measure_loop(A... a) {
  if constexpr (is_complex_v<T>)
    isa::loop_by_avx2<F>(a...);
  else
    isa::loop_by_avx512<F>(a...);
}

void require_group(std::size_t n, std::size_t g, std::size_t xs, std::size_t xms, std::size_t ys, std::size_t yas) {
  require(g >= 1 && g <= kMeasureGroup && xs >= n * g && xms >= n * g && ys >= n * g && yas >= n * g,
          "apply_both_group: group or vectors of the wrong size");
}

// Column c of A times the group's entries c (xc, their moduli mc; width w,
// W when it is not 0) added into the interleaved rows of y and y_abs.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void add_column(const std::size_t* cp, const std::size_t* ri, const T* v,
                                              std::size_t c, std::size_t w, const T* __restrict xc,
                                              const double* __restrict mc, T* yp, double* ya) {
  if constexpr (W != 0) w = W;
  for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
    T* __restrict yr = yp + ri[p] * w;
    double* __restrict ar = ya + ri[p] * w;
    const T vp = v[p];
    const double mv = quick_modulus(vp);
#pragma GCC ivdep
    for (std::size_t j = 0; j < w; ++j) {
      yr[j] += vp * xc[j];
      ar[j] += mv * mc[j];
    }
  }
}

// The product of a group of columns (interleaved, row i of column j at
// i g + j) with A and with |A|, added into y and y_abs: width W when it is
// not 0, else g.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void general_group_pass(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                      const T* x, const double* xm, std::size_t n, std::size_t g,
                                                      T* yp, double* ya) {
  const std::size_t w = W != 0 ? W : g;
  for (std::size_t c = 0; c < n; ++c) add_column<T, W>(cp, ri, v, c, w, x + c * w, xm + c * w, yp, ya);
}

// Rows the ready pass hands over at once (fewer where the matrix ends).
constexpr std::size_t kReadyRows = 256;

// c ? a : b by the bits, so that the compiler keeps both values formed and
// the choice a vector select (it leaves a branch around a division that
// might trap).
[[gnu::always_inline]] inline double pick(bool c, double a, double b) {
  const std::uint64_t m = std::uint64_t(0) - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & m) | (std::bit_cast<std::uint64_t>(b) & ~m));
}

// What the block measure's pack takes of rows [r0, r1) of a real column x,
// a lane per row of each run of kFactLanes (see facts_lanes).
constexpr std::size_t kFactLanes = 8;
struct FactLanes {
  double x_max, low;
  std::int64_t key;
  bool finite, odd;
};

// The facts of MeasureGroup::pack for a real column, with the largest
// scaled modulus as ScaledMaxScan's largest key: the same figures, every
// value formed and then chosen, so that the lanes go through the vector
// unit. `odd` tells of a modulus ScaledMaxScan takes apart (subnormal or
// infinite), which the caller then scans as pack does. With `moduli`, each
// |x_i| into xm[i].
template <Scalar T, bool moduli>
[[gnu::always_inline]] inline void facts_lanes(const T* x, const int* col_exp, std::size_t r0, std::size_t r1,
                                               double* xm, FactLanes* out) {
  constexpr std::size_t L = kFactLanes;
  constexpr double big = std::numeric_limits<double>::max();
  std::array<double, L> mx, lw;
  std::array<std::int64_t, L> ky, odd, bad;
  mx.fill(0.0);
  lw.fill(std::numeric_limits<double>::infinity());
  ky.fill(std::numeric_limits<std::int64_t>::min());
  odd.fill(0);
  bad.fill(0);
  const auto take = [&](std::size_t j, std::size_t i) {
    const double m = quick_modulus(x[i]);
    if constexpr (moduli) xm[i] = m;
    const std::uint64_t u = std::bit_cast<std::uint64_t>(m);
    const bool normal = (u >> 52) - 1 < 0x7fe;
    const std::int64_t key = ScaledMaxScan::key_of(u, col_exp[i]);
    ky[j] = normal & (key > ky[j]) ? key : ky[j];
    odd[j] |= static_cast<std::int64_t>(!normal & (m > 0.0));
    bad[j] |= static_cast<std::int64_t>(!(m <= big));
    mx[j] = pick(m > mx[j], m, mx[j]);
    lw[j] = pick((m > 0.0) & (m < lw[j]), m, lw[j]);
  };
  refine::detail::in_lanes<L>(r0, r1, take);
  FactLanes f{0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::min(), true, false};
  for (std::size_t j = 0; j < L; ++j) {
    f.x_max = mx[j] > f.x_max ? mx[j] : f.x_max;
    f.low = lw[j] < f.low ? lw[j] : f.low;
    f.key = ky[j] > f.key ? ky[j] : f.key;
    f.finite = f.finite && bad[j] == 0;
    f.odd = f.odd || odd[j] != 0;
  }
  *out = f;
}

// The part of a column's figures one piece of rows gives.
MeasurePart empty_part() {
  return {0.0, 0.0, 0.0, 0.0, 0.0, true};
}
// The parts of two sets of rows as one (maxima: in any order, the same).
MeasurePart merged(const MeasurePart& q, const MeasurePart& e) {
  return {std::max(q.w1, e.w1), std::max(q.w2, e.w2), std::max(q.r_max, e.r_max), std::max(q.top, e.top),
          std::max(q.b_max, e.b_max), q.finite && e.finite};
}

// The running figures of the plain rows, a lane each (see plain_row).
template <std::size_t W>
struct PlainLanes {
  std::array<double, W> w1{}, w2{}, r_max{}, top{}, b_max{}, bad{};
};

// One plain row into lane j, as the loop in MeasureGroup::rows takes it:
// the same figures, every value formed and then chosen, so that the lanes
// go through the vector unit. s1, s2: the row's sums; xs, ys: its column's
// factors.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void plain_row(PlainLanes<W>& l, std::size_t j, T bv, T axv, double aa, double s1,
                                             double s2, double xs, double ys, double c) {
  constexpr double big = std::numeric_limits<double>::max();
  const T ri = bv - axv;
  const double mr = quick_modulus(ri);
  l.bad[j] = pick(mr <= big, l.bad[j], 1.0);
  l.r_max[j] = pick(mr > l.r_max[j], mr, l.r_max[j]);
  l.top[j] = pick(aa > l.top[j], aa, l.top[j]);
  const double bi = quick_modulus(bv);
  l.b_max[j] = pick(bi > l.b_max[j], bi, l.b_max[j]);
  const double d1 = bi + aa;
  const double p1 = s1 * xs, p2 = s2 * ys;
  const double row = pick(p2 < p1, p2, p1);
  const double d2 = aa + row;
  const double t = c * (row + bi);
  const bool one = (d1 > t) | !(row <= big);
  const double den = pick(one, d1, d2);
  const double q = mr / den;
  const double ratio = pick(den > 0.0, q, 0.0);
  const double q1 = pick(one, ratio, 0.0), q2 = pick(one, 0.0, ratio);
  l.w1[j] = pick(q1 > l.w1[j], q1, l.w1[j]);
  l.w2[j] = pick(q2 > l.w2[j], q2, l.w2[j]);
}

// The part lanes [j0, j1) give.
template <std::size_t W>
MeasurePart lanes_part(const PlainLanes<W>& l, std::size_t j0, std::size_t j1) {
  MeasurePart q = empty_part();
  for (std::size_t j = j0; j < j1; ++j)
    q = merged(q, {l.w1[j], l.w2[j], l.r_max[j], l.top[j], l.b_max[j], l.bad[j] == 0.0});
  return q;
}

// The plain rows [r0, r1) of a full group of real columns side by side, a
// column a lane: row i of column j at i W + j in ax and abs_ax, at
// (i - r0) W + j in b.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void plain_group_rows(const T* b, const T* ax, const double* abs_ax,
                                                    const double* sums, const double* sums_eq, const double* xs,
                                                    const double* ys, double c, std::size_t r0, std::size_t r1,
                                                    PlainLanes<W>* lanes) {
  PlainLanes<W> l = *lanes;
  for (std::size_t i = r0; i < r1; ++i)
#pragma GCC ivdep
    for (std::size_t j = 0; j < W; ++j)
      plain_row<T, W>(l, j, b[(i - r0) * W + j], ax[i * W + j], abs_ax[i * W + j], sums[i], sums_eq[i], xs[j],
                      ys[j], c);
  *lanes = l;
}

// Pairs {p[2 i], p[2 i + 1]} of n rows taken apart into a[i] and m[i].
// (Products of doubles only; T is the column's type.)
template <class T>
[[gnu::always_inline]] inline void split_pairs(const T* p, std::size_t n, T* a, double* m) {
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = p[2 * i];
    m[i] = p[2 * i + 1];
  }
}

// The plain rows [r0, r1) of one real column, W rows at a time a row a lane;
// row i's products at ax[i - r0] and abs_ax[i - r0].
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void plain_column_rows(const T* b, const T* ax, const double* abs_ax,
                                                     const double* sums, const double* sums_eq, double xs, double ys,
                                                     double c, std::size_t r0, std::size_t r1,
                                                     PlainLanes<W>* lanes) {
  PlainLanes<W> l = *lanes;
  std::size_t i0 = r0;
  for (; i0 + W <= r1; i0 += W)
#pragma GCC ivdep
    for (std::size_t j = 0; j < W; ++j) {
      const std::size_t i = i0 + j;
      plain_row<T, W>(l, j, b[i], ax[i - r0], abs_ax[i - r0], sums[i], sums_eq[i], xs, ys, c);
    }
  for (std::size_t i = i0; i < r1; ++i)
    plain_row<T, W>(l, i - i0, b[i], ax[i - r0], abs_ax[i - r0], sums[i], sums_eq[i], xs, ys, c);
  *lanes = l;
}

// Row i of the w columns a ready pass reads where they lie, into xv, and
// their moduli into mv: from xm (interleaved) for a complex T, else taken
// here.
template <Scalar T>
[[gnu::always_inline]] inline void load_ready_row(const T* const* cols, const double* xm, std::size_t i,
                                                  std::size_t w, T* xv, double* mv) {
  for (std::size_t j = 0; j < w; ++j) {
    xv[j] = cols[j][i];
    if constexpr (is_complex_v<T>)
      mv[j] = xm[i * w + j];
    else
      mv[j] = quick_modulus(xv[j]);
  }
}

// general_group_pass with the columns read where they lie, their moduli
// read from xm (interleaved) for a complex T, else taken as each is reached,
// and the rows handed to `ready` as they complete (see
// RowScales::rows_complete): width W when it is not 0, else g.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void general_ready_pass(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                      const T* const* cols, const double* xm,
                                                      const std::size_t* complete, std::size_t n, std::size_t g,
                                                      T* yp, double* ya, RowsReady ready) {
  const std::size_t w = W != 0 ? W : g;
  std::array<T, W != 0 ? W : kMeasureGroup> xc;
  std::array<double, W != 0 ? W : kMeasureGroup> mc;
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    load_ready_row<T>(cols, xm, c, w, xc.data(), mc.data());
    add_column<T, W>(cp, ri, v, c, w, xc.data(), mc.data(), yp, ya);
    if ((c + 1) % kCompleteStep == 0 && complete[c / kCompleteStep] >= handed + kReadyRows) {
      ready(handed, complete[c / kCompleteStep]);
      handed = complete[c / kCompleteStep];
    }
  }
  if (handed < n) ready(handed, n);
}

// Column c of the lower-stored symmetric matrix times the group's entries
// c (xc, their moduli mc; width w, W when it is not 0) into the interleaved
// rows of y and y_abs, and its mirrored entries times the entries of their
// rows (row(i): the pointers to row i's entries and moduli) into row c:
// row c's sums take the columns before it (already in y), then its own
// column's entries as stored.
template <Scalar T, std::size_t W, class Row>
[[gnu::always_inline]] inline void add_symmetric_column(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                        std::size_t c, std::size_t w, const T* xc,
                                                        const double* mc, T* yp, double* ya, Row&& row) {
  if constexpr (W != 0) w = W;
  std::array<T, W != 0 ? W : kMeasureGroup> acc;
  std::array<double, W != 0 ? W : kMeasureGroup> acc_abs;
  for (std::size_t j = 0; j < w; ++j) {
    acc[j] = yp[c * w + j];
    acc_abs[j] = ya[c * w + j];
  }
  for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
    const std::size_t i = ri[p];
    const T vp = v[p];
    const double mv = quick_modulus(vp);
    if (i == c) {
      for (std::size_t j = 0; j < w; ++j) {
        acc[j] += vp * xc[j];
        acc_abs[j] += mc[j] * mv;
      }
    } else {
      const auto [xi, mi] = row(i);
      T* __restrict yi = yp + i * w;
      double* __restrict ai = ya + i * w;
      for (std::size_t j = 0; j < w; ++j) {
        yi[j] += vp * xc[j];
        ai[j] += mc[j] * mv;
        acc[j] += vp * xi[j];
        acc_abs[j] += mv * mi[j];
      }
    }
  }
  for (std::size_t j = 0; j < w; ++j) {
    yp[c * w + j] = acc[j];
    ya[c * w + j] = acc_abs[j];
  }
}

// The symmetric operator's products (as its apply_both_group forms them,
// the sums in their order) with the columns read where they lie, the
// moduli as general_ready_pass takes them, and row c handed to `ready` once
// column c is taken (no later column holds an entry of it): width W when it
// is not 0, else g.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void symmetric_ready_pass(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                        const T* const* cols, const double* xm, std::size_t n,
                                                        std::size_t g, T* yp, double* ya, RowsReady ready) {
  const std::size_t w = W != 0 ? W : g;
  constexpr std::size_t most = W != 0 ? W : kMeasureGroup;
  std::array<T, most> xc, xi;
  std::array<double, most> mc, mi;
  const auto load = [&](std::size_t i, std::array<T, most>& xv, std::array<double, most>& mv) {
    load_ready_row<T>(cols, xm, i, w, xv.data(), mv.data());
  };
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    load(c, xc, mc);
    add_symmetric_column<T, W>(cp, ri, v, c, w, xc.data(), mc.data(), yp, ya, [&](std::size_t i) {
      load(i, xi, mi);
      return std::pair<const T*, const double*>(xi.data(), mi.data());
    });
    if (c + 1 >= handed + kReadyRows) {
      ready(handed, c + 1);
      handed = c + 1;
    }
  }
  if (handed < n) ready(handed, n);
}

// A row's two products side by side (see apply_both_ready_paired), which
// one vector operation adds to.
using DoublePair = double __attribute__((vector_size(16), aligned(8), may_alias));

// {v, |v|}: times a column entry's pair, both products of the entry.
[[gnu::always_inline]] inline DoublePair with_modulus(double v) { return DoublePair{v, quick_modulus(v)}; }

void require_paired(std::size_t n, std::size_t pairs) {
  require(pairs >= 2 * n, "apply_both_ready_paired: products shorter than two per row");
}

// general_ready_pass of one column of doubles into pairs: the same products
// and sums in the same order.
void general_paired_pass(const std::size_t* cp, const std::size_t* ri, const double* v, const double* x,
                         const std::size_t* complete, std::size_t n, DoublePair* y, RowsReady ready) {
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const DoublePair xc = with_modulus(x[c]);
    // The column's end read once: y's stores may alias anything.
    for (std::size_t p = cp[c], end = cp[c + 1]; p < end; ++p) y[ri[p]] += with_modulus(v[p]) * xc;
    if ((c + 1) % kCompleteStep == 0 && complete[c / kCompleteStep] >= handed + kReadyRows) {
      ready(handed, complete[c / kCompleteStep]);
      handed = complete[c / kCompleteStep];
    }
  }
  if (handed < n) ready(handed, n);
}

// symmetric_ready_pass of one column of doubles into pairs: the same
// products (a product of moduli in either order is the same number) and
// sums in the same order.
void symmetric_paired_pass(const std::size_t* cp, const std::size_t* ri, const double* v, const double* x,
                           std::size_t n, DoublePair* y, RowsReady ready) {
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const DoublePair xc = with_modulus(x[c]);
    DoublePair acc = y[c];
    for (std::size_t p = cp[c], end = cp[c + 1]; p < end; ++p) {
      const std::size_t i = ri[p];
      const DoublePair a = with_modulus(v[p]);
      if (i == c) {
        acc += a * xc;
      } else {
        y[i] += a * xc;
        acc += a * with_modulus(x[i]);
      }
    }
    y[c] = acc;
    if (c + 1 >= handed + kReadyRows) {
      ready(handed, c + 1);
      handed = c + 1;
    }
  }
  if (handed < n) ready(handed, n);
}

// The first column holding an entry of each row of a column-stored matrix
// into f (n for none; with `own`, at most the row's own index), where n is
// below 2^32; else f is left empty.
void first_columns(std::size_t n, const std::size_t* cp, const std::size_t* ri, bool own, Vec<std::uint32_t>& f) {
  f.clear();
  if (n >= std::numeric_limits<std::uint32_t>::max()) return;
  const auto none = static_cast<std::uint32_t>(n);
  f.assign(n, none);
  // Columns in order: a row's first column is the first to reach it.
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
      std::uint32_t& first = f[ri[p]];
      first = first == none ? static_cast<std::uint32_t>(c) : first;
    }
  if (own)
    for (std::size_t i = 0; i < n; ++i) f[i] = std::min(f[i], static_cast<std::uint32_t>(i));
}

// The products of one column (x, with its moduli) by a column-stored
// operator spread over `ranges` ranges of its columns on the threads of the
// current pool. A row's sum is taken by the range of its first column
// (first_col), in column order; the products of later ranges into it are
// kept, and added after, range after range: every sum in the order of one
// pass. column(c, add, keep) forms column c's products: add(i, t, u) adds t
// and u to row i, or keeps them when an earlier range holds the row;
// keep(i) tells which. Kept products are added on one thread, so where they
// grow past an eighth of a range's entries (rows spread over the whole
// matrix) this gives up and returns false (y and y_abs then unusable), as
// it does without first_col or with fewer than two ranges of 64 columns.
template <Scalar T, class Column>
bool spread_products(std::size_t n, const std::size_t* cp, std::size_t ranges, std::span<const std::uint32_t> first_col,
                     std::span<T> y, std::span<double> y_abs, SpreadWork<T>& work, Column&& column) {
  ranges = std::min(ranges, n / 64);
  if (ranges < 2 || first_col.size() != n) return false;
  // Ranges of columns with about as many entries each.
  const std::size_t entries = cp[n] - cp[0];
  work.starts.resize(ranges + 1);
  work.starts[0] = 0;
  for (std::size_t r = 1; r < ranges; ++r) {
    const std::size_t target = cp[0] + entries / ranges * r;
    work.starts[r] =
        std::max(work.starts[r - 1], static_cast<std::size_t>(std::lower_bound(cp, cp + n, target) - cp));
  }
  work.starts[ranges] = n;
  if (work.later.size() < ranges) work.later.resize(ranges);
  const std::size_t* starts = work.starts.data();
  const std::uint32_t* fc = first_col.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  parallel::for_each(ranges, 1, [&](std::size_t r) {
    const std::size_t i0 = n / ranges * r, i1 = r + 1 == ranges ? n : n / ranges * (r + 1);
    std::fill(yp + i0, yp + i1, zero<T>());
    std::fill(ya + i0, ya + i1, 0.0);
  });
  std::atomic<bool> given_up{false};
  parallel::for_each(ranges, 1, [&](std::size_t r) {
    Vec<LaterProduct<T>>& later = work.later[r];
    later.clear();
    const std::size_t c0 = starts[r];
    const std::size_t limit = (cp[starts[r + 1]] - cp[c0]) / 8 + 64;
    const auto keep = [&](std::size_t i) { return fc[i] < c0; };
    const auto add = [&](std::size_t i, T t, double u) {
      if (keep(i)) {
        later.push_back({i, t, u});
      } else {
        yp[i] += t;
        ya[i] += u;
      }
    };
    for (std::size_t c = c0; c < starts[r + 1]; ++c) {
      if (later.size() > limit || given_up.load(std::memory_order_relaxed)) {
        given_up.store(true, std::memory_order_relaxed);
        return;
      }
      column(c, add, keep);
    }
  });
  if (given_up.load()) {
    // Nothing kept from a pattern that will give up again.
    for (Vec<LaterProduct<T>>& later : work.later) Vec<LaterProduct<T>>().swap(later);
    return false;
  }
  for (std::size_t r = 1; r < ranges; ++r)
    for (const LaterProduct<T>& e : work.later[r]) {
      yp[e.row] += e.ax;
      ya[e.row] += e.abs_ax;
    }
  return true;
}

// quick_modulus of the complex v[0, len) into m: two square roots in one
// instruction (the same correctly rounded roots of the same sums), the
// entries whose sum leaves the normal range taken again one by one.
template <Scalar T>
void complex_moduli(const T* v, std::size_t len, double* m) {
  using Pair = double __attribute__((vector_size(16)));
  constexpr double tiny = std::numeric_limits<double>::min(), big = std::numeric_limits<double>::max();
  std::size_t p = 0;
  for (; p + 2 <= len; p += 2) {
    const Pair re = {static_cast<double>(v[p].re), static_cast<double>(v[p + 1].re)};
    const Pair im = {static_cast<double>(v[p].im), static_cast<double>(v[p + 1].im)};
    const Pair sq = re * re + im * im;
    const Pair r = __builtin_ia32_sqrtpd(sq);
    m[p] = r[0];
    m[p + 1] = r[1];
    if (!(sq[0] >= tiny && sq[0] <= big) || !(sq[1] >= tiny && sq[1] <= big)) [[unlikely]] {
      m[p] = quick_modulus(v[p]);
      m[p + 1] = quick_modulus(v[p + 1]);
    }
  }
  for (; p < len; ++p) m[p] = quick_modulus(v[p]);
}

// The moduli of a matrix's stored values (quick_modulus), a run of columns
// at a time, each taken once: for a complex T the general operator's row
// scales, whose pass reads every entry twice, then take half a square root
// instruction for it instead of two. Real values are read as they are
// (their modulus costs nothing). (The symmetric and transposed operators'
// passes, which read the values in two passes over the whole matrix, ran
// slower with it: they take their moduli as they read them.)
template <Scalar T>
class ColumnModuli {
 public:
  ColumnModuli(const std::size_t* cp, const T* v, std::size_t n) : cp_(cp), v_(v), n_(n) {}
  // Makes the moduli of columns [c, end) ready and returns end (past c):
  // column c and the columns after it while the run holds at most kRun
  // entries.
  std::size_t take(std::size_t c) {
    if constexpr (!is_complex_v<T>) {
      return n_;
    } else {
      std::size_t e = c + 1;
      while (e < n_ && cp_[e + 1] - cp_[c] <= kRun) ++e;
      base_ = cp_[c];
      const std::size_t len = cp_[e] - base_;
      if (m_.size() < len) m_.resize(len);
      complex_moduli(v_ + base_, len, m_.data());
      return e;
    }
  }
  // The modulus of stored entry p, of a column take made ready.
  double operator()(std::size_t p) const {
    if constexpr (is_complex_v<T>)
      return m_[p - base_];
    else
      return quick_modulus(v_[p]);
  }

 private:
  static constexpr std::size_t kRun = 4096;
  const std::size_t* cp_;
  const T* v_;
  std::size_t n_, base_ = 0;
  Vec<double> m_;
};

}  // namespace

template <Scalar T>
bool GeneralRefineOperator<T>::has_ready_pass(const RowScales& s) const {
  return s.rows_complete.size() == (a_->n + kCompleteStep - 1) / kCompleteStep;
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_ready(std::span<const T* const> cols, std::span<const double> xm,
                                                const RowScales& s, std::span<T> y, std::span<double> y_abs,
                                                RowsReady ready) const {
  const auto& a = *a_;
  const std::size_t n = a.n, g = cols.size();
  require(has_ready_pass(s) && g >= 1 && g <= kMeasureGroup && y.size() >= n * g && y_abs.size() >= n * g &&
              (!is_complex_v<T> || xm.size() >= n * g),
          "apply_both_ready: group, scales or vectors of the wrong size");
  const double* m = xm.data();
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  const std::size_t* done = s.rows_complete.data();
  switch (g) {
    case 1:
      general_ready_pass<T, 1>(cp, ri, v, cols.data(), m, done, n, 1, y.data(), y_abs.data(), ready);
      break;
    case kMeasureGroup:
      measure_loop<T, general_ready_pass<T, kMeasureGroup>>(cp, ri, v, cols.data(), m, done, n, std::size_t(0),
                                                              y.data(), y_abs.data(), ready);
      break;
    default:
      measure_loop<T, general_ready_pass<T, 0>>(cp, ri, v, cols.data(), m, done, n, g, y.data(), y_abs.data(),
                                                  ready);
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_ready_paired(const T* col, const RowScales& s, std::span<double> pairs,
                                                       RowsReady ready) const {
  if constexpr (!std::is_same_v<T, double>) {
    internal_failure("apply_both_ready_paired: a column of doubles only");
  } else {
    const auto& a = *a_;
    require(has_ready_pass(s), "apply_both_ready_paired: scales without the rows' completion");
    require_paired(a.n, pairs.size());
    general_paired_pass(a.col_ptr.data(), a.row_idx.data(), a.values.data(), col, s.rows_complete.data(), a.n,
                        reinterpret_cast<DoublePair*>(pairs.data()), ready);
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::scales_into(RowScales& s) const {
  // Column by column: its largest magnitude, then its entries' share of the
  // row sums (the column just read is still in cache), and its first row.
  const auto& a = *a_;
  size_scales(s, a.n);
  const std::size_t steps = (a.n + kCompleteStep - 1) / kCompleteStep;
  s.rows_complete.assign(steps, a.n);
  double low = std::numeric_limits<double>::infinity();
  ColumnModuli<T> mod(a.col_ptr.data(), a.values.data(), a.n);
  for (std::size_t c = 0, ready = 0; c < a.n; ++c) {
    if (c == ready) ready = mod.take(c);
    double top = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      top = std::max(top, mod(p));
      const double e = part_magnitude(a.values[p]);
      low = e > 0.0 && e < low ? e : low;
    }
    if (top > s.col_max) s.col_max = top;
    s.col_exp[c] = column_exponent(top);
    const double scale = pow2(-s.col_exp[c]);
    std::size_t first = a.n;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const double m = mod(p);
      s.sums[a.row_idx[p]] += m;
      s.sums_eq[a.row_idx[p]] += m * scale;
      first = std::min(first, a.row_idx[p]);
    }
    // The least first row of each step's columns, at the step before it.
    if (const std::size_t k = c / kCompleteStep; k > 0)
      s.rows_complete[k - 1] = std::min(s.rows_complete[k - 1], first);
  }
  for (std::size_t k = steps; k-- > 1;) s.rows_complete[k - 1] = std::min(s.rows_complete[k - 1], s.rows_complete[k]);
  finish_scales(s, low);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g,
                                                std::size_t, std::size_t, std::span<T> y,
                                                std::span<double> y_abs) const {
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, g, x.size(), xm.size(), y.size(), y_abs.size());
  std::fill_n(y.begin(), n * g, zero<T>());
  std::fill_n(y_abs.begin(), n * g, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  if (g == 1) {
    for (std::size_t c = 0; c < n; ++c) {
      const T xc = x[c];
      const double mc = xm[c];
      for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
        const std::size_t r = ri[p];
        yp[r] += v[p] * xc;
        ya[r] += quick_modulus(v[p]) * mc;
      }
    }
    return;
  }
  // A full group's width known to the compiler, so that its columns go
  // through the vector lanes.
  if (g == kMeasureGroup)
    measure_loop<T, general_group_pass<T, kMeasureGroup>>(cp, ri, v, x.data(), xm.data(), n, std::size_t(0), yp, ya);
  else
    measure_loop<T, general_group_pass<T, 0>>(cp, ri, v, x.data(), xm.data(), n, g, yp, ya);
}

template <Scalar T>
void GeneralRefineOperator<T>::first_columns_into(Vec<std::uint32_t>& f) const {
  first_columns(a_->n, a_->col_ptr.data(), a_->row_idx.data(), false, f);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_spread(std::span<const T> x, std::span<const double> xm,
                                                 std::size_t ranges, std::span<const std::uint32_t> first_col,
                                                 std::span<T> y, std::span<double> y_abs,
                                                 SpreadWork<T>& work) const {
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, 1, x.size(), xm.size(), y.size(), y_abs.size());
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  const bool spread = spread_products<T>(
      n, cp, ranges, first_col, y, y_abs, work, [&](std::size_t c, auto&& add, auto&&) {
        const T xc = x[c];
        const double mc = xm[c];
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) add(ri[p], v[p] * xc, quick_modulus(v[p]) * mc);
      });
  if (!spread) apply_both_group(x, xm, 1, 0, n, y, y_abs);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  a_->matvec(x, y);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "GeneralRefineOperator::apply_abs: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c + 1 < a.col_ptr.size(); ++c) {
    const double xc = quick_modulus(x[c]);
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) y[a.row_idx[p]] += quick_modulus(a.values[p]) * xc;
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
  const auto& a = *a_;
  require(x.size() == a.n && y.size() == a.n && y_abs.size() >= a.n,
          "GeneralRefineOperator::apply_both: vectors of the wrong length");
  // The sums of matvec and apply_abs, in their order.
  std::fill_n(y.begin(), a.n, zero<T>());
  std::fill_n(y_abs.begin(), a.n, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  for (std::size_t c = 0; c < a.n; ++c) {
    const T xc = x[c];
    const double mc = quick_modulus(xc);
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
      const std::size_t r = ri[p];
      yp[r] += v[p] * xc;
      ya[r] += quick_modulus(v[p]) * mc;
    }
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    apply(x, y);
  } else {
    const auto& a = *a_;
    require(x.size() == a.n && y.size() == a.n, "GeneralRefineOperator::apply_wide: vectors of the wrong length");
    std::fill(y.begin(), y.end(), WideOf<T>(0.0));
    for (std::size_t c = 0; c < a.n; ++c) {
      const WideOf<T> xc = x[c];
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) y[a.row_idx[p]] += to_wide(a.values[p]) * xc;
    }
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_abs_real(std::span<const double> v, std::span<double> y) const {
  const auto& a = *a_;
  require(v.size() >= a.n && y.size() >= a.n, "GeneralRefineOperator::apply_abs_real: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) y[a.row_idx[p]] += quick_modulus(a.values[p]) * v[c];
}

template <Scalar T>
void GeneralRefineOperator<T>::column_maxima(std::span<double> m) const {
  const auto& a = *a_;
  require(m.size() >= a.n, "GeneralRefineOperator::column_maxima: vector shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    double top = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) top = std::max(top, quick_modulus(a.values[p]));
    m[c] = top;
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r,
                                                std::span<double> abs_ax, std::span<int> row_exp) const {
  const auto& a = *a_;
  auto visit = [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) f(a.row_idx[p], c, a.values[p]);
  };
  residual_rows<T>(a.n, visit, b, x, r, abs_ax, row_exp);
}

template <Scalar T>
int GeneralRefineOperator<T>::entry_exponent_min() const {
  return smallest_exponent<T>(std::span<const T>(a_->values));
}

namespace {

// The exponents of the entries of x.
template <Scalar T>
Vec<int> part_exponents(std::span<const T> x, std::size_t n) {
  Vec<int> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = part_exponent(x[i]);
  return e;
}

// The largest a_ij x_j exponent over stored entries (p, row r, column c),
// the product taken with x at `at(r, c)`.
template <Scalar T, class At>
int largest_product(const auto& a, const Vec<int>& ex, At&& at) {
  constexpr int none = std::numeric_limits<int>::min();
  int top = none;
  for (std::size_t c = 0; c + 1 < a.col_ptr.size(); ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const int ea = part_exponent(a.values[p]);
      if (ea == none) continue;
      for (const std::size_t j : at(a.row_idx[p], c))
        if (ex[j] != none) top = std::max(top, ea + ex[j]);
    }
  return top;
}

}  // namespace

template <Scalar T>
int GeneralRefineOperator<T>::product_exponent(std::span<const T> x) const {
  const Vec<int> ex = part_exponents(x, a_->n);
  return largest_product<T>(*a_, ex, [](std::size_t, std::size_t c) { return std::array<std::size_t, 1>{c}; });
}

template <Scalar T>
void TransposeRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    T acc = zero<T>();
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += a.values[p] * x[a.row_idx[p]];
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply_abs: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
      acc += quick_modulus(a.values[p]) * quick_modulus(x[a.row_idx[p]]);
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n && y_abs.size() >= a.n,
          "TransposeRefineOperator::apply_both: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    T acc = zero<T>();
    double acc_abs = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const T xr = x[a.row_idx[p]];
      acc += a.values[p] * xr;
      acc_abs += quick_modulus(a.values[p]) * quick_modulus(xr);
    }
    y[c] = acc;
    y_abs[c] = acc_abs;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    apply(x, y);
  } else {
    const auto& a = *a_;
    require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply_wide: vectors shorter than n");
    for (std::size_t c = 0; c < a.n; ++c) {
      WideOf<T> acc(0.0);
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += to_wide(a.values[p]) * x[a.row_idx[p]];
      y[c] = acc;
    }
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_abs_real(std::span<const double> v, std::span<double> y) const {
  const auto& a = *a_;
  require(v.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply_abs_real: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += quick_modulus(a.values[p]) * v[a.row_idx[p]];
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::column_maxima(std::span<double> m) const {
  // The columns of A^T are the rows of A.
  const auto& a = *a_;
  require(m.size() >= a.n, "TransposeRefineOperator::column_maxima: vector shorter than n");
  std::fill_n(m.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
      m[a.row_idx[p]] = std::max(m[a.row_idx[p]], quick_modulus(a.values[p]));
}

template <Scalar T>
void TransposeRefineOperator<T>::residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r,
                                                  std::span<double> abs_ax, std::span<int> row_exp) const {
  const auto& a = *a_;
  auto visit = [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) f(c, a.row_idx[p], a.values[p]);
  };
  residual_rows<T>(a.n, visit, b, x, r, abs_ax, row_exp);
}

template <Scalar T>
int TransposeRefineOperator<T>::entry_exponent_min() const {
  return smallest_exponent<T>(std::span<const T>(a_->values));
}

template <Scalar T>
void TransposeRefineOperator<T>::scales_into(RowScales& s) const {
  // The columns of A^T are the rows of A: their maxima are gathered in one
  // pass (beside the row sums), the sums over them in a second.
  const auto& a = *a_;
  size_scales(s, a.n);
  double low = std::numeric_limits<double>::infinity();
  Vec<double>& top = s.sums_eq;  // the maxima, until the exponents are taken
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const double m = quick_modulus(a.values[p]);
      acc += m;
      top[a.row_idx[p]] = std::max(top[a.row_idx[p]], m);
      const double e = part_magnitude(a.values[p]);
      low = e > 0.0 && e < low ? e : low;
    }
    s.sums[c] = acc;
  }
  Vec<double> scale(a.n);
  for (std::size_t j = 0; j < a.n; ++j) {
    if (top[j] > s.col_max) s.col_max = top[j];
    s.col_exp[j] = column_exponent(top[j]);
    scale[j] = pow2(-s.col_exp[j]);
  }
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += quick_modulus(a.values[p]) * scale[a.row_idx[p]];
    s.sums_eq[c] = acc;
  }
  finish_scales(s, low);
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g,
                                                  std::size_t r0, std::size_t r1, std::span<T> y,
                                                  std::span<double> y_abs) const {
  const auto& a = *a_;
  require_group(a.n, g, x.size(), xm.size(), y.size(), y_abs.size());
  require(r0 <= r1 && r1 <= a.n, "TransposeRefineOperator::apply_both_group: rows out of range");
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  if (g == 1) {
    for (std::size_t c = r0; c < r1; ++c) {
      T acc = zero<T>();
      double acc_abs = 0.0;
      for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
        acc += v[p] * x[ri[p]];
        acc_abs += quick_modulus(v[p]) * xm[ri[p]];
      }
      y[c] = acc;
      y_abs[c] = acc_abs;
    }
    return;
  }
  std::array<T, kMeasureGroup> acc;
  std::array<double, kMeasureGroup> acc_abs;
  for (std::size_t c = r0; c < r1; ++c) {
    acc.fill(zero<T>());
    acc_abs.fill(0.0);
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
      const T* xr = x.data() + ri[p] * g;
      const double* mr = xm.data() + ri[p] * g;
      const T vp = v[p];
      const double mv = quick_modulus(vp);
      for (std::size_t j = 0; j < g; ++j) {
        acc[j] += vp * xr[j];
        acc_abs[j] += mv * mr[j];
      }
    }
    for (std::size_t j = 0; j < g; ++j) {
      y[c * g + j] = acc[j];
      y_abs[c * g + j] = acc_abs[j];
    }
  }
}

template <Scalar T>
int TransposeRefineOperator<T>::product_exponent(std::span<const T> x) const {
  const Vec<int> ex = part_exponents(x, a_->n);
  return largest_product<T>(*a_, ex, [](std::size_t r, std::size_t) { return std::array<std::size_t, 1>{r}; });
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  a_->symv(x, y);
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  if (a.n == 0) return;
  require(x.size() >= a.n && y.size() >= a.n, "SymmetricRefineOperator::apply_abs: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c) {
    const double xc = quick_modulus(x[c]);
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double arc = quick_modulus(a.values[p]);
      y[r] += xc * arc;
      if (r != c) y[c] += arc * quick_modulus(x[r]);
    }
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    apply(x, y);
  } else {
    // The sums of symv, in its order.
    const auto& a = *a_;
    require(x.size() == a.n && y.size() == a.n, "SymmetricRefineOperator::apply_wide: vectors of the wrong length");
    std::fill(y.begin(), y.end(), WideOf<T>(0.0));
    for (std::size_t j = 0; j < a.n; ++j) {
      const WideOf<T> xj = x[j];
      WideOf<T> acc = y[j];
      for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
        const std::size_t i = a.row_idx[p];
        const WideOf<T> v = to_wide(a.values[p]);
        if (i == j) {
          acc += v * xj;
        } else {
          y[i] += v * xj;
          acc += v * x[i];
        }
      }
      y[j] = acc;
    }
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_abs_real(std::span<const double> v, std::span<double> y) const {
  const auto& a = *a_;
  if (a.n == 0) return;
  require(v.size() >= a.n && y.size() >= a.n, "SymmetricRefineOperator::apply_abs_real: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double arc = quick_modulus(a.values[p]);
      y[r] += arc * v[c];
      if (r != c) y[c] += arc * v[r];
    }
}

template <Scalar T>
void SymmetricRefineOperator<T>::column_maxima(std::span<double> m) const {
  // An entry of the lower triangle stands in its column and, mirrored, in
  // the column of its row.
  const auto& a = *a_;
  require(m.size() >= a.n, "SymmetricRefineOperator::column_maxima: vector shorter than n");
  std::fill_n(m.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const double v = quick_modulus(a.values[p]);
      m[c] = std::max(m[c], v);
      m[a.row_idx[p]] = std::max(m[a.row_idx[p]], v);
    }
}

template <Scalar T>
void SymmetricRefineOperator<T>::residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r,
                                                  std::span<double> abs_ax, std::span<int> row_exp) const {
  const auto& a = *a_;
  auto visit = [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
        const std::size_t i = a.row_idx[p];
        f(i, c, a.values[p]);
        if (i != c) f(c, i, a.values[p]);
      }
  };
  residual_rows<T>(a.n, visit, b, x, r, abs_ax, row_exp);
}

template <Scalar T>
int SymmetricRefineOperator<T>::entry_exponent_min() const {
  return smallest_exponent<T>(std::span<const T>(a_->values));
}

template <Scalar T>
void SymmetricRefineOperator<T>::scales_into(RowScales& s) const {
  // A column's largest magnitude is known once the columns before it are
  // read (its mirrored entries) and its own: the maxima and the row sums in
  // one pass, the sums over the scaled columns in a second.
  const auto& a = *a_;
  size_scales(s, a.n);
  double low = std::numeric_limits<double>::infinity();
  Vec<double>& top = s.sums_eq;  // the maxima, until the exponents are taken
  // Column c's own sum and maximum are carried in registers while its
  // entries are read (they hold what the columns before it mirrored into
  // them): the same additions in the same order, without a chain of stores
  // and loads through one address.
  for (std::size_t c = 0; c < a.n; ++c) {
    double sum = s.sums[c], most = top[c];
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double m = quick_modulus(a.values[p]);
      if (r != c) {
        s.sums[r] += m;
        top[r] = std::max(top[r], m);
      }
      sum += m;
      most = std::max(most, m);
      const double e = part_magnitude(a.values[p]);
      low = e > 0.0 && e < low ? e : low;
    }
    s.sums[c] = sum;
    top[c] = most;
  }
  Vec<double> scale(a.n);
  for (std::size_t j = 0; j < a.n; ++j) {
    if (top[j] > s.col_max) s.col_max = top[j];
    s.col_exp[j] = column_exponent(top[j]);
    scale[j] = pow2(-s.col_exp[j]);
    top[j] = 0.0;
  }
  for (std::size_t c = 0; c < a.n; ++c) {
    double sum = s.sums_eq[c];
    const double sc = scale[c];
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double m = quick_modulus(a.values[p]);
      if (r != c) {
        s.sums_eq[r] += m * sc;
        sum += m * scale[r];
      } else {
        sum += m * sc;
      }
    }
    s.sums_eq[c] = sum;
  }
  finish_scales(s, low);
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g,
                                                  std::size_t, std::size_t, std::span<T> y,
                                                  std::span<double> y_abs) const {
  // The order of symv and apply_abs: a row's sum takes the mirrored entries
  // of the columns before it, then its own column's entries as stored.
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, g, x.size(), xm.size(), y.size(), y_abs.size());
  std::fill_n(y.begin(), n * g, zero<T>());
  std::fill_n(y_abs.begin(), n * g, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  if (g == 1) {
    for (std::size_t c = 0; c < n; ++c) {
      const T xc = x[c];
      const double mc = xm[c];
      T acc = yp[c];
      double acc_abs = ya[c];
      for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
        const std::size_t i = ri[p];
        const T vp = v[p];
        const double mv = quick_modulus(vp);
        if (i == c) {
          acc += vp * xc;
          acc_abs += mc * mv;
        } else {
          yp[i] += vp * xc;
          ya[i] += mc * mv;
          acc += vp * x[i];
          acc_abs += mv * xm[i];
        }
      }
      yp[c] = acc;
      ya[c] = acc_abs;
    }
    return;
  }
  for (std::size_t c = 0; c < n; ++c)
    add_symmetric_column<T, 0>(cp, ri, v, c, g, x.data() + c * g, xm.data() + c * g, yp, ya, [&](std::size_t i) {
      return std::pair<const T*, const double*>(x.data() + i * g, xm.data() + i * g);
    });
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_ready(std::span<const T* const> cols, std::span<const double> xm,
                                                  const RowScales&, std::span<T> y, std::span<double> y_abs,
                                                  RowsReady ready) const {
  const auto& a = *a_;
  const std::size_t n = a.n, g = cols.size();
  require(g >= 1 && g <= kMeasureGroup && y.size() >= n * g && y_abs.size() >= n * g &&
              (!is_complex_v<T> || xm.size() >= n * g),
          "SymmetricRefineOperator::apply_both_ready: group or vectors of the wrong size");
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  switch (g) {
    case 1:
      symmetric_ready_pass<T, 1>(cp, ri, v, cols.data(), xm.data(), n, 1, y.data(), y_abs.data(), ready);
      break;
    case kMeasureGroup:
      measure_loop<T, symmetric_ready_pass<T, kMeasureGroup>>(cp, ri, v, cols.data(), xm.data(), n, std::size_t(0),
                                                                y.data(), y_abs.data(), ready);
      break;
    default:
      measure_loop<T, symmetric_ready_pass<T, 0>>(cp, ri, v, cols.data(), xm.data(), n, g, y.data(), y_abs.data(),
                                                    ready);
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_ready_paired(const T* col, const RowScales&, std::span<double> pairs,
                                                         RowsReady ready) const {
  if constexpr (!std::is_same_v<T, double>) {
    internal_failure("apply_both_ready_paired: a column of doubles only");
  } else {
    const auto& a = *a_;
    require_paired(a.n, pairs.size());
    symmetric_paired_pass(a.col_ptr.data(), a.row_idx.data(), a.values.data(), col, a.n,
                          reinterpret_cast<DoublePair*>(pairs.data()), ready);
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::first_columns_into(Vec<std::uint32_t>& f) const {
  first_columns(a_->n, a_->col_ptr.data(), a_->row_idx.data(), true, f);
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_spread(std::span<const T> x, std::span<const double> xm,
                                                   std::size_t ranges, std::span<const std::uint32_t> first_col,
                                                   std::span<T> y, std::span<double> y_abs,
                                                   SpreadWork<T>& work) const {
  // As apply_both_group takes it: row c's sum takes the mirrored entries of
  // the columns before it, then its own column's entries as stored, those
  // in registers where this range holds row c.
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, 1, x.size(), xm.size(), y.size(), y_abs.size());
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  const bool spread = spread_products<T>(
      n, cp, ranges, first_col, y, y_abs, work, [&](std::size_t c, auto&& add, auto&& keep) {
        const T xc = x[c];
        const double mc = xm[c];
        const bool kept = keep(c);
        T acc = kept ? zero<T>() : yp[c];
        double acc_abs = kept ? 0.0 : ya[c];
        const auto own = [&](T t, double u) {
          if (kept) {
            add(c, t, u);
          } else {
            acc += t;
            acc_abs += u;
          }
        };
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
          const std::size_t i = ri[p];
          const T vp = v[p];
          const double mv = quick_modulus(vp);
          if (i == c) {
            own(vp * xc, mc * mv);
          } else {
            add(i, vp * xc, mc * mv);
            own(vp * x[i], mv * xm[i]);
          }
        }
        if (!kept) {
          yp[c] = acc;
          ya[c] = acc_abs;
        }
      });
  if (!spread) apply_both_group(x, xm, 1, 0, n, y, y_abs);
}

template <Scalar T>
int SymmetricRefineOperator<T>::product_exponent(std::span<const T> x) const {
  const Vec<int> ex = part_exponents(x, a_->n);
  // An entry of the lower triangle stands for itself and its mirror.
  return largest_product<T>(*a_, ex, [](std::size_t r, std::size_t c) { return std::array<std::size_t, 2>{c, r}; });
}

namespace detail {

template <Scalar T>
void form_residual(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x, double b_max,
                   bool with_abs, double anorm, Residual<T>& out) {
  const std::size_t n = op.dim();
  const std::size_t m = std::min(n, b.size());
  out.ax.resize(n);
  out.r.resize(m);
  if (with_abs) out.abs_ax.resize(n);
  const auto form = [&](std::span<const T> v, int shift) {
    if (with_abs)
      op.apply_both(v, out.ax, out.abs_ax);
    else
      op.apply(v, out.ax);
    if (shift == 0)
      for (std::size_t i = 0; i < m; ++i) out.r[i] = b[i] - out.ax[i];
    else
      for (std::size_t i = 0; i < m; ++i) out.r[i] = times_pow2(b[i], shift) - out.ax[i];
    out.shift = shift;
  };
  form(x, 0);

  // The plain form is kept unless x and b are finite and it overflowed or
  // its largest magnitude lies near the subnormal range.
  if (!(b_max <= std::numeric_limits<double>::max())) return;
  double x_max = 0.0;
  for (const T& v : x) {
    const double a = std::max(std::fabs(static_cast<double>(real(v))), std::fabs(static_cast<double>(imag(v))));
    if (!(a <= std::numeric_limits<double>::max())) return;
    if (a > x_max) x_max = a;
  }
  bool fine = std::all_of(out.r.begin(), out.r.end(), [](const T& v) { return is_finite(v); });
  double top = b_max;
  if (with_abs)
    for (const double v : out.abs_ax) top = std::max(top, v);
  else
    top = std::max(top, x_max * anorm);
  fine = fine && top <= std::numeric_limits<double>::max() && !(top > 0.0 && top < std::ldexp(1.0, residual_bottom<T>()));
  if (fine) return;

  // The exponent of the largest product or entry of b, brought to the top
  // of the range (where the smallest keep the most digits) or, from below
  // the bottom, up to it.
  constexpr int none = std::numeric_limits<int>::min();
  int e = b_max > 0.0 ? std::ilogb(b_max) : none;
  e = std::max(e, op.product_exponent(x));
  if (e == none || (e <= residual_top<T>() && e >= residual_bottom<T>())) return;
  // Raised no further than x and b stay finite numbers of T (a complex part
  // with room for its modulus). That limit binds only where the matrix is
  // far smaller than x: its entries, even subnormal ones, times the largest
  // scaled x then lie well inside the normal range (above 2^-53 in double,
  // 2^-24 in single), each product rounded once, so the residual keeps the
  // digits of the plain form between normal numbers.
  const int held = std::max(b_max > 0.0 ? std::ilogb(b_max) : none, x_max > 0.0 ? std::ilogb(x_max) : none);
  int shift = residual_top<T>() - e;
  if (held != none && shift > 0) shift = std::min(shift, std::numeric_limits<RealOf<T>>::max_exponent - 3 - held);
  if (shift == 0 || (shift < 0 && e < residual_bottom<T>())) return;
  out.scaled.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out.scaled[i] = times_pow2(x[i], shift);
  form(std::span<const T>(out.scaled), shift);
}

}  // namespace detail

template <Scalar T>
double measure_componentwise(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x) {
  if (!all_finite(x)) return std::numeric_limits<double>::infinity();
  Residual<T> res;
  detail::form_residual(op, b, x, max_modulus(b), true, 0.0, res);
  return componentwise_backward_error<T>(res.r, b, res.abs_ax, res.shift);
}

template <Scalar T>
RowScales row_scales(const RefineOperator<T>& op, bool first_columns) {
  RowScales s;
  op.scales_into(s);
  if (first_columns) op.first_columns_into(s.first_col);
  return s;
}

namespace {
template <Scalar T>
RowResidual<T> residual_rows_of(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x) {
  const std::size_t n = op.dim();
  RowResidual<T> out{Vec<T>(n), Vec<double>(n), Vec<int>(n)};
  op.residual_by_rows(b, x, out.r, out.abs_ax, out.exp);
  return out;
}

// The correction of a residual taken row by row, whose rows lie further
// apart than one scale of T can hold: solved for in bands of rows whose
// scales lie within the range of T, each band's rows brought near 1 (a solve
// is linear) and its correction scaled back; a band's correction below the
// range is negligible against the entries it corrects. Adds the corrections
// to x; returns the number of solves, or the first solve's error.
template <Scalar T>
Result<std::size_t> correct_by_bands(const RowResidual<T>& res, std::span<T> x, CorrectionRef<T> correction) {
  const std::size_t n = res.r.size();
  // Rows within this many binary orders of a band's largest keep the
  // digits of a precision above the bottom of the range.
  constexpr int width = -residual_bottom<T>();
  Vec<bool> left(n);
  for (std::size_t i = 0; i < n; ++i) left[i] = res.r[i] != zero<T>();
  Vec<T> v(n);
  std::size_t solves = 0;
  for (;;) {
    int top = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < n; ++i)
      if (left[i]) top = std::max(top, res.exp[i]);
    if (top == std::numeric_limits<int>::min()) return solves;
    for (std::size_t i = 0; i < n; ++i) {
      const bool in = left[i] && res.exp[i] >= top - width;
      v[i] = in ? times_pow2(res.r[i], res.exp[i] - top) : zero<T>();
      if (in) left[i] = false;
    }
    Result<Vec<T>> d = correction(std::span<const T>(v));
    if (!d) return fail(std::move(d.error()));
    ++solves;
    const std::size_t len = std::min(d->size(), x.size());
    for (std::size_t i = 0; i < len; ++i) x[i] = x[i] + times_pow2((*d)[i], top);
  }
}
}  // namespace

template <Scalar T>
bool products_may_underflow(const RowScales& scales, std::span<const T> x) {
  return products_may_underflow_at<T>(scales, smallest_exponent<T>(x));
}

namespace {
// The tagged denominators of the sparse measure (as sparse_weights) for the
// residual of x taken row by row: row i at the scale 2^-e_i.
template <Scalar T>
Vec<double> sparse_weights_by_rows(std::span<const T> b, std::span<const T> x, const RowScales& scales,
                                   const RowResidual<T>& res) {
  const std::size_t n = res.r.size();
  const double x_max = max_modulus(x);
  const ScaledMax y_max = scaled_max<T>(x, scales.col_exp);
  const double c = tiny_row_factor<T>(n);
  Vec<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int e = res.exp[i];
    const double bi = std::ldexp(quick_modulus(b[i]), -e);
    const double d1 = bi + res.abs_ax[i];
    const double row = std::min(scaled_product(scales.sums[i], x_max, -e), y_max.times(scales.sums_eq[i], -e));
    // A scale beyond double here lies that far above the row's own terms
    // (each at most 2^e_i): the row is tiny, and its ratio 0.
    w[i] = d1 > c * (row + bi) || std::isnan(row) ? d1 : -(res.abs_ax[i] + row);
  }
  return w;
}

// The tagged denominators of the sparse measure for the residual res of x.
template <Scalar T>
Vec<double> sparse_denominators(std::span<const T> b, std::span<const T> x, const RowScales& scales,
                                const Residual<T>& res) {
  Vec<double> w(res.r.size());
  sparse_weights<T>(b, res.abs_ax, scales, x, res.shift, w);
  return w;
}

// The normwise backward error ||r|| / (||A|| ||x|| + ||b||) of a residual
// formed at the scale 2^shift (r_max its largest modulus; x_max and b_max
// unscaled).
double normwise_ratio(double r_max, double anorm, double x_max, double b_max, int shift) {
  const double t = std::ldexp(x_max, shift) * anorm + std::ldexp(b_max, shift);
  return t > 0.0 ? r_max / t : 0.0;
}
}  // namespace

template <Scalar T>
Measures measures_by_rows(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                          const RowScales& scales, const RowResidual<T>* given) {
  const std::size_t n = op.dim();
  RowResidual<T> own;
  if (given == nullptr) {
    own = residual_rows_of(op, b, x);
    given = &own;
  }
  const Vec<double> w = sparse_weights_by_rows<T>(b, x, scales, *given);
  const double sparse = sparse_ratio(n, w, [&](std::size_t i) { return quick_modulus(given->r[i]); });
  // The normwise denominator ||A|| ||x|| + ||b|| as t 2^te, t in [1/4, 2].
  constexpr double least = std::numeric_limits<double>::denorm_min();
  const double anorm = scales.sums_max, x_max = max_modulus(x), b_max = max_modulus(b);
  int ea = 0, ex = 0, eb = 0;
  (void)std::frexp(std::max(anorm, least), &ea);
  (void)std::frexp(std::max(x_max, least), &ex);
  (void)std::frexp(std::max(b_max, least), &eb);
  const int te = std::max(ea + ex, eb);
  const double t = scaled_product(anorm, x_max, -te) + std::ldexp(b_max, -te);
  double normwise = 0.0;
  if (t > 0.0)
    for (std::size_t i = 0; i < n; ++i)
      normwise = std::max(normwise, std::ldexp(quick_modulus(given->r[i]), given->exp[i] - te) / t);
  return {sparse, normwise};
}

namespace {
// measure_both of a finite x whose products stay above the bottom of the
// range, from a residual formed at the scale that keeps it in the range.
template <Scalar T>
Measures measure_scaled(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                        const RowScales& scales) {
  Residual<T> res;
  const double b_max = max_modulus(b);
  detail::form_residual(op, b, x, b_max, true, 0.0, res);
  const Vec<double> w = sparse_denominators<T>(b, x, scales, res);
  return {sparse_backward_error<T>(res.r, w),
          normwise_ratio(max_modulus(std::span<const T>(res.r)), scales.sums_max, max_modulus(x), b_max, res.shift)};
}

// Rows a piece of the block measure takes at once: the unit of the parallel
// passes (their results do not depend on where the pieces start, the
// reductions being maxima).
constexpr std::size_t kMeasureRows = 4096;

// One group of the block measure: columns cols[0..g) of b and x, their
// scratch (interleaved, see apply_both_group) and their pieces' parts.
template <Scalar T>
struct MeasureGroup {
  const RefineOperator<T>& op;
  std::span<const T> b, x;
  std::span<const std::size_t> cols;
  const RowScales& scales;
  std::span<T> xs, ax;
  std::span<double> xm, abs_ax;
  std::span<MeasurePart> parts;  // piece p, column j at p g + j
  std::span<MeasureFacts> facts;  // piece p, column j at p g + j, then the columns' at the front
  // One column of doubles whose products the ready pass puts side by side
  // in abs_ax (apply_both_ready_paired; ax unused).
  bool paired = false;
  // Where run() spreads a single column's products over the threads
  // (apply_both_spread): its scratch, and the ranges of columns.
  SpreadWork<T>* spread_work;
  std::size_t ranges;

  std::size_t n() const { return op.dim(); }
  std::size_t g() const { return cols.size(); }
  // Where row i of column j's products lie: at i stride() + j from these.
  const T* ax_at() const {
    if constexpr (std::is_same_v<T, double>)
      if (paired) return abs_ax.data();
    return ax.data();
  }
  const double* abs_ax_at() const { return abs_ax.data() + (paired ? 1 : 0); }
  std::size_t stride() const { return paired ? 2 : g(); }

  // Rows [r0, r1) of the columns: what the weights need of them, their
  // moduli unless the products read real columns in place (`ready`), and for
  // several columns read from a copy, their interleaved copy.
  void pack(std::size_t piece, std::size_t r0, std::size_t r1, bool ready) const {
    const std::size_t g = this->g(), n = this->n();
    // A complex modulus costs a square root: the ready pass reads them here.
    const bool copy = !ready && g > 1, moduli = !ready || is_complex_v<T>;
    for (std::size_t j = 0; j < g; ++j) {
      MeasureFacts f;
      ScaledMaxScan y_max;
      const T* xj = x.data() + cols[j] * n;
      // A real column whose moduli go nowhere or into a column of their own:
      // in vector lanes.
      if constexpr (!is_complex_v<T>) {
        if (ready || g == 1) {
          FactLanes l;
          if (ready)
            isa::loop_by_avx512<facts_lanes<T, false>>(xj, scales.col_exp.data(), r0, r1, nullptr, &l);
          else
            isa::loop_by_avx512<facts_lanes<T, true>>(xj, scales.col_exp.data(), r0, r1, xm.data(), &l);
          if (!l.odd) {
            f.x_max = l.x_max;
            f.low = l.low;
            f.finite = l.finite;
            y_max.take_key(l.key);
            f.y_max = y_max.result();
            facts[g + piece * g + j] = f;
            continue;
          }
        }
      }
      for (std::size_t c = r0; c < r1; ++c) {
        const T v = xj[c];
        if (copy) xs[c * g + j] = v;
        const double m = quick_modulus(v);
        if (moduli) xm[c * g + j] = m;
        f.finite = f.finite && m <= std::numeric_limits<double>::max();
        if (m > f.x_max) f.x_max = m;
        y_max.add(m, scales.col_exp[c]);
        const double pm = part_magnitude(v);
        if (pm > 0.0 && pm < f.low) f.low = pm;
      }
      f.y_max = y_max.result();
      facts[g + piece * g + j] = f;
    }
  }

  // The columns' facts from their pieces'.
  void gather_facts(std::size_t pieces) const {
    const std::size_t g = this->g();
    for (std::size_t j = 0; j < g; ++j) {
      MeasureFacts f;
      for (std::size_t p = 0; p < pieces; ++p) f.take(facts[g + p * g + j]);
      f.settle(scales);
      facts[j] = f;
    }
  }

  // Rows [r0, r1) of each column's residual, weights and ratios (as
  // sparse_weights, sparse_ratio and the plain form of form_residual), into
  // the piece's parts, or taken into them as a further range (`more`).
  void rows(std::size_t piece, std::size_t r0, std::size_t r1, bool more = false) const {
    const std::size_t g = this->g(), n = this->n(), s = stride();
    const T* const axp = ax_at();
    const double* const aap = abs_ax_at();
    const double c = tiny_row_factor<T>(scales.sums.size());
    constexpr double big = std::numeric_limits<double>::max();
    if constexpr (!is_complex_v<T>) {
      // Real columns whose rows are all plain: in vector lanes.
      constexpr std::size_t W = kMeasureGroup;
      if ((g == 1 || g == W) &&
          std::all_of(facts.begin(), facts.begin() + g, [](const MeasureFacts& f) { return f.plain; })) {
        PlainLanes<W> l;
        if (g == 1) {
          const T* bj = b.data() + cols[0] * n;
          const double *sums = scales.sums.data(), *sums_eq = scales.sums_eq.data();
          const double xs = facts[0].xs, ys = facts[0].ys;
          if (paired) {
            // The products taken apart a run of rows at a time, so that the
            // rows' lanes read them as they read them from columns of their own.
            constexpr std::size_t kRows = 256;
            std::array<T, kRows> xt;
            std::array<double, kRows> at;
            for (std::size_t i0 = r0; i0 < r1; i0 += kRows) {
              const std::size_t i1 = std::min(r1, i0 + kRows);
              isa::loop_by_avx512<split_pairs<T>>(axp + 2 * i0, i1 - i0, xt.data(), at.data());
              isa::loop_by_avx512<plain_column_rows<T, W>>(bj, xt.data(), at.data(), sums, sums_eq, xs, ys, c, i0,
                                                         i1, &l);
            }
          } else {
            isa::loop_by_avx512<plain_column_rows<T, W>>(bj, axp + r0, aap + r0, sums, sums_eq, xs, ys, c, r0, r1,
                                                       &l);
          }
          put(piece, lanes_part(l, 0, W), more);
          return;
        }
        // b's rows staged side by side, a run of rows at a time.
        constexpr std::size_t kRows = 256;
        std::array<T, kRows * W> bt;
        std::array<double, W> xs, ys;
        for (std::size_t j = 0; j < W; ++j) {
          xs[j] = facts[j].xs;
          ys[j] = facts[j].ys;
        }
        for (std::size_t i0 = r0; i0 < r1; i0 += kRows) {
          const std::size_t i1 = std::min(r1, i0 + kRows);
          for (std::size_t j = 0; j < W; ++j) {
            const T* bj = b.data() + cols[j] * n;
            for (std::size_t i = i0; i < i1; ++i) bt[(i - i0) * W + j] = bj[i];
          }
          isa::loop_by_avx512<plain_group_rows<T, W>>(bt.data(), ax.data(), abs_ax.data(), scales.sums.data(),
                                                    scales.sums_eq.data(), xs.data(), ys.data(), c, i0, i1, &l);
        }
        for (std::size_t j = 0; j < W; ++j) put(piece * g + j, lanes_part(l, j, j + 1), more);
        return;
      }
    }
    for (std::size_t j = 0; j < g; ++j) {
      const MeasureFacts& f = facts[j];
      const T* bj = b.data() + cols[j] * n;
      MeasurePart q = empty_part();
      if (f.plain) {
        // The common case without branches: a row's ratio goes to omega_1
        // or omega_2 (a denominator not above 0 counts in neither). The
        // products of several columns are interleaved (row i of column j at
        // i g + j).
        const double* sums = scales.sums.data();
        const double* sums_eq = scales.sums_eq.data();
        bool finite = true;
        double w1 = 0.0, w2 = 0.0, r_max = 0.0, top = 0.0, b_max = 0.0;
        for (std::size_t i = r0; i < r1; ++i) {
          const T bv = bj[i];
          const T ri = bv - axp[i * s + j];
          const double aa = aap[i * s + j];
          finite = finite & is_finite(ri);
          const double mr = quick_modulus(ri);
          r_max = mr > r_max ? mr : r_max;
          top = aa > top ? aa : top;
          const double bi = quick_modulus(bv);
          b_max = bi > b_max ? bi : b_max;
          const double d1 = bi + aa;
          const double row = std::min(sums[i] * f.xs, sums_eq[i] * f.ys);
          const bool one = d1 > c * (row + bi) || !(row <= big);
          const double den = one ? d1 : aa + row;
          const double ratio = den > 0.0 ? mr / den : 0.0;
          const double q1 = one ? ratio : 0.0, q2 = one ? 0.0 : ratio;
          w1 = q1 > w1 ? q1 : w1;
          w2 = q2 > w2 ? q2 : w2;
        }
        put(piece * g + j, {w1, w2, r_max, top, b_max, finite}, more);
        continue;
      }
      for (std::size_t i = r0; i < r1; ++i) {
        const T bv = bj[i];
        const T ri = bv - axp[i * s + j];
        const double aa = aap[i * s + j];
        q.finite = q.finite && is_finite(ri);
        const double mr = quick_modulus(ri);
        if (mr > q.r_max) q.r_max = mr;
        if (aa > q.top) q.top = aa;
        const double bi = quick_modulus(bv);
        if (bi > q.b_max) q.b_max = bi;
        const double d1 = bi + aa;
        const double row = f.plain ? std::min(scales.sums[i] * f.xs, scales.sums_eq[i] * f.ys)
                                   : std::min(scaled_product(scales.sums[i], f.x_max, 0),
                                              f.y_max.times(scales.sums_eq[i], 0));
        const double w = d1 > c * (row + bi) || !(row <= big) ? d1 : -(aa + row);
        if (w > 0.0) {
          const double r = mr / w;
          if (r > q.w1) q.w1 = r;
        } else if (w < 0.0) {
          const double r = mr / -w;
          if (r > q.w2) q.w2 = r;
        }
      }
      put(piece * g + j, q, more);
    }
  }

  void put(std::size_t at, const MeasurePart& q, bool more) const {
    if (more)
      parts[at] = merged(parts[at], q);
    else
      parts[at] = q;
  }

  // Each column's figures from its pieces' parts; a column the plain form
  // does not suit (see form_residual and products_may_underflow) measured
  // as measure_both measures it.
  void finish(std::size_t pieces, std::span<Measures> out) const {
    const std::size_t g = this->g(), n = this->n();
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < g; ++j) {
      const MeasureFacts& f = facts[j];
      const std::span<const T> bj = b.subspan(cols[j] * n, n), xj = x.subspan(cols[j] * n, n);
      Measures& m = out[cols[j]];
      if (!f.finite) {
        m = {inf, inf};
        continue;
      }
      const int low = exponent_of_least(f.low);
      if (low != std::numeric_limits<int>::max() && scales.entry_min != std::numeric_limits<int>::max() &&
          static_cast<long>(low) + scales.entry_min < residual_bottom<T>()) {
        m = measures_by_rows<T>(op, bj, xj, scales);
        continue;
      }
      MeasurePart q = empty_part();
      for (std::size_t p = 0; p < pieces; ++p) q = merged(q, parts[p * g + j]);
      const double top = std::max(q.b_max, q.top);
      const bool fine = !(q.b_max <= std::numeric_limits<double>::max()) ||
                        (q.finite && top <= std::numeric_limits<double>::max() &&
                         !(top > 0.0 && top < std::ldexp(1.0, residual_bottom<T>())));
      m = fine ? Measures{q.w1 + q.w2, normwise_ratio(q.r_max, scales.sums_max, f.x_max, q.b_max, 0)}
               : measure_scaled<T>(op, bj, xj, scales);
    }
  }

  // The whole group on the calling thread, the products reading the columns
  // in place and each range of rows measured as it completes, while in cache
  // (ax and abs_ax hold zeros on entry and are left so).
  void run_ready(std::span<Measures> out) const {
    const std::size_t n = this->n(), g = this->g();
    const std::size_t pieces = (n + kMeasureRows - 1) / kMeasureRows;
    for (std::size_t p = 0; p < pieces; ++p) pack(p, p * kMeasureRows, std::min(n, (p + 1) * kMeasureRows), true);
    gather_facts(pieces);
    for (std::size_t j = 0; j < g; ++j) parts[j] = empty_part();
    std::array<const T*, kMeasureGroup> in;
    for (std::size_t j = 0; j < g; ++j) in[j] = x.data() + cols[j] * n;
    auto take = [&](std::size_t r0, std::size_t r1) {
      rows(0, r0, r1, true);
      if (paired) {
        std::fill(abs_ax.begin() + 2 * r0, abs_ax.begin() + 2 * r1, 0.0);
        return;
      }
      std::fill(ax.begin() + r0 * g, ax.begin() + r1 * g, zero<T>());
      std::fill(abs_ax.begin() + r0 * g, abs_ax.begin() + r1 * g, 0.0);
    };
    using Take = decltype(take);
    const RowsReady ready{&take, [](void* o, std::size_t r0, std::size_t r1) { (*static_cast<Take*>(o))(r0, r1); }};
    if (paired)
      op.apply_both_ready_paired(in[0], scales, abs_ax, ready);
    else
      op.apply_both_ready(std::span<const T* const>(in.data(), g),
                          is_complex_v<T> ? std::span<const double>(xm) : std::span<const double>(), scales, ax,
                          abs_ax, ready);
    finish(1, out);
  }

  // The whole group: on the calling thread, or with its pieces of rows
  // spread over the threads of the current pool (`spread`).
  void run(bool spread, std::span<Measures> out) const {
    const std::size_t n = this->n(), g = this->g();
    const std::size_t pieces = (n + kMeasureRows - 1) / kMeasureRows;
    const auto range = [&](std::size_t p) {
      return std::pair<std::size_t, std::size_t>{p * kMeasureRows, std::min(n, (p + 1) * kMeasureRows)};
    };
    const auto each = [&](auto&& f) {
      if (spread && pieces > 1)
        parallel::for_each(pieces, 1, f);
      else
        for (std::size_t p = 0; p < pieces; ++p) f(p);
    };
    each([&](std::size_t p) {
      const auto [r0, r1] = range(p);
      pack(p, r0, r1, false);
    });
    gather_facts(pieces);
    const std::span<const T> xin = g == 1 ? x.subspan(cols[0] * n, n) : std::span<const T>(xs);
    if (op.rows_apart()) {
      each([&](std::size_t p) {
        const auto [r0, r1] = range(p);
        op.apply_both_group(xin, xm, g, r0, r1, ax, abs_ax);
        rows(p, r0, r1);
      });
    } else {
      if (spread && g == 1)
        op.apply_both_spread(xin, xm, ranges, scales.first_col, ax, abs_ax, *spread_work);
      else
        op.apply_both_group(xin, xm, g, 0, n, ax, abs_ax);
      each([&](std::size_t p) {
        const auto [r0, r1] = range(p);
        rows(p, r0, r1);
      });
    }
    finish(pieces, out);
  }
};

template <class V>
void at_least(V& v, std::size_t len) {
  if (v.size() < len) v.resize(len);
}
}  // namespace

template <Scalar T>
void measure_block(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x, std::size_t k,
                   const RowScales& scales, const Vec<bool>* only, std::span<Measures> out, MeasureWork<T>& work,
                   Threads threads) {
  const std::size_t n = op.dim();
  require(b.size() >= n * k && x.size() >= n * k && out.size() >= k && (only == nullptr || only->size() >= k) &&
              scales.sums.size() == n && scales.col_exp.size() == n,
          "measure_block: vectors shorter than the block");
  work.cols.clear();
  for (std::size_t j = 0; j < k; ++j)
    if (only == nullptr || (*only)[j]) work.cols.push_back(j);
  const std::size_t m = work.cols.size();
  if (m == 0) return;
  if (n == 0) {
    for (const std::size_t j : work.cols) out[j] = {0.0, 0.0};
    return;
  }
  const std::size_t workers = settings::resolve(threads, [](std::size_t c) { return c; });
  const bool parallel = workers >= 2 && op.stored() * m >= kMeasureParallelWork;
  // Several threads share the rows where they can; else each takes a group
  // of columns (as many groups as threads), every group one pass.
  const bool by_columns = parallel && !op.rows_apart() && m > 1;
  const std::size_t g = by_columns ? std::min(kMeasureGroup, (m + workers - 1) / workers) : std::min(kMeasureGroup, m);
  const std::size_t groups = (m + g - 1) / g;
  const std::size_t pieces = (n + kMeasureRows - 1) / kMeasureRows;
  // The ready pass wherever a group runs on one thread; its scratch must
  // hold zeros, which it leaves. It reads real columns in place: no copy, no
  // moduli kept.
  const bool ready = op.has_ready_pass(scales) && (by_columns || !parallel);
  const bool copies = !ready && m > 1, moduli = !ready || is_complex_v<T>;
  // Groups of one column of doubles keep their two products side by side
  // (in abs_ax, 2 n a column; m is then at most the threads).
  const bool paired = std::is_same_v<T, double> && ready && g == 1;
  at_least(work.x, copies ? n * m : 0);
  at_least(work.ax, paired ? 0 : n * m);
  at_least(work.xm, moduli ? n * m : 0);
  at_least(work.abs_ax, (paired ? 2 : 1) * n * m);
  at_least(work.parts, pieces * m);
  at_least(work.facts, m * (pieces + 1));
  const auto group = [&](std::size_t i) {
    const std::size_t j0 = i * g, len = std::min(g, m - j0);
    const std::size_t base = j0 * n;
    return MeasureGroup<T>{op,
                           b,
                           x,
                           std::span<const std::size_t>(work.cols).subspan(j0, len),
                           scales,
                           copies ? std::span<T>(work.x).subspan(base, n * len) : std::span<T>(),
                           paired ? std::span<T>() : std::span<T>(work.ax).subspan(base, n * len),
                           moduli ? std::span<double>(work.xm).subspan(base, n * len) : std::span<double>(),
                           paired ? std::span<double>(work.abs_ax).subspan(2 * base, 2 * n)
                                  : std::span<double>(work.abs_ax).subspan(base, n * len),
                           std::span<MeasurePart>(work.parts).subspan(j0 * pieces, pieces * len),
                           std::span<MeasureFacts>(work.facts).subspan(j0 * (pieces + 1), (pieces + 1) * len),
                           paired,
                           &work.spread,
                           workers};
  };
  if (ready && !work.clean) {
    std::fill(work.ax.begin(), work.ax.end(), zero<T>());
    std::fill(work.abs_ax.begin(), work.abs_ax.end(), 0.0);
  }
  work.clean = false;
  const auto run = [&](std::size_t i, bool spread) {
    if (ready)
      group(i).run_ready(out);
    else
      group(i).run(spread, out);
  };
  const auto body = [&] {
    if (by_columns)
      parallel::for_each(groups, 1, [&](std::size_t i) { run(i, false); });
    else
      for (std::size_t i = 0; i < groups; ++i) run(i, parallel);
  };
  if (parallel)
    settings::run(threads, 0, body);
  else
    body();
  work.clean = ready;
}

template <Scalar T>
Measures measure_both(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                      const RowScales* scales) {
  RowScales own;
  scales = &scales_or_own(op, scales, own);
  const std::size_t n = op.dim();
  require(b.size() >= n && x.size() >= n, "measure_both: vectors shorter than n");
  Measures m{0.0, 0.0};
  MeasureWork<T> work;
  measure_block<T>(op, b.first(n), x.first(n), 1, *scales, nullptr, std::span<Measures>(&m, 1), work);
  return m;
}

namespace {

// measure_normwise's scans, in lanes (see detail::kScanLanes), run as the
// measure's passes (measure_loop).

// Of x: its largest modulus, its smallest nonzero part and whether every
// entry is finite.
struct NormwiseScan {
  double x_max, low;
  bool finite;
};
template <Scalar T>
[[gnu::always_inline]] inline void normwise_x_lanes(const T* x, std::size_t n, NormwiseScan* out) {
  constexpr std::size_t L = refine::detail::kScanLanes;
  constexpr double big = std::numeric_limits<double>::max();
  std::array<double, L> mx{}, lw;
  std::array<std::int64_t, L> bad{};
  lw.fill(std::numeric_limits<double>::infinity());
  const auto take = [&](std::size_t j, std::size_t i) {
    const double m = quick_modulus(x[i]), pm = part_magnitude(x[i]);
    bad[j] |= static_cast<std::int64_t>(!(m <= big));
    mx[j] = m > mx[j] ? m : mx[j];
    lw[j] = pick((pm > 0.0) & (pm < lw[j]), pm, lw[j]);
  };
  refine::detail::in_lanes<L>(0, n, take);
  NormwiseScan f{0.0, std::numeric_limits<double>::infinity(), true};
  for (std::size_t j = 0; j < L; ++j) {
    f.x_max = mx[j] > f.x_max ? mx[j] : f.x_max;
    f.low = lw[j] < f.low ? lw[j] : f.low;
    f.finite = f.finite && bad[j] == 0;
  }
  *out = f;
}

// Of the residual b - A x (ax holding A x): the largest modulus of it, of b
// and of A x, and whether every entry of it is finite.
struct NormwiseResidual {
  double r_max, b_max, ax_max;
  bool finite;
};
template <Scalar T>
[[gnu::always_inline]] inline void normwise_residual_lanes(const T* b, const T* ax, std::size_t n,
                                                           NormwiseResidual* out) {
  constexpr std::size_t L = refine::detail::kScanLanes;
  std::array<double, L> rm{}, bm{}, am{};
  std::array<std::int64_t, L> bad{};
  const auto take = [&](std::size_t j, std::size_t i) {
    const T r = b[i] - ax[i];
    bad[j] |= static_cast<std::int64_t>(!is_finite(r));
    const double mr = quick_modulus(r), mb = quick_modulus(b[i]), ma = quick_modulus(ax[i]);
    rm[j] = mr > rm[j] ? mr : rm[j];
    bm[j] = mb > bm[j] ? mb : bm[j];
    am[j] = ma > am[j] ? ma : am[j];
  };
  refine::detail::in_lanes<L>(0, n, take);
  NormwiseResidual f{0.0, 0.0, 0.0, true};
  for (std::size_t j = 0; j < L; ++j) {
    f.r_max = rm[j] > f.r_max ? rm[j] : f.r_max;
    f.b_max = bm[j] > f.b_max ? bm[j] : f.b_max;
    f.ax_max = am[j] > f.ax_max ? am[j] : f.ax_max;
    f.finite = f.finite && bad[j] == 0;
  }
  *out = f;
}

}  // namespace

template <Scalar T>
double measure_normwise(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                        const RowScales& scales, Vec<T>& ax, Threads threads) {
  const std::size_t n = op.dim();
  require(b.size() >= n && x.size() >= n && scales.sums.size() == n, "measure_normwise: vectors shorter than n");
  constexpr double big = std::numeric_limits<double>::max();
  const auto whole = [&] {
    Measures m{0.0, 0.0};
    MeasureWork<T> work;
    measure_block<T>(op, b.first(n), x.first(n), 1, scales, nullptr, std::span<Measures>(&m, 1), work, threads);
    return m.normwise;
  };
  if (n == 0) return 0.0;
  // An operator whose rows split among threads has its products spread
  // there by the whole measure, where that pays; the one product below
  // runs on the calling thread.
  if (op.rows_apart() && op.stored() >= kMeasureParallelWork &&
      settings::resolve(threads, [](std::size_t c) { return c; }) >= 2)
    return whole();
  // What measure_block reads of x before its products: its largest modulus,
  // whether it is finite, and its smallest part (products that may fall
  // below the range are measured row by row there).
  NormwiseScan xs;
  measure_loop<T, normwise_x_lanes<T>>(x.data(), n, &xs);
  const double x_max = xs.x_max, low = xs.low;
  const int least = exponent_of_least(low);
  if (!xs.finite ||
      (least != std::numeric_limits<int>::max() && scales.entry_min != std::numeric_limits<int>::max() &&
       static_cast<long>(least) + scales.entry_min < residual_bottom<T>()) ||
      !(scales.sums_max * x_max <= big / 4))
    return whole();
  // |A| |x| then stays below the top of the range (its rows are at most
  // sums_max x_max, give or take their rounding).
  if (ax.size() < n) ax.resize(n);
  op.apply(x.first(n), std::span<T>(ax).first(n));
  NormwiseResidual rs;
  measure_loop<T, normwise_residual_lanes<T>>(b.data(), ax.data(), n, &rs);
  const bool finite = rs.finite;
  const double r_max = rs.r_max, b_max = rs.b_max, ax_max = rs.ax_max;
  // (|A| |x|)_i is at least |(A x)_i| but for rounding, so where b or A x
  // reaches twice the bottom of the residual's range, so does the larger of
  // b and |A| |x|: the plain form.
  if (!finite || !(b_max <= big) || std::max(b_max, ax_max) < std::ldexp(1.0, residual_bottom<T>() + 1))
    return whole();
  return normwise_ratio(r_max, scales.sums_max, x_max, b_max, 0);
}

template <Scalar T>
double measure_sparse(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                      const RowScales* scales) {
  return measure_both(op, b, x, scales).sparse;
}

namespace {
// measure_beside_underflow with the residual taken row by row: the rounding
// of x's entries below the normal range to T's spacing h is taken off each
// row as h ||A_i|| (a bound of (|A| h)_i).
template <Scalar T>
double beside_underflow_by_rows(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                                const RowScales& scales) {
  using R = RealOf<T>;
  const std::size_t n = op.dim();
  bool low = false;
  for (const T& v : x)
    for (const R p : {real(v), imag(v)}) low = low || std::fabs(p) < std::numeric_limits<R>::min();
  const double h = low ? static_cast<double>(std::numeric_limits<R>::denorm_min()) : 0.0;
  const RowResidual<T> res = residual_rows_of(op, b, x);
  const Vec<double> w = sparse_weights_by_rows<T>(b, x, scales, res);
  return sparse_ratio(n, w, [&](std::size_t i) {
    return std::max(0.0, quick_modulus(res.r[i]) - scaled_product(scales.sums[i], h, -res.exp[i]));
  });
}
}  // namespace

template <Scalar T>
double measure_beside_underflow(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x) {
  using R = RealOf<T>;
  if (!all_finite(x)) return std::numeric_limits<double>::infinity();
  const RowScales scales = row_scales(op);
  if (products_may_underflow<T>(scales, x)) return beside_underflow_by_rows<T>(op, b, x, scales);
  Residual<T> res;
  detail::form_residual(op, b, x, max_modulus(b), true, 0.0, res);
  // The spacing at the residual's scale; none where the residual was scaled down.
  const R low = std::numeric_limits<R>::min();
  const R spacing = res.shift >= 0 ? std::min(std::ldexp(std::numeric_limits<R>::denorm_min(), res.shift),
                                               std::numeric_limits<R>::max())
                                    : R(0);
  const auto part = [&](R p) { return std::fabs(p) < low ? spacing : R(0); };
  Vec<T> h(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) h[i] = make_scalar<T>(part(real(x[i])), part(imag(x[i])));
  Vec<double> abs_h(op.dim());
  op.apply_abs(h, abs_h);
  // Each row's residual beyond what those entries' rounding can make.
  const Vec<double> w = sparse_denominators<T>(b, x, scales, res);
  return sparse_ratio(res.r.size(), w, [&](std::size_t i) { return std::max(0.0, quick_modulus(res.r[i]) - abs_h[i]); });
}

namespace detail {

template <Scalar T>
Result<RefineReport> refine_in_place(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                     const RefineSettings& settings, CorrectionRef<T> correction) {
  const bool sparse = settings.sparse;
  const bool componentwise = settings.componentwise && !sparse;
  const bool normwise = !componentwise && !sparse;

  // The row scales of A: the sparse measure's, and the normwise measure's
  // matrix norm (the largest row sum).
  RowScales own;
  const RowScales* scales = settings.scales;
  if (scales == nullptr && (!componentwise || settings.measure_first)) {
    own = row_scales(op);
    scales = &own;
  }
  const double anorm = normwise ? scales->sums_max : 0.0;
  const double bnorm = max_modulus(b);
  Vec<double> w;
  const auto sparse_measure = [&](std::span<const T> xs, const Residual<T>& res) {
    w.resize(res.r.size());
    sparse_weights<T>(b, res.abs_ax, *scales, xs, res.shift, w);
    return sparse_backward_error<T>(res.r, w);
  };

  // The residual of each iterate, scaled where it would leave the range
  // (then the correction solved from it is scaled back).
  Residual<T> res;
  // The best iterate so far (at first x as given): x itself while x has not
  // moved from it, else a copy made just before x moves, so that a solve
  // that takes no step copies nothing.
  Vec<T> best_x;
  bool best_is_x = true;
  double best = std::numeric_limits<double>::infinity();
  double previous = std::numeric_limits<double>::infinity();
  double first = std::numeric_limits<double>::quiet_NaN();
  double first_normwise = std::numeric_limits<double>::quiet_NaN();
  std::size_t k = 0;       // corrections applied
  std::size_t solves = 0;  // their solves (a correction by bands takes one a band)

  for (;;) {
    // The componentwise error reads |A| |x| as well, made in the same pass
    // (unread when x is not finite).
    const std::span<const T> xs(x.data(), x.size());
    const bool with_abs = !normwise || (k == 0 && settings.measure_first);
    detail::form_residual(op, b, xs, bnorm, with_abs, anorm, res);
    const int shift = res.shift;

    const bool finite = all_finite(xs);
    double berr = std::numeric_limits<double>::infinity();
    // Rows far apart in scale are measured row by row, and the checks'
    // refinement corrects them band by band.
    std::optional<RowResidual<T>> rows;
    std::optional<Measures> by_rows;
    if (finite && (sparse || (k == 0 && settings.measure_first)) && products_may_underflow<T>(*scales, xs)) {
      rows = residual_rows_of(op, b, xs);
      by_rows = measures_by_rows<T>(op, b, xs, *scales, &*rows);
    }
    if (finite) {
      if (sparse) {
        berr = by_rows ? by_rows->sparse : sparse_measure(xs, res);
      } else if (componentwise) {
        berr = componentwise_backward_error<T>(res.r, b, res.abs_ax, shift);
      } else {
        berr = normwise_ratio(max_modulus(std::span<const T>(res.r)), anorm, max_modulus(xs), bnorm, shift);
      }
    }
    if (k == 0 && settings.measure_first) {
      if (!finite) {
        first = first_normwise = std::numeric_limits<double>::infinity();
      } else if (by_rows) {
        first = by_rows->sparse;
        first_normwise = by_rows->normwise;
      } else {
        first = sparse ? berr : sparse_measure(xs, res);
        first_normwise =
            normwise_ratio(max_modulus(std::span<const T>(res.r)), scales->sums_max, max_modulus(xs), bnorm, shift);
      }
    }

    if (berr < best) {
      best = berr;
      best_is_x = true;
    }
    if (k == settings.max_steps || (finite && berr <= settings.target)) break;
    if (k > 0 && settings.stall > 0.0 && !(berr <= settings.stall * previous)) break;
    previous = berr;

    if (rows && sparse) {
      if (best_is_x) {
        best_x.assign(x.begin(), x.end());
        best_is_x = false;
      }
      Result<std::size_t> done = correct_by_bands<T>(*rows, x, correction);
      if (!done) return fail(std::move(done.error()));
      solves += *done;
      ++k;
      continue;
    }
    // The correction solved from r brought into the comfortable range.
    const int comfort = comfort_shift(std::span<const T>(res.r));
    if (comfort != 0)
      for (T& v : res.r) v = times_pow2(v, comfort);
    Result<Vec<T>> d = correction(std::span<const T>(res.r));
    if (!d) return fail(std::move(d.error()));
    if (best_is_x) {
      best_x.assign(x.begin(), x.end());
      best_is_x = false;
    }
    const std::size_t len = std::min(d->size(), x.size());
    const int back = -(shift + comfort);
    if (back == 0)
      for (std::size_t i = 0; i < len; ++i) x[i] = x[i] + (*d)[i];
    else
      for (std::size_t i = 0; i < len; ++i) x[i] = x[i] + times_pow2((*d)[i], back);
    ++solves;
    ++k;
  }

  if (!best_is_x) std::copy(best_x.begin(), best_x.end(), x.begin());
  RefineReport report;
  report.steps = solves;
  report.backward_error = best;
  report.reached = best <= settings.target && all_finite(std::span<const T>(x.data(), x.size()));
  report.first_backward_error = first;
  report.first_normwise = first_normwise;
  return report;
}


// Where one column of refine_block stands.
struct BlockColumn {
  double best = std::numeric_limits<double>::infinity();
  double previous = std::numeric_limits<double>::infinity();
  double b_max = 0.0;
  std::size_t k = 0;  // corrections applied
  bool live = true, best_is_x = true;
};

template <Scalar T>
Result<Vec<RefineReport>> refine_block(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                       std::span<const std::size_t> columns, const RefineSettings& settings,
                                       BlockCorrectionRef<T> correction, Spend& spend) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = op.dim();
  const std::size_t m = columns.size();
  RowScales own;
  const RowScales* scales = &scales_or_own(op, settings.scales, own);
  Vec<BlockColumn> state(m);
  for (std::size_t s = 0; s < m; ++s) state[s].b_max = max_modulus(b.subspan(columns[s] * n, n));
  Vec<RefineReport> reports(m);
  // The best iterate of each column, copied just before its x first moves.
  Vec<T> best_x;
  Residual<T> res;
  Vec<T> block;               // the residuals of this step's columns, one after another
  Vec<std::size_t> in_block;  // their places in `columns`
  Vec<int> back;              // the power of two that brings each correction back
  numeric::krylov::detail::CancelPoll poll(spend.cancel);
  const auto restore = [&] {
    for (std::size_t s = 0; s < m; ++s)
      if (!state[s].best_is_x)
        std::copy_n(best_x.begin() + static_cast<std::ptrdiff_t>(s * n), n,
                    x.begin() + static_cast<std::ptrdiff_t>(columns[s] * n));
  };
  const auto keep_best = [&](std::size_t s, std::span<const T> xj) {
    if (!state[s].best_is_x) return;
    if (best_x.empty()) best_x.resize(m * n);
    std::copy(xj.begin(), xj.end(), best_x.begin() + static_cast<std::ptrdiff_t>(s * n));
    state[s].best_is_x = false;
  };
  auto one = [&](std::span<const T> r) { return correction(r, 1); };

  for (;;) {
    block.clear();
    in_block.clear();
    back.clear();
    bool any = false;
    for (std::size_t s = 0; s < m; ++s) {
      BlockColumn& c = state[s];
      if (!c.live) continue;
      const std::span<const T> bj = b.subspan(columns[s] * n, n);
      const std::span<T> xj = x.subspan(columns[s] * n, n);
      const std::span<const T> xs(xj);
      detail::form_residual(op, bj, xs, c.b_max, true, 0.0, res);
      const IterateFacts facts = iterate_facts<T>(xs, scales->col_exp);
      const bool finite = facts.finite;
      double berr = inf;
      // Rows far apart in scale are measured row by row and corrected band
      // by band, on their own.
      std::optional<RowResidual<T>> rows;
      if (finite && products_may_underflow_at<T>(*scales, facts.low)) {
        rows = residual_rows_of(op, bj, xs);
        berr = measures_by_rows<T>(op, bj, xs, *scales, &*rows).sparse;
      } else if (finite) {
        berr = sparse_error<T>(std::span<const T>(res.r), bj, res.abs_ax, *scales, facts, res.shift);
      }
      if (berr < c.best) {
        c.best = berr;
        c.best_is_x = true;
      }
      const bool stalled = c.k > 0 && settings.stall > 0.0 && !(berr <= settings.stall * c.previous);
      if (c.k == settings.max_steps || (finite && berr <= settings.target) || stalled || spend.exhausted()) {
        c.live = false;
        continue;
      }
      c.previous = berr;
      keep_best(s, xs);
      if (rows) {
        if (poll.stop()) {
          restore();
          return fail(TovikError::iteration_interrupted());
        }
        Result<std::size_t> done = correct_by_bands<T>(*rows, xj, CorrectionRef<T>(one));
        if (!done) {
          restore();
          return fail(std::move(done.error()));
        }
        spend.refinement += *done;
        reports[s].steps += *done;
        ++c.k;
        any = true;
        continue;
      }
      // The correction solved from r brought into the comfortable range.
      const int comfort = comfort_shift(std::span<const T>(res.r));
      if (comfort != 0)
        for (T& v : res.r) v = times_pow2(v, comfort);
      block.insert(block.end(), res.r.begin(), res.r.end());
      in_block.push_back(s);
      back.push_back(-(res.shift + comfort));
    }
    if (in_block.empty()) {
      if (any) continue;
      break;
    }
    // A block wider than the budget left corrects the columns it reaches.
    if (in_block.size() > spend.left()) {
      for (std::size_t t = spend.left(); t < in_block.size(); ++t) state[in_block[t]].live = false;
      in_block.resize(spend.left());
      block.resize(in_block.size() * n);
      if (in_block.empty()) break;
    }
    if (poll.stop()) {
      restore();
      return fail(TovikError::iteration_interrupted());
    }
    Result<Vec<T>> d = correction(std::span<const T>(block), in_block.size());
    if (!d) {
      restore();
      return fail(std::move(d.error()));
    }
    if (d->size() != block.size()) internal_failure("refine_block: a correction of another length than the residuals");
    spend.refinement += in_block.size();
    for (std::size_t t = 0; t < in_block.size(); ++t) {
      const std::size_t s = in_block[t];
      T* xj = x.data() + columns[s] * n;
      const T* dj = d->data() + t * n;
      if (back[t] == 0)
        for (std::size_t i = 0; i < n; ++i) xj[i] = xj[i] + dj[i];
      else
        for (std::size_t i = 0; i < n; ++i) xj[i] = xj[i] + times_pow2(dj[i], back[t]);
      ++reports[s].steps;
      ++state[s].k;
    }
  }
  restore();
  for (std::size_t s = 0; s < m; ++s) {
    reports[s].backward_error = state[s].best;
    reports[s].reached = state[s].best <= settings.target &&
                         all_finite(std::span<const T>(x.subspan(columns[s] * n, n)));
  }
  return reports;
}

}  // namespace detail

#define TOVIK_INSTANTIATE(T)                                                                                           \
  template class GeneralRefineOperator<T>;                                                                             \
  template class TransposeRefineOperator<T>;                                                                           \
  template class SymmetricRefineOperator<T>;                                                                           \
  template Result<RefineReport> detail::refine_in_place<T>(const RefineOperator<T>&, std::span<const T>, std::span<T>, \
                                                           const RefineSettings&, CorrectionRef<T>);               \
  template Result<Vec<RefineReport>> detail::refine_block<T>(const RefineOperator<T>&, std::span<const T>,             \
                                                             std::span<T>, std::span<const std::size_t>,               \
                                                             const RefineSettings&, BlockCorrectionRef<T>, Spend&);    \
  template void detail::form_residual<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>, double,     \
                                         bool, double, Residual<T>&);                                                  \
  template double measure_componentwise<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>);          \
  template RowScales row_scales<T>(const RefineOperator<T>&, bool);                                                    \
  template bool products_may_underflow<T>(const RowScales&, std::span<const T>);                                      \
  template Measures measures_by_rows<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,              \
                                        const RowScales&, const RowResidual<T>*);                                      \
  template double measure_sparse<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,                  \
                                    const RowScales*);                                                                 \
  template Measures measure_both<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,                  \
                                    const RowScales*);                                                                 \
  template void measure_block<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>, std::size_t,      \
                                 const RowScales&, const Vec<bool>*, std::span<Measures>, MeasureWork<T>&, Threads);   \
  template double measure_normwise<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,            \
                                      const RowScales&, Vec<T>&, Threads);                                             \
  template double measure_beside_underflow<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::refine
