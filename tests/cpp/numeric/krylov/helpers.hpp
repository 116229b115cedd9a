#pragma once
// Shared fixtures of the Krylov tests: the four scalar types, small dense
// matrices turned into the library's sparse types, a dense reference solve,
// and test preconditioners (Jacobi, a dense LU factorization that counts its
// solves the way a factor handle does).

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/operator.hpp"
#include "scalar.hpp"
#include "scalar_types.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace krylov_test {

using tovik::cplx;
using tovik::Vec;
using tovik_test::ScalarTypes;

template <class T>
using Wide = std::conditional_t<tovik::is_complex_v<T>, cplx<double>, double>;

template <class T>
Wide<T> widen(T x) {
  if constexpr (tovik::is_complex_v<T>)
    return {double(x.re), double(x.im)};
  else
    return double(x);
}
template <class T>
T narrow(Wide<T> x) {
  using R = tovik::RealOf<T>;
  if constexpr (tovik::is_complex_v<T>)
    return T(R(x.re), R(x.im));
  else
    return T(R(x));
}

template <class T>
T make(double re, double im = 0.0) {
  using R = tovik::RealOf<T>;
  return tovik::make_scalar<T>(R(re), R(im));
}

// Deterministic values in [-1, 1), complex ones with both parts set.
struct Lcg {
  std::uint64_t s;
  explicit Lcg(std::uint64_t seed) : s(seed * 2862933555777941757ULL + 3037000493ULL) {}
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  }
  template <class T>
  T value() {
    const double re = next();
    const double im = next();
    return make<T>(re, im);
  }
};

// A dense n x n matrix, column-major.
template <class T>
struct Dense {
  std::size_t n = 0;
  std::vector<T> a;
  explicit Dense(std::size_t size) : n(size), a(size * size, T(0)) {}
  T& operator()(std::size_t i, std::size_t j) { return a[j * n + i]; }
  T operator()(std::size_t i, std::size_t j) const { return a[j * n + i]; }
};

template <class T>
tovik::GeneralCsc<T> to_general(const Dense<T>& d) {
  tovik::GeneralCsc<T> m;
  m.n = d.n;
  m.col_ptr.push_back(0);
  for (std::size_t j = 0; j < d.n; ++j) {
    for (std::size_t i = 0; i < d.n; ++i)
      if (!(d(i, j) == T(0))) {
        m.row_idx.push_back(i);
        m.values.push_back(d(i, j));
      }
    m.col_ptr.push_back(m.row_idx.size());
  }
  EXPECT_TRUE(m.validate().has_value());
  return m;
}

// The lower triangle of a symmetric dense matrix.
template <class T>
tovik::CscMatrix<T> to_symmetric(const Dense<T>& d) {
  tovik::CscMatrix<T> m;
  m.n = d.n;
  m.col_ptr.push_back(0);
  for (std::size_t j = 0; j < d.n; ++j) {
    for (std::size_t i = j; i < d.n; ++i)
      if (!(d(i, j) == T(0))) {
        m.row_idx.push_back(i);
        m.values.push_back(d(i, j));
      }
    m.col_ptr.push_back(m.row_idx.size());
  }
  EXPECT_TRUE(m.validate().has_value());
  return m;
}

// 2-D convection-diffusion on a g x g grid: 4 + shift on the diagonal,
// -1 -/+ c toward the neighbours (nonsymmetric for c != 0).
template <class T>
Dense<T> convection_diffusion(std::size_t g, double c, T shift = T(0)) {
  Dense<T> d(g * g);
  for (std::size_t y = 0; y < g; ++y)
    for (std::size_t x = 0; x < g; ++x) {
      const std::size_t i = y * g + x;
      d(i, i) = make<T>(4.0) + shift;
      if (x > 0) d(i, i - 1) = make<T>(-1.0 - c);
      if (x + 1 < g) d(i, i + 1) = make<T>(-1.0 + c);
      if (y > 0) d(i, i - g) = make<T>(-1.0 - c);
      if (y + 1 < g) d(i, i + g) = make<T>(-1.0 + c);
    }
  return d;
}

// Shifted Helmholtz-type grid: the symmetric 5-point Laplacian minus k² with
// a complex (absorbing) shift on the diagonal; complex symmetric, not Hermitian.
template <class T>
Dense<T> helmholtz(std::size_t g, double k2, double absorb) {
  return convection_diffusion<T>(g, 0.0, make<T>(-k2, absorb));
}

template <class T>
std::vector<T> random_vector(std::size_t n, std::uint64_t seed) {
  Lcg rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) x = rng.value<T>();
  return v;
}

