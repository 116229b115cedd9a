#include "supernodal.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <type_traits>

#include "settings.hpp"

namespace tovik::binding {

namespace {

using handle_detail::int_object;
using handle_detail::read;
using numeric::ldlt::LdltSymbolic;
using numeric::lu::LuSymbolic;

// ---------------------------------------------------------------------------
// The two paths

struct LuPath {
  using Analysis = LuSymbolic;
  using Family = LuFamily;
  template <class T>
  using Matrix = GeneralCsc<T>;
  template <class T>
  using Face = numeric::lu::LuSolver<T>;
  static constexpr bool lower = false;
  static constexpr const char* symbolic_name = "LuSymbolic";
  template <class T>
  static Face<T> face(numeric::lu::LuSolver<T>&& s) {
    return std::move(s);
  }
  static std::size_t factor_nnz(const Analysis& a) { return a.symbolic_factor_nnz(); }
};

struct LdltPath {
  using Analysis = LdltSymbolic;
  using Family = LdltFamily;
  template <class T>
  using Matrix = CscMatrix<T>;
  template <class T>
  using Face = numeric::ldlt::LdltSolver<T>;
  static constexpr bool lower = true;
  static constexpr const char* symbolic_name = "LdltSymbolic";
  template <class T>
  static Face<T> face(numeric::ldlt::LdltSolver<T>&& s) {
    return std::move(s);
  }
  static std::size_t factor_nnz(const Analysis& a) {
    return a.analysis.inner ? a.analysis.inner->symbolic.factor_nnz : 0;
  }
};

// The record behind an analysis object.
template <class Path>
struct PySupernodalSymbolic {
  typename Path::Analysis analysis;
  Pattern pattern;
  PySettings settings;
};

// The settings an analysis or factorization runs with: force_accept without
// a preconditioner asks for forced pivots. It only ever sets the mode.
numeric::SolverSettings folded(const PySettings& s) {
  numeric::SolverSettings copy = s.settings;
  if (s.force_accept && !s.preconditioner) copy.pivot_mode = numeric::PivotMode::ForceAccept();
  return copy;
}

// ---------------------------------------------------------------------------
// The factor-dtype rule

template <class T>
constexpr const char* twin_name() {
  if constexpr (std::is_same_v<T, double>)
    return "float32";
  else if constexpr (std::is_same_v<T, cplx<double>>)
    return "complex64";
  else
    return nullptr;
}

PyErr no_twin(std::string_view given, const char* own, const char* twin) {
  const std::string advice = twin != nullptr ? fmt::format("'{}' or '{}'", own, twin)
                                             : fmt::format("'{}' (it has no lower-precision twin)", own);
  return PyErr::value_error(fmt::format("factor_dtype '{}' does not fit a {} matrix: use {}", given, own, advice));
}

// A double-precision value whose single-precision rounding overflows: the
// demoted factorization would silently hold an infinity.
template <class T>
bool beyond_single(const T& v) {
  auto over = [](double x) { return std::isfinite(x) && std::isinf(static_cast<float>(x)); };
  if constexpr (is_complex_v<T>)
    return over(v.re) || over(v.im);
  else
    return over(v);
}

template <class T, class M>
std::optional<PyErr> demotion_overflow(const M& m, const char* twin) {
  for (std::size_t k = 0; k < m.values.size(); ++k)
    if (beyond_single(m.values[k]))
      return PyErr::value_error(
          fmt::format("matrix value of modulus {:g} at stored position {} is beyond the {} range: factor_dtype '{}' "
                      "cannot hold it; factor in {} or rescale the matrix",
                      modulus(m.values[k]), k, twin, twin, dtype_name<T>()));
  return std::nullopt;
}

// Factors `matrix` in T, or in its single-precision twin when factor_dtype
// names it, and wraps the handle.
template <class Path, class T>
PyResult<nb::object> field_factor(const typename Path::Analysis& analysis, typename Path::template Matrix<T>&& matrix,
                                  const numeric::SolverSettings& settings,
                                  const std::optional<std::string>& factor_dtype) {
  using Family = typename Path::Family;
  using Value = typename Family::Value;
  using Face = typename Path::template Face<T>;
  using M = typename Path::template Matrix<T>;
  using Arms = decltype(Value::arm);
  const char* own = dtype_name<T>();
  if (!factor_dtype || *factor_dtype == own) {
    auto solver = call_unlocked([&] { return analysis.template factor<T>(matrix, settings); }, Collect::yes);
    if (!solver) return raise(std::move(solver.error()));
    using P = Pair<T, Face, M>;
    return wrap_handle<Family>(
        Value{Arms(std::in_place_type<P>, P{Path::face(std::move(*solver)), std::move(matrix)})});
  }
  constexpr const char* twin = twin_name<T>();
  if constexpr (twin_name<T>() != nullptr) {
    if (*factor_dtype == twin) {
      if (auto e = demotion_overflow<T>(matrix, twin)) return raise(std::move(*e));
      using L = SingleOf<T>;
      auto solver = call_unlocked(
          [&] {
            auto low = matrix.demoted();
            return analysis.template factor<L>(low, settings);
          },
          Collect::yes);
      if (!solver) return raise(std::move(solver.error()));
      using P = Pair<T, MixedPrecision<typename Path::template Face<L>>, M>;
      return wrap_handle<Family>(Value{Arms(
          std::in_place_type<P>,
          P{MixedPrecision<typename Path::template Face<L>>(Path::face(std::move(*solver))), std::move(matrix)})});
    }
  }
  return raise(no_twin(*factor_dtype, own, twin));
}

// ---------------------------------------------------------------------------
// Analysis objects

template <class Path>
PyTypeObject*& symbolic_type() {
  static PyTypeObject* slot = nullptr;
  return slot;
}

template <class Path>
const PySupernodalSymbolic<Path>& record_of(PyObject* self) {
  return owned_record<PySupernodalSymbolic<Path>>(self);
}

template <class Path>
PyResult<nb::object> wrap_symbolic(PySupernodalSymbolic<Path>&& record) {
  return wrap_owner(symbolic_type<Path>(), std::move(record), "analysis");
}

// A method's settings: the given Settings object's copy, or the analysis' own,
// with the keywords merged.
template <class Path>
PyResult<PySettings> method_settings(PyObject* self, PyObject* given, PyObject* kwargs) {
  auto s = settings_arg(given, "settings");
  if (!s) return raise(std::move(s.error()));
  return settings_from(*s ? std::move(**s) : record_of<Path>(self).settings.clone(), kwargs);
}

template <class Path>
PyObject* symbolic_factor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static const std::string display = fmt::format("{}.factor()", Path::symbolic_name);
    const auto& rec = record_of<Path>(self);
    static constexpr const char* kNames[] = {"data", "settings"};
    auto bound = bind_args(Params{display.c_str(), kNames, 1, true}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto settings = method_settings<Path>(self, (*bound)[1], kwargs_of(*bound));
    if (!settings) return raise(std::move(settings.error()));
    const numeric::SolverSettings run = folded(*settings);
    std::optional<PerScalar<Path::template Matrix>> matrix;
    {
      auto values = rec.pattern.values_of((*bound)[0], Path::lower);
      if (!values) return raise(std::move(values.error()));
      // The kept pattern passed the analysis' validation, and the LU
      // factorization validates the full matrix it factors.
      auto m = assemble<Path::template Matrix>(rec.pattern, values->ptr(), Path::lower);
      if (!m) return raise(std::move(m.error()));
      matrix = std::move(*m);
    }
    return std::visit(
        [&]<class T>(typename Path::template Matrix<T>& a) {
          return field_factor<Path, T>(rec.analysis, std::move(a), run, settings->factor_dtype);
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
    auto settings = method_settings<Path>(self, (*bound)[2], kwargs_of(*bound));
    if (!settings) return raise(std::move(settings.error()));
    auto kind = scalar_kind(*dtype);
    if (!kind) return raise(std::move(kind.error()));
    auto plan = unlocked([&] {
      return with_kind(*kind, [&]<class T>() {
        return rec.analysis.template memory_plan<T>(settings->settings, static_cast<std::size_t>(*nrhs));
      });
    });
    memory::collect();
    if (!plan) return raise(std::move(plan.error()));
    return memory_plan_dict(*plan, rec.pattern, kind->bytes);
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
    const auto& a = record_of<Path>(self).analysis;
    return memory_estimate_dict(with_kind(*kind, [&]<class T>() { return a.template estimate_memory<T>(); }));
  });
}

template <class Path>
PyObject* sym_n(PyObject* self, void*) {
  return entry([&] { return int_object(record_of<Path>(self).pattern.n); });
}
template <class Path>
PyObject* sym_factor_nnz(PyObject* self, void*) {
  return entry([&] { return int_object(Path::factor_nnz(record_of<Path>(self).analysis)); });
}
template <class Path>
PyObject* sym_heap_bytes(PyObject* self, void*) {
  return entry([&] {
    const auto& r = record_of<Path>(self);
    return int_object(r.analysis.heap_bytes() + 8 * (r.pattern.indptr.capacity() + r.pattern.indices.capacity()));
  });
}
template <class Path>
PyObject* sym_n_levels(PyObject* self, void*) {
  return entry([&] { return int_object(record_of<Path>(self).analysis.n_levels()); });
}
template <class Path>
PyObject* sym_level_widths(PyObject* self, void*) {
  return entry([&]() -> PyResult<nb::object> {
    const auto widths = record_of<Path>(self).analysis.level_widths();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(widths.size()));
    if (list == nullptr) return raise_fetched();
    nb::object keep = nb::steal(list);
    for (std::size_t i = 0; i < widths.size(); ++i) {
      PyObject* v = PyLong_FromSize_t(widths[i]);
      if (v == nullptr) return raise_fetched();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return keep;
  });
}
template <class Path>
PyObject* sym_front_dims(PyObject* self, void*) {
  return entry([&]() -> PyResult<nb::object> {
    const auto dims = record_of<Path>(self).analysis.front_dims();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(dims.size()));
    if (list == nullptr) return raise_fetched();
    nb::object keep = nb::steal(list);
    for (std::size_t i = 0; i < dims.size(); ++i) {
      PyObject* t =
          Py_BuildValue("(nn)", static_cast<Py_ssize_t>(dims[i].first), static_cast<Py_ssize_t>(dims[i].second));
      if (t == nullptr) return raise_fetched();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
    }
    return keep;
  });
}
template <class Path>
PyObject* sym_settings(PyObject* self, void*) {
  return entry([&] { return wrap_settings(record_of<Path>(self).settings.clone()); });
}

template <class Path>
PyObject* symbolic_repr(PyObject* self) {
  return entry([&]() -> PyResult<nb::object> {
    const auto& r = record_of<Path>(self);
    return str_object(fmt::format("{}(n={}, factor_nnz={}, n_levels={})", Path::symbolic_name, r.pattern.n,
                                  Path::factor_nnz(r.analysis), r.analysis.n_levels()));
  });
}

constexpr const char* kFactorDocTail =
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray or scipy.sparse matrix\n"
    "    The CSC values in the pattern's order (float64, complex128, float32 or\n"
    "    complex64), or a SciPy sparse matrix with the analysed pattern.\n"
    "settings : Settings, optional\n"
    "    Settings to factor with; by default those of the analysis.\n"
    "**kwargs\n"
    "    Settings keywords overriding ``settings`` for this call; ``factor_dtype``\n"
    "    'float32' on float64 data (or 'complex64' on complex128 data) stores the\n"
    "    factor in single precision.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    An unknown setting, or a ``settings`` that is not a Settings.\n"
    "ValueError\n"
    "    A bad setting value, an unsupported dtype, a value count or a pattern\n"
    "    that differs from the analysed one, a ``factor_dtype`` that does not fit\n"
    "    the data, or a value beyond the single-precision range for a\n"
    "    single-precision factor.\n"
    "RuntimeError\n"
    "    \"numerically singular at column ...\" or \"factorization interrupted by\n"
    "    the caller's flag\".";

const std::string kLuFactorMethodDoc = std::string(
                                           "factor($self, data, settings=None, **kwargs)\n--\n\n"
                                           "Factor a value set on the analysed pattern.\n"
                                           "\n"
                                           "Returns\n"
                                           "-------\n"
                                           "Lu\n") +
                                       kFactorDocTail;
const std::string kLdltFactorMethodDoc = std::string(
                                             "factor($self, data, settings=None, **kwargs)\n--\n\n"
                                             "Factor a value set on the analysed lower-triangle pattern.\n"
                                             "\n"
                                             "Returns\n"
                                             "-------\n"
                                             "Ldlt\n") +
                                         kFactorDocTail;

constexpr const char* kMemoryPlanDoc =
    "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
    "Predicted heap of a factorization of this pattern, before any numeric work.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dtype : str, optional\n"
    "    'float64', 'float32', 'complex128' or 'complex64' (or their short codes).\n"
    "nrhs : int, optional\n"
    "    Right-hand sides per solve.\n"
    "settings : Settings, optional\n"
    "    Settings of the planned factorization; by default those of the analysis.\n"
    "**kwargs\n"
    "    Settings keywords overriding ``settings``.\n"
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
    "    An unknown setting.";

constexpr const char* kEstimateDoc =
    "estimate_memory($self, dtype=\"float64\")\n--\n\n"
    "A-priori size and work of a factorization from the symbolic analysis.\n"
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
    "    An unknown dtype name.";

template <class Path>
PyMethodDef* symbolic_methods() {
  static PyMethodDef m[] = {
      {"factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&symbolic_factor<Path>)),
       METH_VARARGS | METH_KEYWORDS, (Path::lower ? kLdltFactorMethodDoc : kLuFactorMethodDoc).c_str()},
      {"memory_plan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&symbolic_memory_plan<Path>)),
       METH_VARARGS | METH_KEYWORDS, kMemoryPlanDoc},
      {"estimate_memory", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&symbolic_estimate_memory<Path>)),
       METH_VARARGS | METH_KEYWORDS, kEstimateDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return m;
}

template <class Path>
PyGetSetDef* symbolic_getset() {
  static PyGetSetDef g[] = {
      {"n", sym_n<Path>, nullptr, "Matrix dimension ``n``.", nullptr},
      {"factor_nnz", sym_factor_nnz<Path>, nullptr,
       Path::lower ? "Predicted factor entries (the fill of ``L``)." : "Predicted factor entries, ``nnz(L) + nnz(U)``.",
       nullptr},
      {"heap_bytes", sym_heap_bytes<Path>, nullptr,
       "Heap bytes of the analysis itself plus 8 per reserved entry of the kept\n"
       "``indptr`` and ``indices``.",
       nullptr},
      {"n_levels", sym_n_levels<Path>, nullptr, "Levels of the supernodal elimination tree.", nullptr},
      {"level_widths", sym_level_widths<Path>, nullptr,
       "Supernodes per height, leaves (height 0) first; ``n_levels`` entries.", nullptr},
      {"front_dims", sym_front_dims<Path>, nullptr, "``(columns, rows)`` of every front.", nullptr},
      {"settings", sym_settings<Path>, nullptr,
       Path::lower ? "The settings of the analysis; the defaults for :meth:`factor`."
                   : "The settings the analysis adopted; the defaults for :meth:`factor`.",
       nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return g;
}

template <class Path>
PyResult<nb::object> make_symbolic_class(const char* qualname, const char* doc) {
  PyTypeObject*& slot = symbolic_type<Path>();
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc<PySupernodalSymbolic<Path>>)},
      {Py_tp_repr, reinterpret_cast<void*>(&symbolic_repr<Path>)},
      {Py_tp_methods, symbolic_methods<Path>()},
      {Py_tp_getset, symbolic_getset<Path>()},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  return class_object(slot, qualname, sizeof(OwnerObject<PySupernodalSymbolic<Path>>), slots);
}

// ---------------------------------------------------------------------------
// Module functions

// The analysis of one call with the fold, run with the lock released; the
// adopted settings carry the folded copy and the request's binding fields.
template <class Path, class Req>
PyResult<PySupernodalSymbolic<Path>> analyze_request(Req& req, const PerScalar<Path::template Matrix>& matrix) {
  using Analysis = typename Path::Analysis;
  auto out = std::visit(
      [&](const auto& a) {
        return call_unlocked(
            [&]() -> Result<std::pair<Analysis, numeric::SolverSettings>> {
              numeric::SolverSettings copy = folded(req.settings);
              auto analysis = Analysis::analyze(a, copy);
              if (!analysis) return fail(std::move(analysis.error()));
              return std::pair<Analysis, numeric::SolverSettings>(std::move(*analysis), std::move(copy));
            },
            Collect::yes);
      },
      matrix);
  if (!out) return raise(std::move(out.error()));
  PySettings adopted = std::move(req.settings);
  adopted.settings = std::move(out->second);
  return PySupernodalSymbolic<Path>{std::move(out->first), std::move(req.pattern), std::move(adopted)};
}

template <class Path>
PyObject* analyze_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static const std::string display = Path::lower ? "analyze_ldlt()" : "analyze_lu()";
    auto req = request<SolverPolicy, Path::template Matrix>(display.c_str(), args, kwargs);
    if (!req) return raise(std::move(req.error()));
    auto rec = analyze_request<Path>(*req, req->matrix);
    if (!rec) return raise(std::move(rec.error()));
    // The analysis keeps no values.
    req->matrix = PerScalar<Path::template Matrix>();
    return wrap_symbolic<Path>(std::move(*rec));
  });
}

template <class Path>
PyObject* factor_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    static const std::string display = Path::lower ? "ldlt_factor()" : "lu_factor()";
    auto req = request<SolverPolicy, Path::template Matrix>(display.c_str(), args, kwargs);
    if (!req) return raise(std::move(req.error()));
    auto matrix = std::move(req->matrix);
    auto rec = analyze_request<Path>(*req, matrix);
    if (!rec) return raise(std::move(rec.error()));
    return std::visit(
        [&]<class T>(typename Path::template Matrix<T>& a) {
          return field_factor<Path, T>(rec->analysis, std::move(a), rec->settings.settings, rec->settings.factor_dtype);
        },
        matrix);
  });
}

// ---------------------------------------------------------------------------
// Handle classes: repr and the Ldlt inertia

template <class Family>
std::string handle_repr(const typename Family::Value& v) {
  return std::visit(
      [](const auto& pair) {
        using S = typename std::remove_cvref_t<decltype(pair)>::solver_type;
        using T = typename std::remove_cvref_t<decltype(pair)>::value_type;
        return fmt::format("{}(n={}, factor_nnz={}, dtype='{}', factor_dtype='{}')", Family::name,
                           Direct<S>::n(pair.solver), Direct<S>::factor_nnz(pair.solver), dtype_name<T>(),
                           dtype_name<typename Direct<S>::factor_type>());
      },
      v.arm);
}

