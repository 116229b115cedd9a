// _tovik_probe: a test-only extension that exposes the binding's internal
// conversions, report builders and log path to pytest. It is built from the
// same sources as _tovik (without its module root) and is never installed.

#include <fmt/format.h>

#include <string>
#include <thread>

#include "common.hpp"
#include "krylov.hpp"
#include "logging.hpp"
#include "module.hpp"
#include "numeric/klu/solver.hpp"
#include "settings.hpp"

namespace tovik::binding {
namespace {

// Shared entry path of the probe functions that bind named arguments: binding and body both run
// inside guarded, so a failed binding and a failed conversion leave by the same PyResult route.
// The bound arguments live in this frame until body has returned, so a body may hold references
// into them, but must not keep them longer.
template <class F>
PyObject* call(const Params& p, PyObject* args, PyObject* kwargs, F&& body) {
  return guarded([&]() -> PyResult<nb::object> {
    auto bound = bind_args(p, args, kwargs);
    // Stops before body runs, so a body can count on its required slots being filled and needs a
    // null test only for optional ones.
    if (!bound) return raise(std::move(bound.error()));
    return body(*bound);
  });
}

// The returned names are the same four that by_name compares against. assemble and csc go from a
// ValueType to a C++ type through this pair, so a new scalar type has to be added to both.
const char* type_name(ValueType t) {
  switch (t) {
    case ValueType::F64:
      return "float64";
    case ValueType::C128:
      return "complex128";
    case ValueType::F32:
      return "float32";
    case ValueType::C64:
      return "complex64";
  }
  // Reached only by a value outside the four enumerators; the switch has no default, and without
  // this line control would run off the end of the function.
  return "";
}

// Runs f<T> for the scalar named by a dtype name.
template <class F>
PyResult<nb::object> by_name(std::string_view name, F&& f) {
  // T appears in no parameter of f, so it can't be deduced and has to be given through the
  // explicit template operator() call. Exactly one instantiation runs, or none when the name is
  // unknown.
  if (name == "float64") return f.template operator()<double>();
  if (name == "complex128") return f.template operator()<cplx<double>>();
  if (name == "float32") return f.template operator()<float>();
  if (name == "complex64") return f.template operator()<cplx<float>>();
  return raise(PyErr::value_error("unknown dtype"));
}

// Builds a Python tuple from results that may have failed. All items are evaluated before the
// call, so a failure in one doesn't stop the others from being computed; the loop then reports the
// first error in list order.
PyResult<nb::object> tuple_of(std::initializer_list<PyResult<nb::object>> items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) return raise_fetched();
  // Owned from here on, so an early return in the loop releases the tuple together with the items
  // already stored. Slots not yet filled are null, which tuple deallocation accepts.
  nb::object keep = nb::steal(t);
  Py_ssize_t i = 0;
  for (const auto& it : items) {
    // Elements of an initializer_list are const, so the error is copied here and can't be moved
    // out as elsewhere.
    if (!it) return raise(PyErr(it.error()));
    // PyTuple_SET_ITEM takes over a reference without counting it, while the item still owns its
    // own. The added reference keeps the object alive when the list is destroyed.
    PyTuple_SET_ITEM(t, i++, Py_NewRef(it->ptr()));
  }
  return keep;
}

// Copies both index arrays to 64-bit integers first, so Python sees int64 whatever index type
// Pattern stores.
PyResult<nb::object> pattern_arrays(const Pattern& p) {
  Vec<std::int64_t> a(p.indptr.begin(), p.indptr.end()), b(p.indices.begin(), p.indices.end());
  return tuple_of({nb::int_(p.n), vec_to_numpy(a), vec_to_numpy(b)});
}

const char* const kPatternParams[] = {"n", "indptr", "indices"};
PyObject* pattern(PyObject*, PyObject* args, PyObject* kwargs) {
  // The last number in Params is how many leading names are required. Here it is all three, so the
  // slots are read without null tests.
  return call(Params{"pattern()", kPatternParams, 3}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto n = to_usize(a[0]);
    if (!n) return raise(argument_error("n", std::move(n.error())));
    auto p = Pattern::from_py(*n, a[1], a[2]);
    if (!p) return raise(std::move(p.error()));
    return pattern_arrays(*p);
  });
}

const char* const kAssembleParams[] = {"n", "indptr", "indices", "data", "lower"};
PyObject* assemble(PyObject*, PyObject* args, PyObject* kwargs) {
  // Five names but four required: lower may be left out and its slot is then null, which is read
  // as false.
  return call(Params{"assemble()", kAssembleParams, 4}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto n = to_usize(a[0]);
    if (!n) return raise(argument_error("n", std::move(n.error())));
    auto p = Pattern::from_py(*n, a[1], a[2]);
    if (!p) return raise(std::move(p.error()));
    auto v = dispatch_values(a[3]);
    if (!v) return raise(std::move(v.error()));
    const int lower = a[4] == nullptr ? 0 : PyObject_IsTrue(a[4]);
    // PyObject_IsTrue gives -1 when the object's own truth test raises. The Python exception is
    // already set then and is passed on as it is.
    if (lower < 0) return raise_fetched();
    const char* name = type_name(v->type);
    // The name comes from the stored type, so the T chosen here is the one v holds and get<T>
    // matches it.
    return by_name(name, [&]<class T>() -> PyResult<nb::object> {
      if (lower) {
        // The values are moved into the matrix, leaving v emptied. That is fine because by_name
        // runs this lambda once and only one of the two branches uses v.
        auto m = p->csc<T>(std::move(v->get<T>()));
        if (!m) return raise(std::move(m.error()));
        return tuple_of({nb::str(name), vec_to_numpy(m->values)});
      }
      // Same input, but assembled as a general matrix and not as a lower triangle; both branches
      // return the dtype name and the assembled values, so a test can compare them directly.
      auto m = p->general<T>(std::move(v->get<T>()));
      if (!m) return raise(std::move(m.error()));
      return tuple_of({nb::str(name), vec_to_numpy(m->values)});
    });
  });
}

// Shared by vector and block, which read the same three slots in the same order.
const char* const kConvParams[] = {"obj", "dtype", "label"};
PyObject* vector(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"vector()", kConvParams, 3}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto dt = to_str(a[1]);
    auto label = to_str(a[2]);
    // Either conversion failing gives this one message; the conversions' own errors are dropped.
    if (!dt || !label) return raise(PyErr::type_error("dtype and label must be str"));
    return by_name(*dt, [&]<class T>() -> PyResult<nb::object> {
      // The binding:: prefix is needed: inside the unnamed namespace a plain vector would find the
      // probe function of that name, which hides the template under test.
      auto v = binding::vector<T>(a[0], *label);
      if (!v) return raise(std::move(v.error()));
      return vec_to_numpy(*v);
    });
  });
}

PyObject* block(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"block()", kConvParams, 3}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto dt = to_str(a[1]);
    auto label = to_str(a[2]);
    if (!dt || !label) return raise(PyErr::type_error("dtype and label must be str"));
    return by_name(*dt, [&]<class T>() -> PyResult<nb::object> {
      auto b = binding::block<T>(a[0], *label);
      if (!b) return raise(std::move(b.error()));
      // The block comes back as its flat values followed by the row and column counts, so the
      // storage order can be checked from Python.
      return tuple_of({vec_to_numpy(b->first), nb::int_(b->second.rows), nb::int_(b->second.cols)});
    });
  });
}

// array2(values, n, nrhs, dtype): values is a 1-D array of that dtype.
const char* const kArray2Params[] = {"values", "n", "nrhs", "dtype"};
PyObject* array2(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"array2()", kArray2Params, 4}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto n = to_usize(a[1]);
    auto nrhs = to_usize(a[2]);
    auto dt = to_str(a[3]);
    if (!n || !nrhs || !dt) return raise(PyErr::type_error("bad arguments"));
    return by_name(*dt, [&]<class T>() -> PyResult<nb::object> {
      auto v = binding::vector<T>(a[0], "values");
      if (!v) return raise(std::move(v.error()));
      // Has to come before the call below, which receives the shape separately from the data. With
      // n = 3 and nrhs = 2, six values pass and five are refused.
      if (v->size() != *n * *nrhs) return raise(PyErr::value_error("values must hold n * nrhs entries"));
      return binding::array2<T>(std::span<const T>(v->data(), v->size()), *n, *nrhs);
    });
  });
}

const char* const kCscParams[] = {"indptr", "indices", "data", "n"};
PyObject* csc(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"csc_matrix()", kCscParams, 4}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    // n is the last argument here, unlike in pattern and assemble, but is converted first because
    // Pattern::from_py needs it to build the pattern.
    auto n = to_usize(a[3]);
    if (!n) return raise(std::move(n.error()));
    auto p = Pattern::from_py(*n, a[0], a[1]);
    if (!p) return raise(std::move(p.error()));
    auto v = dispatch_values(a[2]);
    if (!v) return raise(std::move(v.error()));
    return by_name(type_name(v->type), [&]<class T>() -> PyResult<nb::object> {
      // A reference into v, which belongs to the enclosing lambda and outlives this call, so the
      // values aren't copied before the span is taken.
      const Vec<T>& vals = v->get<T>();
      return binding::csc_matrix<T>(p->indptr, p->indices, std::span<const T>(vals.data(), vals.size()), p->n);
    });
  });
}

const char* const kValuesOfParams[] = {"n", "indptr", "indices", "obj", "lower"};
PyObject* values_of(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"values_of()", kValuesOfParams, 5}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto n = to_usize(a[0]);
    if (!n) return raise(std::move(n.error()));
    auto p = Pattern::from_py(*n, a[1], a[2]);
    if (!p) return raise(std::move(p.error()));
    // lower is a required argument here, so the slot needs no null test, unlike in assemble.
    const int lower = PyObject_IsTrue(a[4]);
    if (lower < 0) return raise_fetched();
    return p->values_of(a[3], lower == 1);
  });
}

const char* const kNameParams[] = {"name"};
PyObject* scalar_kind_of(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"scalar_kind()", kNameParams, 1}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto s = to_str(a[0]);
    if (!s) return raise(std::move(s.error()));
    // The probe function is called scalar_kind_of so that this plain name still reaches the
    // binding's function; Python sees it as scalar_kind.
    auto k = scalar_kind(*s);
    if (!k) return raise(std::move(k.error()));
    return tuple_of({nb::int_(k->bytes), nb::bool_(k->complex)});
  });
}

const char* const kMergeParams[] = {"settings", "kwargs", "klu"};
PyObject* merge(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"merge()", kMergeParams, 2}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    // Compared by identity with True: another truthy value such as 1 takes the general settings
    // path below.
    if (a[2] != nullptr && a[2] == Py_True) {
      auto start = klu_settings_arg(a[0], "settings");
      if (!start) return raise(std::move(start.error()));
      // Two steps in both branches: the first argument gives the starting record, then the entries
      // of the second are applied to it, and the result is returned as a dict.
      auto r = klu_settings_from(std::move(*start), a[1]);
      if (!r) return raise(std::move(r.error()));
      return klu_settings_to_dict(*r);
    }
    auto start = settings_arg(a[0], "settings");
    if (!start) return raise(std::move(start.error()));
    auto r = settings_from(std::move(*start), a[1]);
    if (!r) return raise(std::move(r.error()));
    return settings_to_dict(*r);
  });
}

// Emits `count` messages at `level` from a new native thread and waits for it
// with the interpreter lock released.
const char* const kEmitParams[] = {"level", "message", "count"};
PyObject* emit_from_thread(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"emit_from_thread()", kEmitParams, 3}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto level = to_str(a[0]);
    auto msg = to_str(a[1]);
    auto count = to_usize(a[2]);
    if (!level || !msg || !count) return raise(PyErr::type_error("bad arguments"));
    auto lv = logging::parse_level(*level);
    if (!lv) return raise(PyErr::value_error("bad level"));
    // The arguments were converted above while the lock was held. Joining with the lock held could
    // hang: a log sink that needs the lock would wait for this thread while this thread waits for
    // the worker.
    without_gil([&] {
      std::thread worker([&] {
        // Each message ends in its index, so order and loss can be checked: "tick" with a count of
        // 3 gives "tick 0", "tick 1" and "tick 2".
        for (std::size_t i = 0; i < *count; ++i) logging::emit(*lv, fmt::format("{} {}", *msg, i));
      });
      // The worker refers to locals of this function, so it must finish before they go out of
      // scope; destroying a thread that is still joinable would also terminate the process.
      worker.join();
    });
    return nb::none();
  });
}

PyObject* internal_failure(PyObject*, PyObject*) {
  // The tovik:: prefix selects the library's function and not this one. The lambda has no return
  // statement, so that call must not come back normally.
  return guarded([]() -> PyResult<nb::object> { tovik::internal_failure("broken invariant for the test"); });
}

// The library's default record as Settings.to_dict shows it.
PyObject* record_defaults(PyObject*, PyObject*) {
  return guarded([]() -> PyResult<nb::object> {
    PySettings r;
    r.settings = numeric::SolverSettings::defaults();
    return settings_to_dict(r);
  });
}

PyObject* tovik_error(PyObject*, PyObject*) {
  // Sends a library error through map_err, the same translation klu_of uses for failed analyses
  // and factorizations.
  return guarded([]() -> PyResult<nb::object> { return raise(map_err(TovikError::interrupted())); });
}

PyObject* reports(PyObject*, PyObject*) {
  // Builds two diagnostics dicts from one record that is filled in stages, so a test sees the
  // report both with and without the later fields. The numbers are made up but consistent where
  // they have to be: the inertia 7 + 2 + 1 adds up to n = 10.
  return guarded([]() -> PyResult<nb::object> {
    Diagnostics d;
    d.n = 10;
    d.nnz = 0;
    d.factor_nnz = 30;
    d.threads = 2;
    d.push("analyze", 1.5, 100, 2000);
    d.push("factor", 2.5, 3000, 4000);
    d.decisions.ordering_requested = "Auto";
    d.decisions.ordering_used = "Amd";
    d.decisions.n_supernodes = 4;
    d.warnings = {"first", "second"};
    d.inertia = Inertia{7, 2, 1};
    // Must be built before the assignments below, since they change the same record.
    auto plain = diagnostics_dict(d);
    if (!plain) return plain;
    d.nnz = 20;
    d.two_by_two = 3;
    d.rho = 1.5;
    d.stability = "proven";
    d.estimate = MemoryEstimate{8, 30, 1500000, 2500000, 123, 45, 1};
    d.solves = SolveTotals{5, 2, 0.25, 1};
    auto full = diagnostics_dict(d);
    if (!full) return full;
    Pattern p;
    p.n = 3;
    // Slot k holds the indices from indptr[k] up to indptr[k + 1]: {0}, {1} and {1, 2}. The last
    // pointer, 4, equals the length of indices.
    p.indptr = {0, 1, 2, 4};
    p.indices = {0, 1, 1, 2};
    MemoryPlan plan{2, 3, 1000, 50, 2000, 3000, 400, 60};
    auto mp = memory_plan_dict(plan, p, 16);
    // mp hasn't been checked yet; tuple_of reports its error if it failed.
    return tuple_of({plain, full, mp});
  });
}

// A Recycle workspace of a dtype, as a handle's recycle(k) makes one.
const char* const kRecycleParams[] = {"dtype", "k"};
PyObject* make_recycle(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(Params{"recycle()", kRecycleParams, 2}, args, kwargs, [](BoundArgs& a) -> PyResult<nb::object> {
    auto name = to_str(a[0]);
    if (!name) return raise(std::move(name.error()));
    // The name is turned into T and then into the Krylov code's own dtype tag, so an unknown dtype
    // is refused before k is looked at.
    return by_name(*name, [&]<class T>() { return krylov::recycle_method(krylov::dtype_tag<T>(), a[1]); });
  });
}

// The GMRES routine of the Krylov frame with the identity preconditioner and
// the handle-method argument list (b, tol, maxit, restart, x0, recycle,
// operator), on the matrix of the operator tuple, whose dtype picks T.
PyObject* frame_gmres(PyObject*, PyObject* args, PyObject* kwargs) {
  // Only b is required by the binding. operator is optional in the shared parameter list, so its
  // absence is checked separately below, before parsed->op is dereferenced.
  return call(Params{"frame_gmres()", krylov::handle_params(krylov::Method::Gmres), 1}, args, kwargs,
              [](BoundArgs& a) -> PyResult<nb::object> {
                auto parsed = krylov::handle_args(krylov::Method::Gmres, a);
                if (!parsed) return raise(std::move(parsed.error()));
                if (!parsed->op) return raise(PyErr::value_error("frame_gmres needs operator="));
                auto values = dispatch_values(parsed->op->data);
                if (!values) return raise(std::move(values.error()));
                // The converted values serve only to pick T; the matrix itself is built from the
                // operator tuple.
                return visit(*values, [&]<class T>(Vec<T>&) -> PyResult<nb::object> {
                  auto m = krylov::operator_matrix<T>(*parsed->op);
                  if (!m) return raise(std::move(m.error()));
                  return krylov::run_handle<T>(krylov::Method::Gmres, a[0], *parsed, *m,
                                               numeric::krylov::NoPreconditioner{});
                });
              });
}

// A factor handle's Krylov method as the handles will run it: the matrix
// tuple is factored by KLU (in single precision behind MixedPrecision when
// `mixed`), and the method runs through the frame with that factor as the
// preconditioner and the matrix as the kept operator.
// frame_klu(method, matrix, mixed, b, ...) with the method's own arguments;
// mixed "lower" runs without a factor on the matrix kept as a lower triangle.
PyResult<krylov::Method> method_named(std::string_view name) {
  if (name == "gmres") return krylov::Method::Gmres;
  if (name == "gmres_block") return krylov::Method::GmresBlock;
  if (name == "cocg") return krylov::Method::Cocg;
  if (name == "cocr") return krylov::Method::Cocr;
  return raise(PyErr::value_error("unknown method"));
}

// Runs the two KLU phases in order with the same default settings: the factorization starts from
// the analysis of the same matrix. Either failure is translated to a Python error.
template <Scalar T>
PyResult<numeric::klu::KluSolver<T>> klu_of(const GeneralCsc<T>& a) {
  const KluSettings settings;
  auto symbolic = numeric::klu::KluSymbolic::analyze<T>(a, settings);
  if (!symbolic) return raise(map_err(std::move(symbolic.error())));
  auto solver = symbolic->template factor<T>(a, settings);
  if (!solver) return raise(map_err(std::move(solver.error())));
  // Moves the solver out of its result wrapper, so the caller owns the factor.
  return std::move(*solver);
}

PyObject* frame_klu(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<nb::object> {
    // PyTuple_GET_ITEM doesn't check bounds, so the size is tested before the three leading
    // arguments are read. b isn't counted, as it may come by keyword.
    if (PyTuple_GET_SIZE(args) < 3) return raise(PyErr::type_error("frame_klu(method, matrix, mixed, b, ...)"));
    auto name = to_str(PyTuple_GET_ITEM(args, 0));
    if (!name) return raise(std::move(name.error()));
    auto method = method_named(*name);
    if (!method) return raise(std::move(method.error()));
    auto matrix = krylov::operator_arg(PyTuple_GET_ITEM(args, 1));
    if (!matrix) return raise(std::move(matrix.error()));
    // "lower": no factor, the matrix taken as a lower triangle kept the way
    // an LDL^T handle keeps it.
    PyObject* kind = PyTuple_GET_ITEM(args, 2);
    // The type check comes first because the comparison may only be given a str. Anything other
    // than "lower" goes to to_bool.
    const bool lower = PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "lower") == 0;
    auto mixed = lower ? PyResult<bool>(false) : to_bool(kind);
    if (!mixed) return raise(std::move(mixed.error()));
    // The end index is clipped to the tuple's length. ("cocg", matrix, False, b, 1e-8) leaves (b,
    // 1e-8), and exactly three arguments leave an empty tuple.
    PyObject* rest_tuple = PyTuple_GetSlice(args, 3, PY_SSIZE_T_MAX);
    if (rest_tuple == nullptr) return raise_fetched();
    nb::object rest = nb::steal(rest_tuple);
    // The parameter list depends on the method, which is why the leading arguments are taken by
    // hand and only the rest is bound by name. After the slice b is slot 0, as in frame_gmres.
    auto bound = bind_args(Params{"frame_klu()", krylov::handle_params(*method), 1}, rest.ptr(), kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto call = krylov::handle_args(*method, *bound);
    if (!call) return raise(std::move(call.error()));
    auto values = dispatch_values((*matrix)->data);
    if (!values) return raise(std::move(values.error()));
    return visit(*values, [&]<class T>(Vec<T>& copied) -> PyResult<nb::object> {
      if (lower) {
        auto pattern = Pattern::from_py((*matrix)->n, (*matrix)->indptr, (*matrix)->indices);
        if (!pattern) return raise(std::move(pattern.error()));
        // Here the converted values are used themselves and moved into the matrix; the paths below
        // build theirs from the tuple and need only T.
        auto kept = pattern->template csc<T>(std::move(copied));
        if (!kept) return raise(std::move(kept.error()));
        return krylov::run_handle<T>(*method, (*bound)[0], *call, *kept, numeric::krylov::NoPreconditioner{});
      }
      auto a = krylov::operator_matrix<T>(**matrix);
      if (!a) return raise(std::move(a.error()));
      if (*mixed) {
        // mixed is known only at run time, but the single-precision code can't be instantiated for
        // a T with nothing to demote to. The compile-time test removes it there and leaves the
        // error branch.
        if constexpr (Demote<T>) {
          // Only the factor is in lower precision, double to float for example; a itself stays in
          // T and is still the operator of the iteration below.
          auto low = klu_of<SingleOf<T>>(a->demoted());
          if (!low) return raise(std::move(low.error()));
          // Takes over the factor. It is a local that lives until run_handle has returned, as the
          // matrix does.
          const numeric::krylov::MixedPrecision<numeric::klu::KluSolver<SingleOf<T>>> precond(std::move(*low));
          return krylov::run_handle<T>(*method, (*bound)[0], *call, *a, precond);
        } else {
          return raise(PyErr::value_error("mixed precision needs float64 or complex128 values"));
        }
      }
      auto solver = klu_of<T>(*a);
      if (!solver) return raise(std::move(solver.error()));
      return krylov::run_handle<T>(*method, (*bound)[0], *call, *a, *solver);
    });
  });
}

// An entry sets either the function taking arguments or, after a nullptr, the one taking none. The
// text before "--" is what Python shows as the signature; its defaults are only displayed, so they
// must be kept in step with the code that handles an omitted argument.
const FunctionDef kProbe[] = {
    {"pattern", "pattern(n, indptr, indices)\n--\n\n", pattern},
    {"assemble", "assemble(n, indptr, indices, data, lower=False)\n--\n\n", assemble},
    {"vector", "vector(obj, dtype, label)\n--\n\n", vector},
    {"block", "block(obj, dtype, label)\n--\n\n", block},
    {"array2", "array2(values, n, nrhs, dtype)\n--\n\n", array2},
    {"csc_matrix", "csc_matrix(indptr, indices, data, n)\n--\n\n", csc},
    {"values_of", "values_of(n, indptr, indices, obj, lower)\n--\n\n", values_of},
    {"scalar_kind", "scalar_kind(name)\n--\n\n", scalar_kind_of},
    {"merge", "merge(settings, kwargs, klu=False)\n--\n\n", merge},
    {"emit_from_thread", "emit_from_thread(level, message, count)\n--\n\n", emit_from_thread},
    {"internal_failure", "internal_failure()\n--\n\n", nullptr, internal_failure},
    {"tovik_error", "tovik_error()\n--\n\n", nullptr, tovik_error},
    {"record_defaults", "record_defaults()\n--\n\n", nullptr, record_defaults},
    {"reports", "reports()\n--\n\n", nullptr, reports},
    {"recycle", "recycle(dtype, k)\n--\n\n", make_recycle},
    {"frame_gmres", "frame_gmres(b, tol=1e-8, maxit=400, restart=None, x0=None, recycle=None, operator=None)\n--\n\n",
     frame_gmres},
    {"frame_klu", "frame_klu(method, matrix, mixed, b, *args, **kwargs)\n--\n\n", frame_klu},
};

// The size -1 tells CPython that the module keeps its state in globals and has no per-module
// storage. The method table is null because the functions are attached one by one at
// initialization. The definition must have static storage, since the module object refers to it.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_tovik_probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tovik::binding

// Python finds this function by name, so the part after PyInit_ has to equal the module name in
// g_def and the file name of the extension.
extern "C" NB_EXPORT PyObject* PyInit__tovik_probe() {
  using namespace tovik::binding;
  return guarded([]() -> PyResult<nb::object> {
    PyObject* m = PyModule_Create(&g_def);
    if (m == nullptr) return raise_fetched();
    // Owns the new module from here on, so any failure below releases it with whatever was already
    // attached.
    nb::object module = nb::steal(m);
    if (!nb::register_module(m)) return raise_fetched();
    for (const FunctionDef& f : kProbe) {
      auto fn = make_function(f, m);
      if (!fn) return raise(std::move(fn.error()));
      // Setting the attribute takes its own reference, and the one held by fn is dropped at the
      // end of each pass.
      if (PyObject_SetAttrString(m, f.name, fn->ptr()) != 0) return raise_fetched();
    }
    // The probe links its own copy of the logging core, so it carries its own
    // copies of the log functions too.
    for (const FunctionDef* f : {&kSetLogLevel, &kLogLevel, &kSetLogSink}) {
      auto fn = make_function(*f, m);
      if (!fn) return raise(std::move(fn.error()));
      if (PyObject_SetAttrString(m, f->name, fn->ptr()) != 0) return raise_fetched();
    }
    // Done after the log functions are in place and before the classes are made; a failure to set
    // up the hook fails the import.
    if (auto hook = release_log_sink_at_exit(m); !hook) return raise(std::move(hook.error()));
    // All three pairs must deduce to one type for the list to form, so the class makers have to
    // share a signature. std::pair turns the names into plain pointers, so their different lengths
    // don't matter.
    for (auto [name, make] : {std::pair{"Settings", &settings_class}, std::pair{"KluSettings", &klu_settings_class},
                              std::pair{"Interrupt", &interrupt_class}}) {
      auto cls = make(m);
      if (!cls) return raise(std::move(cls.error()));
      if (PyObject_SetAttrString(m, name, cls->ptr()) != 0) return raise_fetched();
    }
    return module;
  });
}
