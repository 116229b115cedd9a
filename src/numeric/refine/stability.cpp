#include "numeric/refine/stability.hpp"

#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>

#include "isa.hpp"
#include "numeric/klu/factor.hpp"
#include "numeric/ldlt/factor.hpp"
#include "numeric/lu/factors.hpp"
#include "numeric/lu/structure.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "numeric/supernodal/solve.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::refine::stability {

namespace {

// |x| as the figure takes it: |re| + |im| for a complex value (at least its
// modulus, and what the three-product multiply's error is measured by; see
// the magnitudes in scalar.hpp).
template <Scalar T>
[[gnu::always_inline]] inline double mag(const T& x) {
  if constexpr (is_complex_v<T>)
    return std::fabs(static_cast<double>(x.re)) + std::fabs(static_cast<double>(x.im));
  else
    return std::fabs(static_cast<double>(x));
}

// The scratch of one figure, kept by the calling thread: vectors of n
// doubles, the below-row sums of a plan and the row counts.
struct Work {
  Vec<double> first, second, below;
  Vec<std::uint32_t> count;
};
Work& work() {
  thread_local Work w;
  return w;
}

// Supernodes a task of the parallel passes takes at once at the least.
constexpr std::size_t kNodesPerTask = 16;

// A plan whose panel column j of node s is column c0 + j of a lower
// triangular X (L, or U stored transposed): its entries are the rows i > j
// of the node's diagonal block, the diagonal itself (1 where `unit`), and
// the node's below rows.

// The terms gamma counts for K terms in T (see the header): 2 K + 8 for a
// complex T (each part of the sum a real sum of twice the terms).
template <Scalar T>
constexpr std::size_t counted(std::size_t k) {
  return is_complex_v<T> ? 2 * k + 8 : k;
}

// gamma of `terms` counted terms in T, over the terms: u / (1 - terms u),
// sqrt 2 times that for a complex T (the error's modulus from its two
// parts); +infinity where terms u reaches 1. gamma_K <= K of_one(K_most) for
// K <= K_most, so a row's gamma is its counted terms times of_one of the
// most.
template <Scalar T>
double of_one(std::size_t terms) {
  constexpr double u = static_cast<double>(std::numeric_limits<RealOf<T>>::epsilon()) / 2;
  const double ku = static_cast<double>(terms) * u;
  if (!(ku < 1.0)) return std::numeric_limits<double>::infinity();
  return (is_complex_v<T> ? std::sqrt(2.0) : 1.0) * u / (1.0 - ku);
}

// The figure from the rows of M e in the factor's order (y[k], before the
// scale of input row perm[k] is taken off; `scale` empty: none) and the
// terms of each row: growth the largest row, weighted the largest row times
// gamma of its terms, 2 count[k] + shared (its inner products in the
// factorization and the first sweep, then those of the second sweep and the
// scalings), typical the largest row times the square root of its terms
// times u. A NaN counts as infinite.
template <Scalar T>
Figure figure_of_rows(std::span<const double> y, std::span<const std::size_t> perm, std::span<const double> scale,
                      std::span<const std::uint32_t> count, std::size_t shared) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double growth = 0.0, weighted = 0.0, squared = 0.0;
  std::uint32_t most = 0;
  const std::size_t base = counted<T>(shared);
  constexpr double per = is_complex_v<T> ? 4.0 : 2.0;
  const auto row = [&](std::size_t k) { return scale.empty() ? y[k] : y[k] / scale[perm[k]]; };
  const auto terms_of = [&](std::size_t k) { return per * count[k] + static_cast<double>(base); };
  for (std::size_t k = 0; k < y.size(); ++k) {
    const double q = row(k);
    const double terms = terms_of(k);
    const double g = q * terms;
    // typical's rows squared: no root per row.
    const double t = q * q * terms;
    growth = q <= growth ? growth : (q == q ? q : inf);
    weighted = g <= weighted ? weighted : (g == g ? g : inf);
    squared = t <= squared ? squared : (t == t ? t : inf);
    most = count[k] > most ? count[k] : most;
  }
  double typical = std::sqrt(squared);
  // A square past the range (rows beyond 1e154 or below 1e-154) is taken
  // again row by row.
  if (growth > 0.0 && growth <= std::numeric_limits<double>::max() &&
      !(squared >= std::numeric_limits<double>::min() && squared <= std::numeric_limits<double>::max())) {
    typical = 0.0;
    for (std::size_t k = 0; k < y.size(); ++k) typical = std::max(typical, row(k) * std::sqrt(terms_of(k)));
  }
  Figure f;
  f.terms = 2 * std::size_t(most) + shared;
  f.growth = growth;
  f.weighted = weighted == 0.0 ? 0.0 : weighted * of_one<T>(counted<T>(f.terms));
  constexpr double u = static_cast<double>(std::numeric_limits<RealOf<T>>::epsilon()) / 2;
  f.typical = typical * (is_complex_v<T> ? std::sqrt(2.0) * u : u);
  return f;
}

// What the scaled matrix and the factor may lose below the normal range of T
// (see the header): lambda K^2 / (smallest row scale x smallest column
// scale), lambda T's smallest subnormal spacing. +infinity where a scale is
// not a positive number.
template <Scalar T>
double lost_below_range(std::size_t terms, std::span<const double> row_scale, std::span<const double> col_scale) {
  constexpr double lambda = static_cast<double>(std::numeric_limits<RealOf<T>>::denorm_min());
  const auto smallest = [](std::span<const double> v) {
    double low = v.empty() ? 1.0 : std::numeric_limits<double>::infinity();
    for (const double r : v) low = r < low ? r : low;
    return low;
  };
  const double low = smallest(row_scale), low_col = smallest(col_scale);
  if (!(low > 0.0) || !(low_col > 0.0)) return std::numeric_limits<double>::infinity();
  const double k = static_cast<double>(terms);
  return lambda * k * k / low / low_col;
}

// Lanes of the kernels' sums: each lane sums its own terms, the lanes added
// at the end; every build of a kernel sums in the same order (no fused
// multiply-adds), so the figure has the same bits from each.
constexpr std::size_t kLanes = 4;

