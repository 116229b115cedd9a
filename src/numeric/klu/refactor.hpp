#pragma once
// The kernels of the KLU refactor: new values on the factored pattern are
// replayed column by column in the pivot order the factorization fixed, with
// no pivot search. A block is replayed on one thread, or by dataflow: workers
// claim its columns in ascending order and each column waits only for the
// columns its U entries name (readiness stamps). Blocks run one after another
// or as parallel jobs over disjoint views of the value arrays.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/klu/factor.hpp"
#include "numeric/klu/symbolic.hpp"
#include "numeric/settings.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"

namespace tovik::numeric::klu {

// Read-only context of every column replay of one refactor.
template <Scalar T>
struct ReplayInputs {
  std::span<const std::size_t> perm_c;
  CscRef<T> a;                    // the new matrix
  std::span<const double> scale;  // its row factors, by input row
  std::span<const std::uint32_t> scatter;
  std::span<const std::size_t> u_ptr;
  std::span<const std::uint32_t> u_rows;
  std::span<const std::size_t> l_ptr;
  std::span<const std::uint32_t> l_rows;
  // Fetch upcoming columns ahead; pays off once the arrays outgrow the caches.
  bool prefetch = false;
};

// One diagonal block's exclusive share of the four value arrays. Global
// position g of an array is element g - base of its view.
template <Scalar T>
struct RJob {
  std::span<T> l_vals;
  std::span<T> u_vals;
  std::span<T> u_diag;
  std::span<T> f_vals;
  std::size_t block = 0;
  std::size_t c0 = 0, c1 = 0;  // the block's columns
  std::size_t l_base = 0, u_base = 0, f_base = 0;
};

// The views of block b; views of different blocks are disjoint.
template <Scalar T>
RJob<T> block_slices(KluFactors<T>& f, std::size_t b);

// The stamps and epoch a dataflow column waits on.
struct WaitOn {
  std::uint32_t* stamps = nullptr;
  std::uint32_t epoch = 0;
};

// Replays column j of the job's block with the dense vector x (at least the
// block size, all zero on entry; all zero again on success). With `wait`, each
// U row is used only once its stamp carries the epoch. The keys of the values
// written are merged into `gk`, as by every replay below.
template <Scalar T>
Result<void> replay_column(const ReplayInputs<T>& in, std::size_t j, const RJob<T>& view, T* x, const WaitOn* wait,
                           GrowthKeys<T>& gk);

// The block's columns in ascending order on the calling thread; stops at the
// first rejected pivot, or between columns once `look` says stop (looked at
// every few hundred columns or INTERRUPT_WORK multiply-adds). x is reset to
// the block size first.
template <Scalar T>
Result<void> replay_block_sequential(const ReplayInputs<T>& in, const RJob<T>& view, Vec<T>& x, const StopLook& look,
                                     GrowthKeys<T>& gk);

// The block by dataflow with up to parallel::threads() workers of the current
// pool, their work vectors borrowed from `set`.
template <Scalar T>
Result<void> replay_block_dataflow(const ReplayInputs<T>& in, const RJob<T>& view, std::span<ScratchSlot<T>> set,
                                   Ready& ready, const StopLook& look, GrowthKeys<T>& gk);

// What a block job shares with the others.
template <Scalar T>
struct JobContext {
  ReplayInputs<T> in;
  std::span<const std::pair<std::size_t, Replay>> plan;  // ascending block order
  std::span<ScratchSlot<T>> set;
  Ready* ready = nullptr;
  StopLook look;
};

// One block of a parallel-block refactor: dataflow when its plan entry says so
// and the pool has two threads or more, else sequential on a borrowed vector.
template <Scalar T>
Result<void> run_job(const JobContext<T>& ctx, const RJob<T>& job, GrowthKeys<T>& gk);

// The error of one parallel phase: an interrupt overrides everything, of two
// singular pivots the smaller input column wins, otherwise the first stays.
class ErrorSlot {
 public:
  void record(TovikError e);
  Result<void> result();

 private:
  std::mutex mu_;
  std::optional<TovikError> err_;
};
inline void record_error(ErrorSlot& slot, TovikError e) { slot.record(std::move(e)); }

// Runs action(vector) on a vector used by nobody else: the first slot of the
// set, in ring order from `start`, that can be locked without waiting, else a
// fresh vector dropped afterwards. One pass over the ring can find every slot
// taken although one is free at each moment (a thread that releases a slot
// takes another one ahead of the search), so the search goes round a few
// times before it allocates; a holder never waits for a thread without a
// slot, so the extra rounds cannot hold anyone up.
template <Scalar T, class F>
void with_scratch(std::span<ScratchSlot<T>> set, std::size_t start, F&& action) {
  const std::size_t c = set.size();
  for (std::size_t t = 0; t < 64 * c; ++t) {
    ScratchSlot<T>& slot = set[(start + t) % c];
    if (slot.lock.try_lock()) {
      std::lock_guard held(slot.lock, std::adopt_lock);
      action(slot.work);
      return;
    }
  }
  Vec<T> fresh;
  action(fresh);
}

}  // namespace tovik::numeric::klu
