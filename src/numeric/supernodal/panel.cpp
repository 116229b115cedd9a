#include "numeric/supernodal/panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "isa.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::supernodal {
namespace {

constexpr std::size_t kFillChunk = 65536;

// Sorts idx[0..r) by key[idx[i]]; the keys of one slot are distinct.
void sort_by_key(std::span<std::uint32_t> idx, std::span<const std::uint32_t> key) {
  auto less = [&](std::uint32_t a, std::uint32_t b) { return key[a] < key[b]; };
  if (idx.size() <= 20) {
    for (std::size_t i = 1; i < idx.size(); ++i) {
      std::uint32_t v = idx[i];
      std::size_t j = i;
      for (; j > 0 && less(v, idx[j - 1]); --j) idx[j] = idx[j - 1];
      idx[j] = v;
    }
  } else {
    std::sort(idx.begin(), idx.end(), less);
  }
}

// Exact zeros strictly below the diagonal of a panel (w columns of w + r
// entries), and keep[i] set for every below row i holding a nonzero. No
// branch per entry: the loops vectorize.
template <Scalar T>
[[gnu::always_inline]] inline void count_zeros(const T* p, std::size_t w, std::size_t r, std::uint8_t* __restrict keep,
                                               std::size_t* count) {
  const std::size_t ld = w + r;
  std::size_t zeros = 0;
  for (std::size_t k = 0; k < w; ++k) {
    const T* __restrict col = p + k * ld;
    for (std::size_t i = k + 1; i < w; ++i) zeros += is_zero(col[i]) ? 1 : 0;
    const T* __restrict below = col + w;
    for (std::size_t i = 0; i < r; ++i) {
      const bool z = is_zero(below[i]);
      zeros += z ? 1 : 0;
      keep[i] |= z ? 0 : 1;
    }
  }
  *count = zeros;
}

}  // namespace

Vec<SlotShape> slot_shapes(std::span<const symbolic::Supernode> supernodes, std::span<const std::size_t> list_ptr) {
  if (list_ptr.size() != supernodes.size() + 1)
    symbolic::contract_failure("slot_shapes", "list offsets do not match the supernodes");
  Vec<SlotShape> shapes(supernodes.size());
  for (std::size_t s = 0; s < supernodes.size(); ++s) {
    if (list_ptr[s + 1] < list_ptr[s]) symbolic::contract_failure("slot_shapes", "list offsets decrease");
    shapes[s] = {supernodes[s].ncols, list_ptr[s + 1] - list_ptr[s]};
  }
  return shapes;
}

template <Scalar T>
std::size_t PanelFactor<T>::nnz() const {
  std::size_t total = 0;
  for (std::size_t s = 0; s < nsuper(); ++s) {
    std::size_t w = starts[s + 1] - starts[s];
    std::size_t r = row_ptr[s + 1] - row_ptr[s];
    total += w * (w + 1) / 2 + w * r;
  }
  return total;
}

template <Scalar T>
PanelNode<T> PanelFactor<T>::node(std::size_t s) const {
  if (s >= nsuper()) symbolic::contract_failure("PanelFactor::node", "supernode outside the factor");
  PanelNode<T> v;
  v.first_col = starts[s];
  v.width = starts[s + 1] - starts[s];
  v.nbelow = row_ptr[s + 1] - row_ptr[s];
  v.ld = v.width + v.nbelow;
  v.rows = std::span<const std::uint32_t>(rows).subspan(row_ptr[s], v.nbelow);
  v.values = std::span<const T>(values).subspan(val_ptr[s], val_ptr[s + 1] - val_ptr[s]);
  return v;
}

template <Scalar T>
PanelArena<T> PanelArena<T>::laid_out(PanelStorage<T> storage, std::span<const SlotShape> shapes, bool keep_capacity,
                                      bool& fresh) {
  PanelArena a;
  const std::size_t count = shapes.size();
  a.val_off_.reserve(count + 1);
  a.row_off_.reserve(count + 1);
  a.val_off_.push_back(0);
  a.row_off_.push_back(0);
  for (const SlotShape& sh : shapes) {
    std::uint64_t vals = 0, r = 0;
    if (sh.width > 0) {
      if (sh.length < sh.width) symbolic::contract_failure("PanelArena::new_in", "structure list shorter than width");
      vals = memory::saturating_mul(sh.width, sh.length);
      r = sh.length - sh.width;
    }
    a.val_off_.push_back(memory::saturating_add(a.val_off_.back(), vals));
    a.row_off_.push_back(a.row_off_.back() + r);
  }

  // A buffer too small is replaced by a new one.
  const std::size_t total = a.val_off_.back();
  a.values_ = std::move(storage.values);
  fresh = a.values_.capacity() < total;
  if (fresh) {
    a.values_ = BulkVec<T>();  // released first: its stale values need no copy
    a.values_.reserve(total);
  }
  a.values_.resize(total);

  const std::size_t nrows = a.row_off_.back();
  a.rows_ = std::move(storage.rows);
  a.rows_.clear();
  if (a.rows_.capacity() < nrows) a.rows_.reserve(nrows);
  a.rows_.resize(nrows);

  a.value_base_ = a.values_.data();
  a.row_base_ = a.rows_.data();
  a.scratch_ = std::make_unique<ScratchPool<PanelScratch<T>>>();
  a.keep_capacity_ = keep_capacity;
  return a;
}

