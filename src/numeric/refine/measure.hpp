#pragma once
// The backward error of an iterate of A x = b against the matrix (a
// RefineOperator): the componentwise, normwise and sparse measures, the row
// scales of A they read, the residual formed at a scale that keeps it in
// the range, and the measure of a block of columns in one pass over the
// matrix.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "isa.hpp"
#include "memory.hpp"
#include "numeric/refine/operator.hpp"
#include "numeric/refine/sharp.hpp"
#include "scalar.hpp"
#include "solver_settings.hpp"

namespace tovik::numeric::refine {

// Finite means a finite magnitude: a complex entry whose modulus overflows
// does not count as finite.
template <Scalar T>
bool all_finite(std::span<const T> v) {
  return std::all_of(v.begin(), v.end(), [](const T& e) { return std::isfinite(quick_modulus(e)); });
}

namespace detail {
// Lanes of the scans that keep a largest (or smallest) value: each lane its
// own, merged at the end. A largest value is the same whatever the order of
// the comparisons, so the lanes give the one-lane result, NaN never counted.
inline constexpr std::size_t kScanLanes = 8;

// Rows [r0, r1) a lane each: take(j, i) takes row i into lane j (of L),
// a run of L rows side by side (the compiler's vector lanes), the last rows
// into the first lanes.
template <std::size_t L, class Take>
[[gnu::always_inline]] inline void in_lanes(std::size_t r0, std::size_t r1, Take&& take) {
  std::size_t i0 = r0;
  for (; i0 + L <= r1; i0 += L)
#pragma GCC ivdep
    for (std::size_t j = 0; j < L; ++j) take(j, i0 + j);
  for (std::size_t i = i0; i < r1; ++i) take(i - i0, i);
}

// max_modulus in lanes, into *out.
template <Scalar T>
[[gnu::always_inline]] inline void max_modulus_lanes(const T* v, std::size_t n, double* out) {
  std::array<double, kScanLanes> m{};
  in_lanes<kScanLanes>(0, n, [&](std::size_t j, std::size_t i) {
    const double a = quick_modulus(v[i]);
    m[j] = a > m[j] ? a : m[j];
  });
  double r = 0.0;
  for (const double e : m) r = e > r ? e : r;
  *out = r;
}
}  // namespace detail

// The largest modulus of an entry of v: 0 when empty, NaN never counted.
// Real entries in the vector lanes (no chain of comparisons one after
// another); complex ones, whose moduli take a square root, in scalar lanes.
template <Scalar T>
double max_modulus(std::span<const T> v) {
  double m = 0.0;
  if constexpr (is_complex_v<T>)
    detail::max_modulus_lanes<T>(v.data(), v.size(), &m);
  else
    isa::loop_by_avx512<detail::max_modulus_lanes<T>>(v.data(), v.size(), &m);
  return m;
}

// The componentwise backward error max_i |r_i| / d_i, d_i = 2^shift |b_i| +
// abs_ax_i (r and abs_ax = |A| |x| formed at the scale 2^shift, see
// Residual): rows whose d_i is not above 0 do not count and NaN ratios are
// ignored; 0 when no row counts.
template <Scalar T>
double componentwise_backward_error(std::span<const T> r, std::span<const T> b, std::span<const double> abs_ax,
                                    int shift = 0) {
  double berr = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const double bi = shift == 0 ? quick_modulus(b[i]) : std::ldexp(quick_modulus(b[i]), shift);
    const double d = bi + abs_ax[i];
    if (!(d > 0.0)) continue;
    const double q = quick_modulus(r[i]) / d;
    if (q > berr) berr = q;
  }
  return berr;
}

