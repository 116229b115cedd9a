/*
 * Builds the pattern analysis that LU factorizations start from. A matrix whose diagonal is too
 * weak first gets a row matching with scalings. The matched pattern is then folded into one lower
 * triangle, which drives the supernodal analysis, and the exact L and U structure is built from
 * the unfolded pattern on the resulting schedule. Later calls read sizes and estimates from the
 * stored result, or build the input program on first use, after checking that the caller's pattern
 * has the analysed fingerprint. The row map has to be the same in every phase, so each one derives
 * it from the stored matching.
 */
#include "numeric/lu/solver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "logging.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"
#include "scaling/hopcroft_karp.hpp"
#include "scaling/mc64.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::lu {
namespace {

namespace policy = ::tovik::numeric::settings;

// Size totals stop at the 64-bit maximum instead of wrapping, so an enormous estimate cannot come
// out looking small.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return memory::saturating_add(a, b); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return memory::saturating_mul(a, b); }

// The span only borrows from the map, so the caller must keep the map in a variable for as long as
// the span is used.
std::optional<std::span<const std::size_t>> as_span(const std::optional<Vec<std::size_t>>& map) {
  if (!map) return std::nullopt;
  return std::span<const std::size_t>(*map);
}

// Tells whether the diagonal of column j is negligible against the column's largest magnitude.
// With tol 0.1 and a largest magnitude of 5, a diagonal of 0.5 or less fails. Row indices must
// increase within the column, since the diagonal is found by binary search.
template <Scalar T>
bool column_fails(const GeneralCsc<T>& a, std::size_t j, double tol) {
  const std::size_t lo = a.col_ptr[j], hi = a.col_ptr[j + 1];
  double colmax = 0.0;
  for (std::size_t k = lo; k < hi; ++k) {
    const double m = modulus(a.values[k]);
    // NaN entries are passed over, so they do not decide the column's maximum.
    if (!std::isnan(m) && m > colmax) colmax = m;
  }
  const auto first = a.row_idx.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto last = a.row_idx.begin() + static_cast<std::ptrdiff_t>(hi);
  const auto it = std::lower_bound(first, last, j);
  // A diagonal that is not stored counts as zero, and so fails for any finite maximum and
  // nonnegative tolerance, even in a column of zeros, because the test below is "less or equal".
  double dmag = 0.0;
  if (it != last && *it == j) {
    dmag = modulus(a.values[static_cast<std::size_t>(it - a.row_idx.begin())]);
    if (std::isnan(dmag)) return true;
  }
  return dmag <= colmax * tol;
}

}  // namespace

// Inverts the matching: perm[j] is the row matched to column j, and the result gives for each row
// the column it moves to. For example perm = {2, 0, 1} gives {1, 2, 0}. The inverse is complete
// only if perm holds each row once; the check here covers the range alone.
Vec<std::size_t> LuMatching::row_map() const {
  const std::size_t n = perm.size();
  Vec<std::size_t> out(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (perm[j] >= n) internal_failure("LuMatching::row_map: matched row out of range");
    out[perm[j]] = j;
  }
  return out;
}

// One failing column is enough to ask for a matching.
template <Scalar T>
bool diagonal_needs_matching(const GeneralCsc<T>& a, double tol) {
  return parallel::any(a.n, 1024, [&](std::size_t j) { return column_fails(a, j, tol); });
}

