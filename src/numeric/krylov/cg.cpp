/*
 * Compiles cocg and cocr without a preconditioner for each scalar type the list macro names,
 * backing the header's extern template declarations.
 */
#include "numeric/krylov/cg.hpp"

namespace tovik::numeric::krylov {

// The plain span matches the header's type_identity_t parameter, which only blocks deduction and
// names the same type.
#define TOVIK_INSTANTIATE(T)                                                                                  \
  template Result<KrylovResult<T>> cocg<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,    \
                                                             const NoPreconditioner&, const KrylovSettings&); \
  template Result<KrylovResult<T>> cocr<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,    \
                                                             const NoPreconditioner&, const KrylovSettings&);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov
