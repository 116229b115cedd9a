#pragma once
// The KLU factor handle: the factors, their report and solve totals, and the
// block back-substitution solves (plain and transposed, one or many
// right-hand sides).

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "diagnostics.hpp"
#include "error.hpp"
#include "numeric/direct.hpp"
#include "numeric/klu/factor.hpp"
#include "numeric/klu/symbolic.hpp"
#include "numeric/settings.hpp"

namespace tovik::numeric::klu {

template <Scalar T>
class KluSolver {
 public:
  using value_type = T;
  static constexpr std::string_view log_name = "klu";

  KluSolver(Diagnostics diagnostics, KluFactors<T> factors)
      : diagnostics_(std::move(diagnostics)), factors_(std::move(factors)), solves_(std::make_unique<SolveCounter>()) {}

  std::size_t dim() const { return factors_.n; }
  const KluFactors<T>& factors() const { return factors_; }
  const Diagnostics& diagnostics() const { return diagnostics_; }
  // Solves are reported with one thread.
  Threads threads() const { return Threads::Count(1); }
  SolveCounter& solve_counter() const { return *solves_; }

  // b and x hold n * nrhs values, column after column; x is only written.
  // Always succeeds; the drivers check lengths before.
  Result<void> solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                              SolveWork<T>& work) const;
  Result<Vec<T>> solve_raw(std::span<const T> b, std::size_t nrhs, bool transpose) const {
    return direct::solve_raw(*this, b, nrhs, transpose);
  }

  // Bytes held by the factor record (capacities).
  std::size_t heap_bytes() const;

 private:
  void solve_one(std::span<const T> b, std::span<T> x, SolveWork<T>& work) const;
  void solve_many(std::span<const T> b, std::size_t nrhs, std::span<T> x, SolveWork<T>& work) const;
  void solve_transposed(std::span<const T> b, std::size_t nrhs, std::span<T> x, SolveWork<T>& work) const;

  Diagnostics diagnostics_;
  KluFactors<T> factors_;
  std::unique_ptr<SolveCounter> solves_;
};

}  // namespace tovik::numeric::klu
