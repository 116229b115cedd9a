#pragma once
// What a supernodal LU factorization produces: the two panel factors with
// their permutations and scales.

#include <cstddef>

#include "memory.hpp"
#include "numeric/supernodal/panel.hpp"
#include "scalar.hpp"

namespace tovik::numeric::lu {

// The result of the left-looking driver. With B the row-matched matrix
// scaled by row_scale (rows of B) and col_scale: L U equals B with its rows
// taken in the order row_perm and its columns in the order col_perm, up to
// perturbed pivots and dropped entries.
template <Scalar T>
struct LuNumeric {
  // Per supernode: the unit lower multipliers below the diagonal of its block
  // with U's block on and above it, then the L rows below the block
  // (numbered by pivot position).
  supernodal::PanelFactor<T> l_factor;
  // U transposed: per supernode U's diagonal block transposed, then one row
  // per U column right of the block (numbered by pivot position).
  supernodal::PanelFactor<T> u_factor;
  Vec<std::size_t> col_perm;  // pivot position -> column
  Vec<std::size_t> row_perm;  // pivot position -> row of the row-matched matrix
  Vec<double> row_scale;      // indexed by row of the row-matched matrix
  Vec<double> col_scale;      // indexed by column
  Vec<std::size_t> parents;   // per stored supernode, its stored parent (all ones at a root)
  std::size_t n_perturbed = 0;
  std::size_t n_dropped = 0;  // nonzero entries the drop tolerance removed (both factors)
  std::size_t n_grown = 0;    // supernodes whose multipliers passed the growth limit (static pivoting)
  double largest_u = 0.0;     // static pivoting: the largest component of U's entries (NaN: infinite)
  std::size_t stored_zeros = 0;

  // Entries of both factors with each diagonal counted once per factor,
  // stored zeros not counted.
  std::size_t factor_nnz() const {
    const std::size_t total = l_factor.nnz() + u_factor.nnz();
    return total >= stored_zeros ? total - stored_zeros : 0;
  }
};

// The permutations and scales of an LU factor in terms of the input matrix:
// a solve of A x = b gathers b through row_perm times row_scale, runs L's
// forward and U's backward sweep, and scatters through col_perm times col_scale.
struct LuPivots {
  Vec<std::size_t> col_perm;  // pivot position -> column of A
  Vec<std::size_t> row_perm;  // pivot position -> row of A (matching composed in)
  Vec<double> row_scale;      // indexed by row of A
  Vec<double> col_scale;      // indexed by column of A
  Vec<std::size_t> parents;   // supernode parents of the factors
  std::size_t n = 0;
  std::size_t perturbed = 0;
  std::size_t dropped = 0;  // nonzero entries the drop tolerance removed: a factor of a nearby matrix
  // Static pivoting perturbed a pivot or let multipliers or entries of U
  // grow: the solves measure their backward error and refine.
  bool checked = false;
};

}  // namespace tovik::numeric::lu
