#include "numeric/krylov/util.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "isa.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::krylov {

namespace {

// The rows [r0, r1) of column j's projection: slot[i*p + j] = the sum of
// conj(V_i(r, j)) w(r) over those rows, from zero, in row order; w is column j
// of W. Four basis vectors at once: independent sums, each still in row order.
#if defined(__x86_64__)
// Eight basis vectors of real double T at once with AVX2: lane q of two
// accumulators holds the sum of vector i + q, and four rows of the eight
// vectors are turned so that each row adds one product per lane, in row
// order; a product and a sum are rounded on their own as in the loop below,
// so every sum keeps its value. Returns the basis vectors it did.
// acc + row r of the vectors at u, u + stride, u + 2 stride, u + 3 stride
// times w[r], and the same for four rows from r, turned in registers.
__attribute__((target("avx2"), always_inline)) inline __m256d one_row(__m256d acc, const double* u, std::size_t stride,
                                                                      const double* w, std::size_t r) {
  const __m256d c = _mm256_setr_pd(u[r], u[stride + r], u[2 * stride + r], u[3 * stride + r]);
  return _mm256_add_pd(acc, _mm256_mul_pd(c, _mm256_broadcast_sd(w + r)));
}
__attribute__((target("avx2"), always_inline)) inline __m256d four_rows(__m256d acc, const double* u,
                                                                        std::size_t stride, const double* w,
                                                                        std::size_t r) {
  const __m256d a0 = _mm256_loadu_pd(u + r), a1 = _mm256_loadu_pd(u + stride + r);
  const __m256d a2 = _mm256_loadu_pd(u + 2 * stride + r), a3 = _mm256_loadu_pd(u + 3 * stride + r);
  const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
  const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_broadcast_sd(w + r)));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_permute2f128_pd(t1, t3, 0x20), _mm256_broadcast_sd(w + r + 1)));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_permute2f128_pd(t0, t2, 0x31), _mm256_broadcast_sd(w + r + 2)));
  return _mm256_add_pd(acc, _mm256_mul_pd(_mm256_permute2f128_pd(t1, t3, 0x31), _mm256_broadcast_sd(w + r + 3)));
}

__attribute__((target("avx2"))) std::size_t project_rows8(const double* V, const double* w, std::size_t k,
                                                           std::size_t p, std::size_t n, std::size_t j,
                                                           std::size_t r0, std::size_t r1, double* slot) {
  const std::size_t stride = p * n;
  std::size_t i = 0;
  for (; i + 8 <= k; i += 8) {
    const double* v = V + (i * p + j) * n;
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    std::size_t r = r0;
    for (; r + 4 <= r1; r += 4) {
      lo = four_rows(lo, v, stride, w, r);
      hi = four_rows(hi, v + 4 * stride, stride, w, r);
    }
    for (; r < r1; ++r) {
      lo = one_row(lo, v, stride, w, r);
      hi = one_row(hi, v + 4 * stride, stride, w, r);
    }
    alignas(32) double out[8];
    _mm256_store_pd(out, lo);
    _mm256_store_pd(out + 4, hi);
    for (std::size_t q = 0; q < 8; ++q) slot[(i + q) * p + j] = out[q];
  }
  return i;
}
#endif

template <Scalar T>
void project_rows(const T* V, const T* w, std::size_t k, std::size_t p, std::size_t n, std::size_t j, std::size_t r0,
                  std::size_t r1, T* slot) {
  const std::size_t stride = p * n;
  std::size_t i = 0;
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, double>)
    if (isa::at_least(isa::Level::Avx2)) i = project_rows8(V, w, k, p, n, j, r0, r1, slot);
#endif
  for (; i + 4 <= k; i += 4) {
    const T* v = V + (i * p + j) * n;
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
    const T* v = V + (i * p + j) * n;
    T s = zero<T>();
    for (std::size_t r = r0; r < r1; ++r) s = s + conj(v[r]) * w[r];
    slot[i * p + j] = s;
  }
}

