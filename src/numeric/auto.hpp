#pragma once
// The automatic path: analyse a pattern the KLU way, route it to KLU or to a
// supernodal factorization by the predicted work per factor entry, and factor
// on that route with fall-backs (LDL^T -> LU when the values are symmetric but
// LDL^T fails; a failed KLU refactor -> a fresh KLU factorization). Values
// that the route's factorization fails on, or whose solves it cannot make
// accurate, go to the other backends (AutoSolver::fall_back).
//
//   auto sym = AutoSymbolic::analyze(layout, values, settings);   // route decided now
//   auto h = AutoSolver<T>::factor(a, settings);                   // route decided lazily
//   h->values()[k] = ...; h->refactor(settings);                  // new values, same pattern
//   auto x = h->solve(b);                                          // counted in h's own totals
//
// `auto` is a keyword, so the module's namespace is `autopath`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "names.hpp"
#include "numeric/direct.hpp"
#include "numeric/klu/solver.hpp"
#include "numeric/klu/symbolic.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/settings.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "sparse/layout.hpp"

namespace tovik::numeric::autopath {

// The settings of the path: the supernodal steps read `settings`, the KLU
// steps `klu`. Copies share the interrupt flags.
struct AutoSettings {
  SolverSettings settings;
  KluSettings klu;
  // The supernodal route is taken when the predicted work per factor entry
  // reaches this value (NaN and +inf: never; 0 or below: always).
  double supernodal_flops_per_entry = 25.0;
  // Tolerance of the value-symmetry test choosing LDL^T over LU; 0 is exact.
  // Above 0, values symmetric only to within symmetry_tol x max |a| are
  // factored by LDL^T from their lower triangle: the upper one is ignored.
  double symmetry_tol = 0.0;

  static AutoSettings defaults() { return AutoSettings{}; }
  AutoSettings clone() const { return *this; }
  AutoSettings with_supernodal(SolverSettings s) && {
    settings = std::move(s);
    return std::move(*this);
  }
  AutoSettings with_klu(KluSettings k) && {
    klu = std::move(k);
    return std::move(*this);
  }

  // The KLU settings the KLU steps run with: when they carry no interrupt
  // flag of their own, the caller's flag of the supernodal settings, so one
  // cancel reaches every step of the path.
  KluSettings klu_effective() const {
    KluSettings k = klu;
    if (!k.interrupt) k.interrupt = settings.interrupt;
    return k;
  }
};

// A cell written at most once. The value is computed outside any lock; the
// first store wins and a later one is dropped, its caller using the stored
// value. Readers never wait.
template <class V>
class SetOnce {
 public:
  const V* get() const { return state_->value.load(std::memory_order_acquire); }
  const V& set_if_empty(V&& v) const {
    std::lock_guard lock(state_->mutex);
    if (const V* p = state_->value.load(std::memory_order_relaxed)) return *p;
    state_->owned = std::make_unique<V>(std::move(v));
    state_->value.store(state_->owned.get(), std::memory_order_release);
    return *state_->owned;
  }

 private:
  struct State {
    std::mutex mutex;
    std::atomic<const V*> value{nullptr};
    std::unique_ptr<V> owned;
  };
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

// A position in a pattern the path decides on: 32 bits, the KLU predictions
// every decision makes refusing patterns of 2^31 entries or more.
using Slot = std::uint32_t;

// The LDL^T preparation of a structurally symmetric pattern: the mirror of
// every entry, the lower triangle and its analysis (made on a matrix of
// ones, so it serves every scalar type).
struct LdltCandidate {
  Vec<Slot> transpose_slots;  // per stored entry, the position of its mirror
  Vec<Slot> lower_slots;      // per lower entry, its position in the full pattern
  Vec<std::size_t> lower_col_ptr;
  Vec<std::size_t> lower_row_idx;
  ldlt::LdltSymbolic symbolic;

