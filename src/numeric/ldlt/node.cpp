#include "numeric/ldlt/node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <string>

#include "dense/gemm_backend.hpp"
#include "isa.hpp"
#include "numeric/ldlt/gemm.hpp"
#include "numeric/pivot_error.hpp"
#include "numeric/supernodal/node.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::ldlt {
namespace {

using supernodal::CmodPlan;
using supernodal::Gloc;
using supernodal::Span;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Scratch grows with the capacity the scratch model predicts.
using memory::grow_to;

// A finished descendant t as the updates read it.
template <Scalar T>
struct Desc {
  std::size_t w = 0, ld = 0, r = 0;
  std::span<const std::uint32_t> below;  // B_t
  const T* panel = nullptr;              // ld x w, column-major
  const T* d = nullptr;
  const T* dsub = nullptr;
  const std::uint8_t* flags = nullptr;

  // L_t(k, p): below row k, pivot p.
  const T* col(std::size_t p) const { return panel + p * ld + w; }
};

template <Scalar T>
Desc<T> descendant(const NodeContext<T>& ctx, std::size_t t) {
  Desc<T> x;
  x.w = ctx.symbolic.supernodes[t].ncols;
  const auto rows = ctx.schedule.rows(t);
  x.ld = rows.size();
  x.r = x.ld - x.w;
  x.below = rows.subspan(x.w);
  x.panel = ctx.arena.slot_values(t).data();
  const std::size_t o = ctx.emit.col_offset[t];
  x.d = ctx.emit.d.data() + o;
  x.dsub = ctx.emit.dsub.data() + o;
  x.flags = ctx.emit.is_2x2.data() + o;
  return x;
}

// W = L_t(rows a .. a+nin-1, :) * D_t, nin x w_t with leading dimension nin.
template <Scalar T>
[[gnu::always_inline]] inline void form_w_loop(const Desc<T>* tp, std::size_t a, std::size_t nin, T* W) {
  const Desc<T>& t = *tp;
  for (std::size_t p = 0; p < t.w;) {
    const T* __restrict lp = t.col(p) + a;
    T* __restrict wp = W + p * nin;
    if (t.flags[p] != 0 && p + 1 < t.w) {
      const T* __restrict lq = t.col(p + 1) + a;
      T* __restrict wq = W + (p + 1) * nin;
      const T dp = t.d[p], e = t.dsub[p], dq = t.d[p + 1];
      for (std::size_t i = 0; i < nin; ++i) {
        wp[i] = dp * lp[i] + e * lq[i];
        wq[i] = e * lp[i] + dq * lq[i];
      }
      p += 2;
    } else {
      const T dp = t.d[p];
      for (std::size_t i = 0; i < nin; ++i) wp[i] = dp * lp[i];
      p += 1;
    }
  }
}

// The first position in [lo, hi) from which rows[i] map to consecutive
// front rows through hi - 1 (hi when the range is empty): there the
// scatter is a plain vector difference.
std::size_t contiguous_tail(const std::uint32_t* rows, std::size_t lo, std::size_t hi, const std::uint32_t* map) {
  if (hi == lo) return hi;
  std::size_t i = hi - 1;
  std::uint32_t at = map[rows[i]];
  while (i > lo && map[rows[i - 1]] + 1 == at) at = map[rows[--i]];
  return i;
}

// The front positions of a product's rows before its contiguous tail, per
// thread (taken out while in use).
thread_local Vec<std::uint32_t> tls_rel;

// The subtraction of columns [k0, k1) of C (nbelow rows, column k from row
// k down) from the front columns of rows[k0 .. k1-1]: rows before `tail` go
// to their front positions rel[i], the rows from tail on to consecutive
// front rows from map[rows[tail]].
template <Scalar T>
[[gnu::always_inline]] inline void scatter_update_loop(const T* c, std::size_t nbelow, std::size_t k0, std::size_t k1,
                                                       const std::uint32_t* rows, const std::uint32_t* rel,
                                                       const std::uint32_t* map, std::size_t col0, T* out,
                                                       std::size_t ld, std::size_t tail) {
  auto contiguous = [&](T* dst, const T* ck, std::size_t mid) {
    if (mid < nbelow) {
      T* __restrict d = dst + map[rows[mid]];
      const T* __restrict cm = ck + mid;
      for (std::size_t i = 0; i < nbelow - mid; ++i) d[i] = d[i] - cm[i];
    }
  };
  std::size_t k = k0;
  // Four columns at a time share the front positions of the rows they all
  // reach (each column's rows go to their own front column, so every entry
  // still takes the one difference).
  for (; k + 4 <= k1 && k + 4 < tail; k += 4) {
    T* __restrict d0 = out + (rows[k] - col0) * ld;
    T* __restrict d1 = out + (rows[k + 1] - col0) * ld;
    T* __restrict d2 = out + (rows[k + 2] - col0) * ld;
    T* __restrict d3 = out + (rows[k + 3] - col0) * ld;
    const T* __restrict c0 = c + k * nbelow;
    const T* __restrict c1 = c0 + nbelow;
    const T* __restrict c2 = c1 + nbelow;
    const T* __restrict c3 = c2 + nbelow;
    d0[rel[k]] -= c0[k];
    d0[rel[k + 1]] -= c0[k + 1];
    d1[rel[k + 1]] -= c1[k + 1];
    d0[rel[k + 2]] -= c0[k + 2];
    d1[rel[k + 2]] -= c1[k + 2];
    d2[rel[k + 2]] -= c2[k + 2];
    for (std::size_t i = k + 3; i < tail; ++i) {
      const std::uint32_t r = rel[i];
      d0[r] -= c0[i];
      d1[r] -= c1[i];
      d2[r] -= c2[i];
      d3[r] -= c3[i];
    }
    contiguous(d0, c0, tail);
    contiguous(d1, c1, tail);
    contiguous(d2, c2, tail);
    contiguous(d3, c3, tail);
  }
  for (; k < k1; ++k) {
    T* dst = out + (rows[k] - col0) * ld;
    const T* ck = c + k * nbelow;
    const std::size_t mid = std::max(k, tail);
    for (std::size_t i = k; i < mid; ++i) dst[rel[i]] -= ck[i];
    contiguous(dst, ck, mid);
  }
}

// C = L_t(rows a .. r_t-1, :) * W^T (lower trapezoid) into c, (r_t - a) x nin
// with leading dimension r_t - a.
template <Scalar T>
void update_product(const Desc<T>& t, std::size_t a, std::size_t nin, std::uint64_t threshold,
                    const KernelSettings& ks, Vec<T>& wbuf, T* c) {
  const std::size_t nbelow = t.r - a;
  grow_to(wbuf, nin * t.w);
  isa::loop_by_avx2<form_w_loop<T>>(&t, a, nin, wbuf.data());
  if (nin > 0)
    lower_tile_gemm<T>(std::span<T>(c, nbelow * nin), nbelow, nin, t.w, t.col(0) + a, t.ld, wbuf.data(), nin,
                       threshold, ks);
}

// Columns [k0, k1) of a product C of update_product(t, a, ...) subtracted
// from the target: column k goes to the column of row B_t[a+k] (relative to
// col0) of `out` (leading dimension ld), rows through the map.
template <Scalar T>
void scatter_product(const Desc<T>& t, std::size_t a, std::size_t k0, std::size_t k1, const T* c,
                     std::span<const std::uint32_t> map, std::size_t col0, T* out, std::size_t ld) {
  const std::size_t nbelow = t.r - a;
  const std::uint32_t* rows = t.below.data() + a;
  const std::size_t tail = contiguous_tail(rows, k0, nbelow, map.data());
  Vec<std::uint32_t> rel = std::exchange(tls_rel, Vec<std::uint32_t>());
  grow_to(rel, nbelow);
  for (std::size_t i = k0; i < tail; ++i) rel[i] = map[rows[i]];
  isa::loop_by_avx2<scatter_update_loop<T>>(c, nbelow, k0, k1, rows, static_cast<const std::uint32_t*>(rel.data()),
                                            map.data(), col0, out, ld, tail);
  tls_rel = std::move(rel);
}

// The front positions of a product's rows before its contiguous tail (the
// tail from row 0: a column k from row k on meets it at max(k, tail)), made
// once for the several column blocks that share them. Returns the tail.
std::size_t front_positions(std::span<const std::uint32_t> below, std::size_t a, std::span<const std::uint32_t> map,
                            std::uint32_t* rel) {
  const std::size_t nbelow = below.size() - a;
  const std::uint32_t* rows = below.data() + a;
  const std::size_t tail = contiguous_tail(rows, 0, nbelow, map.data());
  for (std::size_t i = 0; i < tail; ++i) rel[i] = map[rows[i]];
  return tail;
}

// The product of update_product, then subtracted from the target columns.
template <Scalar T>
void dense_update(const Desc<T>& t, std::size_t a, std::size_t nin, std::span<const std::uint32_t> map,
                  std::size_t col0, std::span<T> out, std::size_t ld, std::uint64_t threshold, const KernelSettings& ks,
                  Vec<T>& wbuf, Vec<T>& cbuf) {
  const std::size_t nbelow = t.r - a;
  if constexpr (!is_complex_v<T>) {
    // A product that would run on this thread alone is subtracted as it is
    // made (the same entries and differences, without the product's round
    // trip through memory). Its tiles must be narrow enough for the product
    // to run on our own kernel, whose sums the fused one makes: a wider
    // Schur tile may send a large product to BLIS, which sums otherwise.
    if (nin > 0 && std::min<std::uint64_t>(ks.schur_tile, nin) <= dense::gemm_backend::kOwnKernelSide &&
        (parallel::threads() == 1 || static_cast<unsigned __int128>(nbelow) * nin * t.w < threshold)) {
      grow_to(wbuf, nin * t.w);
      isa::loop_by_avx2<form_w_loop<T>>(&t, a, nin, wbuf.data());
      const std::uint32_t* rows = t.below.data() + a;
      Vec<std::uint32_t> rel = std::exchange(tls_rel, Vec<std::uint32_t>());
      grow_to(rel, nbelow);
      for (std::size_t i = 0; i < nbelow; ++i) rel[i] = map[rows[i]];
      const bool done = dense::gemm_backend::lower_scatter_subtract<T>(
          nbelow, nin, t.w, t.col(0) + a, t.ld, wbuf.data(), nin, rel.data(), rows, col0, out.data(), ld);
      tls_rel = std::move(rel);
      if (done) return;
    }
  }
  grow_to(cbuf, nbelow * nin);
  update_product(t, a, nin, threshold, ks, wbuf, cbuf.data());
  scatter_product(t, a, 0, nin, static_cast<const T*>(cbuf.data()), map, col0, out.data(), ld);
}

// The update of span [K, L) of t by plain loops, one target column at a time:
// the column's sums (real types) are made a block of kSumRows rows at a time
// in registers, over the pivot columns of L_t in order (each sum runs over p
// in order from zero, as a plain dot product would), and then subtracted
// from the front.
constexpr std::size_t kSumRows = 8;

// a[j] = sum over p of x_p[j] v[p] for j < m (m <= kSumRows), p in order.
template <Scalar T, std::size_t M>
[[gnu::always_inline]] inline void column_sums(const Desc<T>& t, std::size_t row, const T* __restrict v, std::size_t m,
                                               T* __restrict a) {
  const std::size_t len = M == 0 ? m : M;
  for (std::size_t j = 0; j < len; ++j) a[j] = zero<T>();
  for (std::size_t p = 0; p < t.w; ++p) {
    const T* __restrict x = t.col(p) + row;
    const T vp = v[p];
    for (std::size_t j = 0; j < len; ++j) a[j] = a[j] + x[j] * vp;
  }
}

template <Scalar T>
[[gnu::always_inline]] inline void scalar_update_loop(const Desc<T>* tp, std::size_t K, std::size_t L,
                                                      const std::uint32_t* map, std::size_t fc, T* front,
                                                      std::size_t ld, T* v) {
  const Desc<T>& t = *tp;
  const std::uint32_t* below = t.below.data();
  const std::size_t tail = contiguous_tail(below, K, t.r, map);
  for (std::size_t c = K; c < L; ++c) {
    for (std::size_t p = 0; p < t.w;) {
      const T x = t.col(p)[c];
      if (t.flags[p] != 0 && p + 1 < t.w) {
        const T y = t.col(p + 1)[c];
        v[p] = t.d[p] * x + t.dsub[p] * y;
        v[p + 1] = t.dsub[p] * x + t.d[p + 1] * y;
        p += 2;
      } else {
        v[p] = t.d[p] * x;
        p += 1;
      }
    }
    // Rows below `mid` (relative to c) go through the map, the others to
    // consecutive front rows from `dc`.
    const std::size_t n = t.r - c;
    const std::size_t mid = std::min(n, tail > c ? tail - c : 0);
    const std::uint32_t* rows = below + c;
    T* dst = front + (below[c] - fc) * ld;
    T* dc = mid < n ? dst + map[rows[mid]] - mid : dst;
    if constexpr (is_complex_v<T>) {
      // Complex sums keep a whole-column accumulator: in registers they run
      // slower than streamed over the rows.
      T* __restrict acc = v + t.w;
      for (std::size_t i = 0; i < n; ++i) acc[i] = zero<T>();
      for (std::size_t p = 0; p < t.w; ++p) {
        const T* __restrict x = t.col(p) + c;
        const T vp = v[p];
        for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + x[i] * vp;
      }
      for (std::size_t i = 0; i < mid; ++i) dst[map[rows[i]]] -= acc[i];
      for (std::size_t i = mid; i < n; ++i) dc[i] = dc[i] - acc[i];
      continue;
    }
    alignas(64) T a[kSumRows];
    auto subtract = [&](std::size_t i0, std::size_t m) {
      const std::size_t split = std::min(m, mid > i0 ? mid - i0 : 0);
      for (std::size_t j = 0; j < split; ++j) dst[map[rows[i0 + j]]] -= a[j];
      for (std::size_t j = split; j < m; ++j) dc[i0 + j] = dc[i0 + j] - a[j];
    };
    std::size_t i0 = 0;
    for (; i0 + kSumRows <= n; i0 += kSumRows) {
      column_sums<T, kSumRows>(t, c + i0, v, kSumRows, a);
      subtract(i0, kSumRows);
    }
    if (i0 < n) {
      column_sums<T, 0>(t, c + i0, v, n - i0, a);
      subtract(i0, n - i0);
    }
  }
}

template <Scalar T>
void scalar_update(const Desc<T>& t, std::size_t K, std::size_t L, std::span<const std::uint32_t> map, std::size_t fc,
                   std::span<T> front, std::size_t ld, Vec<T>& vbuf) {
  grow_to(vbuf, is_complex_v<T> ? t.w + (t.r - K) : t.w);
  isa::loop_by_avx2<scalar_update_loop<T>>(&t, K, L, map.data(), fc, front.data(), ld, vbuf.data());
}

// Per-span offsets of the pipelined updates' products and front positions,
// and the tails of the products (see front_positions); per thread, taken out
// while in use.
struct PipelineIndex {
  Vec<std::size_t> off, rel_off, tail, order, cuts;
  Vec<std::uint32_t> rel;
};
thread_local PipelineIndex tls_pipeline;

// Product entries one batch of the pipelined updates holds at once (at least
// one product, however large).
constexpr std::size_t kBatchEntries = std::size_t(1) << 18;

// Whether an update of a descendant with w columns over nin target columns
// and nbelow rows takes the product (else the plain loops).
bool dense_span(std::uint64_t w, std::uint64_t nin, std::uint64_t nbelow, const KernelSettings& ks) {
  return w * nin * nbelow >= ks.scalar_gate;
}

// A node whose updates are not split by columns runs them pipelined on
// several workers when it has a large update total and at least two
// products: the products of a batch of spans at once, then the
// subtractions of the batch by blocks of target columns, each block
// taking the spans in order. Every product and every difference is the one
// of the serial loop, each target entry takes its differences in the same
// order: the values do not depend on the pipeline or the worker count.
bool pipelined(bool split, bool big, std::size_t dense_spans, std::size_t workers) {
  return workers > 1 && !split && big && dense_spans >= 2;
}

// Batches of the pipelined updates: consecutive spans, a new batch once the
// next product would pass kBatchEntries. Calls batch(first, end, entries)
// per batch, in order; size(i) is the product entries of span i (0 for the
// plain loops).
template <class Size, class Batch>
void for_each_batch(std::size_t count, Size&& size, Batch&& batch) {
  std::size_t i = 0;
  while (i < count) {
    std::size_t j = i, used = 0;
    for (; j < count; ++j) {
      const std::size_t e = size(j);
      if (e > 0 && used > 0 && used + e > kBatchEntries) break;
      used += e;
    }
    batch(i, j, used);
    i = j;
  }
}

// The knobs an update plan is made with: the column-chunk phase forks from
// `par_gemm`'s work on, as a single product does. The chains of supernodes
// that a long top separator leaves (2D grids) each take far less than
// `fork_min_flops` work, so a plan held to that bound ran the updates at the
// top of the tree on one thread, one node after another.
KernelSettings plan_knobs(const KernelSettings& ks) {
  KernelSettings p = ks;
  p.fork_min_flops = std::min(ks.fork_min_flops, ks.par_gemm);
  return p;
}

// Fronts of at least this many entries are prepared beside a running
// descendant: the updates of smaller ones cost less than the task.
constexpr std::size_t kPrepareEntries = 1024;

// Spans per task of the pipelined updates' search for the column blocks.
constexpr std::size_t kCutSpans = 64;

// Calls f(i) once for every i in [0, n) on the current pool, every worker
// that joins taking the next index in turn: a worker that joins late or not
// at all leaves its share to the others instead of running a split half
// alone while they wait.
template <class F>
void for_each_shared(std::size_t n, F&& f) {
  std::atomic<std::size_t> next{0};
  parallel::for_each(std::min(n, parallel::threads()), 1, [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) f(i);
  });
}

