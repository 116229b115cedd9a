#pragma once
// Iterative refinement of a computed solution of A x = b: measure each
// iterate's backward error against the matrix, keep the best iterate, and
// add corrections solved with an existing factorization.
//
//   GeneralRefineOperator<T> op(a);                  // or as_refine_operator(a)
//   auto report = refine_in_place(op, b, x, settings,
//                                 [&](std::span<const T> r) { return handle.solve_raw(r, 1, false); });

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/settings.hpp"
#include "numeric/refine/measure.hpp"
#include "numeric/refine/operator.hpp"
#include "scalar.hpp"

namespace tovik::numeric::refine {

struct RefineSettings {
  std::size_t max_steps = 0;   // most corrections applied
  double target = 0.0;         // stop once the backward error is at or below it
  bool componentwise = false;  // componentwise instead of normwise backward error
  // Above 0: stop early once a correction leaves the backward error above
  // stall times the one before it (a slow or diverging refinement that
  // another method should take over). 0 never stops early.
  double stall = 0.0;
  // Also measure the sparse and the normwise backward error of the first
  // iterate, whatever the measure of the refinement
  // (RefineReport::first_backward_error and first_normwise).
  bool measure_first = false;
  // The sparse backward error instead of either (see sparse_weights): the
  // measure of the checks, which refinement in working precision can reach.
  bool sparse = false;
  // The row scales of A (row_scales) when the caller has them; else made here.
  const RowScales* scales = nullptr;
};

struct RefineReport {
  std::size_t steps = 0;  // corrections applied
  // The smallest backward error measured (that of the returned iterate);
  // +infinity when nothing measured below it.
  double backward_error = std::numeric_limits<double>::infinity();
  bool reached = false;  // backward_error <= target and the returned iterate finite
  // The sparse and the normwise backward error of the first iterate
  // (+infinity when it is not finite), when measure_first asked for them;
  // NaN otherwise.
  double first_backward_error = std::numeric_limits<double>::quiet_NaN();
  double first_normwise = std::numeric_limits<double>::quiet_NaN();
};

// A borrowed correction solve: residual in, correction (or an error) out.
// Keeps refine_in_place compiled once per scalar type whatever the solve.
template <Scalar T>
class CorrectionRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CorrectionRef>)
  CorrectionRef(F& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::span<const T> r) -> Result<Vec<T>> { return (*static_cast<F*>(o))(r); }) {}
  Result<Vec<T>> operator()(std::span<const T> r) const { return call_(obj_, r); }

 private:
  void* obj_;
  Result<Vec<T>> (*call_)(void*, std::span<const T>);
};

// What the refinement of one checked call may spend, shared by all its
// columns (refinement and the GMRES continuation alike), and how it hears its
// caller stop. `budget` counts column solves (a block correction of k
// columns counts k); the figures spent are reported in a refusal.
struct Spend {
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  std::size_t refinement = 0;  // column solves of plain corrections
  std::size_t gmres = 0;       // column solves of the GMRES continuation
  numeric::krylov::Cancel cancel;
  std::size_t used() const { return refinement + gmres; }
  std::size_t left() const { return budget > used() ? budget - used() : 0; }
  bool exhausted() const { return used() >= budget; }
};

// A borrowed correction solve of k residual columns at once (k n values in,
// k corrections out, column j at j n). Keeps refine_block compiled once per
// scalar type whatever the solve.
template <Scalar T>
class BlockCorrectionRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, BlockCorrectionRef>)
  BlockCorrectionRef(F& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::span<const T> r, std::size_t k) -> Result<Vec<T>> {
          return (*static_cast<F*>(o))(r, k);
        }) {}
  Result<Vec<T>> operator()(std::span<const T> r, std::size_t k) const { return call_(obj_, r, k); }

 private:
  void* obj_;
  Result<Vec<T>> (*call_)(void*, std::span<const T>, std::size_t);
};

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

namespace detail {
template <Scalar T>
Result<Vec<RefineReport>> refine_block(const RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                       std::span<const std::size_t> columns, const RefineSettings& settings,
                                       BlockCorrectionRef<T> correction, Spend& spend);
}  // namespace detail

// Refines the columns `columns` of x (solved from b; column j at j n, n =
// op.dim()) together, by the sparse measure (settings.sparse is implied):
// each step measures every column still refining and corrects those that
// go on with one solve of them all, correction(r, k) for k columns. A
// column stops at its target, after max_steps corrections, or once a
// correction leaves its backward error above stall times the one before;
// the call stops when spend's budget is spent, each step counting its
// columns there (spend.refinement). A column whose rows lie further apart
// in scale than one residual holds is corrected band by band on its own.
// Leaves in each column its best iterate and returns one report per entry
// of `columns`. spend.cancel is polled before each solve: Interrupted
// (the best iterates restored) when it asks. A correction's error ends the
// call likewise.
template <Scalar T, class Correction>
Result<Vec<RefineReport>> refine_block(const RefineOperator<T>& op, std::type_identity_t<std::span<const T>> b,
                                       std::type_identity_t<std::span<T>> x, std::span<const std::size_t> columns,
                                       const RefineSettings& settings, Correction&& correction, Spend& spend) {
  return detail::refine_block<T>(op, b, x, columns, settings, BlockCorrectionRef<T>(correction), spend);
}

#define TOVIK_REFINE_EXTERN(T)                                                                                         \
  extern template Result<RefineReport> detail::refine_in_place<T>(                                                     \
      const RefineOperator<T>&, std::span<const T>, std::span<T>, const RefineSettings&, CorrectionRef<T>);            \
  extern template Result<Vec<RefineReport>> detail::refine_block<T>(                                                   \
      const RefineOperator<T>&, std::span<const T>, std::span<T>, std::span<const std::size_t>, const RefineSettings&, \
      BlockCorrectionRef<T>, Spend&);
TOVIK_FOR_EACH_SCALAR(TOVIK_REFINE_EXTERN)
#undef TOVIK_REFINE_EXTERN

}  // namespace tovik::numeric::refine

namespace tovik {
using numeric::refine::RefineOperator;
using numeric::refine::RefineReport;
using numeric::refine::RefineSettings;
}  // namespace tovik
