/*
 * Builds the analysis record of a sparse pattern and answers later questions about it.
 * analyze_with checks the order, opens a scoped pool with a stack sized for that order, and runs
 * analyze_with_inner there, which computes the symbolic factorization beside the pattern's
 * fingerprint and then sorts the supernodes into levels by height. The remaining functions read
 * the finished record to report its choices, its memory and a worker count. A record without an
 * inner part, as order 0 gives, is valid, so these readers test for it first.
 */
#include "numeric/supernodal/analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "logging.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"
#include "sparse/csc.hpp"
#include "symbolic/analyze.hpp"
#include "tuning.hpp"

namespace tovik::numeric::supernodal {
namespace {

// Inclusive: order 4294967295 passes, and its highest index, 4294967294, still fits 32 bits.
constexpr std::size_t kMaxOrder = 0xFFFFFFFFull;

// The left-looking schedule stores rows in 32 bits: larger orders are refused
// up front, as an error, rather than deep inside a later factorization.
Result<void> check_order(std::size_t n) {
  if (n <= kMaxOrder) return {};
  return fail(TovikError::invalid_input(
      fmt::format("supernodal analysis: order {} exceeds the largest supported order {}", n, kMaxOrder)));
}

// Capacity rather than size, so the slack left by push_back growth counts as held memory.
template <class V>
std::size_t elems(const V& v) {
  return v.capacity();
}

}  // namespace

// The timing sits inside the initializer, so only the call that builds the schedule is logged. The
// reference points into this object and must not outlive it.
const LlSchedule& SymbolicInner::schedule() const {
  return schedule_cell.get_or_init([&] {
    return logging::timed([] { return std::string("analysis: schedule"); },
                          [&] { return LlSchedule::build(symbolic, LlSchedule::PatternSource::Analysis); });
  });
}

// The ordering used is read from the symbolic result and may differ from the requested one.
// Without an inner part the request is echoed and the other fields keep their defaults.
Decisions SupernodalAnalysis::decisions(OrderingMethod requested) const {
  Decisions d;
  d.ordering_requested = std::string(to_string(requested));
  if (!inner) {
    d.ordering_used = d.ordering_requested;
    return d;
  }
  const auto& sym = inner->symbolic;
  d.ordering_used = std::string(to_string(sym.ordering));
  d.amalgamation = std::string(to_string(sym.amalgamation));
  d.n_supernodes = sym.supernodes.size();
  for (const auto& s : sym.supernodes) d.max_front = std::max<std::uint64_t>(d.max_front, s.nrows);
  d.tree_levels = inner->levels.size();
  return d;
}

// The factors are bytes per element, written by hand: a changed element type in these arrays needs
// its factor changed here too.
std::size_t SupernodalAnalysis::heap_bytes() const {
  if (!inner) return 0;
  const auto& sym = inner->symbolic;
  std::size_t b = 8 * (elems(sym.perm) + elems(sym.iperm) + elems(sym.pattern.col_ptr) + elems(sym.pattern.row_idx));
  b += 48 * elems(sym.supernodes);
  for (const auto& s : sym.supernodes) b += 8 * elems(s.children);
  b += 24 * elems(inner->levels);
  for (const auto& l : inner->levels) b += 8 * elems(l);
  // get() only looks into the cell, so asking for the footprint builds nothing; the answer grows
  // once the input program or the schedule exists.
  if (const InputSlot* in = inner->input.get()) b += in->heap_bytes;
  if (const LlSchedule* s = inner->schedule_cell.get()) {
    b += 8 * (elems(s->structure_ptr) + elems(s->update_ptr) + elems(s->parent) + elems(s->leaves));
    b += 4 * (elems(s->structure_rows) + elems(s->updaters) + elems(s->update_first) + elems(s->update_end));
  }
  return b;
}

// The first call may pay for building the whole schedule.
const LlSchedule* SupernodalAnalysis::ll_schedule() const { return inner ? &inner->schedule() : nullptr; }

// An elimination tree at most n deep: the stack of a tree of depth n.
std::size_t analysis_stack_bytes(std::size_t n) { return settings::stack_for_depth(n); }

Result<SupernodalAnalysis> analyze_with_inner(std::size_t n, std::span<const std::size_t> col_ptr,
                                              std::span<const std::size_t> row_idx, const SolverSettings& s,
                                              const sparse::CscPattern* symmetric, bool valid_lower) {
  // Repeated from analyze_with because this function can also be called directly.
  if (auto ok = check_order(n); !ok) return fail(std::move(ok.error()));
  SupernodalAnalysis a;
  a.n = n;
  a.nnz = row_idx.size();
  if (n == 0) {
    // Nothing to order, but the arrays are held to the same rules as for any n.
    if (auto ok = sparse::try_symmetric_pattern(0, col_ptr, row_idx); !ok) return fail(std::move(ok.error()));
    return a;
  }
  // The input's fingerprint beside the analysis, on another worker if one is free.
  auto [sym, fingerprint] = parallel::join(
      [&] {
        return logging::timed([&] { return fmt::format("analysis: symbolic {}", to_string(s.order.ordering)); },
                              [&] { return symbolic::analyze(n, col_ptr, row_idx, s, symmetric, valid_lower); });
      },
      [&] { return sparse::pattern_fingerprint(col_ptr, row_idx); });
  // The join yields both results, so the fingerprint has been computed even when the symbolic step
  // fails.
  if (!sym) return fail(std::move(sym.error()));

  auto inner = std::make_unique<SymbolicInner>();
  inner->symbolic = std::move(*sym);
  inner->pattern_fingerprint = fingerprint;
  const auto& sn = inner->symbolic.supernodes;
  Vec<std::size_t> height(sn.size(), 0);
  std::size_t top = 0;
  // One pass suffices because children are numbered below their parent, so height[c] is final when
  // read. A leaf gets 0; children of heights 0 and 2 give 3.
  for (std::size_t k = 0; k < sn.size(); ++k) {
    for (std::size_t c : sn[k].children) height[k] = std::max(height[k], height[c] + 1);
    top = std::max(top, height[k]);
  }
  inner->levels.resize(top + 1);
  // Visiting k in rising order is what keeps every level ascending.
  for (std::size_t k = 0; k < sn.size(); ++k) inner->levels[height[k]].push_back(k);
  a.inner = std::move(inner);
  return a;
}

// A request of 0 counts as 1, and the result never exceeds the request after that.
std::size_t recommend_threads_for_sym(const SupernodalAnalysis& analysis, std::size_t requested) {
  const std::size_t a = std::max<std::size_t>(requested, 1);
  if (!analysis.inner) return std::min<std::size_t>(a, 2);
  std::size_t widest = 0;
  for (const auto& l : analysis.inner->levels) widest = std::max(widest, l.size());
  const auto& sn = analysis.inner->symbolic.supernodes;
  std::size_t front = 0;
  // Work saturates instead of wrapping: a front beyond 2^21 rows is "large" anyway.
  std::uint64_t work = 0;
  for (const auto& s : sn) {
    front = std::max(front, s.nrows);
    // The cast on the first factor makes the whole product 128 bits wide: 2^22 columns by 2^22
    // rows gives 2^66, which 64 bits cannot hold.
    const unsigned __int128 w = static_cast<unsigned __int128>(s.ncols) * s.nrows * s.nrows + work;
    work = w > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(w);
  }
  // Both the tree and the fronts must be small for the cap of 2. With 16 requested and no wide
  // level, a single 300 x 300 supernode gives 2, a 600 x 600 one (work 216,000,000) gives 4, and a
  // 700 x 700 one (343,000,000) gives 16.
  if (widest < 128 && (sn.empty() || front < 512)) return std::min<std::size_t>(a, 2);
  return work >= 300000000ull ? a : std::min<std::size_t>(a, 4);
}

Result<SupernodalAnalysis> analyze_with(std::size_t n, std::span<const std::size_t> col_ptr,
                                        std::span<const std::size_t> row_idx, const SolverSettings& s,
                                        const sparse::CscPattern* symmetric, bool valid_lower) {
  // Refused before the stack size is derived from n and a pool is opened.
  if (auto ok = check_order(n); !ok) return fail(std::move(ok.error()));
  return settings::in_scoped_pool(settings::resolved_threads(s), analysis_stack_bytes(n),
                                  [&] { return analyze_with_inner(n, col_ptr, row_idx, s, symmetric, valid_lower); });
}

std::size_t auto_threads(const SupernodalAnalysis& analysis, const std::function<MemoryEstimate()>& work,
                         std::size_t cap) {
  if (const auto& cached = tuning::cached_calibration())
    return tuning::recommend_threads_cost_model(work(), cached->calibration, cap, cached->physical);
  return recommend_threads_for_sym(analysis, cap);
}

// The wrapper borrows the estimate by reference, which holds because it is used only during this
// call.
std::size_t auto_threads(const SupernodalAnalysis& analysis, const MemoryEstimate& work, std::size_t cap) {
  return auto_threads(analysis, std::function<MemoryEstimate()>([&] { return work; }), cap);
}

}  // namespace tovik::numeric::supernodal
