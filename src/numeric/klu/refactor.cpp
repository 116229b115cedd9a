#include "numeric/klu/refactor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "numeric/klu/solver.hpp"
#include "numeric/pivot_error.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::klu {

namespace {

// Finite and nonzero; for complex values both parts finite and not both zero.
template <Scalar T>
bool usable_pivot(T d) {
  if constexpr (is_complex_v<T>)
    return is_finite(d) && !(d.re == 0 && d.im == 0);
  else
    return is_finite(d) && d != 0;
}

// Spins until the stamp carries the epoch. It always ends: a claimed column
// is finished and stamped, failure included.
inline void wait_for(std::uint32_t* stamp, std::uint32_t epoch) {
  std::atomic_ref<std::uint32_t> s(*stamp);
  parallel::spin_until([&] { return s.load(std::memory_order_acquire) == epoch; });
}

// Every column repeats the factorization's operations in the same order (scaled
// values assigned, U rows in stored order, a separate product and sum per
// update, a true division per multiplier), so the same values give the same
// bits and every replay mode gives the same factors. The keys of the values
// written go into `gk` (see GrowthKeys), so that no scan of the factors
// follows. The multiply-adds of the column's updates are added to `work`.
// False when the pivot is rejected (the caller names the column).
template <Scalar T, bool Wait>
bool replay_column_impl(const ReplayInputs<T>& in, std::size_t j, const RJob<T>& view, T* x, WaitOn wait,
                        GrowthKeys<T>& gk, std::uint64_t& work) {
  const std::size_t c0 = view.c0;
  const std::size_t a = in.perm_c[j];
  const CscRef<T>& m = in.a;
  const std::size_t* row_idx = m.row_idx.data();
  const T* values = m.values.data();
  // Columns come in pivot order, which jumps through the input: fetch the
  // entries of the columns a few steps ahead while this one is replayed.
  const std::size_t n = in.prefetch ? in.perm_c.size() : 0;
  if (j + 8 < n) __builtin_prefetch(&m.col_ptr[in.perm_c[j + 8]]);
  if (j + 4 < n) {
    const std::size_t q = m.col_ptr[in.perm_c[j + 4]];
    __builtin_prefetch(values + q);
    __builtin_prefetch(row_idx + q);
    __builtin_prefetch(in.scatter.data() + q);
  }
  if (j + 2 < n) {
    const std::size_t a2 = in.perm_c[j + 2];
    const std::size_t q0 = m.col_ptr[a2], q1 = std::min(m.col_ptr[a2 + 1], q0 + 8);
    for (std::size_t q = q0; q < q1; ++q) __builtin_prefetch(in.scale.data() + row_idx[q]);
  }
  for (std::size_t p = m.col_ptr[a]; p < m.col_ptr[a + 1]; ++p) {
    const T value = scale_by(values[p], in.scale[row_idx[p]]);
    const std::uint32_t code = in.scatter[p];
    if (code & F_SLOT_BIT)
      view.f_vals[(code & ~F_SLOT_BIT) - view.f_base] = value;
    else
      x[code - c0] = value;
  }
  const std::uint32_t* l_rows = in.l_rows.data();
  T* l_vals = view.l_vals.data();
  const std::size_t lb = view.l_base;
  auto entry = gk.entry;
  std::uint64_t updates = 0;
  for (std::size_t q = in.u_ptr[j]; q < in.u_ptr[j + 1]; ++q) {
    const std::uint32_t k = in.u_rows[q];
    if constexpr (Wait) wait_for(wait.stamps + k, wait.epoch);
    const T xk = x[k - c0];
    x[k - c0] = zero<T>();
    view.u_vals[q - view.u_base] = xk;
    entry = std::max(entry, magnitude_key(xk));
    const T neg = -xk;
    updates += in.l_ptr[k + 1] - in.l_ptr[k];
    for (std::size_t r = in.l_ptr[k]; r < in.l_ptr[k + 1]; ++r) {
      const std::size_t i = l_rows[r] - c0;
      const T prod = l_vals[r - lb] * neg;
      x[i] = x[i] + prod;
    }
  }
  work += updates;
  const T d = x[j - c0];
  x[j - c0] = zero<T>();
  if (!usable_pivot(d)) return false;
  view.u_diag[j - c0] = d;
  const auto dk = magnitude_key(d);
  gk.entry = std::max(entry, dk);
  gk.pivot = std::min(gk.pivot, dk);
  auto multiplier = gk.multiplier;
  for (std::size_t r = in.l_ptr[j]; r < in.l_ptr[j + 1]; ++r) {
    const std::size_t i = l_rows[r] - c0;
    const T l = x[i] / d;
    l_vals[r - lb] = l;
    multiplier = std::max(multiplier, magnitude_key(l));
    x[i] = zero<T>();
  }
  gk.multiplier = multiplier;
  return true;
}

template <Scalar T>
void dataflow_task(const ReplayInputs<T>& in, const RJob<T>& view, Vec<T>& x, std::atomic<std::size_t>& counter,
                   std::atomic<bool>& stop, ErrorSlot& slot, WaitOn wait, const StopLook& look, GrowthKeys<T>& gk) {
  const std::size_t v = view.c1 - view.c0;
  if (x.size() < v) x.resize(v, zero<T>());  // lent vectors are all zero
  if (stop.load(std::memory_order_relaxed)) return;
  std::uint64_t work = 0, next_look = INTERRUPT_WORK;
  while (true) {
    // Polled only before a claim, so every claimed column gets stamped and
    // no waiter spins for ever: the flag every time, the caller's own check
    // every INTERRUPT_WORK multiply-adds.
    const bool look_now = work >= next_look;
    if (look_now) next_look = work + INTERRUPT_WORK;
    if (look_now ? look.now() : look.flag_set()) {
      stop.store(true, std::memory_order_relaxed);
      record_error(slot, TovikError::interrupted());
      return;
    }
    const std::size_t k = counter.fetch_add(1, std::memory_order_relaxed);
    if (k >= view.c1) return;
    if (!replay_column_impl<T, true>(in, k, view, x.data(), wait, gk, work)) {
      std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(v), zero<T>());
      record_error(slot, TovikError::singular(in.perm_c[k]));
    }
    std::atomic_ref<std::uint32_t>(wait.stamps[k]).store(wait.epoch, std::memory_order_release);
    if (stop.load(std::memory_order_relaxed)) return;
  }
}

}  // namespace

