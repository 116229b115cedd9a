#pragma once
// Column counts of the Cholesky-shaped factor of a symmetric pattern (diagonal
// included), without forming the factor: Gilbert, Ng and Peyton's skeleton
// algorithm with first descendants and a path-compressed ancestor forest.

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "memory.hpp"
#include "ordering/elimination_tree.hpp"
#include "symbolic/checks.hpp"

namespace tovik::symbolic {

// Counts of the pattern in its own numbering; tree from the same pattern.
Vec<std::size_t> column_counts_gnp(const PatternRef& pattern, const ordering::EliminationTree& tree);

// Counts of P^T A P: column j is input column perm[j] with rows renumbered
// through iperm; tree from EliminationTree::from_permuted_pattern.
Vec<std::size_t> column_counts_permuted(const PatternRef& pattern, std::span<const std::size_t> perm,
                                        std::span<const std::size_t> iperm, const ordering::EliminationTree& tree);

std::size_t total_factor_nnz(std::span<const std::size_t> counts);

namespace detail {

// The counting routine itself. rows_of(j, visit) calls visit(i) for every row
// of column j in the counted numbering (only i > j is used); weight(j) is the
// number of rows node j stands for. The tree must be valid (checked by callers).
template <class Rows, class Weight>
Vec<std::int64_t> gnp(const ordering::EliminationTree& tree, Rows&& rows_of, Weight&& weight) {
  const std::size_t n = tree.n;
  if (n == 0) return {};
  // A node has a child exactly when its subtree holds more than itself.
  const Vec<std::size_t> size = tree.subtree_sizes();
  const auto [post, first] = tree.postorder_and_first(size);
  Vec<std::int64_t> delta(n), maxfirst(n, -1), prevleaf(n, -1);
  Vec<std::size_t> ancestor(n);
  for (std::size_t j = 0; j < n; ++j) {
    delta[j] = size[j] > 1 ? 0 : static_cast<std::int64_t>(weight(j));
    ancestor[j] = j;
  }
  for (std::size_t j : post) {
    const bool has_p = tree.has_parent(j);
    if (has_p) delta[tree.parent[j]] -= static_cast<std::int64_t>(weight(j));
    const auto fj = static_cast<std::int64_t>(first[j]);
    rows_of(j, [&](std::size_t i) {
      if (i <= j || fj <= maxfirst[i]) return;
      const auto wi = static_cast<std::int64_t>(weight(i));
      delta[j] += wi;
      if (prevleaf[i] != -1) {
        auto q = static_cast<std::size_t>(prevleaf[i]);
        while (ancestor[q] != q) q = ancestor[q];
        for (auto x = static_cast<std::size_t>(prevleaf[i]); x != q;) {
          std::size_t next = ancestor[x];
          ancestor[x] = q;
          x = next;
        }
        delta[q] -= wi;
      }
      prevleaf[i] = static_cast<std::int64_t>(j);
      maxfirst[i] = fj;
    });
    if (has_p) ancestor[j] = tree.parent[j];
  }
  for (std::size_t j : post)
    if (tree.has_parent(j)) delta[tree.parent[j]] += delta[j];
  return delta;
}

// Work arrays of 32-bit words in one block, left unfilled: every pass below
// writes an entry before reading it.
class Words {
 public:
  explicit Words(std::size_t count) : data_(memory::alloc_buffer<std::uint32_t>(count)) {
    if (count > 0 && data_ == nullptr) throw std::bad_alloc();
  }
  ~Words() { memory::free_buffer(data_); }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  std::uint32_t* data() const { return data_; }

