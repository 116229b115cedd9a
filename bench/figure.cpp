// What a factor's stability figure costs per factorization. The supernodal
// paths make it beside the factorization: a refactorization that makes it
// (the default pivot mode) against one that does not (a preconditioner with
// a zero floor, which lifts nothing on these matrices and runs the same
// arithmetic), interleaved round by round, the figure then finished from its
// rows, and beside them the pass over the finished factor that the figure
// took before (still what the transposed direction takes). KLU on a Matrix
// Market file: its figure against a refactorization, one solve and the
// stability probe (one solve of a known x, the row scales and the normwise
// measure). Grids: 5-point 2-D (--edge K) or 7-point 3-D (--cube K).
//
//   bench_figure [--mtx FILE] [--edge K | --cube K] [--reps R] [--threads T]
//                [--only-beside | --only-bare] [--route lu | --route ldlt]
//
// --only-beside: R refactorizations with the figure beside them and nothing
// else, for a profiler (--only-bare: without it, the profiles' difference);
// --route: one of the supernodal routes alone.
//
// CSV (supernodal): matrix,route,threads,factor_ms,bare_ms,beside_pct,rows_ms,
//   pass_ms,pass_pct,solve_ms, the medians of R interleaved rounds; beside_pct =
//   100 (factor - bare) / bare, pass_pct = 100 pass / bare; solve_ms one solve
//   of one right-hand side (the figure's cost in solves: (factor - bare) /
//   solve).
// CSV (KLU): matrix,route,threads,factor_ms,figure_ms,solve_ms,probe_ms

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mtx.hpp"
#include "numeric/klu/solver.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/refine/refine.hpp"
#include "numeric/refine/stability.hpp"
#include "numeric/thread_policy.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

using namespace tovik;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double once_ms(F&& f) {
  const auto s = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - s).count();
}

template <class F>
double time_ms(std::size_t reps, F&& f) {
  std::vector<double> t;
  for (std::size_t r = 0; r < reps; ++r) t.push_back(once_ms(f));
  return median(t);
}

