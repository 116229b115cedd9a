// The LU factor handle end to end, as CSV:
// matrix,solver,threads,n,nnz,analyze_s,factor_s,refactor_s,solve_s,relres,peak_bytes,planned_bytes
// per matrix (Matrix Market files given as arguments, "--grid2d K" and
// "--grid3d K" grids with unsymmetric values) on 1 and 8 threads
// ("--threads N" for one count). factor_s is the first factorization,
// refactor_s the best of four refactorizations with new values, solve_s the
// best of five counted solves of one right-hand side; relres = |b - A x| / |b|.
// peak_bytes: the analysis' heap plus the growth of the peak resident set
// (mimalloc's process statistics; the peak is reset after the analysis) over
// the factorization and its solves, as the plan counts them (the refactors
// run after the measurement; relres is of a solve after the last one);
// planned_bytes: peak_bytes of the memory plan made before the factorization.
// Each case runs in a child process of its own so that peaks do not mix.

#include <mimalloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "general.hpp"
#include "mtx.hpp"
#include "numeric/lu/solver.hpp"

namespace {

namespace lu = tovik::numeric::lu;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Source {
  std::string path;  // a file, or empty for a grid
  int dims = 0;
  std::int64_t k = 0;
};

// The matrix of a source; grid off-diagonals get random unsymmetric weights.
tovik::GeneralCsc<double> load(const Source& src, std::string& name) {
  bench::Coo coo = src.path.empty() ? bench::grid_laplacian(src.dims, src.k) : bench::read_mtx(src.path);
  name = src.path.empty() ? coo.name : src.path.substr(src.path.find_last_of('/') + 1);
  if (src.path.empty()) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.5, 1.0);
    for (std::size_t e = 0; e < coo.re.size(); ++e)
      if (coo.rows[e] != coo.cols[e]) coo.re[e] *= u(rng);
  }
  return bench::general_of(bench::to_csc(coo));
}

double relres(const tovik::GeneralCsc<double>& a, std::span<const double> x, std::span<const double> b) {
  std::vector<double> r(b.begin(), b.end());
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) r[a.row_idx[p]] -= a.values[p] * x[j];
  double rr = 0, bb = 0;
  for (std::size_t i = 0; i < a.n; ++i) rr += r[i] * r[i], bb += b[i] * b[i];
  return std::sqrt(rr / bb);
}

// The process's peak resident set (mimalloc's process statistics).
std::size_t peak_rss() {
  std::size_t elapsed, user, sys, rss, peak, commit, peak_commit, faults;
  mi_process_info(&elapsed, &user, &sys, &rss, &peak, &commit, &peak_commit, &faults);
  return peak;
}

// Resets the peak resident set to the current one and returns that.
std::size_t reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int run_case(const Source& src, std::size_t threads) {
  std::string name;
  const tovik::GeneralCsc<double> a = load(src, name);
  tovik::numeric::SolverSettings s;
  s.threads = tovik::numeric::Threads::Count(threads);

  auto t = Clock::now();
  auto an = lu::LuSymbolic::analyze(a, s);
  if (!an) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), an.error().to_string().c_str());
    return 1;
  }
  const double analyze_s = secs_since(t);
  const tovik::MemoryPlan plan = an->memory_plan<double>(s, 1);
  const std::size_t analysis_heap = an->heap_bytes();
  mi_collect(true);
  const std::size_t base_rss = reset_peak_rss();

  t = Clock::now();
  auto h = an->factor(a, s);
  if (!h) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), h.error().to_string().c_str());
    return 1;
  }
  const double factor_s = secs_since(t);

  std::vector<double> b(a.n);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (auto& v : b) v = u(rng);
  double solve_s = 1e300, rr = 0;
  for (int rep = 0; rep < 5; ++rep) {
    t = Clock::now();
    auto x = h->solve(b);
    solve_s = std::min(solve_s, secs_since(t));
    if (!x) return 1;
    rr = relres(a, *x, b);
  }
  const std::size_t grown = peak_rss() > base_rss ? peak_rss() - base_rss : 0;
  tovik::GeneralCsc<double> a2 = a;
  for (auto& v : a2.values) v *= 1.0001;
  double refactor_s = 1e300;
  for (int rep = 0; rep < 4; ++rep) {
    t = Clock::now();
    if (auto r = an->refactor(rep % 2 == 0 ? a2 : a, s, *h); !r) {
      std::fprintf(stderr, "%s: refactor: %s\n", name.c_str(), r.error().to_string().c_str());
      return 1;
    }
    refactor_s = std::min(refactor_s, secs_since(t));
  }  // the last refactor is of a itself

  if (auto x = h->solve(b); x) rr = relres(a, *x, b);
  const std::size_t peak = analysis_heap + grown;
  std::printf("%s,lu,%zu,%zu,%zu,%.6f,%.6f,%.6f,%.6f,%.3e,%zu,%llu\n", name.c_str(), threads, a.n, a.nnz(), analyze_s,
              factor_s, refactor_s, solve_s, rr, peak, static_cast<unsigned long long>(plan.peak_bytes()));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Source> sources;
  std::vector<std::size_t> counts = {1, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--grid2d" || arg == "--grid3d") && i + 1 < argc) {
      sources.push_back({"", arg == "--grid2d" ? 2 : 3, std::atoll(argv[++i])});
    } else if (arg == "--threads" && i + 1 < argc) {
      counts = {static_cast<std::size_t>(std::atoll(argv[++i]))};
    } else {
      sources.push_back({arg, 0, 0});
    }
  }
  if (sources.empty()) sources = {{"", 2, 300}, {"", 3, 30}};
  std::printf("matrix,solver,threads,n,nnz,analyze_s,factor_s,refactor_s,solve_s,relres,peak_bytes,planned_bytes\n");
  std::fflush(stdout);
  int status = 0;
  for (const Source& src : sources)
    for (std::size_t th : counts) {
      // Nothing parallel runs in this parent, so the child starts clean.
      const pid_t pid = fork();
      if (pid == 0) _exit(run_case(src, th));
      int st = 0;
      waitpid(pid, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
  return status;
}
