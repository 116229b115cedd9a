#pragma once
// Helpers of the solve tests: random supernodal factors on analysed
// structures, their dense form and plain dense triangular solves.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numeric/supernodal/helpers.hpp"
#include "numeric/supernodal/solve.hpp"

namespace tovik::supernodal_test {

using numeric::supernodal::PanelFactor;
using numeric::supernodal::SolvePlan;
using numeric::supernodal::SolveSettings;

template <class T>
T nan_value() {
  const auto q = std::numeric_limits<RealOf<T>>::quiet_NaN();
  return make_scalar<T>(q, q);
}

// A random finished factor and its compact supernode parents.
template <class T>
struct RandomFactor {
  PanelFactor<T> factor;
  std::vector<std::size_t> parents;
};

// Panels with values on the analysed row structure: diagonal entries of
// modulus about 1 to 2, strictly lower entries scaled down so the triangular
// solves stay well conditioned, and NaN above the diagonal (never read).
template <class T>
RandomFactor<T> random_factor(const numeric::supernodal::SupernodalAnalysis& a, unsigned seed) {
  std::mt19937 rng(seed);
  RandomFactor<T> out;
  PanelFactor<T>& f = out.factor;
  f.n = a.n;
  if (a.n == 0) return out;
  const auto& sym = a.inner->symbolic;
  const auto& sch = *a.ll_schedule();
  const std::size_t ns = sym.supernodes.size();
  std::vector<std::size_t> compact(ns, SIZE_MAX);
  std::size_t count = 0, max_ld = 1;
  for (std::size_t s = 0; s < ns; ++s)
    if (sym.supernodes[s].ncols > 0) {
      compact[s] = count++;
      max_ld = std::max(max_ld, sch.rows(s).size());
    }
  const double scale = 0.5 / std::sqrt(static_cast<double>(max_ld));
  for (std::size_t s = 0; s < ns; ++s) {
    const std::size_t w = sym.supernodes[s].ncols;
    if (w == 0) continue;
    auto list = sch.rows(s);
    const std::size_t ld = list.size();
    f.starts.push_back(static_cast<std::uint32_t>(f.starts.back() + w));
    for (std::size_t k = w; k < ld; ++k) f.rows.push_back(list[k]);
    f.row_ptr.push_back(f.rows.size());
    for (std::size_t j = 0; j < w; ++j)
      for (std::size_t l = 0; l < ld; ++l) {
        T v;
        if (l < j) {
          v = nan_value<T>();
        } else if (l == j) {
          v = random_value<T>(rng);
          v = v * make_scalar<T>(static_cast<RealOf<T>>(1.0 / modulus(v)) * RealOf<T>(1.5));
        } else {
          v = random_value<T>(rng) * make_scalar<T>(static_cast<RealOf<T>>(scale));
        }
        f.values.push_back(v);
      }
    f.val_ptr.push_back(f.values.size());
    std::size_t p = sch.parent[s];
    while (p != numeric::supernodal::LlSchedule::none && sym.supernodes[p].ncols == 0) p = sch.parent[p];
    out.parents.push_back(p == numeric::supernodal::LlSchedule::none ? SIZE_MAX : compact[p]);
  }
  return out;
}

// Column-major dense n x n matrix of a plan's panels (unit diagonal when the
// plan has no inverse diagonal).
template <class T>
std::vector<T> dense_of(const SolvePlan<T>& p) {
  const std::size_t n = p.n;
  std::vector<T> a(n * n, T{});
  for (std::uint32_t s = 0; s < p.nsuper(); ++s) {
    const auto v = p.node(s);
    for (std::size_t j = 0; j < v.w; ++j) {
      for (std::size_t l = j; l < v.ld; ++l) {
        const std::size_t row = l < v.w ? v.c0 + l : p.rows[v.ro + l - v.w];
        T val = v.panel[j * v.ld + l];
        if (l == j && p.inv_diag.empty()) val = T(1);
        a[(v.c0 + j) * n + row] = val;
      }
    }
  }
  return a;
}

// Solves L y = b (forward) or L^T y = b (backward, never conjugated) for a
// row-major block of nrhs right-hand sides.
template <class T>
std::vector<T> dense_solve(const std::vector<T>& a, std::size_t n, std::vector<T> b, std::size_t nrhs, bool backward) {
  for (std::size_t k = 0; k < nrhs; ++k) {
    if (!backward) {
      for (std::size_t j = 0; j < n; ++j) {
        b[j * nrhs + k] = b[j * nrhs + k] / a[j * n + j];
        for (std::size_t i = j + 1; i < n; ++i) b[i * nrhs + k] = b[i * nrhs + k] - a[j * n + i] * b[j * nrhs + k];
      }
    } else {
      for (std::size_t j = n; j-- > 0;) {
        T s{};
        for (std::size_t i = j + 1; i < n; ++i) s = s + a[j * n + i] * b[i * nrhs + k];
        b[j * nrhs + k] = (b[j * nrhs + k] - s) / a[j * n + j];
      }
    }
  }
  return b;
}

template <class T>
double max_rel_diff(const std::vector<T>& got, const std::vector<T>& want) {
  double num = 0, den = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    num = std::max(num, modulus(got[i] - want[i]));
    den = std::max(den, modulus(want[i]));
  }
  return num / std::max(den, 1e-300);
}

template <class T>
double tolerance() {
  return std::is_same_v<RealOf<T>, float> ? 2e-4 : 1e-11;
}

template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <class T>
std::vector<T> random_block(std::size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(len);
  for (auto& e : v) e = random_value<T>(rng);
  return v;
}

}  // namespace tovik::supernodal_test
