#pragma once
// The settings record of the supernodal LU and LDL^T paths, the thread policy
// value, and the per-factorization kernel view derived from them. Every layer
// from the orderings up reads this record, so it lives in the core; the
// numeric layer adds the behaviour of the thread policy (resolving counts,
// scoped pools) in numeric/thread_policy.hpp and names both together as
// numeric::settings (numeric/settings.hpp).

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory.hpp"
#include "vocabulary.hpp"

namespace tovik::settings {

// The thread policy: Count(n) exactly n workers (0 = all cores); Auto(cap) a
// recommended count up to cap (0 = all cores, NO_CAP = unbounded); Ambient runs
// on the calling thread in whatever pool it already works in.
class Threads {
 public:
  enum class Tag : std::uint8_t { Count = 0, Auto = 1, Ambient = 2 };
  static constexpr std::size_t NO_CAP = std::numeric_limits<std::size_t>::max();

  constexpr Threads() = default;  // Auto(4)
  static constexpr Threads Count(std::size_t n) { return Threads(Tag::Count, n); }
  static constexpr Threads Auto(std::size_t cap) { return Threads(Tag::Auto, cap); }
  static constexpr Threads Ambient() { return Threads(Tag::Ambient, 0); }

  constexpr Tag tag() const { return tag_; }
  // n of Count, cap of Auto; not meaningful for Ambient.
  constexpr std::size_t payload() const { return payload_; }
  constexpr bool is_count() const { return tag_ == Tag::Count; }
  constexpr bool is_auto() const { return tag_ == Tag::Auto; }
  constexpr bool is_ambient() const { return tag_ == Tag::Ambient; }

  // "Count(3)", "Auto(4)", "Ambient".
  std::string to_string() const;

  friend constexpr bool operator==(Threads a, Threads b) {
    return a.tag_ == b.tag_ && (a.tag_ == Tag::Ambient || a.payload_ == b.payload_);
  }

 private:
  constexpr Threads(Tag t, std::size_t p) : tag_(t), payload_(p) {}
  Tag tag_ = Tag::Auto;
  std::size_t payload_ = 4;
};

// How tiny pivots are handled. The binding sets it from its `preconditioner`
// and `force_accept` keywords.
//
// Static (the default) lifts a pivot below a small floor relative to the
// scaled matrix (a zero pivot whose whole column is zero still fails: the
// matrix is singular) and marks the factor as checked when it perturbed a
// pivot or produced multipliers large enough to let rounding errors grow;
// the solves of a checked factor measure their backward error and refine.
// Exact never perturbs; an exactly zero pivot fails.
struct PivotMode {
  enum class Kind : std::uint8_t { ForceAccept = 0, Exact = 1, Preconditioner = 2, Static = 3 };
  Kind kind = Kind::Static;
  double floor = 0.0;  // Preconditioner only: pivots below it are lifted to it

  static constexpr PivotMode ForceAccept() { return {Kind::ForceAccept, 0.0}; }
  static constexpr PivotMode Exact() { return {Kind::Exact, 0.0}; }
  static constexpr PivotMode Static() { return {Kind::Static, 0.0}; }
  static constexpr PivotMode Preconditioner(double floor) { return {Kind::Preconditioner, floor}; }
  friend bool operator==(const PivotMode&, const PivotMode&) = default;
  // Whether the solves of a factor made under this mode are watched: checked
  // when its growth asks for it, and its first solves measured. A factor
  // made with an explicit pivot floor is a preconditioner, its perturbed
  // pivots asked for; every other (tiny pivots accepted as they are
  // included) keeps the checks.
  constexpr bool watched() const { return kind != Kind::Preconditioner; }
  // The same for a factor that lifted `lifted` pivots: a preconditioner
  // that lifted none is the plain factor of the matrix, watched as every other.
  constexpr bool watched(std::size_t lifted) const { return watched() || lifted == 0; }
};

// The figures of static pivoting for a factor in double (single = false) or
// single precision: the pivot floor, relative to the largest scaled entry
// (about the square root of the unit roundoff in double; lower in single,
// where that would perturb too much for refinement to converge), and the
// growth (a multiplier times the largest entry of its pivot row, or |l| sqrt|d|
// for LDL^T) past which rounding errors may grow beyond what the solves may
// return unchecked.
struct StaticPivoting {
  double floor;
  double growth_limit;
};
constexpr StaticPivoting static_pivoting(bool single) {
  return single ? StaticPivoting{0x1p-16, 4.0} : StaticPivoting{0x1p-26, 64.0};
}

// Relaxed, fill-tolerant amalgamation; switching it on without values gives (256, 64).
struct Relax {
  std::uint64_t max_width = 256;
  std::uint64_t max_extra_rows = 64;
  friend bool operator==(const Relax&, const Relax&) = default;
};

// Dense kernel knobs (all unsigned but the last).
struct KernelSettings {
  // The widest panel, tile or row block the kernels use (SolverSettings::kernel()).
  static constexpr std::uint64_t MAX_WIDTH = 65536;

