#pragma once
// The automatic path in Python: analyze_auto, auto_factor, the AutoSymbolic
// analysis class and the Auto handle (four arms, each an AutoSolver, which
// keeps the matrix, beside the AutoSettings every refactor uses).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "handle.hpp"
#include "klu.hpp"
#include "numeric/auto.hpp"
#include "numeric/krylov/settings.hpp"
#include "settings.hpp"

namespace tovik::binding {

using numeric::autopath::AutoSettings;
using numeric::autopath::AutoSolver;

// The merged settings of an automatic request: the library record the path
// runs with, and the merged Settings it came from (an analysis keeps it as
// the base of its memory plans).
struct PyAutoSettings {
  AutoSettings autos;
  PySettings settings;
};

// The arguments and keyword merge of the automatic entries: `settings` (a Settings object),
// `klu_settings` (a KluSettings object, the only way KLU choices reach the
// path) and the two thresholds; the keywords merge into `settings` only.
struct AutoPolicy {
  using Settings = PyAutoSettings;
  struct Given {
    std::optional<PySettings> settings;
    std::optional<PyKluSettings> klu;
    std::optional<double> supernodal_flops_per_entry;
    std::optional<double> symmetry_tol;
  };
  static constexpr const char* kNames[] = {
      "n", "indptr", "indices", "data", "settings", "klu_settings", "supernodal_flops_per_entry", "symmetry_tol"};
  // The analysis and the factorization validate the matrix first themselves
  // (on taking its pattern as their layout).
  static constexpr bool kLibraryValidates = true;
  // The matrix takes the pattern over: the analysis gives it back after its
  // own copy, and the one-step factorization's handle keeps it.
  static constexpr bool kMatrixTakesPattern = true;
  static PyResult<Given> convert(const BoundArgs& b);
  static PyResult<Settings> merge(Given given, PyObject* kw);
};

// The automatic handle keeps the matrix it factors: the arm holds no other.
template <class T>
using AutoPair = Pair<T, AutoSolver<T>, InSolver>;

// The value behind a Python Auto object.
struct AutoValue {
  AutoSettings settings;  // those of every refactor
  PerScalar<AutoPair> arm;
};

template <class T>
struct Direct<AutoSolver<T>> {
  using factor_type = T;
  static std::size_t n(const AutoSolver<T>& s) { return s.dim(); }
  static std::size_t factor_nnz(const AutoSolver<T>& s);
  static std::size_t held_bytes(const AutoSolver<T>& s);
  static std::size_t n_perturbed(const AutoSolver<T>& s);
  static std::size_t n_dropped(const AutoSolver<T>& s);
  // Entries the LU or LDL^T backend's drop tolerance removed flag its
  // factor: its refusals count them.
  static numeric::direct::Refusal refusal(const AutoSolver<T>& s) {
    numeric::direct::Refusal r;
    r.dropped = n_dropped(s);
    return r;
  }
  static bool checked(const AutoSolver<T>& s);
  // The active backend's own growth figures asking for checks, whether or
  // not it took over in a fall-back.
  static bool grown(const AutoSolver<T>& s);
  static bool pivot_below_floor(const AutoSolver<T>& s) {
    return s.backend() == numeric::autopath::AutoBackend::Klu && s.klu() && s.klu()->pivot_below_floor();
  }
  static bool always_checked(const AutoSolver<T>& s) {
    return s.fell_back() && s.backend() != numeric::autopath::AutoBackend::None;
  }
  static SolveCounter* counter(const AutoSolver<T>& s) { return &s.solve_counter(); }
  static Result<Vec<T>> raw_solve(const AutoSolver<T>& s, std::span<const T> r, std::size_t nrhs, bool transpose) {
    return s.solve_raw(r, nrhs, transpose);
  }
  // The symmetric matrix (its lower triangle) an LDL^T backend factored,
  // which a symmetry tolerance lets differ from the kept matrix; null on
  // the other backends.
  static const CscMatrix<T>* factored_lower(const AutoSolver<T>& s) {
    return s.backend() == numeric::autopath::AutoBackend::Ldlt ? s.lower() : nullptr;
  }
};

struct AutoFamily {
  static constexpr const char* name = "Auto";
  static constexpr const char* qualname = "tovik.Auto";
  static const char* const doc;
  using Value = AutoValue;
  static std::string repr(const Value& v);
  // The flags of the handle's settings: the supernodal one and the KLU one.
  static numeric::krylov::CancelFlags interrupts(const Value& v) {
    return {v.settings.settings.interrupt.get(), v.settings.klu.interrupt.get()};
  }
  // refactor: the handle keeps the new values and factors them on the
  // analysis' route with the handle's settings.
  template <class T>
  static void keep_values(AutoPair<T>& pair, std::span<const T> values) {
    pair.solver.assign_values(values);
  }
  template <class T>
  static void keep_values(AutoPair<T>& pair, const Vec<T>& values) {
    pair.solver.assign_values(values);
  }
  template <class T>
  static auto refactor(Value& value, AutoPair<T>& pair) {
    return pair.solver.refactor(value.settings);
  }
  static constexpr Collect refactor_collect = Collect::yes;
  // A refactor counts Ctrl-C (call_unlocked_signalled) unless the handle's
  // last factorization was KLU's, which replays it (its fall-backs still
  // hear Ctrl-C through the call's check, every few tens of milliseconds).
  template <class T>
  static bool refactor_counts_sigint(const AutoPair<T>& pair) {
    return pair.solver.backend() != numeric::autopath::AutoBackend::Klu;
  }
  // A solve whose factor could not reach the accuracy bound: the handle falls
  // back to its other backends (AutoSolver::fall_back) and solves again with
  // each until one succeeds or none is left. A call that holds the handle
  // alone takes it exclusively meanwhile (other calls wait, a refactor is
  // refused) and keeps the backend that took over; while other calls hold
  // it, the fall-back factors a detached copy for this call only, leaving
  // the handle as the others read it.
  template <class T, class Run>
  static auto recover(PyObject* self, const AutoPair<T>& pair, Run& run, TovikError failure)
      -> PyResult<typename std::invoke_result_t<Run&, const AutoPair<T>&>::value_type> {
    using R = std::invoke_result_t<Run&, const AutoPair<T>&>;
    auto* h = as_handle<AutoFamily>(self);
    const AutoSettings& settings = h->value->settings;
    // The checked solves of every backend tried spend the call's one
    // budget (call_budget, set by solve_call); each failure is named with
    // what its backend spent.
    numeric::direct::CallBudget* budget = handle_detail::call_budget();
    auto retry = [&](AutoPair<T>& target) -> R {
      target.solver.begin_recovery();
      for (;;) {
        const numeric::direct::Tried spent = budget != nullptr ? budget->run : numeric::direct::Tried{};
        if (budget != nullptr) budget->run = {};
        Result<numeric::autopath::AutoBackend> b =
            target.solver.fall_back(settings, failure, budget != nullptr ? &spent : nullptr);
        if (!b) return fail(std::move(b.error()));
        // The backend that took over shows its verdicts in both directions.
        handle_detail::probe_new_factor(std::as_const(target));
        // A factor whose GMRES was held back, again after the others failed.
        if (budget != nullptr) budget->whole = target.solver.resumed();
        R x = run(std::as_const(target));
        if (x || x.error().kind() != TovikError::Kind::Inaccurate) return x;
        failure = std::move(x.error());
      }
    };
    if (h->holds == 1) {
      // The only hold is this call's (read with the lock held): it holds the
      // handle alone for the fall-back (other solves wait meanwhile, see
      // wait_for_fall_back; reads see the view of the handle from before),
      // shared again before the call goes on.
      auto view = handle_detail::take_view<AutoFamily>(self);
      if (!view) return raise(std::move(view.error()));
      AutoPair<T>& own = std::get<AutoPair<T>>(h->value->arm);
      struct Upgrade {
        HandleObject<AutoValue>* h;
        ~Upgrade() {
          h->holds = 1;
          h->view = nullptr;
          h->falling_back = 0;
        }
      } upgrade{h};
      h->view = &*view;
      h->falling_back = PyThread_get_thread_ident();
      h->holds = kFallingBack;
      return call_unlocked_signalled([&] { return retry(own); }, Collect::yes);
    }
    return call_unlocked_signalled(
        [&]() -> R {
          AutoPair<T> alone{pair.solver.detached(), {}};
          return retry(alone);
        },
        Collect::yes);
  }
  static std::span<const PyMethodDef> methods();
  static std::span<const PyGetSetDef> getset();
};

inline PyResult<nb::object> auto_class(PyObject* module) { return handle_class<AutoFamily>(module); }

// The record behind an AutoSymbolic object.
struct PyAutoSymbolic {
  std::shared_ptr<const numeric::autopath::AutoSymbolic> analysis;
  Pattern pattern;
  AutoSettings auto_settings;
  PySettings settings;
};

PyResult<nb::object> auto_symbolic_class(PyObject* module);

extern const FunctionDef kAnalyzeAuto;
extern const FunctionDef kAutoFactor;

}  // namespace tovik::binding
