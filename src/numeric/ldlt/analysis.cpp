#include "numeric/ldlt/solver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "logging.hpp"
#include "numeric/ldlt/node.hpp"
#include "numeric/pivot_error.hpp"
#include "numeric/thread_policy.hpp"
#include "scaling/hopcroft_karp.hpp"
#include "scaling/infnorm.hpp"
#include "scaling/one_pass.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::ldlt {
namespace {

namespace policy = ::tovik::numeric::settings;
using memory::saturating_add;
using memory::saturating_mul;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sum of saturating products.
// The terms of the memory model, in bytes beside the value arrays (of s bytes
// a value) the formulas count.
//
// A column of the finished factor: the 2x2 flag byte, the permutation entry
// and the double-precision scale factor (beside the two values of D).
constexpr std::uint64_t kFactorBytesPerColumn = 1 + 8 + 8;
// A column while the factorization emits it: the column offset, the inverse
// and position entries and the 2x2 flag byte (beside the two values of D).
constexpr std::uint64_t kEmitBytesPerColumn = 8 + 8 + 8 + 1;
// The bookkeeping of one supernode while a factorization runs.
constexpr std::uint64_t kFactorBytesPerSupernode = 176;
// A worker's fixed allowance while a factorization runs, beside its
// column-indexed map of 8 bytes a column.
constexpr std::uint64_t kWorkerFixedBytes = std::uint64_t(1) << 20;
// Added to the peak of every factorization: allocator slack.
constexpr std::uint64_t kPeakSlackBytes = std::uint64_t(1) << 19;

struct Acc {
  std::uint64_t v = 0;
  Acc& add(std::uint64_t a, std::uint64_t b = 1) {
    v = saturating_add(v, saturating_mul(a, b));
    return *this;
  }
};

template <Scalar T>
std::uint64_t factor_stage_bytes(const supernodal::PanelFactor<T>& f) {
  return saturating_add(saturating_mul(4, f.rows.size()), saturating_mul(sizeof(T), f.values.size()));
}

template <Scalar T>
std::uint64_t plan_stage_bytes(const supernodal::SolvePlan<T>& p) {
  return saturating_add(saturating_mul(4, p.rows.size()), saturating_mul(sizeof(T), p.values.size()));
}

// The thread count a plan is made for: the policy's resolved count, all
// cores standing in for an automatic policy without a cap so the products
// stay meaningful.
std::size_t plan_threads(const SolverSettings& settings) {
  const std::size_t t = policy::resolved_threads(settings);
  return t == Threads::NO_CAP ? policy::all_cores() : t;
}

}  // namespace

template <Scalar T>
Vec<double> one_pass_scaling(const CscMatrix<T>& a) {
  return scaling::one_pass_symmetric<T>(a.n, a.col_ptr, a.row_idx, a.values);
}

namespace {

// The largest |a_ij| s_i s_j (|a_ij| without a scale; the larger factor
// first, so a huge factor does not leave a tiny entry to underflow first).
template <Scalar T>
double largest_scaled(const CscMatrix<T>& a, const std::optional<Vec<double>>& scale) {
  double big = 0.0;
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      double m = modulus(a.values[k]);
      if (scale) {
        const double si = (*scale)[a.row_idx[k]], sj = (*scale)[j];
        m = m * std::max(si, sj) * std::min(si, sj);
      }
      if (m > big) big = m;  // NaN never wins
    }
  return big;
}

}  // namespace

