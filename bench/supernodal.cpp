// Cost of the supernodal factorization machinery apart from the arithmetic:
// building the left-looking schedule, building and running the input
// scatter program, laying out and filling
// the panel arena (first and reused storage), finishing every slot, the
// update plans of every supernode, the solve plan, and the forest traversal with empty
// node steps. CSV on standard output:
// matrix,n,nsuper,phase,threads,ms
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mtx.hpp"
#include "timing.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/forest.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/node.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "numeric/supernodal/solve.hpp"
#include "parallel/pool.hpp"

using namespace tovik;
using namespace tovik::numeric::supernodal;
using Clock = std::chrono::steady_clock;

namespace {

using bench::best_ms;

// Measures the phases on the lower triangle of one matrix and prints a row per phase and thread
// count. A failed analysis is reported on standard error and ends this matrix alone, so main goes
// on to the next one.
void run(const bench::Coo& coo) {
  // The lower triangle, as the LDL^T path analyses it.
  bench::Coo lower = coo;
  // The copy is taken for the remaining fields such as the name. Its three entry arrays are
  // emptied and refilled together, because entry e is the triple at position e of them.
  lower.rows.clear(), lower.cols.clear(), lower.re.clear();
  for (std::size_t e = 0; e < coo.rows.size(); ++e)
    if (coo.rows[e] >= coo.cols[e]) {
      lower.rows.push_back(coo.rows[e]), lower.cols.push_back(coo.cols[e]), lower.re.push_back(coo.re[e]);
    }
  bench::Csc c = bench::to_csc(lower);
  const std::size_t n = static_cast<std::size_t>(c.n);
  std::vector<std::size_t> cp(c.col_ptr.begin(), c.col_ptr.end()), ri(c.row_idx.begin(), c.row_idx.end());
  auto an = analyze_with(n, cp, ri, numeric::SolverSettings{});
  if (!an) {
    std::fprintf(stderr, "%s: %s\n", coo.name.c_str(), an.error().to_string().c_str());
    return;
  }
  const SymbolicInner& inner = *an->inner;
  const auto& sym = inner.symbolic;
  const auto& sched = inner.schedule();
  const std::size_t ns = sym.supernodes.size();
  // The flush puts a finished row out at once, so a long run shows its progress and keeps its rows
  // if a later phase stops it.
  auto row = [&](const char* phase, std::size_t threads, double ms) {
    std::printf("%s,%zu,%zu,%s,%zu,%.3f\n", coo.name.c_str(), n, ns, phase, threads, ms);
    std::fflush(stdout);
  };

  row("schedule_build", 1, best_ms(20, [&] { (void)LlSchedule::build(sym); }));
  // As the first factorization builds it: over the pool, the pattern trusted.
  for (std::size_t threads : {std::size_t(1), std::size_t(2), std::size_t(4), std::size_t(8)}) {
    // The pool is made outside the timed lambda, so its start-up is not measured. If it cannot be
    // created, this thread count gets no row.
    auto pool = parallel::Pool::create(threads);
    if (!pool) continue;
    row("schedule_build_trusted", threads, (*pool)->execute([&] {
      return best_ms(20, [&] { (void)LlSchedule::build(sym, LlSchedule::PatternSource::Analysis); });
    }));
  }
  row("input_program_build", 1, best_ms(20, [&] { (void)InputProgram::symmetric(cp, ri, sym.iperm); }));
  for (std::size_t threads : {std::size_t(2), std::size_t(4), std::size_t(8)}) {
    auto pool = parallel::Pool::create(threads);
    if (!pool) continue;
    row("input_program_build", threads, (*pool)->execute([&] {
      return best_ms(20, [&] { (void)InputProgram::symmetric(cp, ri, sym.iperm); });
    }));
  }
  const InputProgram& prog = **symmetric_program(inner, cp, ri);
  Vec<double> a(c.re.begin(), c.re.end());
  row("input_values", 1, best_ms(5, [&] { (void)prog.values<double>(cp, ri, a); }));
  // The callback returns a constant pair, so this row adds the cost of applying scale factors, not
  // of computing them.
  row("input_values_scaled", 1,
      best_ms(5, [&] { (void)prog.values<double>(cp, ri, a, [](std::size_t, std::size_t) { return std::pair(0.5, 1.0); }); }));

  auto shapes = slot_shapes(sym.supernodes, sched.structure_ptr);
  // Each run starts from empty storage, which keeps the allocation in the time.
  row("arena_first", 1, best_ms(5, [&] { (void)PanelArena<double>::new_in({}, shapes, false); }));

  // Finish every slot of a filled arena, then compact it into a factor.
  std::mt19937 rng(1);
  PanelStorage<double> storage;
  double finish_ms = 1e300, reuse_ms = 1e300;
  // Storage goes round in a circle: the arena takes it over, finish turns the arena into a factor,
  // and the factor's arrays return to storage for the next round. Round 0 has nothing to reuse, so
  // it passes false for rep > 0.
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = Clock::now();
    auto arena = PanelArena<double>::new_in(std::move(storage), shapes, rep > 0);
    reuse_ms = std::min(reuse_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    for (std::size_t s = 0; s < ns; ++s) {
      for (auto& v : arena.slot_values_mut(s)) v = 1.0 + (rng() % 7);
      // The list starts with the supernode's own ncols rows, and the slot holds only those below.
      // With 5 rows and ncols = 2, the last 3 are copied.
      auto rows = sched.rows(s).subspan(sym.supernodes[s].ncols);
      auto dst = arena.slot_rows_mut(s);
      std::copy(rows.rbegin(), rows.rend(), dst.begin());  // reversed: every slot sorts
    }
    // Holds what finish_slot returns until finish takes it through its callback, so the loop has
    // to set every slot before that call.
    SharedSlots<SlotCounts> counts(ns);
    t0 = Clock::now();
    for (std::size_t s = 0; s < ns; ++s)
      counts.set(s, arena.finish_slot(s, sym.supernodes[s].ncols, std::nullopt, std::nullopt));
    auto [factor, zeros] =
        PanelArena<double>::finish(std::move(arena), n, std::span<const symbolic::Supernode>(sym.supernodes),
                                   [&](std::size_t s) { return counts.take(s); });
    finish_ms = std::min(finish_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The solve plan needs a finished factor, which first exists here. One round is enough, as the
    // structure stays the same in the later ones.
    if (rep == 0) {
      // std::vector<bool> packs its bits and cannot be viewed as a span of bool, hence the plain
      // array.
      std::unique_ptr<bool[]> selected(new bool[ns == 0 ? 1 : ns]);
      for (std::size_t s = 0; s < ns; ++s) selected[s] = sym.supernodes[s].ncols != 0;
      const auto parents = symbolic::supernode_parents(sym.supernodes, std::span<const bool>(selected.get(), ns));
      double plan_ms = 1e300;
      for (int r = 0; r < 200; ++r) {
        // from_panels consumes its argument while factor is still needed below, so each run gets a
        // copy, made before the clock starts.
        PanelFactor<double> copy = factor;
        auto t1 = Clock::now();
        (void)SolvePlan<double>::from_panels(std::move(copy), parents, true, SolveSettings{});
        plan_ms = std::min(plan_ms, std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      }
      row("solve_plan_build", 1, plan_ms);
    }
    storage.values = std::move(factor.values);
    storage.rows = std::move(factor.rows);
  }
  row("arena_reused", 1, reuse_ms);
  row("finish_slots_and_compact", 1, finish_ms);

  numeric::KernelSettings k;
  row("cmod_plans", 1, best_ms(5, [&] {
        for (std::size_t s = 0; s < ns; ++s) CmodPlan plan(sym, s, sched.updaters_of(s), sched, k);
      }));

  for (std::size_t threads : {std::size_t(1), std::size_t(4)}) {
    auto pool = parallel::Pool::create(threads);
    if (!pool) continue;
    double ms = (*pool)->execute([&] {
      return best_ms(5, [&] {
        // The reference counts are rebuilt for each traversal and are part of the measured time.
        auto [refs, offsets] = emit_refcount_offsets(sym, sched);
        (void)ll_forest(
            sym, sched, refs, [](std::size_t) -> Result<void> { return {}; }, [](std::size_t) {});
      });
    });
    row("forest_empty_steps", threads, ms);
  }
}

}  // namespace

// Without arguments two grids are run, of 300^2 = 90000 and 40^3 = 64000 unknowns; otherwise each
// argument is the path of a matrix file.
int main(int argc, char** argv) {
  std::printf("matrix,n,nsuper,phase,threads,ms\n");
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) run(bench::read_mtx(argv[i]));
    return 0;
  }
  run(bench::grid_laplacian(2, 300));
  run(bench::grid_laplacian(3, 40));
}
