#include "numeric/calibration.hpp"

#include <memory>
#include <utility>

#include "numeric/ldlt/solver.hpp"
#include "tuning.hpp"

namespace tovik::numeric {

namespace {

// The analysis of one test matrix with default settings (nested dissection
// when asked), and a factorization on k workers that drops its handle before
// returning, so the timing includes the release.
template <Scalar T>
Result<tuning::LdltProbe> analyze_probe(const CscMatrix<T>& a, bool nested_dissection) {
  SolverSettings settings = SolverSettings::defaults();
  if (nested_dissection) settings.order.ordering = OrderingMethod::MetisND;
  auto sym = ldlt::LdltSymbolic::analyze(a, settings);
  if (!sym) return fail(std::move(sym.error()));
  const std::uint64_t flops = sym->template estimate_memory<T>().factor_flops;
  struct State {
    CscMatrix<T> matrix;
    ldlt::LdltSymbolic symbolic;
  };
  auto state = std::make_shared<State>(State{a, std::move(*sym)});
  return tuning::LdltProbe{flops, [state](std::size_t workers) -> Result<void> {
                             SolverSettings s = SolverSettings::defaults();
                             s.threads = Threads::Count(workers);
                             auto handle = state->symbolic.factor(state->matrix, s);
                             if (!handle) return fail(std::move(handle.error()));
                             return {};
                           }};
}

}  // namespace

void register_calibration_probes() {
  tuning::register_ldlt_probes({&analyze_probe<double>, &analyze_probe<cplx<double>>});
}

}  // namespace tovik::numeric
