#include "numeric/refine/refine.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "numeric/krylov/safeguard.hpp"
#include "numeric/refine/measure_detail.hpp"

namespace tovik::numeric::refine {

using namespace measure_detail;

namespace {
// The correction of a residual taken row by row, whose rows lie further
// apart than one scale of T can hold: solved for in bands of rows whose
// scales lie within the range of T, each band's rows brought near 1 (a solve
// is linear) and its correction scaled back; a band's correction below the
// range is negligible against the entries it corrects. Adds the corrections
// to x; returns the number of solves, or the first solve's error.
template <Scalar T>
Result<std::size_t> correct_by_bands(const RowResidual<T>& res, std::span<T> x, CorrectionRef<T> correction) {
  const std::size_t n = res.r.size();
  // Rows within this many binary orders of a band's largest keep the
  // digits of a precision above the bottom of the range.
  constexpr int width = -residual_bottom<T>();
  Vec<bool> left(n);
  for (std::size_t i = 0; i < n; ++i) left[i] = res.r[i] != zero<T>();
  Vec<T> v(n);
  std::size_t solves = 0;
  for (;;) {
    int top = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < n; ++i)
      if (left[i]) top = std::max(top, res.exp[i]);
    if (top == std::numeric_limits<int>::min()) return solves;
    for (std::size_t i = 0; i < n; ++i) {
      const bool in = left[i] && res.exp[i] >= top - width;
      v[i] = in ? times_pow2(res.r[i], res.exp[i] - top) : zero<T>();
      if (in) left[i] = false;
    }
    Result<Vec<T>> d = correction(std::span<const T>(v));
    if (!d) return fail(std::move(d.error()));
    ++solves;
    const std::size_t len = std::min(d->size(), x.size());
    for (std::size_t i = 0; i < len; ++i) x[i] = x[i] + times_pow2((*d)[i], top);
  }
}
}  // namespace

