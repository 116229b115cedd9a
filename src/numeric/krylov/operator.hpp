#pragma once
// How a Krylov method sees its problem: the matrix as a LinearOperator
// (reached through a virtual table and shareable across threads), the
// preconditioner and the factorization as compile-time interfaces, the
// identity preconditioner, and MixedPrecision, which lets a single-precision
// factorization serve double-precision vectors.
//
// Blocks of k vectors of length n are one column-major array: column c at
// positions c*n .. c*n + n - 1.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "numeric/krylov/util.hpp"
#include "numeric/refine.hpp"
#include "numeric/settings.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::numeric::krylov {

// The matrix A of A x = b. Every operation is read-only and may run on many
// threads at once. x and y hold n values; X and Y at least n*k (a shorter
// buffer is a programming error and throws before any access).
template <Scalar T>
class LinearOperator {
 public:
  virtual ~LinearOperator() = default;
  virtual std::size_t n() const = 0;
  // y = A x.
  virtual void apply(std::span<const T> x, std::span<T> y) const = 0;
  // Y = A X column by column for k columns; all of Y is overwritten (values
  // past n*k become zero). The matrix operators give every column the value
  // of its own sequential product and run the columns on the current pool.
  virtual void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const = 0;
};

// The symmetric lower-stored matrix as an operator (nothing conjugated). A
// view: the matrix must outlive it.
template <Scalar T>
class SymmetricOperator final : public LinearOperator<T> {
 public:
  explicit SymmetricOperator(const CscMatrix<T>& a) : a_(&a) {}
  std::size_t n() const override { return a_->n; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const override;

 private:
  const CscMatrix<T>* a_;
};

// The unsymmetric matrix as an operator. A view: the matrix must outlive it.
template <Scalar T>
class GeneralOperator final : public LinearOperator<T> {
 public:
  explicit GeneralOperator(const GeneralCsc<T>& a) : a_(&a) {}
  std::size_t n() const override { return a_->n; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_block(std::span<const T> x, std::span<T> y, std::size_t k) const override;

 private:
  const GeneralCsc<T>* a_;
};

template <Scalar T>
SymmetricOperator<T> as_operator(const CscMatrix<T>& a) {
  return SymmetricOperator<T>(a);
}
template <Scalar T>
GeneralOperator<T> as_operator(const GeneralCsc<T>& a) {
  return GeneralOperator<T>(a);
}

// z = M^-1 r for one vector, or for the first k*n values of a block (k
// columns of n rows; only those values of Z are written). Errors come back
// as values and leave z untouched. Dispatched at compile time: every Krylov
// method is instantiated per preconditioner type.
//
// A preconditioner also reports the thread policy of its own solves as
// `settings::Threads threads() const` (a factor handle gives the policy its
// latest factorization pinned; one without workers of its own says
// Ambient). Block GMRES sizes its dedicated projection pool from it, so a
// preconditioner without that member is refused at compile time.
template <class P, class T>
concept Preconditioner = Scalar<T> &&
    requires(const P& p, std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) {
  { p.threads() } -> std::same_as<settings::Threads>;
  { p.apply(r, z) } -> std::same_as<Result<void>>;
  { p.apply_block(r, z, k, n) } -> std::same_as<Result<void>>;
};

// The direct-solver face of a factor handle over T: solve one, several
// (column-major) or one transposed right-hand side (plain transpose, never
// conjugated) into a new vector, solve one right-hand side with iterative
// refinement against a given matrix, and report diagnostics with the solve
// totals.
template <class F, class T>
concept Factorization = Scalar<T> &&
    requires(const F& f, std::span<const T> b, std::size_t nrhs, const refine::RefineOperator<T>& op,
             const refine::RefineSettings& settings) {
  { f.solve(b) } -> std::same_as<Result<Vec<T>>>;
  { f.solve_many(b, nrhs) } -> std::same_as<Result<Vec<T>>>;
  { f.solve_transpose(b) } -> std::same_as<Result<Vec<T>>>;
  { f.solve_refined(op, b, settings) } -> std::same_as<Result<std::pair<Vec<T>, refine::RefineReport>>>;
  { f.diagnostics() } -> std::same_as<Diagnostics>;
};

// The identity: z = r. Never fails.
struct NoPreconditioner {
  // Copies need no pool of their own.
  settings::Threads threads() const { return settings::Threads::Ambient(); }
  template <Scalar T>
  Result<void> apply(std::span<const T> r, std::span<T> z) const {
    detail::require(r.size() == z.size(), "NoPreconditioner::apply: r and z differ in length");
    std::copy(r.begin(), r.end(), z.begin());
    return {};
  }
  template <Scalar T>
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) const {
    std::size_t m = 0;
    detail::require(detail::mul_fits(k, n, m) && r.size() >= m && z.size() >= m,
                    "NoPreconditioner::apply_block: block shorter than k * n");
    for (std::size_t c = 0; c < k; ++c) std::copy_n(r.begin() + c * n, n, z.begin() + c * n);
    return {};
  }
};

namespace detail {
// The scalar a factor handle is made over: U of Handle<U>, or F::value_type.
template <class F>
struct FactorScalar {
  using type = typename F::value_type;
};
template <template <class> class H, Scalar U>
struct FactorScalar<H<U>> {
  using type = U;
};

// The double-precision twin of a single-precision scalar.
template <class U>
struct Widen {};
template <>
struct Widen<float> {
  using type = double;
};
template <>
struct Widen<cplx<float>> {
  using type = cplx<double>;
};

// A column whose largest part lies within [2^-kNarrowComfort, 2^kNarrowComfort]
// is narrowed as it is; any other is first brought near 1.
inline constexpr int kNarrowComfort = 60;
// How much further a column goes down when its single-precision solution
// overflowed: the solution then has 2^kNarrowRetry more room.
inline constexpr int kNarrowRetry = 100;

// The exponent of the largest part of v; INT_MIN for zero or non-finite v.
template <Scalar T>
int largest_exponent(std::span<const T> v) {
  double m = 0.0;
  for (const T& x : v) {
    const double a = std::max(std::fabs(static_cast<double>(real(x))), std::fabs(static_cast<double>(imag(x))));
    if (!(a <= std::numeric_limits<double>::max())) return std::numeric_limits<int>::min();  // NaN or infinite
    if (a > m) m = a;
  }
  return m > 0 ? std::ilogb(m) : std::numeric_limits<int>::min();
}

template <Scalar T>
T times_pow2(T x, int e) {
  if constexpr (is_complex_v<T>) return T(std::ldexp(x.re, e), std::ldexp(x.im, e)); else return std::ldexp(x, e);
}
}  // namespace detail

// A single-precision factorization S serving double-precision vectors: every
// input column is narrowed to single precision, solved by S and widened back.
// A column beyond the comfortable single range (huge, or so small that it
// would flush to zero) is multiplied by a power of two before narrowing and
// its solution by the inverse after widening, so any right-hand side whose
// solution is representable is solved; other columns keep their bits. A
// finite input whose solution still is not finite is an error, never a
// result. Holds nothing but S; its solves are recorded in S's solve totals,
// a refined solve as one call with its correction steps.
template <class S>
requires Factorization<S, typename detail::FactorScalar<S>::type>
class MixedPrecision {
 public:
  using Low = typename detail::FactorScalar<S>::type;
  using value_type = typename detail::Widen<Low>::type;
  using T = value_type;

