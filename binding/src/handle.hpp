#pragma once
// The frame of the factor handle classes (Klu now; Lu, Ldlt and Auto plug in
// the same way): a handle value is an arm, one `Pair` of a library solver and
// the kept matrix per value/factor dtype combination, held in a variant whose
// index is the arm tag. The Python object guards its value with a hold count:
// shared holds (solves, reports) combine, an exclusive hold (refactor)
// excludes every other, and a conflict fails at once instead of waiting.
//
// A family (see klu_handle.hpp) gives the class name, docstring, repr, its
// variant of pairs and its own methods and properties; the solves, reports
// and counts every handle shares are written here once over the arms, and
// reach each solver through its own Factorization face (solve, solve_many,
// solve_transpose, solve_refined, diagnostics) and the `Direct` counts.

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common.hpp"
#include "convert_detail.hpp"
#include "frame.hpp"
#include "krylov.hpp"
#include "logging.hpp"
#include "numeric/direct.hpp"
#include "numeric/refine/refine.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"
#include "text.hpp"

namespace tovik::binding {

// One arm of a handle: the library solver, then the kept matrix in the value
// dtype (the very matrix factored; for a mixed-precision arm the
// double-precision one), which serves residuals and refinement.
template <class T, class Solver, class Matrix = GeneralCsc<T>>
struct Pair {
  using value_type = T;
  using solver_type = Solver;
  Solver solver;
  Matrix matrix;
};

// The `Matrix` of a pair whose solver keeps the matrix it factors (its
// `matrix()`): the pair then holds no second copy.
struct InSolver {};

// The kept matrix of an arm: the pair's own, or its solver's.
template <class P>
const auto& kept_matrix(const P& pair) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(pair.matrix)>, InSolver>)
    return pair.solver.matrix();
  else
    return pair.matrix;
}

// What the handle reports need of a solver beyond its Factorization face; one
// specialisation per solver type (KluSolver in klu_handle.cpp).
template <class Solver>
struct Direct;

// Bytes of a kept matrix (capacities; 8 per index).
template <class M>
std::size_t kept_bytes(const M& m) {
  using T = std::remove_cvref_t<decltype(m.values[0])>;
  return 8 * (m.col_ptr.capacity() + m.row_idx.capacity()) + sizeof(T) * m.values.capacity();
}
// The solver's own count holds its matrix.
inline std::size_t kept_bytes(const InSolver&) { return 0; }

// The hold count of a handle whose one solve, the only hold, took it alone
// to change its backend (an automatic handle falling back): other calls
// wait for it instead of being refused.
inline constexpr std::ptrdiff_t kFallingBack = -2;

// The handle as reads see it while a solve changes its backend: its
// properties (ints and texts), repr and diagnostics from just before. Plain
// C++ values, so that it may be dropped on any path, a thread's forced unwind
// at exit included.
struct FallBackView {
  std::vector<std::pair<std::string, std::variant<std::uint64_t, std::string>>> props;
  std::optional<std::string> repr;
  std::optional<Diagnostics> diagnostics;
};

// The Python object of a handle.
template <class Value>
struct HandleObject {
  PyObject_HEAD std::ptrdiff_t holds;  // > 0 shared holds, -1 exclusive, kFallingBack
  Value* value;
  unsigned long falling_back;  // the thread of the solve that holds kFallingBack
  const FallBackView* view;    // while kFallingBack: what reads see
};

// A hold on a handle for one call. Taken and dropped with the interpreter lock
// held; dropping touches no Python object.
class Hold {
 public:
  static PyResult<Hold> shared(std::ptrdiff_t& holds) {
    if (holds < 0) return raise(PyErr::runtime_error("Already mutably borrowed"));
    ++holds;
    return Hold(&holds, false);
  }
  static PyResult<Hold> exclusive(std::ptrdiff_t& holds) {
    if (holds != 0) return raise(PyErr::runtime_error("Already borrowed"));
    holds = -1;
    return Hold(&holds, true);
  }
  Hold(Hold&& o) noexcept : holds_(std::exchange(o.holds_, nullptr)), exclusive_(o.exclusive_) {}
  Hold& operator=(Hold&&) = delete;
  ~Hold() {
    if (holds_ == nullptr) return;
    if (exclusive_)
      *holds_ = 0;
    else
      --*holds_;
  }

 private:
  Hold(std::ptrdiff_t* h, bool e) : holds_(h), exclusive_(e) {}
  std::ptrdiff_t* holds_;
  bool exclusive_;
};

// The class objects of the families, created at registration.
template <class Family>
PyTypeObject*& handle_type_slot() {
  static PyTypeObject* slot = nullptr;
  return slot;
}

template <class Family>
HandleObject<typename Family::Value>* as_handle(PyObject* self) {
  return reinterpret_cast<HandleObject<typename Family::Value>*>(self);
}

// Whether the calling thread may wait for a solve that changes the
// handle's backend: not that solve's own thread, and no thread inside the
// log sink (a worker of that solve, or of any work it may be waiting on,
// logging through it).
template <class Value>
bool may_wait_for_fall_back(const HandleObject<Value>* h) {
  return !logging::in_sink() && h->falling_back != PyThread_get_thread_ident();
}

