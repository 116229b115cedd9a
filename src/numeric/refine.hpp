#pragma once
// Iterative refinement of a computed solution of A x = b: measure each
// iterate's backward error against the matrix, keep the best iterate, and
// add corrections solved with an existing factorization.
//
//   GeneralRefineOperator<T> op(a);                  // or as_refine_operator(a)
//   auto report = refine_in_place(op, b, x, settings,
//                                 [&](std::span<const T> r) { return handle.solve_raw(r, 1, false); });

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::refine {

struct RefineSettings {
  std::size_t max_steps = 0;   // most corrections applied
  double target = 0.0;         // stop once the backward error is at or below it
  bool componentwise = false;  // componentwise instead of normwise backward error
  // Above 0: stop early once a correction leaves the backward error above
  // stall times the one before it (a slow or diverging refinement that
  // another method should take over). 0 never stops early.
  double stall = 0.0;
};

struct RefineReport {
  std::size_t steps = 0;  // corrections applied
  // The smallest backward error measured (that of the returned iterate);
  // +infinity when nothing measured below it.
  double backward_error = std::numeric_limits<double>::infinity();
  bool reached = false;  // backward_error <= target and the returned iterate finite
};

// What refinement needs of a matrix. Read-only, shareable across threads.
template <Scalar T>
class RefineOperator {
 public:
  virtual ~RefineOperator() = default;
  virtual std::size_t dim() const = 0;
  // y = A x; x and y hold dim() entries.
  virtual void apply(std::span<const T> x, std::span<T> y) const = 0;
  // y = |A| |x| in double, magnitudes as modulus() gives them.
  virtual void apply_abs(std::span<const T> x, std::span<double> y) const = 0;
  // Both products at once, each with the values apply and apply_abs give.
  virtual void apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
    apply(x, y);
    apply_abs(x, y_abs);
  }
};

// The unsymmetric matrix as a refinement operator. A view: the matrix must
// outlive it.
template <Scalar T>
class GeneralRefineOperator final : public RefineOperator<T> {
 public:
  explicit GeneralRefineOperator(const GeneralCsc<T>& a) : a_(&a) {}
  std::size_t dim() const override { return a_->n; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_abs(std::span<const T> x, std::span<double> y) const override;
  // One pass over the matrix for both.
  void apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const override;

 private:
  const GeneralCsc<T>* a_;
};

// The transpose of the unsymmetric matrix (never conjugated), for the
// refinement of transposed solves. A view: the matrix must outlive it.
template <Scalar T>
class TransposeRefineOperator final : public RefineOperator<T> {
 public:
  explicit TransposeRefineOperator(const GeneralCsc<T>& a) : a_(&a) {}
  std::size_t dim() const override { return a_->n; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_abs(std::span<const T> x, std::span<double> y) const override;
  // One pass over the matrix for both.
  void apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const override;

 private:
  const GeneralCsc<T>* a_;
};

// The lower-stored symmetric (complex symmetric) matrix: the mirrored entries
// are not conjugated. A view: the matrix must outlive it.
template <Scalar T>
class SymmetricRefineOperator final : public RefineOperator<T> {
 public:
  explicit SymmetricRefineOperator(const CscMatrix<T>& a) : a_(&a) {}
  std::size_t dim() const override { return a_->n; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_abs(std::span<const T> x, std::span<double> y) const override;

 private:
  const CscMatrix<T>* a_;
};

template <Scalar T>
GeneralRefineOperator<T> as_refine_operator(const GeneralCsc<T>& a) {
  return GeneralRefineOperator<T>(a);
}
template <Scalar T>
SymmetricRefineOperator<T> as_refine_operator(const CscMatrix<T>& a) {
  return SymmetricRefineOperator<T>(a);
}
// The operator of transposed solves: A^T, or A itself when symmetric.
template <Scalar T>
TransposeRefineOperator<T> as_transpose_refine_operator(const GeneralCsc<T>& a) {
  return TransposeRefineOperator<T>(a);
}
template <Scalar T>
SymmetricRefineOperator<T> as_transpose_refine_operator(const CscMatrix<T>& a) {
  return SymmetricRefineOperator<T>(a);
}

// A borrowed correction solve: residual in, correction (or an error) out.
// Keeps refine_in_place compiled once per scalar type whatever the solve.
template <Scalar T>
class CorrectionRef {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, CorrectionRef>) CorrectionRef(F& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::span<const T> r) -> Result<Vec<T>> { return (*static_cast<F*>(o))(r); }) {}
  Result<Vec<T>> operator()(std::span<const T> r) const { return call_(obj_, r); }

 private:
  void* obj_;
  Result<Vec<T>> (*call_)(void*, std::span<const T>);
};

// Finite means a finite magnitude: a complex entry whose modulus overflows
// does not count as finite.
template <Scalar T>
bool all_finite(std::span<const T> v) {
  return std::all_of(v.begin(), v.end(), [](const T& e) { return std::isfinite(modulus(e)); });
}

// The componentwise backward error max_i |r_i| / d_i, d_i = |b_i| + abs_ax_i
// (abs_ax = |A| |x|): rows whose d_i is not above 0 do not count and NaN
// ratios are ignored; 0 when no row counts.
template <Scalar T>
double componentwise_backward_error(std::span<const T> r, std::span<const T> b, std::span<const double> abs_ax) {
  double berr = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const double d = modulus(b[i]) + abs_ax[i];
    if (!(d > 0.0)) continue;
    const double q = modulus(r[i]) / d;
    if (q > berr) berr = q;
  }
  return berr;
}

namespace detail {
template <Scalar T>
Result<RefineReport> refine_in_place(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                     const RefineSettings& settings, CorrectionRef<T> correction);
}  // namespace detail

// Refines x (the first iterate, n = op.dim() entries, as b) in place and
// leaves in it the iterate with the smallest backward error. correction(r)
// is called at most max_steps times; its error ends refinement at once and
// is returned unchanged (x then holds the iterate being corrected). An
// iterate with a non-finite entry measures +infinity: it is never kept over
// a finite one.
template <Scalar T, class Correction>
Result<RefineReport> refine_in_place(const RefineOperator<T>& op, std::type_identity_t<std::span<const T>> b,
                                     std::type_identity_t<std::span<T>> x, const RefineSettings& settings,
                                     Correction&& correction) {
  return detail::refine_in_place<T>(op, b, x, settings, CorrectionRef<T>(correction));
}

#define TOVIK_REFINE_EXTERN(T)                                     \
  extern template class GeneralRefineOperator<T>;                  \
  extern template class TransposeRefineOperator<T>;                \
  extern template class SymmetricRefineOperator<T>;                \
  extern template Result<RefineReport> detail::refine_in_place<T>( \
      const RefineOperator<T>&, std::span<const T>, std::span<T>, const RefineSettings&, CorrectionRef<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_REFINE_EXTERN)
#undef TOVIK_REFINE_EXTERN

}  // namespace tovik::refine

namespace tovik {
using refine::RefineOperator;
using refine::RefineReport;
using refine::RefineSettings;
}  // namespace tovik
