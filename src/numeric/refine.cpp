#include "numeric/refine.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovik::refine {

namespace {

// Maxima start at 0 and skip NaN: a NaN never compares greater.
inline void raise_to(double& m, double v) {
  if (v > m) m = v;
}

template <Scalar T>
double max_modulus(std::span<const T> v) {
  double m = 0.0;
  for (const T& e : v) raise_to(m, modulus(e));
  return m;
}

inline void require(bool ok, const char* what) {
  if (!ok) internal_failure(what);
}

}  // namespace

template <Scalar T>
void GeneralRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  a_->matvec(x, y);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "GeneralRefineOperator::apply_abs: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c + 1 < a.col_ptr.size(); ++c) {
    const double xc = modulus(x[c]);
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) y[a.row_idx[p]] += modulus(a.values[p]) * xc;
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
  const auto& a = *a_;
  require(x.size() == a.n && y.size() == a.n && y_abs.size() >= a.n,
          "GeneralRefineOperator::apply_both: vectors of the wrong length");
  // The sums of matvec and apply_abs, in their order.
  std::fill_n(y.begin(), a.n, zero<T>());
  std::fill_n(y_abs.begin(), a.n, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  for (std::size_t c = 0; c < a.n; ++c) {
    const T xc = x[c];
    const double mc = modulus(xc);
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
      const std::size_t r = ri[p];
      yp[r] += v[p] * xc;
      ya[r] += modulus(v[p]) * mc;
    }
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    T acc = zero<T>();
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += a.values[p] * x[a.row_idx[p]];
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply_abs: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
      acc += modulus(a.values[p]) * modulus(x[a.row_idx[p]]);
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n && y_abs.size() >= a.n,
          "TransposeRefineOperator::apply_both: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    T acc = zero<T>();
    double acc_abs = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const T xr = x[a.row_idx[p]];
      acc += a.values[p] * xr;
      acc_abs += modulus(a.values[p]) * modulus(xr);
    }
    y[c] = acc;
    y_abs[c] = acc_abs;
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  a_->symv(x, y);
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  if (a.n == 0) return;
  require(x.size() >= a.n && y.size() >= a.n, "SymmetricRefineOperator::apply_abs: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c) {
    const double xc = modulus(x[c]);
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double arc = modulus(a.values[p]);
      y[r] += xc * arc;
      if (r != c) y[c] += arc * modulus(x[r]);
    }
  }
}

namespace detail {

template <Scalar T>
Result<RefineReport> refine_in_place(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                     const RefineSettings& settings, CorrectionRef<T> correction) {
  const std::size_t n = op.dim();
  const bool componentwise = settings.componentwise;

  double anorm = 0.0;
  if (!componentwise) {
    Vec<T> ones(n, one<T>());
    Vec<double> row_sums(n);
    op.apply_abs(ones, row_sums);
    anorm = max_modulus(std::span<const double>(row_sums));
  }
  const double bnorm = componentwise ? 0.0 : max_modulus(b);

  Vec<T> ax(n);
  // The best iterate so far (at first x as given): x itself while x has not
  // moved from it, else a copy made just before x moves, so that a solve
  // that takes no step copies nothing.
  Vec<T> best_x;
  bool best_is_x = true;
  Vec<double> abs_ax(componentwise ? n : 0);
  const std::size_t m = std::min(n, b.size());
  double best = std::numeric_limits<double>::infinity();
  double previous = std::numeric_limits<double>::infinity();
  std::size_t k = 0;

  for (;;) {
    // The componentwise error reads |A| |x| as well, made in the same pass
    // (unread when x is not finite).
    if (componentwise)
      op.apply_both(std::span<const T>(x.data(), x.size()), ax, abs_ax);
    else
      op.apply(std::span<const T>(x.data(), x.size()), ax);
    Vec<T> r(m);
    for (std::size_t i = 0; i < m; ++i) r[i] = b[i] - ax[i];

    const bool finite = all_finite(std::span<const T>(x.data(), x.size()));
    double berr = std::numeric_limits<double>::infinity();
    if (finite) {
      if (componentwise) {
        berr = componentwise_backward_error<T>(r, b, abs_ax);
      } else {
        const double t = max_modulus(std::span<const T>(x.data(), x.size())) * anorm + bnorm;
        berr = t > 0.0 ? max_modulus(std::span<const T>(r)) / t : 0.0;
      }
    }

    if (berr < best) {
      best = berr;
      best_is_x = true;
    }
    if (k == settings.max_steps || (finite && berr <= settings.target)) break;
    if (k > 0 && settings.stall > 0.0 && !(berr <= settings.stall * previous)) break;
    previous = berr;

    Result<Vec<T>> d = correction(r);
    if (!d) return fail(std::move(d.error()));
    if (best_is_x) {
      best_x.assign(x.begin(), x.end());
      best_is_x = false;
    }
    const std::size_t len = std::min(d->size(), x.size());
    for (std::size_t i = 0; i < len; ++i) x[i] = x[i] + (*d)[i];
    ++k;
  }

  if (!best_is_x) std::copy(best_x.begin(), best_x.end(), x.begin());
  RefineReport report;
  report.steps = k;
  report.backward_error = best;
  report.reached = best <= settings.target && all_finite(std::span<const T>(x.data(), x.size()));
  return report;
}

}  // namespace detail

#define TOVIK_INSTANTIATE(T)                                                                                           \
  template class GeneralRefineOperator<T>;                                                                             \
  template class TransposeRefineOperator<T>;                                                                           \
  template class SymmetricRefineOperator<T>;                                                                           \
  template Result<RefineReport> detail::refine_in_place<T>(const RefineOperator<T>&, std::span<const T>, std::span<T>, \
                                                           const RefineSettings&, CorrectionRef<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::refine
