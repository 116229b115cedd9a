#pragma once
// Supernode panels: the arena a left-looking factorization assembles and
// factors them in, and the finished panel factor storage the solves read.
//
// Numbering. An arena has one slot for every supernode of the analysis, also
// for supernodes of width 0 (their slots are empty). A PanelFactor numbers
// only the supernodes of width >= 1, in the analysis' order.
//
// Panel layout (arena slot and finished factor alike): column-major, w
// columns of ld entries, the w x w diagonal block on top, then one row per
// below row. In the arena ld = l(s), the length of the supernode's structure
// list (own columns, then its below rows ascending); in the finished factor
// ld = w + r with r the rows that survived finishing.
//
// Life of an arena in a factorization:
//   auto arena = PanelArena<T>::new_in(std::move(storage), shapes, keep);
//   ll_forest(...,
//     node: write arena.slot_values_mut(s), read arena.slot_values(d) of
//           finished descendants;
//     emit: write arena.slot_rows_mut(s) (final global rows, any order), then
//           counts.set(s, arena.finish_slot(s, w, flags, drop_tol)));
//   on success: auto [factor, zeros] = PanelArena<T>::finish(std::move(arena),
//                   n, supernodes, [&](size_t s) { return counts.take(s); });
//   on failure: drop the arena.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "memory.hpp"
#include "numeric/supernodal/store.hpp"
#include "scalar.hpp"
#include "symbolic/checks.hpp"
#include "symbolic/supernode.hpp"

namespace tovik::numeric::supernodal {

// What finishing one panel slot leaves of it.
struct SlotCounts {
  std::size_t rows_kept = 0;    // below rows that remain
  std::size_t value_count = 0;  // (w + rows_kept) x w
  std::size_t zero_count = 0;   // stored strictly-lower entries that are exactly zero
  std::size_t dropped = 0;      // nonzero entries the drop tolerance set to zero
  friend bool operator==(const SlotCounts&, const SlotCounts&) = default;
};

// The size of one arena slot: the supernode's width and the length of its
// structure list (own columns included, so length >= width when width > 0).
struct SlotShape {
  std::size_t width = 0;
  std::size_t length = 0;
};

// Shapes from per-supernode list offsets (n + 1 entries: list s is
// [list_ptr[s], list_ptr[s+1])), e.g. the left-looking schedule's row
// structure or the L row / U column lists of the LU structure.
Vec<SlotShape> slot_shapes(std::span<const symbolic::Supernode> supernodes, std::span<const std::size_t> list_ptr);

// The two reusable buffers of an arena: a previous factor's value and row
// buffers on a refactor, or two empty vectors.
template <Scalar T>
struct PanelStorage {
  BulkVec<T> values;
  Vec<std::uint32_t> rows;
};

// Scratch of finish_slot, borrowed from the arena's pool.
template <Scalar T>
struct PanelScratch {
  Vec<std::uint32_t> order;        // below rows sorted by row index
  Vec<std::uint32_t> sorted_rows;  // row indices in sorted order
  Vec<T> column;                   // copy of one panel column's below part
  Vec<std::uint8_t> keep;          // 1 per below row that stays
  std::size_t heap_bytes() const {
    return 4 * (order.capacity() + sorted_rows.capacity()) + sizeof(T) * column.capacity() +
           keep.capacity();
  }
};

// One stored supernode of a panel factor.
template <Scalar T>
struct PanelNode {
  std::size_t first_col = 0;
  std::size_t width = 0;
  std::size_t nbelow = 0;               // below rows
  std::size_t ld = 0;                   // width + nbelow
  std::span<const std::uint32_t> rows;  // global rows of the below rows, ascending
  std::span<const T> values;            // width x ld, column-major
  // Panel entry (row i, column j), 0 <= i < ld, 0 <= j < width.
  const T& at(std::size_t i, std::size_t j) const { return values[j * ld + i]; }
};

// The finished storage of one supernodal triangular factor (LDL^T: unit L;
// LU: L with U's diagonal block, and U transposed). Read-only once made.
template <Scalar T>
struct PanelFactor {
  Vec<std::uint32_t> starts{0};   // nsuper + 1: first column of each stored supernode
  Vec<std::uint32_t> rows;        // below rows of all stored supernodes, one after another
  Vec<std::uint64_t> row_ptr{0};  // nsuper + 1 offsets into rows
  Vec<std::uint64_t> val_ptr{0};  // nsuper + 1 offsets into values
  BulkVec<T> values;              // the panels, one after another
  std::size_t n = 0;              // dimension of the factored matrix

  // The factor of a 0 x 0 matrix.
  static PanelFactor empty() { return PanelFactor{}; }

