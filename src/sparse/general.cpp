/*
 * Validates square matrices that store both triangles, multiplies them by a vector and makes
 * single-precision copies. The owning and the borrowed form share one test: GeneralCsc::validate
 * lends itself to a CscRef, whose validate turns the defect from check_structure into a message.
 * matvec tests only the vector lengths and relies on an earlier validate for the offsets and rows.
 */
#include "sparse/general.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sparse/structure.hpp"

namespace tovik::sparse {
namespace {
TovikError bad(std::string message) { return TovikError::invalid_input(std::move(message)); }
}  // namespace

template <Scalar T>
Result<void> GeneralCsc<T>::validate() const {
  return CscRef<T>(*this).validate();
}

template <Scalar T>
Result<void> CscRef<T>::validate() const {
  auto ok = check_structure(n, col_ptr, row_idx, StructureRules{.order = true});
  using Kind = StructureDefect::Kind;
  if (!ok && ok.error().kind == Kind::OffsetCount) return fail(bad("GeneralCsc: bad col_ptr length"));
  // Compared after the offset count but before the remaining defects, so a length mismatch hides a
  // bad row or offset value.
  if (row_idx.size() != values.size()) return fail(bad("GeneralCsc: row_idx/values length mismatch"));
  if (ok) return {};
  const StructureDefect& d = ok.error();
  switch (d.kind) {
    case Kind::FirstOffset:
      return fail(bad(fmt::format("GeneralCsc: col_ptr[0] must be 0, got {}", d.value)));
    case Kind::LastOffset:
      return fail(bad("GeneralCsc: col_ptr[n] != nnz"));
    case Kind::Decreasing:
      return fail(bad(fmt::format("GeneralCsc: col_ptr not monotonically non-decreasing at column {} ({} > {})",
                                  d.column, d.value, d.other)));
    case Kind::RowRange:
      return fail(bad(fmt::format("GeneralCsc: row index {} out of bounds in column {}", d.value, d.column)));
    // Equal neighbours land here too, so a repeated entry is refused and not summed.
    default:
      return fail(bad(fmt::format(
          "GeneralCsc: row indices not strictly increasing in column {} ({} then {}); sort and sum duplicates (see "
          "from_triplets)",
          d.column, d.other, d.value)));
  }
}

template <Scalar T>
void GeneralCsc<T>::matvec(std::span<const T> x, std::span<T> y) const {
  if (x.size() != n || y.size() != n) internal_failure("GeneralCsc::matvec: x and y must have length n");
  // The columns add into y, so it must start at zero; x is read afterwards and must not overlap
  // it.
  std::fill(y.begin(), y.end(), T(0));
  for (std::size_t j = 0; j < n; ++j) {
    const T xj = x[j];
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) y[row_idx[p]] += values[p] * xj;
  }
}

template <Scalar T>
template <Demote U>
GeneralCsc<SingleOf<U>> GeneralCsc<T>::demoted() const {
  GeneralCsc<SingleOf<U>> out;
  static_assert(std::is_same_v<U, T>, "demoted() converts the matrix's own value type");
  // The pattern is copied unchanged, so positions in the twin match those of this matrix.
  out.col_ptr = col_ptr;
  out.row_idx = row_idx;
  out.n = n;
  out.values.resize(values.size());
  for (std::size_t p = 0; p < values.size(); ++p) out.values[p] = demote(values[p]);
  return out;
}

#define TOVIK_INSTANTIATE(T) \
  template struct GeneralCsc<T>; \
  template struct CscRef<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE
template GeneralCsc<float> GeneralCsc<double>::demoted<double>() const;
template GeneralCsc<cplx<float>> GeneralCsc<cplx<double>>::demoted<cplx<double>>() const;

}  // namespace tovik::sparse
