#include "numeric/krylov/operator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "parallel/parallel.hpp"

namespace tovik::numeric::krylov {

namespace {
// |re| + |im| in double: no square to under- or overflow, and the bound the
// rounding of a complex product obeys.
template <Scalar T>
double abs1(T v) {
  if constexpr (is_complex_v<T>)
    return std::fabs(static_cast<double>(v.re)) + std::fabs(static_cast<double>(v.im));
  else
    return std::fabs(static_cast<double>(v));
}

template <Scalar T>
void check_measure(std::size_t n, std::span<const T> b, std::span<const T> x) {
  detail::require(b.size() >= n && x.size() >= n, "LinearOperator::residual_wide: vectors shorter than n");
}

constexpr double kU = 0x1p-53;
// The most a product or sum in the subnormal range loses, with room: what a
// relative bound cannot count.
constexpr double kUnderflowLoss = 0x1p-1073;

// gamma_m = m u / (1 - m u) of double; infinite where it means nothing.
double gamma(double m) {
  const double mu = m * kU;
  return mu < 0.5 ? mu / (1.0 - mu) : std::numeric_limits<double>::infinity();
}

// How a measure forms b - A x: not at all (only what bounds its rounding),
// in double, or with compensated sums.
enum class Form { Bound, Double, Compensated };

// One row's accumulators, side by side so that an entry of A updates one
// place in memory: the residual (its leading and trailing parts when
// compensated), (|A| |x|)_i and the number of entries the row summed.
template <Scalar T, Form F>
struct RowSums {
  double s;
  double k;
};
template <Scalar T>
struct RowSums<T, Form::Double> {
  WideOf<T> r;
  double s;
  double k;
};
template <Scalar T>
struct RowSums<T, Form::Compensated> {
  WideOf<T> r;
  WideOf<T> lo;
  double s;
  double k;
};

// hi + lo -= a x: the product split exactly into p + pe by a fused
// multiply-add, p subtracted from hi error-free (two-sum), the errors
// gathered in lo.
inline void subtract_exact(double& hi, double& lo, double a, double x) {
  const double p = a * x;
  const double pe = std::fma(a, x, -p);
  const double s = hi - p;
  const double z = s - hi;
  const double q = (hi - (s - z)) + (-p - z);
  hi = s;
  lo += q - pe;
}
inline void subtract_exact(cplx<double>& hi, cplx<double>& lo, cplx<double> a, cplx<double> x) {
  subtract_exact(hi.re, lo.re, a.re, x.re);
  subtract_exact(hi.re, lo.re, -a.im, x.im);
  subtract_exact(hi.im, lo.im, a.re, x.im);
  subtract_exact(hi.im, lo.im, a.im, x.re);
}

// Row `row` takes the term a x, ax = abs1(x).
template <Scalar T, Form F>
inline void take(RowSums<T, F>& row, T a, T x, double ax) {
  row.s += abs1(a) * ax;
  row.k += 1.0;
  if constexpr (F == Form::Double)
    row.r = row.r - to_wide(a) * to_wide(x);
  else if constexpr (F == Form::Compensated)
    subtract_exact(row.r, row.lo, to_wide(a), to_wide(x));
}

// sqrt of the sum of part(i)^2 over i < n, the parts taken through `part`
// (a double, or a complex value's two parts): summed as they are when the sum
// stays in the range where no term loses weight, else scaled by the power of
// two of the largest part first, as norm2 does.
template <class Part>
double norm_of(std::size_t n, Part&& part) {
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [re, im] = part(i);
    sum += re * re + im * im;
  }
  if (sum >= 0x1p-968 && sum <= 0x1.fffffffffffffp+1023) return std::sqrt(sum);
  if (std::isnan(sum)) return sum;
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [re, im] = part(i);
    largest = std::max({largest, std::fabs(re), std::fabs(im)});
  }
  if (largest == 0.0 || !std::isfinite(largest)) return largest;
  const int e = std::ilogb(largest);
  double t = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [re, im] = part(i);
    const double a = std::ldexp(re, -e), c = std::ldexp(im, -e);
    t += a * a + c * c;
  }
  return std::ldexp(std::sqrt(t), e);
}

