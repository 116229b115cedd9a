#pragma once
// The input scatter program: where every entry of the user's compressed
// column matrix goes in the permuted matrix the supernodal node steps load
// into their panels. Built from the pattern once per analysis; every
// factorization then runs `values`, one pass over the input values.
//
// Program order: positions [0, nL) are the L groups, group c = permuted
// column c, keys = permuted rows ascending; positions [nL, nnz) are the U
// groups (LU only), group r = permuted row r, keys = permuted columns
// ascending. Entries of one position (duplicates, or (i, j) and (j, i) of a
// full symmetric input) sit next to each other with equal keys; the node
// steps add them, so they are summed.
//
// A node step loads column c of supernode s (first column f) like this:
//   auto vals = prog.l_values(program_values, c);
//   if (auto ok = add_group(rowmap.map(), prog.l_keys(c), vals,
//                           panel_column(c - f)); !ok) return fail(ok.error());
// add_group refuses keys that the row map does not hold, so an input that
// does not match the analysed pattern can never write outside the panel.
// `values` itself refuses a pattern whose fingerprint differs from the one
// the program was built from.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "parallel/parallel.hpp"
#include "scalar.hpp"
#include "sparse/fingerprint.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}

namespace tovik::numeric::supernodal {

// Input columns per piece of the parallel loops over them.
inline constexpr std::size_t kColumnChunk = 2048;

struct SymbolicInner;

// The error of a matrix whose pattern is not the analysed one.
TovikError pattern_mismatch();

using sparse::pattern_fingerprint;

struct InputProgram {
  // Bulk vectors: the builder writes every element once, with no clearing
  // pass before (a serial one over fresh pages would cost as much as the
  // build's parallel passes).
  BulkVec<std::size_t> lptr;      // num_cols + 1 offsets of the L groups
  BulkVec<std::uint32_t> lrows;   // nL keys: permuted rows
  BulkVec<std::size_t> uptr;      // num_cols + 1 offsets of the U groups (all 0 when symmetric)
  BulkVec<std::uint32_t> ucols;   // nU keys: permuted columns
  BulkVec<std::size_t> dest;      // program position of every input entry, in stored order
  std::size_t num_cols = 0;       // input columns
  std::uint64_t fingerprint = 0;  // pattern_fingerprint of the pattern built from

  // The LU program: L side = entries on or below the first column of their
  // column's supernode, U side = the rest. Rows go through row_map (the
  // matching's inverse row permutation) first when given. A caller that has
  // just taken the pattern's fingerprint passes it on (`known_fingerprint`)
  // rather than have it computed again.
  static InputProgram general(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                              std::optional<std::span<const std::size_t>> row_map,
                              const symbolic::SymbolicFactorization& symbolic,
                              std::optional<std::uint64_t> known_fingerprint = std::nullopt);
  // The LDL^T program of a symmetric pattern given by one triangle (or
  // both): entry (i, j) goes to L group min(iperm[i], iperm[j]).
  static InputProgram symmetric(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                std::span<const std::size_t> iperm,
                                std::optional<std::uint64_t> known_fingerprint = std::nullopt);

  std::size_t nnz() const { return dest.size(); }
  std::size_t nl() const { return lrows.size(); }
  // Heap by capacity: 8 bytes per word entry, 4 per key.
  std::size_t heap_bytes() const;

  std::span<const std::uint32_t> l_keys(std::size_t c) const {
    return std::span<const std::uint32_t>(lrows).subspan(lptr[c], lptr[c + 1] - lptr[c]);
  }
  std::span<const std::uint32_t> u_keys(std::size_t r) const {
    return std::span<const std::uint32_t>(ucols).subspan(uptr[r], uptr[r + 1] - uptr[r]);
  }
  // The values of L group c / U group r in a result of `values`.
  template <class T>
  std::span<const T> l_values(std::span<const T> program_values, std::size_t c) const {
    return program_values.subspan(lptr[c], lptr[c + 1] - lptr[c]);
  }
  template <class T>
  std::span<const T> u_values(std::span<const T> program_values, std::size_t r) const {
    return program_values.subspan(nl() + uptr[r], uptr[r + 1] - uptr[r]);
  }

  // Fails with pattern_mismatch() unless the pattern is the one built from.
  Result<void> check_pattern(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) const;

