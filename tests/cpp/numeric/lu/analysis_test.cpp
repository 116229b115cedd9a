// The LU analysis: matching decision, log lines, queries, error paths,
// determinism; and the concurrent memory peak.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "memory.hpp"
#include "numeric/lu/solver.hpp"
#include "numeric/thread_policy.hpp"
#include "symbolic/race.hpp"

namespace {

using namespace tovik;
using namespace lu_test;
using numeric::SolverSettings;
using numeric::Threads;
using numeric::lu::LuSymbolic;
using tovik::OrderingMethod;

// Tridiagonal, diagonally dominant.
Columns tridiagonal(std::size_t n) {
  Columns c(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0) c[j].emplace_back(j - 1, -1.0);
    c[j].emplace_back(j, 4.0);
    if (j + 1 < n) c[j].emplace_back(j + 1, -1.0);
  }
  return c;
}

template <class T>
class AnalyzeTest : public ::testing::Test {};
TYPED_TEST_SUITE(AnalyzeTest, ScalarTypes);

// The matching decision for all four types: dominant gives none; a row
// permutation of a diagonal matrix is matched back onto the diagonal with
// scales that make the matched entries 1; matching = false never matches.
TYPED_TEST(AnalyzeTest, MatchingDecision) {
  using T = TypeParam;
  auto dom = LuSymbolic::analyze(from_columns<T>(tridiagonal(12)), SolverSettings{});
  ASSERT_TRUE(dom);
  EXPECT_FALSE(dom->matching);

  const std::vector<std::size_t> rows = {3, 0, 4, 1, 2};
  Columns perm(5);
  for (std::size_t j = 0; j < 5; ++j) perm[j].emplace_back(rows[j], 2.0 + j);
  const auto a = from_columns<T>(perm);
  auto m = LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->matching);
  EXPECT_EQ(m->matching->perm, Vec<std::size_t>(rows.begin(), rows.end()));
  ASSERT_EQ(m->matching->row_scale.size(), 5u);
  for (std::size_t j = 0; j < 5; ++j) {
    const double v = modulus(a.values[j]) * m->matching->row_scale[rows[j]] * m->matching->col_scale[j];
    EXPECT_NEAR(v, 1.0, 1e-6);
  }
  // Matched onto the diagonal: only the own columns in the structure.
  EXPECT_EQ(m->structure.l_rows.size(), 5u);
  EXPECT_EQ(m->structure.u_cols.size(), 5u);

  SolverSettings off;
  off.matching = false;
  auto n = LuSymbolic::analyze(a, off);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->matching);
}

// An empty row and column: singular whatever the values, so the analysis
// refuses it, with or without the matching, and warns of nothing.
TEST(Analyze, StructurallySingularPatternIsRefused) {
  Columns c = tridiagonal(6);
  c[2].clear();
  for (auto& col : c) std::erase_if(col, [](const Entry& e) { return e.first == 2; });
  for (bool matching : {true, false}) {
    SolverSettings s;
    s.matching = matching;
    LogScope log(LogLevel::Warning);
    auto lu = LuSymbolic::analyze(from_columns<double>(c), s);
    ASSERT_FALSE(lu);
    EXPECT_EQ(lu.error().kind(), TovikError::Kind::StructurallySingular);
    EXPECT_EQ(lu.error().to_string(),
              "matrix is structurally singular (incomplete column-row matching): "
              "column 2 has no entries (structural rank 5 of 6, singular whatever "
              "the values)");
    EXPECT_TRUE(log.capture().with_prefix("lu analyze").empty());
  }
}

// Stored zeros leave the matching of the values short on a pattern that has
// a perfect transversal: the warning names the counts and the analysis goes
// on without a matching (other values on the pattern may be fine).
TEST(Analyze, ValuesThatLeaveTheMatchingShortWarn) {
  Columns c = tridiagonal(6);
  for (auto& e : c[2]) e.second = 0.0;
  LogScope log(LogLevel::Warning);
  auto lu = LuSymbolic::analyze(from_columns<double>(c), SolverSettings{});
  ASSERT_TRUE(lu);
  EXPECT_FALSE(lu->matching);
  const auto lines = log.capture().with_prefix("lu analyze");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::Warning);
  EXPECT_EQ(lines[0].second, "lu analyze: structurally rank-deficient (5 of 6 columns matched); row matching skipped");
}

TEST(Analyze, InfoLine) {
  const auto a = from_columns<double>(tridiagonal(30));
  const std::regex line(
      R"(^lu analyze: n=30 nnz\(A\)=88 ordering=(\w+)( \(requested (\w+)\))? supernodes=(\d+) max_front=(\d+) levels=(\d+) \d+\.\d ms$)");
  for (OrderingMethod req : {OrderingMethod::Auto, OrderingMethod::Amd, OrderingMethod::Rcm}) {
    LogScope log(LogLevel::Info);
    SolverSettings s;
    s.order.ordering = req;
    auto lu = LuSymbolic::analyze(a, s);
    ASSERT_TRUE(lu);
    const auto lines = log.capture().with_prefix("lu ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::Info);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0].second, m, line)) << lines[0].second;
    const Decisions d = lu->analysis.decisions(req);
    EXPECT_EQ(m[1].str(), d.ordering_used);
    // The suffix appears exactly when the used ordering differs from the requested one.
    EXPECT_EQ(m[2].matched, d.ordering_used != d.ordering_requested);
    if (m[2].matched) {
      EXPECT_EQ(m[3].str(), std::string(tovik::to_string(req)));
    }
    EXPECT_EQ(std::stoul(m[4].str()), d.n_supernodes);
    EXPECT_EQ(std::stoul(m[5].str()), d.max_front);
    EXPECT_EQ(std::stoul(m[6].str()), d.tree_levels);
    // Auto is never the used ordering's name; a named ordering is used as asked.
    EXPECT_EQ(m[2].matched, req == OrderingMethod::Auto);
  }
  // At warning level nothing of the analysis is logged.
  LogScope quiet(LogLevel::Warning);
  ASSERT_TRUE(LuSymbolic::analyze(a, SolverSettings{}));
  EXPECT_TRUE(quiet.capture().with_prefix("lu ").empty());
}

// The timed phases at debug level, in order; no matching phase without a
// matching, and none at all with matching switched off.
TEST(Analyze, TimedPhases) {
  Columns c = tridiagonal(8);
  c[3][1].second = 0.0;  // a zero diagonal asks for the matching
  const auto a = from_columns<double>(c);
  const std::regex timed(R"(^(lu analyze: [a-z ]+): \d+\.\d ms$)");
  auto phases = [&](const SolverSettings& s) {
    LogScope log(LogLevel::Debug);
    EXPECT_TRUE(LuSymbolic::analyze(a, s));
    std::vector<std::string> out;
    for (const auto& [lvl, text] : log.capture().with_prefix("lu analyze: ")) {
      std::smatch m;
      if (std::regex_match(text, m, timed)) {
        EXPECT_EQ(lvl, LogLevel::Debug);
        out.push_back(m[1]);
      }
    }
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(phases(SolverSettings{}),
            (S{"lu analyze: matching", "lu analyze: symmetrized pattern", "lu analyze: exact structure"}));
  SolverSettings off;
  off.matching = false;
  EXPECT_EQ(phases(off), (S{"lu analyze: symmetrized pattern", "lu analyze: exact structure"}));
}

TEST(Analyze, EmptyMatrix) {
  GeneralCsc<double> a;
  a.col_ptr = {0};
  LogScope log(LogLevel::Debug);
  SolverSettings s;
  s.order.ordering = OrderingMethod::Amf;
  auto lu = LuSymbolic::analyze(a, s);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->n, 0u);
  EXPECT_EQ(lu->nnz, 0u);
  EXPECT_EQ(lu->analyze_ms, 0.0);
  EXPECT_FALSE(lu->matching);
  EXPECT_FALSE(lu->analysis.inner);
  EXPECT_EQ(lu->structure, numeric::lu::LuStructure::empty());
  EXPECT_EQ(lu->requested_ordering, OrderingMethod::Amf);
  EXPECT_TRUE(log.capture().with_prefix("lu ").empty());
  // Queries of an analysis without a symbolic factorization.
  EXPECT_TRUE(lu->front_dims().empty());
  EXPECT_EQ(lu->n_levels(), 0u);
  EXPECT_TRUE(lu->level_widths().empty());
  EXPECT_EQ(lu->symbolic_factor_nnz(), 0u);
  EXPECT_EQ(lu->heap_bytes(), lu->structure.heap_bytes());
  EXPECT_EQ(lu->input_if_built(), nullptr);
  EXPECT_TRUE(lu->same_pattern(a.col_ptr, a.row_idx));
}

TEST(Analyze, ErrorsPassThrough) {
  // Validation: the matrix's own message.
  GeneralCsc<double> bad = from_columns<double>(tridiagonal(4));
  bad.row_idx[1] = 9;
  auto e = LuSymbolic::analyze(bad, SolverSettings{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), TovikError::Kind::InvalidInput);
  EXPECT_EQ(e.error().to_string(), bad.validate().error().to_string());
  EXPECT_EQ(e.error().to_string().rfind("invalid input: GeneralCsc: ", 0), 0u);

  // A given ordering that is no permutation fails the supernodal analysis.
  SolverSettings s;
  s.order.given_ordering = std::make_shared<const Vec<std::size_t>>(Vec<std::size_t>{0, 1});
  auto o = LuSymbolic::analyze(from_columns<double>(tridiagonal(4)), s);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().to_string(), "invalid input: given ordering is not a permutation of 0..4");
}

// Queries on small known cases: a diagonal matrix (independent 1-column
// supernodes) and a dense 3 x 3 matrix (one supernode).
TEST(Analyze, QueriesKnownCases) {
  auto d =
      LuSymbolic::analyze(from_columns<double>({{{0, 1.0}}, {{1, 1.0}}, {{2, 1.0}}, {{3, 1.0}}}), SolverSettings{});
  ASSERT_TRUE(d);
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(d->front_dims(), (Vec<P>{{1, 1}, {1, 1}, {1, 1}, {1, 1}}));
  EXPECT_EQ(d->n_levels(), 1u);
  EXPECT_EQ(d->level_widths(), (Vec<std::size_t>{4}));
  EXPECT_EQ(d->symbolic_factor_nnz(), 8u);

  Columns full(3);
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 3; ++i) full[j].emplace_back(i, i == j ? 5.0 : 1.0);
  auto f = LuSymbolic::analyze(from_columns<double>(full), SolverSettings{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->front_dims(), (Vec<P>{{3, 3}}));
  EXPECT_EQ(f->n_levels(), 1u);
  EXPECT_EQ(f->level_widths(), (Vec<std::size_t>{1}));
  EXPECT_EQ(f->symbolic_factor_nnz(), 12u);
}

// The queries agree with the analysis they read, on a random matrix with a
// matching; heap_bytes adds up the parts by capacity.
TEST(Analyze, QueriesAgreeWithTheAnalysis) {
  std::mt19937_64 rng(3);
  auto lu = LuSymbolic::analyze(from_columns<double>(random_columns(80, 0.05, 0.5, true, rng)), SolverSettings{});
  ASSERT_TRUE(lu);
  ASSERT_TRUE(lu->matching);
  const auto& sym = lu->analysis.inner->symbolic;
  const auto dims = lu->front_dims();
  ASSERT_EQ(dims.size(), sym.supernodes.size());
  std::size_t nnz = 0, width_sum = 0;
  const auto* sched = lu->analysis.ll_schedule();
  for (std::size_t s = 0; s < dims.size(); ++s) {
    EXPECT_EQ(dims[s], std::make_pair(sym.supernodes[s].ncols, sym.supernodes[s].nrows));
    const std::size_t f = sym.supernodes[s].ncols, r = sched->rows(s).size();
    nnz += f * (f + 1) + 2 * f * (r - f);
    // The exact lists never exceed the symmetric prediction.
    EXPECT_LE(lu->structure.l_list(s).size(), r);
    EXPECT_LE(lu->structure.u_list(s).size(), r);
  }
  EXPECT_EQ(lu->symbolic_factor_nnz(), nnz);
  const auto widths = lu->level_widths();
  EXPECT_EQ(widths.size(), lu->n_levels());
  for (auto w : widths) width_sum += w;
  EXPECT_EQ(width_sum, sym.supernodes.size());
  // Entry 0 counts the supernodes without children.
  std::size_t leaves = 0;
  for (const auto& s : sym.supernodes) leaves += s.children.empty();
  EXPECT_EQ(widths[0], leaves);
  const auto& m = *lu->matching;
  EXPECT_EQ(lu->heap_bytes(), lu->analysis.heap_bytes() + lu->structure.heap_bytes() +
                                  8 * (m.perm.capacity() + m.row_scale.capacity() + m.col_scale.capacity()));
}

