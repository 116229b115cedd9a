// The steps of the supernodal analysis around the orderings: the symmetric
// pattern of a lower triangle, the graph handed to the orderings, one
// candidate's tree and column counts (structure under a fixed ordering) and
// the finish of the winner (postorder, amalgamation, permuted pattern,
// supernodes), and the profile ordering. Best of `reps`
// runs in ms, CSV on standard output:
// matrix,n,step,ms
// Usage: bench_analysis_steps [reps] [file.mtx | 2d:k | 3d:k ...]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mtx.hpp"
#include "timing.hpp"
#include "solver_settings.hpp"
#include "sparse/csc.hpp"
#include "symbolic/ordering_graph.hpp"
#include "symbolic/ordering_methods.hpp"
#include "symbolic/race.hpp"

using namespace tovik;

namespace {

using bench::best_ms;

void run(const bench::Coo& coo, int reps) {
  bench::Coo lower = coo;
  lower.rows.clear(), lower.cols.clear(), lower.re.clear(), lower.im.clear();
  for (std::size_t e = 0; e < coo.rows.size(); ++e)
    if (coo.rows[e] >= coo.cols[e]) lower.rows.push_back(coo.rows[e]), lower.cols.push_back(coo.cols[e]), lower.re.push_back(0);
  const bench::Csc c = bench::to_csc(lower);
  const auto n = static_cast<std::size_t>(c.n);
  const std::vector<std::size_t> cp(c.col_ptr.begin(), c.col_ptr.end()), ri(c.row_idx.begin(), c.row_idx.end());
  auto row = [&](const char* step, double ms) { std::printf("%s,%zu,%s,%.3f\n", coo.name.c_str(), n, step, ms); };

  row("symmetric_pattern", best_ms(reps, [&] { (void)sparse::try_symmetric_pattern(n, cp, ri); }));
  // As the analysis of a validated matrix makes it.
  row("symmetric_pattern_valid", best_ms(reps, [&] { (void)sparse::valid_lower_symmetric_pattern(n, cp, ri); }));
  auto pattern = sparse::try_symmetric_pattern(n, cp, ri);
  if (!pattern) {
    std::fprintf(stderr, "%s: %s\n", coo.name.c_str(), pattern.error().to_string().c_str());
    return;
  }
  const SolverSettings s{};
  // The orderings' graph: supervariables, then the compressed or the 32-bit
  // copy; of the pattern made by the analysis, and of a caller's (checked).
  row("ordering_graph", best_ms(reps, [&] {
        const symbolic::OrderingGraph graph(*pattern, s, symbolic::PatternSource::Symmetrized);
        (void)graph.ordered();
      }));
  row("ordering_graph_caller", best_ms(reps, [&] {
        const symbolic::OrderingGraph graph(*pattern, s);
        (void)graph.ordered();
      }));
  for (OrderingMethod m : {OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm}) {
    const symbolic::OrderingGraph graph(*pattern, s, symbolic::PatternSource::Symmetrized);
    if (m == OrderingMethod::Rcm && graph.ordered()) {
      // The profile ordering itself (the minimum-degree ones are timed elsewhere).
      row("ordering_Rcm", best_ms(reps, [&] { (void)symbolic::run_method(m, *graph.ordered(), s, 1); }));
    }
    auto pre = symbolic::prefix(graph, s, m, 1);
    if (!pre) continue;
    // The tree and counts as the race makes them: of the graph's vertex order.
    auto vertex_order = symbolic::run_method(m, *graph.ordered(), s, 1);
    if (!vertex_order) continue;
    const auto checked = symbolic::checked(*vertex_order, graph.ordered()->vertices());
    const std::string name = "structure_" + std::string(to_string(m));
    row(name.c_str(), best_ms(reps, [&] { (void)graph.structure_of(*checked); }));
    const std::string fin = "finish_" + std::string(to_string(m));
    row(fin.c_str(), best_ms(reps, [&] { (void)symbolic::finish(*pre, *pattern, s); }));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  if (args.empty()) args = {"2d:500", "3d:40"};
  std::printf("matrix,n,step,ms\n");
  for (const std::string& a : args) {
    if (a.rfind("2d:", 0) == 0) {
      run(bench::grid_laplacian(2, std::stoll(a.substr(3))), reps);
    } else if (a.rfind("3d:", 0) == 0) {
      run(bench::grid_laplacian(3, std::stoll(a.substr(3))), reps);
    } else {
      run(bench::read_mtx(a), reps);
    }
  }
}
