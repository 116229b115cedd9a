#pragma once
// One step of the quotient-graph elimination, shared by the minimum degree
// loop (Fill = false) and the minimum fill loop (Fill = true). Both halves
// are forced inline into the loops: the new element then stays in registers
// instead of passing through the stack between two calls.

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

// Variables ahead whose node fields are fetched early.
constexpr std::size_t kAhead = 8;

template <bool Fill>
[[gnu::always_inline]] inline NewElement create_element_impl(Workspace& ws, std::int32_t v) {
  // Raw pointers: compaction moves lists inside index_space, never the arrays.
  std::int32_t* const is = ws.index_space.data();
  std::int32_t* const weight = ws.weight.data();
  std::int32_t* const list_start = ws.list_start.data();
  std::int32_t* const list_len = ws.list_len.data();
  std::int32_t* const bucket_head = ws.bucket_head.data();
  std::int32_t* const next = ws.next.data();
  std::int32_t* const prev = ws.prev.data();
  const std::int32_t pw = weight[v];
  const std::int32_t c0 = ws.element_count[v];
  ws.eliminated += static_cast<std::size_t>(pw);
  weight[v] = -pw;
  std::int32_t ed = 0;
  std::size_t start, end;

  auto take = [&](std::int32_t i, std::int32_t wi) {
    ed += wi;
    weight[i] = -wi;
    if constexpr (Fill) {
      // The score and its bucket are looked up only for the head of a list.
      const std::int32_t nx = next[i], pv = prev[i];
      if (nx != -1) prev[nx] = pv;
      if (pv != -1)
        next[pv] = nx;
      else
        bucket_head[bucket_of<Fill>(ws, i)] = nx;
    } else {
      unlink_bucket(next, prev, bucket_head, i, bucket_of<Fill>(ws, i));
    }
  };

  if (c0 == 0) {
    start = static_cast<std::size_t>(list_start[v]);
    std::size_t p = start;
    const std::size_t len = static_cast<std::size_t>(list_len[v]);
    for (std::size_t k = 0; k < len; ++k) {
      const std::int32_t i = is[start + k];
      const std::int32_t wi = weight[i];
      if (wi <= 0) continue;
      take(i, wi);
      is[p++] = i;
    }
    end = p;
  } else {
    start = ws.free_pos;
    std::size_t free_pos = start;
    const std::size_t capacity = ws.capacity;
    std::int64_t p = list_start[v];
    const std::int32_t s0 = list_len[v] - c0;
    for (std::int32_t k = 1; k <= c0 + 1; ++k) {
      std::int32_t e;
      std::int64_t r;
      std::int32_t li;
      if (k <= c0) {
        e = is[p++];
        r = list_start[e];
        li = list_len[e];
      } else {
        e = v;
        r = p;
        li = s0;
      }
      for (std::int32_t k2 = 1; k2 <= li; ++k2) {
        if (k2 + static_cast<std::int32_t>(kAhead) <= li) {
          // This step is the first to touch the element's variables.
          const std::int32_t ia = is[r + kAhead];
          __builtin_prefetch(weight + ia, 1);
          __builtin_prefetch(next + ia, 1);
          __builtin_prefetch(prev + ia, 1);
        }
        const std::int32_t i = is[r++];
        const std::int32_t wi = weight[i];
        if (wi <= 0) continue;
        if (free_pos == capacity) {
          // Save where v's and e's lists are being read, compact, reload.
          ws.free_pos = free_pos;
          list_start[v] = static_cast<std::int32_t>(p);
          list_len[v] -= k;
          if (list_len[v] <= 0) list_start[v] = -1;
          list_start[e] = static_cast<std::int32_t>(r);
          list_len[e] = li - k2;
          if (list_len[e] == 0) list_start[e] = -1;
          compact(ws, start);
          free_pos = ws.free_pos;
          r = list_start[e];
          p = list_start[v];
          // Live lists never outgrow the storage bound; if they did, this is a bug.
          if (free_pos >= capacity) throw std::logic_error("quotient graph storage exhausted");
        }
        take(i, wi);
        is[free_pos++] = i;
      }
      if (e != v) {
        list_start[e] = mirror(v);
        ws.mark[e] = 0;
      }
    }
    ws.free_pos = free_pos;
    end = free_pos;
  }
  ws.degree[v] = ed;
  list_start[v] = static_cast<std::int32_t>(start);
  list_len[v] = static_cast<std::int32_t>(end - start);
  ws.element_count[v] = mirror(pw + ed);
  reset_marks_if_needed(ws);
  return NewElement{start, end, pw, ed};
}

// std::round of a double below 2^31 without the library call: exact, as
// r - trunc(r) is for r >= 0.
inline double round_half_away(double r) {
  if (!(r >= 0.0)) return std::round(r);
  const double t = static_cast<double>(static_cast<std::int64_t>(r));
  return r - t >= 0.5 ? t + 1.0 : t;
}

template <bool Fill>
[[gnu::always_inline]] inline EliminationStats finalize_step_impl(Workspace& ws, std::int32_t v, NewElement el,
                                                                  std::int32_t c0, bool aggressive) {
  // Raw pointers and values read once into locals: the compiler must assume
  // that every store into one of these arrays may change any other, and
  // would read each array's start and each loop bound again after it.
  std::int32_t* const is = ws.index_space.data();
  std::int32_t* const weight = ws.weight.data();
  std::int32_t* const mark = ws.mark.data();
  std::int32_t* const ec = ws.element_count.data();
  std::int32_t* const list_start = ws.list_start.data();
  std::int32_t* const list_len = ws.list_len.data();
  std::int32_t* const degree = ws.degree.data();
  std::int32_t* const bucket_head = ws.bucket_head.data();
  std::int32_t* const next = ws.next.data();
  std::int32_t* const prev = ws.prev.data();
  [[maybe_unused]] std::int64_t* const score = ws.score.data();
  const std::size_t n = ws.n;
  const std::int32_t m0 = ws.mark_flag;
  const std::size_t start = el.start, end = el.end;
  std::int32_t pw = el.pivot_weight;
  std::int32_t ed = el.element_degree;

  // 1. Outer degrees: mark[e] - m0 becomes the weight of e outside the new element.
  for (std::size_t q = start; q < end; ++q) {
    if (q + kAhead < end) {
      // The element's variables lie anywhere in the node arrays.
      const std::int32_t ia = is[q + kAhead];
      __builtin_prefetch(ec + ia);
      __builtin_prefetch(weight + ia);
      __builtin_prefetch(list_start + ia);
    }
    const std::int32_t i = is[q];
    const std::int32_t ne = ec[i];
    if (ne <= 0) continue;
    const std::int32_t wi = -weight[i];
    const std::int32_t* const elements = is + list_start[i];
    for (std::int32_t t = 0; t < ne; ++t) {
      const std::int32_t e = elements[t];
      const std::int32_t me = mark[e];
      // Without branches (whether e was seen before in this step is
      // unpredictable); a dead element's 0 is stored back unchanged.
      const std::int32_t first = degree[e] + m0;
      const std::int32_t base = me >= m0 ? me : first;
      mark[e] = me == 0 ? 0 : base - wi;
    }
  }

  // 2. Approximate degrees, absorption, mass elimination and hashing.
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    const std::int32_t p1 = list_start[i];
    const std::int32_t p2 = p1 + ec[i];
    const std::int32_t pend = p1 + list_len[i];
    std::int32_t w = p1;
    std::int64_t deg = 0;
    std::uint64_t hash = 0;
    [[maybe_unused]] std::int64_t fill = 0, nbr = 0;
    for (std::int32_t t = p1; t < p2; ++t) {
      const std::int32_t e = is[t];
      const std::int32_t me = mark[e];
      const std::int32_t x = me - m0;
      const bool absorb = aggressive && x <= 0 && me != 0;
      if (absorb) {
        list_start[e] = mirror(v);
        mark[e] = 0;
      }
      // The element is written in any case and kept by moving on; a slot
      // passed over is read no more (w never overtakes t).
      const bool keep = me != 0 && !absorb;
      is[w] = e;
      w += keep;
      // Masks rather than selects: a compiler turns the selects into a branch
      // on whether the element is dead, which is unpredictable.
      const std::int64_t kept = -static_cast<std::int64_t>(keep);
      deg += static_cast<std::int64_t>(x) & kept;
      hash += static_cast<std::uint64_t>(static_cast<std::int64_t>(e) & kept);
      // The fill term of e: recomputed at each use, from fields this step
      // has already brought close.
      if constexpr (Fill) fill += ((2 * static_cast<std::int64_t>(degree[e]) - x - 1) * x) & kept;
    }
    const std::int32_t ci = w - p1 + 1;
    ec[i] = ci;
    const std::int32_t p3 = w;
    for (std::int32_t t = p2; t < pend; ++t) {
      const std::int32_t j = is[t];
      const std::int32_t wj = weight[j];
      const bool keep = wj > 0;
      is[w] = j;
      w += keep;
      const std::int32_t add = keep ? wj : 0;
      deg += add;
      hash += keep ? static_cast<std::uint64_t>(j) : 0;
      if constexpr (Fill) nbr += add;
    }
    if (ci == 1 && p3 == w) {
      list_start[i] = mirror(v);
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
      if (degree[i] >= deg32) {
        degree[i] = deg32;
        score[i] = fill + 2 * wi * nbr;
      } else {
        score[i] = 0;
      }
    } else {
      degree[i] = std::min(degree[i], deg32);
    }
    // v goes first, the first kept element behind the elements, the first
    // variable to the end. For a symmetric graph i's list held v or an
    // absorbed element, so w is still inside it.
    is[w] = is[p3];
    is[p3] = is[p1];
    is[p1] = v;
    list_len[i] = w - p1 + 1;
    // A narrower division when the sum fits 32 bits: the same remainder.
    const auto key = hash <= UINT32_MAX
                         ? static_cast<std::size_t>(static_cast<std::uint32_t>(hash) % static_cast<std::uint32_t>(n))
                         : static_cast<std::size_t>(hash % n);
    // The key's bucket is most often far from the cache: fetched now, linked
    // in the pass below, after the other variables' scans.
    __builtin_prefetch(bucket_head + key, 1);
    prev[i] = static_cast<std::int32_t>(key);
  }

  // Hash lists, in the element's order. A bucket that heads a degree list
  // keeps the hash list in the prev field of its head, a node outside the
  // element, so the keys parked in the element's prev fields stay intact.
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    if (weight[i] >= 0) continue;
    const auto key = static_cast<std::size_t>(prev[i]);
    const std::int32_t h = bucket_head[key];
    if (h < 0) {
      next[i] = mirror(h);
      bucket_head[key] = mirror(i);
    } else {
      next[i] = prev[h];
      prev[h] = i;
    }
  }

  // 3.
  degree[v] = ed;
  ws.max_element_degree = std::max(ws.max_element_degree, ed);
  ws.mark_flag += ws.max_element_degree;
  reset_marks_if_needed(ws);

  // 4. Indistinguishable variables: equal lists within one hash list merge
  // into the earlier node of the list.
  if (start < end) {
    std::int32_t flag = ws.mark_flag;
    std::int32_t merged = 0;
    for (std::size_t q = start; q < end; ++q) {
      const std::int32_t i0 = is[q];
      if (weight[i0] >= 0) continue;
      const auto key = static_cast<std::size_t>(prev[i0]);
      const std::int32_t h = bucket_head[key];
      if (h == -1) continue;
      std::int32_t i;
      if (h < -1) {
        i = mirror(h);
        bucket_head[key] = -1;
      } else {
        i = prev[h];
        prev[h] = -1;
      }
      while (i != -1 && next[i] != -1) {
        const std::int32_t li = list_len[i];
        const std::int32_t ci = ec[i];
        const std::int32_t si = list_start[i];
        for (std::int32_t t = si + 1; t < si + li; ++t) mark[is[t]] = flag;
        std::int32_t jp = i, j = next[i];
        while (j != -1) {
          bool same = list_len[j] == li && ec[j] == ci;
          if (same) {
            const std::int32_t sj = list_start[j];
            for (std::int32_t t = sj + 1; t < sj + li; ++t)
              if (mark[is[t]] != flag) {
                same = false;
                break;
              }
          }
          if (same) {
            list_start[j] = mirror(i);
            weight[i] += weight[j];
            weight[j] = 0;
            ec[j] = -1;
            merged += 1;
            if constexpr (Fill) score[i] = std::max(score[i], score[j]);
            j = next[j];
            next[jp] = j;
          } else {
            jp = j;
            j = next[j];
          }
        }
        flag += 1;
        i = next[i];
      }
    }
    ws.mark_flag = flag;
    ws.merged_supervariables += merged;
  }

  // 5. Refile the survivors and keep them as the element's list.
  const std::int64_t nleft = static_cast<std::int64_t>(n - ws.eliminated);
  std::size_t min_bucket = ws.min_bucket;
  std::size_t p = start;
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    if (weight[i] >= 0) continue;
    const std::int32_t wi = -weight[i];
    weight[i] = wi;
    std::size_t b;
    if constexpr (Fill) {
      const std::int64_t d = degree[i];
      const double df = static_cast<double>(d), edf = ed, wf = wi;
      const double pf = static_cast<double>(score[i]);
      double r;
      if (d + ed > nleft) {
        degree[i] = static_cast<std::int32_t>(nleft - wi);
        const double u = static_cast<double>(nleft - wi);
        const double r1 = (df - 1.0 + 2.0 * edf) * df - pf;
        const double r2 = (u - 1.0) * u - (edf - wf - 1.0) * (edf - wf);
        r = std::isnan(r1) ? r2 : std::min(r1, r2);
      } else {
        degree[i] = static_cast<std::int32_t>(d + ed - wi);
        r = (df - 1.0 + 2.0 * edf) * df - pf;
      }
      // Halving is the same rounding as the division, and most weights are 1.
      r = wi == 1 ? r * 0.5 : r / (wf + 1.0);
      double t;
      constexpr double kCap = 2147483646.0;
      if (r < kCap) {
        t = round_half_away(r);
      } else {
        const double qv = r / static_cast<double>(n);
        t = qv < kCap ? round_half_away(qv) : kCap;
      }
      if (std::isnan(t)) t = kCap;
      t = std::clamp(t, -2147483648.0, 2147483647.0);
      score[i] = t >= 2.0 ? static_cast<std::int64_t>(t) : 1;
      b = amf_bucket(score[i], n);
    } else {
      const std::int64_t deg = std::min<std::int64_t>(static_cast<std::int64_t>(degree[i]) + ed - wi, nleft - wi);
      degree[i] = static_cast<std::int32_t>(deg);
      b = static_cast<std::size_t>(deg);
    }
    link_bucket(next, prev, bucket_head, i, b);
    min_bucket = std::min(min_bucket, b);
    is[p++] = i;
  }
  ws.min_bucket = min_bucket;

  // 6.
  weight[v] = pw;
  list_len[v] = static_cast<std::int32_t>(p - start);
  if (p == start) {
    list_start[v] = -1;
    mark[v] = 0;
  }
  if (c0 != 0) ws.free_pos = p;

  // 7.
  return step_stats(static_cast<double>(pw), static_cast<double>(ed) + static_cast<double>(ws.dense_count));
}

}  // namespace tovik_ordering_core::quotient_graph::detail
