#include "numeric/lu/factor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "logging.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/forest.hpp"
#include "numeric/supernodal/store.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"
#include "scaling/one_pass.hpp"
#include "symbolic/race.hpp"
#include "symbolic/supernode.hpp"

namespace tovik::numeric::lu {
namespace {

using supernodal::PanelArena;
using supernodal::PanelStorage;
using supernodal::SlotCounts;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Panel entries of a supernode (both slots) from which its two slots are
// finished on two workers.
constexpr std::uint64_t kJoinedFinish = std::uint64_t(1) << 20;

// An analysis carries its symbolic factorization whenever n > 0, and only
// then is a numeric factorization run: its absence is a broken invariant.
[[noreturn]] void empty_symbolic() { internal_failure("lu factor: the analysis has no symbolic factorization"); }

// The work figures the thread decision reads: value size, factor entries,
// flops, flops along the heaviest root-to-leaf chain, widest tree level.
template <Scalar T>
MemoryEstimate work_estimate(const LuSymbolic& lu) {
  MemoryEstimate e;
  e.value_bytes = sizeof(T);
  if (!lu.analysis.inner) return e;
  const auto& sym = lu.analysis.inner->symbolic;
  const auto& sn = sym.supernodes;
  if (lu.structure.nsuper() != sn.size()) return e;
  Vec<std::uint64_t> chain(sn.size(), 0);
  for (std::size_t s = 0; s < sn.size(); ++s) {
    const std::uint64_t w = sn[s].ncols;
    const std::uint64_t rl = lu.structure.rows_below(s, w), ru = lu.structure.cols_right(s, w);
    std::uint64_t f = 0;
    for (std::uint64_t k = 0; k < w; ++k) {
      const std::uint64_t m = w - 1 - k + rl, n = w - 1 - k + ru;
      f = memory::saturating_add(f, memory::saturating_add(m, memory::saturating_mul(2 * m, n)));
    }
    e.factor_nnz = memory::saturating_add(e.factor_nnz, w * (w + 1) + w * (rl + ru));
    std::uint64_t below = 0;
    for (std::size_t c : sn[s].children) below = std::max(below, chain[c]);
    chain[s] = memory::saturating_add(f, below);
    e.factor_flops = memory::saturating_add(e.factor_flops, f);
    e.critical_path_flops = std::max(e.critical_path_flops, chain[s]);
  }
  e.factor_bytes = memory::saturating_mul(e.factor_nnz, sizeof(T));
  for (const auto& level : lu.analysis.inner->levels)
    e.max_level_width = std::max<std::uint64_t>(e.max_level_width, level.size());
  return e;
}

// The power of two to move from the column factors c to the row factors r
// of a matching's scaling (their products, and so the scaled matrix, stay
// exactly as they are) when every entry of `values` is so small that the
// factorization in T would reach the subnormal range: the matching puts the
// scaled matrix's largest entries at 1 but may put the whole power of two on
// one side, and a solve's right-hand side, gathered through the other, then
// stays as small as the matrix. Split evenly, both sides bring it up by
// half. 0 for every other matrix (its solves keep their bits).
template <Scalar T>
int balance_exponent(std::span<const T> values, std::span<const double> r, std::span<const double> c) {
  // The largest part stands for the largest modulus (within a factor 2).
  RealOf<T> largest = 0;
  for (const T& v : values) largest = std::max({largest, std::fabs(real(v)), std::fabs(imag(v))});
  if (scaling::range_exponent<T>(2.0 * largest) == 0 || r.empty() || c.empty()) return 0;
  const double rmax = *std::max_element(r.begin(), r.end()), cmax = *std::max_element(c.begin(), c.end());
  if (!(rmax > 0.0 && cmax > 0.0 && std::isfinite(rmax) && std::isfinite(cmax))) return 0;
  return (std::ilogb(cmax) - std::ilogb(rmax)) / 2;
}

// The binary orders that the finite positive maxima m span; 0 for none.
inline int maxima_spread(std::span<const double> m) {
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  for (const double x : m)
    if (x > 0.0 && std::isfinite(x)) {
      lo = std::min(lo, std::ilogb(x));
      hi = std::max(hi, std::ilogb(x));
    }
  return hi >= lo ? hi - lo : 0;
}

// Where the row or column maxima (rows, cols) span more binary orders than
// T has digits, the two-sided factors of the matrix with the wider side
// first brought to [1, 2) by powers of two: the one-pass rule would keep
// half of so wide a scaling in the scaled matrix and let it set the other
// side's factors, and the diagonal pivots, measured against the largest
// entry, would be perturbed however well conditioned the balanced matrix.
// rows and cols (the maxima) then hold the factors r and c; false, both
// untouched, for every other matrix.
template <Scalar T>
bool balanced_factors(std::size_t n, const GeneralCsc<T>& a, std::span<double> rows, std::span<double> cols) {
  using L = std::numeric_limits<RealOf<T>>;
  const int row_spread = maxima_spread(rows), col_spread = maxima_spread(cols);
  if (std::max(row_spread, col_spread) <= L::digits) return false;
  const bool by_cols = col_spread >= row_spread;
  const std::span<double> first = by_cols ? cols : rows, other = by_cols ? rows : cols;
  for (double& m : first) {
    double p = 1.0;
    if (m > 0.0 && std::isfinite(m)) {
      const int e = -std::ilogb(m);
      if (e > L::min_exponent && e < L::max_exponent) p = std::ldexp(1.0, e);
    }
    m = p;
  }
  // The maxima of the balanced matrix, each side's.
  for (std::size_t i = 0; i < n; ++i) other[i] = 0.0;
  Vec<double> balanced(n, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::size_t i = a.row_idx[k];
      const double v = modulus(a.values[k]) * (by_cols ? cols[j] : rows[i]);
      const std::size_t f = by_cols ? j : i, o = by_cols ? i : j;
      if (v > other[o]) other[o] = v;
      if (v > balanced[f]) balanced[f] = v;
    }
  scaling::factors_of_maxima<scaling::Sides::Two>(other);
  scaling::factors_of_maxima<scaling::Sides::Two>(std::span<double>(balanced));
  for (std::size_t j = 0; j < n; ++j) first[j] *= balanced[j];
  return true;
}

// The program-order values a_ij r_i c_j as scaled_input forms them (rows
// through the matching's map when there is one), the columns over the
// current pool. The pattern is the analysis' own (compared by the caller).
template <Scalar T>
Result<Vec<T>> scaled_program_values(const supernodal::InputProgram& prog, const GeneralCsc<T>& a,
                                     std::span<const double> r, std::span<const double> c,
                                     const std::optional<Vec<std::size_t>>& row_map) {
  if (a.col_ptr.size() != prog.num_cols + 1 || a.row_idx.size() != prog.nnz())
    return fail(supernodal::pattern_mismatch());
  if (a.values.size() != prog.nnz()) return fail(TovikError::dimension_mismatch(prog.nnz(), a.values.size()));
  Vec<T> out(prog.nnz());
  prog.scatter_scaled<T>(
      a.col_ptr, a.row_idx, std::span<const T>(a.values),
      [&](std::size_t i, std::size_t j) { return std::pair(r[row_map ? (*row_map)[i] : i], c[j]); }, std::span<T>(out));
  return out;
}

// The L and U panel arenas of a factorization, in the reused storage when
// given.
template <Scalar T>
std::pair<PanelArena<T>, PanelArena<T>> make_arenas(const LuSymbolic& lu, std::optional<LuReuse<T>> reuse) {
  if (!lu.analysis.inner) empty_symbolic();
  const std::span<const symbolic::Supernode> sn(lu.analysis.inner->symbolic.supernodes);
  const LuStructure& st = lu.structure;
  const bool keep = reuse.has_value();
  PanelStorage<T> l_store, u_store;
  if (reuse) {
    l_store = std::move(reuse->first);
    u_store = std::move(reuse->second);
    reuse.reset();
  }
  // The two arenas are made at once (an up-front clear ends with a pass on
  // one thread).
  return parallel::join(
      [&] { return PanelArena<T>::new_unset(std::move(l_store), supernodal::slot_shapes(sn, st.l_ptr), keep); },
      [&] { return PanelArena<T>::new_unset(std::move(u_store), supernodal::slot_shapes(sn, st.u_ptr), keep); });
}

template <Scalar T>
Result<LuNumeric<T>> traverse(const LuSymbolic& lu, const supernodal::LlSchedule& schedule, const LuInput<T>& input,
                              std::span<const double> row_scale, std::span<const double> col_scale,
                              std::optional<double> floor, std::optional<double> drop_tol, const KernelContext& kernel,
                              PanelArena<T> l_arena, PanelArena<T> u_arena, LuPools<T>& pools, bool figure) {
  if (!lu.analysis.inner) empty_symbolic();
  const symbolic::SymbolicFactorization& sym = lu.analysis.inner->symbolic;
  const std::span<const symbolic::Supernode> sn(sym.supernodes);
  const LuStructure& st = lu.structure;
  const std::size_t n = sym.n, ns = sn.size();
  if (st.nsuper() != ns) internal_failure("factor_lu_left_looking: structure does not match the supernodes");
  if (!drop_tol) {
    l_arena.set_keep_capacity(true);
    u_arena.set_keep_capacity(true);
  }

  auto [refcount, col_offset] = supernodal::emit_refcount_offsets(sym, schedule);
  supernodal::SharedSlots<std::array<SlotCounts, 2>> results(ns);
  Vec<std::size_t> col_pos(n, kNone), row_pos(n, kNone), pivot_col(n, 0), pivot_row(n, 0);
  std::atomic<std::size_t> perturbed{0}, grown{0};
  std::atomic<std::uint64_t> largest{0};
  LlEmit<T> emit{col_offset, &l_arena, &u_arena, col_pos, row_pos, pivot_col, pivot_row};
  // The figure beside the factorization: the weights 1 / c and 1 / r of the
  // permuted columns and rows first.
  refine::stability::RowsEmit rows;
  if (figure) {
    rows = pools.figure.prepare(n, st.l_rows.size(), false);
    pools.figure.weigh(sym.perm, col_scale, row_scale);
    pools.figure.lay_out(sym, schedule, &st);
    rows.segments = pools.figure.segments;
    rows.reached = pools.figure.reached;
    emit.figure = &rows;
  }

  auto node = [&](std::size_t s) -> Result<void> {
    KernelContext ctx = kernel;
    if (ctx.grown != nullptr) ctx.grown = &grown;
    if (ctx.largest != nullptr) ctx.largest = &largest;
    return lu_ll_factor_node<T>(s, sym, input, schedule, st, pools, emit, floor, perturbed, ctx);
  };
  auto finish = [&](std::size_t s) {
    const std::size_t w = sn[s].ncols;
    if (w == 0) return;
    const auto ll = st.l_list(s), ul = st.u_list(s);
    const std::size_t nl = ll.size(), nu = ul.size();
    const T* lv = l_arena.slot_values(s).data();
    T* uv = u_arena.slot_values_mut(s).data();
    // U's block, transposed as the U panel stores it; never conjugated. In
    // square tiles, so a wide block's strided writes stay in cache.
    constexpr std::size_t kTile = 32;
    for (std::size_t j0 = 0; j0 < w; j0 += kTile)
      for (std::size_t i0 = 0; i0 <= j0; i0 += kTile) {
        const std::size_t j1 = std::min(w, j0 + kTile), i1 = std::min(j1, i0 + kTile);
        for (std::size_t i = i0; i < i1; ++i)
          for (std::size_t j = std::max(i, j0); j < j1; ++j) uv[i * nu + j] = lv[j * nl + i];
      }
    auto lr = l_arena.slot_rows_mut(s);
    for (std::size_t i = 0; i + w < nl; ++i) lr[i] = static_cast<std::uint32_t>(row_pos[ll[w + i]]);
    auto ur = u_arena.slot_rows_mut(s);
    for (std::size_t i = 0; i + w < nu; ++i) ur[i] = static_cast<std::uint32_t>(col_pos[ul[w + i]]);
    auto finish_l = [&] { return l_arena.finish_slot(s, w, std::nullopt, drop_tol); };
    auto finish_u = [&] { return u_arena.finish_slot(s, w, std::nullopt, drop_tol); };
    // The two slots of a large supernode finish on two workers: the root's
    // finish ends the factorization with the pool otherwise idle.
    if (std::uint64_t(w) * (nl + nu) >= kJoinedFinish) {
      const auto [cl, cu] = parallel::join(finish_l, finish_u);
      results.set(s, {cl, cu});
    } else {
      results.set(s, {finish_l(), finish_u()});
    }
  };
  if (auto r = supernodal::ll_forest(sym, schedule, refcount, node, finish); !r) return fail(r.error());
  if (figure) {
    // The backward sweep's terms: U's longest row.
    std::size_t inner = 0;
    for (std::size_t s = 0; s < ns; ++s)
      if (sn[s].ncols != 0) inner = std::max<std::size_t>(inner, st.u_ptr[s + 1] - st.u_ptr[s]);
    pools.figure.rows.inner = inner;
    pools.figure.rows.made = true;
  }

  auto selected = std::make_unique<bool[]>(ns);
  for (std::size_t s = 0; s < ns; ++s) selected[s] = sn[s].ncols != 0;
  LuNumeric<T> out;
  out.parents = symbolic::supernode_parents(sn, std::span<const bool>(selected.get(), ns));
  // The entries dropped, summed in supernode order as the slots are taken.
  std::size_t dropped = 0;
  auto [lf, zl] = PanelArena<T>::finish(std::move(l_arena), n, sn, [&](std::size_t s) {
    const SlotCounts c = results.get(s)[0];
    dropped += c.dropped;
    return c;
  });
  auto [uf, zu] = PanelArena<T>::finish(std::move(u_arena), n, sn, [&](std::size_t s) {
    const SlotCounts c = results.get(s)[1];
    dropped += c.dropped;
    return c;
  });
  out.l_factor = std::move(lf);
  out.u_factor = std::move(uf);
  out.col_perm = std::move(pivot_col);
  out.row_perm = std::move(pivot_row);
  out.row_scale.assign(row_scale.begin(), row_scale.end());
  out.col_scale.assign(col_scale.begin(), col_scale.end());
  out.n_perturbed = perturbed.load();
  out.n_dropped = dropped;
  out.n_grown = grown.load();
  out.largest_u = settings::bits_magnitude(largest.load());
  out.stored_zeros = zl + zu;
  return out;
}

}  // namespace

template <Scalar T>
Result<LuNumeric<T>> factor_lu_left_looking(const LuSymbolic& lu, const supernodal::LlSchedule& schedule,
                                            const LuInput<T>& input, std::span<const double> row_scale,
                                            std::span<const double> col_scale, std::optional<double> floor,
                                            std::optional<double> drop_tol, const KernelContext& kernel,
                                            std::optional<LuReuse<T>> reuse, LuPools<T>& pools, bool figure) {
  auto [l_arena, u_arena] = make_arenas<T>(lu, std::move(reuse));
  return traverse<T>(lu, schedule, input, row_scale, col_scale, floor, drop_tol, kernel, std::move(l_arena),
                     std::move(u_arena), pools, figure);
}

template <Scalar T>
std::optional<double> pivot_floor(const PivotMode& mode, std::span<const T> values) {
  switch (mode.kind) {
    case PivotMode::Kind::ForceAccept: {
      // Relative to the values factored, however small: an absolute floor
      // would lift the sound pivots of a matrix of small entries.
      double big = 0.0;
      for (const T& v : values) {
        const double m = modulus(v);
        if (m > big) big = m;  // NaN never wins
      }
      return 0x1p-52 * (big > 0.0 ? big : 1.0);
    }
    case PivotMode::Kind::Preconditioner:
      return mode.floor > 0 ? mode.floor : 0.0;  // NaN and negatives give 0
    case PivotMode::Kind::Static: {
      double big = 0.0;
      for (const T& v : values) {
        const double m = modulus(v);
        if (m > big) big = m;  // NaN never wins
      }
      return settings::static_pivoting(!std::is_same_v<RealOf<T>, double>).floor * big;
    }
    case PivotMode::Kind::Exact:
    default:
      return std::nullopt;
  }
}

namespace {

// The largest component magnitude among the values (NaN never wins), the
// scale the entries of U are measured against, as KLU measures them.
template <Scalar T>
double largest_component(std::span<const T> values) {
  double big = 0.0;
  for (const T& v : values) {
    double m;
    if constexpr (is_complex_v<T>)
      m = std::max(std::fabs(static_cast<double>(v.re)), std::fabs(static_cast<double>(v.im)));
    else
      m = std::fabs(static_cast<double>(v));
    if (m > big) big = m;
  }
  return big;
}

}  // namespace

template <Scalar T>
Result<LuNumericOutcome<T>> factor_general_lu_numeric(const LuSymbolic& analysis, const GeneralCsc<T>& a,
                                                      const SolverSettings& settings, std::optional<LuReuse<T>> reuse,
                                                      LuPools<T>& pools) {
  const MemoryEstimate estimate = analysis.estimate_memory<T>();
  // The thread decision reads the chain and level figures the estimate leaves 0.
  const MemoryEstimate work = work_estimate<T>(analysis);
  const std::size_t count = settings::resolve(
      settings.threads, [&](std::size_t cap) { return supernodal::auto_threads(analysis.analysis, work, cap); });
  const SolverSettings pinned = settings.pinned(count);
  std::vector<std::string> warnings = pinned.ignored_on(true);
  for (const auto& w : warnings) logging::warn(fmt::format("lu settings: {}", w));
  const auto start = std::chrono::steady_clock::now();
  // The caller's own check is the one of the thread the factorization starts on.
  const settings::CallerCheck* const caller = settings::CallerCheck::current();

  auto check = [&]() -> Result<void> {
    if (auto ok = a.validate(); !ok) return fail(ok.error());
    if (!analysis.same_pattern(a.col_ptr, a.row_idx) || a.n != analysis.n)
      return fail(TovikError::invalid_input("factor_general_lu_numeric: matrix does not match the analyzed pattern"));
    return {};
  };

  const std::size_t n = a.n;
  LuNumeric<T> num;
  double u_growth = 0.0;  // the largest entry of U over the largest scaled entry
  // The figure of the plain direction beside the factorization, for the
  // factors whose solves are judged by it: not a preconditioner's (judged
  // only when it lifted no pivot, then by a pass of its own). Under a drop
  // tolerance it stands where nothing was dropped; a factor whose entries
  // the tolerance removed takes a pass over the entries kept instead.
  const bool figure = pinned.pivot_mode.watched();
  pools.figure.rows.made = false;
  if (n == 0 || !analysis.analysis.inner) {
    if (auto ok = check(); !ok) return fail(ok.error());
    if (n > 0) empty_symbolic();
  } else {
    const bool stat = pinned.pivot_mode.kind == PivotMode::Kind::Static;
    const std::optional<Vec<std::size_t>> row_map = analysis.row_map();
    double matrix_largest = 0.0;
    int balance = 0;  // the power of two moved from the matching's column factors to its row factors
    const std::size_t depth = settings::supernode_tree_depth(analysis.analysis.inner->symbolic);
    auto result = settings::run(pinned.threads, settings::stack_for_depth(depth), [&]() -> Result<LuNumeric<T>> {
      Vec<double> r(n), c(n);
      std::optional<double> floor;
      // The checks, the scaling and the values in program order on one
      // worker; the panel arenas, whose fresh pages take a while to fault in,
      // beside them.
      auto [scaled, arenas] = parallel::join(
          [&]() -> Result<std::pair<const supernodal::InputProgram*, Vec<T>>> {
            if (auto ok = check(); !ok) return fail(ok.error());
            if (analysis.matching) {
              const LuMatching& m = *analysis.matching;
              for (std::size_t j = 0; j < n; ++j) r[j] = m.row_scale[m.perm[j]];
              c.assign(m.col_scale.begin(), m.col_scale.end());
              balance = balance_exponent<T>(a.values, r, c);
              if (balance != 0) {
                for (double& x : r) x = std::ldexp(x, balance);
                for (double& x : c) x = std::ldexp(x, -balance);
              }
            } else {
              scaling::row_column_maxima<T>(n, a.col_ptr, a.row_idx, a.values, r, c);
              if (!balanced_factors<T>(n, a, r, c)) {
                scaling::factors_of_maxima<scaling::Sides::Two>(r);
                scaling::factors_of_maxima<scaling::Sides::Two>(c);
              }
            }
            // The pattern was compared above: a program already built is taken as it is.
            const supernodal::InputProgram* built = analysis.input_if_built();
            auto program = built != nullptr ? Result<const supernodal::InputProgram*>(built)
                                            : analysis.input_program(a.col_ptr, a.row_idx);
            if (!program) return fail(program.error());
            auto values = scaled_program_values<T>(**program, a, r, c, row_map);
            if (!values) return fail(values.error());
            return std::pair<const supernodal::InputProgram*, Vec<T>>(*program, std::move(*values));
          },
          [&] { return make_arenas<T>(analysis, std::move(reuse)); });
      if (!scaled) return fail(scaled.error());
      const std::span<const T> values(scaled->second);
      // The floor in the units of the matrix as the factorization sees it
      // (scaled and matched): a scaling never lifts a sound pivot.
      floor = pivot_floor<T>(pinned.pivot_mode, values);
      const supernodal::LlSchedule* schedule = analysis.analysis.ll_schedule();
      if (!schedule) empty_symbolic();
      KernelContext kernel = pinned.kernel();
      kernel.caller = caller;
      // Any non-null pointer switches the measure on; each node points it at the driver's counter.
      std::atomic<std::size_t> unused{0};
      std::atomic<std::uint64_t> unused_key{0};
      // Growth is measured for every factor (tiny pivots forced through
      // included): without it a first solve alone would vouch for the
      // factor, and a preconditioner's is watched when it lifted no pivot.
      {
        kernel.grown = &unused;
        kernel.largest = &unused_key;
        kernel.static_pivoting = stat;
        kernel.growth_limit = settings::static_pivoting(!std::is_same_v<RealOf<T>, double>).growth_limit;
        matrix_largest = largest_component(values);
      }
      const LuInput<T> input{scaled->first, values};
      return traverse<T>(analysis, *schedule, input, r, c, floor, pinned.drop_tol, kernel, std::move(arenas.first),
                         std::move(arenas.second), pools, figure);
    });
    if (!result) return fail(result.error());
    num = std::move(*result);
    u_growth = num.largest_u / (matrix_largest > 0 && std::isfinite(matrix_largest) ? matrix_largest : 1.0);
    if (analysis.matching) {
      const LuMatching& m = *analysis.matching;
      for (auto& p : num.row_perm) p = m.perm[p];
      num.row_scale.assign(m.row_scale.begin(), m.row_scale.end());
      if (balance != 0)
        for (double& x : num.row_scale) x = std::ldexp(x, balance);
    }
  }

  LuNumericOutcome<T> out;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Diagnostics& d = out.diagnostics;
  d.estimate = estimate;
  d.perturbed = num.n_perturbed;
  d.dropped = num.n_dropped;
  d.decisions = analysis.analysis.decisions(analysis.requested_ordering);
  d.decisions.scaling = analysis.matching ? "Mc64RowMatching" : "TwoSidedRowCol";
  d.decisions.method = "LeftLooking";
  d.warnings = std::move(warnings);
  d.threads = count;
  d.n = analysis.n;
  d.nnz = analysis.nnz;
  out.factor_nnz = num.factor_nnz();
  d.factor_nnz = out.factor_nnz;
  const std::uint64_t bytes = 4 * std::uint64_t(num.l_factor.rows.size() + num.u_factor.rows.size()) +
                              sizeof(T) * std::uint64_t(num.l_factor.values.size() + num.u_factor.values.size());
  d.push("analyze", analysis.analyze_ms, 0, 0);
  d.push("factor", ms, estimate.factor_flops, bytes);
  if (logging::enabled(LogLevel::Info)) logging::info(fmt::format("lu factor: {}", d.summary()));

  out.l = std::move(num.l_factor);
  out.u = std::move(num.u_factor);
  out.pivots.col_perm = std::move(num.col_perm);
  out.pivots.row_perm = std::move(num.row_perm);
  out.pivots.row_scale = std::move(num.row_scale);
  out.pivots.col_scale = std::move(num.col_scale);
  out.pivots.parents = std::move(num.parents);
  out.pivots.n = n;
  out.pivots.perturbed = num.n_perturbed;
  out.pivots.dropped = num.n_dropped;
  // Entries of U past the growth limit let rounding errors grow as large
  // multipliers do, also where every multiplier is small (growth over many
  // columns, as Gaussian elimination's worst case has it).
  const double limit = settings::static_pivoting(!std::is_same_v<RealOf<T>, double>).growth_limit;
  const bool u_grown = !(u_growth <= limit);
  // Pivots lifted to the floor check the solves under static pivoting only:
  // forced pivots are the caller's choice, which the first solves watch.
  const bool stat = pinned.pivot_mode.kind == PivotMode::Kind::Static;
  out.pivots.checked =
      pinned.pivot_mode.watched(num.n_perturbed) && (num.n_grown > 0 || u_grown || (stat && num.n_perturbed > 0));
  if (out.pivots.checked)
    out.diagnostics.warnings.push_back(checked_warning(num.n_perturbed, num.n_grown, u_grown ? "U" : "", u_growth));
  out.settings = pinned;
  if (figure && pools.figure.rows.made && num.n_dropped == 0) out.figure = std::move(pools.figure.rows);
  return out;
}

#define TOVIK_LU_FACTOR(T)                                                                          \
  template Result<LuNumeric<T>> factor_lu_left_looking<T>(                                          \
      const LuSymbolic&, const supernodal::LlSchedule&, const LuInput<T>&, std::span<const double>, \
      std::span<const double>, std::optional<double>, std::optional<double>, const KernelContext&,  \
      std::optional<LuReuse<T>>, LuPools<T>&, bool);                                                \
  template std::optional<double> pivot_floor<T>(const PivotMode&, std::span<const T>);              \
  template Result<LuNumericOutcome<T>> factor_general_lu_numeric<T>(                                \
      const LuSymbolic&, const GeneralCsc<T>&, const SolverSettings&, std::optional<LuReuse<T>>, LuPools<T>&);
TOVIK_FOR_EACH_SCALAR(TOVIK_LU_FACTOR)
#undef TOVIK_LU_FACTOR

}  // namespace tovik::numeric::lu
