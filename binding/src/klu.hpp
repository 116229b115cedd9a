#pragma once
// Module analysis functions, one-step factor functions and analysis classes.
// Every entry runs the entry frame: arguments bound and converted, settings
// merged, pattern converted, values dispatched and copied, matrix assembled
// and validated (all with the interpreter lock held; the KLU path leaves the
// structure test to its library calls, which make it first with the same
// error), then one lock-released library call, the allocator collect and the
// error mapping.
//
// A path joins by a settings policy (how its `settings` argument is read and
// its keywords merged), its matrix kind (the full GeneralCsc or the
// lower-stored CscMatrix) for `request`, and its analysis record and class.

#include "common.hpp"
#include "frame.hpp"
#include "module.hpp"
#include "numeric/klu/symbolic.hpp"
#include "settings.hpp"

namespace tovik::binding {

// What one call with the parameters (n, indptr, indices, data,
// settings=None, **kwargs) has once its arguments are converted, its settings
// merged and its matrix assembled, before the library runs: the merged
// settings, the kept pattern and the assembled matrix. Nothing in it refers
// to a Python object.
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
  static PyResult<Settings> merge(Given given, PyObject* kw) { return klu_settings_from(std::move(given), kw); }
};
struct SolverPolicy {
  using Settings = PySettings;
  using Given = std::optional<PySettings>;
  static constexpr const char* kNames[] = {"n", "indptr", "indices", "data", "settings"};
  static PyResult<Given> convert(const BoundArgs& b) { return settings_arg(b[4], "settings"); }
  static PyResult<Settings> merge(Given given, PyObject* kw) { return settings_from(std::move(given), kw); }
};

template <class Policy, template <class> class M>
PyResult<Request<typename Policy::Settings, M>> request(const char* display, PyObject* args, PyObject* kwargs);

// The record behind a KluSymbolic object.
struct PyKluSymbolic {
  numeric::klu::KluSymbolic analysis;
  Pattern pattern;
  PyKluSettings settings;
};

PyResult<nb::object> klu_symbolic_class(PyObject* module);

extern const FunctionDef kAnalyzeKlu;
extern const FunctionDef kKluFactor;

}  // namespace tovik::binding
