#pragma once
// The one road of a direct solve with a factor handle: lengths checked,
// solve timed, counted in the handle's solve totals and logged at debug
// level; the refined solve; and the adapters through which a handle serves
// as a Krylov preconditioner and factorization.
//
// A handle implements SolveCore (used directly, no virtual table), takes
// the adapters by deriving from Adapters<Handle, T> and keeps its state in a
// FactorState or HandleState base (handle_state.hpp).
//
// Right-hand sides of several columns are one contiguous sequence, column j
// at entries j*n .. j*n + n - 1; solutions likewise.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "isa.hpp"
#include "memory.hpp"
#include "numeric/handle_state.hpp"
#include "numeric/refine/gmres.hpp"
#include "numeric/refine/refine.hpp"
#include "numeric/supernodal/solve.hpp"
#include "scalar.hpp"

namespace tovik::numeric::direct {

// The workspace of one solve_raw_into call; created empty by the drivers for
// every call and grown as the handle needs.
template <Scalar T>
struct SolveWork {
  Vec<T> gathered;               // right-hand sides gathered into the factor's order
  Vec<T> per_rhs;                // one value per right-hand side
  Vec<std::size_t> positions;    // several right-hand sides: each row's place in the factor's order
  supernodal::PlanWork<T> plan;  // the supernodal solve plans' workspace
};

// The gather and scatter of a solve through a permutation and a scaling:
// factor row q holds input row perm[q] times scale[perm[q]]. One
// right-hand side becomes a vector in the factor's order; several become a
// row-major block (each row's nrhs values together), rows taken in the
// order of b and x so each of their columns streams through memory and each
// row's values move to or from its one place in the block. Every entry of
// the destination is written. b and x hold n * nrhs values.
template <Scalar T>
std::span<T> gather_scaled(std::span<const T> b, std::size_t n, std::size_t nrhs, std::span<const std::size_t> perm,
                           std::span<const double> scale, SolveWork<T>& work) {
  Vec<T>& w = work.gathered;
  if (nrhs == 1) {
    w.assign(n, zero<T>());
    for (std::size_t q = 0; q < n; ++q) {
      const std::size_t i = perm[q];
      w[q] = scale_by(b[i], scale[i]);
    }
    return std::span<T>(w.data(), n);
  }
  Vec<std::size_t>& at = work.positions;
  w.resize(n * nrhs);
  at.resize(n);
  for (std::size_t q = 0; q < n; ++q) at[perm[q]] = q;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = scale[i];
    T* row = w.data() + at[i] * nrhs;
    for (std::size_t k = 0; k < nrhs; ++k) row[k] = scale_by(b[i + k * n], s);
  }
  return std::span<T>(w.data(), n * nrhs);
}
template <Scalar T>
void scatter_scaled(std::span<T> x, std::size_t n, std::size_t nrhs, std::span<const std::size_t> perm,
                    std::span<const double> scale, SolveWork<T>& work) {
  const Vec<T>& w = work.gathered;
  if (nrhs == 1) {
    for (std::size_t q = 0; q < n; ++q) {
      const std::size_t j = perm[q];
      x[j] = scale_by(w[q], scale[j]);
    }
    return;
  }
  Vec<std::size_t>& at = work.positions;
  at.resize(n);
  for (std::size_t q = 0; q < n; ++q) at[perm[q]] = q;
  for (std::size_t j = 0; j < n; ++j) {
    const double s = scale[j];
    const T* row = w.data() + at[j] * nrhs;
    for (std::size_t k = 0; k < nrhs; ++k) x[j + k * n] = scale_by(row[k], s);
  }
}

// solve_raw_into(b, nrhs, transpose, x, work) solves A X = B (A^T X = B when
// transpose is set, never conjugated) for nrhs >= 1 contiguous columns; b
// and x hold exactly n * nrhs entries (the drivers make sure), x is written
// whole. It neither checks lengths, nor times, nor counts. The handle also
// gives its dimension, its solve counter and its log name.
template <class H>
concept SolveCore = requires { typename H::value_type; } &&
                    requires(const H& h, std::span<const typename H::value_type> b, std::span<typename H::value_type> x,
                             SolveWork<typename H::value_type>& work, std::size_t nrhs, bool transpose) {
                      { h.solve_raw_into(b, nrhs, transpose, x, work) } -> std::same_as<Result<void>>;
                      { h.solve_raw(b, nrhs, transpose) } -> std::same_as<Result<Vec<typename H::value_type>>>;
                      { h.dim() } -> std::convertible_to<std::size_t>;
                      { h.solve_counter() } -> std::same_as<SolveCounter&>;
                      { H::log_name } -> std::convertible_to<std::string_view>;
                    };

// The allocating solve every handle shares: a zeroed solution as long as b,
// a fresh workspace, no length check, no accounting.
template <class H, Scalar T>
Result<Vec<T>> solve_raw(const H& handle, std::span<const T> b, std::size_t nrhs, bool transpose) {
  Vec<T> x(b.size(), zero<T>());
  SolveWork<T> work;
  if (auto r = handle.solve_raw_into(b, nrhs, transpose, std::span<T>(x), work); !r) return fail(r.error());
  return x;
}

using Clock = std::chrono::steady_clock;

// Success when nrhs >= 1 and len == n * nrhs. A product that does not fit a
// machine word never matches; expected is then reported saturated.
Result<void> check(std::size_t n, std::size_t len, std::size_t nrhs);

namespace detail {
void record(std::string_view name, std::size_t n, SolveCounter& counter, std::size_t nrhs, Clock::time_point start,
            std::size_t refine_steps);
}  // namespace detail

// How many solves the calling thread has recorded (in any handle's totals):
// a caller that makes one call of several solves (a column solved again, a
// backend tried after another) reads it before and after, and folds the
// difference (SolveCounter::fold_call).
std::uint64_t recorded_on_this_thread();

// Adds one call of nrhs right-hand sides, its milliseconds since start and
// refine_steps to the handle's totals; at debug level logs
// "{name} solve: n={} rhs={} refine_steps={} {ms:.3f} ms".
template <SolveCore H>
void record(const H& handle, std::size_t nrhs, Clock::time_point start, std::size_t refine_steps) {
  detail::record(H::log_name, handle.dim(), handle.solve_counter(), nrhs, start, refine_steps);
}

// The timed, counted solve: a new vector of n * nrhs entries. A failure
// (lengths or the handle's own) is neither counted nor logged.
template <SolveCore H>
Result<Vec<typename H::value_type>> solve(const H& handle, std::span<const typename H::value_type> rhs,
                                          std::size_t nrhs, bool transpose) {
  using T = typename H::value_type;
  if (auto c = check(handle.dim(), rhs.size(), nrhs); !c) return fail(std::move(c.error()));
  Vec<T> x(rhs.size(), zero<T>());
  SolveWork<T> work;
  const auto start = Clock::now();
  if (auto r = handle.solve_raw_into(rhs, nrhs, transpose, std::span<T>(x), work); !r)
    return fail(std::move(r.error()));
  record(handle, nrhs, start, 0);
  return x;
}

// The same timed, counted solve (no transpose) into the caller's x, as long
// as rhs, with the caller's workspace: a caller making many solves keeps it
// warm instead of building one per call. x is untouched on a failure.
template <SolveCore H>
Result<void> solve_into(const H& handle, std::span<const typename H::value_type> rhs, std::size_t nrhs,
                        std::span<typename H::value_type> x, SolveWork<typename H::value_type>& work) {
  if (auto c = check(handle.dim(), rhs.size(), nrhs); !c) return fail(std::move(c.error()));
  if (x.size() != rhs.size()) internal_failure("direct solve_into: x and rhs differ in length");
  const auto start = Clock::now();
  if (auto r = handle.solve_raw_into(rhs, nrhs, false, x, work); !r) return fail(std::move(r.error()));
  record(handle, nrhs, start, 0);
  return {};
}

// Bytes a solve workspace holds.
template <Scalar T>
std::size_t work_bytes(const SolveWork<T>& w) {
  auto scratch = [](const supernodal::Scratch<T>& s) {
    return s.products.capacity() + s.gathered.capacity() + s.rhs_rows.capacity() + s.updates.capacity() +
           s.accum.capacity();
  };
  std::size_t values =
      w.gathered.capacity() + w.per_rhs.capacity() + w.plan.update_buffer.capacity() + scratch(w.plan.apex_scratch);
  for (const auto& s : w.plan.subtree_scratch) values += scratch(s);
  for (const auto& s : w.plan.node_scratch) values += scratch(s);
  return values * sizeof(T);
}

// What the refusal of a checked solve says of its factor. A supernodal LU
// factor searches its pivots within each supernode's diagonal block only,
// and static pivoting lifts (`lifted`) the pivots too small there: where
// refinement cannot mend that, the text names the lifted pivots and points
// to threshold partial pivoting over whole columns (klu_factor, auto_factor)
// rather than calling the matrix singular. A factor made by replaying the
// pivot order of earlier values (`replayed`) may not suit the new ones: the
// text says so and points to a fresh factorization. A KLU factor whose pivots
// fell below the range its products keep (`out_of_range`, the smallest pivot
// relative to the largest entry) lost them to the scaling of the matrix: the
// text points to the routes whose matching scales the columns too. A factor
// whose entries a drop tolerance removed (`dropped`) is one of a nearby
// matrix: the text counts them and points to a smaller tolerance.
struct Refusal {
  std::size_t lifted = 0;
  bool replayed = false;
  double out_of_range = 0.0;
  std::size_t dropped = 0;  // entries a drop tolerance removed: the factor is one of a nearby matrix
};

// What a checked call tried before it refused: its column solves of plain
// corrections and of GMRES, and the budget they shared; `held`: it left
// GMRES out (see CallBudget); `spent`: the column refused spent all it had
// (its own share of the budget, see check_budget).
struct Tried {
  std::size_t refinement = 0;
  std::size_t gmres = 0;
  std::size_t budget = 0;
  bool held = false;
  bool spent = false;
};

namespace detail {
// "solve: the sparse backward error reached is {} after {} refinement steps
// and {} GMRES steps within a budget of {} solves, above the bound {}
// (...)", the parenthesis about the factor as `refusal` tells.
TovikError inaccurate(double backward_error, const Tried& tried, double bound, const Refusal& refusal = {});
// "solve: the solution overflows {dtype} ...", suggesting `wider` when there
// is one; `shift` > 0: not finite even for the right-hand side scaled down
// by 2^shift. `capped`: the right-hand side could be scaled down no further
// (by no power of two when `shift` is 0) without leaving the normal range.
TovikError overflow(std::string_view dtype, std::string_view wider, int shift, bool capped = false);
// "solve: the solution underflows {dtype}: ...", with the backward error
// reached as `inaccurate` gives it, suggesting `wider` when there is one.
TovikError underflow(std::string_view dtype, std::string_view wider, double backward_error, std::size_t steps,
                     double bound);
}  // namespace detail

// Whether e refuses a solution beyond the range of its type (the overflow
// above without a shift, or the underflow): no factorization in that type
// can return it.
bool beyond_range(const TovikError& e);

namespace detail {
template <Scalar T>
std::string_view wider_name() {
  if constexpr (std::is_same_v<T, float>)
    return ScalarTraits<double>::name;
  else if constexpr (std::is_same_v<T, cplx<float>>)
    return ScalarTraits<cplx<double>>::name;
  else
    return {};
}
}  // namespace detail

// The finiteness and normal-range scans (scalar.hpp), as this namespace's
// callers name them.
using tovik::parts_finite;
using tovik::parts_normal;

// Whether column x (solved from column b) lies where a sound factor's
// solution may still miss its bound: x or b holds a part outside the normal
// range of the factor's real type Range (b's subnormal entries carry few
// digits, as x's do; a single-precision factor of double data solves b and
// x in its own type), or x is zero where b is not (a solution that
// underflowed whole). In the common case one scan of x and of b, and an
// early exit on x's first nonzero entry.
template <Scalar T, class Range = RealOf<T>>
bool outside_normal_range(std::span<const T> b, std::span<const T> x) {
  if (!parts_normal<T, Range>(x) || !parts_normal<T, Range>(b)) return true;
  const auto zero = [](const T& v) { return is_zero(v); };
  return std::all_of(x.begin(), x.end(), zero) && !std::all_of(b.begin(), b.end(), zero);
}
// The same for any of k columns of n entries.
template <Scalar T, class Range = RealOf<T>>
bool outside_normal_range(std::span<const T> b, std::span<const T> x, std::size_t n, std::size_t k) {
  for (std::size_t j = 0; j < k; ++j)
    if (outside_normal_range<T, Range>(b.subspan(j * n, n), x.subspan(j * n, n))) return true;
  return false;
}