// Column j of a node's panel against c: the diagonal (1 where `unit`) times
// own[j], the rows i > j of its block times own[i], its below rows times
// below[t] (c at each below row, gathered).
template <Scalar T>
[[gnu::always_inline]] inline void gather_columns(const T* panel, std::size_t w, std::size_t ld, std::size_t r,
                                                  bool unit, const double* own, const double* below, double* g) {
  for (std::size_t j = 0; j < w; ++j) {
    const T* col = panel + j * ld;
    double acc[kLanes] = {};
    std::size_t i = j + 1;
    for (; i + kLanes <= w; i += kLanes)
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += mag(col[i + k]) * own[i + k];
    for (; i < w; ++i) acc[0] += mag(col[i]) * own[i];
    const T* b = col + w;
    std::size_t t = 0;
    for (; t + kLanes <= r; t += kLanes)
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += mag(b[t + k]) * below[t + k];
    for (; t < r; ++t) acc[0] += mag(b[t]) * below[t];
    const double diag = unit ? own[j] : mag(col[j]) * own[j];
    g[j] = diag + ((acc[0] + acc[1]) + (acc[2] + acc[3]));
  }
}

// A node's own rows of |X| v: out[i] += the diagonal's term and the rows
// i > j of each column j times v[j].
template <Scalar T>
[[gnu::always_inline]] inline void scatter_own(const T* panel, std::size_t w, std::size_t ld, bool unit,
                                               const double* v, double* out) {
  for (std::size_t i = 0; i < w; ++i) out[i] += unit ? v[i] : mag(panel[i * ld + i]) * v[i];
  for (std::size_t j = 0; j < w; ++j) {
    const T* col = panel + j * ld;
    const double x = v[j];
    for (std::size_t i = j + 1; i < w; ++i) out[i] += mag(col[i]) * x;
  }
}

// Below rows [t0, t0 + len) of a node into dst: each column's magnitudes
// times v[j], column after column.
template <Scalar T>
[[gnu::always_inline]] inline void scatter_below(const T* panel, std::size_t w, std::size_t ld, std::size_t t0,
                                                 std::size_t len, const double* v, double* dst) {
  for (std::size_t t = 0; t < len; ++t) dst[t] = 0.0;
  for (std::size_t j = 0; j < w; ++j) {
    const T* col = panel + j * ld + w + t0;
    const double x = v[j];
    for (std::size_t t = 0; t < len; ++t) dst[t] += mag(col[t]) * x;
  }
}

// g = |X|^T c: each panel column's magnitudes times c at their rows, on the
// threads (a column is summed by one task, in one order). Returns the most
// entries of a column of X.
template <Scalar T>
std::size_t gather(const supernodal::SolvePlan<T>& p, bool unit, std::span<const double> c, std::span<double> g) {
  const std::size_t nsuper = p.nsuper();
  parallel::for_each(nsuper, kNodesPerTask, [&](std::size_t s) {
    const supernodal::NodeView<T> v = p.node(static_cast<std::uint32_t>(s));
    const std::uint32_t* rows = p.rows.data() + v.ro;
    // c at the below rows, side by side for the columns' sums.
    thread_local Vec<double> below;
    below.resize(v.r);
    for (std::size_t t = 0; t < v.r; ++t) below[t] = c[rows[t]];
    isa::loop_by_avx2<&gather_columns<T>>(v.panel.data(), v.w, v.ld, v.r, unit, c.data() + v.c0,
                                          static_cast<const double*>(below.data()), g.data() + v.c0);
  });
  std::size_t most = 0;
  for (std::size_t s = 0; s < nsuper; ++s)
    most = std::max<std::size_t>(most, (p.starts[s + 1] - p.starts[s]) + (p.row_ptr[s + 1] - p.row_ptr[s]));
  return most;
}

// Below-row sums the scatter holds at once: a wave of nodes whose below
// rows fit is summed on the threads, then added.
constexpr std::size_t kWaveRows = std::size_t(1) << 18;

// out = |X| v: each node's own rows and the sums of its below rows on the
// threads, a wave of nodes at a time, then the below rows' sums added to
// their rows node by node (so every row's sum is taken in the same order on
// any number of threads); the entries of each row of X into w.count.
template <Scalar T>
void scatter(const supernodal::SolvePlan<T>& p, bool unit, std::span<const double> v, std::span<double> out, Work& w) {
  const std::size_t nsuper = p.nsuper(), n = p.n;
  w.below.resize(std::min<std::size_t>(p.rows.size(), kWaveRows));
  w.count.assign(n, 0);
  std::fill(out.begin(), out.end(), 0.0);
  std::uint32_t* count = w.count.data();
  std::size_t s0 = 0;
  while (s0 < nsuper) {
    // The wave: nodes from s0 whose below rows fit (at least one node; a
    // node of more rows is summed alone, its rows in pieces of the buffer).
    std::size_t s1 = s0 + 1;
    while (s1 < nsuper && p.row_ptr[s1 + 1] - p.row_ptr[s0] <= w.below.size()) ++s1;
    const std::uint64_t first = p.row_ptr[s0];
    parallel::for_each(s1 - s0, kNodesPerTask, [&](std::size_t k) {
      const supernodal::NodeView<T> node = p.node(static_cast<std::uint32_t>(s0 + k));
      // After what earlier waves added to these rows.
      isa::loop_by_avx2<&scatter_own<T>>(node.panel.data(), node.w, node.ld, unit, v.data() + node.c0,
                                         out.data() + node.c0);
    });
    // The below rows, in pieces of the buffer (a wave of several nodes is one
    // piece).
    for (std::uint64_t r0 = first; r0 < p.row_ptr[s1];) {
      const std::uint64_t r1 = std::min<std::uint64_t>(p.row_ptr[s1], r0 + w.below.size());
      double* below = w.below.data();
      parallel::for_each(s1 - s0, kNodesPerTask, [&](std::size_t k) {
        const std::size_t s = s0 + k;
        const std::uint64_t a = std::max<std::uint64_t>(p.row_ptr[s], r0),
                            b = std::min<std::uint64_t>(p.row_ptr[s + 1], r1);
        if (a >= b) return;
        const supernodal::NodeView<T> node = p.node(static_cast<std::uint32_t>(s));
        isa::loop_by_avx2<&scatter_below<T>>(node.panel.data(), node.w, node.ld, std::size_t(a - p.row_ptr[s]),
                                             std::size_t(b - a), v.data() + node.c0, below + (a - r0));
      });
      for (std::size_t s = s0; s < s1; ++s) {
        const std::uint64_t a = std::max<std::uint64_t>(p.row_ptr[s], r0),
                            b = std::min<std::uint64_t>(p.row_ptr[s + 1], r1);
        const std::uint32_t width = p.starts[s + 1] - p.starts[s];
        for (std::uint64_t k = a; k < b; ++k) {
          const std::uint32_t row = p.rows[k];
          out[row] += below[k - r0];
          count[row] += width;
        }
      }
      r0 = r1;
    }
    for (std::size_t s = s0; s < s1; ++s) {
      const std::size_t c0 = p.starts[s], width = p.starts[s + 1] - c0;
      for (std::size_t i = 0; i < width; ++i) count[c0 + i] += static_cast<std::uint32_t>(i + 1);
    }
    s0 = s1;
  }
}

