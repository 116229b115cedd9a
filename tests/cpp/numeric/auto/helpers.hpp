#pragma once
// Fixtures of the automatic-path tests: grid matrices of the shapes each
// route is meant for, circuit-like matrices from the KLU fixtures, and the
// dense reference checks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "logging.hpp"
#include "numeric/auto.hpp"
#include "numeric/klu/helpers.hpp"

namespace auto_test {

using klu_test::C;
using klu_test::Entries;
using tovik::Scalar;

enum class Shape { Spd, ComplexSymmetric, Unsymmetric, PatternUnsymmetric };

// The 7-point grid of side m (n = m^3). Spd: a shifted Laplacian; the
// complex symmetric one (real symmetric indefinite for real types) has a
// damped Helmholtz diagonal; Unsymmetric adds convection; PatternUnsymmetric
// also drops one of the two couplings in the first direction on every other
// grid line (the matrix stays irreducible).
inline Entries grid(std::size_t m, Shape shape) {
  Entries e;
  e.n = m * m * m;
  auto id = [m](std::size_t i, std::size_t j, std::size_t k) { return (k * m + j) * m + i; };
  for (std::size_t k = 0; k < m; ++k)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t i = 0; i < m; ++i) {
        const std::size_t c = id(i, j, k);
        switch (shape) {
          case Shape::Spd:
            e.set(c, c, C(6.2, 0.0));
            break;
          case Shape::ComplexSymmetric:
            e.set(c, c, C(4.5, 0.4));
            break;
          default:
            e.set(c, c, C(6.5, 0.0));
        }
        const std::size_t nb[3][2] = {{i > 0 ? id(i - 1, j, k) : c, i + 1 < m ? id(i + 1, j, k) : c},
                                      {j > 0 ? id(i, j - 1, k) : c, j + 1 < m ? id(i, j + 1, k) : c},
                                      {k > 0 ? id(i, j, k - 1) : c, k + 1 < m ? id(i, j, k + 1) : c}};
        for (std::size_t d = 0; d < 3; ++d)
          for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t r = nb[d][s];
            if (r == c) continue;
            C v(-1.0, shape == Shape::ComplexSymmetric ? 0.05 : 0.0);
            if (shape == Shape::Unsymmetric || shape == Shape::PatternUnsymmetric) v = C(s == 0 ? -1.3 : -0.7, 0.1);
            if (shape == Shape::PatternUnsymmetric && d == 0 && s == 0 && (j + k) % 2 == 0) continue;
            e.set(r, c, v);
          }
      }
  return e;
}

// Circuit-shaped: many small blocks, the KLU route's home.
inline Entries circuit(std::uint64_t seed) { return klu_test::circuit(300, seed, true, true).a; }

// The same pattern with every value multiplied by (1 + f x position), a
// symmetric change when the values were symmetric.
inline Entries rescaled(Entries e, double f) {
  for (auto& [key, v] : e.at) {
    const double s = 1.0 + f * static_cast<double>(key.first + key.second) / static_cast<double>(e.n);
    v = C(v.re * s, v.im * s);
  }
  return e;
}

template <Scalar T>
std::vector<T> rhs(std::size_t n, std::size_t nrhs = 1) {
  std::vector<T> b(n * nrhs);
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = klu_test::from_c<T>(C(std::sin(0.7 * static_cast<double>(i) + 0.3), std::cos(0.3 * static_cast<double>(i))));
  return b;
}

template <Scalar T>
double tol() {
  return std::is_same_v<tovik::RealOf<T>, float> ? 2e-4 : 1e-10;
}

// Checks the backward error of x and, for matrices small enough to solve
// densely in a test, x against the dense solution of the matrix as stored
// in T; one right-hand side.
template <Scalar T>
void expect_solves(const Entries& e, std::span<const T> x, std::span<const T> b, bool transpose = false) {
  const auto a = klu_test::to_csc<T>(e);
  const std::vector<T> xv(x.begin(), x.end()), bv(b.begin(), b.end());
  EXPECT_LT(klu_test::backward_error(a, xv, bv, transpose), tol<T>());
  if (e.n > 400) return;
  std::vector<C> bc(b.size());
  Entries stored = e;
  for (auto& [key, v] : stored.at) v = klu_test::to_c(klu_test::from_c<T>(v));
  for (std::size_t i = 0; i < b.size(); ++i) bc[i] = klu_test::to_c(b[i]);
  const std::vector<C> ref = klu_test::dense_solve(stored, bc, transpose);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const C d = klu_test::to_c(x[i]) - ref[i];
    num = std::max(num, std::hypot(d.re, d.im));
    den = std::max(den, std::hypot(ref[i].re, ref[i].im));
  }
  EXPECT_LT(num / den, 1e3 * tol<T>()) << "forward error against the dense solve";
}

// The same ordering, factor size and supernodes.
inline void expect_same_supernodal(const tovik::numeric::supernodal::SupernodalAnalysis& a,
                                   const tovik::numeric::supernodal::SupernodalAnalysis& b) {
  ASSERT_EQ(a.inner != nullptr, b.inner != nullptr);
  if (!a.inner) return;
  const auto& fa = a.inner->symbolic;
  const auto& fb = b.inner->symbolic;
  EXPECT_EQ(fa.perm, fb.perm);
  EXPECT_EQ(fa.factor_nnz, fb.factor_nnz);
  EXPECT_EQ(fa.ordering, fb.ordering);
  ASSERT_EQ(fa.supernodes.size(), fb.supernodes.size());
  for (std::size_t s = 0; s < fa.supernodes.size(); ++s) {
    EXPECT_EQ(fa.supernodes[s].first_col, fb.supernodes[s].first_col);
    EXPECT_EQ(fa.supernodes[s].ncols, fb.supernodes[s].ncols);
    EXPECT_EQ(fa.supernodes[s].nrows, fb.supernodes[s].nrows);
    EXPECT_EQ(fa.supernodes[s].children, fb.supernodes[s].children);
  }
}

// A symmetric path-like band: little fill, so the KLU route.
inline Entries band(std::size_t n) {
  Entries e;
  e.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    e.set(i, i, C(4.0, 0.5));
    for (std::size_t d : {1, 2})
      if (i + d < n) {
        e.set(i + d, i, C(-1.0, 0.1));
        e.set(i, i + d, C(-1.0, 0.1));
      }
  }
  return e;
}

using tovik_test::CapturedLog;

}  // namespace auto_test
