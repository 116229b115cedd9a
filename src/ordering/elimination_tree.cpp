#include "ordering/elimination_tree.hpp"

namespace tovik::ordering {

EliminationTree EliminationTree::from_pattern(const PatternRef& p) {
  check_pattern(p, "EliminationTree::from_pattern");
  return build(p.n, [&](std::size_t i, auto&& visit) {
    for (std::size_t r : p.column(i)) visit(r);
  });
}

EliminationTree EliminationTree::from_permuted_pattern(const PatternRef& p, std::span<const std::size_t> perm,
                                                       std::span<const std::size_t> iperm) {
  check_pattern(p, "EliminationTree::from_permuted_pattern");
  check_permutation(perm, iperm, p.n, "EliminationTree::from_permuted_pattern");
  return build(p.n, [&](std::size_t i, auto&& visit) {
    for (std::size_t r : p.column(perm[i])) visit(iperm[r]);
  });
}

void EliminationTree::check(const char* where) const { check_parents(parent, n, where); }

std::pair<Vec<std::size_t>, Vec<std::size_t>> EliminationTree::children_flat() const {
  Lists l = lists();
  return {std::move(l.offsets), std::move(l.children)};
}

EliminationTree::Lists EliminationTree::lists() const {
  check("EliminationTree::lists");
  Lists l;
  l.size.assign(n, 1);
  l.offsets.assign(n + 1, 0);
  std::size_t roots = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (has_parent(j)) {
      l.size[parent[j]] += l.size[j];
      ++l.offsets[parent[j]];
    } else {
      ++roots;
    }
  }
  // Running sums to the end of every list; filled from the back (children
  // descending), each end comes down to its list's start.
  for (std::size_t j = 1; j < n; ++j) l.offsets[j] += l.offsets[j - 1];
  if (n > 0) l.offsets[n] = l.offsets[n - 1];
  l.children.resize(l.offsets[n]);
  l.roots.resize(roots);
  for (std::size_t j = n; j-- > 0;) {
    if (has_parent(j)) {
      l.children[--l.offsets[parent[j]]] = j;
    } else {
      l.roots[--roots] = j;
    }
  }
  return l;
}

Vec<std::size_t> EliminationTree::subtree_sizes() const {
  check("EliminationTree::subtree_sizes");
  Vec<std::size_t> size(n, 1);
  for (std::size_t j = 0; j < n; ++j)
    if (has_parent(j)) size[parent[j]] += size[j];
  return size;
}

Vec<std::size_t> EliminationTree::first_descendants(std::span<const std::size_t> post) const {
  check("EliminationTree::first_descendants");
  check_length(post.size(), n, "post", "EliminationTree::first_descendants");
  Vec<std::size_t> first(n, none);
  for (std::size_t k = 0; k < n; ++k) {
    if (post[k] >= n || first[post[k]] != none)
      contract_failure("EliminationTree::first_descendants", "post is not a permutation");
    first[post[k]] = k;
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t j = post[k];
    if (has_parent(j) && first[j] < first[parent[j]]) first[parent[j]] = first[j];
  }
  return first;
}

Vec<std::size_t> EliminationTree::roots() const { return lists().roots; }

Vec<std::size_t> EliminationTree::postorder() const {
  return postorder_and_first(subtree_sizes()).first;
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> EliminationTree::postorder_and_first(
    std::span<const std::size_t> size) const {
  check("EliminationTree::postorder_and_first");
  check_length(size.size(), n, "size", "EliminationTree::postorder_and_first");
  // Every subtree takes the run of positions that ends at its root. Going
  // down from the last node (parents are above their children), each node
  // takes the run just below what its parent's later children took, so the
  // children end up in ascending order without child lists; roots likewise
  // from the end. below[p]: where the runs of p's remaining children end.
  Vec<std::size_t> post(n), first(n), below(n);
  std::size_t roots_end = n;
  for (std::size_t v = n; v-- > 0;) {
    std::size_t& end = has_parent(v) ? below[parent[v]] : roots_end;
    const std::size_t start = end - size[v];
    post[end - 1] = v;
    below[v] = end - 1;
    first[v] = start;
    end = start;
  }
  return {std::move(post), std::move(first)};
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder_by_runs(std::span<const std::size_t> offsets,
                                                                 std::span<const std::size_t> children,
                                                                 std::span<const std::size_t> roots,
                                                                 std::span<const std::size_t> size) {
  const std::size_t n = size.size();
  Vec<std::size_t> post(n), ipost(n);
  // ipost[v] holds the start of v's run until v is reached, then its position.
  std::size_t at = 0;
  for (std::size_t r : roots) {
    ipost[r] = at;
    at += size[r];
  }
  for (std::size_t v = n; v-- > 0;) {
    std::size_t start = ipost[v];
    for (std::size_t q = offsets[v]; q < offsets[v + 1]; ++q) {
      const std::size_t c = children[q];
      ipost[c] = start;
      start += size[c];
    }
    ipost[v] = start;
    post[start] = v;
  }
  return {std::move(post), std::move(ipost)};
}

}  // namespace tovik::ordering
