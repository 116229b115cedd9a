#pragma once
// The left-looking step of the supernodal LU factorization for one
// supernode: assemble its input entries, subtract the updates of its
// descendants, factor its diagonal block with threshold partial pivoting
// restricted to that block, eliminate the rows below it and the U columns
// right of it, and record where its pivots went.
//
// Panels of supernode s (first column c0, width w; L list = own columns, then
// the rL rows below the block; U list = own columns, then the rU columns
// right of it):
//   L panel  nL = w + rL rows x w columns, column-major; L(p, j) is the
//            entry in the row at L-list position p and column c0 + j;
//   U panel  nU = w + rU rows x w columns, column-major; column j holds
//            row c0 + j of U, Upanel(p, j) the entry in the column at U-list
//            position p. The step writes only rows w..nU-1.
// After the step the L panel holds, in pivot order, the unit lower
// multipliers and U's block (diagonal included) in its top w rows, and the
// multipliers of the rows below in L-list order.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/lu/structure.hpp"
#include "numeric/refine/stability.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/node.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "numeric/supernodal/store.hpp"
#include "scalar.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}

namespace tovik::numeric::lu {

// The split update path of the complex types (descendant updates of a large
// supernode over the pool) forms descendants' products a group at a time. Each product is cut
// into pieces of whole columns, each within the budget when it has few
// enough rows (else one column); a group takes pieces in list order while
// they fit in the budget, at least one. The budget is the target's two
// panels' entries, at most 2^18 entries, so a group's products are still in
// cache when they are subtracted.
inline std::uint64_t split_group_budget(std::uint64_t w, std::uint64_t nL, std::uint64_t nU) {
  return std::min<std::uint64_t>(memory::saturating_mul(w, nL + nU), std::uint64_t(1) << 18);
}

// Product rows per task of the split path.
inline constexpr std::uint64_t kProductRows = 128;

// The updates of a supernode that are not split (narrow targets, or too
// little work for the column tiles) run pipelined on several workers once
// they add up to par_gemm multiply-adds over at least two descendants. The
// real types cut the target into regions, each taking every descendant in
// list order; the complex types form the products of a batch of
// descendants at once, then subtract them by regions of the target in list
// order. Either way every value is formed as the serial loop forms it and
// every entry loses the same values in the same order, so the factor depends
// neither on the pipeline nor on the worker count.
inline bool pipelined_updates(bool split, std::uint64_t work, std::size_t spans, std::size_t workers,
                              std::uint64_t par_gemm) {
  return workers > 1 && !split && spans >= 2 && work >= par_gemm;
}

// Product entries one batch of the pipelined updates holds (at least one
// product, however large).
inline constexpr std::uint64_t kPipelineBatch = std::uint64_t(1) << 18;

// Batches of the pipelined updates over `count` products in order: a new
// batch once the next one would pass kPipelineBatch entries. Calls
// batch(first, end, entries) per batch; size(i) is the entries of product i.
template <class Size, class Batch>
void for_each_pipeline_batch(std::size_t count, Size&& size, Batch&& batch) {
  std::size_t i = 0;
  while (i < count) {
    std::size_t j = i;
    std::uint64_t used = 0;
    for (; j < count; ++j) {
      const std::uint64_t e = size(j);
      if (j > i && used + e > kPipelineBatch) break;
      used += e;
    }
    batch(i, j, used);
    i = j;
  }
}

// Shapes of a descendant's two products in the split path: L part mL x E
// (its rows from the target's first column on, its columns inside the
// target), U part B x C (its rows inside the target, its columns after it).
struct SplitShape {
  std::uint64_t mL = 0, E = 0, B = 0, C = 0;
};

// The shapes of span sp of a descendant with `rows` below rows and `cols`
// columns right of its block.
inline SplitShape split_shape(const supernodal::Span& sp, std::uint64_t rows, std::uint64_t cols) {
  return {rows - sp.lo, sp.hi2 - sp.lo2, sp.hi - sp.lo, cols - sp.hi2};
}

// Multiply-adds of a descendant's update of a width-w descendant (both parts).
inline std::uint64_t span_work(const SplitShape& sh, std::uint64_t w) {
  return memory::saturating_mul(memory::saturating_add(sh.E * sh.mL, sh.C * sh.B), w);
}

// Calls f(part, rows, c0, c1) for the pieces of a span's products in order:
// columns [c0, c1) of the L part (part 0, mL rows), then of the U part
// (part 1, B rows).
template <class F>
void for_each_split_piece(const SplitShape& sh, std::uint64_t budget, F&& f) {
  auto cut = [&](std::uint32_t part, std::uint64_t rows, std::uint64_t cols) {
    if (rows == 0 || cols == 0) return;
    const std::uint64_t step = std::max<std::uint64_t>(1, budget / rows);
    for (std::uint64_t c = 0; c < cols; c += step) f(part, rows, c, std::min(cols, c + step));
  };
  cut(0, sh.mL, sh.E);
  cut(1, sh.B, sh.C);
}

// A piece of the split path: columns [c0, c1) of part `part` of span `span`
// (rows x (c1 - c0), column-major), at `offset` in its group's buffer.
struct SplitPiece {
  std::uint32_t span = 0;
  std::uint32_t part = 0;
  std::uint64_t rows = 0, c0 = 0, c1 = 0, offset = 0;
};

// One product task of the split path: rows from `row` of a piece.
struct SplitJob {
  std::uint32_t piece = 0;
  std::uint32_t row = 0;
};

// The split path of the real types cuts the target's panels into regions,
// one task each: L-panel row blocks of kOwnedRows positions by column tiles
// of kOwnedCols, and U-panel chunks of kOwnedPositions positions past the
// block by the same column tiles. Only speed depends on these sizes: whole
// blocks of the dense multiply's row panels, and column tiles wide enough
// that it packs its left operand once per tile.
inline constexpr std::uint64_t kOwnedRows = 240;
inline constexpr std::uint64_t kOwnedCols = 192;
inline constexpr std::uint64_t kOwnedPositions = 120;

// Column tiles of the pipelined updates of the real types (narrow targets):
// their regions are kOwnedRows positions by kRegionCols columns.
inline constexpr std::uint64_t kRegionCols = 32;

// Entries of a region's product buffer there (its capacity, reserved once).
constexpr std::uint64_t region_entries() { return kOwnedRows * kRegionCols; }

// The number of regions of the pipelined updates of a target of width w
// with nL L-list and rU past U positions.
inline std::uint64_t region_count(std::uint64_t w, std::uint64_t nL, std::uint64_t rU) {
  const std::uint64_t tiles = (w + kRegionCols - 1) / kRegionCols;
  return tiles * ((nL + kOwnedRows - 1) / kOwnedRows + (rU + kOwnedRows - 1) / kOwnedRows);
}

// The number of regions of a target of width w with nL L-list and rU past U positions.
inline std::uint64_t owned_regions(std::uint64_t w, std::uint64_t nL, std::uint64_t rU) {
  const std::uint64_t tiles = (w + kOwnedCols - 1) / kOwnedCols;
  return tiles * ((nL + kOwnedRows - 1) / kOwnedRows + (rU + kOwnedPositions - 1) / kOwnedPositions);
}

// Entries of a region's product buffer (its capacity, reserved once), small
// enough for the buffer to stay pooled.
template <Scalar T>
constexpr std::uint64_t owned_buffer_entries() {
  return 245760 / sizeof(T);
}

// Where a descendant of the split path of the real types lands in the
// target, for quick overlap tests: first and last L position of its rows
// from the target's first column on, first and last of its columns inside
// the target; first and last of its rows inside the target, first and last
// U position of its columns past the target (first > last: none).
struct OwnedBox {
  std::uint32_t l_first = 1, l_last = 0, c_first = 1, c_last = 0;
  std::uint32_t b_first = 1, b_last = 0, u_first = 1, u_last = 0;
};

// Per-call scratch of the node step.
template <Scalar T>
struct LuScratch {
  Vec<std::size_t> pivot_order;  // pivot i -> L-list position of its row
  Vec<T> inv_pivot;              // reciprocal pivots of the current panel
  Vec<T> l_prod;                 // descendant product into the L panel
  Vec<T> u_prod;                 // descendant product into the U panel
  Vec<std::uint32_t> targets;    // panel positions of a descendant's rows or columns
  Vec<SplitPiece> pieces;        // split path: product pieces of the node
  Vec<SplitJob> jobs;            // split path: product tasks of a group
  Vec<OwnedBox> boxes;           // split path of the real types: where each descendant lands
  std::size_t heap_bytes() const {
    return sizeof(std::size_t) * pivot_order.capacity() +
           sizeof(T) * (inv_pivot.capacity() + l_prod.capacity() + u_prod.capacity()) + 4 * targets.capacity() +
           sizeof(SplitPiece) * pieces.capacity() + sizeof(SplitJob) * jobs.capacity() +
           sizeof(OwnedBox) * boxes.capacity();
  }
};

// The node steps' scratch: LuScratch records, and vectors for the tiled
// descendant updates. A factor handle keeps them for its refactorizations.
template <Scalar T>
struct LuPools {
  supernodal::ScratchPool<LuScratch<T>> scratch;
  supernodal::ScratchPool<Vec<T>> vectors;
  // The buffers of the stability figure made beside the factorization.
  refine::stability::RowsWork figure;
};

// What every node step of one factorization shares. Concurrent steps write
// disjoint entries: their own slots, col_pos at their columns, row_pos at
// their pivot rows, pivot_col/pivot_row at their pivot positions.
template <Scalar T>
struct LlEmit {
  std::span<const std::size_t> col_offset;  // first pivot position of each supernode
  supernodal::PanelArena<T>* l_arena = nullptr;
  supernodal::PanelArena<T>* u_arena = nullptr;
  std::span<std::size_t> col_pos;    // permuted column -> pivot position (all ones until set)
  std::span<std::size_t> row_pos;    // permuted row -> pivot position (all ones until set)
  std::span<std::size_t> pivot_col;  // pivot position -> column of the matrix
  std::span<std::size_t> pivot_row;  // pivot position -> row of the row-matched matrix
  // The stability figure made beside the factorization; null: none.
  const refine::stability::RowsEmit* figure = nullptr;
};

// The scaled input of one factorization: the analysis' scatter program and
// the values in its order.
template <Scalar T>
struct LuInput {
  const supernodal::InputProgram* program = nullptr;
  std::span<const T> values;
};

// The error of a pivot that is NaN or infinite; `column` is the matrix
// column, `cause` what made it so (see non_finite_cause).
TovikError non_finite_pivot(std::size_t column, std::string_view cause);

// Factors supernode s into its slots of the emission record's arenas, which
// must be zero on entry. The descendants in the update list of s must have
// completed their own step and not yet been finished. floor: absent = exact
// pivoting (a zero pivot fails with RankDeficient, naming the column);
// present = pivots of magnitude below it are lifted to it along their
// direction, counted in `perturbed` (one addition per call); a zero pivot
// with a floor of 0 fails as under exact pivoting. A NaN or infinite pivot
// fails (invalid input, saying whether the input values hold NaN or
// infinite values or the factorization overflowed).
// The interrupt flag is polled at entry and before every panel.
template <Scalar T>
Result<void> lu_ll_factor_node(std::size_t s, const symbolic::SymbolicFactorization& symbolic, const LuInput<T>& input,
                               const supernodal::LlSchedule& schedule, const LuStructure& structure, LuPools<T>& pools,
                               const LlEmit<T>& emit, std::optional<double> floor, std::atomic<std::size_t>& perturbed,
                               const KernelContext& ctx);

// The predicted scratch of one node step: bytes of its product buffers and
// reciprocal pivots, and the per-worker plane buffer of the complex
// three-product multiply (entries, buffers held at once; 0 and 1 for real types).
struct NodeScratch {
  std::uint64_t bytes = 0;
  std::size_t worker_entries = 0;
  std::size_t worker_buffers = 1;
  friend bool operator==(const NodeScratch&, const NodeScratch&) = default;
};

// The scratch the step of supernode s needs, repeating its decisions (update
// plan, scalar gate, column tiles, panel width, parallel products) on sizes
// only, for `threads` workers. Zero-width supernodes need none.
template <Scalar T>
NodeScratch lu_node_scratch(std::size_t s, const symbolic::SymbolicFactorization& symbolic,
                            const supernodal::LlSchedule& schedule, const LuStructure& structure,
                            const KernelSettings& kernels, std::size_t threads);

// Multiply-adds of the left-looking LU over the exact structure: per
// supernode column k of the block, (w - 1 - k + rL) multipliers each
// updating (w - 1 - k + rU) entries (saturating). Counted as two flops each
// plus one per multiplier.
std::uint64_t lu_factor_flops(const symbolic::SymbolicFactorization& symbolic, const LuStructure& structure);

}  // namespace tovik::numeric::lu
