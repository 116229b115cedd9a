// The sweeps of a plan in double precision, for the solves its sweeps in T
// cannot carry: a pivot whose reciprocal overflows T (a pivot kept near the
// bottom of the range of a single-precision factor, the last of a chain of
// small ratios), or values that leave T's range on the way while the
// solution does not. One right-hand side, node by node, on the calling
// thread: nothing here is on the path of a solve that the sweeps in T serve.

#include "numeric/supernodal/solve.hpp"

namespace tovik::numeric::supernodal {

template <Scalar T>
void SolvePlan<T>::forward_in_double(std::span<WideOf<T>> x) const {
  using W = WideOf<T>;
  if (x.size() < n) symbolic::contract_failure("forward_in_double", "x too short");
  const bool unit = inv_diag.empty();
  for (std::uint32_t s = 0; s < nsuper(); ++s) {
    const NodeView<T> v = node(s);
    const std::uint32_t* below = rows.data() + v.ro;
    for (std::size_t j = 0; j < v.w; ++j) {
      const T* col = v.panel.data() + j * v.ld;
      W& xj = x[v.c0 + j];
      if (!unit) xj = xj / to_wide(col[j]);
      for (std::size_t l = j + 1; l < v.w; ++l) x[v.c0 + l] = x[v.c0 + l] - to_wide(col[l]) * xj;
      for (std::size_t k = 0; k < v.r; ++k) x[below[k]] = x[below[k]] - to_wide(col[v.w + k]) * xj;
    }
  }
}

template <Scalar T>
void SolvePlan<T>::backward_in_double(std::span<WideOf<T>> x) const {
  using W = WideOf<T>;
  if (x.size() < n) symbolic::contract_failure("backward_in_double", "x too short");
  const bool unit = inv_diag.empty();
  for (std::uint32_t s = static_cast<std::uint32_t>(nsuper()); s-- > 0;) {
    const NodeView<T> v = node(s);
    const std::uint32_t* below = rows.data() + v.ro;
    for (std::size_t i = v.w; i-- > 0;) {
      const T* col = v.panel.data() + i * v.ld;
      W a{};
      for (std::size_t k = 0; k < v.r; ++k) a = a + to_wide(col[v.w + k]) * x[below[k]];
      for (std::size_t l = i + 1; l < v.w; ++l) a = a + to_wide(col[l]) * x[v.c0 + l];
      W& xi = x[v.c0 + i];
      xi = xi - a;
      if (!unit) xi = xi / to_wide(col[i]);
    }
  }
}

#define TOVIK_SOLVE_IN_DOUBLE(T) template struct SolvePlan<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_SOLVE_IN_DOUBLE)
#undef TOVIK_SOLVE_IN_DOUBLE

}  // namespace tovik::numeric::supernodal