// y = A x in double precision.
template <class T>
std::vector<Wide<T>> dense_apply(const Dense<T>& d, std::span<const T> x) {
  std::vector<Wide<T>> y(d.n, Wide<T>(0));
  for (std::size_t j = 0; j < d.n; ++j)
    for (std::size_t i = 0; i < d.n; ++i) y[i] = y[i] + widen(d(i, j)) * widen(x[j]);
  return y;
}

// ||b - A x|| / ||b|| in double precision.
template <class T>
double true_relres(const Dense<T>& d, std::span<const T> x, std::span<const T> b) {
  const auto ax = dense_apply(d, x);
  double rr = 0, bb = 0;
  for (std::size_t i = 0; i < d.n; ++i) {
    rr += tovik::modulus(widen(b[i]) - ax[i]) * tovik::modulus(widen(b[i]) - ax[i]);
    bb += tovik::modulus(widen(b[i])) * tovik::modulus(widen(b[i]));
  }
  return std::sqrt(rr / bb);
}

// Gaussian elimination with partial pivoting in U's arithmetic; returns the
// packed LU and the pivot rows.
template <class U>
struct DenseLuData {
  std::size_t n = 0;
  std::vector<U> lu;  // column-major
  std::vector<std::size_t> piv;
  explicit DenseLuData(const Dense<U>& d) : n(d.n), lu(d.a), piv(d.n) {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t p = k;
      for (std::size_t i = k + 1; i < n; ++i)
        if (tovik::modulus(lu[k * n + i]) > tovik::modulus(lu[k * n + p])) p = i;
      piv[k] = p;
      if (p != k)
        for (std::size_t j = 0; j < n; ++j) std::swap(lu[j * n + k], lu[j * n + p]);
      const U inv = U(1) / lu[k * n + k];
      for (std::size_t i = k + 1; i < n; ++i) lu[k * n + i] = lu[k * n + i] * inv;
      for (std::size_t j = k + 1; j < n; ++j)
        for (std::size_t i = k + 1; i < n; ++i) lu[j * n + i] = lu[j * n + i] - lu[k * n + i] * lu[j * n + k];
    }
  }
  void solve(U* x, bool transpose) const {
    if (!transpose) {
      for (std::size_t k = 0; k < n; ++k) std::swap(x[k], x[piv[k]]);
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = j + 1; i < n; ++i) x[i] = x[i] - lu[j * n + i] * x[j];
      for (std::size_t j = n; j-- > 0;) {
        x[j] = x[j] / lu[j * n + j];
        for (std::size_t i = 0; i < j; ++i) x[i] = x[i] - lu[j * n + i] * x[j];
      }
    } else {
      // A^T = U^T L^T P: solve U^T, then L^T, then undo the row swaps.
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < j; ++i) x[j] = x[j] - lu[j * n + i] * x[i];
        x[j] = x[j] / lu[j * n + j];
      }
      for (std::size_t j = n; j-- > 0;)
        for (std::size_t i = j + 1; i < n; ++i) x[j] = x[j] - lu[j * n + i] * x[i];
      for (std::size_t k = n; k-- > 0;) std::swap(x[k], x[piv[k]]);
    }
  }
};

// The reference solution of A x = b in double precision.
template <class T>
std::vector<Wide<T>> dense_solve(const Dense<T>& d, std::span<const T> b) {
  Dense<Wide<T>> w(d.n);
  for (std::size_t i = 0; i < d.a.size(); ++i) w.a[i] = widen(d.a[i]);
  DenseLuData<Wide<T>> lu(w);
  std::vector<Wide<T>> x(d.n);
  for (std::size_t i = 0; i < d.n; ++i) x[i] = widen(b[i]);
  lu.solve(x.data(), false);
  return x;
}

// A dense LU factorization behaving like a factor handle: checks lengths as
// the direct solve does (DimensionMismatch, expected n * max(nrhs, 1)),
// records successful solves in its totals, and can be told to refuse.
template <class U>
class DenseLuFactor {
 public:
  explicit DenseLuFactor(const Dense<U>& d) : data_(d) {}