void ErrorSlot::record(TovikError e) {
  std::lock_guard lock(mu_);
  if (!err_ || e.kind() == TovikError::Kind::Interrupted ||
      (e.kind() == TovikError::Kind::Singular && err_->kind() == TovikError::Kind::Singular &&
       e.column() < err_->column()))
    err_ = std::move(e);
}

Result<void> ErrorSlot::result() {
  std::lock_guard lock(mu_);
  if (err_) return fail(*err_);
  return {};
}

template <Scalar T>
RJob<T> block_slices(KluFactors<T>& f, std::size_t b) {
  RJob<T> j;
  j.block = b;
  j.c0 = f.block_ptr[b];
  j.c1 = f.block_ptr[b + 1];
  j.l_base = f.l_ptr[j.c0];
  j.u_base = f.u_ptr[j.c0];
  j.f_base = f.f_ptr[j.c0];
  j.l_vals = std::span<T>(f.l_vals).subspan(j.l_base, f.l_ptr[j.c1] - j.l_base);
  j.u_vals = std::span<T>(f.u_vals).subspan(j.u_base, f.u_ptr[j.c1] - j.u_base);
  j.u_diag = std::span<T>(f.u_diag).subspan(j.c0, j.c1 - j.c0);
  j.f_vals = std::span<T>(f.f_vals).subspan(j.f_base, f.f_ptr[j.c1] - j.f_base);
  return j;
}

