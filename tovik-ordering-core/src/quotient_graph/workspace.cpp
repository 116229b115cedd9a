#include "quotient_graph/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tovik_ordering_core/adjacency.hpp>

namespace tovik_ordering_core::quotient_graph {

namespace {
constexpr std::size_t kInt32Max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

std::size_t dense_threshold(std::size_t n, double alpha) {
  std::size_t t = 0;
  if (0.0 > alpha) {
    t = n < 2 ? 0 : n - 2;
  } else {
    const double prod = alpha * std::sqrt(static_cast<double>(n));
    if (std::isnan(prod) || prod <= 0.0)
      t = 0;
    else if (prod >= 18446744073709551616.0)
      t = std::numeric_limits<std::size_t>::max();
    else
      t = static_cast<std::size_t>(prod);
  }
  return std::min(n, std::max<std::size_t>(16, t));
}

OrderingResult<Workspace> Workspace::new_with_n_buckets(const OrderingPattern& input, const double& alpha,
                                                        std::size_t n_buckets) {
  const std::size_t n = input.n;
  if (n > kInt32Max - 1) return fail(OrderingError::index_overflow());
  auto adj = symmetric_adjacency(input);
  if (!adj) return fail(adj.error());
  const OrderingPattern& a = adj->pattern;

  Workspace ws;
  ws.n = n;
  ws.list_len.assign(n, 0);
  std::size_t nz = 0;
  for (std::size_t j = 0; j < n; ++j) {
    std::int32_t len = 0;
    for (std::int32_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
      if (static_cast<std::size_t>(a.row_idx[p]) != j) ++len;
    ws.list_len[j] = len;
    nz += static_cast<std::size_t>(len);
  }
  // nz <= 2^31 and n < 2^31, so the sum cannot wrap a 64-bit word.
  const std::size_t capacity = nz + nz / 5 + n;
  if (capacity > kInt32Max) return fail(OrderingError::index_overflow());

  ws.capacity = capacity;
  ws.index_space.assign(capacity, 0);
  ws.list_start.assign(n, 0);
  std::size_t pos = 0;
  for (std::size_t j = 0; j < n; ++j) {
    ws.list_start[j] = static_cast<std::int32_t>(pos);
    for (std::int32_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p)
      if (static_cast<std::size_t>(a.row_idx[p]) != j) ws.index_space[pos++] = a.row_idx[p];
  }
  ws.free_pos = nz;

  const std::size_t d = dense_threshold(n, alpha);
  // Hash keys and the postorder's tables index bucket_head by node.
  n_buckets = std::max(n_buckets, n);
  ws.weight.assign(n, 1);
  ws.element_count.assign(n, 0);
  ws.degree = ws.list_len;
  ws.mark.assign(n, 1);
  ws.bucket_head.assign(n_buckets, -1);
  ws.next.assign(n, -1);
  ws.prev.assign(n, -1);
  ws.score.assign(n, 0);

  for (std::size_t j = 0; j < n; ++j) {
    const auto jj = static_cast<std::int32_t>(j);
    const auto deg = static_cast<std::size_t>(ws.degree[j]);
    if (deg == 0) {
      ws.element_count[j] = -3;
      ws.list_start[j] = -1;
      ws.mark[j] = 0;
      ws.eliminated += 1;
    } else if (deg > d) {
      ws.weight[j] = 0;
      ws.element_count[j] = -1;
      ws.list_start[j] = -1;
      ws.eliminated += 1;
      ws.dense_count += 1;
    } else {
      // Only duplicate entries can push a degree to n; the cap keeps the
      // node inside the n degree buckets.
      if (deg >= n) ws.degree[j] = static_cast<std::int32_t>(n - 1);
      const std::size_t b = static_cast<std::size_t>(ws.degree[j]);
      const std::int32_t head = ws.bucket_head[b];
      ws.next[j] = head;
      if (head != -1) ws.prev[head] = jj;
      ws.bucket_head[b] = jj;
      ws.score[j] = ws.degree[j];
    }
  }
  ws.min_bucket = 0;
  ws.mark_flag = 0;
  ws.mark_limit = static_cast<std::int32_t>(kInt32Max - n);
  return ws;
}

}  // namespace tovik_ordering_core::quotient_graph