// A shared hold waits while another thread's solve holds the handle to
// change its backend (the lock released meanwhile): the caller then sees
// the handle as that solve leaves it. Fails when a signal handler raises
// while it waits, and at once for a call that must not wait (see
// may_wait_for_fall_back), whose reads see the handle from before instead
// (FallBackView).
template <class Value>
PyResult<void> wait_for_fall_back(HandleObject<Value>* h) {
  if (h->holds != kFallingBack) return {};
  if (!may_wait_for_fall_back(h))
    return raise(PyErr::runtime_error(
        "the handle is busy: a solve is changing its backend, and this call, made from the log sink inside that "
        "work, cannot wait for it; its properties, repr and diagnostics() read the handle from before"));
  while (h->holds == kFallingBack) {
    without_gil([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    if (checked_signals() != 0) return raise_fetched();
  }
  return {};
}

// Runs f(value) under a shared (or exclusive) hold of the handle `self`.
template <class Family, bool Exclusive = false, class F>
PyResult<nb::object> with_handle(PyObject* self, F&& f) {
  auto* h = as_handle<Family>(self);
  if constexpr (!Exclusive)
    if (auto w = wait_for_fall_back(h); !w) return raise(std::move(w.error()));
  auto hold = Exclusive ? Hold::exclusive(h->holds) : Hold::shared(h->holds);
  if (!hold) return raise(std::move(hold.error()));
  return f(*h->value);
}

namespace handle_detail {
template <class P>
void probe_new_factor(const P& pair);
}  // namespace handle_detail

// The stability probe of a handle's new factor (probe_new_factor), made with
// the lock released.
template <class Value>
PyResult<void> probe_new_value(const Value& value) {
  auto done = unlocked([&] {
    std::visit([](const auto& pair) { handle_detail::probe_new_factor(pair); }, value.arm);
    return true;
  });
  if (!done) return raise(std::move(done.error()));
  return {};
}

// Moves a handle value into a new Python object of its class.
template <class Family>
PyResult<nb::object> wrap_handle(typename Family::Value&& value) {
  PyTypeObject* type = handle_type_slot<Family>();
  if (type == nullptr) internal_failure("handle class used before registration");
  if (auto probed = probe_new_value(value); !probed) return raise(std::move(probed.error()));
  auto* owned = new typename Family::Value(std::move(value));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    delete owned;
    return raise_fetched();
  }
  auto* h = as_handle<Family>(self);
  h->holds = 0;
  h->value = owned;
  h->falling_back = 0;
  h->view = nullptr;
  return nb::steal(self);
}

// The values of a refactor on the kept matrix's pattern: `data` is a value
// array of T in pattern order, or a SciPy matrix whose pattern must be the
// kept one. The array is imported once and its length checked before the
// caller copies it. Nothing of the handle changes here.
template <class T>
PyResult<detail::Array1<T>> refactor_values(const GeneralCsc<T>& a, PyObject* data) {
  nb::object values = nb::borrow(data);
  // A NumPy array is no SciPy matrix: the look-up (an AttributeError made and
  // dropped) is spared on the common path.
  if (!detail::exact_ndarray(data) && PyObject_HasAttrString(data, "indptr")) {
    // Only a SciPy matrix needs the pattern to compare with.
    Pattern pattern{a.n, a.col_ptr, a.row_idx};
    auto v = pattern.values_of(values.ptr(), false);
    if (!v) return raise(std::move(v.error()));
    values = std::move(*v);
  }
  auto view = detail::dense1<T>(values.ptr(), "data");
  if (!view) return raise(std::move(view.error()));
  if (view->shape(0) != a.values.size())
    return raise(PyErr::value_error(
        fmt::format("data length {} does not match the factored pattern nnz {}", view->shape(0), a.values.size())));
  return std::move(*view);
}

// A refined solve that stopped above its target: a RuntimeWarning naming
// the backward error reached. False when the warning was turned into an
// exception (its Python error is then set).
inline bool warn_refine_missed(const numeric::refine::RefineReport& report, double target) {
  const std::string m =
      fmt::format("solve: refinement stopped at a backward error of {} after {} steps, above the target {}",
                  text::real_repr(report.backward_error), report.steps, text::real_repr(target));
  return PyErr_WarnEx(PyExc_RuntimeWarning, m.c_str(), 1) == 0;
}

// The most refinement corrections a solve may ask for: refinement settles
// within a few, and a count beyond any use would only run (without a way to
// stop it) for a long time.
inline constexpr std::size_t kMostRefineSteps = 1000;

// The OverflowError of a `refine` that no machine word holds (a negative or
// huge integer), naming the range.
inline PyErr refine_overflow(PyObject* value) {
  std::string shown = "?";
  if (PyObject* s = PyObject_Str(value)) {
    if (const char* c = PyUnicode_AsUTF8(s)) shown = c;
    Py_DECREF(s);
  }
  PyErr_Clear();
  return PyErr::with(PyExc_OverflowError,
                     fmt::format("refine must be an integer from 0 to {}, got {}", kMostRefineSteps, shown));
}

// "refine must be at most {}, got {}" above kMostRefineSteps; "measure must
// be 'normwise' or 'componentwise', got '{}'".
PyResult<numeric::refine::RefineSettings> refine_policy(std::size_t refine, std::optional<double> target,
                                                        std::string_view measure);

// ---------------------------------------------------------------------------
// Methods and properties every handle has

namespace handle_detail {

// "Family.method()" for argument errors; one text per family and method.
#define TOVIK_HANDLE_DISPLAY(method)                                              \
  ([] {                                                                           \
    static const std::string text = fmt::format("{}.{}()", Family::name, method); \
    return text.c_str();                                                          \
  }())

template <class P>
using ValueOf = typename std::remove_cvref_t<P>::value_type;

// Whether the pair's factor asks for checked solves by its pivoting's own
// figures (static pivoting perturbed a pivot, or multipliers or entries of
// the factor grew past their limits in the factor's units), or whatever its
// figure says (always_checked); solvers without the notion never do. Its
// stability figure decides first (judge_factor): these figures check the
// solves of a direction only where that leaves the question open.
template <class P>
bool checked(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::checked(pair.solver); })
    return Direct<S>::checked(pair.solver);
  else
    return false;
}

// Whether every solve of the pair's factor is checked whatever its figure
// says: a backend an automatic handle fell back to after a solve of another
// missed.
template <class P>
bool always_checked(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::always_checked(pair.solver); })
    return Direct<S>::always_checked(pair.solver);
  else
    return false;
}

// The nonzero entries a drop tolerance removed from the pair's factor (0
// for solvers that take none).
template <class P>
std::size_t dropped_of(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::n_dropped(pair.solver); })
    return Direct<S>::n_dropped(pair.solver);
  else
    return 0;
}

// What the pair's factorization says beside the figure (see
// numeric/refine/stability.hpp): whether it lifted pivots to a floor (static
// pivoting or force_accept: a factor of a nearby matrix, not of A), whether
// a drop tolerance removed entries (the same), whether
// its growth figures ask for checks (checked), and whether a pivot lies
// below the floor against the matrix's largest entry (KLU's threshold
// pivoting; solvers without the notion never say so).
template <class P>
numeric::refine::stability::Standing standing(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  numeric::refine::stability::Standing s;
  s.lifted = Direct<S>::n_perturbed(pair.solver) > 0;
  s.dropped = dropped_of(pair) > 0;
  // A factor whose solves are all checked for another reason (an automatic
  // handle's fall-back) stands by its own growth figures, as it would alone.
  if constexpr (requires { Direct<S>::grown(pair.solver); })
    s.grown = Direct<S>::grown(pair.solver);
  else
    s.grown = checked(pair);
  if constexpr (requires { Direct<S>::pivot_below_floor(pair.solver); })
    s.tiny = Direct<S>::pivot_below_floor(pair.solver);
  return s;
}

// The state of the factor doing the solves (a mixed-precision arm's is its
// single-precision factor's): its first-solve verdicts.
template <class S>
const numeric::direct::HandleState& state_of(const S& solver) {
  if constexpr (requires { solver.low(); })
    return solver.low();
  else
    return solver;
}

// f(op) with the kept matrix as a refinement operator: the matrix, or its
// transpose for transposed solves.
template <class P, class F>
decltype(auto) with_operator(const P& pair, bool transpose, F&& f) {
  const auto& a = kept_matrix(pair);
  return transpose ? f(numeric::refine::as_transpose_refine_operator(a)) : f(numeric::refine::as_refine_operator(a));
}

// f(op) with the matrix the factor was made from as the operator: the kept
// matrix (see with_operator), or the symmetric one an automatic handle's
// LDL^T backend factored. The first-solve check measures against it.
template <class P, class F>
decltype(auto) with_factored_operator(const P& pair, bool transpose, F&& f) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::factored_lower(pair.solver); }) {
    if (const auto* lower = Direct<S>::factored_lower(pair.solver))
      return f(numeric::refine::as_refine_operator(*lower));
  }
  return with_operator(pair, transpose, f);
}

// Whether the factor was made from another matrix than the kept one (see
// with_factored_operator).
template <class P>
bool factored_elsewhere(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::factored_lower(pair.solver); })
    return Direct<S>::factored_lower(pair.solver) != nullptr;
  else
    return false;
}

// What a refused checked solve of the pair says of its factor.
template <class P>
numeric::direct::Refusal refusal_of(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::refusal(pair.solver); })
    return Direct<S>::refusal(pair.solver);
  else
    return {};
}

// The correction solve of checked refinement: one uncounted solve of the k
// residual columns together (the call counts once, its steps apart); a
// correction that overflowed is solved again scaled (as far as it takes:
// refinement measures what the correction gives), and kept as it is when
// that fails too (refinement never keeps a non-finite iterate).
template <class P, class T = ValueOf<P>>
auto correction_of(const P& pair, bool transpose) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  return [&pair, transpose](std::span<const T> r, std::size_t k) -> Result<Vec<T>> {
    auto raw = [&](std::span<const T> cols, std::size_t c) {
      return Direct<S>::raw_solve(pair.solver, cols, c, transpose);
    };
    Result<Vec<T>> d = raw(r, k);
    if (d && !numeric::direct::parts_finite(std::span<const T>(*d))) {
      Vec<T> again(d->begin(), d->end());
      if (numeric::direct::mend_nonfinite<T>(r, std::span<T>(again), k, raw, false)) return again;
    }
    return d;
  };
}

// Whether a pass over `stored` entries of the pair's matrix is worth the
// pair's threads: several of them, and as many entries as make the measure
// spread (numeric::refine::kMeasureParallelWork).
template <class P>
bool worth_threads(const P& pair, std::size_t stored) {
  return stored >= numeric::refine::kMeasureParallelWork &&
         numeric::settings::resolve(state_of(pair.solver).threads(), [](std::size_t c) { return c; }) >= 2;
}

// The row scales of the operator `op` of a pair's solves in one direction
// (`factored`: the matrix the factor was made from, see
// with_factored_operator), made once per factorization.
template <class P, class Op>
std::shared_ptr<const numeric::refine::RowScales> scales_of(const P& pair, bool transpose, bool factored,
                                                            const Op& op) {
  const std::size_t slot = (transpose ? 1 : 0) + (factored && factored_elsewhere(pair) ? 2 : 0);
  // The rows' first columns where a single column's measure spreads over
  // the threads.
  const bool spread = worth_threads(pair, op.stored());
  return state_of(pair.solver).row_scales(slot, [&] { return numeric::refine::row_scales(op, spread); });
}

