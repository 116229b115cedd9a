#include "numeric/krylov/operator.hpp"

#include "parallel/parallel.hpp"

namespace tovik::numeric::krylov {

namespace {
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
  template class SymmetricOperator<T>; \
  template class GeneralOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov
