#pragma once
// Triangular solves with a finished supernodal factor.
//
// A SolvePlan owns the panels of one PanelFactor and the layout that lets the
// forward and backward sweeps run sequentially or in parallel: the leaf-
// subtree cut of the supernode forest (independent subtrees, each with an
// accumulator for the rows of its ancestors), the top part above the cut by
// levels and as a dataflow tree, and one destination slot per below row.
// Solves only read the plan; everything they write lives in the caller's
// PlanWork, so concurrent solves may share one plan.
//
// Right-hand sides are one value per row (nrhs = 1) or a row-major block
// (entry (row, k) at row x nrhs + k). Every contribution to a row is
// subtracted in an order the plan fixes, and no kernel uses fused
// multiply-adds, so results are bit-identical for any thread count.
//
//   auto plan = SolvePlan<T>::from_panels(std::move(factor), parents, unit, SolveSettings::of(settings));
//   PlanWork<T> work;                                  // one per concurrent solve
//   plan.forward(nrhs, x, work, threads);              // LU: L plan, then
//   u_plan.backward(nrhs, x, work, threads);           //     U plan
//   plan.solve_block_in_place(pivots, x, nrhs, work, threads);  // LDL^T
//   // refactor: take plan.values / plan.spare_rows as PanelStorage, factor,
//   plan.refill(std::move(new_factor), parents, unit, SolveSettings::of(settings));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"

namespace tovik::numeric::supernodal {

// row_slot value of a below row whose update goes straight into x; also
// "none" in every u32 index field of a plan.
inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// The five solve settings of SolverSettings, in their order.
struct SolveSettings {
  std::uint64_t solve_leaf_subtrees = 128;
  std::uint64_t solve_block = 512;
  std::uint64_t solve_ancestor_chunk = 32;
  std::uint64_t solve_apex_min_work = 16384;
  std::uint64_t solve_par_min_work = 1048576;

  static SolveSettings of(const SolverSettings& s) {
    return {s.solve_leaf_subtrees, s.solve_block, s.solve_ancestor_chunk, s.solve_apex_min_work, s.solve_par_min_work};
  }
  friend bool operator==(const SolveSettings&, const SolveSettings&) = default;
};

// One leaf subtree: its supernodes ascending (root last) and the columns of
// the root's proper ancestors (parent first, each ascending), where the
// update slots of the top part start. The accumulator holds a slot per
// boundary column, or only the root's below rows when those receive all the
// subtree sends (root_rows_cover).
struct Subtree {
  Vec<std::uint32_t> nodes;
  Vec<std::uint32_t> boundary;
};

// The buffers of one solve task.
template <Scalar T>
struct Scratch {
  Vec<T> products;  // forward node kernels: below-row products (r x nrhs)
  Vec<T> gathered;  // backward node kernels: x at the below rows (r x nrhs)
  Vec<T> rhs_rows;  // large-node kernels: working copy of the node's rows (ld x nrhs)
  Vec<T> updates;   // large-node backward kernel: per-column subtrahends (w x nrhs)
  Vec<T> accum;     // leaf-subtree accumulator (root's below rows, or boundary length, x nrhs)
};

// The caller-held workspace of one solve at a time. It only grows.
template <Scalar T>
struct PlanWork {
  Vec<Scratch<T>> subtree_scratch;  // entry i: leaf subtree i
  Vec<Scratch<T>> node_scratch;     // per node of the widest level, or per flow node
  Scratch<T> apex_scratch;          // narrow levels of a parallel solve; every node kernel of a sequential one
  Vec<T> update_buffer;             // level buffer, or the flow buffer
  bool ran_parallel = false;        // set by the solve entry
};

// One supernode of a plan.
template <Scalar T>
struct NodeView {
  std::size_t c0 = 0;        // first column
  std::size_t w = 0;         // width
  std::size_t ro = 0;        // position of the first below row in rows / row_slot
  std::size_t r = 0;         // below rows
  std::size_t ld = 0;        // w + r
  std::span<const T> panel;  // w x ld, column-major, diagonal block on top
};

// The column blocks [lo, hi) of a width-w node in blocks of nb (>= 1) columns.
struct ColBlocks {
  std::size_t w = 0;
  std::size_t nb = 1;
  std::size_t size() const { return (w + nb - 1) / nb; }
  std::pair<std::size_t, std::size_t> operator[](std::size_t b) const {
    const std::size_t lo = b * nb;
    return {lo, lo + nb < w ? lo + nb : w};
  }
};
ColBlocks col_blocks(std::size_t w, std::size_t nb);

// Debug timing of the solve phases: nothing is measured unless the log level
// is debug when the trace starts.
class PhaseTrace {
 public:
  static PhaseTrace start();
  void lap(const char* name);
  // Logs "{name}: {total:.2}ms threads={} {lap}={ms:.2}ms ...".
  void finish(const char* name, bool parallel);
  bool active() const { return active_; }
  // The line finish would log (for tests).
  std::string line(const char* name, std::size_t threads) const;
  void add_lap(const char* name, double ms) { laps_.emplace_back(name, ms); }