  // The input values in program order, each times the two factors
  // scale(row, column) returns as a pair (input numbering, called once per
  // entry in column order), as scaled_input applies them. Fails when the
  // pattern or the value count does not match.
  template <Scalar T, class Scale>
  Result<Vec<T>> values(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                        std::span<const T> a, Scale&& scale) const;
  // The same into out (nnz() values), the columns over the current pool (so
  // scale must allow calls from several threads in any order), without the
  // checks: for a caller that compared the pattern itself.
  template <Scalar T, class Scale>
  void scatter_scaled(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                      std::span<const T> a, Scale&& scale, std::span<T> out) const;
  // Column j's entries of either form.
  template <Scalar T, class Scale>
  void scale_column(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                    std::span<const T> a, Scale& scale, std::span<T> out, std::size_t j) const;
  template <Scalar T>
  Result<Vec<T>> values(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                        std::span<const T> a) const;
  // The same for values on the pattern the program was built from (the
  // caller knows it is), which is not compared again.
  template <Scalar T>
  Result<Vec<T>> values_of_own_pattern(std::span<const T> a) const;
};

// x times a row and a column factor as the scatter program scales input
// values: their product, rounded to single precision for float32/complex64,
// times both parts of a complex value. Where that product is no normal
// number of T (a subnormal entry's factors overflow, a huge one's underflow)
// the three are multiplied on split exponents instead, so the scaled entry
// stays what it should be.
template <Scalar T>
T scaled_input(T x, double si, double sj) {
  using R = RealOf<T>;
  const R f = static_cast<R>(si * sj);
  if (f >= std::numeric_limits<R>::min() && f <= std::numeric_limits<R>::max()) [[likely]] {
    if constexpr (is_complex_v<T>)
      return T(x.re * f, x.im * f);
    else
      return x * f;
  }
  return scale_by_split(x, si, sj);
}

template <Scalar T, class Scale>
Result<Vec<T>> InputProgram::values(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                    std::span<const T> a, Scale&& scale) const {
  if (auto ok = check_pattern(col_ptr, row_idx); !ok) return fail(ok.error());
  if (a.size() != nnz()) return fail(TovikError::dimension_mismatch(nnz(), a.size()));
  Vec<T> out(nnz());
  for (std::size_t j = 0; j < num_cols; ++j) scale_column<T>(col_ptr, row_idx, a, scale, std::span<T>(out), j);
  return out;
}

template <Scalar T, class Scale>
void InputProgram::scale_column(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                std::span<const T> a, Scale& scale, std::span<T> out, std::size_t j) const {
  for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
    const auto [si, sj] = scale(row_idx[k], j);
    out[dest[k]] = scaled_input(a[k], si, sj);
  }
}

template <Scalar T, class Scale>
void InputProgram::scatter_scaled(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                  std::span<const T> a, Scale&& scale, std::span<T> out) const {
  // Each entry has its own destination: the columns may go in any order.
  parallel::for_each(num_cols, kColumnChunk,
                     [&](std::size_t j) { scale_column<T>(col_ptr, row_idx, a, scale, out, j); });
}

template <Scalar T>
Result<Vec<T>> InputProgram::values(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                    std::span<const T> a) const {
  if (auto ok = check_pattern(col_ptr, row_idx); !ok) return fail(ok.error());
  return values_of_own_pattern<T>(a);
}

template <Scalar T>
Result<Vec<T>> InputProgram::values_of_own_pattern(std::span<const T> a) const {
  if (a.size() != nnz()) return fail(TovikError::dimension_mismatch(nnz(), a.size()));
  Vec<T> out(nnz());
  // Each entry has its own destination: the entries may go in any order.
  parallel::for_each(a.size(), kColumnChunk * 8, [&](std::size_t k) { out[dest[k]] = a[k]; });
  return out;
}

// Adds vals[i] into column[map[keys[i]]] for every i. Fails with
// pattern_mismatch() at the first key that lies outside the map, is not
// mapped (all ones) or maps past the column; entries before it are added.
template <Scalar T>
Result<void> add_group(std::span<const std::uint32_t> map, std::span<const std::uint32_t> keys, std::span<const T> vals,
                       std::span<T> column) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint32_t key = keys[i];
    const std::uint32_t pos = key < map.size() ? map[key] : UINT32_MAX;
    if (pos >= column.size()) return fail(pattern_mismatch());
    column[pos] += vals[i];
  }
  return {};
}

// The LDL^T program of an analysis, built on first request from the given
// pattern under the timed label "ldlt: input program" and kept in the
// analysis. Fails with pattern_mismatch() when the program is still to be
// built and the pattern is not the one the analysis was given (its
// pattern_fingerprint; 0 means unknown and is not compared). Once built,
// `values` compares every later pattern with the program's fingerprint.
// *built_here, when given, is set when this call built the program: from
// this very pattern, which `values_of_own_pattern` then needs not compare.
Result<const InputProgram*> symmetric_program(const SymbolicInner& inner, std::span<const std::size_t> col_ptr,
                                              std::span<const std::size_t> row_idx, bool* built_here = nullptr);

}  // namespace tovik::numeric::supernodal
