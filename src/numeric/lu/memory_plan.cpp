// The LU memory model: the scratch of one node step, the memory plan of a
// factorization with its solves, and the cached estimate.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "dense/gemm_backend.hpp"
#include "numeric/lu/node.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/supernodal/node.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "numeric/supernodal/solve.hpp"
#include "numeric/thread_policy.hpp"
#include "symbolic/race.hpp"
#include "symbolic/supernode.hpp"

namespace tovik::numeric::lu {
namespace {

using memory::grown;
using memory::saturating_add;
using memory::saturating_mul;

// Predicts the bytes a factorization and its solves need from the symbolic structure alone, by
// repeating the sizing choices of the numeric code. Each supernode is taken through the same
// choice of update path as the node step, which gives its largest buffers; the plan then combines
// these records with panels, solve layouts and per-thread storage into peak, kept and solve sizes.
// The cached estimate is one such plan under default settings. A change to the step's thresholds,
// piece shapes or batching needs the same change here, or the prediction drifts from what is
// allocated.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Passes the same split ratio and tile that the node step puts in its multiply mode; with other
// values the buffers counted would not be those used.
std::uint64_t planes(std::uint64_t m, std::uint64_t n, std::uint64_t k, bool parallel, const KernelSettings& ks) {
  return dense::gemm_backend::split_plane_entries(m, n, k, parallel, ks.complex_split_min_ratio, ks.complex_split_tile);
}

// Rounds up: ceil_div(130, 64) is 3. b must not be zero, and a + b - 1 must not overflow.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Bytes per plane-buffer entry of the complex multiply (real types hold none).
template <Scalar T>
constexpr std::uint64_t worker_entry_bytes() {
  // Two real parts per entry, so 16 bytes for a complex type over double. For real types the entry
  // counts stay zero, so this factor has no effect.
  return 2 * sizeof(RealOf<T>);
}

}  // namespace

std::pair<supernodal::LayoutSize, supernodal::LayoutSize> lu_solve_layouts(
    std::span<const symbolic::Supernode> supernodes, const LuStructure& structure,
    const supernodal::SolveSettings& settings, std::size_t cores) {
  // The plans hold the supernodes of width >= 1 only, numbered among
  // themselves: widths and counts are compacted with the same selection as
  // the parents, so entry k of each describes the same supernode.
  const std::size_t N = supernodes.size();
  auto selected = std::make_unique<bool[]>(N);
  Vec<std::size_t> widths, rl, ru;
  for (std::size_t s = 0; s < N; ++s) {
    const std::size_t w = supernodes[s].ncols;
    selected[s] = w != 0;
    // Skipping here keeps the vectors compact while selected keeps its full length: widths 2, 0, 3
    // become {2, 3} with flags {true, false, true}.
    if (w == 0) continue;
    widths.push_back(w);
    rl.push_back(structure.rows_below(s, w));
    ru.push_back(structure.cols_right(s, w));
  }
  const Vec<std::size_t> parents = symbolic::supernode_parents(supernodes, std::span<const bool>(selected.get(), N));
  // L and U share parents and widths; only the counts outside the diagonal block differ, rows
  // below for L and columns to the right for U.
  return {supernodal::layout_size(parents, widths, rl, settings, cores),
          supernodal::layout_size(parents, widths, ru, settings, cores)};
}

template <Scalar T>
NodeScratch lu_node_scratch(std::size_t s, const symbolic::SymbolicFactorization& symbolic,
                            const supernodal::LlSchedule& schedule, const LuStructure& structure,
                            const KernelSettings& ks, std::size_t threads) {
  constexpr bool complex = is_complex_v<T>;
  const auto& sn = symbolic.supernodes;
  const std::uint64_t w = sn[s].ncols;
  if (w == 0) return {};  // the step returns at once
  // Both lists begin with the supernode's own w columns, so subtracting w leaves the part outside
  // the block.
  const std::uint64_t nL = structure.l_list(s).size(), nU = structure.u_list(s).size(), rU = nU - w;
  // The clamp to 1 keeps the panel loop advancing. Each path below also adds nb scalars to its
  // values, for the reciprocal pivots of one panel.
  const std::uint64_t nb = std::max<std::uint64_t>(ks.panel_width(ks.lu_panel_nb, w), 1);

  std::uint64_t entries = 0;
  if constexpr (complex) {
    // The same gate as in the panel phase: a node with too little work gets an unreachable
    // threshold, so its updates are planned as sequential.
    const std::uint64_t par = saturating_mul(saturating_mul(w, w), nL) >= ks.fork_min_flops ? ks.par_cdiv : kUnlimited;
    // The last panel has no columns after it and so no trailing update: with w = 100 and nb = 32,
    // e takes 32, 64 and 96, leaving 68, 36 and 4 columns. The updates run one after the other,
    // hence a maximum and not a sum.
    for (std::uint64_t j = 0; j + nb < w; j += nb) {
      const std::uint64_t e = j + nb;
      const bool p1 = saturating_mul(saturating_mul(nL - e, w - e), nb) >= par;
      entries = std::max(entries, planes(nL - e, w - e, nb, p1, ks));
      if (rU > 0) {
        const bool p2 = saturating_mul(saturating_mul(w - e, rU), nb) >= par;
        entries = std::max(entries, planes(w - e, rU, nb, p2, ks));
      }
    }
  }

  const supernodal::ListsRef lrows{structure.l_ptr, structure.l_rows}, ucols{structure.u_ptr, structure.u_cols};
  // Built with the same arguments as in the node step, so the spans, their order and the split
  // decision agree with it.
  const supernodal::CmodPlan plan(symbolic, s, schedule.updaters_of(s), lrows, ucols, true, ks);
  struct Desc {
    std::uint64_t w, rl, ru;
    std::span<const std::uint32_t> cols;  // past columns
  };
  auto desc = [&](std::size_t d) {
    const std::uint64_t wd = sn[d].ncols;
    const auto cols = structure.u_list(d).subspan(wd);
    return Desc{wd, structure.l_list(d).size() - wd, cols.size(), cols};
  };

  std::uint64_t values = 0, buffers = 1;
  std::uint64_t work = 0;
  for (const supernodal::Span& sp : plan.spans) {
    const Desc d = desc(sp.desc);
    work = saturating_add(work, span_work(split_shape(sp, d.rl, d.ru), d.w));
  }
  const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
  // Takes the same four ways as the node step: pipelined, plain, split for real types, split for
  // complex types. The step asks its pool for the thread count, so threads must be that pool's
  // width for both to choose alike.
  if (pipelined_updates(plan.split, work, plan.spans.size(), threads, ks.par_gemm)) {
    if constexpr (!complex) {
      // Every running region may hold its buffer.
      values = saturating_add(saturating_mul(std::min(t, region_count(w, nL, rU)), region_entries()), nb);
    } else {
      // The batch buffer (grown batch by batch); the dense products of a
      // batch may each hold plane buffers at once.
      std::uint64_t batch = 0, tent = 0, dense = 0;
      Vec<std::uint64_t> sizes;
      for (const supernodal::Span& sp : plan.spans) {
        const Desc d = desc(sp.desc);
        const SplitShape sh = split_shape(sp, d.rl, d.ru);
        // Judged by the work of the whole span, L and U parts together, as the step does. A scalar
        // span still takes room in the batch, but its plain loops need no plane buffers.
        const bool scalar = (sh.E * sh.mL + sh.C * sh.B) * d.w < ks.scalar_gate;
        auto piece = [&](std::uint64_t m, std::uint64_t n) {
          if (m == 0 || n == 0) return;
          sizes.push_back(m * n);
          if (scalar) return;
          ++dense;
          tent = std::max(tent, planes(m, n, d.w, plan.big && saturating_mul(m * n, d.w) >= ks.par_gemm, ks));
        };
        piece(sh.mL, sh.E);
        piece(sh.B, sh.C);
      }
      // One buffer serves all batches, so its size carries over from batch to batch and is not
      // summed. The callback's entries is the batch total and hides the outer plane count.
      for_each_pipeline_batch(
          sizes.size(), [&](std::size_t i) { return sizes[i]; },
          [&](std::size_t, std::size_t, std::uint64_t entries) { batch = grown(batch, entries); });
      values = saturating_add(batch, nb);
      // Must come before entries is raised. With entries 300 from the panel phase, tent 500, 8
      // threads and 3 dense products, the result is 3 buffers of 500; were tent no larger than
      // 300, one buffer would remain.
      if (tent > entries) buffers = std::max<std::uint64_t>(1, std::min(t, dense));
      entries = std::max(entries, tent);
    }
  } else if (!plan.split) {
    std::uint64_t cap_l = 0, cap_u = 0;
    for (const supernodal::Span& sp : plan.spans) {
      const Desc d = desc(sp.desc);
      // The sizes of the two products: with rl = 10, ru = 9, lo = 2, hi = 5, lo2 = 2 and hi2 = 6,
      // L needs 8 * 4 = 32 entries and U 3 * 3 = 9.
      const std::uint64_t l_need = (d.rl - sp.lo) * (sp.hi2 - sp.lo2), u_need = (sp.hi - sp.lo) * (d.ru - sp.hi2);
      // Below the gate the step sums dot products column by column, so it forms no whole product
      // and calls no dense multiply.
      if (saturating_mul(l_need + u_need, d.w) < ks.scalar_gate) continue;
      if (l_need > 0) {
        cap_l = grown(cap_l, l_need);
        if constexpr (complex)
          entries = std::max(entries, planes(d.rl - sp.lo, sp.hi2 - sp.lo2, d.w,
                                             saturating_mul(l_need, d.w) >= ks.par_gemm && plan.big, ks));
      }
      if (u_need > 0) {
        cap_u = grown(cap_u, u_need);
        if constexpr (complex)
          entries = std::max(entries, planes(sp.hi - sp.lo, d.ru - sp.hi2, d.w,
                                             saturating_mul(u_need, d.w) >= ks.par_gemm && plan.big, ks));
      }
    }
    // The L and U product buffers are separate members of the scratch, kept across descendants, so
    // both capacities count together.
    values = cap_l + nb + cap_u;
  } else if constexpr (!complex) {
    // The regions of the split path: every running one may hold a buffer.
    values = saturating_add(saturating_mul(std::min(t, owned_regions(w, nL, rU)), owned_buffer_entries<T>()), nb);
  } else {
    // The pieces and groups of the split path, as the step forms them.
    const std::uint64_t budget = split_group_budget(w, nL, nU);
    std::uint64_t tent = 0, group = 0, most = 0, jobs = 0, most_jobs = 0;
    bool open = false;
    for (const supernodal::Span& sp : plan.spans) {
      const Desc d = desc(sp.desc);
      for_each_split_piece(split_shape(sp, d.rl, d.ru), budget,
                           [&](std::uint32_t, std::uint64_t rows, std::uint64_t c0, std::uint64_t c1) {
                             const std::uint64_t size = rows * (c1 - c0);
                             // Closes a group as the split step does: with budget 100, pieces of
                             // 60, 30 and 40 make groups of 90 and 40, so most is 90. A piece
                             // larger than the budget forms a group alone and may push most above
                             // it.
                             if (open && group + size > budget) {
                               group = 0;
                               jobs = 0;
                             }
                             open = true;
                             group += size;
                             // Each chunk of at most kProductRows rows is one job, and the jobs of
                             // a group may run at once, each with its own plane buffer.
                             jobs += ceil_div(rows, kProductRows);
                             most = std::max(most, group);
                             most_jobs = std::max(most_jobs, jobs);
                             if constexpr (complex) {
                               // The chunk multiplies run in sequential mode, hence false. The
                               // leftover chunk is sized as well, because the plane need depends
                               // on the shape and not just on the row count.
                               tent = std::max(tent, planes(std::min(rows, kProductRows), c1 - c0, d.w, false, ks));
                               if (rows % kProductRows != 0)
                                 tent = std::max(tent, planes(rows % kProductRows, c1 - c0, d.w, false, ks));
                             }
                           });
    }
    values = most + nb;
    if constexpr (complex) {
      if (tent > entries) buffers = std::max<std::uint64_t>(1, std::min(t, most_jobs));
      entries = std::max(entries, tent);
    }
  }
  // Only the values are turned into bytes; the plane entries stay a count, which memory_plan
  // multiplies by the bytes per entry.
  return {saturating_mul(sizeof(T), values), static_cast<std::size_t>(entries), static_cast<std::size_t>(buffers)};
}

template <Scalar T>
MemoryPlan LuSymbolic::memory_plan(const SolverSettings& settings, std::size_t nrhs) const {
  constexpr std::uint64_t E = sizeof(T), D = worker_entry_bytes<T>();
  const std::uint64_t threads = settings::resolved_threads(settings);
  MemoryPlan out;
  out.threads = threads;
  out.nrhs = nrhs;
  const supernodal::LlSchedule* schedule = analysis.ll_schedule();
  // Without an analysis or its schedule, only the thread count and nrhs are filled in.
  if (!analysis.inner || !schedule) return out;
  out.analysis_bytes = heap_bytes();
  const KernelSettings ks = settings.kernel().kernels;
  const symbolic::SymbolicFactorization& sym = analysis.inner->symbolic;
  const auto& sn = sym.supernodes;
  const std::size_t N = sn.size();
  // The loops below index the structure's pointers by supernode, so the two counts must agree.
  if (structure.nsuper() != N) internal_failure("LuSymbolic::memory_plan: structure does not match the supernodes");
  const std::uint64_t n = sym.n;

  std::uint64_t g = 0, gl = 0, SL = 0, SU = 0, ltot = 0;
  for (std::size_t s = 0; s < N; ++s) {
    const std::uint64_t w = sn[s].ncols;
    const std::uint64_t nl = structure.l_ptr[s + 1] - structure.l_ptr[s];
    const std::uint64_t nu = structure.u_ptr[s + 1] - structure.u_ptr[s];
    // Equals w * (nl + nu), both panels with the diagonal block in each. For w = 2, nl = 5, nu = 4
    // it adds 18 to g, of which 10 go to gl; SL grows by 3 and SU by 2.
    g = saturating_add(g, saturating_mul(w, 2 * w + (nl - w) + (nu - w)));
    gl = saturating_add(gl, saturating_mul(w, nl));
    SL += nl - w;
    SU += nu - w;
    ltot += nl;
  }
  const auto [lsz, usz] =
      lu_solve_layouts(sn, structure, supernodal::SolveSettings::of(settings), settings::all_cores());

  // An input program that already exists costs nothing more. Otherwise growth is what it adds to
  // the analysis and build is the need while it is made: n = 1000 and nnz = 5000 give 76016 and
  // 188000 bytes.
  const bool built = input_if_built() != nullptr;
  const std::uint64_t growth = built ? 0 : 16 * n + 12 * std::uint64_t(nnz) + 16;
  const std::uint64_t build = built ? 0 : 48 * n + 28 * std::uint64_t(nnz);

  // Computed once and kept, since the worker buffers, the largest scratch and the concurrent peak
  // all draw on these records.
  Vec<NodeScratch> records(N);
  for (std::size_t s = 0; s < N; ++s) records[s] = lu_node_scratch<T>(s, sym, *schedule, structure, ks, threads);
  Vec<std::pair<std::uint64_t, std::uint64_t>> pairs(N);
  std::uint64_t largest_entries = 0, maxb = 0;
  for (std::size_t s = 0; s < N; ++s) {
    pairs[s] = {records[s].worker_entries, records[s].worker_buffers};
    largest_entries = std::max<std::uint64_t>(largest_entries, records[s].worker_entries);
    maxb = std::max(maxb, records[s].bytes);
  }
  const std::uint64_t worker = saturating_mul(D, memory::worker_bytes(pairs, threads));
  // Caps the plane memory counted as kept per thread: 10000 entries of 16 bytes count in full as
  // 160000, while 20000 count as 262144 and not 320000. The factorization peak uses the uncapped
  // figure.
  const std::uint64_t top = std::min<std::uint64_t>(saturating_mul(D, largest_entries), 262144);
  const std::uint64_t pooled = memory::pooled_bytes(3, threads, maxb);
  const std::uint64_t cp = memory::concurrent_peak(sym, threads, [&](std::size_t s) { return records[s].bytes; });

  out.analysis_growth_bytes = growth;
  // The stability figure made beside the factorization: its rows, kept by
  // the factor, and while it runs the sums of every list slot, the weights
  // of the rows and columns, the entries each row's updaters give it and a
  // segment per entry of the update lists.
  const bool figure = settings.pivot_mode.watched();
  // Per row an 8-byte sum and a 4-byte count, the same sizes the solver's heap_bytes uses.
  const std::uint64_t figure_rows = figure ? 12 * n : 0;
  const std::uint64_t figure_work =
      figure ? saturating_add(8 * ltot + 28 * n, saturating_mul(16, schedule->updaters.size())) : 0;
  std::uint64_t fb = saturating_mul(E, g + n);
  // Two permutations and two scales of 8 bytes per row or column make 32 * n, and the supernode
  // parents add 8 bytes each.
  fb = saturating_add(fb, 32 * n + 8 * std::uint64_t(N) + figure_rows);
  fb = saturating_add(fb, saturating_add(lsz.plan_bytes, usz.plan_bytes));
  out.factor_bytes = fb;
  // Under a drop tolerance a panel storage whose finished slots dropped
  // rows or entries moves into an exact copy, the whole storage held until
  // it is done: the L and then the U storage. Otherwise it keeps its
  // capacity.
  const std::uint64_t compact = settings.drop_tol ? saturating_mul(E, std::max(gl, g - gl)) : 0;
  const std::uint64_t finish = saturating_add(
      fb, saturating_add(48 * std::uint64_t(N) + 4 * (SL + SU) + std::max(lsz.build_bytes, usz.build_bytes), compact));
  // What is held while the supernodes are eliminated, in contrast to finish, the moment when the
  // solve layouts are built. The peak takes the larger of the two.
  std::uint64_t numeric = saturating_mul(threads, 16 * n + 1048576);
  numeric = saturating_add(numeric, worker);
  numeric = saturating_add(numeric, 48 * n + 144 * std::uint64_t(N) + 4 * (SL + SU));
  numeric = saturating_add(numeric, saturating_mul(E, saturating_add(nnz, g)));
  numeric = saturating_add(numeric, saturating_mul(8, ltot));
  numeric = saturating_add(numeric, figure_work);
  numeric = saturating_add(numeric, saturating_add(cp, pooled));
  // The input program is built before the elimination starts, so its build need competes with the
  // later peak and is not added to it; its lasting growth is added, since it stays in place.
  out.factor_peak_bytes = saturating_add(std::max(saturating_add(std::max(finish, numeric), growth), build), 524288);
  // The forward and backward sweeps follow each other, so the larger work size is enough. The
  // total grows linearly with nrhs and is zero for none.
  out.solve_bytes =
      saturating_mul(saturating_mul(E, nrhs), saturating_add(std::max(lsz.work_scalars, usz.work_scalars), 2 * n));
  out.kept_bytes = saturating_add(saturating_mul(threads, top + 8 * n), pooled);
  return out;
}

template <Scalar T>
MemoryEstimate LuSymbolic::estimate_memory() const {
  // Cached per scalar type, so the lambda must not depend on anything a caller could vary.
  return memo().get<T>([&] {
    MemoryEstimate e;
    e.value_bytes = sizeof(T);
    // A mismatch leaves everything but value_bytes at its default; checking first also keeps
    // memory_plan from ending in its internal failure.
    if (analysis.inner && structure.nsuper() == analysis.inner->symbolic.supernodes.size()) {
      const auto& sn = analysis.inner->symbolic.supernodes;
      for (std::size_t s = 0; s < sn.size(); ++s) {
        const std::uint64_t w = sn[s].ncols;
        const std::uint64_t nl = structure.l_ptr[s + 1] - structure.l_ptr[s];
        const std::uint64_t nu = structure.u_ptr[s + 1] - structure.u_ptr[s];
        e.factor_nnz = saturating_add(e.factor_nnz, saturating_mul(nl + nu, w));
        // A coarse count from whole rectangles: w = 2, nl = 5, nu = 4 gives 40, where
        // lu_factor_flops, going pivot by pivot, gives 43.
        e.factor_flops = saturating_add(e.factor_flops, saturating_mul(saturating_mul(nl, w), nu));
      }
      SolverSettings all = SolverSettings::defaults();
      // The count 0 is left to resolved_threads to turn into a number. The estimate holds for
      // default settings and one right-hand side, not for the settings of a later factorization.
      all.threads = Threads::Count(0);
      const MemoryPlan plan = memory_plan<T>(all, 1);
      e.factor_bytes = plan.factor_bytes;
      e.transient_peak_bytes = plan.peak_bytes();
    }
    return e;
  });
}

#define TOVIK_LU_MEMORY(T)                                                                                          \
  template NodeScratch lu_node_scratch<T>(std::size_t, const symbolic::SymbolicFactorization&,                      \
                                          const supernodal::LlSchedule&, const LuStructure&, const KernelSettings&, \
                                          std::size_t);                                                             \
  template MemoryPlan LuSymbolic::memory_plan<T>(const SolverSettings&, std::size_t) const;                         \
  template MemoryEstimate LuSymbolic::estimate_memory<T>() const;
// Only the scalar types in this list get these templates, so a new type must be added there before
// other units can link them.
TOVIK_FOR_EACH_SCALAR(TOVIK_LU_MEMORY)
#undef TOVIK_LU_MEMORY

}  // namespace tovik::numeric::lu
