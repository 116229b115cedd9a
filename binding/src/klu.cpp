#include "klu.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <type_traits>

#include "auto.hpp"
#include "convert_detail.hpp"
#include "klu_handle.hpp"

namespace tovik::binding {

using numeric::klu::KluSymbolic;

template <class Policy, template <class> class M>
PyResult<Request<typename Policy::Settings, M>> request(const char* display, PyObject* args, PyObject* kwargs) {
  auto bound = bind_args(Params{display, Policy::kNames, 4, true}, args, kwargs);
  if (!bound) return raise(std::move(bound.error()));
  // The arguments: n, the index arrays and the settings arguments, in parameter order.
  auto m = matrix_args(*bound);
  if (!m) return raise(std::move(m.error()));
  auto given = Policy::convert(*bound);
  if (!given) return raise(std::move(given.error()));
  // The keywords merge before the pattern is looked at.
  auto settings = Policy::merge(std::move(*given), kwargs_of(*bound));
  if (!settings) return raise(std::move(settings.error()));
  // The pattern, the values' copy and the assembled matrix.
  auto pattern = Pattern::from_py(m->n, m->indptr, m->indices);
  if (!pattern) return raise(std::move(pattern.error()));
  constexpr bool library_validates = requires { requires Policy::kLibraryValidates; };
  auto matrix = assemble<M>(*pattern, m->data, !library_validates);
  if (!matrix) return raise(std::move(matrix.error()));
  return Request<typename Policy::Settings, M>{std::move(*settings), std::move(*pattern), std::move(*matrix)};
}

namespace {

// ---------------------------------------------------------------------------
// KluSymbolic objects

using SymbolicObject = OwnerObject<PyKluSymbolic>;

PyTypeObject* g_klu_symbolic_type = nullptr;

const PyKluSymbolic& record_of(PyObject* self) { return owned_record<PyKluSymbolic>(self); }

PyResult<nb::object> wrap_symbolic(PyKluSymbolic&& record) {
  return wrap_owner(g_klu_symbolic_type, std::move(record), "KluSymbolic");
}

// The Klu handle of a finished factorization: the arm of T with the kept matrix.
template <class T>
PyResult<nb::object> klu_handle(numeric::klu::KluSolver<T>&& solver, GeneralCsc<T>&& matrix) {
  return wrap_handle<KluFamily>(
      KluValue{PerScalar<KluPair>(std::in_place_type<KluPair<T>>, KluPair<T>{std::move(solver), std::move(matrix)})});
}

// Factors the assembled matrix with the lock released, collects, and wraps
// the handle or maps the error. `analysis` is null for the one-step
// function, which analyses first and frees the analysis before the lock is
// taken back.
PyResult<nb::object> factor_klu(const KluSymbolic* analysis, PerScalar<GeneralCsc>& matrix,
                                const numeric::KluSettings& settings) {
  return std::visit(
      [&]<class T>(GeneralCsc<T>& a) -> PyResult<nb::object> {
        auto solver = call_unlocked(
            [&]() -> Result<numeric::klu::KluSolver<T>> {
              if (analysis != nullptr) return analysis->factor(a, settings);
              auto fresh = KluSymbolic::analyze(a, settings);
              if (!fresh) return fail(std::move(fresh.error()));
              return fresh->factor(a, settings);
            },
            Collect::yes);
        if (!solver) return raise(std::move(solver.error()));
        return klu_handle<T>(std::move(*solver), std::move(a));
      },
      matrix);
}

// The base of a method's settings: the given KluSettings object's copy, or the
// analysis' own settings.
PyResult<PyKluSettings> method_settings(PyObject* self, PyObject* given, PyObject* kwargs) {
  auto s = klu_settings_arg(given, "settings");
  if (!s) return raise(std::move(s.error()));
  return klu_settings_from(*s ? std::move(**s) : record_of(self).settings, kwargs);
}

PyObject* symbolic_factor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    const PyKluSymbolic& rec = record_of(self);
    std::optional<PerScalar<GeneralCsc>> matrix;
    std::optional<PyKluSettings> settings;
    {
      static constexpr const char* kNames[] = {"data", "settings"};
      auto bound = bind_args(Params{"KluSymbolic.factor()", kNames, 1, true}, args, kwargs);
      if (!bound) return raise(std::move(bound.error()));
      auto s = method_settings(self, (*bound)[1], kwargs_of(*bound));
      if (!s) return raise(std::move(s.error()));
      settings = std::move(*s);
      auto values = rec.pattern.values_of((*bound)[0], false);
      if (!values) return raise(std::move(values.error()));
      // The kept pattern passed the analysis' validation; the factorization
      // validates again before anything else.
      // The values are copied while the lock is held: another thread may
      // write to the caller's array once it is released.
      auto m = assemble<GeneralCsc>(rec.pattern, values->ptr(), false);
      if (!m) return raise(std::move(m.error()));
      matrix = std::move(*m);
    }
    return factor_klu(&rec.analysis, *matrix, settings->settings);
  });
}

PyObject* symbolic_memory_plan(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    const PyKluSymbolic& rec = record_of(self);
    static constexpr const char* kNames[] = {"dtype", "nrhs", "settings"};
    auto bound = bind_args(Params{"KluSymbolic.memory_plan()", kNames, 0, true}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto dtype = dtype_arg((*bound)[0]);
    if (!dtype) return raise(std::move(dtype.error()));
    auto nrhs = nrhs_arg((*bound)[1]);
    if (!nrhs) return raise(std::move(nrhs.error()));
    auto settings = method_settings(self, (*bound)[2], kwargs_of(*bound));
    if (!settings) return raise(std::move(settings.error()));
    auto kind = scalar_kind(*dtype);
    if (!kind) return raise(std::move(kind.error()));
    auto plan = unlocked([&] { return rec.analysis.memory_plan_for(kind->bytes, settings->settings, *nrhs); });
    memory::collect();
    if (!plan) return raise(std::move(plan.error()));
    return memory_plan_dict(*plan, rec.pattern, kind->bytes);
  });
}

PyObject* symbolic_estimate_memory(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static constexpr const char* kNames[] = {"dtype"};
    auto bound = bind_args(Params{"KluSymbolic.estimate_memory()", kNames, 0, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto dtype = dtype_arg((*bound)[0]);
    if (!dtype) return raise(std::move(dtype.error()));
    auto kind = scalar_kind(*dtype);
    if (!kind) return raise(std::move(kind.error()));
    // The estimate runs the symbolic fill the first time: without the lock.
    const KluSymbolic& a = record_of(self).analysis;
    auto estimate = unlocked([&] { return a.estimate_memory_for(kind->bytes); });
    if (!estimate) return raise(std::move(estimate.error()));
    return memory_estimate_dict(*estimate);
  });
}

PyResult<nb::object> int_of(std::uint64_t v) { return handle_detail::int_object(v); }

PyObject* get_n(PyObject* self, void*) {
  return entry([&] { return int_of(record_of(self).analysis.n); });
}
PyObject* get_n_blocks(PyObject* self, void*) {
  return entry([&] { return int_of(record_of(self).analysis.n_blocks()); });
}
PyObject* get_max_block_size(PyObject* self, void*) {
  return entry([&] { return int_of(record_of(self).analysis.max_block_size()); });
}
PyObject* get_block_ptr(PyObject* self, void*) {
  return entry([&]() -> PyResult<nb::object> {
    const auto& bp = record_of(self).analysis.block_ptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(bp.size()));
    if (list == nullptr) return raise_fetched();
    nb::object keep = nb::steal(list);
    for (std::size_t i = 0; i < bp.size(); ++i) {
      PyObject* v = PyLong_FromSize_t(bp[i]);
      if (v == nullptr) return raise_fetched();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return keep;
  });
}
// The predicted entries of the analysis, from the symbolic fill it runs the
// first time, without the lock.
PyResult<std::uint64_t> predicted_nnz(PyObject* self) {
  const KluSymbolic& a = record_of(self).analysis;
  return unlocked([&] { return a.symbolic_factor_nnz(); });
}

PyObject* get_factor_nnz(PyObject* self, void*) {
  return entry([&]() -> PyResult<nb::object> {
    auto nnz = predicted_nnz(self);
    if (!nnz) return raise(std::move(nnz.error()));
    return int_of(*nnz);
  });
}
PyObject* get_heap_bytes(PyObject* self, void*) {
  return entry([&] {
    const PyKluSymbolic& r = record_of(self);
    return int_of(r.analysis.heap_bytes() + 8 * (r.pattern.indptr.capacity() + r.pattern.indices.capacity()));
  });
}
PyObject* get_settings(PyObject* self, void*) {
  return entry([&] { return wrap_klu_settings(record_of(self).settings); });
}