// Returns column pointers and sorted, duplicate-free rows of the lower triangle of B + B^T, where
// B is the input with its rows renumbered by row_map. Entry (r, j) goes to column min(r, j) as row
// max(r, j), so (0, 2) and (2, 0) both become row 2 of column 0 and merge. Diagonal entries appear
// only where B stores them.
std::pair<Vec<std::size_t>, Vec<std::size_t>> symmetrized_lower_pattern(
    std::size_t n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
    std::optional<std::span<const std::size_t>> row_map) {
  // The size test comes first because col_ptr[n] may only be read once the length is known to be n
  // + 1.
  if (col_ptr.size() != n + 1 || col_ptr[n] != row_idx.size() || (row_map && row_map->size() != n))
    internal_failure("symmetrized_lower_pattern: array lengths do not match n");
  auto mapped = [&](std::size_t k) {
    std::size_t r = row_idx[k];
    // Checked before the lookup, since r indexes row_map next.
    if (r >= n) internal_failure("symmetrized_lower_pattern: row index out of range");
    if (row_map) {
      r = (*row_map)[r];
      if (r >= n) internal_failure("symmetrized_lower_pattern: row map entry out of range");
    }
    return r;
  };
  // Counts are stored one slot late, so the prefix sum turns counts[c] into the start of column c
  // and counts[n] into the total, duplicates included.
  Vec<std::size_t> counts(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) ++counts[std::min(mapped(k), j) + 1];
  for (std::size_t i = 0; i < n; ++i) counts[i + 1] += counts[i];
  const std::size_t total = counts[n];
  Vec<std::size_t> rows(total);
  {
    // The write positions advance in a copy, because counts must keep the column starts for the
    // segments and the final copy.
    Vec<std::size_t> next(counts.begin(), counts.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        const std::size_t r = mapped(k);
        rows[next[std::min(r, j)]++] = std::max(r, j);
      }
  }
  // The segments do not overlap, so they can be sorted in parallel without locking.
  Vec<std::span<std::size_t>> segments(n);
  for (std::size_t c = 0; c < n; ++c)
    segments[c] = std::span<std::size_t>(rows).subspan(counts[c], counts[c + 1] - counts[c]);
  // kept[c] is how many leading entries of segment c remain after sorting and removing duplicates;
  // what lies behind them is ignored.
  const Vec<std::size_t> kept =
      parallel::map_owned(std::move(segments), 256, [](std::span<std::size_t> seg) { return sort_unique_column(seg); });

  Vec<std::size_t> out_ptr;
  out_ptr.reserve(n + 1);
  out_ptr.push_back(0);
  Vec<std::size_t> out_rows;
  // The total with duplicates is an upper bound, so the appends below never reallocate.
  out_rows.reserve(total);
  for (std::size_t c = 0; c < n; ++c) {
    out_rows.insert(out_rows.end(), rows.begin() + counts[c], rows.begin() + counts[c] + kept[c]);
    out_ptr.push_back(out_rows.size());
  }
  return {std::move(out_ptr), std::move(out_rows)};
}

template <Scalar T>
Result<LuSymbolic> LuSymbolic::analyze(const GeneralCsc<T>& a, const SolverSettings& settings) {
  return analyze(a, settings, std::nullopt);
}

