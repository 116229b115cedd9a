/*
 * Recomputes products A x in higher precision, rounding each sum to T once at the end. The scalar
 * type fixes the path at compile time: one wide product over all rows, or a walk of the entries a
 * SharpRows lists. That SharpRows must come from the same operator, because it holds positions in
 * its stored values.
 */
#include "numeric/refine/sharp.hpp"


namespace tovik::numeric::refine {

namespace {

// Row k of s times x, rounded once.
template <Scalar T>
T sharp_row(const SharpRows& s, std::size_t k, const T* values, std::span<const T> x) {
  SharpSum<T> sum;
  // k counts sharp rows, not matrix rows: with ptr = {0, 130, 300}, k = 1 sums entries 130 to 299.
  for (std::size_t e = s.ptr[k]; e < s.ptr[k + 1]; ++e) sum.add_product(values[s.at[e]], x[s.col[e]]);
  return sum.value();
}

}  // namespace

template <Scalar T>
SharpRows sharp_rows(const RefineOperator<T>& op) {
  SharpRows s;
  if constexpr (!sharp_everywhere<T>()) op.sharp_rows_into(s, sharp_terms<T>());
  return s;
}

template <Scalar T>
void sharp_sums(const RefineOperator<T>& op, const SharpRows& s, std::span<const T> x, std::span<T> out,
                SharpWork<T>& work) {
  const std::size_t n = op.dim();
  if constexpr (sharp_everywhere<T>()) {
    work.x.resize(n);
    work.ax.resize(n);
    for (std::size_t i = 0; i < n; ++i) work.x[i] = to_wide(x[i]);
    op.apply_wide(work.x, work.ax);
    for (std::size_t i = 0; i < n; ++i) out[i] = from_wide<T>(work.ax[i]);
  } else {
    const T* values = op.stored_values().data();
    // Results are packed: with s.rows = {3, 7}, the sum of row 7 lands in out[1], while sharpen
    // writes it to ax[7].
    for (std::size_t k = 0; k < s.rows.size(); ++k) out[k] = sharp_row<T>(s, k, values, x);
  }
}

template <Scalar T>
void sharpen(const RefineOperator<T>& op, const SharpRows& s, std::span<const T> x, std::span<T> ax,
             SharpWork<T>& work) {
  if constexpr (sharp_everywhere<T>()) {
    // Overwrites all of ax, and s is not read.
    sharp_sums<T>(op, s, x, ax, work);
  } else {
    const T* values = op.stored_values().data();
    for (std::size_t k = 0; k < s.rows.size(); ++k) ax[s.rows[k]] = sharp_row<T>(s, k, values, x);
  }
}

#define TOVIK_INSTANTIATE(T)                                                                                       \
  template SharpRows sharp_rows<T>(const RefineOperator<T>&);                                                      \
  template void sharp_sums<T>(const RefineOperator<T>&, const SharpRows&, std::span<const T>, std::span<T>,       \
                              SharpWork<T>&);                                                                      \
  template void sharpen<T>(const RefineOperator<T>&, const SharpRows&, std::span<const T>, std::span<T>, \
                           SharpWork<T>&);
// The header declares these extern, so a scalar type outside this list would not link.
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::refine
