// Ordering quality and speed: for every matrix (Matrix Market files and
// generated grid Laplacians) and every ordering method, the predicted size and
// work of the Cholesky factor of the symmetrized pattern under the computed
// permutation, and the time the ordering took. CSV on standard output:
//   matrix,method,n,nnz_a,nnz_l,flops,seconds
// nnz_a: entries of the pattern of A + A^T (diagonal included), which every
// method orders. nnz_l: entries of L including its diagonal. flops: sum over
// the columns of L of (entries of the column)^2, the operation count of a
// column Cholesky factorization. Both come from an elimination tree and
// column counts computed here from the permutation itself.
//
// The method "race" is the whole supernodal analysis with default settings:
// its row shows the ordering the race kept and the time of the analysis; the
// race's choice, supernode count and largest front go to standard error.
//
// Usage: bench_orderings [--methods amd,amf,rcm,metis,race] [--repeat R] [--grid2d K]... [--grid3d K]... [file.mtx]...
// With --repeat, seconds is the best of R runs of each ordering method.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tovik_metis/nd.hpp>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/amf.hpp>
#include <tovik_ordering_core/core.hpp>
#include <tovik_ordering_core/rcm.hpp>
#include <vector>

#include "mtx.hpp"
#include "numeric/supernodal/analysis.hpp"

namespace {

using tovik_ordering_core::OrderingPattern;
using tovik_ordering_core::OrderingResult;
using tovik_ordering_core::Permutation;

// The pattern of A + A^T with 32-bit indices, rows sorted and unique.
struct Pattern {
  std::string name;
  std::size_t n = 0;
  std::vector<std::int32_t> col_ptr, row_idx;
};

Pattern symmetrize(const bench::Coo& m) {
  Pattern p;
  p.name = m.name;
  p.n = static_cast<std::size_t>(m.n);
  const std::size_t n = p.n;
  std::vector<std::int64_t> cnt(n + 1, 0);
  for (std::size_t e = 0; e < m.rows.size(); ++e) {
    ++cnt[m.cols[e] + 1];
    if (m.rows[e] != m.cols[e]) ++cnt[m.rows[e] + 1];
  }
  for (std::size_t j = 0; j < n; ++j) cnt[j + 1] += cnt[j];
  std::vector<std::int32_t> rows(cnt[n]);
  std::vector<std::int64_t> fill(cnt.begin(), cnt.end() - 1);
  for (std::size_t e = 0; e < m.rows.size(); ++e) {
    rows[fill[m.cols[e]]++] = static_cast<std::int32_t>(m.rows[e]);
    if (m.rows[e] != m.cols[e]) rows[fill[m.rows[e]]++] = static_cast<std::int32_t>(m.cols[e]);
  }
  p.col_ptr.assign(1, 0);
  p.row_idx.reserve(rows.size());
  for (std::size_t j = 0; j < n; ++j) {
    auto b = rows.begin() + cnt[j], e = rows.begin() + cnt[j + 1];
    std::sort(b, e);
    p.row_idx.insert(p.row_idx.end(), b, std::unique(b, e));
    p.col_ptr.push_back(static_cast<std::int32_t>(p.row_idx.size()));
  }
  return p;
}

struct FactorSize {
  std::uint64_t nnz_l = 0;
  double flops = 0.0;
};

// Elimination tree and column counts of P^T A P, linear up to the
// inverse-Ackermann factor of the disjoint sets.
FactorSize factor_size(const Pattern& a, const Permutation& perm) {
  const std::size_t n = a.n;
  const auto ni = static_cast<std::int32_t>(n);
  std::vector<std::int32_t> iperm(n);
  for (std::size_t k = 0; k < n; ++k) iperm[perm[k]] = static_cast<std::int32_t>(k);
  // B = P^T A P, full symmetric, columns unsorted.
  std::vector<std::int64_t> bp(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) bp[k + 1] = bp[k] + (a.col_ptr[perm[k] + 1] - a.col_ptr[perm[k]]);
  std::vector<std::int32_t> bi(bp[n]);
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t w = bp[k];
    const std::int32_t j = perm[k];
    for (std::int32_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q) bi[w++] = iperm[a.row_idx[q]];
  }

  std::vector<std::int32_t> parent(n, -1), anc(n, -1);
  for (std::int32_t j = 0; j < ni; ++j)
    for (std::int64_t q = bp[j]; q < bp[j + 1]; ++q) {
      std::int32_t i = bi[q];
      while (i != -1 && i < j) {
        const std::int32_t next = anc[i];
        anc[i] = j;
        if (next == -1) parent[i] = j;
        i = next;
      }
    }

  // Postorder by an explicit stack over children lists.
  std::vector<std::int32_t> head(n, -1), sib(n, -1), post;
  post.reserve(n);
  for (std::int32_t j = ni - 1; j >= 0; --j)
    if (parent[j] != -1) sib[j] = head[parent[j]], head[parent[j]] = j;
  std::vector<std::int32_t> stack;
  for (std::int32_t r = 0; r < ni; ++r) {
    if (parent[r] != -1) continue;
    stack.push_back(r);
    while (!stack.empty()) {
      const std::int32_t t = stack.back();
      if (head[t] != -1) {
        const std::int32_t c = head[t];
        head[t] = sib[c];
        stack.push_back(c);
      } else {
        stack.pop_back();
        post.push_back(t);
      }
    }
  }

  // Row-subtree counting: delta sums over each subtree to the column count.
  std::vector<std::int32_t> first(n, -1), maxfirst(n, -1), prevleaf(n, -1), set(n);
  std::vector<std::int64_t> delta(n, 0);
  for (std::int32_t k = 0; k < ni; ++k) {
    std::int32_t j = post[k];
    delta[j] = first[j] == -1 ? 1 : 0;  // leaves of the tree
    for (; j != -1 && first[j] == -1; j = parent[j]) first[j] = k;
  }
  for (std::size_t j = 0; j < n; ++j) set[j] = static_cast<std::int32_t>(j);
  auto find = [&](std::int32_t x) {
    std::int32_t r = x;
    while (set[r] != r) r = set[r];
    while (set[x] != r) {
      const std::int32_t nx = set[x];
      set[x] = r;
      x = nx;
    }
    return r;
  };
  for (std::int32_t k = 0; k < ni; ++k) {
    const std::int32_t j = post[k];
    if (parent[j] != -1) --delta[parent[j]];
    for (std::int64_t q = bp[j]; q < bp[j + 1]; ++q) {
      const std::int32_t i = bi[q];
      if (i <= j || first[j] <= maxfirst[i]) continue;
      maxfirst[i] = first[j];
      ++delta[j];
      if (prevleaf[i] != -1) --delta[find(prevleaf[i])];
      prevleaf[i] = j;
    }
    if (parent[j] != -1) set[j] = parent[j];
  }
  FactorSize out;
  for (std::int32_t k = 0; k < ni; ++k) {
    const std::int32_t j = post[k];
    if (parent[j] != -1) delta[parent[j]] += delta[j];
    out.nnz_l += static_cast<std::uint64_t>(delta[j]);
    out.flops += static_cast<double>(delta[j]) * static_cast<double>(delta[j]);
  }
  return out;
}

// One ordering method: a table entry.
struct Method {
  const char* name;
  std::function<OrderingResult<Permutation>(const OrderingPattern&)> run;
};

const std::vector<Method>& methods() {
  static const std::vector<Method> table{
      {"amd",
       [](const OrderingPattern& p) -> OrderingResult<Permutation> {
         auto r = tovik_amd::amd_order_opts(p, tovik_amd::AmdOptions{});
         if (!r) return std::unexpected(r.error());
         return std::move(r->perm);
       }},
      {"amf",
       [](const OrderingPattern& p) -> OrderingResult<Permutation> {
         auto r = tovik_amf::amf_order_opts(p, 10.0);
         if (!r) return std::unexpected(r.error());
         return std::move(r->perm);
       }},
      {"rcm", [](const OrderingPattern& p) { return tovik_ordering_core::rcm_order(p); }},
      {"metis", [](const OrderingPattern& p) { return tovik_metis::metis_order_full(p, tovik_metis::NdOptions{}); }},
  };
  return table;
}

bool selected(const std::string& list, const char* name) {
  if (list.empty()) return true;
  std::size_t s = 0;
  while (s <= list.size()) {
    std::size_t e = list.find(',', s);
    if (e == std::string::npos) e = list.size();
    if (list.compare(s, e - s, name) == 0) return true;
    s = e + 1;
  }
  return false;
}

