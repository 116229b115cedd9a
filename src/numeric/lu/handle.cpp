// The LU factor handle: factor, refactor and the solves.

#include <chrono>
#include <cstdint>
#include <utility>

#include "numeric/lu/factor.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/pivot_error.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::lu {
namespace {

using supernodal::PanelStorage;
using supernodal::SolvePlan;
using supernodal::SolveSettings;

// Wraps a finished numeric factorization as a solver and runs its solves. A first factorization
// moves its panels, pivots, figure rows and diagnostics into a new handle, while a refactorization
// lends the old handle's buffers to the numeric code and refills the same handle. A solve gathers
// b into the work block, sweeps forward through one plan and backward through the other, then
// scatters into x. Both factorizations call set_factored last, once plans and pivots belong
// together.
double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Bytes of the two plans as the "solve-layout" stage reports them.
template <Scalar T>
std::uint64_t layout_bytes(const SolvePlan<T>& l, const SolvePlan<T>& u) {
  // Four bytes per row index plus one scalar per value, by size and not capacity: 100 rows and 250
  // doubles give 400 + 2000 = 2400.
  return 4 * std::uint64_t(l.rows.size() + u.rows.size()) +
         sizeof(T) * std::uint64_t(l.values.size() + u.values.size());
}

}  // namespace

template <Scalar T>
Result<LuSolver<T>> LuSymbolic::factor(const GeneralCsc<T>& a, const SolverSettings& settings) const {
  // The pools live inside the lambda, so their scratch is freed before the solve layouts are
  // allocated.
  Result<LuNumericOutcome<T>> num = [&] {
    LuPools<T> local;
    return factor_general_lu_numeric<T>(*this, a, settings, std::nullopt, local);
  }();
  if (!num) return fail(name_non_finite_entry<T>(std::move(num.error()), a.col_ptr, a.row_idx, a.values));
  LuSolver<T> h;
  const auto start = std::chrono::steady_clock::now();
  const SolveSettings ss = SolveSettings::of(num->settings);
  // The two layouts are independent: built at once, on the factorization's
  // pool (any pool of its width whose stack is at least the smallest).
  auto [l_plan, u_plan] = settings::run(num->settings.threads, settings::stack_for_depth(0), [&] {
    // The two tasks move different panels but both read num->pivots.parents, so the pivots may
    // move into the handle only after the join.
    return parallel::join([&] { return SolvePlan<T>::from_panels(std::move(num->l), num->pivots.parents, true, ss); },
                          [&] { return SolvePlan<T>::from_panels(std::move(num->u), num->pivots.parents, false, ss); });
  });
  h.l_plan_ = std::move(l_plan);
  h.u_plan_ = std::move(u_plan);
  num->diagnostics.push("solve-layout", ms_since(start), 0, layout_bytes(h.l_plan_, h.u_plan_));
  h.pivots_ = std::move(num->pivots);
  h.figure_rows_ = std::move(num->figure);
  h.factor_nnz_ = num->factor_nnz;
  h.drops_ = h.pivots_.dropped > 0;
  // num->pivots has been moved from by now, but its perturbed count is a plain integer that a move
  // merely copies. The vectors must be read from h.pivots_ instead.
  h.watch_first_solves(num->settings.pivot_mode.watched(num->pivots.perturbed));
  h.set_factored(std::move(num->diagnostics), num->settings.threads);
  return h;
}

template <Scalar T>
Result<void> LuSymbolic::refactor(const GeneralCsc<T>& a, const SolverSettings& settings, LuSolver<T>& h) const {
  // Comes before the buffers are taken: if the factorization fails below, the handle has lost its
  // values and stays marked unready.
  h.set_unready();
  LuReuse<T> reuse(PanelStorage<T>{std::move(h.l_plan_.values), std::move(h.l_plan_.spare_rows)},
                   PanelStorage<T>{std::move(h.u_plan_.values), std::move(h.u_plan_.spare_rows)});
  // Emptied explicitly, so that after a failure the plans hold empty buffers and not whatever a
  // move leaves behind.
  h.l_plan_.values = {};
  h.l_plan_.spare_rows = {};
  h.u_plan_.values = {};
  h.u_plan_.spare_rows = {};
  // The figure's rows are made again in their old buffers.
  if (h.figure_rows_.made) h.pools_.figure.rows = std::exchange(h.figure_rows_, refine::stability::Rows{});
  Result<LuNumericOutcome<T>> num =
      factor_general_lu_numeric<T>(*this, a, settings, std::optional<LuReuse<T>>(std::move(reuse)), h.pools_);
  if (!num) return fail(name_non_finite_entry<T>(std::move(num.error()), a.col_ptr, a.row_idx, a.values));
  const auto start = std::chrono::steady_clock::now();
  const SolveSettings ss = SolveSettings::of(num->settings);
  // Unlike in factor, the plans are refilled in place, one after the other. Both need the parents,
  // so the pivots move afterwards.
  h.l_plan_.refill(std::move(num->l), num->pivots.parents, true, ss);
  h.u_plan_.refill(std::move(num->u), num->pivots.parents, false, ss);
  num->diagnostics.push("solve-layout", ms_since(start), 0, layout_bytes(h.l_plan_, h.u_plan_));
  h.pivots_ = std::move(num->pivots);
  h.figure_rows_ = std::move(num->figure);
  h.factor_nnz_ = num->factor_nnz;
  h.drops_ = h.pivots_.dropped > 0;
  h.watch_first_solves(num->settings.pivot_mode.watched(num->pivots.perturbed));
  h.set_factored(std::move(num->diagnostics), num->settings.threads);
  return {};
}