namespace {

// The analysis of a lower triangle; `symmetric` and `valid_lower` (the
// input passed CscMatrix::validate) as in supernodal::analyze_with.
Result<LdltSymbolic> analyze_valid(std::size_t n, std::span<const std::size_t> col_ptr,
                                   std::span<const std::size_t> row_idx, const CscPattern* symmetric,
                                   const SolverSettings& settings, bool valid_lower) {
  // The schedule and the panel rows are 32-bit.
  if (n > 0xFFFFFFFFull) return fail(TovikError::invalid_input("left-looking schedule requires n < 2^32"));
  const auto start = Clock::now();
  auto analysis = supernodal::analyze_with(n, col_ptr, row_idx, settings, symmetric, valid_lower);
  if (!analysis) return fail(std::move(analysis.error()));
  LdltSymbolic out;
  out.analysis = std::move(*analysis);
  out.nnz = row_idx.size();
  out.analyze_ms = ms_since(start);
  out.requested_ordering = settings.order.ordering;
  if (logging::enabled(LogLevel::Info)) {
    const Decisions d = out.analysis.decisions(out.requested_ordering);
    const std::string suffix =
        d.ordering_used != d.ordering_requested ? fmt::format(" (requested {})", d.ordering_requested) : std::string();
    logging::info(fmt::format(
        "ldlt analyze: n={} nnz(A)={} ordering={}{} supernodes={} max_front={} levels={} {:.1f} ms", n, out.nnz,
        d.ordering_used, suffix, d.n_supernodes, d.max_front, d.tree_levels, out.analyze_ms));
  }
  memory::collect();
  return out;
}

}  // namespace

template <Scalar T>
Result<LdltSymbolic> LdltSymbolic::analyze(const CscMatrix<T>& matrix, const SolverSettings& settings) {
  if (auto ok = matrix.validate(); !ok) return fail(std::move(ok.error()));
  // Singular whatever its values: refused here rather than at a pivot. (The
  // automatic path checks the whole pattern before its own analysis.)
  if (std::optional<TovikError> singular =
          scaling::structural_check_symmetric(matrix.n, matrix.col_ptr, matrix.row_idx))
    return fail(std::move(*singular));
  return analyze_valid(matrix.n, matrix.col_ptr, matrix.row_idx, nullptr, settings, true);
}

Result<LdltSymbolic> LdltSymbolic::analyze_pattern(std::size_t n, std::span<const std::size_t> col_ptr,
                                                   std::span<const std::size_t> row_idx, const CscPattern* symmetric,
                                                   const SolverSettings& settings) {
  return analyze_valid(n, col_ptr, row_idx, symmetric, settings, false);
}

template <Scalar T>
Result<LdltNumericOutcome<T>> LdltSymbolic::numeric(const CscMatrix<T>& matrix, const SolverSettings& settings,
                                                    std::optional<supernodal::PanelStorage<T>> reuse,
                                                    BkPools<T>& pools, bool known_valid) const {
  if (!known_valid)
    if (auto ok = matrix.validate(); !ok) return fail(std::move(ok.error()));
  // The estimate builds the left-looking schedule on a first factorization.
  // Unless the thread decision reads it, it is made after the factorization,
  // which builds the schedule beside its input program instead.
  std::optional<MemoryEstimate> early;
  const bool program_built = analysis.inner && analysis.inner->input.get() != nullptr;
  const std::size_t count = policy::resolve(settings.threads, [&](std::size_t cap) {
    return supernodal::auto_threads(
        analysis,
        [&] {
          early = estimate_memory<T>();
          return *early;
        },
        cap);
  });
  SolverSettings pinned = settings.pinned(count);
  std::vector<std::string> warnings = pinned.ignored_on(false);
  for (const std::string& w : warnings) logging::warn(fmt::format("ldlt settings: {}", w));

  auto clock = Clock::now();
  std::optional<Vec<double>> scale;
  switch (pinned.scaling.kind()) {
    case ScalingStrategy::Kind::OnePassInfNorm:
      scale = one_pass_scaling(matrix);
      break;
    case ScalingStrategy::Kind::Identity:
      break;
    default: {
      CscMatrix<double> mags;
      mags.col_ptr = matrix.col_ptr;
      mags.row_idx = matrix.row_idx;
      mags.n = matrix.n;
      mags.values.resize(matrix.values.size());
      for (std::size_t k = 0; k < matrix.values.size(); ++k) mags.values[k] = modulus(matrix.values[k]);
      auto s = scaling::compute_scaling(mags, pinned.scaling);
      if (!s) return fail(std::move(s.error()));
      scale = std::move(*s);
    }
  }
  // A matrix whose entries are all tiny is moved into the normal range by a
  // power of two on both sides (exact, and undone by the solves as the
  // scaling is); the one-pass factors put its largest entry at 1 already.
  if (pinned.scaling.kind() != ScalingStrategy::Kind::OnePassInfNorm)
    if (const int e = scaling::range_exponent<T>(largest_scaled(matrix, scale)); e != 0) {
      const double f = std::ldexp(1.0, e / 2);
      if (!scale) scale = Vec<double>(matrix.n, 1.0);
      for (double& x : *scale) x *= f;
    }
  const double scale_ms = ms_since(clock);
  clock = Clock::now();
  std::optional<std::span<const double>> scale_view;
  if (scale) scale_view = std::span<const double>(*scale);
  auto num = factor_numeric_validated<T>(analysis, matrix, scale_view, pinned, std::move(reuse), pools);
  if (!num)
    return fail(name_non_finite_entry<T>(std::move(num.error()), matrix.col_ptr, matrix.row_idx, matrix.values));
  if (!scale) scale = Vec<double>(matrix.n, 1.0);
  const std::size_t held = num->panels.nnz();
  const std::size_t factor_nnz = held >= num->stored_zeros ? held - num->stored_zeros : 0;
  const double factor_ms = ms_since(clock);
  // As it would have been made before: the program's growth counts when this
  // factorization built it.
  const MemoryEstimate est = early ? *early : estimate_memory<T>(program_built);

  LdltNumericOutcome<T> out;
  Diagnostics& diag = out.diagnostics;
  diag.estimate = est;
  std::uint64_t two = 0;
  for (std::uint8_t f : num->pivots.is_2x2) two += f != 0;
  diag.two_by_two = two;
  const auto& in = num->pivots.inertia;
  diag.inertia = tovik::Inertia{in.positive, in.negative, in.zero};
  diag.perturbed = num->pivots.n_perturbed;
  diag.dropped = num->pivots.n_dropped;
  diag.decisions = analysis.decisions(requested_ordering);
  diag.decisions.scaling = pinned.scaling.to_string();
  diag.decisions.method = "LeftLooking";
  diag.warnings = std::move(warnings);
  if (num->pivots.checked) {
    const double limit = settings::static_pivoting(!std::is_same_v<RealOf<T>, double>).growth_limit;
    const bool d_grown = !(num->pivots.d_growth <= limit);
    diag.warnings.push_back(
        checked_warning(num->pivots.n_perturbed, num->pivots.n_grown, d_grown ? "D" : "", num->pivots.d_growth));
  }
  diag.threads = count;
  diag.n = matrix.n;
  diag.nnz = nnz;
  diag.factor_nnz = factor_nnz;
  diag.push("analyze", analyze_ms, 0, 0);
  diag.push("scale", scale_ms, 0, 0);
  diag.push("factor", factor_ms, est.factor_flops, factor_stage_bytes(num->panels));
  if (logging::enabled(LogLevel::Info)) logging::info(fmt::format("ldlt factor: {}", diag.summary()));

  out.factor = std::move(num->panels);
  out.pivots = std::move(num->pivots);
  out.figure = std::move(num->figure);
  out.scale = std::move(*scale);
  out.settings = std::move(pinned);
  return out;
}

template <Scalar T>
Result<LdltSolver<T>> LdltSymbolic::factor(const CscMatrix<T>& matrix, const SolverSettings& settings) const {
  auto out = [&] {
    BkPools<T> scratch;  // the first factorization's scratch is not handed on
    return numeric<T>(matrix, settings, std::nullopt, scratch);
  }();
  if (!out) return fail(std::move(out.error()));
  return solver_of<T>(std::move(*out));
}

template <Scalar T>
Result<std::optional<LdltSolver<T>>> LdltSymbolic::factor_unperturbed(const CscMatrix<T>& matrix,
                                                                      const SolverSettings& settings,
                                                                      bool known_valid) const {
  std::atomic<bool> gave_up{false};
  auto out = [&] {
    BkPools<T> scratch;
    scratch.give_up_on_perturbation = &gave_up;
    return numeric<T>(matrix, settings, std::nullopt, scratch, known_valid);
  }();
  if (gave_up.load()) {
    memory::collect();
    return std::optional<LdltSolver<T>>();
  }
  if (!out) return fail(std::move(out.error()));
  // Perturbed pivots in nodes already under way when the first one was seen.
  if (out->pivots.n_perturbed != 0) return std::optional<LdltSolver<T>>();
  return solver_of<T>(std::move(*out));
}

template <Scalar T>
LdltSolver<T> LdltSymbolic::solver_of(LdltNumericOutcome<T> out) {
  const auto start = Clock::now();
  LdltSolver<T> h;
  h.plan_ = supernodal::SolvePlan<T>::from_panels(std::move(out.factor), out.pivots.parents, true,
                                                  supernodal::SolveSettings::of(out.settings));
  out.diagnostics.push("solve-layout", ms_since(start), 0, plan_stage_bytes(h.plan_));
  h.pivots_ = std::move(out.pivots);
  h.figure_rows_ = std::move(out.figure);
  h.scale_ = std::move(out.scale);
  h.drops_ = h.pivots_.n_dropped > 0;
  h.watch_first_solves(out.settings.pivot_mode.watched(h.pivots_.n_perturbed));
  h.set_factored(std::move(out.diagnostics), out.settings.threads);
  memory::collect();
  return h;
}

template <Scalar T>
Result<void> LdltSymbolic::refactor(const CscMatrix<T>& matrix, const SolverSettings& settings,
                                    LdltSolver<T>& solver) const {
  solver.set_unready();
  supernodal::PanelStorage<T> reuse{std::exchange(solver.plan_.values, BulkVec<T>()),
                                    std::exchange(solver.plan_.spare_rows, Vec<std::uint32_t>())};
  // The figure's rows are made again in their old buffers.
  if (solver.figure_rows_.made)
    solver.pools_.figure.rows = std::exchange(solver.figure_rows_, refine::stability::Rows{});
  auto out = numeric<T>(matrix, settings, std::move(reuse), solver.pools_);
  if (!out) return fail(std::move(out.error()));
  const auto start = Clock::now();
  solver.plan_.refill(std::move(out->factor), out->pivots.parents, true, supernodal::SolveSettings::of(out->settings));
  out->diagnostics.push("solve-layout", ms_since(start), 0, plan_stage_bytes(solver.plan_));
  solver.pivots_ = std::move(out->pivots);
  solver.figure_rows_ = std::move(out->figure);
  solver.scale_ = std::move(out->scale);
  solver.drops_ = solver.pivots_.n_dropped > 0;
  solver.watch_first_solves(out->settings.pivot_mode.watched(solver.pivots_.n_perturbed));
  solver.set_factored(std::move(out->diagnostics), out->settings.threads);
  memory::collect();
  return {};
}

