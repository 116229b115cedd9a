#include "numeric/refine/gmres.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "memory.hpp"
#include "numeric/krylov/gmres.hpp"

namespace tovik::numeric::refine {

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

template <Scalar V>
void scaled_copy(std::span<const V> src, double f, std::span<V> dst) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = scale_by(src[i], f);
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

// The storage of the cycles of one gmres_refine call: basis V, directions
// Z (the preconditioned basis, as M^-1 W changes with the weights), the
// Hessenberg matrix and its rotations, grown as steps are taken; the
// correction and the best one taken.
template <Scalar V>
struct CycleWork {
  std::size_t n = 0, steps = 0;
  Vec<V> basis, dirs, h, cs, sn, g, y, w, d, best;
  // The directions are orthonormalized as they are made: the same span, so
  // the same iterates, but a combination Z y without cancellation where the
  // solves return huge, nearly parallel vectors (a factor whose entries
  // grew), whose sums would else lose every digit of the correction sought.
  // Set after a cycle whose relation broke (CycleEnd::broke) and that left
  // the measure short of halving; not from the start, as a Euclidean basis
  // loses the small entries of directions graded over a wide range
  // (columns scaled far apart).
  bool orthonormal = false;
};

// One cycle of flexible GMRES on (W^-1 A) d = r from d = 0, at most
// work.steps steps, each one correction solve (m). The rotations' estimate
// of ||r - W^-1 A d|| is the residual of the Arnoldi relation, which holds
// only to the rounding of the products A z_j: the correction's own residual
// decides. It is taken once the estimate is at or below tol ||r||; the
// cycle ends there, converged when it is at or below tol ||r||. Where deep
// lies below tol (rows whose weight the floor lifted, see gmres_refine),
// the weighted residual bounds the measure only loosely and may stall
// while the measure still falls: the cycle then goes on to its last step
// (or to deep), taking the correction again each time the estimate fell 8
// times further and asking early() of each, and keeps its last correction.
// The cycle also ends when early(d) accepts the correction so far: asked
// once the estimate is at or below reach ||r|| and again each time it
// halved since (the measure that decides is a largest row, which the
// Euclidean norm bounds only loosely), and of a correction taken within
// tol ||r||. Otherwise leaves in work.d the correction of smallest
// residual taken, none when none beats r (a nearly singular Hessenberg
// matrix makes huge ones).
struct CycleEnd {
  std::size_t steps = 0;
  bool converged = false;
  bool accepted = false;  // early() took the correction (it is applied)
  bool broke = false;     // a correction's residual lay above 4 times the estimate
};
template <Scalar T, class Early>
Result<CycleEnd> weighted_cycle(const Weighted<T>& a, const WeightedSolve<T>& m, std::span<const WideOf<T>> r,
                                double deep, double tol, double reach, numeric::krylov::detail::CancelPoll& poll,
                                CycleWork<WideOf<T>>& work, Early&& early) {
  using V = WideOf<T>;
  using R = RealOf<V>;
  const std::size_t n = work.n, steps = work.steps, ld = steps;
  CycleEnd end;
  std::fill(work.d.begin(), work.d.end(), zero<V>());
  const double beta = krylov::norm2<V>(r);
  if (!(beta > 0.0) || 1.0 <= deep) {
    end.converged = beta == 0.0 || 1.0 <= deep;
    return end;
  }
  if (work.basis.size() < n) work.basis.resize(n);
  scaled_copy(r, 1.0 / beta, std::span<V>(work.basis).first(n));
  std::fill(work.h.begin(), work.h.end(), zero<V>());
  std::fill(work.g.begin(), work.g.end(), zero<V>());
  work.g[0] = make_scalar<V>(static_cast<R>(beta));
  const std::span<V> w(work.w);
  // The correction of the first k steps into work.d.
  auto combine = [&](std::size_t k) {
    const std::size_t kstar =
        krylov::well_conditioned_dim_by(k, [&](std::size_t i) { return modulus(work.h[i * ld + i]); });
    std::fill(work.d.begin(), work.d.end(), zero<V>());
    if (kstar == 0) return;
    krylov::back_substitute<V>(std::span<const V>(work.h), ld, std::span<const V>(work.g), std::span<V>(work.y), kstar);
    for (std::size_t l = 0; l < kstar; ++l) {
      const V* zl = work.dirs.data() + l * n;
      const V yl = work.y[l];
      for (std::size_t i = 0; i < n; ++i) work.d[i] = work.d[i] + zl[i] * yl;
    }
  };
  double best_left = beta;  // the smallest residual of a correction taken (none: beta)
  bool best_none = true;    // no correction beat none
  bool broke = false;
  // The correction of the first k steps and its own residual, the best one
  // kept; est the rotations' estimate.
  auto take = [&](std::size_t k, double est) {
    combine(k);
    a.apply(std::span<const V>(work.d), w);
    for (std::size_t i = 0; i < n; ++i) w[i] = r[i] - w[i];
    const double left = krylov::norm2<V>(std::span<const V>(w));
    broke = broke || left > 4.0 * est;
    if (left < best_left) {
      best_left = left;
      best_none = false;
      work.best.assign(work.d.begin(), work.d.end());
    }
    return left;
  };
  // Direction j orthonormalized against the earlier ones (CycleWork); a
  // solve that left nothing beyond rounding outside their span gives way to
  // the plain direction v_j (one that returned zeros stays as it is).
  auto orthonormalize = [&](std::size_t j, std::span<const V> vj, std::span<V> zj) {
    double zeta0 = 0.0, zeta = 0.0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) std::copy(vj.begin(), vj.end(), zj.begin());
      zeta0 = std::sqrt(krylov::sum_sq<V>(std::span<const V>(zj)));
      if (!(zeta0 > 0.0)) return;
      for (int pass = 0; pass < 2 && j > 0; ++pass) {
        for (std::size_t i = 0; i < j; ++i) {
          const std::span<const V> zi = std::span<const V>(work.dirs).subspan(i * n, n);
          const V c = krylov::dot_conj<V>(zi, std::span<const V>(zj));
          for (std::size_t q = 0; q < n; ++q) zj[q] = zj[q] - c * zi[q];
        }
        if (!(std::sqrt(krylov::sum_sq<V>(std::span<const V>(zj))) < 0.7071067811865476 * zeta0)) break;
      }
      zeta = std::sqrt(krylov::sum_sq<V>(std::span<const V>(zj)));
      if (zeta > 0x1p-52 * zeta0) break;
    }
    if (zeta > 0.0) scaled_copy(std::span<const V>(zj), 1.0 / zeta, zj);
  };
  double asked = std::numeric_limits<double>::infinity();  // the estimate at the last early() call
  const bool lifted = deep < tol;
  double check = tol * beta;  // the estimate at which the correction's own residual is next taken
  std::size_t k = 0;
  bool taken = false;  // the cycle ended at a check
  for (std::size_t j = 0; j < steps; ++j) {
    if (poll.stop()) return fail(TovikError::iteration_interrupted());
    if (work.basis.size() < (j + 2) * n) work.basis.resize((j + 2) * n);
    if (work.dirs.size() < (j + 1) * n) work.dirs.resize((j + 1) * n);
    const std::span<const V> vj = std::span<const V>(work.basis).subspan(j * n, n);
    const std::span<V> zj = std::span<V>(work.dirs).subspan(j * n, n);
    if (auto st = m.apply(vj, zj); !st) return fail(std::move(st.error()));
    if (work.orthonormal) orthonormalize(j, vj, zj);
    a.apply(std::span<const V>(zj), w);
    const double eta0 = std::sqrt(krylov::sum_sq<V>(std::span<const V>(w)));
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i <= j; ++i) {
        const std::span<const V> vi = std::span<const V>(work.basis).subspan(i * n, n);
        const V c = krylov::dot_conj<V>(vi, std::span<const V>(w));
        work.h[i * ld + j] = pass == 0 ? c : work.h[i * ld + j] + c;
        for (std::size_t q = 0; q < n; ++q) w[q] = w[q] - c * vi[q];
      }
      // A second pass only where the first cancelled much of w.
      if (!(std::sqrt(krylov::sum_sq<V>(std::span<const V>(w))) < 0.7071067811865476 * eta0)) break;
    }
    const double eta = std::sqrt(krylov::sum_sq<V>(std::span<const V>(w)));
    work.h[(j + 1) * ld + j] = make_scalar<V>(static_cast<R>(eta));
    const std::span<V> next = std::span<V>(work.basis).subspan((j + 1) * n, n);
    if (eta > 0.0)
      scaled_copy(std::span<const V>(w), 1.0 / eta, next);
    else
      std::fill(next.begin(), next.end(), zero<V>());
    const double est = krylov::givens_column<V>(std::span<V>(work.h), ld, std::span<V>(work.cs), std::span<V>(work.sn),
                                                std::span<V>(work.g), j);
    k = j + 1;
    end.steps = k;
    if (est <= check) {
      const double left = take(k, est);
      if (left <= deep * beta) {
        end.converged = true;
        return end;  // work.d holds it
      }
      if ((lifted || left <= tol * beta) && early(std::span<const V>(work.d))) {
        end.accepted = true;
        return end;
      }
      if (lifted && eta > 0.0 && est > 0.0 && k < steps) {
        check = std::min(check, est) * 0.125;
        continue;
      }
      taken = true;
      break;
    }
    if (est <= reach * beta && est <= 0.5 * asked && k < steps) {
      asked = est;
      combine(k);
      if (early(std::span<const V>(work.d))) {
        end.accepted = true;
        return end;
      }
    }
  }
  if (!taken) {
    const double left = take(k, std::numeric_limits<double>::infinity());
    end.converged = left <= tol * beta;
    end.broke = broke;
    if (left <= deep * beta || (lifted && left < beta)) return end;
  }
  end.converged = end.converged || best_left <= tol * beta;
  end.broke = broke;
  if (best_none)
    std::fill(work.d.begin(), work.d.end(), zero<V>());
  else
    std::copy(work.best.begin(), work.best.end(), work.d.begin());
  return end;
}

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
  const RowScales* scales = &scales_or_own(op, settings.scales, own);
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

  bool met = false;    // the last cycle's GMRES met its tolerance
  bool broke = false;  // the last cycle found its Arnoldi relation broken (CycleEnd)
  // How far the tolerance is tightened (see below), and whether the last
  // cycle met its tolerance while it could tighten further.
  double tighten = 1.0;
  bool loose = false;
  std::size_t cycle = 0;  // cycles that took a step
  std::size_t weak = 0;   // cycles that did not halve it
  CycleWork<V> cycle_work;
  Vec<T> trial;  // an iterate checked within a cycle, on its own residual and weights
  Vec<T> passed_x;  // the best trial that did not end its cycle, and its measure
  double passed = std::numeric_limits<double>::infinity();
  Vec<V> trial_wide, trial_ad;
  Residual<T> trial_res;
  Vec<double> trial_w;
  krylov::detail::CancelPoll poll(settings.cancel);
  for (;;) {
    if (poll.stop()) {
      restore();
      return fail(TovikError::iteration_interrupted());
    }
    if constexpr (wide)
      for (std::size_t i = 0; i < n; ++i) x[i] = from_wide<T>(x_wide[i]);
    detail::form_residual(op, b, std::span<const T>(x.data(), x.size()), b_max, true, 0.0, res, &scales->sharp);
    int shift = res.shift;
    const std::span<const T> xs(x.data(), x.size());
    const bool finite = all_finite(xs);
    if (finite) sparse_weights<T>(b, res.abs_ax, *scales, xs, shift, w);
    // Rows far apart in scale are measured row by row.
    const double berr = !finite                                  ? std::numeric_limits<double>::infinity()
                        : products_may_underflow<T>(*scales, xs) ? measures_by_rows<T>(op, b, xs, *scales).sparse
                                                                 : sparse_backward_error<T>(res.r, w);
    // A cycle that does not at least halve the backward error ends the
    // search: on a numerically singular matrix cycles only creep towards a
    // huge solution, which is refused rather than bought with more solves.
    // Unless its GMRES met its tolerance: the weights then moved with x (a
    // correction that takes off a spurious large entry shrinks the scale the
    // sparse measure gives its tiny rows, and turns some of them into rows
    // measured on their own), and the next cycle solves with the new ones;
    // or its Arnoldi relation broke: the next one makes its directions
    // orthonormal (CycleWork), once. Cycles that halve it go on while the
    // budget lasts; `cycles` bounds the others.
    const bool stalled = !(berr <= settings.stall * best);
    if (berr < best) {
      best = berr;
      std::copy(x.begin(), x.end(), best_x.begin());
    }
    if (stalled && cycle > 0) {
      if (!met && !loose) {
        if (!broke || cycle_work.orthonormal) break;
        cycle_work.orthonormal = true;
      }
      if (++weak >= settings.cycles) break;
    }
    if (berr <= settings.target || report.steps >= settings.most_steps) break;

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
    const std::size_t length = std::min(ks.restart_for(n, 1, sizeof(V), 2), settings.most_steps - report.steps);
    if (length == 0) break;
    const double most = 8.0 * lift;
    if (loose) tighten = std::min(most, tighten * std::max(2.0, 2.0 * berr / settings.target));
    const double tol = 0.5 * settings.target / weighted / tighten;
    // Rows whose weight the floor lifted are bounded `lift` times more
    // loosely: the cycle may go on in the same space down to tol / lift
    // (weighted_cycle), rather than start the tightened one afresh.
    const double deep = 0.5 * settings.target / weighted / std::max(tighten, lift);
    // The measure cannot be met before the weighted residual's Euclidean
    // norm is within sqrt(n) of its largest row's share (a few times more
    // for the weights, which move with x): the cycle checks the iterate
    // from there on, and stops as soon as the measure is met.
    const double reach = 4.0 * std::sqrt(static_cast<double>(n)) * settings.target / weighted;
    const int back = -(shift + comfort);
    if (cycle_work.steps < length) {
      cycle_work.n = n;
      cycle_work.steps = length;
      cycle_work.h.assign((length + 1) * length, zero<V>());
      cycle_work.cs.assign(length, zero<V>());
      cycle_work.sn.assign(length, zero<V>());
      cycle_work.g.assign(length + 1, zero<V>());
      cycle_work.y.assign(length, zero<V>());
      cycle_work.w.assign(n, zero<V>());
      cycle_work.d.assign(n, zero<V>());
      // Reserved whole, filled as steps are taken: a short cycle never
      // touches the rest.
      cycle_work.basis.reserve((length + 1) * n);
      cycle_work.dirs.reserve(length * n);
    }
    cycle_work.steps = length;
    const Weighted<T> a(op, w);
    const WeightedSolve<T> m(precond, w);
    // x + 2^back d into trial (and trial_wide), exactly as the cycle's end
    // applies it, measured on its own buffers: kept when it meets the target.
    auto early = [&](std::span<const V> d) {
      if (trial.empty()) {
        trial.resize(n);
        trial_w.resize(n);
        if (settings.nearby) trial_ad.resize(n);  // the start weights' check alone uses it
        if constexpr (wide) trial_wide.resize(n);
      }
      // Over a factor of a nearby matrix, against the weights the cycle
      // started from as well, as GMRES's own residual measures it (the
      // weights may move up to 8 times): an iterate run off towards the null
      // space of a singular matrix meets the measure with its own huge
      // |A| |x|, not with these, and the lifted pivots were what kept the
      // factor's solutions off it.
      if (settings.nearby) {
        a.apply(d, std::span<V>(trial_ad));
        double start = 0.0;
        for (std::size_t i = 0; i < n; ++i) start = std::max(start, modulus(r[i] - trial_ad[i]));
        if (!(start <= 8.0 * settings.target * std::ldexp(top, comfort))) return false;
      }
      if constexpr (wide) {
        for (std::size_t i = 0; i < n; ++i) {
          trial_wide[i] = x_wide[i] + times_pow2(d[i], back);
          trial[i] = from_wide<T>(trial_wide[i]);
        }
      } else if (back == 0) {
        for (std::size_t i = 0; i < n; ++i) trial[i] = x[i] + d[i];
      } else {
        for (std::size_t i = 0; i < n; ++i) trial[i] = x[i] + times_pow2(d[i], back);
      }
      const std::span<const T> ts(trial);
      if (!all_finite(ts)) return false;
      detail::form_residual(op, b, ts, b_max, true, 0.0, trial_res, &scales->sharp);
      const double e = products_may_underflow<T>(*scales, ts)
                           ? measures_by_rows<T>(op, b, ts, *scales).sparse
                           : (sparse_weights<T>(b, trial_res.abs_ax, *scales, ts, trial_res.shift, trial_w),
                              sparse_backward_error<T>(trial_res.r, trial_w));
      // The best trial is kept apart, also where the cycle goes on past it (a
      // cycle on a perturbed factor may pass within the bound and then drift
      // off, ending where it began); the cycles' own progress is judged
      // without it.
      if (e < passed && e < best) {
        passed_x.assign(trial.begin(), trial.end());
        passed = e;
      }
      if (!(e <= settings.target)) return false;
      std::copy(trial.begin(), trial.end(), x.begin());
      if constexpr (wide) std::copy(trial_wide.begin(), trial_wide.end(), x_wide.begin());
      std::copy(trial.begin(), trial.end(), best_x.begin());
      best = e;
      return true;
    };
    Result<CycleEnd> c = weighted_cycle<T>(a, m, std::span<const V>(r), deep, tol, reach, poll, cycle_work, early);
    report.steps += m.calls();
    if (!c) {
      restore();
      return fail(std::move(c.error()));
    }
    if (c->accepted) break;
    broke = c->broke;
    // A cycle without a step leaves x, and so the next cycle, as they were:
    // only a tighter tolerance can change it, once.
    if (c->steps == 0 && !(c->converged && tighten < most)) break;
    met = c->converged && c->steps > 0;
    loose = c->converged && tighten < most;
    if (c->converged && c->steps == 0) tighten = most;
    if (c->steps > 0) ++cycle;
    const std::span<const V> d(cycle_work.d);
    if constexpr (wide) {
      for (std::size_t i = 0; i < n; ++i) x_wide[i] = x_wide[i] + times_pow2(d[i], back);
    } else if (back == 0) {
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + d[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + times_pow2(d[i], back);
    }
  }
  // Taken where it gained as a cycle must (the stall factor): a trial barely
  // below the best is no reason to leave the iterate the cycles settled on.
  if (passed <= settings.stall * best) {
    std::copy(passed_x.begin(), passed_x.end(), best_x.begin());
    best = passed;
  }
  restore();
  report.backward_error = best;
  report.reached = best <= settings.target && all_finite(std::span<const T>(best_x));
  return report;
}

#define TOVIK_INSTANTIATE(T)                                                                                \
  template Result<RefineReport> gmres_refine<T>(const RefineOperator<T>&, std::span<const T>, std::span<T>, \
                                                const GmresRefineSettings&, CorrectionRef<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace detail

}  // namespace tovik::numeric::refine
