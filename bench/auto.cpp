// The three direct routes and the automatic path on the same matrices:
// analysis plus factorization (the median of --reps runs, the routes taking
// turns) and one solve per route, with the automatic path's backend and its
// time relative to the fastest of the three routes. CSV:
// matrix,n,nnz,path,backend,factor_ms,solve_ms,backward_error,ratio_to_best
// LDL^T runs only where the values are symmetric. Arguments: Matrix Market
// files to add to the built-in set, "--reps N" (default 3), "--phases" (instead
// of the table, the automatic path's steps timed one by one, best of --reps:
// matrix,phase,ms), "--auto-only" (of those, the whole automatic factor only),
// "--only NAME" (the matrices whose name contains NAME), "--phase LIST" (the
// phases named in LIST only, e.g. klu_analysis,ldlt_candidate).

#include "numeric/auto.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "general.hpp"
#include "mtx.hpp"
#include "scaling/candidates.hpp"
#include "scaling/hopcroft_karp.hpp"

namespace {

namespace ap = tovik::numeric::autopath;
namespace klu = tovik::numeric::klu;
namespace ldlt = tovik::numeric::ldlt;
namespace lu = tovik::numeric::lu;
using tovik::GeneralCsc;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

GeneralCsc<double> general(const bench::Coo& coo) { return bench::general_of(bench::to_csc(coo)); }

// Circuit-shaped: small strongly connected blocks coupled upward, behind
// random permutations.
bench::Coo circuit(std::int64_t n, std::uint64_t seed) {
  // A fixed seed repeats the generator's sequence, so within one build each run of the bench times
  // the same matrix.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  bench::Coo m;
  m.name = "circuit_" + std::to_string(n);
  m.n = n;
  auto add = [&](std::int64_t r, std::int64_t c, double v) {
    m.rows.push_back(r), m.cols.push_back(c), m.re.push_back(v);
  };
  std::int64_t s = 0;
  while (s < n) {
    const int p = pick(rng);
    // p falls in 0..99: below 50 the block is a single unknown, 50..89 give 2 to 9 and 90..99 give
    // 10 to 19. For example p = 57 gives 2 + 57 % 8 = 3. The bound n - s cuts the last block so
    // that indices stay below n.
    const std::int64_t k = std::min<std::int64_t>(p < 50 ? 1 : p < 90 ? 2 + p % 8 : 10 + p % 30, n - s);
    for (std::int64_t i = 0; i < k; ++i) {
      add(s + i, s + i, 3.0 + u(rng));
      // Linking each unknown to its cyclic successor closes a ring through the block, which makes
      // it strongly connected. With k = 1 the successor is the unknown itself and would double the
      // diagonal entry.
      if (k >= 2) add(s + (i + 1) % k, s + i, u(rng));
      // With k = 3 this offset would land on the diagonal and with k = 2 on the ring entry; from k
      // = 4 on it has a position of its own.
      if (k >= 4) add(s + (i + 3) % k, s + i, 0.5 * u(rng));
      // Rows s - 64 to s - 1 belong to earlier blocks, so coupling lies on one side of the block
      // diagonal and no cycle can join two blocks. The first block has nothing before it, hence s
      // > 0.
      if (s > 0 && pick(rng) < 60)
        add(std::uniform_int_distribution<std::int64_t>(std::max<std::int64_t>(0, s - 64), s - 1)(rng), s + i, u(rng));
    }
    s += k;
  }
  // Rows and columns get separate permutations, which scatters the large diagonal entries and
  // hides the block form; the values themselves stay as they are.
  std::vector<std::int64_t> pr(static_cast<std::size_t>(n)), pc(static_cast<std::size_t>(n));
  std::iota(pr.begin(), pr.end(), 0);
  std::iota(pc.begin(), pc.end(), 0);
  std::shuffle(pr.begin(), pr.end(), rng);
  std::shuffle(pc.begin(), pc.end(), rng);
  for (auto& r : m.rows) r = pr[static_cast<std::size_t>(r)];
  for (auto& c : m.cols) c = pc[static_cast<std::size_t>(c)];
  return m;
}

// The 7-point Laplacian with convection: symmetric pattern, unsymmetric values.
bench::Coo convection(std::int64_t k) {
  bench::Coo m = bench::grid_laplacian(3, k);
  m.name = "convection3d_" + std::to_string(k);
  // Mirrored entries that start equal end 0.6 apart, so symmetric_values returns false and
  // bench_one leaves the ldlt route out for this matrix.
  for (std::size_t e = 0; e < m.rows.size(); ++e)
    if (m.rows[e] != m.cols[e]) m.re[e] += m.rows[e] < m.cols[e] ? 0.3 : -0.3;
  return m;
}

// Looks up the slot of each entry's mirror image and compares the two values exactly, without a
// tolerance. A pattern that is not symmetric has no such map and gives false at once. The layout
// is dereferenced untested, so the matrix must be well formed.
bool symmetric_values(const GeneralCsc<double>& a) {
  tovik::CscLayout layout = *tovik::CscLayout::of(a);
  const auto mirror = layout.transpose_slots();
  if (!mirror) return false;
  for (std::size_t t = 0; t < a.values.size(); ++t)
    if (a.values[t] != a.values[(*mirror)[t]]) return false;
  return true;
}

// Keeps the entries on and below the diagonal in their order within each column. An empty column
// repeats the previous pointer, so col_ptr always ends with a.n + 1 entries.
tovik::CscMatrix<double> lower_of(const GeneralCsc<double>& a) {
  tovik::CscMatrix<double> l;
  l.n = a.n;
  l.col_ptr.push_back(0);
  for (std::size_t c = 0; c < a.n; ++c) {
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
      if (a.row_idx[p] >= c) l.row_idx.push_back(a.row_idx[p]), l.values.push_back(a.values[p]);
    l.col_ptr.push_back(l.row_idx.size());
  }
  return l;
}

// Divides the largest residual entry by norm(A) * norm(x) + norm(b), in the infinity norm, so that
// matrices of different scale can be compared. For 2 x = 2 with x = 0.9 that is 0.2 / (2 * 0.9 +
// 2), about 0.053.
double backward_error(const GeneralCsc<double>& a, const tovik::Vec<double>& x, const std::vector<double>& b) {
  std::vector<double> r(b), rowsum(a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      r[a.row_idx[p]] -= a.values[p] * x[c];
      rowsum[a.row_idx[p]] += std::abs(a.values[p]);
    }
  double rn = 0, an = 0, xn = 0, bn = 0;
  for (std::size_t i = 0; i < a.n; ++i) {
    rn = std::max(rn, std::abs(r[i]));
    an = std::max(an, rowsum[i]);
    xn = std::max(xn, std::abs(x[i]));
    bn = std::max(bn, std::abs(b[i]));
  }
  return rn / (an * xn + bn);
}

// The factorization of an analysis, or the analysis's error.
template <class S, class F>
auto then(tovik::Result<S> s, F factor) -> decltype(factor(*s)) {
  if (!s) return tovik::fail(std::move(s.error()));
  return factor(*s);
}

struct Row {
  explicit Row(std::string p) : path(std::move(p)) {}
  std::string path, backend;
  std::vector<double> factor_runs;
  bool failed = false;
  double solve_ms = std::numeric_limits<double>::quiet_NaN();
  double berr = std::numeric_limits<double>::quiet_NaN();

  // Median over a sorted copy, or NaN without runs. Runs of 1, 2, 3 and 10 ms give k = 2 and 0.5 *
  // (2 + 3) = 2.5, so one slow outlier has little weight; three runs give v[1].
  double factor_ms() const {
    if (factor_runs.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v = factor_runs;
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
  }
};

// One timed run of make() (an analysis plus a factorization) into the row;
// the last run also solves once with its handle.
template <class Make>
void run_once(Row& row, const GeneralCsc<double>& a, const std::vector<double>& b, bool last, Make& make) {
  const auto t = Clock::now();
  auto h = make();
  const double ms = ms_since(t);
  if (!h) {
    // The message goes out in the backend column, and failed makes the step in bench_one pass over
    // this path in later turns.
    row.backend = "error: " + h.error().to_string();
    row.failed = true;
    return;
  }
  row.factor_runs.push_back(ms);
  if (!last) return;
  if constexpr (requires { h->backend_name(); }) row.backend = h->backend_name();
  const auto s = Clock::now();
  auto x = h->solve(std::span<const double>(b));
  row.solve_ms = ms_since(s);
  if (x) row.berr = backward_error(a, *x, b);
}

void bench_one(const bench::Coo& coo, int reps) {
  const GeneralCsc<double> a = general(coo);
  std::vector<double> b(a.n);
  for (std::size_t i = 0; i < a.n; ++i) b[i] = std::sin(0.37 * static_cast<double>(i)) + 0.5;
  const tovik::SolverSettings ss;
  auto klu_make = [&] {
    return then(klu::KluSymbolic::analyze(a, tovik::KluSettings{}),
                [&](const klu::KluSymbolic& s) { return s.factor(a, tovik::KluSettings{}); });
  };
  auto lu_make = [&] {
    return then(lu::LuSymbolic::analyze(a, ss), [&](const lu::LuSymbolic& s) { return s.factor(a, ss); });
  };
  // LDL^T gets only the lower triangle, so differing upper values would go unnoticed and it would
  // solve another system. The test and the copy of the triangle stay outside the timed calls.
  const bool symmetric = symmetric_values(a);
  const tovik::CscMatrix<double> l = symmetric ? lower_of(a) : tovik::CscMatrix<double>{};
  auto ldlt_make = [&] {
    return then(ldlt::LdltSymbolic::analyze(l, ss), [&](const ldlt::LdltSymbolic& s) { return s.factor(l, ss); });
  };
  auto auto_make = [&] { return ap::AutoSolver<double>::factor(a, ap::AutoSettings{}); };

  // The paths take turns, the first one moving run by run, so a drifting
  // machine slows them alike; each time is the median of its runs.
  std::vector<Row> rows{Row("klu"), Row("lu")};
  if (symmetric) rows.emplace_back("ldlt");
  rows.emplace_back("auto");
  auto step = [&](std::size_t i, bool last) {
    Row& row = rows[i];
    if (row.failed) return;
    if (row.path == "klu") run_once(row, a, b, last, klu_make);
    if (row.path == "lu") run_once(row, a, b, last, lu_make);
    if (row.path == "ldlt") run_once(row, a, b, last, ldlt_make);
    if (row.path == "auto") run_once(row, a, b, last, auto_make);
  };
  // With four rows the first round runs 0, 1, 2, 3 and the second 1, 2, 3, 0. The final round also
  // solves, and main keeps reps at 1 or more, so there is one.
  for (int r = 0; r < reps; ++r)
    for (std::size_t j = 0; j < rows.size(); ++j) step((static_cast<std::size_t>(r) + j) % rows.size(), r + 1 == reps);
  double best = std::numeric_limits<double>::infinity();
  for (const Row& r : rows)
    if (r.path != "auto" && !std::isnan(r.factor_ms())) best = std::min(best, r.factor_ms());
  for (const Row& r : rows) {
    std::printf("%s,%zu,%zu,%s,%s,%.2f,%.3f,%.2e,", coo.name.c_str(), a.n, a.nnz(), r.path.c_str(),
                r.backend.empty() ? r.path.c_str() : r.backend.c_str(), r.factor_ms(), r.solve_ms, r.berr);
    // Only the automatic path fills the last column: 1.00 is as fast as the best direct route,
    // 2.00 takes twice its time. The other rows end with an empty field.
    if (r.path == "auto")
      std::printf("%.2f\n", r.factor_ms() / best);
    else
      std::printf("\n");
  }
  std::fflush(stdout);
}

template <class F>
double best_ms(int reps, F step) {
  double t = std::numeric_limits<double>::infinity();
  for (int r = 0; r < reps; ++r) {
    const auto s = Clock::now();
    // The result lives until the end of the loop body, after the time is taken, so freeing it is
    // not measured. This is why each step has to return a value.
    [[maybe_unused]] auto out = step();
    t = std::min(t, ms_since(s));
  }
  return t;
}

// The steps of AutoSolver::factor one by one, each the best of reps runs.
void phases_one(const bench::Coo& coo, int reps, bool auto_only, const std::string& pick) {
  const GeneralCsc<double> a = general(coo);
  const ap::AutoSettings settings;
  if (auto_only) {
    const double t = best_ms(reps, [&] { return ap::AutoSolver<double>::factor(a, settings); });
    std::printf("%s,auto_total,%.3f\n", coo.name.c_str(), t);
    std::fflush(stdout);
    return;
  }
  // Searches the list for the phase name, not the reverse, so names must be written in full; an
  // empty list selects everything.
  auto wanted = [&](const char* name) { return pick.empty() || pick.find(name) != std::string::npos; };
  auto best = [&](const char* name, auto step) {
    if (!wanted(name)) return;
    std::printf("%s,%s,%.3f\n", coo.name.c_str(), name, best_ms(reps, step));
  };
  best("layout", [&] { return tovik::CscLayout::of(a); });
  best("structural_check", [&] { return ap::AutoSymbolic::create(*tovik::CscLayout::of(a)); });
  best("lookahead", [&] {
    return tovik::scaling::lookahead_transversal(a.n, a.col_ptr, a.row_idx,
                                                 tovik::scaling::candidate_work_budget(a.n, a.nnz()));
  });
  best("hk", [&] { return tovik::scaling::hk_transversal(a.n, a.col_ptr, a.row_idx, true); });
  best("klu_analysis", [&] { return klu::KluSymbolic::analyze(a, settings.klu_effective()); });
  // Made once outside the clock, because the transpose_slots, ldlt_candidate and ldlt_factor
  // phases share its layout.
  const auto sym = ap::AutoSymbolic::create(*tovik::CscLayout::of(a));
  best("transpose_slots", [&] { return sym->layout().transpose_slots(); });
  best("ldlt_candidate", [&] { return ap::LdltCandidate::build(sym->layout(), settings.settings); });
  best("lu_analysis", [&] { return lu::LuSymbolic::analyze(a, settings.settings); });
  // Its predictions gate the KLU timing: predicted work must stay below 25 per predicted nonzero,
  // so 1000 nonzeros allow less than 25000. The maximum with 1 keeps the bound positive for a zero
  // count.
  const auto k = klu::KluSymbolic::analyze(a, settings.klu_effective());
  // KLU factorizations of supernodal-routed matrices take seconds: left out.
  if (static_cast<double>(k->predicted_work) < 25.0 * static_cast<double>(std::max<std::uint64_t>(k->predicted_nnz, 1)))
    best("klu_factor", [&] { return k->factor(a, settings.klu_effective()); });
  // An unwanted phase gets an error in place of an analysis, which makes the test below skip it
  // and saves the cost of analysing.
  const auto l = wanted("lu_factor")
                     ? lu::LuSymbolic::analyze(a, settings.settings)
                     : tovik::Result<lu::LuSymbolic>(tovik::fail(tovik::TovikError::invalid_input("not wanted")));
  if (l) best("lu_factor", [&] { return l->factor(a, settings.settings); });
  if (wanted("ldlt_factor") && symmetric_values(a)) {
    const auto c = ap::LdltCandidate::build(sym->layout(), settings.settings);
    const tovik::CscMatrix<double> lo = lower_of(a);
    if (c) best("ldlt_factor", [&] { return c->symbolic.factor(lo, settings.settings); });
  }
  best("auto_total", [&] { return ap::AutoSolver<double>::factor(a, settings); });
  // has_value() reduces the result to a bool, so the analysis is destroyed inside the step and its
  // release counts in the time.
  best("auto_analysis", [&] {
    return ap::AutoSymbolic::analyze(*tovik::CscLayout::of(a), std::span<const double>(a.values), settings)
        .has_value();
  });
  // The eager analysis (analyze_auto in Python), then a handle over it.
  best("auto_eager", [&] {
    // The handle is made from the analysis alone, so the values have to be copied into it before
    // refactor computes with them.
    auto s = ap::AutoSymbolic::analyze(*tovik::CscLayout::of(a), std::span<const double>(a.values), settings);
    if (!s) return false;
    auto h = ap::AutoSolver<double>::over(std::make_shared<const ap::AutoSymbolic>(std::move(*s)));
    std::copy(a.values.begin(), a.values.end(), h.values().begin());
    return h.refactor(settings).has_value();
  });
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  bool phases = false, auto_only = false;
  std::string only, pick;
  std::vector<std::string> files;
  // Options with a value consume the next argument through ++i. --auto-only switches the phases
  // mode on as well, while the list from --phase is used only in that mode.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--phases")
      phases = true;
    else if (arg == "--auto-only")
      phases = auto_only = true;
    else if (arg == "--phase" && i + 1 < argc)
      pick = argv[++i];
    else if (arg == "--only" && i + 1 < argc)
      only = argv[++i];
    else
      files.push_back(arg);
  }
  // The whole set is loaded before --only filters it by name, so even a run on one matrix reads
  // and builds the others.
  std::vector<bench::Coo> set;
  for (const char* f : {"west0479.mtx", "mahindas.mtx", "bcsstk15.mtx"})
    set.push_back(bench::read_mtx(std::string(TOVIK_TEST_DATA_DIR) + "/" + f));
  set.push_back(circuit(100000, 7));
  set.push_back(bench::grid_laplacian(2, 300));
  set.push_back(bench::grid_laplacian(3, 30));
  set.push_back(convection(30));
  for (const std::string& f : files) set.push_back(bench::read_mtx(f));
  if (phases) {
    std::printf("matrix,phase,ms\n");
    for (const bench::Coo& m : set)
      if (only.empty() || m.name.find(only) != std::string::npos) phases_one(m, reps, auto_only, pick);
    return 0;
  }
  std::printf("matrix,n,nnz,path,backend,factor_ms,solve_ms,backward_error,ratio_to_best\n");
  for (const bench::Coo& m : set)
    if (only.empty() || m.name.find(only) != std::string::npos) bench_one(m, reps);
  return 0;
}
