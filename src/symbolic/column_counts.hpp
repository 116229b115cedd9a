#pragma once
// Column counts of the Cholesky-shaped factor of a symmetric pattern (diagonal
// included), without forming the factor: Gilbert, Ng and Peyton's skeleton
// algorithm with first descendants and a path-compressed ancestor forest.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "memory.hpp"
#include "ordering/elimination_tree.hpp"
#include "solver_settings.hpp"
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

// Liu's algorithm, one column at a time: column k's rows above the diagonal
// (each below k) are passed to visit_above_row in increasing k, after
// begin_column(k). ancestor[x] is a node above x in the tree built so far
// (none at a root of it); one pass up from each row both finds its root and
// points the whole path at k, the root's new parent. Column k's own entries
// are set when it begins, so no array is filled beforehand, and the subtree
// sizes come along: a node gets its parent only once its subtree is complete.
struct LiuTree {
  std::uint32_t* parent;
  std::uint32_t* ancestor;
  std::uint32_t* size;

  static constexpr std::uint32_t none = ~std::uint32_t{0};

  void begin_column(std::uint32_t k) const {
    parent[k] = none;
    ancestor[k] = none;
    size[k] = 1;
  }
  void visit_above_row(std::uint32_t r, std::uint32_t k) const {
    // Ancestors are columns already begun (below k), k itself where the
    // path was pointed at k already, or none at a root: one test ends the
    // walk either way.
    std::uint32_t x = r, next;
    while ((next = ancestor[x]) < k) {
      ancestor[x] = k;
      x = next;
    }
    ancestor[x] = k;
    if (next == none) {
      parent[x] = k;
      size[k] += size[x];
    }
  }
};

