// Supernodal LDL^T factorization time: the 40^3 7-point Laplacian (float64)
// and a complex-shifted 2D Helmholtz-type grid (complex128), on 1 and 8
// threads; the analysis is made once; factor_ms is the best of a few first
// factorizations, refactor_ms the best of a few refactorizations of one
// handle (its storage and scratch reused). CSV on standard output:
// matrix,type,n,nnz_l,threads,analyze_ms,factor_ms,refactor_ms,gflops
#include <algorithm>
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

int g_reps = 3;

template <Scalar T>
CscMatrix<T> lower_csc(const bench::Coo& full, T shift) {
  // Lower triangle in column order, rows ascending (the diagonal first).
  std::vector<std::size_t> keep;
  for (std::size_t e = 0; e < full.rows.size(); ++e)
    if (full.rows[e] >= full.cols[e]) keep.push_back(e);
  std::sort(keep.begin(), keep.end(), [&](std::size_t x, std::size_t y) {
    return full.cols[x] != full.cols[y] ? full.cols[x] < full.cols[y] : full.rows[x] < full.rows[y];
  });
  CscMatrix<T> a;
  a.n = static_cast<std::size_t>(full.n);
  a.col_ptr.assign(a.n + 1, 0);
  for (std::size_t e : keep) {
    ++a.col_ptr[static_cast<std::size_t>(full.cols[e]) + 1];
    a.row_idx.push_back(static_cast<std::size_t>(full.rows[e]));
    T v = make_scalar<T>(static_cast<RealOf<T>>(full.re[e]));
    if constexpr (is_complex_v<T>)
      if (!full.im.empty()) v = T(static_cast<RealOf<T>>(full.re[e]), static_cast<RealOf<T>>(full.im[e]));
    a.values.push_back(v);
  }
  for (std::size_t j = 0; j < a.n; ++j) a.col_ptr[j + 1] += a.col_ptr[j];
  for (std::size_t j = 0; j < a.n; ++j)
    if (a.col_ptr[j] < a.col_ptr[j + 1] && a.row_idx[a.col_ptr[j]] == j)
      a.values[a.col_ptr[j]] = a.values[a.col_ptr[j]] + shift;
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
    for (int rep = 0; rep < g_reps; ++rep) {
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
  // Optional arguments: one matrix ("laplace", "helmholtz" or a Matrix
  // Market file, whose lower triangle is taken), then one thread count, then
  // the number of first factorizations (for profiling).
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "--help" || only == "-h") {
    std::printf("usage: bench_ldlt_factor [laplace|helmholtz|FILE.mtx] [threads] [repetitions]\n");
    return 0;
  }
  std::vector<std::size_t> counts{1, 8};
  if (argc > 2) counts = {static_cast<std::size_t>(std::stoul(argv[2]))};
  if (argc > 3) g_reps = std::max(1, std::stoi(argv[3]));
  std::printf("matrix,type,n,nnz_l,threads,analyze_ms,factor_ms,refactor_ms,gflops\n");
  if (only.size() > 4 && only.ends_with(".mtx")) {
    const bench::Coo full = bench::read_mtx(only);
    if (full.im.empty())
      run(only, "float64", lower_csc<double>(full, 0.0), counts);
    else
      run(only, "complex128", lower_csc<cplx<double>>(full, cplx<double>(0.0, 0.0)), counts);
    return 0;
  }
  if (only.empty() || only == "laplace")
    run("laplace3d_40", "float64", lower_csc<double>(bench::grid_laplacian(3, 40), 0.0), counts);
  // -Laplacian - k^2 + i eps on a 400 x 400 grid: indefinite, complex symmetric.
  if (only.empty() || only == "helmholtz")
    run("helmholtz2d_400", "complex128",
        lower_csc<cplx<double>>(bench::grid_laplacian(2, 400), cplx<double>(-0.5, 0.01)), counts);
  return 0;
}
