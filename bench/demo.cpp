// The C++ part of `make demo`: reads the test matrices, builds the library's
// sparse records from them, validates them, shows how a malformed matrix is
// reported, multiplies, matches and analyses them (MC64, block triangular
// form, the ordering race and supernodes, also on a 3D grid of real size), and
// prints a diagnostics and a memory-plan record.
//
//   bench_demo [matrix folder]   (default: the repository's tests/data)

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "memory.hpp"
#include "mtx.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "ordering/btf.hpp"
#include "scaling/mc64.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "sparse/layout.hpp"
#include "text.hpp"

namespace fs = std::filesystem;
using namespace tovik;

namespace {

fs::path matrix_folder(int argc, char** argv) { return argc > 1 ? fs::path(argv[1]) : fs::path(TOVIK_TEST_DATA_DIR); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Vec<std::size_t> indices(const std::vector<std::int64_t>& v) {
  Vec<std::size_t> out(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) out[k] = static_cast<std::size_t>(v[k]);  // negatives become huge: refused
  return out;
}

// The lower triangle of the pattern of A + A^T, rows ascending in each column.
CscPattern lower_of_sum(const GeneralCsc<double>& a) {
  const std::size_t n = a.n;
  std::vector<std::vector<std::size_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      const std::size_t i = a.row_idx[p];
      // Each entry is folded to column min and row max, so (0, 2) and (2, 0) both land in column 0
      // as row 2.
      cols[std::min(i, j)].push_back(std::max(i, j));
    }
  CscPattern out;
  out.n = n;
  out.col_ptr.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    auto& c = cols[j];
    // The diagonal is added even where A has no entry there, so no column is empty. Sorting must
    // come before unique, which removes only adjacent duplicates, such as folded mirror pairs or a
    // diagonal that was already stored.
    c.push_back(j);
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    out.row_idx.insert(out.row_idx.end(), c.begin(), c.end());
    out.col_ptr.push_back(out.row_idx.size());
  }
  return out;
}

// MC64 and the block triangular form of the matched matrix, then the
// supernodal analysis of the symmetrized pattern under the ordering race.
void analyse(const std::string& name, const GeneralCsc<double>& a, const numeric::SolverSettings& settings) {
  auto t0 = std::chrono::steady_clock::now();
  const auto m = scaling::compute_matching_general(a);
  const double match_ms = ms_since(t0);
  std::string btf = "-";
  // The block form is built on a row for each column, so a matrix without a full matching keeps
  // the dash.
  if (m.matched == a.n) {
    Vec<std::size_t> matching = m.row_of_col;
    const auto form = ordering::btf_from_matching(a.n, a.col_ptr, a.row_idx, std::move(matching));
    std::size_t largest = 0;
    // block_ptr holds one entry more than there are blocks: 0, 1, 4, 5 means three blocks of sizes
    // 1, 3 and 1, so largest becomes 3.
    for (std::size_t b = 0; b + 1 < form.block_ptr.size(); ++b)
      largest = std::max(largest, form.block_ptr[b + 1] - form.block_ptr[b]);
    btf = fmt::format("{} blocks, largest {}", form.block_ptr.size() - 1, largest);
  }
  const CscPattern lower = lower_of_sum(a);
  // Restarted after lower_of_sum, so the printed time covers the supernodal analysis alone.
  t0 = std::chrono::steady_clock::now();
  auto an = numeric::supernodal::analyze_with(lower.n, lower.col_ptr, lower.row_idx, settings);
  const double analysis_ms = ms_since(t0);
  if (!an) {
    fmt::print("  {:<14} analysis failed: {}\n", name, an.error().to_string());
    return;
  }
  const Decisions d = an->decisions(settings.order.ordering);
  const std::size_t nnz_l = an->inner ? an->inner->symbolic.factor_nnz : 0;
  fmt::print("  {:<14} MC64 matched {}/{} in {:.1f} ms, BTF {}\n", name, m.matched, a.n, match_ms, btf);
  fmt::print(
      "  {:<14} race kept {} ({} amalgamation): nnz(L)={} supernodes={} largest front={} levels={} in {:.1f} ms\n", "",
      d.ordering_used, d.amalgamation, nnz_l, d.n_supernodes, d.max_front, d.tree_levels, analysis_ms);
}

struct Built {
  std::string name;
  GeneralCsc<double> a;
  Diagnostics diag;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = matrix_folder(argc, argv);
  std::vector<fs::path> files;
  // With an error code a missing folder does not throw: the loop sees no entries, and the demo
  // ends at the check for an empty set further down.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".mtx") files.push_back(e.path());
  // Directory order is unspecified; sorting fixes the order of the output and with it which matrix
  // is damaged later on.
  std::sort(files.begin(), files.end());
  fmt::print("tovik core demo: {} matrices in {}\n", files.size(), folder.string());

  std::vector<Built> built;
  for (const auto& f : files) {
    bench::Coo coo;
    try {
      coo = bench::read_mtx(f.string());
    } catch (const std::exception& e) {
      fmt::print("  {}: skipped ({})\n", f.filename().string(), e.what());
      continue;
    }
    const auto n = static_cast<std::size_t>(coo.n);
    Built b;
    b.name = coo.name;
    b.diag.decisions.method = "demo";
    b.diag.n = n;

    // General matrix: triplets -> layout -> values summed into their slots.
    auto t0 = std::chrono::steady_clock::now();
    const Vec<std::size_t> rows = indices(coo.rows), cols = indices(coo.cols);
    auto layout = CscLayout::create(n, rows, cols);
    if (!layout) {
      fmt::print("  {}: {}\n", coo.name, layout.error().to_string());
      continue;
    }
    Vec<double> summed(layout->nnz(), 0.0);
    // slot[k] is the position of triplet k in the compressed arrays. Triplets at one position
    // share a slot and add up, so 1.5 and 2.0 become 3.5, which is why the sums must start at
    // zero.
    for (std::size_t k = 0; k < layout->slot.size(); ++k) summed[layout->slot[k]] += coo.re[k];
    auto a = layout->matrix(std::move(summed));
    if (!a) {
      fmt::print("  {}: {}\n", coo.name, a.error().to_string());
      continue;
    }
    // Counts a value and a row index per stored entry, 16 bytes on a 64-bit platform; the column
    // pointers are left out.
    b.diag.push("assemble", ms_since(t0), 0, layout->nnz() * (sizeof(double) + sizeof(std::size_t)));

    t0 = std::chrono::steady_clock::now();
    // A failed check does not stop the loop; its message is printed in place of yes in the valid=
    // field.
    const auto ok = a->validate();
    b.diag.push("validate", ms_since(t0), 0, 0);
    b.diag.nnz = a->nnz();

    // Symmetric view: the lower triangle of the summed entries.
    std::vector<std::size_t> lr, lc;
    std::vector<double> lv;
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = a->col_ptr[j]; p < a->col_ptr[j + 1]; ++p)
        if (a->row_idx[p] >= j) lr.push_back(a->row_idx[p]), lc.push_back(j), lv.push_back(a->values[p]);
    // A failure here is handed on as the error of sym, so the pattern code does not touch a
    // missing matrix and both counts print as 0.
    auto lower = CscMatrix<double>::from_triplets(n, lr, lc, lv);
    const auto sym = lower ? sparse::try_symmetric_pattern(n, lower->col_ptr, lower->row_idx)
                           : Result<CscPattern>(fail(lower.error()));
    // Yields a map only when the pattern is symmetric; the values play no part, so a matrix with
    // unequal mirrored values can still print yes.
    const auto mirrors = layout->transpose_slots();

    // y = A x with x = 1, and the symmetric product where the file is symmetric.
    t0 = std::chrono::steady_clock::now();
    std::vector<double> x(n, 1.0), y(n), ys(n);
    a->matvec(x, y);
    const double product_ms = ms_since(t0);
    b.diag.push("matvec", product_ms, 2 * a->nnz(), 0);
    double ymax = 0.0, diff = 0.0;
    for (double v : y) ymax = std::max(ymax, std::abs(v));
    // symv works from the lower triangle and matvec from the full matrix, so with equal mirrored
    // values the two products differ only by rounding. A file not marked symmetric would show a
    // real difference and is left out.
    if (lower && coo.symmetric_file) {
      lower->symv(x, ys);
      for (std::size_t i = 0; i < n; ++i) diff = std::max(diff, std::abs(ys[i] - y[i]));
    }

