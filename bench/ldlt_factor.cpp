// Supernodal LDL^T factorization time: the 40^3 7-point Laplacian (float64)
// and a complex-shifted 2D Helmholtz-type grid (complex128), on 1 and 8
// threads; the analysis is made once; factor_ms is the best of a few first
// factorizations, refactor_ms the best of a few refactorizations of one
// handle (its storage and scratch reused). CSV on standard output:
// matrix,type,n,nnz_l,threads,analyze_ms,factor_ms,refactor_ms,gflops
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mtx.hpp"
#include "numeric/ldlt/solver.hpp"

using namespace tovik;
using namespace tovik::numeric;
using Clock = std::chrono::steady_clock;

namespace {

template <Scalar T>
CscMatrix<T> lower_csc(const bench::Coo& full, T shift) {
  bench::Coo lower;
  lower.n = full.n;
  for (std::size_t e = 0; e < full.rows.size(); ++e)
    if (full.rows[e] >= full.cols[e]) {
      lower.rows.push_back(full.rows[e]);
      lower.cols.push_back(full.cols[e]);
      lower.re.push_back(full.re[e]);
    }
  const bench::Csc c = bench::to_csc(lower);
  CscMatrix<T> a;
  a.n = static_cast<std::size_t>(c.n);
  for (auto p : c.col_ptr) a.col_ptr.push_back(static_cast<std::size_t>(p));
  for (std::size_t k = 0; k < c.row_idx.size(); ++k) {
    a.row_idx.push_back(static_cast<std::size_t>(c.row_idx[k]));
    a.values.push_back(make_scalar<T>(static_cast<RealOf<T>>(c.re[k])));
  }
  for (std::size_t j = 0; j < a.n; ++j) a.values[a.col_ptr[j]] = a.values[a.col_ptr[j]] + shift;  // diagonal first
  return a;
}

template <Scalar T>
void run(const std::string& name, const char* type, const CscMatrix<T>& a, const std::vector<std::size_t>& counts) {
  auto t0 = Clock::now();
  auto sym = ldlt::LdltSymbolic::analyze(a, SolverSettings{});
  const double analyze_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!sym) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), sym.error().to_string().c_str());
    return;
  }
  for (std::size_t threads : counts) {
    SolverSettings s;
    s.threads = Threads::Count(threads);
    double best = 1e300, best_re = 1e300;
    std::uint64_t nnz_l = 0, flops = 0;
    std::optional<ldlt::LdltSolver<T>> handle;
    for (int rep = 0; rep < 3; ++rep) {
      t0 = Clock::now();
      auto h = sym->factor(a, s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!h) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), h.error().to_string().c_str());
        return;
      }
      const Diagnostics d = h->diagnostics();
      nnz_l = d.factor_nnz;
      flops = d.estimate ? d.estimate->factor_flops : 0;
      best = std::min(best, ms);
      handle.emplace(std::move(*h));
    }
    for (int rep = 0; rep < 3; ++rep) {
      t0 = Clock::now();
      if (auto r = sym->refactor(a, s, *handle); !r) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().to_string().c_str());
        return;
      }
      best_re = std::min(best_re, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%s,%s,%zu,%llu,%zu,%.1f,%.1f,%.1f,%.2f\n", name.c_str(), type, a.n,
                static_cast<unsigned long long>(nnz_l), threads, analyze_ms, best, best_re,
                flops / std::min(best, best_re) / 1e6);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Optional arguments: one matrix ("laplace" or "helmholtz"), then one
  // thread count.
  const std::string only = argc > 1 ? argv[1] : "";
  std::vector<std::size_t> counts{1, 8};
  if (argc > 2) counts = {static_cast<std::size_t>(std::stoul(argv[2]))};
  std::printf("matrix,type,n,nnz_l,threads,analyze_ms,factor_ms,refactor_ms,gflops\n");
  if (only.empty() || only == "laplace")
    run("laplace3d_40", "float64", lower_csc<double>(bench::grid_laplacian(3, 40), 0.0), counts);
  // -Laplacian - k^2 + i eps on a 400 x 400 grid: indefinite, complex symmetric.
  if (only.empty() || only == "helmholtz")
    run("helmholtz2d_400", "complex128",
        lower_csc<cplx<double>>(bench::grid_laplacian(2, 400), cplx<double>(-0.5, 0.01)), counts);
  return 0;
}
