#include "numeric/lu/node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "dense/gemm_backend.hpp"
#include "isa.hpp"
#include "numeric/pivot_error.hpp"
#include "numeric/supernodal/node.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::lu {
namespace {

using dense::gemm_backend::GemmMode;
using dense::gemm_backend::Parallelism;
using supernodal::CmodPlan;
using supernodal::Gloc;
using supernodal::ListsRef;
using supernodal::Span;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Largest magnitude of one component, in double.
template <Scalar T>
double component_max(T x) {
  if constexpr (is_complex_v<T>)
    return std::max(std::fabs(static_cast<double>(x.re)), std::fabs(static_cast<double>(x.im)));
  else
    return std::fabs(static_cast<double>(x));
}

// The order key of a real part's magnitude: its bits without the sign,
// read as a signed integer of its width, which order like the magnitudes
// (NaN above infinity), so that maxima run without branches and vectorize.
template <class R>
using PartKey = std::conditional_t<sizeof(R) == 8, std::int64_t, std::int32_t>;
template <class R>
[[gnu::always_inline]] inline PartKey<R> part_key(R x) {
  return std::bit_cast<PartKey<R>>(x) & std::numeric_limits<PartKey<R>>::max();
}
// The magnitude of a key, in double; infinity for NaN.
template <class R>
double key_magnitude(PartKey<R> k) {
  const R v = std::bit_cast<R>(k);
  return v == v ? static_cast<double>(v) : std::numeric_limits<double>::infinity();
}

// *out raised to the largest key of m reals.
template <class R>
[[gnu::always_inline]] inline void raise_part_keys(const R* p, std::size_t m, PartKey<R>* out) {
  PartKey<R> a = *out;
  for (std::size_t i = 0; i < m; ++i) {
    const PartKey<R> k = part_key(p[i]);
    a = k > a ? k : a;
  }
  *out = a;
}

// The largest component key among n entries.
template <Scalar T>
PartKey<RealOf<T>> largest_key_of(const T* x, std::size_t n) {
  using R = RealOf<T>;
  PartKey<R> k = 0;
  isa::loop_by_avx2<raise_part_keys<R>>(reinterpret_cast<const R*>(x), n * (is_complex_v<T> ? 2 : 1), &k);
  return k;
}

// keys[k - k0] raised to the largest component key of row k of U's block
// (the L panel's rows k0..k1-1, from the diagonal on), column by column.
template <Scalar T>
[[gnu::always_inline]] inline void raise_block_row_keys(const T* l, std::size_t ld, std::size_t k0, std::size_t k1,
                                                        std::size_t w, PartKey<RealOf<T>>* keys) {
  using R = RealOf<T>;
  for (std::size_t j = k0; j < w; ++j) {
    const T* col = l + j * ld;
    for (std::size_t k = k0, e = std::min(j + 1, k1); k < e; ++k) {
      PartKey<R> c;
      if constexpr (is_complex_v<T>)
        c = std::max(part_key(col[k].re), part_key(col[k].im));
      else
        c = part_key(col[k]);
      keys[k - k0] = c > keys[k - k0] ? c : keys[k - k0];
    }
  }
}

// |x|^2 in double of x times a power of two.
template <Scalar T>
double scaled_square(T x, double scale) {
  if constexpr (is_complex_v<T>) {
    const double re = static_cast<double>(x.re) * scale, im = static_cast<double>(x.im) * scale;
    return re * re + im * im;
  } else {
    const double v = static_cast<double>(x) * scale;
    return v * v;
  }
}

// Element loops of the panel kernels, also built for AVX2 and picked at run
// time. Each element gets one rounded product and one rounded subtraction
// (no fused multiply-add), so every build gives the same bits.
#define TOVIK_LU_VECTOR_LOOP __attribute__((target_clones("avx2", "default"), optimize("vect-cost-model=dynamic")))

// y[i] = y[i] - x[i] * a over n elements; x and y do not overlap.
template <Scalar T>
TOVIK_LU_VECTOR_LOOP void sub_mul(T* __restrict y, const T* __restrict x, T a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] - x[i] * a;
}

// y[i] = y[i] + x[i] * a over n elements; x and y do not overlap.
template <Scalar T>
TOVIK_LU_VECTOR_LOOP void add_mul(T* __restrict y, const T* __restrict x, T a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + x[i] * a;
}

// y[i] = y[i] - x[i] over n elements.
template <Scalar T>
TOVIK_LU_VECTOR_LOOP void sub_from(T* __restrict y, const T* __restrict x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] - x[i];
}

// y[i] = y[i] * a over n elements.
template <Scalar T>
TOVIK_LU_VECTOR_LOOP void mul_by(T* __restrict y, T a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] * a;
}

// Room for a product of `len` entries. The products overwrite their
// destination without reading it, so stale contents need no clearing.
template <Scalar T>
void product_space(Vec<T>& v, std::size_t len) {
  if (v.size() < len) v.resize(len);
}

// A descendant as the node step reads it.
template <Scalar T>
struct DescView {
  std::size_t w = 0;
  std::span<const std::uint32_t> rows;  // below rows (L list past the own columns)
  std::span<const std::uint32_t> cols;  // U columns right of its block
  const T* l = nullptr;                 // L panel, leading dimension ldl
  const T* u = nullptr;                 // U panel, leading dimension ldu
  std::size_t ldl = 0, ldu = 0;
};

template <Scalar T>
DescView<T> view_descendant(std::size_t d, const symbolic::SymbolicFactorization& symbolic,
                            const LuStructure& structure, const LlEmit<T>& emit) {
  DescView<T> v;
  v.w = symbolic.supernodes[d].ncols;
  const auto ll = structure.l_list(d), ul = structure.u_list(d);
  v.rows = ll.subspan(v.w);
  v.cols = ul.subspan(v.w);
  v.ldl = ll.size();
  v.ldu = ul.size();
  v.l = emit.l_arena->slot_values(d).data();
  v.u = emit.u_arena->slot_values(d).data();
  return v;
}

// The state one node step shares with its kernels.
template <Scalar T>
struct Node {
  std::size_t s = 0, c0 = 0, w = 0, nL = 0, nU = 0, rL = 0, rU = 0;
  std::span<const std::uint32_t> llist, ulist;
  T* L = nullptr;
  T* U = nullptr;
  const symbolic::SymbolicFactorization* symbolic = nullptr;
  const LuStructure* structure = nullptr;
  const LlEmit<T>* emit = nullptr;
  const KernelContext* ctx = nullptr;
  std::span<const std::uint32_t> map_l, map_u;  // global row -> L position, global column -> U position

  T& l(std::size_t p, std::size_t j) const { return L[j * nL + p]; }
  T& u(std::size_t p, std::size_t j) const { return U[j * nU + p]; }
  GemmMode mode(bool parallel) const {
    return GemmMode::make(parallel ? Parallelism::parallel(0) : Parallelism::sequential(),
                          ctx->kernels.complex_split_min_ratio, ctx->kernels.complex_split_tile);
  }
};

// dst (m x n, leading dimension m) := L_d(rows from lo) * U_d(columns from cpos), inner dimension w_d.
template <Scalar T>
void desc_product(const DescView<T>& d, std::size_t lo, std::size_t cpos, std::size_t m, std::size_t n, T* dst,
                  const GemmMode& mode) {
  dense::gemm_backend::gemm<T>(m, n, d.w, dst, static_cast<std::ptrdiff_t>(m), 1, zero<T>(), one<T>(), false,
                               d.l + d.w + lo, static_cast<std::ptrdiff_t>(d.ldl), d.u + d.w + cpos, 1,
                               static_cast<std::ptrdiff_t>(d.ldu), mode);
}

// The split path of the complex types (whose multiply may pick its method
// from a product's shape) forms each descendant's products in pieces of
// whole columns (its L-panel rows packed once per piece, not once per column
// tile of the target), a group of pieces at a time, row chunks of the pieces
// running over the pool; the group is then subtracted over the pool by
// column tiles of the target, each entry taking its descendants in list
// order. Shapes, pieces and groups follow from the structure alone, so the
// result does not depend on the thread count.

