#include "numeric/gmres_refine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "memory.hpp"
#include "numeric/krylov/gmres.hpp"

namespace tovik::refine {

namespace {

namespace krylov = numeric::krylov;

// Weights below this fraction of the largest are raised to it, so that the
// weighted products stay far inside the range of T.
template <Scalar T>
constexpr double weight_floor() {
  if constexpr (std::is_same_v<RealOf<T>, double>)
    return 0x1p-100;
  else
    return 0x1p-40;
}

// W^-1 A, W = diag(w), applied in double precision (WideOf<T>).
template <Scalar T>
class Weighted final : public krylov::LinearOperator<WideOf<T>> {
  using V = WideOf<T>;

 public:
  Weighted(const RefineOperator<T>& op, std::span<const double> w) : op_(&op), w_(w) {}
  std::size_t n() const override { return op_->dim(); }
  void apply(std::span<const V> x, std::span<V> y) const override {
    op_->apply_wide(x, y);
    for (std::size_t i = 0; i < w_.size(); ++i) y[i] = scale_by(y[i], 1.0 / w_[i]);
  }
  void apply_block(std::span<const V> x, std::span<V> y, std::size_t k) const override {
    const std::size_t n = w_.size();
    for (std::size_t c = 0; c < k; ++c) apply(x.subspan(c * n, n), y.subspan(c * n, n));
    std::fill(y.begin() + static_cast<std::ptrdiff_t>(k * n), y.end(), zero<V>());
  }

 private:
  const RefineOperator<T>* op_;
  std::span<const double> w_;
};

// M^-1 W: the correction solve (in T) of the weighted vector rounded to T,
// its result widened back. Used by one GMRES call on one thread.
template <Scalar T>
class WeightedSolve {
  using V = WideOf<T>;

 public:
  WeightedSolve(CorrectionRef<T> solve, std::span<const double> w) : solve_(solve), w_(w), scaled_(w.size()) {}
  numeric::settings::Threads threads() const { return numeric::settings::Threads::Ambient(); }
  Result<void> apply(std::span<const V> r, std::span<V> z) const {
    for (std::size_t i = 0; i < w_.size(); ++i) scaled_[i] = from_wide<T>(scale_by(r[i], w_[i]));
    Result<Vec<T>> d = solve_(std::span<const T>(scaled_));
    if (!d) return fail(std::move(d.error()));
    if (d->size() != z.size()) internal_failure("gmres_refine: a correction of another length than the residual");
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = to_wide((*d)[i]);
    ++calls_;
    return {};
  }
  Result<void> apply_block(std::span<const V> r, std::span<V> z, std::size_t k, std::size_t n) const {
    for (std::size_t c = 0; c < k; ++c)
      if (auto s = apply(r.subspan(c * n, n), z.subspan(c * n, n)); !s) return s;
    return {};
  }
  std::size_t calls() const { return calls_; }

