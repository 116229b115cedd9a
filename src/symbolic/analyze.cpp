/*
 * Turns a column pattern into a symbolic factorization: the symmetric pattern is built or
 * borrowed, then ordered. A single requested ordering goes through prefix and finish on one graph,
 * while the automatic choice hands the pattern to race. Failures come back as results.
 */
#include "symbolic/analyze.hpp"

#include <optional>
#include <string>

#include "logging.hpp"
#include "symbolic/ordering_graph.hpp"

namespace tovik::symbolic {

Result<SymbolicFactorization> analyze(std::size_t n, std::span<const std::size_t> col_ptr,
                                      std::span<const std::size_t> row_idx, const SolverSettings& s,
                                      const sparse::CscPattern* symmetric, bool valid_lower) {
  // Owns a pattern built here. It sits at function scope because symmetric and pattern point into
  // it until the return.
  std::optional<Result<sparse::CscPattern>> made;
  if (!symmetric) {
    made.emplace(logging::timed([] { return std::string("analysis: symmetric pattern"); },
                                [&]() -> Result<sparse::CscPattern> {
                                  if (valid_lower) return sparse::valid_lower_symmetric_pattern(n, col_ptr, row_idx);
                                  return sparse::try_symmetric_pattern(n, col_ptr, row_idx);
                                }));
    if (!*made) return fail(std::move(made->error()));
    symmetric = &**made;
  }
  const sparse::CscPattern& pattern = *symmetric;
  // Made here or handed over as that same pattern, it is valid and symmetric:
  // the orderings need not check it again.
  const PatternSource source = PatternSource::Symmetrized;
  OrderingGraph graph(pattern, s, source);
  // A given ordering takes this branch even when the method is Auto, so it never enters the race.
  if (s.order.given_ordering || s.order.ordering != OrderingMethod::Auto) {
    auto pre = prefix(graph, s, s.order.ordering, s.order.nd_seed);
    if (!pre) return fail(std::move(pre.error()));
    return finish(std::move(*pre), pattern, s);
  }
  return race(pattern, s, source);
}

}  // namespace tovik::symbolic