// The kernels of the figure made beside the factorization, on a node's
// panels as its step leaves them. Each takes a range of rows (or columns)
// and sums every row in one order whatever the range, so a node cut into
// tasks has the same bits as one taken whole.

// The lanes of a sum added up, in one order.
[[gnu::always_inline]] inline double lane_sum(const double* a) { return (a[0] + a[1]) + (a[2] + a[3]); }

// Rows [j0, j1) of |U| c over a node: the upper triangle of its block (in
// the L panel, leading dimension ld, diagonal included) times c_own, in
// column order, then its U panel's column j (row j of U right of the block,
// ru entries from position w, leading dimension ldu) times c_past.
template <Scalar T>
[[gnu::always_inline]] inline void upper_rows(const T* l, std::size_t ld, std::size_t w, const T* u, std::size_t ldu,
                                              std::size_t ru, const double* c_own, const double* c_past, std::size_t j0,
                                              std::size_t j1, double* g) {
  for (std::size_t j = j0; j < j1; ++j) g[j] = 0.0;
  for (std::size_t k = j0; k < w; ++k) {
    const T* col = l + k * ld;
    const double x = c_own[k];
    const std::size_t e = k + 1 < j1 ? k + 1 : j1;
    for (std::size_t j = j0; j < e; ++j) g[j] += mag(col[j]) * x;
  }
  // The rows' dots with c_past, four rows side by side (each its own lanes,
  // in the order one row alone takes them), so that the sums need not wait
  // on each other.
  std::size_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    const T* r0 = u + j * ldu + w;
    const T *r1 = r0 + ldu, *r2 = r1 + ldu, *r3 = r2 + ldu;
    double a0[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {}, a3[kLanes] = {};
    std::size_t p = 0;
    for (; p + kLanes <= ru; p += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) a0[k] += mag(r0[p + k]) * c_past[p + k];
      for (std::size_t k = 0; k < kLanes; ++k) a1[k] += mag(r1[p + k]) * c_past[p + k];
      for (std::size_t k = 0; k < kLanes; ++k) a2[k] += mag(r2[p + k]) * c_past[p + k];
      for (std::size_t k = 0; k < kLanes; ++k) a3[k] += mag(r3[p + k]) * c_past[p + k];
    }
    for (; p < ru; ++p) {
      a0[0] += mag(r0[p]) * c_past[p];
      a1[0] += mag(r1[p]) * c_past[p];
      a2[0] += mag(r2[p]) * c_past[p];
      a3[0] += mag(r3[p]) * c_past[p];
    }
    g[j] += lane_sum(a0);
    g[j + 1] += lane_sum(a1);
    g[j + 2] += lane_sum(a2);
    g[j + 3] += lane_sum(a3);
  }
  for (; j < j1; ++j) {
    const T* row = u + j * ldu + w;
    double acc[kLanes] = {};
    std::size_t p = 0;
    for (; p + kLanes <= ru; p += kLanes)
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += mag(row[p + k]) * c_past[p + k];
    for (; p < ru; ++p) acc[0] += mag(row[p]) * c_past[p];
    g[j] += lane_sum(acc);
  }
}

