/*
 * Rebuilds sparse LU results as dense complex<double> matrices, so that one set of checks serves
 * every scalar type. A test makes a matrix with random_grid or from_file, runs factor on it, and
 * hands the matrix and the outcome to reassembly_error or solve_backward_error, which both expand
 * the factors through dense_lu. Row and column p of those dense factors are pivot positions; the
 * permutations in the outcome's pivots lead back to input indices, and the scales are indexed by
 * input row and column. Storage grows with n squared and the reassembly with n cubed, so the
 * matrices must stay small.
 */
#pragma once
// Fixtures of the LU factorization tests: a one-call factorization, dense
// L and U rebuilt from the panel factors, the reassembly check against the
// scaled and permuted matrix, and a dense solve through the factors.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "../../../../bench/mtx.hpp"
#include "helpers.hpp"
#include "numeric/lu/factor.hpp"
#include "numeric/lu/solver.hpp"
#include "parallel/pool.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"

namespace lu_test {

using tovik::GeneralCsc;
using tovik::numeric::SolverSettings;
namespace lu = tovik::numeric::lu;

template <class T>
using Outcome = tovik::Result<lu::LuNumericOutcome<T>>;

// The analysis stays beside the outcome so that a test can factor or refactor with it again.
template <class T>
struct Factored {
  lu::LuSymbolic analysis;
  Outcome<T> out;
};

template <class T>
Factored<T> factor(const GeneralCsc<T>& a, const SolverSettings& s) {
  auto an = lu::LuSymbolic::analyze(a, s);
  EXPECT_TRUE(an.has_value()) << (an ? "" : an.error().to_string());
  // EXPECT_TRUE does not leave the function, so this return keeps *an from being read after a
  // failed analysis; the caller finds the error in out.
  if (!an) return {lu::LuSymbolic{}, std::unexpected(an.error())};
  lu::LuPools<T> pools;
  auto out = lu::factor_general_lu_numeric<T>(*an, a, s, std::nullopt, pools);
  return {std::move(*an), std::move(out)};
}

inline std::complex<double> as_c(float x) { return x; }
inline std::complex<double> as_c(double x) { return x; }
template <class R>
std::complex<double> as_c(tovik::cplx<R> x) {
  return {static_cast<double>(x.re), static_cast<double>(x.im)};
}

using Dense = std::vector<std::vector<std::complex<double>>>;

inline Dense zeros(std::size_t n) { return Dense(n, std::vector<std::complex<double>>(n)); }

template <class T>
Dense dense_of(const GeneralCsc<T>& a) {
  Dense d = zeros(a.n);
  // Entries stored twice for one position are summed.
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) d[a.row_idx[k]][j] += as_c(a.values[k]);
  return d;
}

// Unit lower L and upper U in pivot positions, from the two panel factors.
template <class T>
std::pair<Dense, Dense> dense_lu(const lu::LuNumericOutcome<T>& o) {
  const std::size_t n = o.pivots.n;
  Dense l = zeros(n), u = zeros(n);
  // The ones are written here because the loop over L's panels starts below the diagonal and never
  // reads it.
  for (std::size_t i = 0; i < n; ++i) l[i][i] = 1.0;
  for (std::size_t s = 0; s < o.l.nsuper(); ++s) {
    const auto nd = o.l.node(s);
    for (std::size_t j = 0; j < nd.width; ++j) {
      // With first_col 4 and width 2, at(1, 0) lands in l[5][4]; if rows[0] is 9, at(2, 0) lands
      // in l[9][4].
      for (std::size_t i = j + 1; i < nd.width; ++i) l[nd.first_col + i][nd.first_col + j] = as_c(nd.at(i, j));
      for (std::size_t k = 0; k < nd.nbelow; ++k) l[nd.rows[k]][nd.first_col + j] = as_c(nd.at(nd.width + k, j));
    }
  }
  for (std::size_t s = 0; s < o.u.nsuper(); ++s) {
    const auto nd = o.u.node(s);
    for (std::size_t j = 0; j < nd.width; ++j) {
      // U's panels are stored transposed: panel column j is row first_col + j of U, and rows holds
      // column indices. Starting at i = j takes in the pivots.
      for (std::size_t i = j; i < nd.width; ++i) u[nd.first_col + j][nd.first_col + i] = as_c(nd.at(i, j));
      for (std::size_t k = 0; k < nd.nbelow; ++k) u[nd.first_col + j][nd.rows[k]] = as_c(nd.at(nd.width + k, j));
    }
  }
  return {l, u};
}

template <class T>
double unit_roundoff() {
  return std::numeric_limits<tovik::RealOf<T>>::epsilon();
}

