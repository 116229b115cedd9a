// For each Matrix Market file: the maximum-product matching, the scaled
// matched matrix's largest entry and smallest diagonal magnitude, and the
// block triangular form of the matched matrix, as one CSV row.
//
//   bench_matching a.mtx b.mtx ...

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include "mtx.hpp"
#include "ordering/btf.hpp"
#include "scalar.hpp"
#include "scaling/mc64.hpp"

namespace {

using tovik::Vec;

// main picks T: double when the file has no imaginary parts, complex otherwise. The arrays are
// copied into the library's index and scalar types before the clock starts, so this conversion is
// not part of the reported seconds.
template <class T>
void run(const std::string& name, const bench::Csc& c) {
  const std::size_t n = static_cast<std::size_t>(c.n);
  const Vec<std::size_t> col_ptr(c.col_ptr.begin(), c.col_ptr.end());
  const Vec<std::size_t> row_idx(c.row_idx.begin(), c.row_idx.end());
  Vec<T> values(c.re.size());
  for (std::size_t e = 0; e < values.size(); ++e)
    values[e] = tovik::make_scalar<T>(c.re[e], c.im.empty() ? 0.0 : c.im[e]);

  const auto t0 = std::chrono::steady_clock::now();
  const tovik::scaling::Mc64Cache cache = tovik::scaling::compute_matching_general<T>(n, col_ptr, row_idx, values);
  const auto [row_scale, col_scale] = tovik::scaling::unsymmetric_scaling(cache);
  std::size_t blocks = 0, largest = 0;
  // The block form starts from a row for each column, so it is computed only when all n columns
  // are matched. Otherwise blocks and largest are printed as 0.
  if (cache.matched == n) {
    // A copy is given away here because the diagonal scan below still reads cache.row_of_col.
    Vec<std::size_t> matching = cache.row_of_col;
    const auto f = tovik::ordering::btf_from_matching(n, col_ptr, row_idx, std::move(matching));
    blocks = f.block_ptr.size() - 1;
    for (std::size_t b = 0; b < blocks; ++b) largest = std::max(largest, f.block_ptr[b + 1] - f.block_ptr[b]);
  }
  // The clock stops before the scan below, so the time covers the matching, the scaling and, for a
  // full matching, the block form.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The diagonal of the matched matrix is the matched entries; an unmatched
  // column has no diagonal entry and counts as 0.
  double max_abs = 0.0, min_diag = n == 0 ? 0.0 : INFINITY;
  for (std::size_t j = 0; j < n; ++j) {
    bool has_diag = false;
    for (std::size_t e = col_ptr[j]; e < col_ptr[j + 1]; ++e) {
      const double x = tovik::modulus(values[e]) * row_scale[row_idx[e]] * col_scale[j];
      max_abs = std::max(max_abs, x);
      if (row_idx[e] == cache.row_of_col[j]) {
        min_diag = std::min(min_diag, x);
        has_diag = true;
      }
    }
    // std::min can only lower the value, so one column without its matched entry keeps the result
    // from rising above 0 again.
    if (!has_diag) min_diag = 0.0;
  }
  fmt::print("{},{},{},{},{:.17g},{:.17g},{},{},{:.6f}\n", name, n, row_idx.size(), cache.matched, max_abs, min_diag,
             blocks, largest, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_matching a.mtx [b.mtx ...]\n");
    return 2;
  }
  fmt::print("matrix,n,nnz,matched,max_scaled_abs,min_scaled_diag_abs,btf_blocks,largest_block,seconds\n");
  int status = 0;
  for (int k = 1; k < argc; ++k) {
    // A file that throws loses only its own row: the message goes to stderr, the loop moves on to
    // the next file, and the exit status becomes 1.
    try {
      const bench::Coo coo = bench::read_mtx(argv[k]);
      const bench::Csc csc = bench::to_csc(coo);
      if (csc.im.empty()) {
        run<double>(coo.name, csc);
      } else {
        run<tovik::cplx<double>>(coo.name, csc);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[k], e.what());
      status = 1;
    }
  }
  return status;
}
