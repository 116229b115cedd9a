#include "scaling/hungarian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tovik::scaling {

namespace {

struct Assignment {
  Vec<std::size_t> col_of_row;
  Vec<std::size_t> entry_of_col;
  Vec<double> u;
  std::size_t matched = 0;
};

// Row minima, a greedy pass on them, then length-2 augmentations.
// Out of line and on a cache line boundary, like the search below: where
// their loops fall otherwise moves with unrelated code and changes their
// speed by a tenth.
[[gnu::noinline, gnu::aligned(64)]] Assignment hungarian_init_heuristic(const CostGraphView& g) {
  const std::size_t n = g.n;
  const auto& cp = g.col_ptr;
  const auto& ri = g.row_idx;
  const auto& cost = g.cost;
  Assignment a;
  a.col_of_row.assign(n, NONE);
  a.entry_of_col.assign(n, NONE);
  a.u.assign(n, INF);
  auto& col_of_row = a.col_of_row;
  auto& entry_of_col = a.entry_of_col;
  auto& u = a.u;
  Vec<std::size_t> min_entry(n, NONE);

  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
      const std::size_t i = ri[e];
      if (cost[e] <= u[i]) {
        u[i] = cost[e];
        col_of_row[i] = j;
        min_entry[i] = e;
      }
    }
  }

  // Very long candidate columns are left to the searches on large graphs.
  const std::size_t lim = n / 10;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = col_of_row[i];
    if (j == NONE) continue;
    col_of_row[i] = NONE;
    if (entry_of_col[j] != NONE) continue;
    if (n > 50 && cp[j + 1] - cp[j] > lim) continue;
    col_of_row[i] = j;
    entry_of_col[j] = min_entry[i];
    ++a.matched;
  }

  if (a.matched < n) {
    Vec<double> hdual(n, 0.0);
    Vec<std::size_t> cursor(cp.begin(), cp.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
      if (entry_of_col[j] != NONE || cp[j] == cp[j + 1]) continue;
      std::size_t e0 = cp[j];
      double best = cost[e0] - u[ri[e0]];
      for (std::size_t e = cp[j] + 1; e < cp[j + 1]; ++e) {
        const double d = cost[e] - u[ri[e]];
        const bool better = d < best ||
                            (d == best && col_of_row[ri[e]] == NONE && col_of_row[ri[e0]] != NONE) ||
                            std::isnan(d) || std::isnan(best) || (d == INF && best == INF);
        if (better) {
          best = d;
          e0 = e;
        }
      }
      hdual[j] = best;
      const std::size_t i0 = ri[e0];
      if (col_of_row[i0] == NONE) {
        col_of_row[i0] = j;
        entry_of_col[j] = e0;
        cursor[j] = e0 + 1;
        ++a.matched;
        continue;
      }
      for (std::size_t e = e0; e < cp[j + 1]; ++e) {
        const std::size_t i = ri[e];
        if (cost[e] - u[i] > hdual[j] || col_of_row[i] == NONE) continue;
        const std::size_t jj = col_of_row[i];
        std::size_t found = NONE;
        for (std::size_t f = cursor[jj]; f < cp[jj + 1]; ++f) {
          const std::size_t k = ri[f];
          if (col_of_row[k] == NONE && cost[f] - u[k] <= hdual[jj]) {
            found = f;
            break;
          }
        }
        if (found == NONE) {
          cursor[jj] = cp[jj + 1];
          continue;
        }
        const std::size_t k = ri[found];
        col_of_row[k] = jj;
        entry_of_col[jj] = found;
        cursor[jj] = found + 1;
        col_of_row[i] = j;
        entry_of_col[j] = e;
        cursor[j] = e + 1;
        ++a.matched;
        break;
      }
    }
  }

  for (double& x : u)
    if (x == INF || std::isnan(x)) x = 0.0;
  return a;
}