PyObject* symbolic_repr(PyObject* self) {
  return entry([&]() -> PyResult<nb::object> {
    const KluSymbolic& a = record_of(self).analysis;
    auto nnz = predicted_nnz(self);
    if (!nnz) return raise(std::move(nnz.error()));
    const std::string text = fmt::format("KluSymbolic(n={}, n_blocks={}, factor_nnz={})", a.n, a.n_blocks(), *nnz);
    return str_object(text);
  });
}

PyMethodDef kSymbolicMethods[] = {
    {"factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&symbolic_factor)),
     METH_VARARGS | METH_KEYWORDS,
     "factor($self, data, settings=None, **kwargs)\n--\n\n"
     "Factor a value set on the analysed pattern.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "data : numpy.ndarray or scipy.sparse matrix\n"
     "    The CSC values in the pattern's order (float64, complex128, float32 or\n"
     "    complex64), or a SciPy sparse matrix with the analysed pattern. The\n"
     "    handle copies the values before it releases the interpreter lock.\n"
     "settings : KluSettings, optional\n"
     "    Settings to factor with; by default those of the analysis.\n"
     "**kwargs\n"
     "    KluSettings keywords overriding ``settings`` for this call.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "Klu\n"
     "    Its solves are checked when the factors grew, as for :func:`klu_factor`.\n"
     "\n"
     "Raises\n"
     "------\n"
     "TypeError\n"
     "    An unknown KLU setting, or a ``settings`` that is not a KluSettings.\n"
     "ValueError\n"
     "    A bad setting value, an unsupported dtype, a value count or a pattern\n"
     "    that differs from the analysed one.\n"
     "RuntimeError\n"
     "    \"numerically singular at column ...\" or \"factorization interrupted by\n"
     "    the caller's flag\"."},
    {"memory_plan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&symbolic_memory_plan)),
     METH_VARARGS | METH_KEYWORDS,
     "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
     "Predicted heap of a KLU factorization of this pattern, before any numeric work.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "dtype : str, optional\n"
     "    'float64', 'float32', 'complex128' or 'complex64' (or their short codes).\n"
     "nrhs : int, optional\n"
     "    Right-hand sides per solve.\n"
     "settings : KluSettings, optional\n"
     "    Settings of the planned factorization; by default those of the analysis.\n"
     "**kwargs\n"
     "    KluSettings keywords overriding ``settings``.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "dict\n"
     "    \"threads\", \"nrhs\", \"peak_bytes\", \"resident_bytes\", \"analysis_bytes\",\n"
     "    \"analysis_growth_bytes\", \"factor_bytes\", \"factor_peak_bytes\",\n"
     "    \"solve_bytes\", \"kept_bytes\".\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    An unknown dtype name or a bad setting value.\n"
     "TypeError\n"
     "    An unknown KLU setting."},
    {"estimate_memory", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&symbolic_estimate_memory)),
     METH_VARARGS | METH_KEYWORDS,
     "estimate_memory($self, dtype=\"float64\")\n--\n\n"
     "A-priori size and work of a factorization from the exact symbolic fill.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "dtype : str, optional\n"
     "    'float64', 'float32', 'complex128' or 'complex64' (or their short codes).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "dict\n"
     "    \"value_bytes\", \"factor_nnz\", \"factor_bytes\", \"factor_mb\",\n"
     "    \"transient_peak_bytes\", \"transient_peak_mb\", \"factor_flops\",\n"
     "    \"critical_path_flops\".\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    An unknown dtype name."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSymbolicGetSet[] = {
    {"n", get_n, nullptr, "Matrix dimension ``n``.", nullptr},
    {"n_blocks", get_n_blocks, nullptr, "Number of diagonal blocks of the block triangular form.", nullptr},
    {"max_block_size", get_max_block_size, nullptr, "Dimension of the largest diagonal block.", nullptr},
    {"block_ptr", get_block_ptr, nullptr, "Block boundaries in the permuted order (``n_blocks + 1`` entries).",
     nullptr},
    {"factor_nnz", get_factor_nnz, nullptr, "Predicted factor entries.", nullptr},
    {"heap_bytes", get_heap_bytes, nullptr,
     "Heap bytes of the analysis: 8 per reserved entry of its permutations, block\n"
     "boundaries and permuted pattern, and of the kept ``indptr`` and ``indices``.",
     nullptr},
    {"settings", get_settings, nullptr, "The settings the analysis adopted; the defaults for :meth:`factor`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kSymbolicDoc =
    "Analysis of a general pattern for the KLU path (block triangular form,\n"
    "per-block AMD), from :func:`tovik.analyze_klu`. Factor any\n"
    "value set on the same pattern with :meth:`factor`.";

// ---------------------------------------------------------------------------
// Module functions

PyObject* analyze_klu(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    auto req = request<KluPolicy, GeneralCsc>("analyze_klu()", args, kwargs);
    if (!req) return raise(std::move(req.error()));
    auto analysis = std::visit(
        [&](const auto& a) {
          return call_unlocked([&] { return KluSymbolic::analyze(a, req->settings.settings); }, Collect::yes);
        },
        req->matrix);
    if (!analysis) return raise(std::move(analysis.error()));
    // The analysis keeps no values: the matrix goes before the object is made.
    req->matrix = PerScalar<GeneralCsc>();
    return wrap_symbolic(PyKluSymbolic{std::move(*analysis), std::move(req->pattern), std::move(req->settings)});
  });
}

