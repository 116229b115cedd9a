#include "scaling/hopcroft_karp.hpp"

#include "scaling/hungarian.hpp"

namespace tovik::scaling {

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

  Vec<std::size_t> layer(n), queue(n), scan(n), col_stack(n), row_stack(n);
  for (;;) {
    // Layering from every unmatched column; stop at the first layer that
    // touches a free row.
    std::size_t qlen = 0;
    for (std::size_t j = 0; j < n; ++j) {
      layer[j] = NONE;
      if (row_of_col[j] == NONE) {
        layer[j] = 0;
        queue[qlen++] = j;
      }
    }
    if (qlen == 0) break;
    std::size_t limit = NONE;
    for (std::size_t q = 0; q < qlen; ++q) {
      const std::size_t c = queue[q];
      if (layer[c] >= limit) break;
      for (std::size_t e = cp[c]; e < cp[c + 1]; ++e) {
        const std::size_t c2 = col_of_row[ri[e]];
        if (c2 == NONE) {
          if (limit == NONE) limit = layer[c];
        } else if (layer[c2] == NONE) {
          layer[c2] = layer[c] + 1;
          queue[qlen++] = c2;
        }
      }
    }
    if (limit == NONE) break;

    // Vertex-disjoint augmenting paths along the layers, by iterative search.
    for (std::size_t j = 0; j < n; ++j) scan[j] = cp[j];
    for (std::size_t root = 0; root < n; ++root) {
      if (row_of_col[root] != NONE || layer[root] != 0) continue;
      std::size_t top = 0;
      col_stack[0] = root;
      for (;;) {
        const std::size_t c = col_stack[top];
        bool pushed = false, augmented = false;
        while (scan[c] < cp[c + 1]) {
          const std::size_t r = ri[scan[c]++];
          const std::size_t c2 = col_of_row[r];
          if (c2 == NONE) {
            row_stack[top] = r;
            for (std::size_t k = top + 1; k-- > 0;) {
              match(col_stack[k], row_stack[k]);
              layer[col_stack[k]] = NONE;
            }
            ++t.matched;
            augmented = true;
            break;
          }
          if (layer[c2] == layer[c] + 1) {
            row_stack[top] = r;
            col_stack[++top] = c2;
            pushed = true;
            break;
          }
        }
        if (augmented) break;
        if (pushed) continue;
        layer[c] = NONE;
        if (top == 0) break;
        --top;
      }
    }
  }
  return t;
}

}  // namespace tovik::scaling