  std::uint64_t panel_nb = 64;
  std::uint64_t scalar_gate = 4096;
  std::uint64_t par_gemm = 1000000;
  std::uint64_t par_cdiv = 8000000;
  std::uint64_t fork_min_flops = 100000000;
  std::uint64_t schur_tile = 256;
  std::uint64_t trailing_block = 16;
  std::uint64_t complex_split_min_ratio = 64;
  std::uint64_t complex_split_tile = 256;
  std::uint64_t wide_panel_min_ncol = 512;
  std::uint64_t wide_panel_nb = 128;
  std::uint64_t lu_panel_nb = 32;
  std::uint64_t cmod_tiles = 16;
  std::uint64_t cmod_tile_min = 32;
  std::uint64_t cmod_tile_max = 256;
  std::uint64_t trsm_rows = 256;
  bool use_gemm_schur = true;

  // nb, widened to wide_panel_nb for nodes of at least wide_panel_min_ncol columns.
  std::uint64_t panel_width(std::uint64_t nb, std::uint64_t ncol) const;
  // Column tile of an update over n columns: n / cmod_tiles within
  // [cmod_tile_min, cmod_tile_max], the upper bound applied last.
  std::uint64_t cmod_tile(std::uint64_t n) const;

  friend bool operator==(const KernelSettings&, const KernelSettings&) = default;
};

// The fill-reducing ordering group, handed whole to the symbolic analysis.
struct OrderingSettings {
  std::vector<OrderingMethod> race_candidates{OrderingMethod::Amd, OrderingMethod::Amf, OrderingMethod::Rcm};
  std::uint64_t race_nd_min_n = 10000;
  std::uint64_t race_nd_min_work = 1250000000;
  std::uint64_t race_assumed_workers = 4;
  std::uint64_t race_eager_nd_min_nnz = 2000000;
  std::uint64_t race_ensemble_size = 3;
  std::uint64_t race_ensemble_min_flops = 50000000000ULL;
  bool nd_ensemble = false;
  double amd_dense_alpha = 10.0;
  bool amd_aggressive = true;
  // A permutation to use instead of computing one (shared, read-only).
  std::shared_ptr<const Vec<std::size_t>> given_ordering;
  double compress_max_ratio = 0.95;
  std::uint64_t nd_seed = 1;
  double nd_two_hop_ratio = 0.85;
  double nd_max_imbalance = 0.2;
  std::uint64_t nd_move_limit = 1048576;
  double nd_max_overshoot = 4.0;
  std::uint64_t nd_parallel_min_vertices = 4096;
  std::uint64_t nd_parallel_min_edges = 200000;
  std::uint32_t nd_init_trials = 7;
  std::uint32_t nd_coarsen_floor = 120;
  std::uint32_t nd_leaf_size = 200;
  std::uint32_t nd_fm_passes = 10;
  double amf_dense_alpha = 10.0;
  OrderingMethod ordering = OrderingMethod::Auto;
  // Set only by the library itself, for an analysis run ahead of knowing
  // whether its result will be used: once the flag is set the orderings and
  // the race give up and the analysis fails Interrupted, which that caller
  // discards (it never reaches the user). Null: nothing is looked at.
  const std::atomic<bool>* stop = nullptr;
  // Set only by the ordering race on the nested dissections it starts before
  // its gate has decided whether their results count: once set, they give up
  // (they were not going to be read). Null: nothing is looked at.
  const std::atomic<bool>* nd_cancel = nullptr;

  bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
};

// The caller's cancellation flag, shared by every settings copy that carries it.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

// The caller's own look at whether to stop, beside the interrupt flag: the
// Python layer gives one to a call made on the main thread, whose check runs
// the pending signal handlers (Ctrl-C raises KeyboardInterrupt there). A
// CallerScope puts one on the calling thread for its lifetime; a numeric
// phase takes the one of the thread it starts on (current()) and asks stop()
// where it looks at its flag. stop() runs the check on that thread only (a
// task of the phase on another thread, or another call's task that thread
// runs while it waits, never does), at most every CHECK_MS milliseconds and
// not in the first ones; once the check said stop, stop() says so on every
// thread for the rest of the scope.
//
// A scope may also watch the process's signal count (note_signal, bumped by
// a signal handler the caller installed for the scope's length): once it
// moved past the count the scope started at, heard() and stop() say stop on
// every thread (Signals::Stop), or the next heard() or stop() on the
// caller's thread runs the check at once (Signals::Wake: the check decides,
// so a handler that raises stops the work as soon as the caller's thread
// looks, even where it only passes atomic checks). A signal that a
// check on the caller's thread already handed to the handlers it runs
// (note_delivered) is not heard again: a call nested in this one, from a
// signal handler or a log sink, that raised it and had it caught, leaves
// this one going on. heard() costs two atomic loads and no clock read while
// no signal came, for the places a factorization passes often (every
// supernode's entry).
class CallerCheck {
 public:
  using Fn = bool (*)();
  static constexpr int CHECK_MS = 50;
  enum class Signals : unsigned char { Ignore, Stop, Wake };

  // The calling thread's, or null. A task of the parallel layer carries the
  // one of the thread that made it (CallerAdopt), so the work of one call
  // sees its caller's check on every worker.
  static const CallerCheck* current() { return tl_current; }
  bool stop() const;
  // Whether the check already said stop, or a watched signal came.
  bool heard() const {
    if (fired_.load(std::memory_order_relaxed)) return true;
    if (watch_ == Signals::Ignore || !signal_pending(signals_at_start_)) return false;
    // Wake: only the check decides, on the caller's thread and at once.
    return watch_ == Signals::Stop || (std::this_thread::get_id() == thread_ && stop());
  }

  // The process-wide count of the signals noted so far.
  static std::atomic<std::uint64_t>& signal_count() {
    static constinit std::atomic<std::uint64_t> count{0};
    return count;
  }
  // Counts one signal; safe in a signal handler (a lock-free atomic add).
  static void note_signal() { signal_count().fetch_add(1, std::memory_order_relaxed); }
  // The signal count up to which the noted signals went to the handlers
  // that a check on the caller's thread ran (the caller's check function
  // notes it): `upto` is the count read before that check ran them.
  static std::atomic<std::uint64_t>& delivered_count() {
    static constinit std::atomic<std::uint64_t> count{0};
    return count;
  }
  static void note_delivered(std::uint64_t upto) {
    std::uint64_t seen = delivered_count().load(std::memory_order_relaxed);
    while (seen < upto && !delivered_count().compare_exchange_weak(seen, upto, std::memory_order_relaxed)) {
    }
  }
  // Whether a signal came after the count `start` that no check delivered.
  static bool signal_pending(std::uint64_t start) {
    const std::uint64_t now = signal_count().load(std::memory_order_relaxed);
    return now != start && now != delivered_count().load(std::memory_order_relaxed);
  }

 private:
  friend class CallerScope;
  friend class CallerAdopt;
  static inline thread_local const CallerCheck* tl_current = nullptr;
  CallerCheck() = default;
  Fn fn_ = nullptr;
  Signals watch_ = Signals::Ignore;
  std::uint64_t signals_at_start_ = 0;
  std::thread::id thread_;
  mutable std::chrono::steady_clock::time_point next_{};
  mutable std::atomic<bool> fired_{false};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "note_signal runs in a signal handler");

class CallerScope {
 public:
  // `fn` null: no check for the scope's length. `signals`: what a signal
  // noted after this point does (CallerCheck).
  CallerScope(CallerCheck::Fn fn, CallerCheck::Signals signals);
  // The same with Signals::Stop for true and Signals::Ignore for false.
  explicit CallerScope(CallerCheck::Fn fn, bool watch_signals = false)
      : CallerScope(fn, watch_signals ? CallerCheck::Signals::Stop : CallerCheck::Signals::Ignore) {}
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;
  // Whether the check said stop while the scope lived.
  bool fired() const { return own_.fired_.load(std::memory_order_relaxed); }
  // Makes the check say stop from now on, as when it fired: for a caller
  // that already heard its signal before the work began.
  void fire() { own_.fired_.store(true, std::memory_order_relaxed); }
  // Whether a signal that stops the scope was noted while it lived and no
  // check delivered it.
  bool signalled() const {
    return own_.watch_ == CallerCheck::Signals::Stop && CallerCheck::signal_pending(own_.signals_at_start_);
  }

