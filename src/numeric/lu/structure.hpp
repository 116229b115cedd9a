#pragma once
// The exact row structure of L and column structure of U of every supernode
// of an LU analysis, when pivoting stays inside each supernode's diagonal
// block. The symmetric analysis over-estimates both; the numeric factorization
// sizes its panels from these lists instead.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "memory.hpp"
#include "solver_settings.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}

namespace tovik::numeric::supernodal {
struct LlSchedule;
}

namespace tovik::numeric::lu {

// Sorts one index list ascending and drops repeats in place; returns the
// number of distinct entries, which now lead the list. Short lists (most
// columns) take an insertion sort.
template <class I>
std::size_t sort_unique_column(std::span<I> list) {
  const std::size_t len = list.size();
  if (len >= 2) {
    if (len <= 20) {
      for (std::size_t i = 1; i < len; ++i) {
        const I v = list[i];
        std::size_t j = i;
        for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
        list[j] = v;
      }
    } else {
      std::sort(list.begin(), list.end());
    }
  }
  return static_cast<std::size_t>(std::unique(list.begin(), list.end()) - list.begin());
}

struct LuStructure {
  // Per supernode s, l_rows[l_ptr[s] .. l_ptr[s+1]) lists its own columns and
  // then the L rows below its diagonal block; u_cols[u_ptr[s] .. u_ptr[s+1])
  // its own columns and then the U columns right of the block. Indices are
  // positions in the final order (row matching, then the fill-reducing order);
  // every list strictly increases.
  Vec<std::size_t> l_ptr{0};
  Vec<std::uint32_t> l_rows;
  Vec<std::size_t> u_ptr{0};
  Vec<std::uint32_t> u_cols;

  // The structure of zero supernodes.
  static LuStructure empty() { return LuStructure{}; }

  // From the pattern of the analysed matrix (column pointers and row indices,
  // validated), the row map of its matching (row r of A moves to row_map[r];
  // none for the identity), the symbolic factorization of the symmetrized
  // pattern and its left-looking schedule. Sequential. A broken contract
  // (lengths, indices out of range) is an internal failure.
  static LuStructure build(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                           std::optional<std::span<const std::size_t>> row_map,
                           const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule);
  // The same, or none once the settings' stop (SolverSettings::stopped),
  // looked at every few hundred supernodes, says so.
  static std::optional<LuStructure> build_unless_stopped(std::span<const std::size_t> col_ptr,
                                                         std::span<const std::size_t> row_idx,
                                                         std::optional<std::span<const std::size_t>> row_map,
                                                         const symbolic::SymbolicFactorization& symbolic,
                                                         const supernodal::LlSchedule& schedule,
                                                         const ::tovik::settings::SolverSettings& stop);

  std::size_t nsuper() const { return l_ptr.size() - 1; }
  std::span<const std::uint32_t> l_list(std::size_t s) const {
    return {l_rows.data() + l_ptr[s], l_ptr[s + 1] - l_ptr[s]};
  }
  std::span<const std::uint32_t> u_list(std::size_t s) const {
    return {u_cols.data() + u_ptr[s], u_ptr[s + 1] - u_ptr[s]};
  }
  // Rows of L below the diagonal block of s, of width `ncols`.
  std::size_t rows_below(std::size_t s, std::size_t ncols) const { return l_ptr[s + 1] - l_ptr[s] - ncols; }
  // Columns of U right of the diagonal block of s.
  std::size_t cols_right(std::size_t s, std::size_t ncols) const { return u_ptr[s + 1] - u_ptr[s] - ncols; }

  // The two off-block counts of every supernode of `symbolic`, in supernode order.
  Vec<std::size_t> off_block_rows(const symbolic::SymbolicFactorization& symbolic) const;
  Vec<std::size_t> off_block_cols(const symbolic::SymbolicFactorization& symbolic) const;

  // Heap held, by capacity: 8 bytes per pointer entry, 4 per index.
  std::size_t heap_bytes() const {
    return 8 * (l_ptr.capacity() + u_ptr.capacity()) + 4 * (l_rows.capacity() + u_cols.capacity());
  }

  friend bool operator==(const LuStructure&, const LuStructure&) = default;

 private:
  // build with the stop looked at when given.
  static std::optional<LuStructure> build_stopping(std::span<const std::size_t> col_ptr,
                                                   std::span<const std::size_t> row_idx,
                                                   std::optional<std::span<const std::size_t>> row_map,
                                                   const symbolic::SymbolicFactorization& symbolic,
                                                   const supernodal::LlSchedule& schedule,
                                                   const ::tovik::settings::SolverSettings* stop);
};

}  // namespace tovik::numeric::lu
