// The sweeps of a solve plan (leaf subtrees, the top part level by level or
// in dataflow order) and the solve entries that size the workspace and
// decide whether a solve runs on a pool.

#include <algorithm>

#include "numeric/supernodal/solve.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::supernodal {

namespace {

// The dataflow sweeps recurse once per top level; deeper top parts go level by level.
constexpr std::size_t kMaxFlowLevels = 256;

// Post-order (forward) or pre-order (backward) over the flow tree below f;
// children run as parallel tasks.
template <class Callback>
void flow_tree_forward(std::size_t f, const Callback& cb, std::span<const std::uint64_t> child_ptr,
                       std::span<const std::uint32_t> children) {
  const std::size_t b = child_ptr[f], e = child_ptr[f + 1];
  parallel::for_each(e - b, 1, [&](std::size_t i) { flow_tree_forward(children[b + i], cb, child_ptr, children); });
  cb(f);
}

template <class Callback>
void flow_tree_backward(std::size_t f, const Callback& cb, std::span<const std::uint64_t> child_ptr,
                        std::span<const std::uint32_t> children) {
  cb(f);
  const std::size_t b = child_ptr[f], e = child_ptr[f + 1];
  parallel::for_each(e - b, 1, [&](std::size_t i) { flow_tree_backward(children[b + i], cb, child_ptr, children); });
}

template <Scalar T>
void grow(Vec<Scratch<T>>& list, std::size_t count) {
  if (list.size() < count) list.resize(count);
}

// Zeroes the rows `slots` (nrhs values each) of the block at base; one right-
// hand side stores each value itself rather than calling memset per slot.
template <Scalar T>
void clear_slots(T* base, std::span<const std::uint32_t> slots, std::size_t nrhs) {
  if (nrhs == 1) {
    for (std::uint32_t j : slots) base[j] = T{};
  } else {
    for (std::uint32_t j : slots) std::fill_n(base + std::size_t(j) * nrhs, nrhs, T{});
  }
}

}  // namespace

template <Scalar T>
void SolvePlan<T>::top_forward_node(std::uint32_t s, std::size_t nrhs, std::span<T> x, std::span<T> dest, bool inner,
                                    Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  if (v.w * v.ld >= solve_apex_min_work) {
    apex_forward(s, nrhs, x, dest, inner, scratch);
  } else if (nrhs == 1) {
    fwd_node(s, x, dest, scratch.products);
  } else {
    fwd_node_block(s, nrhs, x, dest, scratch.products);
  }
}

template <Scalar T>
void SolvePlan<T>::top_backward_node(std::uint32_t s, std::size_t nrhs, std::span<T> x, bool inner,
                                     Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  if (v.w * v.ld >= solve_apex_min_work) {
    apex_backward(s, nrhs, x, inner, scratch);
  } else if (nrhs == 1) {
    bwd_node(s, x, scratch.gathered);
  } else {
    bwd_node_block(s, nrhs, x, scratch.gathered);
  }
}

template <Scalar T>
void SolvePlan<T>::top_forward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const {
  const std::size_t threads = parallel::threads();
  if (levels.empty()) return;
  for (std::size_t k = levels.size(); k-- > 0;) {
    const auto& lv = levels[k];
    const auto& off = level_offsets[k];
    const std::size_t m = lv.size();
    if (work.node_scratch.size() < m) symbolic::contract_failure("top_forward", "node scratch list too short");
    // A node writes only its own slots of its slice; nothing else is read.
    if (top_slots_ascend) {
      work.update_buffer.resize(off[m] * nrhs);
      for (std::size_t i = 0; i < m; ++i)
        clear_slots(work.update_buffer.data() + off[i] * nrhs, out_slots(lv[i]), nrhs);
    } else {
      work.update_buffer.assign(off[m] * nrhs, T{});
    }
    T* buf = work.update_buffer.data();
    auto slice = [&](std::size_t i) { return std::span<T>(buf + off[i] * nrhs, (off[i + 1] - off[i]) * nrhs); };
    if (work.ran_parallel && (m >= threads || threads == 1)) {
      parallel::zip_mut(
          std::span<const std::uint32_t>(lv), std::span<Scratch<T>>(work.node_scratch).first(m),
          [&](std::size_t i, std::uint32_t s, Scratch<T>& sc) { top_forward_node(s, nrhs, x, slice(i), true, sc); });
    } else if (!work.ran_parallel) {
      for (std::size_t i = 0; i < m; ++i) top_forward_node(lv[i], nrhs, x, slice(i), false, work.apex_scratch);
    } else {
      for (std::size_t i = 0; i < m; ++i) top_forward_node(lv[i], nrhs, x, slice(i), true, work.apex_scratch);
    }
    for (std::size_t i = 0; i < m; ++i) {
      const auto& tr = top_rows[top_index[lv[i]]];
      const T* u = buf + off[i] * nrhs;
      auto reduce = [&](std::size_t j) {
        T* t = x.data() + std::size_t(tr[j]) * nrhs;
        for (std::size_t c = 0; c < nrhs; ++c) t[c] = t[c] - u[j * nrhs + c];
      };
      // The slots left out hold zeros: subtracting them changes nothing.
      if (top_slots_ascend) {
        for (std::uint32_t j : out_slots(lv[i])) reduce(j);
      } else {
        for (std::size_t j = 0; j < tr.size(); ++j) reduce(j);
      }
    }
  }
}