PyObject* klu_factor(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    auto req = request<KluPolicy, GeneralCsc>("klu_factor()", args, kwargs);
    if (!req) return raise(std::move(req.error()));
    return factor_klu(nullptr, req->matrix, req->settings.settings);
  });
}

}  // namespace

PyResult<nb::object> klu_symbolic_class(PyObject*) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc<PyKluSymbolic>)},
      {Py_tp_repr, reinterpret_cast<void*>(&symbolic_repr)},
      {Py_tp_methods, kSymbolicMethods},
      {Py_tp_getset, kSymbolicGetSet},
      {Py_tp_doc, const_cast<char*>(kSymbolicDoc)},
      {0, nullptr},
  };
  return class_object(g_klu_symbolic_type, "tovik.KluSymbolic", sizeof(SymbolicObject), slots);
}

const FunctionDef kAnalyzeKlu{"analyze_klu",
                              "analyze_klu(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                              "Analyse a square CSC matrix for the KLU path (transversal, block triangular\n"
                              "form, AMD inside every diagonal block).\n"
                              "\n"
                              "Parameters\n"
                              "----------\n"
                              "n : int\n"
                              "    The dimension.\n"
                              "indptr, indices : numpy.ndarray\n"
                              "    int64 column pointers (``n + 1``) and row indices.\n"
                              "data : numpy.ndarray\n"
                              "    Values (float64, complex128, float32 or complex64); the matching may\n"
                              "    use them.\n"
                              "settings : KluSettings, optional\n"
                              "**kwargs\n"
                              "    KluSettings keywords overriding ``settings``.\n"
                              "\n"
                              "Returns\n"
                              "-------\n"
                              "KluSymbolic",
                              analyze_klu};

const FunctionDef kKluFactor{"klu_factor",
                             "klu_factor(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                             "Analyse and factor a square CSC matrix on the KLU path in one step.\n"
                             "\n"
                             "Parameters\n"
                             "----------\n"
                             "n : int\n"
                             "    The dimension.\n"
                             "indptr, indices : numpy.ndarray\n"
                             "    int64 column pointers (``n + 1``) and row indices.\n"
                             "data : numpy.ndarray\n"
                             "    Values (float64, complex128, float32 or complex64); their dtype is the\n"
                             "    handle's dtype.\n"
                             "settings : KluSettings, optional\n"
                             "**kwargs\n"
                             "    KluSettings keywords overriding ``settings``.\n"
                             "\n"
                             "Returns\n"
                             "-------\n"
                             "Klu\n"
                             "    A factor whose multipliers pass 512 (single precision: 32), whose\n"
                             "    entries of U pass 64 (4) times the largest entry of the (row-scaled)\n"
                             "    matrix, or whose smallest pivot falls below 2^-26 (2^-16) times it\n"
                             "    checks its solves: see :meth:`Klu.solve` and the warning of\n"
                             "    ``diagnostics()``.\n"
                             "\n"
                             "Raises\n"
                             "------\n"
                             "RuntimeError\n"
                             "    A structurally or numerically singular matrix, or the caller's interrupt.",
                             klu_factor};

template PyResult<Request<PyKluSettings, GeneralCsc>> request<KluPolicy, GeneralCsc>(const char*, PyObject*, PyObject*);
template PyResult<Request<PySettings, GeneralCsc>> request<SolverPolicy, GeneralCsc>(const char*, PyObject*, PyObject*);
template PyResult<Request<PySettings, CscMatrix>> request<SolverPolicy, CscMatrix>(const char*, PyObject*, PyObject*);
template PyResult<Request<PyAutoSettings, GeneralCsc>> request<AutoPolicy, GeneralCsc>(const char*, PyObject*,
                                                                                       PyObject*);

}  // namespace tovik::binding