 private:
  std::uint32_t* data_;
};

// Row r of column k into the free range [lo, hi) of its column's slots:
// rows above the diagonal at the front, rows below at the back, the diagonal
// nowhere. Both free slots take the row (they may be one slot) and only the
// side it belongs to moves on: without branches, as the sides are
// unpredictable.
inline void place_row(std::uint32_t* slot, std::uint32_t& lo, std::uint32_t& hi, std::uint32_t r, std::uint32_t k) {
  slot[hi - 1] = r;
  slot[lo] = r;
  lo += r < k;
  hi -= r > k;
}

// The tree and the counts of n columns already gathered into `slot`: column
// i's rows above the diagonal in [above_lo[i], above_hi[i]), those below in
// [below_lo[i], below_hi[i]). `work` holds 7n words; the rest as for
// compact_tree_counts below.
template <class Weight, class Emit>
void tree_counts_of_gathered(std::size_t n, const std::uint32_t* slot, const std::uint32_t* above_lo,
                             const std::uint32_t* above_hi, const std::uint32_t* below_lo,
                             const std::uint32_t* below_hi, std::uint32_t* work, Weight&& weight, Emit&& emit) {
  using u32 = std::uint32_t;
  constexpr u32 none = ~u32{0};
  u32* const parent = work;
  u32* const ancestor = parent + n;  // the tree's, then the postorder's runs, then the forest of the counts
  u32* const size = ancestor + n;    // subtree sizes, then the deltas
  u32* const post = size + n;
  u32* const first = post + n;
  u32* const leaf = first + n;  // per row: 1 + first of its previous leaf (0: none), previous leaf
  u32* const runs = ancestor;

  // Liu's algorithm: ancestor[x] is a node above x in the tree built so far
  // (none at a root of it); one pass up from each row both finds its root and
  // points the whole path at i, the root's new parent.
  std::fill_n(parent, n, none);
  std::fill_n(ancestor, n, none);
  for (std::size_t i = 0; i < n; ++i) {
    const auto ii = static_cast<u32>(i);
    for (u32 q = above_lo[i]; q < above_hi[i]; ++q) {
      for (u32 x = slot[q]; x != ii;) {
        const u32 next = ancestor[x];
        ancestor[x] = ii;
        if (next == none) {
          parent[x] = ii;
          break;
        }
        x = next;
      }
    }
  }

  // Subtree sizes (parents are above their children), then the plain
  // postorder with the first descendants: every subtree takes the run of
  // positions that ends at its root, handed out from the top down so that
  // children come in ascending order.
  std::fill_n(size, n, u32{1});
  for (std::size_t j = 0; j < n; ++j)
    if (parent[j] != none) size[parent[j]] += size[j];
  {
    u32 roots_end = static_cast<u32>(n);
    for (std::size_t v = n; v-- > 0;) {
      u32& end = parent[v] != none ? runs[parent[v]] : roots_end;
      const u32 start = end - size[v];
      post[end - 1] = static_cast<u32>(v);
      runs[v] = end - 1;
      first[v] = start;
      end = start;
    }
  }

  // The skeleton walk. A node's delta starts at its weight when it is a leaf
  // (a subtree of one node) and at 0 otherwise; the forest of least common
  // ancestors links a node to its parent once the node is done (none: not
  // yet linked).
  u32* const delta = size;
  for (std::size_t j = 0; j < n; ++j) delta[j] = size[j] > 1 ? 0 : static_cast<u32>(weight(j));
  std::fill_n(runs, n, none);
  std::fill_n(leaf, 2 * n, u32{0});
  for (std::size_t k = 0; k < n; ++k) {
    const u32 j = post[k];
    const u32 p = parent[j];
    if (p != none) delta[p] -= static_cast<u32>(weight(j));
    const u32 fj = first[j];
    for (u32 q = below_lo[j]; q < below_hi[j]; ++q) {
      const u32 i = slot[q];
      // j starts a new leaf of the row subtree of i when its first
      // descendant lies beyond i's previous leaf's.
      u32* const li = leaf + 2 * static_cast<std::size_t>(i);
      if (fj < li[0]) continue;
      const auto wi = static_cast<u32>(weight(i));
      delta[j] += wi;
      if (li[0] != 0) {
        u32 r = li[1];
        while (runs[r] != none) r = runs[r];
        for (u32 x = li[1]; x != r;) {
          const u32 next = runs[x];
          runs[x] = r;
          x = next;
        }
        delta[r] -= wi;
      }
      li[0] = fj + 1;
      li[1] = j;
    }
    if (p != none) runs[j] = p;
  }
  // Children before parents: ascending order will do.
  for (std::size_t j = 0; j < n; ++j)
    if (parent[j] != none) delta[parent[j]] += delta[j];
  for (std::size_t j = 0; j < n; ++j) emit(j, parent[j], delta[j]);
}

// The elimination tree and the column counts of n columns given by rows_of
// (as for gnp, rows in the counted numbering), weight(j) as for gnp, with the
// columns first gathered into one 32-bit array of at most `entries` rows:
// both walks then read it in order, where rows_of may gather through
// permutations. The tree reads only the rows above the diagonal and the
// counts only those below, so each column is split while gathered: rows
// above fill the array from the front, rows below from the back, and neither
// walk skips entries. emit(j, parent, count) is then called for j = 0 .. n -
// 1, parent the all-ones 32-bit word at a root. Every index is a 32-bit word,
// so n and `entries` must be below 2^32 - 1, and the total weight (the
// largest count) below 2^32; the counts are summed modulo 2^32, which is
// exact for results in range.
template <class Rows, class Weight, class Emit>
void compact_tree_counts(std::size_t n, std::size_t entries, Rows&& rows_of, Weight&& weight, Emit&& emit) {
  using u32 = std::uint32_t;
  if (n == 0) return;
  // The rows, two arrays of n + 1 words and the work of the walks.
  Words words(entries + 2 * (n + 1) + 7 * n);
  u32* const slot = words.data();
  u32* const above_ptr = slot + entries;
  u32* const below_ptr = above_ptr + n + 1;
  {
    u32 a = 0, b = static_cast<u32>(entries);
    for (std::size_t i = 0; i < n; ++i) {
      above_ptr[i] = a;
      below_ptr[i] = b;
      rows_of(i, [&](std::size_t r) { place_row(slot, a, b, static_cast<u32>(r), static_cast<u32>(i)); });
    }
    above_ptr[n] = a;
    below_ptr[n] = b;
  }

  // Column j's rows below sit in [below_ptr[j + 1], below_ptr[j]).
  tree_counts_of_gathered(n, slot, above_ptr, above_ptr + 1, below_ptr + 1, below_ptr, below_ptr + n + 1, weight, emit);
}

// compact_tree_counts with unit weights, as a tree and signed counts.
template <class Rows>
std::pair<ordering::EliminationTree, Vec<std::int64_t>> gathered_tree_counts(std::size_t n, std::size_t entries,
                                                                              Rows&& rows_of) {
  ordering::EliminationTree tree;
  tree.n = n;
  tree.parent.reserve(n);
  Vec<std::int64_t> counts;
  counts.reserve(n);
  compact_tree_counts(
      n, entries, rows_of, [](std::size_t) { return 1; },
      [&](std::size_t, std::uint32_t p, std::uint32_t c) {
        tree.parent.push_back(p == ~std::uint32_t{0} ? ordering::EliminationTree::none : p);
        counts.push_back(c);
      });
  return {std::move(tree), std::move(counts)};
}

}  // namespace detail
}  // namespace tovik::symbolic