template <Scalar T>
void SolvePlan<T>::top_backward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const {
  const std::size_t threads = parallel::threads();
  if (levels.empty()) return;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const auto& lv = levels[k];
    const std::size_t m = lv.size();
    if (work.node_scratch.size() < m) symbolic::contract_failure("top_backward", "node scratch list too short");
    if (work.ran_parallel && (m >= threads || threads == 1)) {
      parallel::zip_mut(std::span<const std::uint32_t>(lv), std::span<Scratch<T>>(work.node_scratch).first(m),
                        [&](std::size_t, std::uint32_t s, Scratch<T>& sc) { top_backward_node(s, nrhs, x, true, sc); });
    } else if (!work.ran_parallel) {
      for (std::size_t i = 0; i < m; ++i) top_backward_node(lv[i], nrhs, x, false, work.apex_scratch);
    } else {
      for (std::size_t i = 0; i < m; ++i) top_backward_node(lv[i], nrhs, x, true, work.apex_scratch);
    }
  }
}

template <Scalar T>
void SolvePlan<T>::top_forward_flow(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const {
  const std::size_t ntop = flow.size();
  // Every slice is zeroed by its owner just before its kernel adds into it,
  // so the clearing runs in parallel; no slice is read before its owner ran.
  work.update_buffer.resize(flow_offsets[ntop] * nrhs);
  grow(work.node_scratch, ntop);
  const std::size_t nsub = subtrees.size();
  if (work.subtree_scratch.size() < nsub) symbolic::contract_failure("top_forward_flow", "subtree scratch too short");
  T* buf = work.update_buffer.data();
  Scratch<T>* scratch = work.node_scratch.data();
  const Scratch<T>* sub = work.subtree_scratch.data();
  // own -= the rows of the block of w slots from slot of a source (slot q
  // at base + q * nrhs) that the source wrote (its slots, ascending); the
  // others hold zeros.
  auto subtract_written = [nrhs](std::span<const std::uint32_t> written, std::uint32_t slot, std::size_t w, T* own,
                                 const T* base) {
    for (auto it = std::lower_bound(written.begin(), written.end(), slot); it != written.end() && *it < slot + w;
         ++it) {
      const std::size_t at = std::size_t(*it - slot) * nrhs;
      const T* blk = base + std::size_t(*it) * nrhs;
      for (std::size_t c = 0; c < nrhs; ++c) own[at + c] = own[at + c] - blk[c];
    }
  };
  auto callback = [&](std::size_t f) {
    const std::uint32_t s = flow[f];
    const NodeView<T> v = node(s);
    T* own = x.data() + v.c0 * nrhs;
    const std::size_t len = v.w * nrhs;
    for (std::uint64_t p = flow_in_ptr[f]; p < flow_in_ptr[f + 1]; ++p) {
      const auto [src, slot] = flow_in[p];
      if (slot == kNoSlot) break;  // the rest send this node nothing
      const T* blk;
      if (src < nsub) {
        const Vec<T>& acc = sub[src].accum;
        if (root_rows_cover) {
          // The accumulator holds the root's below rows in order: subtract
          // those among this node's columns.
          const NodeView<T> root = node(subtrees[src].nodes.back());
          if (root.r * nrhs > acc.size()) symbolic::contract_failure("top_forward_flow", "accumulator too short");
          const std::uint32_t* rb = rows.data() + root.ro;
          const std::uint32_t* re = rb + root.r;
          for (const std::uint32_t* it = std::lower_bound(rb, re, static_cast<std::uint32_t>(v.c0));
               it != re && *it < v.c0 + v.w; ++it) {
            const T* blk = acc.data() + std::size_t(it - rb) * nrhs;
            T* o = own + std::size_t(*it - v.c0) * nrhs;
            for (std::size_t c = 0; c < nrhs; ++c) o[c] = o[c] - blk[c];
          }
          continue;
        }
        if ((std::size_t(slot) + v.w) * nrhs > acc.size())
          symbolic::contract_failure("top_forward_flow", "block outside an accumulator");
        blk = acc.data() + std::size_t(slot) * nrhs;
      } else {
        blk = buf + (flow_offsets[src - nsub] + slot) * nrhs;
        if (top_slots_ascend) {
          subtract_written(out_slots(flow[src - nsub]), slot, v.w, own, buf + flow_offsets[src - nsub] * nrhs);
          continue;
        }
      }
      for (std::size_t i = 0; i < len; ++i) own[i] = own[i] - blk[i];
    }
    std::span<T> dest(buf + flow_offsets[f] * nrhs, (flow_offsets[f + 1] - flow_offsets[f]) * nrhs);
    if (top_slots_ascend) {
      clear_slots(dest.data(), out_slots(s), nrhs);
    } else {
      std::fill(dest.begin(), dest.end(), T{});
    }
    top_forward_node(s, nrhs, x, dest, true, scratch[f]);
  };
  parallel::for_each(flow_roots.size(), 1, [&](std::size_t i) {
    flow_tree_forward(flow_roots[i], callback, std::span<const std::uint64_t>(flow_child_ptr),
                      std::span<const std::uint32_t>(flow_children));
  });
}

template <Scalar T>
void SolvePlan<T>::top_backward_flow(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const {
  grow(work.node_scratch, flow.size());
  Scratch<T>* scratch = work.node_scratch.data();
  auto callback = [&](std::size_t f) { top_backward_node(flow[f], nrhs, x, true, scratch[f]); };
  parallel::for_each(flow_roots.size(), 1, [&](std::size_t i) {
    flow_tree_backward(flow_roots[i], callback, std::span<const std::uint64_t>(flow_child_ptr),
                       std::span<const std::uint32_t>(flow_children));
  });
}

template <Scalar T>
bool SolvePlan<T>::uses_flow(const PlanWork<T>& work) const {
  return work.ran_parallel && !not_nested && flow_pays && !flow.empty() && levels.size() <= kMaxFlowLevels;
}

namespace {

// run(subtree, own, kernel): `own` is the subtree's scratch (its
// accumulator), `kernel` the buffers of its node kernels: its own on a pool,
// else the one apex scratch that every node of a sequential solve shares.
template <Scalar T, class Run>
void run_subtrees(const SolvePlan<T>& plan, PlanWork<T>& work, Run&& run) {
  const std::size_t nsub = plan.subtrees.size();
  if (work.subtree_scratch.size() < nsub) symbolic::contract_failure("SolvePlan", "subtree scratch list too short");
  if (work.ran_parallel) {
    parallel::zip_mut(std::span<const Subtree>(plan.subtrees), std::span<Scratch<T>>(work.subtree_scratch).first(nsub),
                      [&](std::size_t, const Subtree& t, Scratch<T>& sc) { run(t, sc, sc); });
  } else {
    for (std::size_t i = 0; i < nsub; ++i) run(plan.subtrees[i], work.subtree_scratch[i], work.apex_scratch);
  }
}

template <Scalar T>
void forward_sweep(const SolvePlan<T>& plan, std::size_t nrhs, std::span<T> x, PlanWork<T>& work, const char* name) {
  PhaseTrace trace = PhaseTrace::start();
  run_subtrees(plan, work, [&](const Subtree& t, Scratch<T>& sc, Scratch<T>& kernel) {
    if (plan.root_rows_cover) {
      // One slot per below row of the root.
      sc.accum.assign(plan.out_slots(t.nodes.back()).size() * nrhs, T{});
    } else {
      sc.accum.assign(t.boundary.size() * nrhs, T{});
    }
    std::span<T> acc(sc.accum);
    for (std::uint32_t s : t.nodes) {
      if (nrhs == 1) {
        plan.fwd_node(s, x, acc, kernel.products);
      } else {
        plan.fwd_node_block(s, nrhs, x, acc, kernel.products);
      }
    }
  });
  trace.lap("fwd-subtrees");
  const bool flow = plan.uses_flow(work);
  // The dataflow sweep takes the accumulators in at their receivers.
  if (!flow) {
    // Slots nothing was added to hold zeros: skipping them leaves every
    // entry as subtracting them would.
    for (std::size_t i = 0; i < plan.subtrees.size(); ++i) {
      const Subtree& st = plan.subtrees[i];
      const T* acc = work.subtree_scratch[i].accum.data();
      auto reduce = [&](std::size_t j, std::uint32_t row) {
        T* t = x.data() + std::size_t(row) * nrhs;
        for (std::size_t k = 0; k < nrhs; ++k) t[k] = t[k] - acc[j * nrhs + k];
      };
      if (plan.root_rows_cover) {
        const NodeView<T> root = plan.node(st.nodes.back());
        for (std::size_t j = 0; j < root.r; ++j) reduce(j, plan.rows[root.ro + j]);
      } else {
        for (std::size_t j = 0; j < st.boundary.size(); ++j) reduce(j, st.boundary[j]);
      }
    }
    trace.lap("fwd-reduce");
  }
  if (flow) {
    plan.top_forward_flow(nrhs, x, work);
  } else {
    plan.top_forward(nrhs, x, work);
  }
  trace.lap("fwd-top");
  trace.finish(name, work.ran_parallel);
}

template <Scalar T>
void backward_sweep(const SolvePlan<T>& plan, std::size_t nrhs, std::span<T> x, PlanWork<T>& work, const char* name) {
  PhaseTrace trace = PhaseTrace::start();
  if (plan.uses_flow(work)) {
    plan.top_backward_flow(nrhs, x, work);
  } else {
    plan.top_backward(nrhs, x, work);
  }
  trace.lap("bwd-top");
  run_subtrees(plan, work, [&](const Subtree& t, Scratch<T>&, Scratch<T>& kernel) {
    for (std::size_t i = t.nodes.size(); i-- > 0;) {
      if (nrhs == 1) {
        plan.bwd_node(t.nodes[i], x, kernel.gathered);
      } else {
        plan.bwd_node_block(t.nodes[i], nrhs, x, kernel.gathered);
      }
    }
  });
  trace.lap("bwd-subtrees");
  trace.finish(name, work.ran_parallel);
}

}  // namespace

template <Scalar T>
void SolvePlan<T>::forward_single(std::span<T> x, PlanWork<T>& work) const {
  forward_sweep(*this, 1, x, work, "forward");
}
template <Scalar T>
void SolvePlan<T>::forward_block(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const {
  forward_sweep(*this, nrhs, x, work, "forward-block");
}
template <Scalar T>
void SolvePlan<T>::backward_single(std::span<T> x, PlanWork<T>& work) const {
  backward_sweep(*this, 1, x, work, "backward");
}
template <Scalar T>
void SolvePlan<T>::backward_block(std::size_t nrhs, std::span<T> x, PlanWork<T>& work) const {
  backward_sweep(*this, nrhs, x, work, "backward-block");
}

// ---------------------------------------------------------------------------
// Entries.

namespace {

// Worker count of a policy for the parallel decision. An Auto cap is bounded
// by the cores the process can use, so "no cap" never sizes a pool.
std::size_t policy_workers(Threads threads) {
  switch (threads.tag()) {
    case Threads::Tag::Count:
      return threads.payload() == 0 ? settings::all_cores() : threads.payload();
    case Threads::Tag::Auto: {
      const std::size_t cores = settings::all_cores();
      return threads.payload() == 0 ? cores : std::min(threads.payload(), cores);
    }
    case Threads::Tag::Ambient:
    default:
      return std::max<std::size_t>(parallel::threads(), 1);
  }
}

// Runs task on the calling thread, or in the pool the policy names when the
// solve runs in parallel.
template <class Task>
auto in_pool(bool parallel_run, Threads threads, Task&& task) {
  if (!parallel_run) return task();
  if (threads.is_ambient()) return parallel::enter(task);
  // Already a worker: run here, the sweeps spread over that pool.
  if (parallel::in_any_pool()) return task();
  auto pool = settings::scoped_pool(policy_workers(threads), 0);
  // Without a pool the solve still runs, on the calling thread.
  if (!pool) return task();
  std::shared_ptr<parallel::Pool> held = std::move(*pool);
  return held->execute(task);
}

void check_x(std::size_t len, std::size_t n, std::size_t nrhs) {
  if (len < n * nrhs) symbolic::contract_failure("SolvePlan", "right-hand side block too short");
}

}  // namespace

template <Scalar T>
std::size_t SolvePlan<T>::prepare(PlanWork<T>& work, std::size_t m, Threads threads) const {
  std::size_t widest = 0;
  for (const auto& lv : levels) widest = std::max(widest, lv.size());
  grow(work.subtree_scratch, subtrees.size());
  grow(work.node_scratch, widest);
  const std::size_t workers = policy_workers(threads);
  work.ran_parallel = workers >= 2 && m * values.size() >= solve_par_min_work;
  return workers;
}

template <Scalar T>
void SolvePlan<T>::forward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work, Threads threads) const {
  check_x(x.size(), n, nrhs);
  if (nrhs == 0) return;  // no right-hand side: nothing to solve
  prepare(work, std::min<std::size_t>(nrhs, 4), threads);
  in_pool(work.ran_parallel, threads, [&] {
    if (nrhs == 1)
      forward_single(x, work);
    else
      forward_block(nrhs, x, work);
  });
}

template <Scalar T>
void SolvePlan<T>::backward(std::size_t nrhs, std::span<T> x, PlanWork<T>& work, Threads threads) const {
  check_x(x.size(), n, nrhs);
  if (nrhs == 0) return;  // no right-hand side: nothing to solve
  prepare(work, std::min<std::size_t>(nrhs, 4), threads);
  in_pool(work.ran_parallel, threads, [&] {
    if (nrhs == 1)
      backward_single(x, work);
    else
      backward_block(nrhs, x, work);
  });
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_in_place(const DiagonalPivots<T>& pivots, std::span<T> x, PlanWork<T>& work,
                                          Threads threads) const {
  check_x(x.size(), n, 1);
  prepare(work, 1, threads);
  return in_pool(work.ran_parallel, threads, [&] { return solve_in_place_inner(pivots, x, work); });
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_block_in_place(const DiagonalPivots<T>& pivots, std::span<T> x, std::size_t nrhs,
                                                PlanWork<T>& work, Threads threads) const {
  check_x(x.size(), n, nrhs);
  if (nrhs == 0) return {};
  prepare(work, std::min<std::size_t>(nrhs, 4), threads);
  return in_pool(work.ran_parallel, threads, [&] { return solve_block_inner(pivots, x, nrhs, work); });
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_in_place_inner(const DiagonalPivots<T>& pivots, std::span<T> x,
                                                PlanWork<T>& work) const {
  PhaseTrace trace = PhaseTrace::start();
  forward_single(x, work);
  trace.lap("forward");
  if (auto d = solve_diagonal(pivots, x, 1); !d) return d;
  trace.lap("diag");
  backward_single(x, work);
  trace.lap("backward");
  trace.finish("solve", work.ran_parallel);
  return {};
}

template <Scalar T>
Result<void> SolvePlan<T>::solve_block_inner(const DiagonalPivots<T>& pivots, std::span<T> x, std::size_t nrhs,
                                             PlanWork<T>& work) const {
  PhaseTrace trace = PhaseTrace::start();
  if (nrhs == 1)
    forward_single(x, work);
  else
    forward_block(nrhs, x, work);
  trace.lap("forward");
  if (auto d = solve_diagonal(pivots, x, nrhs); !d) return d;
  trace.lap("diag");
  if (nrhs == 1)
    backward_single(x, work);
  else
    backward_block(nrhs, x, work);
  trace.lap("backward");
  trace.finish("solve-block", work.ran_parallel);
  return {};
}

#define TOVIK_SOLVE_SWEEPS(T) template struct SolvePlan<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_SOLVE_SWEEPS)
#undef TOVIK_SOLVE_SWEEPS

}  // namespace tovik::numeric::supernodal
