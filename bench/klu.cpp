// KLU on circuit-like matrices: many small strongly connected blocks coupled
// block-triangularly, a few dense-ish rows and columns, hidden by random
// permutations. Prints CSV: n, nnz, blocks, largest block, analysis ms,
// factor ms with the blocks in sequence and in parallel (1 and 8 threads),
// warm refactor ms of the same three handles (new values, same pattern) with
// their ratios to the factorization, solve ms, backward error.
//
//   bench_klu [n ...]     default: 10000 30000 100000 300000 1000000
//   bench_klu --seq [--reps R] [--no-default] [n ...]   only the sequential
//                             factorization: best and median of R runs (15) and the best
//                             per row; and the best with the default settings (the
//                             automatic parallel gate, in the calling process's pool)
//                             unless --no-default
//   bench_klu --refactor [--reps R] [g ...]   warm refactors of a g x g grid operator
//                             (one large block, default 180) and of four copies of it
//                             (four independent blocks), default settings against
//                             parallel replay off, in turn: medians of R (31) and
//                             the median of the pairwise ratios

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "numeric/klu/solver.hpp"
#include "timing.hpp"
#include "parallel/pool.hpp"

namespace {

using tovik::GeneralCsc;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::KluSymbolic;

GeneralCsc<double> circuit(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  struct Trip {
    std::size_t r, c;
    double v;
  };
  std::vector<Trip> t;
  t.reserve(6 * n);
  std::size_t s = 0;
  while (s < n) {
    const int p = pick(rng);
    std::size_t k = p < 50 ? 1 : p < 90 ? 2 + static_cast<std::size_t>(p % 8) : 10 + static_cast<std::size_t>(p % 30);
    k = std::min(k, n - s);
    for (std::size_t i = 0; i < k; ++i) {
      t.push_back({s + i, s + i, 3.0 + u(rng)});
      if (k >= 2) t.push_back({s + (i + 1) % k, s + i, u(rng)});
      if (k >= 4) t.push_back({s + (i + 3) % k, s + i, 0.5 * u(rng)});
      if (s > 0 && pick(rng) < 60)
        t.push_back({std::uniform_int_distribution<std::size_t>(s > 64 ? s - 64 : 0, s - 1)(rng), s + i, u(rng)});
    }
    s += k;
  }
  // A few dense-ish rows and columns (about 1% full).
  for (std::size_t d = 0; d < 4; ++d) {
    const std::size_t row = d, col = n - 1 - d;
    for (std::size_t j = 8; j < n; j += 97) t.push_back({row, j, 0.1 * u(rng)});
    for (std::size_t i = 0; i + 8 < n; i += 89) t.push_back({i, col, 0.1 * u(rng)});
  }
  std::vector<std::size_t> pr(n), pc(n);
  std::iota(pr.begin(), pr.end(), 0);
  std::iota(pc.begin(), pc.end(), 0);
  std::shuffle(pr.begin(), pr.end(), rng);
  std::shuffle(pc.begin(), pc.end(), rng);
  for (auto& e : t) e.r = pr[e.r], e.c = pc[e.c];
  std::sort(t.begin(), t.end(), [](const Trip& a, const Trip& b) { return a.c != b.c ? a.c < b.c : a.r < b.r; });
  GeneralCsc<double> a;
  a.n = n;
  a.col_ptr.assign(n + 1, 0);
  for (std::size_t q = 0; q < t.size(); ++q) {
    if (q > 0 && t[q].r == t[q - 1].r && t[q].c == t[q - 1].c) {
      a.values.back() += t[q].v;
      continue;
    }
    a.row_idx.push_back(t[q].r);
    a.values.push_back(t[q].v);
    ++a.col_ptr[t[q].c + 1];
  }
  for (std::size_t j = 0; j < n; ++j) a.col_ptr[j + 1] += a.col_ptr[j];
  return a;
}

using bench::best_ms;

// The 5-point operator of a g x g grid with a mild upwind term, `copies`
// times along the diagonal: one strongly connected block per copy.
GeneralCsc<double> grid_copies(std::size_t g, std::size_t copies) {
  const std::size_t m = g * g;
  GeneralCsc<double> a;
  a.n = m * copies;
  a.col_ptr.push_back(0);
  for (std::size_t j = 0; j < a.n; ++j) {
    const std::size_t base = j / m * m, k = j % m, x = k % g, y = k / g;
    auto put = [&](std::size_t i, double v) {
      a.row_idx.push_back(base + i);
      a.values.push_back(v);
    };
    if (y > 0) put(k - g, -1.0);
    if (x > 0) put(k - 1, -1.0);
    put(k, 4.0);
    if (x + 1 < g) put(k + 1, -1.3);
    if (y + 1 < g) put(k + g, -1.0);
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int refactor_default(const std::vector<std::size_t>& sizes, int reps) {
  std::printf("grid,copies,n,blocks,refactor_default_ms,refactor_seq_ms,ratio_default_seq\n");
  KluSettings seq;
  seq.parallel = KluSettings::PARALLEL_OFF;
  for (std::size_t g : sizes) {
    for (std::size_t copies : {1, 4}) {
      const auto a = grid_copies(g, copies);
      GeneralCsc<double> a2 = a;
      for (std::size_t q = 0; q < a2.values.size(); ++q) a2.values[q] *= 1.0 + 0.01 * std::sin(double(q));
      auto sym = KluSymbolic::analyze(a, KluSettings{});
      if (!sym) return 1;
      auto hd = sym->factor(a, KluSettings{});
      auto hs = sym->factor(a, seq);
      if (!hd || !hs || !hd->refactor(a2) || !hs->refactor(a2)) return 1;
      std::vector<double> td, ts, ratio;
      for (int r = 0; r < reps; ++r) {
        // Each goes first in every other round.
        double d = 0, q = 0;
        if (r % 2 == 0) d = best_ms(1, [&] { (void)hd->refactor(a2); });
        q = best_ms(1, [&] { (void)hs->refactor(a2); });
        if (r % 2 != 0) d = best_ms(1, [&] { (void)hd->refactor(a2); });
        td.push_back(d);
        ts.push_back(q);
        ratio.push_back(d / q);
      }
      std::printf("%zu,%zu,%zu,%zu,%.3f,%.3f,%.3f\n", g, copies, a.n, sym->n_blocks(), median(td), median(ts),
                  median(ratio));
    }
  }
  return 0;
}

int seq_only(const std::vector<std::size_t>& sizes, int reps, bool with_default) {
  std::printf(
      "n,nnz,blocks,lu_entries,flops,factor_seq_best_ms,factor_seq_median_ms,best_us_per_row,factor_default_best_ms\n");
  for (std::size_t n : sizes) {
    const auto a = circuit(n, 42 + n);
    auto sym = KluSymbolic::analyze(a, KluSettings{});
    if (!sym) {
      std::fprintf(stderr, "analysis failed: %s\n", sym.error().to_string().c_str());
      return 1;
    }
    KluSettings seq;
    seq.parallel = KluSettings::PARALLEL_OFF;
    std::vector<double> t, ta;
    for (int r = 0; r < reps; ++r) {
      t.push_back(best_ms(1, [&] { (void)sym->factor(a, seq); }));
      if (with_default) ta.push_back(best_ms(1, [&] { (void)sym->factor(a, KluSettings{}); }));
    }
    std::sort(t.begin(), t.end());
    std::sort(ta.begin(), ta.end());
    if (ta.empty()) ta.push_back(0.0);
    const auto& fill = sym->symbolic_fill();
    std::printf("%zu,%zu,%zu,%zu,%llu,%.3f,%.3f,%.3f,%.3f\n", n, a.values.size(), sym->n_blocks(),
                fill.l_entries + fill.u_entries, static_cast<unsigned long long>(fill.flops), t[0], t[t.size() / 2],
                1000.0 * t[0] / double(n), ta[0]);
  }
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  bool seq = false, with_default = true, refactor = false, reps_given = false;
  int reps = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--seq")
      seq = true;
    else if (std::string_view(argv[i]) == "--refactor")
      refactor = true;
    else if (std::string_view(argv[i]) == "--no-default")
      with_default = false;
    else if (std::string_view(argv[i]) == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i])), reps_given = true;
    else
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (refactor) return refactor_default(sizes.empty() ? std::vector<std::size_t>{180} : sizes, reps_given ? reps : 31);
  if (sizes.empty()) sizes = {10000, 30000, 100000, 300000, 1000000};
  if (seq) return seq_only(sizes, reps, with_default);
  std::printf(
      "n,nnz,blocks,max_block,analyze_ms,factor_seq_ms,factor_par1_ms,factor_par8_ms,refactor_seq_ms,"
      "refactor_par1_ms,refactor_par8_ms,ratio_seq,ratio_par1,ratio_par8,solve_ms,backward_error\n");
  for (std::size_t n : sizes) {
    const auto a = circuit(n, 42 + n);
    const int reps = n <= 100000 ? 5 : 2;
    std::optional<tovik::Result<KluSymbolic>> sym;
    const double ams = best_ms(reps, [&] { sym.emplace(KluSymbolic::analyze(a, KluSettings{})); });
    if (!*sym) {
      std::fprintf(stderr, "analysis failed: %s\n", (*sym).error().to_string().c_str());
      return 1;
    }
    const KluSymbolic& s = **sym;
    KluSettings seq, par;
    seq.parallel = KluSettings::PARALLEL_OFF;
    par.parallel = KluSettings::PARALLEL_ON;
    const double fs = best_ms(reps, [&] { (void)s.factor(a, seq); });
    double fp[2] = {0, 0};
    const std::size_t counts[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
      auto pool = tovik::parallel::Pool::create(counts[i]);
      fp[i] = best_ms(reps, [&] { (*pool)->execute([&] { (void)s.factor(a, par); }); });
    }
    // Refactor: the same pattern with other values, timed warm.
    GeneralCsc<double> a2 = a;
    for (std::size_t q = 0; q < a2.values.size(); ++q) a2.values[q] *= 1.0 + 0.25 * std::sin(double(q));
    double rf[3] = {0, 0, 0};
    {
      auto hs = s.factor(a, seq);
      if (auto r = hs->refactor(a2); !r) {
        std::fprintf(stderr, "refactor failed: %s\n", r.error().to_string().c_str());
        return 1;
      }
      rf[0] = best_ms(reps, [&] { (void)hs->refactor(a2); });
      for (int i = 0; i < 2; ++i) {
        auto pool = tovik::parallel::Pool::create(counts[i]);
        (*pool)->execute([&] {
          auto hp = s.factor(a, par);
          (void)hp->refactor(a2);
          rf[1 + i] = best_ms(reps, [&] { (void)hp->refactor(a2); });
        });
      }
    }
    auto h = s.factor(a, seq);
    if (!h) {
      std::fprintf(stderr, "factor failed: %s\n", h.error().to_string().c_str());
      return 1;
    }
    std::vector<double> b(n, 1.0);
    tovik::Vec<double> x;
    const double sv = best_ms(reps, [&] { x = *h->solve_raw(std::span<const double>(b), 1, false); });
    std::vector<double> r(n, 0.0);
    a.matvec(std::span<const double>(x), std::span<double>(r));
    double rn = 0, xn = 0, an = 0;
    std::vector<double> rows(n, 0.0);
    for (std::size_t q = 0; q < a.values.size(); ++q) rows[a.row_idx[q]] += std::abs(a.values[q]);
    for (std::size_t i = 0; i < n; ++i) {
      rn = std::max(rn, std::abs(r[i] - b[i]));
      xn = std::max(xn, std::abs(x[i]));
      an = std::max(an, rows[i]);
    }
    std::printf("%zu,%zu,%zu,%zu,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.3f,%.3f,%.3f,%.3f,%.2e\n", n, a.values.size(),
                s.n_blocks(), s.max_block_size(), ams, fs, fp[0], fp[1], rf[0], rf[1], rf[2], rf[0] / fs, rf[1] / fp[0],
                rf[2] / fp[1], sv, rn / (an * xn + 1.0));
  }
  return 0;
}
