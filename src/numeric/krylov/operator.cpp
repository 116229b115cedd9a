#include "numeric/krylov/operator.hpp"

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
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = cp[j]; p < cp[j + 1]; ++p) {
      const std::size_t i = ri[p];
      const T a = va[p];
      if (i == j) {
        for (std::size_t c = 0, o = 0; c < k; ++c, o += n) y[j + o] = x[j + o] * a + y[j + o];
      } else {
        for (std::size_t c = 0, o = 0; c < k; ++c, o += n) {
          y[i + o] = x[j + o] * a + y[i + o];
          y[j + o] = x[i + o] * a + y[j + o];
        }
      }
    }
  }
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
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = cp[j]; p < cp[j + 1]; ++p) {
      const std::size_t i = ri[p];
      const T a = va[p];
      for (std::size_t c = 0, o = 0; c < k; ++c, o += n) y[i + o] = x[j + o] * a + y[i + o];
    }
  }
}

#define TOVIK_INSTANTIATE(T)           \
  template class SymmetricOperator<T>; \
  template class GeneralOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov
