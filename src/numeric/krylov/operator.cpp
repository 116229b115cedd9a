#include "numeric/krylov/operator.hpp"

#include <algorithm>
#include <cmath>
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

// One row's accumulators: b_i - (A x)_i and (|A| |x|)_i, side by side so
// that an entry of A updates one place in memory. Without the residual,
// only the second.
template <Scalar T, bool WithResidual>
struct RowSums {
  WideOf<T> r;
  double s;
};
template <Scalar T>
struct RowSums<T, false> {
  double s;
};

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

// The two norms of the accumulated rows.
template <Scalar T, bool WithResidual>
WideResidual row_norms(const memory::UninitBuffer<RowSums<T, WithResidual>>& acc) {
  const std::size_t n = acc.size();
  WideResidual out;
  if constexpr (WithResidual)
    out.residual = norm_of(n, [&](std::size_t i) { return std::pair<double, double>(real(acc[i].r), imag(acc[i].r)); });
  out.abs_product = norm_of(n, [&](std::size_t i) { return std::pair<double, double>(acc[i].s, 0.0); });
  return out;
}

// Accumulators for n rows, set to (b_i, 0).
template <Scalar T, bool WithResidual>
memory::UninitBuffer<RowSums<T, WithResidual>> start_rows(std::size_t n, std::span<const T> b) {
  memory::UninitBuffer<RowSums<T, WithResidual>> acc(n);
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (WithResidual)
      acc[i] = {to_wide(b[i]), 0.0};
    else
      acc[i] = {0.0};
  }
  return acc;
}

// r = b - A x and s = |A| |x| of a general matrix in double, column by column.
template <Scalar T, bool WithResidual>
WideResidual general_wide(const GeneralCsc<T>& a, std::span<const T> b, std::span<const T> x) {
  const std::size_t n = a.n;
  auto acc = start_rows<T, WithResidual>(n, b);
  for (std::size_t j = 0; j < n; ++j) {
    const WideOf<T> xj = to_wide(x[j]);
    const double aj = abs1(x[j]);
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      auto& row = acc[a.row_idx[p]];
      if constexpr (WithResidual) row.r = row.r - to_wide(a.values[p]) * xj;
      row.s += abs1(a.values[p]) * aj;
    }
  }
  return row_norms<T, WithResidual>(acc);
}

// The same for the symmetric matrix held by its lower triangle.
template <Scalar T, bool WithResidual>
WideResidual symmetric_wide(const CscMatrix<T>& a, std::span<const T> b, std::span<const T> x) {
  const std::size_t n = a.n;
  auto acc = start_rows<T, WithResidual>(n, b);
  for (std::size_t j = 0; j < n; ++j) {
    const WideOf<T> xj = to_wide(x[j]);
    const double aj = abs1(x[j]);
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      const std::size_t i = a.row_idx[p];
      const WideOf<T> v = to_wide(a.values[p]);
      const double av = abs1(a.values[p]);
      auto& row = acc[i];
      if constexpr (WithResidual) row.r = row.r - v * xj;
      row.s += av * aj;
      if (i != j) {
        auto& col = acc[j];
        if constexpr (WithResidual) col.r = col.r - v * to_wide(x[i]);
        col.s += av * abs1(x[i]);
      }
    }
  }
  return row_norms<T, WithResidual>(acc);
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

template <Scalar T>
WideResidual LinearOperator<T>::residual_wide(std::span<const T> b, std::span<const T> x) const {
  const std::size_t n = this->n();
  check_measure<T>(n, b, x);
  Vec<T> ax(n);
  apply(x.first(n), ax);
  Vec<WideOf<T>> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = to_wide(b[i]) - to_wide(ax[i]);
  return {norm2<WideOf<T>>(r), norm2<T>(ax)};
}

template <Scalar T>
double LinearOperator<T>::abs_product_norm(std::span<const T> x) const {
  const std::size_t n = this->n();
  detail::require(x.size() >= n, "LinearOperator::abs_product_norm: x shorter than n");
  Vec<T> ax(n);
  apply(x.first(n), ax);
  return norm2<T>(ax);
}

template <Scalar T>
WideResidual SymmetricOperator<T>::residual_wide(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return symmetric_wide<T, true>(*a_, b, x);
}

template <Scalar T>
double SymmetricOperator<T>::abs_product_norm(std::span<const T> x) const {
  check_measure<T>(a_->n, x, x);
  return symmetric_wide<T, false>(*a_, x, x).abs_product;
}

template <Scalar T>
WideResidual GeneralOperator<T>::residual_wide(std::span<const T> b, std::span<const T> x) const {
  check_measure<T>(a_->n, b, x);
  return general_wide<T, true>(*a_, b, x);
}

template <Scalar T>
double GeneralOperator<T>::abs_product_norm(std::span<const T> x) const {
  check_measure<T>(a_->n, x, x);
  return general_wide<T, false>(*a_, x, x).abs_product;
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