// The same analysis on 1, 2 and 4 workers, and with an unbounded automatic
// policy (which never asks for more workers than cores).
TEST(Analyze, SameResultForAnyThreadCount) {
  std::mt19937_64 rng(9);
  const auto a = from_columns<double>(random_columns(300, 0.01, 0.6, true, rng));
  std::optional<LuSymbolic> first;
  for (auto policy : {Threads::Count(1), Threads::Count(2), Threads::Count(4), Threads::Auto(Threads::NO_CAP)}) {
    SolverSettings s;
    s.threads = policy;
    auto lu = LuSymbolic::analyze(a, s);
    ASSERT_TRUE(lu) << policy.to_string();
    ASSERT_TRUE(lu->matching);
    if (!first) {
      first = std::move(*lu);
      continue;
    }
    EXPECT_EQ(lu->matching->perm, first->matching->perm);
    EXPECT_EQ(lu->matching->row_scale, first->matching->row_scale);
    EXPECT_EQ(lu->analysis.inner->symbolic.perm, first->analysis.inner->symbolic.perm);
    EXPECT_EQ(lu->structure, first->structure);
  }
}

// Brute force: the heaviest set of at most 2 x max(threads, 1) supernodes
// with no ancestor relation, over every subset of a small forest.
std::uint64_t brute_peak(const std::vector<std::size_t>& parent, const std::vector<std::uint64_t>& w,
                         std::size_t threads) {
  const std::size_t n = w.size(), limit = 2 * std::max<std::size_t>(threads, 1);
  auto ancestor = [&](std::size_t a, std::size_t b) {  // a is a proper ancestor of b
    for (std::size_t v = parent[b]; v != SIZE_MAX; v = parent[v])
      if (v == a) return true;
    return false;
  };
  std::uint64_t best = 0;
  for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
    if (static_cast<std::size_t>(std::popcount(mask)) > limit) continue;
    bool ok = true;
    std::uint64_t sum = 0;
    for (std::size_t a = 0; a < n && ok; ++a) {
      if (!(mask >> a & 1)) continue;
      sum += w[a];
      for (std::size_t b = 0; b < n && ok; ++b)
        if (a != b && (mask >> b & 1) && ancestor(a, b)) ok = false;
    }
    if (ok) best = std::max(best, sum);
  }
  return best;
}

std::uint64_t peak_of(const std::vector<std::size_t>& parent, const std::vector<std::uint64_t>& w,
                      std::size_t threads) {
  std::vector<std::vector<std::size_t>> children(w.size());
  for (std::size_t v = 0; v < w.size(); ++v)
    if (parent[v] != SIZE_MAX) children[parent[v]].push_back(v);
  return memory::concurrent_peak(
      w.size(), [&](std::size_t v) -> const auto& { return children[v]; }, threads,
      [&](std::size_t v) { return w[v]; });
}

TEST(ConcurrentPeak, KnownShapes) {
  constexpr std::size_t R = SIZE_MAX;
  EXPECT_EQ(peak_of({}, {}, 4), 0u);
  EXPECT_EQ(peak_of({R}, {7}, 0), 7u);
  // A chain: the largest single weight.
  EXPECT_EQ(peak_of({1, 2, 3, R}, {5, 9, 2, 4}, 8), 9u);
  // A root over four leaves, one thread (two tasks): the two largest leaves,
  // or the root when it is heavier.
  EXPECT_EQ(peak_of({4, 4, 4, 4, R}, {3, 8, 6, 1, 10}, 1), 14u);
  EXPECT_EQ(peak_of({4, 4, 4, 4, R}, {3, 8, 6, 1, 20}, 1), 20u);
  // threads = 0 behaves as 1.
  EXPECT_EQ(peak_of({4, 4, 4, 4, R}, {3, 8, 6, 1, 10}, 0), 14u);
  // Separate roots: up to 2a of them count.
  EXPECT_EQ(peak_of({R, R, R, R, R}, {1, 2, 3, 4, 5}, 1), 9u);
  EXPECT_EQ(peak_of({R, R, R, R, R}, {1, 2, 3, 4, 5}, 2), 14u);
  // Sums saturate instead of wrapping.
  EXPECT_EQ(peak_of({R, R}, {UINT64_MAX - 1, 5}, 1), UINT64_MAX);
}