namespace detail {

template <Scalar T>
Result<RefineReport> refine_in_place(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                     const RefineSettings& settings, CorrectionRef<T> correction) {
  const bool sparse = settings.sparse;
  const bool componentwise = settings.componentwise && !sparse;
  const bool normwise = !componentwise && !sparse;

  // The row scales of A: the sparse measure's, and the normwise measure's
  // matrix norm (the largest row sum).
  RowScales own;
  const RowScales* scales = settings.scales;
  if (scales == nullptr && (!componentwise || settings.measure_first)) {
    own = row_scales(op);
    scales = &own;
  }
  const double anorm = normwise ? scales->sums_max : 0.0;
  // The rows whose residual is summed sharply: the scales' (made once here
  // where there are none).
  SharpRows own_sharp;
  if (scales == nullptr) own_sharp = sharp_rows(op);
  const SharpRows& sharp = scales != nullptr ? scales->sharp : own_sharp;
  const double bnorm = max_modulus(b);
  Vec<double> w;
  const auto sparse_measure = [&](std::span<const T> xs, const Residual<T>& res) {
    w.resize(res.r.size());
    sparse_weights<T>(b, res.abs_ax, *scales, xs, res.shift, w);
    return sparse_backward_error<T>(res.r, w);
  };

  // The residual of each iterate, scaled where it would leave the range
  // (then the correction solved from it is scaled back).
  Residual<T> res;
  // The best iterate so far (at first x as given): x itself while x has not
  // moved from it, else a copy made just before x moves, so that a solve
  // that takes no step copies nothing.
  Vec<T> best_x;
  bool best_is_x = true;
  double best = std::numeric_limits<double>::infinity();
  double previous = std::numeric_limits<double>::infinity();
  double first = std::numeric_limits<double>::quiet_NaN();
  double first_normwise = std::numeric_limits<double>::quiet_NaN();
  std::size_t k = 0;       // corrections applied
  std::size_t solves = 0;  // their solves (a correction by bands takes one a band)

  for (;;) {
    // The componentwise error reads |A| |x| as well, made in the same pass
    // (unread when x is not finite).
    const std::span<const T> xs(x.data(), x.size());
    const bool with_abs = !normwise || (k == 0 && settings.measure_first);
    detail::form_residual(op, b, xs, bnorm, with_abs, anorm, res, &sharp);
    const int shift = res.shift;

    const bool finite = all_finite(xs);
    double berr = std::numeric_limits<double>::infinity();
    // Rows far apart in scale are measured row by row, and the checks'
    // refinement corrects them band by band.
    std::optional<RowResidual<T>> rows;
    std::optional<Measures> by_rows;
    if (finite && (sparse || (k == 0 && settings.measure_first)) && products_may_underflow<T>(*scales, xs)) {
      rows = residual_rows_of(op, b, xs);
      by_rows = measures_by_rows<T>(op, b, xs, *scales, &*rows);
    }
    if (finite) {
      if (sparse) {
        berr = by_rows ? by_rows->sparse : sparse_measure(xs, res);
      } else if (componentwise) {
        berr = componentwise_backward_error<T>(res.r, b, res.abs_ax, shift);
      } else {
        berr = normwise_ratio(max_modulus(std::span<const T>(res.r)), anorm, max_modulus(xs), bnorm, shift);
      }
    }
    if (k == 0 && settings.measure_first) {
      if (!finite) {
        first = first_normwise = std::numeric_limits<double>::infinity();
      } else if (by_rows) {
        first = by_rows->sparse;
        first_normwise = by_rows->normwise;
      } else {
        first = sparse ? berr : sparse_measure(xs, res);
        first_normwise =
            normwise_ratio(max_modulus(std::span<const T>(res.r)), scales->sums_max, max_modulus(xs), bnorm, shift);
      }
    }

    if (berr < best) {
      best = berr;
      best_is_x = true;
    }
    if (k == settings.max_steps || (finite && berr <= settings.target)) break;
    if (k > 0 && settings.stall > 0.0 && !(berr <= settings.stall * previous)) break;
    previous = berr;

    if (rows && sparse) {
      if (best_is_x) {
        best_x.assign(x.begin(), x.end());
        best_is_x = false;
      }
      Result<std::size_t> done = correct_by_bands<T>(*rows, x, correction);
      if (!done) return fail(std::move(done.error()));
      solves += *done;
      ++k;
      continue;
    }
    // The correction solved from r brought into the comfortable range.
    const int comfort = comfort_shift(std::span<const T>(res.r));
    if (comfort != 0)
      for (T& v : res.r) v = times_pow2(v, comfort);
    Result<Vec<T>> d = correction(std::span<const T>(res.r));
    if (!d) return fail(std::move(d.error()));
    if (best_is_x) {
      best_x.assign(x.begin(), x.end());
      best_is_x = false;
    }
    const std::size_t len = std::min(d->size(), x.size());
    const int back = -(shift + comfort);
    if (back == 0)
      for (std::size_t i = 0; i < len; ++i) x[i] = x[i] + (*d)[i];
    else
      for (std::size_t i = 0; i < len; ++i) x[i] = x[i] + times_pow2((*d)[i], back);
    ++solves;
    ++k;
  }

  if (!best_is_x) std::copy(best_x.begin(), best_x.end(), x.begin());
  RefineReport report;
  report.steps = solves;
  report.backward_error = best;
  report.reached = best <= settings.target && all_finite(std::span<const T>(x.data(), x.size()));
  report.first_backward_error = first;
  report.first_normwise = first_normwise;
  return report;
}

// Where one column of refine_block stands.
struct BlockColumn {
  double best = std::numeric_limits<double>::infinity();
  double previous = std::numeric_limits<double>::infinity();
  double b_max = 0.0;
  std::size_t k = 0;  // corrections applied
  bool live = true, best_is_x = true;
};

template <Scalar T>
Result<Vec<RefineReport>> refine_block(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                       std::span<const std::size_t> columns, const RefineSettings& settings,
                                       BlockCorrectionRef<T> correction, Spend& spend) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = op.dim();
  const std::size_t m = columns.size();
  RowScales own;
  const RowScales* scales = &scales_or_own(op, settings.scales, own);
  Vec<BlockColumn> state(m);
  for (std::size_t s = 0; s < m; ++s) state[s].b_max = max_modulus(b.subspan(columns[s] * n, n));
  Vec<RefineReport> reports(m);
  // The best iterate of each column, copied just before its x first moves.
  Vec<T> best_x;
  Residual<T> res;
  Vec<T> block;               // the residuals of this step's columns, one after another
  Vec<std::size_t> in_block;  // their places in `columns`
  Vec<int> back;              // the power of two that brings each correction back
  numeric::krylov::detail::CancelPoll poll(spend.cancel);
  const auto restore = [&] {
    for (std::size_t s = 0; s < m; ++s)
      if (!state[s].best_is_x)
        std::copy_n(best_x.begin() + static_cast<std::ptrdiff_t>(s * n), n,
                    x.begin() + static_cast<std::ptrdiff_t>(columns[s] * n));
  };
  const auto keep_best = [&](std::size_t s, std::span<const T> xj) {
    if (!state[s].best_is_x) return;
    if (best_x.empty()) best_x.resize(m * n);
    std::copy(xj.begin(), xj.end(), best_x.begin() + static_cast<std::ptrdiff_t>(s * n));
    state[s].best_is_x = false;
  };
  auto one = [&](std::span<const T> r) { return correction(r, 1); };