// The grid Laplacian of k^dims points, its diagonal a little above the
// neighbours' sum.
sparse::GeneralCsc<double> grid(std::size_t k, int dims) {
  sparse::GeneralCsc<double> a;
  const std::size_t k2 = dims == 3 ? k * k : k;
  a.n = k2 * k;
  a.col_ptr.push_back(0);
  for (std::size_t c = 0; c < a.n; ++c) {
    const std::size_t x = c % k, y = (c / k) % k, z = c / (k * k);
    auto put = [&](std::size_t r, double v) {
      a.row_idx.push_back(r);
      a.values.push_back(v);
    };
    if (dims == 3 && z > 0) put(c - k * k, -1.0);
    if (y > 0) put(c - k, -1.0);
    if (x > 0) put(c - 1, -1.0);
    put(c, dims == 3 ? 6.1 : 4.1);
    if (x + 1 < k) put(c + 1, -1.0);
    if (y + 1 < k) put(c + k, -1.0);
    if (dims == 3 && z + 1 < k) put(c + k * k, -1.0);
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

sparse::CscMatrix<double> lower_of(const sparse::GeneralCsc<double>& a) {
  sparse::CscMatrix<double> l;
  l.n = a.n;
  l.col_ptr.push_back(0);
  for (std::size_t j = 0; j < a.n; ++j) {
    for (std::size_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q)
      if (a.row_idx[q] >= j) {
        l.row_idx.push_back(a.row_idx[q]);
        l.values.push_back(a.values[q]);
      }
    l.col_ptr.push_back(l.row_idx.size());
  }
  return l;
}

// Refactorizations with the figure beside them and without, interleaved;
// the figure finished from its rows and the pass over the factor.
template <class Sym, class A, class H, class Pass>
void supernodal(const std::string& name, const char* route, std::size_t threads, const Sym& sym, const A& a, H& h,
                std::size_t reps, int only, Pass&& pass) {
  numeric::SolverSettings beside, bare;
  beside.threads = bare.threads = Threads::Count(threads);
  bare.pivot_mode = PivotMode::Preconditioner(0.0);
  if (only != 0) {
    for (std::size_t r = 0; r < reps; ++r) (void)sym.refactor(a, only == 1 ? beside : bare, h);
    return;
  }
  std::vector<double> with, without;
  auto one = [&](const numeric::SolverSettings& st) { return once_ms([&] { (void)sym.refactor(a, st, h); }); };
  // Round 0 warms up; the order alternates.
  for (std::size_t r = 0; r <= reps; ++r) {
    double t1 = 0, t0 = 0;
    if (r % 2 == 0) {
      t1 = one(beside);
      t0 = one(bare);
    } else {
      t0 = one(bare);
      t1 = one(beside);
    }
    if (r == 0) continue;
    with.push_back(t1);
    without.push_back(t0);
  }
  (void)sym.refactor(a, beside, h);
  if (!h.figure_rows().made) std::fprintf(stderr, "%s %s: no figure made beside\n", name.c_str(), route);
  const double rows = time_ms(reps, [&] { (void)h.stability_figure(false); });
  const double pass_ms = time_ms(reps, [&] { (void)pass(h); });
  const std::vector<double> rhs(a.n, 1.0);
  const double solve = time_ms(reps, [&] { (void)h.solve_raw(std::span<const double>(rhs), 1, false); });
  const double f = median(with), b = median(without);
  std::printf("%s,%s,%zu,%.3f,%.3f,%.2f,%.3f,%.3f,%.2f,%.3f\n", name.c_str(), route, threads, f, b, 100.0 * (f - b) / b,
              rows, pass_ms, 100.0 * pass_ms / b, solve);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mtx;
  std::size_t edge = 300, reps = 20, threads = 1;
  int dims = 2;
  int only = 0;
  std::string route;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mtx") && i + 1 < argc) {
      mtx = argv[++i];
    } else if (!std::strcmp(argv[i], "--edge") && i + 1 < argc) {
      edge = std::strtoull(argv[++i], nullptr, 10);
      dims = 2;
    } else if (!std::strcmp(argv[i], "--cube") && i + 1 < argc) {
      edge = std::strtoull(argv[++i], nullptr, 10);
      dims = 3;
    } else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
      reps = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      threads = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--only-beside")) {
      only = 1;
    } else if (!std::strcmp(argv[i], "--only-bare")) {
      only = 2;
    } else if (!std::strcmp(argv[i], "--route") && i + 1 < argc) {
      route = argv[++i];
    }
  }
  reps = std::max<std::size_t>(reps, 2);
  numeric::SolverSettings s;
  s.threads = Threads::Count(threads);
  if (!mtx.empty()) {
    std::printf("matrix,route,threads,factor_ms,figure_ms,solve_ms,probe_ms\n");
    const bench::Csc c = bench::to_csc(bench::read_mtx(mtx));
    sparse::GeneralCsc<double> a;
    a.n = static_cast<std::size_t>(c.n);
    a.col_ptr.assign(c.col_ptr.begin(), c.col_ptr.end());
    a.row_idx.assign(c.row_idx.begin(), c.row_idx.end());
    a.values.assign(c.re.begin(), c.re.end());
    numeric::KluSettings ks;
    auto sym = numeric::klu::KluSymbolic::analyze(a, ks);
    auto h = sym->factor(a, ks);
    if (!h) return std::fprintf(stderr, "%s\n", h.error().to_string().c_str()), 1;
    const double factor = time_ms(reps, [&] { (void)h->refactor(a); });
    const double figure = time_ms(reps, [&] { (void)h->stability_figure(false); });
    const auto op = numeric::refine::as_refine_operator(a);
    std::vector<double> x(a.n), b(a.n, 1.0);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.5, 1.0);
    for (double& v : x) v = u(rng);
    Vec<double> ax;
    const double solve = time_ms(reps, [&] { (void)h->solve_raw(std::span<const double>(b), 1, false); });
    const double probe = time_ms(reps, [&] {
      op.apply(std::span<const double>(x), std::span<double>(b));
      auto y = h->solve_raw(std::span<const double>(b), 1, false);
      const numeric::refine::RowScales rs = numeric::refine::row_scales(op);
      (void)numeric::refine::measure_normwise<double>(op, std::span<const double>(b), std::span<const double>(*y), rs,
                                                      ax);
    });
    std::printf("%s,klu-refactor,1,%.4f,%.4f,%.4f,%.4f\n", mtx.c_str(), factor, figure, solve, probe);
    return 0;
  }
  std::printf("matrix,route,threads,factor_ms,bare_ms,beside_pct,rows_ms,pass_ms,pass_pct,solve_ms\n");
  const sparse::GeneralCsc<double> a = grid(edge, dims);
  const std::string name = (dims == 3 ? "lap3-" : "lap2-") + std::to_string(edge);
  if (route.empty() || route == "lu") {
    auto sym = numeric::lu::LuSymbolic::analyze(a, s);
    auto h = sym->factor(a, s);
    if (!h) return std::fprintf(stderr, "%s\n", h.error().to_string().c_str()), 1;
    supernodal(name, "lu", threads, *sym, a, *h, reps, only, [&](const numeric::lu::LuSolver<double>& f) {
      return numeric::refine::stability::lu_figure(f.l_plan(), f.u_plan(), f.pivots(), false, 0, false,
                                                   Threads::Count(threads));
    });
  }
  if (route.empty() || route == "ldlt") {
    const sparse::CscMatrix<double> l = lower_of(a);
    auto sym = numeric::ldlt::LdltSymbolic::analyze(l, s);
    auto h = sym->factor(l, s);
    if (!h) return std::fprintf(stderr, "%s\n", h.error().to_string().c_str()), 1;
    supernodal(name, "ldlt", threads, *sym, l, *h, reps, only, [&](const numeric::ldlt::LdltSolver<double>& f) {
      return numeric::refine::stability::ldlt_figure(f.plan(), f.pivots(), std::span<const double>(f.scale()), 0, false,
                                                     Threads::Count(threads));
    });
  }
  return 0;
}