// max |L U - Pr Dr A Dc Pc| / max |Dr A Dc|.
template <class T>
double reassembly_error(const GeneralCsc<T>& a, const lu::LuNumericOutcome<T>& o) {
  const std::size_t n = a.n;
  const Dense d = dense_of(a);
  auto [l, u] = dense_lu(o);
  const auto& pv = o.pivots;
  double err = 0, scale = 0;
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < n; ++q) {
      std::complex<double> m = 0;
      // L is zero right of its diagonal and U below its own, so later terms vanish.
      for (std::size_t k = 0; k <= std::min(p, q); ++k) m += l[p][k] * u[k][q];
      const std::size_t r = pv.row_perm[p], c = pv.col_perm[q];
      const std::complex<double> b = pv.row_scale[r] * d[r][c] * pv.col_scale[c];
      err = std::max(err, std::abs(m - b));
      scale = std::max(scale, std::abs(b));
    }
  return err / scale;
}

// Solves A x = b densely through the factors; returns the backward error
// |A x - b| / (|A| |x| + |b|) in the max norm.
template <class T>
double solve_backward_error(const GeneralCsc<T>& a, const lu::LuNumericOutcome<T>& o, std::uint64_t seed) {
  const std::size_t n = a.n;
  const Dense d = dense_of(a);
  auto [l, u] = dense_lu(o);
  const auto& pv = o.pivots;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<std::complex<double>> b(n), y(n), x(n);
  for (auto& v : b) v = {val(rng), tovik::is_complex_v<T> ? val(rng) : 0.0};
  // The factors satisfy L U = Pr Dr A Dc Pc, so b is first scaled and permuted into pivot order.
  for (std::size_t p = 0; p < n; ++p) y[p] = pv.row_scale[pv.row_perm[p]] * b[pv.row_perm[p]];
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t k = 0; k < p; ++k) y[p] -= l[p][k] * y[k];
  // The test reads p before the decrement, so the unsigned index runs from n - 1 down to 0 and
  // stops without wrapping.
  for (std::size_t p = n; p-- > 0;) {
    for (std::size_t k = p + 1; k < n; ++k) y[p] -= u[p][k] * y[k];
    y[p] /= u[p][p];
  }
  // Position q belongs to unknown col_perm[q], and the column scale turns the scaled solution into
  // x.
  for (std::size_t q = 0; q < n; ++q) x[pv.col_perm[q]] = pv.col_scale[pv.col_perm[q]] * y[q];
  double res = 0, an = 0, xn = 0, bn = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::complex<double> s = -b[i];
    double row = 0;
    for (std::size_t j = 0; j < n; ++j) {
      s += d[i][j] * x[j];
      row += std::abs(d[i][j]);
    }
    res = std::max(res, std::abs(s));
    // The largest row sum of magnitudes is the matrix norm that goes with the max norm of vectors:
    // a row (3, -4) counts 7.
    an = std::max(an, row);
    xn = std::max(xn, std::abs(x[i]));
    bn = std::max(bn, std::abs(b[i]));
  }
  return res / (an * xn + bn);
}

// A k^dims grid Laplacian pattern with random unsymmetric values and a
// diagonal of `diag` (0 keeps the diagonal out of the pattern's values).
template <class T>
GeneralCsc<T> random_grid(int dims, std::int64_t k, double diag, std::uint64_t seed) {
  const bench::Csc c = bench::to_csc(bench::grid_laplacian(dims, k));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  using R = tovik::RealOf<T>;
  GeneralCsc<T> a;
  a.n = static_cast<std::size_t>(c.n);
  for (auto p : c.col_ptr) a.col_ptr.push_back(static_cast<std::size_t>(p));
  for (std::size_t j = 0; j < a.n; ++j)
    for (auto p = c.col_ptr[j]; p < c.col_ptr[j + 1]; ++p) {
      const auto i = static_cast<std::size_t>(c.row_idx[p]);
      a.row_idx.push_back(i);
      // A diag of 4 gives diagonal real parts from 3 to 5; with 0 they are random like the others.
      const double re = i == j ? diag + val(rng) : val(rng);
      // The second draw is made for real T too, so a seed yields the same sequence of real parts
      // for every scalar type, up to rounding.
      a.values.push_back(tovik::make_scalar<T>(static_cast<R>(re), static_cast<R>(val(rng))));
    }
  return a;
}

// A matrix file as a GeneralCsc of T (imaginary parts from the file or 0).
template <class T>
GeneralCsc<T> from_file(const std::string& path) {
  const bench::Csc c = bench::to_csc(bench::read_mtx(path));
  using R = tovik::RealOf<T>;
  GeneralCsc<T> a;
  a.n = static_cast<std::size_t>(c.n);
  for (auto p : c.col_ptr) a.col_ptr.push_back(static_cast<std::size_t>(p));
  for (std::size_t k = 0; k < c.row_idx.size(); ++k) {
    a.row_idx.push_back(static_cast<std::size_t>(c.row_idx[k]));
    a.values.push_back(tovik::make_scalar<T>(static_cast<R>(c.re[k]), c.im.empty() ? R(0) : static_cast<R>(c.im[k])));
  }
  return a;
}

}  // namespace lu_test