// The refusal of a solution beyond the range of T (see detail::overflow).
template <Scalar T>
TovikError overflow_error(int shift = 0, bool capped = false) {
  return detail::overflow(ScalarTraits<T>::name, detail::wider_name<T>(), shift, capped);
}

namespace detail {
// How far v can be scaled down by a power of two with every nonzero part
// staying a normal number of its type: the largest s for which v 2^-s is
// exact and scales back to v bit for bit (0 when a part is already at the
// bottom of the normal range or below it).
template <Scalar T>
int exact_scaling_room(std::span<const T> v) {
  using R = RealOf<T>;
  constexpr int bottom = std::numeric_limits<R>::min_exponent - 1;  // the exponent of the least normal number
  int room = std::numeric_limits<int>::max();
  auto part = [&](R p) {
    if (p != R(0) && std::isfinite(p)) room = std::min(room, std::ilogb(p) - bottom);
  };
  for (const T& e : v) {
    if constexpr (is_complex_v<T>) {
      part(e.re);
      part(e.im);
    } else {
      part(e);
    }
  }
  return std::max(room, 0);
}

// The columns of x (solved from b) that are not finite though their right-hand
// side is, solved again with the right-hand side scaled down by 2^s, the
// least s of three rounds (2^(q/4), 2^q and 2^(3q), q a quarter of the
// exponent range) that gives a finite solution: the least scaling loses the
// fewest digits to underflow (a matrix of large entries can leave the
// solution of a right-hand side brought near 1 in the subnormal range). No
// round scales a column further than its entries stay normal
// (exact_scaling_room): the scaled system is then the caller's exactly, its
// measures the same, where a right-hand side scaled into the subnormal range
// or to zeros would have a solution (zeros) that says nothing of the
// caller's. A solve whose result is measured against another right-hand
// side (a correction of refinement, against the residual it reduces) takes
// the three rounds whole (`exact` false). The scaled solutions are left in
// x, and s of each column in shifts (0: as solved). A right-hand side of
// zeros has the solution zero. Fails when a column is still not finite with
// the last scaling, or with the most its entries allow.
template <Scalar T, class Solve>
[[gnu::cold, gnu::noinline]] Result<void> scale_columns(std::span<const T> b, std::span<T> x, std::size_t nrhs,
                                                        Solve& solve, Vec<int>& shifts, bool exact = true) {
  const std::size_t n = x.size() / nrhs;
  constexpr int quarter = std::numeric_limits<RealOf<T>>::max_exponent / 4;
  constexpr int down[] = {quarter / 4, quarter, 3 * quarter};
  shifts.assign(nrhs, 0);
  Vec<int> room(nrhs, -1);  // made for a column on its first retry
  Vec<std::size_t> bad;
  for (int round = 0;; ++round) {
    bad.clear();
    for (std::size_t j = 0; j < nrhs; ++j) {
      const std::span<T> xj = x.subspan(j * n, n);
      const std::span<const T> bj = b.subspan(j * n, n);
      // A right-hand side that is not finite has no finite solution to find.
      if (parts_finite(std::span<const T>(xj)) || !parts_finite(bj)) continue;
      if (std::all_of(bj.begin(), bj.end(), [](const T& v) { return v == zero<T>(); })) {
        std::fill(xj.begin(), xj.end(), zero<T>());
        shifts[j] = 0;
        continue;
      }
      if (room[j] < 0) room[j] = exact ? exact_scaling_room(bj) : std::numeric_limits<int>::max();
      const bool capped = room[j] < 3 * quarter;
      // No scaling left to try: the last one was the most its entries allow.
      if (round == 3 || std::min(down[round], room[j]) <= shifts[j]) return fail(overflow_error<T>(shifts[j], capped));
      bad.push_back(j);
    }
    if (bad.empty()) return {};
    Vec<T> packed(bad.size() * n);
    for (std::size_t k = 0; k < bad.size(); ++k) {
      const int s = std::min(down[round], room[bad[k]]);
      for (std::size_t i = 0; i < n; ++i) packed[k * n + i] = times_pow2(b[bad[k] * n + i], -s);
    }
    Result<Vec<T>> solved = solve(std::span<const T>(packed), bad.size());
    if (!solved) return fail(std::move(solved.error()));
    if (solved->size() != packed.size()) internal_failure("direct mend: a solution of another length");
    for (std::size_t k = 0; k < bad.size(); ++k) {
      std::copy_n(solved->begin() + static_cast<std::ptrdiff_t>(k * n), n,
                  x.begin() + static_cast<std::ptrdiff_t>(bad[k] * n));
      shifts[bad[k]] = std::min(down[round], room[bad[k]]);
    }
  }
}

// The column of x that scale_back would find furthest beyond the range of
// T (its largest part's exponent plus its shift the largest), if any.
template <Scalar T>
std::optional<std::size_t> furthest_beyond(std::span<const T> x, std::size_t nrhs, std::span<const int> shifts) {
  using R = RealOf<T>;
  const std::size_t n = x.size() / nrhs;
  std::optional<std::size_t> worst;
  int most = std::numeric_limits<int>::min();
  for (std::size_t j = 0; j < nrhs; ++j) {
    if (shifts[j] == 0) continue;
    R top = 0;
    for (const T& v : x.subspan(j * n, n)) {
      if constexpr (is_complex_v<T>)
        top = std::max({top, std::fabs(v.re), std::fabs(v.im)});
      else
        top = std::max(top, std::fabs(v));
    }
    if (!(top > 0) || std::isfinite(times_pow2(top, shifts[j]))) continue;
    const int e = std::ilogb(top) + shifts[j];
    if (e > most) {
      most = e;
      worst = j;
    }
  }
  return worst;
}

// The columns of x that scale_columns left scaled by 2^-shift, scaled back;
// fails when one is then beyond the range of T.
template <Scalar T>
Result<void> scale_back(std::span<T> x, std::size_t nrhs, std::span<const int> shifts) {
  const std::size_t n = x.size() / nrhs;
  for (std::size_t j = 0; j < nrhs; ++j) {
    if (shifts[j] == 0) continue;
    for (T& v : x.subspan(j * n, n)) {
      v = times_pow2(v, shifts[j]);
      if (!is_finite(v)) return fail(overflow_error<T>());
    }
  }
  return {};
}
}  // namespace detail