template <Scalar T>
void PanelArena<T>::clear_all(bool fresh) {
  // A large new buffer comes zeroed; any other is cleared over the pool, a
  // reused one also past its old size (it may hold values of a larger
  // factor).
  const std::size_t total = values_.size();
  if (!fresh || !memory::bulk_zeroed(total * sizeof(T))) {
    parallel::chunks_mut(std::span<T>(values_.data(), total), kFillChunk,
                         [](std::size_t, std::span<T> chunk) { std::fill(chunk.begin(), chunk.end(), T{}); });
  } else if (parallel::threads() > 1) {
    // With several workers the fresh pages are first touched over the pool,
    // rather than by whichever worker reaches them first. A zero written
    // into zeroed storage changes nothing.
    constexpr std::size_t kStride = 4096 / sizeof(T) == 0 ? 1 : 4096 / sizeof(T);
    parallel::chunks_mut(std::span<T>(values_.data(), total), kFillChunk, [](std::size_t, std::span<T> chunk) {
      for (std::size_t i = 0; i < chunk.size(); i += kStride) chunk[i] = T{};
    });
  }
}

template <Scalar T>
PanelArena<T> PanelArena<T>::new_in(PanelStorage<T> storage, std::span<const SlotShape> shapes, bool keep_capacity) {
  bool fresh = false;
  PanelArena a = laid_out(std::move(storage), shapes, keep_capacity, fresh);
  a.clear_all(fresh);
  return a;
}

template <Scalar T>
PanelArena<T> PanelArena<T>::new_unset(PanelStorage<T> storage, std::span<const SlotShape> shapes,
                                       bool keep_capacity) {
  bool fresh = false;
  PanelArena a = laid_out(std::move(storage), shapes, keep_capacity, fresh);
  if (fresh && parallel::threads() > 1) {
    // Fresh pages faulted in during the walk would stall the workers that
    // reach them on its critical path: with several workers they are
    // cleared or touched over the pool up front.
    a.clear_all(fresh);
    a.fill_slots_ = false;
  } else {
    a.fill_slots_ = !fresh || !memory::bulk_zeroed(a.values_.size() * sizeof(T));
  }
  return a;
}

template <Scalar T>
void PanelArena<T>::clear_slot(std::size_t s) const {
  const std::span<T> slot = slot_values_mut(s);
  if (!fill_slots_) return;
  if (slot.size() <= kFillChunk)
    std::fill(slot.begin(), slot.end(), T{});
  else
    parallel::chunks_mut(slot, kFillChunk,
                         [](std::size_t, std::span<T> chunk) { std::fill(chunk.begin(), chunk.end(), T{}); });
}

template <Scalar T>
std::optional<std::size_t> PanelArena<T>::early_zeros(std::size_t s, std::size_t w,
                                                      std::optional<std::span<const std::uint8_t>> flags) const {
  const std::span<const T> slot = slot_values(s);
  const std::size_t r = slot_rows(s).size();
  const std::size_t ld = w + r;
  if (w == 0) return 0;
  if (ld * w > slot.size()) symbolic::contract_failure("PanelArena::early_zeros", "panel larger than its slot");
  if (flags && flags->size() < w) symbolic::contract_failure("PanelArena::early_zeros", "fewer 2x2 flags than columns");
  const T* p = slot.data();
  Lent<PanelScratch<T>> lent = scratch_->take();
  PanelScratch<T>& sc = lent.get();
  sc.keep.assign(r, 0);
  std::size_t zeros = 0;
  isa::loop_by_avx2<count_zeros<T>>(p, w, r, sc.keep.data(), &zeros);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < r; ++i) kept += sc.keep[i];
  if (kept != r) return std::nullopt;
  // The (c+1, c) entries finish_slot clears.
  if (flags)
    for (std::size_t c = 0; c + 1 < w; ++c)
      if ((*flags)[c] != 0 && !is_zero(p[c * ld + c + 1])) ++zeros;
  return zeros;
}