  explicit MixedPrecision(S low) : low_(std::move(low)) {}
  template <class... Args>
  explicit MixedPrecision(std::in_place_t, Args&&... args) : low_(std::forward<Args>(args)...) {}

  const S& low() const { return low_; }
  // The single-precision factor does the solves.
  settings::Threads threads() const { return low_.threads(); }

  // Factorization over T.
  Result<Vec<T>> solve(std::span<const T> b) const {
    return through_low(b, 1, [&](std::span<const Low> s) { return low_.solve(s); });
  }
  Result<Vec<T>> solve_many(std::span<const T> b, std::size_t nrhs) const {
    return through_low(b, nrhs, [&](std::span<const Low> s) { return low_.solve_many(s, nrhs); });
  }
  Result<Vec<T>> solve_transpose(std::span<const T> b) const {
    return through_low(b, 1, [&](std::span<const Low> s) { return low_.solve_transpose(s); });
  }
  // The widened single-precision solution refined against op (the
  // double-precision matrix); every correction is one more narrowed solve.
  // The low factor counts the whole as one call with the corrections as its
  // refinement steps, as a refined solve of its own would. An op of another
  // dimension than the solution is a DimensionMismatch (expected the
  // solution's length).
  Result<std::pair<Vec<T>, refine::RefineReport>> solve_refined(const refine::RefineOperator<T>& op,
                                                                std::span<const T> b,
                                                                const refine::RefineSettings& settings) const {
    return low_.refined_by(b.size(), [&]() -> Result<std::pair<Vec<T>, refine::RefineReport>> {
      auto raw = [&](std::span<const T> r) {
        return through_low(r, 1, [&](std::span<const Low> s) { return low_.solve_raw(s, 1, false); });
      };
      Result<Vec<T>> x = raw(b);
      if (!x) return fail(std::move(x.error()));
      if (op.dim() != x->size()) return fail(TovikError::dimension_mismatch(x->size(), op.dim()));
      Result<refine::RefineReport> report = refine::refine_in_place(op, b, std::span<T>(*x), settings, raw);
      if (!report) return fail(std::move(report.error()));
      return std::pair<Vec<T>, refine::RefineReport>(std::move(*x), *report);
    });
  }
  Diagnostics diagnostics() const { return low_.diagnostics(); }