// dst (m x n, column stride ldc) := L_d(rows from lo) * U_d(columns from cpos), inner dimension w_d.
template <Scalar T>
void desc_product_into(const DescView<T>& d, std::size_t lo, std::size_t cpos, std::size_t m, std::size_t n, T* dst,
                       std::size_t ldc, const GemmMode& mode) {
  dense::gemm_backend::gemm<T>(m, n, d.w, dst, static_cast<std::ptrdiff_t>(ldc), 1, zero<T>(), one<T>(), false,
                               d.l + d.w + lo, static_cast<std::ptrdiff_t>(d.ldl), d.u + d.w + cpos, 1,
                               static_cast<std::ptrdiff_t>(d.ldu), mode);
}

// The descendant updates of a split supernode (see above).
template <Scalar T>
void cmod_split(const Node<T>& nd, const CmodPlan& plan, LuPools<T>& pools, LuScratch<T>& sc) {
  const std::uint64_t budget = split_group_budget(nd.w, nd.nL, nd.nU);
  const GemmMode mode = nd.mode(false);
  const std::size_t tile = std::max<std::size_t>(plan.tile, 1);
  auto view = [&](const SplitPiece& pc) {
    return view_descendant(plan.spans[pc.span].desc, *nd.symbolic, *nd.structure, *nd.emit);
  };
  auto& pieces = sc.pieces;
  auto& jobs = sc.jobs;
  pieces.clear();
  for (std::size_t k = 0; k < plan.spans.size(); ++k) {
    const Span& sp = plan.spans[k];
    const DescView<T> d = view_descendant(sp.desc, *nd.symbolic, *nd.structure, *nd.emit);
    for_each_split_piece(split_shape(sp, d.rows.size(), d.cols.size()), budget,
                         [&](std::uint32_t part, std::uint64_t rows, std::uint64_t c0, std::uint64_t c1) {
                           pieces.push_back({static_cast<std::uint32_t>(k), part, rows, c0, c1, 0});
                         });
  }
  auto buffer = pools.vectors.take();
  std::size_t p0 = 0;
  while (p0 < pieces.size() && !nd.ctx->heard()) {
    // The group: pieces [p0, p1).
    std::uint64_t total = 0;
    std::size_t p1 = p0;
    jobs.clear();
    for (; p1 < pieces.size(); ++p1) {
      SplitPiece& pc = pieces[p1];
      const std::uint64_t size = pc.rows * (pc.c1 - pc.c0);
      if (p1 > p0 && total + size > budget) break;
      pc.offset = total;
      for (std::uint64_t r = 0; r < pc.rows; r += kProductRows)
        jobs.push_back({static_cast<std::uint32_t>(p1), static_cast<std::uint32_t>(r)});
      total += size;
    }
    product_space(*buffer, total);
    T* buf = buffer->data();
    parallel::for_each(jobs.size(), 1, [&](std::size_t a) {
      if (nd.ctx->heard()) return;  // the node fails at its next check
      const SplitJob job = jobs[a];
      const SplitPiece& pc = pieces[job.piece];
      const Span& sp = plan.spans[pc.span];
      const DescView<T> d = view(pc);
      const std::size_t m = std::min<std::uint64_t>(kProductRows, pc.rows - job.row);
      const std::size_t cpos = (pc.part == 0 ? sp.lo2 : sp.hi2) + pc.c0;
      desc_product_into(d, sp.lo + job.row, cpos, m, pc.c1 - pc.c0, buf + pc.offset + job.row, pc.rows, mode);
    });
    // L panel, by column tiles of the target.
    parallel::chunks_mut(std::span<T>(nd.L, nd.w * nd.nL), tile * nd.nL, [&](std::size_t t, std::span<T>) {
      const std::size_t lo_col = nd.c0 + t * tile, hi_col = nd.c0 + std::min(nd.w, (t + 1) * tile);
      for (std::size_t p = p0; p < p1; ++p) {
        const SplitPiece& pc = pieces[p];
        if (pc.part != 0) continue;
        const Span& sp = plan.spans[pc.span];
        const DescView<T> d = view(pc);
        const std::size_t mL = pc.rows;
        const auto inside = d.cols.subspan(sp.lo2 + pc.c0, pc.c1 - pc.c0);
        const std::size_t j_lo = std::lower_bound(inside.begin(), inside.end(), lo_col) - inside.begin();
        const std::size_t j_hi = std::lower_bound(inside.begin() + j_lo, inside.end(), hi_col) - inside.begin();
        if (j_lo == j_hi) continue;
        const std::uint32_t first = nd.map_l[d.rows[sp.lo]];
        const bool run = nd.map_l[d.rows[sp.lo + mL - 1]] - first == mL - 1;
        for (std::size_t j = j_lo; j < j_hi; ++j) {
          T* col = nd.L + (inside[j] - nd.c0) * nd.nL;
          const T* src = buf + pc.offset + j * mL;
          if (run)
            sub_from(col + first, src, mL);
          else
            for (std::size_t i = 0; i < mL; ++i) col[nd.map_l[d.rows[sp.lo + i]]] -= src[i];
        }
      }
    });
    // U panel, by column tiles of the target (rows of U).
    if (nd.rU > 0)
      parallel::chunks_mut(std::span<T>(nd.U, nd.w * nd.nU), tile * nd.nU, [&](std::size_t t, std::span<T>) {
        const std::size_t lo_col = nd.c0 + t * tile, hi_col = nd.c0 + std::min(nd.w, (t + 1) * tile);
        for (std::size_t p = p0; p < p1; ++p) {
          const SplitPiece& pc = pieces[p];
          if (pc.part != 1) continue;
          const Span& sp = plan.spans[pc.span];
          const DescView<T> d = view(pc);
          const std::size_t B = pc.rows, n = pc.c1 - pc.c0;
          const auto rows = d.rows.subspan(sp.lo, B);
          const std::size_t i_lo = std::lower_bound(rows.begin(), rows.end(), lo_col) - rows.begin();
          const std::size_t i_hi = std::lower_bound(rows.begin() + i_lo, rows.end(), hi_col) - rows.begin();
          if (i_lo == i_hi) continue;
          const auto cols = d.cols.subspan(sp.hi2 + pc.c0, n);
          for (std::size_t i = i_lo; i < i_hi; ++i) {
            T* dst = nd.U + (rows[i] - nd.c0) * nd.nU;
            const T* src = buf + pc.offset + i;
            for (std::size_t j = 0; j < n; ++j) dst[nd.map_u[cols[j]]] -= src[j * B];
          }
        }
      });
    p0 = p1;
  }
}

// The split path of the real types. The target's panels are cut into
// regions, each one task that applies every descendant touching it, in list
// order: L-panel row blocks by column tiles, and U-panel position chunks by
// column tiles. The part of a descendant's product that lands in a region is
// formed by the dense multiply, straight into the panel (C := C - A B) when
// its rows and its columns each form one run there, else into a buffer then
// subtracted run by run. Either way every entry loses each descendant's whole
// sum, formed by the multiply in its own order (the sum of a real product
// depends neither on the shape it is formed in nor on which side each operand
// comes from), once and in list order, so the result depends neither on the
// cut nor on the thread count.

// Run starts of the increasing positions pos[0..m): run r covers
// [starts[r], starts[r + 1]); returns the number of runs.
inline std::size_t position_runs(const std::uint32_t* pos, std::size_t m, std::uint32_t* starts) {
  std::size_t r = 0;
  for (std::size_t i = 0; i < m; ++i)
    if (i == 0 || pos[i] != pos[i - 1] + 1) starts[r++] = static_cast<std::uint32_t>(i);
  starts[r] = static_cast<std::uint32_t>(m);
  return r;
}

