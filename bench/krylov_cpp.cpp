// Recycled GMRES on a sequence of slowly changing systems: a shifted 2-D
// convection-diffusion operator A + s_t I, ten shifts, one right-hand side,
// solved once with plain restarted GMRES (no recycle vectors) and once with
// a recycle space carried from system to system. CSV on standard output:
// system,shift,iters_plain,iters_recycled,ms_plain,ms_recycled; then the
// totals and the reduction of iterations.
//
// Then 16 right-hand sides of two larger grids, preconditioned by a KLU
// factor of the operator's diffusion part: solved by 16 single GMRES runs and
// by one block GMRES run, same preconditioner, same settings; then the same
// without a preconditioner on a shifted operator. CSV: method,preconditioner,
// rhs,n,iters,converged,ms, then the ratio of the totals.
//
//   bench_krylov [grid] [recycle k] [block grid ...]    defaults 40 10 50 120
//
// "bench_krylov_cpp mixed [g] [threads]" (defaults 40, 8) instead times the
// parts of a mixed-precision solve on the 7-point 3-D convection-diffusion
// operator of a g^3 grid: the float32 LU factor (MixedPrecision) as the
// preconditioner of double GMRES against the double LU's direct solve, and
// the preconditioner applications inside GMRES alone.
// "bench_krylov_cpp block3d [g] [threads] [single] [f32]" times block GMRES
// on 16 right-hand sides of that operator, preconditioned by the LU factor of
// its diffusion part, in double or (with "f32") in single precision (with
// "single": and 16 single GMRES runs).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "numeric/klu/solver.hpp"
#include "numeric/krylov/block.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/recycle.hpp"
#include "numeric/lu/solver.hpp"
#include "sparse/general.hpp"

using namespace tovik;
using namespace tovik::numeric::krylov;
using Clock = std::chrono::steady_clock;