  // Absent when the pattern is not structurally symmetric or its lower
  // triangle cannot be analysed (that error is dropped), or when its
  // positions do not fit a Slot.
  static std::optional<LdltCandidate> build(const CscLayout& layout, const SolverSettings& settings);
  // The index vectors alone (absent without structural symmetry); `symbolic`
  // is left empty for `analyze_lower`.
  static std::optional<LdltCandidate> prepare(const CscLayout& layout);
  // prepare for a layout that passed CscLayout::check, whose mirrors
  // (CscLayout::checked_transpose_slots32) are given.
  static LdltCandidate with_mirrors(const CscLayout& layout, Vec<Slot> mirror);
  // Fills `symbolic` from the lower triangle; false when that analysis fails.
  // `full`, when given, is the layout the candidate was made from, which is
  // the lower triangle's A + A^T entry for entry: the analysis takes it
  // instead of making that pattern again.
  bool analyze_lower(const SolverSettings& settings, const CscLayout* full = nullptr);

  std::size_t heap_bytes() const;
};

// The LDL^T candidate of a supernodal route. Its index vectors are made with
// the route, so the symmetry test of a factorization can run at once; the
// analysis of the lower triangle, the costly part, runs on first use (a
// factorization with symmetric values, or a query: memory plan, heap bytes),
// with the settings of the decision, and its outcome is kept. Reads as an
// optional candidate.
class CandidateCell {
 public:
  CandidateCell() = default;  // no candidate
  CandidateCell(LdltCandidate prepared, SolverSettings settings);
  // A candidate whose analysis has already run: present (it succeeded) or
  // absent (it failed).
  static CandidateCell settled(LdltCandidate analysed, bool present);

  // The candidate, its analysis run first if still pending; null when there
  // is none.
  const LdltCandidate* get() const { return settle(nullptr); }
  // get() for a caller holding the layout the candidate was made from, which
  // a pending analysis then takes (LdltCandidate::analyze_lower).
  const LdltCandidate* get(const CscLayout& full) const { return settle(&full); }
  bool has_value() const { return get() != nullptr; }
  explicit operator bool() const { return has_value(); }
  const LdltCandidate& operator*() const { return *get(); }
  const LdltCandidate* operator->() const { return get(); }

  // The candidate when its analysis has run and succeeded, else null; never
  // analyses or waits.
  const LdltCandidate* present() const;

  // The mirror position of every stored entry while a candidate may exist
  // (present, or its analysis pending), else null; never analyses or waits.
  const Vec<Slot>* mirror() const;

 private:
  const LdltCandidate* settle(const CscLayout* full) const;

  enum : int { Pending = 0, Present = 1, Absent = 2 };
  struct State {
    std::mutex mutex;
    std::atomic<int> status{Pending};
    LdltCandidate candidate;
    SolverSettings settings;
  };
  std::unique_ptr<State> state_;
};

// The values an eager decision found symmetric, kept while the supernodal
// route has no LU analysis: a factorization of them may still fall back to
// LU (a perturbed or failed LDL^T), so the memory plan, which must cover
// that, makes the LU analysis from them with the decision's settings, and
// later factorizations take it from the route. Empty when nothing is kept.
class LuSource {
 public:
  LuSource() = default;
  template <Scalar T>
  LuSource(std::span<const T> values, SolverSettings settings);

  // The analysis in `cell`, made now from the kept values of this pattern
  // when the cell is empty (the values are then released); null when the
  // cell is empty and no values are kept, or the analysis fails.
  const lu::LuSymbolic* fill(const CscLayout& layout, const SetOnce<lu::LuSymbolic>& cell) const;
  // Bytes of the values still kept; never waits for an analysis under way.
  std::size_t heap_bytes() const;