 private:
  CallerCheck own_;
  const CallerCheck* saved_;
};

// Puts a check taken on another thread (CallerCheck::current() where a
// task was made) on the calling thread for the guard's lifetime.
class CallerAdopt {
 public:
  explicit CallerAdopt(const CallerCheck* check) : saved_(CallerCheck::tl_current) { CallerCheck::tl_current = check; }
  ~CallerAdopt() { CallerCheck::tl_current = saved_; }
  CallerAdopt(const CallerAdopt&) = delete;
  CallerAdopt& operator=(const CallerAdopt&) = delete;

 private:
  const CallerCheck* saved_;
};

// What one numeric factorization's supernode tasks read: the clamped
// threshold, the flag (borrowed from the settings it came from) and clamped
// kernel knobs.
struct KernelContext {
  double pivot_threshold = 0.1;
  const std::atomic<bool>* interrupt = nullptr;
  KernelSettings kernels;
  // Static pivoting: a supernode whose multipliers exceed growth_limit in
  // magnitude adds one to *grown (the factor's solves are then checked).
  // Null: nothing is measured.
  std::atomic<std::size_t>* grown = nullptr;
  double growth_limit = 0.0;
  // Static pivoting: the largest magnitude among the factor's entries of U
  // (LU, pivots included) or of D (LDL^T), raised by every supernode (see
  // raise_largest). Growth that builds up over many columns shows there even
  // where each multiplier is small. Null: nothing is measured.
  std::atomic<std::uint64_t>* largest = nullptr;
  // Static pivoting keeps a tiny pivot of a column with nothing below it
  // (see the LU panel); other modes lift it to their floor, growth measured or not.
  bool static_pivoting = false;
  // The caller's own check of the thread the factorization started on (see
  // CallerCheck), or null; set by the factorization, never by settings.
  const CallerCheck* caller = nullptr;

  // The flag, or the caller's check once it said stop or heard its signal:
  // atomic loads only, for every supernode's entry.
  bool interrupted() const {
    return (interrupt != nullptr && interrupt->load(std::memory_order_relaxed)) ||
           (caller != nullptr && caller->heard());
  }
  // The caller's check alone, which once it says stop says so for the rest
  // of the call (the flag may be reset meanwhile): for work skipped on the
  // way to a check that fails the node.
  bool heard() const { return caller != nullptr && caller->heard(); }
  // interrupted(), and on the caller's thread its check at its interval (a
  // clock read): before a large panel or a piece of a long update.
  bool stop_now() const {
    return (interrupt != nullptr && interrupt->load(std::memory_order_relaxed)) ||
           (caller != nullptr && caller->stop());
  }
};

// The order key of a magnitude (NaN above infinity): the bits of |m|, which
// order like the magnitudes.
inline std::uint64_t magnitude_bits(double m) {
  static_assert(sizeof(double) == sizeof(std::uint64_t));
  return std::bit_cast<std::uint64_t>(m == m ? std::fabs(m) : std::numeric_limits<double>::quiet_NaN());
}
// The magnitude of such a key; infinity for NaN.
inline double bits_magnitude(std::uint64_t k) {
  const double v = std::bit_cast<double>(k);
  return v == v ? v : std::numeric_limits<double>::infinity();
}
// Raises the key in `to` to m's when larger: a maximum, so the result does
// not depend on the order of the callers.
inline void raise_largest(std::atomic<std::uint64_t>& to, double m) {
  const std::uint64_t k = magnitude_bits(m);
  std::uint64_t seen = to.load(std::memory_order_relaxed);
  while (k > seen && !to.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
  }
}

struct SolverSettings {
  // Supernodes and factor clean-up.
  std::optional<double> drop_tol;
  std::optional<Relax> relax;
  std::uint64_t nemin = 16;
  std::uint64_t relax_min_n = 1024;
  double path_like_fraction = 0.05;
  std::uint64_t root_cap_min_n = 1024;
  double root_cap_fraction = 0.05;
  std::uint64_t root_cap_max = 2048;
  AmalgamationStrategy amalgamation = AmalgamationStrategy::Auto;

  // Pivoting and threads.
  PivotMode pivot_mode = PivotMode::Static();
  double pivot_threshold = 0.1;
  Threads threads = Threads::Auto(4);