 private:
  bool active_ = false;
  std::chrono::steady_clock::time_point last_{};
  Vec<std::pair<const char*, double>> laps_;
};

// What the diagonal solve reads of an LDL^T pivot record: the diagonal of D,
// the off-diagonal entry of each 2x2 block at its first position, the 2x2
// start flags and the order.
template <Scalar T>
struct DiagonalPivots {
  std::span<const T> d;
  std::span<const T> dsub;
  std::span<const std::uint8_t> is_2x2;
  std::size_t n = 0;
};

// x <- D^{-1} x for a block diagonal D of 1x1 and 2x2 pivots (never
// conjugated); a zero pivot or 2x2 determinant fails with RankDeficient,
// leaving the rows of earlier pivots scaled and the rest unchanged.
template <Scalar T>
Result<void> solve_diagonal(const DiagonalPivots<T>& pivots, std::span<T> x, std::size_t nrhs);

// Forward substitution of rows c0 .. c1-1 of the row-major block x (nrhs
// values per row) with the strictly lower triangle of the panel block
// (column-major, leading dimension ld); row q is multiplied by inv[q] when
// q < inv.size(). Right-hand sides in groups of four, rows in blocks of four.
template <Scalar T>
void tri_rows(std::span<T> x, std::span<const T> panel, std::span<const T> inv, std::size_t ld, std::size_t nrhs,
              std::size_t c0, std::size_t c1);
// The same with one task per group of four right-hand sides on the current pool.
template <Scalar T>
void tri_forward_split(std::span<T> x, std::size_t nrhs, std::span<const T> panel, std::span<const T> inv,
                       std::size_t ld, std::size_t c0, std::size_t c1);
// Backward solve of block [lo, hi) of the transposed panel triangle, one task
// per group of four right-hand sides: for c = hi-1 down to lo,
// updates(c) += in-block dot, x(c) -= updates(c), x(c) *= inv[c].
template <Scalar T>
void tri_backward_split(std::span<T> x, std::span<T> updates, std::size_t nrhs, std::size_t lo, std::size_t hi,
                        std::span<const T> panel, std::size_t ld, std::span<const T> inv);
// dst(t, k) -= sum over q in [j0, j1) of panel[q ld + row0 + t] src(q, k),
// each sum formed from zero in ascending q.
template <Scalar T>
void panel_tiles(std::span<T> dst, std::span<const T> panel, std::size_t ld, std::size_t row0, std::span<const T> src,
                 std::size_t nrhs, std::size_t j0, std::size_t j1);

// The solve kernels' hand-written lanes follow the instruction-set switch of
// isa.hpp: wide lanes for every scalar type with AVX-512, otherwise four
// lanes built for AVX2 or for the baseline. Every set gives the same bits.

// sum u[i] v[i], i < u.size(), with four partial sums combined as
// (s0 + s1) + (s2 + s3) and the remainder added in order.
template <Scalar T>
inline T dot4(const T* u, const T* v, std::size_t n) {
  T s0{}, s1{}, s2{}, s3{};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t i = 0; i < n4; i += 4) {
    s0 = s0 + u[i] * v[i];
    s1 = s1 + u[i + 1] * v[i + 1];
    s2 = s2 + u[i + 2] * v[i + 2];
    s3 = s3 + u[i + 3] * v[i + 3];
  }
  T a = (s0 + s1) + (s2 + s3);
  for (std::size_t i = n4; i < n; ++i) a = a + u[i] * v[i];
  return a;
}
template <Scalar T>
inline T dot4(std::span<const T> u, std::span<const T> v) {
  if (v.size() < u.size()) symbolic::contract_failure("dot4", "second operand shorter than the first");
  return dot4(u.data(), v.data(), u.size());
}

