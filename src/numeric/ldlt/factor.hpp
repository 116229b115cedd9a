#pragma once
// The left-looking numeric LDL^T factorization over the supernodal forest:
// the scaled input values in scatter order, one node task per supernode,
// each supernode's panel finished as soon as no later supernode reads it,
// and the pivot record every LDL^T solve reads.
//
// The factor is of A^(p, q) = s[perm[p]] A(perm[p], perm[q]) s[perm[q]] =
// L D L^T with L unit lower triangular (the panels, rows numbered by pivot
// position) and D block diagonal with 1x1 and 2x2 blocks (the pivots).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/input.hpp"
#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"

namespace tovik::numeric::ldlt {

template <Scalar T>
struct LdltPivots {
  Vec<T> d;                  // diagonal of D per pivot position (both entries of a 2x2 block)
  Vec<T> dsub;               // off-diagonal of a 2x2 block at its first position, else 0
  Vec<std::uint8_t> is_2x2;  // 1 at the first position of each 2x2 block
  Vec<std::size_t> perm;     // pivot position -> input index
  Vec<std::size_t> parents;  // per stored supernode, its nearest stored ancestor (all ones at a root)
  std::size_t n = 0;
  std::size_t n_perturbed = 0;
  std::size_t n_dropped = 0;  // nonzero entries the drop tolerance removed: a factor of a nearby matrix
  std::size_t n_grown = 0;    // supernodes whose multipliers passed the growth limit (static pivoting)
  double d_growth = 0.0;      // static pivoting: D's largest entry over the scaled matrix's largest
  // Static pivoting perturbed a pivot or let multipliers or D grow: the
  // solves measure their backward error and refine.
  bool checked = false;
  Inertia inertia;
};

template <Scalar T>
struct LdltNumeric {
  supernodal::PanelFactor<T> panels;
  LdltPivots<T> pivots;
  std::size_t stored_zeros = 0;  // explicit zeros the panels hold below their diagonals
  // The stability figure made beside the factorization (not for a
  // preconditioner, nor where a drop tolerance dropped entries).
  refine::stability::Rows figure;
};

// The static pivot floor a settings record asks for, from the largest
// modulus among the scaled input values (NaN skipped).
template <Scalar T>
Perturbation perturbation_for(const PivotMode& mode, std::span<const T> values);

// Validates the matrix, refuses another n or entry count ("factor_numeric:
// matrix does not match the analyzed pattern") and another pattern (its
// fingerprint), scatters a_ij s_i s_j into the analysis' program order and
// factors in a scoped pool of the settings' thread policy. The scaling is
// applied in double precision and rounded once; an entry that becomes
// infinite in T although it was finite fails with invalid input. `reuse`
// is consumed in every outcome.
template <Scalar T>
Result<LdltNumeric<T>> factor_numeric(const supernodal::SupernodalAnalysis& analysis, const CscMatrix<T>& matrix,
                                      std::optional<std::span<const double>> scale, const SolverSettings& settings,
                                      std::optional<supernodal::PanelStorage<T>> reuse, BkPools<T>& pools);

// factor_numeric for a matrix whose structure the caller has validated.
template <Scalar T>
Result<LdltNumeric<T>> factor_numeric_validated(const supernodal::SupernodalAnalysis& analysis,
                                                const CscMatrix<T>& matrix, std::optional<std::span<const double>> scale,
                                                const SolverSettings& settings,
                                                std::optional<supernodal::PanelStorage<T>> reuse, BkPools<T>& pools);

// The traversal itself, on the pool the caller is in.
template <Scalar T>
Result<LdltNumeric<T>> factor_left_looking(const symbolic::SymbolicFactorization& symbolic,
                                           const supernodal::LlSchedule& schedule,
                                           const supernodal::InputProgram& program, std::span<const T> values,
                                           const SolverSettings& settings,
                                           std::optional<supernodal::PanelStorage<T>> reuse, BkPools<T>& pools);

}  // namespace tovik::numeric::ldlt