// Positions in [lo, hi) of `rows` (ascending) whose row is below `bound`.
std::size_t count_below(std::span<const std::uint32_t> rows, std::size_t lo, std::size_t hi, std::size_t bound) {
  const auto first = rows.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto last = rows.begin() + static_cast<std::ptrdiff_t>(hi);
  return static_cast<std::size_t>(std::lower_bound(first, last, bound) - first);
}

// The updates of a node as pipelined() describes, on the current pool.
template <Scalar T>
void pipelined_updates(const NodeContext<T>& ctx, std::span<const Span> spans, bool big,
                       std::span<const std::uint32_t> map, std::size_t fc, std::size_t w, std::span<T> front,
                       std::size_t ld) {
  const KernelSettings& ks = ctx.kernel.kernels;
  const std::uint64_t thr = big ? ks.par_gemm : kNever;
  const std::size_t nspans = spans.size();
  auto product_entries = [&](std::size_t i) -> std::size_t {
    const Span& sp = spans[i];
    const std::size_t wd = ctx.symbolic.supernodes[sp.desc].ncols;
    const std::size_t nbelow = ctx.schedule.rows(sp.desc).size() - wd - sp.lo, nin = sp.hi - sp.lo;
    return dense_span(wd, nin, nbelow, ks) ? nbelow * nin : 0;
  };
  // The factorization's batch buffer, or an own one while another pipeline
  // holds it.
  struct Batch {
    explicit Batch(BatchHolder<T>& h) : holder(h), held(h.try_take()) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
      if (held) holder.give_back();
    }
    Vec<T>& get() { return held ? *held : own; }
    BatchHolder<T>& holder;
    Vec<T>* held;
    Vec<T> own;
  } batch(ctx.pools.batch);
  Vec<T>& buf = batch.get();
  // Offset of every span's product in buf and of its front positions in
  // rel (nspans + 1 entries each); the thread's buffers, taken out while in
  // use (a worker waiting below may run another node's pipeline).
  PipelineIndex ix = std::exchange(tls_pipeline, PipelineIndex());
  grow_to(ix.off, nspans + 1);
  grow_to(ix.rel_off, nspans + 1);
  grow_to(ix.tail, nspans);
  const std::size_t blocks = std::min(w, 2 * parallel::threads());
  for_each_batch(nspans, product_entries, [&](std::size_t first, std::size_t end, std::size_t entries) {
    grow_to(buf, entries);
    ix.off[first] = 0;
    ix.rel_off[first] = 0;
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t e = product_entries(i);
      ix.off[i + 1] = ix.off[i] + e;
      const Span& sp = spans[i];
      const std::size_t nbelow = ctx.schedule.rows(sp.desc).size() - ctx.symbolic.supernodes[sp.desc].ncols - sp.lo;
      ix.rel_off[i + 1] = ix.rel_off[i] + (e > 0 ? nbelow : 0);
    }
    grow_to(ix.rel, ix.rel_off[end]);
    // The products, largest first.
    ix.order.clear();
    for (std::size_t i = first; i < end; ++i)
      if (ix.off[i + 1] > ix.off[i]) ix.order.push_back(i);
    auto cost = [&](std::size_t i) {
      return (ix.off[i + 1] - ix.off[i]) * ctx.symbolic.supernodes[spans[i].desc].ncols;
    };
    std::sort(ix.order.begin(), ix.order.end(), [&](std::size_t x, std::size_t y) {
      const std::size_t cx = cost(x), cy = cost(y);
      return cx != cy ? cx > cy : x < y;
    });
    // Where each span's rows cross the blocks' first columns: block b takes
    // positions [cut[b], cut[b + 1]) of the span (one walk per span, made
    // beside the products in runs of kCutSpans spans, rather than two
    // searches per span in every block).
    const std::size_t stride = blocks + 1;
    grow_to(ix.cuts, (end - first) * stride);
    auto find_cuts = [&](std::size_t i) {
      const Span& sp = spans[i];
      const auto below = ctx.schedule.rows(sp.desc).subspan(ctx.symbolic.supernodes[sp.desc].ncols);
      std::size_t* cut = ix.cuts.data() + (i - first) * stride;
      std::size_t k = sp.lo;
      for (std::size_t b = 0; b <= blocks; ++b) {
        const std::size_t g = fc + b * w / blocks;
        while (k < sp.hi && below[k] < g) ++k;
        cut[b] = k;
      }
    };
    const std::size_t nproducts = ix.order.size();
    const std::size_t runs = (end - first + kCutSpans - 1) / kCutSpans;
    for_each_shared(nproducts + runs, [&](std::size_t q) {
      if (ctx.kernel.heard()) return;  // the node fails after its updates
      if (q >= nproducts) {
        const std::size_t i0 = first + (q - nproducts) * kCutSpans;
        for (std::size_t i = i0; i < std::min(end, i0 + kCutSpans); ++i) find_cuts(i);
        return;
      }
      const std::size_t i = ix.order[q];
      const Span& sp = spans[i];
      auto lent = ctx.pools.triples.take();
      const Desc<T> t = descendant(ctx, sp.desc);
      update_product(t, sp.lo, sp.hi - sp.lo, thr, ks, (*lent)[1], buf.data() + ix.off[i]);
      ix.tail[i] = front_positions(t.below, sp.lo, map, ix.rel.data() + ix.rel_off[i]);
    });
    for_each_shared(blocks, [&](std::size_t b) {
      if (ctx.kernel.heard()) return;
      auto lent = ctx.pools.triples.take();
      for (std::size_t i = first; i < end; ++i) {
        const Span& sp = spans[i];
        const std::size_t* cut = ix.cuts.data() + (i - first) * stride;
        const std::size_t k0 = cut[b], k1 = cut[b + 1];
        if (k1 == k0) continue;
        const bool product = ix.off[i + 1] > ix.off[i];
        const Desc<T> t = descendant(ctx, sp.desc);
        if (product)
          isa::loop_by_avx2<scatter_update_loop<T>>(
              static_cast<const T*>(buf.data() + ix.off[i]), t.r - sp.lo, k0 - sp.lo, k1 - sp.lo,
              t.below.data() + sp.lo, static_cast<const std::uint32_t*>(ix.rel.data() + ix.rel_off[i]), map.data(),
              fc, front.data(), ld, ix.tail[i]);
        else
          scalar_update(t, k0, k1, map, fc, front, ld, (*lent)[0]);
      }
    });
  });
  tls_pipeline = std::move(ix);
}