  // Ordering (race, nested dissection, minimum degree).
  OrderingSettings order;

  // Scaling and matching.
  ScalingStrategy scaling = ScalingStrategy::OnePassInfNorm();
  double matching_negligible_diagonal = 1e-10;
  bool matching = true;

  KernelSettings kernels;

  // Solves and cancellation.
  std::uint64_t solve_leaf_subtrees = 128;
  std::uint64_t solve_block = 512;
  std::uint64_t solve_ancestor_chunk = 32;
  std::uint64_t solve_apex_min_work = 16384;
  std::uint64_t solve_par_min_work = 1048576;
  InterruptFlag interrupt;

  // The defaults; the same as a value-initialised record.
  static SolverSettings defaults() { return SolverSettings{}; }

  // An independent copy: owned vectors duplicated, given_ordering and the
  // interrupt flag shared. The copy constructor does the same.
  SolverSettings clone() const { return *this; }

  // Warning texts for knobs that differ from their defaults and that the LU
  // path (lu = true) or the LDL^T path (lu = false) ignores.
  std::vector<std::string> ignored_on(bool lu) const;

  // The kernel view of one factorization: the pivot threshold clamped to
  // [0, 1] and the widths to their floors and KernelSettings::MAX_WIDTH.
  KernelContext kernel() const;

  // A copy whose policy is Count(n); Ambient stays Ambient.
  SolverSettings pinned(std::size_t n) const;

  bool is_interrupted() const { return interrupt != nullptr && interrupt->load(std::memory_order_relaxed); }

  // Whether an analysis under these settings gives up (it then fails
  // Interrupted): the ordering's stop flag, the interrupt flag, or the
  // caller's check of the running thread (CallerCheck::current()). Atomic
  // loads, and on the caller's own thread a clock read: for the orderings
  // every few dozen steps, the symbolic steps every few thousand nodes and
  // the analyses between their phases.
  bool stopped() const {
    if (order.stopped() || is_interrupted()) return true;
    const CallerCheck* caller = CallerCheck::current();
    return caller != nullptr && caller->stop();
  }
};

// The settings record of the KLU path. Copies share the interrupt flag.
struct KluSettings {
  static constexpr std::uint8_t PARALLEL_AUTO = 0;
  static constexpr std::uint8_t PARALLEL_ON = 1;
  static constexpr std::uint8_t PARALLEL_OFF = 2;

  double pivot_threshold = 0.001;
  std::size_t par_min_nnz = 8000;
  std::uint64_t par_min_work = 200000;  // counted in fused multiply-adds
  double par_min_ratio = 2.0;
  InterruptFlag interrupt;
  std::uint8_t parallel = PARALLEL_AUTO;
  bool row_scaling = true;
  bool btf = true;
  bool matching = true;
  // The factorization stops (klu::stopped_at_limit) once its entries of L
  // and U pass fill_limit, or the multiply-adds of a diagonal block pass
  // work_limit; 0: no limit. Set by the automatic path for the factors it
  // falls back on, never from user settings.
  std::uint64_t fill_limit = 0;
  std::uint64_t work_limit = 0;
  // The same per column (klu::stopped_at_limit too): for each position of
  // the analysis, the multiply-adds its diagonal block may have reached
  // before that column (the replay figure beyond its 32 per column, as
  // KluSymbolic::column_work predicts it); empty: no limit. Set by the
  // automatic path for a factor it tries and gives up early, never from
  // user settings; it must outlive the factorization and is never kept.
  std::span<const std::uint64_t> column_work_limit;
  // The caller's own look beside the flag (CallerCheck) that a factorization
  // takes on the thread it starts on, when none is given; not a setting, and
  // never kept.
  const CallerCheck* caller = nullptr;

  static KluSettings defaults() { return KluSettings{}; }

  // The same settings carrying `flag` (possibly none) instead of their own.
  KluSettings with_interrupt(InterruptFlag flag) && {
    interrupt = std::move(flag);
    return std::move(*this);
  }

  bool is_interrupted() const { return interrupt != nullptr && interrupt->load(std::memory_order_relaxed); }
};

}  // namespace tovik::settings

namespace tovik {
using settings::KernelContext;
using settings::KernelSettings;
using settings::KluSettings;
using settings::OrderingSettings;
using settings::PivotMode;
using settings::SolverSettings;
using settings::StaticPivoting;
using settings::Threads;
}  // namespace tovik