// A solution of nrhs columns (x, solved from b) whose column has a
// non-finite entry though its right-hand side is finite overflowed on the
// way: in a factor's scaling or growth, or for good. Each such column is
// solved again by solve(columns, k) — k columns in a row, as b holds them —
// on its right-hand side scaled down by a power of two (scale_columns), and
// its solution scaled back up; columns already finite keep their values, and
// a finite x costs one scan. Fails when a solution is beyond the range of T,
// or still not finite with the right-hand side scaled down as far as its
// entries stay normal (`exact`; else to the bottom of the range).
template <Scalar T, class Solve>
Result<void> mend_nonfinite(std::type_identity_t<std::span<const T>> b, std::type_identity_t<std::span<T>> x,
                            std::size_t nrhs, Solve&& solve, bool exact = true) {
  if (nrhs == 0 || x.empty() || parts_finite(std::span<const T>(x))) [[likely]]
    return {};
  if (b.size() != x.size()) internal_failure("direct mend: b and x differ in length");
  Vec<int> shifts;
  if (auto m = detail::scale_columns<T>(b, x, nrhs, solve, shifts, exact); !m) return m;
  return detail::scale_back<T>(x, nrhs, shifts);
}

// Working memory of a block solve that always fits one pass; a larger block
// takes a copy of a few columns at a time and keeps the copy and the
// handle's workspace within this or an eighth of the block, whichever is more.
inline constexpr std::size_t BLOCK_PASS_BYTES = std::size_t(16) << 20;

// What a block solve does with each pass once solved: nothing.
struct NoInspection {
  template <class T>
  Result<void> operator()(std::span<const T>, std::span<T>, std::size_t) const {
    return {};
  }
};

// The timed, counted solve of A X = B (one call of nrhs right-hand sides)
// into x, which may be b itself (B overwritten with X). A block of more
// than BLOCK_PASS_BYTES is solved in passes over a few columns: after a
// first pass of at most 4 columns, the workspace it took sets the width of
// the others; in place, each pass solves from a copy of its columns of B. A
// column that overflowed is solved again scaled, from the pass's columns of
// B (mend_nonfinite); then, when a solution holds an entry that is not a
// normal number, inspect(b, x, c) sees the pass's c columns of B and their
// solution (which it may mend) while they live. On a failure x holds the
// columns solved so far.
template <SolveCore H, class Inspect = NoInspection>
Result<void> solve_block_into(const H& handle, std::span<const typename H::value_type> b,
                              std::span<typename H::value_type> x, std::size_t nrhs, Inspect&& inspect = {}) {
  using T = typename H::value_type;
  const std::size_t n = handle.dim();
  if (auto c = check(n, b.size(), nrhs); !c) return fail(std::move(c.error()));
  if (x.size() != b.size()) internal_failure("direct solve_block_into: x and b differ in length");
  const bool in_place = x.data() == b.data();
  if (!in_place && x.data() < b.data() + b.size() && b.data() < x.data() + x.size())
    internal_failure("direct solve_block_into: x overlaps b");
  const std::size_t total = b.size() * sizeof(T);
  const std::size_t budget = std::max(BLOCK_PASS_BYTES, total / 8);
  std::size_t step = total <= BLOCK_PASS_BYTES ? nrhs : std::min<std::size_t>(nrhs, 4);
  SolveWork<T> work;
  Vec<T> copy;
  const auto start = Clock::now();
  for (std::size_t done = 0; done < nrhs;) {
    const std::size_t c = std::min(step, nrhs - done);
    const std::span<T> part = x.subspan(done * n, c * n);
    std::span<const T> columns = b.subspan(done * n, c * n);
    if (in_place) {
      copy.assign(columns.begin(), columns.end());
      columns = copy;
    }
    if (auto r = handle.solve_raw_into(columns, c, false, part, work); !r) return fail(std::move(r.error()));
    // One scan of the pass and of its right-hand sides in the common case:
    // every entry normal (or zero), no column of x zero beside a nonzero b.
    // Without an inspection, the one scan of the pass that mending makes.
    constexpr bool inspecting = !std::is_same_v<std::remove_cvref_t<Inspect>, NoInspection>;
    if (!inspecting || outside_normal_range(columns, std::span<const T>(part), n, c)) {
      auto again = [&](std::span<const T> cols, std::size_t k) { return handle.solve_raw(cols, k, false); };
      if (auto m = mend_nonfinite<T>(columns, part, c, again); !m) return fail(std::move(m.error()));
      if constexpr (inspecting)
        if (auto m = inspect(columns, part, c); !m) return fail(std::move(m.error()));
    }
    if (done == 0 && c < nrhs) {
      const std::size_t per_column = std::max<std::size_t>(1, (work_bytes(work) + sizeof(T) * copy.capacity()) / c);
      step = std::max<std::size_t>(1, budget / per_column);
    }
    done += c;
  }
  record(handle, nrhs, start, 0);
  return {};
}

// Refines x (the handle's solution of b) in place against op, the
// corrections being uncounted raw solves with the handle.
template <SolveCore H>
Result<refine::RefineReport> refine_into(const H& handle, const refine::RefineOperator<typename H::value_type>& op,
                                         std::span<const typename H::value_type> b, std::span<typename H::value_type> x,
                                         const refine::RefineSettings& settings) {
  using T = typename H::value_type;
  if (auto c = check(handle.dim(), b.size(), 1); !c) return fail(std::move(c.error()));
  if (auto c = check(handle.dim(), x.size(), 1); !c) return fail(std::move(c.error()));
  auto correction = [&](std::span<const T> r) { return handle.solve_raw(r, 1, false); };
  return refine::refine_in_place(op, b, x, settings, correction);
}