  std::size_t n() const { return data_.n; }
  // Solves on the caller's thread.
  tovik::settings::Threads threads() const { return tovik::settings::Threads::Ambient(); }
  tovik::Result<Vec<U>> solve(std::span<const U> b) const { return run(b, 1, false); }
  tovik::Result<Vec<U>> solve_many(std::span<const U> b, std::size_t nrhs) const { return run(b, nrhs, false); }
  tovik::Result<Vec<U>> solve_transpose(std::span<const U> b) const { return run(b, 1, true); }
  tovik::Result<std::pair<Vec<U>, tovik::RefineReport>> solve_refined(const tovik::RefineOperator<U>& op,
                                                                      std::span<const U> b,
                                                                      const tovik::RefineSettings& s) const {
    auto x = solve(b);
    if (!x) return tovik::fail(x.error());
    auto correction = [&](std::span<const U> r) { return run(r, 1, false); };
    auto report = tovik::numeric::refine::refine_in_place(op, b, std::span<U>(*x), s, correction);
    if (!report) return tovik::fail(report.error());
    return std::pair<Vec<U>, tovik::RefineReport>(std::move(*x), *report);
  }
  // The uncounted solve and the one-call count of a refined solve a
  // mixed-precision wrapper runs itself.
  tovik::Result<Vec<U>> solve_raw(std::span<const U> b, std::size_t nrhs, bool transpose) const {
    return run(b, nrhs, transpose, false);
  }
  template <class Run>
  auto refined_by(std::size_t b_len, Run&& run_all) const -> decltype(run_all()) {
    if (b_len != data_.n) return tovik::fail(tovik::TovikError::dimension_mismatch(data_.n, b_len));
    auto out = run_all();
    if (out) {
      totals_.calls += 1;
      totals_.rhs += 1;
      totals_.refine_steps += out->second.steps;
    }
    return out;
  }
  tovik::Diagnostics diagnostics() const {
    tovik::Diagnostics d;
    d.n = data_.n;
    d.solves = totals_;
    return d;
  }
  tovik::Result<void> apply(std::span<const U> r, std::span<U> z) const {
    auto x = solve(r);
    if (!x) return tovik::fail(x.error());
    std::copy(x->begin(), x->end(), z.begin());
    return {};
  }
  tovik::Result<void> apply_block(std::span<const U> r, std::span<U> z, std::size_t k, std::size_t n) const {
    auto x = solve_many(r.first(k * n), k);
    if (!x) return tovik::fail(x.error());
    std::copy(x->begin(), x->end(), z.begin());
    return {};
  }

  void refuse(bool on) { refuse_ = on; }
  // Fail from the k-th application on (0: never).
  void fail_from(std::size_t k) { fail_from_ = k; }
  const tovik::SolveTotals& totals() const { return totals_; }

 private:
  tovik::Result<Vec<U>> run(std::span<const U> b, std::size_t nrhs, bool transpose, bool count = true) const {
    const std::size_t n = data_.n;
    if (nrhs == 0 || b.size() != n * nrhs)
      return tovik::fail(tovik::TovikError::dimension_mismatch(n * std::max<std::size_t>(nrhs, 1), b.size()));
    ++attempts_;
    if (refuse_ || (fail_from_ != 0 && attempts_ >= fail_from_))
      return tovik::fail(tovik::TovikError::invalid_input("the last refactorization failed; refactor before solving"));
    Vec<U> x(b.begin(), b.end());
    for (std::size_t c = 0; c < nrhs; ++c) data_.solve(x.data() + c * n, transpose);
    if (!count) return x;
    totals_.calls += 1;
    totals_.rhs += nrhs;
    return x;
  }

  DenseLuData<U> data_;
  bool refuse_ = false;
  std::size_t fail_from_ = 0;
  mutable std::size_t attempts_ = 0;
  mutable tovik::SolveTotals totals_;
};

// z = D^-1 r with D the diagonal of A.
template <class T>
class Jacobi {
 public:
  explicit Jacobi(const Dense<T>& d) : inv_(d.n) {
    for (std::size_t i = 0; i < d.n; ++i) inv_[i] = T(1) / d(i, i);
  }
  tovik::settings::Threads threads() const { return tovik::settings::Threads::Ambient(); }
  tovik::Result<void> apply(std::span<const T> r, std::span<T> z) const {
    if (r.size() != inv_.size()) return tovik::fail(tovik::TovikError::dimension_mismatch(inv_.size(), r.size()));
    for (std::size_t i = 0; i < r.size(); ++i) z[i] = r[i] * inv_[i];
    ++applications;
    return {};
  }
  tovik::Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) const {
    for (std::size_t c = 0; c < k; ++c)
      if (auto s = apply(r.subspan(c * n, n), z.subspan(c * n, n)); !s) return s;
    return {};
  }
  mutable std::size_t applications = 0;

 private:
  std::vector<T> inv_;
};

// An identity preconditioner that counts its applications.
struct CountingIdentity {
  mutable std::size_t applications = 0;
  tovik::settings::Threads threads() const { return tovik::settings::Threads::Ambient(); }
  template <class T>
  tovik::Result<void> apply(std::span<const T> r, std::span<T> z) const {
    ++applications;
    return tovik::numeric::krylov::NoPreconditioner{}.apply(r, z);
  }
  template <class T>
  tovik::Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) const {
    ++applications;
    return tovik::numeric::krylov::NoPreconditioner{}.apply_block(r, z, k, n);
  }
};

template <class T>
double tol_for() {
  return std::is_same_v<tovik::RealOf<T>, float> ? 1e-5 : 1e-10;
}

}  // namespace krylov_test
