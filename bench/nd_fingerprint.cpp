// Fingerprints of nested-dissection permutations: for a fixed set of patterns
// (grids, relabelled and weighted grids, random geometric and preferential-
// attachment graphs, disconnected unions, Matrix Market files given on the
// command line) and option sets, a 64-bit hash of the permutation computed
// with 1, 2 and 8 threads. Two builds that print the same lines order every
// case identically; a changed line names the case that moved.
//
// Usage: bench_nd_fingerprint [--quick] [file.mtx]...
// Output: one line per case, "name threads hash seconds".

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <tovik_metis/nd.hpp>
#include <tovik_ordering_core/core.hpp>
#include <utility>
#include <vector>

#include "mtx.hpp"

namespace {

using tovik_ordering_core::OrderingPattern;

// Builds named edge lists, turns each into a sorted compressed pattern, orders it and hashes the
// resulting permutation. Lists come from the generators or a matrix file, and some pass through
// relabel and with_weights first. to_csc discards edge order, direction and repeats, so a
// generator may emit its pairs in whatever order suits it. main collects the whole case list, then
// nests variants and thread counts inside each case, sharing one pattern between that case's runs.
// Randomness comes from SplitMix with fixed seeds, so generated inputs repeat from run to run.
struct Edges {
  std::string name;
  std::int64_t n = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> list;
  std::vector<std::int32_t> weights;  // empty: unweighted
};

// Full symmetric pattern with a diagonal, rows sorted and unique.
struct Csc {
  std::size_t n = 0;
  // Column j occupies row_idx from col_ptr[j] up to but not including col_ptr[j + 1], so col_ptr
  // has n + 1 entries. The offsets are 32-bit, which limits the total entry count to below 2^31.
  std::vector<std::int32_t> col_ptr, row_idx;
};

// Three vertices with edges (0,1) and (1,0) give columns {0,1}, {0,1} and {2}, so col_ptr is 0, 2,
// 4, 5. Endpoints index cols directly and must lie in 0..n-1.
Csc to_csc(const Edges& e) {
  const auto n = static_cast<std::size_t>(e.n);
  std::vector<std::vector<std::int32_t>> cols(n);
  for (std::size_t j = 0; j < n; ++j) cols[j].push_back(static_cast<std::int32_t>(j));
  for (auto [a, b] : e.list) {
    cols[a].push_back(static_cast<std::int32_t>(b));
    cols[b].push_back(static_cast<std::int32_t>(a));
  }
  Csc c;
  c.n = n;
  c.col_ptr.push_back(0);
  for (auto& col : cols) {
    std::sort(col.begin(), col.end());
    col.erase(std::unique(col.begin(), col.end()), col.end());
    c.row_idx.insert(c.row_idx.end(), col.begin(), col.end());
    c.col_ptr.push_back(static_cast<std::int32_t>(c.row_idx.size()));
  }
  return c;
}

// The state advances by a fixed step and the output is mixed from it, so a sequence depends on the
// seed alone and not on a standard library's distributions.
struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and
  // strictly below 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // m is the divisor and must be positive; results run from 0 to m - 1.
  std::int64_t below(std::int64_t m) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(m)); }
};

// 2D or 3D grid; `full` adds the diagonal neighbours (9 or 27 points).
Edges grid(int dims, std::int64_t k, bool full) {
  Edges e;
  e.name = std::string(dims == 2 ? "grid2d" : "grid3d") + (full ? "f_" : "_") + std::to_string(k);
  const std::int64_t nz = dims == 3 ? k : 1;
  e.n = k * k * nz;
  // x varies fastest: with k = 10, the point (3, 2, 0) gets number 23.
  auto id = [&](std::int64_t x, std::int64_t y, std::int64_t z) { return (z * k + y) * k + x; };
  for (std::int64_t z = 0; z < nz; ++z)
    for (std::int64_t y = 0; y < k; ++y)
      for (std::int64_t x = 0; x < k; ++x)
        for (std::int64_t dz = 0; dz <= (dims == 3 ? 1 : 0); ++dz)
          for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
              // Keeps only the neighbours with a higher number, so each pair is emitted once: 13
              // of the 26 around an inner point of a full 3D grid.
              if (dz == 0 && (dy < 0 || (dy == 0 && dx <= 0))) continue;
              if (!full && std::abs(dx) + std::abs(dy) + dz != 1) continue;
              const std::int64_t X = x + dx, Y = y + dy, Z = z + dz;
              // Z needs no lower check because dz starts at 0.
              if (X < 0 || X >= k || Y < 0 || Y >= k || Z >= nz) continue;
              e.list.emplace_back(id(x, y, z), id(X, Y, Z));
            }
  return e;
}