 private:
  CorrectionRef<T> solve_;
  std::span<const double> w_;
  mutable Vec<T> scaled_;
  mutable std::size_t calls_ = 0;
};

}  // namespace

namespace detail {

template <Scalar T>
Result<RefineReport> gmres_refine(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                  const GmresRefineSettings& settings, CorrectionRef<T> precond) {
  using V = WideOf<T>;
  // Single-precision values are refined in double: GMRES, its residuals and
  // the iterate itself (x is its rounding), the solves alone in T. Working
  // precision would bound what a cycle can gain by the condition of the
  // preconditioned matrix times the unit roundoff of T, which a factor that
  // lifted pivots easily takes past 1.
  constexpr bool wide = !std::is_same_v<V, T>;
  const std::size_t n = op.dim();
  // Each cycle's residual, scaled where it would leave the range: GMRES then
  // solves for the correction at that scale.
  Residual<T> res;
  const double b_max = max_modulus(b);
  RowScales own;
  const RowScales* scales = settings.scales;
  if (scales == nullptr) {
    own = row_scales(op);
    scales = &own;
  }
  Vec<double> w(n);
  Vec<T> best_x(x.begin(), x.end());
  Vec<V> x_wide, ax_wide, r_wide;
  if constexpr (wide) {
    x_wide.resize(n);
    ax_wide.resize(n);
    r_wide.resize(n);
    for (std::size_t i = 0; i < n; ++i) x_wide[i] = to_wide(x[i]);
  }
  RefineReport report;
  double best = std::numeric_limits<double>::infinity();
  auto restore = [&] { std::copy(best_x.begin(), best_x.end(), x.begin()); };

  bool met = false;  // the last cycle's GMRES met its tolerance
  // How far the tolerance is tightened (see below), and whether the last
  // cycle met its tolerance while it could tighten further.
  double tighten = 1.0;
  bool loose = false;
  std::size_t cycle = 0;  // cycles that took a step
  for (;;) {
    if constexpr (wide)
      for (std::size_t i = 0; i < n; ++i) x[i] = from_wide<T>(x_wide[i]);
    detail::form_residual(op, b, std::span<const T>(x.data(), x.size()), b_max, true, 0.0, res);
    int shift = res.shift;
    const std::span<const T> xs(x.data(), x.size());
    const bool finite = all_finite(xs);
    if (finite) sparse_weights<T>(b, res.abs_ax, *scales, xs, shift, w);
    // Rows far apart in scale are measured row by row.
    const double berr = !finite                                          ? std::numeric_limits<double>::infinity()
                        : products_may_underflow<T>(*scales, xs) ? measures_by_rows<T>(op, b, xs, *scales).sparse
                                                                         : sparse_backward_error<T>(res.r, w);
    // A cycle that does not at least halve the backward error ends the
    // search: on a numerically singular matrix cycles only creep towards a
    // huge solution, which is refused rather than bought with more solves.
    // Unless its GMRES met its tolerance: the weights then moved with x (a
    // correction that takes off a spurious large entry shrinks the scale the
    // sparse measure gives its tiny rows, and turns some of them into rows
    // measured on their own), and the next cycle solves with the new ones.
    const bool stalled = !(berr <= settings.stall * best);
    if (berr < best) {
      best = berr;
      std::copy(x.begin(), x.end(), best_x.begin());
    }
    if (stalled && cycle > 0 && !met && !loose) break;
    if (berr <= settings.target || cycle >= settings.cycles || report.steps >= settings.most_steps) break;

    // Weights: each row's denominator of the sparse measure relative to the
    // largest one, raised to the floor (rows of zero weight have a zero
    // residual).
    double top = 0.0;
    for (double& v : w) {
      v = std::fabs(v);
      if (v > top && std::isfinite(v)) top = v;
    }
    if (!(top > 0.0)) break;
    const double floor = weight_floor<T>();
    double lift = 1.0;  // how far the floor lifted a weight: the bound on the measure loses that much
    for (double& v : w) {
      if (!std::isfinite(v)) {
        v = 1.0;
        continue;
      }
      v /= top;
      if (v < floor) {
        if (v > 0.0) lift = std::max(lift, floor / v);
        v = floor;
      }
    }
    // The residual GMRES starts from: of x in T, or of the wide iterate
    // (which leaves no range to guard: T's extremes are far inside double's).
    std::span<V> r;
    if constexpr (wide) {
      op.apply_wide(x_wide, ax_wide);
      for (std::size_t i = 0; i < n; ++i) r_wide[i] = to_wide(b[i]) - ax_wide[i];
      r = r_wide;
      top = std::ldexp(top, -shift);
      shift = 0;
    } else {
      r = res.r;
    }
    // GMRES solves for the correction of r brought into the comfortable range.
    const int comfort = comfort_shift(std::span<const V>(r));
    if (comfort != 0)
      for (V& v : r) v = times_pow2(v, comfort);
    for (std::size_t i = 0; i < n; ++i) r[i] = scale_by(r[i], 1.0 / w[i]);

    // ||W^-1 r|| bounds each of the measure's two parts from above: a
    // reduction of the weighted residual by tol brings each to half the
    // target, and the cycle stops there: the Euclidean norm over all rows
    // lies well above the largest row's, so a tighter tolerance runs a cycle
    // far past the target. Where a cycle met its tolerance and the measure
    // still misses the target, the next one tightens it by as much as the
    // measure missed (at once to the end after a cycle that met it without a
    // step), up to 8 times for the weights, which move with x (where x is
    // poorly determined a correction can shrink |A| |x| in some rows several
    // times), and `lift` times more for the rows whose weight the floor
    // lifted, bounded that much more loosely: rows far below the others
    // (scaled matrices, graded solutions) would else let GMRES declare the
    // measure met before its first step.
    const double weighted = krylov::norm2<V>(std::span<const V>(r)) / std::ldexp(top, comfort);
    krylov::KrylovSettings ks;
    ks.restart = std::nullopt;
    ks.min_restart = std::max<std::size_t>(settings.restart, 1);
    ks.max_restart = std::max(ks.min_restart, settings.longest);
    ks.memory_budget = settings.basis_bytes;
    ks.maxit = std::min(ks.restart_for(n, 1, sizeof(V), 2), settings.most_steps - report.steps);
    ks.cancel = settings.cancel;
    const double most = 8.0 * lift;
    if (loose) tighten = std::min(most, tighten * std::max(2.0, 2.0 * berr / settings.target));
    ks.tol = 0.5 * settings.target / weighted / tighten;
    const Weighted<T> a(op, w);
    const WeightedSolve<T> m(precond, w);
    Result<krylov::KrylovResult<V>> d = krylov::gmres<V>(a, std::span<const V>(r), m, ks, std::nullopt);
    report.steps += m.calls();
    met = d && d->converged && d->iters > 0;
    if (!d) {
      restore();
      return fail(std::move(d.error()));
    }
    loose = d->converged && tighten < most;
    if (d->converged && d->iters == 0) tighten = most;
    if (d->iters > 0) ++cycle;
    const int back = -(shift + comfort);
    if constexpr (wide) {
      for (std::size_t i = 0; i < n; ++i) x_wide[i] = x_wide[i] + times_pow2(d->x[i], back);
    } else if (back == 0) {
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + d->x[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + times_pow2(d->x[i], back);
    }
  }
  restore();
  report.backward_error = best;
  report.reached = best <= settings.target && all_finite(std::span<const T>(best_x));
  return report;
}

#define TOVIK_INSTANTIATE(T)                                                                                        \
  template Result<RefineReport> gmres_refine<T>(const RefineOperator<T>&, std::span<const T>, std::span<T>,        \
                                                const GmresRefineSettings&, CorrectionRef<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace detail

}  // namespace tovik::refine