// The cancel of the solve call running on this thread (solve_call sets it
// for the call's length): its handle's interrupt flags and, on the main
// thread, the pending signals. Checked refinement polls it.
inline numeric::krylov::Cancel& call_cancel() {
  thread_local numeric::krylov::Cancel cancel;
  return cancel;
}

// The budget shared by the checked solves of the call running on this
// thread when it may try several factors (solve_call of a family that
// recovers); null otherwise.
inline numeric::direct::CallBudget*& call_budget() {
  thread_local numeric::direct::CallBudget* budget = nullptr;
  return budget;
}

// What a checked call of the pair runs with beside its figures: the call's
// cancel and shared budget, the factor's cost in solves (the flops of its
// factorization over the two per stored entry of a solve), which its budget
// grows with, what the factor changed of A (lifted pivots and dropped
// entries, which GMRES may need a step each to mend), and whether it is a
// single-precision factor of double data (held to its own bound).
template <class P>
numeric::direct::CheckCall check_call(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  numeric::direct::CheckCall call;
  call.cancel = call_cancel();
  call.shared = call_budget();
  call.factor_solves =
      pair.solver.factor_flops() / (2 * std::max<std::uint64_t>(Direct<S>::factor_nnz(pair.solver), 1));
  call.lifted = Direct<S>::n_perturbed(pair.solver) + dropped_of(pair);
  call.single = !std::is_same_v<RealOf<typename Direct<S>::factor_type>, RealOf<ValueOf<P>>>;
  return call;
}

// The checked solve of a pair: solution, refinement against the kept matrix
// (its transpose for transposed solves), counted in the solver's totals.
// `factored`: against the matrix the factor was made from instead, as the
// solves a missed first solve checks (see with_factored_operator).
template <class P, class T = ValueOf<P>>
Result<Vec<T>> checked_solve(const P& pair, std::span<const T> b, std::size_t nrhs, bool many, bool transpose,
                             std::size_t min_steps, bool factored = false) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  auto correction = correction_of(pair, transpose);
  auto run = [&](const auto& op) {
    const auto scales = scales_of(pair, transpose, factored, op);
    return numeric::direct::solve_checked<T>(pair.solver, op, b, nrhs, many, transpose, min_steps,
                                             Direct<S>::counter(pair.solver), correction, scales.get(),
                                             refusal_of(pair), check_call(pair));
  };
  auto r = factored ? with_factored_operator(pair, transpose, run) : with_operator(pair, transpose, run);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->first);
}

// The three solve methods.
enum class SolveKind { one, many, transpose };

// The sparse and the normwise backward error of each column of x (solved
// from b, k columns) against the matrix the factor was made from, or of the
// columns j with only[j] when given; NaN for a column whose right-hand side
// is not finite (it claims nothing) and for those left out. The row scales
// of A are made once per factorization (scales_of).
template <class P, class T = ValueOf<P>>
Vec<numeric::refine::Measures> measure_columns(const P& pair, std::span<const T> b, std::span<const T> x, std::size_t k,
                                               bool transpose, const Vec<bool>* only = nullptr) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  const std::size_t n = Direct<S>::n(pair.solver);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Vec<numeric::refine::Measures> m(k, numeric::refine::Measures{nan, nan});
  Vec<bool> pick(k);
  bool any = false;
  for (std::size_t j = 0; j < k; ++j) {
    pick[j] = (only == nullptr || (*only)[j]) && numeric::direct::parts_finite(b.subspan(j * n, n));
    any = any || pick[j];
  }
  if (!any) return m;
  // The columns together, on the threads the solves use; the scratch kept
  // for this thread's next measure.
  thread_local numeric::refine::MeasureWork<T> work;
  with_factored_operator(pair, transpose, [&](const auto& op) {
    const auto scales = scales_of(pair, transpose, true, op);
    numeric::refine::measure_block<T>(op, b, x, k, *scales, &pick, std::span<numeric::refine::Measures>(m), work,
                                      state_of(pair.solver).threads());
  });
  return m;
}

// Columns j of x (solved from b, k columns) whose backward error miss[j]
// says is above the bound are checked from the solution they have, as one
// block sharing one budget: refined together against the matrix the factor
// was made from, or refused.
template <class P, class T = ValueOf<P>, class Miss>
Result<void> check_columns(const P& pair, std::span<const T> b, std::span<T> x, std::size_t k, bool transpose,
                           std::size_t min_steps, Miss&& miss) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  const std::size_t n = Direct<S>::n(pair.solver);
  Vec<std::size_t> missed;
  for (std::size_t j = 0; j < k; ++j)
    if (miss(j)) missed.push_back(j);
  if (missed.empty()) return {};
  // The missed columns side by side (all of them as they are when every one missed).
  const bool all = missed.size() == k;
  Vec<T> bs, xs;
  if (!all) {
    bs.resize(missed.size() * n);
    xs.resize(missed.size() * n);
    for (std::size_t c = 0; c < missed.size(); ++c) {
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(missed[c] * n), n,
                  bs.begin() + static_cast<std::ptrdiff_t>(c * n));
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(missed[c] * n), n,
                  xs.begin() + static_cast<std::ptrdiff_t>(c * n));
    }
  }
  const std::span<const T> cb = all ? b : std::span<const T>(bs);
  const std::span<T> cx = all ? x : std::span<T>(xs);
  auto correction = correction_of(pair, transpose);
  // One checked solve in the totals, however many of its columns missed.
  auto r = with_factored_operator(pair, transpose, [&](const auto& op) -> Result<numeric::refine::RefineReport> {
    const auto scales = scales_of(pair, transpose, true, op);
    return numeric::direct::refine_checked<T>(op, cb, cx, missed.size(), min_steps, Direct<S>::counter(pair.solver),
                                              correction, scales.get(), refusal_of(pair), check_call(pair));
  });
  if (!all)
    for (std::size_t c = 0; c < missed.size(); ++c)
      std::copy_n(xs.begin() + static_cast<std::ptrdiff_t>(c * n), n,
                  x.begin() + static_cast<std::ptrdiff_t>(missed[c] * n));
  if (!r) return fail(std::move(r.error()));
  return {};
}

// The real type whose range the pair's solves work in: its factor's (a
// mixed-precision arm solves b and x in single precision).
template <class P>
using RangeOf = RealOf<typename Direct<typename std::remove_cvref_t<P>::solver_type>::factor_type>;

// A solution whose entries fall below the normal range of the factor's type
// (subnormal: few digits, or none), or that is zero for a nonzero right-hand
// side, or whose right-hand side has entries outside that range, may miss
// the bound however sound the factor is, so each such column is measured,
// whatever the verdicts of the first solves say, and checked when it misses.
// Costs one scan of x and of b otherwise
// (numeric::direct::outside_normal_range).
template <class P, class T = ValueOf<P>>
Result<void> check_below_range(const P& pair, std::span<const T> b, std::span<T> x, std::size_t k, bool transpose,
                               std::size_t min_steps) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  const std::size_t n = Direct<S>::n(pair.solver);
  Vec<bool> low(k);
  bool any = false;
  for (std::size_t j = 0; j < k; ++j) {
    low[j] = numeric::direct::outside_normal_range<T, RangeOf<P>>(b.subspan(j * n, n),
                                                                  std::span<const T>(x.subspan(j * n, n)));
    any = any || low[j];
  }
  if (!any) [[likely]]
    return {};
  const double bound = numeric::direct::check_figures<typename Direct<S>::factor_type>().bound;
  const Vec<numeric::refine::Measures> m = measure_columns(pair, b, std::span<const T>(x), k, transpose, &low);
  return check_columns(pair, b, x, k, transpose, min_steps, [&](std::size_t j) { return m[j].sparse > bound; });
}

// Whether the row scales of the pair's direction are worth making beside a
// solve (solve_beside_scales): several threads, and a matrix large enough
// that the scales cost more than a task.
template <class P>
bool scales_beside(const P& pair, bool transpose) {
  std::size_t stored = 0;
  with_factored_operator(pair, transpose, [&](const auto& op) { stored = op.stored(); });
  return worth_threads(pair, stored);
}

// A solve (solve(), returning its Result), with the row scales the measure
// after it reads (scales_of) made meanwhile on the solve's threads: a worker
// the triangular sweeps leave idle takes them. On one thread the measure
// makes them after the solve.
template <class P, class F>
auto solve_beside_scales(const P& pair, bool transpose, F&& solve) {
  const Threads threads = state_of(pair.solver).threads();
  if (!scales_beside(pair, transpose)) return solve();
  auto make = [&] {
    with_factored_operator(pair, transpose, [&](const auto& op) { (void)scales_of(pair, transpose, true, op); });
  };
  return numeric::settings::run(threads, 0, [&] { return parallel::join(solve, make).first; });
}

// The known solution of the stability probe, scaled by 2^scale: entries
// (1 + f) 2^-k, k from 0 to 10, with varied signs (and phases), f and k
// from a hash of the index, so that no one direction dominates it and
// entries of different sizes meet in every row.
template <class T>
void probe_solution(std::span<T> x, int scale) {
  using R = RealOf<T>;
  // Unit phases whose parts are exact in every type.
  static constexpr double kPhase[8][2] = {{1, 0},     {0, 1},      {-1, 0},      {0, -1},
                                          {0.6, 0.8}, {-0.8, 0.6}, {-0.6, -0.8}, {0.8, -0.6}};
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    // The power of two from its bits (pow2) rather than ldexp's cost per
    // entry: e stays far inside the normal range, so the product is exact.
    const double mag = (1.0 + static_cast<double>(h >> 40) * 0x1p-24) * pow2(scale - static_cast<int>(h % 11));
    const double* ph = kPhase[(h >> 8) % 8];
    if constexpr (is_complex_v<T>)
      x[i] = make_scalar<T>(static_cast<R>(mag * ph[0]), static_cast<R>(mag * ph[1]));
    else  // the sign from a bit of h, without a branch that half the entries would mispredict
      x[i] = static_cast<R>(std::bit_cast<double>(std::bit_cast<std::uint64_t>(mag) ^ (((h >> 8) & 1) << 63)));
  }
}

// The stability probe of one direction: a measure of the factor that does
// not depend on the caller's right-hand side (its error), the normwise backward error of
// an uncounted solve of b = A x for the known moderate x of probe_solution,
// against the matrix the factor was made from. x is scaled by a power of two
// halfway between A's largest entry and 1 (read from the row scales), so
// that neither x nor b leaves the range.
template <class T>
struct Probe {
  Vec<T> b;            // A x for the known x; empty when there is no probe (n = 0)
  bool finite = true;  // b finite: a factor whose A x overflows vouches for nothing
};

// The probe's right-hand side for the pair's direction. A's largest entry is
// read from the row scales (made here when not yet made), or, where they
// are being made beside (`beside`), from a pass of its own.
template <class P, class T = ValueOf<P>>
Probe<T> make_probe(const P& pair, bool transpose, bool beside = false) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  const std::size_t n = Direct<S>::n(pair.solver);
  Probe<T> p;
  if (n == 0) return p;
  with_factored_operator(pair, transpose, [&](const auto& op) {
    double big = 0.0;
    if (beside) {
      Vec<double> tops(n);
      op.column_maxima(std::span<double>(tops));
      for (const double t : tops) big = t > big ? t : big;
    } else {
      big = scales_of(pair, transpose, true, op)->col_max;
    }
    const int scale = big > 0.0 && std::isfinite(big) ? -std::ilogb(big) / 2 : 0;
    Vec<T> x(n);
    p.b.resize(n);
    probe_solution<T>(std::span<T>(x), scale);
    op.apply(std::span<const T>(x), std::span<T>(p.b));
  });
  p.finite = numeric::direct::parts_finite(std::span<const T>(p.b));
  return p;
}

// The probe's error of the pair's direction (the normwise backward error of
// its solve), made once per factorization (kept in the handle's state):
// +infinity when its b or its solution is not finite, or the error NaN; 0
// for an empty matrix.
template <class P, class T = ValueOf<P>>
double probe_error(const P& pair, bool transpose) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const numeric::direct::HandleState& state = state_of(pair.solver);
  if (const double known = state.probed(transpose); !std::isnan(known)) return known;
  // The probe made and solved while the row scales its measure reads are
  // made beside it, where that pays.
  const bool beside = scales_beside(pair, transpose);
  Probe<T> p;
  Vec<T> x;
  solve_beside_scales(pair, transpose, [&] {
    p = make_probe(pair, transpose, beside);
    if (!p.b.empty() && p.finite) {
      Result<Vec<T>> solved = Direct<S>::raw_solve(pair.solver, std::span<const T>(p.b), 1, transpose);
      if (solved && numeric::direct::parts_finite(std::span<const T>(*solved))) x = std::move(*solved);
    }
    return true;
  });
  double error = 0.0;
  if (!p.b.empty()) {
    error = inf;
    if (!x.empty()) {
      // Only its normwise error counts: one product, not the whole measure.
      thread_local Vec<T> ax;
      double w = 0.0;
      with_factored_operator(pair, transpose, [&](const auto& op) {
        const auto scales = scales_of(pair, transpose, true, op);
        w = numeric::refine::measure_normwise<T>(op, std::span<const T>(p.b), std::span<const T>(x), *scales, ax,
                                                 state_of(pair.solver).threads());
      });
      if (!std::isnan(w)) error = w;
    }
  }
  // Faint entries that a solve may drop whole, all of one sign, miss by
  // their rows' sums whatever the right-hand side, where a probe's varied
  // signs and a call's right-hand sides may pass: counted as the probe's.
  using F = typename Direct<S>::factor_type;
  with_factored_operator(pair, transpose, [&](const auto& op) {
    const double faint = numeric::refine::faint_share<F>(*scales_of(pair, transpose, true, op));
    if (!(faint <= error)) error = faint;
  });
  state.set_probed(transpose, error);
  return error;
}

// The infinity norm of an operator (its largest row sum of magnitudes, as
// the normwise measure takes it): one pass over the matrix.
template <class Op>
double infinity_norm(const Op& op) {
  thread_local Vec<double> ones, sums;
  const std::size_t n = op.dim();
  ones.assign(n, 1.0);
  sums.resize(n);
  op.apply_abs_real(std::span<const double>(ones), std::span<double>(sums));
  return numeric::refine::max_modulus(std::span<const double>(sums));
}

// What demoting a double-precision matrix to single precision loses beyond
// the relative rounding of each entry (which a mixed-precision figure counts
// among its terms): an entry with a part below single precision's normal
// range keeps an absolute error of up to half its smallest subnormal spacing
// (all of itself where it flushes to zero). The largest row sum of those
// errors, of A's rows or (transposed) of its columns, a lower triangle
// (`symmetric`) counting each entry in its row and its column: what the
// figure's below-range term adds for it. One scan of the values when none
// lies there.
template <Scalar T>
double demotion_loss(std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                     std::span<const T> values, bool transpose, bool symmetric) {
  if (parts_normal<T, RealOf<SingleOf<T>>>(values)) [[likely]]
    return 0.0;
  const auto lost = [](const T& v) {
    const T back = promote<T>(demote(v));
    return std::fabs(static_cast<double>(real(v)) - static_cast<double>(real(back))) +
           std::fabs(static_cast<double>(imag(v)) - static_cast<double>(imag(back)));
  };
  Vec<double> sums(n, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t q = col_ptr[j]; q < col_ptr[j + 1]; ++q) {
      const double e = lost(values[q]);
      if (e == 0.0) continue;
      const std::size_t i = row_idx[q];
      if (symmetric) {
        sums[i] += e;
        if (i != j) sums[j] += e;
      } else {
        sums[transpose ? j : i] += e;
      }
    }
  double most = 0.0;
  for (const double s : sums) most = s > most ? s : most;
  return most;
}