// The column counts of n columns once their tree is built (parent and
// subtree sizes in the first words of `work`, as LiuTree leaves them):
// column j's rows below the diagonal are slot[below_lo[j] .. below_hi[j]).
// `work` holds 7n words (parent, ancestor, size, then four more); emit(j,
// parent, count) is called for j = 0 .. n - 1, parent the all-ones word at a
// root, and weight(j) is the number of rows node j stands for. The
// settings' stop (SolverSettings::stopped), when given, is looked at every
// kStopStride nodes of the walk: once it says stop the walk ends, nothing is
// emitted, and false is returned.
inline constexpr std::size_t kStopStride = 4096;
inline bool stop_seen(const SolverSettings* stop, std::size_t k) {
  return k % kStopStride == 0 && stop != nullptr && stop->stopped();
}
template <class Weight, class Emit>
bool counts_of_tree(std::size_t n, const std::uint32_t* slot, const std::uint32_t* below_lo,
                    const std::uint32_t* below_hi, std::uint32_t* work, Weight&& weight, Emit&& emit,
                    const SolverSettings* stop = nullptr) {
  using u32 = std::uint32_t;
  constexpr u32 none = ~u32{0};
  u32* const parent = work;
  u32* const runs = parent + n;   // the forest of the counts
  u32* const size = runs + n;     // subtree sizes, then the deltas
  u32* const post = size + n;
  u32* const first = post + n;
  u32* const leaf = first + n;  // per row: 1 + first of its previous leaf (0: none), previous leaf
  u32* const below = leaf;      // while the postorder is made: where the runs of a node's children end

  // The plain postorder with the first descendants: every subtree takes the
  // run of positions that ends at its root, handed out from the top down so
  // that children come in ascending order. Once placed, a node's size is
  // read no more and becomes its delta: its weight for a leaf (a subtree of
  // one node), 0 otherwise. The forest of least common ancestors starts
  // unlinked (none).
  u32* const delta = size;
  {
    u32 roots_end = static_cast<u32>(n);
    for (std::size_t v = n; v-- > 0;) {
      u32& end = parent[v] != none ? below[parent[v]] : roots_end;
      const u32 sv = size[v];
      const u32 start = end - sv;
      post[end - 1] = static_cast<u32>(v);
      below[v] = end - 1;
      first[v] = start;
      end = start;
      delta[v] = sv > 1 ? 0 : static_cast<u32>(weight(v));
      runs[v] = none;
    }
  }

  // The skeleton walk; a node is linked to its parent in the forest once
  // it is done.
  std::fill_n(leaf, 2 * n, u32{0});
  for (std::size_t k = 0; k < n; ++k) {
    if (stop_seen(stop, k)) return false;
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
  // Children before parents: in ascending order a node's delta is its count
  // by the time it is reached.
  for (std::size_t j = 0; j < n; ++j) {
    const u32 p = parent[j];
    if (p != none) delta[p] += delta[j];
    emit(j, p, delta[j]);
  }
  return true;
}

// The elimination tree and the column counts of the n columns of a valid
// pattern (column pointers cp and rows ri, fewer than 2^32 - 1 of each)
// renumbered by perm (new position -> input column; iperm its inverse),
// weight(k) the number of rows the node at new position k stands for (as for
// gnp). The columns are read in the new order, their input columns fetched a
// few ahead: the rows above the diagonal go straight into the tree, and only
// those below are kept (in order, in 32-bit words) for the counts.
// emit(j, parent, count) is then called for j = 0 .. n - 1, parent the
// all-ones 32-bit word at a root; the total weight (the largest count) must
// be below 2^32, the counts being summed modulo 2^32, which is exact for
// results in range. The settings' stop, when given, ends the walks as for
// counts_of_tree (false returned, nothing emitted).
template <class Index, class Perm, class Weight, class Emit>
bool permuted_tree_counts(std::span<const Index> cp, std::span<const Index> ri, std::span<const Perm> perm,
                          const std::uint32_t* iperm, Weight&& weight, Emit&& emit,
                          const SolverSettings* stop = nullptr) {
  const std::size_t n = perm.size();
  if (n == 0) return true;
  // The rows kept (below the diagonal) and the column being split after
  // them: never more than all the entries.
  Words words(ri.size() + n + 1 + 7 * n);
  std::uint32_t* const below_ptr = words.data();
  std::uint32_t* const work = below_ptr + n + 1;
  std::uint32_t* const slot = work + 7 * n;
  const LiuTree liu{work, work + n, work + 2 * n};
  constexpr std::size_t kAhead = 8;
  std::uint32_t b = 0;
  below_ptr[0] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (stop_seen(stop, k)) return false;
    if (k + 2 * kAhead < n) __builtin_prefetch(cp.data() + static_cast<std::size_t>(perm[k + 2 * kAhead]));
    if (k + kAhead < n) {
      const auto next = static_cast<std::size_t>(perm[k + kAhead]);
      const auto lo = static_cast<std::size_t>(cp[next]), hi = static_cast<std::size_t>(cp[next + 1]);
      __builtin_prefetch(ri.data() + lo);
      if (hi > lo) __builtin_prefetch(ri.data() + hi - 1);
    }
    const auto kk = static_cast<std::uint32_t>(k);
    liu.begin_column(kk);
    const auto c = static_cast<std::size_t>(perm[k]);
    const auto begin = static_cast<std::size_t>(cp[c]), end = static_cast<std::size_t>(cp[c + 1]);
    // Split without branches (the sides are unpredictable) into the free
    // slots after the kept rows: those below from the front, where they
    // stay, those above from the back, taken by the tree at once and then
    // written over.
    std::uint32_t lo = b, hi = b + static_cast<std::uint32_t>(end - begin);
    const std::uint32_t top = hi;
    for (std::size_t q = begin; q < end; ++q) {
      const std::uint32_t r = iperm[static_cast<std::size_t>(ri[q])];
      slot[hi - 1] = r;
      slot[lo] = r;
      lo += r > kk;
      hi -= r < kk;
    }
    for (std::uint32_t t = hi; t < top; ++t) liu.visit_above_row(slot[t], kk);
    b = lo;
    below_ptr[k + 1] = b;
  }
  return counts_of_tree(n, slot, below_ptr, below_ptr + 1, work, weight, emit, stop);
}

}  // namespace detail
}  // namespace tovik::symbolic