// The updates of spans [i0, i1) of the plan of target s into its front, as
// the whole update list would make them: each span takes the path (column
// chunks, pipeline, serial loop; product or plain loops) chosen for it over
// the whole plan, so running the list in consecutive ranges leaves every
// front entry with the same differences in the same order.
template <Scalar T>
void node_updates(const NodeContext<T>& ctx, const CmodPlan& plan, std::size_t i0, std::size_t i1,
                  std::span<const std::uint32_t> map, std::size_t fc, std::size_t w, std::span<T> front,
                  std::size_t ld) {
  if (i1 <= i0) return;
  const KernelSettings& ks = ctx.kernel.kernels;
  const std::span<const Span> spans = std::span<const Span>(plan.spans).subspan(i0, i1 - i0);
  if (plan.split) {
    const std::size_t tile = std::max<std::size_t>(plan.tile, 1);
    parallel::chunks_mut(front, tile * ld, [&](std::size_t i, std::span<T> chunk) {
      const std::size_t g0 = fc + i * tile, g1 = fc + std::min(w, (i + 1) * tile);
      auto lent = ctx.pools.triples.take();
      for (const Span& sp : spans) {
        if (ctx.kernel.heard()) return;  // the node fails after its updates
        if (sp.hi <= sp.lo) continue;
        const Desc<T> t = descendant(ctx, sp.desc);
        const std::size_t a = sp.lo + count_below(t.below, sp.lo, sp.hi, g0);
        const std::size_t b = sp.lo + count_below(t.below, sp.lo, sp.hi, g1);
        if (b == a) continue;
        // Small parts take the plain loops, as in the serial phase.
        if (static_cast<std::uint64_t>(t.w) * (b - a) * (t.r - a) >= ks.scalar_gate)
          dense_update(t, a, b - a, map, g0, chunk, ld, kNever, ks, (*lent)[1], (*lent)[2]);
        else
          scalar_update(t, a, b, map, g0, chunk, ld, (*lent)[0]);
      }
    });
    return;
  }
  std::size_t dense_spans = 0;
  for (const Span& sp : plan.spans) {
    const std::size_t wd = ctx.symbolic.supernodes[sp.desc].ncols;
    dense_spans += dense_span(wd, sp.hi - sp.lo, ctx.schedule.rows(sp.desc).size() - wd - sp.lo, ks) ? 1 : 0;
  }
  if (pipelined(plan.split, plan.big, dense_spans, parallel::threads())) {
    pipelined_updates(ctx, spans, plan.big, map, fc, w, front, ld);
    return;
  }
  auto triple = ctx.pools.triples.take();
  const std::uint64_t thr = plan.big ? ks.par_gemm : kNever;
  for (const Span& sp : spans) {
    if (ctx.kernel.heard()) return;  // the node fails after its updates
    const Desc<T> t = descendant(ctx, sp.desc);
    const std::size_t K = sp.lo, L = sp.hi, nin = L - K, nbelow = t.r - K;
    if (static_cast<std::uint64_t>(t.w) * nin * nbelow >= ks.scalar_gate)
      dense_update(t, K, nin, map, fc, front, ld, thr, ks, (*triple)[1], (*triple)[2]);
    else
      scalar_update(t, K, L, map, fc, front, ld, (*triple)[0]);
  }
}