// One right-hand side solved and refined against op: one counted call of
// one right-hand side with the report's steps, timed over the whole.
template <SolveCore H>
Result<std::pair<Vec<typename H::value_type>, refine::RefineReport>> solve_refined(
    const H& handle, const refine::RefineOperator<typename H::value_type>& op,
    std::span<const typename H::value_type> b, const refine::RefineSettings& settings) {
  using T = typename H::value_type;
  const std::size_t n = handle.dim();
  if (auto c = check(n, b.size(), 1); !c) return fail(std::move(c.error()));
  const auto start = Clock::now();
  Result<Vec<T>> x = handle.solve_raw(b, 1, false);
  if (!x) return fail(std::move(x.error()));
  if (const std::size_t d = op.dim(); d != n) return fail(TovikError::dimension_mismatch(n, d));
  Result<refine::RefineReport> report = refine_into(handle, op, b, std::span<T>(*x), settings);
  if (!report) return fail(std::move(report.error()));
  record(handle, 1, start, report->steps);
  return std::pair<Vec<T>, refine::RefineReport>(std::move(*x), *report);
}

// The figures of the solves of a checked factor (static pivoting perturbed a
// pivot or let multipliers grow) with values of type T: refinement stops once
// the sparse backward error (refine.hpp) is at most `target`. Corrections go
// on while each at least halves the backward error (`stall`), at most
// `max_steps` of them; GMRES on the correction equation, preconditioned by
// the same solves, then takes over in cycles of `gmres_restart` steps, or
// of up to `gmres_longest` where their basis fits, while each halves it
// (at most `gmres_cycles` that do not; GmresRefineSettings). A best
// backward error still above `bound` fails the solve. One budget bounds all
// of a call's corrections (check_budget).
struct CheckFigures {
  double target;
  double bound;
  std::size_t max_steps;
  double stall = 0.5;
  std::size_t gmres_restart = 30;
  std::size_t gmres_cycles = 4;
  std::size_t gmres_longest = 120;
  // The call's budget beyond its columns' own share: this many
  // factorizations' worth of solves (see check_budget).
  std::size_t factorizations = 4;
};
template <Scalar T>
constexpr CheckFigures check_figures() {
  if constexpr (std::is_same_v<RealOf<T>, double>)
    return {0x1p-42, 0x1p-40, 10};
  else
    return {0x1p-19, 0x1p-17, 10};
}
// The same for a factor of values of type T, `single` when it is a
// single-precision factor of double data: it refines toward T's target
// while that gains, and keeps its own (single-precision) bound.
template <Scalar T>
constexpr CheckFigures check_figures(bool single) {
  CheckFigures f = check_figures<T>();
  if (single) f.bound = check_figures<float>().bound;
  return f;
}

// The budget of one call that may try several factors in turn (the
// automatic path's fall-backs): the first checked solve sets it, at
// kChainBudgets times its own, and every solve of the call, on whichever
// factor, spends at most its own budget out of what is left, so that
// falling back does not renew it. A factor that needs most of its own budget
// (a sound one whose pivots were lifted) still gets it after an earlier
// factor spent its own in vain. `run` is what the factor in use spent; the
// caller clears it when it moves on to another factor.
inline constexpr std::size_t kChainBudgets = 2;
struct CallBudget {
  std::size_t budget = 0;
  std::size_t used = 0;
  bool set = false;
  Tried run;
  // A factor leaves out GMRES where it lifted more than kHoldLifted times
  // as many pivots (dropped entries counted alike) as its budget has steps
  // left: GMRES over a factor needs at most about one step per lifted pivot
  // and often far fewer, but restarted cycles over thousands of them stall
  // short of the bound. The others are tried first, and run.held records
  // it. The caller sets `whole` when it runs such a factor again, after the
  // others failed: GMRES then goes on, on the factor's own budget whole.
  bool whole = false;
};
inline constexpr std::size_t kHoldLifted = 4;

// How one checked call runs beyond its figures: the caller's cancel (its
// interrupt flags and, on the main thread, the pending signals), polled
// before each correction solve and within GMRES; the factor's own cost in
// solves (its factorization's flops over those of one solve), which the
// call's budget grows with (0: unknown); and whether the factor is a
// single-precision one of double data, whose solves are accepted within
// its own bound (check_figures(single)).
struct CheckCall {
  numeric::krylov::Cancel cancel;
  std::size_t factor_solves = 0;
  CallBudget* shared = nullptr;  // the call's budget when it spans several factors
  std::size_t lifted = 0;        // the pivots the factor lifted and the entries a drop tolerance removed
  bool single = false;
};

// The budget of one checked column, in column solves: its corrections and a
// cycle of GMRES of the longest length, and beside them a share for more
// cycles, as much as a few factorizations of the matrix cost (at least two
// of the longest cycles). A call of `live` columns has `live` times as much,
// and each of its columns spends at most its own and what the columns
// before it left of theirs: the call costs no more than its columns solved
// one by one, and a column that needs its whole budget (GMRES over a factor
// with many lifted pivots) has it whatever columns come before it. A
// refusal costs less: the call stops at the first column that misses.
inline std::size_t check_budget(const CheckFigures& f, std::size_t live, std::size_t min_steps,
                                std::size_t factor_solves) {
  const std::uint64_t per_column = std::max(f.max_steps, min_steps) + f.gmres_longest;
  const std::uint64_t shared =
      std::max<std::uint64_t>(2 * f.gmres_longest, memory::saturating_mul(f.factorizations, factor_solves));
  const std::uint64_t all = memory::saturating_mul(live, memory::saturating_add(per_column, shared));
  return static_cast<std::size_t>(std::min<std::uint64_t>(all, std::numeric_limits<std::size_t>::max()));
}

namespace detail {
// The correction of a checked call as a block solve, correction(r, k) for k
// columns: the caller's own when it takes a column count, else its
// one-column solve applied column by column.
template <Scalar T, class Correction>
auto block_correction(Correction& correction) {
  if constexpr (std::is_invocable_v<Correction&, std::span<const T>, std::size_t>) {
    return [&correction](std::span<const T> r, std::size_t k) -> Result<Vec<T>> { return correction(r, k); };
  } else {
    return [&correction](std::span<const T> r, std::size_t k) -> Result<Vec<T>> {
      if (k == 1) return correction(r);
      const std::size_t n = r.size() / k;
      Vec<T> out(r.size());
      for (std::size_t j = 0; j < k; ++j) {
        Result<Vec<T>> d = correction(r.subspan(j * n, n));
        if (!d) return fail(std::move(d.error()));
        if (d->size() != n) internal_failure("direct check: a correction of another length than the residual");
        std::copy(d->begin(), d->end(), out.begin() + static_cast<std::ptrdiff_t>(j * n));
      }
      return out;
    };
  }
}
}  // namespace detail