// Rows [i0, i1) of |L| v over a node's panel (leading dimension ld, its
// unit lower block of width w, then its rows below the block), into own[i]
// for the block's rows and below[i] for the others: v[i] on the block's
// rows, 0 below it, then the entries left of the diagonal times v in
// column order. The block's rows go column by column down each column's
// part below its diagonal; the rows below it, which every column reaches,
// sixteen (then four) side by side across the columns, each stored once.
// two[j] (when given) marks a 2x2 pivot at column j, whose (j + 1, j) entry
// is D's, not L's.
template <Scalar T>
[[gnu::always_inline]] inline void lower_rows(const T* l, std::size_t ld, std::size_t w, const std::uint8_t* two,
                                              const double* v, std::size_t i0, std::size_t i1, double* own,
                                              double* below) {
  const std::size_t b1 = i1 < w ? i1 : w;
  // Row i of the block: v[i], then column j < i (not the (j + 1, j) entry of
  // a 2x2 pivot) in column order. Four rows side by side over the columns
  // all four take (j + 1 < i), then each row's last ones.
  const auto rest = [&](std::size_t i, std::size_t j, double acc) {
    for (; j < i; ++j)
      if (j + 1 != i || two == nullptr || two[j] == 0) acc += mag(l[j * ld + i]) * v[j];
    own[i] = acc;
  };
  std::size_t b = i0;
  for (; b + kLanes <= b1; b += kLanes) {
    double acc[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] = v[b + k];
    for (std::size_t j = 0; j + 1 < b; ++j) {
      const T* col = l + j * ld + b;
      const double x = v[j];
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += mag(col[k]) * x;
    }
    const std::size_t j = b == 0 ? 0 : b - 1;
    for (std::size_t k = 0; k < kLanes; ++k) rest(b + k, j, acc[k]);
  }
  for (; b < b1; ++b) {
    double acc = v[b];
    for (std::size_t j = 0; j + 1 < b; ++j) acc += mag(l[j * ld + b]) * v[j];
    rest(b, b == 0 ? 0 : b - 1, acc);
  }
  double* out = below;
  std::size_t i = i0 > w ? i0 : w;
  for (; i + 4 * kLanes <= i1; i += 4 * kLanes) {
    double a0[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {}, a3[kLanes] = {};
    for (std::size_t j = 0; j < w; ++j) {
      const T* col = l + j * ld + i;
      const double x = v[j];
      for (std::size_t k = 0; k < kLanes; ++k) a0[k] += mag(col[k]) * x;
      for (std::size_t k = 0; k < kLanes; ++k) a1[k] += mag(col[kLanes + k]) * x;
      for (std::size_t k = 0; k < kLanes; ++k) a2[k] += mag(col[2 * kLanes + k]) * x;
      for (std::size_t k = 0; k < kLanes; ++k) a3[k] += mag(col[3 * kLanes + k]) * x;
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      out[i + k] = a0[k];
      out[i + kLanes + k] = a1[k];
      out[i + 2 * kLanes + k] = a2[k];
      out[i + 3 * kLanes + k] = a3[k];
    }
  }
  for (; i + kLanes <= i1; i += kLanes) {
    double acc[kLanes] = {};
    for (std::size_t j = 0; j < w; ++j) {
      const T* col = l + j * ld + i;
      const double x = v[j];
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += mag(col[k]) * x;
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = acc[k];
  }
  for (; i < i1; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < w; ++j) acc += mag(l[j * ld + i]) * v[j];
    out[i] = acc;
  }
}

// Columns [j0, j1) of |L|^T s over an LDL^T front (leading dimension ld,
// its unit lower block of width w, then its rows below the block; s over
// all of them): the unit diagonal times s[j], the column's entries below
// it times s (a 2x2 pivot's (j + 1, j) entry left out, see lower_rows).
template <Scalar T>
[[gnu::always_inline]] inline void lower_columns(const T* f, std::size_t ld, const std::uint8_t* two, const double* s,
                                                 std::size_t j0, std::size_t j1, double* h) {
  for (std::size_t j = j0; j < j1; ++j) {
    const T* col = f + j * ld;
    double acc[kLanes] = {};
    std::size_t i = j + 1 + (two[j] != 0 ? 1 : 0);
    for (; i + kLanes <= ld; i += kLanes)
      for (std::size_t k = 0; k < kLanes; ++k) acc[k] += mag(col[i + k]) * s[i + k];
    for (; i < ld; ++i) acc[0] += mag(col[i]) * s[i];
    h[j] = s[j] + ((acc[0] + acc[1]) + (acc[2] + acc[3]));
  }
}

// Panel entries a task of a node's figure takes at the least: below that
// the node is summed on its own thread.
constexpr std::size_t kTaskEntries = std::size_t(1) << 16;

// Calls f(lo, hi) for pieces of [0, len) of about kTaskEntries entries of
// `width` each, over the pool where there are several.
template <class F>
void in_pieces(std::size_t len, std::size_t width, F&& f) {
  const std::size_t step = std::max<std::size_t>(64, kTaskEntries / std::max<std::size_t>(width, 1));
  if (len <= step) {
    if (len > 0) f(std::size_t(0), len);
    return;
  }
  parallel::for_each((len + step - 1) / step, 1, [&](std::size_t k) { f(k * step, std::min(len, (k + 1) * step)); });
}

// Nodes narrower than this (most of a sparse factor's) take the kernels
// inline: their loops are too short for the vector builds to pay for the
// call.
constexpr std::size_t kNarrow = 4;

// |L| g over a node's rows into own (its own rows) and below (those below
// the block, indexed from the first of its own), pieces of them over the
// pool.
template <Scalar T>
void node_lower(const T* l, std::size_t ld, std::size_t w, const std::uint8_t* two, const double* g, double* own,
                double* below) {
  if (w < kNarrow) return lower_rows<T>(l, ld, w, two, g, 0, ld, own, below);
  in_pieces(ld, w, [&](std::size_t lo, std::size_t hi) {
    isa::loop_by_avx2<&lower_rows<T>>(l, ld, w, two, g, lo, hi, own, below);
  });
}

// The positions of LU updater d's rows below its block that lie in the
// columns [c0, c0 + w) of its target: those of the schedule's symmetric
// structure where d's list of L rows is that structure (the two lists then
// one; the common case), else searched.
inline std::pair<std::size_t, std::size_t> lu_updater_rows(const symbolic::SymbolicFactorization& symbolic,
                                                           const supernodal::LlSchedule& schedule,
                                                           const lu::LuStructure& structure, std::size_t d,
                                                           std::uint32_t first, std::uint32_t end, std::size_t c0,
                                                           std::size_t w) {
  const std::size_t wd = symbolic.supernodes[d].ncols;
  const std::size_t len = structure.l_ptr[d + 1] - structure.l_ptr[d];
  if (len == schedule.structure_ptr[d + 1] - schedule.structure_ptr[d]) return {first, end};
  const std::uint32_t* rows = structure.l_rows.data() + structure.l_ptr[d] + wd;
  const std::uint32_t* a = std::lower_bound(rows, rows + (len - wd), static_cast<std::uint32_t>(c0));
  const std::uint32_t* b = std::lower_bound(a, rows + (len - wd), static_cast<std::uint32_t>(c0 + w));
  return {static_cast<std::size_t>(a - rows), static_cast<std::size_t>(b - rows)};
}

// A node's scratch: on the stack for the many small nodes, else taken from
// its thread while the node runs (a node step that the thread takes up
// while it waits for this one's tasks finds none and makes its own).
thread_local Vec<double> tls_node;

class NodeScratch {
 public:
  explicit NodeScratch(std::size_t sums) {
    if (sums <= kSums) {
      sums_ = local_sums_;
      return;
    }
    held_ = std::exchange(tls_node, Vec<double>{});
    held_.resize(sums);
    sums_ = held_.data();
    taken_ = true;
  }
  NodeScratch(const NodeScratch&) = delete;
  NodeScratch& operator=(const NodeScratch&) = delete;
  ~NodeScratch() {
    if (taken_) tls_node = std::move(held_);
  }
  double* sums() { return sums_; }

 private:
  static constexpr std::size_t kSums = 1024;
  double local_sums_[kSums];
  Vec<double> held_;
  double* sums_ = nullptr;
  bool taken_ = false;
};

// What the updaters k0 .. k1 (entries of the schedule's update lists) of
// a node of w columns from c0 left for its rows, in their list order: the
// sums into acc, by row from c0 (cleared first). A node that takes many
// (the top of a tree, whose rows every subtree reaches) takes them in
// pieces of its rows over the pool, each piece every updater's rows in it,
// in the same order.
inline void add_updaters(const RowsEmit& emit, const std::uint32_t* list, std::size_t k0, std::size_t k1,
                         std::size_t c0, std::size_t w, double* acc) {
  std::fill(acc, acc + w, 0.0);
  auto add = [&](std::size_t k, std::size_t q0, std::size_t q1) {
    const RowsEmit::Segment sg = emit.segments[k];
    const std::uint32_t* rows = list + sg.at;
    const double* from = emit.below.data() + sg.at;
    for (std::size_t q = q0; q < q1; ++q) acc[rows[q] - c0] += from[q];
  };
  std::size_t total = 0;
  for (std::size_t k = k0; k < k1; ++k) total += emit.segments[k].len;
  constexpr std::size_t kPieceRows = 64, kManyRows = std::size_t(1) << 12;
  if (total < kManyRows || w < 2 * kPieceRows) {
    for (std::size_t k = k0; k < k1; ++k) add(k, 0, emit.segments[k].len);
    return;
  }
  parallel::for_each((w + kPieceRows - 1) / kPieceRows, 1, [&](std::size_t piece) {
    const auto lo = static_cast<std::uint32_t>(c0 + piece * kPieceRows);
    const auto hi = static_cast<std::uint32_t>(c0 + std::min(w, (piece + 1) * kPieceRows));
    for (std::size_t k = k0; k < k1; ++k) {
      const RowsEmit::Segment sg = emit.segments[k];
      const std::uint32_t* rows = list + sg.at;
      const std::uint32_t* a = std::lower_bound(rows, rows + sg.len, lo);
      const std::uint32_t* b = std::lower_bound(a, rows + sg.len, hi);
      add(k, static_cast<std::size_t>(a - rows), static_cast<std::size_t>(b - rows));
    }
  });
}

// The node's own rows: the sums its updaters' below rows left in acc,
// indexed by row from the node's first column, added to its own; pivot i's
// row is row first + at(i), taken to the caller's units, its entries i + 1
// and those its updaters' columns give it.
template <class At>
void emit_node_rows(const double* own, const double* acc, std::size_t w, std::size_t first, At&& at, std::size_t q0,
                    const RowsEmit& emit) {
  const double* row_weight = emit.row_weight.data() + first;
  const std::uint32_t* reached = emit.reached.data() + first;
  for (std::size_t i = 0; i < w; ++i) {
    const std::size_t p = at(i);
    emit.sums[q0 + i] = (own[i] + acc[p]) * row_weight[p];
    emit.count[q0 + i] = static_cast<std::uint32_t>(i + 1) + reached[p];
  }
}

// 1 / scale[perm[k]] for each k.
void reciprocals(std::span<const std::size_t> perm, std::span<const double> scale, Vec<double>& out) {
  out.resize(perm.size());
  for (std::size_t k = 0; k < perm.size(); ++k) out[k] = 1.0 / scale[perm[k]];
}

// Terms beyond twice a row's own: the scalings of b and x, and a
// single-precision factor's rounding of A and b (`extra`).
constexpr std::size_t kScalingTerms = 4;

}  // namespace

