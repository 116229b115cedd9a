// Phases of the KLU analysis of a matrix, each repeated in one process: the
// weighted matching, the block triangular form, the block ordering, the
// minimum degree ordering of the largest block alone, the whole analysis, and
// the first numeric factorization on a new analysis (default settings).
// Prints CSV with the median microseconds of each; a phase left out prints -.
//
//   bench_klu_phases [--reps R] [--only match|btf|order|amd|analysis|factor] [--warm] file.mtx ...
//
// --warm: the factorizations all on one analysis, back to back (caches and
// branch history then hold the previous run's; less noise, but flattering
// to small matrices).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tovik_ordering_core/amd.hpp>
#include <vector>

#include "general.hpp"
#include "mtx.hpp"
#include "numeric/klu/solver.hpp"
#include "ordering/btf.hpp"
#include "scaling/mc64.hpp"
#include "timing.hpp"

namespace {

std::string us(double x) { return x < 0 ? "-" : std::to_string(x).substr(0, std::to_string(x).find('.') + 2); }

}  // namespace

int main(int argc, char** argv) {
  int reps = 2000;
  std::string only;
  bool warm = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--warm")
      warm = true;
    else
      files.emplace_back(a);
  }
  auto wanted = [&](std::string_view phase) { return only.empty() || only == phase; };
  std::printf("matrix,n,nnz,largest_block,matching_us,btf_us,order_blocks_us,amd_largest_us,analysis_us,factor_us\n");
  for (const auto& f : files) {
    const bench::Csc c = bench::to_csc(bench::read_mtx(f));
    const tovik::GeneralCsc<double> a = bench::general_of(c);
    const std::size_t n = a.n;
    std::span<const std::size_t> cp(a.col_ptr), ri(a.row_idx);
    double t_match = -1, t_btf = -1, t_order = -1, t_amd = -1, t_an = -1, t_factor = -1;

    const auto m = tovik::scaling::compute_matching_general(a);
    if (m.matched != n) {
      std::printf("%s: the matching is not perfect\n", f.c_str());
      continue;
    }
    if (wanted("match")) t_match = bench::median_us(reps, [&] { (void)tovik::scaling::compute_matching_general(a); });
    auto btf = [&] { return tovik::ordering::btf_from_matching(n, cp, ri, tovik::Vec<std::size_t>(m.row_of_col), true); };
    if (wanted("btf")) t_btf = bench::median_us(reps, [&] { (void)btf(); });
    const auto form = btf();
    if (wanted("order"))
      t_order = bench::median_us(reps, [&] {
        (void)tovik::numeric::klu::order_blocks(n, cp, ri, tovik::ordering::BlockTriangularForm(form));
      });

    // The largest block's symmetrized pattern, ordered alone.
    std::size_t bs = 0, be = 0;
    for (std::size_t b = 0; b + 1 < form.block_ptr.size(); ++b)
      if (form.block_ptr[b + 1] - form.block_ptr[b] > be - bs) bs = form.block_ptr[b], be = form.block_ptr[b + 1];
    const std::size_t k = be - bs;
    if (wanted("amd") && k > 0) {
      std::vector<std::size_t> inv(n);
      for (std::size_t p = 0; p < n; ++p) inv[form.row_perm[p]] = p;
      std::vector<std::vector<std::int32_t>> adj(k);
      for (std::size_t jj = 0; jj < k; ++jj) {
        adj[jj].push_back(static_cast<std::int32_t>(jj));
        const std::size_t col = form.col_perm[bs + jj];
        for (std::size_t q = cp[col]; q < cp[col + 1]; ++q) {
          const std::size_t p = inv[ri[q]];
          if (p < bs || p >= be || p - bs == jj) continue;
          adj[jj].push_back(static_cast<std::int32_t>(p - bs));
          adj[p - bs].push_back(static_cast<std::int32_t>(jj));
        }
      }
      std::vector<std::int32_t> sp{0}, si;
      for (auto& col : adj) {
        std::sort(col.begin(), col.end());
        col.erase(std::unique(col.begin(), col.end()), col.end());
        si.insert(si.end(), col.begin(), col.end());
        sp.push_back(static_cast<std::int32_t>(si.size()));
      }
      auto pat = tovik_ordering_core::OrderingPattern::create(k, sp, si);
      pat->known_symmetric = true;
      t_amd = bench::median_us(reps, [&] { (void)tovik_amd::amd_order(*pat); });
    }
    if (wanted("analysis")) {
      const tovik::numeric::KluSettings settings;
      t_an = bench::median_us(reps, [&] { (void)tovik::numeric::klu::KluSymbolic::analyze(a, settings); });
    }
    if (wanted("factor")) {
      // Each run on a new analysis, made just before and not timed: the
      // caches then hold what a one-shot call's factorization finds there.
      const tovik::numeric::KluSettings settings;
      std::vector<double> t;
      std::optional<tovik::Result<tovik::numeric::klu::KluSymbolic>> kept;
      for (int r = 0; r < reps; ++r) {
        if (!warm || !kept) kept.emplace(tovik::numeric::klu::KluSymbolic::analyze(a, settings));
        const auto& sym = *kept;
        if (!sym) break;
        const auto t0 = std::chrono::steady_clock::now();
        (void)sym->factor(a, settings);
        t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      if (!t.empty()) {
        std::sort(t.begin(), t.end());
        t_factor = t[t.size() / 2];
      }
    }
    std::printf("%s,%zu,%zu,%zu,%s,%s,%s,%s,%s,%s\n", f.c_str(), n, a.nnz(), k, us(t_match).c_str(),
                us(t_btf).c_str(), us(t_order).c_str(), us(t_amd).c_str(), us(t_an).c_str(), us(t_factor).c_str());
  }
}