// w -= v c, and w -= v0 c0, then v1 c1, v2 c2, v3 c3 in one sweep: every
// row still takes each product and each difference rounded on its own, in
// that order, so both give the values of one subtraction after the other.
// Built by isa::loop_by_avx2, whose builds give the same bits.
template <Scalar T>
[[gnu::always_inline]] inline void subtract_loop(T* __restrict w, const T* __restrict v, T c, std::size_t len) {
  for (std::size_t r = 0; r < len; ++r) w[r] = w[r] - v[r] * c;
}
template <Scalar T>
[[gnu::always_inline]] inline void subtract4_loop(T* __restrict w, const T* __restrict v0, const T* __restrict v1,
                                                  const T* __restrict v2, const T* __restrict v3, T c0, T c1, T c2,
                                                  T c3, std::size_t len) {
  for (std::size_t r = 0; r < len; ++r) {
    T x = w[r] - v0[r] * c0;
    x = x - v1[r] * c1;
    x = x - v2[r] * c2;
    w[r] = x - v3[r] * c3;
  }
}

// Rows [r0, r0 + len) of column j of W: w(r) -= V_i(r, j) C(i, j) for i in
// order, skipping coefficients that are exactly zero; the others four at a
// time, so the rows of w are read and written once per four.
template <Scalar T>
void subtract_rows(const T* V, T* W, const T* C, std::size_t k, std::size_t p, std::size_t n, std::size_t j,
                   std::size_t r0, std::size_t len) {
  T* w = W + j * n + r0;
  auto vec = [&](std::size_t i) { return V + (i * p + j) * n + r0; };
  std::size_t take[4];
  std::size_t held = 0;
  for (std::size_t i = 0; i < k; ++i) {
    if (is_zero(C[i * p + j])) continue;
    take[held++] = i;
    if (held < 4) continue;
    isa::loop_by_avx2<subtract4_loop<T>>(w, vec(take[0]), vec(take[1]), vec(take[2]), vec(take[3]),
                                         C[take[0] * p + j], C[take[1] * p + j], C[take[2] * p + j],
                                         C[take[3] * p + j], len);
    held = 0;
  }
  for (std::size_t t = 0; t < held; ++t) isa::loop_by_avx2<subtract_loop<T>>(w, vec(take[t]), C[take[t] * p + j], len);
}

std::size_t chunk_count(std::size_t n, std::size_t chunk) { return n / chunk + (n % chunk != 0 ? 1 : 0); }

// The shape checks of a kernel over a basis V of k p columns, a block W of p
// columns, coefficients C and C2 of k p values (c_len the shorter) and chunk
// slots of k p values in scratch: k p and the chunk count, or k p = 0 when
// there is nothing to do (then nothing further is checked).
struct TwoPass {
  std::size_t kp = 0, nchunks = 0;
};
TwoPass check_two_pass(const char* name, std::size_t k, std::size_t p, std::size_t n, std::size_t chunk,
                       std::size_t v_len, std::size_t w_len, std::size_t c_len, std::size_t scratch_len) {
  auto require = [&](bool ok, const char* what) {
    if (!ok) internal_failure(std::string(name) + ": " + what);
  };
  TwoPass t;
  require(detail::mul_fits(k, p, t.kp), "k * p overflows");
  if (t.kp == 0) return t;
  require(chunk >= 1, "chunk must be at least 1");
  std::size_t basis = 0, block = 0, slots = 0, pieces = 0;
  t.nchunks = chunk_count(n, chunk);
  require(detail::mul_fits(t.kp, n, basis) && v_len >= basis, "V too short");
  require(detail::mul_fits(p, n, block) && w_len >= block, "W too short");
  require(c_len >= t.kp, "C or C2 too short");
  require(detail::mul_fits(t.kp, t.nchunks, slots) && scratch_len >= slots, "scratch too short");
  require(detail::mul_fits(p, t.nchunks, pieces), "p * chunks overflows");
  return t;
}