// The three norms of the accumulated rows. Row i of k entries: a residual
// formed in double, in any order, is off by at most gamma_(k+3) (|b_i| +
// (|A| |x|)_i) (two roundings in a complex product, k sums, the subtraction
// from b); compensated sums leave gamma_(2k+3)^2 of the same, a complex row
// being two real sums of 2k + 1 terms. Both grow by gamma_(k+1) because
// (|A| |x|)_i itself is summed in double: one gamma of twice the count
// covers that.
template <Scalar T, Form F>
WideResidual row_norms(const memory::UninitBuffer<RowSums<T, F>>& acc, std::span<const T> b) {
  const std::size_t n = acc.size();
  WideResidual out;
  if constexpr (F == Form::Double)
    out.residual = norm_of(n, [&](std::size_t i) { return std::pair<double, double>(real(acc[i].r), imag(acc[i].r)); });
  if constexpr (F == Form::Compensated)
    out.residual = norm_of(n, [&](std::size_t i) {
      const WideOf<T> r = acc[i].r + acc[i].lo;
      return std::pair<double, double>(real(r), imag(r));
    });
  out.abs_product = norm_of(n, [&](std::size_t i) { return std::pair<double, double>(acc[i].s, 0.0); });
  out.rounding = norm_of(n, [&](std::size_t i) {
    const double k = acc[i].k, scale = abs1(b[i]) + acc[i].s;
    double w;
    if constexpr (F == Form::Compensated) {
      const double g = gamma(4.0 * k + 6.0);
      w = g * g * scale + (2.0 * k + 2.0) * kUnderflowLoss;
    } else {
      w = gamma(2.0 * k + 6.0) * scale + (k + 1.0) * kUnderflowLoss;
    }
    return std::pair<double, double>(w, 0.0);
  });
  return out;
}

// Accumulators for n rows, set to (b_i, 0, 0).
template <Scalar T, Form F>
memory::UninitBuffer<RowSums<T, F>> start_rows(std::size_t n, std::span<const T> b) {
  memory::UninitBuffer<RowSums<T, F>> acc(n);
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (F == Form::Double)
      acc[i] = {to_wide(b[i]), 0.0, 0.0};
    else if constexpr (F == Form::Compensated)
      acc[i] = {to_wide(b[i]), WideOf<T>{}, 0.0, 0.0};
    else
      acc[i] = {0.0, 0.0};
  }
  return acc;
}

// The measure F of a general matrix, column by column.
template <Scalar T, Form F>
WideResidual general_wide(const GeneralCsc<T>& a, std::span<const T> b, std::span<const T> x) {
  const std::size_t n = a.n;
  auto acc = start_rows<T, F>(n, b);
  for (std::size_t j = 0; j < n; ++j) {
    const T xj = x[j];
    const double aj = abs1(xj);
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) take<T, F>(acc[a.row_idx[p]], a.values[p], xj, aj);
  }
  return row_norms<T, F>(acc, b.first(n));
}

// The same for the symmetric matrix held by its lower triangle: an entry
// below the diagonal is a term of its row and of its column.
template <Scalar T, Form F>
WideResidual symmetric_wide(const CscMatrix<T>& a, std::span<const T> b, std::span<const T> x) {
  const std::size_t n = a.n;
  auto acc = start_rows<T, F>(n, b);
  for (std::size_t j = 0; j < n; ++j) {
    const T xj = x[j];
    const double aj = abs1(xj);
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      const std::size_t i = a.row_idx[p];
      take<T, F>(acc[i], a.values[p], xj, aj);
      if (i != j) take<T, F>(acc[j], a.values[p], x[i], abs1(x[i]));
    }
  }
  return row_norms<T, F>(acc, b.first(n));
}

// Both X and Y must hold n*k values; Y is cleared over its whole length.
template <Scalar T>
void check_block(std::size_t n, std::span<const T> x, std::span<T> y, std::size_t k) {
  std::size_t m = 0;
  detail::require(detail::mul_fits(n, k, m) && x.size() >= m && y.size() >= m,
                  "LinearOperator::apply_block: block shorter than n * k");
  std::fill(y.begin(), y.end(), zero<T>());
}
}  // namespace

// Forms A x in T: what the rounding of an unknown operator's rows weighs is
// unknown, so one rounding in T's arithmetic per row stands for it.
template <Scalar T>
WideResidual LinearOperator<T>::residual_wide(std::span<const T> b, std::span<const T> x) const {
  const std::size_t n = this->n();
  check_measure<T>(n, b, x);
  Vec<T> ax(n);
  apply(x.first(n), ax);
  Vec<WideOf<T>> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = to_wide(b[i]) - to_wide(ax[i]);
  const double an = norm2<T>(ax);
  return {norm2<WideOf<T>>(r), an, 0.5 * std::numeric_limits<RealOf<T>>::epsilon() * (an + norm2<T>(b.first(n)))};
}

template <Scalar T>
WideResidual LinearOperator<T>::rounding_bound(std::span<const T> b, std::span<const T> x) const {
  WideResidual w = residual_wide(b, x);
  w.residual = 0.0;
  return w;
}

template <Scalar T>
WideResidual LinearOperator<T>::residual_compensated(std::span<const T> b, std::span<const T> x) const {
  return residual_wide(b, x);
}

template <Scalar T>
WideResidual SymmetricOperator<T>::residual_wide(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return symmetric_wide<T, Form::Double>(*a_, b, x);
}

template <Scalar T>
WideResidual SymmetricOperator<T>::rounding_bound(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return symmetric_wide<T, Form::Bound>(*a_, b, x);
}

template <Scalar T>
WideResidual SymmetricOperator<T>::residual_compensated(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return symmetric_wide<T, Form::Compensated>(*a_, b, x);
}

template <Scalar T>
WideResidual GeneralOperator<T>::residual_wide(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return general_wide<T, Form::Double>(*a_, b, x);
}

template <Scalar T>
WideResidual GeneralOperator<T>::rounding_bound(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return general_wide<T, Form::Bound>(*a_, b, x);
}

template <Scalar T>
WideResidual GeneralOperator<T>::residual_compensated(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return general_wide<T, Form::Compensated>(*a_, b, x);
}

template <Scalar T>
void SymmetricOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  const std::size_t n = a_->n;
  detail::require(x.size() >= n && y.size() >= n, "LinearOperator::apply: vectors shorter than n");
  a_->symv(x.first(n), y.first(n));
}

template <Scalar T>
void SymmetricOperator<T>::apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const {
  const std::size_t n = a_->n;
  check_block(n, x, y, k);
  if (n == 0) return;
  const auto& cp = a_->col_ptr;
  const auto& ri = a_->row_idx;
  const auto& va = a_->values;
  // Every column is its own product, in the same order whatever runs it, so
  // the columns go to the current pool without changing a value.
  parallel::for_each(k, 1, [&](std::size_t c) {
    const T* xc = x.data() + c * n;
    T* yc = y.data() + c * n;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t p = cp[j]; p < cp[j + 1]; ++p) {
        const std::size_t i = ri[p];
        const T a = va[p];
        if (i == j) {
          yc[j] = xc[j] * a + yc[j];
        } else {
          yc[i] = xc[j] * a + yc[i];
          yc[j] = xc[i] * a + yc[j];
        }
      }
    }
  });
}

template <Scalar T>
void GeneralOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  const std::size_t n = a_->n;
  detail::require(x.size() >= n && y.size() >= n, "LinearOperator::apply: vectors shorter than n");
  a_->matvec(x.first(n), y.first(n));
}

template <Scalar T>
void GeneralOperator<T>::apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const {
  const std::size_t n = a_->n;
  check_block(n, x, y, k);
  if (n == 0) return;
  const auto& cp = a_->col_ptr;
  const auto& ri = a_->row_idx;
  const auto& va = a_->values;
  // Columns in parallel, each in the order of a sequential product.
  parallel::for_each(k, 1, [&](std::size_t c) {
    const T* xc = x.data() + c * n;
    T* yc = y.data() + c * n;
    for (std::size_t j = 0; j < n; ++j) {
      const T xj = xc[j];
      for (std::size_t p = cp[j]; p < cp[j + 1]; ++p) yc[ri[p]] = xj * va[p] + yc[ri[p]];
    }
  });
}

#define TOVIK_INSTANTIATE(T)           \
  template class LinearOperator<T>;    \
  template class SymmetricOperator<T>; \
  template class GeneralOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov
