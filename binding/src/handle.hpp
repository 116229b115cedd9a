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

#include <cstddef>
#include <optional>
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

// The Python object of a handle.
template <class Value>
struct HandleObject {
  PyObject_HEAD std::ptrdiff_t holds;  // > 0 shared holds, -1 exclusive
  Value* value;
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

// Runs f(value) under a shared (or exclusive) hold of the handle `self`.
template <class Family, bool Exclusive = false, class F>
PyResult<nb::object> with_handle(PyObject* self, F&& f) {
  auto* h = as_handle<Family>(self);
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

// "measure must be 'normwise' or 'componentwise', got '{}'".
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

// The checked solve of a pair: solution, refinement against the kept matrix
// (its transpose for transposed solves), counted in the solver's totals.
template <class P, class T = ValueOf<P>>
Result<Vec<T>> checked_solve(const P& pair, std::span<const T> b, std::size_t nrhs, bool many, bool transpose,
                             std::size_t min_steps) {
  using S = typename std::remove_cvref_t<P>::solver_type;
  if constexpr (requires { Direct<S>::checked(pair.solver); }) {
    SolveCounter* counter = Direct<S>::counter(pair.solver);
    const auto& a = kept_matrix(pair);
    // Corrections are uncounted solves: the call counts once, its steps apart.
    auto correction = [&](std::span<const T> r) -> Result<Vec<T>> {
      return Direct<S>::raw_solve(pair.solver, r, transpose);
    };
    auto run = [&](const auto& op) {
      return numeric::direct::solve_checked<T>(pair.solver, op, b, nrhs, many, transpose, min_steps, counter,
                                               correction);
    };
    auto r = transpose ? run(refine::as_transpose_refine_operator(a)) : run(refine::as_refine_operator(a));
    if (!r) return fail(std::move(r.error()));
    return std::move(r->first);
  } else {
    internal_failure("checked solve of a solver without checks");
  }
}

// The library call of a direct solve: run(pair) with the lock released. A
// family that can recover from a solve its factor could not make accurate
// (the Inaccurate error) gets that error to do so: `Family::recover(self,
// pair, run, error)`, called with the lock held and the call's shared hold
// still taken, returns what the call returns. Other errors go through
// `map` to Python.
template <class Family, class P, class Run, class Map = decltype(&map_err)>
auto solve_call(PyObject* self, const P& pair, Run&& run, Map map = &map_err)
    -> PyResult<typename std::invoke_result_t<Run&, const P&>::value_type> {
  if constexpr (requires(TovikError e) { Family::recover(self, pair, run, std::move(e)); }) {
    auto r = unlocked([&] { return run(pair); });
    if (!r) return raise(std::move(r.error()));
    if (!*r && (*r).error().kind() == TovikError::Kind::Inaccurate)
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
        if (!r) return raise(argument_error("refine", std::move(r.error())));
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
            auto b = vector<T>((*bound)[0], "rhs");
            if (!b) return raise(std::move(b.error()));
            auto policy = refine_policy(refine, target, measure);
            if (!policy) return raise(std::move(policy.error()));
            std::optional<refine::RefineReport> missed;
            auto x = solve_call<Family>(self, pair, [&](const auto& pair) -> Result<Vec<T>> {
              const std::span<const T> rhs(*b);
              if (checked(pair)) return checked_solve(pair, rhs, 1, false, false, refine);
              if (refine == 0) return pair.solver.solve(rhs);
              const auto op = refine::as_refine_operator(kept_matrix(pair));
              auto r = pair.solver.solve_refined(op, rhs, *policy);
              if (!r) return fail(std::move(r.error()));
              if (target && !r->second.reached) missed = r->second;
              return std::move(r->first);
            });
            if (!x) return raise(std::move(x.error()));
            // The refined iterate is returned as asked, but a target the caller
            // gave and the iterate missed is said, not dropped.
            if (missed && !warn_refine_missed(*missed, policy->target)) return raise_fetched();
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
            if (checked(pair)) {
              // A checked factor measures and refines each column against the kept matrix.
              auto x = solve_call<Family>(self, pair, [&](const auto& pair) {
                return checked_solve(pair, std::span<const T>(b->first), shape.cols, true, false, 0);
              }, block_err);
              if (!x) return raise(std::move(x.error()));
              return array2<T>(std::span<const T>(*x), shape.rows, shape.cols);
            }
            if constexpr (requires { pair.solver.solve_many_in_place(std::span<T>(b->first), shape.cols); }) {
              // The copy of B becomes X: the output and this one working copy.
              const std::span<T> block(b->first);
              auto r = call_unlocked([&] { return pair.solver.solve_many_in_place(block, shape.cols); }, Collect::no,
                                     block_err);
              if (!r) return raise(std::move(r.error()));
              return array2<T>(std::span<const T>(block), shape.rows, shape.cols);
            } else {
              auto x = call_unlocked([&] { return pair.solver.solve_many(std::span<const T>(b->first), shape.cols); },
                                     Collect::no, block_err);
              if (!x) return raise(std::move(x.error()));
              return array2<T>(std::span<const T>(*x), shape.rows, shape.cols);
            }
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
            auto x = solve_call<Family>(self, pair, [&](const auto& pair) {
              const std::span<const T> rhs(*b);
              if (checked(pair)) return checked_solve(pair, rhs, 1, false, true, 0);
              return pair.solver.solve_transpose(rhs);
            });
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
