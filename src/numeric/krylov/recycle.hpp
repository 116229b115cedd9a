#pragma once
// GMRES with a recycled deflation space: a block of vectors U carried from
// one solve to the next, mapped each restart cycle to C = A M^-1 U, used to
// deflate the residual and kept orthogonal to the Arnoldi basis, and renewed
// after every cycle from the harmonic Ritz vectors of smallest modulus.
//
// Vector blocks are column-major with n values per column; the small
// coefficient arrays H and B are stored by rows with a given row length.

#include <cstddef>
#include <optional>
#include <span>

#include "memory.hpp"
#include "numeric/dense_eig.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov::recycle {

// The deflation vectors a caller keeps between solves.
template <Scalar T>
struct RecycleSpace {
  Vec<T> vecs;              // `active` vectors of n values, column-major; the rest is stale
  std::size_t k = 0;        // requested maximum number of vectors; a solve never changes it
  std::size_t active = 0;   // vectors in use
  std::size_t n = 0;        // their dimension; 0 when empty

  // No vectors, dimension 0; k and the storage are kept.
  void clear() {
    vecs.clear();
    active = 0;
    n = 0;
  }
};

// Modified Gram-Schmidt on the first k columns of c, carrying z and u along
// with the same column operations. Columns that vanish (zero, or reduced
// below 1e-12 of their norm) are dropped; the kept ones are normalised and
// moved to the front in input order. Returns how many were kept; columns past
// that hold stale values.
template <Scalar T>
std::size_t orthonormalize_recycle(std::span<T> c, std::span<T> z, std::span<T> u, std::size_t n, std::size_t k);

// A harvested block: count orthonormal columns of n values.
template <Scalar T>
struct HarvestedBlock {
  Vec<T> vecs;
  std::size_t count = 0;
};

// New recycle vectors from the last cycle: the harmonic Ritz vectors of
// smallest modulus of A M^-1 on span[U, V_0 .. V_(steps-1)], from the relation
// A M^-1 [U, V] = [C, V_0 .. V_steps] [[I, B], [0, H]]. c and u hold k columns,
// v steps + 1 columns; h ((steps+1) rows) and b (k rows) are stored by rows
// with row length `stride`, h unrotated. At most `target` vectors; absent when
// nothing could be harvested. The small eigenproblem is solved in complex128.
template <Scalar T>
std::optional<HarvestedBlock<T>> recompute_recycle(std::span<const T> c, std::span<const T> u, std::span<const T> v,
                                                   std::span<const T> h, std::span<const T> b, std::size_t n,
                                                   std::size_t k, std::size_t steps, std::size_t stride,
                                                   std::size_t target);

// Ritz vectors basis * y for the pairs in order, at most `target` of them.
// Real types take a conjugate pair once, as its real and then its imaginary
// part, and skip the partner with negative imaginary part.
template <Scalar T>
Vec<T> combine_ritz(std::span<const T> basis, std::size_t n, std::size_t p, std::span<const dense_eig::RitzPair> pairs,
                    std::size_t target);

}  // namespace tovik::numeric::krylov::recycle
