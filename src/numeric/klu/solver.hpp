#pragma once
// The KLU factor handle: the factors, their report and solve totals, and the
// block back-substitution solves (plain and transposed, one or many
// right-hand sides).

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "numeric/klu/factor.hpp"
#include "numeric/klu/symbolic.hpp"
#include "numeric/refine/stability.hpp"
#include "numeric/settings.hpp"

namespace tovik::numeric::klu {

template <Scalar T>
class KluSolver : public direct::FactorState, public direct::Adapters<KluSolver<T>, T> {
 public:
  using value_type = T;
  // The private block solve below would hide the adapters' solve_many.
  using direct::Adapters<KluSolver<T>, T>::solve_many;
  static constexpr std::string_view log_name = "klu";

  // Ready, its solves reported with one thread.
  KluSolver(Diagnostics diagnostics, KluFactors<T> factors)
      : FactorState(std::move(diagnostics), Threads::Count(1)), factors_(std::move(factors)) {}

  std::size_t dim() const { return factors_.n; }
  const KluFactors<T>& factors() const { return factors_; }
  // The latest factorization's report with the solve totals so far, and a
  // warning while its growth asks for checks (none while a failed refactor
  // left the factors without a value set of their own).
  Diagnostics diagnostics() const {
    Diagnostics d = FactorState::diagnostics();
    if (checked() && ready()) {
      const Growth& g = factors_.growth;
      d.warnings.push_back(growth_warning(g.multiplier, g.entry, g.pivot));
    }
    return d;
  }
  // Whether the solves are checked (they measure their backward error and
  // refine): the values last factored grew (see grown) and the owner asks
  // for the check, as it does unless set_checks turns it off.
  bool checked() const { return checks_ && grown<T>(factors_.growth); }
  // Whether that is for a pivot below the floor against the matrix's
  // largest entry: rows or columns far apart in scale, where the normwise
  // bound of the stability figure says little of the solution's small
  // entries, so that every solve is checked whatever the figure says.
  bool pivot_below_floor() const { return checks_ && klu::pivot_below_floor<T>(factors_.growth); }
  // The factor's stability figure for solves of A (of A^T when transposed),
  // see numeric/refine/stability.hpp.
  refine::stability::Figure stability_figure(bool transpose, std::size_t extra = 0) const {
    // The rows' terms depend on the pattern of the factors alone, which
    // refactors keep: counted once.
    if (transpose) return refine::stability::klu_figure(factors_, true, extra, nullptr);
    std::call_once(terms_->once, [&] { terms_->terms = refine::stability::klu_terms(factors_); });
    return refine::stability::klu_figure(factors_, false, extra, &terms_->terms);
  }
  // The infinity norm of the matrix last refactored, where the refactor's
  // row scaling made it; NaN otherwise.
  double matrix_norm() const { return factors_.largest_row_sum; }
  // Turned off, neither growth nor a first solve that misses its bound
  // makes the solves checked.
  void set_checks(bool on) {
    checks_ = on;
    watch_first_solves(on);
  }

  // b and x hold n * nrhs values, column after column; x is only written.
  // Always succeeds; the drivers check lengths before.
  Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                              SolveWork<T>& work) const;
  Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs, bool transpose) const {
    return direct::solve_raw(*this, b, nrhs, transpose);
  }

  // Bytes held by the factor record (capacities).
  std::size_t heap_bytes() const;

  // New values on the factored pattern, replayed in the stored pivot order
  // (no pivot search). The caller holds the handle exclusively. Until a
  // refactor succeeds again after a failed one, solves are refused (the
  // handle is not ready): the factors then mix new and old values.
  Result<void> refactor(const CscRef<T>& a);
  Result<void> refactor(const GeneralCsc<T>& a) { return refactor(CscRef<T>(a)); }
  // Whether the factors came from refactor (a replayed pivot order) rather
  // than from a pivot search on their own values.
  bool replayed() const { return replayed_; }
  // The smallest pivot relative to the matrix's largest entry when it lies
  // below the square root of T's smallest normal number, else 0. Products of
  // such values leave the range: with rows and columns scaled far apart, which
  // the row scaling alone does not even out, digits are lost to underflow.
  double pivots_out_of_range() const {
    const double p = factors_.growth.pivot;
    const double floor = std::sqrt(static_cast<double>(std::numeric_limits<RealOf<T>>::min()));
    return p > 0.0 && p < floor ? p : 0.0;
  }

  // The factor parts in pivot order, rows sorted: L with its unit diagonal,
  // U with the pivots on its diagonal, F (above the diagonal blocks) as
  // stored; L U + F is the row-scaled, permuted matrix.
  FactorCsc<T> l_matrix() const {
    return factor_csc<T>(factors_.n, factors_.l_ptr, factors_.l_rows, factors_.l_vals, DiagonalRule<T>::unit());
  }
  FactorCsc<T> u_matrix() const {
    return factor_csc<T>(factors_.n, factors_.u_ptr, factors_.u_rows, factors_.u_vals,
                         DiagonalRule<T>::of(factors_.u_diag));
  }
  FactorCsc<T> f_matrix() const {
    return factor_csc<T>(factors_.n, factors_.f_ptr, factors_.f_rows, factors_.f_vals, DiagonalRule<T>::none());
  }

 private:
  void solve_one(std::span<const T> b, std::span<T> x, SolveWork<T>& work) const;
  void solve_many(std::span<const T> b, std::size_t nrhs, std::span<T> x, SolveWork<T>& work) const;
  // Columns c0 .. c0 + W - 1 of b into x, with y (n W values) as their
  // gathered rows, W values per row.
  template <std::size_t W>
  void solve_group(std::span<const T> b, std::span<T> x, std::size_t c0, T* y) const;
  void solve_transposed(std::span<const T> b, std::size_t nrhs, std::span<T> x, SolveWork<T>& work) const;

  KluFactors<T> factors_;
  struct TermsOnce {
    std::once_flag once;
    refine::stability::KluTerms terms;
  };
  std::unique_ptr<TermsOnce> terms_ = std::make_unique<TermsOnce>();
  bool checks_ = true;
  bool replayed_ = false;
};

}  // namespace tovik::numeric::klu
