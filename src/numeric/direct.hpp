#pragma once
// What every factor handle offers the direct-solve drivers: a solve into the
// caller's buffer with a caller-held workspace, and the allocating solve built
// on it. Handles are used directly (no virtual table).

#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/supernodal/solve.hpp"
#include "scalar.hpp"

namespace tovik::numeric::direct {

// The workspace of one solve_raw_into call; grown as the handle needs.
template <Scalar T>
struct SolveWork {
  Vec<T> gathered;               // right-hand sides gathered into the factor's order
  Vec<T> per_rhs;                // one value per right-hand side
  supernodal::PlanWork<T> plan;  // the supernodal solve plans' workspace
};

// solve_raw_into(b, nrhs, transpose, x, work) solves A X = B (A^T X = B when
// transpose is set) for nrhs contiguous columns; b and x hold n * nrhs
// entries. The handle also gives its dimension, solve counter and log name.
template <class H>
concept SolveCore = requires {
  typename H::value_type;
}
&&requires(const H& h, std::span<const typename H::value_type> b, std::span<typename H::value_type> x,
           SolveWork<typename H::value_type>& work, std::size_t nrhs, bool transpose) {
  { h.solve_raw_into(b, nrhs, transpose, x, work) } -> std::same_as<Result<void>>;
  { h.solve_raw(b, nrhs, transpose) } -> std::same_as<Result<Vec<typename H::value_type>>>;
  { h.dim() } -> std::convertible_to<std::size_t>;
  { h.solve_counter() } -> std::same_as<SolveCounter&>;
  { H::log_name } -> std::convertible_to<std::string_view>;
};

// The allocating solve every handle shares: a zeroed solution as long as b,
// a fresh workspace, no length check, no accounting.
template <class H, Scalar T>
Result<Vec<T>> solve_raw(const H& handle, std::span<const T> b, std::size_t nrhs, bool transpose) {
  Vec<T> x(b.size(), zero<T>());
  SolveWork<T> work;
  if (auto r = handle.solve_raw_into(b, nrhs, transpose, std::span<T>(x), work); !r) return fail(r.error());
  return x;
}

}  // namespace tovik::numeric::direct

namespace tovik::numeric {
using direct::SolveWork;
}  // namespace tovik::numeric