 private:
  using Values = std::variant<std::monostate, Vec<double>, Vec<float>, Vec<cplx<double>>, Vec<cplx<float>>>;
  struct State {
    std::mutex mutex;
    Values values;
    SolverSettings settings;
    std::atomic<std::size_t> bytes{0};
  };
  std::unique_ptr<State> state_;
};

// The KLU predictions of a decision, and the mirror of every entry of the
// pattern looked for before them (absent without structural symmetry): the
// predictions take the symmetry, the LDL^T candidate the mirrors. Mirrors
// that a Slot cannot hold are not kept (`mirrored` tells that they exist).
struct Predicted {
  klu::KluPrediction klu;
  std::optional<Vec<Slot>> mirror;
  // The LDL^T candidate, taking the mirrors, when its analysis already ran
  // beside the predictions: made only for values that passed the symmetry
  // test and predictions that chose the supernodal route.
  struct Ahead {
    LdltCandidate candidate;
    bool present = false;  // whether its analysis succeeded
  };
  std::optional<Ahead> ahead;
  // The LU analysis of the values, when it already ran beside the
  // predictions (values that are not symmetric, predictions that chose the
  // supernodal route) and succeeded.
  std::optional<lu::LuSymbolic> lu;
  // On the KLU route of predictions made beside the candidate's analysis:
  // the KLU analysis already finished from `klu` (then spent), and the flops
  // per entry `klu` predicted.
  struct Finished {
    klu::KluSymbolic symbolic;
    double flops_per_entry = 0.0;
  };
  std::optional<Finished> finished;
  bool mirrored = false;  // whether every entry of the layout has a mirror
};

// The route decided for a pattern.
struct Route {
  struct Klu {
    klu::KluSymbolic symbolic;
  };
  struct Supernodal {
    SetOnce<lu::LuSymbolic> lu;  // filled eagerly, by a memory plan, or at the first LU factorization
    CandidateCell ldlt;          // structurally symmetric patterns only
    LuSource lu_source;          // what a memory plan makes `lu` from (eager decisions only)
  };
  std::variant<Klu, Supernodal> kind;

  const Klu* klu() const { return std::get_if<Klu>(&kind); }
  const Supernodal* supernodal() const { return std::get_if<Supernodal>(&kind); }
  // "klu" or "supernodal".
  std::string_view name() const { return klu() ? "klu" : "supernodal"; }
};

// The analysis of one pattern; shared read-only by its handles. The route
// and, on the supernodal route, the LU analysis are set once.
class AutoSymbolic {
 public:
  // The pattern, kept after a structural check (a perfect transversal);
  // StructurallySingular otherwise. The route stays open.
  static Result<AutoSymbolic> create(CscLayout layout);
  // create, then the route decided now with these values (not kept),
  // including the LU analysis on the supernodal route.
  template <Scalar T>
  static Result<AutoSymbolic> analyze(CscLayout layout, std::span<const T> values, const AutoSettings& settings);
  // analyze on a matrix's own pattern (the matrix is validated): the
  // decision reads the matrix as given, without a copy.
  template <Scalar T>
  static Result<AutoSymbolic> analyze(const GeneralCsc<T>& matrix, const AutoSettings& settings);

  // The route for a matrix of this pattern, not stored: the KLU analysis's
  // predictions (the rest of it on the KLU route only), the info line
  // "auto: n={} nnz={} flops/entry={:.1} -> {}", and on the supernodal route
  // the LU analysis (eager only) and the LDL^T candidate.
  template <Scalar T>
  Result<Route> route(const GeneralCsc<T>& matrix, const AutoSettings& settings, bool eager,
                      std::optional<scaling::Mc64Cache>* spare = nullptr) const;
  // `route` after the KLU predictions, given those of the same matrix. On
  // the supernodal route of a lazy decision the weighted matching the
  // predictions made, if any, goes to `spare` (when given) for the first LU
  // analysis of the same values.
  template <Scalar T>
  Result<Route> route_with(const GeneralCsc<T>& matrix, const AutoSettings& settings, bool eager, Predicted&& predicted,
                           std::optional<scaling::Mc64Cache>* spare = nullptr) const;

  // The decided route, else null; never waits.
  const Route* chosen_route() const { return route_.get(); }
  // Stores the route unless one is stored already; returns the stored one.
  const Route& store_route(Route&& route) const { return route_.set_if_empty(std::move(route)); }

  // The pattern; made from a matrix (analyze, AutoSolver::factor) it has
  // no slot map, the matrix's entries being its positions.
  const CscLayout& layout() const { return layout_; }
  std::size_t n() const { return layout_.n; }
  std::size_t nnz() const { return layout_.nnz(); }
  // Absent while the route is open.
  std::optional<bool> is_supernodal() const;
  std::optional<std::string_view> route_name() const;

  // The predicted memory of a factorization on the route; absent while the
  // route is open, or on the supernodal route before any supernodal analysis.
  // On the supernodal route of an eager decision it covers both LDL^T and
  // LU, making the LU analysis if it is still to be made (see LuSource).
  template <Scalar T>
  std::optional<MemoryPlan> memory_plan(const AutoSettings& settings, std::size_t nrhs) const;
  std::size_t heap_bytes() const;

 private:
  explicit AutoSymbolic(CscLayout layout) : layout_(std::move(layout)) {}
  // The structural check of a layout that passed CscLayout::check, with the
  // KLU predictions of the decision made on `matrix` (the layout's pattern
  // with the values) when they also settle the check; see the definition.
  template <Scalar T>
  static Result<std::pair<AutoSymbolic, std::optional<Predicted>>> create_for(CscLayout layout,
                                                                              const GeneralCsc<T>& matrix,
                                                                              const AutoSettings& settings);
  // The KLU predictions of a matrix meant to have the pattern of the layout
  // (which passed CscLayout::check); same_pattern when the caller knows it
  // has (the layout was made from it, or it from the layout).
  template <Scalar T>
  static Result<Predicted> predict(const CscLayout& layout, const GeneralCsc<T>& matrix, const AutoSettings& settings,
                                   bool same_pattern);
  // The predictions of a structurally symmetric layout and a matrix of its
  // pattern, with the analysis the values would be factored with run beside
  // them (Predicted::ahead or Predicted::lu), when that is worth it; nullopt,
  // `mirror` untouched, when it is not or cannot be done.
  template <Scalar T>
  static std::optional<Result<Predicted>> predict_ahead(const CscLayout& layout, const GeneralCsc<T>& matrix,
                                                        const AutoSettings& settings, Vec<Slot>& mirror);
  // The eager decision on a checked layout and the matrix of its pattern.
  template <Scalar T>
  static Result<AutoSymbolic> decide(CscLayout layout, const GeneralCsc<T>& matrix, const AutoSettings& settings);
  template <Scalar T>
  friend class AutoSolver;
  CscLayout layout_;
  SetOnce<Route> route_;
};

// The backend in use: KLU 0, LDL^T 1, LU 2, none 255.
enum class AutoBackend : std::uint8_t { Klu = 0, Ldlt = 1, Lu = 2, None = 255 };

// Shown as they are named ("klu", "ldlt", "lu", "none"); never input.
inline constexpr NameRow<AutoBackend> kBackendNames[] = {
    {AutoBackend::Klu, "klu", "klu", {}, false},
    {AutoBackend::Ldlt, "ldlt", "ldlt", {}, false},
    {AutoBackend::Lu, "lu", "lu", {}, false},
    {AutoBackend::None, "none", "none", {}, false},
};
constexpr std::span<const NameRow<AutoBackend>> name_table(AutoBackend) { return kBackendNames; }

constexpr std::string_view backend_name(AutoBackend b) { return name_of(b); }

// What a KLU factorization made by a fall-back may spend. Its entries: up
// to FALL_BACK_FILL times those expected of it (its analysis's prediction or
// the failed factor's entries, whichever is more), and at least
// FALL_BACK_MIN_ENTRIES (about a gigabyte of factor). Its multiply-adds: up
// to FALL_BACK_FACTORIZATIONS times those of the factor that failed, and at
// least FALL_BACK_MIN_WORK (about a second of the left-looking kernel): a
// refusal or a fall-back costs a few factorizations, not the minutes a KLU
// factorization may take where its pivots leave the diagonal of its order.
// A KLU analysis whose predicted work already passes that is not factored.
// On the supernodal route the fall-back's KLU analysis orders its blocks for
// pivoting off the diagonal (klu::BlockOrder::Columns), whose predictions
// bound the factorization whatever rows its threshold pivoting takes (a 2-D
// grid Laplacian shifted near an eigenvalue: its usual order grows the fill
// 4 to 8 times and the work 13 to 47 times past its prediction); where that
// order passes the budget or meets a zero pivot, the usual one is tried
// within the budget.
inline constexpr std::uint64_t FALL_BACK_FILL = 4;
inline constexpr std::uint64_t FALL_BACK_MIN_ENTRIES = std::uint64_t{1} << 26;
inline constexpr std::uint64_t FALL_BACK_FACTORIZATIONS = 16;
inline constexpr std::uint64_t FALL_BACK_MIN_WORK = std::uint64_t{1} << 30;
// KLU in its usual order, tried last after the one ordered for pivots off
// the diagonal failed, may spend FALL_BACK_FILL times the work its analysis
// predicted and at least this: what klu_factor alone may be asked to spend
// (tens of seconds of the left-looking kernel), rather than leave refused
// what it may solve.
inline constexpr std::uint64_t FALL_BACK_LAST_WORK = std::uint64_t{1} << 34;
// KLU in its usual order, tried first where its analysis predicts less work
// than the one ordered for pivots off the diagonal, is held through each
// column to this many times the work predicted through it (and the
// column's own prediction beside): where its pivots leave the diagonal its
// work grows past that within its first columns, and the other order is
// tried.
inline constexpr double FALL_BACK_COLUMN_WORK = 1.5;
inline constexpr std::uint64_t FALL_BACK_COLUMN_MIN_WORK = std::uint64_t{1} << 20;

// The refusal of a handle without a successful factorization.
TovikError not_factored();

// The factor handle of the automatic path. It keeps one handle of each kind
// once made and refactors it in place; solves go to the backend of the last
// successful factorization and are counted here only. Its policy is the
// active backend's (Ambient before the first success); while no
// factorization succeeded, solves are refused with not_factored().
template <Scalar T>
class AutoSolver : public direct::HandleState, public direct::Adapters<AutoSolver<T>, T> {
 public:
  using value_type = T;
  static constexpr std::string_view log_name = "auto";