// The sparse backward error splits the rows of A x = b. A row whose
// |b_i| + (|A| |x|)_i is not tiny against the scale of its terms keeps the
// componentwise ratio |r_i| / (|b_i| + (|A| |x|)_i) (omega_1); the others,
// whose exact values are tiny or zero and whose residual no method can bring
// below the rounding of the large terms elsewhere in x, are measured against
// (|A| |x|)_i + s_i (omega_2), s_i = ||A_i|| ||x|| the row's scale. The
// measure is omega_1 + omega_2. A row is tiny when |b_i| + (|A| |x|)_i is at
// most
//   c (s_i + |b_i|),  c = min(1000 n u, 1/2),
// u the unit roundoff of T: the usual threshold, capped at 1/2 so that a
// row with b_i != 0 can never measure as tiny against a zero x (its terms
// are then |b_i| alone, and an x of zeros is measured 1, not 0).
//
// The row's scale is the smaller of two (RowScales): ||A_i|| ||x|| (||A_i||
// the sum of the row's magnitudes, ||x|| the largest of x), and the same for
// A with its columns brought to a largest magnitude near 1 and x scaled the
// other way. A scaling of A's columns moves the entries of the solution, not
// its accuracy; by the first scale alone, a matrix whose columns span many
// orders of magnitude would make every row tiny against its largest column
// times the largest entry of x (which sit in different columns), and any
// answer would pass.
template <Scalar T>
constexpr double tiny_row_factor(std::size_t n) {
  constexpr double u = static_cast<double>(std::numeric_limits<RealOf<T>>::epsilon()) / 2;
  return std::min(1000.0 * static_cast<double>(n) * u, 0.5);
}

// The columns a step of RowScales::rows_complete covers.
inline constexpr std::size_t kCompleteStep = 64;

// What the sparse measure needs of A apart from x: per row, the sum of its
// magnitudes and the sum of its magnitudes with column j divided by 2^e_j,
// 2^e_j the power of two at or below the column's largest magnitude.
struct RowScales {
  Vec<double> sums;     // sum_j |a_ij|
  Vec<double> sums_eq;  // sum_j |a_ij| 2^-e_j
  Vec<int> col_exp;     // e_j (0 for an empty column)
  // For a column-stored operator, by steps of kCompleteStep columns: no
  // column after the first (k + 1) kCompleteStep holds an entry in the rows
  // below rows_complete[k], so that those rows of a product are complete
  // once these columns are taken. Empty where the operator has no use for it.
  Vec<std::size_t> rows_complete;
  // For a column-stored operator, made on request (row_scales): the first
  // column holding an entry of each row (n for none), by which a column's
  // products are shared among threads (apply_both_spread). Empty otherwise.
  Vec<std::uint32_t> first_col;
  // The rows whose products every residual sums sharply (see sharp.hpp).
  SharpRows sharp;
  // The largest row sum of the faint entries (faint_entry), at the unit
  // roundoff of double and of single precision: terms that a solve's sums
  // drop whole beside the row's large ones, all with the sign they have.
  double faint_double = 0.0, faint_single = 0.0;
  int entry_min = 0;                         // the smallest binary exponent of a nonzero entry (INT_MAX: none)
  double col_max = 0.0;                      // the largest magnitude of A (a NaN entry never counts)
  double sums_max = 0.0, sums_eq_max = 0.0;  // the largest of each
};

// Whether an entry of magnitude m, its column's largest in [2^e, 2^(e+1))
// (scaled = m 2^-e), is faint at unit roundoff 2^-53 or 2^-24: at most 4 u
// of that scale, below half a unit in the last place of a sum of the
// column's size, so a solve adding it to such a sum may drop it whole.
inline constexpr double kFaintDouble = 0x1p-51, kFaintSingle = 0x1p-22;

// The share of ||A|| that a row's faint entries may add up to, at the unit
// roundoff of a factor of type F: the normwise backward error a solve can
// reach by dropping them all with one sign, whatever its right-hand side.
template <Scalar F>
double faint_share(const RowScales& s) {
  const double f = std::is_same_v<RealOf<F>, float> ? s.faint_single : s.faint_double;
  return s.sums_max > 0.0 ? f / s.sums_max : 0.0;
}

// p q 2^k without leaving the range on the way (p, q >= 0): 0 when either
// is 0, +infinity when the result is beyond double.
inline double scaled_product(double p, double q, int k) {
  if (!(p > 0.0) || !(q > 0.0)) return 0.0;
  int ep = 0, eq = 0;
  const double fp = std::frexp(p, &ep), fq = std::frexp(q, &eq);
  return std::ldexp(fp * fq, ep + eq + k);
}

// max_j |x_j| 2^e_j as m 2^k (m in [1/2, 1), or 0), which double may not
// hold: the largest of x with A's columns brought near 1, a product as large
// as the largest of A times x can make.
struct ScaledMax {
  double m = 0.0;
  int k = 0;
  // m 2^k times p 2^shift.
  double times(double p, int shift) const { return scaled_product(p, m, k + shift); }
};
// The largest m 2^(e + k) of moduli m = f 2^e taken with exponents k, as a
// ScaledMax, gathered entry by entry. A normal m times 2^k is ordered as its
// bits with k added to the exponent field, so of the normal ones only the
// largest such key is kept; subnormal and infinite moduli are taken apart
// (frexp); zero and NaN never count. k lies in [-1022, 1023] (the columns'
// exponents, see RowScales).
class ScaledMaxScan {
 public:
  // The key of a modulus whose bits are u (normal for it to count) and its
  // k: k + kBias added to the exponent field, which keeps the sum within 64
  // bits for any k in range (the field then lies in [1, 4092]), as a signed
  // integer in the same order. Unsigned throughout: no value of u or k
  // overflows, so a scan may form the key of every modulus and keep only
  // the normal ones.
  static std::int64_t key_of(std::uint64_t u, int k) {
    const std::uint64_t biased = u + (static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + kBias) << 52);
    return static_cast<std::int64_t>(biased ^ kSign);
  }
  void add(double m, int k) {
    const std::uint64_t u = std::bit_cast<std::uint64_t>(m);
    if ((u >> 52) - 1 < 0x7fe) {
      const std::int64_t key = key_of(u, k);
      key_ = key > key_ ? key : key_;
    } else if (m > 0.0) {
      int e = 0;
      const double f = std::frexp(m, &e);
      take(odd_, f, e + k);
    }
  }
  // A key of a normal modulus as key_of forms it (for scans that form the
  // keys themselves).
  void take_key(std::int64_t key) { key_ = key > key_ ? key : key_; }
  ScaledMax result() const {
    ScaledMax top = odd_;
    if (key_ != kNone) {
      constexpr std::uint64_t mantissa = (std::uint64_t(1) << 52) - 1;
      const std::uint64_t biased = static_cast<std::uint64_t>(key_) ^ kSign;
      take(top, std::bit_cast<double>((std::uint64_t(1022) << 52) | (biased & mantissa)),
           static_cast<int>(biased >> 52) - 1022 - kBias);
    }
    return top;
  }

 private:
  static void take(ScaledMax& top, double f, int e) {
    if (top.m == 0.0 || e > top.k || (e == top.k && f > top.m)) top = {f, e};
  }
  static constexpr int kBias = 1022;
  static constexpr std::uint64_t kSign = std::uint64_t(1) << 63;
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::int64_t key_ = kNone;
  ScaledMax odd_;  // of the subnormal and infinite moduli
};

template <Scalar T>
ScaledMax scaled_max(std::span<const T> x, std::span<const int> col_exp) {
  ScaledMaxScan scan;
  for (std::size_t j = 0; j < x.size(); ++j) scan.add(quick_modulus(x[j]), col_exp[j]);
  return scan.result();
}

