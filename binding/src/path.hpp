#pragma once
// The one way a direct path is bound: its module functions (analyze_<path>
// and the one-step factorization) and its analysis class (factor,
// memory_plan, estimate_memory, n, heap_bytes, repr and the class object),
// written once over a Path that names what differs. The handle classes share
// their methods the same way through their families (handle.hpp).
//
// Every entry runs the entry frame: arguments bound and converted, settings
// merged, pattern converted, values dispatched and copied, matrix assembled
// and validated (all with the interpreter lock held; the KLU path leaves the
// structure test to its library calls, which make it first with the same
// error), then one lock-released library call, the allocator collect and the
// error mapping.
//
// A Path gives:
//   Policy, Matrix<T>, lower       the request below; the kept pattern is the
//                                  lower triangle when `lower`, and then the
//                                  kept values are validated here
//   Record                         what an analysis object holds (with `pattern`)
//   analyze_display, factor_display, symbolic_name
//   analyze(Request&)              the analysis record, lock released
//   factor(Request&)               analysis and factorization in one step
//   factor_names, factor_kwargs    the parameters of the analysis' factor
//   FactorSettings                 what its factor runs with (std::monostate
//                                  when it takes no settings)
//   method_settings(record, given, kwargs)
//                                  the settings of factor (when it takes
//                                  any) and memory_plan
//   factor_kept<T>(record, Matrix<T>&&, settings)
//                                  the handle of a kept-pattern factorization
//   plan(record, settings, kind, nrhs)
//                                  the memory plan, run unlocked (an optional
//                                  one is absent while the pattern is not
//                                  analysed yet)
//   estimate(record, kind)         the estimate_memory dictionary (if bound)
//   n(record), analysis_bytes(record), repr(record)

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common.hpp"
#include "frame.hpp"
#include "handle.hpp"
#include "module.hpp"
#include "settings.hpp"

namespace tovik::binding {

// What one call with the parameters (n, indptr, indices, data,
// settings=None, **kwargs) has once its arguments are converted, its settings
// merged and its matrix assembled, before the library runs: the merged
// settings, the kept pattern and the assembled matrix. Nothing in it refers
// to a Python object. A policy with kMatrixTakesPattern has the matrix take
// the pattern's arrays over: `pattern` then keeps only n.
template <class Settings, template <class> class M>
struct Request {
  Settings settings;
  Pattern pattern;
  PerScalar<M> matrix;
};

// Settings policies: the parameters after `data` (their names follow "n",
// "indptr", "indices", "data" in kNames), their conversion with the other
// arguments (`convert`, into a `Given` value), and the keyword merge that
// follows it. The automatic path adds klu_settings and its two thresholds the
// same way.
struct KluPolicy {
  using Settings = PyKluSettings;
  using Given = std::optional<PyKluSettings>;
  static constexpr const char* kNames[] = {"n", "indptr", "indices", "data", "settings"};
  // The KLU analysis and factorization validate the matrix first themselves.
  static constexpr bool kLibraryValidates = true;
  static PyResult<Given> convert(const BoundArgs& b) { return klu_settings_arg(b[4], "settings"); }
  static PyResult<Settings> merge(Given given, PyObject* kw) {
    return klu_settings_from(std::move(given), kw, kNames);
  }
};
struct SolverPolicy {
  using Settings = PySettings;
  using Given = std::optional<PySettings>;
  static constexpr const char* kNames[] = {"n", "indptr", "indices", "data", "settings"};
  static PyResult<Given> convert(const BoundArgs& b) { return settings_arg(b[4], "settings"); }
  static PyResult<Settings> merge(Given given, PyObject* kw) { return settings_from(std::move(given), kw, kNames); }
};

template <class Policy, template <class> class M>
PyResult<Request<typename Policy::Settings, M>> request(const char* display, PyObject* args, PyObject* kwargs);

// A method's Settings: the given Settings object's copy, or the analysis'
// own, with the keywords merged.
inline PyResult<PySettings> solver_method_settings(const PySettings& own, PyObject* given, PyObject* kwargs,
                                                   std::size_t n) {
  auto s = settings_arg(given, "settings");
  if (!s) return raise(std::move(s.error()));
  auto merged = settings_from(*s ? std::move(**s) : own.clone(), kwargs);
  if (!merged) return merged;
  if (auto c = check_scaling_length(*merged, n); !c) return raise(std::move(c.error()));
  return merged;
}

namespace path {

template <class Path>
using RequestOf = Request<typename Path::Policy::Settings, Path::template Matrix>;

// ---------------------------------------------------------------------------
// Analysis objects

template <class Path>
PyTypeObject*& symbolic_type() {
  static PyTypeObject* slot = nullptr;
  return slot;
}

template <class Path>
const typename Path::Record& record_of(PyObject* self) {
  return owned_record<typename Path::Record>(self);
}

template <class Path>
PyResult<nb::object> wrap_symbolic(typename Path::Record&& record) {
  return wrap_owner(symbolic_type<Path>(), std::move(record), Path::symbolic_name);
}

// What an analysis' factor takes, for a value argument it cannot use.
inline constexpr std::string_view kFactorTakes =
    "factor takes the values of the analysed pattern (a one-dimensional array in the pattern's order) or a SciPy "
    "CSC or CSR matrix with that pattern";

template <class Path>
PyObject* symbolic_factor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static const std::string display = fmt::format("{}.factor()", Path::symbolic_name);
    const auto& rec = record_of<Path>(self);
    std::optional<PerScalar<Path::template Matrix>> matrix;
    std::optional<typename Path::FactorSettings> settings;
    {
      auto bound = bind_args(Params{display.c_str(), Path::factor_names, 1, Path::factor_kwargs}, args, kwargs);
      if (!bound) return raise(std::move(bound.error()));
      if constexpr (Path::factor_kwargs) {
        auto s = Path::method_settings(rec, (*bound)[1], kwargs_of(*bound));
        if (!s) return raise(std::move(s.error()));
        settings = std::move(*s);
      } else {
        settings.emplace();
      }
      auto values = rec.pattern.values_of((*bound)[0], Path::lower);
      if (!values) return raise(std::move(values.error()));
      // The kept pattern passed the analysis' validation, and the library
      // validates the full matrix it factors; a lower triangle is checked
      // here. The values are copied while the lock is held: another thread
      // may write to the caller's array once it is released.
      auto m = assemble<Path::template Matrix>(rec.pattern, values->ptr(), Path::lower, kFactorTakes);
      if (!m) return raise(std::move(m.error()));
      matrix = std::move(*m);
    }
    return std::visit(
        [&]<class T>(typename Path::template Matrix<T>& a) {
          return Path::template factor_kept<T>(rec, std::move(a), *settings);
        },
        *matrix);
  });
}

template <class Path>
PyObject* symbolic_memory_plan(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static const std::string display = fmt::format("{}.memory_plan()", Path::symbolic_name);
    const auto& rec = record_of<Path>(self);
    static constexpr const char* kNames[] = {"dtype", "nrhs", "settings"};
    auto bound = bind_args(Params{display.c_str(), kNames, 0, true}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto dtype = dtype_arg((*bound)[0]);
    if (!dtype) return raise(std::move(dtype.error()));
    auto nrhs = nrhs_arg((*bound)[1]);
    if (!nrhs) return raise(std::move(nrhs.error()));
    auto settings = Path::method_settings(rec, (*bound)[2], kwargs_of(*bound));
    if (!settings) return raise(std::move(settings.error()));
    auto kind = scalar_kind(*dtype);
    if (!kind) return raise(std::move(kind.error()));
    auto plan = unlocked([&] { return Path::plan(rec, *settings, *kind, *nrhs); });
    memory::collect();
    if (!plan) return raise(std::move(plan.error()));
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*plan)>, std::optional<MemoryPlan>>) {
      if (!*plan) return raise(PyErr::runtime_error("the pattern is not analyzed yet"));
      return memory_plan_dict(**plan, rec.pattern, kind->bytes);
    } else {
      return memory_plan_dict(*plan, rec.pattern, kind->bytes);
    }
  });
}

template <class Path>
PyObject* symbolic_estimate_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static const std::string display = fmt::format("{}.estimate_memory()", Path::symbolic_name);
    static constexpr const char* kNames[] = {"dtype"};
    auto bound = bind_args(Params{display.c_str(), kNames, 0, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto dtype = dtype_arg((*bound)[0]);
    if (!dtype) return raise(std::move(dtype.error()));
    auto kind = scalar_kind(*dtype);
    if (!kind) return raise(std::move(kind.error()));
    return Path::estimate(record_of<Path>(self), *kind);
  });
}

template <class Path>
PyObject* symbolic_n(PyObject* self, void*) {
  return entry([&] { return handle_detail::int_object(Path::n(record_of<Path>(self))); });
}

// The analysis' own heap and 8 per reserved entry of the kept pattern.
template <class Path>
PyObject* symbolic_heap_bytes(PyObject* self, void*) {
  return entry([&] {
    const auto& r = record_of<Path>(self);
    return handle_detail::int_object(Path::analysis_bytes(r) +
                                     8 * (r.pattern.indptr.capacity() + r.pattern.indices.capacity()));
  });
}

template <class Path>
PyObject* symbolic_repr(PyObject* self) {
  return entry([&] { return Path::repr(record_of<Path>(self)); });
}

template <class Path>
PyResult<nb::object> symbolic_class(const char* qualname, PyMethodDef* methods, PyGetSetDef* getset, const char* doc) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc<typename Path::Record>)},
      {Py_tp_repr, reinterpret_cast<void*>(&symbolic_repr<Path>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  return class_object(symbolic_type<Path>(), qualname, sizeof(OwnerObject<typename Path::Record>), slots);
}

// A Python list of one new object per item, made by `make` (null when it
// failed, with the Python error set).
template <class Range, class Make>
PyResult<nb::object> list_of(const Range& items, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(std::size(items)));
  if (list == nullptr) return raise_fetched();
  nb::object keep = nb::steal(list);
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* v = make(item);
    if (v == nullptr) return raise_fetched();
    PyList_SET_ITEM(list, i++, v);
  }
  return keep;
}

// ---------------------------------------------------------------------------
// Module functions

template <class Path>
PyObject* analyze_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    auto req = request<typename Path::Policy, Path::template Matrix>(Path::analyze_display, args, kwargs);
    if (!req) return raise(std::move(req.error()));
    auto rec = Path::analyze(*req);
    if (!rec) return raise(std::move(rec.error()));
    // The analysis keeps no values: the matrix goes before the object is made.
    req->matrix = PerScalar<Path::template Matrix>();
    return wrap_symbolic<Path>(std::move(*rec));
  });
}

template <class Path>
PyObject* factor_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    auto req = request<typename Path::Policy, Path::template Matrix>(Path::factor_display, args, kwargs);
    if (!req) return raise(std::move(req.error()));
    return Path::factor(*req);
  });
}

}  // namespace path

// The parameters n, indptr and indices of a module function's docstring.
#define TOVIK_MATRIX_PARAMS           \
  "\n"                                \
  "Parameters\n"                      \
  "----------\n"                      \
  "n : int\n"                         \
  "    The dimension.\n"              \
  "indptr, indices : numpy.ndarray\n" \
  "    int64 column pointers (``n + 1``) and row indices.\n"


// The shared parts of the analysis classes' memory_plan and estimate_memory
// docstrings: the dtype and nrhs parameters, the plan's keys down to the
// Raises heading, and everything of estimate_memory after its first line.
#define TOVIK_PLAN_PARAMS \
  "\n"                                                                               \
  "Parameters\n"                                                                     \
  "----------\n"                                                                     \
  "dtype : str, optional\n"                                                          \
  "    'float64', 'float32', 'complex128' or 'complex64' (or their short codes).\n"  \
  "nrhs : int, optional\n"                                                           \
  "    Right-hand sides per solve.\n"
#define TOVIK_PLAN_RETURNS \
  "\n"                                                                                    \
  "Returns\n"                                                                             \
  "-------\n"                                                                             \
  "dict\n"                                                                                \
  "    \"threads\", \"nrhs\", \"peak_bytes\", \"resident_bytes\", \"analysis_bytes\",\n"  \
  "    \"analysis_growth_bytes\", \"factor_bytes\", \"factor_peak_bytes\",\n"             \
  "    \"solve_bytes\", \"kept_bytes\".\n"                                                \
  "\n"                                                                                    \
  "Raises\n"                                                                              \
  "------\n"
#define TOVIK_ESTIMATE_TAIL \
  "\n"                                                                               \
  "Parameters\n"                                                                     \
  "----------\n"                                                                     \
  "dtype : str, optional\n"                                                          \
  "    'float64', 'float32', 'complex128' or 'complex64' (or their short codes).\n"  \
  "\n"                                                                               \
  "Returns\n"                                                                        \
  "-------\n"                                                                        \
  "dict\n"                                                                           \
  "    \"value_bytes\", \"factor_nnz\", \"factor_bytes\", \"factor_mb\",\n"          \
  "    \"transient_peak_bytes\", \"transient_peak_mb\", \"factor_flops\",\n"         \
  "    \"critical_path_flops\".\n"                                                   \
  "\n"                                                                               \
  "Raises\n"                                                                         \
  "------\n"                                                                         \
  "ValueError\n"                                                                     \
  "    An unknown dtype name."

}  // namespace tovik::binding
