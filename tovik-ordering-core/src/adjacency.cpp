#include <limits>
#include <tovik_ordering_core/adjacency.hpp>

namespace tovik_ordering_core {

bool is_structurally_symmetric(const OrderingPattern& a) {
  const std::size_t n = a.n;
  const auto& cp = a.col_ptr;
  const auto& ri = a.row_idx;
  // ptr[r]: next entry of column r below the diagonal still waiting for its
  // partner, set once column r has been passed.
  Vec<std::int32_t> ptr(n);
  for (std::size_t j = 0; j < n; ++j) {
    const auto jj = static_cast<std::int32_t>(j);
    const std::int32_t pe = cp[j + 1];
    std::int32_t last = -1;
    std::int32_t p = cp[j];
    for (; p < pe; ++p) {
      const std::int32_t r = ri[p];
      if (r >= jj) break;
      if (r == last) continue;
      last = r;
      // Columns are visited in increasing order, so column r must show row j next.
      std::int32_t& q = ptr[r];
      if (q >= cp[r + 1] || ri[q] != jj) return false;
      while (q < cp[r + 1] && ri[q] == jj) ++q;
    }
    // Past the rows above the diagonal, and past the diagonal itself.
    while (p < pe && ri[p] == jj) ++p;
    ptr[j] = p;
  }
  for (std::size_t r = 0; r < n; ++r)
    if (ptr[r] != cp[r + 1]) return false;
  return true;
}

OrderingResult<Adjacency> symmetric_adjacency(const OrderingPattern& a) {
  Adjacency out;
  out.pattern = a;
  if (a.known_symmetric || is_structurally_symmetric(a)) return out;

  const std::size_t n = a.n;
  const auto& cp = a.col_ptr;
  const auto& ri = a.row_idx;
  // Transpose, rows of each transposed column ascending.
  Vec<std::int32_t> tp(n + 1, 0);
  for (std::int32_t r : ri) ++tp[r + 1];
  for (std::size_t j = 0; j < n; ++j) tp[j + 1] += tp[j];
  Vec<std::int32_t> tr(ri.size());
  {
    Vec<std::int32_t> fill(tp.begin(), tp.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
      for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) tr[fill[ri[p]]++] = static_cast<std::int32_t>(j);
  }
  // Count: stored entries plus transposed rows absent from the column.
  auto merge = [&](std::size_t j, auto&& emit) {
    std::int32_t p = cp[j], pe = cp[j + 1], q = tp[j], qe = tp[j + 1];
    while (p < pe || q < qe) {
      if (q >= qe || (p < pe && ri[p] < tr[q])) {
        emit(ri[p++]);
      } else if (p >= pe || tr[q] < ri[p]) {
        const std::int32_t r = tr[q];
        emit(r);
        while (q < qe && tr[q] == r) ++q;
      } else {
        // Present in both: the stored copies stand, the transposed ones are dropped.
        const std::int32_t r = tr[q];
        while (q < qe && tr[q] == r) ++q;
      }
    }
  };
  std::size_t total = 0;
  for (std::size_t j = 0; j < n; ++j) merge(j, [&](std::int32_t) { ++total; });
  if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return fail(OrderingError::index_overflow());
  out.col_ptr.assign(n + 1, 0);
  out.row_idx.resize(total);
  std::size_t w = 0;
  for (std::size_t j = 0; j < n; ++j) {
    merge(j, [&](std::int32_t r) { out.row_idx[w++] = r; });
    out.col_ptr[j + 1] = static_cast<std::int32_t>(w);
  }
  out.pattern = OrderingPattern{out.col_ptr, out.row_idx, n};
  return out;
}

}  // namespace tovik_ordering_core
