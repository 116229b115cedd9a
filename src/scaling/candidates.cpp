/*
 * Runs two Hopcroft-Karp matchings and then a budgeted depth-first search on one column-compressed
 * pattern, and collects the different row_of_col permutations they find. The first run decides
 * whether a perfect matching exists: if it leaves a column unmatched, nothing is returned and the
 * later searches are skipped. They are also skipped when it yields the identity. When the
 * depth-first search gives up on its budget, the list is just one candidate shorter.
 */
#include "scaling/candidates.hpp"

#include <algorithm>
#include <optional>

#include "scaling/hopcroft_karp.hpp"
#include "scaling/common.hpp"

namespace tovik::scaling {

std::size_t candidate_work_budget(std::size_t n, std::size_t nnz) {
  constexpr std::size_t cap = 50'000'000;
  // 128 * (n + nnz) without overflow on absurd sizes.
  const std::size_t sum = n + nnz;
  // cap / 128 is exactly 390625, so a sum of 390626 or more returns the cap before the
  // multiplication. With n = 1000 and 5000 entries the budget is 128 * 6000 = 768000.
  if (sum >= cap / 128 + 1) return cap;
  return std::min(128 * sum, cap);
}

std::optional<Vec<std::size_t>> lookahead_transversal(std::size_t n, std::span<const std::size_t> cp,
                                                      std::span<const std::size_t> ri, std::size_t budget) {
  check_pattern(n, cp, ri);
  Vec<std::size_t> row_of_col(n, NONE), col_of_row(n, NONE);
  std::size_t matched = 0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e)
      if (col_of_row[ri[e]] == NONE) {
        row_of_col[j] = ri[e];
        col_of_row[ri[e]] = j;
        ++matched;
        break;
      }

  if (matched < n) {
    std::size_t work = 0;
    // look persists over all roots: an augmentation rematches rows but never frees one, so a row
    // once passed as matched stays passed. visited holds the last root that reached a column,
    // which spares clearing it between roots. scan belongs to a stack depth and restarts at each
    // push.
    Vec<std::size_t> look(cp.begin(), cp.end() - 1), visited(n, NONE), col_stack(n), scan(n), row_stack(n);
    for (std::size_t root = 0; root < n; ++root) {
      if (row_of_col[root] != NONE) continue;
      visited[root] = root;
      std::size_t top = 0;
      col_stack[0] = root;
      scan[0] = cp[root];
      bool augmented = false;
      for (;;) {
        const std::size_t c = col_stack[top];
        // Look-ahead: a free row in c ends the search at once.
        std::size_t examined = 0, free_row = NONE;
        while (look[c] < cp[c + 1]) {
          const std::size_t r = ri[look[c]++];
          ++examined;
          if (col_of_row[r] == NONE) {
            free_row = r;
            break;
          }
        }
        work += examined;
        if (free_row != NONE) {
          if (work > budget) return std::nullopt;
          row_stack[top] = free_row;
          // Flips the path. With columns 4, 7 and rows 2, 9 stacked, where 2 was matched to 7 and
          // 9 is free, 7 takes 9 and 4 takes 2.
          for (std::size_t k = top + 1; k-- > 0;) {
            row_of_col[col_stack[k]] = row_stack[k];
            col_of_row[row_stack[k]] = col_stack[k];
          }
          ++matched;
          augmented = true;
          break;
        }
        // Depth-first step through a row's matched column not yet visited
        // from this root.
        examined = 0;
        bool pushed = false;
        while (scan[top] < cp[c + 1]) {
          const std::size_t r = ri[scan[top]++];
          ++examined;
          // Never NONE: the look-ahead has exhausted c without meeting a free row, so c2 can index
          // visited.
          const std::size_t c2 = col_of_row[r];
          if (visited[c2] == root) continue;
          visited[c2] = root;
          row_stack[top] = r;
          ++top;
          col_stack[top] = c2;
          scan[top] = cp[c2];
          pushed = true;
          break;
        }
        work += examined;
        if (pushed) continue;
        if (top == 0) break;
        --top;
      }
      if (!augmented && work > budget) return std::nullopt;
    }
  }
  if (matched < n) return std::nullopt;
  return row_of_col;
}

namespace {

bool is_identity(const Vec<std::size_t>& p) {
  for (std::size_t j = 0; j < p.size(); ++j)
    if (p[j] != j) return false;
  return true;
}

void append_if_new(Vec<Vec<std::size_t>>& list, Vec<std::size_t>&& cand) {
  for (const auto& c : list)
    if (c == cand) return;
  list.push_back(std::move(cand));
}

}  // namespace

std::optional<Vec<Vec<std::size_t>>> matching_candidates(std::size_t n, std::span<const std::size_t> cp,
                                                         std::span<const std::size_t> ri) {
  Transversal first = hk_transversal(n, cp, ri, true);
  if (first.matched < n) return std::nullopt;
  Vec<Vec<std::size_t>> list;
  // Must be evaluated before the move below takes the permutation out of first.
  const bool done = n == 0 || is_identity(first.row_of_col);
  list.push_back(std::move(first.row_of_col));
  if (done) return list;

  Transversal second = hk_transversal(n, cp, ri, false);
  if (second.matched == n) append_if_new(list, std::move(second.row_of_col));
  if (auto third = lookahead_transversal(n, cp, ri, candidate_work_budget(n, cp[n])))
    append_if_new(list, std::move(*third));
  return list;
}

}  // namespace tovik::scaling