  std::size_t nsuper() const { return starts.size() - 1; }
  // Entries of the panels' lower trapezoids: sum of w(w+1)/2 + w r.
  std::size_t nnz() const;
  // Stored supernode s < nsuper (else an internal fault).
  PanelNode<T> node(std::size_t s) const;
};

template <Scalar T>
class PanelArena {
 public:
  // One zero-filled slot per shape, in the storage's buffers (grown when too
  // small, never shrunk). keep_capacity is set when storage came from a
  // previous factor; finish then keeps the buffers' capacity. The value fill
  // runs over the current pool.
  static PanelArena new_in(PanelStorage<T> storage, std::span<const SlotShape> shapes, bool keep_capacity);
  // The same slots, possibly left as the storage holds them: the task of
  // supernode s calls clear_slot(s) before its first write to the slot, so
  // a slot is cleared on the worker that fills it, right before it is used,
  // with no pass over the whole storage first. Fresh storage under several
  // workers is still cleared up front (see new_in): its pages fault in
  // there rather than on the walk's critical path.
  static PanelArena new_unset(PanelStorage<T> storage, std::span<const SlotShape> shapes, bool keep_capacity);
  // Zeroes slot s of an arena from new_unset when it was left unset. For
  // the tasks of supernode s only.
  void clear_slot(std::size_t s) const;

  PanelArena(PanelArena&&) noexcept = default;
  PanelArena& operator=(PanelArena&&) noexcept = default;

  std::size_t slots() const { return val_off_.size() - 1; }
  bool keep_capacity() const { return keep_capacity_; }
  // Whether finish keeps the buffers' capacity. A storage whose slots
  // dropped rows otherwise moves into an exact copy, both held at once:
  // worth it only where entries are dropped on purpose (a drop tolerance),
  // not for the rare all-zero rows of exact values.
  void set_keep_capacity(bool keep) { keep_capacity_ = keep; }
  std::uint64_t val_off(std::size_t s) const { return val_off_[check(s)]; }
  std::uint64_t row_off(std::size_t s) const { return row_off_[check(s)]; }
  std::size_t total_values() const { return values_.size(); }
  std::size_t total_rows() const { return rows_.size(); }

  // Slot views; the writable ones only for the tasks of supernode s itself.
  std::span<const T> slot_values(std::size_t s) const {
    check(s);
    return {value_base_ + val_off_[s], static_cast<std::size_t>(val_off_[s + 1] - val_off_[s])};
  }
  std::span<T> slot_values_mut(std::size_t s) const {
    check(s);
    return {value_base_ + val_off_[s], static_cast<std::size_t>(val_off_[s + 1] - val_off_[s])};
  }
  std::span<const std::uint32_t> slot_rows(std::size_t s) const {
    check(s);
    return {row_base_ + row_off_[s], static_cast<std::size_t>(row_off_[s + 1] - row_off_[s])};
  }
  std::span<std::uint32_t> slot_rows_mut(std::size_t s) const {
    check(s);
    return {row_base_ + row_off_[s], static_cast<std::size_t>(row_off_[s + 1] - row_off_[s])};
  }

  // Puts the factored panel of slot s (width w, rows written in any order)
  // in final form: below rows sorted, the (c+1, c) entry of every 2x2 block
  // starting at a flagged column c cleared, entries below tol x the largest
  // strictly-lower magnitude of their column dropped, all-zero below rows
  // removed and the panel compacted to ld = w + rows kept. flags, when
  // given, has at least w entries. Writes only slot s; callable from any
  // worker for distinct slots at once.
  // With `zeros` (from early_zeros, no tol) the panel is not counted again.
  SlotCounts finish_slot(std::size_t s, std::size_t w, std::optional<std::span<const std::uint8_t>> flags,
                         std::optional<double> tol, std::optional<std::size_t> zeros = std::nullopt) const;

  // The stored zeros finish_slot will count for slot s (width w, flags as
  // there) without a drop tolerance, counted as soon as the panel is
  // factored, while it is still in cache; nothing when a below row holds
  // only zeros (finish_slot removes it and counts then). The slot's values
  // must not change in between.
  std::optional<std::size_t> early_zeros(std::size_t s, std::size_t w,
                                         std::optional<std::span<const std::uint8_t>> flags) const;