  // An empty handle over the analysis: zero values, nothing factored.
  static AutoSolver over(std::shared_ptr<const AutoSymbolic> symbolic);
  // The same holding the given matrix instead, taken over without a copy: its
  // pattern must be the analysis's (the caller made it from that pattern;
  // only the sizes are checked). Nothing factored.
  static AutoSolver over(std::shared_ptr<const AutoSymbolic> symbolic, GeneralCsc<T>&& matrix);
  // Validates the matrix, checks its structure, and factors it (the route
  // decided lazily). The rvalue form keeps the given matrix as the handle's.
  static Result<AutoSolver> factor(const GeneralCsc<T>& matrix, const AutoSettings& settings);
  static Result<AutoSolver> factor(GeneralCsc<T>&& matrix, const AutoSettings& settings);

  // The values to factor next: one per stored entry, in pattern order.
  // The values of the last success are recorded here, before they can be
  // overwritten, rather than copied by every factorization.
  std::span<T> values() {
    if (values_factored_) {
      last_values_.assign(matrix_.values.begin(), matrix_.values.end());
      values_factored_ = false;
    }
    return std::span<T>(matrix_.values);
  }
  const GeneralCsc<T>& matrix() const { return matrix_; }

  // Factors the values now held (exclusive access); unchanged values since
  // the last success return at once. A failure leaves the handle refusing
  // solves until a refactor succeeds.
  Result<AutoBackend> refactor(const AutoSettings& settings);
  // Copies the values of a caller's array (one per stored entry) into the
  // held matrix for the next refactor(); values equal to the ones factored
  // last keep them counted as factored, so that refactor() costs nothing.
  void assign_values(std::span<const T> source);

  AutoBackend backend() const { return backend_; }
  // The KLU backend's last factorization grew (see klu::grown) and static
  // pivoting is asked for: the solves are then checked.
  bool klu_checked() const { return backend_ == AutoBackend::Klu && klu_ && klu_->checked(); }
  // The active backend's stability figure (see numeric/refine/stability.hpp); the
  // handle must be ready.
  refine::stability::Figure stability_figure(bool transpose, std::size_t extra = 0) const {
    return with_active([&](const auto& h) { return h.stability_figure(transpose, extra); });
  }
  // The infinity norm of the matrix, where the active backend's refactor
  // made it (KLU's row scaling); NaN otherwise.
  double matrix_norm() const {
    return backend_ == AutoBackend::Klu && klu_ ? klu_->matrix_norm() : std::numeric_limits<double>::quiet_NaN();
  }

  // The active backend could not solve the values now held to the accuracy
  // bound (`failure`, an Inaccurate error of a checked solve, a solution out
  // of range included), or their factorization failed (`failure`, its
  // error): goes to the next backend not yet tried in this call (see
  // begin_recovery) whose factorization did not fail on them, reusing its
  // factor of them when one was made. In turn: the failed kind afresh when
  // its factor reused an analysis or a pivot order made for other values (a
  // new LU analysis, a new KLU pivot search); KLU with threshold pivoting
  // (on the supernodal route with a KLU analysis made for it); then LDL^T
  // (symmetric values with a candidate) and LU; last, when the solves of a
  // KLU factor ordered for pivots off the diagonal failed, KLU in the usual
  // order. A backend whose factorization
  // fails is passed over. Returns the backend that took over, which solves
  // from then on (checked) and is named in diagnostics(); when none is left,
  // the call's first failure with what else was tried (Inaccurate failures
  // and texts; other kinds as they are), the handle keeping its last factor
  // (after begin_recovery, the one active then). A factor whose solves held
  // their GMRES back (`spent`->held) is tried again after every other one
  // (see resumed).
  // A KLU factorization made here is held to the fall-back's limits
  // (FALL_BACK_FILL, FALL_BACK_FACTORIZATIONS and their floors, through
  // klu::KluSettings::fill_limit and work_limit) and passed over once it
  // passes them, or before it starts when its analysis predicts more work
  // than they allow. `spent`,
  // when given, is what the checked solves of the failed factor spent, which
  // the refusal names.
  // Exclusive access; the caller's interrupt ends it at once.
  Result<AutoBackend> fall_back(const AutoSettings& settings, const TovikError& failure,
                                const direct::Tried* spent = nullptr);
  // A solve call starts falling back: every backend whose factorization
  // did not fail on the held values is open to it again (a solve another
  // call refused may suit this one's right-hand side or direction), factors
  // already made of these values are reused, and the refusal names this
  // call's failures. When none succeeds, the backend active now is active
  // again, for the calls it served. Exclusive access.
  void begin_recovery();
  // Whether a fall-back took over for the values now held: its solves are
  // checked.
  bool fell_back() const { return fell_back_; }
  // Whether the last fall-back went back to a factor whose checked solves
  // held their GMRES back (direct::CallBudget) when every other backend
  // had failed: its solves now run GMRES on their whole budget.
  bool resumed() const { return resumed_; }
  // A handle over the same analysis holding a copy of the values, that knows
  // what failed on them here and counts its solves in this handle's totals:
  // a fall-back for one caller while others solve with this handle. It must
  // not outlive this handle.
  AutoSolver detached() const;
  // The analyses the handle made for itself (a fresh LU analysis of later
  // values; on the KLU route, LU and LDL^T analyses for a fall-back).
  std::size_t own_analysis_bytes() const;
  std::string_view backend_name() const { return autopath::backend_name(backend_); }
  const std::shared_ptr<const AutoSymbolic>& symbolic() const { return symbolic_; }
  // The backend handles, kept while not active; null when never made.
  const klu::KluSolver<T>* klu() const { return klu_ ? &*klu_ : nullptr; }
  const ldlt::LdltSolver<T>* ldlt() const { return ldlt_ ? &*ldlt_ : nullptr; }
  const lu::LuSolver<T>* lu() const { return lu_ ? &*lu_ : nullptr; }
  // The record of the last factored values and the lower-triangle buffer of
  // the LDL^T route (null when never made): what the handle holds besides
  // its backends.
  // (The record is empty while the held values are those factored last.)
  const Vec<T>& last_values() const { return last_values_; }
  const CscMatrix<T>* lower() const { return lower_ ? &*lower_ : nullptr; }