template <Scalar T>
Figure lu_figure(const supernodal::SolvePlan<T>& l, const supernodal::SolvePlan<T>& u, const lu::LuPivots& pivots,
                 bool transpose, std::size_t extra, bool dropped, Threads threads) {
  const std::size_t n = pivots.n;
  if (n == 0) return {};
  Work& w = work();
  w.second.resize(n);
  Figure f;
  // Rows: |L| |U| D_c^-1 e, each row then divided by its row scale; a
  // row's terms are L's row twice (the factorization's inner products into
  // it are no longer) and U's longest row in the backward sweep. Transposed,
  // the column sums: |U|^T |L|^T D_r^-1 e over the column scales, U's
  // column twice and L's longest column.
  const supernodal::SolvePlan<T>& inner = transpose ? l : u;
  const supernodal::SolvePlan<T>& outer = transpose ? u : l;
  const std::span<const std::size_t> in_perm(transpose ? pivots.row_perm : pivots.col_perm);
  const std::span<const double> in_scale(transpose ? pivots.row_scale : pivots.col_scale);
  const std::span<const std::size_t> out_perm(transpose ? pivots.col_perm : pivots.row_perm);
  const std::span<const double> out_scale(transpose ? pivots.col_scale : pivots.row_scale);
  settings::run(threads, 0, [&] {
    reciprocals(in_perm, in_scale, w.first);
    // L's diagonal is 1 (`unit`): gathered when transposed, scattered else.
    const std::size_t k_inner = gather(inner, transpose, w.first, w.second);
    scatter(outer, !transpose, w.second, w.first, w);
    f = figure_of_rows<T>(w.first, out_perm, out_scale, w.count, k_inner + kScalingTerms + extra);
    f.lost = lost_below_range<T>(f.terms, pivots.row_scale, pivots.col_scale);
  });
  if (dropped) f.weighted = std::numeric_limits<double>::infinity();
  return f;
}

template <Scalar T>
Figure ldlt_figure(const supernodal::SolvePlan<T>& l, const ldlt::LdltPivots<T>& pivots, std::span<const double> scale,
                   std::size_t extra, bool dropped, Threads threads) {
  const std::size_t n = pivots.n;
  if (n == 0) return {};
  Work& w = work();
  w.second.resize(n);
  Figure f;
  settings::run(threads, 0, [&] {
    reciprocals(pivots.perm, scale, w.first);
    const std::size_t k_col = gather(l, true, w.first, w.second);
    // |D| times |L^T| S^-1 e, a 2x2 block as a whole.
    double* v = w.second.data();
    for (std::size_t j = 0; j < n; ++j) {
      if (pivots.is_2x2[j] && j + 1 < n) {
        const double a = v[j], b = v[j + 1], off = mag(pivots.dsub[j]);
        v[j] = mag(pivots.d[j]) * a + off * b;
        v[j + 1] = off * a + mag(pivots.d[j + 1]) * b;
        ++j;
      } else {
        v[j] = mag(pivots.d[j]) * v[j];
      }
    }
    scatter(l, true, w.second, w.first, w);
    // L's row twice (factorization and forward sweep), its longest column
    // (the backward sweep), and D's 2x2 blocks: their solves, and the |A|
    // their pivots' analysis adds (at most M again).
    f = figure_of_rows<T>(w.first, pivots.perm, scale, w.count, k_col + kScalingTerms + 16 + extra);
    f.lost = lost_below_range<T>(f.terms, scale, scale);
  });
  if (dropped) f.weighted = std::numeric_limits<double>::infinity();
  return f;
}

RowsEmit RowsWork::prepare(std::size_t n, std::size_t slots, bool symmetric) {
  rows.made = false;
  rows.inner = 0;
  rows.sums.resize(n);
  rows.count.resize(n);
  below.resize(slots);
  weight.resize(n);
  row_weight.resize(symmetric ? 0 : n);
  return {below, rows.sums, rows.count, weight, symmetric ? weight : row_weight, {}, {}};
}

namespace {

// v[k] = 1 / scale[perm[k]] over a piece: gathered, then divided side by
// side in the vectors (every build's quotients the same correctly rounded
// ones).
[[gnu::always_inline]] inline void invert(double* v, std::size_t len) {
  for (std::size_t k = 0; k < len; ++k) v[k] = 1.0 / v[k];
}
void reciprocals_into(std::span<const std::size_t> perm, std::span<const double> scale, std::span<double> v) {
  parallel::chunks_mut(v, 4096, [&](std::size_t at, std::span<double> piece) {
    const std::size_t* p = perm.data() + at * 4096;
    for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = scale[p[k]];
    isa::loop_by_avx2<&invert>(piece.data(), piece.size());
  });
}

}  // namespace