// The number of the plan's spans whose descendant is numbered below bound
// (the spans run in ascending descendant order).
std::size_t spans_below(const CmodPlan& plan, std::size_t bound) {
  const auto end = std::partition_point(plan.spans.begin(), plan.spans.end(),
                                        [&](const Span& sp) { return sp.desc < bound; });
  return static_cast<std::size_t>(end - plan.spans.begin());
}

// The input entries of supernode s added into its (cleared) front.
template <Scalar T>
Result<void> assemble(std::size_t s, const NodeContext<T>& ctx, std::span<const std::uint32_t> map, std::span<T> front,
                      std::size_t ld) {
  const auto& sn = ctx.symbolic.supernodes[s];
  for (std::size_t h = 0; h < sn.ncols; ++h) {
    auto ok = supernodal::add_group<T>(map, ctx.program.l_keys(sn.first_col + h),
                                       ctx.program.l_values(ctx.values, sn.first_col + h), front.subspan(h * ld, ld));
    if (!ok) return fail(std::move(ok.error()));
  }
  return {};
}

}  // namespace

template <Scalar T>
bool ll_prepare_worth(std::size_t s, std::size_t before, const NodeContext<T>& ctx) {
  if (ctx.prepared.empty()) return false;
  const std::size_t w = ctx.symbolic.supernodes[s].ncols;
  if (w == 0 || w * ctx.schedule.rows(s).size() < kPrepareEntries) return false;
  const std::size_t done = ctx.prepared[s] == 0 ? 0 : ctx.prepared[s] - 1;
  const auto list = ctx.schedule.updaters_of(s);
  const auto first = std::lower_bound(list.begin(), list.end(), done);
  return first != list.end() && *first < before;
}

