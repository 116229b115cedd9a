#pragma once
// Block GMRES: restarted right-preconditioned GMRES on a block of right-hand
// sides. Every column keeps its own Krylov basis, Hessenberg matrix, plane
// rotations and convergence test, while each block step makes one
// preconditioner and one operator application over all columns still
// iterating. Columns whose estimates meet tol inside a cycle are corrected at
// once (one preconditioner application for all that finish at one step) and
// leave the block; whether they converged is decided only on explicitly
// computed residuals, at the next restart or at the end.
//
// Unlike gmres, the preconditioned directions are not stored: every update
// applies the preconditioner again to V y, so it must be the same operator at
// every application, and the basis costs one copy per column and step.
//
// Layout: the columns iterated in a cycle hold positions 0..K-1 in ascending
// column order; basis vector t of position p is the n values at (t K + p) n,
// so the K vectors with one index t form one column-major block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/safeguard.hpp"
#include "numeric/krylov/settings.hpp"
#include "numeric/krylov/util.hpp"
#include "parallel/pool.hpp"
#include "scalar.hpp"

namespace tovik::numeric::krylov::block {

using krylov::BlockKrylovResult;

// Progress callback, called at every restart that tested columns with (block
// steps so far, columns entering the next cycle, largest explicit relative
// residual among the tested columns with NaN passed over); false stops the
// solve with StopReason::Stalled.
using BlockMonitor = std::function<bool(std::size_t iters, std::size_t active, double worst_rel)>;

namespace detail {

// Element counts of the working storage for n x nrhs blocks and `steps` basis
// steps per cycle, computed with checked arithmetic: nullopt when a count, or
// the total in bytes, cannot be addressed.
struct BlockSizes {
  std::size_t block = 0;    // n nrhs: x and each of the five work blocks
  std::size_t basis = 0;    // (steps + 1) n nrhs
  std::size_t coef = 0;     // steps nrhs: each coefficient block
  std::size_t scratch = 0;  // steps nrhs ceil(n / chunk)
  std::size_t slot = 0;     // per column: Hessenberg (steps + 1) steps, two rotation lists, g
  std::size_t bytes = 0;    // everything of T together
  std::size_t steps = 0;    // basis steps per cycle, and rows per chunk, as sized
  std::size_t chunk = 0;
};
std::optional<BlockSizes> block_sizes(std::size_t n, std::size_t nrhs, std::size_t steps, std::size_t chunk,
                                      std::size_t elem_bytes);
// The sizes of a call with restart length m (min(m, maxit) steps per cycle)
// under `settings`, or the InvalidInput that refuses storage that cannot be
// addressed.
Result<BlockSizes> call_sizes(std::size_t n, std::size_t nrhs, std::size_t m, const KrylovSettings& settings,
                              std::size_t elem_bytes);

// The state of one call and every step of the algorithm that does not touch
// the preconditioner; the driver below makes the preconditioner calls.
template <Scalar T>
class BlockState {
 public:
  // Allocates everything for min(m, maxit) steps per cycle, copies x0 (or
  // zeros), computes the column norms of b and clears the zero columns. Fails
  // when the storage cannot be sized (a failed allocation throws).
  static Result<BlockState> make(std::span<const T> b, std::size_t n, std::size_t nrhs, std::size_t m,
                                 const KrylovSettings& settings, std::optional<std::span<const T>> x0,
                                 std::shared_ptr<parallel::Pool> pool);

  // Explicit residuals of every unconfirmed column with one operator
  // application; columns within tol are confirmed, the others enter the block
  // with a fresh basis. False when no column was open. `worst` receives the
  // largest tested relative residual (NaN passed over).
  bool restart(const LinearOperator<T>& op, std::span<const T> b, double& worst);

  std::size_t width() const { return width_; }
  std::size_t iters() const { return iters_; }
  std::size_t n() const { return n_; }
  // Basis block j (input of the step's preconditioner application).
  std::span<const T> basis_block(std::size_t j) const {
    return basis_.span().subspan(j * width_ * n_, width_ * n_);
  }
  // The first n K values of the preconditioned block.
  std::span<T> z_block() { return z_.span().first(width_ * n_); }
  // The first n K values of the update block, filled by pack_updates.
  std::span<const T> u_block() const { return u_.span().first(width_ * n_); }

