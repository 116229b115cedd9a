#include "numeric/ldlt/factor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "numeric/ldlt/node.hpp"
#include "numeric/supernodal/forest.hpp"
#include "numeric/supernodal/store.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::ldlt {
namespace {

using supernodal::PanelArena;
using supernodal::PanelStorage;
using supernodal::SlotCounts;

// Pieces of the loops over input entries or columns below that run on the
// pool's workers.
constexpr std::size_t kEntryChunk = 32768;
using supernodal::kColumnChunk;

// The largest modulus among the values (NaN never wins), from chunk maxima
// taken over the current pool; a maximum does not depend on the order.
template <Scalar T>
double largest_modulus(std::span<const T> values) {
  const std::size_t chunks = (values.size() + kEntryChunk - 1) / kEntryChunk;
  const Vec<double> part = parallel::map(chunks, 1, [&](std::size_t c) {
    double amax = 0.0;
    const std::size_t end = std::min(values.size(), (c + 1) * kEntryChunk);
    for (std::size_t k = c * kEntryChunk; k < end; ++k) {
      const double m = modulus(values[k]);
      if (m > amax) amax = m;  // NaN never wins
    }
    return amax;
  });
  double amax = 0.0;
  for (double m : part)
    if (m > amax) amax = m;
  return amax;
}

// Writes a_ij s_i s_j over the program-order values, columns over the
// current pool. Fails at the first entry in column order that the scaling
// makes infinite although it was finite.
template <Scalar T>
Result<void> apply_scale(const CscMatrix<T>& matrix, const supernodal::InputProgram& prog, std::span<const double> s,
                         std::span<T> out) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> first_bad{kNone};
  parallel::for_each(matrix.n, kColumnChunk, [&](std::size_t j) {
    for (std::size_t k = matrix.col_ptr[j]; k < matrix.col_ptr[j + 1]; ++k) {
      const T x = matrix.values[k];
      const T y = scale_as_split(x, s[matrix.row_idx[k]], s[j]);
      if (is_finite(x) && !is_finite(y)) {
        std::size_t seen = first_bad.load(std::memory_order_relaxed);
        while (k < seen && !first_bad.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
        }
        return;
      }
      out[prog.dest[k]] = y;
    }
  });
  const std::size_t k = first_bad.load(std::memory_order_relaxed);
  if (k == kNone) return {};
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(matrix.col_ptr.begin(), matrix.col_ptr.end(), k) -
                                                 matrix.col_ptr.begin() - 1);
  const std::size_t i = matrix.row_idx[k];
  return fail(TovikError::invalid_input(fmt::format(
      "scaled entry ({}, {}) is not finite in the factor's precision (scale factors {} and {})", i, j, s[i], s[j])));
}

}  // namespace

template <Scalar T>
Perturbation perturbation_for(const PivotMode& mode, std::span<const T> values) {
  switch (mode.kind) {
    case PivotMode::Kind::ForceAccept: {
      // Relative to the values factored, however small (see the LU floor).
      const double big = largest_modulus(values);
      return {true, 0x1p-52 * (big > 0.0 ? big : 1.0)};
    }
    case PivotMode::Kind::Preconditioner:
      return {true, mode.floor > 0.0 ? mode.floor : 0.0};
    case PivotMode::Kind::Static:
      return {true, settings::static_pivoting(!std::is_same_v<RealOf<T>, double>).floor * largest_modulus(values),
              true};
    case PivotMode::Kind::Exact:
    default:
      return {false, 0.0};
  }
}

namespace {

// The panel arena of a factorization, in the reused storage when given.
template <Scalar T>
PanelArena<T> make_arena(const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule,
                         std::optional<PanelStorage<T>> reuse) {
  const bool keep = reuse.has_value();
  const auto shapes = supernodal::slot_shapes(symbolic.supernodes, schedule.structure_ptr);
  return PanelArena<T>::new_unset(keep ? std::move(*reuse) : PanelStorage<T>{}, shapes, keep);
}

template <Scalar T>
Result<LdltNumeric<T>> traverse(const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule,
                                const supernodal::InputProgram& program, std::span<const T> values,
                                std::span<const double> scale, const SolverSettings& settings, PanelArena<T> arena,
                                BkPools<T>& pools, const settings::CallerCheck* caller) {
  const std::size_t n = symbolic.n;
  const std::size_t ns = symbolic.supernodes.size();
  const Perturbation perturbation = perturbation_for<T>(settings.pivot_mode, values);

  auto [refcounts, offsets] = supernodal::emit_refcount_offsets(symbolic, schedule);
  LlEmitLdlt<T> emit(n, std::move(offsets));
  supernodal::SharedSlots<SlotCounts> slots(ns);
  std::atomic<std::size_t> perturbed{0}, grown{0};
  std::atomic<std::uint64_t> largest{0};
  KernelContext kernel = settings.kernel();
  kernel.caller = caller;
  const bool stat = settings.pivot_mode.kind == PivotMode::Kind::Static;
  // Growth is measured for every factor, tiny pivots forced through
  // included (a preconditioner's counts when it lifted no pivot).
  const double limit = settings::static_pivoting(!std::is_same_v<RealOf<T>, double>).growth_limit;
  {
    kernel.static_pivoting = stat;
    kernel.grown = &grown;
    kernel.largest = &largest;
    kernel.growth_limit = limit;
  }
  const std::optional<double> drop_tol = settings.drop_tol;
  if (!drop_tol) arena.set_keep_capacity(true);

  // The figure beside the factorization, for the factors whose solves it
  // judges (see LU; it stands where a drop tolerance dropped nothing): the
  // weights 1 / s of the permuted rows first.
  const bool figure = settings.pivot_mode.watched();
  pools.figure.rows.made = false;
  refine::stability::RowsEmit rows;
  if (figure) {
    rows = pools.figure.prepare(n, schedule.structure_rows.size(), true);
    pools.figure.weigh(symbolic.perm, scale, {});
    pools.figure.lay_out(symbolic, schedule, nullptr);
    rows.segments = pools.figure.segments;
    rows.reached = pools.figure.reached;
    emit.figure = &rows;
  }

  // Look-ahead state, only where there are workers to run it.
  Vec<std::uint32_t> prepared(parallel::threads() > 1 ? ns : 0, 0);
  const NodeContext<T> ctx{symbolic,
                           program,
                           values,
                           schedule,
                           pools,
                           emit,
                           arena,
                           perturbation,
                           perturbed,
                           kernel,
                           std::span<std::uint32_t>(prepared)};
  std::atomic<bool>* const give_up = pools.give_up_on_perturbation;
  // Each panel's stored zeros, counted right after its node while the panel
  // is in cache (its finish comes once its last reader is done).
  Vec<std::optional<std::size_t>> early(drop_tol ? 0 : ns);
  auto node = [&](std::size_t s) -> Result<void> {
    if (give_up && perturbed.load(std::memory_order_relaxed) != 0) {
      give_up->store(true, std::memory_order_relaxed);
      return fail(TovikError::interrupted());
    }
    Result<void> ok = ll_factor_node<T>(s, ctx);
    const std::size_t w = symbolic.supernodes[s].ncols;
    if (ok && !drop_tol && w > 0)
      early[s] = arena.early_zeros(s, w, std::span<const std::uint8_t>(emit.is_2x2.data() + emit.col_offset[s], w));
    return ok;
  };
  auto finish = [&](std::size_t s) {
    const std::size_t w = symbolic.supernodes[s].ncols;
    if (w == 0) return;
    const auto below = schedule.rows(s).subspan(w);
    const auto out = arena.slot_rows_mut(s);
    const std::size_t k = std::min(below.size(), out.size());
    for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<std::uint32_t>(emit.inverse[below[i]]);
    const std::span<const std::uint8_t> flags(emit.is_2x2.data() + emit.col_offset[s], w);
    slots.set(s, arena.finish_slot(s, w, flags, drop_tol, drop_tol ? std::nullopt : early[s]));
  };
  Result<void> ok;
  {
    // The held batch buffer goes with the walk, also when the walk throws.
    struct Release {
      BatchHolder<T>& batch;
      ~Release() { batch.release(); }
    } release{pools.batch};
    auto ready = [&](std::size_t s, std::size_t before) { return ll_prepare_worth<T>(s, before, ctx); };
    auto prepare = [&](std::size_t s, std::size_t before) { ll_prepare_node<T>(s, before, ctx); };
    ok = supernodal::ll_forest(symbolic, schedule, std::span<std::size_t>(refcounts), node, finish, ready, prepare);
  }
  if (!ok) return fail(std::move(ok.error()));

  LdltNumeric<T> out;
  std::unique_ptr<bool[]> selected(new bool[ns == 0 ? 1 : ns]);
  for (std::size_t s = 0; s < ns; ++s) selected[s] = symbolic.supernodes[s].ncols != 0;
  out.pivots.parents = symbolic::supernode_parents(symbolic.supernodes, std::span<const bool>(selected.get(), ns));
  // The entries dropped, summed in supernode order as the slots are taken.
  std::size_t dropped = 0;
  auto [panels, zeros] = PanelArena<T>::finish(
      std::move(arena), n, std::span<const symbolic::Supernode>(symbolic.supernodes), [&](std::size_t s) {
        const SlotCounts c = slots.take(s);
        dropped += c.dropped;
        return c;
      });
  out.pivots.n_dropped = dropped;
  // The rows made beside stand for the factor where nothing was dropped.
  if (figure && dropped == 0) {
    // The backward sweep's terms: L's longest column.
    std::size_t inner = 0;
    for (std::size_t s = 0; s < ns; ++s)
      if (symbolic.supernodes[s].ncols != 0) inner = std::max<std::size_t>(inner, schedule.rows(s).size());
    pools.figure.rows.inner = inner;
    pools.figure.rows.made = true;
    out.figure = std::move(pools.figure.rows);
  }
  out.panels = std::move(panels);
  out.stored_zeros = zeros;
  out.pivots.d = std::move(emit.d);
  out.pivots.dsub = std::move(emit.dsub);
  out.pivots.is_2x2 = std::move(emit.is_2x2);
  out.pivots.perm = std::move(emit.position);
  out.pivots.n = n;
  out.pivots.n_perturbed = perturbed.load();
  out.pivots.n_grown = grown.load();
  {
    const double amax = largest_modulus(values);
    out.pivots.d_growth = settings::bits_magnitude(largest.load()) / (amax > 0 && std::isfinite(amax) ? amax : 1.0);
  }
  // Lifted pivots check the solves under static pivoting only (see LU).
  out.pivots.checked =
      settings.pivot_mode.watched(out.pivots.n_perturbed) &&
      (out.pivots.n_grown > 0 || !(out.pivots.d_growth <= limit) || (stat && out.pivots.n_perturbed > 0));
  out.pivots.inertia = {emit.n_pos.load(), emit.n_neg.load(), emit.n_zero.load()};
  return out;
}

}  // namespace

template <Scalar T>
Result<LdltNumeric<T>> factor_left_looking(const symbolic::SymbolicFactorization& symbolic,
                                           const supernodal::LlSchedule& schedule,
                                           const supernodal::InputProgram& program, std::span<const T> values,
                                           const SolverSettings& settings, std::optional<PanelStorage<T>> reuse,
                                           BkPools<T>& pools) {
  return traverse<T>(symbolic, schedule, program, values, {}, settings,
                     make_arena<T>(symbolic, schedule, std::move(reuse)), pools, settings::CallerCheck::current());
}

template <Scalar T>
Result<LdltNumeric<T>> factor_numeric(const supernodal::SupernodalAnalysis& analysis, const CscMatrix<T>& matrix,
                                      std::optional<std::span<const double>> scale, const SolverSettings& settings,
                                      std::optional<PanelStorage<T>> reuse, BkPools<T>& pools) {
  if (auto ok = matrix.validate(); !ok) return fail(std::move(ok.error()));
  return factor_numeric_validated<T>(analysis, matrix, scale, settings, std::move(reuse), pools);
}

template <Scalar T>
Result<LdltNumeric<T>> factor_numeric_validated(const supernodal::SupernodalAnalysis& analysis,
                                                const CscMatrix<T>& matrix,
                                                std::optional<std::span<const double>> scale,
                                                const SolverSettings& settings, std::optional<PanelStorage<T>> reuse,
                                                BkPools<T>& pools) {
  if (matrix.n != analysis.n || matrix.nnz() != analysis.nnz)
    return fail(TovikError::invalid_input("factor_numeric: matrix does not match the analyzed pattern"));
  if (!analysis.inner) {
    LdltNumeric<T> empty;
    empty.panels = supernodal::PanelFactor<T>::empty();
    return empty;
  }
  const supernodal::SymbolicInner& inner = *analysis.inner;
  const symbolic::SymbolicFactorization& symbolic = inner.symbolic;
  if (scale && scale->size() != matrix.n)
    return fail(TovikError::invalid_input(
        fmt::format("external scaling has length {} but matrix has n={}", scale->size(), matrix.n)));

  const std::size_t stack = settings::stack_for_depth(settings::supernode_tree_depth(symbolic));
  // The caller's own check is the one of the thread the factorization starts on.
  const settings::CallerCheck* const caller = settings::CallerCheck::current();
  auto body = [&]() -> Result<LdltNumeric<T>> {
    // The program and the values in its order on one worker; the schedule
    // (built on first use, like the program) and the panel arena, whose
    // fresh pages take a while to fault in, beside them.
    auto [values, arena] = parallel::join(
        [&]() -> Result<std::pair<const supernodal::InputProgram*, Vec<T>>> {
          bool built_here = false;
          auto program = supernodal::symmetric_program(inner, matrix.col_ptr, matrix.row_idx, &built_here);
          if (!program) return fail(std::move(program.error()));
          const supernodal::InputProgram& prog = **program;
          const std::span<const T> a(matrix.values);
          if (scale) {
            // The scaled values are written over every program position:
            // no unscaled copy first.
            if (!built_here)
              if (auto ok = prog.check_pattern(matrix.col_ptr, matrix.row_idx); !ok) return fail(std::move(ok.error()));
            if (a.size() != prog.nnz()) return fail(TovikError::dimension_mismatch(prog.nnz(), a.size()));
            Vec<T> v(prog.nnz());
            if (auto ok = apply_scale<T>(matrix, prog, *scale, std::span<T>(v)); !ok)
              return fail(std::move(ok.error()));
            return std::pair<const supernodal::InputProgram*, Vec<T>>(&prog, std::move(v));
          }
          auto v = built_here ? prog.template values_of_own_pattern<T>(a)
                              : prog.template values<T>(matrix.col_ptr, matrix.row_idx, a);
          if (!v) return fail(std::move(v.error()));
          return std::pair<const supernodal::InputProgram*, Vec<T>>(&prog, std::move(*v));
        },
        [&] { return make_arena<T>(symbolic, *analysis.ll_schedule(), std::move(reuse)); });
    if (!values) return fail(std::move(values.error()));
    const supernodal::InputProgram& prog = *values->first;
    const std::span<const T> vals(values->second);
    return traverse<T>(symbolic, *analysis.ll_schedule(), prog, vals, scale.value_or(std::span<const double>()),
                       settings, std::move(arena), pools, caller);
  };
  return settings::run(settings.threads, stack, body);
}

#define TOVIK_LDLT_FACTOR_INST(T)                                                                                  \
  template Perturbation perturbation_for<T>(const PivotMode&, std::span<const T>);                                 \
  template Result<LdltNumeric<T>> factor_numeric<T>(const supernodal::SupernodalAnalysis&, const CscMatrix<T>&,    \
                                                    std::optional<std::span<const double>>, const SolverSettings&, \
                                                    std::optional<PanelStorage<T>>, BkPools<T>&);                  \
  template Result<LdltNumeric<T>> factor_numeric_validated<T>(                                                     \
      const supernodal::SupernodalAnalysis&, const CscMatrix<T>&, std::optional<std::span<const double>>,          \
      const SolverSettings&, std::optional<PanelStorage<T>>, BkPools<T>&);                                         \
  template Result<LdltNumeric<T>> factor_left_looking<T>(                                                          \
      const symbolic::SymbolicFactorization&, const supernodal::LlSchedule&, const supernodal::InputProgram&,      \
      std::span<const T>, const SolverSettings&, std::optional<PanelStorage<T>>, BkPools<T>&);
TOVIK_FOR_EACH_SCALAR(TOVIK_LDLT_FACTOR_INST)

}  // namespace tovik::numeric::ldlt
