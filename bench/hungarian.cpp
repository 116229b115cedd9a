// The assignment solver behind the maximum-product matching, timed alone on
// the cost graph of each Matrix Market file, and a fingerprint of the whole
// matching result (rows, duals, column maxima, as bits) to compare builds.
// Prints CSV: matrix, n, graph entries, matched, median microseconds of the
// solver, median microseconds of the whole matching, fingerprint.
//
//   bench_hungarian [--reps R] a.mtx b.mtx ...

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "general.hpp"
#include "mtx.hpp"
#include "timing.hpp"
#include "scaling/hungarian.hpp"
#include "scaling/mc64.hpp"

namespace {

// The cost graph the matching builds: per column the maximum log m, costs
// m - log, entries whose magnitude is zero or not finite left out.
tovik::scaling::CostGraph cost_graph(const bench::Csc& c) {
  tovik::scaling::CostGraph g;
  g.n = static_cast<std::size_t>(c.n);
  g.col_ptr.assign(1, 0);
  for (std::size_t j = 0; j < g.n; ++j) {
    const std::size_t b = static_cast<std::size_t>(c.col_ptr[j]), e = static_cast<std::size_t>(c.col_ptr[j + 1]);
    double m = -std::numeric_limits<double>::infinity();
    std::vector<double> logs;
    for (std::size_t p = b; p < e; ++p) {
      const double a = std::abs(c.re[p]);
      logs.push_back(a == 0.0 || !std::isfinite(a) ? std::numeric_limits<double>::quiet_NaN() : std::log(a));
      if (logs.back() > m) m = logs.back();
    }
    if (!std::isfinite(m)) m = 0.0;
    for (std::size_t p = b; p < e; ++p) {
      const double cost = m - logs[p - b];
      if (std::isnan(cost)) continue;
      g.row_idx.push_back(static_cast<std::size_t>(c.row_idx[p]));
      g.cost.push_back(cost);
    }
    g.col_ptr.push_back(g.row_idx.size());
  }
  return g;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t x) {
  h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 2000;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else
      files.emplace_back(a);
  }
  std::printf("matrix,n,graph_nnz,matched,solver_us,matching_us,fingerprint\n");
  for (const auto& f : files) {
    const bench::Csc c = bench::to_csc(bench::read_mtx(f));
    const tovik::GeneralCsc<double> a = bench::general_of(c);
    const tovik::scaling::CostGraph g = cost_graph(c);

    const auto m = tovik::scaling::compute_matching_general(a);
    std::uint64_t h = mix(0, m.matched);
    for (std::size_t j = 0; j < a.n; ++j) {
      h = mix(h, m.row_of_col[j]);
      h = mix(h, std::bit_cast<std::uint64_t>(m.u[j]));
      h = mix(h, std::bit_cast<std::uint64_t>(m.v[j]));
      h = mix(h, std::bit_cast<std::uint64_t>(m.colmax[j]));
    }
    const double t_solver = bench::median_us(reps, [&] { (void)tovik::scaling::hungarian_match(g); });
    const double t_match = bench::median_us(reps, [&] { (void)tovik::scaling::compute_matching_general(a); });
    std::printf("%s,%zu,%zu,%zu,%.1f,%.1f,%016llx\n", f.c_str(), g.n, g.row_idx.size(), m.matched, t_solver, t_match,
                static_cast<unsigned long long>(h));
  }
}