template <Scalar T>
void ll_prepare_node(std::size_t s, std::size_t before, const NodeContext<T>& ctx) {
  if (ctx.prepared.empty() || ctx.kernel.interrupted()) return;
  const auto& sn = ctx.symbolic.supernodes[s];
  const std::size_t fc = sn.first_col, w = sn.ncols;
  if (w == 0) return;
  const auto rows = ctx.schedule.rows(s);
  const std::size_t ld = rows.size();
  const std::span<T> front = ctx.arena.slot_values_mut(s);
  Gloc gloc = Gloc::first(ctx.symbolic.n, rows);
  const std::span<const std::uint32_t> map = gloc.map();
  const std::size_t done = ctx.prepared[s] == 0 ? 0 : ctx.prepared[s] - 1;
  if (ctx.prepared[s] == 0) ctx.arena.clear_slot(s);
  if (ctx.prepared[s] == 0 && !assemble(s, ctx, map, front, ld)) {
    // The node assembles again and reports the fault.
    std::fill(front.begin(), front.end(), T{});
    return;
  }
  CmodPlan plan(ctx.symbolic, s, ctx.schedule, plan_knobs(ctx.kernel.kernels));
  node_updates(ctx, plan, spans_below(plan, done), spans_below(plan, before), map, fc, w, front, ld);
  ctx.prepared[s] = static_cast<std::uint32_t>(std::max(before, done) + 1);
}

