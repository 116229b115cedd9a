#pragma once
// Glue between the main library and the minimum-degree orderings: symmetric
// permutation of a machine-word pattern and the library text of an ordering
// failure.

#include <cstddef>
#include <span>
#include <tovik_ordering_core/core.hpp>

#include "error.hpp"
#include "sparse/csc.hpp"

namespace tovik::ordering::amd {

// The pattern of P^T A P: new column k holds iperm[r] for every stored row r of
// input column perm[k], sorted increasingly; duplicates and the diagonal are
// kept. Large patterns are permuted in parallel on the current pool; the result
// does not depend on the worker count. A malformed pattern or a perm that is
// not a permutation of 0..n-1 is a broken caller contract and throws
// InternalFailure before anything is written.
sparse::CscPattern permute_pattern(const sparse::CscPattern& pattern, std::span<const std::size_t> perm);

// As permute_pattern, for a caller that has already validated the pattern and
// holds iperm, the inverse of perm: nothing is checked again.
sparse::CscPattern permute_checked_pattern(const sparse::CscPattern& pattern, std::span<const std::size_t> perm,
                                           std::span<const std::size_t> iperm);

// An ordering failure as the library reports it: invalid input
// "ordering failed: {}" with the error's display text.
TovikError ordering_failed(const tovik_ordering_core::OrderingError& error);

}  // namespace tovik::ordering::amd

namespace tovik::ordering {
using amd::ordering_failed;
using amd::permute_pattern;
}  // namespace tovik::ordering
