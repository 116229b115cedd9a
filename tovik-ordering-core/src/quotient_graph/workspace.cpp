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
                                                        std::size_t n_buckets, bool scores) {
  Workspace ws;
  auto r = ws.reset(input, alpha, n_buckets, scores);
  if (!r) return fail(r.error());
  return ws;
}

OrderingResult<void> Workspace::reset(const OrderingPattern& input, const double& alpha, std::size_t n_buckets,
                                      bool scores) {
  // Every field back to its initial value, the arrays' storage kept.
  {
    Workspace fresh;
    std::swap(index_space, fresh.index_space);
    std::swap(node, fresh.node);
    std::swap(bucket_head, fresh.bucket_head);
    std::swap(score, fresh.score);
    std::swap(list_heads, fresh.list_heads);
    *this = std::move(fresh);
  }
  const std::size_t n = input.n;
  if (n > kInt32Max - 1) return fail(OrderingError::index_overflow());
  auto adj = symmetric_adjacency(input);
  if (!adj) return fail(adj.error());
  const OrderingPattern& a = adj->pattern;
  const std::int32_t* const cp = a.col_ptr.data();
  const std::int32_t* const ri = a.row_idx.data();

  Workspace& ws = *this;
  ws.n = n;
  const std::size_t d = dense_threshold(n, alpha);
  // Hash keys and the postorder's tables index bucket_head by node.
  n_buckets = std::max(n_buckets, n);
  ws.bucket_head.assign(n_buckets, -1);
  std::int32_t* const head = ws.bucket_head.data();
  // The lists are copied with the diagonal left out, and every node's record
  // written once, in the same pass: the lists follow each other in node
  // order. The storage is sized for every entry before the diagonal is
  // counted out, then set to its size; a pattern too large for that is
  // counted first.
  const std::size_t entries = n == 0 ? 0 : static_cast<std::size_t>(cp[n]);
  std::size_t room = entries + entries / 5 + n;
  if (room > kInt32Max) {
    std::size_t off = 0;
    for (std::size_t j = 0; j < n; ++j)
      for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) off += ri[p] != static_cast<std::int32_t>(j);
    // off <= 2^31 and n < 2^31, so the sum cannot wrap a 64-bit word.
    room = off + off / 5 + n;
    if (room > kInt32Max) return fail(OrderingError::index_overflow());
  }
  // Reserved for the bound, filled only as far as the entries: the elbow room
  // is zeroed when the storage is trimmed to its size.
  ws.index_space.clear();
  ws.index_space.reserve(room);
  ws.index_space.resize(entries);
  std::int32_t* const is = ws.index_space.data();
  ws.node.clear();
  ws.node.reserve(n);
  ws.score.clear();
  if (scores) ws.score.reserve(n);
  std::size_t nz = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const auto jj = static_cast<std::int32_t>(j);
    const std::size_t first = nz;
    // Every entry is written and the diagonal is not kept; the slot behind
    // the last list is restored below.
    for (std::int32_t p = cp[j]; p < cp[j + 1]; ++p) {
      is[nz] = ri[p];
      nz += ri[p] != jj;
    }
    const auto c = static_cast<std::int32_t>(nz - first);
    Node r{static_cast<std::int32_t>(first), c, 0, 1, c, 1, -1, -1};
    std::int64_t sc = 0;
    const auto deg = static_cast<std::size_t>(c);
    if (deg == 0) {
      r.element_count = -3;
      r.list_start = -1;
      r.mark = 0;
      ws.eliminated += 1;
    } else if (deg > d) {
      r.weight = 0;
      r.element_count = -1;
      r.list_start = -1;
      ws.eliminated += 1;
      ws.dense_count += 1;
    } else {
      // Only duplicate entries can push a degree to n; the cap keeps the
      // node inside the n degree buckets.
      if (deg >= n) r.degree = static_cast<std::int32_t>(n - 1);
      const std::size_t b = static_cast<std::size_t>(r.degree);
      const std::int32_t h = head[b];
      r.next = h;
      if (h != -1) ws.node[static_cast<std::size_t>(h)].prev = jj;
      head[b] = jj;
      sc = r.degree;
    }
    ws.node.push_back(r);
    if (scores) ws.score.push_back(sc);
  }
  const std::size_t capacity = nz + nz / 5 + n;
  ws.capacity = capacity;
  ws.index_space.resize(capacity);
  if (nz < capacity) ws.index_space[nz] = 0;
  ws.free_pos = nz;

  ws.min_bucket = 0;
  ws.mark_flag = 0;
  ws.mark_limit = static_cast<std::int32_t>(kInt32Max - n);
  return {};
}

}  // namespace tovik_ordering_core::quotient_graph