  // Step j after the preconditioner wrote z_block: operator, block
  // Gram-Schmidt with its conditional second pass, new Hessenberg columns and
  // basis block j + 1, rotations and tests. Counts the step. True when some
  // position met tol.
  bool step(const LinearOperator<T>& op, std::size_t j);
  // The combinations V y of the marked positions that get a correction, in
  // position order, into the first columns of the update block; returns
  // their count k. The preconditioner then takes u_first(k) into z_first(k).
  std::size_t pack_finishing();
  std::span<const T> u_first(std::size_t k) const { return u_.span().first(k * n_); }
  std::span<T> z_first(std::size_t k) { return z_.span().first(k * n_); }
  // x of each packed position's column += its column of z_first(k).
  void add_finishing();
  // Marked positions leave; the others move to the front with their state.
  void retire(std::size_t j);
  // Cycle end: the combinations V y of every position into the update block.
  void pack_updates();
  // x of every position's column += its column of the preconditioned block.
  void add_block();
  // Explicit residuals of the unconfirmed columns and the result; a column
  // whose last iterate is worse (or NaN) than its best restart iterate gets
  // that one back. A MaxIter stop becomes Breakdown when a column ended on a
  // residual that is not finite with budget left.
  BlockKrylovResult<T> finish(const LinearOperator<T>& op, std::span<const T> b, StopReason stop);

 private:
  struct Slot {
    Vec<T> h;  // (steps + 1) x steps by rows
    Vec<T> cs, sn, g;
  };

  // Runs f as one task of the dedicated pool, or on the calling thread.
  template <class F>
  void run(F&& f) {
    if (pool_)
      pool_->execute(f);
    else
      f();
  }
  std::size_t combine_into(std::size_t q, std::span<T> t);
  // Column c's best restart iterate into x when it beats the current one of
  // relative residual rel (or rel is NaN); returns the residual of what x holds.
  double take_best(std::size_t c, double rel);
  // rnorm_[i] = ||b_c - A x_c|| for the columns c = open_[i], with one
  // operator application; the columns in parallel.
  void residuals(const LinearOperator<T>& op, std::span<const T> b);
  // x of position q's column += z.
  void add_to_column(std::size_t q, std::span<const T> z);

  std::size_t n_ = 0, nrhs_ = 0, steps_ = 0, chunk_ = 1, maxit_ = 0;
  double tol_ = 0.0, reorth_ = 0.0;
  bool broken_ = false;  // a column ended on a residual that is not finite
  std::shared_ptr<parallel::Pool> pool_;
  Vec<T> x_;
  Vec<double> bnorm_, final_res_;
  Vec<unsigned char> done_;
  // Written before read: the basis block by block as the steps go, the others whole at every use.
  memory::UninitBuffer<T> basis_, gather_, product_, z_, w_, u_;
  Vec<T> c1_, c2_, scratch_, y_;
  Vec<double> before_, sums_, rnorm_;
  Vec<unsigned char> second_, marks_;
  // entered_[p]: the position in open_ of the column that took slot p at the restart.
  Vec<std::size_t> steps_taken_, cols_, open_, survivors_, finishing_, entered_;
  Vec<Slot> slots_;
  std::size_t width_ = 0, iters_ = 0;
  // Per column, the restart iterate with the smallest explicit residual:
  // kind 0 none yet, 1 the starting x (x0 or zeros), 2 held in xbest_ (sized
  // on first use).
  std::optional<std::span<const T>> x0_;
  Vec<double> best_rel_;
  Vec<unsigned char> best_kind_;
  Vec<T> xbest_;
};

}  // namespace detail

namespace detail {

template <Scalar T, Preconditioner<T> P>
Result<BlockKrylovResult<T>> gmres_block_run(const LinearOperator<T>& op, std::span<const T> b, std::size_t nrhs,
                                             const P& precond, const KrylovSettings& settings,
                                             std::optional<std::span<const T>> x0, BlockMonitor* monitor) {
  const std::size_t n = op.n();
  const std::size_t m = settings.restart_for(n, nrhs, sizeof(T), 1);
  // A policy of one worker stands for the preconditioner's own sequential
  // solves (a KLU handle always reports it); a pool of one would serialise
  // the whole iteration, so the projections then stay on the caller's pool.
  const settings::Threads policy = precond.threads();
  std::shared_ptr<parallel::Pool> pool = policy.payload() == 1 ? nullptr : solve_thread_pool(policy);
  auto made = detail::BlockState<T>::make(b, n, nrhs, m, settings, x0, std::move(pool));
  if (!made) return fail(std::move(made.error()));
  detail::BlockState<T>& st = *made;
  const std::size_t maxit = settings.maxit;
  WarmPreconditioner<P, T> pre(precond);
  krylov::detail::CancelPoll poll(settings.cancel);

  StopReason stop = StopReason::MaxIter;
  while (maxit > 0) {
    double worst = 0.0;
    if (!st.restart(op, b, worst)) break;
    const std::size_t entered = st.width();
    if (monitor && !(*monitor)(st.iters(), entered, worst)) {
      stop = StopReason::Stalled;
      break;
    }
    if (entered == 0) break;
    const std::size_t budget = maxit - st.iters();
    for (std::size_t j = 0;; ++j) {
      if (poll.stop()) return fail(TovikError::iteration_interrupted());
      const std::size_t width = st.width();
      if (Result<void> r = pre.apply_block(st.basis_block(j), st.z_block(), width, n); !r)
        return fail(std::move(r.error()));
      if (st.step(op, j)) {
        if (const std::size_t k = st.pack_finishing(); k > 0) {
          if (Result<void> r = pre.apply_block(st.u_first(k), st.z_first(k), k, n); !r)
            return fail(std::move(r.error()));
          st.add_finishing();
        }
        st.retire(j);
        if (st.width() == 0) break;
      }
      if (j + 1 == m || j + 1 == budget) {
        st.pack_updates();
        if (Result<void> r = pre.apply_block(st.u_block(), st.z_block(), st.width(), n); !r)
          return fail(std::move(r.error()));
        st.add_block();
        break;
      }
    }
    if (st.iters() >= maxit) break;
  }
  return st.finish(op, b, stop);
}

}  // namespace detail

// Solves A X = B for the nrhs columns of b (n x nrhs, column-major) from x0
// (zeros when absent). Reads tol, maxit (block steps over all cycles),
// reorth_threshold, chunk_rows, cancel and restart_for(n, nrhs, sizeof(T), 1).
//
// Converged columns are confirmed on explicit residuals only; `final_res`
// holds each column's true relative residual ||b_c - A x_c|| / ||b_c|| of the
// returned x, and a column that ends unconverged returns the restart iterate
// with its smallest such residual (a NaN one never wins over a number). A
// column whose residual at a restart is not finite (NaN or infinite data)
// ends there; the run then stops Breakdown if it ends with budget left. A
// column of extreme magnitude is solved scaled by a power of two of its own.
// Every returned column is then judged on its own (solve_scaled_columns):
// its `final_res` becomes the measured figure, and the run is Converged only
// when every column shows tol met.
//
// Errors: DimensionMismatch for nrhs = 0 (expected 0), a b of another length
// than n nrhs, or such an x0; InvalidInput when the working storage cannot be
// addressed (std::bad_alloc when it cannot be allocated); Interrupted when
// settings.cancel asks at a block step; any preconditioner error unchanged,
// discarding the iterate. A
// preconditioner whose threads() pins two workers or more gets a pool of that
// many for the call's projections (the operator and everything else run on
// the caller's pool); results do not depend on it. A preconditioner with a
// warm block form (WarmPreconditioner) keeps one workspace for the call.
template <Scalar T, Preconditioner<T> P>
Result<BlockKrylovResult<T>> gmres_block(const LinearOperator<T>& op, std::type_identity_t<std::span<const T>> b,
                                         std::size_t nrhs, const P& precond, const KrylovSettings& settings,
                                         std::optional<std::type_identity_t<std::span<const T>>> x0 = std::nullopt,
                                         BlockMonitor* monitor = nullptr) {
  const std::size_t n = op.n();
  if (nrhs == 0) return fail(TovikError::dimension_mismatch(0, b.size()));
  const auto total = static_cast<std::size_t>(memory::saturating_mul(n, nrhs));
  if (b.size() != total) return fail(TovikError::dimension_mismatch(total, b.size()));
  if (x0 && x0->size() != total) return fail(TovikError::dimension_mismatch(total, x0->size()));
  return krylov::detail::solve_scaled_columns<T>(
      op, b, n, nrhs, x0, settings.tol, [&](std::span<const T> bs, std::optional<std::span<const T>> xs) {
        return detail::gmres_block_run<T, P>(op, bs, nrhs, precond, settings, xs, monitor);
      });
}

// The refusal gmres_block makes of an n x nrhs block of elem_bytes values
// whose working storage under `settings` cannot be addressed, decided from
// the sizes alone: a caller can ask before it has copied the block.
Result<void> check_storage(std::size_t n, std::size_t nrhs, std::size_t elem_bytes, const KrylovSettings& settings);

// The bytes gmres_block holds at its peak for an n x nrhs block of
// elem_bytes values under `settings`, beyond the caller's b and x0 and the
// preconditioner's own workspace: the working storage block_sizes counts,
// the best restart iterates (a block, once a second cycle can start), the
// per-column bookkeeping of the run and of the judgement of its columns. A
// scaled copy of b and x0 (solve_scaled_columns, for columns of extreme
// magnitude) is the caller's to add. Saturates; check_storage's refusal
// where the storage cannot be addressed.
Result<std::uint64_t> run_bytes(std::size_t n, std::size_t nrhs, std::size_t elem_bytes,
                                const KrylovSettings& settings);

#define TOVIK_KRYLOV_BLOCK_EXTERN(T)                                                                             \
  extern template class detail::BlockState<T>;                                                                   \
  extern template Result<BlockKrylovResult<T>> gmres_block<T, NoPreconditioner>(                                 \
      const LinearOperator<T>&, std::span<const T>, std::size_t, const NoPreconditioner&, const KrylovSettings&, \
      std::optional<std::span<const T>>, BlockMonitor*);
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_BLOCK_EXTERN)
#undef TOVIK_KRYLOV_BLOCK_EXTERN

}  // namespace tovik::numeric::krylov::block