// The tagged denominator of each row of the sparse backward error (see
// sparse_weights) for an x whose largest modulus is x_max and largest
// |x_j| 2^e_j is y_max, at the scale 2^shift.
template <Scalar T>
class SparseRows {
 public:
  SparseRows(const RowScales& scales, double x_max, ScaledMax y_max, int shift)
      : scales_(scales),
        x_max_(x_max),
        y_max_(y_max),
        shift_(shift),
        c_(tiny_row_factor<T>(scales.sums.size())),
        xs_(std::ldexp(x_max, shift)),
        ys_(y_max.times(1.0, shift)),
        // The row scales by plain products where no product can overflow
        // (one that underflows only makes its row the stricter); else kept
        // apart.
        plain_(std::isfinite(ys_) && std::isfinite(scales.sums_max * xs_) && std::isfinite(scales.sums_eq_max * ys_)) {}
  // Row i's, for its b_i and (|A| |x|)_i.
  double operator()(std::size_t i, const T& b, double abs_ax) const {
    const double bi = shift_ == 0 ? quick_modulus(b) : std::ldexp(quick_modulus(b), shift_);
    const double d1 = bi + abs_ax;
    const double row =
        plain_ ? std::min(scales_.sums[i] * xs_, scales_.sums_eq[i] * ys_)
               : std::min(scaled_product(scales_.sums[i], x_max_, shift_), y_max_.times(scales_.sums_eq[i], shift_));
    return d1 > c_ * (row + bi) || !(row <= std::numeric_limits<double>::max()) ? d1 : -(abs_ax + row);
  }

 private:
  const RowScales& scales_;
  double x_max_;
  ScaledMax y_max_;
  int shift_;
  double c_, xs_, ys_;
  bool plain_;
};

// omega_1 and omega_2 gathered row by row from tagged denominators d and
// residual magnitudes (mag(), read only for a row that counts): rows whose
// denominator is 0 (or NaN) do not count, NaN ratios are ignored.
struct SparseRatio {
  double w1 = 0.0, w2 = 0.0;
  template <class Mag>
  void add(double d, Mag&& mag) {
    if (d > 0.0) {
      const double q = mag() / d;
      if (q > w1) w1 = q;
    } else if (d < 0.0) {
      const double q = mag() / -d;
      if (q > w2) w2 = q;
    }
  }
  double value() const { return w1 + w2; }
};

// The denominator of each row of the sparse backward error, into w, tagged
// by its part: +d_i for an omega_1 row, -d_i for an omega_2 row (see
// sparse_ratio). b, abs_ax = |A| |x| and x are those of a Residual at its
// scale 2^shift. A row whose scale overflows double keeps the componentwise
// ratio, the stricter one.
template <Scalar T>
void sparse_weights(std::span<const T> b, std::span<const double> abs_ax, const RowScales& scales, std::span<const T> x,
                    int shift, std::span<double> w) {
  double x_max = 0.0;
  for (const T& v : x) x_max = std::max(x_max, quick_modulus(v));
  const SparseRows<T> rows(scales, x_max, scaled_max<T>(x, scales.col_exp), shift);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = rows(i, b[i], abs_ax[i]);
}

// What the sparse measure of an iterate reads of x, in one pass: whether
// every entry is finite (as all_finite), the largest modulus and the largest
// |x_j| 2^e_j (as sparse_weights takes them), and the smallest exponent of
// the larger part of a nonzero entry (INT_MAX when none).
struct IterateFacts {
  bool finite = true;
  double x_max = 0.0;
  ScaledMax y_max;
  int low = std::numeric_limits<int>::max();
};
template <Scalar T>
IterateFacts iterate_facts(std::span<const T> x, std::span<const int> col_exp) {
  IterateFacts f;
  ScaledMaxScan y_max;
  double low = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < x.size(); ++j) {
    const T& e = x[j];
    const double v = quick_modulus(e);
    f.finite = f.finite && std::isfinite(v);
    f.x_max = std::max(f.x_max, v);
    y_max.add(v, col_exp[j]);
    const double a = std::max(std::fabs(static_cast<double>(real(e))), std::fabs(static_cast<double>(imag(e))));
    low = a > 0.0 && a < low ? a : low;
  }
  f.y_max = y_max.result();
  if (low < std::numeric_limits<double>::infinity()) f.low = std::ilogb(low);
  return f;
}

