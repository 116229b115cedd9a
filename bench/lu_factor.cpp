// The supernodal LU factorization on grid Laplacians (7-point 40^3, 5-point
// 500^2) and optional Matrix Market files, on 1 and 8 threads, as CSV:
// matrix,n,nnz,threads,analyze_ms,factor_ms,refactor_ms,flops,update_flops,factor_gflops,gemm_gflops
// factor_ms is a first factorization, refactor_ms the best of three more with
// the storage and scratch of the previous one; GFLOP/s from the predicted
// operation count of the exact structure (the better of the two times;
// update_flops is the part in descendant updates), next
// to the dense multiply's rate (1024^3 product) on the same number of threads.
// Arguments: Matrix Market files to add to the grids; "--grid 2" or "--grid 3"
// runs that grid alone, "--threads N" that count alone, "--reps N" refactors.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "general.hpp"
#include "mtx.hpp"
#include "numeric/lu/factor.hpp"
#include "numeric/supernodal/node.hpp"
#include "numeric/thread_policy.hpp"
#include "symbolic/race.hpp"

namespace {

namespace lu = tovik::numeric::lu;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

tovik::GeneralCsc<double> general(const bench::Coo& coo) {
  return bench::general_of(bench::to_csc(coo));
}

// GFLOP/s of a square double product of order m on `threads` workers.
double gemm_rate(std::size_t threads) {
  const std::size_t m = 1024;
  std::vector<double> a(m * m, 1.0), b(m * m, 0.5), c(m * m, 0.0);
  double best = 1e300;
  tovik::numeric::settings::in_scoped_pool(threads, 0, [&] {
    using namespace tovik::dense::gemm_backend;
    const auto mode = GemmMode::make(threads > 1 ? Parallelism::parallel(0) : Parallelism::sequential(),
                                     tovik::numeric::KernelSettings{}.complex_split_min_ratio,
                                     tovik::numeric::KernelSettings{}.complex_split_tile);
    for (int rep = 0; rep < 4; ++rep) {
      const auto t = Clock::now();
      gemm<double>(m, m, m, c.data(), static_cast<std::ptrdiff_t>(m), 1, 1.0, -1.0, true, a.data(),
                   static_cast<std::ptrdiff_t>(m), b.data(), static_cast<std::ptrdiff_t>(m), 1, mode);
      best = std::min(best, ms_since(t));
    }
    return 0;
  });
  return 2.0 * double(m) * m * m / (best * 1e6);
}

// Flops of the descendant updates alone: 2 x the multiply-adds of every
// update plan (the plans' own work figure).
double update_flops(const lu::LuSymbolic& an) {
  namespace sn = tovik::numeric::supernodal;
  const auto& sym = an.analysis.inner->symbolic;
  const auto& sched = *an.analysis.ll_schedule();
  const sn::ListsRef lrows{an.structure.l_ptr, an.structure.l_rows}, ucols{an.structure.u_ptr, an.structure.u_cols};
  double total = 0;
  for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
    const sn::CmodPlan plan(sym, s, sched.updaters_of(s), lrows, ucols, true, tovik::numeric::KernelSettings{});
    for (const auto& sp : plan.spans) {
      const double wd = double(sym.supernodes[sp.desc].ncols);
      const double rl = double(an.structure.rows_below(sp.desc, sym.supernodes[sp.desc].ncols));
      const double ru = double(an.structure.cols_right(sp.desc, sym.supernodes[sp.desc].ncols));
      total +=
          2 * wd * ((rl - double(sp.lo)) * double(sp.hi2 - sp.lo2) + double(sp.hi - sp.lo) * (ru - double(sp.hi2)));
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Coo> mats;
  std::vector<std::size_t> thread_counts = {1, 8};
  int grid = 0, reps = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--grid" && i + 1 < argc) {
      grid = std::stoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      thread_counts = {static_cast<std::size_t>(std::stoul(argv[++i]))};
    } else if (arg == "--reps" && i + 1 < argc) {
      reps = std::stoi(argv[++i]);
    } else {
      mats.push_back(bench::read_mtx(arg));
    }
  }
  if (grid != 2) mats.insert(mats.begin(), bench::grid_laplacian(3, 40));
  if (grid != 3) mats.insert(mats.begin() + (grid == 2 ? 0 : 1), bench::grid_laplacian(2, 500));
  std::vector<double> rates;
  for (std::size_t th : thread_counts) rates.push_back(gemm_rate(th));
  std::printf("matrix,n,nnz,threads,analyze_ms,factor_ms,refactor_ms,flops,update_flops,factor_gflops,gemm_gflops\n");
  for (const auto& coo : mats) {
    const auto a = general(coo);
    for (std::size_t k = 0; k < thread_counts.size(); ++k) {
      tovik::numeric::SolverSettings s;
      s.threads = tovik::numeric::Threads::Count(thread_counts[k]);
      auto t = Clock::now();
      auto an = lu::LuSymbolic::analyze(a, s);
      const double analyze_ms = ms_since(t);
      if (!an) {
        std::fprintf(stderr, "%s: %s\n", coo.name.c_str(), an.error().to_string().c_str());
        return 1;
      }
      lu::LuPools<double> pools;
      t = Clock::now();
      auto out = lu::factor_general_lu_numeric<double>(*an, a, s, std::nullopt, pools);
      const double factor_ms = ms_since(t);
      if (!out) {
        std::fprintf(stderr, "%s: %s\n", coo.name.c_str(), out.error().to_string().c_str());
        return 1;
      }
      double refactor_ms = 1e300;
      for (int rep = 0; rep < reps; ++rep) {
        tovik::numeric::supernodal::PanelStorage<double> l{std::move(out->l.values), std::move(out->l.rows)};
        tovik::numeric::supernodal::PanelStorage<double> u{std::move(out->u.values), std::move(out->u.rows)};
        t = Clock::now();
        out = lu::factor_general_lu_numeric<double>(*an, a, s, lu::LuReuse<double>(std::move(l), std::move(u)), pools);
        refactor_ms = std::min(refactor_ms, ms_since(t));
        if (!out) return 1;
      }
      const double flops = static_cast<double>(lu::lu_factor_flops(an->analysis.inner->symbolic, an->structure));
      const double best = std::min(factor_ms, refactor_ms);
      std::printf("%s,%zu,%zu,%zu,%.1f,%.1f,%.1f,%.4g,%.4g,%.2f,%.2f\n", coo.name.c_str(), an->n, an->nnz,
                  thread_counts[k], analyze_ms, factor_ms, refactor_ms, flops, update_flops(*an), flops / (best * 1e6),
                  rates[k]);
      std::fflush(stdout);
    }
  }
  return 0;
}