// Predicted sizes of a plan and its solves (no plan is built).
struct LayoutSize {
  std::uint64_t plan_bytes = 0;    // index structures (not values, inv_diag, level_offsets, spare_rows)
  std::uint64_t build_bytes = 0;   // temporaries of the construction
  std::uint64_t work_scalars = 0;  // solve workspace per right-hand side
  friend bool operator==(const LayoutSize&, const LayoutSize&) = default;
};
LayoutSize layout_size(std::span<const std::size_t> parents, std::span<const std::size_t> widths,
                       std::span<const std::size_t> row_counts, const SolveSettings& settings, std::size_t threads);

template <Scalar T>
struct SolvePlan {
  Vec<std::uint32_t> starts{0};
  Vec<std::uint64_t> row_ptr{0};
  Vec<std::uint32_t> rows;
  Vec<std::uint32_t> row_slot;
  Vec<std::uint64_t> val_ptr{0};
  BulkVec<T> values;
  Vec<std::uint32_t> spare_rows;
  Vec<T> inv_diag;
  // A pivot of a non-unit plan has no reciprocal in T (below the least
  // value whose reciprocal is finite: inv_diag holds an infinity there, and
  // the sweeps give infinities and NaNs for any right-hand side that reaches
  // it); set with inv_diag.
  bool reciprocal_overflow = false;
  Vec<Subtree> subtrees;
  Vec<Vec<std::uint32_t>> levels;
  Vec<Vec<std::uint32_t>> top_rows;
  Vec<std::uint32_t> top_index;
  Vec<Vec<std::uint64_t>> level_offsets;
  Vec<std::uint32_t> flow;
  Vec<std::uint32_t> flow_roots;
  Vec<std::uint64_t> flow_child_ptr{0};
  Vec<std::uint32_t> flow_children;
  Vec<std::uint64_t> flow_offsets{0};
  Vec<std::uint64_t> flow_in_ptr{0};
  Vec<std::pair<std::uint32_t, std::uint32_t>> flow_in;
  std::size_t n = 0;
  std::size_t solve_leaf_subtrees = 128;
  std::size_t solve_block = 512;
  std::size_t solve_ancestor_chunk = 32;
  std::size_t solve_apex_min_work = 16384;
  std::size_t solve_par_min_work = 1048576;
  bool not_nested = false;
  // Every subtree node's outside update lands on a below row of the
  // subtree's root (set by the construction); the subtree's slots are then
  // positions among those rows.
  bool root_rows_cover = false;
  // Every top node's slots ascend (set by the construction).
  bool top_slots_ascend = false;
  // The top part has enough independent work for the dataflow sweeps: its
  // panels hold at least 1.5 times its longest chain's (set by the
  // construction). A near chain gains nothing from them and pays for their
  // scattered slices, so it goes level by level.
  bool flow_pays = false;