namespace {

// The kernel's refusal of a pivot of supernode s, naming the column (the
// input's numbering) and the cause. The front is factored in order, so the
// failed position is the first whose pivot was not stored (a stored 1x1
// pivot is never zero; the entries of a 2x2 block may be); the local
// permutation holds the row that stood there.
template <Scalar T>
TovikError pivot_refusal(TovikError e, std::size_t s, const NodeContext<T>& ctx, const BkScratch<T>& sc) {
  const bool rank = e.kind() == TovikError::Kind::RankDeficient;
  if (!rank && e != bk_non_finite_pivot()) return e;
  const std::size_t w = ctx.symbolic.supernodes[s].ncols;
  const auto rows = ctx.schedule.rows(s);
  std::size_t j = 0;
  while (j < w && j < sc.d.size() && (!is_zero(sc.d[j]) || (j < sc.flags.size() && sc.flags[j] != 0) ||
                                      (j > 0 && j - 1 < sc.flags.size() && sc.flags[j - 1] != 0)))
    ++j;
  std::optional<std::size_t> column;
  if (j < w && j < sc.lperm.size() && sc.lperm[j] < rows.size()) column = ctx.symbolic.perm[rows[sc.lperm[j]]];
  constexpr bool single = single_precision<T>();
  if (rank) return column ? no_usable_pivot(*column, single) : e;
  const std::string cause = non_finite_cause(parts_finite(ctx.values), single);
  return TovikError::invalid_input(
      column ? fmt::format("non-finite pivot in the LDL^T factorization at column {} ({})", *column, cause)
             : fmt::format("non-finite pivot in the LDL^T factorization ({})", cause));
}

}  // namespace

