/*
 * Provides the unpreconditioned gmres instantiations that the header declares extern, one per
 * listed scalar type.
 */
#include "numeric/krylov/gmres.hpp"

namespace tovik::numeric::krylov {

// x0 must be spelled out here, since a default argument is not part of the function's type.
#define TOVIK_INSTANTIATE(T)                                                                                  \
  template Result<KrylovResult<T>> gmres<T, NoPreconditioner>(const LinearOperator<T>&, std::span<const T>,   \
                                                              const NoPreconditioner&, const KrylovSettings&, \
                                                              std::optional<std::span<const T>>);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov
