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

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common.hpp"
#include "convert_detail.hpp"
#include "frame.hpp"
#include "numeric/direct.hpp"
#include "numeric/refine.hpp"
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

// The Python object of a handle.
template <class Value>
struct HandleObject {
  PyObject_HEAD std::ptrdiff_t holds;  // > 0 shared holds, -1 exclusive, kFallingBack
  Value* value;
  unsigned long falling_back;  // the thread of the solve that holds kFallingBack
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

// A shared hold waits while another thread's solve holds the handle to
// change its backend (the lock released meanwhile): the caller then sees
// the handle as that solve leaves it. Fails only when a signal handler
// raises while it waits. The thread of that solve itself (a log sink
// reading the handle) does not wait: its shared hold is refused.
template <class Value>
PyResult<void> wait_for_fall_back(HandleObject<Value>* h) {
  while (h->holds == kFallingBack && h->falling_back != PyThread_get_thread_ident()) {
    without_gil([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    if (PyErr_CheckSignals() != 0) return raise_fetched();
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

// Moves a handle value into a new Python object of its class.
template <class Family>
PyResult<nb::object> wrap_handle(typename Family::Value&& value) {
  PyTypeObject* type = handle_type_slot<Family>();
  if (type == nullptr) internal_failure("handle class used before registration");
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
  return nb::steal(self);
}

// The values of a refactor on the kept matrix's pattern: `data` is a value
// array of T in pattern order, or a SciPy matrix whose pattern must be the
// kept one. Nothing of the handle changes here.
template <class T>
PyResult<Vec<T>> refactor_values(const GeneralCsc<T>& a, PyObject* data) {
  nb::object values = nb::borrow(data);
  if (PyObject_HasAttrString(values.ptr(), "indptr")) {
    // Only a SciPy matrix needs the pattern to compare with.
    Pattern pattern{a.n, a.col_ptr, a.row_idx};
    auto v = pattern.values_of(values.ptr(), false);
    if (!v) return raise(std::move(v.error()));
    values = std::move(*v);
  }
  auto fresh = vector<T>(values.ptr(), "data");
  if (!fresh) return raise(std::move(fresh.error()));
  if (fresh->size() != a.values.size())
    return raise(PyErr::value_error(
        fmt::format("data length {} does not match the factored pattern nnz {}", fresh->size(), a.values.size())));
  return std::move(*fresh);
}

// A refined solve that stopped above its target: a RuntimeWarning naming
// the backward error reached. False when the warning was turned into an
// exception (its Python error is then set).
inline bool warn_refine_missed(const refine::RefineReport& report, double target) {
  const std::string m = fmt::format(
      "solve: refinement stopped at a backward error of {} after {} steps, above the target {}",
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
PyResult<refine::RefineSettings> refine_policy(std::size_t refine, std::optional<double> target,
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

// Whether the pair's factor asks for checked solves (static pivoting
// perturbed a pivot or let multipliers grow); solvers without the notion never do.
template <class P>
bool checked(const P& pair) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::checked(pair.solver); })
    return Direct<S>::checked(pair.solver);
  else
    return false;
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
  return transpose ? f(refine::as_transpose_refine_operator(a)) : f(refine::as_refine_operator(a));
}

// f(op) with the matrix the factor was made from as the operator: the kept
// matrix (see with_operator), or the symmetric one an automatic handle's
// LDL^T backend factored. The first-solve check measures against it.
template <class P, class F>
decltype(auto) with_factored_operator(const P& pair, bool transpose, F&& f) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::factored_lower(pair.solver); }) {
    if (const auto* lower = Direct<S>::factored_lower(pair.solver)) return f(refine::as_refine_operator(*lower));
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

// The correction solve of checked refinement: one uncounted solve of the
// residual (the call counts once, its steps apart); a correction that
// overflowed is solved again scaled, and kept as it is when that fails too
// (refinement never keeps a non-finite iterate).
template <class P, class T = ValueOf<P>>
auto correction_of(const P& pair, bool transpose) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  return [&pair, transpose](std::span<const T> r) -> Result<Vec<T>> {
    auto raw = [&](std::span<const T> cols, std::size_t) { return Direct<S>::raw_solve(pair.solver, cols, transpose); };
    Result<Vec<T>> d = raw(r, 1);
    if (d && !numeric::direct::parts_finite(std::span<const T>(*d))) {
      Vec<T> again(d->begin(), d->end());
      if (numeric::direct::mend_nonfinite<T>(r, std::span<T>(again), 1, raw)) return again;
    }
    return d;
  };
}

// The checked solve of a pair: solution, refinement against the kept matrix
// (its transpose for transposed solves), counted in the solver's totals.
// `factored`: against the matrix the factor was made from instead, as the
// solves a missed first solve checks (see with_factored_operator).
// The row scales of the operator `op` of a pair's solves in one direction
// (`factored`: the matrix the factor was made from, see
// with_factored_operator), made once per factorization.
template <class P, class Op>
std::shared_ptr<const refine::RowScales> scales_of(const P& pair, bool transpose, bool factored, const Op& op) {
  const std::size_t slot = (transpose ? 1 : 0) + (factored && factored_elsewhere(pair) ? 2 : 0);
  return state_of(pair.solver).row_scales(slot, [&] { return refine::row_scales(op); });
}

template <class P, class T = ValueOf<P>>
Result<Vec<T>> checked_solve(const P& pair, std::span<const T> b, std::size_t nrhs, bool many, bool transpose,
                             std::size_t min_steps, bool factored = false) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  auto correction = correction_of(pair, transpose);
  auto run = [&](const auto& op) {
    const auto scales = scales_of(pair, transpose, factored, op);
    return numeric::direct::solve_checked<T>(pair.solver, op, b, nrhs, many, transpose, min_steps,
                                             Direct<S>::counter(pair.solver), correction, scales.get(), refusal_of(pair));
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
Vec<refine::Measures> measure_columns(const P& pair, std::span<const T> b, std::span<const T> x, std::size_t k,
                                      bool transpose, const Vec<bool>* only = nullptr) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  const std::size_t n = Direct<S>::n(pair.solver);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Vec<refine::Measures> m(k, refine::Measures{nan, nan});
  Vec<bool> pick(k);
  bool any = false;
  for (std::size_t j = 0; j < k; ++j) {
    pick[j] = (only == nullptr || (*only)[j]) && numeric::direct::parts_finite(b.subspan(j * n, n));
    any = any || pick[j];
  }
  if (!any) return m;
  // The columns together, on the threads the solves use; the scratch kept
  // for this thread's next measure.
  thread_local refine::MeasureWork<T> work;
  with_factored_operator(pair, transpose, [&](const auto& op) {
    const auto scales = scales_of(pair, transpose, true, op);
    refine::measure_block<T>(op, b, x, k, *scales, &pick, std::span<refine::Measures>(m), work,
                             state_of(pair.solver).threads());
  });
  return m;
}

// Columns j of x (solved from b, k columns) whose backward error miss[j]
// says is above the bound are checked, each on its own, from the solution
// they have: refined against the matrix the factor was made from, or
// refused.
template <class P, class T = ValueOf<P>, class Miss>
Result<void> check_columns(const P& pair, std::span<const T> b, std::span<T> x, std::size_t k, bool transpose,
                           std::size_t min_steps, Miss&& miss) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  const std::size_t n = Direct<S>::n(pair.solver);
  auto correction = correction_of(pair, transpose);
  // One checked solve in the totals, however many of its columns missed.
  refine::RefineReport total;
  total.backward_error = -1.0;
  SolveCounter* counter = Direct<S>::counter(pair.solver);
  auto r = with_factored_operator(pair, transpose, [&](const auto& op) -> Result<void> {
    std::shared_ptr<const refine::RowScales> scales;
    for (std::size_t j = 0; j < k; ++j) {
      if (!miss(j)) continue;
      if (!scales) scales = scales_of(pair, transpose, true, op);
      auto rep = numeric::direct::refine_checked<T>(op, b.subspan(j * n, n), x.subspan(j * n, n), 1, min_steps,
                                                    nullptr, correction, scales.get(), refusal_of(pair));
      if (!rep) {
        if (counter != nullptr) counter->record_check(total.steps, rep.error().backward_error());
        return fail(std::move(rep.error()));
      }
      total.steps += rep->steps;
      total.backward_error = std::max(total.backward_error, rep->backward_error);
    }
    return {};
  });
  if (!r) return r;
  if (counter != nullptr && total.backward_error >= 0.0) counter->record_check(total.steps, total.backward_error);
  return {};
}

// A solution whose entries fall below the normal range of T (subnormal: few
// digits, or none) may miss the bound however sound the factor is, so each
// such column is measured, whatever the verdicts of the first solves say,
// and checked when it misses. Costs one scan of x otherwise.
template <class P, class T = ValueOf<P>>
Result<void> check_below_range(const P& pair, std::span<const T> b, std::span<T> x, std::size_t k, bool transpose,
                               std::size_t min_steps) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if (numeric::direct::parts_normal(std::span<const T>(x))) [[likely]]
    return {};
  const std::size_t n = Direct<S>::n(pair.solver);
  const double bound = numeric::direct::check_figures<typename Direct<S>::factor_type>().bound;
  Vec<bool> low(k);
  for (std::size_t j = 0; j < k; ++j) low[j] = !numeric::direct::parts_normal(std::span<const T>(x.subspan(j * n, n)));
  const Vec<refine::Measures> m = measure_columns(pair, b, std::span<const T>(x), k, transpose, &low);
  return check_columns(pair, b, x, k, transpose, min_steps, [&](std::size_t j) { return m[j].sparse > bound; });
}

// A first call's solve (solve(), returning its Result), with the row scales
// its measure reads (scales_of) made meanwhile on the solve's threads: a
// worker the triangular sweeps leave idle takes them. On one thread the
// measure makes them after the solve.
template <class P, class F>
auto solve_beside_scales(const P& pair, bool transpose, F&& solve) {
  // Below this many stored entries the scales cost less than a task.
  constexpr std::size_t kBesideEntries = std::size_t(1) << 17;
  const Threads threads = state_of(pair.solver).threads();
  std::size_t stored = 0;
  with_factored_operator(pair, transpose, [&](const auto& op) { stored = op.stored(); });
  if (stored < kBesideEntries || numeric::settings::resolve(threads, [](std::size_t c) { return c; }) < 2)
    return solve();
  auto make = [&] {
    with_factored_operator(pair, transpose, [&](const auto& op) { (void)scales_of(pair, transpose, true, op); });
  };
  return numeric::settings::run(threads, 0, [&] { return parallel::join(solve, make).first; });
}

// One solve of a pair as every solve method runs it, with the interpreter
// lock released: b (nrhs columns, the caller's copy, which a block solve may
// turn into the solution) solved by the solver's face, refined under
// `policy` when `refine` > 0 (solve only). A factor whose solves are checked,
// or whose first solve of that direction missed its bound, checks it; the
// first call after a factorization measures the sparse backward error of
// every column (the verdict of its direction is the worst of them), and when
// that misses the bound the call goes on as a checked one from the solution
// it has. A later solve is measured only where its solution falls below the
// normal range of T (check_below_range). A solution that overflowed from a
// finite right-hand side is solved again scaled, or refused. `report`
// receives the refinement report of a refined solve that was not checked. b
// is left as it is, except by a block solve that is neither checked nor
// measured: that one turns b into the solution in place and leaves b empty,
// also when it fails (b then holds neither B nor X).
template <class P, class T = ValueOf<P>>
Result<Vec<T>> solve_pair(const P& pair, Vec<T>& b, SolveKind kind, std::size_t nrhs, std::size_t refine,
                          const refine::RefineSettings& policy, std::optional<refine::RefineReport>& report) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  using numeric::direct::SolveMode;
  const bool many = kind == SolveKind::many, transpose = kind == SolveKind::transpose;
  const numeric::direct::HandleState& state = state_of(pair.solver);
  const SolveMode mode = state.solve_mode(checked(pair), transpose);
  const std::span<const T> rhs(b);
  if (mode == SolveMode::Checked) return checked_solve(pair, rhs, nrhs, many, transpose, refine, !checked(pair));
  const bool plain = mode == SolveMode::Plain;