// sparse_backward_error of r with the denominators sparse_weights makes
// (x read through its facts), without keeping them: the same figure.
template <Scalar T>
double sparse_error(std::span<const T> r, std::span<const T> b, std::span<const double> abs_ax, const RowScales& scales,
                    const IterateFacts& f, int shift) {
  const SparseRows<T> rows(scales, f.x_max, f.y_max, shift);
  SparseRatio ratio;
  for (std::size_t i = 0; i < r.size(); ++i) ratio.add(rows(i, b[i], abs_ax[i]), [&] { return quick_modulus(r[i]); });
  return ratio.value();
}

// omega_1 + omega_2 of residual magnitudes |r_i| = mag(i), i < m, for the
// tagged denominators of sparse_weights: rows whose denominator is 0 (or
// NaN) do not count, NaN ratios are ignored; 0 when no row counts.
template <class Mag>
double sparse_ratio(std::size_t m, std::span<const double> w, Mag&& mag) {
  SparseRatio ratio;
  for (std::size_t i = 0; i < m; ++i) ratio.add(w[i], [&] { return mag(i); });
  return ratio.value();
}
template <Scalar T>
double sparse_backward_error(std::span<const T> r, std::span<const double> w) {
  return sparse_ratio(r.size(), w, [&](std::size_t i) { return quick_modulus(r[i]); });
}

// The residual of an iterate x of A x = b, formed on 2^shift x and 2^shift b
// so that neither its products and sums overflow nor the largest of them
// sinks towards the subnormal range of T: ax = 2^shift A x, r = 2^shift
// (b - A x) over min(n, len b) rows and, when asked, abs_ax = 2^shift |A| |x|.
// The shift is 0 (and every value that of the plain form, bit for bit)
// unless the plain form left the range; a backward error is the same at any
// shift, and a correction solved from r is 2^shift times the correction.
template <Scalar T>
struct Residual {
  Vec<T> ax, r;
  Vec<double> abs_ax;
  int shift = 0;
  Vec<T> scaled;  // 2^shift x, while the shift is not 0
  SharpWork<T> sharp;
};

// The exponent range of T inside which a residual is formed as it is: below
// the top, room for the sum of 2^64 products; above the bottom, a precision's
// worth of digits before the subnormal range.
template <Scalar T>
constexpr int residual_top() {
  return std::numeric_limits<RealOf<T>>::max_exponent - 64;
}
template <Scalar T>
constexpr int residual_bottom() {
  return std::numeric_limits<RealOf<T>>::min_exponent + std::numeric_limits<RealOf<T>>::digits + 8;
}

// The power of two that brings the largest part of v into [2^-q, 2^q], q a
// quarter of T's exponent range, where a solve of v has room both ways: 0
// when it lies there, or v is zero or not finite. A solve is linear, so the
// correction of v times 2^shift is the correction of v times 2^shift, bit
// for bit wherever nothing over- or underflows.
template <Scalar T>
int comfort_shift(std::span<const T> v) {
  constexpr int q = std::numeric_limits<RealOf<T>>::max_exponent / 4;
  double top = 0.0;
  for (const T& e : v)
    top = std::max({top, std::fabs(static_cast<double>(real(e))), std::fabs(static_cast<double>(imag(e)))});
  if (!(top > 0.0) || !(top <= std::numeric_limits<double>::max())) return 0;
  const int e = std::ilogb(top);
  return e > q || e < -q ? -e : 0;
}

