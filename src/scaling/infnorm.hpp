#pragma once
// Symmetric equilibration: one positive factor d[i] per index, applied as
// diag(d) A diag(d), chosen by a ScalingStrategy.

#include <cstddef>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "sparse/csc.hpp"
#include "vocabulary.hpp"

namespace tovik::scaling {

// `a` holds one triangle of a symmetric matrix of magnitudes (each off-diagonal
// pair stored once). Fails only for an External vector whose length is not n.
Result<Vec<double>> compute_scaling(const CscMatrix<double>& a, const ScalingStrategy& strategy);
Result<Vec<double>> compute_scaling(std::size_t n, std::span<const std::size_t> col_ptr,
                                    std::span<const std::size_t> row_idx, std::span<const double> values,
                                    const ScalingStrategy& strategy);

// 1 / sqrt(largest magnitude of each row), 1 where that is not a positive
// finite number.
Vec<double> one_pass_inf_norm(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                              std::span<const double> values);

// Iterative equilibration of the row maxima toward 1, at most max_sweeps sweeps.
Vec<double> inf_norm(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                     std::span<const double> values, unsigned max_sweeps = 10);

// Checks factors the caller means to apply: length n, each positive and
// finite. InvalidInput otherwise.
Result<void> check_external_factors(std::span<const double> factors, std::size_t n);

}  // namespace tovik::scaling