    fmt::print("  {:<14} n={:<6} nnz={:<7} valid={} lower nnz={} A+A^T nnz={} structurally symmetric={}\n", coo.name, n,
               a->nnz(), ok ? "yes" : ok.error().to_string(), lower ? lower->nnz() : 0, sym ? sym->nnz() : 0,
               mirrors ? "yes" : "no");
    fmt::print("  {:<14} max|A*1| = {}{}\n", "", text::real_repr(ymax),
               coo.symmetric_file ? fmt::format(", symv vs matvec max diff = {}", text::real_repr(diff)) : "");
    // Moved last, since the products and the printed lines above still read the matrix.
    b.a = std::move(*a);
    built.push_back(std::move(b));
  }
  // Also reached when each file was skipped. The code below takes the first and the largest
  // element of built, so it needs at least one.
  if (built.empty()) {
    fmt::print("no matrices found; pass the folder as the first argument\n");
    return 1;
  }

  // One malformed matrix: two rows of a column swapped.
  GeneralCsc<double> broken = built.front().a;
  // The first column with two or more entries loses its ascending row order. Only the copy is
  // touched, so the analysis below still gets the intact matrix.
  for (std::size_t j = 0; j < broken.n; ++j)
    if (broken.col_ptr[j + 1] - broken.col_ptr[j] >= 2) {
      std::swap(broken.row_idx[broken.col_ptr[j]], broken.row_idx[broken.col_ptr[j] + 1]);
      break;
    }
  fmt::print("malformed {}: {}\n", built.front().name, broken.validate().error().to_string());
  // Leaves n column pointers where n + 1 are needed, on top of the swapped rows.
  broken.col_ptr.pop_back();
  fmt::print("malformed {}: {}\n", built.front().name, broken.validate().error().to_string());

  // Matching and symbolic analysis: the shared matrices and a 3D grid.
  fmt::print("analysis (default settings):\n");
  const numeric::SolverSettings analysis_settings;
  for (const auto& b : built) analyse(b.name, b.a, analysis_settings);
  {
    const bench::Csc g = bench::to_csc(bench::grid_laplacian(3, 40));
    GeneralCsc<double> grid;
    // The bench arrays are converted to the library's index type by copying, so the grid goes
    // through the same analyse as the matrices from files.
    grid.n = static_cast<std::size_t>(g.n);
    grid.col_ptr.assign(g.col_ptr.begin(), g.col_ptr.end());
    grid.row_idx.assign(g.row_idx.begin(), g.row_idx.end());
    grid.values.assign(g.re.begin(), g.re.end());
    analyse("grid3d_40", grid, analysis_settings);
  }

  // Records of the largest matrix.
  auto& big = *std::max_element(built.begin(), built.end(),
                                [](const Built& l, const Built& r) { return l.a.nnz() < r.a.nnz(); });
  const numeric::SolverSettings settings;
  // big refers into built, so these assignments complete the record that began with the assemble,
  // validate and matvec steps.
  big.diag.threads = settings.threads.payload();
  big.diag.decisions.ordering_requested = std::string(to_string(settings.order.ordering));
  big.diag.decisions.ordering_used = "none (records only, no factorization)";
  big.diag.decisions.scaling = std::string(settings.scaling.name());
  // No factor is computed here, so the entry count of the matrix itself fills the factor fields.
  // With 8-byte values and indices, 1000 entries give 16000 factor bytes and a peak of twice that,
  // 32000.
  big.diag.factor_nnz = big.a.nnz();
  const std::uint64_t value_bytes = sizeof(double), index_bytes = sizeof(std::size_t);
  big.diag.estimate = MemoryEstimate{.value_bytes = value_bytes,
                                     .factor_nnz = big.a.nnz(),
                                     .factor_bytes = big.a.nnz() * (value_bytes + index_bytes),
                                     .transient_peak_bytes = 2 * big.a.nnz() * (value_bytes + index_bytes),
                                     .factor_flops = 2 * big.a.nnz()};
  fmt::print("diagnostics of {} (settings {}):\n  {}\n", big.name, settings.threads.to_string(), big.diag.summary());

  // Reads its factor sizes from the estimate, which must therefore be filled first. One right-hand
  // side of n values makes solve_bytes, 8000 for n = 1000.
  const MemoryPlan plan{.threads = big.diag.threads,
                        .nrhs = 1,
                        .analysis_bytes = memory::pushed(big.a.n + 1) * index_bytes,
                        .analysis_growth_bytes = 0,
                        .factor_bytes = big.diag.estimate->factor_bytes,
                        .factor_peak_bytes = big.diag.estimate->transient_peak_bytes,
                        .solve_bytes = big.a.n * value_bytes,
                        .kept_bytes = memory::pooled_bytes(4, big.diag.threads, big.a.n * value_bytes)};
  fmt::print(
      "memory plan: threads={} nrhs={} analysis_bytes={} analysis_growth_bytes={} factor_bytes={} "
      "factor_peak_bytes={} solve_bytes={} kept_bytes={} peak_bytes={}\n",
      plan.threads, plan.nrhs, plan.analysis_bytes, plan.analysis_growth_bytes, plan.factor_bytes,
      plan.factor_peak_bytes, plan.solve_bytes, plan.kept_bytes, plan.peak_bytes());
  memory::collect();
  return 0;
}