  for (;;) {
    block.clear();
    in_block.clear();
    back.clear();
    bool any = false;
    for (std::size_t s = 0; s < m; ++s) {
      BlockColumn& c = state[s];
      if (!c.live) continue;
      const std::span<const T> bj = b.subspan(columns[s] * n, n);
      const std::span<T> xj = x.subspan(columns[s] * n, n);
      const std::span<const T> xs(xj);
      detail::form_residual(op, bj, xs, c.b_max, true, 0.0, res, &scales->sharp);
      const IterateFacts facts = iterate_facts<T>(xs, scales->col_exp);
      const bool finite = facts.finite;
      double berr = inf;
      // Rows far apart in scale are measured row by row and corrected band
      // by band, on their own.
      std::optional<RowResidual<T>> rows;
      if (finite && products_may_underflow_at<T>(*scales, facts.low)) {
        rows = residual_rows_of(op, bj, xs);
        berr = measures_by_rows<T>(op, bj, xs, *scales, &*rows).sparse;
      } else if (finite) {
        berr = sparse_error<T>(std::span<const T>(res.r), bj, res.abs_ax, *scales, facts, res.shift);
      }
      if (berr < c.best) {
        c.best = berr;
        c.best_is_x = true;
      }
      const bool stalled = c.k > 0 && settings.stall > 0.0 && !(berr <= settings.stall * c.previous);
      if (c.k == settings.max_steps || (finite && berr <= settings.target) || stalled || spend.exhausted()) {
        c.live = false;
        continue;
      }
      c.previous = berr;
      keep_best(s, xs);
      if (rows) {
        if (poll.stop()) {
          restore();
          return fail(TovikError::iteration_interrupted());
        }
        Result<std::size_t> done = correct_by_bands<T>(*rows, xj, CorrectionRef<T>(one));
        if (!done) {
          restore();
          return fail(std::move(done.error()));
        }
        spend.refinement += *done;
        reports[s].steps += *done;
        ++c.k;
        any = true;
        continue;
      }
      // The correction solved from r brought into the comfortable range.
      const int comfort = comfort_shift(std::span<const T>(res.r));
      if (comfort != 0)
        for (T& v : res.r) v = times_pow2(v, comfort);
      block.insert(block.end(), res.r.begin(), res.r.end());
      in_block.push_back(s);
      back.push_back(-(res.shift + comfort));
    }
    if (in_block.empty()) {
      if (any) continue;
      break;
    }
    // A block wider than the budget left corrects the columns it reaches.
    if (in_block.size() > spend.left()) {
      for (std::size_t t = spend.left(); t < in_block.size(); ++t) state[in_block[t]].live = false;
      in_block.resize(spend.left());
      block.resize(in_block.size() * n);
      if (in_block.empty()) break;
    }
    if (poll.stop()) {
      restore();
      return fail(TovikError::iteration_interrupted());
    }
    Result<Vec<T>> d = correction(std::span<const T>(block), in_block.size());
    if (!d) {
      restore();
      return fail(std::move(d.error()));
    }
    if (d->size() != block.size()) internal_failure("refine_block: a correction of another length than the residuals");
    spend.refinement += in_block.size();
    for (std::size_t t = 0; t < in_block.size(); ++t) {
      const std::size_t s = in_block[t];
      T* xj = x.data() + columns[s] * n;
      const T* dj = d->data() + t * n;
      if (back[t] == 0)
        for (std::size_t i = 0; i < n; ++i) xj[i] = xj[i] + dj[i];
      else
        for (std::size_t i = 0; i < n; ++i) xj[i] = xj[i] + times_pow2(dj[i], back[t]);
      ++reports[s].steps;
      ++state[s].k;
    }
  }
  restore();
  for (std::size_t s = 0; s < m; ++s) {
    reports[s].backward_error = state[s].best;
    reports[s].reached =
        state[s].best <= settings.target && all_finite(std::span<const T>(x.subspan(columns[s] * n, n)));
  }
  return reports;
}

}  // namespace detail

#define TOVIK_INSTANTIATE(T)                                                                                           \
  template Result<RefineReport> detail::refine_in_place<T>(const RefineOperator<T>&, std::span<const T>, std::span<T>, \
                                                           const RefineSettings&, CorrectionRef<T>);                   \
  template Result<Vec<RefineReport>> detail::refine_block<T>(const RefineOperator<T>&, std::span<const T>,             \
                                                             std::span<T>, std::span<const std::size_t>,               \
                                                             const RefineSettings&, BlockCorrectionRef<T>, Spend&);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::refine
