#include "ordering/amd.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "parallel/parallel.hpp"
#include "sparse/structure.hpp"

namespace tovik::ordering::amd {

namespace {

constexpr std::size_t kParallelEntries = 65535;

void check_contract(const sparse::CscPattern& a, std::span<const std::size_t> perm, Vec<std::size_t>& iperm) {
  const std::size_t n = a.n;
  sparse::require_structure(n, std::span<const std::size_t>(a.col_ptr), std::span<const std::size_t>(a.row_idx),
                            "permute_pattern: malformed column pointers", "permute_pattern: row index out of range");
  if (perm.size() != n) internal_failure("permute_pattern: permutation of the wrong length");
  constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  iperm.assign(n, kUnset);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = perm[k];
    if (j >= n || iperm[j] != kUnset) internal_failure("permute_pattern: not a permutation");
    iperm[j] = k;
  }
}

// Sorts a short column in place (most columns of a sparse pattern are short,
// where insertion sort beats the general sort).
void sort_column(std::size_t* first, std::size_t* last) {
  if (last - first > 24) {
    std::sort(first, last);
    return;
  }
  for (std::size_t* i = first + (first != last); i < last; ++i) {
    const std::size_t v = *i;
    std::size_t* k = i;
    for (; k > first && v < k[-1]; --k) *k = k[-1];
    *k = v;
  }
}

// New columns [first, last) into out, the slice of the new row array that
// starts at new column `first`.
void permute_columns(const sparse::CscPattern& a, std::span<const std::size_t> perm, std::span<const std::size_t> iperm,
                     const Vec<std::size_t>& new_ptr, std::size_t first, std::size_t last, std::span<std::size_t> out) {
  const std::size_t base = new_ptr[first];
  std::size_t* rows = out.data();
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t j = perm[k];
    std::size_t w = new_ptr[k] - base;
    const std::size_t begin = w;
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) rows[w++] = iperm[a.row_idx[p]];
    sort_column(rows + begin, rows + w);
  }
}

}  // namespace

sparse::CscPattern permute_pattern(const sparse::CscPattern& a, std::span<const std::size_t> perm) {
  Vec<std::size_t> iperm;
  check_contract(a, perm, iperm);
  return permute_checked_pattern(a, perm, iperm);
}

sparse::CscPattern permute_checked_pattern(const sparse::CscPattern& a, std::span<const std::size_t> perm,
                                           std::span<const std::size_t> iperm) {
  const std::size_t n = a.n;
  const std::size_t nnz = a.nnz();
  sparse::CscPattern out;
  out.n = n;
  const std::size_t workers = nnz > kParallelEntries ? parallel::threads() : 1;
  if (workers <= 1) {
    // Appended column by column: the row array is written once, not cleared first.
    out.col_ptr.reserve(n + 1);
    out.row_idx.reserve(nnz);
    out.col_ptr.push_back(0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t j = perm[k];
      const std::size_t begin = out.row_idx.size();
      for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) out.row_idx.push_back(iperm[a.row_idx[p]]);
      sort_column(out.row_idx.data() + begin, out.row_idx.data() + out.row_idx.size());
      out.col_ptr.push_back(out.row_idx.size());
    }
    return out;
  }

  out.col_ptr.resize(n + 1);
  out.col_ptr[0] = 0;
  for (std::size_t k = 0; k < n; ++k) out.col_ptr[k + 1] = out.col_ptr[k] + (a.col_ptr[perm[k] + 1] - a.col_ptr[perm[k]]);
  out.row_idx.resize(nnz);
  std::span<std::size_t> rows(out.row_idx);

  // About eight chunks per worker, each a run of columns holding at least
  // `target` entries, with its own slice of the output.
  struct Chunk {
    std::size_t first, last;
    std::span<std::size_t> rows;
  };
  const std::size_t target = (nnz + 8 * workers - 1) / (8 * workers);
  std::vector<Chunk> chunks;
  std::size_t first = 0;
  while (first < n) {
    // Smallest last > first with col_ptr[last] - col_ptr[first] >= target, else n.
    auto it = std::lower_bound(out.col_ptr.begin() + first + 1, out.col_ptr.end(), out.col_ptr[first] + target);
    std::size_t last = it == out.col_ptr.end() ? n : static_cast<std::size_t>(it - out.col_ptr.begin());
    last = std::min(last, n);
    chunks.push_back(Chunk{first, last, rows.subspan(out.col_ptr[first], out.col_ptr[last] - out.col_ptr[first])});
    first = last;
  }
  parallel::map_owned(std::move(chunks), 1, [&](Chunk c) {
    permute_columns(a, perm, iperm, out.col_ptr, c.first, c.last, c.rows);
    return 0;
  });
  return out;
}

TovikError ordering_failed(const tovik_ordering_core::OrderingError& error) {
  return TovikError::invalid_input(fmt::format("ordering failed: {}", error.to_string()));
}

}  // namespace tovik::ordering::amd
