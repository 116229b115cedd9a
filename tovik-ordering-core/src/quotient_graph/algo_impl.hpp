#pragma once
// One step of the quotient-graph elimination, shared by the minimum degree
// loop (Fill = false) and the minimum fill loop (Fill = true). Both halves
// are forced inline into the loops: the new element then stays in registers
// instead of passing through the stack between two calls.

#include <algorithm>
#include <bit>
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
    return static_cast<std::size_t>(ws.node[static_cast<std::size_t>(i)].degree);
}

// Moves every live list to the front of index_space, then the part of the new
// element written so far behind them. `start` is updated.
inline void compact(Workspace& ws, std::size_t& start) {
  auto& is = ws.index_space;
  Node* const nd = ws.node.data();
  const std::size_t n = ws.n;
  ws.compactions += 1;
  // The lists' first slots, as bits: the lists are then taken in the order of
  // their places without each one's length deciding where the next starts,
  // so the node records they need are fetched side by side.
  auto& heads = ws.list_heads;
  const std::size_t words = (start + 63) / 64;
  heads.assign(words, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t s = nd[j].list_start;
    if (s < 0) continue;
    nd[j].list_start = is[s];
    is[s] = mirror(static_cast<std::int32_t>(j));
    heads[static_cast<std::size_t>(s) >> 6] |= std::uint64_t{1} << (s & 63);
  }
  std::size_t wp = 0;
  for (std::size_t k = 0; k < words; ++k) {
    for (std::uint64_t bits = heads[k]; bits != 0; bits &= bits - 1) {
      const std::size_t rp = k * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      const std::int32_t j = mirror(is[rp]);
      const std::int32_t len = nd[j].list_len;
      is[wp] = nd[j].list_start;
      nd[j].list_start = static_cast<std::int32_t>(wp);
      for (std::int32_t t = 1; t < len; ++t) is[wp + t] = is[rp + t];
      wp += len > 0 ? static_cast<std::size_t>(len) : 1;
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
  Node* const nd = ws.node.data();
  std::int32_t* const bucket_head = ws.bucket_head.data();
  const std::int32_t pw = nd[v].weight;
  const std::int32_t c0 = nd[v].element_count;
  ws.eliminated += static_cast<std::size_t>(pw);
  nd[v].weight = -pw;
  std::int32_t ed = 0;
  std::size_t start, end;

  [[maybe_unused]] Node sink;
  auto take = [&](std::int32_t i, std::int32_t wi) {
    ed += wi;
    nd[i].weight = -wi;
    if constexpr (Fill) {
      // The score and its bucket are looked up only for the head of a list.
      // Whether i ends or heads its list is unpredictable for the sparse
      // score buckets: the successor's link is stored without a branch.
      const std::int32_t nx = nd[i].next, pv = nd[i].prev;
      (nx != -1 ? nd[nx] : sink).prev = pv;
      if (pv != -1)
        nd[pv].next = nx;
      else
        bucket_head[bucket_of<Fill>(ws, i)] = nx;
    } else {
      unlink_bucket(nd, bucket_head, i, bucket_of<Fill>(ws, i));
    }
  };

  if (c0 == 0) {
    start = static_cast<std::size_t>(nd[v].list_start);
    std::size_t p = start;
    const std::size_t len = static_cast<std::size_t>(nd[v].list_len);
    for (std::size_t k = 0; k < len; ++k) {
      const std::int32_t i = is[start + k];
      const std::int32_t wi = nd[i].weight;
      if (wi <= 0) continue;
      take(i, wi);
      is[p++] = i;
    }
    end = p;
  } else {
    start = ws.free_pos;
    std::size_t free_pos = start;
    const std::size_t capacity = ws.capacity;
    std::int64_t p = nd[v].list_start;
    const std::int32_t s0 = nd[v].list_len - c0;
    for (std::int32_t k = 1; k <= c0 + 1; ++k) {
      std::int32_t e;
      std::int64_t r;
      std::int32_t li;
      if (k <= c0) {
        e = is[p++];
        r = nd[e].list_start;
        li = nd[e].list_len;
      } else {
        e = v;
        r = p;
        li = s0;
      }
      for (std::int32_t k2 = 1; k2 <= li; ++k2) {
        if (k2 + static_cast<std::int32_t>(kAhead) <= li) {
          // This step is the first to touch the element's variables.
          const std::int32_t ia = is[r + kAhead];
          __builtin_prefetch(nd + ia, 1);
        }
        const std::int32_t i = is[r++];
        const std::int32_t wi = nd[i].weight;
        if (wi <= 0) continue;
        if (free_pos == capacity) {
          // Save where v's and e's lists are being read, compact, reload.
          ws.free_pos = free_pos;
          nd[v].list_start = static_cast<std::int32_t>(p);
          nd[v].list_len -= k;
          if (nd[v].list_len <= 0) nd[v].list_start = -1;
          nd[e].list_start = static_cast<std::int32_t>(r);
          nd[e].list_len = li - k2;
          if (nd[e].list_len == 0) nd[e].list_start = -1;
          compact(ws, start);
          free_pos = ws.free_pos;
          r = nd[e].list_start;
          p = nd[v].list_start;
          // Live lists never outgrow the storage bound; if they did, this is a bug.
          if (free_pos >= capacity) throw std::logic_error("quotient graph storage exhausted");
        }
        take(i, wi);
        is[free_pos++] = i;
      }
      if (e != v) {
        nd[e].list_start = mirror(v);
        nd[e].mark = 0;
      }
    }
    ws.free_pos = free_pos;
    end = free_pos;
  }
  nd[v].degree = ed;
  nd[v].list_start = static_cast<std::int32_t>(start);
  nd[v].list_len = static_cast<std::int32_t>(end - start);
  nd[v].element_count = mirror(pw + ed);
  reset_marks_if_needed(ws);
  return NewElement{start, end, pw, ed};
}

// Bounds of the integer form of a new fill score: sides below 2^24 and a
// stored score below 2^52 in magnitude keep every intermediate double exact;
// twice the cap of a score that needs no scaling.
constexpr std::int64_t kExactSide = std::int64_t{1} << 24;
constexpr std::int64_t kExactFill = std::int64_t{1} << 52;
constexpr std::int64_t kExactCap = 2 * std::int64_t{2147483646};

// std::round of a double below 2^31 without the library call: exact, as
// r - trunc(r) is for r >= 0.
inline double round_half_away(double r) {
  if (!(r >= 0.0)) return std::round(r);
  // The carry is added, not branched on: a score's fraction is 0 or one
  // half about equally often, which no branch predictor follows.
  const auto t = static_cast<std::int64_t>(r);
  return static_cast<double>(t + static_cast<std::int64_t>(r - static_cast<double>(t) >= 0.5));
}

template <bool Fill>
[[gnu::always_inline]] inline EliminationStats finalize_step_impl(Workspace& ws, std::int32_t v, NewElement el,
                                                                  std::int32_t c0, bool aggressive) {
  // Raw pointers and values read once into locals: the compiler must assume
  // that every store into one of these arrays may change any other, and
  // would read each array's start and each loop bound again after it.
  std::int32_t* const is = ws.index_space.data();
  Node* const nd = ws.node.data();
  std::int32_t* const bucket_head = ws.bucket_head.data();
  [[maybe_unused]] std::int64_t* const score = ws.score.data();
  const std::size_t n = ws.n;
  const std::int32_t m0 = ws.mark_flag;
  const std::size_t start = el.start, end = el.end;
  std::int32_t pw = el.pivot_weight;
  std::int32_t ed = el.element_degree;

  // 1. Outer degrees: the mark of e less m0 becomes the weight of e outside the new element.
  for (std::size_t q = start; q < end; ++q) {
    if (q + kAhead < end) {
      // The element's variables lie anywhere in the node array.
      const std::int32_t ia = is[q + kAhead];
      __builtin_prefetch(nd + ia);
      if constexpr (Fill) __builtin_prefetch(score + ia, 1);
    }
    const std::int32_t i = is[q];
    const std::int32_t ne = nd[i].element_count;
    if (ne <= 0) continue;
    const std::int32_t wi = -nd[i].weight;
    const std::int32_t* const elements = is + nd[i].list_start;
    for (std::int32_t t = 0; t < ne; ++t) {
      const std::int32_t e = elements[t];
      const std::int32_t me = nd[e].mark;
      // Without branches (whether e was seen before in this step is
      // unpredictable); a dead element's 0 is stored back unchanged.
      const std::int32_t first = nd[e].degree + m0;
      const std::int32_t base = me >= m0 ? me : first;
      nd[e].mark = me == 0 ? 0 : base - wi;
    }
  }

  // 2. Approximate degrees, absorption, mass elimination and hashing.
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    const std::int32_t p1 = nd[i].list_start;
    const std::int32_t p2 = p1 + nd[i].element_count;
    const std::int32_t pend = p1 + nd[i].list_len;
    std::int32_t w = p1;
    std::int64_t deg = 0;
    std::uint64_t hash = 0;
    [[maybe_unused]] std::int64_t fill = 0, nbr = 0;
    for (std::int32_t t = p1; t < p2; ++t) {
      const std::int32_t e = is[t];
      const std::int32_t me = nd[e].mark;
      const std::int32_t x = me - m0;
      const bool absorb = aggressive && x <= 0 && me != 0;
      if (absorb) {
        nd[e].list_start = mirror(v);
        nd[e].mark = 0;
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
      if constexpr (Fill) fill += ((2 * static_cast<std::int64_t>(nd[e].degree) - x - 1) * x) & kept;
    }
    const std::int32_t ci = w - p1 + 1;
    nd[i].element_count = ci;
    const std::int32_t p3 = w;
    for (std::int32_t t = p2; t < pend; ++t) {
      const std::int32_t j = is[t];
      const std::int32_t wj = nd[j].weight;
      const bool keep = wj > 0;
      is[w] = j;
      w += keep;
      const std::int32_t add = keep ? wj : 0;
      deg += add;
      hash += keep ? static_cast<std::uint64_t>(j) : 0;
      if constexpr (Fill) nbr += add;
    }
    if (ci == 1 && p3 == w) {
      nd[i].list_start = mirror(v);
      const std::int32_t wi = -nd[i].weight;
      ed -= wi;
      pw += wi;
      ws.eliminated += static_cast<std::size_t>(wi);
      nd[i].weight = 0;
      nd[i].element_count = -1;
      ws.mass_eliminations += 1;
      continue;
    }
    const std::int32_t deg32 = static_cast<std::int32_t>(std::min<std::int64_t>(deg, INT32_MAX));
    if constexpr (Fill) {
      const std::int64_t wi = -nd[i].weight;
      if (nd[i].degree >= deg32) {
        nd[i].degree = deg32;
        score[i] = fill + 2 * wi * nbr;
      } else {
        score[i] = 0;
      }
    } else {
      nd[i].degree = std::min(nd[i].degree, deg32);
    }
    // v goes first, the first kept element behind the elements, the first
    // variable to the end. For a symmetric graph i's list held v or an
    // absorbed element, so w is still inside it.
    is[w] = is[p3];
    is[p3] = is[p1];
    is[p1] = v;
    nd[i].list_len = w - p1 + 1;
    // A narrower division when the sum fits 32 bits: the same remainder.
    const auto key = hash <= UINT32_MAX
                         ? static_cast<std::size_t>(static_cast<std::uint32_t>(hash) % static_cast<std::uint32_t>(n))
                         : static_cast<std::size_t>(hash % n);
    // The key's bucket is most often far from the cache: fetched now, linked
    // in the pass below, after the other variables' scans.
    __builtin_prefetch(bucket_head + key, 1);
    nd[i].prev = static_cast<std::int32_t>(key);
  }

  // Hash lists, in the element's order. A bucket that heads a degree list
  // keeps the hash list in the prev field of its head, a node outside the
  // element, so the keys parked in the element's prev fields stay intact.
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    if (nd[i].weight >= 0) continue;
    const auto key = static_cast<std::size_t>(nd[i].prev);
    const std::int32_t h = bucket_head[key];
    if (h < 0) {
      nd[i].next = mirror(h);
      bucket_head[key] = mirror(i);
    } else {
      nd[i].next = nd[h].prev;
      nd[h].prev = i;
    }
  }

  // 3.
  nd[v].degree = ed;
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
      if (nd[i0].weight >= 0) continue;
      const auto key = static_cast<std::size_t>(nd[i0].prev);
      const std::int32_t h = bucket_head[key];
      if (h == -1) continue;
      std::int32_t i;
      if (h < -1) {
        i = mirror(h);
        bucket_head[key] = -1;
      } else {
        i = nd[h].prev;
        nd[h].prev = -1;
      }
      while (i != -1 && nd[i].next != -1) {
        const std::int32_t li = nd[i].list_len;
        const std::int32_t ci = nd[i].element_count;
        const std::int32_t si = nd[i].list_start;
        for (std::int32_t t = si + 1; t < si + li; ++t) nd[is[t]].mark = flag;
        std::int32_t jp = i, j = nd[i].next;
        while (j != -1) {
          bool same = nd[j].list_len == li && nd[j].element_count == ci;
          if (same) {
            const std::int32_t sj = nd[j].list_start;
            for (std::int32_t t = sj + 1; t < sj + li; ++t)
              if (nd[is[t]].mark != flag) {
                same = false;
                break;
              }
          }
          if (same) {
            nd[j].list_start = mirror(i);
            nd[i].weight += nd[j].weight;
            nd[j].weight = 0;
            nd[j].element_count = -1;
            merged += 1;
            if constexpr (Fill) score[i] = std::max(score[i], score[j]);
            j = nd[j].next;
            nd[jp].next = j;
          } else {
            jp = j;
            j = nd[j].next;
          }
        }
        flag += 1;
        i = nd[i].next;
      }
    }
    ws.mark_flag = flag;
    ws.merged_supervariables += merged;
  }

  // 5. Refile the survivors and keep them as the element's list.
  const std::int64_t nleft = static_cast<std::int64_t>(n - ws.eliminated);
  if constexpr (Fill) {
    // The new scores first, their buckets fetched while the others are
    // computed: score buckets are spread thinly and seldom in the cache.
    for (std::size_t q = start; q < end; ++q) {
      const std::int32_t i = is[q];
      if (nd[i].weight >= 0) continue;
      const std::int32_t wi = -nd[i].weight;
      const std::int64_t d = nd[i].degree;
      const std::int64_t pi = score[i];
      if (wi == 1 && d + ed <= nleft && d < kExactSide && ed < kExactSide && pi < kExactFill && pi > -kExactFill) {
        // The common case in integers: every double below would be exact
        // (the product stays under 2^50, the difference under 2^53), so
        // halving and rounding half away from zero is (x + 1) >> 1, and a
        // score below 2 becomes 1.
        const std::int64_t x = (d - 1 + 2 * static_cast<std::int64_t>(ed)) * d - pi;
        if (x < kExactCap) {
          nd[i].degree = static_cast<std::int32_t>(d + ed - wi);
          const std::int64_t sc = std::max<std::int64_t>((x + 1) >> 1, 1);
          score[i] = sc;
          __builtin_prefetch(bucket_head + amf_bucket(sc, n), 1);
          continue;
        }
        // Too large a score: the scaled path below.
      }
      const double df = static_cast<double>(d), edf = ed, wf = wi;
      const double pf = static_cast<double>(pi);
      double r;
      if (d + ed > nleft) {
        nd[i].degree = static_cast<std::int32_t>(nleft - wi);
        const double u = static_cast<double>(nleft - wi);
        const double r1 = (df - 1.0 + 2.0 * edf) * df - pf;
        const double r2 = (u - 1.0) * u - (edf - wf - 1.0) * (edf - wf);
        r = std::isnan(r1) ? r2 : std::min(r1, r2);
      } else {
        nd[i].degree = static_cast<std::int32_t>(d + ed - wi);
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
      __builtin_prefetch(bucket_head + amf_bucket(score[i], n), 1);
    }
  }
  std::size_t min_bucket = ws.min_bucket;
  std::size_t p = start;
  for (std::size_t q = start; q < end; ++q) {
    const std::int32_t i = is[q];
    if (nd[i].weight >= 0) continue;
    const std::int32_t wi = -nd[i].weight;
    nd[i].weight = wi;
    std::size_t b;
    if constexpr (Fill) {
      b = amf_bucket(score[i], n);
    } else {
      const std::int64_t deg = std::min<std::int64_t>(static_cast<std::int64_t>(nd[i].degree) + ed - wi, nleft - wi);
      nd[i].degree = static_cast<std::int32_t>(deg);
      b = static_cast<std::size_t>(deg);
    }
    link_bucket(nd, bucket_head, i, b);
    min_bucket = std::min(min_bucket, b);
    is[p++] = i;
  }
  ws.min_bucket = min_bucket;

  // 6.
  nd[v].weight = pw;
  nd[v].list_len = static_cast<std::int32_t>(p - start);
  if (p == start) {
    nd[v].list_start = -1;
    nd[v].mark = 0;
  }
  if (c0 != 0) ws.free_pos = p;

  // 7.
  return step_stats(static_cast<double>(pw), static_cast<double>(ed) + static_cast<double>(ws.dense_count));
}

}  // namespace tovik_ordering_core::quotient_graph::detail
