// What a factor's stability figure costs per factorization, against the
// stability probe it spares where it proves the factor (one solve of a
// known x: its right-hand side A x, the solve, the row scales of A and the
// normwise measure, one more product) and against one solve: KLU on a
// Matrix Market file (refactored, as a Newton loop does), supernodal LU and
// LDL^T on a 5-point 2-D grid.
//
//   bench_figure [--mtx FILE] [--edge K] [--reps R] [--threads T]
//
// CSV: matrix,route,threads,factor_ms,figure_ms,norm_ms,solve_ms,probe_ms,figure_over_solve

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
double time_ms(std::size_t reps, F&& f) {
  std::vector<double> t;
  for (std::size_t r = 0; r < reps; ++r) {
    const auto s = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  return median(t);
}

sparse::GeneralCsc<double> grid(std::size_t k) {
  sparse::GeneralCsc<double> a;
  a.n = k * k;
  a.col_ptr.push_back(0);
  for (std::size_t c = 0; c < a.n; ++c) {
    const std::size_t i = c / k, j = c % k;
    auto put = [&](std::size_t r, double v) {
      a.row_idx.push_back(r);
      a.values.push_back(v);
    };
    if (i > 0) put(c - k, -1.0);
    if (j > 0) put(c - 1, -1.0);
    put(c, 4.1);
    if (j + 1 < k) put(c + 1, -1.0);
    if (i + 1 < k) put(c + k, -1.0);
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

// The probe the figure spares: b = A x, the solve, the row scales, the
// normwise measure (one more product).
template <class H, class Op>
double probe_ms(const H& h, const Op& op, std::size_t reps) {
  const std::size_t n = op.dim();
  std::vector<double> x(n), b(n);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.5, 1.0);
  for (double& v : x) v = u(rng);
  Vec<double> ax;
  return time_ms(reps, [&] {
    op.apply(std::span<const double>(x), std::span<double>(b));
    auto y = h.solve_raw(std::span<const double>(b), 1, false);
    const numeric::refine::RowScales s = numeric::refine::row_scales(op);
    (void)numeric::refine::measure_normwise<double>(op, std::span<const double>(b), std::span<const double>(*y), s, ax);
  });
}

template <class H, class Op>
double solve_ms(const H& h, const Op& op, std::size_t reps) {
  std::vector<double> b(op.dim(), 1.0);
  return time_ms(reps, [&] { (void)h.solve_raw(std::span<const double>(b), 1, false); });
}

template <class Op>
double norm_ms(const Op& op, std::size_t reps) {
  Vec<double> ones(op.dim(), 1.0), sums(op.dim());
  return time_ms(reps, [&] { op.apply_abs_real(std::span<const double>(ones), std::span<double>(sums)); });
}

void print(const char* m, const char* route, std::size_t threads, double factor, double figure, double norm,
           double solve, double probe) {
  std::printf("%s,%s,%zu,%.4f,%.4f,%.4f,%.4f,%.4f,%.2f\n", m, route, threads, factor, figure, norm, solve, probe,
              figure / solve);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mtx;
  std::size_t edge = 300, reps = 50, threads = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mtx") && i + 1 < argc)
      mtx = argv[++i];
    else if (!std::strcmp(argv[i], "--edge") && i + 1 < argc)
      edge = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::strtoull(argv[++i], nullptr, 10);
  }
  std::printf("matrix,route,threads,factor_ms,figure_ms,norm_ms,solve_ms,probe_ms,figure_over_solve\n");
  numeric::SolverSettings s;
  s.threads = Threads::Count(threads);
  if (!mtx.empty()) {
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
    print(mtx.c_str(), "klu-refactor", 1, factor, figure, norm_ms(op, reps), solve_ms(*h, op, reps),
          probe_ms(*h, op, reps));
    return 0;
  }
  const sparse::GeneralCsc<double> a = grid(edge);
  const std::string name = "lap2-" + std::to_string(edge);
  {
    auto sym = numeric::lu::LuSymbolic::analyze(a, s);
    std::optional<numeric::lu::LuSolver<double>> h;
    const double factor = time_ms(std::max<std::size_t>(reps / 10, 3), [&] { h.emplace(*sym->factor(a, s)); });
    const double figure = time_ms(reps, [&] { (void)h->stability_figure(false); });
    const auto op = numeric::refine::as_refine_operator(a);
    print(name.c_str(), "lu", threads, factor, figure, norm_ms(op, reps), solve_ms(*h, op, reps),
          probe_ms(*h, op, reps));
  }
  {
    const sparse::CscMatrix<double> l = lower_of(a);
    auto sym = numeric::ldlt::LdltSymbolic::analyze(l, s);
    std::optional<numeric::ldlt::LdltSolver<double>> h;
    const double factor = time_ms(std::max<std::size_t>(reps / 10, 3), [&] { h.emplace(*sym->factor(l, s)); });
    const double figure = time_ms(reps, [&] { (void)h->stability_figure(false); });
    const auto op = numeric::refine::as_refine_operator(l);
    print(name.c_str(), "ldlt", threads, factor, figure, norm_ms(op, reps), solve_ms(*h, op, reps),
          probe_ms(*h, op, reps));
  }
  return 0;
}
