#pragma once
// Matrices and dense references for the supernodal LDL^T tests: grid
// Laplacians with known spectra, lower-triangle conversion, a plain solve
// with a finished handle's factors, residuals and a Jacobi eigenvalue
// routine for small real symmetric matrices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "numeric/ldlt/solver.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "test_data.hpp"

namespace tovik::numeric::ldlt::testing {

// Lower triangle of a k^dims grid Laplacian (2*dims on the diagonal, -1 to
// each neighbour) with diagonal + shift.
template <Scalar T>
CscMatrix<T> grid(std::size_t k, int dims, T shift = zero<T>()) {
  std::size_t n = 1;
  for (int d = 0; d < dims; ++d) n *= k;
  CscMatrix<T> a;
  a.n = n;
  a.col_ptr.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    a.row_idx.push_back(j);
    a.values.push_back(make_scalar<T>(static_cast<RealOf<T>>(2 * dims)) + shift);
    std::size_t stride = 1;
    for (int d = 0; d < dims; ++d) {
      const std::size_t coord = (j / stride) % k;
      if (coord + 1 < k) {
        a.row_idx.push_back(j + stride);
        a.values.push_back(make_scalar<T>(RealOf<T>(-1)));
      }
      stride *= k;
    }
    // rows must ascend within a column
    const std::size_t lo = a.col_ptr.back();
    std::vector<std::pair<std::size_t, T>> col;
    for (std::size_t q = lo; q < a.row_idx.size(); ++q) col.emplace_back(a.row_idx[q], a.values[q]);
    std::sort(col.begin(), col.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t q = 0; q < col.size(); ++q) {
      a.row_idx[lo + q] = col[q].first;
      a.values[lo + q] = col[q].second;
    }
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// Eigenvalues of the k x k grid Laplacian (dims = 2).
inline std::vector<double> grid2_eigenvalues(std::size_t k) {
  std::vector<double> ev;
  for (std::size_t i = 1; i <= k; ++i)
    for (std::size_t j = 1; j <= k; ++j)
      ev.push_back(4 - 2 * std::cos(std::numbers::pi * i / (k + 1)) - 2 * std::cos(std::numbers::pi * j / (k + 1)));
  return ev;
}

// Lower triangle of a dense symmetric matrix (column-major n x n).
template <Scalar T>
CscMatrix<T> lower_of(const std::vector<T>& full, std::size_t n) {
  CscMatrix<T> a;
  a.n = n;
  a.col_ptr.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      a.row_idx.push_back(i);
      a.values.push_back(full[j * n + i]);
    }
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// x = A^-1 b through the handle's counted solve.
template <Scalar T>
std::vector<T> solve_with_factors(const LdltSolver<T>& h, const std::vector<T>& b) {
  auto x = h.solve(std::span<const T>(b));
  EXPECT_TRUE(x.has_value()) << (x ? "" : x.error().to_string());
  if (!x) return std::vector<T>(b.size(), zero<T>());
  return std::vector<T>(x->begin(), x->end());
}

// ||b - A x||_inf / (||A||_inf ||x||_inf + ||b||_inf).
template <Scalar T>
double backward_error(const CscMatrix<T>& a, const std::vector<T>& x, const std::vector<T>& b) {
  std::vector<T> ax(a.n);
  a.symv(x, ax);
  std::vector<double> rowsum(a.n, 0.0);
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const double m = modulus(a.values[k]);
      rowsum[a.row_idx[k]] += m;
      if (a.row_idx[k] != j) rowsum[j] += m;
    }
  double r = 0, an = 0, xn = 0, bn = 0;
  for (std::size_t i = 0; i < a.n; ++i) {
    r = std::max(r, modulus(b[i] - ax[i]));
    an = std::max(an, rowsum[i]);
    xn = std::max(xn, modulus(x[i]));
    bn = std::max(bn, modulus(b[i]));
  }
  return r / (an * xn + bn);
}

template <Scalar T>
std::vector<T> test_rhs(std::size_t n) {
  std::vector<T> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = std::sin(0.37 * static_cast<double>(i) + 0.1);
    if constexpr (is_complex_v<T>)
      b[i] = T(static_cast<RealOf<T>>(t), static_cast<RealOf<T>>(std::cos(0.11 * static_cast<double>(i))));
    else
      b[i] = static_cast<T>(t);
  }
  return b;
}

using test_data::matrices_dir;

template <Scalar T>
double tolerance() {
  return sizeof(RealOf<T>) == 4 ? 2e-5 : 1e-13;
}

// Eigenvalues of a real symmetric matrix (column-major n x n) by cyclic Jacobi.
inline std::vector<double> jacobi_eigenvalues(std::vector<double> a, std::size_t n) {
  auto at = [&](std::size_t i, std::size_t j) -> double& { return a[j * n + i]; };
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i)
        if (i != j) off += at(i, j) * at(i, j);
    if (off < 1e-26) break;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        if (std::abs(at(p, q)) < 1e-300) continue;
        const double theta = (at(q, q) - at(p, p)) / (2 * at(p, q));
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = at(k, p), akq = at(k, q);
          at(k, p) = c * akp - s * akq;
          at(k, q) = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = at(p, k), aqk = at(q, k);
          at(p, k) = c * apk - s * aqk;
          at(q, k) = s * apk + c * aqk;
        }
      }
  }
  std::vector<double> ev(n);
  for (std::size_t i = 0; i < n; ++i) ev[i] = at(i, i);
  return ev;
}

inline Inertia inertia_of(const std::vector<double>& ev, double tol = 1e-9) {
  Inertia in;
  for (double v : ev) {
    if (v > tol)
      ++in.positive;
    else if (v < -tol)
      ++in.negative;
    else
      ++in.zero;
  }
  return in;
}

}  // namespace tovik::numeric::ldlt::testing
