#include "numeric/krylov/util.hpp"

#include <algorithm>

#include "parallel/parallel.hpp"

namespace tovik::numeric::krylov {

template <Scalar T>
void block_project(std::span<const T> V, std::span<const T> W, std::size_t k, std::size_t p, std::size_t n,
                   std::size_t chunk, std::span<T> C, std::span<T> scratch) {
  std::size_t kp = 0;
  detail::require(detail::mul_fits(k, p, kp), "block_project: k * p overflows");
  if (kp == 0) return;
  detail::require(chunk >= 1, "block_project: chunk must be at least 1");
  std::size_t basis = 0, block = 0, slots = 0;
  const std::size_t nchunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  detail::require(detail::mul_fits(kp, n, basis) && V.size() >= basis, "block_project: V too short");
  detail::require(detail::mul_fits(p, n, block) && W.size() >= block, "block_project: W too short");
  detail::require(C.size() >= kp, "block_project: C too short");
  detail::require(detail::mul_fits(kp, nchunks, slots) && scratch.size() >= slots, "block_project: scratch too short");
  std::fill_n(C.begin(), kp, zero<T>());
  if (n == 0) return;
  parallel::chunks_mut(scratch.first(slots), kp, [&](std::size_t c, std::span<T> slot) {
    const std::size_t r0 = c * chunk;
    const std::size_t r1 = std::min(r0 + chunk, n);
    const std::size_t stride = p * n;
    for (std::size_t j = 0; j < p; ++j) {
      const T* w = W.data() + j * n;
      std::size_t i = 0;
      // Four basis vectors at once: independent sums, each still in row order.
      for (; i + 4 <= k; i += 4) {
        const T* v = V.data() + (i * p + j) * n;
        T s0 = zero<T>(), s1 = zero<T>(), s2 = zero<T>(), s3 = zero<T>();
        for (std::size_t r = r0; r < r1; ++r) {
          const T x = w[r];
          s0 = s0 + conj(v[r]) * x;
          s1 = s1 + conj(v[stride + r]) * x;
          s2 = s2 + conj(v[2 * stride + r]) * x;
          s3 = s3 + conj(v[3 * stride + r]) * x;
        }
        slot[i * p + j] = s0;
        slot[(i + 1) * p + j] = s1;
        slot[(i + 2) * p + j] = s2;
        slot[(i + 3) * p + j] = s3;
      }
      for (; i < k; ++i) {
        const T* v = V.data() + (i * p + j) * n;
        T s = zero<T>();
        for (std::size_t r = r0; r < r1; ++r) s = s + conj(v[r]) * w[r];
        slot[i * p + j] = s;
      }
    }
  });
  for (std::size_t c = 0; c < nchunks; ++c) {
    const T* slot = scratch.data() + c * kp;
    for (std::size_t t = 0; t < kp; ++t) C[t] = C[t] + slot[t];
  }
}

template <Scalar T>
void block_subtract(std::span<const T> V, std::span<T> W, std::span<const T> C, std::size_t k, std::size_t p,
                    std::size_t n, std::size_t chunk) {
  std::size_t kp = 0;
  detail::require(detail::mul_fits(k, p, kp), "block_subtract: k * p overflows");
  if (kp == 0 || n == 0) return;
  detail::require(chunk >= 1, "block_subtract: chunk must be at least 1");
  std::size_t basis = 0, block = 0;
  detail::require(detail::mul_fits(kp, n, basis) && V.size() >= basis, "block_subtract: V too short");
  detail::require(detail::mul_fits(p, n, block) && W.size() >= block, "block_subtract: W too short");
  detail::require(C.size() >= kp, "block_subtract: C too short");
  // One parallel loop over every (column, row chunk) pair: each row is still
  // updated by the coefficients in order, so the split changes no value.
  const std::size_t nchunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  std::size_t pieces = 0;
  detail::require(detail::mul_fits(p, nchunks, pieces), "block_subtract: p * chunks overflows");
  parallel::for_each(pieces, 1, [&](std::size_t piece) {
    const std::size_t j = piece / nchunks, c = piece % nchunks;
    const std::size_t r0 = c * chunk;
    const std::span<T> rows = W.subspan(j * n + r0, std::min(chunk, n - r0));
    for (std::size_t i = 0; i < k; ++i) {
      const T coef = C[i * p + j];
      if (is_exact_zero(coef)) continue;
      const T* __restrict v = V.data() + (i * p + j) * n + r0;
      T* __restrict w = rows.data();
      const std::size_t len = rows.size();
      std::size_t r = 0;
      // Unrolled so the compiler vectorises it; every row is still one product and one difference.
      for (; r + 4 <= len; r += 4) {
        w[r] = w[r] - v[r] * coef;
        w[r + 1] = w[r + 1] - v[r + 1] * coef;
        w[r + 2] = w[r + 2] - v[r + 2] * coef;
        w[r + 3] = w[r + 3] - v[r + 3] * coef;
      }
      for (; r < len; ++r) w[r] = w[r] - v[r] * coef;
    }
  });
}

std::shared_ptr<parallel::Pool> solve_thread_pool(settings::Threads threads) {
  if (threads.is_ambient()) return nullptr;
  std::size_t count = threads.payload();
  if (count == 0) count = parallel::available_cores();
  auto pool = parallel::Pool::create(count);
  if (!pool) return nullptr;
  return std::move(*pool);
}

#define TOVIK_INSTANTIATE(T)                                                                                      \
  template void block_project<T>(std::span<const T>, std::span<const T>, std::size_t, std::size_t, std::size_t,   \
                                 std::size_t, std::span<T>, std::span<T>);                                        \
  template void block_subtract<T>(std::span<const T>, std::span<T>, std::span<const T>, std::size_t, std::size_t, \
                                  std::size_t, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov
