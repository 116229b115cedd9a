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

// Runs of about `target` entries: the ranges [cut[i], cut[i + 1]) of the
// columns whose pointers are `ptr`, so that each holds at least `target`
// entries (the last may hold fewer).
Vec<std::size_t> runs_of(std::span<const std::size_t> ptr, std::size_t target) {
  const std::size_t n = ptr.size() - 1;
  Vec<std::size_t> cut{0};
  while (cut.back() < n) {
    const std::size_t first = cut.back();
    // Smallest last > first with ptr[last] - ptr[first] >= target, else n.
    auto it = std::lower_bound(ptr.begin() + first + 1, ptr.end(), ptr[first] + target);
    cut.push_back(it == ptr.end() ? n : std::min(static_cast<std::size_t>(it - ptr.begin()), n));
  }
  return cut;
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
  // The input columns are read in order, each written into the range of its
  // new column (new column k is input column perm[k]), and the new columns
  // sorted afterwards: fetching the input columns in the new order would
  // read each from somewhere else, where one column's writes stay together.
  out.col_ptr.resize(n + 1);
  out.col_ptr[0] = 0;
  for (std::size_t c = 0; c < n; ++c) out.col_ptr[iperm[c] + 1] = a.col_ptr[c + 1] - a.col_ptr[c];
  for (std::size_t k = 0; k < n; ++k) out.col_ptr[k + 1] += out.col_ptr[k];
  out.row_idx.resize(nnz);
  std::size_t* const rows = out.row_idx.data();
  auto scatter = [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      std::size_t w = out.col_ptr[iperm[c]];
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) rows[w++] = iperm[a.row_idx[p]];
    }
  };
  auto sort = [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) sort_column(rows + out.col_ptr[k], rows + out.col_ptr[k + 1]);
  };
  const std::size_t workers = nnz > kParallelEntries ? parallel::threads() : 1;
  if (workers <= 1) {
    scatter(0, n);
    sort(0, n);
    return out;
  }
  // About eight runs of columns per worker; every input column writes only
  // its own new column's range, and every new column is sorted alone.
  const std::size_t target = (nnz + 8 * workers - 1) / (8 * workers);
  const Vec<std::size_t> in_runs = runs_of(a.col_ptr, target);
  parallel::map(in_runs.size() - 1, 1, [&](std::size_t r) {
    scatter(in_runs[r], in_runs[r + 1]);
    return 0;
  });
  const Vec<std::size_t> out_runs = runs_of(out.col_ptr, target);
  parallel::map(out_runs.size() - 1, 1, [&](std::size_t r) {
    sort(out_runs[r], out_runs[r + 1]);
    return 0;
  });
  return out;
}

TovikError ordering_failed(const tovik_ordering_core::OrderingError& error) {
  return TovikError::invalid_input(fmt::format("ordering failed: {}", error.to_string()));
}

}  // namespace tovik::ordering::amd