// The stability figure of the pair's factor in one direction: its solver's,
// or a mixed-precision arm's single-precision factor's with the rounding of
// A and of b to single precision among its terms and what the demotion of
// A lost below single precision's normal range in its below-range term.
template <class P>
numeric::refine::stability::Figure figure_of(const P& pair, bool transpose) {
  if constexpr (requires { pair.solver.low(); }) {
    numeric::refine::stability::Figure f = pair.solver.low().stability_figure(transpose, 2);
    using T = ValueOf<P>;
    const auto& a = kept_matrix(pair);
    // An LDL^T arm keeps the lower triangle of its symmetric matrix.
    constexpr bool lower = std::is_same_v<std::remove_cvref_t<decltype(a)>, CscMatrix<T>>;
    f.lost += demotion_loss<T>(a.n, a.col_ptr, a.row_idx, std::span<const T>(a.values), transpose, lower);
    return f;
  } else {
    return pair.solver.stability_figure(transpose);
  }
}

// The verdict of the pair's factor in one direction, made once per
// factorization from its stability figure and the norm of the matrix it
// was made from (see numeric/refine/stability.hpp) and kept in the handle's state.
template <class P>
numeric::refine::stability::Verdict judge_factor(const P& pair, bool transpose) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  using F = typename Direct<S>::factor_type;
  const numeric::direct::HandleState& state = state_of(pair.solver);
  if (const auto v = state.verdict(transpose); v != numeric::refine::stability::Verdict::Unjudged) return v;
  const numeric::refine::stability::Figure figure = figure_of(pair, transpose);
  // The norm a refactor made beside its row scales, else a pass of its own.
  double anorm = std::numeric_limits<double>::quiet_NaN();
  if constexpr (requires { pair.solver.matrix_norm(); })
    if (!transpose) anorm = pair.solver.matrix_norm();
  if (std::isnan(anorm)) with_factored_operator(pair, transpose, [&](const auto& op) { anorm = infinity_norm(op); });
  const auto j =
      numeric::refine::stability::judge(figure, anorm, numeric::direct::check_figures<F>().bound, standing(pair));
  const double rho = numeric::refine::stability::rho_of(figure, anorm);
  state.set_verdict(transpose, j, rho);
  if (logging::enabled(LogLevel::Debug))
    logging::debug(fmt::format("{}stability: rho={:.3g} terms={} proof={:.3g} typical={:.3g} verdict={} reason={}",
                               transpose ? "transposed " : "", rho, figure.terms,
                               numeric::refine::stability::proof_of(figure, anorm),
                               numeric::refine::stability::typical_of(figure, anorm),
                               numeric::refine::stability::verdict_name(j.verdict), static_cast<int>(j.reason)));
  return j.verdict;
}

// Whether the pair's factor is judged by its figure: a ready factor whose
// solves are watched and not checked whatever the figure says.
template <class P>
bool judged(const P& pair) {
  const numeric::direct::HandleState& state = state_of(pair.solver);
  return state.ready() && state.watched() && !always_checked(pair);
}

// Whether the pair's factor is judged for its report only: a backend an
// automatic handle fell back to checks every solve whatever its figure
// says, and still shows the rho and verdicts the same factor shows alone.
template <class P>
bool judged_for_report(const P& pair) {
  const numeric::direct::HandleState& state = state_of(pair.solver);
  return state.ready() && state.watched() && always_checked(pair);
}

// Whether an automatic handle's factor is a fall-back's.
template <class P>
bool fell_back_of(const P& pair) {
  if constexpr (requires { pair.solver.fell_back(); })
    return pair.solver.fell_back();
  else
    return false;
}

// A new factorization whose solves are watched: the verdict of its plain
// direction is made now, on the factor's threads, and where its figure
// leaves the question open, the probe too, so that the first solve pays
// only its own measure. Transposed solves are judged on their first call,
// except those of a factor whose entries a drop tolerance removed: both of
// its directions are flagged from the start, and those of a backend an
// automatic handle fell back to, whose report shows both at once.
template <class P>
void probe_new_factor(const P& pair) {
  if (judged(pair)) {
    if (judge_factor(pair, false) == numeric::refine::stability::Verdict::Open) (void)probe_error(pair, false);
    if (dropped_of(pair) > 0) (void)judge_factor(pair, true);
  } else if (judged_for_report(pair)) {
    (void)judge_factor(pair, false);
    if (fell_back_of(pair)) (void)judge_factor(pair, true);
  }
}

// One solve of a pair as every solve method runs it, with the interpreter
// lock released: b (nrhs columns, the caller's copy, which a block solve may
// turn into the solution) solved by the solver's face, refined under
// `policy` when `refine` > 0 (solve only). A direction its verdict flagged
// (judge_factor), a factor whose solves are all checked, or a direction
// whose first solve missed its bound, checks it; a proven one runs plain; the
// first call after a factorization measures the sparse backward error of
// every column, and when that misses the bound the call goes on as a
// checked one from the solution it has; the verdict of its direction is the
// probe's (probe_error) together with the call's columns. A later solve
// is measured only where its solution or right-hand side leaves the normal
// range of T (check_below_range). A solution that overflowed from a
// finite right-hand side is solved again scaled, or refused. `report`
// receives the refinement report of a refined solve that was not checked. b
// is left as it is, except by a block solve that is neither checked nor
// measured: that one turns b into the solution in place and leaves b empty,
// also when it fails (b then holds neither B nor X).
template <class P, class T = ValueOf<P>>
Result<Vec<T>> solve_pair(const P& pair, Vec<T>& b, SolveKind kind, std::size_t nrhs, std::size_t refine,
                          const numeric::refine::RefineSettings& policy,
                          std::optional<numeric::refine::RefineReport>& report) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  using numeric::direct::SolveMode;
  const bool many = kind == SolveKind::many, transpose = kind == SolveKind::transpose;
  const numeric::direct::HandleState& state = state_of(pair.solver);
  // A factor not judged yet in this direction (its transposed solves, or a
  // backend an automatic handle fell back to) is judged first.
  if (state.verdict(transpose) == numeric::refine::stability::Verdict::Unjudged &&
      (judged(pair) || judged_for_report(pair)))
    (void)judge_factor(pair, transpose);
  const SolveMode mode = state.solve_mode(always_checked(pair), transpose);
  const std::span<const T> rhs(b);
  if (mode == SolveMode::Checked) return checked_solve(pair, rhs, nrhs, many, transpose, refine, !checked(pair));
  const bool plain = mode == SolveMode::Plain;
  const std::size_t n = Direct<S>::n(pair.solver);

  auto again = [&](std::span<const T> cols, std::size_t k) -> Result<Vec<T>> {
    return many        ? pair.solver.solve_many(cols, k)
           : transpose ? pair.solver.solve_transpose(cols)
                       : pair.solver.solve(cols);
  };
  auto solve_x = [&]() -> Result<Vec<T>> {
    if (many) {
      if constexpr (requires { pair.solver.solve_many_in_place(std::span<T>(b), nrhs); }) {
        if (plain) {
          // B becomes X (a column that overflowed is mended inside, one that
          // fell below the normal range checked while its B is at hand).
          auto low = [&](std::span<const T> cols, std::span<T> part, std::size_t k) {
            return check_below_range(pair, cols, part, k, false, refine);
          };
          auto r = pair.solver.solve_many_in_place(std::span<T>(b), nrhs, low);
          Vec<T> out = std::move(b);
          b.clear();
          if (!r) return fail(std::move(r.error()));
          return out;
        }
        // Measured: X solved beside B, which the measure reads.
        else {
          Vec<T> solved(b.size());
          if (auto r = pair.solver.solve_many_into(rhs, std::span<T>(solved), nrhs); !r)
            return fail(std::move(r.error()));
          return solved;
        }
      }
    }
    Result<Vec<T>> out;
    if (refine == 0 || many || transpose) {
      out = again(rhs, nrhs);
    } else {
      numeric::refine::RefineSettings asked = policy;
      asked.measure_first = !plain && !factored_elsewhere(pair);
      auto r = with_operator(pair, false, [&](const auto& op) { return pair.solver.solve_refined(op, rhs, asked); });
      if (!r) return fail(std::move(r.error()));
      report = r->second;
      out = std::move(r->first);
    }
    if (!out) return out;
    // One scan of x in the common case: every entry normal (or zero) in the
    // factor's type; a plain solve scans b too (see check_below_range).
    const bool normal = numeric::direct::parts_normal<T, RangeOf<P>>(std::span<const T>(*out));
    if (normal && (!plain || !numeric::direct::outside_normal_range<T, RangeOf<P>>(
                                 rhs, std::span<const T>(*out), Direct<S>::n(pair.solver), nrhs))) [[likely]]
      return out;
    if (!normal && !numeric::direct::parts_finite(std::span<const T>(*out))) {
      if (report) {
        // A refined solve that overflowed starts again as a checked one.
        if (!numeric::direct::parts_finite(rhs)) return out;
        report.reset();
        return checked_solve(pair, rhs, 1, false, false, refine);
      }
      if (auto m = numeric::direct::mend_nonfinite<T>(rhs, std::span<T>(*out), nrhs, again); !m)
        return fail(std::move(m.error()));
    }
    if (plain) {
      if (auto m = check_below_range(pair, rhs, std::span<T>(*out), nrhs, transpose, refine); !m)
        return fail(std::move(m.error()));
    }
    return out;
  };
  Result<Vec<T>> x = plain ? solve_x() : solve_beside_scales(pair, transpose, solve_x);
  if (!x || plain) return x;

  // The first call of a direction after a factorization: each column with a
  // finite right-hand side is measured. A column whose sparse backward error
  // misses the bound is checked, from the solution it has. The verdict on
  // the factor (whether the later solves of this direction run plain) is
  // its stability: the normwise backward error of the probe and of every
  // column within the bound. A right-hand side can make the sparse measure
  // of an exact factor's solution miss (a solution whose entries span many
  // orders of magnitude rounds to a few digits where they are small); the
  // normwise measure does not depend on it that way, so the verdict does
  // not depend on the order of the solves. A refined solve measured its first iterate
  // as it went, unless it refined against another matrix than the factored
  // one: the verdict is then taken on its solution.
  using F = typename Direct<S>::factor_type;
  const double bound = numeric::direct::check_figures<F>().bound;
  const Vec<numeric::refine::Measures> m = measure_columns(pair, rhs, std::span<const T>(*x), nrhs, transpose);
  double sparse = -1.0, normwise = -1.0;
  const auto worst = [](double& w, double v) {
    if (!std::isnan(v) && !(v <= w)) w = v;
  };
  if (report && !std::isnan(report->first_backward_error) && numeric::direct::parts_finite(rhs)) {
    worst(sparse, report->first_backward_error);
    worst(normwise, report->first_normwise);
  } else {
    for (const numeric::refine::Measures& e : m) {
      worst(sparse, e.sparse);
      worst(normwise, e.normwise);
    }
  }
  if (sparse < 0.0) return x;
  // Right-hand sides all zero tell nothing of the factor: the verdict waits
  // for a call that has one. Otherwise it is the factor's stability as the
  // probe finds it, which no right-hand side can vouch for (zero, exactly
  // solved, or dominated by a near-null direction); the call's own columns
  // only add their misses.
  bool told = false;
  for (std::size_t j = 0; j < nrhs && !told; ++j)
    told = !std::isnan(m[j].sparse) &&
           !std::all_of(rhs.begin() + j * n, rhs.begin() + (j + 1) * n, [](const T& v) { return is_zero(v); });
  if (told) {
    worst(normwise, probe_error(pair, transpose));
    state.settle_first_solve(transpose, sparse, normwise, bound);
  }
  const auto miss = [&](std::size_t j) { return m[j].sparse > bound; };
  bool any = false;
  for (std::size_t j = 0; j < nrhs; ++j) any = any || miss(j);
  if (!any) return x;
  report.reset();
  if (auto c = check_columns(pair, rhs, std::span<T>(*x), nrhs, transpose, refine, miss); !c)
    return fail(std::move(c.error()));
  return x;
}