namespace detail {
// Forms out for x (finite or not: a non-finite x is formed as it is) with
// b_max = max |b_i|; abs_ax only when `with_abs`. anorm (the largest row
// sum of |A|) bounds |A x| when abs_ax is not formed. The products are
// summed sharply (sharp.hpp) on the rows `sharp` names (made here when
// null and T needs them).
template <Scalar T>
void form_residual(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x, double b_max, bool with_abs,
                   double anorm, Residual<T>& out, const SharpRows* sharp = nullptr);
}  // namespace detail

// The componentwise backward error of x (one residual against op), in the
// scaled form of Residual: +infinity when x is not finite.
template <Scalar T>
double measure_componentwise(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x);

// Whether a residual of x formed at one scale may lose the digits of a row:
// some product a_ij x_j may lie near or below the bottom of the normal range
// of T while its row's other terms are no larger (a matrix or a solution
// whose entries span more than the range). The measures then take the
// residual row by row (residual_by_rows).
template <Scalar T>
bool products_may_underflow(const RowScales& scales, std::span<const T> x);
// The same for x whose smallest exponent of the larger part of a nonzero
// entry is `low` (INT_MAX when none).
template <Scalar T>
bool products_may_underflow_at(const RowScales& scales, int low) {
  if (low == std::numeric_limits<int>::max() || scales.entry_min == std::numeric_limits<int>::max()) return false;
  return static_cast<long>(low) + scales.entry_min < residual_bottom<T>();
}

// The residual of x taken row by row (RefineOperator::residual_by_rows):
// row i of r and abs_ax at the scale 2^-exp[i].
template <Scalar T>
struct RowResidual {
  Vec<T> r;
  Vec<double> abs_ax;
  Vec<int> exp;
};

// The sparse and the normwise backward error of one x.
struct Measures {
  double sparse;
  double normwise;
};

// The sparse and normwise backward errors of x (finite) from its residual
// taken row by row (made here unless given): right however far apart the
// rows' scales lie.
template <Scalar T>
Measures measures_by_rows(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                          const RowScales& scales, const RowResidual<T>* given = nullptr);

// The row scales of A for the sparse measure (two passes over A), with the
// rows' first columns where asked (`first_columns`, one more pass).
template <Scalar T>
RowScales row_scales(const RefineOperator<T>& op, bool first_columns = false);

// Entries times columns from which the block measure runs on several threads.
inline constexpr std::size_t kMeasureParallelWork = std::size_t(1) << 17;

// The row scales given, or, where none are, op's made into `own`.
template <Scalar T>
const RowScales& scales_or_own(const RefineOperator<T>& op, const RowScales* given, RowScales& own) {
  if (given != nullptr) return *given;
  own = row_scales(op);
  return own;
}

// The sparse backward error of x (one residual against op, and the row
// scales of A unless given), in the scaled form of Residual: +infinity when
// x is not finite.
template <Scalar T>
double measure_sparse(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                      const RowScales* scales = nullptr);

// The sparse and the normwise backward error of x from one residual (as
// measure_sparse; normwise: ||r|| / (||A|| ||x|| + ||b||), ||A|| the largest
// row sum of |A|).
template <Scalar T>
Measures measure_both(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                      const RowScales* scales = nullptr);

// What one piece of rows gives of a column's figures (measure_block).
struct MeasurePart {
  double w1, w2, r_max, top, b_max;
  bool finite;
};
// What the weights of one column need besides its rows (as sparse_weights
// takes them at the scale 1).
struct MeasureFacts {
  double x_max = 0.0, low = std::numeric_limits<double>::infinity();
  ScaledMax y_max;
  bool finite = true;
  // The row scale's factors, and whether plain products hold them.
  double xs = 0.0, ys = 0.0;
  bool plain = true;