// The refinement of a checked solve: the nrhs columns of x (solved from b)
// refined against op (the matrix, or its transpose for transposed solves)
// until each one's sparse backward error meets the target, and no further.
// The columns are corrected together, one solve of all those still short of
// their target a step (correction(r, k), a solve of the same kind, not
// counted as a call; a correction of one column, correction(r), is applied
// column by column), with at least `min_steps` corrections allowed before a
// column whose corrections stall moves on to GMRES (the correction of one
// column its preconditioner). All of it spends one budget (check_budget,
// grown by call.factor_solves; with call.shared, what the call's earlier
// factors left of theirs, and it is charged there), each column at most its
// own share of it, what it would have alone, and what the columns before it
// left of theirs: a column that finds either spent stops where it is. The
// steps count every column solved. The columns go to GMRES in order, and
// the first one that ends above the bound ends the call: it is refused
// whatever the others reach. The counter, if any, records the
// steps and the largest backward error. Each column is judged on its own:
// the call fails when a column with a finite right-hand side stays above
// the bound, saying what was tried, or is not finite (its solution is
// beyond the range of T: known from the solution given, without a
// correction). A column whose right-hand side holds a NaN or an infinity is
// left as solved (its NaNs and infinities propagate, as the solves make
// them) and claims nothing. A solution that meets the target at once is
// left exactly as solved. `given`: the row scales of op when the caller has
// them; `refusal`: what a refusal says of the factor; call.cancel ends the
// call with Interrupted (each column holding its best iterate).
template <Scalar T, class Correction>
Result<refine::RefineReport> refine_checked(const refine::RefineOperator<T>& op, std::span<const T> b, std::span<T> x,
                                            std::size_t nrhs, std::size_t min_steps, SolveCounter* counter,
                                            Correction&& correction, const refine::RowScales* given = nullptr,
                                            const Refusal& refusal = {}, const CheckCall& call = {}) {
  const std::size_t n = op.dim();
  if (auto c = check(n, x.size(), nrhs); !c) return fail(std::move(c.error()));
  if (b.size() != x.size()) return fail(TovikError::dimension_mismatch(x.size(), b.size()));
  const CheckFigures f = check_figures<T>(call.single);
  auto block = detail::block_correction<T>(correction);
  auto one = [&](std::span<const T> r) { return block(r, 1); };
  refine::RowScales own;
  if (given == nullptr) {
    own = refine::row_scales(op);
    given = &own;
  }
  refine::RefineSettings rs{std::max(f.max_steps, min_steps), f.target, false, f.stall};
  rs.sparse = true;
  rs.scales = given;
  refine::GmresRefineSettings gs{f.gmres_restart, f.gmres_cycles, f.target, f.stall};
  gs.scales = given;
  gs.longest = f.gmres_longest;
  gs.cancel = call.cancel;
  gs.nearby = call.lifted > 0;
  refine::RefineReport total;
  total.backward_error = 0.0;

  // The columns with a finite right-hand side; one whose solution is not
  // finite is beyond the range of T, and no correction changes that.
  Vec<std::size_t> live;
  for (std::size_t j = 0; j < nrhs; ++j) {
    if (!parts_finite(b.subspan(j * n, n))) continue;
    if (!parts_finite(std::span<const T>(x.subspan(j * n, n)))) {
      if (counter != nullptr) counter->record_check(0, std::numeric_limits<double>::infinity());
      return fail(overflow_error<T>());
    }
    live.push_back(j);
  }
  refine::Spend spend;
  spend.cancel = call.cancel;
  spend.budget = check_budget(f, live.size(), min_steps, call.factor_solves);
  // What one column may spend of it: what it would have alone, and what the
  // columns before it left of theirs (`carried`), never what is kept for
  // the columns after it.
  const std::size_t column_budget = check_budget(f, 1, min_steps, call.factor_solves);
  std::size_t carried = 0;
  // What a column that spent `used` solves has left of its own, and of the call's.
  const auto unspent = [&](std::size_t used) {
    const std::size_t own = memory::saturating_add(column_budget, carried);
    return own > used ? own - used : 0;
  };
  const auto left_of = [&](std::size_t used) { return std::min(spend.left(), unspent(used)); };
  std::size_t call_budget = spend.budget;
  if (CallBudget* shared = call.shared) {
    if (!shared->set) {
      shared->budget = kChainBudgets * spend.budget;
      shared->set = true;
    }
    // A later factor spends at most its own budget out of what the earlier
    // ones left, and always has its columns' plain corrections; one whose
    // GMRES was held back, run again, its own budget whole.
    if (!shared->whole) {
      const std::size_t left = shared->budget > shared->used ? shared->budget - shared->used : 0;
      spend.budget = std::max(std::min(left, spend.budget), live.size() * std::max(f.max_steps, min_steps));
    }
    call_budget = shared->budget;
  }
  const bool may_hold = call.shared != nullptr && !call.shared->whole;
  // What this solve spent is charged to the call on every way out.
  struct Charge {
    const refine::Spend& spend;
    CallBudget* shared;
    ~Charge() {
      if (shared == nullptr) return;
      shared->used += spend.used();
      shared->run.refinement += spend.refinement;
      shared->run.gmres += spend.gmres;
      shared->run.budget = shared->budget;
    }
  } charge{spend, call.shared};
  auto refined = refine::refine_block<T>(op, b, x, std::span<const std::size_t>(live), rs, block, spend);
  if (!refined) return fail(std::move(refined.error()));
  // GMRES takes over a column that plain corrections left short of the
  // target, within what the column has left (`used`: what it spent); a
  // non-finite best iterate has nothing it could start from.
  auto continue_by_gmres = [&](std::span<const T> rhs, std::span<T> sol, refine::RefineReport& rep,
                               std::size_t& used) -> Result<void> {
    const std::size_t left = left_of(used);
    if (rep.reached || !std::isfinite(rep.backward_error) || left == 0) return {};
    if (may_hold && !(rep.backward_error <= f.bound) && call.lifted > kHoldLifted * left) {
      call.shared->run.held = true;
      return {};
    }
    gs.most_steps = left;
    auto more = refine::gmres_refine(op, rhs, sol, gs, one);
    if (!more) return fail(std::move(more.error()));
    spend.gmres += more->steps;
    used += more->steps;
    rep.steps += more->steps;
    rep.backward_error = std::min(rep.backward_error, more->backward_error);
    rep.reached = rep.backward_error <= f.target;
    return {};
  };
  Vec<std::size_t> missed;  // the columns above the bound
  bool missed_spent = false;  // the column above the bound had nothing left
  bool overflowed = false;
  for (std::size_t s = 0; s < live.size(); ++s) {
    const std::size_t j = live[s];
    const std::span<const T> bj = b.subspan(j * n, n);
    const std::span<T> xj = x.subspan(j * n, n);
    refine::RefineReport rep = (*refined)[s];
    std::size_t used = rep.steps;  // the column's solves
    if (auto g = continue_by_gmres(bj, xj, rep, used); !g) return fail(std::move(g.error()));
    // A solution low in the range of T that misses the bound is refined
    // again scaled up by a power of two, to its largest entry near 1: the
    // solves and products of the smallest rows then keep their digits. Its
    // measure is that of the scaled system (the sparse measure does not
    // change under one scaling of b and x), and it is kept only where
    // scaling it back is exact.
    if (!(rep.backward_error <= f.bound) && parts_finite(std::span<const T>(xj)) && left_of(used) > 0) {
      const double top = refine::max_modulus<T>(std::span<const T>(xj));
      constexpr int low = std::numeric_limits<RealOf<T>>::min_exponent / 2;
      if (top > 0.0 && top < std::ldexp(1.0, low)) {
        const int k = -std::ilogb(top);
        Vec<T> bs(n), xs(n);
        for (std::size_t i = 0; i < n; ++i) {
          bs[i] = times_pow2(bj[i], k);
          xs[i] = times_pow2(xj[i], k);
        }
        const std::size_t only[] = {0};
        refine::Spend scaled;
        scaled.cancel = spend.cancel;
        scaled.budget = left_of(used);
        auto again = refine::refine_block<T>(op, std::span<const T>(bs), std::span<T>(xs),
                                             std::span<const std::size_t>(only), rs, block, scaled);
        spend.refinement += scaled.refinement;
        used += scaled.refinement;
        if (!again) return fail(std::move(again.error()));
        refine::RefineReport& rep2 = (*again)[0];
        if (auto g = continue_by_gmres(std::span<const T>(bs), std::span<T>(xs), rep2, used); !g)
          return fail(std::move(g.error()));
        rep.steps += rep2.steps;
        const bool exact =
            std::all_of(xs.begin(), xs.end(), [&](const T& v) { return times_pow2(times_pow2(v, -k), k) == v; });
        if (exact && rep2.backward_error < rep.backward_error) {
          for (std::size_t i = 0; i < n; ++i) xj[i] = times_pow2(xs[i], -k);
          rep.backward_error = rep2.backward_error;
        }
      }
    }
    if (!(rep.backward_error <= total.backward_error)) total.backward_error = rep.backward_error;
    if (!parts_finite(std::span<const T>(xj))) {
      overflowed = true;
      break;
    }
    // The call is refused once one column misses: the others need no more work.
    if (!(rep.backward_error <= f.bound)) {
      missed.push_back(j);
      missed_spent = left_of(used) == 0;
      break;
    }
    carried = unspent(used);
  }
  // Every solve made counts, those of columns after a refused one included.
  total.steps = spend.used();
  if (counter != nullptr) counter->record_check(total.steps, total.backward_error);
  if (overflowed) return fail(overflow_error<T>());
  if (!missed.empty()) {
    // A solution that misses the bound only through its entries below the
    // normal range of T (rounded to few digits, or to zero) cannot meet it
    // in T, however accurate the factor.
    const bool underflow = std::all_of(missed.begin(), missed.end(), [&](std::size_t j) {
      return refine::measure_beside_underflow<T>(op, b.subspan(j * n, n), std::span<const T>(x.subspan(j * n, n))) <=
             f.bound;
    });
    if (underflow)
      return fail(detail::underflow(ScalarTraits<T>::name, detail::wider_name<T>(), total.backward_error, total.steps,
                                    f.bound));
    return fail(detail::inaccurate(total.backward_error,
                                   Tried{spend.refinement, spend.gmres, call_budget, false, missed_spent}, f.bound,
                                   refusal));
  }
  total.reached = total.backward_error <= f.target;
  return total;
}

