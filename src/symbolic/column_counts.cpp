/*
 * Counts factor entries per column by feeding detail::gnp a row visitor and a weight of 1 per
 * node, after checking the inputs it indexes with.
 */
#include "symbolic/column_counts.hpp"

namespace tovik::symbolic {
namespace {

// The counts are signed while in progress: the parent of a leaf starts at 0 and drops to -1 before
// its children's totals are added.
Vec<std::size_t> to_unsigned(const Vec<std::int64_t>& d) {
  Vec<std::size_t> c(d.size());
  for (std::size_t j = 0; j < d.size(); ++j) c[j] = static_cast<std::size_t>(d[j]);
  return c;
}

}  // namespace

Vec<std::size_t> column_counts_gnp(const PatternRef& p, const ordering::EliminationTree& tree) {
  check_pattern(p, "column_counts_gnp");
  check_length(tree.n, p.n, "tree", "column_counts_gnp");
  tree.check("column_counts_gnp");
  auto d = detail::gnp(
      tree,
      [&](std::size_t j, auto&& visit) {
        for (std::size_t r : p.column(j)) visit(r);
      },
      [](std::size_t) { return 1; });
  return to_unsigned(d);
}

Vec<std::size_t> column_counts_permuted(const PatternRef& p, std::span<const std::size_t> perm,
                                        std::span<const std::size_t> iperm, const ordering::EliminationTree& tree) {
  check_pattern(p, "column_counts_permuted");
  check_permutation(perm, iperm, p.n, "column_counts_permuted");
  check_length(tree.n, p.n, "tree", "column_counts_permuted");
  tree.check("column_counts_permuted");
  auto d = detail::gnp(
      tree,
      [&](std::size_t j, auto&& visit) {
        // With perm = {2, 0, 1} and iperm = {1, 2, 0}, column 0 reads input column 2, and row 1
        // there is visited as 2.
        for (std::size_t r : p.column(perm[j])) visit(iperm[r]);
      },
      [](std::size_t) { return 1; });
  return to_unsigned(d);
}

std::size_t total_factor_nnz(std::span<const std::size_t> counts) {
  std::size_t s = 0;
  for (std::size_t c : counts) s += c;
  return s;
}

}  // namespace tovik::symbolic