template <class T>
const numeric::ldlt::LdltSolver<T>& face_of(const numeric::ldlt::LdltSolver<T>& s) {
  return s;
}
template <class S>
const S& face_of(const MixedPrecision<S>& m) {
  return m.low();
}

PyObject* get_inertia(PyObject* self, void*) {
  return read<LdltFamily>(self, [](const auto& pair) -> PyResult<nb::object> {
    const auto& in = face_of(pair.solver).pivots().inertia;
    PyObject* t = Py_BuildValue("(KKK)", static_cast<unsigned long long>(in.positive),
                                static_cast<unsigned long long>(in.negative), static_cast<unsigned long long>(in.zero));
    if (t == nullptr) return raise_fetched();
    return nb::steal(t);
  });
}

PyGetSetDef kLdltGetSet[] = {
    {"inertia", get_inertia, nullptr,
     "``(n_pos, n_neg, n_zero)``: signs of the eigenvalues of ``D`` (of the matrix,\n"
     "for real symmetric input), as the factorization counted them.",
     nullptr},
};

}  // namespace

const char* const LuFamily::doc =
    "A supernodal LU factorization, from :func:`tovik.lu_factor` or\n"
    ":meth:`LuSymbolic.factor`.\n"
    "\n"
    "Solve with :meth:`solve`, :meth:`solve_many` and :meth:`solve_transpose`;\n"
    "precondition :meth:`gmres`, :meth:`gmres_block`, :meth:`cocg` and :meth:`cocr`\n"
    "with it. ``factor_dtype`` tells the precision the factor is stored in: a float64 or\n"
    "complex128 handle may hold a single-precision factor (refine its solves with\n"
    "``refine``). Several threads may solve on one handle at once. New values on\n"
    "the same pattern take a new factor from the analysis object.";

