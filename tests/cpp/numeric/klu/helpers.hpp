#pragma once
// Fixtures of the KLU tests: circuit-like random matrices with known diagonal
// blocks, conversions to the four scalar types, and a dense reference.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scalar.hpp"
#include "sparse/general.hpp"
#include "test_data.hpp"

namespace klu_test {

using tovik::cplx;
using tovik::GeneralCsc;
using tovik::Scalar;
using C = cplx<double>;

// A square matrix as a map (row, column) -> value.
struct Entries {
  std::size_t n = 0;
  std::map<std::pair<std::size_t, std::size_t>, C> at;  // keyed (column, row) for column order
  void set(std::size_t r, std::size_t c, C v) { at[{c, r}] = v; }
};

template <Scalar T>
T from_c(C v) {
  using R = tovik::RealOf<T>;
  if constexpr (tovik::is_complex_v<T>)
    return T(static_cast<R>(v.re), static_cast<R>(v.im));
  else
    return static_cast<R>(v.re);
}
template <Scalar T>
C to_c(T v) {
  if constexpr (tovik::is_complex_v<T>)
    return C(v.re, v.im);
  else
    return C(static_cast<double>(v), 0.0);
}

template <Scalar T>
GeneralCsc<T> to_csc(const Entries& e) {
  GeneralCsc<T> a;
  a.n = e.n;
  a.col_ptr.assign(e.n + 1, 0);
  for (const auto& [key, v] : e.at) {
    ++a.col_ptr[key.first + 1];
    a.row_idx.push_back(key.second);
    a.values.push_back(from_c<T>(v));
  }
  for (std::size_t j = 0; j < e.n; ++j) a.col_ptr[j + 1] += a.col_ptr[j];
  return a;
}

struct Circuit {
  Entries a;
  std::vector<std::size_t> block_sizes;  // of the hidden block triangular form
};

// Many small strongly connected blocks (a cycle through each, matched entries
// on the hidden diagonal, some of them tiny so that pivoting leaves the
// diagonal), coupled upward only, one dense-ish row and column, and random row
// and column permutations hiding it all.
// With `strong_diagonal` every hidden diagonal entry dominates its column by
// far, so pivots never leave the diagonal. With `large_every` > 0 every
// large_every-th block has 33 to 48 columns instead.
inline Circuit circuit(std::size_t target_n, std::uint64_t seed, bool complex_values, bool strong_diagonal = false,
                       std::size_t large_every = 0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> size_pick(0, 9);
  auto value = [&](double scale) { return C(scale * u(rng), complex_values ? scale * u(rng) : 0.0); };
  Circuit out;
  std::vector<std::size_t> starts;
  std::size_t n = 0;
  while (n < target_n) {
    const int pick = size_pick(rng);
    std::size_t k = pick < 4 ? 1 : static_cast<std::size_t>(pick - 2);
    if (large_every > 0 && starts.size() % large_every == large_every - 1) k = 33 + static_cast<std::size_t>(pick) % 16;
    starts.push_back(n);
    out.block_sizes.push_back(k);
    n += k;
  }
  Entries b;
  b.n = n;
  std::bernoulli_distribution extra(0.3), couple(0.2), tiny(0.25), dense(0.3);
  for (std::size_t bi = 0; bi < starts.size(); ++bi) {
    const std::size_t s = starts[bi], k = out.block_sizes[bi];
    const bool small_diag = k >= 2 && tiny(rng) && !strong_diagonal;
    for (std::size_t i = 0; i < k; ++i) {
      C d = value(1.0);
      d = C(d.re + (d.re < 0 ? -3.0 : 3.0), d.im);
      if (small_diag) d = C(d.re * 1e-4, d.im * 1e-4);
      if (strong_diagonal) d = C(d.re * 1e3, d.im * 1e3);
      b.set(s + i, s + i, d);
      if (k >= 2) b.set(s + (i + 1) % k, s + i, value(1.0));
      for (std::size_t r = 0; r < k; ++r)
        if (r != i && extra(rng)) b.set(s + r, s + i, value(0.5));
      if (s > 0 && couple(rng)) b.set(std::uniform_int_distribution<std::size_t>(0, s - 1)(rng), s + i, value(1.0));
    }
  }
  for (std::size_t j = starts.size() > 1 ? out.block_sizes[0] : n; j < n; ++j)
    if (dense(rng)) b.set(0, j, value(1.0));
  const std::size_t last = starts.back();
  for (std::size_t r = 0; r < last; ++r)
    if (dense(rng)) b.set(r, n - 1, value(1.0));
  std::vector<std::size_t> pr(n), pc(n);
  for (std::size_t i = 0; i < n; ++i) pr[i] = pc[i] = i;
  std::shuffle(pr.begin(), pr.end(), rng);
  std::shuffle(pc.begin(), pc.end(), rng);
  out.a.n = n;
  for (const auto& [key, v] : b.at) out.a.set(pr[key.second], pc[key.first], v);
  return out;
}

// Dense Gaussian elimination with partial pivoting in complex double.
inline std::vector<C> dense_solve(const Entries& e, std::vector<C> b, bool transpose = false) {
  const std::size_t n = e.n;
  std::vector<C> m(n * n);
  for (const auto& [key, v] : e.at) {
    const std::size_t r = transpose ? key.first : key.second, c = transpose ? key.second : key.first;
    m[r * n + c] = v;
  }
  auto mag = [](C z) { return std::hypot(z.re, z.im); };
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (mag(m[i * n + k]) > mag(m[p * n + k])) p = i;
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(m[k * n + j], m[p * n + j]);
      std::swap(b[k], b[p]);
    }
    for (std::size_t i = k + 1; i < n; ++i) {
      const C l = m[i * n + k] / m[k * n + k];
      for (std::size_t j = k; j < n; ++j) m[i * n + j] -= l * m[k * n + j];
      b[i] -= l * b[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    C s = b[k];
    for (std::size_t j = k + 1; j < n; ++j) s -= m[k * n + j] * b[j];
    b[k] = s / m[k * n + k];
  }
  return b;
}

// ||b - op(A) x||_inf / (||A||_inf ||x||_inf + ||b||_inf), in double, with
// A's values as stored in T.
template <Scalar T>
double backward_error(const GeneralCsc<T>& a, const std::vector<T>& x, const std::vector<T>& b, bool transpose) {
  const std::size_t n = a.n;
  std::vector<C> r(n);
  std::vector<double> rowsum(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) r[i] = to_c(b[i]);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q) {
      const std::size_t i = a.row_idx[q];
      const C v = to_c(a.values[q]);
      const std::size_t out = transpose ? j : i, in = transpose ? i : j;
      r[out] -= v * to_c(x[in]);
      rowsum[out] += std::hypot(v.re, v.im);
    }
  double rn = 0, an = 0, xn = 0, bn = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rn = std::max(rn, std::hypot(r[i].re, r[i].im));
    an = std::max(an, rowsum[i]);
    xn = std::max(xn, std::hypot(to_c(x[i]).re, to_c(x[i]).im));
    bn = std::max(bn, std::hypot(to_c(b[i]).re, to_c(b[i]).im));
  }
  return rn / (an * xn + bn);
}

// The diagonal preference accepts pivots down to 1e-3 of the column's
// largest, so element growth of a few orders is expected.
template <Scalar T>
double tolerance() {
  return std::is_same_v<tovik::RealOf<T>, float> ? 5e-4 : 1e-11;
}

using test_data::matrices_dir;

}  // namespace klu_test
