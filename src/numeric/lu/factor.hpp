#pragma once
// The numeric factorization of the supernodal LU path: the left-looking
// driver over the supernodal forest, and the numeric entry that checks the
// matrix against the analysis, fixes the pivot floor, scales and scatters
// the values and runs the driver in a scoped pool.
//
//   LuPools<double> pools;                                   // keep for refactors
//   auto out = factor_general_lu_numeric(analysis, a, settings, std::nullopt, pools);
//   // out->l, out->u: the panel factors; out->pivots: permutations and scales
//   // refactor: pass {PanelStorage of the old L, of the old U} as reuse.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/lu/factors.hpp"
#include "numeric/lu/node.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"

namespace tovik::numeric::lu {

// Buffers of a previous factor (L, then U) that a refactorization fills again.
template <Scalar T>
using LuReuse = std::pair<supernodal::PanelStorage<T>, supernodal::PanelStorage<T>>;

// The left-looking factorization of the scaled values `input` over the
// analysis of `lu`, on the current pool. row_scale and col_scale are copied
// into the result (and read by the figure). reuse is consumed in every
// outcome. With `figure`, the stability figure's rows are made beside the
// factorization into pools.figure.rows. Fails with the first error of a
// node step (Interrupted, RankDeficient, a non-finite pivot).
template <Scalar T>
Result<LuNumeric<T>> factor_lu_left_looking(const LuSymbolic& lu, const supernodal::LlSchedule& schedule,
                                            const LuInput<T>& input, std::span<const double> row_scale,
                                            std::span<const double> col_scale, std::optional<double> floor,
                                            std::optional<double> drop_tol, const KernelContext& kernel,
                                            std::optional<LuReuse<T>> reuse, LuPools<T>& pools, bool figure = false);

// The pivot floor of a pivot mode for the values factored (scaled and
// matched): ForceAccept 2^-52 times their largest magnitude (NaN skipped; 1
// where none is positive); Static the static pivoting floor times it; Exact
// none; Preconditioner(f) max(f, 0), a NaN f giving 0.
template <Scalar T>
std::optional<double> pivot_floor(const PivotMode& mode, std::span<const T> values);

// What the numeric entry returns; row_perm and row_scale of the pivots are
// in rows of A.
template <Scalar T>
struct LuNumericOutcome {
  Diagnostics diagnostics;
  supernodal::PanelFactor<T> l;
  supernodal::PanelFactor<T> u;
  LuPivots pivots;
  std::size_t factor_nnz = 0;
  SolverSettings settings;  // the pinned copy the factorization ran with
  // The figure of the plain direction made beside the factorization (not
  // made for a preconditioner, nor where a drop tolerance dropped entries).
  refine::stability::Rows figure;
};

// Factors A with the analysis: thread decision, settings warnings,
// validation, pattern check (n, entry count and pattern fingerprint: another
// pattern fails with "factor_general_lu_numeric: matrix does not match the
// analyzed pattern"), pivot floor, scaling, input scatter and the driver in
// a scoped pool; then diagnostics and the info line.
template <Scalar T>
Result<LuNumericOutcome<T>> factor_general_lu_numeric(const LuSymbolic& analysis, const GeneralCsc<T>& a,
                                                      const SolverSettings& settings, std::optional<LuReuse<T>> reuse,
                                                      LuPools<T>& pools);

}  // namespace tovik::numeric::lu
