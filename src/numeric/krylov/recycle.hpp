#pragma once
// GMRES with a recycled deflation space: a block of vectors U carried from
// one solve to the next, mapped each restart cycle to C = A M^-1 U, used to
// deflate the residual and kept orthogonal to the Arnoldi basis, and renewed
// after every cycle from the harmonic Ritz vectors of smallest modulus.
//
// Vector blocks are column-major with n values per column; the small
// coefficient arrays H and B are stored by rows with a given row length.

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/dense_eig.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/safeguard.hpp"
#include "numeric/krylov/settings.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov::recycle {

// The deflation vectors a caller keeps between solves.
template <Scalar T>
struct RecycleSpace {
  Vec<T> vecs;             // `active` vectors of n values, column-major; the rest is stale
  std::size_t k = 0;       // requested maximum number of vectors; a solve never changes it
  std::size_t active = 0;  // vectors in use
  std::size_t n = 0;       // their dimension; 0 when empty

  // No vectors, dimension 0; k and the storage are kept.
  void clear() {
    vecs.clear();
    active = 0;
    n = 0;
  }
};

// Modified Gram-Schmidt on the first k columns of c, carrying z and u along
// with the same column operations. Columns that vanish (zero, or reduced
// below 1e-12 of their norm) are dropped; the kept ones are normalised and
// moved to the front in input order. Returns how many were kept; columns past
// that hold stale values.
template <Scalar T>
std::size_t orthonormalize_recycle(std::span<T> c, std::span<T> z, std::span<T> u, std::size_t n, std::size_t k);

// A harvested block: count orthonormal columns of n values.
template <Scalar T>
struct HarvestedBlock {
  Vec<T> vecs;
  std::size_t count = 0;
};

// New recycle vectors from the last cycle: the harmonic Ritz vectors of
// smallest modulus of A M^-1 on span[U, V_0 .. V_(steps-1)], from the relation
// A M^-1 [U, V] = [C, V_0 .. V_steps] [[I, B], [0, H]]. c and u hold k columns,
// v steps + 1 columns; h ((steps+1) rows) and b (k rows) are stored by rows
// with row length `stride`, h unrotated. At most `target` vectors; absent when
// nothing could be harvested. The small eigenproblem is solved in complex128.
template <Scalar T>
std::optional<HarvestedBlock<T>> recompute_recycle(std::span<const T> c, std::span<const T> u, std::span<const T> v,
                                                   std::span<const T> h, std::span<const T> b, std::size_t n,
                                                   std::size_t k, std::size_t steps, std::size_t stride,
                                                   std::size_t target);

// Ritz vectors basis * y for the pairs in order, at most `target` of them.
// Real types take a conjugate pair once, as its real and then its imaginary
// part, and skip the partner with negative imaginary part.
template <Scalar T>
Vec<T> combine_ritz(std::span<const T> basis, std::size_t n, std::size_t p, std::span<const dense_eig::RitzPair> pairs,
                    std::size_t target);

namespace detail {

// The preconditioner's single-vector apply behind one indirect call, so the
// solver body is compiled once per scalar type; a solve costs far more.
template <Scalar T>
struct PrecondRef {
  const void* obj;
  Result<void> (*fn)(const void*, std::span<const T>, std::span<T>);
  Result<void> apply(std::span<const T> r, std::span<T> z) const { return fn(obj, r, z); }
};

template <Scalar T>
Result<KrylovResult<T>> run_recycled(const LinearOperator<T>& op, std::span<const T> b, PrecondRef<T> precond,
                                     const KrylovSettings& settings, std::optional<std::span<const T>> x0,
                                     RecycleSpace<T>& space);

}  // namespace detail

// Solves A x = b by restarted flexible right-preconditioned GMRES, deflating
// every cycle against the recycle vectors of `space` and renewing them from
// the cycle's harmonic Ritz vectors; the vectors left at the end seed the next
// call. Reads tol, maxit, reorth_threshold, cancel and
// restart_for(n, 1, sizeof(T), 2); at most min(restart / 2, space.k) vectors
// are used.
//
// The space: emptied by a zero b (n = 0 too); its vectors dropped at entry
// when its n differs (also if the call then fails); otherwise written only
// when the call succeeds. Errors: DimensionMismatch for b or x0 of the wrong
// length (nothing touched), Interrupted when settings.cancel asks at a basis
// step, and any preconditioner error unchanged (x discarded, space as at
// entry). Ends with stop Converged or MaxIter, or Breakdown at once when a
// cycle-start residual is not finite with budget left (NaN or infinite data);
// unless converged x is the cycle-start iterate with the smallest true
// residual (a NaN one never wins over a number). The returned x is judged as
// KrylovResult says (final_res measured in double; Stalled when the run's
// own residual met tol but the measure does not show it). A right-hand side
// of extreme magnitude is solved scaled by a power of two (see solve_scaled).
template <Scalar T, Preconditioner<T> P>
Result<KrylovResult<T>> gmres_recycled(const LinearOperator<T>& op, std::type_identity_t<std::span<const T>> b,
                                       const P& precond, const KrylovSettings& settings,
                                       std::optional<std::type_identity_t<std::span<const T>>> x0,
                                       RecycleSpace<T>& space) {
  detail::PrecondRef<T> ref{&precond, [](const void* o, std::span<const T> r, std::span<T> z) -> Result<void> {
                              return static_cast<const P*>(o)->apply(r, z);
                            }};
  if (b.size() != op.n()) return fail(TovikError::dimension_mismatch(op.n(), b.size()));
  if (x0 && x0->size() != op.n()) return fail(TovikError::dimension_mismatch(op.n(), x0->size()));
  return krylov::detail::solve_scaled<T>(op, b, x0, settings.tol,
                                         [&](std::span<const T> bs, std::optional<std::span<const T>> xs) {
                                           return detail::run_recycled<T>(op, bs, ref, settings, xs, space);
                                         });
}

}  // namespace tovik::numeric::krylov::recycle
