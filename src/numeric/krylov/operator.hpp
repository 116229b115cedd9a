#pragma once
// How a Krylov method sees its problem: the matrix as a LinearOperator
// (reached through a virtual table and shareable across threads), the
// preconditioner and the factorization as compile-time interfaces, the
// identity preconditioner, and MixedPrecision, which lets a single-precision
// factorization serve double-precision vectors.
//
// Blocks of k vectors of length n are one column-major array: column c at
// positions c*n .. c*n + n - 1.

#include <algorithm>
#include <concepts>
#include <cstddef>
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
// A preconditioner may also report the thread policy of its own solves as
// `settings::Threads threads() const` (a factor handle gives the policy its
// latest factorization pinned); one without that member counts as Ambient.
// Block GMRES sizes its dedicated projection pool from it.
template <class P>
concept HasThreadPolicy = requires(const P& p) {
  p.threads();
};
template <class P>
concept ThreadPolicyIfAny = !HasThreadPolicy<P> || requires(const P& p) {
  { p.threads() } -> std::same_as<settings::Threads>;
};

template <class P, class T>
concept Preconditioner = Scalar<T> && ThreadPolicyIfAny<P> &&
    requires(const P& p, std::span<const T> r, std::span<T> z, std::size_t k, std::size_t n) {
  { p.apply(r, z) } -> std::same_as<Result<void>>;
  { p.apply_block(r, z, k, n) } -> std::same_as<Result<void>>;
};

// The thread policy of a preconditioner's own solves: its `threads()`, or
// Ambient when it has none.
template <class P>
settings::Threads preconditioner_threads(const P& p) {
  if constexpr (HasThreadPolicy<P>)
    return p.threads();
  else
    return settings::Threads::Ambient();
}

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
}  // namespace detail

// A single-precision factorization S serving double-precision vectors: every
// input is narrowed to single precision (round to nearest; beyond the range an
// infinity, nothing reported), solved by S, and widened back exactly. Holds
// nothing but S; its solves are recorded in S's own solve totals.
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
  settings::Threads threads() const { return preconditioner_threads(low_); }

  // Factorization over T.
  Result<Vec<T>> solve(std::span<const T> b) const {
    return through_low(b, [&](std::span<const Low> s) { return low_.solve(s); });
  }
  Result<Vec<T>> solve_many(std::span<const T> b, std::size_t nrhs) const {
    return through_low(b, [&](std::span<const Low> s) { return low_.solve_many(s, nrhs); });
  }
  Result<Vec<T>> solve_transpose(std::span<const T> b) const {
    return through_low(b, [&](std::span<const Low> s) { return low_.solve_transpose(s); });
  }
  // The widened single-precision solution refined against op (the
  // double-precision matrix); every correction is one more narrowed solve,
  // counted by the low factor. An op of another dimension than the solution
  // is a DimensionMismatch (expected the solution's length).
  Result<std::pair<Vec<T>, refine::RefineReport>> solve_refined(const refine::RefineOperator<T>& op,
                                                                std::span<const T> b,
                                                                const refine::RefineSettings& settings) const {
    Result<Vec<T>> x = solve(b);
    if (!x) return fail(std::move(x.error()));
    if (op.dim() != x->size()) return fail(TovikError::dimension_mismatch(x->size(), op.dim()));
    auto correction = [&](std::span<const T> r) { return solve(r); };
    Result<refine::RefineReport> report = refine::refine_in_place(op, b, std::span<T>(*x), settings, correction);
    if (!report) return fail(std::move(report.error()));
    return std::pair<Vec<T>, refine::RefineReport>(std::move(*x), *report);
  }
  Diagnostics diagnostics() const { return low_.diagnostics(); }

  // Preconditioner over T. z must be as long as r; on an error z keeps its values.
  Result<void> apply(std::span<const T> r, std::span<T> z) const {
    detail::require(z.size() == r.size(), "MixedPrecision::apply: r and z differ in length");
    return narrowed_into(r, z, [&](std::span<const Low> s) { return low_.solve(s); });
  }
  // Solves the first nrhs*n values of r as nrhs columns into the first nrhs*n
  // values of z; the rest of z is left as it was.
  Result<void> apply_block(std::span<const T> r, std::span<T> z, std::size_t nrhs, std::size_t n) const {
    std::size_t m = 0;
    detail::require(detail::mul_fits(nrhs, n, m) && r.size() >= m && z.size() >= m,
                    "MixedPrecision::apply_block: block shorter than nrhs * n");
    return narrowed_into(r.first(m), z.first(m), [&](std::span<const Low> s) { return low_.solve_many(s, nrhs); });
  }

  // Narrows b, runs low_solve on the single-precision copy and widens its
  // result into a new vector; an error of low_solve comes back unchanged.
  template <class LowSolve>
  static Result<Vec<T>> through_low(std::span<const T> b, LowSolve&& low_solve) {
    Vec<Low> narrow(b.size());
    std::transform(b.begin(), b.end(), narrow.begin(), [](T v) { return demote(v); });
    Result<Vec<Low>> solved = low_solve(std::span<const Low>(narrow));
    if (!solved) return fail(std::move(solved.error()));
    Vec<T> out(solved->size());
    std::transform(solved->begin(), solved->end(), out.begin(), [](Low v) { return promote<T>(v); });
    return out;
  }

 private:
  template <class LowSolve>
  static Result<void> narrowed_into(std::span<const T> r, std::span<T> z, LowSolve&& low_solve) {
    Vec<Low> narrow(r.size());
    std::transform(r.begin(), r.end(), narrow.begin(), [](T v) { return demote(v); });
    Result<Vec<Low>> solved = low_solve(std::span<const Low>(narrow));
    if (!solved) return fail(std::move(solved.error()));
    detail::require(solved->size() == z.size(), "MixedPrecision: solution length differs from the input");
    std::transform(solved->begin(), solved->end(), z.begin(), [](Low v) { return promote<T>(v); });
    return {};
  }

  S low_;
};

#define TOVIK_KRYLOV_OPERATOR_EXTERN(T)       \
  extern template class SymmetricOperator<T>; \
  extern template class GeneralOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_OPERATOR_EXTERN)
#undef TOVIK_KRYLOV_OPERATOR_EXTERN

}  // namespace tovik::numeric::krylov
