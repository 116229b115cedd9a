#include "ordering/btf.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "error.hpp"
#include "sparse/structure.hpp"

namespace tovik::ordering {

BlockTriangularForm btf_from_matching(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                                      std::span<const std::size_t> row_of_col, bool pattern_checked) {
  if (!pattern_checked)
    sparse::require_structure(n, cp, ri, "transversal: malformed column pointers",
                              "transversal: row index out of bounds", sparse::StructureRules{.prefix = true});
  if (row_of_col.size() != n) internal_failure("btf: matching length differs from n");
  if (n >= std::numeric_limits<std::uint32_t>::max()) internal_failure("btf: n too large");

  constexpr std::uint32_t UNSEEN = std::numeric_limits<std::uint32_t>::max();
  Vec<std::uint32_t> col_of_row(n, UNSEEN);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t r = row_of_col[j];
    if (r >= n || col_of_row[r] != UNSEEN) internal_failure("btf: matching is not a permutation");
    col_of_row[r] = static_cast<std::uint32_t>(j);
  }

  BlockTriangularForm f;
  f.col_perm.resize(n);
  f.block_ptr.reserve(n + 1);
  f.block_ptr.push_back(0);

  // disc[v]: UNSEEN before v is visited, its discovery number while it is on
  // the component stack, DONE once its component is out. A finished vertex
  // then never lowers a low link (DONE is above every discovery number),
  // which is the on-stack test without an array of its own.
  constexpr std::uint32_t DONE = UNSEEN - 1;
  Vec<std::uint32_t> disc(n, UNSEEN), low(n), comp_stack(n), call_stack(n);
  Vec<std::size_t> scan(n);
  std::uint32_t counter = 0;
  std::size_t comp_len = 0, placed = 0;

  auto visit = [&](std::uint32_t v) {
    disc[v] = low[v] = counter++;
    comp_stack[comp_len++] = v;
    scan[v] = cp[v];
  };

  for (std::size_t root = 0; root < n; ++root) {
    if (disc[root] != UNSEEN) continue;
    std::size_t depth = 0;
    call_stack[depth++] = static_cast<std::uint32_t>(root);
    visit(static_cast<std::uint32_t>(root));
    while (depth > 0) {
      const std::uint32_t v = call_stack[depth - 1];
      bool descended = false;
      std::size_t q = scan[v];
      const std::size_t end = cp[v + 1];
      std::uint32_t lv = low[v];
      while (q < end) {
        const std::uint32_t w = col_of_row[ri[q++]];
        const std::uint32_t dw = disc[w];
        if (dw == UNSEEN) {
          call_stack[depth++] = w;
          visit(w);
          descended = true;
          break;
        }
        if (dw < lv) lv = dw;
      }
      scan[v] = q;
      low[v] = lv;
      if (descended) continue;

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
        const std::uint32_t p = call_stack[depth - 1];
        if (lv < low[p]) low[p] = lv;
      }
    }
  }

  f.row_perm.resize(n);
  for (std::size_t k = 0; k < n; ++k) f.row_perm[k] = row_of_col[f.col_perm[k]];
  return f;
}

}  // namespace tovik::ordering