void RowsWork::weigh(std::span<const std::size_t> perm, std::span<const double> col_scale,
                     std::span<const double> row_scale) {
  if (col_scale.empty())
    std::fill(weight.begin(), weight.end(), 1.0);
  else
    reciprocals_into(perm, col_scale, weight);
  if (!row_weight.empty()) reciprocals_into(perm, row_scale, row_weight);
}

void RowsWork::lay_out(const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule,
                       const lu::LuStructure* structure) {
  // The structure's alone: made by the first factorization of a schedule
  // and kept for its refactorizations. A pass over the update lists, where
  // the node steps would each wait for the scattered entries of their
  // updaters.
  if (laid_out != 0 && laid_out == schedule.id) return;
  laid_out = 0;
  segments.resize(schedule.updaters.size());
  reached.resize(symbolic.n);
  RowsEmit::Segment* out = segments.data();
  std::uint32_t* into = reached.data();
  const std::uint32_t* list = structure != nullptr ? structure->l_rows.data() : schedule.structure_rows.data();
  parallel::for_each(schedule.nsuper(), 256, [&](std::size_t t) {
    const std::size_t c0 = symbolic.supernodes[t].first_col, w = symbolic.supernodes[t].ncols;
    const auto ups = schedule.updaters_of(t), first = schedule.update_first_of(t), end = schedule.update_end_of(t);
    std::fill(into + c0, into + c0 + w, 0u);
    for (std::size_t k = 0; k < ups.size(); ++k) {
      const std::size_t d = ups[k], wd = symbolic.supernodes[d].ncols;
      std::size_t a = first[k], b = end[k], base = 0;
      if (structure != nullptr) {
        std::tie(a, b) = lu_updater_rows(symbolic, schedule, *structure, d, first[k], end[k], c0, w);
        base = structure->l_ptr[d];
      } else {
        base = schedule.structure_ptr[d];
      }
      const RowsEmit::Segment sg{base + wd + a, static_cast<std::uint32_t>(b - a), static_cast<std::uint32_t>(wd)};
      out[schedule.update_ptr[t] + k] = sg;
      // The target's own rows: no other task writes them.
      for (std::size_t q = 0; q < sg.len; ++q) into[list[sg.at + q]] += sg.width;
    }
  });
  laid_out = schedule.id;
}

// A node of one column (the leaves of a nested-dissection tree, most of a
// 2-D grid's nodes) without the general kernels' setup, summing in their
// orders: the dot of `n` magnitudes of x with c in the lanes, its rows
// below the pivot times g into below (each from 0), and what its updaters
// left for its row, in their list order, with their widths.
template <Scalar T>
[[gnu::always_inline]] inline double single_dot(const T* x, const double* c, const std::uint32_t* at, std::size_t n) {
  double acc[kLanes] = {};
  std::size_t p = 0;
  for (; p + kLanes <= n; p += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) acc[k] += mag(x[p + k]) * c[at[p + k]];
  for (; p < n; ++p) acc[0] += mag(x[p]) * c[at[p]];
  return lane_sum(acc);
}

template <Scalar T>
[[gnu::always_inline]] inline void single_below(const T* x, std::size_t n, double g, double* below) {
  for (std::size_t t = 0; t < n; ++t) {
    double a = 0.0;
    a += mag(x[t]) * g;
    below[t] = a;
  }
}

// The rest of a one-column node, LU's or LDL^T's, whose pivot's row is
// `row` (as emit_node_rows counts it) and whose row of M e is g so far:
// its `len` rows below the pivot (x) times g into its list's slots from
// `slot`, and its row: g with what its updaters k0 .. k1 left, in the
// caller's units, and its entries.
template <Scalar T>
[[gnu::always_inline]] inline void single_rest(const T* x, std::size_t len, double g, std::uint64_t slot,
                                               std::size_t k0, std::size_t k1, std::size_t row, std::size_t q0,
                                               const RowsEmit& emit) {
  single_below(x, len, g, emit.below.data() + slot);
  double up = 0.0;
  for (std::size_t k = k0; k < k1; ++k) {
    const RowsEmit::Segment sg = emit.segments[k];
    const double* from = emit.below.data() + sg.at;
    for (std::size_t q = 0; q < sg.len; ++q) up += from[q];
  }
  emit.sums[q0] = (g + up) * emit.row_weight[row];
  emit.count[q0] = 1 + emit.reached[row];
}

template <Scalar T>
void lu_node_rows(std::size_t s, const T* l, const T* u, std::span<const std::size_t> pivot_order, std::size_t q0,
                  const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule,
                  const lu::LuStructure& structure, const RowsEmit& emit) {
  const std::size_t w = symbolic.supernodes[s].ncols, c0 = symbolic.supernodes[s].first_col;
  if (w == 0) return;
  const auto ulist = structure.u_list(s);
  const std::size_t nl = structure.l_ptr[s + 1] - structure.l_ptr[s], nu = ulist.size(), ru = nu - w;
  if (w == 1) {
    // As below: U's row (its pivot, then its panel) against the weights,
    // L's column (1, then the rows below) times that.
    double g = 0.0;
    g += mag(l[0]) * emit.weight[c0];
    g += single_dot(u + 1, emit.weight.data(), ulist.data() + 1, ru);
    single_rest(l + 1, nl - 1, g, structure.l_ptr[s] + 1, schedule.update_ptr[s], schedule.update_ptr[s + 1],
                c0 + pivot_order[0], q0, emit);
    return;
  }
  NodeScratch scratch(3 * w + ru);
  double *g = scratch.sums(), *acc = g + w, *own = acc + w, *c_past = own + w;
  // The weights of U's columns right of the block, side by side for the
  // rows' dots.
  for (std::size_t p = 0; p < ru; ++p) c_past[p] = emit.weight[ulist[w + p]];
  // g = |U| D_c^-1 e over the node's rows of U, then |L| g over its rows:
  // its own rows' sums, and in its slot those it gives to later rows.
  const double* c_own = emit.weight.data() + c0;
  if (w < kNarrow)
    upper_rows<T>(l, nl, w, u, nu, ru, c_own, c_past, 0, w, g);
  else
    in_pieces(w, nu, [&](std::size_t lo, std::size_t hi) {
      isa::loop_by_avx2<&upper_rows<T>>(l, nl, w, u, nu, ru, c_own, static_cast<const double*>(c_past), lo, hi, g);
    });
  node_lower<T>(l, nl, w, nullptr, g, own, emit.below.data() + structure.l_ptr[s]);
  // What the updaters' rows below their blocks give to this node's rows, in
  // their list order.
  add_updaters(emit, structure.l_rows.data(), schedule.update_ptr[s], schedule.update_ptr[s + 1], c0, w, acc);
  emit_node_rows(own, acc, w, c0, [&](std::size_t i) { return pivot_order[i]; }, q0, emit);
}

