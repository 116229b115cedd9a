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
#include "numeric/refine/refine.hpp"
#include "numeric/settings.hpp"
#include "parallel/parallel.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::numeric::krylov {

// The residual of an iterate as the end of a run judges it, formed in
// double precision whatever T is: ||b - A x||_2, || |A| |x| ||_2, and
// `rounding`, a bound on the 2-norm of the difference between the residual
// vector as formed and the exact one (b, A and x as stored), counted row by
// row from the row's number of entries. A complex modulus in |A| |x| is
// taken as |re| + |im|, the bound the rounding of a complex product obeys.
struct WideResidual {
  double residual = 0.0;
  double abs_product = 0.0;
  double rounding = 0.0;
};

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
  // b - A x with the values of A, x and b widened to double (complex128 for
  // complex T) and every product and sum formed in double, in one pass over
  // A; `rounding` bounds its error as a residual formed in double in any
  // order does: gamma_(k_i+3) (|b_i| + (|A| |x|)_i) in row i of k_i entries.
  // The matrix operators override the three measures; the fallbacks, for
  // operators known only by their products, form A x in T, take ||A x|| for
  // || |A| |x| || and count one rounding per row (they know no rows).
  virtual WideResidual residual_wide(std::span<const T> b, std::span<const T> x) const;
  // The abs_product and rounding of residual_wide without the residual: the
  // bound of a residual b - A x the caller formed in double arithmetic.
  virtual WideResidual rounding_bound(std::span<const T> b, std::span<const T> x) const;
  // b - A x with compensated sums: every product split exactly into two
  // doubles (a fused multiply-add) and each row summed in double-double, so
  // the residual is nearly exact whatever the cancellation; `rounding`
  // bounds what is left, gamma_(2k_i+3)^2 (|b_i| + (|A| |x|)_i) in row i,
  // besides a relative 2^-52 of the residual itself. The fallback is
  // residual_wide.
  virtual WideResidual residual_compensated(std::span<const T> b, std::span<const T> x) const;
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
  WideResidual residual_wide(std::span<const T> b, std::span<const T> x) const override;
  WideResidual rounding_bound(std::span<const T> b, std::span<const T> x) const override;
  WideResidual residual_compensated(std::span<const T> b, std::span<const T> x) const override;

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
  WideResidual residual_wide(std::span<const T> b, std::span<const T> x) const override;
  WideResidual rounding_bound(std::span<const T> b, std::span<const T> x) const override;
  WideResidual residual_compensated(std::span<const T> b, std::span<const T> x) const override;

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
concept Preconditioner =
    Scalar<T> && requires(const P& p, std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) {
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
concept Factorization =
    Scalar<T> && requires(const F& f, std::span<const T> b, std::size_t nrhs, const refine::RefineOperator<T>& op,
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

// Whether P has a block application with a workspace the caller keeps
// (P::Workspace): apply_block(r, z, k, n, work), the same values and the same
// accounting as apply_block(r, z, k, n) without building anything per call.
template <class P, class T>
concept HasWarmBlock =
    requires(const P& p, std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n, typename P::Workspace& w) {
      { p.apply_block(r, z, k, n, w) } -> std::same_as<Result<void>>;
    };
struct NoWorkspace {};
template <class P>
struct WorkspaceOf {
  using type = NoWorkspace;
};
template <class P>
  requires requires { typename P::Workspace; }
struct WorkspaceOf<P> {
  using type = typename P::Workspace;
};

template <Scalar T>
T times_pow2(T x, int e) {
  if constexpr (is_complex_v<T>)
    return T(std::ldexp(x.re, e), std::ldexp(x.im, e));
  else
    return std::ldexp(x, e);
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
  // The single-precision factor's FactorState::factor_flops.
  std::uint64_t factor_flops() const { return low_.factor_flops(); }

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

  // The narrowed and solved copies and the low factor's solve workspace,
  // kept by a caller that applies the preconditioner many times (see
  // WarmPreconditioner) so that no application allocates once they are warm.
  struct Workspace {
    Vec<Low> narrow, solved;
    typename detail::WorkspaceOf<S>::type low;
  };
  // apply_block with the caller's workspace: the same values and the same
  // one counted solve of nrhs right-hand sides on the low factor.
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs, std::size_t n, Workspace& ws) const {
    std::size_t m = 0;
    detail::require(detail::mul_fits(nrhs, n, m) && r.size() >= m && z.size() >= m,
                    "MixedPrecision::apply_block: block shorter than nrhs * n");
    ws.solved.resize(m);
    return convert(r.first(m), nrhs, z.first(m), ws.narrow, ws.solved, [&](std::span<const Low> s) -> Result<void> {
      if constexpr (detail::HasWarmBlock<S, Low>) {
        return low_.apply_block(s, std::span<Low>(ws.solved), nrhs, n, ws.low);
      } else {
        Result<Vec<Low>> x = low_.solve_many(s, nrhs);
        if (!x) return fail(std::move(x.error()));
        ws.solved = std::move(*x);
        return {};
      }
    });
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
  // convert with new buffers, low_solve returning the solution as a new vector.
  template <class LowSolve>
  static Result<void> narrowed_into(std::span<const T> r, std::size_t nrhs, std::span<T> z, LowSolve&& low_solve) {
    Vec<Low> narrow, solved;
    return convert(r, nrhs, z, narrow, solved, [&](std::span<const Low> s) -> Result<void> {
      Result<Vec<Low>> x = low_solve(s);
      if (!x) return fail(std::move(x.error()));
      solved = std::move(*x);
      return {};
    });
  }

  // r as nrhs columns (one column when r is not a whole number of them: the
  // low solve then reports the mismatch), each narrowed into `narrow` with
  // its own power of two; low_solve(narrow) leaves the solution in `solved`;
  // z is written only on success. The columns are converted in parallel, each
  // entry by itself, so the values do not depend on the workers.
  template <class LowSolve>
  static Result<void> convert(std::span<const T> r, std::size_t nrhs, std::span<T> z, Vec<Low>& narrow,
                              Vec<Low>& solved, LowSolve&& low_solve) {
    const std::size_t cols = nrhs != 0 && r.size() % nrhs == 0 ? nrhs : 1;
    const std::size_t n = r.size() / cols;
    constexpr int kNone = std::numeric_limits<int>::min();
    Vec<int> top(cols), shift(cols, 0);
    Vec<char> finite_in(cols);  // a column with a NaN or infinity passes through as it is
    Vec<char> state(cols);
    auto each_column = [&](auto&& f) {
      if (cols == 1)
        f(0);
      else
        parallel::for_each(cols, 1, f);
    };
    auto narrow_column = [&](std::size_t c) {
      const T* in = r.data() + c * n;
      Low* out = narrow.data() + c * n;
      if (shift[c] == 0)
        for (std::size_t i = 0; i < n; ++i) out[i] = demote(in[i]);
      else
        for (std::size_t i = 0; i < n; ++i) out[i] = demote(detail::times_pow2(in[i], -shift[c]));
    };
    narrow.resize(r.size());
    // Each column is narrowed as it is while its largest part is found, and
    // once more, shifted, only when that part lies outside the comfort range.
    each_column([&](std::size_t c) {
      const T* in = r.data() + c * n;
      Low* out = narrow.data() + c * n;
      double largest = 0.0;
      bool finite = true;
      for (std::size_t i = 0; i < n; ++i) {
        const T x = in[i];
        const double a = std::max(std::fabs(static_cast<double>(real(x))), std::fabs(static_cast<double>(imag(x))));
        finite = finite && a <= std::numeric_limits<double>::max();
        if (a > largest) largest = a;
        out[i] = demote(x);
      }
      top[c] = finite && largest > 0 ? std::ilogb(largest) : kNone;
      // A column without a finite non-zero part is finite only when it is zero.
      finite_in[c] = finite;
      if (top[c] != kNone && (top[c] < -detail::kNarrowComfort || top[c] > detail::kNarrowComfort)) {
        shift[c] = top[c];
        narrow_column(c);
      }
    });
    for (bool retried = false;; retried = true) {
      if (Result<void> solved_ok = low_solve(std::span<const Low>(narrow)); !solved_ok)
        return fail(std::move(solved_ok.error()));
      detail::require(solved.size() == z.size(), "MixedPrecision: solution length differs from the input");
      // state: 0 finite, 1 a finite input with a non-finite solution (it goes
      // down once more; a second failure is reported), 2 a solution that
      // leaves the range when scaled back.
      each_column([&](std::size_t c) {
        state[c] = 0;
        if (!finite_in[c]) return;
        const Low* v = solved.data() + c * n;
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) finite = finite && is_finite(promote<T>(v[i]));
        if (!finite) {
          state[c] = 1;
          return;
        }
        if (shift[c] != 0)
          for (std::size_t i = 0; i < n; ++i)
            if (!is_finite(detail::times_pow2(promote<T>(v[i]), shift[c]))) state[c] = 2;
      });
      bool again = false, beyond = false;
      for (std::size_t c = 0; c < cols; ++c) {
        if (state[c] == 2) beyond = true;
        if (state[c] != 1) continue;
        if (retried) return fail(beyond_range());
        shift[c] = (top[c] == kNone ? 0 : top[c]) + detail::kNarrowRetry;
        again = true;
      }
      if (again) {
        each_column([&](std::size_t c) {
          if (state[c] == 1) narrow_column(c);
        });
        continue;
      }
      if (beyond) return fail(beyond_range());
      each_column([&](std::size_t c) {
        const Low* v = solved.data() + c * n;
        T* out = z.data() + c * n;
        if (shift[c] == 0)
          for (std::size_t i = 0; i < n; ++i) out[i] = promote<T>(v[i]);
        else
          for (std::size_t i = 0; i < n; ++i) out[i] = detail::times_pow2(promote<T>(v[i]), shift[c]);
      });
      return {};
    }
  }

  static TovikError beyond_range() {
    return TovikError::invalid_input(
        fmt::format("the solution through the {} factor is not finite for a finite right-hand side: it is beyond "
                    "the range single precision can solve; factor in {}",
                    ScalarTraits<Low>::name, ScalarTraits<T>::name));
  }

  S low_;
};

// A preconditioner as one Krylov call applies it: the block applications go
// through P's warm form, with a workspace that lives as long as this
// object, when P has one.
template <class P, class T>
class WarmPreconditioner {
 public:
  explicit WarmPreconditioner(const P& p) : p_(p) {}
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) {
    if constexpr (detail::HasWarmBlock<P, T>)
      return p_.apply_block(r, z, k, n, work_);
    else
      return p_.apply_block(r, z, k, n);
  }

 private:
  const P& p_;
  [[no_unique_address]] typename detail::WorkspaceOf<P>::type work_;
};

#define TOVIK_KRYLOV_OPERATOR_EXTERN(T)       \
  extern template class LinearOperator<T>;    \
  extern template class SymmetricOperator<T>; \
  extern template class GeneralOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_OPERATOR_EXTERN)
#undef TOVIK_KRYLOV_OPERATOR_EXTERN

}  // namespace tovik::numeric::krylov