namespace {

// 5-point convection-diffusion on a g x g grid, 4 + shift on the diagonal.
GeneralCsc<double> grid(std::size_t g, double c, double shift) {
  GeneralCsc<double> a;
  a.n = g * g;
  a.col_ptr.push_back(0);
  for (std::size_t j = 0; j < a.n; ++j) {
    const std::size_t x = j % g, y = j / g;
    // Column j holds the couplings of its neighbours' rows to j, rows ascending.
    auto put = [&](std::size_t i, double v) {
      a.row_idx.push_back(i);
      a.values.push_back(v);
    };
    if (y > 0) put(j - g, -1.0 + c);
    if (x > 0) put(j - 1, -1.0 + c);
    put(j, 4.0 + shift);
    if (x + 1 < g) put(j + 1, -1.0 - c);
    if (y + 1 < g) put(j + g, -1.0 - c);
    a.col_ptr.push_back(a.row_idx.size());
  }
  if (!a.validate()) std::abort();
  return a;
}

// A KLU factor handle as a preconditioner: one solve per application, with
// the handle's own thread policy.
struct KluPreconditioner {
  const numeric::klu::KluSolver<double>& h;
  numeric::Threads threads() const { return h.threads(); }
  Result<void> apply(std::span<const double> r, std::span<double> z) const {
    auto x = h.solve_raw(r, 1, false);
    if (!x) return fail(x.error());
    std::copy(x->begin(), x->end(), z.begin());
    return {};
  }
  Result<void> apply_block(std::span<const double> r, std::span<double> z, std::size_t k, std::size_t n) const {
    auto x = h.solve_raw(r.first(k * n), k, false);
    if (!x) return fail(x.error());
    std::copy(x->begin(), x->end(), z.begin());
    return {};
  }
};

// 16 single GMRES runs against one block GMRES run on the same columns;
// best of three rounds, the two alternating, so neither gains from a warm
// cache alone.
template <class P>
void compare(const char* label, const LinearOperator<double>& op, const P& pre, std::span<const double> b,
             std::size_t nrhs) {
  const std::size_t n = op.n();
  KrylovSettings st;
  st.tol = 1e-8;
  st.maxit = 4000;
  st.restart = 30;
  double ms_single = 1e300, ms_block = 1e300;
  std::size_t iters = 0, block_iters = 0;
  bool all = true, block_conv = false;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    iters = 0;
    for (std::size_t c = 0; c < nrhs; ++c) {
      auto res = gmres<double>(op, b.subspan(c * n, n), pre, st);
      if (!res) std::abort();
      iters += res->iters;
      all = all && res->converged;
    }
    ms_single = std::min(ms_single, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const auto t1 = Clock::now();
    auto res = block::gmres_block<double>(op, b, nrhs, pre, st);
    ms_block = std::min(ms_block, std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    if (!res) std::abort();
    block_iters = res->iters;
    block_conv = res->converged;
  }
  std::printf("single,%s,%zu,%zu,%zu,%d,%.1f\n", label, nrhs, n, iters, int(all), ms_single);
  std::printf("block,%s,%zu,%zu,%zu,%d,%.1f\n", label, nrhs, n, block_iters, int(block_conv), ms_block);
  std::printf("# block GMRES (%s, n=%zu, restart 30): %.2fx faster than %zu single runs\n", label, n,
              ms_single / ms_block, nrhs);
}

int block_rows(std::size_t g) {
  constexpr std::size_t nrhs = 16;
  const std::size_t n = g * g;
  std::vector<double> b(n * nrhs);
  for (std::size_t c = 0; c < nrhs; ++c)
    for (std::size_t i = 0; i < n; ++i) b[c * n + i] = std::sin(0.37 * double(i) * double(c + 1)) + 0.1 * double(c);
  // KLU factor of the diffusion part: its solves and the projections run on one thread.
  const auto a = grid(g, 0.3, 0.0);
  const auto m = grid(g, 0.0, 0.0);
  auto sym = numeric::klu::KluSymbolic::analyze(m, numeric::KluSettings{});
  if (!sym) return 1;
  auto fac = sym->factor(m, numeric::KluSettings{});
  if (!fac) return 1;
  compare("klu", as_operator(a), KluPreconditioner{*fac}, b, nrhs);
  // No preconditioner on a better conditioned shift: projections on the shared pool.
  const auto shifted = grid(g, 0.3, 1.0);
  compare("none", as_operator(shifted), NoPreconditioner{}, b, nrhs);
  return 0;
}

// The 7-point upwind convection-diffusion operator on a g^3 grid, h = 1/(g+1):
// -laplace(u) + peclet (u_x + u_y + u_z).
GeneralCsc<double> convdiff3d(std::size_t g, double peclet) {
  const double h = 1.0 / double(g + 1), d = 1.0 / (h * h), c = peclet / h;
  GeneralCsc<double> a;
  a.n = g * g * g;
  a.col_ptr.push_back(0);
  const std::size_t strides[3] = {g * g, g, 1};
  for (std::size_t j = 0; j < a.n; ++j) {
    const std::size_t coord[3] = {j / (g * g), (j / g) % g, j % g};
    auto put = [&](std::size_t i, double v) {
      a.row_idx.push_back(i);
      a.values.push_back(v);
    };
    // Rows ascending: the lower neighbours (their row couples forward to j),
    // the diagonal, the upper neighbours (upwind: they couple back to j).
    for (int k = 0; k < 3; ++k)
      if (coord[k] > 0) put(j - strides[k], -d);
    put(j, 6.0 * d + 3.0 * c);
    for (int k = 2; k >= 0; --k)
      if (coord[k] + 1 < g) put(j + strides[k], -d - c);
    a.col_ptr.push_back(a.row_idx.size());
  }
  if (!a.validate()) std::abort();
  return a;
}

double secs(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts and times the preconditioner applications of a GMRES run.
template <class P>
struct TimedPreconditioner {
  const P& p;
  mutable double seconds = 0;
  mutable std::size_t calls = 0;
  numeric::Threads threads() const { return p.threads(); }
  Result<void> apply(std::span<const double> r, std::span<double> z) const {
    const auto t = Clock::now();
    auto out = p.apply(r, z);
    seconds += secs(t);
    ++calls;
    return out;
  }
  Result<void> apply_block(std::span<const double> r, std::span<double> z, std::size_t k, std::size_t n) const {
    const auto t = Clock::now();
    auto out = p.apply_block(r, z, k, n);
    seconds += secs(t);
    ++calls;
    return out;
  }
  // P's warm block application, when it has one.
  using Workspace = typename numeric::krylov::detail::WorkspaceOf<P>::type;
  Result<void> apply_block(std::span<const double> r, std::span<double> z, std::size_t k, std::size_t n,
                           Workspace& work) const
  requires numeric::krylov::detail::HasWarmBlock<P, double>
  {
    const auto t = Clock::now();
    auto out = p.apply_block(r, z, k, n, work);
    seconds += secs(t);
    ++calls;
    return out;
  }
};

int mixed_rows(std::size_t g, std::size_t threads) {
  namespace lu = numeric::lu;
  const auto a = convdiff3d(g, 20.0);
  numeric::SolverSettings s;
  s.threads = numeric::Threads::Count(threads);
  std::vector<double> b(a.n);
  for (std::size_t i = 0; i < a.n; ++i) b[i] = std::sin(0.37 * double(i)) + 0.5;
  KrylovSettings st;
  st.tol = 1e-10;
  std::printf("side,analyze_s,factor_s,solve_s,total_s,iters,apply_calls,apply_s\n");
  for (int rep = 0; rep < 3; ++rep) {
    auto t = Clock::now();
    auto an = lu::LuSymbolic::analyze(a, s);
    if (!an) return 1;
    const double t_an = secs(t);
    t = Clock::now();
    auto h = an->factor(a, s);
    if (!h) return 1;
    const double t_fac = secs(t);
    t = Clock::now();
    auto x = h->solve(b);
    if (!x) return 1;
    const double t_sol = secs(t);
    std::printf("direct64,%.4f,%.4f,%.4f,%.4f,0,1,%.4f\n", t_an, t_fac, t_sol, t_an + t_fac + t_sol, t_sol);

    t = Clock::now();
    auto an2 = lu::LuSymbolic::analyze(a, s);
    if (!an2) return 1;
    const double t_an2 = secs(t);
    t = Clock::now();
    auto low = an2->factor(a.demoted(), s);
    if (!low) return 1;
    const MixedPrecision<lu::LuSolver<float>> mixed(std::move(*low));
    const double t_fac2 = secs(t);
    const auto plain = as_operator(a);
    const auto& op = plain;
    TimedPreconditioner<MixedPrecision<lu::LuSolver<float>>> pre{mixed};
    t = Clock::now();
    auto res = gmres<double>(op, b, pre, st);
    if (!res || !res->converged) return 1;
    const double t_gm = secs(t);
    std::printf("mixed32,%.4f,%.4f,%.4f,%.4f,%zu,%zu,%.4f\n", t_an2, t_fac2, t_gm, t_an2 + t_fac2 + t_gm, res->iters,
                pre.calls, pre.seconds);
  }
  return 0;
}

// Block GMRES on 16 right-hand sides against 16 single runs, preconditioned
// by `pre` (a factor of the operator's diffusion part), with the time of the
// preconditioner applications.
template <class P>
int block3d_runs(const GeneralCsc<double>& a, const P& factor, bool single_too) {
  constexpr std::size_t nrhs = 16;
  const std::size_t n = a.n;
  std::vector<double> b(n * nrhs);
  for (std::size_t c = 0; c < nrhs; ++c)
    for (std::size_t i = 0; i < n; ++i) b[c * n + i] = std::sin(0.37 * double(i) * double(c + 1)) + 0.1 * double(c);
  KrylovSettings st;
  st.tol = 1e-10;
  st.maxit = 2000;
  const auto plain = as_operator(a);
  std::printf("method,iters,total_s,apply_calls,apply_s\n");
  for (int rep = 0; rep < 3; ++rep) {
    {
      const auto& op = plain;
      TimedPreconditioner<P> pre{factor};
      const auto t = Clock::now();
      auto res = block::gmres_block<double>(op, b, nrhs, pre, st);
      if (!res) return 1;
      std::printf("block,%zu,%.4f,%zu,%.4f\n", res->iters, secs(t), pre.calls, pre.seconds);
    }
    if (!single_too) continue;
    const auto& op = plain;
    TimedPreconditioner<P> pre{factor};
    const auto t = Clock::now();
    std::size_t iters = 0;
    for (std::size_t c = 0; c < nrhs; ++c) {
      auto res = gmres<double>(op, std::span<const double>(b).subspan(c * n, n), pre, st);
      if (!res) return 1;
      iters += res->iters;
    }
    std::printf("single,%zu,%.4f,%zu,%.4f\n", iters, secs(t), pre.calls, pre.seconds);
  }
  return 0;
}

// The LU factor of the diffusion part in double, or in single precision
// through MixedPrecision.
int block3d_rows(std::size_t g, std::size_t threads, bool single_too, bool low) {
  namespace lu = numeric::lu;
  const auto a = convdiff3d(g, 20.0);
  const auto m = convdiff3d(g, 0.0);
  numeric::SolverSettings s;
  s.threads = numeric::Threads::Count(threads);
  auto an = lu::LuSymbolic::analyze(m, s);
  if (!an) return 1;
  if (low) {
    auto h = an->factor(m.demoted(), s);
    if (!h) return 1;
    const MixedPrecision<lu::LuSolver<float>> mixed(std::move(*h));
    return block3d_runs(a, mixed, single_too);
  }
  auto h = an->factor(m, s);
  if (!h) return 1;
  return block3d_runs(a, *h, single_too);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "block3d") {
    const std::size_t g = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 40;
    const std::size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
    bool single = false, low = false;
    for (int i = 4; i < argc; ++i) {
      single = single || std::string_view(argv[i]) == "single";
      low = low || std::string_view(argv[i]) == "f32";
    }
    return block3d_rows(g, threads, single, low);
  }
  if (argc > 1 && std::string_view(argv[1]) == "mixed") {
    const std::size_t g = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 40;
    const std::size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
    return mixed_rows(g, threads);
  }
  const std::size_t g = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const std::size_t k = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  std::vector<std::size_t> block_grids;
  for (int i = 3; i < argc; ++i) block_grids.push_back(std::strtoul(argv[i], nullptr, 10));
  if (block_grids.empty()) block_grids = {50, 120};
  KrylovSettings st;
  st.restart = 30;
  st.tol = 1e-8;
  st.maxit = 20000;
  const std::size_t n = g * g;
  std::vector<double> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = 1.0 + 0.5 * std::sin(0.37 * double(i));

  recycle::RecycleSpace<double> plain, recycled;
  plain.k = 0;
  recycled.k = k;
  std::size_t total[2] = {0, 0};
  double ms[2] = {0, 0};
  std::printf("system,shift,iters_plain,iters_recycled,ms_plain,ms_recycled\n");
  for (int t = 0; t < 10; ++t) {
    const double shift = -0.02 + 0.002 * t;
    const auto a = grid(g, 0.2, shift);
    const auto op = as_operator(a);
    std::size_t it[2];
    double tm[2];
    recycle::RecycleSpace<double>* spaces[2] = {&plain, &recycled};
    for (int v = 0; v < 2; ++v) {
      const auto t0 = Clock::now();
      auto res = recycle::gmres_recycled<double>(op, b, NoPreconditioner{}, st, std::nullopt, *spaces[v]);
      tm[v] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!res || !res->converged) {
        std::fprintf(stderr, "system %d did not converge\n", t);
        return 1;
      }
      it[v] = res->iters;
      total[v] += it[v];
      ms[v] += tm[v];
    }
    std::printf("%d,%.3f,%zu,%zu,%.1f,%.1f\n", t, shift, it[0], it[1], tm[0], tm[1]);
  }
  std::printf("total,,%zu,%zu,%.1f,%.1f\n", total[0], total[1], ms[0], ms[1]);
  std::printf("# recycling (k=%zu, restart 30, n=%zu) cuts iterations by %.1f%%\n", k, n,
              100.0 * (1.0 - double(total[1]) / double(total[0])));
  std::printf("method,preconditioner,rhs,n,iters,converged,ms\n");
  for (std::size_t gb : block_grids)
    if (block_rows(gb) != 0) return 1;
  return 0;
}