  // Consumes the arena after every slot was finished: moves the kept part
  // of each non-empty slot to the front, builds the index arrays and
  // returns the factor and the summed zero counts. widths(s) / the
  // supernodes give the width of every analysis supernode; take_counts(s)
  // returns the SlotCounts of supernode s (called once per supernode of
  // width >= 1, in order).
  template <class TakeCounts>
  static std::pair<PanelFactor<T>, std::size_t> finish(PanelArena arena, std::size_t n,
                                                       std::span<const std::size_t> widths, TakeCounts&& take_counts) {
    return arena.finish_with(
        n, widths.size(), [&](std::size_t s) { return widths[s]; }, take_counts);
  }
  template <class TakeCounts>
  static std::pair<PanelFactor<T>, std::size_t> finish(PanelArena arena, std::size_t n,
                                                       std::span<const symbolic::Supernode> supernodes,
                                                       TakeCounts&& take_counts) {
    return arena.finish_with(
        n, supernodes.size(), [&](std::size_t s) { return supernodes[s].ncols; }, take_counts);
  }

  // The pool finish_slot borrows from (for tests and accounting).
  const ScratchPool<PanelScratch<T>>& scratch() const { return *scratch_; }

 private:
  PanelArena() = default;
  // The up-front clear of new_in; `fresh`: the value buffer is new.
  void clear_all(bool fresh);
  // The slot offsets and the buffers sized for them; `fresh` tells whether
  // the value buffer was newly allocated.
  static PanelArena laid_out(PanelStorage<T> storage, std::span<const SlotShape> shapes, bool keep_capacity,
                             bool& fresh);
  std::size_t check(std::size_t s) const {
    if (s + 1 >= val_off_.size()) symbolic::contract_failure("PanelArena", "supernode outside the arena");
    return s;
  }

  template <class Width, class TakeCounts>
  std::pair<PanelFactor<T>, std::size_t> finish_with(std::size_t n, std::size_t count, Width&& width,
                                                     TakeCounts& take_counts);
  // Exactly `len` elements of capacity, released when len = 0.
  template <class V>
  static void reallocate_exact(V& v, std::size_t len) {
    if (v.capacity() == len) return;
    V exact;
    if (len > 0) {
      exact.reserve(len);
      exact.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(len));
    }
    v.swap(exact);
  }

  Vec<std::uint64_t> val_off_;
  BulkVec<T> values_;
  Vec<std::uint64_t> row_off_;
  Vec<std::uint32_t> rows_;
  T* value_base_ = nullptr;
  std::uint32_t* row_base_ = nullptr;
  std::unique_ptr<ScratchPool<PanelScratch<T>>> scratch_;
  bool keep_capacity_ = false;
  bool fill_slots_ = false;  // clear_slot writes zeros
};

template <Scalar T>
template <class Width, class TakeCounts>
std::pair<PanelFactor<T>, std::size_t> PanelArena<T>::finish_with(std::size_t n, std::size_t count, Width&& width,
                                                                  TakeCounts& take_counts) {
  constexpr const char* where = "PanelArena::finish";
  if (count != slots()) symbolic::contract_failure(where, "widths do not match the arena's slots");
  PanelFactor<T> f;
  f.starts.reserve(count + 1);
  f.row_ptr.reserve(count + 1);
  f.val_ptr.reserve(count + 1);
  std::size_t o = 0, t = 0, zeros = 0;
  bool moved = false;
  for (std::size_t a = 0; a < count; ++a) {
    const std::size_t w = width(a);
    if (w == 0) continue;
    const SlotCounts c = take_counts(a);
    const std::uint64_t vo = val_off_[a], ro = row_off_[a];
    if (c.value_count > val_off_[a + 1] - vo || c.rows_kept > row_off_[a + 1] - ro)
      symbolic::contract_failure(where, "slot counts exceed the slot");
    if (vo != o) {
      std::copy(values_.begin() + static_cast<std::ptrdiff_t>(vo),
                values_.begin() + static_cast<std::ptrdiff_t>(vo + c.value_count),
                values_.begin() + static_cast<std::ptrdiff_t>(o));
      moved = true;
    }
    if (ro != t)
      std::copy(rows_.begin() + static_cast<std::ptrdiff_t>(ro),
                rows_.begin() + static_cast<std::ptrdiff_t>(ro + c.rows_kept),
                rows_.begin() + static_cast<std::ptrdiff_t>(t));
    f.starts.push_back(static_cast<std::uint32_t>(f.starts.back() + w));
    o += c.value_count;
    f.val_ptr.push_back(o);
    t += c.rows_kept;
    f.row_ptr.push_back(t);
    zeros += c.zero_count;
  }
  if (moved || o < values_.size()) {
    values_.resize(o);
    if (!keep_capacity_) reallocate_exact(values_, o);
  }
  rows_.resize(t);
  if (!keep_capacity_) reallocate_exact(rows_, t);
  f.values = std::move(values_);
  f.rows = std::move(rows_);
  f.n = n;
  Vec<std::uint64_t>().swap(val_off_);
  Vec<std::uint64_t>().swap(row_off_);
  scratch_.reset();
  return {std::move(f), zeros};
}

}  // namespace tovik::numeric::supernodal
