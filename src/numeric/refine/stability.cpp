#include "numeric/refine/stability.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "isa.hpp"
#include "numeric/klu/factor.hpp"
#include "numeric/ldlt/factor.hpp"
#include "numeric/lu/factors.hpp"
#include "numeric/supernodal/solve.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"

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
  template Figure klu_figure<T>(const klu::KluFactors<T>&, bool, std::size_t, const KluTerms*);
TOVIK_FOR_EACH_SCALAR(TOVIK_STABILITY)
#undef TOVIK_STABILITY

}  // namespace tovik::numeric::refine::stability
