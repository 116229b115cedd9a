#pragma once
// Approximate minimum degree ordering of a symmetric pattern.

#include <memory>
#include <tovik_ordering_core/core.hpp>

namespace tovik_ordering_core::quotient_graph {
struct Workspace;
}

namespace tovik_amd {

using tovik_ordering_core::OrderingError;
using tovik_ordering_core::OrderingPattern;
using tovik_ordering_core::OrderingResult;
using tovik_ordering_core::OrderingStats;
using tovik_ordering_core::Permutation;
using tovik_ordering_core::StatsOrdering;
using tovik_ordering_core::StopCheck;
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
  // Gives it up too once the caller's own look says so.
  StopCheck check;
};

// The permutation with the default options.
OrderingResult<Permutation> amd_order(const OrderingPattern& pattern);
OrderingResult<StatsOrdering> amd_order_opts(const OrderingPattern& pattern, const AmdOptions& options);
OrderingResult<TimedOrdering> amd_order_full(const OrderingPattern& pattern, const AmdOptions& options);

// Work arrays of the ordering kept from one call of amd_order_reusing to the
// next: ordering many small patterns in turn then allocates once, for the
// largest of them.
class AmdScratch {
 public:
  AmdScratch();
  ~AmdScratch();
  AmdScratch(AmdScratch&&) noexcept;
  AmdScratch& operator=(AmdScratch&&) noexcept;

 private:
  friend OrderingResult<void> amd_order_reusing(const OrderingPattern& pattern, AmdScratch& scratch,
                                                Permutation& perm, StopCheck check);
  std::unique_ptr<tovik_ordering_core::quotient_graph::Workspace> ws_;
};

// The permutation of amd_order written into `perm` (its storage kept), made
// with the work arrays of `scratch`; Stopped once `check` says so.
OrderingResult<void> amd_order_reusing(const OrderingPattern& pattern, AmdScratch& scratch, Permutation& perm,
                                       StopCheck check = {});

}  // namespace tovik_amd