template <Scalar T>
Result<void> replay_column(const ReplayInputs<T>& in, std::size_t j, const RJob<T>& view, T* x, const WaitOn* wait,
                           GrowthKeys<T>& gk) {
  std::uint64_t work = 0;
  const bool ok = wait ? replay_column_impl<T, true>(in, j, view, x, *wait, gk, work)
                       : replay_column_impl<T, false>(in, j, view, x, WaitOn{}, gk, work);
  if (!ok) return fail(TovikError::singular(in.perm_c[j]));
  return {};
}

template <Scalar T>
Result<void> replay_block_sequential(const ReplayInputs<T>& in, const RJob<T>& view, Vec<T>& x, const StopLook& look,
                                     GrowthKeys<T>& gk) {
  x.assign(view.c1 - view.c0, zero<T>());
  std::uint64_t work = 0, next_look = INTERRUPT_WORK;
  for (std::size_t j = view.c0; j < view.c1; ++j) {
    // x is all zero between columns, so the block may end at any of them.
    if ((j - view.c0) % INTERRUPT_COLUMNS == INTERRUPT_COLUMNS - 1 || work >= next_look) [[unlikely]] {
      next_look = work + INTERRUPT_WORK;
      if (look.now()) return fail(TovikError::interrupted());
    }
    if (!replay_column_impl<T, false>(in, j, view, x.data(), WaitOn{}, gk, work))
      return fail(TovikError::singular(in.perm_c[j]));
  }
  return {};
}

template <Scalar T>
Result<void> replay_block_dataflow(const ReplayInputs<T>& in, const RJob<T>& view, std::span<ScratchSlot<T>> set,
                                   Ready& ready, const StopLook& look, GrowthKeys<T>& gk) {
  const std::size_t v = view.c1 - view.c0;
  if (ready.stamps.size() < view.c1) internal_failure("klu refactor: readiness stamps shorter than the block");
  std::atomic<std::size_t> counter{view.c0};
  std::atomic<bool> stop{false};
  ErrorSlot slot;
  const WaitOn wait{ready.stamps.data(), ready.epoch};
  const std::size_t tasks = std::max<std::size_t>(1, std::min(v, parallel::threads()));
  std::mutex merge;
  parallel::for_each(tasks, 1, [&](std::size_t t) {
    GrowthKeys<T> own;
    with_scratch<T>(set, t, [&](Vec<T>& x) { dataflow_task<T>(in, view, x, counter, stop, slot, wait, look, own); });
    std::lock_guard lock(merge);
    gk.merge(own);
  });
  return slot.result();
}

template <Scalar T>
Result<void> run_job(const JobContext<T>& ctx, const RJob<T>& job, GrowthKeys<T>& gk) {
  if (parallel::threads() >= 2 && !ctx.plan.empty()) {
    // The plan is in ascending block order: a search, not a scan per block.
    const auto it = std::lower_bound(ctx.plan.begin(), ctx.plan.end(), job.block,
                                     [](const auto& e, std::size_t b) { return e.first < b; });
    if (it != ctx.plan.end() && it->first == job.block && it->second.dataflow)
      return replay_block_dataflow<T>(ctx.in, job, ctx.set, *ctx.ready, ctx.look, gk);
  }
  Result<void> r;
  // Starting at the thread's own slot, a block job finds it free and keeps
  // its lock's line in the thread's cache.
  with_scratch<T>(ctx.set, parallel::thread_slot(), [&](Vec<T>& x) {
    r = replay_block_sequential<T>(ctx.in, job, x, ctx.look, gk);
    if (!r) std::fill(x.begin(), x.end(), zero<T>());  // the set's vectors stay all zero
  });
  return r;
}

// ---------------------------------------------------------------- driver

