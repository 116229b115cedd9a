#pragma once
// The left-looking LDL^T node task: assemble one supernode's front from the
// input, subtract the L_t D_t L_t^T contributions of its descendants (one
// after the other, or by column chunks in parallel for wide supernodes with
// much update work) and hand the front to the Bunch-Kaufman kernel. Also the
// scratch model of that task for the memory plan.
//
// The front is the supernode's slot in the panel arena: column-major with
// leading dimension ld_s (the length of its row structure in the schedule).
// Nothing is ever conjugated: complex matrices are complex symmetric.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "scalar.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}

namespace tovik::numeric::ldlt {

// What every node task of one factorization shares.
template <Scalar T>
struct NodeContext {
  const symbolic::SymbolicFactorization& symbolic;
  const supernodal::InputProgram& program;
  std::span<const T> values;  // scaled input values in program order
  const supernodal::LlSchedule& schedule;
  BkPools<T>& pools;
  LlEmitLdlt<T>& emit;
  const supernodal::PanelArena<T>& arena;
  Perturbation perturbation;
  std::atomic<std::size_t>& perturbed;
  const KernelContext& kernel;
  // Per supernode, how far ll_prepare_node went: 0 when not prepared, else
  // b + 1 when the front holds its input and the updates of every
  // descendant below b. Empty: no preparation.
  std::span<std::uint32_t> prepared = {};
};

// Factors supernode s: polls the interrupt flag once, assembles, updates
// and factors its front, and emits its pivots. Errors: Interrupted, or the
// kernel's error (RankDeficient without a pivot floor, or a pivot that is
// NaN or infinite), naming the column and the cause.
template <Scalar T>
Result<void> ll_factor_node(std::size_t s, const NodeContext<T>& ctx);

// The look-ahead of supernode s while a descendant runs: assembles its
// front when not yet done and subtracts the updates of the descendants
// numbered below `before` (all finished) that no earlier preparation
// applied, in the order ll_factor_node would; ll_factor_node then goes on
// from there. ll_prepare_worth says whether there are such updates and the
// front is large enough to pay for a task. Does nothing while interrupted
// or when the context keeps no preparation state; an assembly fault is left
// for ll_factor_node to report.
template <Scalar T>
bool ll_prepare_worth(std::size_t s, std::size_t before, const NodeContext<T>& ctx);
template <Scalar T>
void ll_prepare_node(std::size_t s, std::size_t before, const NodeContext<T>& ctx);

// Predicted scratch of the node task of one supernode.
struct NodeScratch {
  std::uint64_t bytes = 0;  // scratch bytes the task holds
  std::size_t planes = 0;   // real entries of the largest three-real-product plane buffer (0 for real T)
  std::size_t holders = 1;  // workers that may hold such a buffer at once for this node
  friend bool operator==(const NodeScratch&, const NodeScratch&) = default;
};

// The scratch model of ll_factor_node for supernode s, for `threads`
// workers (0 counts as 1). Counts only; allocates nothing of that size.
template <Scalar T>
NodeScratch ll_node_scratch(std::size_t s, const symbolic::SymbolicFactorization& symbolic,
                            const supernodal::LlSchedule& schedule, const KernelSettings& kernels, std::size_t threads);

// Real plane entries the workers may hold at once: the 2 x threads largest
// (planes, holders) pairs, each counted with its holders. Sorts `pairs`.
std::uint64_t worker_bytes(std::span<std::pair<std::uint64_t, std::uint64_t>> pairs, std::size_t threads);

}  // namespace tovik::numeric::ldlt
