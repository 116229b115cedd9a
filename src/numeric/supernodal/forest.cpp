#include "numeric/supernodal/forest.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "memory.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/checks.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal::detail {
namespace {

constexpr const char* kWhere = "ll_forest";
// Update lists at least this long release their emit steps in parallel.
constexpr std::size_t kParallelList = 64;
// Ancestors a step looks at for preparation.
constexpr std::size_t kLookAhead = 64;

struct Traversal {
  Traversal(const LlSchedule& sched, std::span<std::size_t> r, FnRef<Result<void>(std::size_t)> n,
            FnRef<void(std::size_t)> e, std::size_t count)
      : schedule(sched), refs(r), node(n), emit(e), nsuper(count) {}

  const LlSchedule& schedule;
  std::span<std::size_t> refs;
  FnRef<Result<void>(std::size_t)> node;
  FnRef<void(std::size_t)> emit;
  std::size_t nsuper;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> done{0};
  std::mutex error_mu;
  std::optional<TovikError> error;

  void release(std::size_t d) {
    if (d >= nsuper) symbolic::contract_failure(kWhere, "update list names a supernode outside the forest");
    const std::size_t before = std::atomic_ref<std::size_t>(refs[d]).fetch_sub(1, std::memory_order_seq_cst);
    if (before == 0) symbolic::contract_failure(kWhere, "emit counter released below zero");
    if (before == 1) emit(d);
  }

  // One supernode: false when it did not run or failed.
  bool step(std::size_t s) {
    if (stop.load(std::memory_order_relaxed)) return false;
    Result<void> r = node(s);
    if (!r) {
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard lock(error_mu);
      if (!error) error.emplace(std::move(r.error()));
      return false;
    }
    auto list = schedule.updaters_of(s);
    if (list.size() >= kParallelList) {
      parallel::for_each(list.size(), 1, [&](std::size_t i) { release(list[i]); });
    } else {
      for (std::uint32_t d : list) release(d);
    }
    // Every reader of s is a proper ancestor, not started yet.
    if (std::atomic_ref<std::size_t>(refs[s]).load(std::memory_order_seq_cst) == 0) emit(s);
    done.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

struct ParallelRun {
  Traversal& t;
  Vec<std::atomic<std::size_t>>& pending;
  const Prepare* prepare;

  // step(v), with the preparation of its ancestors beside it: each ancestor
  // a up the path on which every supernode's other children have finished
  // (pending count 1, taken only after a child's step) has every descendant
  // numbered below v finished. Every preparation ends before the step
  // returns, so the ones of one supernode never overlap.
  bool step(std::size_t v) {
    if (prepare == nullptr || t.stop.load(std::memory_order_relaxed)) return t.step(v);
    std::array<std::size_t, kLookAhead> up;
    std::size_t count = 0;
    std::size_t a = t.schedule.parent[v];
    for (std::size_t depth = 0; depth < kLookAhead && a < t.nsuper; ++depth, a = t.schedule.parent[a]) {
      if (pending[a].load(std::memory_order_seq_cst) != 1) break;
      if (prepare->ready(a, v)) up[count++] = a;
    }
    if (count == 0) return t.step(v);
    return parallel::join([&] { return t.step(v); },
                          [&] { parallel::for_each(count, 1, [&](std::size_t i) { prepare->prepare(up[i], v); }); })
        .first;
  }
};

// A leaf, then each parent whose last child this was: the last child to
// finish goes on with its parent (its data is still in this core's caches,
// and a chain of small supernodes costs no task per link).
void run_chain(ParallelRun& run, std::size_t leaf) {
  for (std::size_t v = leaf; run.step(v);) {
    const std::size_t p = run.t.schedule.parent[v];
    if (p == LlSchedule::none) return;
    if (p >= run.t.nsuper) symbolic::contract_failure(kWhere, "parent outside the forest");
    if (run.pending[p].fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    v = p;
  }
}

}  // namespace

Result<void> ll_forest_impl(const symbolic::SymbolicFactorization& symbolic, const LlSchedule& schedule,
                            std::span<std::size_t> emit_refs, FnRef<Result<void>(std::size_t)> node,
                            FnRef<void(std::size_t)> emit, const Prepare* prepare) {
  const std::size_t nsuper = symbolic.supernodes.size();
  symbolic::check_length(schedule.nsuper(), nsuper, "schedule", kWhere);
  symbolic::check_length(schedule.update_ptr.size(), nsuper + 1, "update offsets", kWhere);
  symbolic::check_length(emit_refs.size(), nsuper, "emit counters", kWhere);
  Traversal t(schedule, emit_refs, node, emit, nsuper);

  if (parallel::threads() == 1) {
    for (std::size_t s = 0; s < nsuper; ++s)
      if (!t.step(s)) break;
  } else if (nsuper > 0) {
    Vec<std::atomic<std::size_t>> pending(nsuper);
    for (std::size_t s = 0; s < nsuper; ++s)
      pending[s].store(symbolic.supernodes[s].children.size(), std::memory_order_relaxed);
    ParallelRun run{t, pending, prepare};
    // The leaves as one loop over the pool: the workers take whole ranges
    // of neighbouring leaves (whole subtrees) at once rather than stealing
    // the leaves' tasks one by one from the calling thread.
    parallel::for_each(schedule.leaves.size(), 1, [&](std::size_t i) {
      const std::size_t leaf = schedule.leaves[i];
      if (leaf >= nsuper) symbolic::contract_failure(kWhere, "leaf outside the forest");
      run_chain(run, leaf);
    });
  }

  if (t.error) return fail(std::move(*t.error));
  if (t.done.load(std::memory_order_relaxed) != nsuper)
    symbolic::contract_failure(kWhere, "the traversal did not reach every supernode");
  return {};
}

}  // namespace tovik::numeric::supernodal::detail