// A checked solve through a factorization face (solve, solve_many,
// solve_transpose): the solution of nrhs columns (solve_many when `many`,
// else solve or solve_transpose), a column that overflowed solved again
// scaled, then refine_checked (with op's row scales when the caller has
// them, and the call's cancel and factor cost).
template <Scalar T, class Face, class Correction>
Result<std::pair<Vec<T>, refine::RefineReport>> solve_checked(const Face& face, const refine::RefineOperator<T>& op,
                                                              std::span<const T> b, std::size_t nrhs, bool many,
                                                              bool transpose, std::size_t min_steps,
                                                              SolveCounter* counter, Correction&& correction,
                                                              const refine::RowScales* scales = nullptr,
                                                              const Refusal& refusal = {}, const CheckCall& call = {}) {
  auto solve = [&](std::span<const T> rhs, std::size_t k) -> Result<Vec<T>> {
    return many ? face.solve_many(rhs, k) : transpose ? face.solve_transpose(rhs) : face.solve(rhs);
  };
  Result<Vec<T>> x = solve(b, nrhs);
  if (!x) return fail(std::move(x.error()));
  if (auto c = check(op.dim(), x->size(), nrhs); !c) return fail(std::move(c.error()));
  if (parts_finite(std::span<const T>(*x))) [[likely]] {
    auto report =
        refine_checked<T>(op, b, std::span<T>(*x), nrhs, min_steps, counter, correction, scales, refusal, call);
    if (!report) return fail(std::move(report.error()));
    return std::pair<Vec<T>, refine::RefineReport>(std::move(*x), *report);
  }
  // A column that overflowed is refined at the scale that kept it finite,
  // then scaled back: the first solution of a checked factor may overflow
  // where the refined one fits the range.
  Vec<int> shifts;
  if (auto m = detail::scale_columns<T>(b, std::span<T>(*x), nrhs, solve, shifts); !m)
    return fail(std::move(m.error()));
  const std::size_t n = op.dim();
  Vec<T> scaled(b.begin(), b.end());
  for (std::size_t j = 0; j < nrhs; ++j)
    if (shifts[j] != 0)
      for (std::size_t i = 0; i < n; ++i) scaled[j * n + i] = times_pow2(b[j * n + i], -shifts[j]);
  // A column still beyond the range once scaled back refuses the call
  // unless its corrections bring it in: the one furthest beyond is refined
  // alone first, and when it meets the bound beyond the range the call is
  // refused at the cost of its corrections, not those of every column (the
  // steps count in the call's; one that its corrections bring in goes on
  // refined). Its budget is its own: a call's budget shared by several
  // factors is set by its first checked solve of all the columns.
  if (const std::optional<std::size_t> far = detail::furthest_beyond<T>(std::span<const T>(*x), nrhs, shifts)) {
    const std::size_t j = *far;
    const std::span<const T> bj = std::span<const T>(scaled).subspan(j * n, n);
    Vec<T> xj(x->begin() + static_cast<std::ptrdiff_t>(j * n), x->begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
    CheckCall own = call;
    own.shared = nullptr;
    auto alone = refine_checked<T>(op, bj, std::span<T>(xj), 1, min_steps, counter, correction, scales, refusal, own);
    if (!alone && alone.error().kind() != TovikError::Kind::Inaccurate) return fail(std::move(alone.error()));
    if (alone) {
      const int shift[] = {shifts[j]};
      Vec<T> back(xj);
      if (auto m = detail::scale_back<T>(std::span<T>(back), 1, shift); !m) return fail(std::move(m.error()));
      std::copy(xj.begin(), xj.end(), x->begin() + static_cast<std::ptrdiff_t>(j * n));
    }
  }
  auto report = refine_checked<T>(op, std::span<const T>(scaled), std::span<T>(*x), nrhs, min_steps, counter,
                                  correction, scales, refusal, call);
  if (!report) return fail(std::move(report.error()));
  if (auto m = detail::scale_back<T>(std::span<T>(*x), nrhs, shifts); !m) return fail(std::move(m.error()));
  return std::pair<Vec<T>, refine::RefineReport>(std::move(*x), *report);
}

// The Krylov faces of a handle, one definition for every handle: derive as
// `class Handle : public direct::Adapters<Handle<T>, T>`. Each application
// or solve is one counted direct solve.
template <class H, Scalar T>
class Adapters {
 public:
  // Preconditioner: z = A^-1 r. z must be as long as r; on an error z is
  // left untouched.
  Result<void> apply(std::span<const T> r, std::span<T> z) const {
    if (z.size() != r.size()) internal_failure("direct preconditioner apply: r and z differ in length");
    Result<Vec<T>> x = direct::solve(self(), r, 1, false);
    if (!x) return fail(std::move(x.error()));
    std::copy(x->begin(), x->end(), z.begin());
    return {};
  }
  // The first k * n entries of r as k columns of n into the first k * n
  // entries of z; entries beyond are neither read nor written.
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) const {
    std::size_t m = 0;
    if (__builtin_mul_overflow(k, n, &m) || r.size() < m || z.size() < m)
      internal_failure("direct preconditioner apply_block: block shorter than k * n");
    Result<Vec<T>> x = direct::solve(self(), r.first(m), k, false);
    if (!x) return fail(std::move(x.error()));
    std::copy(x->begin(), x->end(), z.begin());
    return {};
  }
  // The same, solved straight into z with the caller's workspace, which a
  // Krylov call keeps for its whole length (see krylov::WarmPreconditioner).
  using Workspace = SolveWork<T>;
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n, Workspace& work) const {
    std::size_t m = 0;
    if (__builtin_mul_overflow(k, n, &m) || r.size() < m || z.size() < m)
      internal_failure("direct preconditioner apply_block: block shorter than k * n");
    return direct::solve_into(self(), r.first(m), k, z.first(m), work);
  }

  // Factorization.
  Result<Vec<T>> solve(std::span<const T> b) const { return direct::solve(self(), b, 1, false); }
  Result<Vec<T>> solve_many(std::span<const T> b, std::size_t nrhs) const {
    return direct::solve(self(), b, nrhs, false);
  }
  template <class Inspect = NoInspection>
  Result<void> solve_many_in_place(std::span<T> b, std::size_t nrhs, Inspect&& inspect = {}) const {
    return direct::solve_block_into(self(), std::span<const T>(b), b, nrhs, inspect);
  }
  // The same into x, b left as it is.
  Result<void> solve_many_into(std::span<const T> b, std::span<T> x, std::size_t nrhs) const {
    return direct::solve_block_into(self(), b, x, nrhs);
  }
  Result<Vec<T>> solve_transpose(std::span<const T> b) const { return direct::solve(self(), b, 1, true); }
  Result<std::pair<Vec<T>, refine::RefineReport>> solve_refined(const refine::RefineOperator<T>& op,
                                                                std::span<const T> b,
                                                                const refine::RefineSettings& settings) const {
    return direct::solve_refined(self(), op, b, settings);
  }
  // A refined solve that a wrapper runs through solve_raw itself (narrowing
  // each solve to this handle's precision): b's length is checked, and
  // run() — returning the solution and its RefineReport — is timed and
  // counted as one call of one right-hand side with the report's steps,
  // exactly as solve_refined counts.
  template <class Run>
  auto refined_by(std::size_t b_len, Run&& run) const -> decltype(run()) {
    if (auto c = check(self().dim(), b_len, 1); !c) return fail(std::move(c.error()));
    const auto start = Clock::now();
    auto out = run();
    if (out) record(self(), 1, start, out->second.steps);
    return out;
  }

 private:
  const H& self() const { return static_cast<const H&>(*this); }
};

}  // namespace tovik::numeric::direct

namespace tovik::numeric {
using direct::SolveWork;
}  // namespace tovik::numeric
