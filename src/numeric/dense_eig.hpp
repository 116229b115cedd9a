#pragma once
// Small dense complex tools of the recycled-GMRES harvest: a pivoted LU solve
// that reports near-singularity instead of failing, and the eigenpairs of
// smallest modulus of a pencil A y = theta B y. Orders are tiny (at most the
// restart length), so everything is plain serial loops in complex128 with
// working copies per call. Matrices are stored by rows: (i, j) at i*n + j.

#include <cstddef>
#include <optional>
#include <span>

#include "memory.hpp"
#include "scalar.hpp"

namespace tovik::numeric::dense_eig {

using C128 = cplx<double>;

// Solves A X = B for the n x n matrix a and the n x nrhs block b, both by rows.
// Absent when a pivot modulus is at or below 1e-14 x max(1, largest row sum
// of moduli of A). n must be at least 1; a and b must hold n*n and n*nrhs values.
std::optional<Vec<C128>> lu_solve(std::span<const C128> a, std::size_t n, std::span<const C128> b, std::size_t nrhs);

// The principal square root: the branch cut on the negative real axis, the
// sign of a zero imaginary part picking the side.
C128 principal_sqrt(C128 z);

// Eigenvalues of the m x m matrix a (by rows), in the order the shifted QR
// iteration deflates them into their positions (unsorted). An exhausted
// iteration budget is silent: the unconverged diagonal stands in.
Vec<C128> eigenvalues(std::span<const C128> a, std::size_t m);

struct RitzPair {
  C128 theta;
  Vec<C128> y;  // m values, 2-norm 1, no phase normalisation
};

// Up to min(m, k) eigenpairs of a y = theta b y in ascending |theta|. Empty when
// m or k is 0 or b is numerically singular; a pair whose eigenvector cannot be
// computed is left out (not replaced by the next one).
Vec<RitzPair> harmonic_ritz_smallest(std::span<const C128> a, std::span<const C128> b, std::size_t m, std::size_t k);

}  // namespace tovik::numeric::dense_eig