  auto again = [&](std::span<const T> cols, std::size_t k) -> Result<Vec<T>> {
    return many ? pair.solver.solve_many(cols, k) : transpose ? pair.solver.solve_transpose(cols) : pair.solver.solve(cols);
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
        // Measured: a copy becomes X, b staying the right-hand side the
        // measure reads.
        Vec<T> solved(b.begin(), b.end());
        if (auto r = pair.solver.solve_many_in_place(std::span<T>(solved), nrhs); !r)
          return fail(std::move(r.error()));
        return solved;
      }
    }
    Result<Vec<T>> out;
    if (refine == 0 || many || transpose) {
      out = again(rhs, nrhs);
    } else {
      refine::RefineSettings asked = policy;
      asked.measure_first = !plain && !factored_elsewhere(pair);
      auto r = with_operator(pair, false, [&](const auto& op) { return pair.solver.solve_refined(op, rhs, asked); });
      if (!r) return fail(std::move(r.error()));
      report = r->second;
      out = std::move(r->first);
    }
    if (!out) return out;
    // One scan of x in the common case: every entry normal (or zero).
    if (numeric::direct::parts_normal(std::span<const T>(*out))) [[likely]]
      return out;
    if (!numeric::direct::parts_finite(std::span<const T>(*out))) {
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
  // its stability: the normwise backward error of every column within the
  // bound. A right-hand side can make the sparse measure of an exact
  // factor's solution miss (a solution whose entries span many orders of
  // magnitude rounds to a few digits where they are small); the normwise
  // measure does not depend on it that way, so the verdict does not depend
  // on the order of the solves. A refined solve measured its first iterate
  // as it went, unless it refined against another matrix than the factored
  // one: the verdict is then taken on its solution.
  using F = typename Direct<S>::factor_type;
  const double bound = numeric::direct::check_figures<F>().bound;
  const Vec<refine::Measures> m = measure_columns(pair, rhs, std::span<const T>(*x), nrhs, transpose);
  double sparse = -1.0, normwise = -1.0;
  const auto worst = [](double& w, double v) {
    if (!std::isnan(v) && !(v <= w)) w = v;
  };
  if (report && !std::isnan(report->first_backward_error) && numeric::direct::parts_finite(rhs)) {
    worst(sparse, report->first_backward_error);
    worst(normwise, report->first_normwise);
  } else {
    for (const refine::Measures& e : m) {
      worst(sparse, e.sparse);
      worst(normwise, e.normwise);
    }
  }
  if (sparse < 0.0) return x;
  state.settle_first_solve(transpose, sparse, normwise, bound);
  const auto miss = [&](std::size_t j) { return m[j].sparse > bound; };
  bool any = false;
  for (std::size_t j = 0; j < nrhs; ++j) any = any || miss(j);
  if (!any) return x;
  report.reset();
  if (auto c = check_columns(pair, rhs, std::span<T>(*x), nrhs, transpose, refine, miss); !c)
    return fail(std::move(c.error()));
  return x;
}

