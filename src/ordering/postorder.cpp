#include "ordering/postorder.hpp"

#include <algorithm>

namespace tovik::ordering {
namespace {

// Sorts a list of nodes by subtree size. Lists come in ascending node order,
// so keying on (size, node) keeps equal sizes in node order and leaves an
// already size-sorted list unchanged.
void sort_by_size(std::span<std::size_t> list, const Vec<std::size_t>& size) {
  auto less = [&](std::size_t a, std::size_t b) { return size[a] != size[b] ? size[a] < size[b] : a < b; };
  if (list.size() <= 20) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      std::size_t v = list[i];
      std::size_t k = i;
      for (; k > 0 && less(v, list[k - 1]); --k) list[k] = list[k - 1];
      list[k] = v;
    }
  } else if (!std::is_sorted(list.begin(), list.end(), less)) {
    std::sort(list.begin(), list.end(), less);
  }
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> sorted_postorder(const EliminationTree& tree,
                                                               std::span<const unsigned char> flags) {
  const std::size_t n = tree.n;
  Vec<std::size_t> size = tree.subtree_sizes();
  auto [offsets, children] = tree.children_flat();
  for (std::size_t j = 0; j < n; ++j) {
    std::span<std::size_t> list(children.data() + offsets[j], offsets[j + 1] - offsets[j]);
    if (list.empty()) continue;
    if (flags.empty()) {
      sort_by_size(list, size);
    } else {
      auto mid = std::stable_partition(list.begin(), list.end(), [&](std::size_t c) { return flags[c] == 0; });
      std::size_t cut = static_cast<std::size_t>(mid - list.begin());
      sort_by_size(list.first(cut), size);
      sort_by_size(list.subspan(cut), size);
    }
  }
  Vec<std::size_t> roots = tree.roots();
  sort_by_size(roots, size);

  Vec<std::size_t> post = postorder_walk(offsets, children, roots);
  Vec<std::size_t> ipost(n);
  for (std::size_t k = 0; k < n; ++k) ipost[post[k]] = k;
  return {std::move(post), std::move(ipost)};
}

}  // namespace

std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder(const EliminationTree& tree) {
  return sorted_postorder(tree, {});
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> biased_postorder(const EliminationTree& tree,
                                                               std::span<const unsigned char> flags) {
  check_length(flags.size(), tree.n, "flags", "biased_postorder");
  if (tree.n == 0) return {};
  return sorted_postorder(tree, flags);
}

}  // namespace tovik::ordering