// Panel entries col(j)[pos[i]] -= (lhs times rhs)(i, j) for i < m <= kOwnedRows,
// j < n: lhs m x k column-major (column stride lcs), rhs k x n (row stride
// rrs, column stride 1). When pos is one run and the columns are evenly
// spaced by ld (cols_run), the multiply subtracts straight into the panel.
template <Scalar T, class Col>
void subtract_product(std::size_t m, std::size_t n, std::size_t k, const T* lhs, std::size_t lcs, const T* rhs,
                      std::size_t rrs, const std::uint32_t* pos, bool cols_run, std::size_t ld, Col&& col, Vec<T>& buf,
                      const GemmMode& mode) {
  if (cols_run && pos[m - 1] - pos[0] == m - 1) {
    dense::gemm_backend::gemm<T>(m, n, k, col(0) + pos[0], static_cast<std::ptrdiff_t>(ld), 1, one<T>(),
                                 make_scalar<T>(RealOf<T>(-1)), true, lhs, static_cast<std::ptrdiff_t>(lcs), rhs, 1,
                                 static_cast<std::ptrdiff_t>(rrs), mode);
    return;
  }
  std::array<std::uint32_t, kOwnedRows + 1> starts;
  const std::size_t runs = position_runs(pos, m, starts.data());
  constexpr std::size_t cap = owned_buffer_entries<T>();
  if (buf.capacity() < cap) buf.reserve(cap);
  const std::size_t step = std::max<std::size_t>(1, cap / m);
  for (std::size_t j0 = 0; j0 < n; j0 += step) {
    const std::size_t nn = std::min(step, n - j0);
    buf.resize(m * nn);
    dense::gemm_backend::gemm<T>(m, nn, k, buf.data(), static_cast<std::ptrdiff_t>(m), 1, zero<T>(), one<T>(), false,
                                 lhs, static_cast<std::ptrdiff_t>(lcs), rhs + j0, 1, static_cast<std::ptrdiff_t>(rrs),
                                 mode);
    for (std::size_t j = 0; j < nn; ++j) {
      T* c = col(j0 + j);
      const T* src = buf.data() + j * m;
      for (std::size_t r = 0; r < runs; ++r) sub_from(c + pos[starts[r]], src + starts[r], starts[r + 1] - starts[r]);
    }
  }
}

template <Scalar T>
void cmod_owned(const Node<T>& nd, const CmodPlan& plan, LuPools<T>& pools, LuScratch<T>& sc) {
  const GemmMode mode = nd.mode(false);
  auto& boxes = sc.boxes;
  boxes.resize(plan.spans.size());
  for (std::size_t k = 0; k < plan.spans.size(); ++k) {
    const Span& sp = plan.spans[k];
    const DescView<T> d = view_descendant(sp.desc, *nd.symbolic, *nd.structure, *nd.emit);
    OwnedBox b;
    if (sp.hi2 > sp.lo2 && d.rows.size() > sp.lo) {
      b.l_first = nd.map_l[d.rows[sp.lo]];
      b.l_last = nd.map_l[d.rows.back()];
      b.c_first = d.cols[sp.lo2];
      b.c_last = d.cols[sp.hi2 - 1];
    }
    if (sp.hi > sp.lo && d.cols.size() > sp.hi2) {
      b.b_first = d.rows[sp.lo];
      b.b_last = d.rows[sp.hi - 1];
      b.u_first = nd.map_u[d.cols[sp.hi2]];
      b.u_last = nd.map_u[d.cols.back()];
    }
    boxes[k] = b;
  }
  const std::size_t row_blocks = (nd.nL + kOwnedRows - 1) / kOwnedRows;
  const std::size_t col_tiles = (nd.w + kOwnedCols - 1) / kOwnedCols;
  const std::size_t u_chunks = (nd.rU + kOwnedPositions - 1) / kOwnedPositions;
  const std::size_t l_tasks = row_blocks * col_tiles, u_tasks = u_chunks * col_tiles;
  static_assert(kOwnedPositions <= kOwnedRows);
  auto lower = [](std::span<const std::uint32_t> v, std::size_t from, std::uint32_t key) {
    return static_cast<std::size_t>(std::lower_bound(v.begin() + from, v.end(), key) - v.begin());
  };

  // L region: positions [r0, r1), columns c0 + [j0, j1).
  auto l_region = [&](std::size_t r0, std::size_t r1, std::size_t j0, std::size_t j1, Vec<T>& buf) {
    const std::uint32_t col_lo = static_cast<std::uint32_t>(nd.c0 + j0),
                        col_hi = static_cast<std::uint32_t>(nd.c0 + j1);
    std::array<std::uint32_t, kOwnedRows> pos;
    for (std::size_t k = 0; k < plan.spans.size(); ++k) {
      if (nd.ctx->heard()) return;  // the node fails at its next check
      const OwnedBox& b = boxes[k];
      if (b.l_first > b.l_last || b.l_last < r0 || b.l_first >= r1 || b.c_last < col_lo || b.c_first >= col_hi)
        continue;
      const Span& sp = plan.spans[k];
      const DescView<T> d = view_descendant(sp.desc, *nd.symbolic, *nd.structure, *nd.emit);
      const auto inside = d.cols.subspan(sp.lo2, sp.hi2 - sp.lo2);
      const std::size_t k_lo = lower(inside, 0, col_lo), k_hi = lower(inside, k_lo, col_hi);
      const auto rows = d.rows.subspan(sp.lo);
      const std::size_t i_lo = lower(rows, 0, nd.llist[r0]);
      const std::size_t i_hi = r1 < nd.nL ? lower(rows, i_lo, nd.llist[r1]) : rows.size();
      const std::size_t m = i_hi - i_lo, n = k_hi - k_lo;
      if (m == 0 || n == 0) continue;
      for (std::size_t i = 0; i < m; ++i) pos[i] = nd.map_l[rows[i_lo + i]];
      subtract_product<T>(
          m, n, d.w, d.l + d.w + sp.lo + i_lo, d.ldl, d.u + d.w + sp.lo2 + k_lo, d.ldu, pos.data(),
          inside[k_hi - 1] - inside[k_lo] == n - 1, nd.nL,
          [&](std::size_t j) { return nd.L + (inside[k_lo + j] - nd.c0) * nd.nL; }, buf, mode);
    }
  };

  // U region: positions [p0, p1) past the block, target columns c0 + [j0, j1)
  // (rows of U). Products are formed transposed, positions down the columns.
  auto u_region = [&](std::size_t p0, std::size_t p1, std::size_t j0, std::size_t j1, Vec<T>& buf) {
    const std::uint32_t row_lo = static_cast<std::uint32_t>(nd.c0 + j0),
                        row_hi = static_cast<std::uint32_t>(nd.c0 + j1);
    std::array<std::uint32_t, kOwnedRows> pos;
    for (std::size_t k = 0; k < plan.spans.size(); ++k) {
      if (nd.ctx->heard()) return;  // the node fails at its next check
      const OwnedBox& b = boxes[k];
      if (b.u_first > b.u_last || b.u_last < p0 || b.u_first >= p1 || b.b_last < row_lo || b.b_first >= row_hi)
        continue;
      const Span& sp = plan.spans[k];
      const DescView<T> d = view_descendant(sp.desc, *nd.symbolic, *nd.structure, *nd.emit);
      const auto rows = d.rows.subspan(sp.lo, sp.hi - sp.lo);
      const std::size_t i_lo = lower(rows, 0, row_lo), i_hi = lower(rows, i_lo, row_hi);
      const auto past = d.cols.subspan(sp.hi2);
      const std::size_t q_lo = lower(past, 0, nd.ulist[p0]);
      const std::size_t q_hi = p1 < nd.nU ? lower(past, q_lo, nd.ulist[p1]) : past.size();
      const std::size_t m = q_hi - q_lo, n = i_hi - i_lo;
      if (m == 0 || n == 0) continue;
      for (std::size_t i = 0; i < m; ++i) pos[i] = nd.map_u[past[q_lo + i]];
      subtract_product<T>(
          m, n, d.w, d.u + d.w + sp.hi2 + q_lo, d.ldu, d.l + d.w + sp.lo + i_lo, d.ldl, pos.data(),
          rows[i_hi - 1] - rows[i_lo] == n - 1, nd.nU,
          [&](std::size_t j) { return nd.U + (rows[i_lo + j] - nd.c0) * nd.nU; }, buf, mode);
    }
  };

  parallel::for_each(l_tasks + u_tasks, 1, [&](std::size_t a) {
    auto buf = pools.vectors.take();
    if (a < l_tasks) {
      const std::size_t rb = a % row_blocks, ct = a / row_blocks;
      l_region(rb * kOwnedRows, std::min(nd.nL, (rb + 1) * kOwnedRows), ct * kOwnedCols,
               std::min(nd.w, (ct + 1) * kOwnedCols), *buf);
    } else {
      const std::size_t b = a - l_tasks, uc = b % u_chunks, ct = b / u_chunks;
      u_region(nd.w + uc * kOwnedPositions, std::min(nd.nU, nd.w + (uc + 1) * kOwnedPositions), ct * kOwnedCols,
               std::min(nd.w, (ct + 1) * kOwnedCols), *buf);
    }
  });
}