template <Scalar T>
MemoryPlan LdltSymbolic::memory_plan(const SolverSettings& settings, std::size_t nrhs,
                                     std::optional<bool> program_built) const {
  const std::uint64_t threads = plan_threads(settings);
  MemoryPlan plan;
  plan.threads = threads;
  plan.nrhs = nrhs;
  if (!analysis.inner) return plan;
  const supernodal::LlSchedule* schedule = analysis.ll_schedule();
  if (schedule == nullptr) return plan;
  // A program built since, taken as not built, is left out of the analysis's
  // bytes as well: the plan is then the one made before it was built.
  const auto* program = analysis.inner->input.get();
  const bool built = program_built.value_or(program != nullptr);
  plan.analysis_bytes = analysis.heap_bytes() - (!built && program != nullptr ? program->heap_bytes : 0);
  const symbolic::SymbolicFactorization& sym = analysis.inner->symbolic;
  const KernelSettings ks = settings.kernel().kernels;
  const std::uint64_t b = sizeof(T), p2 = 2 * sizeof(RealOf<T>);
  const std::uint64_t n = analysis.n, S = sym.supernodes.size(), nnz_a = nnz;

  Acc E, R, F2;
  Vec<std::size_t> widths, below;
  auto selected = std::make_unique<bool[]>(S == 0 ? 1 : S);
  for (std::size_t s = 0; s < S; ++s) {
    const std::uint64_t w = sym.supernodes[s].ncols, h = schedule->rows(s).size();
    E.add(w, h);
    R.add(h - w);
    F2.add(2 * b + 1, w).add(8, h);
    selected[s] = w != 0;
    if (w != 0) {
      widths.push_back(w);
      below.push_back(h - w);
    }
  }
  // The solve layout over the supernodes of nonzero width: its structure,
  // the temporaries of its construction and the workspace per right-hand side.
  const Vec<std::size_t> parents =
      symbolic::supernode_parents(sym.supernodes, std::span<const bool>(selected.get(), S));
  const supernodal::LayoutSize layout =
      supernodal::layout_size(parents, widths, below, supernodal::SolveSettings::of(settings), policy::all_cores());
  const std::uint64_t L0 = layout.plan_bytes, L1 = layout.build_bytes, L2 = layout.work_scalars;

  const std::uint64_t G = built ? 0 : Acc{}.add(16, n).add(12, nnz_a).add(16).v;
  const std::uint64_t GP = built ? 0 : Acc{}.add(32, n).add(28, nnz_a).v;
  plan.analysis_growth_bytes = G;
  // The stability figure made beside the factorization: its rows, kept by
  // the factor, and while it runs the sums of every list slot, the weights
  // of the rows, the entries each row's updaters give it and a segment per
  // entry of the update lists.
  const bool figure = settings.pivot_mode.watched();
  const std::uint64_t figure_rows = figure ? 12 * n : 0;
  const std::uint64_t figure_work = figure ? Acc{}.add(8, R.v).add(28, n).add(16, schedule->updaters.size()).v : 0;
  const std::uint64_t F = Acc{}.add(2 * b + kFactorBytesPerColumn, n).add(8, S).add(b, E.v).add(L0).add(figure_rows).v;
  plan.factor_bytes = F;

  Vec<NodeScratch> nodes(S);
  Vec<std::pair<std::uint64_t, std::uint64_t>> pairs(S);
  std::uint64_t pmax = 0, bmax = 0;
  for (std::size_t s = 0; s < S; ++s) {
    nodes[s] = ll_node_scratch<T>(s, sym, *schedule, ks, threads);
    pairs[s] = {nodes[s].planes, nodes[s].holders};
    pmax = std::max<std::uint64_t>(pmax, nodes[s].planes);
    bmax = std::max(bmax, nodes[s].bytes);
  }
  const std::uint64_t W = worker_bytes(pairs, threads);
  const std::uint64_t pooled = memory::pooled_bytes(4, threads, bmax);
  plan.kept_bytes = saturating_add(
      saturating_mul(threads,
                     saturating_add(std::min<std::uint64_t>(saturating_mul(p2, pmax), supernodal::kPoolLimitBytes),
                                    saturating_mul(4, n))),
      pooled);
  const std::uint64_t C = memory::concurrent_peak(sym, threads, [&](std::size_t v) { return nodes[v].bytes; });
  const std::uint64_t Q = Acc{}
                              .add(F2.v)
                              .add(saturating_add(saturating_mul(8, n), kWorkerFixedBytes), threads)
                              .add(p2, W)
                              .add(kFactorBytesPerSupernode, S)
                              .add(2 * b + kEmitBytesPerColumn, n)
                              .add(b, nnz_a)
                              .add(b, E.v)
                              .add(4, R.v)
                              .add(C)
                              .add(pooled)
                              .add(figure_work)
                              .v;
  // Finishing: under a drop tolerance a panel storage whose slots dropped
  // rows or entries moves into an exact copy, the whole storage held until
  // it is done; otherwise it keeps its capacity.
  const std::uint64_t A = Acc{}.add(F).add(4, R.v).add(24, S).add(L1).add(settings.drop_tol ? b : 0, E.v).v;
  plan.factor_peak_bytes = saturating_add(std::max(saturating_add(std::max(A, Q), G), GP), kPeakSlackBytes);
  plan.solve_bytes = saturating_mul(saturating_mul(b, nrhs), saturating_add(saturating_mul(2, n), L2));
  return plan;
}