  // The active backend's report with this handle's solve totals.
  Diagnostics diagnostics() const;
  // The active backend's FactorState::factor_flops; 0 when not ready.
  std::uint64_t factor_flops() const {
    return ready() ? with_active([](const auto& h) { return h.factor_flops(); }) : 0;
  }

  std::size_t dim() const { return matrix_.n; }
  // The solve totals (those of the handle a detached one came from).
  SolveCounter& solve_counter() const { return counter_ ? *counter_ : HandleState::solve_counter(); }
  Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                              SolveWork<T>& work) const;
  Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs, bool transpose) const {
    return direct::solve_raw(*this, b, nrhs, transpose);
  }

 private:
  AutoSolver() : HandleState(Threads::Ambient(), not_factored) {}
  bool unchanged() const;
  // f(handle) for the active backend's handle; the handle must be ready.
  template <class F>
  decltype(auto) with_active(F&& f) const {
    switch (backend_) {
      case AutoBackend::Klu:
        return f(*klu_);
      case AutoBackend::Ldlt:
        return f(*ldlt_);
      case AutoBackend::Lu:
        return f(*lu_);
      case AutoBackend::None:
        break;
    }
    internal_failure("auto: no active backend");
  }
  Result<AutoBackend> factor_values(const AutoSettings& settings);
  Result<AutoBackend> factor_supernodal(const Route::Supernodal& route, const AutoSettings& settings);
  Result<AutoBackend> factor_klu(const Route::Klu& route, const AutoSettings& settings);
  // The LU analysis the LU factor is made with: the handle's own once it has
  // one, else the supernodal route's (null when there is none yet).
  const lu::LuSymbolic* lu_analysis() const;
  // The multiply-adds the supernodal factorizations that stopped part way on
  // the held values are predicted to take whole (LU, LDL^T); 0 without one.
  std::uint64_t supernodal_work() const;
  // The LDL^T candidate for the held values when they pass the symmetry
  // test: the supernodal route's, or on the KLU route one the handle makes
  // for a fall-back; else null.
  const LdltCandidate* ldlt_for_values(const AutoSettings& settings);
  // The values of the lower triangle the LDL^T factorizations read (made for
  // candidate c on first use); gather_lower fills them from the held values.
  std::span<T> lower_buffer(const LdltCandidate& c);
  void gather_lower(const LdltCandidate& c, const AutoSettings& settings);
  // One fall-back step with backend b (afresh: a new LU analysis or KLU
  // pivot search); on failure its error, the handle's active factor intact.
  Result<void> fall_back_to(AutoBackend b, bool afresh, const AutoSettings& settings);
  // fall_back for a failed solve, or for a failed factorization of the
  // held values (refactor).
  Result<AutoBackend> fall_back_from(const AutoSettings& settings, const TovikError& failure, bool factorization,
                                     const direct::Tried* spent = nullptr);
  // A failure of the held values with backend b (None: nothing marked),
  // shown as `label`, of its factorization or of a solve (with what its
  // checked solves spent, when known): the first one of the call leads the
  // refusal, later ones are named in it.
  void note_failure(AutoBackend b, std::string_view label, const TovikError& e, bool factorization,
                    const direct::Tried* spent = nullptr);
  // The same for a failure the factorization passed over (LDL^T before LU):
  // named in the refusal, never leading it.
  void note_passed_over(AutoBackend b, std::string_view label, const TovikError& e);
  // The refusal once every backend failed on the held values.
  TovikError refusal() const;

