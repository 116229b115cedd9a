// Recycled GMRES on a sequence of slowly changing systems: a shifted 2-D
// convection-diffusion operator A + s_t I, ten shifts, one right-hand side,
// solved once with plain restarted GMRES (no recycle vectors) and once with
// a recycle space carried from system to system. CSV on standard output:
// system,shift,iters_plain,iters_recycled,ms_plain,ms_recycled; then the
// totals and the reduction of iterations.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/recycle.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t g = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const std::size_t k = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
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
  return 0;
}