// The solves recorded on this thread that calls already counted for
// themselves (see solve_call).
inline std::uint64_t& claimed_solves() {
  thread_local std::uint64_t claimed = 0;
  return claimed;
}

// The library call of a direct solve: run(pair) with the lock released. A
// family that can recover from a solve its factor could not make accurate
// (the Inaccurate error) gets that error to do so: `Family::recover(self,
// pair, run, error)`, called with the lock held and the call's shared hold
// still taken, returns what the call returns. Other errors go through
// `map` to Python.
// A solution out of range may be another backend's to solve (their scalings
// and pivots differ); a call whose right-hand side is gone (`can_retry`
// false) cannot run again. However many backends a recovering call tries
// (and columns it solves again), it counts as one call of nrhs right-hand
// sides in the handle's totals, its other solves as retries.
template <class Family, class P, class Run, class Map = decltype(&map_err), class CanRetry = bool (*)()>
auto solve_call(PyObject* self, const P& pair, Run&& run, std::size_t nrhs = 1, Map map = &map_err,
                CanRetry can_retry = [] { return true; })
    -> PyResult<typename std::invoke_result_t<Run&, const P&>::value_type> {
  if constexpr (requires(TovikError e) { Family::recover(self, pair, run, std::move(e)); }) {
    using S = typename std::remove_cvref_t<P>::solver_type;
    // The solves recorded on this thread while the call runs, less those of
    // calls nested in it (a log sink solving on the same thread), which
    // count for themselves.
    struct Fold {
      SolveCounter* counter;
      std::size_t nrhs;
      std::uint64_t before = numeric::direct::recorded_on_this_thread();
      std::uint64_t claimed_before = claimed_solves();
      ~Fold() {
        const std::uint64_t total = numeric::direct::recorded_on_this_thread() - before;
        const std::uint64_t own = total - (claimed_solves() - claimed_before);
        if (counter != nullptr) counter->fold_retries(own, nrhs);
        claimed_solves() = claimed_before + total;
      }
    } fold{Direct<S>::counter(pair.solver), nrhs};
    auto r = unlocked([&] { return run(pair); });
    if (!r) return raise(std::move(r.error()));
    if (!*r && (*r).error().kind() == TovikError::Kind::Inaccurate && can_retry())
      return Family::recover(self, pair, run, std::move((*r).error()));
    if (!*r) return raise(map(std::move((*r).error())));
    return std::move(**r);
  } else {
    return call_unlocked([&] { return run(pair); }, Collect::no, map);
  }
}