template <Scalar T>
Result<LuSymbolic> LuSymbolic::analyze(const GeneralCsc<T>& a, const SolverSettings& settings,
                                       std::optional<scaling::Mc64Cache>&& matching) {
  // Validation is skipped when the caller hands in a matching, so that caller must already know
  // the matrix to be valid.
  if (!matching)
    if (auto ok = a.validate(); !ok) return fail(std::move(ok.error()));
  const std::size_t n = a.n;
  LuSymbolic out;
  out.requested_ordering = settings.order.ordering;
  out.pattern_fingerprint = supernodal::pattern_fingerprint(a.col_ptr, a.row_idx);
  // An empty matrix still gets an analysis, made from the single column pointer 0, but no
  // matching, structure or log line.
  if (n == 0) {
    const std::size_t zero[1] = {0};
    auto analysis = supernodal::analyze_with(0, std::span<const std::size_t>(zero), {}, settings);
    if (!analysis) return fail(std::move(analysis.error()));
    out.analysis = std::move(*analysis);
    return out;
  }
  // The 32-bit structure lists and the schedule need every index below 2^32;
  // refuse before any work rather than fail deep inside.
  if (n > 0xFFFFFFFFull) return fail(TovikError::invalid_input("left-looking schedule requires n < 2^32"));
  const auto start = std::chrono::steady_clock::now();
  const std::size_t threads = settings::resolved_threads(settings);

  // A pattern without a perfect transversal is singular whatever its values:
  // refused here rather than met as lost pivots. The check runs once, after
  // the matching of the values when one is made.
  bool transversal_shown = false;
  // A matching handed in is used only when this condition holds; otherwise it is ignored and the
  // rows keep their order.
  if (settings.matching && diagonal_needs_matching(a, settings.matching_negligible_diagonal)) {
    scaling::Mc64Cache cache =
        matching ? std::move(*matching)
                 : logging::timed([] { return std::string("lu analyze: matching"); },
                                  [&] {
                                    return policy::in_scoped_pool(threads, 0,
                                                                  [&] { return scaling::compute_matching_general(a); });
                                  });
    // Values that leave the matching short (stored zeros) on a pattern that
    // has a perfect one are factored without it.
    if (cache.matched < n)
      if (std::optional<TovikError> singular = scaling::structural_check(n, a.col_ptr, a.row_idx))
        return fail(std::move(*singular));
    // Holds on both ways here: either the matching is complete, or the structural check has just
    // passed.
    transversal_shown = true;
    if (cache.matched == n) {
      // The scalings are computed from the cache before its row_of_col is moved out; the order
      // matters.
      auto [row_scale, col_scale] = scaling::unsymmetric_scaling(cache);
      out.matching = LuMatching{std::move(cache.row_of_col), std::move(row_scale), std::move(col_scale)};
    } else {
      logging::warn(
          fmt::format("lu analyze: structurally rank-deficient ({} of {} columns matched); row matching skipped",
                      cache.matched, n));
    }
  }

  if (!transversal_shown)
    if (std::optional<TovikError> singular = scaling::structural_check(n, a.col_ptr, a.row_idx))
      return fail(std::move(*singular));

  // A caller's stop flag is looked at between the phases too.
  if (settings.stopped()) return fail(TovikError::interrupted());
  auto pattern = logging::timed([] { return std::string("lu analyze: symmetrized pattern"); },
                                [&] {
                                  // Kept in a local because the span passed on points into it.
                                  const auto map = out.row_map();
                                  return policy::in_scoped_pool(threads, 0, [&] {
                                    return symmetrized_lower_pattern(n, a.col_ptr, a.row_idx, as_span(map));
                                  });
                                });
  if (settings.stopped()) return fail(TovikError::interrupted());
  {
    auto analysis = supernodal::analyze_with(n, pattern.first, pattern.second, settings);
    if (!analysis) return fail(std::move(analysis.error()));
    out.analysis = std::move(*analysis);
  }
  // The folded pattern is not needed any more; letting it go here keeps it from adding to the
  // memory held while the exact structure is built.
  pattern = {};

  const supernodal::LlSchedule* schedule = out.analysis.ll_schedule();
  if (out.analysis.inner && schedule) {
    std::optional<LuStructure> structure =
        logging::timed([] { return std::string("lu analyze: exact structure"); },
                       [&] {
                         // Here the original pattern goes in with the row map, not the folded one,
                         // so L and U can differ in structure.
                         const auto map = out.row_map();
                         return LuStructure::build_unless_stopped(a.col_ptr, a.row_idx, as_span(map),
                                                                  out.analysis.inner->symbolic, *schedule, settings);
                       });
    // No structure means that the build was stopped, which is reported as an interruption.
    if (!structure) return fail(TovikError::interrupted());
    out.structure = std::move(*structure);
  }
  // same_pattern compares against n and nnz, so they must describe the matrix whose fingerprint
  // was taken above.
  out.n = n;
  out.nnz = a.nnz();
  out.analyze_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  // The decisions are gathered only when the line will be logged.
  if (logging::enabled(LogLevel::Info)) {
    const Decisions d = out.analysis.decisions(out.requested_ordering);
    const std::string suffix =
        d.ordering_used != d.ordering_requested ? fmt::format(" (requested {})", d.ordering_requested) : std::string();
    logging::info(fmt::format("lu analyze: n={} nnz(A)={} ordering={}{} supernodes={} max_front={} levels={} {:.1f} ms",
                              n, out.nnz, d.ordering_used, suffix, d.n_supernodes, d.max_front, d.tree_levels,
                              out.analyze_ms));
  }
  return out;
}

Vec<std::pair<std::size_t, std::size_t>> LuSymbolic::front_dims() const {
  Vec<std::pair<std::size_t, std::size_t>> out;
  if (!analysis.inner) return out;
  const auto& sn = analysis.inner->symbolic.supernodes;
  out.reserve(sn.size());
  for (const auto& s : sn) out.emplace_back(s.ncols, s.nrows);
  return out;
}

std::size_t LuSymbolic::n_levels() const { return analysis.inner ? analysis.inner->levels.size() : 0; }

Vec<std::size_t> LuSymbolic::level_widths() const {
  Vec<std::size_t> out;
  if (!analysis.inner) return out;
  out.reserve(analysis.inner->levels.size());
  for (const auto& level : analysis.inner->levels) out.push_back(level.size());
  return out;
}

// Predicted entries of L and U from the supernode shapes, with the diagonal counted in both
// factors. A supernode of f = 2 columns and r = 5 rows gives 2 * 3 = 6 for its diagonal block and
// 2 * 2 * 3 = 12 for the parts beside it, 18 in total.
std::size_t LuSymbolic::symbolic_factor_nnz() const {
  if (!analysis.inner || analysis.inner->symbolic.supernodes.empty()) return 0;
  const auto& sn = analysis.inner->symbolic.supernodes;
  const supernodal::LlSchedule& schedule = analysis.inner->schedule();
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < sn.size(); ++s) {
    const std::uint64_t f = sn[s].ncols;
    const std::uint64_t r = schedule.rows(s).size();
    total = sat_add(total, sat_mul(f, f + 1));
    // The guard keeps the unsigned r - f from wrapping.
    if (r > f) total = sat_add(total, sat_mul(sat_mul(2, f), r - f));
  }
  return static_cast<std::size_t>(total);
}

// Counts capacities rather than sizes for the matching, and includes the input program only once
// it exists, so asking for the size does not build it.
std::size_t LuSymbolic::heap_bytes() const {
  std::uint64_t b = analysis.heap_bytes();
  b = sat_add(b, structure.heap_bytes());
  if (const supernodal::InputProgram* in = input_if_built()) b = sat_add(b, in->heap_bytes());
  if (matching)
    b = sat_add(b, 8 * (std::uint64_t(matching->perm.capacity()) + matching->row_scale.capacity() +
                        matching->col_scale.capacity()));
  return static_cast<std::size_t>(b);
}

// The two length comparisons are cheap and come first, so the arrays are hashed only when the
// lengths agree.
bool LuSymbolic::same_pattern(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx) const {
  return col_ptr.size() == n + 1 && row_idx.size() == nnz &&
         supernodal::pattern_fingerprint(col_ptr, row_idx) == pattern_fingerprint;
}

// Builds the program on the first call and returns the cached one afterwards. The pattern is
// checked on every call, before the cache is touched, because the cached program fits only the
// analysed pattern. The pointer refers into this analysis's caches, so it must not be used after
// they are gone.
Result<const supernodal::InputProgram*> LuSymbolic::input_program(std::span<const std::size_t> col_ptr,
                                                                  std::span<const std::size_t> row_idx) const {
  if (!analysis.inner) internal_failure("LuSymbolic::input_program: the analysis has no symbolic factorization");
  if (!same_pattern(col_ptr, row_idx)) return fail(supernodal::pattern_mismatch());
  return &caches_->input.get_or_init([&] {
    return logging::timed([] { return std::string("lu: input program"); },
                          [&] {
                            const auto map = row_map();
                            return supernodal::InputProgram::general(col_ptr, row_idx, as_span(map),
                                                                     analysis.inner->symbolic, pattern_fingerprint);
                          });
  });
}

// The template bodies live in this source, so other sources can link only against the scalar types
// instantiated here.
#define TOVIK_LU_ANALYSIS(T)                                              \
  template bool diagonal_needs_matching<T>(const GeneralCsc<T>&, double); \
  template Result<LuSymbolic> LuSymbolic::analyze<T>(const GeneralCsc<T>&, const SolverSettings&);             \
  template Result<LuSymbolic> LuSymbolic::analyze<T>(const GeneralCsc<T>&, const SolverSettings&,              \
                                                     std::optional<scaling::Mc64Cache>&&);
TOVIK_FOR_EACH_SCALAR(TOVIK_LU_ANALYSIS)
#undef TOVIK_LU_ANALYSIS

}  // namespace tovik::numeric::lu
