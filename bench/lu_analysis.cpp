// The LU analysis (matching decision, symmetrized pattern, ordering race,
// supernodes, exact structure) on grids and the shared matrices, as CSV:
// matrix,n,nnz,threads,matched,supernodes,factor_nnz,analyze_ms
// Arguments: Matrix Market files to add to the grids.

#include <cstdio>
#include <string>
#include <vector>

#include "general.hpp"
#include "mtx.hpp"
#include "numeric/lu/solver.hpp"

namespace {

tovik::GeneralCsc<double> general(const bench::Coo& coo) {
  return bench::general_of(bench::to_csc(coo));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Coo> mats = {bench::grid_laplacian(2, 500), bench::grid_laplacian(3, 40)};
  for (int i = 1; i < argc; ++i) mats.push_back(bench::read_mtx(argv[i]));
  std::printf("matrix,n,nnz,threads,matched,supernodes,factor_nnz,analyze_ms\n");
  for (const auto& coo : mats) {
    const auto a = general(coo);
    for (auto policy : {tovik::numeric::Threads::Count(1), tovik::numeric::Threads::Auto(4)}) {
      tovik::numeric::SolverSettings s;
      s.threads = policy;
      auto lu = tovik::numeric::lu::LuSymbolic::analyze(a, s);
      if (!lu) {
        std::fprintf(stderr, "%s: %s\n", coo.name.c_str(), lu.error().to_string().c_str());
        return 1;
      }
      std::printf("%s,%zu,%zu,%s,%d,%zu,%zu,%.1f\n", coo.name.c_str(), lu->n, lu->nnz, policy.to_string().c_str(),
                  lu->matching ? 1 : 0, lu->front_dims().size(), lu->symbolic_factor_nnz(), lu->analyze_ms);
    }
  }
  return 0;
}