template <Scalar T>
Result<void> ll_factor_node(std::size_t s, const NodeContext<T>& ctx) {
  if (ctx.kernel.interrupted()) return fail(TovikError::interrupted());
  const auto& sn = ctx.symbolic.supernodes[s];
  const std::size_t fc = sn.first_col, w = sn.ncols;
  const auto rows = ctx.schedule.rows(s);
  const std::size_t ld = rows.size();
  const std::span<T> front = ctx.arena.slot_values_mut(s);
  // The bound below which a preparation applied the updates, plus one (0:
  // not prepared).
  const std::size_t prep = ctx.prepared.empty() ? 0 : ctx.prepared[s];

  if (w > 0) {
    Gloc gloc = Gloc::first(ctx.symbolic.n, rows);
    const std::span<const std::uint32_t> map = gloc.map();
    if (prep == 0) {
      ctx.arena.clear_slot(s);
      if (auto ok = assemble(s, ctx, map, front, ld); !ok) return fail(std::move(ok.error()));
    }
    CmodPlan plan(ctx.symbolic, s, ctx.schedule, plan_knobs(ctx.kernel.kernels));
    node_updates(ctx, plan, prep == 0 ? 0 : spans_below(plan, prep - 1), plan.spans.size(), map, fc, w, front, ld);
    // Updates skipped once the caller's check said stop (it says so for the
    // rest of the call, here and in a preparation) end the node here; a
    // large front runs the check itself before it is factored.
    const bool large = std::uint64_t(w) * ld * ld >= (std::uint64_t(1) << 25);
    if (large ? ctx.kernel.stop_now() : ctx.kernel.heard()) return fail(TovikError::interrupted());
  }
  auto scratch = ctx.pools.scratch.take();
  PoolLender<T> lender(ctx.pools.vectors);
  Result<void> done = ll_cdiv_emit<T>(s, ctx.symbolic, ctx.schedule, *scratch, lender, ctx.emit, ctx.perturbation,
                                      ctx.perturbed, ctx.kernel, front);
  if (!done) return fail(pivot_refusal(std::move(done.error()), s, ctx, *scratch));
  if (ctx.emit.figure != nullptr && w > 0) {
    const std::size_t q0 = ctx.emit.col_offset[s];
    refine::stability::ldlt_node_rows<T>(
        s, front.data(), ctx.emit.d.data() + q0, ctx.emit.dsub.data() + q0, ctx.emit.is_2x2.data() + q0,
        std::span<const std::size_t>(scratch->lperm.data(), w), q0, ctx.symbolic, ctx.schedule, *ctx.emit.figure);
  }
  return done;
}