// One descendant's update on the plain path.
template <Scalar T>
void cmod_plain_span(const Node<T>& nd, const CmodPlan& plan, const Span& sp, LuScratch<T>& sc) {
  const DescView<T> d = view_descendant(sp.desc, *nd.symbolic, *nd.structure, *nd.emit);
  const std::size_t mL = d.rows.size() - sp.lo, E = sp.hi2 - sp.lo2, B = sp.hi - sp.lo, C = d.cols.size() - sp.hi2;
  const std::uint64_t work = (std::uint64_t(E) * mL + std::uint64_t(C) * B) * d.w;
  const KernelSettings& ks = nd.ctx->kernels;
  auto& tg = sc.targets;
  if (work < ks.scalar_gate) {
    // Dot products of d's rows with one of its columns, formed for all rows
    // at once: acc[r] = acc[r] + L_d(r, k) * U_d(k, q) for k ascending, from
    // zero, so every entry is the plain dot product in its own order while
    // the inner loop runs down one contiguous panel column.
    auto dots = [&](std::size_t q, std::size_t r0, std::size_t r1) {
      const std::size_t m = r1 - r0;
      product_space(sc.l_prod, m);
      T* acc = sc.l_prod.data();
      std::fill(acc, acc + m, zero<T>());
      for (std::size_t k = 0; k < d.w; ++k) add_mul(acc, d.l + k * d.ldl + d.w + r0, d.u[k * d.ldu + d.w + q], m);
      return acc;
    };
    if (E > 0 && mL > 0)
      for (std::size_t q = sp.lo2; q < sp.hi2; ++q) {
        T* col = nd.L + (d.cols[q] - nd.c0) * nd.nL;
        const T* acc = dots(q, sp.lo, d.rows.size());
        for (std::size_t i = 0; i < mL; ++i) col[nd.map_l[d.rows[sp.lo + i]]] -= acc[i];
      }
    if (C > 0 && B > 0)
      for (std::size_t q = sp.hi2; q < d.cols.size(); ++q) {
        const std::size_t p = nd.map_u[d.cols[q]];
        const T* acc = dots(q, sp.lo, sp.hi);
        for (std::size_t i = 0; i < B; ++i) nd.U[(d.rows[sp.lo + i] - nd.c0) * nd.nU + p] -= acc[i];
      }
    return;
  }
  if (mL > 0 && E > 0) {
    product_space(sc.l_prod, mL * E);
    const bool par = plan.big && std::uint64_t(mL) * E * d.w >= ks.par_gemm;
    desc_product(d, sp.lo, sp.lo2, mL, E, sc.l_prod.data(), nd.mode(par));
    tg.resize(2 * mL + 1);
    for (std::size_t i = 0; i < mL; ++i) tg[i] = nd.map_l[d.rows[sp.lo + i]];
    // Rows in runs of the target's list (eight long on average at least)
    // take plain vector updates, run by run.
    std::uint32_t* starts = tg.data() + mL;
    const std::size_t runs = position_runs(tg.data(), mL, starts);
    const bool by_runs = runs * 8 <= mL;
    for (std::size_t j = 0; j < E; ++j) {
      T* col = nd.L + (d.cols[sp.lo2 + j] - nd.c0) * nd.nL;
      const T* src = sc.l_prod.data() + j * mL;
      if (by_runs)
        for (std::size_t r = 0; r < runs; ++r)
          sub_from(col + tg[starts[r]], src + starts[r], starts[r + 1] - starts[r]);
      else
        for (std::size_t i = 0; i < mL; ++i) col[tg[i]] -= src[i];
    }
  }
  if (B > 0 && C > 0) {
    product_space(sc.u_prod, B * C);
    const bool par = plan.big && std::uint64_t(B) * C * d.w >= ks.par_gemm;
    desc_product(d, sp.lo, sp.hi2, B, C, sc.u_prod.data(), nd.mode(par));
    // Rows outer: each row of the product lands in one U-panel column.
    tg.resize(C);
    for (std::size_t j = 0; j < C; ++j) tg[j] = nd.map_u[d.cols[sp.hi2 + j]];
    for (std::size_t i = 0; i < B; ++i) {
      T* dst = nd.U + (d.rows[sp.lo + i] - nd.c0) * nd.nU;
      const T* src = sc.u_prod.data() + i;
      for (std::size_t j = 0; j < C; ++j) dst[tg[j]] -= src[j * B];
    }
  }
}

// buf (m x n, leading dimension m) := L_d(rows from lo) * U_d(columns from
// cpos), as cmod_plain_span forms those entries: the dense multiply in
// `mode`, or for a scalar span the plain dot loops (each entry summed from
// zero over k ascending, whatever rows are formed with it).
template <Scalar T>
void span_product(const DescView<T>& d, bool scalar, std::size_t lo, std::size_t cpos, std::size_t m,
                  std::size_t n, T* buf, const GemmMode& mode) {
  if (!scalar) {
    desc_product_into(d, lo, cpos, m, n, buf, m, mode);
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    T* acc = buf + j * m;
    std::fill(acc, acc + m, zero<T>());
    for (std::size_t k = 0; k < d.w; ++k)
      add_mul(acc, d.l + k * d.ldl + d.w + lo, d.u[k * d.ldu + d.w + cpos + j], m);
  }
}

// Multiply-adds of a node's updates (saturating).
template <Scalar T>
std::uint64_t plan_work(const Node<T>& nd, const CmodPlan& plan) {
  std::uint64_t total = 0;
  for (const Span& sp : plan.spans) {
    const std::uint64_t wd = nd.symbolic->supernodes[sp.desc].ncols;
    const SplitShape sh = split_shape(sp, nd.structure->l_list(sp.desc).size() - wd,
                                      nd.structure->u_list(sp.desc).size() - wd);
    total = memory::saturating_add(total, span_work(sh, wd));
  }
  return total;
}

// A region of the pipelined updates: L positions (l_side) or U positions
// past the block [p0, p1), by target columns [lo_col, hi_col) (on the U
// side, rows of U). Region a of count region_count(w, nL, rU): the L-panel
// row blocks of kOwnedRows positions by column tiles of kRegionCols, then
// the U-panel position blocks of kOwnedRows by the same tiles.
struct Region {
  bool l_side = true;
  std::size_t p0 = 0, p1 = 0;
  std::uint32_t lo_col = 0, hi_col = 0;
};

