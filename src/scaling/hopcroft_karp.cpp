#include "scaling/hopcroft_karp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "scaling/hungarian.hpp"

namespace tovik::scaling {

namespace {

// The phases, on index type I (32 bits whenever n allows, halving the
// footprint of the arrays read at random). Each row keeps its matched column
// beside that column's layer, so examining an entry is one random read
// instead of two dependent ones; the row's copy of the layer is updated
// wherever a matched column's layer changes.
template <class I>
void hk_phases(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
               Vec<std::size_t>& row_of_col, std::span<const std::size_t> col_of_row_in, std::size_t& matched) {
  constexpr I none = std::numeric_limits<I>::max();
  struct RowSlot {
    I col;
    I layer;  // layer of col, none when unmatched or without one
  };
  Vec<RowSlot> slot(n);
  for (std::size_t r = 0; r < n; ++r)
    slot[r] = {col_of_row_in[r] == NONE ? none : static_cast<I>(col_of_row_in[r]), none};
  auto set_layer = [&](Vec<I>& layer, std::size_t c, I l) {
    layer[c] = l;
    if (row_of_col[c] != NONE) slot[row_of_col[c]].layer = l;
  };

  // Only the columns a phase queues get a layer or a scan position, and the
  // queue holds each of them once, so a phase clears and restarts exactly
  // those instead of all n: a phase costs what it explores, not O(n). The
  // queue starts with the unmatched columns in increasing order, which a
  // phase's own prefix of the queue carries over (minus those it matched).
  Vec<I> layer(n, none), queue(n), col_stack(n);
  Vec<std::size_t> scan(n), row_stack(n);
  std::size_t nfree = 0, qlen = 0;
  for (std::size_t j = 0; j < n; ++j)
    if (row_of_col[j] == NONE) queue[nfree++] = static_cast<I>(j);
  for (;;) {
    // Layering from every unmatched column; stop at the first layer that
    // touches a free row.
    for (std::size_t q = 0; q < qlen; ++q) set_layer(layer, queue[q], none);
    {
      std::size_t kept = 0;
      for (std::size_t q = 0; q < nfree; ++q)
        if (row_of_col[queue[q]] == NONE) queue[kept++] = queue[q];
      nfree = kept;
    }
    qlen = nfree;
    if (qlen == 0) break;
    for (std::size_t q = 0; q < qlen; ++q) layer[queue[q]] = 0;
    I limit = none;
    for (std::size_t q = 0; q < qlen; ++q) {
      // The sweep chases three random reads per column (its offsets, its
      // rows, their slots); fetching them ahead overlaps the misses.
      if (q + 16 < qlen) __builtin_prefetch(&cp[queue[q + 16]]);
      if (q + 8 < qlen) __builtin_prefetch(ri.data() + cp[queue[q + 8]]);
      if (q + 4 < qlen) {
        const std::size_t c4 = queue[q + 4];
        for (std::size_t e = cp[c4], end = std::min(cp[c4 + 1], e + 4); e < end; ++e) __builtin_prefetch(&slot[ri[e]]);
      }
      const std::size_t c = queue[q];
      const I lc = layer[c];
      if (lc >= limit) break;
      for (std::size_t e = cp[c]; e < cp[c + 1]; ++e) {
        RowSlot& s = slot[ri[e]];
        if (s.col == none) {
          if (limit == none) limit = lc;
        } else if (s.layer == none) {
          s.layer = static_cast<I>(lc + 1);
          layer[s.col] = s.layer;
          queue[qlen++] = s.col;
        }
      }
    }
    if (limit == none) break;

    // Vertex-disjoint augmenting paths along the layers, by iterative search.
    // Roots are the phase's unmatched columns in increasing order; the search
    // never enters a column without a layer, so only queued ones need a scan
    // position.
    for (std::size_t q = 0; q < qlen; ++q) scan[queue[q]] = cp[queue[q]];
    for (std::size_t q = 0; q < nfree; ++q) {
      const std::size_t root = queue[q];
      if (row_of_col[root] != NONE || layer[root] != 0) continue;
      std::size_t top = 0;
      col_stack[0] = static_cast<I>(root);
      for (;;) {
        const std::size_t c = col_stack[top];
        const I next = static_cast<I>(layer[c] + 1);
        bool pushed = false, augmented = false;
        while (scan[c] < cp[c + 1]) {
          const std::size_t r = ri[scan[c]++];
          const RowSlot s = slot[r];
          if (s.col == none) {
            row_stack[top] = r;
            for (std::size_t k = top + 1; k-- > 0;) {
              const std::size_t ck = col_stack[k];
              layer[ck] = none;
              row_of_col[ck] = row_stack[k];
              slot[row_stack[k]] = {static_cast<I>(ck), none};
            }
            ++matched;
            augmented = true;
            break;
          }
          if (s.layer == next) {
            row_stack[top] = r;
            col_stack[++top] = s.col;
            pushed = true;
            break;
          }
        }
        if (augmented) break;
        if (pushed) continue;
        set_layer(layer, c, none);
        if (top == 0) break;
        --top;
      }
    }
  }
}

}  // namespace

Transversal hk_transversal(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                           bool prefer_diagonal) {
  check_pattern(n, cp, ri);
  Transversal t;
  t.row_of_col.assign(n, NONE);
  auto& row_of_col = t.row_of_col;
  Vec<std::size_t> col_of_row(n, NONE);
  auto match = [&](std::size_t c, std::size_t r) {
    row_of_col[c] = r;
    col_of_row[r] = c;
  };

  if (prefer_diagonal) {
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t e = cp[j]; e < cp[j + 1]; ++e)
        if (ri[e] == j) {
          match(j, j);
          ++t.matched;
          break;
        }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (row_of_col[j] != NONE) continue;
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e)
      if (col_of_row[ri[e]] == NONE) {
        match(j, ri[e]);
        ++t.matched;
        break;
      }
  }
  if (t.matched == n) return t;

  if (n < std::numeric_limits<std::uint32_t>::max())
    hk_phases<std::uint32_t>(n, cp, ri, row_of_col, col_of_row, t.matched);
  else
    hk_phases<std::size_t>(n, cp, ri, row_of_col, col_of_row, t.matched);
  return t;
}