// refactor(data) of a family that offers it: new values on the kept pattern,
// factored in place under an exclusive hold. The family's hooks:
// `keep_values(pair, values)` puts the values (a span, or a fresh Vec it may
// take over) where the arm keeps its matrix, and `refactor(value, pair)` runs
// the library refactorization (with the lock released), the allocator
// collecting after it when `refactor_collect` says so.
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
            const GeneralCsc<T>& kept = kept_matrix(pair);
            if (auto src = detail::contiguous_span<T>((*bound)[0]); src && src->size() == kept.values.size()) {
              Family::keep_values(pair, *src);
            } else {
              auto fresh = refactor_values<T>(kept, (*bound)[0]);
              if (!fresh) return raise(std::move(fresh.error()));
              Family::keep_values(pair, std::move(*fresh));
            }
            auto r = call_unlocked([&] { return Family::refactor(value, pair); }, Family::refactor_collect);
            if (!r) return raise(std::move(r.error()));
            return nb::none();
          },
          value.arm);
    });
  });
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
        auto r = to_usize(o);
        // A negative or huge integer fails as an overflow, with the range said.
        if (!r) return raise(argument_error("refine", r.error().type() == PyExc_OverflowError ? refine_overflow(o)
                                                                                               : std::move(r.error())));
        refine = *r;
      }
      std::optional<double> target;
      if (PyObject* o = (*bound)[2]; o != nullptr && o != Py_None) {
        auto t = to_f64(o);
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
            auto b = vector<T>((*bound)[0], "rhs", "solve_many");
            if (!b) return raise(std::move(b.error()));
            auto policy = refine_policy(refine, target, measure);
            if (!policy) return raise(std::move(policy.error()));
            std::optional<refine::RefineReport> refined;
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
            auto b = block<T>((*bound)[0], "rhs");
            if (!b) return raise(std::move(b.error()));
            const BlockShape shape = b->second;
            const auto block_err = [&](TovikError e) { return map_block_err(std::move(e), shape.rows, shape.cols); };
            std::optional<refine::RefineReport> none;
            auto x = solve_call<Family>(
                self, pair,
                [&](const auto& pair) {
                  return solve_pair(pair, b->first, SolveKind::many, shape.cols, 0, refine::RefineSettings{}, none);
                },
                shape.cols, block_err, [&] {
                  // A block solve that failed leaves neither B nor X behind:
                  // another attempt starts from the caller's block again.
                  if (!b->first.empty()) return true;
                  auto fresh = block<T>((*bound)[0], "rhs");
                  if (!fresh) return false;
                  b->first = std::move(fresh->first);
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
            auto b = vector<T>((*bound)[0], "rhs");
            if (!b) return raise(std::move(b.error()));
            std::optional<refine::RefineReport> none;
            const std::size_t length = b->size();
            auto x = solve_call<Family>(
                self, pair,
                [&](const auto& pair) {
                  return solve_pair(pair, *b, SolveKind::transpose, 1, 0, refine::RefineSettings{}, none);
                },
                1, [&](TovikError e) { return map_vector_err(std::move(e), length); });
            if (!x) return raise(std::move(x.error()));
            return adopt_vec<T>(std::move(*x));
          },
          value.arm);
    });
  });
}

template <class Family>
PyObject* diagnostics(PyObject* self, PyObject*) {
  return entry([&]() -> PyResult<nb::object> {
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
    return with_handle<Family>(self, [&](const auto& value) { return str_object(Family::repr(value)); });
  });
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