template <Scalar T>
Region region_of(const Node<T>& nd, std::size_t a) {
  const std::size_t row_blocks = (nd.nL + kOwnedRows - 1) / kOwnedRows;
  const std::size_t pos_blocks = (nd.rU + kOwnedRows - 1) / kOwnedRows;
  const std::size_t l_regions = (nd.w + kRegionCols - 1) / kRegionCols * row_blocks;
  Region r;
  r.l_side = a < l_regions;
  const std::size_t b = r.l_side ? a : a - l_regions, blocks = r.l_side ? row_blocks : pos_blocks;
  const std::size_t ct = b / blocks, rb = b % blocks;
  r.lo_col = static_cast<std::uint32_t>(nd.c0 + ct * kRegionCols);
  r.hi_col = static_cast<std::uint32_t>(nd.c0 + std::min<std::size_t>(nd.w, (ct + 1) * kRegionCols));
  r.p0 = (r.l_side ? 0 : nd.w) + rb * kOwnedRows;
  r.p1 = std::min<std::size_t>(r.l_side ? nd.nL : nd.nU, r.p0 + kOwnedRows);
  return r;
}

// The part of a descendant's L (l_side) or U product that lands in a region:
// its rows [i_lo, i_hi) (from sp.lo) and columns [j_lo, j_hi) (from sp.lo2 on
// the L side, from sp.hi2 on the U side).
struct Clip {
  std::size_t i_lo = 0, i_hi = 0, j_lo = 0, j_hi = 0;
  bool empty() const { return i_lo == i_hi || j_lo == j_hi; }
};

template <Scalar T>
Clip clip_to_region(const Node<T>& nd, const Region& r, const DescView<T>& d, const Span& sp) {
  auto lower = [](std::span<const std::uint32_t> v, std::size_t from, std::uint32_t key) {
    return static_cast<std::size_t>(std::lower_bound(v.begin() + from, v.end(), key) - v.begin());
  };
  // Entries of `v` from the key of position p0 up to that of p1 (the end past the list).
  auto positions = [&](std::span<const std::uint32_t> v, std::span<const std::uint32_t> list, std::size_t& lo,
                       std::size_t& hi) {
    lo = lower(v, 0, list[r.p0]);
    hi = r.p1 < list.size() ? lower(v, lo, list[r.p1]) : v.size();
  };
  Clip c;
  if (r.l_side) {
    const auto inside = d.cols.subspan(sp.lo2, sp.hi2 - sp.lo2);
    c.j_lo = lower(inside, 0, r.lo_col);
    c.j_hi = lower(inside, c.j_lo, r.hi_col);
    if (c.j_lo < c.j_hi) positions(d.rows.subspan(sp.lo), nd.llist, c.i_lo, c.i_hi);
  } else {
    const auto rows = d.rows.subspan(sp.lo, sp.hi - sp.lo);
    c.i_lo = lower(rows, 0, r.lo_col);
    c.i_hi = lower(rows, c.i_lo, r.hi_col);
    if (c.i_lo < c.i_hi) positions(d.cols.subspan(sp.hi2), nd.ulist, c.j_lo, c.j_hi);
  }
  return c;
}

// Subtracts values from no target columns (global columns outer[], panel
// leading dimension ld) at the positions through `map` of the ni global keys
// inner[]: entry (o, i) at src[o * so + i * si]. Positions that form one run
// in the target take plain vector subtractions.
template <Scalar T>
void subtract_lines(T* panel, std::size_t ld, std::size_t c0, const std::uint32_t* outer, std::size_t no,
                    const std::uint32_t* inner, std::size_t ni, std::span<const std::uint32_t> map, const T* src,
                    std::size_t so, std::size_t si) {
  const std::uint32_t first = map[inner[0]];
  const bool run = si == 1 && map[inner[ni - 1]] - first == ni - 1;
  for (std::size_t o = 0; o < no; ++o) {
    T* col = panel + (outer[o] - c0) * ld;
    const T* x = src + o * so;
    if (run)
      sub_from(col + first, x, ni);
    else
      for (std::size_t i = 0; i < ni; ++i) col[map[inner[i]]] -= x[i * si];
  }
}

// Subtracts a clip's product entries from the target: entry (i, j) of the
// clip (from its first row and column) at src[i * rs + j * cs].
template <Scalar T>
void subtract_clip(const Node<T>& nd, bool l_side, const DescView<T>& d, const Span& sp, const Clip& c, const T* src,
                   std::size_t rs, std::size_t cs) {
  const std::size_t m = c.i_hi - c.i_lo, n = c.j_hi - c.j_lo;
  const std::uint32_t* rows = d.rows.data() + sp.lo + c.i_lo;
  if (l_side)
    subtract_lines(nd.L, nd.nL, nd.c0, d.cols.data() + sp.lo2 + c.j_lo, n, rows, m, nd.map_l, src, cs, rs);
  else
    subtract_lines(nd.U, nd.nU, nd.c0, rows, m, d.cols.data() + sp.hi2 + c.j_lo, n, nd.map_u, src, rs, cs);
}

// The updates of a node as pipelined_updates() describes, on the current
// pool, for the complex types (whose multiply may pick its method from a
// product's shape, so the products keep the serial loop's shapes). Each
// descendant gives up to two pieces (split path records, whole parts): its
// L part, mL x E, and its U part, B x C, both column-major with leading
// dimension their row count, formed as cmod_plain_span forms them (the
// dense multiply in the same mode, or the same plain dot loops).
template <Scalar T>
void cmod_pipelined(const Node<T>& nd, const CmodPlan& plan, LuPools<T>& pools, LuScratch<T>& sc) {
  const KernelSettings& ks = nd.ctx->kernels;
  auto view = [&](std::size_t k) { return view_descendant(plan.spans[k].desc, *nd.symbolic, *nd.structure, *nd.emit); };
  auto& pieces = sc.pieces;
  pieces.clear();
  for (std::size_t k = 0; k < plan.spans.size(); ++k) {
    const Span& sp = plan.spans[k];
    const DescView<T> d = view(k);
    const SplitShape sh = split_shape(sp, d.rows.size(), d.cols.size());
    if (sh.mL > 0 && sh.E > 0) pieces.push_back({static_cast<std::uint32_t>(k), 0, sh.mL, 0, sh.E, 0});
    if (sh.B > 0 && sh.C > 0) pieces.push_back({static_cast<std::uint32_t>(k), 1, sh.B, 0, sh.C, 0});
  }
  auto entries = [&](std::size_t p) { return pieces[p].rows * pieces[p].c1; };
  const std::size_t regions = region_count(nd.w, nd.nL, nd.rU);
  auto buffer = pools.vectors.take();
  for_each_pipeline_batch(pieces.size(), entries, [&](std::size_t p0, std::size_t p1, std::uint64_t total) {
    product_space(*buffer, total);
    T* buf = buffer->data();
    std::uint64_t at = 0;
    for (std::size_t p = p0; p < p1; ++p) {
      pieces[p].offset = at;
      at += entries(p);
    }
    parallel::for_each(p1 - p0, 1, [&](std::size_t q) {
      if (nd.ctx->heard()) return;  // the node fails at its next check
      const SplitPiece& pc = pieces[p0 + q];
      const Span& sp = plan.spans[pc.span];
      const DescView<T> d = view(pc.span);
      const SplitShape sh = split_shape(sp, d.rows.size(), d.cols.size());
      const std::uint64_t work = (sh.E * sh.mL + sh.C * sh.B) * d.w;
      const std::size_t m = pc.rows, n = pc.c1, cpos = pc.part == 0 ? sp.lo2 : sp.hi2;
      const bool par = plan.big && std::uint64_t(m) * n * d.w >= ks.par_gemm;
      span_product(d, work < ks.scalar_gate, sp.lo, cpos, m, n, buf + pc.offset, nd.mode(par));
    });
    parallel::for_each(regions, 1, [&](std::size_t a) {
      if (nd.ctx->heard()) return;
      const Region r = region_of(nd, a);
      for (std::size_t p = p0; p < p1; ++p) {
        const SplitPiece& pc = pieces[p];
        if ((pc.part == 0) != r.l_side) continue;
        const Span& sp = plan.spans[pc.span];
        const DescView<T> d = view(pc.span);
        const Clip c = clip_to_region(nd, r, d, sp);
        if (c.empty()) continue;
        subtract_clip(nd, r.l_side, d, sp, c, buf + pc.offset + c.j_lo * pc.rows + c.i_lo, 1, pc.rows);
      }
    });
  });
}