const char* const LdltFamily::doc =
    "A supernodal LDL^T factorization of a symmetric (or complex symmetric)\n"
    "matrix given by its lower triangle, from :func:`tovik.ldlt_factor` or\n"
    ":meth:`LdltSymbolic.factor`.\n"
    "\n"
    "Solve with :meth:`solve`, :meth:`solve_many` and :meth:`solve_transpose`;\n"
    "``inertia`` counts the signs of the pivots; precondition :meth:`gmres`,\n"
    ":meth:`gmres_block`, :meth:`cocg` and :meth:`cocr` with it. Several threads may solve on one\n"
    "handle at once. New values on the same pattern take a new factor from the\n"
    "analysis object.";

std::string LuFamily::repr(const Value& v) { return handle_repr<LuFamily>(v); }
std::string LdltFamily::repr(const Value& v) { return handle_repr<LdltFamily>(v); }
std::span<const PyMethodDef> LuFamily::methods() { return krylov_methods<LuFamily>(); }
std::span<const PyGetSetDef> LuFamily::getset() { return {}; }
std::span<const PyMethodDef> LdltFamily::methods() { return krylov_methods<LdltFamily>(); }
std::span<const PyGetSetDef> LdltFamily::getset() { return kLdltGetSet; }

PyResult<nb::object> lu_symbolic_class(PyObject*) {
  return make_symbolic_class<LuPath>("tovik.LuSymbolic",
                                     "Analysis of a general pattern for the supernodal LU path, from\n"
                                     ":func:`tovik.analyze_lu`. Factor any value set on the\n"
                                     "same pattern with :meth:`factor`.");
}

PyResult<nb::object> ldlt_symbolic_class(PyObject*) {
  return make_symbolic_class<LdltPath>("tovik.LdltSymbolic",
                                       "Analysis of a symmetric pattern (ordering, elimination tree, supernodes),\n"
                                       "from :func:`tovik.analyze_ldlt`. Factor any value set on\n"
                                       "the same pattern with :meth:`factor`; the analysis is paid once.");
}

#define TOVIK_MATRIX_PARAMS           \
  "\n"                                \
  "Parameters\n"                      \
  "----------\n"                      \
  "n : int\n"                         \
  "    The dimension.\n"              \
  "indptr, indices : numpy.ndarray\n" \
  "    int64 column pointers (``n + 1``) and row indices.\n"

const FunctionDef kAnalyzeLu{"analyze_lu",
                              "analyze_lu(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                              "Analyse a square CSC matrix for the supernodal LU path.\n" TOVIK_MATRIX_PARAMS
                              "data : numpy.ndarray\n"
                              "    Values (float64, complex128, float32 or complex64); the row matching\n"
                              "    and scaling are computed from them.\n"
                              "settings : Settings, optional\n"
                              "**kwargs\n"
                              "    Settings keywords overriding ``settings``.\n"
                              "\n"
                              "Returns\n"
                              "-------\n"
                              "LuSymbolic",
                              analyze_fn<LuPath>};

const FunctionDef kAnalyzeLdlt{"analyze_ldlt",
                                "analyze_ldlt(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                                "Analyse the lower-triangle pattern of a symmetric CSC matrix for the\n"
                                "supernodal LDL^T path.\n" TOVIK_MATRIX_PARAMS
                                "    Only the lower triangle (row >= column) is given.\n"
                                "data : numpy.ndarray\n"
                                "    Values (float64, complex128, float32 or complex64), validated and then\n"
                                "    dropped: the analysis reads only the pattern.\n"
                                "settings : Settings, optional\n"
                                "**kwargs\n"
                                "    Settings keywords overriding ``settings``.\n"
                                "\n"
                                "Returns\n"
                                "-------\n"
                                "LdltSymbolic",
                                analyze_fn<LdltPath>};

const FunctionDef kLuFactor{
    "lu_factor",
    "lu_factor(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
    "Analyse and factor a square CSC matrix on the supernodal LU path in one step.\n" TOVIK_MATRIX_PARAMS
    "data : numpy.ndarray\n"
    "    Values (float64, complex128, float32 or complex64); their dtype is the\n"
    "    handle's dtype.\n"
    "settings : Settings, optional\n"
    "**kwargs\n"
    "    Settings keywords overriding ``settings`` (``factor_dtype='float32'``\n"
    "    on float64 data gives a single-precision factor).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Lu\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    A ``factor_dtype`` that does not fit the data, or a value beyond the\n"
    "    single-precision range for a single-precision factor.\n"
    "RuntimeError\n"
    "    A numerically singular matrix (a zero column), or the caller's interrupt.\n"
    "\n"
    "Pivots are searched inside each supernode's diagonal block. By default a\n"
    "tiny pivot is lifted (static pivoting) and large multipliers are noted; such\n"
    "a factor's solves measure their backward error and refine (see ``solve``).",
    factor_fn<LuPath>};

