/*
 * Binds the KLU analysis and the one-step factorization to Python. KluPath gathers the types,
 * names and static functions that the templates in path:: are instantiated with; a request carries
 * its matrix as a variant over scalar types, which std::visit opens to reach typed code. The
 * one-step function and the factor method of an analysis object meet in factor_klu, which runs the
 * numeric work with the lock released and then moves solver and matrix into one Klu handle. The
 * getters and the repr read the record inside the Python object. Failures travel as results:
 * solver errors go through raise(), and entry() closes the getters towards the interpreter.
 */
#include "klu.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <type_traits>

#include "convert_detail.hpp"
#include "klu_handle.hpp"

namespace tovik::binding {

using numeric::klu::KluSymbolic;

namespace {

// ---------------------------------------------------------------------------
// The path

// The Klu handle of a finished factorization: the arm of T with the kept matrix.
template <class T>
PyResult<nb::object> klu_handle(numeric::klu::KluSolver<T>&& solver, GeneralCsc<T>&& matrix) {
  // Solver and matrix are moved into one pair, so both arguments are spent after the call.
  // in_place_type picks the variant's arm by type: with T = float the arm is KluPair<float>, and
  // no conversion between scalar types can slip in.
  return wrap_handle<KluFamily>(
      KluValue{PerScalar<KluPair>(std::in_place_type<KluPair<T>>, KluPair<T>{std::move(solver), std::move(matrix)})});
}

// Factors the assembled matrix with the lock released, collects, and wraps
// the handle or maps the error. `analysis` is null for the one-step
// function, which analyses first and frees the analysis before the lock is
// taken back.
template <class T>
PyResult<nb::object> factor_klu(const KluSymbolic* analysis, GeneralCsc<T>&& a, const numeric::KluSettings& settings) {
  // The lambda holds everything by reference, so the analysis, the matrix and the settings must
  // outlive this call, and it must touch no Python object. Its return type is written out because
  // the branches return both solver results and what fail() makes, which deduction could not bring
  // together.
  auto solver = call_unlocked_heard(
      [&]() -> Result<numeric::klu::KluSolver<T>> {
        if (analysis != nullptr) return analysis->factor(a, settings);
        // The fresh analysis dies with the lambda, so the solver that leaves it has to stand
        // without the analysis it came from.
        auto fresh = KluSymbolic::analyze(a, settings);
        if (!fresh) return fail(std::move(fresh.error()));
        return fresh->factor(a, settings);
      },
      Collect::yes);
  // On failure the matrix has not been moved and simply ends with its owner; no handle is made.
  if (!solver) return raise(std::move(solver.error()));
  // The matrix may be moved only now: factor() read it by reference, and a move before that would
  // have handed it an emptied matrix.
  return klu_handle<T>(std::move(*solver), std::move(a));
}

// Never instantiated for its state: it has only static members, and the path templates take it as
// a type argument. A change to a signature here has to fit those templates.
struct KluPath {
  using Policy = KluPolicy;
  template <class T>
  using Matrix = GeneralCsc<T>;
  using Record = PyKluSymbolic;
  using FactorSettings = PyKluSettings;
  static constexpr bool lower = false;
  static constexpr const char* analyze_display = "analyze_klu()";
  static constexpr const char* factor_display = "klu_factor()";
  static constexpr const char* symbolic_name = "KluSymbolic";
  // Names and order repeat the signature in the docstring of factor in kSymbolicMethods, as
  // factor_kwargs repeats its **kwargs; change them together.
  static constexpr const char* factor_names[] = {"data", "settings"};
  static constexpr bool factor_kwargs = true;

  // KluSymbolic does not depend on the scalar type, so every arm of the variant yields the same
  // result type, as std::visit requires. Pattern and settings are moved out of the request only
  // after the analysis succeeded, and the request is spent then. The matrix does not go into the
  // record.
  static PyResult<Record> analyze(path::RequestOf<KluPath>& req) {
    auto analysis = std::visit(
        [&](const auto& a) {
          return call_unlocked_heard([&] { return KluSymbolic::analyze(a, req.settings.settings); }, Collect::yes);
        },
        req.matrix);
    if (!analysis) return raise(std::move(analysis.error()));
    return Record{std::move(*analysis), std::move(req.pattern), std::move(req.settings)};
  }
  // The null analysis tells factor_klu to analyse first. The template lambda recovers T from the
  // arm held, which is needed to name factor_klu<T>; the matrix is moved out of the request, while
  // the settings are only referred to.
  static PyResult<nb::object> factor(path::RequestOf<KluPath>& req) {
    return std::visit(
        [&]<class T>(GeneralCsc<T>& a) { return factor_klu<T>(nullptr, std::move(a), req.settings.settings); },
        req.matrix);
  }
  // The base of a method's settings: the given KluSettings object's copy, or
  // the analysis' own settings.
  static PyResult<PyKluSettings> method_settings(const Record& r, PyObject* given, PyObject* kwargs) {
    // Three outcomes are told apart: an error, no object given, and settings given. Without an
    // object the base is the record's settings, which are const here and stay as they were; the
    // keywords go on top of whichever base was chosen.
    auto s = klu_settings_arg(given, "settings");
    if (!s) return raise(std::move(s.error()));
    return klu_settings_from(*s ? std::move(**s) : r.settings, kwargs);
  }
  template <class T>
  static PyResult<nb::object> factor_kept(const Record& r, GeneralCsc<T>&& a, const PyKluSettings& settings) {
    // The kept analysis is used in place, without a copy, while the lock is released, so the
    // object that owns the record must stay alive until this returns.
    return factor_klu<T>(&r.analysis, std::move(a), settings.settings);
  }
  static MemoryPlan plan(const Record& r, const PyKluSettings& settings, ScalarKind kind, std::uint64_t nrhs) {
    // The dtype enters only through kind.bytes, so kinds with the same value there get the same
    // plan. The result is a bare MemoryPlan: unlike estimate, this step has no error to map.
    return r.analysis.memory_plan_for(kind.bytes, settings.settings, nrhs);
  }
  static PyResult<nb::object> estimate(const Record& r, ScalarKind kind) {
    // The estimate runs the symbolic fill the first time: without the lock.
    auto estimate = unlocked([&] { return r.analysis.estimate_memory_for(kind.bytes); });
    // The error is mapped and the dict is built after unlocked() has returned, since making Python
    // objects needs the lock.
    if (!estimate) return raise(std::move(estimate.error()));
    return memory_estimate_dict(*estimate);
  }
  static std::uint64_t n(const Record& r) { return r.analysis.n; }
  // Counts the analysis alone; the pattern kept beside it in the record is not part of this
  // figure.
  static std::size_t analysis_bytes(const Record& r) { return r.analysis.heap_bytes(); }
  // Defined further down because it needs predicted_nnz, which is declared after this struct.
  static PyResult<nb::object> repr(const Record& r);
};

// Gives a reference, not a copy: use it only while self is alive.
const PyKluSymbolic& record_of(PyObject* self) { return path::record_of<KluPath>(self); }

PyResult<nb::object> int_of(std::uint64_t v) { return handle_detail::int_object(v); }

// entry() turns the lambda's PyResult into the PyObject* that a CPython getter returns. The unused
// second parameter is the closure, null for each row of kSymbolicGetSet.
PyObject* get_n_blocks(PyObject* self, void*) {
  return entry([&] { return int_of(record_of(self).analysis.n_blocks()); });
}
PyObject* get_max_block_size(PyObject* self, void*) {
  return entry([&] { return int_of(record_of(self).analysis.max_block_size()); });
}
// Converts the boundaries one by one to Python integers. Three blocks of sizes 2, 1 and 3 give 0,
// 2, 3, 6: block k runs from entry k up to, but not including, entry k + 1.
PyObject* get_block_ptr(PyObject* self, void*) {
  return entry([&] {
    return path::list_of(record_of(self).analysis.block_ptr, [](std::size_t b) { return PyLong_FromSize_t(b); });
  });
}
// The predicted entries of the analysis, from the symbolic fill it runs the
// first time, without the lock.
PyResult<std::uint64_t> predicted_nnz(const PyKluSymbolic& r) {
  // Shared by the factor_nnz getter and the repr, so both show the same number and both can fail
  // with the same error.
  return unlocked([&] { return r.analysis.symbolic_factor_nnz(); });
}

// The return type is spelled out because raise() and int_of() need not return the same type.
PyObject* get_factor_nnz(PyObject* self, void*) {
  return entry([&]() -> PyResult<nb::object> {
    auto nnz = predicted_nnz(record_of(self));
    if (!nnz) return raise(std::move(nnz.error()));
    return int_of(*nnz);
  });
}
PyObject* get_settings(PyObject* self, void*) {
  return entry([&] { return wrap_klu_settings(record_of(self).settings); });
}

// Printing an analysis can be costly the first time and can raise, because the entry count comes
// from the symbolic fill. A result reads like "KluSymbolic(n=6, n_blocks=3, factor_nnz=11)".
PyResult<nb::object> KluPath::repr(const Record& r) {
  const KluSymbolic& a = r.analysis;
  auto nnz = predicted_nnz(r);
  if (!nnz) return raise(std::move(nnz.error()));
  const std::string text = fmt::format("KluSymbolic(n={}, n_blocks={}, factor_nnz={})", a.n, a.n_blocks(), *nnz);
  return str_object(text);
}

// Each docstring starts with the signature, then "--" and a blank line: CPython cuts this head off
// to make the text signature, so its form must be kept. The functions take keywords, hence the
// cast to the plain function type, and the null row ends the table.
PyMethodDef kSymbolicMethods[] = {
    {"factor", handle_detail::as_cfunction(&path::symbolic_factor<KluPath>), METH_VARARGS | METH_KEYWORDS,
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
     "    the caller's flag\".\n"
     "KeyboardInterrupt\n"
     "    Ctrl-C while the factorization runs on the main thread."},
    {"memory_plan", handle_detail::as_cfunction(&path::symbolic_memory_plan<KluPath>), METH_VARARGS | METH_KEYWORDS,
     "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
     "Predicted heap of a KLU factorization of this pattern, before any numeric work.\n"
     TOVIK_PLAN_PARAMS
     "settings : KluSettings, optional\n"
     "    Settings of the planned factorization; by default those of the analysis.\n"
     "**kwargs\n"
     "    KluSettings keywords overriding ``settings``.\n"
     TOVIK_PLAN_RETURNS
     "ValueError\n"
     "    An unknown dtype name or a bad setting value.\n"
     "TypeError\n"
     "    An unknown KLU setting."},
    {"estimate_memory", handle_detail::as_cfunction(&path::symbolic_estimate_memory<KluPath>),
     METH_VARARGS | METH_KEYWORDS,
     "estimate_memory($self, dtype=\"float64\")\n--\n\n"
     "A-priori size and work of a factorization from the exact symbolic fill.\n"
     TOVIK_ESTIMATE_TAIL},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only, and the row of nulls ends the table.
PyGetSetDef kSymbolicGetSet[] = {
    {"n", path::symbolic_n<KluPath>, nullptr, "Matrix dimension ``n``.", nullptr},
    {"n_blocks", get_n_blocks, nullptr, "Number of diagonal blocks of the block triangular form.", nullptr},
    {"max_block_size", get_max_block_size, nullptr, "Dimension of the largest diagonal block.", nullptr},
    {"block_ptr", get_block_ptr, nullptr, "Block boundaries in the permuted order (``n_blocks + 1`` entries).",
     nullptr},
    {"factor_nnz", get_factor_nnz, nullptr, "Predicted factor entries.", nullptr},
    {"heap_bytes", path::symbolic_heap_bytes<KluPath>, nullptr,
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

}  // namespace

// The tables and the text have static storage, so the class may keep pointing at them.
PyResult<nb::object> klu_symbolic_class(PyObject*) {
  return path::symbolic_class<KluPath>("tovik.KluSymbolic", kSymbolicMethods, kSymbolicGetSet, kSymbolicDoc);
}

// A const object at namespace scope has internal linkage by default; the extern declaration in
// klu.hpp is what makes this one and kKluFactor visible to other sources.
const FunctionDef kAnalyzeKlu{"analyze_klu",
                              "analyze_klu(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                              "Analyse a square CSC matrix for the KLU path (transversal, block triangular\n"
                              "form, AMD inside every diagonal block).\n" TOVIK_MATRIX_PARAMS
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
                              path::analyze_fn<KluPath>};

// Worked limits for the text below: if the largest entry of the row-scaled matrix is 1000 in
// double precision, the solves are checked once an entry of U passes 64000 or the smallest pivot
// falls below about 1.5e-5 (1000 times 2^-26).
const FunctionDef kKluFactor{"klu_factor",
                             "klu_factor(n, indptr, indices, data, settings=None, **kwargs)\n--\n\n"
                             "Analyse and factor a square CSC matrix on the KLU path in one step.\n" TOVIK_MATRIX_PARAMS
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
                             "    A structurally or numerically singular matrix, or the caller's interrupt.\n"
                             "KeyboardInterrupt\n"
                             "    Ctrl-C while the numeric factorization runs on the main thread: it\n"
                             "    looks at the pending signal handlers every few tens of milliseconds,\n"
                             "    as it looks at the interrupt flag.",
                             path::factor_fn<KluPath>};

}  // namespace tovik::binding