template <Scalar T>
Result<void> LuSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                                         SolveWork<T>& work) const {
  if (auto u = this->usable(); !u) return u;
  const std::size_t n = pivots_.n;
  std::size_t need = 0;
  // The product is checked for overflow before it is compared, since a wrapped value could pass
  // the length tests. Longer spans are accepted; only the first n * nrhs entries are used.
  if (__builtin_mul_overflow(n, nrhs, &need) || b.size() < need || x.size() < need)
    internal_failure("lu solve: right-hand side or solution shorter than n * nrhs");
  if (need == 0) return {};
  // U is stored transposed, so both plans hold lower panels and either can run either sweep. A
  // transposed solve needs U's panels forward and L's backward.
  const auto [gather_perm, gather_scale, scatter_perm, scatter_scale, first, second] = direction(transpose);

  const std::span<T> block = direct::gather_scaled(b, n, nrhs, std::span<const std::size_t>(gather_perm),
                                                   std::span<const double>(gather_scale), work);
  const Threads threads = this->threads();
  first.forward(nrhs, block, work.plan, threads);
  second.backward(nrhs, block, work.plan, threads);
  direct::scatter_scaled(x, n, nrhs, std::span<const std::size_t>(scatter_perm), std::span<const double>(scatter_scale),
                         work);
  // A pivot without a reciprocal in T turns every solution that reaches it
  // into infinities and NaNs, however b is scaled; the sweeps in double
  // divide by it instead, and carry the values that leave T's range in the
  // factor's units though not in the caller's.
  if ((first.reciprocal_overflow || second.reciprocal_overflow) &&
      !direct::parts_finite(std::span<const T>(x.first(need)))) [[unlikely]]
    solve_again_in_double(b, nrhs, transpose, x);
  return {};
}

// Reads b again after x has been written, so b and x must not overlap.
template <Scalar T>
void LuSolver<T>::solve_again_in_double(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x) const {
  using W = WideOf<T>;
  const std::size_t n = pivots_.n;
  const auto [gather_perm, gather_scale, scatter_perm, scatter_scale, first, second] = direction(transpose);
  Vec<W> w(n);
  for (std::size_t k = 0; k < nrhs; ++k) {
    const std::span<const T> bk = b.subspan(k * n, n);
    const std::span<T> xk = x.subspan(k * n, n);
    // Only columns that came out non-finite from a finite right-hand side are repeated; the others
    // keep their first solution.
    if (direct::parts_finite(std::span<const T>(xk)) || !direct::parts_finite(bk)) continue;
    for (std::size_t q = 0; q < n; ++q) {
      const std::size_t i = gather_perm[q];
      // The scale is indexed by the caller's row i, not by pivot position q: with gather_perm =
      // {2, 0, 1}, w[0] is b[2] * gather_scale[2].
      w[q] = scale_by(to_wide(bk[i]), gather_scale[i]);
    }
    first.forward_in_double(std::span<W>(w));
    second.backward_in_double(std::span<W>(w));
    for (std::size_t q = 0; q < n; ++q) {
      const std::size_t j = scatter_perm[q];
      // Scaling comes before narrowing: 1e40 with scale 1e-5 gives 1e35, which fits a float, while
      // narrowing first would give infinity.
      xk[j] = from_wide<T>(scale_by(w[q], scatter_scale[j]));
    }
  }
}

template <Scalar T>
std::size_t LuSolver<T>::heap_bytes() const {
  const LuPivots& p = pivots_;
  std::uint64_t b = l_plan_.heap_bytes() + u_plan_.heap_bytes();
  // Counts capacities, since a refactorization may leave vectors larger than their contents. The
  // five pivot arrays hold 8-byte elements.
  b += 8 * std::uint64_t(p.col_perm.capacity() + p.row_perm.capacity() + p.row_scale.capacity() +
                         p.col_scale.capacity() + p.parents.capacity());
  b += 8 * std::uint64_t(figure_rows_.sums.capacity()) + 4 * std::uint64_t(figure_rows_.count.capacity());
  b += pools_.figure.heap_bytes();
  return static_cast<std::size_t>(b);
}

#define TOVIK_LU_HANDLE(T)                                                                               \
  template class LuSolver<T>;                                                                            \
  template Result<LuSolver<T>> LuSymbolic::factor<T>(const GeneralCsc<T>&, const SolverSettings&) const; \
  template Result<void> LuSymbolic::refactor<T>(const GeneralCsc<T>&, const SolverSettings&, LuSolver<T>&) const;
// The template bodies are defined here, so other units can link only the scalar types this list
// instantiates.
TOVIK_FOR_EACH_SCALAR(TOVIK_LU_HANDLE)
#undef TOVIK_LU_HANDLE

static_assert(direct::SolveCore<LuSolver<double>>);

}  // namespace tovik::numeric::lu
