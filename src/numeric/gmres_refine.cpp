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

// W^-1 A, W = diag(w).
template <Scalar T>
class Weighted final : public krylov::LinearOperator<T> {
 public:
  Weighted(const RefineOperator<T>& op, std::span<const double> w) : op_(&op), w_(w) {}
  std::size_t n() const override { return op_->dim(); }
  void apply(std::span<const T> x, std::span<T> y) const override {
    op_->apply(x, y);
    for (std::size_t i = 0; i < w_.size(); ++i) y[i] = scale_by(y[i], 1.0 / w_[i]);
  }
  void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const override {
    const std::size_t n = w_.size();
    for (std::size_t c = 0; c < k; ++c) apply(x.subspan(c * n, n), y.subspan(c * n, n));
    std::fill(y.begin() + static_cast<std::ptrdiff_t>(k * n), y.end(), zero<T>());
  }

 private:
  const RefineOperator<T>* op_;
  std::span<const double> w_;
};

// M^-1 W: the correction solve of the unweighted residual. Used by one
// GMRES call on one thread.
template <Scalar T>
class WeightedSolve {
 public:
  WeightedSolve(CorrectionRef<T> solve, std::span<const double> w) : solve_(solve), w_(w), scaled_(w.size()) {}
  numeric::settings::Threads threads() const { return numeric::settings::Threads::Ambient(); }
  Result<void> apply(std::span<const T> r, std::span<T> z) const {
    for (std::size_t i = 0; i < w_.size(); ++i) scaled_[i] = scale_by(r[i], w_[i]);
    Result<Vec<T>> d = solve_(std::span<const T>(scaled_));
    if (!d) return fail(std::move(d.error()));
    if (d->size() != z.size()) internal_failure("gmres_refine: a correction of another length than the residual");
    std::copy(d->begin(), d->end(), z.begin());
    ++calls_;
    return {};
  }
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) const {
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
  RefineReport report;
  double best = std::numeric_limits<double>::infinity();
  auto restore = [&] { std::copy(best_x.begin(), best_x.end(), x.begin()); };

  for (std::size_t cycle = 0;; ++cycle) {
    detail::form_residual(op, b, std::span<const T>(x.data(), x.size()), b_max, true, 0.0, res);
    const int shift = res.shift;
    Vec<T>& r = res.r;
    const std::span<const T> xs(x.data(), x.size());
    const bool finite = all_finite(xs);
    if (finite) sparse_weights<T>(b, res.abs_ax, *scales, xs, shift, w);
    // Rows far apart in scale are measured row by row.
    const double berr = !finite                                          ? std::numeric_limits<double>::infinity()
                        : products_may_underflow<T>(*scales, xs) ? measures_by_rows<T>(op, b, xs, *scales).sparse
                                                                         : sparse_backward_error<T>(r, w);
    // A cycle that does not at least halve the backward error ends the
    // search: on a numerically singular matrix cycles only creep towards a
    // huge solution, which is refused rather than bought with more solves.
    const bool stalled = !(berr <= settings.stall * best);
    if (berr < best) {
      best = berr;
      std::copy(x.begin(), x.end(), best_x.begin());
    }
    if (stalled && cycle > 0) break;
    if (berr <= settings.target || cycle == settings.cycles) break;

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
    for (double& v : w) v = std::isfinite(v) ? std::max(v / top, floor) : 1.0;
    // GMRES solves for the correction of r brought into the comfortable range.
    const int comfort = comfort_shift(std::span<const T>(r));
    if (comfort != 0)
      for (T& v : r) v = times_pow2(v, comfort);
    for (std::size_t i = 0; i < n; ++i) r[i] = scale_by(r[i], 1.0 / w[i]);

    // ||W^-1 r|| bounds each of the measure's two parts from above: a
    // reduction of the weighted residual by tol brings each to half the
    // target.
    const double weighted = krylov::norm2<T>(std::span<const T>(r)) / std::ldexp(top, comfort);
    krylov::KrylovSettings ks;
    ks.restart = settings.restart;
    ks.maxit = settings.restart;
    ks.tol = 0.5 * settings.target / weighted;
    const Weighted<T> a(op, w);
    const WeightedSolve<T> m(precond, w);
    Result<krylov::KrylovResult<T>> d = krylov::gmres<T>(a, std::span<const T>(r), m, ks, std::nullopt);
    report.steps += m.calls();
    if (!d) {
      restore();
      return fail(std::move(d.error()));
    }
    const int back = -(shift + comfort);
    if (back == 0)
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + d->x[i];
    else
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + times_pow2(d->x[i], back);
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