const FunctionDef kLdltFactor{"ldlt_factor",
                               "ldlt_factor(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                               "Analyse and factor a symmetric CSC matrix, given by its lower triangle, on\n"
                               "the supernodal LDL^T path in one step.\n" TOVIK_MATRIX_PARAMS
                               "data : numpy.ndarray\n"
                               "    Values (float64, complex128, float32 or complex64); their dtype is the\n"
                               "    handle's dtype.\n"
                               "settings : Settings, optional\n"
                               "**kwargs\n"
                               "    Settings keywords overriding ``settings``.\n"
                               "\n"
                               "Returns\n"
                               "-------\n"
                               "Ldlt\n"
                               "\n"
                               "Raises\n"
                               "------\n"
                               "ValueError\n"
                               "    A ``factor_dtype`` that does not fit the data, or a value beyond the\n"
                               "    single-precision range for a single-precision factor.\n"
                               "RuntimeError\n"
                               "    \"invalid input: ...\" for an entry above the diagonal, a singular\n"
                               "    matrix (a zero column), or the caller's interrupt.\n"
                               "\n"
                               "Bunch-Kaufman pivots are searched inside each panel of a supernode. By\n"
                               "default a tiny pivot is lifted (static pivoting) and large multipliers are\n"
                               "noted; such a factor's solves measure their backward error and refine\n"
                               "(see ``solve``).",
                               factor_fn<LdltPath>};

#undef TOVIK_MATRIX_PARAMS

}  // namespace tovik::binding
