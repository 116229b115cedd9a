#pragma once
// One step of the quotient-graph elimination, shared by the minimum degree
// loop (Fill = false) and the minimum fill loop (Fill = true).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "quotient_graph/algo.hpp"
#include "quotient_graph/metric.hpp"

namespace tovik_ordering_core::quotient_graph::detail {

// The bucket a variable sits in: its degree, or the bucket of its fill score.
template <bool Fill>
inline std::size_t bucket_of(const Workspace& ws, std::int32_t i) {
  if constexpr (Fill)
    return amf_bucket(ws.score[i], ws.n);
  else
    return static_cast<std::size_t>(ws.degree[i]);
}

// Moves every live list to the front of index_space, then the part of the new
// element written so far behind them. `start` is updated.
inline void compact(Workspace& ws, std::size_t& start) {
  auto& is = ws.index_space;
  const std::size_t n = ws.n;
  ws.compactions += 1;
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t s = ws.list_start[j];
    if (s < 0) continue;
    ws.list_start[j] = is[s];
    is[s] = mirror(static_cast<std::int32_t>(j));
  }
  std::size_t rp = 0, wp = 0;
  while (rp < start) {
    const std::int32_t val = is[rp];
    if (val <= -2) {
      const std::int32_t j = mirror(val);
      const std::int32_t len = ws.list_len[j];
      is[wp] = ws.list_start[j];
      ws.list_start[j] = static_cast<std::int32_t>(wp);
      for (std::int32_t t = 1; t < len; ++t) is[wp + t] = is[rp + t];
      const std::size_t step = len > 0 ? static_cast<std::size_t>(len) : 1;
      rp += step;
      wp += step;
    } else {
      ++rp;
    }
  }
  const std::size_t part = ws.free_pos - start;
  std::copy(is.begin() + start, is.begin() + ws.free_pos, is.begin() + wp);
  start = wp;
  ws.free_pos = start + part;
}

template <bool Fill>
NewElement create_element_impl(Workspace& ws, std::int32_t v) {
  auto& is = ws.index_space;
  auto& weight = ws.weight;
  const std::int32_t pw = weight[v];
  const std::int32_t c0 = ws.element_count[v];
  ws.eliminated += static_cast<std::size_t>(pw);
  weight[v] = -pw;
  std::int32_t ed = 0;
  std::size_t start, end;

  auto take = [&](std::int32_t i) {
    const std::size_t b = bucket_of<Fill>(ws, i);
    ed += weight[i];
    weight[i] = -weight[i];
    remove_from_bucket(ws, i, b);
  };

  if (c0 == 0) {
    start = static_cast<std::size_t>(ws.list_start[v]);
    std::size_t p = start;
    const std::size_t len = static_cast<std::size_t>(ws.list_len[v]);
    for (std::size_t k = 0; k < len; ++k) {
      const std::int32_t i = is[start + k];
      if (weight[i] <= 0) continue;
      take(i);
      is[p++] = i;
    }
    end = p;
  } else {
    start = ws.free_pos;
    std::int64_t p = ws.list_start[v];
    const std::int32_t s0 = ws.list_len[v] - c0;
    for (std::int32_t k = 1; k <= c0 + 1; ++k) {
      std::int32_t e;
      std::int64_t r;
      std::int32_t li;
      if (k <= c0) {
        e = is[p++];
        r = ws.list_start[e];
        li = ws.list_len[e];
      } else {
        e = v;
        r = p;
        li = s0;
      }
      for (std::int32_t k2 = 1; k2 <= li; ++k2) {
        const std::int32_t i = is[r++];
        if (weight[i] <= 0) continue;
        if (ws.free_pos == ws.capacity) {
          // Save where v's and e's lists are being read, compact, reload.
          ws.list_start[v] = static_cast<std::int32_t>(p);
          ws.list_len[v] -= k;
          if (ws.list_len[v] <= 0) ws.list_start[v] = -1;
          ws.list_start[e] = static_cast<std::int32_t>(r);
          ws.list_len[e] = li - k2;
          if (ws.list_len[e] == 0) ws.list_start[e] = -1;
          compact(ws, start);
          r = ws.list_start[e];
          p = ws.list_start[v];
          // Live lists never outgrow the storage bound; if they did, this is a bug.
          if (ws.free_pos >= ws.capacity) throw std::logic_error("quotient graph storage exhausted");
        }
        take(i);
        is[ws.free_pos++] = i;
      }
      if (e != v) {
        ws.list_start[e] = mirror(v);
        ws.mark[e] = 0;
      }
    }
    end = ws.free_pos;
  }
  ws.degree[v] = ed;
  ws.list_start[v] = static_cast<std::int32_t>(start);
  ws.list_len[v] = static_cast<std::int32_t>(end - start);
  ws.element_count[v] = mirror(pw + ed);
  reset_marks_if_needed(ws);
  return NewElement{start, end, pw, ed};
}

template <bool Fill>
EliminationStats finalize_step_impl(Workspace& ws, std::int32_t v, NewElement el, std::int32_t c0, bool aggressive) {
  auto& is = ws.index_space;
  auto& weight = ws.weight;
  auto& mark = ws.mark;
  auto& ec = ws.element_count;
  const std::size_t n = ws.n;
  const std::int32_t m0 = ws.mark_flag;
  const std::size_t start = el.start, end = el.end;
  std::int32_t pw = el.pivot_weight;
  std::int32_t ed = el.element_degree;

  // 1. Outer degrees: mark[e] - m0 becomes the weight of e outside the new element.
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    if (ec[i] <= 0) continue;
    const std::int32_t wi = -weight[i];
    const std::int32_t p1 = ws.list_start[i];
    for (std::int32_t t = 0; t < ec[i]; ++t) {
      const std::int32_t e = is[p1 + t];
      if (mark[e] >= m0) {
        mark[e] -= wi;
      } else if (mark[e] != 0) {
        mark[e] = ws.degree[e] + m0 - wi;
        if constexpr (Fill) ws.score[e] = 0;
      }
    }
  }

  // 2. Approximate degrees, absorption, mass elimination and hashing.
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    const std::int32_t p1 = ws.list_start[i];
    const std::int32_t p2 = p1 + ec[i];
    const std::int32_t pend = p1 + ws.list_len[i];
    std::int32_t w = p1;
    std::int64_t deg = 0;
    std::uint64_t hash = 0;
    std::int64_t fill = 0, nbr = 0;
    for (std::int32_t t = p1; t < p2; ++t) {
      const std::int32_t e = is[t];
      if (mark[e] == 0) continue;
      const std::int32_t x = mark[e] - m0;
      if (aggressive && x <= 0) {
        ws.list_start[e] = mirror(v);
        mark[e] = 0;
        continue;
      }
      deg += x;
      is[w++] = e;
      hash += static_cast<std::uint64_t>(e);
      if constexpr (Fill) {
        if (ws.score[e] == 0) ws.score[e] = (2 * static_cast<std::int64_t>(ws.degree[e]) - x - 1) * x;
        fill += ws.score[e];
      }
    }
    ec[i] = w - p1 + 1;
    const std::int32_t p3 = w;
    for (std::int32_t t = p2; t < pend; ++t) {
      const std::int32_t j = is[t];
      if (weight[j] <= 0) continue;
      deg += weight[j];
      is[w++] = j;
      hash += static_cast<std::uint64_t>(j);
      if constexpr (Fill) nbr += weight[j];
    }
    if (ec[i] == 1 && p3 == w) {
      ws.list_start[i] = mirror(v);
      const std::int32_t wi = -weight[i];
      ed -= wi;
      pw += wi;
      ws.eliminated += static_cast<std::size_t>(wi);
      weight[i] = 0;
      ec[i] = -1;
      ws.mass_eliminations += 1;
      continue;
    }
    const std::int32_t deg32 = static_cast<std::int32_t>(std::min<std::int64_t>(deg, INT32_MAX));
    if constexpr (Fill) {
      const std::int64_t wi = -weight[i];
      if (ws.degree[i] >= deg32) {
        ws.degree[i] = deg32;
        ws.score[i] = fill + 2 * wi * nbr;
      } else {
        ws.score[i] = 0;
      }
    } else {
      ws.degree[i] = std::min(ws.degree[i], deg32);
    }
    // v goes first, the first kept element behind the elements, the first
    // variable to the end. For a symmetric graph i's list held v or an
    // absorbed element, so w is still inside it.
    is[w] = is[p3];
    is[p3] = is[p1];
    is[p1] = v;
    ws.list_len[i] = w - p1 + 1;
    const auto key = static_cast<std::size_t>(hash % n);
    const std::int32_t h = ws.bucket_head[key];
    if (h < 0) {
      ws.next[i] = mirror(h);
      ws.bucket_head[key] = mirror(i);
    } else {
      ws.next[i] = ws.prev[h];
      ws.prev[h] = i;
    }
    ws.prev[i] = static_cast<std::int32_t>(key);
  }

  // 3.
  ws.degree[v] = ed;
  ws.max_element_degree = std::max(ws.max_element_degree, ed);
  ws.mark_flag += ws.max_element_degree;
  reset_marks_if_needed(ws);

  // 4. Indistinguishable variables: equal lists within one hash list merge
  // into the earlier node of the list.
  if (start < end) {
    for (std::size_t q = start; q < end; ++q) {
      const std::int32_t i0 = is[q];
      if (weight[i0] >= 0) continue;
      const auto key = static_cast<std::size_t>(ws.prev[i0]);
      const std::int32_t h = ws.bucket_head[key];
      if (h == -1) continue;
      std::int32_t i;
      if (h < -1) {
        i = mirror(h);
        ws.bucket_head[key] = -1;
      } else {
        i = ws.prev[h];
        ws.prev[h] = -1;
      }
      while (i != -1 && ws.next[i] != -1) {
        const std::int32_t li = ws.list_len[i];
        const std::int32_t ci = ec[i];
        const std::int32_t si = ws.list_start[i];
        for (std::int32_t t = si + 1; t < si + li; ++t) mark[is[t]] = ws.mark_flag;
        std::int32_t jp = i, j = ws.next[i];
        while (j != -1) {
          bool same = ws.list_len[j] == li && ec[j] == ci;
          if (same) {
            const std::int32_t sj = ws.list_start[j];
            for (std::int32_t t = sj + 1; t < sj + li; ++t)
              if (mark[is[t]] != ws.mark_flag) {
                same = false;
                break;
              }
          }
          if (same) {
            ws.list_start[j] = mirror(i);
            weight[i] += weight[j];
            weight[j] = 0;
            ec[j] = -1;
            ws.merged_supervariables += 1;
            if constexpr (Fill) ws.score[i] = std::max(ws.score[i], ws.score[j]);
            j = ws.next[j];
            ws.next[jp] = j;
          } else {
            jp = j;
            j = ws.next[j];
          }
        }
        ws.mark_flag += 1;
        i = ws.next[i];
      }
    }
  }

  // 5. Refile the survivors and keep them as the element's list.
  const std::int64_t nleft = static_cast<std::int64_t>(n - ws.eliminated);
  std::size_t p = start;
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    if (weight[i] >= 0) continue;
    const std::int32_t wi = -weight[i];
    weight[i] = wi;
    std::size_t b;
    if constexpr (Fill) {
      const std::int64_t d = ws.degree[i];
      const double df = static_cast<double>(d), edf = ed, wf = wi;
      const double pf = static_cast<double>(ws.score[i]);
      double r;
      if (d + ed > nleft) {
        ws.degree[i] = static_cast<std::int32_t>(nleft - wi);
        const double u = static_cast<double>(nleft - wi);
        const double r1 = (df - 1.0 + 2.0 * edf) * df - pf;
        const double r2 = (u - 1.0) * u - (edf - wf - 1.0) * (edf - wf);
        r = std::isnan(r1) ? r2 : std::min(r1, r2);
      } else {
        ws.degree[i] = static_cast<std::int32_t>(d + ed - wi);
        r = (df - 1.0 + 2.0 * edf) * df - pf;
      }
      r /= (wf + 1.0);
      double t;
      constexpr double kCap = 2147483646.0;
      if (r < kCap) {
        t = std::round(r);
      } else {
        const double qv = r / static_cast<double>(n);
        t = qv < kCap ? std::round(qv) : kCap;
      }
      if (std::isnan(t)) t = kCap;
      t = std::clamp(t, -2147483648.0, 2147483647.0);
      ws.score[i] = t >= 2.0 ? static_cast<std::int64_t>(t) : 1;
      b = amf_bucket(ws.score[i], n);
    } else {
      const std::int64_t deg = std::min<std::int64_t>(static_cast<std::int64_t>(ws.degree[i]) + ed - wi, nleft - wi);
      ws.degree[i] = static_cast<std::int32_t>(deg);
      b = static_cast<std::size_t>(deg);
    }
    push_bucket(ws, i, b);
    ws.min_bucket = std::min(ws.min_bucket, b);
    is[p++] = i;
  }

  // 6.
  weight[v] = pw;
  ws.list_len[v] = static_cast<std::int32_t>(p - start);
  if (p == start) {
    ws.list_start[v] = -1;
    mark[v] = 0;
  }
  if (c0 != 0) ws.free_pos = p;

  // 7.
  return step_stats(static_cast<double>(pw), static_cast<double>(ed) + static_cast<double>(ws.dense_count));
}

}  // namespace tovik_ordering_core::quotient_graph::detail