// The pipelined updates of the real types: one task per region, which
// applies every descendant touching it in list order. Its part of a
// descendant's product is formed in a buffer as cmod_plain_span forms the
// whole (the dense multiply, whose real sums depend neither on the shape nor
// on the operand sides, or the same plain dot loops below the scalar gate)
// and subtracted from the region: every entry loses the values of the
// serial loop, in its order, while the region stays in cache.
template <Scalar T>
void cmod_regions(const Node<T>& nd, const CmodPlan& plan, LuPools<T>& pools) {
  const KernelSettings& ks = nd.ctx->kernels;
  const GemmMode mode = nd.mode(false);
  parallel::for_each(region_count(nd.w, nd.nL, nd.rU), 1, [&](std::size_t a) {
    auto held = pools.vectors.take();
    Vec<T>& buf = *held;
    if (buf.capacity() < region_entries()) buf.reserve(region_entries());
    const Region r = region_of(nd, a);
    for (const Span& sp : plan.spans) {
      if (nd.ctx->heard()) return;  // the node fails at its next check
      const DescView<T> d = view_descendant(sp.desc, *nd.symbolic, *nd.structure, *nd.emit);
      const SplitShape sh = split_shape(sp, d.rows.size(), d.cols.size());
      if (r.l_side ? sh.mL == 0 || sh.E == 0 : sh.B == 0 || sh.C == 0) continue;
      const Clip c = clip_to_region(nd, r, d, sp);
      if (c.empty()) continue;
      const bool scalar = (sh.E * sh.mL + sh.C * sh.B) * d.w < ks.scalar_gate;
      const std::size_t m = c.i_hi - c.i_lo, n = c.j_hi - c.j_lo;
      buf.resize(m * n);
      T* pt = buf.data();
      if (r.l_side) {
        span_product(d, scalar, sp.lo + c.i_lo, sp.lo2 + c.j_lo, m, n, pt, mode);
        subtract_clip(nd, true, d, sp, c, pt, 1, m);
        continue;
      }
      // The U part formed transposed (positions down the columns), so each
      // target column takes its positions as contiguous runs.
      const std::size_t cpos = sp.hi2 + c.j_lo, lo = sp.lo + c.i_lo;
      if (!scalar) {
        dense::gemm_backend::gemm<T>(n, m, d.w, pt, static_cast<std::ptrdiff_t>(n), 1, zero<T>(), one<T>(), false,
                                     d.u + d.w + cpos, static_cast<std::ptrdiff_t>(d.ldu), d.l + d.w + lo, 1,
                                     static_cast<std::ptrdiff_t>(d.ldl), mode);
      } else {
        for (std::size_t i = 0; i < m; ++i) {
          T* acc = pt + i * n;
          std::fill(acc, acc + n, zero<T>());
          for (std::size_t k = 0; k < d.w; ++k)
            add_mul(acc, d.u + k * d.ldu + d.w + cpos, d.l[k * d.ldl + d.w + lo + i], n);
        }
      }
      subtract_clip(nd, false, d, sp, c, pt, n, 1);
    }
  });
}

// Rows per cache block of the row-wise panel kernels: the block's part of
// one panel stays in the first-level cache while all its columns pass.
template <Scalar T>
std::size_t row_block(std::size_t pw) {
  return std::max<std::size_t>(16, 32768 / (sizeof(T) * std::max<std::size_t>(pw, 1)));
}

// Rows [lo, hi) below the block: scale panel columns j0..j0+pw-1 by the
// reciprocal pivots and apply the panel's rank-1 updates. Walked in row
// blocks; every element sees the same operations in the same order.
template <Scalar T>
void cdiv_below_rows(const Node<T>& nd, std::size_t j0, std::size_t pw, const T* inv, std::size_t lo, std::size_t hi) {
  const std::size_t step = row_block<T>(pw);
  for (std::size_t b0 = lo; b0 < hi; b0 += step) {
    const std::size_t b1 = std::min(hi, b0 + step);
    for (std::size_t i = 0; i < pw; ++i) {
      T* ci = nd.L + (j0 + i) * nd.nL;
      const T s = inv[i];
      mul_by(ci + b0, s, b1 - b0);
      for (std::size_t q = i + 1; q < pw; ++q) {
        const T u = nd.l(j0 + i, j0 + q);
        if (is_zero(u)) continue;
        sub_mul(nd.L + (j0 + q) * nd.nL + b0, ci + b0, u, b1 - b0);
      }
    }
  }
}

// Forward substitution with the panel's unit lower triangle on one column
// of the diagonal block right of the panel. Run column by column of the
// triangle: every element still subtracts its terms in ascending k, as the
// dot form would, and the inner loop runs down one contiguous column.
template <Scalar T>
void cdiv_block_column(const Node<T>& nd, std::size_t j0, std::size_t j1, T* x) {
  for (std::size_t k = j0; k + 1 < j1; ++k) sub_mul(x + k + 1, nd.L + k * nd.nL + k + 1, x[k], j1 - k - 1);
}

// The same substitution on U-panel rows [lo, hi) (axpy form), in row blocks.
template <Scalar T>
void cdiv_u_rows(const Node<T>& nd, std::size_t j0, std::size_t j1, std::size_t lo, std::size_t hi) {
  const std::size_t step = row_block<T>(j1 - j0);
  for (std::size_t b0 = lo; b0 < hi; b0 += step) {
    const std::size_t b1 = std::min(hi, b0 + step);
    for (std::size_t i = j0 + 1; i < j1; ++i) {
      T* ui = nd.U + i * nd.nU;
      for (std::size_t k = j0; k < i; ++k) sub_mul(ui + b0, nd.U + k * nd.nU + b0, nd.l(i, k), b1 - b0);
    }
  }
}

// Whether column j of the panel from j0 is zero in every row below the
// block once the panel's earlier columns are applied (those rows take them
// only after the panel). Used when a pivot is zero, so its cost is rarely paid.
template <Scalar T>
bool zero_below(const Node<T>& nd, std::size_t j0, std::size_t j, const T* inv) {
  Vec<T> l(j - j0);
  for (std::size_t r = nd.w; r < nd.nL; ++r) {
    T v = nd.l(r, j);
    for (std::size_t k = j0; k < j; ++k) {
      T x = nd.l(r, k);
      for (std::size_t q = j0; q < k; ++q) x = x - l[q - j0] * nd.l(q, k);
      l[k - j0] = x * inv[k - j0];
      v = v - l[k - j0] * nd.l(k, j);
    }
    if (!is_zero(v)) return false;
  }
  return true;
}

// The growth figures of the node's eliminations.
struct NodeGrowth {
  // The largest product of a multiplier below the block and the largest
  // entry of its pivot's U row, the size of the updates those rows take.
  // The pivot search bounds the multipliers inside the block, not those
  // below it.
  double below = 0.0;
  // The largest entry of the node's U: its block on and above the diagonal
  // (pivots included) and its U panel right of the block. Growth over many
  // columns, each multiplier small, shows only there.
  double largest_u = 0.0;
};

// Both figures (NaN counts as infinite), in blocks of rows of U: the block
// part of a row lies across the L panel's columns, so a block's row maxima
// are gathered column by column, down contiguous pieces of each column.
template <Scalar T>
NodeGrowth node_growth(const Node<T>& nd) {
  using R = RealOf<T>;
  constexpr std::size_t kRows = 64;
  NodeGrowth g;
  PartKey<R> largest = 0, keys[kRows];
  for (std::size_t k0 = 0; k0 < nd.w; k0 += kRows) {
    const std::size_t k1 = std::min(nd.w, k0 + kRows);
    for (std::size_t k = k0; k < k1; ++k) keys[k - k0] = largest_key_of(nd.U + k * nd.nU + nd.w, nd.rU);
    isa::loop_by_avx2<raise_block_row_keys<T>>(static_cast<const T*>(nd.L), nd.nL, k0, k1, nd.w, keys);
    for (std::size_t k = k0; k < k1; ++k) {
      largest = std::max(largest, keys[k - k0]);
      if (nd.rL == 0) continue;
      const double lmax = key_magnitude<R>(largest_key_of(nd.L + k * nd.nL + nd.w, nd.rL));
      if (lmax == 0.0) continue;
      const double p = lmax * key_magnitude<R>(keys[k - k0]);
      g.below = p > g.below || p != p ? p : g.below;
    }
  }
  g.largest_u = key_magnitude<R>(largest);
  return g;
}

// The multiply-adds of a dense update between two looks at the caller's
// check (a few milliseconds on one core), and the columns of a piece of an
// update whose columns cost `per_column` each: at least 64, all of them
// for all but large fronts.
constexpr std::uint64_t kLookWork = std::uint64_t(1) << 25;
inline std::size_t look_columns(std::uint64_t per_column) {
  const std::uint64_t c = kLookWork / std::max<std::uint64_t>(per_column, 1);
  return static_cast<std::size_t>(std::max<std::uint64_t>(c, 64));
}

template <Scalar T>
Result<void> panel_phase(const Node<T>& nd, LuScratch<T>& sc, std::optional<double> floor, std::size_t& local,
                         bool& tiny_kept, std::span<const T> values) {
  const KernelSettings& ks = nd.ctx->kernels;
  const std::size_t w = nd.w, nL = nd.nL, nU = nd.nU;
  const std::size_t nb = std::max<std::uint64_t>(ks.panel_width(ks.lu_panel_nb, w), 1);
  const std::uint64_t par = std::uint64_t(w) * w * nL >= ks.fork_min_flops ? ks.par_cdiv : kUnlimited;
  sc.pivot_order.resize(nL);
  std::iota(sc.pivot_order.begin(), sc.pivot_order.end(), std::size_t(0));
  sc.inv_pivot.assign(nb, zero<T>());
  T* inv = sc.inv_pivot.data();
  const double tau = nd.ctx->pivot_threshold;
  const double tau2 = tau * tau;
  // Squares of doubles leave the representable range beyond these bounds;
  // only then is the column scaled by a power of two for the search.
  constexpr double kBig = 0x1p500, kSmall = 0x1p-500;
  // A large front also runs the caller's check (its clock read) before each panel.
  const bool large = std::uint64_t(w) * (nL + nU) * nb >= kLookWork;
  for (std::size_t j0 = 0; j0 < w; j0 += nb) {
    if (large ? nd.ctx->stop_now() : nd.ctx->interrupted()) return fail(TovikError::interrupted());
    const std::size_t j1 = std::min(j0 + nb, w), pw = j1 - j0;
    for (std::size_t j = j0; j < j1; ++j) {
      T* cj = nd.L + j * nL;
      if (tau2 > 0 && j + 1 < w) {
        double scale = 1.0;
        if constexpr (std::is_same_v<RealOf<T>, double>) {
          double m = 0.0;
          for (std::size_t r = j; r < w; ++r) m = std::max(m, component_max(cj[r]));
          if (std::isfinite(m) && m > 0 && (m > kBig || m < kSmall)) scale = std::ldexp(1.0, -std::ilogb(m));
        }
        std::size_t best = j;
        double top = scaled_square(cj[j], scale);
        for (std::size_t r = j + 1; r < w; ++r) {
          const double v = scaled_square(cj[r], scale);
          if (v > top) {
            best = r;
            top = v;
          }
        }
        if (best != j && tau2 * top > scaled_square(cj[j], scale)) {
          for (std::size_t c = 0; c < w; ++c) std::swap(nd.l(j, c), nd.l(best, c));
          for (std::size_t p = w; p < nU; ++p) std::swap(nd.u(p, j), nd.u(p, best));
          std::swap(sc.pivot_order[j], sc.pivot_order[best]);
        }
      }
      T a = cj[j];
      if (floor) {
        const double f = *floor, mag = modulus(a);
        if (f > mag) {
          // Under static pivoting a column that is zero below its pivot (rows
          // below the block as they stand after the earlier panels) makes no
          // multipliers: a nonzero pivot there is kept as it is, however
          // small (a triangular matrix keeps its exact solution), but the
          // solves are checked, since a pivot left by cancellation in a
          // singular matrix divides rounding errors by a tiny number; a zero
          // one means the matrix is singular, not merely badly ordered.
          const bool bare = nd.ctx->static_pivoting &&
                            std::all_of(cj + j + 1, cj + w, [](const T& v) { return is_zero(v); }) &&
                            zero_below(nd, j0, j, inv);
          if (bare && is_zero(a)) return fail(no_usable_pivot(nd.symbolic->perm[nd.c0 + j], single_precision<T>()));
          if (bare) tiny_kept = true;
          if (!bare) {
            a = is_zero(a) ? make_scalar<T>(static_cast<RealOf<T>>(f)) : scale_by(a, f / mag);
            ++local;
          }
        }
      }
      if (is_zero(a)) return fail(no_usable_pivot(nd.symbolic->perm[nd.c0 + j], single_precision<T>()));
      if (!is_finite(a))
        return fail(non_finite_pivot(nd.symbolic->perm[nd.c0 + j],
                                     non_finite_cause(parts_finite(values), single_precision<T>())));
      cj[j] = a;
      const T r = reciprocal(a);
      inv[j - j0] = r;
      mul_by(cj + j + 1, r, w - j - 1);
      for (std::size_t c = j + 1; c < j1; ++c) {
        T* cc = nd.L + c * nL;
        const T u = cc[j];
        if (is_zero(u)) continue;
        sub_mul(cc + j + 1, cj + j + 1, u, w - j - 1);
      }
    }
    if (nd.rL > 0) {
      if (std::uint64_t(pw) * pw * nd.rL >= par) {
        const std::size_t th = parallel::threads();
        const std::size_t ch = std::max<std::size_t>(1, (nd.rL + th - 1) / th);
        parallel::for_each(th, 1, [&](std::size_t a) {
          const std::size_t lo = w + a * ch;
          if (lo < nL) cdiv_below_rows(nd, j0, pw, inv, lo, std::min(nL, lo + ch));
        });
      } else {
        cdiv_below_rows(nd, j0, pw, inv, w, nL);
      }
    }
    if (w > j1) {
      if (std::uint64_t(pw) * pw * (w - j1) >= par) {
        parallel::chunks_mut(std::span<T>(nd.L + j1 * nL, (w - j1) * nL), nL,
                             [&](std::size_t, std::span<T> col) { cdiv_block_column(nd, j0, j1, col.data()); });
      } else {
        for (std::size_t c = j1; c < w; ++c) cdiv_block_column(nd, j0, j1, nd.L + c * nL);
      }
    }
    if (nd.rU > 0) {
      if (std::uint64_t(pw) * pw * nd.rU >= par) {
        const std::size_t rows = std::max<std::uint64_t>(ks.trsm_rows, 1);
        parallel::for_each((nd.rU + rows - 1) / rows, 1, [&](std::size_t a) {
          const std::size_t lo = w + a * rows;
          cdiv_u_rows(nd, j0, j1, lo, std::min(nU, lo + rows));
        });
      } else {
        cdiv_u_rows(nd, j0, j1, w, nU);
      }
    }
    if (w > j1) {
      // The trailing updates in column pieces of about kLookWork multiply-adds
      // each (one piece for all but large fronts), the caller's check looked
      // at between pieces.
      const std::size_t step_l = look_columns(std::uint64_t(nL - j1) * pw);
      for (std::size_t c = j1; c < w; c += step_l) {
        const std::size_t nc = std::min(step_l, w - c);
        if (c > j1 && nd.ctx->stop_now()) return fail(TovikError::interrupted());
        const bool par_l = std::uint64_t(nL - j1) * nc * pw >= par;
        dense::gemm_backend::gemm<T>(nL - j1, nc, pw, nd.L + c * nL + j1, static_cast<std::ptrdiff_t>(nL), 1,
                                     one<T>(), make_scalar<T>(RealOf<T>(-1)), true, nd.L + j0 * nL + j1,
                                     static_cast<std::ptrdiff_t>(nL), nd.L + c * nL + j0,
                                     static_cast<std::ptrdiff_t>(nL), 1, nd.mode(par_l));
      }
      if (nd.rU > 0) {
        const std::size_t step_u = look_columns(std::uint64_t(w - j1) * pw);
        for (std::size_t q = 0; q < nd.rU; q += step_u) {
          const std::size_t nq = std::min(step_u, nd.rU - q);
          if (q > 0 && nd.ctx->stop_now()) return fail(TovikError::interrupted());
          const bool par_u = std::uint64_t(w - j1) * nq * pw >= par;
          dense::gemm_backend::gemm<T>(w - j1, nq, pw, nd.U + j1 * nU + w + q, 1, static_cast<std::ptrdiff_t>(nU),
                                       one<T>(), make_scalar<T>(RealOf<T>(-1)), true, nd.L + j0 * nL + j1,
                                       static_cast<std::ptrdiff_t>(nL), nd.U + j0 * nU + w + q, 1,
                                       static_cast<std::ptrdiff_t>(nU), nd.mode(par_u));
        }
      }
    }
  }
  return {};
}

}  // namespace

