#pragma once
// Dense Bunch-Kaufman kernels of one supernode front of the LDL^T path.
//
// The front is column-major with leading dimension m (its row count): the
// fully-summed columns first, the fully-summed block on top, lower triangle
// only. It is factored panel by panel; pivoting stays inside each panel, with
// 1x1 and 2x2 pivots and symmetric interchanges, and nothing is delayed. Complex
// matrices are complex symmetric: no value is ever conjugated.
//
// Scratch comes from the caller: a BkScratch per supernode call and a lender of
// scalar vectors for the row-chunk tasks, so that a driver can back both with
// its pools and warm calls allocate nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/refine/stability.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/store.hpp"
#include "scalar.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}
namespace tovik::numeric::supernodal {
struct LlSchedule;
}

namespace tovik::numeric::ldlt {

// Interchange-record value of a pivot that made no interchange.
inline constexpr std::size_t kNoInterchange = static_cast<std::size_t>(-1);
// The Bunch-Kaufman growth constant (1 + sqrt(17)) / 8.
inline constexpr double kBkAlpha = 0.6403882032022076;

// Tiny pivots are perturbed to magnitude tau when `on`; otherwise they fail
// with the rank-deficient error. Zero pivots fail whenever tau is not positive.
// With `zero_column_fails` a zero column of a panel that the front has no
// rows after still fails: static pivoting refuses a matrix it sees singular
// (the solves of a perturbed factor catch the others).
struct Perturbation {
  bool on = false;
  double tau = 0.0;
  bool zero_column_fails = false;
};

// Lends scalar vectors to concurrent row-chunk tasks: `lend` runs work(ctx, v)
// with a vector on loan for the duration of the call, and may be called from
// several threads at once. A lent vector keeps its old contents and capacity.
// A driver implements it over its scratch pool (take, use, give back).
template <Scalar T>
class VectorLender {
 public:
  using Work = void (*)(void* ctx, Vec<T>& v);
  virtual ~VectorLender() = default;
  virtual void lend(Work work, void* ctx) = 0;

  template <class F>
  void with_vector(F&& f) {
    lend([](void* c, Vec<T>& v) { (*static_cast<std::remove_reference_t<F>*>(c))(v); }, &f);
  }
};

// The simplest lender: a mutex-guarded stack of returned vectors.
template <Scalar T>
class VectorStack final : public VectorLender<T> {
 public:
  void lend(typename VectorLender<T>::Work work, void* ctx) override {
    Vec<T> v;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        v = std::move(free_.back());
        free_.pop_back();
      }
    }
    work(ctx, v);
    std::lock_guard lock(mu_);
    free_.push_back(std::move(v));
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  Vec<Vec<T>> free_;
};

// Per-supernode working storage of the kernel, reused by capacity.
template <Scalar T>
struct BkScratch {
  Vec<T> d;                 // D per front column
  Vec<T> dsub;              // sub-diagonal at the first column of each 2x2 block
  Vec<std::uint8_t> flags;  // 1 at the first column of each 2x2 block
  Vec<std::size_t> lperm;   // local pivot permutation: position -> front row
  Vec<T> u, v;              // 2x2 multiplier vectors
  Vec<T> lb;                // below-panel L block, G × F (even panels)
  Vec<T> wb;                // W = L·D for the same rows
  Vec<T> prod;              // odd panels' L block (the whole Schur product with plain loops)
  Vec<std::size_t> ipiv;    // interchange record
  Vec<T> lpanel;            // panel multiplier buffer, nb × nb (even panels)
  Vec<T> lpanel2;           // the same for odd panels
  Vec<T> rest;              // odd panels' W block

  // Heap held, counted by capacity: what a pool weighs it by.
  std::uint64_t heap_bytes() const;
};