template <Scalar T>
void ldlt_node_rows(std::size_t s, const T* front, const T* d, const T* dsub, const std::uint8_t* two,
                    std::span<const std::size_t> lperm, std::size_t q0, const symbolic::SymbolicFactorization& symbolic,
                    const supernodal::LlSchedule& schedule, const RowsEmit& emit) {
  const std::size_t w = symbolic.supernodes[s].ncols, fc = symbolic.supernodes[s].first_col;
  if (w == 0) return;
  const auto rows = schedule.rows(s);
  const std::size_t ld = rows.size(), r = ld - w;
  if (w == 1 && two[0] == 0) {
    // As below: L's column against the weights, times |D|, then its rows.
    const double h = emit.weight[fc + lperm[0]] + single_dot(front + 1, emit.weight.data(), rows.data() + 1, r);
    const double g = mag(d[0]) * h;
    single_rest(front + 1, r, g, schedule.structure_ptr[s] + 1, schedule.update_ptr[s], schedule.update_ptr[s + 1],
                fc + lperm[0], q0, emit);
    return;
  }
  NodeScratch scratch(4 * w + r);
  double *g = scratch.sums(), *acc = g + w, *own = acc + w, *weight = own + w;
  for (std::size_t i = 0; i < w; ++i) weight[i] = emit.weight[fc + lperm[i]];
  for (std::size_t t = 0; t < r; ++t) weight[w + t] = emit.weight[rows[w + t]];
  // h = |L^T| S^-1 e over the node's columns (in g), then g = |D| h, a 2x2
  // block as a whole, then |L| g over its rows (into its slot, as LU's).
  if (w < kNarrow)
    lower_columns<T>(front, ld, two, weight, 0, w, g);
  else
    in_pieces(w, ld, [&](std::size_t lo, std::size_t hi) {
      isa::loop_by_avx2<&lower_columns<T>>(front, ld, two, static_cast<const double*>(weight), lo, hi, g);
    });
  for (std::size_t j = 0; j < w; ++j) {
    if (two[j] != 0 && j + 1 < w) {
      const double a = g[j], b = g[j + 1], off = mag(dsub[j]);
      g[j] = mag(d[j]) * a + off * b;
      g[j + 1] = off * a + mag(d[j + 1]) * b;
      ++j;
    } else {
      g[j] = mag(d[j]) * g[j];
    }
  }
  node_lower<T>(front, ld, w, two, g, own, emit.below.data() + schedule.structure_ptr[s]);
  add_updaters(emit, schedule.structure_rows.data(), schedule.update_ptr[s], schedule.update_ptr[s + 1], fc, w, acc);
  emit_node_rows(own, acc, w, fc, [&](std::size_t i) { return lperm[i]; }, q0, emit);
}

template <Scalar T>
Figure lu_figure(const Rows& rows, const lu::LuPivots& pivots, std::size_t extra) {
  if (pivots.n == 0) return {};
  Figure f = figure_of_rows<T>(rows.sums, {}, {}, rows.count, rows.inner + kScalingTerms + extra);
  f.lost = lost_below_range<T>(f.terms, pivots.row_scale, pivots.col_scale);
  return f;
}

template <Scalar T>
Figure ldlt_figure(const Rows& rows, std::span<const double> scale, std::size_t extra) {
  if (rows.sums.empty()) return {};
  // As ldlt_figure above: L's row twice, its longest column, D's 2x2 blocks.
  Figure f = figure_of_rows<T>(rows.sums, {}, {}, rows.count, rows.inner + kScalingTerms + 16 + extra);
  f.lost = lost_below_range<T>(f.terms, scale, scale);
  return f;
}

template <Scalar T>
KluTerms klu_terms(const klu::KluFactors<T>& fa) {
  const std::size_t n = fa.n;
  KluTerms t;
  t.forward.assign(n, 1u);
  Vec<std::uint32_t> back(n, 1u);
  for (std::size_t q = 0; q < fa.l_ptr[n]; ++q) ++t.forward[fa.l_rows[q]];
  for (std::size_t q = 0; q < fa.f_ptr[n]; ++q) ++t.forward[fa.f_rows[q]];
  for (std::size_t q = 0; q < fa.u_ptr[n]; ++q) ++back[fa.u_rows[q]];
  for (const std::uint32_t c : back) t.backward = std::max<std::size_t>(t.backward, c);
  return t;
}

template <Scalar T>
Figure klu_figure(const klu::KluFactors<T>& fa, bool transpose, std::size_t extra, const KluTerms* terms) {
  const std::size_t n = fa.n;
  if (n == 0) return {};
  Work& w = work();
  w.first.resize(n);
  w.second.resize(n);
  double* a = w.first.data();
  double* b = w.second.data();
  const auto* lp = fa.l_ptr.data();
  const auto* up = fa.u_ptr.data();
  const auto* fp = fa.f_ptr.data();
  const std::span<const std::size_t> perm_r(fa.perm_r.data(), n);
  if (!transpose) {
    if (terms == nullptr || terms->forward.size() != n) internal_failure("klu figure: terms of another factor");
    // a = |U| e.
    for (std::size_t j = 0; j < n; ++j) a[j] = mag(fa.u_diag[j]);
    for (std::size_t q = 0; q < up[n]; ++q) a[fa.u_rows[q]] += mag(fa.u_vals[q]);
    // b = |L| a + |F| e (the forward sweep takes F's terms into the same
    // sums as L's; the factorization's inner products are no longer than
    // L's rows).
    std::copy_n(a, n, b);
    for (std::size_t j = 0; j < n; ++j) {
      const double x = a[j];
      for (std::size_t q = lp[j]; q < lp[j + 1]; ++q) b[fa.l_rows[q]] += mag(fa.l_vals[q]) * x;
    }
    for (std::size_t q = 0; q < fp[n]; ++q) b[fa.f_rows[q]] += mag(fa.f_vals[q]);
    Figure f = figure_of_rows<T>(std::span<const double>(b, n), perm_r, fa.row_scale, terms->forward,
                                 terms->backward + kScalingTerms + extra);
    f.lost = lost_below_range<T>(f.terms, fa.row_scale, {});
    return f;
  }
  // a = |L|^T D_r^-1 e, then b = |U|^T a + |F|^T D_r^-1 e, column by column,
  // with the columns' counts of U and F together.
  w.count.resize(n);
  std::uint32_t* count = w.count.data();
  reciprocals(perm_r, fa.row_scale, w.below);
  const double* r = w.below.data();
  std::size_t k_l = 0;
  for (std::size_t j = 0; j < n; ++j) {
    double s = r[j];
    for (std::size_t q = lp[j]; q < lp[j + 1]; ++q) s += mag(fa.l_vals[q]) * r[fa.l_rows[q]];
    a[j] = s;
    k_l = std::max<std::size_t>(k_l, 1 + lp[j + 1] - lp[j]);
  }
  for (std::size_t j = 0; j < n; ++j) {
    double t = mag(fa.u_diag[j]) * a[j];
    for (std::size_t q = up[j]; q < up[j + 1]; ++q) t += mag(fa.u_vals[q]) * a[fa.u_rows[q]];
    for (std::size_t q = fp[j]; q < fp[j + 1]; ++q) t += mag(fa.f_vals[q]) * r[fa.f_rows[q]];
    b[j] = t;
    count[j] = static_cast<std::uint32_t>(1 + (up[j + 1] - up[j]) + (fp[j + 1] - fp[j]));
  }
  // Columns are input columns perm_c[j], unscaled.
  Figure f = figure_of_rows<T>(std::span<const double>(b, n), std::span<const std::size_t>(fa.perm_c.data(), n), {},
                               w.count, k_l + kScalingTerms + extra);
  f.lost = lost_below_range<T>(f.terms, fa.row_scale, {});
  return f;
}

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Proven:
      return "proven";
    case Verdict::Flagged:
      return "flagged";
    case Verdict::Open:
      return "open";
    case Verdict::Unjudged:
      break;
  }
  return {};
}

