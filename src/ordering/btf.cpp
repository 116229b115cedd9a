#include "ordering/btf.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "error.hpp"
#include "sparse/structure.hpp"

namespace tovik::ordering {

namespace {

constexpr std::uint32_t UNSEEN = std::numeric_limits<std::uint32_t>::max();
// disc of a vertex whose component is out: above every discovery number, so
// that a finished vertex never lowers a low link (the on-stack test without
// an array of its own).
constexpr std::uint32_t DONE = UNSEEN - 1;

// A vertex on the call stack of the search: its low link and the next and
// end of its edges. Only the vertices on that stack need them, so a visit of
// an edge reads no more than the discovery number of its end, from an array
// of those alone.
template <class Offset>
struct Frame {
  std::uint32_t v, low;
  Offset scan, end;
};

// A vertex's edges are read as the search reaches it, one vertex after
// another, each read waiting on memory when the edges do not fit in cache:
// when a vertex is first reached, the edges of its neighbours are fetched,
// since the search goes on to some of them soon (and, on graphs whose
// neighbours share neighbours, to the ones reached from those). Edges that
// fit in cache are not (the fetches then only cost).
constexpr std::size_t kFetchMinEdges = std::size_t{1} << 16;

template <class Adj>
[[gnu::always_inline]] inline void fetch_neighbours(bool fetch, std::span<const std::size_t> cp, const Adj* adj,
                                                    std::size_t v) {
  if (!fetch) return;
  for (std::size_t q = cp[v]; q < cp[v + 1]; ++q) __builtin_prefetch(adj + cp[static_cast<std::size_t>(adj[q])]);
}

// Tarjan's search over the matched graph, whose edges from column v are
// adj[cp[v] .. cp[v + 1]) (columns, already mapped through the matching):
// the components in f.col_perm and f.block_ptr, each in discovery order, in
// the order the search completes them. disc holds each vertex's discovery
// number (UNSEEN before the visit, DONE once its component is out).
template <class Offset, class Adj>
void strong_components(std::size_t n, std::span<const std::size_t> cp, const Adj* adj, BlockTriangularForm& f) {
  const bool fetch = cp[n] >= kFetchMinEdges;
  Vec<std::uint32_t> disc(n, UNSEEN);
  Vec<std::uint32_t> comp_stack(n);
  Vec<Frame<Offset>> call_stack(n);
  std::uint32_t counter = 0;
  std::size_t comp_len = 0, placed = 0;

  for (std::size_t root = 0; root < n; ++root) {
    if (disc[root] != UNSEEN) continue;
    std::size_t depth = 0;
    call_stack[depth++] = {static_cast<std::uint32_t>(root), counter, static_cast<Offset>(cp[root]),
                           static_cast<Offset>(cp[root + 1])};
    fetch_neighbours(fetch, cp, adj, root);
    disc[root] = counter++;
    comp_stack[comp_len++] = static_cast<std::uint32_t>(root);
    while (depth > 0) {
      Frame<Offset>& x = call_stack[depth - 1];
      bool descended = false;
      Offset q = x.scan;
      const Offset end = x.end;
      std::uint32_t lv = x.low;
      while (q < end) {
        const auto w = static_cast<std::uint32_t>(adj[q++]);
        const std::uint32_t dw = disc[w];
        if (dw == UNSEEN) {
          call_stack[depth++] = {w, counter, static_cast<Offset>(cp[w]), static_cast<Offset>(cp[w + 1])};
          fetch_neighbours(fetch, cp, adj, w);
          disc[w] = counter++;
          comp_stack[comp_len++] = w;
          descended = true;
          break;
        }
        if (dw < lv) lv = dw;
      }
      x.scan = q;
      x.low = lv;
      if (descended) continue;

      const std::uint32_t v = x.v;
      if (lv == disc[v]) {
        // The stack segment from v up is already in ascending discovery order.
        std::size_t start = comp_len;
        do {
          if (start == 0) internal_failure("Tarjan: v is on the stack");
          --start;
          disc[comp_stack[start]] = DONE;
        } while (comp_stack[start] != v);
        for (std::size_t k = start; k < comp_len; ++k) f.col_perm[placed++] = comp_stack[k];
        comp_len = start;
        f.block_ptr.push_back(placed);
      }
      --depth;
      if (depth > 0) {
        std::uint32_t& lp = call_stack[depth - 1].low;
        if (lv < lp) lp = lv;
      }
    }
  }
}

// The same components when every edge of the matched graph goes both ways
// (a symmetric pattern, each row matched to its own column): a vertex's
// parent in the search is then always on the stack and lowers its low link,
// so Tarjan's search completes exactly one component per root, all it
// discovered from that root, in discovery order. A plain depth-first search,
// scanning the edges in the same order, places them as it discovers them.
template <class Offset, class Adj>
void connected_components(std::size_t n, std::span<const std::size_t> cp, const Adj* adj, BlockTriangularForm& f) {
  const bool fetch = cp[n] >= kFetchMinEdges;
  Vec<unsigned char> seen(n, 0);
  Vec<Frame<Offset>> call_stack(n);
  std::size_t placed = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (seen[root]) continue;
    seen[root] = 1;
    f.col_perm[placed++] = root;
    std::size_t depth = 0;
    call_stack[depth++] = {static_cast<std::uint32_t>(root), 0, static_cast<Offset>(cp[root]),
                           static_cast<Offset>(cp[root + 1])};
    fetch_neighbours(fetch, cp, adj, root);
    while (depth > 0) {
      Frame<Offset>& x = call_stack[depth - 1];
      Offset q = x.scan;
      const Offset end = x.end;
      bool descended = false;
      while (q < end) {
        const auto w = static_cast<std::uint32_t>(adj[q++]);
        if (seen[w]) continue;
        seen[w] = 1;
        f.col_perm[placed++] = w;
        call_stack[depth++] = {w, 0, static_cast<Offset>(cp[w]), static_cast<Offset>(cp[w + 1])};
        fetch_neighbours(fetch, cp, adj, w);
        descended = true;
        break;
      }
      x.scan = q;
      if (!descended) --depth;
    }
    f.block_ptr.push_back(placed);
  }
}

}  // namespace

BlockTriangularForm btf_from_matching(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                                      std::span<const std::size_t> row_of_col, bool pattern_checked, bool symmetric) {
  if (!pattern_checked)
    sparse::require_structure(n, cp, ri, "transversal: malformed column pointers",
                              "transversal: row index out of bounds", sparse::StructureRules{.prefix = true});
  if (row_of_col.size() != n) internal_failure("btf: matching length differs from n");
  if (n >= std::numeric_limits<std::uint32_t>::max()) internal_failure("btf: n too large");

  // A matching of each row to its own column (a dominant diagonal's) maps
  // no edge: the search then reads the rows as they are.
  std::size_t own = 0;
  while (own < n && row_of_col[own] == own) ++own;
  const bool identity = own == n;
  Vec<std::uint32_t> col_of_row;
  if (!identity) {
    col_of_row.assign(n, UNSEEN);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t r = row_of_col[j];
      if (r >= n || col_of_row[r] != UNSEEN) internal_failure("btf: matching is not a permutation");
      col_of_row[r] = static_cast<std::uint32_t>(j);
    }
  }

  BlockTriangularForm f;
  f.col_perm.resize(n);
  f.block_ptr.reserve(n + 1);
  f.block_ptr.push_back(0);
  if (n > 0) {
    const std::size_t nnz = cp[n];
    const bool narrow = nnz < std::numeric_limits<std::uint32_t>::max();
    if (identity && symmetric) {
      if (narrow)
        connected_components<std::uint32_t>(n, cp, ri.data(), f);
      else
        connected_components<std::size_t>(n, cp, ri.data(), f);
    } else if (identity) {
      if (narrow)
        strong_components<std::uint32_t>(n, cp, ri.data(), f);
      else
        strong_components<std::size_t>(n, cp, ri.data(), f);
    } else {
      // The edges mapped to their columns in one streaming pass: the search
      // then reads each edge's column without the lookup of its row in its
      // chain of dependent loads.
      Vec<std::uint32_t> adj(nnz);
      for (std::size_t q = cp[0]; q < nnz; ++q) adj[q] = col_of_row[ri[q]];
      if (narrow)
        strong_components<std::uint32_t>(n, cp, adj.data(), f);
      else
        strong_components<std::size_t>(n, cp, adj.data(), f);
    }
  }

  f.row_perm.resize(n);
  for (std::size_t k = 0; k < n; ++k) f.row_perm[k] = row_of_col[f.col_perm[k]];
  return f;
}

}  // namespace tovik::ordering
