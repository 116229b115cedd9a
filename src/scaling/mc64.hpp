#pragma once
// Maximum-product matching (MC64) on the Hungarian solver, with the scale
// factors its duals give: after scaling every matched entry has magnitude 1
// and no entry exceeds 1.

#include <cstddef>
#include <span>
#include <utility>

#include "memory.hpp"
#include "scalar.hpp"
#include "scaling/hungarian.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::scaling {

struct Mc64Cache {
  Vec<std::size_t> row_of_col;  // NONE when unmatched
  Vec<double> u;                // row duals (0 for unmatched rows)
  Vec<double> v;                // column duals (0 for unmatched columns)
  Vec<double> colmax;           // largest log magnitude per column, 0 when none is usable
  std::size_t matched = 0;
};

// exp(x) clamped to [-709, 709] in the exponent; 0, inf and NaN become 1.
double safe_exp(double x);

// Natural log of |x| in double precision, NaN for zero, infinite or NaN magnitudes.
template <Scalar T>
double log_magnitude(T x);

// Never fails: structural singularity shows as matched < n. `a` has passed
// its validate() (its pattern is not checked again).
template <Scalar T>
Mc64Cache compute_matching_general(const GeneralCsc<T>& a);

// Same over raw compressed-column arrays (the pattern must be valid).
template <Scalar T>
Mc64Cache compute_matching_general(std::size_t n, std::span<const std::size_t> col_ptr,
                                   std::span<const std::size_t> row_idx, std::span<const T> values);

// (row scale, column scale).
std::pair<Vec<double>, Vec<double>> unsymmetric_scaling(const Mc64Cache& cache);

// The full symmetric cost graph of one stored triangle of magnitudes. Entries
// whose magnitude is zero, infinite or NaN are left out, as in the general
// graph. colmax gets each column's largest log (-inf for a column with none).
CostGraph build_cost_graph(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                           std::span<const double> values, Vec<double>& colmax);

// One factor per index such that diag(s) A diag(s) has unit matched entries;
// indices without a usable match get 1.
Vec<double> compute_symmetric(const CscMatrix<double>& a);
Vec<double> compute_symmetric(std::size_t n, std::span<const std::size_t> col_ptr,
                              std::span<const std::size_t> row_idx, std::span<const double> values);

}  // namespace tovik::scaling