// p[i] is the new number of vertex i, drawn by a Fisher-Yates shuffle. Weights do not move with
// their vertices, so main relabels first and attaches weights afterwards.
Edges relabel(Edges e, std::uint64_t seed) {
  SplitMix r{seed};
  std::vector<std::int64_t> p(static_cast<std::size_t>(e.n));
  for (std::int64_t i = 0; i < e.n; ++i) p[i] = i;
  for (std::int64_t i = e.n - 1; i > 0; --i) std::swap(p[i], p[r.below(i + 1)]);
  for (auto& [a, b] : e.list) a = p[a], b = p[b];
  e.name += "_relabelled";
  return e;
}

Edges with_weights(Edges e, std::uint64_t seed, std::int32_t top) {
  SplitMix r{seed};
  e.weights.resize(static_cast<std::size_t>(e.n));
  // Adding 1 keeps each weight positive: top = 5 gives weights 1 to 5.
  for (auto& w : e.weights) w = 1 + static_cast<std::int32_t>(r.below(top));
  e.name += "_weighted" + std::to_string(top);
  return e;
}

// Points uniform in the unit square or cube, joined within a radius that gives
// about `degree` neighbours; cells of the radius's size find the pairs.
Edges geometric(std::int64_t n, int dims, double degree, std::uint64_t seed) {
  SplitMix r{seed};
  Edges e;
  e.name = "geometric" + std::to_string(dims) + "d_" + std::to_string(n);
  e.n = n;
  std::vector<double> x(static_cast<std::size_t>(n * dims));
  for (auto& c : x) c = r.unit();
  const double vol = dims == 2 ? M_PI : 4.0 * M_PI / 3.0;
  // Solves n * vol * rad^dims = degree for rad. For n = 30000, two dimensions and degree 8, rad is
  // about 0.00921.
  const double rad = std::pow(degree / (static_cast<double>(n) * vol), 1.0 / dims);
  // Rounding down makes a cell at least as wide as the radius, so looking one cell to each side
  // finds all partners. The radius 0.00921 gives 108 cells per axis.
  const auto cells = static_cast<std::int64_t>(std::max(1.0, std::floor(1.0 / rad)));
  // The clamp covers a coordinate just below 1 whose product with cells rounds up to cells.
  auto cell = [&](double c) { return std::min<std::int64_t>(cells - 1, static_cast<std::int64_t>(c * cells)); };
  const std::int64_t nc = dims == 2 ? cells * cells : cells * cells * cells;
  std::vector<std::vector<std::int64_t>> bins(static_cast<std::size_t>(nc));
  auto key = [&](std::int64_t cx, std::int64_t cy, std::int64_t cz) { return (cz * cells + cy) * cells + cx; };
  for (std::int64_t i = 0; i < n; ++i)
    bins[key(cell(x[i * dims]), cell(x[i * dims + 1]), dims == 3 ? cell(x[i * dims + 2]) : 0)].push_back(i);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t cx = cell(x[i * dims]), cy = cell(x[i * dims + 1]), cz = dims == 3 ? cell(x[i * dims + 2]) : 0;
    for (std::int64_t dz = (dims == 3 ? -1 : 0); dz <= (dims == 3 ? 1 : 0); ++dz)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          const std::int64_t X = cx + dx, Y = cy + dy, Z = cz + dz;
          if (X < 0 || X >= cells || Y < 0 || Y >= cells || Z < 0 || (dims == 3 && Z >= cells)) continue;
          for (std::int64_t j : bins[key(X, Y, Z)]) {
            // Both points of a pair find each other; keeping only j > i records the pair once and
            // drops the point itself.
            if (j <= i) continue;
            double d2 = 0;
            for (int c = 0; c < dims; ++c) d2 += (x[i * dims + c] - x[j * dims + c]) * (x[i * dims + c] - x[j * dims + c]);
            if (d2 < rad * rad) e.list.emplace_back(i, j);
          }
        }
  }
  return e;
}

// Preferential attachment: each new vertex joins m earlier ones drawn in
// proportion to their degree.
Edges power_law(std::int64_t n, int m, std::uint64_t seed) {
  SplitMix r{seed};
  Edges e;
  e.name = "powerlaw_" + std::to_string(n);
  e.n = n;
  // Holds a vertex once per edge end, so a uniform draw from it is a draw in proportion to degree.
  // With m = 3 it starts as 0,1,0,2,0,3, and vertex 4's first draw hits 0 half the time.
  std::vector<std::int64_t> ends;
  for (std::int64_t i = 1; i <= m; ++i) {
    e.list.emplace_back(0, i);
    ends.push_back(0), ends.push_back(i);
  }
  for (std::int64_t v = m + 1; v < n; ++v)
    for (int k = 0; k < m; ++k) {
      const std::int64_t u = ends[static_cast<std::size_t>(r.below(static_cast<std::int64_t>(ends.size())))];
      // v is in ends after its first edge, so later draws can return v itself. Such a draw is
      // dropped without a retry, leaving v with fewer than m edges; repeated neighbours merge in
      // to_csc.
      if (u == v) continue;
      e.list.emplace_back(v, u);
      ends.push_back(v), ends.push_back(u);
    }
  return e;
}

// Several grids and paths, some isolated vertices, relabelled together.
Edges disconnected(std::uint64_t seed) {
  Edges e;
  e.name = "disconnected";
  // Shifts the part's numbers past the vertices already present, so e.n may grow only after the
  // edges are copied.
  auto add = [&](const Edges& part) {
    for (auto [a, b] : part.list) e.list.emplace_back(a + e.n, b + e.n);
    e.n += part.n;
  };
  add(grid(2, 60, false));
  e.n += 17;  // isolated
  add(grid(3, 14, false));
  add(grid(2, 9, true));
  for (int p = 0; p < 30; ++p) {
    Edges path;
    path.n = 3 + p * 7;
    for (std::int64_t i = 0; i + 1 < path.n; ++i) path.list.emplace_back(i, i + 1);
    add(path);
  }
  add(power_law(3000, 2, seed));
  e = relabel(std::move(e), seed);
  // Replaces the name because relabel has appended its suffix.
  e.name = "disconnected";
  return e;
}

Edges from_mtx(const std::string& path) {
  const bench::Coo m = bench::read_mtx(path);
  Edges e;
  e.name = m.name;
  e.n = m.n;
  // Diagonal entries are skipped since to_csc supplies the diagonal; a file listing both triangles
  // is handled by its duplicate removal.
  for (std::size_t k = 0; k < m.rows.size(); ++k)
    if (m.rows[k] != m.cols[k]) e.list.emplace_back(m.rows[k], m.cols[k]);
  return e;
}

template <class V>
std::uint64_t fnv(const V& v) {
  // Folds in a whole 32-bit element per step, where standard FNV-1a takes a byte, so the values
  // match only hashes made the same way. The result depends on element order.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::int32_t x : v) {
    h ^= static_cast<std::uint32_t>(x);
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct Variant {
  const char* name;
  tovik_metis::NdOptions options;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick")
      quick = true;
    else
      files.push_back(a);
  }
  std::vector<Edges> cases;
  for (std::int64_t k : {10, 37, 100, 250, 500}) cases.push_back(grid(2, k, false));
  for (std::int64_t k : {8, 15, 25, 40}) cases.push_back(grid(3, k, false));
  cases.push_back(grid(2, 120, true));
  cases.push_back(grid(3, 20, true));
  cases.push_back(relabel(grid(3, 30, false), 5));
  cases.push_back(relabel(grid(2, 300, false), 6));
  cases.push_back(with_weights(grid(2, 150, false), 7, 5));
  cases.push_back(with_weights(relabel(grid(3, 22, false), 8), 9, 40));
  cases.push_back(geometric(30000, 2, 8.0, 10));
  cases.push_back(geometric(20000, 3, 14.0, 11));
  cases.push_back(power_law(30000, 3, 12));
  cases.push_back(disconnected(13));
  if (!quick) {
    cases.push_back(grid(3, 60, false));
    cases.push_back(grid(2, 1000, false));
  }
  for (const auto& f : files) cases.push_back(from_mtx(f));

  std::vector<Variant> variants;
  variants.push_back({"default", {}});
  {
    tovik_metis::NdOptions o;
    o.seed = 12345;
    o.parallel_min_vertices = 300;
    o.parallel_min_edges = 2000;
    o.init_trials = 4;
    o.fm_passes = 3;
    o.leaf_size = 60;
    o.coarsen_floor = 40;
    variants.push_back({"eager", o});
  }

  for (const Edges& e : cases) {
    const Csc c = to_csc(e);
    auto pattern = OrderingPattern::create(c.n, c.col_ptr, c.row_idx);
    if (!pattern) {
      std::fprintf(stderr, "%s: bad pattern\n", e.name.c_str());
      return 1;
    }
    for (const Variant& v : variants) {
      // The seed serves as the mark of a non-default variant: "eager" has 12345, so it runs on the
      // 216000 vertices of grid3d_60 but not on the 1000000 of grid2d_1000.
      if (v.options.seed != 1 && c.n > 300000) continue;
      for (int threads : {1, 2, 8}) {
        // The arena caps concurrency at `threads`; it does not guarantee that many workers.
        tbb::task_arena arena(threads);
        std::uint64_t h = 0;
        double secs = 0;
        bool ok = true;
        // A return in here leaves only the lambda, so failure travels out through ok. The clock
        // stops before hashing, which keeps fnv out of the time.
        arena.execute([&] {
          const auto t0 = std::chrono::steady_clock::now();
          auto perm = e.weights.empty() ? tovik_metis::metis_order_full(*pattern, v.options)
                                        : tovik_metis::metis_order_weighted(*pattern, e.weights, v.options);
          secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (!perm) {
            ok = false;
            return;
          }
          h = fnv(*perm);
        });
        if (!ok) {
          std::fprintf(stderr, "%s: ordering failed\n", e.name.c_str());
          return 1;
        }
        // Seconds vary between runs, so comparing two outputs means leaving out the last column.
        std::printf("%s/%s %d %016llx %.4f\n", e.name.c_str(), v.name, threads, static_cast<unsigned long long>(h),
                    secs);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