template <Scalar T>
SlotCounts PanelArena<T>::finish_slot(std::size_t s, std::size_t w, std::optional<std::span<const std::uint8_t>> flags,
                                      std::optional<double> tol, std::optional<std::size_t> early) const {
  constexpr const char* where = "PanelArena::finish_slot";
  std::span<std::uint32_t> rows = slot_rows_mut(s);
  std::span<T> slot = slot_values_mut(s);
  const std::size_t r = rows.size();
  const std::size_t ld = w + r;
  if (w == 0) return {0, 0, 0};
  if (ld * w > slot.size()) symbolic::contract_failure(where, "panel larger than its slot");
  if (flags && flags->size() < w) symbolic::contract_failure(where, "fewer 2x2 flags than columns");
  T* p = slot.data();

  Lent<PanelScratch<T>> lent = scratch_->take();
  PanelScratch<T>& sc = lent.get();

  // 1. Sort the below rows, permuting the panel's rows with them.
  bool unsorted = false;
  for (std::size_t i = 1; i < r && !unsorted; ++i) unsorted = rows[i - 1] >= rows[i];
  if (unsorted) {
    sc.order.resize(r);
    for (std::size_t i = 0; i < r; ++i) sc.order[i] = static_cast<std::uint32_t>(i);
    sort_by_key(sc.order, rows);
    // Only the window between the first and the last row that moves is
    // permuted.
    std::size_t lo = 0, hi = r;
    while (lo < hi && sc.order[lo] == lo) ++lo;
    while (hi > lo && sc.order[hi - 1] == hi - 1) --hi;
    if (lo < hi) {
      const std::size_t len = hi - lo;
      sc.column.resize(len);
      for (std::size_t j = 0; j < w; ++j) {
        T* below = p + j * ld + w;
        std::copy(below + lo, below + hi, sc.column.begin());
        for (std::size_t i = lo; i < hi; ++i) below[i] = sc.column[sc.order[i] - lo];
      }
      sc.sorted_rows.resize(len);
      for (std::size_t i = lo; i < hi; ++i) sc.sorted_rows[i - lo] = rows[sc.order[i]];
      std::copy(sc.sorted_rows.begin(), sc.sorted_rows.end(), rows.begin() + static_cast<std::ptrdiff_t>(lo));
    }
  }

  // 2. The (c+1, c) entry of a 2x2 block lives in D's sub-diagonal.
  if (flags)
    for (std::size_t c = 0; c + 1 < w; ++c)
      if ((*flags)[c] != 0) p[c * ld + c + 1] = T{};

  // Counted already, every below row kept.
  if (early && !tol) return {r, ld * w, *early};

  // 3. Drop entries below the column's threshold, counting the nonzero ones.
  std::size_t dropped = 0;
  if (tol) {
    for (std::size_t k = 0; k < w && k + 1 < ld; ++k) {
      T* col = p + k * ld;
      double m = 0;
      for (std::size_t i = k + 1; i < ld; ++i) {
        double a = modulus(col[i]);
        if (a > m) m = a;  // NaN never compares greater
      }
      const double threshold = m * *tol;
      for (std::size_t i = k + 1; i < ld; ++i)
        if (modulus(col[i]) < threshold && !is_zero(col[i])) {
          col[i] = T{};
          ++dropped;
        }
    }
  }

  // 4. Count stored zeros and mark the rows that stay.
  sc.keep.assign(r, 0);
  std::size_t zeros = 0;
  isa::loop_by_avx2<count_zeros<T>>(static_cast<const T*>(p), w, r, sc.keep.data(), &zeros);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < r; ++i) kept += sc.keep[i];
  if (kept == r) return {r, ld * w, zeros, dropped};

  // 5. Compact in place; increasing columns never overwrite unread entries.
  const std::size_t ld2 = w + kept;
  for (std::size_t j = 0; j < w; ++j) {
    const T* src = p + j * ld;
    T* dst = p + j * ld2;
    for (std::size_t i = 0; i < w; ++i) dst[i] = src[i];  // dst <= src
    std::size_t out = w;
    for (std::size_t i = 0; i < r; ++i)
      if (sc.keep[i]) dst[out++] = src[w + i];
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < r; ++i)
    if (sc.keep[i]) rows[out++] = rows[i];
  return {kept, ld2 * w, zeros - w * (r - kept), dropped};
}

#define TOVIK_PANEL(T)            \
  template struct PanelFactor<T>; \
  template class PanelArena<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_PANEL)
#undef TOVIK_PANEL

}  // namespace tovik::numeric::supernodal
