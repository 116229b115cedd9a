// The extension module's entry: PyInit__tovik and the registration table.
//
// The entry is written against the CPython API rather than nanobind's module
// macro because the module must exist once per process (a second import
// returns the same object and registers nothing again) and must refuse
// sub-interpreters; nanobind's multi-phase modules build a new object per
// import. nanobind is attached to a private anchor module of its own.

#include "module.hpp"

#include <atomic>
#include <cstdint>

#include "auto.hpp"
#include "common.hpp"
#include "klu.hpp"
#include "klu_handle.hpp"
#include "krylov.hpp"
#include "settings.hpp"
#include "supernodal.hpp"

namespace tovik::binding {

namespace {

using Maker = PyResult<nb::object> (*)(PyObject* module);

template <const FunctionDef& Fn>
PyResult<nb::object> function(PyObject* module) {
  return make_function(Fn, module);
}

PyResult<nb::object> krylov_tol(PyObject*) {
  PyObject* v = PyFloat_FromDouble(1e-8);
  if (v == nullptr) return raise_fetched();
  return nb::steal(v);
}

PyResult<nb::object> krylov_max_iter(PyObject*) {
  PyObject* v = PyLong_FromLong(400);
  if (v == nullptr) return raise_fetched();
  return nb::steal(v);
}

PyResult<nb::object> version(PyObject*) {
  PyObject* v = PyUnicode_FromString(TOVIK_VERSION);
  if (v == nullptr) return raise_fetched();
  return nb::steal(v);
}

struct Registration {
  const char* name;
  Maker make;
};

// Every name of the module, in the order of __all__: constants, then the
// settings classes and Interrupt, then the handle classes (Ldlt, Lu, Klu,
// Auto, Recycle, then LdltSymbolic, LuSymbolic, KluSymbolic, AutoSymbolic,
// KrylovResult), the analyze and factor functions, lower_triangle, the
// *_plain Krylov functions, and the calibration and logging functions.
const Registration kRegistry[] = {
    {"KRYLOV_TOL", krylov_tol},
    {"KRYLOV_MAX_ITER", krylov_max_iter},
    {"Settings", settings_class},
    {"KluSettings", klu_settings_class},
    {"Interrupt", interrupt_class},
    {"Ldlt", ldlt_class},
    {"Lu", lu_class},
    {"Klu", klu_class},
    {"Auto", auto_class},
    {"Recycle", krylov::recycle_class},
    {"LdltSymbolic", ldlt_symbolic_class},
    {"LuSymbolic", lu_symbolic_class},
    {"KluSymbolic", klu_symbolic_class},
    {"AutoSymbolic", auto_symbolic_class},
    {"KrylovResult", krylov::krylov_result_class},
    {"ldlt_factor", function<kLdltFactor>},
    {"lu_factor", function<kLuFactor>},
    {"klu_factor", function<kKluFactor>},
    {"auto_factor", function<kAutoFactor>},
    {"analyze_ldlt", function<kAnalyzeLdlt>},
    {"analyze_lu", function<kAnalyzeLu>},
    {"analyze_klu", function<kAnalyzeKlu>},
    {"analyze_auto", function<kAnalyzeAuto>},
    {"lower_triangle", function<kLowerTriangle>},
    {"gmres_plain", function<kGmresPlain>},
    {"gmres_block_plain", function<kGmresBlockPlain>},
    {"cocg_plain", function<kCocgPlain>},
    {"cocr_plain", function<kCocrPlain>},
    {"install_diagnose", function<kInstallDiagnose>},
    {"set_log_level", function<kSetLogLevel>},
    {"log_level", function<kLogLevel>},
    {"set_log_sink", function<kSetLogSink>},
    {"__version__", version},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_tovik",
    "",
    0,  // no per-module state: repeated initialisation returns the kept object
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;           // kept for the life of the process
PyObject* g_nanobind_anchor = nullptr;  // nanobind's domain lives on this one
std::atomic<std::int64_t> g_interpreter{-1};

PyResult<void> attach_nanobind() {
  if (g_nanobind_anchor != nullptr) return {};
  PyObject* anchor = PyModule_New("_tovik._nanobind");
  if (anchor == nullptr) return raise_fetched();
  if (!nb::register_module(anchor)) {
    Py_DECREF(anchor);
    return raise_fetched();
  }
  g_nanobind_anchor = anchor;
  return {};
}

PyResult<nb::object> build() {
  if (auto a = attach_nanobind(); !a) return raise(std::move(a.error()));
  if (internal_failure_type() == nullptr) return raise_fetched();
  PyObject* m = PyModule_Create(&g_def);
  if (m == nullptr) return raise_fetched();
  nb::object module = nb::steal(m);
  nb::object all;
  for (const Registration& r : kRegistry) {
    auto value = r.make(m);
    if (!value) return raise(std::move(value.error()));
    if (!all.is_valid()) {
      PyObject* list = PyList_New(0);
      if (list == nullptr || PyModule_AddObject(m, "__all__", list) != 0) {
        Py_XDECREF(list);
        return raise_fetched();
      }
      all = nb::borrow(list);
    }
    PyObject* name = PyUnicode_FromString(r.name);
    if (name == nullptr) return raise_fetched();
    int rc = PyList_Append(all.ptr(), name);
    Py_DECREF(name);
    if (rc != 0 || PyObject_SetAttrString(m, r.name, value->ptr()) != 0) return raise_fetched();
  }
  // Reachable by name for callers that want to tell a broken invariant apart;
  // not in __all__, whose names and order are the module's public surface.
  if (PyObject_SetAttrString(m, "InternalFailure", internal_failure_type()) != 0) return raise_fetched();
  if (auto hook = release_log_sink_at_exit(m); !hook) return raise(std::move(hook.error()));
  return module;
}

PyObject* init() {
  return guarded([]() -> PyResult<nb::object> {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return raise_fetched();
    std::int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id)
      return raise(PyErr::with(PyExc_ImportError,
                               "_tovik does not support sub-interpreters: it is already initialised in another "
                               "interpreter of this process"));
    if (g_module != nullptr) return nb::borrow(g_module);
    auto module = build();
    if (!module) return module;
    g_module = Py_NewRef(module->ptr());
    return module;
  });
}

}  // namespace

}  // namespace tovik::binding

extern "C" NB_EXPORT PyObject* PyInit__tovik() { return tovik::binding::init(); }
