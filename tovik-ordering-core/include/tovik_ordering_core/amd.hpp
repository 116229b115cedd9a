#pragma once
// Approximate minimum degree ordering of a symmetric pattern.

#include <tovik_ordering_core/core.hpp>

namespace tovik_amd {

using tovik_ordering_core::OrderingError;
using tovik_ordering_core::OrderingPattern;
using tovik_ordering_core::OrderingResult;
using tovik_ordering_core::OrderingStats;
using tovik_ordering_core::Permutation;
using tovik_ordering_core::StatsOrdering;
using tovik_ordering_core::StopFlag;
using tovik_ordering_core::TimedOrdering;

struct AmdOptions {
  // Nodes with more than max(16, dense_alpha * sqrt(n)) off-diagonal entries
  // are set aside and ordered last; a negative value keeps all but complete rows.
  double dense_alpha = 10.0;
  // Absorb elements whose outer part became empty during the degree update.
  bool aggressive = true;
  // Gives the ordering up (Stopped) once set.
  StopFlag stop = nullptr;
};

// The permutation with the default options.
OrderingResult<Permutation> amd_order(const OrderingPattern& pattern);
OrderingResult<StatsOrdering> amd_order_opts(const OrderingPattern& pattern, const AmdOptions& options);
OrderingResult<TimedOrdering> amd_order_full(const OrderingPattern& pattern, const AmdOptions& options);

}  // namespace tovik_amd
