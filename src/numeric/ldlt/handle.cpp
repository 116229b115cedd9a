#include "numeric/ldlt/solver.hpp"

#include <span>
#include <utility>

namespace tovik::numeric::ldlt {

template <Scalar T>
Result<void> LdltSolver<T>::usable() const {
  if (!valid) return fail(direct::refactor_failed());
  return {};
}

template <Scalar T>
Result<void> LdltSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool /*transpose*/, std::span<T> x,
                                           direct::SolveWork<T>& work) const {
  if (!valid) return fail(direct::refactor_failed());
  const std::size_t n = pivots.n;
  const std::size_t m = memory::saturating_mul(n, nrhs);
  if (b.size() < m || x.size() < m)
    internal_failure("LdltSolver::solve_raw_into: buffers shorter than n * nrhs");
  const supernodal::DiagonalPivots<T> d{pivots.d, pivots.dsub, pivots.is_2x2, n};
  const std::span<const std::size_t> perm(pivots.perm);
  const std::span<const double> s(scale);
  const std::span<T> w = direct::gather_scaled(b, n, nrhs, perm, s, work);
  if (nrhs == 1) {
    if (auto ok = plan.solve_in_place(d, w, work.plan, policy); !ok) return fail(std::move(ok.error()));
  } else if (auto ok = plan.solve_block_in_place(d, w, nrhs, work.plan, policy); !ok) {
    return fail(std::move(ok.error()));
  }
  direct::scatter_scaled(x, n, nrhs, perm, s, work);
  return {};
}

#define TOVIK_LDLT_HANDLE(T) template struct LdltSolver<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_LDLT_HANDLE)
#undef TOVIK_LDLT_HANDLE

static_assert(direct::SolveCore<LdltSolver<double>>);

}  // namespace tovik::numeric::ldlt