namespace {

// A replayed pivot that the new values leave unusable: the matrix may be
// fine, only the pivot order is not (unless the values hold NaN or
// infinities, which the refusal then names).
template <Scalar T>
TovikError refusal(TovikError e, const CscRef<T>& a) {
  return klu_singular(std::move(e), a.col_ptr, a.row_idx, a.values,
                      "the pivot order replayed from the last factorization does not suit these values; factor them "
                      "afresh with klu_factor");
}

}  // namespace

template <Scalar T>
Result<void> KluSolver<T>::refactor(const CscRef<T>& a) {
  // Until this call succeeds the factors may mix new and old values.
  this->set_unready();
  const auto start = std::chrono::steady_clock::now();
  KluFactors<T>& f = factors_;
  // The flag the factors were made with, and the caller's own check of the
  // thread the refactor runs on.
  const settings::InterruptFlag flag = f.interrupt;
  const StopLook look{flag.get(), settings::CallerCheck::current()};
  // The factored pattern (the common case) is known valid, and the row scale
  // rides on its check; any other matrix gets the full checks in their usual
  // order, so that a malformed one reports the validation's own error.
  double row_sum = std::numeric_limits<double>::quiet_NaN();
  if (!same_pattern_row_scale(a, f, f.spare_scale, f.spare_sums, row_sum)) {
    row_sum = std::numeric_limits<double>::quiet_NaN();
    if (auto v = a.validate(); !v) return fail(v.error());
    if (a.n != f.n) return fail(TovikError::dimension_mismatch(f.n, a.n));
    if (a.values.size() != f.nnz) return fail(pattern_mismatch());
    // The entry maps know only rows: other column boundaries with the same
    // rows would send values into another block.
    if (!std::equal(a.col_ptr.begin(), a.col_ptr.end(), f.col_ptr.begin(), f.col_ptr.end()))
      return fail(pattern_mismatch());
    for (std::size_t k = 0; k < f.nnz; ++k)
      if (f.entry_row[k] != static_cast<std::uint32_t>(f.pinv_r[a.row_idx[k]])) return fail(pattern_mismatch());
    row_scale_inv_into(a, f.row_scaling, f.spare_scale);
  }
  // Without row scaling: the largest entry, and the factor of every row.
  const double matrix_largest = f.row_scaling ? 0.0 : largest_part<T>(a.values);
  const double uniform = f.row_scaling ? 1.0 : uniform_row_scale<T>(matrix_largest);
  if (uniform != 1.0) std::fill(f.spare_scale.begin(), f.spare_scale.end(), uniform);

  const std::size_t nb = f.n_blocks();
  std::size_t largest = 0;
  for (std::size_t b = 0; b < nb; ++b) largest = std::max(largest, f.block_ptr[b + 1] - f.block_ptr[b]);
  const bool par_blocks = nb >= 2 && f.par_refactor;
  // Without parallel replay forced on, no block is replayed by dataflow: the
  // default then goes parallel only across independent blocks.
  const bool dataflow = f.dataflow_refactor && !f.replay.empty();
  if (dataflow) f.ready.next(f.n);
  if (dataflow || par_blocks) {
    // One vector per pool thread, each sized at once for the largest block,
    // so a warm refactor allocates nothing whichever block a vector serves.
    const std::size_t t = parallel::threads();
    if (f.thread_work.size() != t) f.thread_work.resize(t);
    for (auto& s : f.thread_work)
      if (s.work.capacity() < largest) s.work.reserve(largest);
  }

  ReplayInputs<T> in{f.perm_c, a, f.spare_scale, f.scatter, f.u_ptr, f.u_rows, f.l_ptr, f.l_rows};
  in.prefetch = f.n >= 16384;
  std::span<const std::pair<std::size_t, Replay>> plan;
  if (dataflow) plan = f.replay;
  const std::span<ScratchSlot<T>> set(f.thread_work);
  GrowthKeys<T> keys;
  if (par_blocks) {
    // Jobs are cut and run in one pass over the blocks; a flag set before
    // that pass stops every job from starting.
    if (look.now()) return fail(TovikError::interrupted());
    const JobContext<T> ctx{in, plan, set, &f.ready, look};
    std::mutex mu;
    std::size_t first_block = nb;
    std::optional<TovikError> first;
    // A lock per block job would be taken thousands of times: each thread
    // merges its jobs' keys into its own slot instead (after the job, so that
    // a job it runs while it waits inside another never shares the keys).
    f.slot_keys.assign(parallel::threads(), {});
    parallel::for_each(nb, 1, [&](std::size_t b) {
      GrowthKeys<T> own;
      auto r = run_job<T>(ctx, block_slices(f, b), own);
      const std::size_t slot = parallel::thread_slot();
      if (slot >= f.slot_keys.size()) internal_failure("klu refactor: thread slot beyond the pool's threads");
      f.slot_keys[slot].keys.merge(own);
      if (!r) {
        std::lock_guard lock(mu);
        if (b < first_block) {
          first_block = b;
          first = r.error();
        }
      }
    });
    for (const auto& k : f.slot_keys) keys.merge(k.keys);
    if (first) return fail(refusal(std::move(*first), a));
    parallel::linger(LINGER);
  } else {
    if (f.work.capacity() < largest) f.work.reserve(largest);
    const bool dataflow_ok = parallel::threads() >= 2 && !plan.empty();
    std::size_t cursor = 0;
    for (std::size_t b = 0; b < nb; ++b) {
      if (stop_before_block(look, b)) return fail(TovikError::interrupted());
      const RJob<T> job = block_slices(f, b);
      bool dataflow = false;
      if (dataflow_ok) {
        while (cursor < plan.size() && plan[cursor].first < b) ++cursor;
        dataflow = cursor < plan.size() && plan[cursor].first == b && plan[cursor].second.dataflow;
      }
      auto r = dataflow ? replay_block_dataflow<T>(in, job, set, f.ready, look, keys)
                        : replay_block_sequential<T>(in, job, f.work, look, keys);
      if (!r) return fail(refusal(std::move(r.error()), a));
    }
  }

  std::swap(f.row_scale, f.spare_scale);
  f.largest_row_sum = row_sum;
  f.transpose_in = f.row_scaling ? shared_row_scale<T>(f.row_scale) : uniform;
  f.growth = keys.growth(factored_largest<T>(f.row_scaling, f.transpose_in, matrix_largest, a.values));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  Diagnostics& report = this->report();
  const std::uint64_t flops = report.estimate ? report.estimate->factor_flops : 0;
  report.set_latest("klu-refactor", elapsed.count(), flops, report.factor_nnz * (sizeof(T) + 4));
  replayed_ = true;
  this->set_ready();
  return {};
}

#define TOVIK_KLU_REFACTOR(T)                                                                                       \
  template RJob<T> block_slices<T>(KluFactors<T>&, std::size_t);                                                    \
  template Result<void> replay_column<T>(const ReplayInputs<T>&, std::size_t, const RJob<T>&, T*, const WaitOn*,    \
                                         GrowthKeys<T>&);                                                           \
  template Result<void> replay_block_sequential<T>(const ReplayInputs<T>&, const RJob<T>&, Vec<T>&, const StopLook&, \
                                                  GrowthKeys<T>&);                                                  \
  template Result<void> replay_block_dataflow<T>(const ReplayInputs<T>&, const RJob<T>&, std::span<ScratchSlot<T>>, \
                                                 Ready&, const StopLook&, GrowthKeys<T>&);                          \
  template Result<void> run_job<T>(const JobContext<T>&, const RJob<T>&, GrowthKeys<T>&);                           \
  template Result<void> KluSolver<T>::refactor(const CscRef<T>&);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_REFACTOR)
#undef TOVIK_KLU_REFACTOR

}  // namespace tovik::numeric::klu
