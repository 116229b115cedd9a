/*
 * Turns a broken caller contract into an internal failure whose text starts with the name of the
 * routine that asked. Each check returns silently when its data holds and otherwise ends in
 * contract_failure, which does not return, so callers can index with the checked values
 * afterwards.
 */
#include "ordering/checks.hpp"

#include <fmt/format.h>

#include <limits>

#include "memory.hpp"
#include "sparse/structure.hpp"

namespace tovik::ordering {

void contract_failure(const char* where, const std::string& what) {
  internal_failure(fmt::format("{}: {}", where, what));
}

void check_pattern(const PatternRef& p, const char* where) {
  auto ok = sparse::check_structure(p.n, p.col_ptr, p.row_idx);
  if (ok) return;
  const sparse::StructureDefect& d = ok.error();
  // No case needs a break, since contract_failure is [[noreturn]].
  switch (d.kind) {
    case sparse::StructureDefect::Kind::OffsetCount:
      contract_failure(where, fmt::format("col_ptr has {} entries, expected {}", p.col_ptr.size(), p.n + 1));
    case sparse::StructureDefect::Kind::FirstOffset:
      contract_failure(where, "col_ptr[0] is not 0");
    case sparse::StructureDefect::Kind::LastOffset:
      contract_failure(where, "col_ptr[n] differs from the number of rows");
    case sparse::StructureDefect::Kind::Decreasing:
      contract_failure(where, fmt::format("col_ptr decreases at column {}", d.column));
    default:
      contract_failure(where, fmt::format("row index {} outside 0..{}", d.value, p.n));
  }
}

void check_permutation(std::span<const std::size_t> perm, std::span<const std::size_t> iperm, std::size_t n,
                       const char* where) {
  // Both lengths come first because the loop indexes both arrays up to n.
  check_length(perm.size(), n, "perm", where);
  check_length(iperm.size(), n, "iperm", where);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t v = perm[k];
    // The range test guards the iperm read. Repeats fail too: perm {0, 0} with iperm {0, 1} passes
    // k = 0, then iperm[0] is not 1.
    if (v >= n || iperm[v] != k) contract_failure(where, fmt::format("perm/iperm not inverse permutations at {}", k));
  }
}

void check_parents(std::span<const std::size_t> parent, std::size_t n, const char* where) {
  check_length(parent.size(), n, "parent", where);
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = parent[j];
    // Parents above their children rule out cycles and let subtree_sizes finish in one ascending
    // pass. The last node can only be a root.
    if (p != none && (p <= j || p >= n))
      contract_failure(where, fmt::format("parent {} of node {} out of range", p, j));
  }
}

void check_length(std::size_t got, std::size_t expected, const char* what, const char* where) {
  if (got != expected) contract_failure(where, fmt::format("{} has {} entries, expected {}", what, got, expected));
}

}  // namespace tovik::ordering
