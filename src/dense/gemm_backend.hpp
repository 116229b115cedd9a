#pragma once
// The dense product dst := alpha·dst + beta·lhs·rhs (alpha scales the old
// destination and applies only when it is read; beta scales the product) for
// the four scalar types with signed strides and conjugation flags.
//
// Small products run on a register-blocked kernel of our own (compiled for
// AVX-512, AVX2 and a baseline, chosen by the instruction-set switch of
// isa.hpp); larger ones go to serial BLIS held to one thread. Parallel
// products split the destination into fixed tiles on the current pool, never
// along k, so results do not depend on the thread count. Complex products may
// run as three real products.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "memory.hpp"
#include "scalar.hpp"

namespace tovik::dense::gemm_backend {

// Sequential on the calling thread, or parallel on the current pool with a
// thread count (0 = all threads of that pool).
struct Parallelism {
  enum class Tag : std::uint8_t { Sequential = 0, Parallel = 1 };
  Tag tag = Tag::Sequential;
  std::size_t threads = 0;

  static constexpr Parallelism sequential() { return {Tag::Sequential, 0}; }
  static constexpr Parallelism parallel(std::size_t threads) { return {Tag::Parallel, threads}; }
  constexpr bool is_parallel() const { return tag == Tag::Parallel; }
  friend constexpr bool operator==(Parallelism, Parallelism) = default;
};

struct GemmMode {
  Parallelism parallelism;
  std::uint64_t complex_split_min_ratio = 64;
  std::uint64_t complex_split_tile = 256;

  static GemmMode make(Parallelism p, std::uint64_t split_min_ratio, std::uint64_t split_tile) {
    return {p, split_min_ratio, split_tile < 1 ? 1 : split_tile};
  }
};

// The kernel: every stride free, each operand optionally conjugated.
template <Scalar T>
void kernel_gemm(std::size_t m, std::size_t n, std::size_t k, T* dst, std::ptrdiff_t dst_cs, std::ptrdiff_t dst_rs,
                 bool read_dst, const T* lhs, std::ptrdiff_t lhs_cs, std::ptrdiff_t lhs_rs, const T* rhs,
                 std::ptrdiff_t rhs_cs, std::ptrdiff_t rhs_rs, T alpha, T beta, bool conj_dst, bool conj_lhs,
                 bool conj_rhs, Parallelism parallelism);

// The front end: lhs is column-major with leading dimension lhs_cs; nothing is
// conjugated.
template <Scalar T>
void gemm(std::size_t m, std::size_t n, std::size_t k, T* dst, std::ptrdiff_t dst_cs, std::ptrdiff_t dst_rs, T alpha,
          T beta, bool read_dst, const T* lhs, std::ptrdiff_t lhs_cs, const T* rhs, std::ptrdiff_t rhs_cs,
          std::ptrdiff_t rhs_rs, const GemmMode& mode);

// The scalar interface's product: the kernel for real types; for complex
// types the kernel or the three-real-product method.
template <Scalar T>
void scalar_gemm(std::size_t m, std::size_t n, std::size_t k, T* dst, std::ptrdiff_t dst_cs, std::ptrdiff_t dst_rs,
                 T alpha, T beta, bool read_dst, const T* lhs, std::ptrdiff_t lhs_cs, std::ptrdiff_t lhs_rs,
                 const T* rhs, std::ptrdiff_t rhs_cs, std::ptrdiff_t rhs_rs, bool conj_dst, bool conj_lhs,
                 bool conj_rhs, const GemmMode& mode);

// Whether a complex product takes the three-real-product route.
bool takes_split_route(std::size_t m, std::size_t n, std::size_t k, std::uint64_t min_ratio);

// The three-real-product method over real type R (float or double), on the
// calling thread, with per-thread plane scratch.
template <class R>
void complex_gemm_3m(std::size_t m, std::size_t n, std::size_t k, cplx<R>* dst, std::ptrdiff_t dst_cs,
                     std::ptrdiff_t dst_rs, cplx<R> alpha, cplx<R> beta, bool read_dst, const cplx<R>* lhs,
                     std::ptrdiff_t lhs_cs, std::ptrdiff_t lhs_rs, const cplx<R>* rhs, std::ptrdiff_t rhs_cs,
                     std::ptrdiff_t rhs_rs, Parallelism parallelism, std::size_t tile);

// Real scratch entries the three-real-product method takes for a product, 0
// when it will not take that route.
std::uint64_t split_plane_entries(std::uint64_t m, std::uint64_t n, std::uint64_t k, bool parallel,
                                  std::uint64_t split_min_ratio, std::uint64_t split_tile);

// The per-thread plane scratch of one real type.
template <class R>
struct Planes {
  Vec<R> data;
};

// Lends the calling thread's plane vector of type R to work(vec&) and takes
// it back: the slot is empty meanwhile, and of two scratches the larger one
// within 256 KiB stays.
template <class R, class F>
void with_taken(F&& work);

// Capacity, in entries, of the calling thread's plane slot (for tests).
template <class R>
std::size_t planes_capacity();

namespace detail {
template <class R>
Planes<R>& planes_slot();
template <class R>
void hand_back(Vec<R>&& v);
}  // namespace detail

template <class R, class F>
void with_taken(F&& work) {
  Vec<R> taken = std::exchange(detail::planes_slot<R>().data, Vec<R>());
  struct Back {
    Vec<R>* v;
    bool ok = false;
    ~Back() {
      if (ok) detail::hand_back<R>(std::move(*v));
    }
  } back{&taken};
  work(taken);
  back.ok = true;
}

// Products of at most this many multiply-adds (m·n·k) and a depth k of at
// most 256 run on our own kernel; real products with AVX-512 run on it when
// within this many multiply-adds or with a side m or n of at most
// kOwnKernelSide.
std::uint64_t small_product_limit();
inline constexpr std::size_t kOwnKernelSide = 256;
// For real R (float or double) on AVX-512: out[(col_rows[j] - col0) * ld +
// rel[i]] -= (A·W^T)(i, j) for every i >= j of the m × n product (m >= n), A
// m × k column-major with leading dimension lda, W n × k with leading
// dimension ldw along k (W(j, p) at w[p * ldw + j]). Each product entry is
// the one gemm forms (a chain of fused multiply-adds over k from zero) and
// takes one difference; the destinations of one column must be distinct.
// False, touching nothing, where the instruction set is lower (or k is 0).
template <class R>
bool lower_scatter_subtract(std::size_t m, std::size_t n, std::size_t k, const R* a, std::size_t lda, const R* w,
                            std::size_t ldw, const std::uint32_t* rel, const std::uint32_t* col_rows, std::size_t col0,
                            R* out, std::size_t ld);

// Initialises BLIS (once per process, readying the calling thread) and
// names the kernel configuration it runs: "skx", "haswell", ...
const char* blis_arch();

}  // namespace tovik::dense::gemm_backend
