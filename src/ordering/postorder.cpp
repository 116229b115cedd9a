#include "ordering/postorder.hpp"

#include <algorithm>

namespace tovik::ordering {
namespace {

// Sorts a list of nodes by (group, subtree size, node). Lists come in
// ascending node order, so equal sizes in a group stay in node order and an
// already sorted list is left unchanged. The key is a total order: the result
// is the same whatever the sort.
template <class Group>
void sort_by_size(std::span<std::size_t> list, const Vec<std::size_t>& size, Group&& group) {
  auto less = [&](std::size_t a, std::size_t b) {
    const auto ga = group(a), gb = group(b);
    if (ga != gb) return ga < gb;
    return size[a] != size[b] ? size[a] < size[b] : a < b;
  };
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

}  // namespace

std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder_of_lists(EliminationTree::Lists& lists,
                                                                  std::span<const unsigned char> flags) {
  auto& [offsets, children, roots, size] = lists;
  const std::size_t n = size.size();
  if (!flags.empty()) check_length(flags.size(), n, "flags", "postorder_of_lists");
  const auto ungrouped = [](std::size_t) { return 0; };
  // Unflagged children first, flagged ones after, each group by size.
  const auto flagged = [&](std::size_t c) { return flags[c] != 0; };
  for (std::size_t j = 0; j < n; ++j) {
    if (offsets[j + 1] - offsets[j] < 2) continue;
    std::span<std::size_t> list(children.data() + offsets[j], offsets[j + 1] - offsets[j]);
    if (flags.empty()) {
      sort_by_size(list, size, ungrouped);
    } else {
      sort_by_size(list, size, flagged);
    }
  }
  sort_by_size(roots, size, ungrouped);

  return postorder_by_runs(offsets, children, roots, size);
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> postorder(const EliminationTree& tree) {
  EliminationTree::Lists l = tree.lists();
  return postorder_of_lists(l, {});
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> biased_postorder(const EliminationTree& tree,
                                                               std::span<const unsigned char> flags) {
  check_length(flags.size(), tree.n, "flags", "biased_postorder");
  if (tree.n == 0) return {};
  EliminationTree::Lists l = tree.lists();
  return postorder_of_lists(l, flags);
}

}  // namespace tovik::ordering