Matching build_matching(const CostGraphView& g, Vec<std::size_t>&& col_of_row, Vec<std::size_t>&& entry_of_col,
                        Vec<double>&& u, Vec<double>&& v, std::size_t matched) {
  Matching m;
  m.row_of_col.assign(g.n, NONE);
  for (std::size_t j = 0; j < g.n; ++j)
    if (entry_of_col[j] != NONE) m.row_of_col[j] = g.row_idx[entry_of_col[j]];
  for (std::size_t i = 0; i < g.n; ++i)
    if (col_of_row[i] == NONE) u[i] = 0.0;
  m.u = std::move(u);
  m.v = std::move(v);
  m.matched = matched;
  return m;
}

// A row taken off the heap with its final distance.
struct Settled {
  std::size_t row;
  double dist;
};

// Columns this short are scanned in one pass.
constexpr std::size_t SHORT_COLUMN = 5;

// An entry of a scanned column and the distance it offers its row.
struct Candidate {
  std::size_t entry;
  double dist;
};

// Shortest augmenting path search state, reused by every search of one call.
// A settled row's distance reads -infinity during the search, so that no
// path improves on it: one comparison then rules out settled rows and rows
// no nearer than the best path found.
struct Search {
  Vec<double> dist;
  Vec<std::size_t> parent_col, via_entry;
  // Each row is touched and settled at most once per search: n slots each,
  // filled from the front.
  Vec<std::size_t> touched;
  Vec<Settled> settled;
  // The entries of one column that may improve a distance, with their
  // distances: room for the longest column.
  Vec<Candidate> candidates;
  IndexHeap heap;

  Search(std::size_t n, std::size_t longest)
      : dist(n, INF), parent_col(n, NONE), via_entry(n, NONE), touched(n), settled(n), candidates(longest), heap(n) {}
};

// One Dijkstra search from the unmatched column j0 on reduced costs; augments
// along the shortest path to a free row and updates the settled rows' duals.
// Kept out of the caller's loop: on its own, its values stay in registers;
// on a cache line boundary for the reason given above.
[[gnu::noinline, gnu::aligned(64)]] void search_from(const CostGraphView& g, std::size_t j0, Assignment& a, Search& s) {
  // Raw pointers: stores through one array could otherwise make every
  // array's start be read again.
  const std::size_t* cp = g.col_ptr.data();
  const std::size_t* ri = g.row_idx.data();
  const double* cost = g.cost.data();
  std::size_t* col_of_row = a.col_of_row.data();
  std::size_t* entry_of_col = a.entry_of_col.data();
  double* u = a.u.data();
  double* dist = s.dist.data();
  std::size_t* parent_col = s.parent_col.data();
  std::size_t* via_entry = s.via_entry.data();
  std::size_t* touched = s.touched.data();
  Settled* settled = s.settled.data();
  Candidate* cand = s.candidates.data();
  std::size_t n_touched = 0, n_settled = 0;

  double best_dist = INF;
  std::size_t best_col = NONE, best_entry = NONE;
  parent_col[j0] = NONE;

  // Labels row i with distance d reached through entry e of column from.
  auto relax = [&](std::size_t i, double d, std::size_t e, std::size_t from) __attribute__((always_inline)) {
    if (dist[i] == INF) touched[n_touched++] = i;
    dist[i] = d;
    s.heap.place(i, d);
    const std::size_t jm = col_of_row[i];
    via_entry[jm] = e;
    parent_col[jm] = from;
  };

  // Entry e of column j offers its row the distance dn: a free row's
  // distance stays INF and a settled row's is -infinity, so one test (which
  // way it goes is unpredictable) rules out every entry that improves
  // neither the best path nor its row.
  auto offer = [&](std::size_t e, double dn, std::size_t j) __attribute__((always_inline)) {
    const std::size_t k = ri[e];
    if (!(static_cast<bool>(dn < best_dist) & static_cast<bool>(dn < dist[k]))) return;
    if (col_of_row[k] == NONE) {
      best_dist = dn;
      best_col = j;
      best_entry = e;
    } else {
      relax(k, dn, e, j);
    }
  };
  // The entries of column j in stored order. A long column takes two
  // passes: the first keeps, without a branch, the entries that pass the
  // test against the values at the start of the column, and the second
  // offers only those, tested again (the values only fall while the column
  // is scanned, so no entry that would pass is left out).
  auto scan = [&](std::size_t j, double base) __attribute__((always_inline)) {
    const std::size_t e_begin = cp[j], e_end = cp[j + 1];
    if (e_end - e_begin <= SHORT_COLUMN) {
      for (std::size_t e = e_begin; e < e_end; ++e) offer(e, cost[e] + base - u[ri[e]], j);
      return;
    }
    const double best0 = best_dist;
    std::size_t nc = 0;
    for (std::size_t e = e_begin; e < e_end; ++e) {
      const std::size_t k = ri[e];
      const double dn = cost[e] + base - u[k];
      cand[nc] = Candidate{e, dn};
      nc += static_cast<std::size_t>(static_cast<bool>(dn < best0) & static_cast<bool>(dn < dist[k]));
    }
    for (std::size_t q = 0; q < nc; ++q) offer(cand[q].entry, cand[q].dist, j);
  };

  for (std::size_t e = cp[j0]; e < cp[j0 + 1]; ++e) {
    const std::size_t i = ri[e];
    const double d = cost[e] - u[i];
    if (!(d < best_dist)) continue;
    if (col_of_row[i] == NONE) {
      best_dist = d;
      best_col = j0;
      best_entry = e;
    } else if (d < dist[i]) {
      relax(i, d, e, j0);
    }
  }

  while (!s.heap.empty()) {
    const double dr = s.heap.top_key();
    if (dr >= best_dist) break;
    const std::size_t r = s.heap.top();
    s.heap.pop();
    settled[n_settled++] = Settled{r, dr};
    dist[r] = -std::numeric_limits<double>::infinity();
    const std::size_t jm = col_of_row[r];
    const std::size_t em = entry_of_col[jm];
    const double base = dr - cost[em] + u[r];
    scan(jm, base);
  }

  if (best_dist < INF) {
    const std::size_t i = ri[best_entry];
    col_of_row[i] = best_col;
    entry_of_col[best_col] = best_entry;
    ++a.matched;
    std::size_t col = best_col;
    for (std::size_t c = parent_col[col]; c != NONE; c = parent_col[col]) {
      const std::size_t e = via_entry[col];
      col_of_row[ri[e]] = c;
      entry_of_col[c] = e;
      col = c;
    }
    for (std::size_t q = 0; q < n_settled; ++q) {
      const Settled& t = settled[q];
      u[t.row] = u[t.row] + (t.dist - best_dist);
    }
  }

  for (std::size_t q = 0; q < n_touched; ++q) {
    dist[touched[q]] = INF;
    s.heap.forget(touched[q]);
  }
  s.heap.clear();
}

}  // namespace

Matching hungarian_match(const CostGraphView& g) {
  const std::size_t n = g.n;
  if (n == 0) return Matching{};
  Assignment a = hungarian_init_heuristic(g);
  if (a.matched < n) {
    std::size_t longest = 0;
    for (std::size_t j = 0; j < n; ++j) longest = std::max(longest, g.col_ptr[j + 1] - g.col_ptr[j]);
    Search s(n, longest);
    for (std::size_t j0 = 0; j0 < n; ++j0)
      if (a.entry_of_col[j0] == NONE) search_from(g, j0, a, s);
  }
  Vec<double> v(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t e = a.entry_of_col[j];
    if (e != NONE) v[j] = g.cost[e] - a.u[g.row_idx[e]];
  }
  const std::size_t matched = a.matched;
  return build_matching(g, std::move(a.col_of_row), std::move(a.entry_of_col), std::move(a.u), std::move(v), matched);
}

}  // namespace tovik::scaling