// The supernodal analysis of the lower triangle, as the LDL^T path runs it.
int run_race(const Pattern& a) {
  std::vector<std::size_t> col_ptr{0}, row_idx;
  for (std::size_t j = 0; j < a.n; ++j) {
    for (std::int32_t q = a.col_ptr[j]; q < a.col_ptr[j + 1]; ++q)
      if (static_cast<std::size_t>(a.row_idx[q]) >= j) row_idx.push_back(static_cast<std::size_t>(a.row_idx[q]));
    col_ptr.push_back(row_idx.size());
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto an = tovik::numeric::supernodal::analyze_with(a.n, col_ptr, row_idx, tovik::numeric::SolverSettings{});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!an) {
    std::fprintf(stderr, "%s race: %s\n", a.name.c_str(), an.error().to_string().c_str());
    return 1;
  }
  Permutation perm(a.n);
  if (an->inner)
    for (std::size_t k = 0; k < a.n; ++k) perm[k] = static_cast<std::int32_t>(an->inner->symbolic.perm[k]);
  const FactorSize f = factor_size(a, perm);
  std::printf("%s,race,%zu,%zu,%llu,%.6g,%.6f\n", a.name.c_str(), a.n, a.row_idx.size(),
              static_cast<unsigned long long>(f.nnz_l), f.flops, secs);
  std::fflush(stdout);
  const auto d = an->decisions(tovik::OrderingMethod::Auto);
  std::fprintf(stderr, "%s race: kept %s (%s amalgamation), %llu supernodes, largest front %llu, analysis %.3f s\n",
               a.name.c_str(), d.ordering_used.c_str(), d.amalgamation.c_str(),
               static_cast<unsigned long long>(d.n_supernodes), static_cast<unsigned long long>(d.max_front), secs);
  return 0;
}

int run_one(const Pattern& a, const std::string& filter, int repeat) {
  auto pattern = OrderingPattern::create(a.n, a.col_ptr, a.row_idx);
  if (!pattern) {
    std::fprintf(stderr, "%s: pattern does not fit 32-bit ordering input\n", a.name.c_str());
    return 1;
  }
  int failures = 0;
  for (const auto& m : methods()) {
    if (!selected(filter, m.name)) continue;
    OrderingResult<Permutation> perm;
    double secs = 0.0;
    for (int rep = 0; rep < repeat; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      perm = m.run(*pattern);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      secs = rep == 0 ? t : std::min(secs, t);
      if (!perm) break;
    }
    if (!perm) {
      std::fprintf(stderr, "%s %s: %s\n", a.name.c_str(), m.name, perm.error().to_string().c_str());
      ++failures;
      continue;
    }
    const FactorSize f = factor_size(a, *perm);
    std::printf("%s,%s,%zu,%zu,%llu,%.6g,%.6f\n", a.name.c_str(), m.name, a.n, a.row_idx.size(),
                static_cast<unsigned long long>(f.nnz_l), f.flops, secs);
    std::fflush(stdout);
  }
  if (selected(filter, "race")) failures += run_race(a);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string filter;
  int repeat = 1;
  std::vector<std::function<bench::Coo()>> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--grid2d" || arg == "--grid3d") {
      const int dims = arg == "--grid2d" ? 2 : 3;
      const long k = std::stol(value());
      inputs.push_back([dims, k] { return bench::grid_laplacian(dims, k); });
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::stoi(value()));
    } else if (arg == "--methods") {
      filter = value();
    } else if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: bench_orderings [--methods amd,amf,rcm,metis,race] [--repeat R] [--grid2d K]... [--grid3d K]... "
          "[file.mtx]...\n");
      return 0;
    } else {
      inputs.push_back([arg] { return bench::read_mtx(arg); });
    }
  }
  if (inputs.empty()) inputs.push_back([] { return bench::grid_laplacian(2, 100); });
  std::printf("matrix,method,n,nnz_a,nnz_l,flops,seconds\n");
  int failures = 0;
  for (const auto& make : inputs) {
    try {
      failures += run_one(symmetrize(make()), filter, repeat);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