// call_cancel() set for one call, and as it was after it (a call nested in
// it, from a log sink, sets its own).
struct CancelScope {
  explicit CancelScope(numeric::krylov::Cancel c) : saved(call_cancel()) { call_cancel() = c; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { call_cancel() = saved; }
  numeric::krylov::Cancel saved;
};

// call_budget() set for one call (null for a call of one factor), and as it
// was after it.
struct BudgetScope {
  explicit BudgetScope(numeric::direct::CallBudget* b) : saved(call_budget()) { call_budget() = b; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
  ~BudgetScope() { call_budget() = saved; }
  numeric::direct::CallBudget* saved;
};

// What calls on this thread already counted for themselves of the thread's
// tally (see solve_call): a call nested in another (a log sink solving on
// the same thread) counts its own solves, checks and time, which the call
// around it then leaves out.
inline SolveCounter::Tally& claimed_tally() {
  thread_local SolveCounter::Tally claimed;
  return claimed;
}

// The count of one solve call in its handle's totals: one call of nrhs
// right-hand sides however many solves and checked solves it made (the
// solves beyond one are its retries), and its whole wall time, the
// refinement and any fall-back included. What the call recorded is read
// from the thread's tally, less what calls nested in it claimed.
class CallCount {
 public:
  CallCount(SolveCounter* counter, std::size_t nrhs)
      : counter_(counter), nrhs_(nrhs), start_(numeric::direct::Clock::now()) {}
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;
  ~CallCount() {
    const double ms = std::chrono::duration<double, std::milli>(numeric::direct::Clock::now() - start_).count();
    const SolveCounter::Tally now = SolveCounter::thread_tally();
    const SolveCounter::Tally nested = claimed_tally().since(claimed_before_);
    const SolveCounter::Tally total = now.since(before_);
    SolveCounter::Tally own = total.since(nested);
    own.call_ms = ms - nested.call_ms;
    if (counter_ != nullptr) counter_->fold_call(own, nrhs_);
    SolveCounter::Tally claimed = claimed_before_;
    claimed.add(total);
    claimed.call_ms = claimed_before_.call_ms + ms;
    claimed_tally() = claimed;
  }