TEST(ConcurrentPeak, RandomForestsMatchBruteForce) {
  std::mt19937_64 rng(21);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 1 + trial % 12;
    std::vector<std::size_t> parent(n);
    std::vector<std::uint64_t> w(n);
    for (std::size_t v = 0; v < n; ++v) {
      // Parents above their children; some roots.
      parent[v] = (v + 1 < n && rng() % 4 != 0) ? v + 1 + rng() % (n - v - 1) : SIZE_MAX;
      w[v] = rng() % 100;
    }
    for (std::size_t threads : {0, 1, 2, 3}) EXPECT_EQ(peak_of(parent, w, threads), brute_peak(parent, w, threads));
  }
}

TEST(ConcurrentPeak, OverSymbolicFactorization) {
  auto lu = LuSymbolic::analyze(from_columns<double>(tridiagonal(40)), SolverSettings{});
  ASSERT_TRUE(lu);
  const auto& sym = lu->analysis.inner->symbolic;
  // Unit weights: the most supernodes that can run at once, capped by 2a.
  const auto one = [](std::size_t) { return std::uint64_t(1); };
  EXPECT_GE(memory::concurrent_peak(sym, 1, one), 1u);
  EXPECT_LE(memory::concurrent_peak(sym, 1, one), 2u);
  EXPECT_LE(memory::concurrent_peak(sym, 64, one), sym.supernodes.size());
}

}  // namespace

namespace {

// The input program: built once from the analysed pattern through the row
// map, counted in heap_bytes once built; another pattern of the same size is
// refused before anything is built.
TEST(Analyze, InputProgramOfTheAnalysedPatternOnly) {
  std::mt19937_64 rng(17);
  const auto a = from_columns<double>(random_columns(40, 0.08, 0.5, true, rng));
  auto lu = LuSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(lu);
  ASSERT_TRUE(lu->matching);
  EXPECT_TRUE(lu->same_pattern(a.col_ptr, a.row_idx));

  // Same n and entry count, one entry moved to another row.
  auto other = a;
  std::size_t j = 0;
  while (a.col_ptr[j + 1] - a.col_ptr[j] == 40 || a.col_ptr[j + 1] == a.col_ptr[j]) ++j;
  for (std::size_t r = 0; r < 40; ++r)
    if (!std::binary_search(a.row_idx.begin() + a.col_ptr[j], a.row_idx.begin() + a.col_ptr[j + 1], r)) {
      other.row_idx[a.col_ptr[j + 1] - 1] = r;
      break;
    }
  std::sort(other.row_idx.begin() + other.col_ptr[j], other.row_idx.begin() + other.col_ptr[j + 1]);
  ASSERT_TRUE(other.validate());
  EXPECT_FALSE(lu->same_pattern(other.col_ptr, other.row_idx));
  auto refused = lu->input_program(other.col_ptr, other.row_idx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), numeric::supernodal::pattern_mismatch());
  EXPECT_EQ(lu->input_if_built(), nullptr);

  const std::size_t before = lu->heap_bytes();
  LogScope log(LogLevel::Debug);
  auto built = lu->input_program(a.col_ptr, a.row_idx);
  ASSERT_TRUE(built);
  ASSERT_NE(*built, nullptr);
  EXPECT_EQ(lu->input_if_built(), *built);
  auto again = lu->input_program(a.col_ptr, a.row_idx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *built);
  EXPECT_EQ(log.capture().with_prefix("lu: input program").size(), 1u);
  EXPECT_EQ(lu->heap_bytes(), before + (*built)->heap_bytes());

  const auto map = *lu->row_map();
  const auto ref = numeric::supernodal::InputProgram::general(a.col_ptr, a.row_idx, std::span<const std::size_t>(map),
                                                              lu->analysis.inner->symbolic);
  EXPECT_EQ((*built)->lptr, ref.lptr);
  EXPECT_EQ((*built)->lrows, ref.lrows);
  EXPECT_EQ((*built)->uptr, ref.uptr);
  EXPECT_EQ((*built)->ucols, ref.ucols);
  EXPECT_EQ((*built)->dest, ref.dest);
  EXPECT_FALSE(lu->input_program(other.col_ptr, other.row_idx));
}

}  // namespace
