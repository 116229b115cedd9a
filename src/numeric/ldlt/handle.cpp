/*
 * Solves with a finished LDL^T factorization by gathering the right-hand sides into a work buffer,
 * solving there in place and scattering the result to the output, and also reports the heap the
 * factorization holds.
 */
#include "numeric/ldlt/solver.hpp"

#include <span>
#include <utility>

namespace tovik::numeric::ldlt {

// The transpose flag is ignored because a symmetric matrix equals its transpose.
template <Scalar T>
Result<void> LdltSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool /*transpose*/, std::span<T> x,
                                           direct::SolveWork<T>& work) const {
  if (auto u = usable(); !u) return u;
  const std::size_t n = pivots_.n;
  // Saturates, so an overflowing n * nrhs fails the size check below instead of wrapping to a
  // small number.
  const std::size_t m = memory::saturating_mul(n, nrhs);
  if (b.size() < m || x.size() < m)
    internal_failure("LdltSolver::solve_raw_into: buffers shorter than n * nrhs");
  const supernodal::DiagonalPivots<T> d{pivots_.d, pivots_.dsub, pivots_.is_2x2, n};
  const std::span<const std::size_t> perm(pivots_.perm);
  const std::span<const double> s(scale_);
  const std::span<T> w = direct::gather_scaled(b, n, nrhs, perm, s, work);
  const Threads policy = threads();
  if (nrhs == 1) {
    if (auto ok = plan_.solve_in_place(d, w, work.plan, policy); !ok) return fail(std::move(ok.error()));
  } else if (auto ok = plan_.solve_block_in_place(d, w, nrhs, work.plan, policy); !ok) {
    return fail(std::move(ok.error()));
  }
  // Reads the solution back through `work`, so it must follow the solve; an earlier error return
  // leaves x unwritten.
  direct::scatter_scaled(x, n, nrhs, perm, s, work);
  return {};
}

template <Scalar T>
std::size_t LdltSolver<T>::heap_bytes() const {
  const LdltPivots<T>& p = pivots_;
  // Counts capacities, not sizes, so reserved but unused room is included.
  return plan_.heap_bytes() + sizeof(T) * (p.d.capacity() + p.dsub.capacity()) + p.is_2x2.capacity() +
         8 * (p.perm.capacity() + p.parents.capacity()) + 8 * scale_.capacity() + 8 * figure_rows_.sums.capacity() +
         4 * figure_rows_.count.capacity() + pools_.figure.heap_bytes();
}

#define TOVIK_LDLT_HANDLE(T) template class LdltSolver<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_LDLT_HANDLE)
#undef TOVIK_LDLT_HANDLE

static_assert(direct::SolveCore<LdltSolver<double>>);

}  // namespace tovik::numeric::ldlt