 private:
  SolveCounter* counter_;
  std::size_t nrhs_;
  numeric::direct::Clock::time_point start_;
  SolveCounter::Tally before_ = SolveCounter::thread_tally();
  SolveCounter::Tally claimed_before_ = claimed_tally();
};

// The library call of a direct solve: run(pair) with the lock released. A
// family that can recover from a solve its factor could not make accurate
// (the Inaccurate error) gets that error to do so: `Family::recover(self,
// pair, run, error)`, called with the lock held and the call's shared hold
// still taken, returns what the call returns. Other errors go through
// `map` to Python.
// A solution out of range may be another backend's to solve (their scalings
// and pivots differ); a call whose right-hand side is gone (`can_retry`
// false) cannot run again. However many solves a call makes (backends it
// tries, columns it solves again, refinement), it counts as one call of nrhs
// right-hand sides (see CallCount).
template <class Family, class P, class Run, class Map = decltype(&map_err), class CanRetry = bool (*)()>
auto solve_call(
    PyObject* self, const P& pair, Run&& run, std::size_t nrhs = 1, Map map = &map_err,
    CanRetry can_retry = [] { return true; }) -> PyResult<typename std::invoke_result_t<Run&, const P&>::value_type> {
  using S = typename std::remove_cvref_t<P>::solver_type;
  const CallCount count(Direct<S>::counter(pair.solver), nrhs);
  if constexpr (requires(TovikError e) { Family::recover(self, pair, run, std::move(e)); }) {
    const CancelScope cancel{krylov::caller_cancel(Family::interrupts(*as_handle<Family>(self)->value))};
    // One budget for every factor the call tries.
    numeric::direct::CallBudget budget;
    const BudgetScope budget_scope{&budget};
    auto r = unlocked([&] { return run(pair); });
    if (!r) return raise(std::move(r.error()));
    if (!*r && (*r).error().kind() == TovikError::Kind::Inaccurate && can_retry())
      return Family::recover(self, pair, run, std::move((*r).error()));
    if (!*r) return raise(map(std::move((*r).error())));
    return std::move(**r);
  } else {
    const CancelScope cancel{krylov::caller_cancel(Family::interrupts(*as_handle<Family>(self)->value))};
    const BudgetScope budget_scope{nullptr};
    return call_unlocked([&] { return run(pair); }, Collect::no, map);
  }
}

// refactor(data) of a family that offers it: new values on the kept pattern,
// factored in place under an exclusive hold. The family's hooks:
// `keep_values(pair, values)` puts the values (a span, or a fresh Vec it may
// take over) where the arm keeps its matrix, and `refactor(value, pair)` runs
// the library refactorization (with the lock released), the allocator
// collecting after it when `refactor_collect` says so, the call counting
// Ctrl-C (call_unlocked_signalled) when `refactor_counts_sigint(pair)` says so.
template <class Family>
PyObject* refactor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static constexpr const char* kNames[] = {"data"};
    auto bound = bind_args(Params{TOVIK_HANDLE_DISPLAY("refactor"), kNames, 1, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    using Value = typename Family::Value;
    return with_handle<Family, true>(self, [&](Value& value) -> PyResult<nb::object> {
      return std::visit(
          [&]<class P>(P& pair) -> PyResult<nb::object> {
            using T = ValueOf<P>;
            // The kept matrix holds the new values whatever the outcome. They
            // are taken while the lock is held: another thread may write to
            // the caller's array once it is released.
            // The array's view ends here: no Python reference crosses the release.
            {
              const GeneralCsc<T>& kept = kept_matrix(pair);
              auto src = refactor_values<T>(kept, (*bound)[0]);
              if (!src) return raise(std::move(src.error()));
              if (detail::contiguous1(*src)) {
                Family::keep_values(pair, detail::elements<T>(*src));
              } else {
                auto fresh = detail::copy1<T>(*src, "data");
                if (!fresh) return raise(std::move(fresh.error()));
                Family::keep_values(pair, std::move(*fresh));
              }
            }
            auto run = [&] { return Family::refactor(value, pair); };
            auto r = Family::refactor_counts_sigint(pair) ? call_unlocked_signalled(run, Family::refactor_collect)
                                                          : call_unlocked_heard(run, Family::refactor_collect);
            if (!r) return raise(std::move(r.error()));
            if (auto probed = probe_new_value(value); !probed) return raise(std::move(probed.error()));
            return nb::none();
          },
          value.arm);
    });
  });
}

// The right-hand side b of a one-vector solve on `pair`: imported, its
// length checked against the matrix before it is copied.
template <class T, class P>
PyResult<Vec<T>> solve_vector(const P& pair, PyObject* obj, std::string_view block = {}) {
  auto view = detail::dense1<T>(obj, "b", block);
  if (!view) return raise(std::move(view.error()));
  if (const std::size_t n = kept_matrix(pair).n; view->shape(0) != n)
    return raise(vector_length_error("b", view->shape(0), n));
  return detail::copy1<T>(*view, "b");
}

template <class Family>
PyObject* solve(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static constexpr const char* kNames[] = {"b", "refine", "target", "measure"};
    auto bound = bind_args(Params{TOVIK_HANDLE_DISPLAY("solve"), kNames, 1, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    return with_handle<Family>(self, [&](const auto& value) -> PyResult<nb::object> {
      std::size_t refine = 0;
      if (PyObject* o = (*bound)[1]) {
        auto r = to_count(o);
        // A negative or huge integer fails as an overflow, with the range said.
        if (!r)
          return raise(argument_error(
              "refine", r.error().type() == PyExc_OverflowError ? refine_overflow(o) : std::move(r.error())));
        refine = *r;
      }
      std::optional<double> target;
      if (PyObject* o = (*bound)[2]; o != nullptr && o != Py_None) {
        auto t = to_real(o);
        if (!t) return raise(argument_error("target", std::move(t.error())));
        target = *t;
      }
      std::string measure = "normwise";
      if (PyObject* o = (*bound)[3]) {
        auto m = to_str(o);
        if (!m) return raise(argument_error("measure", std::move(m.error())));
        measure = std::move(*m);
      }
      return std::visit(
          [&](const auto& pair) -> PyResult<nb::object> {
            using T = ValueOf<decltype(pair)>;
            auto b = solve_vector<T>(pair, (*bound)[0], "solve_many");
            if (!b) return raise(std::move(b.error()));
            auto policy = refine_policy(refine, target, measure);
            if (!policy) return raise(std::move(policy.error()));
            std::optional<numeric::refine::RefineReport> refined;
            const std::size_t length = b->size();
            auto x = solve_call<Family>(
                self, pair,
                [&](const auto& pair) {
                  refined.reset();
                  return solve_pair(pair, *b, SolveKind::one, 1, refine, *policy, refined);
                },
                1, [&](TovikError e) { return map_vector_err(std::move(e), length); });
            if (!x) return raise(std::move(x.error()));
            // The refined iterate is returned as asked, but a target the caller
            // gave and the iterate missed is said, not dropped. A negative or
            // NaN target asks for every correction: nothing is missed.
            if (refined && target && *target >= 0.0 && !refined->reached &&
                !warn_refine_missed(*refined, policy->target))
              return raise_fetched();
            return adopt_vec<T>(std::move(*x));
          },
          value.arm);
    });
  });
}

template <class Family>
PyObject* solve_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static constexpr const char* kNames[] = {"b"};
    auto bound = bind_args(Params{TOVIK_HANDLE_DISPLAY("solve_many"), kNames, 1, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    return with_handle<Family>(self, [&](const auto& value) -> PyResult<nb::object> {
      return std::visit(
          [&](const auto& pair) -> PyResult<nb::object> {
            using T = ValueOf<decltype(pair)>;
            auto imported = detail::dense2<T>((*bound)[0], "b", "solve");
            if (!imported) return raise(std::move(imported.error()));
            // Kept for another attempt (below), across the solve's lock release.
            KeptAcross<detail::Array2<T>> kept(std::move(*imported));
            const detail::Array2<T>& view = kept.get();
            const BlockShape shape{view.shape(0), view.shape(1)};
            // The height before the copy (a block without columns is the library's to refuse).
            if (const std::size_t n = kept_matrix(pair).n; shape.cols != 0 && shape.rows != n)
              return raise(block_rows_error("b", shape.rows, shape.cols, n));
            auto b = detail::copy2<T>(view, "b");
            if (!b) return raise(std::move(b.error()));
            const auto block_err = [&](TovikError e) { return map_block_err(std::move(e), shape.rows, shape.cols); };
            std::optional<numeric::refine::RefineReport> none;
            auto x = solve_call<Family>(
                self, pair,
                [&](const auto& pair) {
                  return solve_pair(pair, *b, SolveKind::many, shape.cols, 0, numeric::refine::RefineSettings{}, none);
                },
                shape.cols, block_err,
                [&] {
                  // A block solve that failed leaves neither B nor X behind:
                  // another attempt starts from the caller's block again.
                  if (!b->empty()) return true;
                  auto fresh = detail::copy2<T>(view, "b");
                  if (!fresh) return false;
                  *b = std::move(*fresh);
                  return true;
                });
            if (!x) return raise(std::move(x.error()));
            return array2<T>(std::span<const T>(*x), shape.rows, shape.cols);
          },
          value.arm);
    });
  });
}

template <class Family>
PyObject* solve_transpose(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static constexpr const char* kNames[] = {"b"};
    auto bound = bind_args(Params{TOVIK_HANDLE_DISPLAY("solve_transpose"), kNames, 1, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    return with_handle<Family>(self, [&](const auto& value) -> PyResult<nb::object> {
      return std::visit(
          [&](const auto& pair) -> PyResult<nb::object> {
            using T = ValueOf<decltype(pair)>;
            auto b = solve_vector<T>(pair, (*bound)[0]);
            if (!b) return raise(std::move(b.error()));
            std::optional<numeric::refine::RefineReport> none;
            const std::size_t length = b->size();
            auto x = solve_call<Family>(
                self, pair,
                [&](const auto& pair) {
                  return solve_pair(pair, *b, SolveKind::transpose, 1, 0, numeric::refine::RefineSettings{}, none);
                },
                1, [&](TovikError e) { return map_vector_err(std::move(e), length); });
            if (!x) return raise(std::move(x.error()));
            return adopt_vec<T>(std::move(*x));
          },
          value.arm);
    });
  });
}

// The view of a handle whose backend a solve is changing, else null.
template <class Family>
const FallBackView* view_of(PyObject* self) {
  const auto* h = as_handle<Family>(self);
  return h->holds == kFallingBack ? h->view : nullptr;
}

