/*
 * Derives from a settings record what a factorization uses: warning texts for knobs its path
 * ignores, a kernel context with clamped values, and a copy with a fixed thread count. The rest
 * implements the caller's stop check. A scope points a thread-local at its own check and puts the
 * previous pointer back when it ends, so scopes nest and must end in reverse order on the thread
 * that opened them. Asking to stop goes from the cheapest test to the dearest: a latched flag, the
 * signal count, then the callback at intervals.
 */
#include "solver_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "text.hpp"

namespace tovik::settings {
namespace {

// The defaults the ignored-knob test compares against: the record's own
// initialisers, the one place they are written.
const SolverSettings& default_settings() {
  static const SolverSettings d{};
  return d;
}

// Differs from a default; NaN always differs.
bool differs(double v, double def) { return !(v == def); }

}  // namespace

std::string Threads::to_string() const {
  switch (tag_) {
    case Tag::Count:
      return fmt::format("Count({})", payload_);
    case Tag::Auto:
      return fmt::format("Auto({})", payload_);
    case Tag::Ambient:
      return "Ambient";
  }
  // Reached only when tag_ holds none of the enumerators.
  return "Ambient";
}

std::uint64_t KernelSettings::panel_width(std::uint64_t nb, std::uint64_t ncol) const {
  // The max keeps a wide node from getting a narrower panel than nb. With the defaults, nb = 64
  // stays 64 at 511 columns and becomes 128 at 512.
  return ncol >= wide_panel_min_ncol ? std::max(nb, wide_panel_nb) : nb;
}

std::uint64_t KernelSettings::cmod_tile(std::uint64_t n) const {
  // The inner max keeps cmod_tiles = 0 from dividing by zero. With the defaults, n = 1000 gives
  // 62, n = 100 gives 6 (raised to 32) and n = 10000 gives 625 (cut to 256).
  const std::uint64_t q = n / std::max<std::uint64_t>(cmod_tiles, 1);
  // Unlike std::clamp, this stays defined when cmod_tile_min exceeds cmod_tile_max; the maximum
  // then wins.
  return std::min(std::max(q, cmod_tile_min), cmod_tile_max);
}

std::vector<std::string> SolverSettings::ignored_on(bool lu) const {
  std::vector<std::string> out;
  if (lu) {
    if (scaling.kind() != ScalingStrategy::Kind::OnePassInfNorm)
      out.push_back(fmt::format(
          "scaling = {} is ignored by the LU path (it equilibrates rows and columns with its own two-sided scaling)",
          scaling.to_string()));
    if (kernels.panel_nb != default_settings().kernels.panel_nb)
      out.push_back(
          fmt::format("kernels.panel_nb = {} is ignored by the LU path (an LDL^T kernel knob)", kernels.panel_nb));
    if (!kernels.use_gemm_schur)
      out.push_back("kernels.use_gemm_schur is ignored by the LU path (an LDL^T kernel knob)");
  } else {
    if (differs(pivot_threshold, default_settings().pivot_threshold))
      out.push_back(fmt::format(
          "pivoting.threshold = {} is ignored by the LDL^T path (Bunch-Kaufman pivots the fully-summed block)",
          text::real_plain(pivot_threshold)));
    if (!matching || differs(matching_negligible_diagonal, default_settings().matching_negligible_diagonal))
      out.push_back("matching is ignored by the LDL^T path (an LU setting)");
    if (kernels.lu_panel_nb != default_settings().kernels.lu_panel_nb)
      out.push_back(fmt::format("kernels.lu_panel_nb = {} is ignored by the LDL^T path (an LU kernel knob)",
                                kernels.lu_panel_nb));
    if (kernels.trsm_rows != default_settings().kernels.trsm_rows)
      out.push_back(
          fmt::format("kernels.trsm_rows = {} is ignored by the LDL^T path (an LU kernel knob)", kernels.trsm_rows));
  }
  return out;
}

KernelContext SolverSettings::kernel() const {
  KernelContext ctx;
  double t = pivot_threshold;
  if (t < 0.0) t = 0.0;  // NaN fails both tests and stays NaN
  if (t > 1.0) t = 1.0;
  ctx.pivot_threshold = t;
  // A borrowed pointer: the context does not keep the flag alive, so some owner of it must outlive
  // the context.
  ctx.interrupt = interrupt.get();
  // Copies every knob first; those not overwritten below, such as cmod_tiles, pass through
  // unclamped.
  ctx.kernels = kernels;
  // Widths are stored as given: raised to their floors here, and held to
  // KernelSettings::MAX_WIDTH, past which a width only sizes buffers (and
  // counts tasks) beyond any node.
  auto width = [](std::uint64_t w, std::uint64_t floor) {
    return std::clamp<std::uint64_t>(w, floor, KernelSettings::MAX_WIDTH);
  };
  ctx.kernels.panel_nb = width(kernels.panel_nb, 8);
  // A floor of 0 is enough, since panel_width() takes the larger of this and nb.
  ctx.kernels.wide_panel_nb = width(kernels.wide_panel_nb, 0);
  ctx.kernels.lu_panel_nb = width(kernels.lu_panel_nb, 1);
  ctx.kernels.schur_tile = width(kernels.schur_tile, 1);
  ctx.kernels.trailing_block = width(kernels.trailing_block, 1);
  ctx.kernels.complex_split_tile = width(kernels.complex_split_tile, 1);
  ctx.kernels.cmod_tile_min = width(kernels.cmod_tile_min, 1);
  ctx.kernels.cmod_tile_max = width(kernels.cmod_tile_max, 1);
  ctx.kernels.trsm_rows = width(kernels.trsm_rows, 1);
  return ctx;
}

SolverSettings SolverSettings::pinned(std::size_t n) const {
  SolverSettings copy = *this;
  if (!threads.is_ambient()) copy.threads = Threads::Count(n);
  return copy;
}

CallerScope::CallerScope(CallerCheck::Fn fn, CallerCheck::Signals signals) : saved_(CallerCheck::tl_current) {
  own_.fn_ = fn;
  own_.watch_ = signals;
  own_.signals_at_start_ = CallerCheck::signal_count().load(std::memory_order_relaxed);
  own_.thread_ = std::this_thread::get_id();
  own_.next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(CallerCheck::CHECK_MS);
  // Other code now holds the address of own_, so the scope must stay in place until its destructor
  // runs.
  CallerCheck::tl_current = &own_;
}

CallerScope::~CallerScope() { CallerCheck::tl_current = saved_; }

bool CallerCheck::stop() const {
  if (fired_.load(std::memory_order_relaxed)) return true;
  // Comes before the thread test, so a watched signal stops workers too.
  if (watch_ == Signals::Stop && signal_pending(signals_at_start_)) return true;
  if (fn_ == nullptr) return false;
  // Past this point only the opening thread runs, so next_ needs no atomic.
  if (std::this_thread::get_id() != thread_) return false;
  const auto now = std::chrono::steady_clock::now();
  // A signal the check is to decide on is looked at now, not at the
  // interval; the check runs the handlers, so it is then delivered.
  const std::uint64_t upto = signal_count().load(std::memory_order_relaxed);
  const bool woken = watch_ == Signals::Wake && signal_pending(signals_at_start_);
  if (now < next_ && !woken) return false;
  next_ = now + std::chrono::milliseconds(CHECK_MS);
  const bool raised = fn_();
  // Uses the count read before fn_() ran: if it was 5 and a sixth signal arrives during the check,
  // 5 is noted and the sixth stays pending.
  if (woken) note_delivered(upto);
  if (!raised) return false;
  // Latches the answer for the other threads, which never call fn_ themselves.
  fired_.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace tovik::settings