// C = the chunk slots added in chunk order onto zero.
template <Scalar T>
void reduce_slots(std::span<const T> scratch, std::size_t nchunks, std::size_t kp, std::span<T> C) {
  std::fill_n(C.begin(), kp, zero<T>());
  for (std::size_t c = 0; c < nchunks; ++c) {
    const T* slot = scratch.data() + c * kp;
    for (std::size_t t = 0; t < kp; ++t) C[t] = C[t] + slot[t];
  }
}

}  // namespace

template <Scalar T>
void block_project(std::span<const T> V, std::span<const T> W, std::size_t k, std::size_t p, std::size_t n,
                   std::size_t chunk, std::span<T> C, std::span<T> scratch) {
  std::size_t kp = 0;
  detail::require(detail::mul_fits(k, p, kp), "block_project: k * p overflows");
  if (kp == 0) return;
  detail::require(chunk >= 1, "block_project: chunk must be at least 1");
  std::size_t basis = 0, block = 0, slots = 0;
  const std::size_t nchunks = chunk_count(n, chunk);
  detail::require(detail::mul_fits(kp, n, basis) && V.size() >= basis, "block_project: V too short");
  detail::require(detail::mul_fits(p, n, block) && W.size() >= block, "block_project: W too short");
  detail::require(C.size() >= kp, "block_project: C too short");
  detail::require(detail::mul_fits(kp, nchunks, slots) && scratch.size() >= slots, "block_project: scratch too short");
  std::fill_n(C.begin(), kp, zero<T>());
  if (n == 0) return;
  parallel::chunks_mut(scratch.first(slots), kp, [&](std::size_t c, std::span<T> slot) {
    const std::size_t r0 = c * chunk;
    const std::size_t r1 = std::min(r0 + chunk, n);
    for (std::size_t j = 0; j < p; ++j) project_rows<T>(V.data(), W.data() + j * n, k, p, n, j, r0, r1, slot.data());
  });
  reduce_slots<T>(scratch, nchunks, kp, C);
}

template <Scalar T>
void block_subtract(std::span<const T> V, std::span<T> W, std::span<const T> C, std::size_t k, std::size_t p,
                    std::size_t n, std::size_t chunk) {
  std::size_t kp = 0;
  detail::require(detail::mul_fits(k, p, kp), "block_subtract: k * p overflows");
  if (kp == 0 || n == 0) return;
  detail::require(chunk >= 1, "block_subtract: chunk must be at least 1");
  std::size_t basis = 0, block = 0, pieces = 0;
  detail::require(detail::mul_fits(kp, n, basis) && V.size() >= basis, "block_subtract: V too short");
  detail::require(detail::mul_fits(p, n, block) && W.size() >= block, "block_subtract: W too short");
  detail::require(C.size() >= kp, "block_subtract: C too short");
  // One parallel loop over every (column, row chunk) pair: each row is still
  // updated by the coefficients in order, so the split changes no value.
  const std::size_t nchunks = chunk_count(n, chunk);
  detail::require(detail::mul_fits(p, nchunks, pieces), "block_subtract: p * chunks overflows");
  parallel::for_each(pieces, 1, [&](std::size_t piece) {
    const std::size_t j = piece / nchunks, r0 = (piece % nchunks) * chunk;
    subtract_rows<T>(V.data(), W.data(), C.data(), k, p, n, j, r0, std::min(chunk, n - r0));
  });
}

template <Scalar T>
void block_subtract_project(std::span<const T> V, std::span<T> W, std::span<const T> C, std::size_t k, std::size_t p,
                            std::size_t n, std::size_t chunk, std::span<T> C2, std::span<T> scratch) {
  const TwoPass t = check_two_pass("block_subtract_project", k, p, n, chunk, V.size(), W.size(),
                                    std::min(C.size(), C2.size()), scratch.size());
  const std::size_t kp = t.kp, nchunks = t.nchunks, pieces = p * nchunks;
  if (kp == 0) return;
  std::fill_n(C2.begin(), kp, zero<T>());
  if (n == 0) return;
  // Each (column, chunk) piece finishes its rows of the subtraction before
  // projecting them, while its basis rows are still in cache; it writes only
  // its own column of its chunk's slot.
  parallel::for_each(pieces, 1, [&](std::size_t piece) {
    const std::size_t j = piece / nchunks, c = piece % nchunks;
    const std::size_t r0 = c * chunk, r1 = std::min(r0 + chunk, n);
    subtract_rows<T>(V.data(), W.data(), C.data(), k, p, n, j, r0, r1 - r0);
    project_rows<T>(V.data(), W.data() + j * n, k, p, n, j, r0, r1, scratch.data() + c * kp);
  });
  reduce_slots<T>(scratch, nchunks, kp, C2);
}