namespace {

// "columns 2, 5 and 9", or the count and the first few of a long list.
std::string column_list(const Vec<std::size_t>& cols) {
  constexpr std::size_t shown = 5;
  if (cols.size() <= shown) {
    std::string out = "columns ";
    for (std::size_t i = 0; i < cols.size(); ++i)
      out += fmt::format("{}{}", i == 0 ? "" : i + 1 == cols.size() ? " and " : ", ", cols[i]);
    return out;
  }
  return fmt::format("the {} columns {}, ...", cols.size(),
                     fmt::join(std::span<const std::size_t>(cols).first(shown), ", "));
}

}  // namespace

TovikError structural_singularity(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                                  const Transversal& t) {
  check_pattern(n, cp, ri);
  if (t.row_of_col.size() != n || t.matched >= n)
    internal_failure("structural_singularity: not the short transversal of this pattern");
  auto refuse = [&](std::string shown_by) {
    return TovikError::structurally_singular(t.matched, n, std::move(shown_by));
  };
  for (std::size_t j = 0; j < n; ++j)
    if (cp[j] == cp[j + 1]) return refuse(fmt::format("column {} has no entries", j));
  Vec<std::size_t> col_of_row(n, NONE);
  for (std::size_t j = 0; j < n; ++j)
    if (t.row_of_col[j] != NONE) {
      if (t.row_of_col[j] >= n) internal_failure("structural_singularity: matched row out of range");
      col_of_row[t.row_of_col[j]] = j;
    }
  Vec<unsigned char> row_seen(n, 0);
  for (std::size_t e = cp[0]; e < cp[n]; ++e) row_seen[ri[e]] = 1;
  for (std::size_t r = 0; r < n; ++r)
    if (!row_seen[r]) return refuse(fmt::format("row {} has no entries", r));

  // The columns reachable from an unmatched one by alternating paths: every
  // row they touch is matched (the transversal is maximum), to one of them,
  // so they hold entries in one row fewer than their count.
  std::size_t start = 0;
  while (t.row_of_col[start] != NONE) ++start;
  std::ranges::fill(row_seen, 0);
  Vec<unsigned char> col_seen(n, 0);
  Vec<std::size_t> cols{start};
  col_seen[start] = 1;
  std::size_t rows = 0;
  for (std::size_t q = 0; q < cols.size(); ++q)
    for (std::size_t e = cp[cols[q]]; e < cp[cols[q] + 1]; ++e) {
      const std::size_t r = ri[e];
      if (row_seen[r]) continue;
      row_seen[r] = 1;
      ++rows;
      const std::size_t c = col_of_row[r];
      if (c == NONE) internal_failure("structural_singularity: the transversal is not maximum");
      if (!col_seen[c]) {
        col_seen[c] = 1;
        cols.push_back(c);
      }
    }
  std::ranges::sort(cols);
  return refuse(fmt::format("{} hold entries in only {} {}", column_list(cols), rows, rows == 1 ? "row" : "rows"));
}

std::optional<TovikError> structural_check(std::size_t n, std::span<const std::size_t> cp,
                                           std::span<const std::size_t> ri) {
  check_pattern(n, cp, ri);
  bool diagonal = true;
  for (std::size_t j = 0; j < n && diagonal; ++j) {
    const auto first = ri.begin() + static_cast<std::ptrdiff_t>(cp[j]);
    const auto last = ri.begin() + static_cast<std::ptrdiff_t>(cp[j + 1]);
    diagonal = std::find(first, last, j) != last;
  }
  if (diagonal) return std::nullopt;
  const Transversal t = hk_transversal(n, cp, ri, true);
  if (t.matched == n) return std::nullopt;
  return structural_singularity(n, cp, ri, t);
}

std::optional<TovikError> structural_check_symmetric(std::size_t n, std::span<const std::size_t> cp,
                                                     std::span<const std::size_t> ri) {
  check_pattern(n, cp, ri);
  Vec<unsigned char> diagonal(n, 0);
  std::size_t stored = 0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e)
      if (ri[e] == j && !diagonal[j]) {
        diagonal[j] = 1;
        ++stored;
      }
  if (stored == n) return std::nullopt;
  // Both triangles, the mirror of each entry off the diagonal added.
  Vec<std::size_t> full_cp(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
      ++full_cp[j + 1];
      if (ri[e] != j) ++full_cp[ri[e] + 1];
    }
  for (std::size_t j = 0; j < n; ++j) full_cp[j + 1] += full_cp[j];
  Vec<std::size_t> next(full_cp.begin(), full_cp.end() - 1), full_ri(full_cp[n]);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
      full_ri[next[j]++] = ri[e];
      if (ri[e] != j) full_ri[next[ri[e]]++] = j;
    }
  return structural_check(n, full_cp, full_ri);
}

}  // namespace tovik::scaling
