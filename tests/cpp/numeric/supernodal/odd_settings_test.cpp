// Settings are stored as given, whatever their value (a NaN fraction, a zero
// or huge count): every consumer built so far must still give a valid
// analysis or a clear error, never a crash, a hang or an index out of range.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "symbolic/brute_force.hpp"
#include "numeric/supernodal/analysis.hpp"

namespace tovik {
namespace {

using numeric::SolverSettings;
using tovik::OrderingMethod;

// Every ordered comparison with NaN is false, so a range test such as "v < lo || v > hi" lets it
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Adding one to this wraps to 0 and doubling it wraps too, so it exposes sums and products formed
// from a setting before any bound is applied.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kHuge32 = std::numeric_limits<std::uint32_t>::max();

// The name does more than label failures: check() cuts it at the first '=' to get the setting, and
// the test picks the entry point by the prefix "threads". A new case must keep the form
// "setting=value".
struct Case {
  std::string name;
  std::function<void(SolverSettings&)> set;
};

// Builds 116 cases: 8 fractions with 7 values, 12 counts and 4 32-bit counts with 3 values each,
// then 12 cases written out by hand. The hand-written ones mostly set several fields together.
std::vector<Case> cases() {
  std::vector<Case> out;
  // The accessor returns a reference, so the stored closure can write to a settings object that
  // does not exist yet. It captures field and v by value because the case outlives this call; out
  // is only used while the list is built.
  auto fractions = [&](const std::string& name, std::function<double&(SolverSettings&)> field) {
    for (double v : {kNaN, kInf, -kInf, -1.0, 0.0, 5.0, 1e308})
      out.push_back({name + "=" + std::to_string(v), [field, v](SolverSettings& s) { field(s) = v; }});
  };
  auto counts = [&](const std::string& name, std::function<std::uint64_t&(SolverSettings&)> field) {
    for (std::uint64_t v : {std::uint64_t(0), std::uint64_t(1), kHuge})
      out.push_back({name + "=" + std::to_string(v), [field, v](SolverSettings& s) { field(s) = v; }});
  };
  // A separate helper is needed because a std::uint64_t& cannot bind to a 32-bit field, and the
  // largest value differs as well.
  auto counts32 = [&](const std::string& name, std::function<std::uint32_t&(SolverSettings&)> field) {
    for (std::uint32_t v : {std::uint32_t(0), std::uint32_t(1), kHuge32})
      out.push_back({name + "=" + std::to_string(v), [field, v](SolverSettings& s) { field(s) = v; }});
  };
  // The explicit reference return type is required here and below: without it the lambda would
  // return a copy, which cannot serve as the double& the helper writes through.
  fractions("path_like_fraction", [](SolverSettings& s) -> double& { return s.path_like_fraction; });
  fractions("root_cap_fraction", [](SolverSettings& s) -> double& { return s.root_cap_fraction; });
  fractions("amd_dense_alpha", [](SolverSettings& s) -> double& { return s.order.amd_dense_alpha; });
  fractions("amf_dense_alpha", [](SolverSettings& s) -> double& { return s.order.amf_dense_alpha; });
  fractions("compress_max_ratio", [](SolverSettings& s) -> double& { return s.order.compress_max_ratio; });
  fractions("nd_two_hop_ratio", [](SolverSettings& s) -> double& { return s.order.nd_two_hop_ratio; });
  fractions("nd_max_imbalance", [](SolverSettings& s) -> double& { return s.order.nd_max_imbalance; });
  fractions("nd_max_overshoot", [](SolverSettings& s) -> double& { return s.order.nd_max_overshoot; });
  counts("nemin", [](SolverSettings& s) -> std::uint64_t& { return s.nemin; });
  counts("relax_min_n", [](SolverSettings& s) -> std::uint64_t& { return s.relax_min_n; });
  counts("root_cap_min_n", [](SolverSettings& s) -> std::uint64_t& { return s.root_cap_min_n; });
  counts("root_cap_max", [](SolverSettings& s) -> std::uint64_t& { return s.root_cap_max; });
  counts("race_nd_min_n", [](SolverSettings& s) -> std::uint64_t& { return s.order.race_nd_min_n; });
  counts("race_nd_min_work", [](SolverSettings& s) -> std::uint64_t& { return s.order.race_nd_min_work; });
  counts("race_assumed_workers", [](SolverSettings& s) -> std::uint64_t& { return s.order.race_assumed_workers; });
  counts("race_eager_nd_min_nnz", [](SolverSettings& s) -> std::uint64_t& { return s.order.race_eager_nd_min_nnz; });
  counts("nd_seed", [](SolverSettings& s) -> std::uint64_t& { return s.order.nd_seed; });
  counts("nd_move_limit", [](SolverSettings& s) -> std::uint64_t& { return s.order.nd_move_limit; });
  counts("nd_parallel_min_vertices",
         [](SolverSettings& s) -> std::uint64_t& { return s.order.nd_parallel_min_vertices; });
  counts("nd_parallel_min_edges", [](SolverSettings& s) -> std::uint64_t& { return s.order.nd_parallel_min_edges; });
  counts32("nd_init_trials", [](SolverSettings& s) -> std::uint32_t& { return s.order.nd_init_trials; });
  counts32("nd_coarsen_floor", [](SolverSettings& s) -> std::uint32_t& { return s.order.nd_coarsen_floor; });
  counts32("nd_leaf_size", [](SolverSettings& s) -> std::uint32_t& { return s.order.nd_leaf_size; });
  counts32("nd_fm_passes", [](SolverSettings& s) -> std::uint32_t& { return s.order.nd_fm_passes; });
  // The ensemble with every gate open: its size decides how many dissections run.
  for (std::uint64_t v : {std::uint64_t(0), std::uint64_t(5), kHuge})
    out.push_back({"race_ensemble_size=" + std::to_string(v), [v](SolverSettings& s) {
                     s.order.race_ensemble_size = v;
                     s.order.nd_ensemble = true;
                     s.order.race_ensemble_min_flops = 0;
                     s.order.race_nd_min_work = 0;
                     s.order.race_nd_min_n = 0;
                   }});
  // Covers both limits at zero, both at the maximum, and one at each extreme, since a product of
  // the two wraps in some of these pairs and not in others.
  for (auto [w, r] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {kHuge, kHuge}, {1, kHuge}, {kHuge, 0}})
    out.push_back({"relax=(" + std::to_string(w) + "," + std::to_string(r) + ")", [w, r](SolverSettings& s) {
                     s.relax = numeric::settings::Relax{w, r};
                     s.relax_min_n = 0;
                   }});
  // Several odd values at once, for each of the two strategies, so that they also meet in
  // combination and not just one by one.
  for (auto a : {AmalgamationStrategy::Adjacency, AmalgamationStrategy::Renumber})
    out.push_back({"amalgamation=" + std::string(tovik::to_string(a)) + " with odd caps", [a](SolverSettings& s) {
                     s.amalgamation = a;
                     s.nemin = kHuge;
                     s.root_cap_min_n = 0;
                     s.root_cap_fraction = kNaN;
                     s.path_like_fraction = kInf;
                   }});
  for (std::uint64_t t : {std::uint64_t(0), kHuge})
    out.push_back(
        {"threads=" + std::to_string(t), [t](SolverSettings& s) { s.threads = numeric::settings::Threads::Count(t); }});
  out.push_back(
      {"threads=auto without cap", [](SolverSettings& s) { s.threads = numeric::settings::Threads::Auto(kHuge); }});
  return out;
}

// The analysis is a consistent record: a permutation with its inverse,
// supernodes that tile 0..n-1, and the brute-force factor size.
void check(const Result<numeric::supernodal::SupernodalAnalysis>& a, const sparse::CscPattern& p,
           const std::string& label) {
  // A refusal is accepted only here, and the return keeps the code below from reading a result
  // that holds no value.
  if (!a) {
    // Only the dissection refuses option values, naming the setting.
    const std::string setting = label.substr(0, label.find('='));
    EXPECT_EQ(a.error().kind(), TovikError::Kind::InvalidInput) << label;
    // For the label "nd_leaf_size=0 ..." the setting is "nd_leaf_size" and the message must
    // contain "nd_leaf_size must be". An error for "nemin=0" fails at this line.
    EXPECT_TRUE(setting.starts_with("nd_")) << label << ": " << a.error().to_string();
    EXPECT_NE(a.error().to_string().find(setting + " must be"), std::string::npos) << a.error().to_string();
    return;
  }
  const std::size_t n = p.n;
  // A failed ASSERT leaves check() only, so the test goes on with the next case.
  ASSERT_TRUE(a->inner) << label;
  const auto& sym = a->inner->symbolic;
  ASSERT_EQ(sym.perm.size(), n) << label;
  ASSERT_EQ(sym.iperm.size(), n) << label;
  for (std::size_t k = 0; k < n; ++k) {
    // The bound comes first because the next line uses perm[k] as an index. Together they prove a
    // permutation: if two k shared one value, a single iperm entry would have to equal both.
    ASSERT_LT(sym.perm[k], n) << label;
    ASSERT_EQ(sym.iperm[sym.perm[k]], k) << label;
  }
  // The first column not yet covered. Widths 2 and 3 must start at 0 and 2 and leave next at 5, so
  // a gap, an overlap or a wrong order shows at once.
  std::size_t next = 0;
  for (const auto& s : sym.supernodes) {
    ASSERT_EQ(s.first_col, next) << label;
    ASSERT_GE(s.ncols, 1u) << label;
    ASSERT_LE(s.ncols, s.nrows) << label;
    next += s.ncols;
  }
  ASSERT_EQ(next, n) << label;
  std::vector<std::size_t> perm(sym.perm.begin(), sym.perm.end());
  testing::BruteFactor l(testing::permuted(p, perm));
  std::size_t total = 0;
  for (std::size_t j = 0; j < n; ++j) total += l.count(j);
  // The expected total depends only on the pattern and the permutation, so it must hold however
  // the settings made supernodes merge.
  EXPECT_EQ(sym.factor_nnz, total) << label;
}

// The lower triangle of a symmetric pattern: the analysis' input.
sparse::CscPattern lower_of(const sparse::CscPattern& p) {
  // Keeps the diagonal and the entries below it, in their given order: rows 0, 1, 2 of column 1
  // become 1, 2. Both halves must be present in p, as an entry stored only above the diagonal
  // would be lost.
  sparse::CscPattern out;
  out.n = p.n;
  out.col_ptr.push_back(0);
  for (std::size_t j = 0; j < p.n; ++j) {
    for (std::size_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q)
      if (p.row_idx[q] >= j) out.row_idx.push_back(p.row_idx[q]);
    // Pushed for empty columns too, so col_ptr ends with n + 1 entries.
    out.col_ptr.push_back(out.row_idx.size());
  }
  return out;
}

TEST(OddSettings, AnalysesStaySafe) {
  // A grid large enough for several dissection levels, and a pattern with a
  // dense row (the dense-row thresholds) and isolated columns.
  const sparse::CscPattern grid = testing::grid2d(24);
  const std::size_t m = 300;
  std::vector<std::vector<char>> a(m, std::vector<char>(m, 0));
  for (std::size_t j = 0; j < m; ++j) {
    a[j][j] = 1;
    // Links the last row to 256 of the 299 other columns, skipping the 43 multiples of 7.
    if (j % 7 != 0) a[j][m - 1] = a[m - 1][j] = 1;
    // Pairs j with j + 1 for multiples of 3. A multiple of 7 with remainder 2 by 3, such as 14,
    // gets neither link and stays isolated.
    if (j + 1 < m && j % 3 == 0) a[j][j + 1] = a[j + 1][j] = 1;
  }
  std::vector<std::vector<std::size_t>> cols(m);
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t i = 0; i < m; ++i)
      if (a[j][i]) cols[j].push_back(i);
  const sparse::CscPattern dense_row = testing::from_columns(cols);
  for (const Case& c : cases()) {
    // This m hides the pattern size m above. Each case runs with two orderings on two patterns,
    // 464 analyses in all.
    for (OrderingMethod m : {OrderingMethod::Auto, OrderingMethod::MetisND}) {
      for (const sparse::CscPattern* p : {&grid, &dense_row}) {
        // Fresh settings for each run, so no case inherits values from the one before.
        SolverSettings s;
        s.order.ordering = m;
        c.set(s);
        const std::string label = c.name + " " + std::string(tovik::to_string(m)) + " n=" + std::to_string(p->n);
        const sparse::CscPattern low = lower_of(*p);
        // One pool for all but the thread-count cases, which need their own.
        const bool own_pool = c.name.starts_with("threads");
        // The analysis gets the lower triangle, while check() gets the full symmetric pattern for
        // its brute-force count.
        check(own_pool ? numeric::supernodal::analyze_with(low.n, low.col_ptr, low.row_idx, s)
                       : numeric::supernodal::analyze_with_inner(low.n, low.col_ptr, low.row_idx, s),
              *p, label);
      }
    }
  }
}

}  // namespace
}  // namespace tovik