// Brings rows [start, stop) below a factored panel [w, e) up to date: applies
// the recorded interchanges, then the panel's eliminations and the scaling by
// D^-1, leaving L21 in the panel's final column order. Pivots are divided by
// as they are stored; `lpanel` holds the panel's multipliers in their final
// positions, leading dimension ldl. The trailing_block columns at a time
// are eliminated by plain loops, the rest by products; the rows keep their
// unscaled values until the end, so `scratch` is not needed (it is left as
// it is). Calls on disjoint row ranges may run at once.
template <Scalar T>
void apply_bk_panel_trailing(T* front, std::size_t m, std::size_t w, std::size_t e, std::span<const T> d,
                             std::span<const T> dsub, std::span<const std::uint8_t> flags,
                             std::span<const std::size_t> ipiv, std::span<const T> lpanel, std::size_t ldl,
                             std::size_t start, std::size_t stop, std::uint64_t trailing_block, Vec<T>& scratch);

// Symmetric interchange of positions q < p < bound in the lower triangle,
// columns first … q-1 included; rows from bound on are left alone.
template <Scalar T>
void swap_sym_lower_bounded(T* front, std::size_t m, std::size_t q, std::size_t p, std::size_t bound,
                            std::size_t first);

// Applies the interchanges of a factored panel [w, e) to columns [j0, j1)
// left of it (j1 <= w). Calls on disjoint column ranges may run at once.
template <Scalar T>
void apply_bk_panel_left(T* front, std::size_t m, std::size_t w, std::size_t e, std::span<const std::uint8_t> flags,
                         std::span<const std::size_t> ipiv, std::size_t j0, std::size_t j1);

// The working buffers of a panel step.
template <Scalar T>
struct PanelBuffers {
  std::span<T> u, v;            // length m
  std::span<std::size_t> ipiv;  // length nb
  std::span<T> lpanel;          // nb × nb: the panel block is factored in it
};

// The node-wide pivot data that panel steps fill at their own columns.
template <Scalar T>
struct PivotData {
  std::span<T> d, dsub;           // length ncols
  std::span<std::uint8_t> flags;  // length ncols
  std::span<std::size_t> lperm;   // length m
};

// The error of a pivot that is NaN or infinite, as the kernels return it;
// the node step names the column and the cause (see ll_factor_node).
TovikError bk_non_finite_pivot();

// Factors panel [w, e) of the front (at least e·m entries) with pivoting
// inside the panel, then applies it to rows [e, m), in row chunks on the
// current pool when width²·rows reaches `node_threshold`. Columns left of w
// are not interchanged: apply_bk_panel_left does that with the record.
// Returns the number of perturbed pivot blocks, or RankDeficient (a pivot
// that cannot be used and may not be perturbed) or InvalidInput (a
// non-finite pivot).
template <Scalar T>
Result<std::size_t> ll_bk_panel_step(std::span<T> front, std::size_t m, std::size_t w, std::size_t e, double alpha,
                                     Perturbation perturbation, std::size_t nb, std::uint64_t node_threshold,
                                     std::uint64_t trailing_block, const PivotData<T>& pivots,
                                     const PanelBuffers<T>& buffers, VectorLender<T>& vectors);

// Blocked factorization of a front of ncols fully-summed columns and m rows:
// afterwards the front holds L below the pivot blocks (unit diagonal implied;
// 1x1 pivots and the unshifted 2x2 blocks on the diagonal), and scratch holds
// D, its sub-diagonal, the 2x2 flags and the local pivot permutation. Returns
// the perturbed-pivot count or the panel step's error.
template <Scalar T>
Result<std::size_t> bk_factor_front(std::span<T> front, std::size_t ncols, std::size_t m, Perturbation perturbation,
                                    const KernelSettings& settings, BkScratch<T>& scratch, VectorLender<T>& vectors);

struct Inertia {
  std::size_t positive = 0, negative = 0, zero = 0;
  friend bool operator==(const Inertia&, const Inertia&) = default;
};

// Inertia of a block-diagonal D, read off real parts for complex types.
template <Scalar T>
Inertia bk_inertia(std::span<const T> d, std::span<const T> dsub, std::span<const std::uint8_t> flags);

