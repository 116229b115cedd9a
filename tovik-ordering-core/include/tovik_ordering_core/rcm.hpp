#pragma once
// Reverse Cuthill-McKee: a bandwidth-reducing ordering of a symmetric pattern.

#include <tovik_ordering_core/core.hpp>

namespace tovik_ordering_core::rcm {

// Numbers each connected component breadth-first from a pseudo-peripheral
// node, neighbours by increasing degree, then reverses the whole numbering.
// A pattern given by one triangle only is ordered as its symmetric closure.
// Fails with Stopped once `stop` is seen set or `check` says stop (looked at
// every few hundred nodes numbered).
OrderingResult<Permutation> rcm_order(const OrderingPattern& pattern, StopFlag stop = nullptr, StopCheck check = {});

}  // namespace tovik_ordering_core::rcm

namespace tovik_ordering_core {
using rcm::rcm_order;
}
