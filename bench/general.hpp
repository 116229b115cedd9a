#pragma once
// A read matrix as the library's general sparse matrix (real part only).

#include "mtx.hpp"
#include "sparse/general.hpp"

namespace bench {

inline tovik::GeneralCsc<double> general_of(const Csc& c) {
  tovik::GeneralCsc<double> a;
  a.n = static_cast<std::size_t>(c.n);
  a.col_ptr.assign(c.col_ptr.begin(), c.col_ptr.end());
  a.row_idx.assign(c.row_idx.begin(), c.row_idx.end());
  a.values.assign(c.re.begin(), c.re.end());
  return a;
}

}  // namespace bench