  std::shared_ptr<const AutoSymbolic> symbolic_;
  std::optional<klu::KluSolver<T>> klu_;
  std::optional<ldlt::LdltSolver<T>> ldlt_;
  std::optional<lu::LuSolver<T>> lu_;
  GeneralCsc<T> matrix_;
  Vec<T> last_values_;
  // The held values are those of the last success, not yet handed out for
  // writing; last_values_ is then empty.
  bool values_factored_ = false;
  std::optional<CscMatrix<T>> lower_;
  AutoBackend backend_ = AutoBackend::None;
  // The weighted matching of the values of the factorization under way,
  // made by the route decision; for its LU analysis, dropped after it.
  std::optional<scaling::Mc64Cache> matching_;

  // What was tried on the values now held, for the fall-backs; reset when
  // new values are factored.
  struct Attempts {
    std::uint8_t failed = 0;               // bit 1 << backend per backend whose factorization failed on them
    std::uint8_t made = 0;                 // the same for the backends whose factor is of them
    bool afresh_lu = false;                // a new LU analysis was tried
    bool afresh_klu = false;               // a new KLU pivot search was tried
    AutoBackend last = AutoBackend::None;  // the backend a failed factorization tried last
    Vec<std::string> failed_notes;         // the failed factorizations, as the refusals name them
  };
  Attempts attempts_;
  // The fall-backs of one call: the factorization's, or a solve's from
  // begin_recovery() on.
  struct Recovery {
    std::uint8_t tried = 0;                  // the backends whose solves failed in it
    std::optional<TovikError> first;         // its first failure
    Vec<std::string> tried_notes;            // the failures after it, as the refusal names them
    AutoBackend origin = AutoBackend::None;  // the backend active when it began
    bool origin_fell_back = false;
    Vec<std::string> origin_notes;  // the fall-back notes then
    bool out_of_range = true;       // every failure in it was a solution out of range
    std::uint8_t held = 0;          // the backends whose solves held GMRES back, tried again last
    // The verdicts of the factor active when it began, put back where that
    // factor is active again at a refusal; whether no fall-back remade it.
    std::shared_ptr<const direct::FirstSolves> origin_first;
    bool origin_kept = true;
    bool klu_usual = false;    // a KLU fall-back in the usual order ran to its end (or to its zero pivot)
    bool klu_columns = false;  // a KLU fall-back ordered for pivots off the diagonal was tried
  };
  Recovery recovery_;
  // The label of each backend's factor of the held values (indexed by kind).
  std::string_view made_label_[3] = {"klu", "ldlt", "lu"};
  // The route was decided for the values under factorization (its analyses
  // are theirs).
  bool route_now_ = false;
  // The LU analysis in use was made for the values now held; the KLU factor
  // searched its pivots on them (not a replay).
  bool lu_fresh_ = false;
  bool klu_fresh_ = false;
  // The KLU factor is a fall-back's whose blocks were ordered for pivots
  // off the diagonal (klu::BlockOrder::Columns).
  bool klu_columns_ = false;
  // The KLU factor is a fall-back's on the supernodal route in the usual
  // order, tried first as the one predicted cheaper.
  bool klu_usual_first_ = false;
  bool fell_back_ = false;
  bool resumed_ = false;
  std::string_view active_label_ = "none";  // the active factor as texts name it
  Vec<std::string> fall_back_notes_;        // diagnostics warnings of the fall-backs
  // Analyses of the handle's own: shared with its detached handles.
  std::shared_ptr<const lu::LuSymbolic> own_lu_;
  std::shared_ptr<const LdltCandidate> own_ldlt_;
  bool own_ldlt_absent_ = false;     // KLU route: the pattern has no candidate
  SolveCounter* counter_ = nullptr;  // detached: the origin's totals
};

}  // namespace tovik::numeric::autopath