  void take(const MeasureFacts& o) {
    if (o.x_max > x_max) x_max = o.x_max;
    if (o.low < low) low = o.low;
    if (o.y_max.m != 0.0 && (y_max.m == 0.0 || o.y_max.k > y_max.k || (o.y_max.k == y_max.k && o.y_max.m > y_max.m)))
      y_max = o.y_max;
    finite = finite && o.finite;
  }
  void settle(const RowScales& scales) {
    xs = x_max;
    ys = y_max.times(1.0, 0);
    plain = std::isfinite(ys) && std::isfinite(scales.sums_max * xs) && std::isfinite(scales.sums_eq_max * ys);
  }
};

// Scratch of measure_block, kept by the caller so that measures after the
// first allocate nothing.
template <Scalar T>
struct MeasureWork {
  Vec<T> x, ax;
  Vec<double> xm, abs_ax;
  Vec<MeasurePart> parts;
  Vec<MeasureFacts> facts;
  Vec<std::size_t> cols;
  SpreadWork<T> spread;
  Vec<T> sharp;                    // the sharp sums of each column (sharp.hpp)
  Vec<SharpWork<T>> sharp_work;    // a group's scratch for them
  bool clean = false;  // ax and abs_ax hold zeros, as the ready pass leaves them
};

// The sparse and the normwise backward error (as measure_both) of each
// column j of x (k columns of op.dim() entries, solved from the same columns
// of b) with only[j] (every column when only is null), into out[j]; the
// others are left as they are. The columns are measured together, one pass
// over the matrix for a group of them, and on the threads of the policy
// `threads` where the work is large enough. Each figure is measure_both's,
// bit for bit, whatever the thread count.
template <Scalar T>
void measure_block(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x, std::size_t k,
                   const RowScales& scales, const Vec<bool>* only, std::span<Measures> out, MeasureWork<T>& work,
                   Threads threads = Threads::Count(1));

// The normwise backward error alone of one column (Measures::normwise as
// measure_block gives it, bit for bit): one product A x and a pass over b
// and x on the calling thread, where the ranges of x, of A and of the
// products leave no doubt that measure_block would take its plain form;
// else, and where its rows split among the threads of `threads`,
// measure_block itself. ax is scratch (grown to dim() entries, kept by the
// caller).
template <Scalar T>
double measure_normwise(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x,
                        const RowScales& scales, Vec<T>& ax, Threads threads = Threads::Count(1));

// The sparse measure with the residual that the rounding of x's entries
// below the normal range of T can make taken off: each part of such an
// entry (zero included) uncertain by T's smallest subnormal spacing h, each
// row's residual counted beyond (|A| h)_i only. At most the bound where x
// misses it only through those entries, as the exact solution rounded to T
// may.
template <Scalar T>
double measure_beside_underflow(const RefineOperator<T>& op, std::span<const T> b, std::span<const T> x);

#define TOVIK_MEASURE_EXTERN(T)                                                                                        \
  extern template void detail::form_residual<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,      \
                                                double, bool, double, Residual<T>&, const SharpRows*);                 \
  extern template double measure_componentwise<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>);   \
  extern template RowScales row_scales<T>(const RefineOperator<T>&, bool);                                             \
  extern template bool products_may_underflow<T>(const RowScales&, std::span<const T>);                                \
  extern template Measures measures_by_rows<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,       \
                                               const RowScales&, const RowResidual<T>*);                               \
  extern template double measure_sparse<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,           \
                                           const RowScales*);                                                          \
  extern template Measures measure_both<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,           \
                                           const RowScales*);                                                          \
  extern template void measure_block<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>, std::size_t, \
                                        const RowScales&, const Vec<bool>*, std::span<Measures>, MeasureWork<T>&,      \
                                        Threads);                                                                      \
  extern template double measure_normwise<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>,         \
                                             const RowScales&, Vec<T>&, Threads);                                      \
  extern template double measure_beside_underflow<T>(const RefineOperator<T>&, std::span<const T>, std::span<const T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_MEASURE_EXTERN)
#undef TOVIK_MEASURE_EXTERN

}  // namespace tovik::numeric::refine
