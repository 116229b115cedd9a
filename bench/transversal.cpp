// Time of the maximum transversal on circuit-shaped patterns (small strongly
// connected blocks coupled upward, behind random permutations) and on random
// patterns. Arguments: n (default 100000), "--reps N" (default 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "scaling/hopcroft_karp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Compressed columns: the rows of column j are ri[cp[j]] up to, but not including, ri[cp[j + 1]],
// so cp has n + 1 entries.
struct Pattern {
  std::size_t n = 0;
  std::vector<std::size_t> cp, ri;
};

// Buckets the entries by column with a counting sort, then sorts and deduplicates each column.
// Both index lists must have the same length and hold values below n.
Pattern to_pattern(std::size_t n, const std::vector<std::size_t>& rows, const std::vector<std::size_t>& cols) {
  Pattern p;
  p.n = n;
  p.cp.assign(n + 1, 0);
  // Counts go one place to the right so that the running sum gives column starts: columns 0, 2, 2
  // with n = 3 count as 0, 1, 0, 2 and sum to 0, 1, 1, 3.
  for (std::size_t c : cols) ++p.cp[c + 1];
  for (std::size_t j = 0; j < n; ++j) p.cp[j + 1] += p.cp[j];
  std::vector<std::size_t> next(p.cp.begin(), p.cp.end() - 1);
  p.ri.resize(rows.size());
  for (std::size_t e = 0; e < rows.size(); ++e) p.ri[next[cols[e]]++] = rows[e];
  // Rows ascending and unique within each column, as the solver benches store them.
  std::size_t out = 0;
  // Compacts in place. The write position out cannot pass the start of the column being read, and
  // cp[j] is overwritten only after b and e were taken from the old offsets.
  for (std::size_t j = 0; j < n; ++j) {
    const auto b = p.ri.begin() + static_cast<std::ptrdiff_t>(p.cp[j]);
    const auto e = p.ri.begin() + static_cast<std::ptrdiff_t>(p.cp[j + 1]);
    std::sort(b, e);
    const auto last = std::unique(b, e);
    p.cp[j] = out;
    for (auto it = b; it != last; ++it) p.ri[out++] = *it;
  }
  p.cp[n] = out;
  p.ri.resize(out);
  return p;
}

Pattern circuit(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<std::size_t> rows, cols;
  // The values are drawn only to keep the generator's stream equal to the
  // solver benches' circuit matrices.
  std::size_t s = 0;
  while (s < n) {
    const int p = pick(rng);
    // Half of the blocks have size 1, 40 in 100 have 2 to 9, and the rest 10 to 19 (p = 95 gives
    // 10 + 5 = 15). The last block is cut to the columns left.
    const std::size_t k = std::min<std::size_t>(p < 50 ? 1 : p < 90 ? 2 + p % 8 : 10 + p % 30, n - s);
    for (std::size_t i = 0; i < k; ++i) {
      rows.push_back(s + i), cols.push_back(s + i), (void)u(rng);
      // Linking each column to the next row, modulo k, forms a cycle through the block, which
      // makes it strongly connected.
      if (k >= 2) rows.push_back(s + (i + 1) % k), cols.push_back(s + i), (void)u(rng);
      if (k >= 4) rows.push_back(s + (i + 3) % k), cols.push_back(s + i), (void)u(rng);
      // The extra row lies among the 64 before the block, so coupling between blocks goes upward
      // only. The first block has none.
      if (s > 0 && pick(rng) < 60)
        rows.push_back(std::uniform_int_distribution<std::size_t>(s > 64 ? s - 64 : 0, s - 1)(rng)),
            cols.push_back(s + i), (void)u(rng);
    }
    s += k;
  }
  std::vector<std::size_t> pr(n), pc(n);
  std::iota(pr.begin(), pr.end(), std::size_t{0});
  std::iota(pc.begin(), pc.end(), std::size_t{0});
  std::shuffle(pr.begin(), pr.end(), rng);
  std::shuffle(pc.begin(), pc.end(), rng);
  // Rows and columns are permuted independently, which scatters the diagonal but keeps a full
  // matching possible.
  for (auto& r : rows) r = pr[r];
  for (auto& c : cols) c = pc[c];
  return to_pattern(n, rows, cols);
}

// Rows are drawn with replacement, so duplicates leave some columns with fewer than per_col
// entries, and a full matching is not assured. n must be at least 1, or n - 1 wraps.
Pattern random(std::size_t n, std::size_t per_col, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> row(0, n - 1);
  std::vector<std::size_t> rows, cols;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < per_col; ++k) rows.push_back(row(rng)), cols.push_back(j);
  return to_pattern(n, rows, cols);
}

void run(const char* name, const Pattern& p, int reps) {
  for (bool diag : {true, false}) {
    double best = 1e300;
    std::size_t matched = 0;
    for (int r = 0; r < reps; ++r) {
      const auto t0 = Clock::now();
      const auto t = tovik::scaling::hk_transversal(p.n, p.cp, p.ri, diag);
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      matched = t.matched;
    }
    std::printf("%s,%zu,%zu,%d,%zu,%.2f\n", name, p.n, p.ri.size(), diag ? 1 : 0, matched, best);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 100000;
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else
      n = static_cast<std::size_t>(std::atoll(argv[i]));
  }
  std::printf("pattern,n,nnz,prefer_diagonal,matched,best_ms\n");
  run("circuit", circuit(n, 7), reps);
  run("random3", random(n, 3, 11), reps);
  run("random2", random(n, 2, 12), reps);
  return 0;
}