double rho_of(const Figure& figure, double anorm) {
  if (!(figure.growth <= std::numeric_limits<double>::max())) return std::numeric_limits<double>::infinity();
  if (figure.growth == 0.0) return 1.0;
  if (!(anorm > 0.0)) return std::numeric_limits<double>::infinity();
  return figure.growth / anorm;
}

namespace {

// The margin on typical (a size: its tail is larger).
constexpr double kTypicalMargin = 2.0;

// x over anorm with a small margin, +infinity where x is not finite or anorm
// not positive (x nonzero), 0 for x = 0.
double over_norm(double x, double anorm) {
  if (!(x <= std::numeric_limits<double>::max())) return std::numeric_limits<double>::infinity();
  if (x == 0.0) return 0.0;
  if (!(anorm > 0.0)) return std::numeric_limits<double>::infinity();
  // A margin far above the rounding of the figure's own sums and quotients.
  return x / anorm * (1.0 + 0x1p-20);
}

}  // namespace

double proof_of(const Figure& figure, double anorm) { return over_norm(figure.weighted + figure.lost, anorm); }

double typical_of(const Figure& figure, double anorm) { return over_norm(figure.typical, anorm); }

Judgement judge(const Figure& figure, double anorm, double bound, Standing standing) {
  // A lifted pivot makes the factor one of another matrix: the figure
  // measures that one, and says nothing of the solves of A.
  if (standing.lifted) return {Verdict::Flagged, Reason::Lifted};
  // So do entries a drop tolerance removed; no first solve can vouch for
  // the next right-hand side.
  if (standing.dropped) return {Verdict::Flagged, Reason::Dropped};
  // A pivot far below the matrix's largest entry: rows or columns lie far
  // apart in scale, where the normwise bound the figure proves says little
  // of the entries of x whose columns are small.
  if (standing.tiny) return {Verdict::Flagged, Reason::Tiny};
  if (proof_of(figure, anorm) <= bound) return {Verdict::Proven, Reason::None};
  // The size rounding errors reach in practice, row by row (sqrt K_i terms
  // of u against the bound's gamma_{K_i}), within a margin of the bound: a
  // solve may then miss it whatever its right-hand side, which no first
  // solve shows. Only where the factor grew in the matrix's own units past
  // the growth limit of double-precision static pivoting (for both types):
  // below it, solves lose a few u whatever the rows' lengths (grids of rows
  // up to 13,000 terms, whose typical passes the single-precision bound,
  // measure 1 to 3 u), and the first solves and the probe judge the rest.
  const double growth_limit = settings::static_pivoting(false).growth_limit;
  if (!(kTypicalMargin * typical_of(figure, anorm) <= bound) && !(rho_of(figure, anorm) <= growth_limit))
    return {Verdict::Flagged, Reason::Rounding};
  // What the scaled matrix may have lost to the bottom of the range can be
  // all that a solution misses by, whatever the rounding.
  if (!(figure.lost <= 0.5 * bound * anorm)) return {Verdict::Flagged, Reason::Lost};
  // Only where the figure leaves it open do the growth figures in the
  // factor's own units decide.
  if (standing.grown) return {Verdict::Flagged, Reason::Growth};
  return {Verdict::Open, Reason::None};
}

#define TOVIK_STABILITY(T)                                                                                             \
  template Figure lu_figure<T>(const supernodal::SolvePlan<T>&, const supernodal::SolvePlan<T>&, const lu::LuPivots&,  \
                               bool, std::size_t, bool, Threads);                                                      \
  template Figure ldlt_figure<T>(const supernodal::SolvePlan<T>&, const ldlt::LdltPivots<T>&, std::span<const double>, \
                                 std::size_t, bool, Threads);                                                          \
  template KluTerms klu_terms<T>(const klu::KluFactors<T>&);                                                           \
  template Figure klu_figure<T>(const klu::KluFactors<T>&, bool, std::size_t, const KluTerms*);                        \
  template void lu_node_rows<T>(std::size_t, const T*, const T*, std::span<const std::size_t>, std::size_t,            \
                                const symbolic::SymbolicFactorization&, const supernodal::LlSchedule&,                 \
                                const lu::LuStructure&, const RowsEmit&);                                              \
  template void ldlt_node_rows<T>(std::size_t, const T*, const T*, const T*, const std::uint8_t*,                      \
                                  std::span<const std::size_t>, std::size_t, const symbolic::SymbolicFactorization&,   \
                                  const supernodal::LlSchedule&, const RowsEmit&);                                     \
  template Figure lu_figure<T>(const Rows&, const lu::LuPivots&, std::size_t);                                         \
  template Figure ldlt_figure<T>(const Rows&, std::span<const double>, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_STABILITY)
#undef TOVIK_STABILITY

}  // namespace tovik::numeric::refine::stability