  // Preconditioner over T. z must be as long as r; on an error z keeps its values.
  Result<void> apply(std::span<const T> r, std::span<T> z) const {
    detail::require(z.size() == r.size(), "MixedPrecision::apply: r and z differ in length");
    return narrowed_into(r, 1, z, [&](std::span<const Low> s) { return low_.solve(s); });
  }
  // Solves the first nrhs*n values of r as nrhs columns into the first nrhs*n
  // values of z; the rest of z is left as it was.
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs, std::size_t n) const {
    std::size_t m = 0;
    detail::require(detail::mul_fits(nrhs, n, m) && r.size() >= m && z.size() >= m,
                    "MixedPrecision::apply_block: block shorter than nrhs * n");
    return narrowed_into(r.first(m), nrhs, z.first(m),
                         [&](std::span<const Low> s) { return low_.solve_many(s, nrhs); });
  }

  // Narrows b (nrhs columns), runs low_solve on the single-precision copy and
  // widens its result into a new vector; an error of low_solve comes back
  // unchanged.
  template <class LowSolve>
  static Result<Vec<T>> through_low(std::span<const T> b, std::size_t nrhs, LowSolve&& low_solve) {
    Vec<T> out(b.size());
    if (auto r = narrowed_into(b, nrhs, std::span<T>(out), low_solve); !r) return fail(std::move(r.error()));
    return out;
  }

 private:
  // r as nrhs columns (one column when r is not a whole number of them: the
  // low solve then reports the mismatch), each narrowed with its own power of
  // two; z is written only on success.
  template <class LowSolve>
  static Result<void> narrowed_into(std::span<const T> r, std::size_t nrhs, std::span<T> z, LowSolve&& low_solve) {
    const std::size_t cols = nrhs != 0 && r.size() % nrhs == 0 ? nrhs : 1;
    const std::size_t n = r.size() / cols;
    auto column = [&](auto v, std::size_t c) { return v.subspan(c * n, n); };
    constexpr int kNone = std::numeric_limits<int>::min();
    Vec<int> top(cols), shift(cols, 0);
    Vec<char> finite_in(cols);  // a column with a NaN or infinity passes through as it is
    for (std::size_t c = 0; c < cols; ++c) {
      top[c] = detail::largest_exponent(column(r, c));
      finite_in[c] = top[c] != kNone || is_zero_column(column(r, c));
      if (top[c] != kNone && (top[c] < -detail::kNarrowComfort || top[c] > detail::kNarrowComfort)) shift[c] = top[c];
    }
    Vec<Low> narrow(r.size());
    for (bool retried = false;; retried = true) {
      for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t i = c * n; i < c * n + n; ++i)
          narrow[i] = demote(shift[c] == 0 ? r[i] : detail::times_pow2(r[i], -shift[c]));
      Result<Vec<Low>> solved = low_solve(std::span<const Low>(narrow));
      if (!solved) return fail(std::move(solved.error()));
      detail::require(solved->size() == z.size(), "MixedPrecision: solution length differs from the input");
      // A column with a finite input and a non-finite solution goes down
      // once more; a second failure is reported.
      bool again = false;
      for (std::size_t c = 0; c < cols; ++c) {
        if (!finite_in[c]) continue;
        bool finite = true;
        for (std::size_t i = c * n; i < c * n + n; ++i) finite = finite && is_finite(promote<T>((*solved)[i]));
        if (finite) continue;
        if (retried) return fail(beyond_range());
        shift[c] = (top[c] == kNone ? 0 : top[c]) + detail::kNarrowRetry;
        again = true;
      }
      if (again) continue;
      Vec<T> wide(z.size());
      for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t i = c * n; i < c * n + n; ++i) {
          const T v = promote<T>((*solved)[i]);
          wide[i] = shift[c] == 0 ? v : detail::times_pow2(v, shift[c]);
          if (finite_in[c] && !is_finite(wide[i])) return fail(beyond_range());
        }
      std::copy(wide.begin(), wide.end(), z.begin());
      return {};
    }
  }

  static bool is_zero_column(std::span<const T> v) {
    return std::all_of(v.begin(), v.end(), [](T x) { return is_zero(x); });
  }

  static TovikError beyond_range() {
    return TovikError::invalid_input(
        fmt::format("the solution through the {} factor is not finite for a finite right-hand side: it is beyond "
                    "the range single precision can solve; factor in {}",
                    ScalarTraits<Low>::name, ScalarTraits<T>::name));
  }

  S low_;
};

#define TOVIK_KRYLOV_OPERATOR_EXTERN(T)       \
  extern template class SymmetricOperator<T>; \
  extern template class GeneralOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_OPERATOR_EXTERN)
#undef TOVIK_KRYLOV_OPERATOR_EXTERN

}  // namespace tovik::numeric::krylov
