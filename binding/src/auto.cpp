/*
 * Exposes the automatic path to Python: it converts the arguments, analyses a pattern, factors
 * values on it and wraps the result in a handle. AutoPolicy turns the arguments into one bundle of
 * settings, which AutoPath uses either to build an analysis record or to factor a matrix in one
 * shot. A record can factor many value sets, and the handles made from it share its analysis
 * through a shared pointer. The counts of a handle follow the backend that its solver names at the
 * time of the call, so they can change after a refactor or a fall-back.
 */
#include "auto.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "klu_handle.hpp"
#include "sparse/layout.hpp"
#include "supernodal.hpp"

namespace tovik::binding {

using numeric::autopath::AutoBackend;
using numeric::autopath::AutoSymbolic;

// ---------------------------------------------------------------------------
// Settings

PyResult<AutoPolicy::Given> AutoPolicy::convert(const BoundArgs& b) {
  // Reads the optional arguments by position: 0 to 3 are the matrix (n, indptr, indices, data), 4
  // the settings, 5 the KLU settings, 6 and 7 the two thresholds. The positions follow the
  // signatures in kAnalyzeAuto and kAutoFactor, so reordering those means changing the indices
  // here.
  Given g;
  auto s = settings_arg(b[4], "settings");
  if (!s) return raise(std::move(s.error()));
  g.settings = std::move(*s);
  auto k = klu_settings_arg(b[5], "klu_settings");
  if (!k) return raise(std::move(k.error()));
  g.klu = std::move(*k);
  // Both thresholds go through the same checks; the index selects the argument, its name in error
  // messages and, at the end, the field that takes the value.
  for (std::size_t i : {std::size_t{6}, std::size_t{7}}) {
    PyObject* o = b[i];
    // An omitted argument and None mean the same: the field of g stays empty, and merge then
    // leaves the default in place.
    if (o == nullptr || o == Py_None) continue;
    // Another type than a number is the wrong argument; a bool or a complex
    // value is a number neither threshold means, refused as the float
    // settings refuse it.
    if (!is_bool(o) && !is_complex(o))
      if (auto v = to_f64(o); !v) return raise(argument_error(kNames[i], std::move(v.error())));
    // Every threshold of the route choice means something (NaN or inf: never);
    // an infinite symmetry tolerance would judge every matrix symmetric, a NaN one none.
    auto v = float_setting(kNames[i], o);
    if (!v) return raise(std::move(v.error()));
    (i == 6 ? g.supernodal_flops_per_entry : g.symmetry_tol) = *v;
  }
  return g;
}

// Layers the settings: keywords override the given Settings object, and KLU settings come from
// their own object, with a null keyword dictionary. The result carries the combined AutoSettings
// and also the merged PySettings, because a record needs the latter later as the base for the
// overrides of memory_plan.
PyResult<PyAutoSettings> AutoPolicy::merge(Given given, PyObject* kw) {
  // Keywords are Settings keywords only: KLU choices come through klu_settings.
  auto merged = settings_from(std::move(given.settings), kw, kNames);
  if (!merged) return raise(std::move(merged.error()));
  auto klu = klu_settings_from(std::move(given.klu), nullptr);
  if (!klu) return raise(std::move(klu.error()));
  // merged->settings is passed on without a move, since merged as a whole is moved into the result
  // below. The KLU part has no later use and is moved out.
  AutoSettings autos = AutoSettings::defaults().with_supernodal(merged->settings).with_klu(std::move(klu->settings));
  // Tests whether a value was given, not whether it is nonzero. An explicit 0 therefore replaces
  // the default of 25 and sends every pattern to the supernodal route.
  if (given.supernodal_flops_per_entry) autos.supernodal_flops_per_entry = *given.supernodal_flops_per_entry;
  if (given.symmetry_tol) autos.symmetry_tol = *given.symmetry_tol;
  return PyAutoSettings{std::move(autos), std::move(*merged)};
}

// ---------------------------------------------------------------------------
// Counts of an Auto handle, by the backend of its last factorization

template <class T>
std::size_t Direct<AutoSolver<T>>::factor_nnz(const AutoSolver<T>& s) {
  // The backend tag and the solver pointer are separate, so each case tests its pointer before
  // use. With no successful factorization the tag is None and the count is 0.
  switch (s.backend()) {
    case AutoBackend::Klu:
      return s.klu() ? Direct<numeric::klu::KluSolver<T>>::factor_nnz(*s.klu()) : 0;
    case AutoBackend::Ldlt:
      return s.ldlt() ? s.ldlt()->factor_nnz() : 0;
    case AutoBackend::Lu:
      return s.lu() ? s.lu()->factor_nnz() : 0;
    case AutoBackend::None:
      break;
  }
  return 0;
}

// Only the two supernodal backends report perturbed pivots here; on KLU, or without a
// factorization, the result is 0.
template <class T>
std::size_t Direct<AutoSolver<T>>::n_perturbed(const AutoSolver<T>& s) {
  if (s.backend() == AutoBackend::Ldlt && s.ldlt()) return s.ldlt()->n_perturbed();
  if (s.backend() == AutoBackend::Lu && s.lu()) return s.lu()->n_perturbed();
  return 0;
}

// Follows the same rule as n_perturbed: the count comes from the active LDL^T or LU factor, and is
// 0 for KLU or no factorization.
template <class T>
std::size_t Direct<AutoSolver<T>>::n_dropped(const AutoSolver<T>& s) {
  if (s.backend() == AutoBackend::Ldlt && s.ldlt()) return s.ldlt()->n_dropped();
  if (s.backend() == AutoBackend::Lu && s.lu()) return s.lu()->n_dropped();
  return 0;
}

// Tells whether solves on this handle are checked. There are two independent reasons: another
// backend failed on these values, or the active factor itself asks for it.
template <class T>
bool Direct<AutoSolver<T>>::checked(const AutoSolver<T>& s) {
  // A backend that took over from a failed one checks every solve.
  if (s.fell_back() && s.backend() != AutoBackend::None) return true;
  // Without a fall-back, the answer depends only on the active factor.
  return grown(s);
}

// Asks the active factor alone and leaves fall-backs aside, which is what sets it apart from
// checked. KLU, and also a handle without a factorization, end at klu_checked.
template <class T>
bool Direct<AutoSolver<T>>::grown(const AutoSolver<T>& s) {
  if (s.backend() == AutoBackend::Ldlt && s.ldlt()) return s.ldlt()->checked();
  if (s.backend() == AutoBackend::Lu && s.lu()) return s.lu()->checked();
  return s.klu_checked();
}

// Adds up the heap memory that belongs to this handle. Unlike the counts above it does not select
// by backend, because solvers that are not active still take memory while the handle keeps them.
template <class T>
std::size_t Direct<AutoSolver<T>>::held_bytes(const AutoSolver<T>& s) {
  std::size_t bytes = 0;
  // The analysis counts only when nothing else shares it.
  if (s.symbolic() && s.symbolic().use_count() == 1) bytes += s.symbolic()->heap_bytes();
  bytes += s.own_analysis_bytes();
  // Each pointer is tested on its own, not as alternatives: after a fall-back more than one
  // backend may be present, and each one present is added.
  if (const auto* k = s.klu()) bytes += k->heap_bytes();
  if (const auto* l = s.ldlt()) bytes += l->heap_bytes();
  if (const auto* u = s.lu()) bytes += u->heap_bytes();
  // Uses the capacity of the value array and not its size, since reserved space is held too.
  bytes += kept_bytes(s.matrix()) + sizeof(T) * s.last_values().capacity();
  if (const auto* lower = s.lower()) bytes += kept_bytes(*lower);
  return bytes;
}

// The member definitions above are templates in a source file, so other sources can link only to
// the types instantiated here. A further scalar type needs its own line.
template struct Direct<AutoSolver<double>>;
template struct Direct<AutoSolver<float>>;
template struct Direct<AutoSolver<cplx<double>>>;
template struct Direct<AutoSolver<cplx<float>>>;

namespace {

using handle_detail::read;

// An Auto handle around a finished factorization: the settings of its
// refactors, then the arm of T.
template <class T>
PyResult<nb::object> auto_handle(const AutoSettings& settings, AutoSolver<T>&& solver) {
  // The settings are cloned because the caller keeps its own: in factor_kept they belong to the
  // analysis record, which may serve further factorizations. The arm is chosen by type with
  // in_place_type, so no conversion between scalar types can select another one.
  return wrap_handle<AutoFamily>(AutoValue{
      settings.clone(), PerScalar<AutoPair>(std::in_place_type<AutoPair<T>>, AutoPair<T>{std::move(solver), {}})});
}

// CPython reads the first line, up to the "--" line, as the text signature, and the rest as the
// docstring. The separator and the $self marker have to stay in this form for inspect.signature to
// work.
constexpr const char* kAutoRefactorDoc =
    "refactor($self, data)\n--\n\n"
    "Factor new values on the same pattern, in place. The route of the analysis\n"
    "stays: KLU replays its pivot order (a fresh KLU factorization when the\n"
    "replay meets a zero pivot); the supernodal route takes LDL^T when the values\n"
    "pass the symmetry test (LU when it fails), else LU. Finite values that the\n"
    "route cannot factor go to the other backends (see the class). Values equal\n"
    "to the last factored ones cost nothing. If the call raises, the handle has no\n"
    "factorization: ``backend`` reads ``'none'`` and every solve is refused\n"
    "(\"auto: no successful factorization to solve with\") until a refactor\n"
    "succeeds.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray or scipy.sparse matrix\n"
    "    The new CSC values in the order of the factored matrix (the handle's\n"
    "    ``dtype``), or a SciPy sparse matrix with the factored pattern.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    A different pattern, shape or value count, or values of another dtype.\n"
    "RuntimeError\n"
    "    A numerically singular matrix on every route tried, the caller's\n"
    "    interrupt flag, or another thread using the handle (\"Already\n"
    "    borrowed\": a refactor needs the handle alone).\n"
    "KeyboardInterrupt\n"
    "    Ctrl-C while the call runs on the main thread.";

PyMethodDef kAutoMethods[] = {
    {"refactor", handle_detail::as_cfunction(&handle_detail::refactor<AutoFamily>), METH_VARARGS | METH_KEYWORDS,
     kAutoRefactorDoc},
};

// The lambda is generic because the handle holds one of four solver types, one per scalar type;
// the name comes from the solver, so it follows each refactor and fall-back.
PyObject* get_backend(PyObject* self, void*) {
  return read<AutoFamily>(self, [](const auto& pair) { return str_object(pair.solver.backend_name()); });
}

// This array has no closing null entry, unlike kSymbolicGetSet: getset() returns it as a span,
// whose length comes from the array type. A null entry would count as a property.
PyGetSetDef kAutoGetSet[] = {
    {"backend", get_backend, nullptr,
     "The path of the last factorization: ``'klu'``, ``'ldlt'`` or ``'lu'``;\n"
     "``'none'`` after a failed refactor.",
     nullptr},
};

// ---------------------------------------------------------------------------
// The path

// factor_dtype has no effect on this path: any of the four names is
// accepted and the factor is made in the values' own type.

// A route still open reads "klu".
std::string_view route_of(const PyAutoSymbolic& r) { return r.analysis->route_name().value_or("klu"); }

// Describes the automatic path to the shared path templates, which take the types, names and
// functions from here. analyze builds the record behind analyze_auto, factor serves the one-shot
// auto_factor, and factor_kept factors new values on an existing record. The functions report
// failure through PyResult, so an error travels back as a value and no handle is created.
struct AutoPath {
  using Policy = AutoPolicy;
  template <class T>
  using Matrix = GeneralCsc<T>;
  using Record = PyAutoSymbolic;
  // The analysis' factor takes the automatic settings of the analysis only.
  using FactorSettings = std::monostate;
  // The full matrix is taken, not one triangle: LU needs both, and the choice of LDL^T rests on
  // comparing them.
  static constexpr bool lower = false;
  static constexpr const char* analyze_display = "analyze_auto()";
  static constexpr const char* factor_display = "auto_factor()";
  static constexpr const char* symbolic_name = "AutoSymbolic";
  // data is the only argument of the record's factor method. Together with the empty
  // FactorSettings and factor_kwargs = false, this keeps a factorization on the settings of its
  // analysis.
  static constexpr const char* factor_names[] = {"data"};
  static constexpr bool factor_kwargs = false;

  // Visits the matrix twice. The first visit reads pattern and values for the analysis; only then
  // may the second one move the index arrays out, which leaves the matrix unusable. Swapping the
  // two would analyse an empty pattern.
  static PyResult<Record> analyze(path::RequestOf<AutoPath>& req) {
    auto analysis = std::visit(
        [&]<class T>(const GeneralCsc<T>& a) {
          // The work runs with the interpreter lock released, so the lambda must touch C++ data
          // only. The matrix and the settings stay alive meanwhile because the request owns them.
          return call_unlocked_signalled(
              [&]() -> Result<AutoSymbolic> { return AutoSymbolic::analyze<T>(a, req.settings.autos); }, Collect::yes);
        },
        req.matrix);
    if (!analysis) return raise(std::move(analysis.error()));
    // The matrix took the request's pattern over (kMatrixTakesPattern); the
    // record keeps it back, the values going with the matrix.
    Pattern pattern =
        std::visit([&]<class T>(GeneralCsc<T>& a) { return Pattern{a.n, std::move(a.col_ptr), std::move(a.row_idx)}; },
                   req.matrix);
    // The analysis is held as a shared pointer to const: handles made from this record keep it
    // alive even after the Python object is gone. Both forms of the settings are stored, autos for
    // factor_kept and plan, settings as the base in method_settings.
    return Record{std::make_shared<const AutoSymbolic>(std::move(*analysis)), std::move(pattern),
                  std::move(req.settings.autos), std::move(req.settings.settings)};
  }
  // One-shot route: analysis and factorization happen in a single call, and no record is kept. The
  // reference to the settings stays valid up to auto_handle, which clones them, because only the
  // matrix is moved out of the request.
  static PyResult<nb::object> factor(path::RequestOf<AutoPath>& req) {
    const AutoSettings& settings = req.settings.autos;
    return std::visit(
        [&]<class T>(GeneralCsc<T>& a) -> PyResult<nb::object> {
          // The solver takes the matrix over, so a request can be factored once only.
          auto solver =
              call_unlocked_signalled([&] { return AutoSolver<T>::factor(std::move(a), settings); }, Collect::yes);
          if (!solver) return raise(std::move(solver.error()));
          return auto_handle<T>(settings, std::move(*solver));
        },
        req.matrix);
  }
  // Starts from the settings of the analysis and applies the call's own settings object and
  // keywords to them. The record is const, so a call cannot change what later calls start from.
  static PyResult<PySettings> method_settings(const Record& r, PyObject* given, PyObject* kwargs) {
    return solver_method_settings(r.settings, given, kwargs, r.pattern.n);
  }
  // Factors a new value set on an existing analysis in two steps: over binds the shared analysis
  // to the assembled matrix, and refactor then does the numeric work. The last parameter is empty
  // because this path takes no settings per factorization.
  template <class T>
  static PyResult<nb::object> factor_kept(const Record& r, GeneralCsc<T>&& a, std::monostate) {
    // The handle takes the assembled matrix over: it is the kept one.
    AutoSolver<T> solver = AutoSolver<T>::over(r.analysis, std::move(a));
    // Uses the settings stored at analysis time. If the factorization fails, the local solver is
    // dropped and the caller gets an error instead of a handle; the record stays usable for other
    // values.
    auto done = call_unlocked_signalled([&] { return solver.refactor(r.auto_settings); }, Collect::yes);
    if (!done) return raise(std::move(done.error()));
    return auto_handle<T>(r.auto_settings, std::move(solver));
  }
  static std::optional<MemoryPlan> plan(const Record& r, const PySettings& merged, ScalarKind kind,
                                        std::uint64_t nrhs) {
    // Only the supernodal part follows the call; the KLU part and the
    // thresholds stay those of the analysis.
    const AutoSettings settings = r.auto_settings.clone().with_supernodal(merged.settings);
    // The scalar type is known only at run time from the dtype name, so with_kind turns it into
    // the template argument T. The optional result is passed on as it comes; empty means that
    // there is no plan to report.
    return with_kind(kind, [&]<class T>() { return r.analysis->memory_plan<T>(settings, nrhs); });
  }
  static std::uint64_t n(const Record& r) { return r.analysis->n(); }
  static std::size_t analysis_bytes(const Record& r) { return r.analysis->heap_bytes(); }
  static PyResult<nb::object> repr(const Record& r) {
    return str_object(fmt::format("AutoSymbolic(n={}, route='{}')", r.analysis->n(), route_of(r)));
  }
};

// Reports the route of the analysis, not the backend of a factor: a record on the supernodal route
// can yield LDL^T and LU handles, depending on the values.
PyObject* get_route(PyObject* self, void*) {
  return entry([&] { return str_object(route_of(path::record_of<AutoPath>(self))); });
}

// CPython walks a method table until it meets a null name, so the last entry has to stay last. The
// TOVIK_PLAN_ macros are spliced into the text by the joining of adjacent string literals, and so
// must expand to literals.
PyMethodDef kSymbolicMethods[] = {
    {"factor", handle_detail::as_cfunction(&path::symbolic_factor<AutoPath>), METH_VARARGS | METH_KEYWORDS,
     "factor($self, data)\n--\n\n"
     "Factor a value set on the analysed pattern, on the analysis' route, with\n"
     "the automatic settings of the analysis. Every handle shares the analysis.\n"
     "\n"
     "Parameters\n"
     "----------\n"
     "data : numpy.ndarray or scipy.sparse matrix\n"
     "    The CSC values in the pattern's order (float64, complex128, float32 or\n"
     "    complex64), or a SciPy sparse matrix with the analysed pattern. The\n"
     "    handle copies the values before it releases the interpreter lock.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "Auto\n"
     "\n"
     "Raises\n"
     "------\n"
     "ValueError\n"
     "    An unsupported dtype, a value count or a pattern that differs from the\n"
     "    analysed one.\n"
     "RuntimeError\n"
     "    A failure of the factorization on the route and its fall-backs.\n"
     "KeyboardInterrupt\n"
     "    Ctrl-C while the call runs on the main thread."},
    {"memory_plan", handle_detail::as_cfunction(&path::symbolic_memory_plan<AutoPath>), METH_VARARGS | METH_KEYWORDS,
     "memory_plan($self, dtype=\"float64\", nrhs=1, settings=None, **kwargs)\n--\n\n"
     "Predicted heap of a factorization on the analysis' route. On the KLU route\n"
     "it is the KLU plan under the analysis' KLU settings, which ``settings`` and\n"
     "the keywords do not change; on the supernodal route they reach the LU and\n"
     "LDL^T plans, combined when the values may factor by either (symmetric\n"
     "values may fall back to LU): the first call then makes the LU analysis,\n"
     "which later factors take.\n" TOVIK_PLAN_PARAMS "settings : Settings, optional\n"
     "    Solver settings of the planned factorization; by default those of the\n"
     "    analysis.\n"
     "**kwargs\n"
     "    Settings keywords overriding ``settings``.\n" TOVIK_PLAN_RETURNS "TypeError\n"
     "    An unknown setting (KLU settings included).\n"
     "ValueError\n"
     "    An unknown dtype name or a bad setting value.\n"
     "RuntimeError\n"
     "    \"the pattern is not analyzed yet\"."},
    {nullptr, nullptr, 0, nullptr},
};

// The table is passed on as a plain array, and the null entry marks its end; new properties go
// before it.
PyGetSetDef kSymbolicGetSet[] = {
    {"n", path::symbolic_n<AutoPath>, nullptr, "Matrix dimension ``n``.", nullptr},
    {"route", get_route, nullptr,
     "The path family the pattern's work selected: ``'klu'`` or\n``'supernodal'`` (whose factors are ``'ldlt'`` or "
     "``'lu'`` by the\nvalues).",
     nullptr},
    {"heap_bytes", path::symbolic_heap_bytes<AutoPath>, nullptr,
     "Heap bytes of the analysis (its pattern, route analyses and LDL^T\n"
     "preparation, and the values it keeps for the LU analysis until\n"
     ":meth:`memory_plan` makes it) and 8 per reserved entry of the kept\n"
     "``indptr`` and ``indices``.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kSymbolicDoc =
    "A pattern analyzed for the automatic path, from :func:`tovik.analyze_auto`:\n"
    "KLU's analysis predicts the work, and a pattern of\n"
    "dense work is analyzed for the supernodal paths. Factor any value set on\n"
    "the same pattern with :meth:`factor`; every factor shares the analysis.";

}  // namespace

// ---------------------------------------------------------------------------
// The Auto class

const char* const AutoFamily::doc =
    "A factorization on the automatic path, from :func:`tovik.auto_factor` or\n"
    ":meth:`AutoSymbolic.factor`: KLU for patterns of little work per factor\n"
    "entry (circuit-like), else a supernodal LDL^T when the values are\n"
    "symmetric, else a supernodal LU; a failed LDL^T falls back to LU, a failed\n"
    "KLU pivot replay to a fresh KLU factorization. ``backend`` names the path\n"
    "of the last factorization.\n"
    "\n"
    "Values whose factorization on that path fails though they are finite, or\n"
    "whose solves it cannot bring to the accuracy bound, go to the other\n"
    "backends in turn: the same path afresh when its factor reused an analysis\n"
    "or pivot order made for earlier values, then KLU with threshold pivoting,\n"
    "then LDL^T (symmetric values) or LU. The first that succeeds serves those\n"
    "values from then on, its solves checked: ``backend`` names it and\n"
    ":meth:`diagnostics` warns which backend failed, the backward error it\n"
    "reached and which took over. Each solve call falls back on its own (a\n"
    "backend that missed another call, of the other direction or another\n"
    "right-hand side, is tried again, its factor reused), and a solution that\n"
    "overflowed one backend goes to the others too. The refinement of every\n"
    "backend a call tries spends one budget, the call's (twice one backend's,\n"
    "each backend spending at most its own), and a KLU factor made to fall\n"
    "back on stops once its entries pass both four times those expected of it\n"
    "(its analysis's prediction or the failed factor's, the larger) and\n"
    "2**26, or its multiply-adds both 16 times the failed factor's and 2**30\n"
    "(a supernodal factorization that failed part way counts whole, as its\n"
    "analysis predicts it), and is not made when its analysis predicts more\n"
    "(klu_factor has no such limit): a fall-back costs a few factorizations.\n"
    "On the supernodal path that KLU factor's blocks are ordered for pivots\n"
    "off the diagonal (on A^T A, whose Cholesky factor bounds L and U\n"
    "whatever rows the pivoting takes), except where KLU in its usual order\n"
    "predicts less work: that one is tried first, held through every column\n"
    "to 1.5 times the work its analysis predicts through it, so that where\n"
    "its pivots leave the diagonal it stops early and the other order is\n"
    "tried; when its solves miss too, KLU in the other order is tried last,\n"
    "with what klu_factor alone may spend (4 times its predicted multiply-adds\n"
    "and at least 2**34). A factor that lifted more than four times as many\n"
    "pivots (entries dropped by drop_tol counted alike) as its checked solve\n"
    "has steps left leaves the GMRES of that solve\n"
    "for last: the other backends are tried first, and it runs, on that\n"
    "solve's budget whole, only when they all miss. A\n"
    "solve that every backend misses raises RuntimeError naming what it tried\n"
    "(what each backend reached and the refinement steps it spent, or why its\n"
    "factorization stopped), and leaves the handle with the backend it had. A\n"
    "solve that falls back while it is the handle's only user holds the\n"
    "handle alone meanwhile: solves from other\n"
    "threads wait for it and then see the backend that took over, while reads\n"
    "(the properties, repr and :meth:`diagnostics`) see the handle as it was\n"
    "before, on every thread. A call from the log sink, which may run inside\n"
    "that solve's work, never waits: a solve or Krylov call from there is\n"
    "refused (\"the handle is busy: ...\"), a refactor too (\"Already\n"
    "borrowed\"). Beside other users it falls back on a copy of its own, and\n"
    "the handle is left as they see it.\n"
    "\n"
    "Solve with :meth:`solve`, :meth:`solve_many` and :meth:`solve_transpose`\n"
    "(counted in this handle's own totals, which :meth:`diagnostics` reports\n"
    "beside the active backend's factorization report: one call per call,\n"
    "however many backends it tried; ``\"attempts\"`` counts every backend\n"
    "solve of the calls that fell back); give new values on the\n"
    "same pattern with :meth:`refactor`; precondition :meth:`gmres`,\n"
    ":meth:`gmres_block`, :meth:`cocg` and :meth:`cocr` with it (each application\n"
    "one counted solve of this handle).\n"
    "\n"
    "Threads: solves run with the thread policy of the active backend's last\n"
    "factorization (the ``threads`` setting it was factored with; the ambient\n"
    "pool before any factorization). Several threads may solve on one handle at\n"
    "once; a refactor excludes every other use while it runs (the use that comes\n"
    "second raises RuntimeError: \"Already mutably borrowed\" for a use during a\n"
    "refactor, \"Already borrowed\" for a refactor during a use).";

// The solver and scalar types are taken from the active arm, so one lambda serves the four of
// them. After a failed refactor the text shows backend 'none' and factor_nnz 0, as the count
// follows the backend.
std::string AutoFamily::repr(const Value& v) {
  return std::visit(
      [](const auto& pair) {
        using S = typename std::remove_cvref_t<decltype(pair)>::solver_type;
        using T = typename std::remove_cvref_t<decltype(pair)>::value_type;
        return fmt::format("Auto(n={}, backend='{}', factor_nnz={}, dtype='{}')", Direct<S>::n(pair.solver),
                           pair.solver.backend_name(), Direct<S>::factor_nnz(pair.solver), dtype_name<T>());
      },
      v.arm);
}

// The handle offers refactor from the table above together with the Krylov methods, so a solver
// method shared by several families does not belong in kAutoMethods.
std::span<const PyMethodDef> AutoFamily::methods() { return with_krylov_methods<AutoFamily>(kAutoMethods); }
std::span<const PyGetSetDef> AutoFamily::getset() { return kAutoGetSet; }

PyResult<nb::object> auto_symbolic_class(PyObject*) {
  return path::symbolic_class<AutoPath>("tovik.AutoSymbolic", kSymbolicMethods, kSymbolicGetSet, kSymbolicDoc);
}

// Parameter text shared by analyze_auto and auto_factor. It is a macro because the compiler joins
// only literals into one docstring, which a constant would not allow. The defaults named in it (25
// and 0) are plain text and have to be changed by hand along with those of AutoSettings.
#define TOVIK_AUTO_PARAMS_DOC                                                         \
  "Parameters\n"                                                                      \
  "----------\n"                                                                      \
  "n : int\n"                                                                         \
  "    The dimension.\n"                                                              \
  "indptr, indices : numpy.ndarray\n"                                                 \
  "    int64 column pointers (``n + 1``) and row indices of the full matrix.\n"       \
  "data : numpy.ndarray\n"                                                            \
  "    Values (float64, complex128, float32 or complex64); their dtype is the\n"      \
  "    scalar type of the factorization.\n"                                           \
  "settings : Settings, optional\n"                                                   \
  "    Settings of the supernodal steps (LU and LDL^T); ``factor_dtype`` and\n"       \
  "    ``force_accept`` are accepted and have no effect on this path (the\n"          \
  "    factor is made in the dtype of ``data``). An\n"                                \
  "    ``interrupt`` flag given here also cancels the KLU steps when\n"               \
  "    ``klu_settings`` carry none of their own.\n"                                   \
  "klu_settings : KluSettings, optional\n"                                            \
  "    Settings of the KLU steps: the only way KLU choices reach this path.\n"        \
  "supernodal_flops_per_entry : float, optional\n"                                    \
  "    The supernodal route is taken when KLU's predicted work per factor entry\n"    \
  "    reaches this value (default 25; NaN or +inf: never; 0 or below: always).\n"    \
  "symmetry_tol : float, optional\n"                                                  \
  "    Tolerance of the value-symmetry test that picks LDL^T over LU, a finite\n"     \
  "    float (default 0: exact symmetry; below 0 no matrix is taken as\n"             \
  "    symmetric). Above zero, a matrix whose\n"                                      \
  "    values are symmetric only to within ``symmetry_tol * max|a|`` is factored\n"   \
  "    by LDL^T from its LOWER\n"                                                     \
  "    TRIANGLE ALONE: the upper triangle is ignored, so the factor is that of the\n" \
  "    symmetric matrix made from the lower triangle, not of the matrix given.\n"     \
  "**kwargs\n"                                                                        \
  "    Settings keywords overriding ``settings`` (KLU keywords are refused: pass\n"   \
  "    a KluSettings as ``klu_settings``).\n"

// Holds the Python name, the docstring with its signature line, and the function to call. The
// order of the parameters in the signature has to match the positions that AutoPolicy::convert
// reads: settings is argument 4 and symmetry_tol is 7, counted from 0.
const FunctionDef kAnalyzeAuto{
    "analyze_auto",
    "analyze_auto(n, indptr, indices, data, settings=None, klu_settings=None, supernodal_flops_per_entry=None, "
    "symmetry_tol=None, **kwargs)\n--\n\n"
    "Analyse a square CSC matrix for the automatic path, on the values ``data``:\n"
    "KLU's analysis predicts the work and decides the route (KLU, or the\n"
    "supernodal LDL^T/LU paths, whose analyses run now).\n"
    "\n" TOVIK_AUTO_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "AutoSymbolic\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    An unknown setting or an argument of the wrong type.\n"
    "ValueError\n"
    "    A bad pattern, dtype or setting value.\n"
    "RuntimeError\n"
    "    A structurally singular matrix or an invalid pattern.",
    path::analyze_fn<AutoPath>};

// Takes the same arguments as analyze_auto but goes through AutoPath::factor, so the caller gets a
// handle and no reusable analysis. The examples show the effect of the threshold: the same
// tridiagonal matrix goes to KLU by default and to LDL^T when supernodal_flops_per_entry is 0.
const FunctionDef kAutoFactor{
    "auto_factor",
    "auto_factor(n, indptr, indices, data, settings=None, klu_settings=None, supernodal_flops_per_entry=None, "
    "symmetry_tol=None, **kwargs)\n--\n\n"
    "One-shot factorization of ``(n, indptr, indices, data)`` on the automatic\n"
    "path: KLU for little work per factor entry, else LDL^T for symmetric values,\n"
    "else LU, with fall-backs (a failed LDL^T is retried by LU; values the path\n"
    "cannot factor or solve accurately go to the other backends, see ``Auto``).\n"
    "The supernodal routes pivot statically by default: a factor that lifted a\n"
    "tiny pivot or grew large multipliers checks and refines every solve (see\n"
    "``solve``), and a perturbed LDL^T factor gives way to LU, unless LU lifts\n"
    "pivots too and its products grow more (the growth of the stability\n"
    "figures, see ``diagnostics``); under another pivot mode\n"
    "(``preconditioner``, exact pivots) LDL^T stays as it comes.\n"
    "\n" TOVIK_AUTO_PARAMS_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "Auto\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    An unknown setting or an argument of the wrong type.\n"
    "ValueError\n"
    "    A bad pattern, dtype or setting value.\n"
    "RuntimeError\n"
    "    A structurally or numerically singular matrix, or the caller's interrupt.\n"
    "KeyboardInterrupt\n"
    "    Ctrl-C while the call runs on the main thread.\n"
    "\n"
    "Examples\n"
    "--------\n"
    "A tridiagonal matrix has little work per factor entry and goes to KLU:\n"
    "\n"
    ">>> import numpy as np, scipy.sparse as sp, tovik\n"
    ">>> A = sp.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(5, 5), format=\"csc\")\n"
    ">>> args = (5, A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)\n"
    ">>> f = tovik.auto_factor(*args)\n"
    ">>> f.backend\n"
    "'klu'\n"
    ">>> x = f.solve(np.ones(5))\n"
    ">>> bool(np.allclose(A @ x, 1.0))\n"
    "True\n"
    "\n"
    "New values on the same pattern, factored in place:\n"
    "\n"
    ">>> f.refactor(2 * A.data)\n"
    ">>> bool(np.allclose(f.solve(np.ones(5)), x / 2))\n"
    "True\n"
    "\n"
    "With ``supernodal_flops_per_entry=0`` every pattern takes the supernodal\n"
    "route, where symmetric values are factored by LDL^T:\n"
    "\n"
    ">>> tovik.auto_factor(*args, supernodal_flops_per_entry=0).backend\n"
    "'ldlt'",
    path::factor_fn<AutoPath>};

}  // namespace tovik::binding
