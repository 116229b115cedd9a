/*
 * Binds the supernodal LU and LDL^T solvers to Python: the analysis objects, the factor handles'
 * own parts and the module functions that create both. A request's matrix goes through
 * analyze_request, which folds the settings, runs the library analysis and yields a
 * PySupernodalSymbolic record. That record is either kept behind an analysis object, whose later
 * factor calls arrive at factor_kept, or used at once by the one-step factor hook. Both routes end
 * in field_factor, which picks the precision, factors with the interpreter lock released and wraps
 * solver and matrix into a handle. LuPath and LdltPath supply the types and names that let one set
 * of templates serve both factorizations.
 */
#include "supernodal.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <type_traits>

#include "settings.hpp"

namespace tovik::binding {

namespace {

// The rule of factor_dtype for a T matrix: absent, T's own name or its
// twin's; anything else is refused with "factor_dtype '{}' does not fit a {}
// matrix: use {}" and the names that fit.
template <class T>
std::optional<PyErr> factor_dtype_misfit(const std::optional<std::string>& factor_dtype) {
  // Both names are compile-time constants of T. twin is null for a type that has no
  // single-precision counterpart, so it has to be tested before it is compared or formatted.
  constexpr const char* own = dtype_name<T>();
  constexpr const char* twin = twin_name<T>();
  // The order of the tests matters: an absent factor_dtype ends the test before it is
  // dereferenced, and a null twin is never compared with a std::string, which would be undefined
  // behaviour.
  if (!factor_dtype || *factor_dtype == own || (twin != nullptr && *factor_dtype == twin)) return std::nullopt;
  // For a float64 matrix asked for 'complex64' the advice reads "'float64' or 'float32'". For a
  // float32 matrix only its own name is offered.
  const std::string advice = twin != nullptr ? fmt::format("'{}' or '{}'", own, twin)
                                             : fmt::format("'{}' (it has no lower-precision twin)", own);
  return PyErr::value_error(
      fmt::format("factor_dtype '{}' does not fit a {} matrix: use {}", *factor_dtype, own, advice));
}

using handle_detail::int_object;
using handle_detail::read;
using numeric::ldlt::LdltSymbolic;
using numeric::lu::LuSymbolic;

// ---------------------------------------------------------------------------
// The two paths

template <class Path>
struct PySupernodalSymbolic;

// What LU and LDL^T share of their path hooks (path.hpp); written below.
template <class P>
struct SupernodalHooks {
  using Policy = SolverPolicy;
  using FactorSettings = PySettings;
  // Keep these names and their order in step with the signature written at the head of the factor
  // docstrings: data, settings, then the settings keywords.
  static constexpr const char* factor_names[] = {"data", "settings"};
  static constexpr bool factor_kwargs = true;

  // P is still incomplete while this base class is instantiated, so a declaration here may not
  // look inside P. Members such as P::Analysis are reached only from function bodies or from
  // templates instantiated later.
  static auto analyze(auto& req) -> PyResult<PySupernodalSymbolic<P>>;
  static PyResult<nb::object> factor(auto& req);
  static PyResult<PySettings> method_settings(const auto& r, PyObject* given, PyObject* kwargs) {
    return solver_method_settings(r.settings, given, kwargs, r.pattern.n);
  }
  // T does not occur in a deducible position, so the caller has to name it. It must be the scalar
  // type of the matrix passed in.
  template <class T>
  static PyResult<nb::object> factor_kept(const auto& r, auto&& matrix, const PySettings& settings);
  // with_kind turns the scalar kind known at run time into the template argument T, which is what
  // allows the library's templated planner to be called from a dtype chosen in Python.
  static MemoryPlan plan(const auto& r, const PySettings& settings, ScalarKind kind, std::uint64_t nrhs) {
    return with_kind(kind, [&]<class T>() {
      return r.analysis.template memory_plan<T>(settings.settings, static_cast<std::size_t>(nrhs));
    });
  }
  // Takes no settings, unlike plan: the result depends on the analysis and the scalar type alone.
  static PyResult<nb::object> estimate(const auto& r, ScalarKind kind) {
    return memory_estimate_dict(with_kind(kind, [&]<class T>() { return r.analysis.template estimate_memory<T>(); }));
  }
  static std::uint64_t n(const auto& r) { return r.pattern.n; }
  // Counts the analysis only. The heap_bytes attribute is documented to add 8 bytes per reserved
  // entry of the kept index arrays on top of this.
  static std::size_t analysis_bytes(const auto& r) { return r.analysis.heap_bytes(); }
  static PyResult<nb::object> repr(const auto& r) {
    return str_object(fmt::format("{}(n={}, factor_nnz={}, n_levels={})", P::symbolic_name, r.pattern.n,
                                  P::factor_nnz(r.analysis), r.analysis.n_levels()));
  }
};

// Compile-time description of the LU route; it has no data members. The base receives LuPath
// itself as P, so the shared hooks reach the names below without virtual calls.
struct LuPath : SupernodalHooks<LuPath> {
  using Analysis = LuSymbolic;
  using Family = LuFamily;
  using Record = PySupernodalSymbolic<LuPath>;
  template <class T>
  using Matrix = GeneralCsc<T>;
  // Must be the type that Analysis::factor<T> yields, because field_factor moves that result into
  // a pair declared with this alias.
  template <class T>
  using Solver = numeric::lu::LuSolver<T>;
  // The matrix is given in full, not as a triangle. In this code the flag selects the docstrings
  // of the analysis class.
  static constexpr bool lower = false;
  static constexpr const char* symbolic_name = "LuSymbolic";
  static constexpr const char* analyze_display = "analyze_lu()";
  static constexpr const char* factor_display = "lu_factor()";
  static std::size_t factor_nnz(const Analysis& a) { return a.symbolic_factor_nnz(); }
};

// Compile-time description of the LDL^T route, with the same member names as LuPath, since the
// shared templates look them up by name. A member that a shared hook starts to use has to be added
// to both.
struct LdltPath : SupernodalHooks<LdltPath> {
  using Analysis = LdltSymbolic;
  using Family = LdltFamily;
  using Record = PySupernodalSymbolic<LdltPath>;
  template <class T>
  using Matrix = CscMatrix<T>;
  template <class T>
  using Solver = numeric::ldlt::LdltSolver<T>;
  // The matrix is represented by its lower triangle, diagonal included, which is also what the
  // docstrings chosen by this flag tell the user.
  static constexpr bool lower = true;
  static constexpr const char* symbolic_name = "LdltSymbolic";
  static constexpr const char* analyze_display = "analyze_ldlt()";
  static constexpr const char* factor_display = "ldlt_factor()";
  // The inner analysis can be absent. The count is then reported as 0 instead of reading through
  // an empty holder, so repr and the factor_nnz attribute still work.
  static std::size_t factor_nnz(const Analysis& a) {
    return a.analysis.inner ? a.analysis.inner->symbolic.factor_nnz : 0;
  }
};

// The record behind an analysis object.
template <class Path>
struct PySupernodalSymbolic {
  // The symbolic result that factorizations on this object reuse. The factoring code takes it by
  // const reference, so one analysis can serve many value sets.
  typename Path::Analysis analysis;
  // The analysed index structure, kept without any values. Its n is the matrix order that repr,
  // the n hook and the settings merge read.
  Pattern pattern;
  // The settings as they stood after the analysis, with the pivot mode already folded in. They are
  // the starting point that method_settings hands on for a later factor call.
  PySettings settings;
};

// The settings an analysis or factorization runs with: force_accept without
// a preconditioner asks for forced pivots. It only ever sets the mode.
numeric::SolverSettings folded(const PySettings& s) {
  // Works on a copy, so the record passed in keeps its own pivot mode. With force_accept set and
  // no preconditioner the copy gets ForceAccept; with force_accept set and a preconditioner given,
  // the pivot mode stays as it was. Folding an already folded record changes nothing, so doing it
  // at the analysis and again at a later factor call is harmless.
  numeric::SolverSettings copy = s.settings;
  if (s.force_accept && !s.preconditioner) copy.pivot_mode = numeric::PivotMode::ForceAccept();
  return copy;
}

// ---------------------------------------------------------------------------
// The single-precision factorization

// A double-precision value whose single-precision rounding overflows: the
// demoted factorization would silently hold an infinity.
template <class T>
bool beyond_single(const T& v) {
  // Infinities and NaNs already in the matrix are not reported here, because only a finite value
  // that turns infinite counts. For example 1e39 is caught and 1e38 passes, the largest float
  // being about 3.4e38. A tiny value such as 1e-50, which rounds to zero, passes as well.
  auto over = [](double x) { return std::isfinite(x) && std::isinf(static_cast<float>(x)); };
  // The real and imaginary parts are converted separately, so one overflowing part is enough to
  // refuse the value.
  if constexpr (is_complex_v<T>)
    return over(v.re) || over(v.im);
  else
    return over(v);
}

// T has to be named by the caller, while M is deduced. Returns an error for the first offending
// value in storage order and nullopt when there is none.
template <class T, class M>
std::optional<PyErr> demotion_overflow(const M& m, const char* twin) {
  // k indexes the array of stored values, not a row or column. With the float64 values {1, 1e39}
  // the message names modulus 1e+39 at stored position 1. The scan is linear in the number of
  // stored entries and stops at the first hit.
  for (std::size_t k = 0; k < m.values.size(); ++k)
    if (beyond_single(m.values[k]))
      return PyErr::value_error(
          fmt::format("matrix value of modulus {:g} at stored position {} is beyond the {} range: factor_dtype '{}' "
                      "cannot hold it; factor in {} or rescale the matrix",
                      modulus(m.values[k]), k, twin, twin, dtype_name<T>()));
  // A matrix without stored values also ends here.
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
  using Solver = typename Path::template Solver<T>;
  using M = typename Path::template Matrix<T>;
  using Arms = decltype(Value::arm);
  // Judged before any numeric work starts. In the one-step functions the analysis has already run
  // by this point, so a misfit is reported only after that cost.
  if (auto misfit = factor_dtype_misfit<T>(factor_dtype)) return raise(std::move(*misfit));
  // An absent factor_dtype and the matrix's own type name mean the same thing: factor in T, with
  // no demoted copy and no range check.
  if (!factor_dtype || *factor_dtype == dtype_name<T>()) {
    // The lambda runs without the interpreter lock and therefore must not touch Python objects.
    // Capturing by reference is fine because the call returns only when the work is over. The
    // matrix is still needed here, so it may be moved away only afterwards.
    auto solver =
        call_unlocked_signalled([&] { return analysis.template factor<T>(matrix, settings); }, Collect::yes);
    // On failure nothing has been wrapped yet; the library's error is passed on as the Python
    // exception.
    if (!solver) return raise(std::move(solver.error()));
    using P = Pair<T, Solver, M>;
    // The variant alternative is selected by type, so the pair has to match one of the family's
    // arms exactly. The handle takes ownership of the matrix together with the solver and receives
    // the interrupt flag the factorization ran with.
    return wrap_handle<Family>(
        Value{Arms(std::in_place_type<P>, P{std::move(*solver), std::move(matrix)}), settings.interrupt});
  }
  // Past the rule, the twin was named.
  if constexpr (constexpr const char* twin = twin_name<T>(); twin != nullptr) {
    // This has to come before the demotion. Once converted, an overflowed value could not be told
    // from an infinity that was in the input.
    if (auto e = demotion_overflow<T>(matrix, twin)) return raise(std::move(*e));
    using L = SingleOf<T>;
    // The same analysis object serves the narrower type, so no second analysis is needed; only the
    // template argument changes from T to L.
    auto solver = call_unlocked_signalled(
        [&] {
          // The demotion also runs with the lock released. The single-precision copy is local to
          // the lambda and is freed when the factorization ends, whether it succeeds or fails.
          auto low = matrix.demoted();
          return analysis.template factor<L>(low, settings);
        },
        Collect::yes);
    if (!solver) return raise(std::move(solver.error()));
    using Low = MixedPrecision<typename Path::template Solver<L>>;
    using P = Pair<T, Low, M>;
    // The pair keeps T as its value type and holds the original matrix, not the demoted one. A
    // float64 handle with a float32 factor therefore still reports dtype 'float64' and can refine
    // against the double-precision values.
    return wrap_handle<Family>(
        Value{Arms(std::in_place_type<P>, P{Low(std::move(*solver)), std::move(matrix)}), settings.interrupt});
  } else {
    // Without a twin the rule above lets through only an absent name or the type's own, and both
    // have returned already. Arriving here means that factor_dtype_misfit and this function no
    // longer agree.
    internal_failure("factor_dtype passed its rule for a matrix without a single-precision twin");
  }
}

// ---------------------------------------------------------------------------
// Analysis objects

template <class Path>
const PySupernodalSymbolic<Path>& record_of(PyObject* self) {
  return path::record_of<Path>(self);
}

// CPython expects a getter to return a new reference, or null with an exception set. The lambdas
// of these getters give a result object instead, and entry stands between the two forms.
template <class Path>
PyObject* sym_factor_nnz(PyObject* self, void*) {
  return entry([&] { return int_object(Path::factor_nnz(record_of<Path>(self).analysis)); });
}
template <class Path>
PyObject* sym_n_levels(PyObject* self, void*) {
  return entry([&] { return int_object(record_of<Path>(self).analysis.n_levels()); });
}
// The list has one entry per height, starting with the leaves. The converter returns a new Python
// integer for each width.
template <class Path>
PyObject* sym_level_widths(PyObject* self, void*) {
  return entry([&] {
    return path::list_of(record_of<Path>(self).analysis.level_widths(),
                         [](std::size_t w) { return PyLong_FromSize_t(w); });
  });
}
template <class Path>
PyObject* sym_front_dims(PyObject* self, void*) {
  return entry([&] {
    return path::list_of(record_of<Path>(self).analysis.front_dims(), [](const auto& d) {
      // The format "(nn)" reads two Py_ssize_t arguments from a variadic call, where nothing
      // converts them implicitly. The casts are therefore required, and the order is columns
      // first, then rows.
      return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(d.first), static_cast<Py_ssize_t>(d.second));
    });
  });
}
template <class Path>
PyObject* sym_settings(PyObject* self, void*) {
  // Hands out a clone, so changing the returned object does not alter the analysis. The interrupt
  // flag is the exception: it stays shared with the record.
  return entry([&] { return wrap_settings(record_of<Path>(self).settings.clone()); });
}

// Common ending of both factor docstrings. It starts with an empty line because the text placed
// before it ends with the body of the Returns section.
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
    "    factor in single precision. The ``factor_dtype`` in force (the call's,\n"
    "    or the analysis') is judged against the dtype of ``data``, whatever\n"
    "    the values the analysis was made from.\n"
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
    "    the caller's flag\".\n"
    "KeyboardInterrupt\n"
    "    Ctrl-C while the factorization runs on the main thread: the workers\n"
    "    stop at their next check (a custom SIGINT handler runs as written; one\n"
    "    that raises ends the call with its exception).";

// Joined at run time because the tail is a pointer and not a literal. The string needs static
// storage, since the method table keeps only its c_str() pointer. It is filled during this file's
// dynamic initialization, so the method table must not be built earlier than that.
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

// The TOVIK_ names are macros that expand to string literals, so the compiler joins the whole text
// and no std::string is needed.
constexpr const char* kMemoryPlanDoc =
    "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
    "Predicted heap of a factorization of this pattern, before any numeric work.\n"
    TOVIK_PLAN_PARAMS
    "settings : Settings, optional\n"
    "    Settings of the planned factorization; by default those of the analysis.\n"
    "**kwargs\n"
    "    Settings keywords overriding ``settings``.\n"
    TOVIK_PLAN_RETURNS
    "ValueError\n"
    "    An unknown dtype name or a bad setting value.\n"
    "TypeError\n"
    "    An unknown setting.";

constexpr const char* kEstimateDoc =
    "estimate_memory($self, dtype=\"float64\")\n--\n\n"
    "A-priori size and work of a factorization from the symbolic analysis.\n"
    TOVIK_ESTIMATE_TAIL;

// One table per path, created on the first call. It must live as long as the process, because
// CPython keeps pointers into the table instead of copying it.
template <class Path>
PyMethodDef* symbolic_methods() {
  // The docstring pointers are read when this static is first initialized. The final row of nulls
  // marks the end for CPython and has to stay last.
  static PyMethodDef m[] = {
      {"factor", handle_detail::as_cfunction(&path::symbolic_factor<Path>), METH_VARARGS | METH_KEYWORDS,
       (Path::lower ? kLdltFactorMethodDoc : kLuFactorMethodDoc).c_str()},
      {"memory_plan", handle_detail::as_cfunction(&path::symbolic_memory_plan<Path>), METH_VARARGS | METH_KEYWORDS,
       kMemoryPlanDoc},
      {"estimate_memory", handle_detail::as_cfunction(&path::symbolic_estimate_memory<Path>),
       METH_VARARGS | METH_KEYWORDS, kEstimateDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return m;
}

template <class Path>
PyGetSetDef* symbolic_getset() {
  // The null in the third column means there is no setter, so assigning to one of these attributes
  // raises AttributeError. The row of nulls at the end is the terminator.
  static PyGetSetDef g[] = {
      {"n", path::symbolic_n<Path>, nullptr, "Matrix dimension ``n``.", nullptr},
      {"factor_nnz", sym_factor_nnz<Path>, nullptr,
       Path::lower ? "Predicted factor entries (the fill of ``L``)." : "Predicted factor entries, ``nnz(L) + nnz(U)``.",
       nullptr},
      {"heap_bytes", path::symbolic_heap_bytes<Path>, nullptr,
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

// ---------------------------------------------------------------------------
// Module functions

// The analysis of one call with the fold, run with the lock released (on
// the main thread Ctrl-C stops it, as it stops a factorization); the adopted
// settings carry the folded copy and the request's binding fields.
template <class Path, class Req>
PyResult<PySupernodalSymbolic<Path>> analyze_request(Req& req, const PerScalar<Path::template Matrix>& matrix) {
  using Analysis = typename Path::Analysis;
  // The matrix variant may hold any of the supported scalar types, yet the Analysis type does not
  // depend on the scalar. All arms thus return the same type, as std::visit demands.
  auto out = std::visit(
      [&](const auto& a) {
        // The lambda states its return type because its two return statements, an error and a
        // pair, would not deduce to one type.
        return call_unlocked_signalled(
            [&]() -> Result<std::pair<Analysis, numeric::SolverSettings>> {
              // The folded copy goes into the analysis by name and comes back beside the result.
              // Whatever the analysis leaves in it becomes the settings of the record.
              numeric::SolverSettings copy = folded(req.settings);
              auto analysis = Analysis::analyze(a, copy);
              if (!analysis) return fail(std::move(analysis.error()));
              return std::pair<Analysis, numeric::SolverSettings>(std::move(*analysis), std::move(copy));
            },
            Collect::yes);
      },
      matrix);
  // Leaves before anything is moved out of the request, so a failed analysis does not consume it.
  if (!out) return raise(std::move(out.error()));
  // From here on the request is used up: its settings and its pattern are moved into the record
  // and must not be read again by the caller.
  PySettings adopted = std::move(req.settings);
  // Only the library part is replaced. The preconditioner, factor_dtype and force_accept fields
  // keep the values the request came with.
  adopted.settings = std::move(out->second);
  return PySupernodalSymbolic<Path>{std::move(out->first), std::move(req.pattern), std::move(adopted)};
}

// The values are passed by const reference and do not enter the record, so a factorization on the
// resulting object needs data of its own.
template <class P>
auto SupernodalHooks<P>::analyze(auto& req) -> PyResult<PySupernodalSymbolic<P>> {
  // The factor_dtype is kept for the analysis' factorizations, each of which
  // judges it against the values it is given (of any of the four types).
  return analyze_request<P>(req, req.matrix);
}

// The one-step route: analyse, then factor the very same values. The analysis record is a local
// and is dropped when the call returns.
template <class P>
PyResult<nb::object> SupernodalHooks<P>::factor(auto& req) {
  // Takes ownership of the values first. The analysis only reads them, and field_factor later
  // moves them into the handle.
  auto matrix = std::move(req.matrix);
  auto rec = analyze_request<P>(req, matrix);
  if (!rec) return raise(std::move(rec.error()));
  return std::visit(
      [&]<class T>(typename P::template Matrix<T>& a) {
        // These settings were folded by analyze_request, so they are passed as they are. The
        // variant is spent afterwards, since the matrix is moved out of it.
        return field_factor<P, T>(rec->analysis, std::move(a), rec->settings.settings, rec->settings.factor_dtype);
      },
      matrix);
}

template <class P>
template <class T>
PyResult<nb::object> SupernodalHooks<P>::factor_kept(const auto& r, auto&& matrix, const PySettings& settings) {
  // The call's own keywords may have set force_accept after the analysis, so the fold is needed
  // here. The matrix is moved even when the caller passed an lvalue, so callers must not use it
  // afterwards.
  return field_factor<P, T>(r.analysis, std::move(matrix), folded(settings), settings.factor_dtype);
}

// ---------------------------------------------------------------------------
// Handle classes: repr and the Ldlt inertia

template <class Family>
std::string handle_repr(const typename Family::Value& v) {
  // The visitor recovers the solver and value types from the stored pair, as the handle's Python
  // class does not tell the precision.
  return std::visit(
      [](const auto& pair) {
        using S = typename std::remove_cvref_t<decltype(pair)>::solver_type;
        using T = typename std::remove_cvref_t<decltype(pair)>::value_type;
        // dtype is the type of the matrix and factor_dtype that of the stored factor; they differ
        // only for a mixed-precision arm. A float32 factor of float64 data prints as Lu(n=3,
        // factor_nnz=..., dtype='float64', factor_dtype='float32').
        return fmt::format("{}(n={}, factor_nnz={}, dtype='{}', factor_dtype='{}')", Family::name,
                           Direct<S>::n(pair.solver), Direct<S>::factor_nnz(pair.solver), dtype_name<T>(),
                           dtype_name<typename Direct<S>::factor_type>());
      },
      v.arm);
}

// The LDL^T factor of an arm: its own, or a mixed-precision arm's single-precision one.
template <class T>
const numeric::ldlt::LdltSolver<T>& factor_of(const numeric::ldlt::LdltSolver<T>& s) {
  // A plain solver is its own factor. Together with the overload below this lets get_inertia treat
  // both kinds of arm alike.
  return s;
}
template <class S>
const S& factor_of(const MixedPrecision<S>& m) {
  return m.low();
}

// Reads the counts stored with the pivots, so no new factorization is done. For a mixed-precision
// handle they are the counts of the single-precision factorization.
PyObject* get_inertia(PyObject* self, void*) {
  return read<LdltFamily>(self, [](const auto& pair) -> PyResult<nb::object> {
    const auto& in = factor_of(pair.solver).pivots().inertia;
    // The format code K takes an unsigned long long from a variadic call, so the casts have to
    // match it exactly. Two positive and one negative pivot give (2, 1, 0).
    PyObject* t = Py_BuildValue("(KKK)", static_cast<unsigned long long>(in.positive),
                                static_cast<unsigned long long>(in.negative), static_cast<unsigned long long>(in.zero));
    if (t == nullptr) return raise_fetched();
    // Py_BuildValue returned a new reference. steal takes it over without raising the count, which
    // would otherwise leak the tuple.
    return nb::steal(t);
  });
}

// Has no terminating row of nulls, unlike the tables of the analysis classes, because it is passed
// on as a span that carries its length. A null row added here would count as an attribute.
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
    "complex128 handle may hold a single-precision factor. Its solves promise\n"
    "the bound of the factor's precision (2^-17, see :meth:`solve`) unless\n"
    "``refine`` asks for more: refinement against the double-precision matrix\n"
    "toward ``target``; a checked solve of such a handle refines to the double\n"
    "bound (2^-40). Several threads may solve on one handle at once. New values\n"
    "on the same pattern take a new factor from the analysis object.";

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
// An empty span: LU adds no attributes of its own to the handle class, whereas LDL^T adds inertia.
std::span<const PyGetSetDef> LuFamily::getset() { return {}; }
std::span<const PyMethodDef> LdltFamily::methods() { return krylov_methods<LdltFamily>(); }
std::span<const PyGetSetDef> LdltFamily::getset() { return kLdltGetSet; }

// The part of the name before the dot is the module and the rest the class name, following
// CPython's convention for type names. Both tables passed in are function-local statics and so
// outlive the class.
PyResult<nb::object> lu_symbolic_class(PyObject*) {
  return path::symbolic_class<LuPath>("tovik.LuSymbolic", symbolic_methods<LuPath>(), symbolic_getset<LuPath>(),
                                      "Analysis of a general pattern for the supernodal LU path, from\n"
                                     ":func:`tovik.analyze_lu`. Factor any value set on the\n"
                                     "same pattern with :meth:`factor`.");
}

PyResult<nb::object> ldlt_symbolic_class(PyObject*) {
  return path::symbolic_class<LdltPath>("tovik.LdltSymbolic", symbolic_methods<LdltPath>(),
                                        symbolic_getset<LdltPath>(),
                                        "Analysis of a symmetric pattern (ordering, elimination tree, supernodes),\n"
                                       "from :func:`tovik.analyze_ldlt`. Factor any value set on\n"
                                       "the same pattern with :meth:`factor`; the analysis is paid once.");
}

// The Raises entries the analysis and factor functions share: the
// TypeError of their arguments, and the analyses' ValueError.
#define TOVIK_ARGUMENT_TYPE_ERROR                                             \
  "TypeError\n"                                                               \
  "    An unknown setting, a ``settings`` that is not a Settings, or index\n" \
  "    arrays that are not int64 arrays.\n"
// Used by the two analysis functions only. The factor functions spell out their own ValueError
// entry, because there a factor_dtype must also fit the data and a value can exceed the
// single-precision range.
#define TOVIK_ANALYSIS_VALUE_ERROR                                            \
  "ValueError\n"                                                              \
  "    A bad setting value (a ``factor_dtype`` that names none of the four\n" \
  "    types among them), a bad pattern (``indptr`` length, a negative\n"     \
  "    index), an unsupported ``data`` dtype or a ``data`` of another\n"      \
  "    length than the pattern's.\n"

// CPython takes the text up to the line with the two dashes as the signature, provided it starts
// with the function's name. Renaming the function therefore means changing both strings.
const FunctionDef kAnalyzeLu{"analyze_lu",
                              "analyze_lu(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                              "Analyse a square CSC matrix for the supernodal LU path.\n" TOVIK_MATRIX_PARAMS
                              "data : numpy.ndarray\n"
                              "    Values (float64, complex128, float32 or complex64); the row matching\n"
                              "    and scaling are computed from them.\n"
                              "settings : Settings, optional\n"
                              "**kwargs\n"
                              "    Settings keywords overriding ``settings``. A ``factor_dtype`` is kept\n"
                              "    for :meth:`LuSymbolic.factor`, which applies it to the values it\n"
                              "    gets: values of any of the four types may be factored on one analysis.\n"
                              "\n"
                              "Returns\n"
                              "-------\n"
                              "LuSymbolic\n"
                              "\n"
                              "Raises\n"
                              "------\n"
                              TOVIK_ARGUMENT_TYPE_ERROR
                              TOVIK_ANALYSIS_VALUE_ERROR
                              "RuntimeError\n"
                              "    \"invalid input: ...\" for unsorted or out-of-range rows, a\n"
                              "    structurally singular pattern (naming its structural rank), or the\n"
                              "    caller's interrupt.",
                              path::analyze_fn<LuPath>};

// Unlike the LU analysis, this one does not use the numbers in data, so one result suits any
// values on the same lower triangle.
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
                                "    Settings keywords overriding ``settings``. A ``factor_dtype`` is kept\n"
                                "    for :meth:`LdltSymbolic.factor`, which applies it to the values it\n"
                                "    gets: values of any of the four types may be factored on one analysis.\n"
                                "\n"
                                "Returns\n"
                                "-------\n"
                                "LdltSymbolic\n"
                                "\n"
                                "Raises\n"
                                "------\n"
                                TOVIK_ARGUMENT_TYPE_ERROR
                                TOVIK_ANALYSIS_VALUE_ERROR
                                "RuntimeError\n"
                                "    \"invalid input: ...\" for an entry above the diagonal or unsorted\n"
                                "    or out-of-range rows, a structurally singular pattern, or the\n"
                                "    caller's interrupt.",
                                path::analyze_fn<LdltPath>};

// In the example the right-hand side is A times a vector of ones: 4+1=5, 1+4+1=6 and 2+4=6, hence
// the solution of ones. The second column of the solve_many example, (4, 1, 0), is the first
// column of A, so its solution is the first unit vector. The "..." in the printed handle matches
// only under doctest's ELLIPSIS option.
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
    TOVIK_ARGUMENT_TYPE_ERROR
    "ValueError\n"
    "    A bad setting value, a bad pattern or ``data``, a ``factor_dtype`` that\n"
    "    does not fit the data (judged after the analysis: 'float32' fits\n"
    "    float64 data, 'complex64' complex128 data, and each type fits itself),\n"
    "    or a value beyond the single-precision range for a single-precision\n"
    "    factor.\n"
    "RuntimeError\n"
    "    A structurally singular pattern (refused by the analysis, naming its\n"
    "    structural rank), a numerically singular matrix, or the caller's interrupt.\n"
    "KeyboardInterrupt\n"
    "    Ctrl-C while the factorization runs on the main thread: the workers\n"
    "    stop at their next check (a custom SIGINT handler runs as written; one\n"
    "    that raises ends the call with its exception).\n"
    "\n"
    "Pivots are searched inside each supernode's diagonal block. By default a\n"
    "tiny pivot is lifted (static pivoting) and large multipliers are noted; such\n"
    "a factor's solves measure their backward error and refine (see ``solve``).\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np, scipy.sparse as sp, tovik\n"
    ">>> A = sp.csc_matrix(np.array([[4.0, 1.0, 0.0], [1.0, 4.0, 1.0], [0.0, 2.0, 4.0]]))\n"
    ">>> args = (3, A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)\n"
    ">>> f = tovik.lu_factor(*args)\n"
    ">>> f.solve(np.array([5.0, 6.0, 6.0])).round(12)\n"
    "array([1., 1., 1.])\n"
    ">>> f.solve_many(np.array([[5.0, 4.0], [6.0, 1.0], [6.0, 0.0]])).round(12)\n"
    "array([[1., 1.],\n"
    "       [1., 0.],\n"
    "       [1., 0.]])\n"
    "\n"
    "A single-precision factor of float64 data, its solves refined in float64:\n"
    "\n"
    ">>> f32 = tovik.lu_factor(*args, factor_dtype=\"float32\")\n"
    ">>> f32\n"
    "Lu(n=3, factor_nnz=..., dtype='float64', factor_dtype='float32')\n"
    ">>> bool(np.allclose(f32.solve(np.array([5.0, 6.0, 6.0]), refine=2), 1.0, rtol=0, atol=1e-12))\n"
    "True",
    path::factor_fn<LuPath>};

// Shares path::factor_fn with the LU version and differs only in the path type. The input has to
// be the lower triangle alone: a full symmetric matrix is refused for its entries above the
// diagonal, not silently halved.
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
                               TOVIK_ARGUMENT_TYPE_ERROR
                               "ValueError\n"
                               "    A bad setting value, a bad pattern or ``data``, a ``factor_dtype``\n"
                               "    that does not fit the data (judged after the analysis), or a value\n"
                               "    beyond the single-precision range for a single-precision factor.\n"
                               "RuntimeError\n"
                               "    \"invalid input: ...\" for an entry above the diagonal, a structurally\n"
                               "    singular pattern (refused by the analysis) or a numerically singular\n"
                               "    matrix, or the caller's interrupt.\n"
                               "KeyboardInterrupt\n"
                               "    Ctrl-C while the factorization runs on the main thread: the workers\n"
                               "    stop at their next check (a custom SIGINT handler runs as written; one\n"
                               "    that raises ends the call with its exception).\n"
                               "\n"
                               "Bunch-Kaufman pivots are searched inside each panel of a supernode. By\n"
                               "default a tiny pivot is lifted (static pivoting) and large multipliers are\n"
                               "noted; such a factor's solves measure their backward error and refine\n"
                               "(see ``solve``).",
                               path::factor_fn<LdltPath>};

}  // namespace tovik::binding