template <Scalar T>
NodeScratch ll_node_scratch(std::size_t s, const symbolic::SymbolicFactorization& symbolic,
                            const supernodal::LlSchedule& schedule, const KernelSettings& ks, std::size_t threads) {
  using memory::grown;
  const std::uint64_t b = sizeof(T);
  const auto& sn = symbolic.supernodes[s];
  const std::uint64_t w = sn.ncols, g = sn.first_col, h = schedule.rows(s).size();
  const auto [cb, cp] = ll_cdiv_scratch<T>(w, h, ks);
  CmodPlan plan(symbolic, s, schedule, plan_knobs(ks));
  if (plan.spans.empty()) return {cb, static_cast<std::size_t>(cp), 1};
  auto desc_rows = [&](std::size_t d) {
    const std::size_t wd = symbolic.supernodes[d].ncols;
    return std::pair<std::size_t, std::span<const std::uint32_t>>(wd, schedule.rows(d).subspan(wd));
  };
  std::uint64_t pl = 0;
  if (!plan.split) {
    const std::uint64_t thr = plan.big ? ks.par_gemm : kNever;
    std::uint64_t wc = 0, vc = 0, uc = 0;
    std::size_t dense = 0;
    auto product_entries = [&](std::size_t i) -> std::size_t {
      const Span& sp = plan.spans[i];
      const auto [wd, below] = desc_rows(sp.desc);
      const std::uint64_t m = sp.hi - sp.lo, nbelow = below.size() - sp.lo;
      return dense_span(wd, m, nbelow, ks) ? static_cast<std::size_t>(nbelow * m) : 0;
    };
    for (const Span& sp : plan.spans) {
      const auto [wd, below] = desc_rows(sp.desc);
      const std::uint64_t m = sp.hi - sp.lo, rd = below.size(), z = (rd - sp.lo) * m;
      if (!dense_span(wd, m, rd - sp.lo, ks)) {
        wc = grown(wc, wd + (rd - sp.lo));
      } else {
        ++dense;
        vc = grown(vc, m * wd);
        uc = grown(uc, z);
        if constexpr (is_complex_v<T>) pl = std::max(pl, lower_tile_planes(rd - sp.lo, m, wd, thr, ks));
      }
    }
    if (!pipelined(plan.split, plan.big, dense, threads))
      return {b * (wc + vc + uc) + cb, static_cast<std::size_t>(std::max<std::uint64_t>(cp, pl)), 1};
    // Pipelined: the batch buffer, and per worker the W and plain-loop
    // buffers (the products go to the batch buffer).
    std::uint64_t bc = 0;
    for_each_batch(plan.spans.size(), product_entries,
                   [&](std::size_t, std::size_t, std::size_t entries) { bc = grown(bc, entries); });
    const std::uint64_t workers = threads;
    const std::uint64_t bytes = memory::saturating_add(
        b * (wc + vc + uc) + cb,
        memory::saturating_mul(b, memory::saturating_add(bc, memory::saturating_mul(workers, wc + vc))));
    if (pl > cp) return {bytes, static_cast<std::size_t>(pl), static_cast<std::size_t>(std::min<std::uint64_t>(workers, dense))};
    return {bytes, static_cast<std::size_t>(cp), 1};
  }
  const std::uint64_t tile = std::max<std::uint64_t>(plan.tile, 1);
  const std::uint64_t ntiles = (w + tile - 1) / tile;
  const std::uint64_t workers = std::min<std::uint64_t>(std::max<std::size_t>(threads, 1), ntiles);
  // Each tile's buffers grow span after span, as its chunk task takes them;
  // a span reaches only the tiles its rows fall in, found by one walk along
  // its rows.
  Vec<std::array<std::uint64_t, 3>> held(ntiles, std::array<std::uint64_t, 3>{0, 0, 0});
  for (const Span& sp : plan.spans) {
    const auto [wd, below] = desc_rows(sp.desc);
    const std::uint64_t rd = below.size();
    std::uint64_t c = sp.lo;
    while (c < sp.hi) {
      const std::uint64_t t = (below[c] - g) / tile;
      const std::uint64_t e = c + count_below(below, c, sp.hi, g + std::min(w, (t + 1) * tile));
      const std::uint64_t k = e - c, rest = rd - c;
      auto& [a0, a1, a2] = held[t];
      if (wd * k * rest < ks.scalar_gate) {
        a0 = grown(a0, wd + rest);
      } else {
        a1 = grown(a1, wd * k);
        a2 = grown(a2, k * rest);
        if constexpr (is_complex_v<T>) pl = std::max(pl, lower_tile_planes(rest, k, wd, kNever, ks));
      }
      c = e;
    }
  }
  std::uint64_t hmax = 0;
  for (const auto& [a0, a1, a2] : held) hmax = std::max(hmax, a0 + a1 + a2);
  const std::uint64_t bytes = std::max<std::uint64_t>(cb, memory::saturating_mul(b * hmax, workers));
  if (pl > cp) return {bytes, static_cast<std::size_t>(pl), static_cast<std::size_t>(workers)};
  return {bytes, static_cast<std::size_t>(cp), 1};
}

std::uint64_t worker_bytes(std::span<std::pair<std::uint64_t, std::uint64_t>> pairs, std::size_t threads) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::uint64_t budget = memory::saturating_mul(2, threads), total = 0;
  for (const auto& [planes, holders] : pairs) {
    if (budget == 0) break;
    const std::uint64_t take = std::min(budget, holders);
    total = memory::saturating_add(total, memory::saturating_mul(take, planes));
    if (planes == 0) break;
    budget -= take;
  }
  return total;
}

#define TOVIK_LDLT_NODE_INST(T)                                                                \
  template Result<void> ll_factor_node<T>(std::size_t, const NodeContext<T>&);                 \
  template bool ll_prepare_worth<T>(std::size_t, std::size_t, const NodeContext<T>&);          \
  template void ll_prepare_node<T>(std::size_t, std::size_t, const NodeContext<T>&);           \
  template NodeScratch ll_node_scratch<T>(std::size_t, const symbolic::SymbolicFactorization&, \
                                          const supernodal::LlSchedule&, const KernelSettings&, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_LDLT_NODE_INST)

}  // namespace tovik::numeric::ldlt