template <Scalar T>
MemoryEstimate LdltSymbolic::estimate_memory(std::optional<bool> program_built) const {
  return memo->get<T>([&] {
    MemoryEstimate est;
    est.value_bytes = sizeof(T);
    const supernodal::LlSchedule* schedule = analysis.inner ? analysis.ll_schedule() : nullptr;
    if (schedule != nullptr) {
      const symbolic::SymbolicFactorization& sym = analysis.inner->symbolic;
      const std::size_t S = sym.supernodes.size();
      SolverSettings defaults = SolverSettings::defaults();
      defaults.threads = Threads::Count(0);
      const MemoryPlan plan = memory_plan<T>(defaults, 1, program_built);
      Acc E, flops;
      Vec<std::uint64_t> chain(S, 0);
      std::uint64_t critical = 0;
      for (std::size_t s = 0; s < S; ++s) {
        const std::uint64_t w = sym.supernodes[s].ncols, h = schedule->rows(s).size();
        E.add(w, h);
        const std::uint64_t cost = saturating_mul(w, saturating_mul(h, h));
        flops.add(cost);
        std::uint64_t below = 0;
        for (std::size_t c : sym.supernodes[s].children) below = std::max(below, chain[c]);
        chain[s] = saturating_add(cost, below);
        critical = std::max(critical, chain[s]);
      }
      est.factor_nnz = E.v;
      est.factor_bytes = plan.factor_bytes;
      est.transient_peak_bytes = plan.peak_bytes();
      est.factor_flops = flops.v;
      est.critical_path_flops = critical;
      std::uint64_t widest = 0;
      for (const auto& level : analysis.inner->levels) widest = std::max<std::uint64_t>(widest, level.size());
      est.max_level_width = analysis.inner->levels.empty() ? 1 : widest;
    }
    return est;
  });
}

Vec<std::pair<std::size_t, std::size_t>> LdltSymbolic::front_dims() const {
  Vec<std::pair<std::size_t, std::size_t>> out;
  if (!analysis.inner) return out;
  for (const auto& sn : analysis.inner->symbolic.supernodes) out.emplace_back(sn.ncols, sn.nrows);
  return out;
}

Vec<std::size_t> LdltSymbolic::level_widths() const {
  Vec<std::size_t> out;
  if (!analysis.inner) return out;
  for (const auto& level : analysis.inner->levels) out.push_back(level.size());
  return out;
}

std::size_t LdltSymbolic::n_levels() const { return analysis.inner ? analysis.inner->levels.size() : 0; }

#define TOVIK_LDLT_SOLVER_INST(T)                                                                                    \
  template Vec<double> one_pass_scaling<T>(const CscMatrix<T>&);                                                     \
  template Result<LdltSymbolic> LdltSymbolic::analyze<T>(const CscMatrix<T>&, const SolverSettings&);                \
  template Result<LdltNumericOutcome<T>> LdltSymbolic::numeric<T>(const CscMatrix<T>&, const SolverSettings&,       \
                                                                  std::optional<supernodal::PanelStorage<T>>,        \
                                                                  BkPools<T>&, bool) const;                          \
  template Result<LdltSolver<T>> LdltSymbolic::factor<T>(const CscMatrix<T>&, const SolverSettings&) const;          \
  template Result<std::optional<LdltSolver<T>>> LdltSymbolic::factor_unperturbed<T>(                                 \
      const CscMatrix<T>&, const SolverSettings&, bool) const;                                                       \
  template Result<void> LdltSymbolic::refactor<T>(const CscMatrix<T>&, const SolverSettings&, LdltSolver<T>&) const; \
  template MemoryPlan LdltSymbolic::memory_plan<T>(const SolverSettings&, std::size_t, std::optional<bool>) const;   \
  template MemoryEstimate LdltSymbolic::estimate_memory<T>(std::optional<bool>) const;
TOVIK_FOR_EACH_SCALAR(TOVIK_LDLT_SOLVER_INST)

}  // namespace tovik::numeric::ldlt