template <class Family>
PyObject* diagnostics(PyObject* self, PyObject*) {
  return entry([&]() -> PyResult<nb::object> {
    if (const FallBackView* v = view_of<Family>(self); v != nullptr && v->diagnostics)
      return diagnostics_dict(*v->diagnostics);
    return with_handle<Family>(self, [&](const auto& value) -> PyResult<nb::object> {
      return std::visit([&](const auto& pair) { return diagnostics_dict(pair.solver.diagnostics()); }, value.arm);
    });
  });
}

// A property computed from one arm, under a shared hold.
template <class Family, class F>
PyObject* read(PyObject* self, F&& f) {
  return entry([&]() -> PyResult<nb::object> {
    return with_handle<Family>(self, [&](const auto& value) -> PyResult<nb::object> {
      return std::visit([&](const auto& pair) -> PyResult<nb::object> { return f(pair); }, value.arm);
    });
  });
}

inline PyResult<nb::object> int_object(std::uint64_t v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (o == nullptr) return raise_fetched();
  return nb::steal(o);
}

template <class Family>
PyObject* get_n(PyObject* self, void*) {
  return read<Family>(self, [](const auto& p) {
    return int_object(Direct<typename std::remove_cvref_t<decltype(p)>::solver_type>::n(p.solver));
  });
}

template <class Family>
PyObject* get_dtype(PyObject* self, void*) {
  return read<Family>(self, [](const auto& p) { return str_object(dtype_name<ValueOf<decltype(p)>>()); });
}

template <class Family>
PyObject* get_factor_dtype(PyObject* self, void*) {
  return read<Family>(self, [](const auto& p) {
    using S = typename std::remove_cvref_t<decltype(p)>::solver_type;
    return str_object(dtype_name<typename Direct<S>::factor_type>());
  });
}

template <class Family>
PyObject* get_heap_bytes(PyObject* self, void*) {
  return read<Family>(self, [](const auto& p) {
    using S = typename std::remove_cvref_t<decltype(p)>::solver_type;
    return int_object(Direct<S>::held_bytes(p.solver) + kept_bytes(p.matrix));
  });
}

template <class Family>
PyObject* get_factor_nnz(PyObject* self, void*) {
  return read<Family>(self, [](const auto& p) {
    using S = typename std::remove_cvref_t<decltype(p)>::solver_type;
    return int_object(Direct<S>::factor_nnz(p.solver));
  });
}

template <class Family>
PyObject* get_n_perturbed(PyObject* self, void*) {
  return read<Family>(self, [](const auto& p) {
    using S = typename std::remove_cvref_t<decltype(p)>::solver_type;
    return int_object(Direct<S>::n_perturbed(p.solver));
  });
}

template <class Family>
PyObject* repr(PyObject* self) {
  return entry([&]() -> PyResult<nb::object> {
    if (const FallBackView* v = view_of<Family>(self); v != nullptr && v->repr) return str_object(*v->repr);
    return with_handle<Family>(self, [&](const auto& value) { return str_object(Family::repr(value)); });
  });
}

// A property of the handle class: its own getter, and the closure that
// getter was given.
struct Getter {
  const char* name;
  getter get;
  void* closure;
};

// The properties of a family's class (filled once by handle_class).
template <class Family>
std::vector<Getter>& getters() {
  static std::vector<Getter> g;
  return g;
}

// Every property of a handle class goes through here: the view while a
// solve changes the backend, else the property's own getter.
template <class Family>
PyObject* get_or_view(PyObject* self, void* closure) {
  const auto* g = static_cast<const Getter*>(closure);
  if (const FallBackView* v = view_of<Family>(self)) {
    for (const auto& [name, value] : v->props) {
      if (name != g->name) continue;
      return entry([&]() -> PyResult<nb::object> {
        if (const auto* u = std::get_if<std::uint64_t>(&value)) return int_object(*u);
        return str_object(std::get<std::string>(value));
      });
    }
  }
  return g->get(self, g->closure);
}

// The view of the handle now (a shared hold of the caller's own is taken):
// the properties that read as ints or texts, repr and diagnostics.
template <class Family>
PyResult<FallBackView> take_view(PyObject* self) {
  FallBackView view;
  for (const Getter& g : getters<Family>()) {
    nb::object v = nb::steal(g.get(self, g.closure));
    if (!v.is_valid()) return raise_fetched();
    if (PyLong_CheckExact(v.ptr())) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
      if (PyErr_Occurred() != nullptr) return raise_fetched();
      view.props.emplace_back(g.name, std::uint64_t{u});
    } else if (PyUnicode_CheckExact(v.ptr())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
      if (text == nullptr) return raise_fetched();
      view.props.emplace_back(g.name, std::string(text, static_cast<std::size_t>(size)));
    }
  }
  auto* h = as_handle<Family>(self);
  view.repr = Family::repr(*h->value);
  view.diagnostics = std::visit([](const auto& pair) { return pair.solver.diagnostics(); }, h->value->arm);
  return view;
}

template <class Family>
void dealloc(PyObject* self) {
  free_owner(self, [&] { delete as_handle<Family>(self)->value; });
}

}  // namespace handle_detail

// Docstrings of the shared solves.
extern const char* const kSolveDoc;
extern const char* const kSolveManyDoc;
extern const char* const kSolveTransposeDoc;
extern const char* const kDiagnosticsDoc;

// Creates (once) the class of a family: the shared solves, reports and counts
// followed by the family's own methods and properties.
template <class Family>
PyResult<nb::object> handle_class(PyObject*) {
  PyTypeObject*& slot = handle_type_slot<Family>();
  namespace d = handle_detail;
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> m = {
        {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&d::solve<Family>)),
         METH_VARARGS | METH_KEYWORDS, kSolveDoc},
        {"solve_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&d::solve_many<Family>)),
         METH_VARARGS | METH_KEYWORDS, kSolveManyDoc},
        {"solve_transpose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&d::solve_transpose<Family>)),
         METH_VARARGS | METH_KEYWORDS, kSolveTransposeDoc},
        {"diagnostics", &d::diagnostics<Family>, METH_NOARGS, kDiagnosticsDoc},
    };
    for (const PyMethodDef& x : Family::methods()) m.push_back(x);
    m.push_back({nullptr, nullptr, 0, nullptr});
    return m;
  }();
  static std::vector<PyGetSetDef> getset = [] {
    std::vector<PyGetSetDef> g = {
        {"n", &d::get_n<Family>, nullptr, "Matrix dimension ``n``.", nullptr},
        {"dtype", &d::get_dtype<Family>, nullptr, "Value dtype of the matrix, right-hand sides and solutions.",
         nullptr},
        {"factor_dtype", &d::get_factor_dtype<Family>, nullptr, "Dtype the factor is stored in.", nullptr},
        {"heap_bytes", &d::get_heap_bytes<Family>, nullptr,
         "Heap bytes the handle holds: its factor and its copy of the matrix (capacities).", nullptr},
        {"factor_nnz", &d::get_factor_nnz<Family>, nullptr, "Stored factor entries.", nullptr},
        {"n_perturbed", &d::get_n_perturbed<Family>, nullptr, "Pivots perturbed by the factorization.", nullptr},
    };
    for (const PyGetSetDef& x : Family::getset()) g.push_back(x);
    // Each property reads through get_or_view, its own getter kept beside.
    std::vector<d::Getter>& own = d::getters<Family>();
    own.reserve(g.size());
    for (PyGetSetDef& x : g) {
      own.push_back({x.name, x.get, x.closure});
      x.get = &d::get_or_view<Family>;
      x.closure = &own.back();
    }
    g.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return g;
  }();
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&d::dealloc<Family>)},
      {Py_tp_repr, reinterpret_cast<void*>(&d::repr<Family>)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, getset.data()},
      {Py_tp_doc, const_cast<char*>(Family::doc)},
      {0, nullptr},
  };
  return class_object(slot, Family::qualname, sizeof(HandleObject<typename Family::Value>), slots);
}

}  // namespace tovik::binding

// The Krylov methods of every handle class (gmres, gmres_block, cocg, cocr, recycle).
#include "handle_krylov.hpp"  // IWYU pragma: export
