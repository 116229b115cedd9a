// Row scaling: one factor per input row, from the row's largest magnitude.

#include <algorithm>

#include "numeric/klu/factor_parts.hpp"

namespace tovik::numeric::klu {

template <Scalar T>
void row_scale_inv_into(const CscRef<T>& a, bool row_scaling, Vec<double>& out) {
  out.assign(a.n, 0.0);
  if (row_scaling) {
    for (std::size_t q = 0; q < a.values.size(); ++q) {
      const double m = modulus(a.values[q]);
      double& slot = out[a.row_idx[q]];
      slot = std::max(slot, m);  // a NaN never raises the maximum; no branch to mispredict
    }
  }
  for (double& m : out) m = scale_of_max<T>(m);
}

template <Scalar T>
bool same_pattern_row_scale(const CscRef<T>& a, const KluFactors<T>& f, Vec<double>& out, Vec<double>& sums,
                            double& largest_row_sum) {
  const std::size_t n = f.n, nnz = f.nnz;
  if (a.n != n || a.values.size() != nnz || a.row_idx.size() != nnz || f.entry_row.size() != nnz ||
      f.pinv_r.size() != n || !std::equal(a.col_ptr.begin(), a.col_ptr.end(), f.col_ptr.begin(), f.col_ptr.end()))
    return false;
  out.assign(n, 0.0);
  const std::size_t* ri = a.row_idx.data();
  const T* av = a.values.data();
  const std::uint32_t* er = f.entry_row.data();
  const std::size_t* pinv = f.pinv_r.data();
  double* m = out.data();
  std::size_t diff = 0;
  largest_row_sum = std::numeric_limits<double>::quiet_NaN();
  if (f.row_scaling) {
    // Each row's largest magnitude and, beside it in the same line of
    // memory, the sum of its magnitudes: the matrix's norm, which the
    // factor's stability figure is measured against.
    sums.assign(2 * n, 0.0);
    double* pair = sums.data();
    for (std::size_t q = 0; q < nnz; ++q) {
      const std::size_t r = ri[q];
      if (r >= n) return false;
      diff |= er[q] ^ pinv[r];
      const double v = modulus(av[q]);
      pair[2 * r] = std::max(pair[2 * r], v);  // a NaN never raises the maximum
      pair[2 * r + 1] += v;
    }
    double most = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      m[i] = pair[2 * i];
      const double s = pair[2 * i + 1];
      most = s > most || s != s ? s : most;
    }
    largest_row_sum = most;
  } else {
    for (std::size_t q = 0; q < nnz; ++q) {
      const std::size_t r = ri[q];
      if (r >= n) return false;
      diff |= er[q] ^ pinv[r];
    }
  }
  if (diff != 0) return false;
  for (std::size_t i = 0; i < n; ++i) m[i] = scale_of_max<T>(m[i]);
  return true;
}

#define TOVIK_KLU_ROW_SCALE(T)                                               \
  template void row_scale_inv_into<T>(const CscRef<T>&, bool, Vec<double>&); \
  template bool same_pattern_row_scale<T>(const CscRef<T>&, const KluFactors<T>&, Vec<double>&, Vec<double>&, double&);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_ROW_SCALE)
#undef TOVIK_KLU_ROW_SCALE

}  // namespace tovik::numeric::klu