// The shared emission record of one LDL^T factorization; each supernode writes
// only its own positions, and the counters change by atomic additions.
template <Scalar T>
struct LlEmitLdlt {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  Vec<std::size_t> col_offset;  // first pivot position of each supernode
  Vec<std::size_t> inverse;     // elimination-order index -> pivot position
  Vec<std::size_t> position;    // pivot position -> input index
  Vec<T> d;
  Vec<T> dsub;
  Vec<std::uint8_t> is_2x2;
  std::atomic<std::size_t> n_pos{0}, n_neg{0}, n_zero{0};
  // The stability figure made beside the factorization; null: none.
  const refine::stability::RowsEmit* figure = nullptr;

  // A record for n pivots: inverse map all `none`, everything else zero.
  LlEmitLdlt(std::size_t n, Vec<std::size_t> offsets);
};

// The dense kernel of supernode s: factors its assembled front (m·ncols values,
// m the length of its row list in the schedule) and emits its pivots, D and
// inertia into the record; adds its perturbed count to `perturbed`. On error
// nothing is emitted and no count is added.
template <Scalar T>
Result<void> ll_cdiv_emit(std::size_t s, const symbolic::SymbolicFactorization& analysis,
                          const supernodal::LlSchedule& schedule, BkScratch<T>& scratch, VectorLender<T>& vectors,
                          LlEmitLdlt<T>& emit, Perturbation perturbation, std::atomic<std::size_t>& perturbed,
                          const KernelContext& context, std::span<T> front);

// Predicted scratch of one ll_cdiv_emit call on a front of ncols × m:
// (bytes, real plane entries of the three-real-product tiles; 0 for real T).
template <Scalar T>
std::pair<std::uint64_t, std::uint64_t> ll_cdiv_scratch(std::uint64_t ncols, std::uint64_t m,
                                                        const KernelSettings& settings);

// The batch buffer of the pipelined node updates, held from one node to the
// next through a factorization (it is larger than the pools keep, and a new
// one per node was allocated and cleared again for every node of a chain).
// One pipeline holds it at a time; another one meanwhile makes its own.
template <Scalar T>
class BatchHolder {
 public:
  // The held buffer, or nullptr while another pipeline holds it.
  Vec<T>* try_take() { return s_->busy.exchange(true, std::memory_order_acquire) ? nullptr : &s_->buf; }
  void give_back() { s_->busy.store(false, std::memory_order_release); }
  // Frees the buffer; the factorization ends with it.
  void release() { Vec<T>().swap(s_->buf); }
  // Entries the held buffer has room for.
  std::size_t capacity() const { return s_->buf.capacity(); }

 private:
  struct State {
    std::atomic<bool> busy{false};
    Vec<T> buf;
  };
  std::unique_ptr<State> s_ = std::make_unique<State>();
};

// The three scratch pools of the LDL^T kernels: per-supernode kernel scratch,
// vectors for the row-chunk tasks, and triples for the descendant updates. A
// first factorization uses fresh pools; a factor handle keeps its own for
// its refactorizations.
template <Scalar T>
struct BkPools {
  supernodal::ScratchPool<BkScratch<T>> scratch;
  supernodal::ScratchPool<Vec<T>> vectors;
  supernodal::ScratchPool<supernodal::VecTriple<T>> triples;
  // Freed when a factorization ends, so nothing is kept for the next one.
  BatchHolder<T> batch;
  // When set, the factorization gives up once a pivot has been perturbed,
  // raising this flag: for a caller that then takes another route.
  std::atomic<bool>* give_up_on_perturbation = nullptr;
  // The buffers of the stability figure made beside the factorization.
  refine::stability::RowsWork figure;
};

// Lends the row-chunk vectors from a pool.
template <Scalar T>
class PoolLender final : public VectorLender<T> {
 public:
  explicit PoolLender(supernodal::ScratchPool<Vec<T>>& pool) : pool_(pool) {}
  void lend(typename VectorLender<T>::Work work, void* ctx) override {
    auto v = pool_.take();
    work(ctx, *v);
  }

 private:
  supernodal::ScratchPool<Vec<T>>& pool_;
};

}  // namespace tovik::numeric::ldlt
