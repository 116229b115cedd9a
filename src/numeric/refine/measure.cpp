#include "numeric/refine/measure.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>

#include "isa.hpp"
#include "numeric/refine/measure_detail.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::refine {

using namespace measure_detail;

namespace {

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
MeasurePart empty_part() { return {0.0, 0.0, 0.0, 0.0, 0.0, true}; }
// The parts of two sets of rows as one (maxima: in any order, the same).
MeasurePart merged(const MeasurePart& q, const MeasurePart& e) {
  return {std::max(q.w1, e.w1),   std::max(q.w2, e.w2),       std::max(q.r_max, e.r_max),
          std::max(q.top, e.top), std::max(q.b_max, e.b_max), q.finite && e.finite};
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
[[gnu::always_inline]] inline void plain_group_rows(const T* b, const T* ax, const double* abs_ax, const double* sums,
                                                    const double* sums_eq, const double* xs, const double* ys, double c,
                                                    std::size_t r0, std::size_t r1, PlainLanes<W>* lanes) {
  PlainLanes<W> l = *lanes;
  for (std::size_t i = r0; i < r1; ++i)
#pragma GCC ivdep
    for (std::size_t j = 0; j < W; ++j)
      plain_row<T, W>(l, j, b[(i - r0) * W + j], ax[i * W + j], abs_ax[i * W + j], sums[i], sums_eq[i], xs[j], ys[j],
                      c);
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
[[gnu::always_inline]] inline void plain_column_rows(const T* b, const T* ax, const double* abs_ax, const double* sums,
                                                     const double* sums_eq, double xs, double ys, double c,
                                                     std::size_t r0, std::size_t r1, PlainLanes<W>* lanes) {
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

}  // namespace

namespace detail {

template <Scalar T>
void form_residual(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x, double b_max, bool with_abs,
                   double anorm, Residual<T>& out, const SharpRows* sharp) {
  const std::size_t n = op.dim();
  const std::size_t m = std::min(n, b.size());
  out.ax.resize(n);
  out.r.resize(m);
  if (with_abs) out.abs_ax.resize(n);
  SharpRows own;
  if (sharp == nullptr && !sharp_everywhere<T>()) own = sharp_rows(op);
  if (sharp == nullptr) sharp = &own;
  const auto form = [&](std::span<const T> v, int shift) {
    if (with_abs)
      op.apply_both(v, out.ax, out.abs_ax);
    else
      op.apply(v, out.ax);
    sharpen<T>(op, *sharp, v, out.ax, out.sharp);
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
  fine =
      fine && top <= std::numeric_limits<double>::max() && !(top > 0.0 && top < std::ldexp(1.0, residual_bottom<T>()));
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
  s.sharp = sharp_rows(op);
  return s;
}

template <Scalar T>
bool products_may_underflow(const RowScales& scales, std::span<const T> x) {
  return products_may_underflow_at<T>(scales, exponent_of_least<T>(x));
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
  detail::form_residual(op, b, x, b_max, true, 0.0, res, &scales.sharp);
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
  std::span<MeasurePart> parts;   // piece p, column j at p g + j
  std::span<MeasureFacts> facts;  // piece p, column j at p g + j, then the columns' at the front
  // One column of doubles whose products the ready pass puts side by side
  // in abs_ax (apply_both_ready_paired; ax unused).
  bool paired = false;
  // Where run() spreads a single column's products over the threads
  // (apply_both_spread): its scratch, and the ranges of columns.
  SpreadWork<T>* spread_work;
  std::size_t ranges;
  // The columns' sharp sums (sharp_count of them a column, column j's at j
  // times that), made before the products, and their scratch.
  std::span<T> sharp;
  SharpWork<T>* sharp_work;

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

  // The sharp sums of the columns, into `sharp`: for the single types one
  // pass in double for the group.
  void sharp_pass() const {
    const std::size_t n = this->n(), g = this->g(), count = sharp_count(op, scales.sharp);
    if (count == 0) return;
    if constexpr (sharp_everywhere<T>()) {
      if (g > 1) {
        SharpWork<T>& w = *sharp_work;
        w.x.resize(n * g);
        w.ax.resize(n * g);
        for (std::size_t j = 0; j < g; ++j) {
          const T* xj = x.data() + cols[j] * n;
          for (std::size_t c = 0; c < n; ++c) w.x[c * g + j] = to_wide(xj[c]);
        }
        op.apply_wide_group(w.x, g, w.ax);
        for (std::size_t j = 0; j < g; ++j)
          for (std::size_t i = 0; i < n; ++i) sharp[j * count + i] = from_wide<T>(w.ax[i * g + j]);
        return;
      }
    }
    for (std::size_t j = 0; j < g; ++j)
      sharp_sums<T>(op, scales.sharp, x.subspan(cols[j] * n, n), sharp.subspan(j * count, count), *sharp_work);
  }
  // The products of rows [r0, r1) with their sharp sums in place of the
  // plain ones, before the rows are measured.
  void sharpen_rows(std::size_t r0, std::size_t r1) const {
    const std::size_t g = this->g(), s = stride(), count = sharp_count(op, scales.sharp);
    if (count == 0) return;
    T* axp = ax.data();
    if constexpr (std::is_same_v<T, double>)
      if (paired) axp = abs_ax.data();
    if constexpr (sharp_everywhere<T>()) {
      for (std::size_t i = r0; i < r1; ++i)
        for (std::size_t j = 0; j < g; ++j) axp[i * s + j] = sharp[j * count + i];
    } else {
      const Vec<std::size_t>& rows = scales.sharp.rows;
      for (std::size_t k = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), r0) - rows.begin());
           k < count && rows[k] < r1; ++k)
        for (std::size_t j = 0; j < g; ++j) axp[rows[k] * s + j] = sharp[j * count + k];
    }
  }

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
              isa::loop_by_avx512<plain_column_rows<T, W>>(bj, xt.data(), at.data(), sums, sums_eq, xs, ys, c, i0, i1,
                                                           &l);
            }
          } else {
            isa::loop_by_avx512<plain_column_rows<T, W>>(bj, axp + r0, aap + r0, sums, sums_eq, xs, ys, c, r0, r1, &l);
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
        const double row =
            f.plain ? std::min(scales.sums[i] * f.xs, scales.sums_eq[i] * f.ys)
                    : std::min(scaled_product(scales.sums[i], f.x_max, 0), f.y_max.times(scales.sums_eq[i], 0));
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
    sharp_pass();
    auto take = [&](std::size_t r0, std::size_t r1) {
      sharpen_rows(r0, r1);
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
                          is_complex_v<T> ? std::span<const double>(xm) : std::span<const double>(), scales, ax, abs_ax,
                          ready);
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
    sharp_pass();
    const std::span<const T> xin = g == 1 ? x.subspan(cols[0] * n, n) : std::span<const T>(xs);
    if (op.rows_apart()) {
      each([&](std::size_t p) {
        const auto [r0, r1] = range(p);
        op.apply_both_group(xin, xm, g, r0, r1, ax, abs_ax);
        sharpen_rows(r0, r1);
        rows(p, r0, r1);
      });
    } else {
      if (spread && g == 1)
        op.apply_both_spread(xin, xm, ranges, scales.first_col, ax, abs_ax, *spread_work);
      else
        op.apply_both_group(xin, xm, g, 0, n, ax, abs_ax);
      each([&](std::size_t p) {
        const auto [r0, r1] = range(p);
        sharpen_rows(r0, r1);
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
  const std::size_t sharp_each = sharp_count(op, scales.sharp);
  at_least(work.sharp, sharp_each * m);
  at_least(work.sharp_work, groups);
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
                           workers,
                           std::span<T>(work.sharp).subspan(j0 * sharp_each, sharp_each * len),
                           &work.sharp_work[i]};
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
  // The products summed sharply: for the single types every row, in place
  // of the plain pass.
  thread_local SharpWork<T> sharp_work;
  if constexpr (!sharp_everywhere<T>()) op.apply(x.first(n), std::span<T>(ax).first(n));
  sharpen<T>(op, scales.sharp, x.first(n), std::span<T>(ax).first(n), sharp_work);
  NormwiseResidual rs;
  measure_loop<T, normwise_residual_lanes<T>>(b.data(), ax.data(), n, &rs);
  const bool finite = rs.finite;
  const double r_max = rs.r_max, b_max = rs.b_max, ax_max = rs.ax_max;
  // (|A| |x|)_i is at least |(A x)_i| but for rounding, so where b or A x
  // reaches twice the bottom of the residual's range, so does the larger of
  // b and |A| |x|: the plain form.
  if (!finite || !(b_max <= big) || std::max(b_max, ax_max) < std::ldexp(1.0, residual_bottom<T>() + 1)) return whole();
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
  detail::form_residual(op, b, x, max_modulus(b), true, 0.0, res, &scales.sharp);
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
  return sparse_ratio(res.r.size(), w,
                      [&](std::size_t i) { return std::max(0.0, quick_modulus(res.r[i]) - abs_h[i]); });
}

#define TOVIK_INSTANTIATE(T)                                                                                         \
  template void detail::form_residual<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>, double,   \
                                         bool, double, Residual<T>&, const SharpRows*);                              \
  template double measure_componentwise<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>);        \
  template RowScales row_scales<T>(const RefineOperator<T>&, bool);                                                  \
  template bool products_may_underflow<T>(const RowScales&, std::span<const T>);                                     \
  template Measures measures_by_rows<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,            \
                                        const RowScales&, const RowResidual<T>*);                                    \
  template double measure_sparse<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,                \
                                    const RowScales*);                                                               \
  template Measures measure_both<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,                \
                                    const RowScales*);                                                               \
  template void measure_block<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>, std::size_t,      \
                                 const RowScales&, const Vec<bool>*, std::span<Measures>, MeasureWork<T>&, Threads); \
  template double measure_normwise<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,              \
                                      const RowScales&, Vec<T>&, Threads);                                           \
  template double measure_beside_underflow<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::refine