  // Construction and refactor. parents is used when it has one entry per
  // supernode, else the parents come from each supernode's first below row.
  static SolvePlan from_panels(PanelFactor<T> panels, std::span<const std::size_t> parents, bool unit_diagonal,
                               const SolveSettings& settings);
  // Moves the new values in when structure and settings are unchanged, else rebuilds.
  void refill(PanelFactor<T> panels, std::span<const std::size_t> parents, bool unit_diagonal,
              const SolveSettings& settings);
  std::size_t heap_bytes() const;
  std::size_t nsuper() const { return starts.size() - 1; }
  NodeView<T> node(std::uint32_t s) const;
  // The update slots node s writes, ascending: of its leaf subtree's
  // accumulator for a subtree root (0, 1, ... when root_rows_cover: the
  // accumulator then holds only the root's rows), of its own update slice
  // for a top node.
  std::span<const std::uint32_t> out_slots(std::uint32_t s) const {
    return std::span<const std::uint32_t>(row_slot).subspan(row_ptr[s], row_ptr[s + 1] - row_ptr[s]);
  }

  // Solve entries (the only doors the factor handles use).
  void forward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work, Threads threads) const;
  void backward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work, Threads threads) const;
  Result<void> solve_in_place(const DiagonalPivots<T>& pivots, std::span<T> x, PlanWork<T>& work,
                              Threads threads) const;
  Result<void> solve_block_in_place(const DiagonalPivots<T>& pivots, std::span<T> x, std::size_t nrhs,
                                    PlanWork<T>& work, Threads threads) const;
  Result<void> solve_in_place_inner(const DiagonalPivots<T>& pivots, std::span<T> x, PlanWork<T>& work) const;
  Result<void> solve_block_inner(const DiagonalPivots<T>& pivots, std::span<T> x, std::size_t nrhs,
                                 PlanWork<T>& work) const;
  // Grows the workspace and decides ran_parallel (m = min(nrhs, 4), or 1 for
  // the one-right-hand-side LDL^T entry); returns the worker count used.
  std::size_t prepare(PlanWork<T>& work, std::size_t m, Threads threads) const;

  // The sweeps of one right-hand side in double precision (WideOf<T>), node
  // by node on the calling thread, dividing by each pivot: cold, for the
  // solves that the sweeps in T cannot carry (reciprocal_overflow), whose
  // values in the factor's units may also lie beyond T's range on the way.
  void forward_in_double(std::span<WideOf<T>> x) const;
  void backward_in_double(std::span<WideOf<T>> x) const;

  // Sweeps (workspace already prepared).
  void forward_single(std::span<T> x, PlanWork<T>& work) const;
  void forward_block(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const;
  void backward_single(std::span<T> x, PlanWork<T>& work) const;
  void backward_block(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const;
  void top_forward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const;
  void top_backward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const;
  void top_forward_flow(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const;
  void top_backward_flow(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const;
  // True when a sweep of this workspace takes the dataflow top part.
  bool uses_flow(const PlanWork<T>& work) const;

  // Per-node kernels.
  void fwd_node(std::uint32_t s, std::span<T> x, std::span<T> dest, Vec<T>& products) const;
  void fwd_node_block(std::uint32_t s, std::size_t nrhs, std::span<T> x, std::span<T> dest, Vec<T>& products) const;
  void bwd_node(std::uint32_t s, std::span<T> x, Vec<T>& gathered) const;
  void bwd_node_block(std::uint32_t s, std::size_t nrhs, std::span<T> x, Vec<T>& gathered) const;
  // Large-node kernels (column blocks of solve_block, tiles of 128 rows).
  void apex_forward(std::uint32_t s, std::size_t nrhs, std::span<T> x, std::span<T> dest, bool inner,
                    Scratch<T>& scratch) const;
  void apex_backward(std::uint32_t s, std::size_t nrhs, std::span<T> x, bool inner, Scratch<T>& scratch) const;
  // The kernel choice of the top sweeps for one node.
  void top_forward_node(std::uint32_t s, std::size_t nrhs, std::span<T> x, std::span<T> dest, bool inner,
                        Scratch<T>& scratch) const;
  void top_backward_node(std::uint32_t s, std::size_t nrhs, std::span<T> x, bool inner, Scratch<T>& scratch) const;
};

}  // namespace tovik::numeric::supernodal