template <Scalar T>
void block_project_twice(std::span<const T> V, std::span<T> W, std::size_t k, std::size_t p, std::size_t n,
                         std::size_t chunk, std::span<T> C, std::span<T> C2, std::span<T> scratch) {
  // With fewer columns than workers the row chunks must share the work.
  if (p < parallel::threads()) {
    block_project<T>(V, W, k, p, n, chunk, C, scratch);
    block_subtract_project<T>(V, W, C, k, p, n, chunk, C2, scratch);
    return;
  }
  const TwoPass t = check_two_pass("block_project_twice", k, p, n, chunk, V.size(), W.size(),
                                    std::min(C.size(), C2.size()), scratch.size());
  const std::size_t kp = t.kp, nchunks = t.nchunks;
  if (kp == 0) return;
  std::fill_n(C.begin(), kp, zero<T>());
  std::fill_n(C2.begin(), kp, zero<T>());
  if (n == 0) return;
  // Column j's entries of the chunk slots, added in chunk order onto zero as
  // reduce_slots adds them.
  auto reduce_column = [&](std::size_t j, std::span<T> out) {
    for (std::size_t c = 0; c < nchunks; ++c) {
      const T* slot = scratch.data() + c * kp;
      for (std::size_t i = 0; i < k; ++i) out[i * p + j] = out[i * p + j] + slot[i * p + j];
    }
  };
  parallel::for_each(p, 1, [&](std::size_t j) {
    for (std::size_t c = 0; c < nchunks; ++c) {
      const std::size_t r0 = c * chunk, r1 = std::min(r0 + chunk, n);
      project_rows<T>(V.data(), W.data() + j * n, k, p, n, j, r0, r1, scratch.data() + c * kp);
    }
    reduce_column(j, C);
    for (std::size_t c = 0; c < nchunks; ++c) {
      const std::size_t r0 = c * chunk, r1 = std::min(r0 + chunk, n);
      subtract_rows<T>(V.data(), W.data(), C.data(), k, p, n, j, r0, r1 - r0);
      project_rows<T>(V.data(), W.data() + j * n, k, p, n, j, r0, r1, scratch.data() + c * kp);
    }
    reduce_column(j, C2);
  });
}

std::shared_ptr<parallel::Pool> solve_thread_pool(settings::Threads threads) {
  if (threads.is_ambient()) return nullptr;
  std::size_t count = threads.payload();
  if (count == 0) count = parallel::available_cores();
  // From the calling thread's cache of scoped pools, which the factor
  // handle's own solves use too: no pool is built and torn down per solve.
  auto pool = settings::scoped_pool(count, 0);
  if (!pool) return nullptr;
  return std::move(*pool);
}

#define TOVIK_INSTANTIATE(T)                                                                                      \
  template void block_project<T>(std::span<const T>, std::span<const T>, std::size_t, std::size_t, std::size_t,   \
                                 std::size_t, std::span<T>, std::span<T>);                                        \
  template void block_subtract<T>(std::span<const T>, std::span<T>, std::span<const T>, std::size_t, std::size_t, \
                                  std::size_t, std::size_t);                                                      \
  template void block_subtract_project<T>(std::span<const T>, std::span<T>, std::span<const T>, std::size_t,      \
                                          std::size_t, std::size_t, std::size_t, std::span<T>, std::span<T>);     \
  template void block_project_twice<T>(std::span<const T>, std::span<T>, std::size_t, std::size_t, std::size_t,   \
                                       std::size_t, std::span<T>, std::span<T>, std::span<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov
