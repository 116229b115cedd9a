/*
 * Picks the factors by the strategy's kind and computes the iterative max-norm variant here; the
 * MC64 kind is handed to compute_symmetric. Identity and External are answered from n and the
 * given factors alone, while the other kinds first have their pattern and value count checked.
 * inf_norm does no checks of its own, so a direct caller must pass a valid pattern.
 */
#include "scaling/infnorm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "scaling/hopcroft_karp.hpp"
#include "scaling/mc64.hpp"
#include "scaling/one_pass.hpp"
#include "text.hpp"

namespace tovik::scaling {

Vec<double> one_pass_inf_norm(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                              std::span<const double> values) {
  return one_pass_symmetric<double>(n, cp, ri, values);
}

// Each sweep measures all row maxima with one fixed d, then updates it. For n = 1 and the value 4,
// the first sweep finds r = 4 and sets d = 0.5; the second finds r = 1 and stops.
Vec<double> inf_norm(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                     std::span<const double> values, unsigned max_sweeps) {
  Vec<double> d(n, 1.0), r(n);
  for (unsigned sweep = 0; sweep < max_sweeps; ++sweep) {
    std::fill(r.begin(), r.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      // Earlier columns may already have raised r[j] through their mirrored entries.
      double colmax = r[j];
      for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
        const std::size_t i = ri[e];
        const double w = std::abs(d[i] * values[e] * d[j]);
        if (i != j && w > r[i]) r[i] = w;
        if (w > colmax) colmax = w;
      }
      r[j] = colmax;
    }
    double dev = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      // A row with no nonzero magnitude keeps its factor and does not delay the stop.
      if (!(r[k] > 0.0)) continue;
      const double x = d[k] / std::sqrt(r[k]);
      // An infinite r[k] gives x = 0, so the old factor stays.
      if (x > 0.0 && std::isfinite(x)) d[k] = x;
      dev = std::max(dev, std::abs(r[k] - 1.0));
    }
    if (dev < 1e-8) break;
  }
  return d;
}

Result<void> check_external_factors(std::span<const double> f, std::size_t n) {
  if (f.size() != n)
    return fail(
        TovikError::invalid_input(fmt::format("external scaling has length {} but matrix has n={}", f.size(), n)));
  // A zero, negative, infinite or NaN factor would corrupt the scaled matrix.
  for (std::size_t i = 0; i < n; ++i)
    if (!(f[i] > 0.0) || !std::isfinite(f[i]))
      return fail(TovikError::invalid_input(fmt::format(
          "external scaling factor {} is {}; factors must be positive and finite", i, text::real_repr(f[i]))));
  return {};
}

Result<Vec<double>> compute_scaling(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                                    std::span<const double> values, const ScalingStrategy& s) {
  using Kind = ScalingStrategy::Kind;
  switch (s.kind()) {
    case Kind::Identity:
      return Vec<double>(n, 1.0);
    case Kind::External: {
      const auto& f = s.external();
      if (auto ok = check_external_factors(f, n); !ok) return fail(ok.error());
      return Vec<double>(f.begin(), f.end());
    }
    default:
      break;
  }
  // Has to come before cp[n] is read below.
  check_pattern(n, cp, ri);
  if (values.size() < cp[n]) internal_failure("scaling: fewer values than entries");
  switch (s.kind()) {
    case Kind::InfNorm:
      return inf_norm(n, cp, ri, values);
    case Kind::OnePassInfNorm:
      return one_pass_inf_norm(n, cp, ri, values);
    case Kind::Mc64Symmetric:
      return compute_symmetric(n, cp, ri, values);
    default:
      return Vec<double>(n, 1.0);
  }
}

Result<Vec<double>> compute_scaling(const CscMatrix<double>& a, const ScalingStrategy& strategy) {
  return compute_scaling(a.n, a.col_ptr, a.row_idx, a.values, strategy);
}

}  // namespace tovik::scaling