TovikError non_finite_pivot(std::size_t column, std::string_view cause) {
  return TovikError::invalid_input(
      fmt::format("lu factor: the pivot of column {} is NaN or infinite ({})", column, cause));
}

template <Scalar T>
Result<void> lu_ll_factor_node(std::size_t s, const symbolic::SymbolicFactorization& symbolic, const LuInput<T>& input,
                               const supernodal::LlSchedule& schedule, const LuStructure& structure, LuPools<T>& pools,
                               const LlEmit<T>& emit, std::optional<double> floor, std::atomic<std::size_t>& perturbed,
                               const KernelContext& ctx) {
  if (ctx.interrupted()) return fail(TovikError::interrupted());
  const auto& sn = symbolic.supernodes[s];
  if (sn.ncols == 0) return {};
  Node<T> nd;
  nd.s = s;
  nd.c0 = sn.first_col;
  nd.w = sn.ncols;
  nd.llist = structure.l_list(s);
  nd.ulist = structure.u_list(s);
  nd.nL = nd.llist.size();
  nd.nU = nd.ulist.size();
  nd.rL = nd.nL - nd.w;
  nd.rU = nd.nU - nd.w;
  nd.L = emit.l_arena->slot_values_mut(s).data();
  nd.U = emit.u_arena->slot_values_mut(s).data();
  nd.symbolic = &symbolic;
  nd.structure = &structure;
  nd.emit = &emit;
  nd.ctx = &ctx;
  const Gloc map_l = Gloc::first(symbolic.n, nd.llist);
  const Gloc map_u = Gloc::second(symbolic.n, nd.ulist);
  nd.map_l = map_l.map();
  nd.map_u = map_u.map();

  // Assembly of the input entries into the cleared slots.
  emit.l_arena->clear_slot(s);
  emit.u_arena->clear_slot(s);
  const supernodal::InputProgram& prog = *input.program;
  for (std::size_t j = 0; j < nd.w; ++j) {
    const std::size_t t = nd.c0 + j;
    if (auto ok = supernodal::add_group<T>(nd.map_l, prog.l_keys(t), prog.l_values(input.values, t),
                                           std::span<T>(nd.L + j * nd.nL, nd.nL));
        !ok)
      return fail(ok.error());
    if (auto ok = supernodal::add_group<T>(nd.map_u, prog.u_keys(t), prog.u_values(input.values, t),
                                           std::span<T>(nd.U + j * nd.nU, nd.nU));
        !ok)
      return fail(ok.error());
  }

  // Descendant updates.
  const ListsRef lrows{structure.l_ptr, structure.l_rows}, ucols{structure.u_ptr, structure.u_cols};
  std::optional<supernodal::Lent<LuScratch<T>>> held;
  {
    const CmodPlan plan(symbolic, s, schedule.updaters_of(s), lrows, ucols, true, ctx.kernels);
    if (plan.split) {
      held.emplace(pools.scratch.take());
      if constexpr (is_complex_v<T>)
        cmod_split(nd, plan, pools, held->get());
      else
        cmod_owned(nd, plan, pools, held->get());
    } else {
      held.emplace(pools.scratch.take());
      if (!pipelined_updates(plan.split, plan_work(nd, plan), plan.spans.size(), parallel::threads(),
                             ctx.kernels.par_gemm))
        for (const Span& sp : plan.spans) {
          if (ctx.heard()) break;  // the node fails at its first panel
          cmod_plain_span(nd, plan, sp, held->get());
        }
      else if constexpr (is_complex_v<T>)
        cmod_pipelined(nd, plan, pools, held->get());
      else
        cmod_regions(nd, plan, pools);
    }
  }

  // Panel factorization of the diagonal block.
  LuScratch<T>& sc = held->get();
  std::size_t local = 0;
  bool tiny_kept = false;
  if (auto ok = panel_phase(nd, sc, floor, local, tiny_kept, input.values); !ok) return ok;
  if (local > 0) perturbed.fetch_add(local, std::memory_order_relaxed);
  // The pivot search never leaves the block: multipliers below it are not
  // bounded by the threshold, and large ones let rounding errors grow.
  if (ctx.grown != nullptr) {
    const NodeGrowth g = node_growth(nd);
    if (tiny_kept || !(g.below <= ctx.growth_limit)) ctx.grown->fetch_add(1, std::memory_order_relaxed);
    if (ctx.largest != nullptr) settings::raise_largest(*ctx.largest, g.largest_u);
  }

  // Emission of the pivots.
  const std::size_t q0 = emit.col_offset[s];
  if (emit.figure != nullptr)
    refine::stability::lu_node_rows<T>(s, nd.L, nd.U, std::span<const std::size_t>(sc.pivot_order.data(), nd.w), q0,
                                       symbolic, schedule, structure, *emit.figure);
  for (std::size_t i = 0; i < nd.w; ++i) {
    const std::size_t r = nd.llist[sc.pivot_order[i]];
    emit.col_pos[nd.c0 + i] = q0 + i;
    emit.row_pos[r] = q0 + i;
    emit.pivot_col[q0 + i] = symbolic.perm[nd.c0 + i];
    emit.pivot_row[q0 + i] = symbolic.perm[r];
  }
  return {};
}

std::uint64_t lu_factor_flops(const symbolic::SymbolicFactorization& symbolic, const LuStructure& structure) {
  std::uint64_t total = 0;
  const auto& sn = symbolic.supernodes;
  if (structure.nsuper() != sn.size()) return 0;
  for (std::size_t s = 0; s < sn.size(); ++s) {
    const std::uint64_t w = sn[s].ncols;
    if (w == 0) continue;
    const std::uint64_t rl = structure.rows_below(s, w), ru = structure.cols_right(s, w);
    for (std::uint64_t k = 0; k < w; ++k) {
      const std::uint64_t m = w - 1 - k + rl, n = w - 1 - k + ru;
      total = memory::saturating_add(total, memory::saturating_add(m, memory::saturating_mul(2 * m, n)));
    }
  }
  return total;
}

#define TOVIK_LU_NODE(T)                                                                                             \
  template Result<void> lu_ll_factor_node<T>(std::size_t, const symbolic::SymbolicFactorization&, const LuInput<T>&, \
                                             const supernodal::LlSchedule&, const LuStructure&, LuPools<T>&,         \
                                             const LlEmit<T>&, std::optional<double>, std::atomic<std::size_t>&,     \
                                             const KernelContext&);
TOVIK_FOR_EACH_SCALAR(TOVIK_LU_NODE)
#undef TOVIK_LU_NODE

}  // namespace tovik::numeric::lu
