#include "numeric/supernodal/schedule.hpp"

#include <algorithm>

#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {

LlSchedule LlSchedule::build(const symbolic::SymbolicFactorization& sym, PatternSource source) {
  return build(sym.n, sym.supernodes, sym.pattern, source);
}

LlSchedule LlSchedule::build(std::size_t n, std::span<const symbolic::Supernode> sn,
                             const symbolic::PatternRef& pattern, PatternSource source) {
  if (n > 0xFFFFFFFFull) internal_failure("left-looking schedule requires n < 2^32");
  symbolic::check_length(pattern.n, n, "pattern", "LlSchedule::build");
  if (source == PatternSource::Caller) symbolic::check_pattern(pattern, "LlSchedule::build");
  symbolic::check_supernodes(sn, n, "LlSchedule::build");

  const std::size_t ns = sn.size();
  LlSchedule s;
  s.structure_ptr.reserve(ns + 1);
  s.structure_ptr.push_back(0);
  // The predicted front heights are the structures' sizes: the row array is
  // allocated once, not grown (and copied) step by step.
  std::size_t predicted = 0;
  for (const auto& node : sn) predicted += node.nrows;
  s.structure_rows.reserve(predicted);
  // A row joins the list once: the columns of a supernode and its children
  // repeat most rows, and sorting the distinct rows gives the same sorted,
  // duplicate-free list as sorting every candidate. The list never holds
  // more than n rows: it is written through a raw cursor, without growth
  // checks.
  Vec<std::uint32_t> list(n);
  Vec<std::uint32_t> seen(n, 0);
  std::uint32_t* const out = list.data();
  std::uint32_t* const mark = seen.data();
  // A child's below rows ascend, and so do a pattern column's rows when the
  // pattern is sorted (checked per run): the list is then a few ascending
  // runs of fresh rows, which merge in fewer steps than a sort takes.
  Vec<std::size_t> runs, merged_runs;
  Vec<std::uint32_t> spare;
  for (std::size_t k = 0; k < ns; ++k) {
    const std::size_t first = sn[k].first_col, end = first + sn[k].ncols;
    const auto stamp = static_cast<std::uint32_t>(k + 1);
    std::size_t len = 0;
    // No branch per candidate: a row inside the supernode's own columns is
    // marked too but never listed, and no later supernode reads this stamp.
    auto add_run = [&](const auto* p, const auto* q) {
      for (; p != q; ++p) {
        const auto r = static_cast<std::uint32_t>(*p);
        const bool fresh = r >= end && mark[r] != stamp;
        mark[r] = stamp;
        out[len] = r;
        len += fresh ? 1 : 0;
      }
    };
    runs.assign(1, 0);
    auto end_run = [&] {
      if (len != runs.back()) runs.push_back(len);
    };
    auto runs_ascend = [&] {
      for (std::size_t r = 0; r + 1 < runs.size(); ++r)
        if (!std::is_sorted(out + runs[r], out + runs[r + 1])) return false;
      return true;
    };
    for (std::size_t c = first; c < end; ++c) {
      const auto col = pattern.column(c);
      add_run(col.data(), col.data() + col.size());
      end_run();
    }
    for (std::size_t child : sn[k].children) {
      const auto below = s.rows(child).subspan(sn[child].ncols);
      add_run(below.data(), below.data() + below.size());
      end_run();
    }
    std::uint32_t lo = UINT32_MAX, hi = 0;
    for (std::size_t i = 0; i < len; ++i) {
      lo = std::min(lo, out[i]);
      hi = std::max(hi, out[i]);
    }
    if (len > 20 && std::size_t(hi - lo) < 32 * len) {
      // Rows close together: read them off the marks in order, cheaper
      // than sorting them.
      std::size_t m = 0;
      for (std::uint32_t r = lo; r <= hi; ++r) {
        out[m] = r;
        m += mark[r] == stamp ? 1 : 0;
      }
    } else if (len <= 20) {
      for (std::size_t i = 1; i < len; ++i) {
        std::uint32_t v = out[i];
        std::size_t j = i;
        for (; j > 0 && out[j - 1] > v; --j) out[j] = out[j - 1];
        out[j] = v;
      }
    } else if (!runs_ascend()) {
      // A column given out of order (the pattern check allows it).
      std::sort(out, out + len);
    } else if (runs.size() > 2) {
      // Runs merged pairwise, back and forth between the list and a spare.
      if (spare.size() < len) spare.resize(std::max(len, 2 * spare.size()));
      std::uint32_t* src = out;
      std::uint32_t* dst = spare.data();
      while (runs.size() > 2) {
        merged_runs.assign(1, 0);
        std::size_t r = 0;
        for (; r + 2 < runs.size(); r += 2) {
          std::merge(src + runs[r], src + runs[r + 1], src + runs[r + 1], src + runs[r + 2], dst + runs[r]);
          merged_runs.push_back(runs[r + 2]);
        }
        if (r + 1 < runs.size()) {
          std::copy(src + runs[r], src + runs[r + 1], dst + runs[r]);
          merged_runs.push_back(runs[r + 1]);
        }
        runs.swap(merged_runs);
        std::swap(src, dst);
      }
      if (src != out) std::copy(src, src + len, out);
    }
    for (std::size_t c = first; c < end; ++c) s.structure_rows.push_back(static_cast<std::uint32_t>(c));
    s.structure_rows.insert(s.structure_rows.end(), out, out + len);
    s.structure_ptr.push_back(s.structure_rows.size());
  }

  Vec<std::uint32_t> owner(n);
  for (std::size_t k = 0; k < ns; ++k)
    std::fill(owner.begin() + sn[k].first_col, owner.begin() + sn[k].first_col + sn[k].ncols,
              static_cast<std::uint32_t>(k));

  // Every (target, updater) pair once, with the run of the updater's below
  // rows inside the target: rows ascend and owners never decrease. One pass
  // over the rows records the pairs in updater order; dealing them to their
  // targets in that order keeps every target's updaters ascending.
  struct Pair {
    std::uint32_t target, first, end;
  };
  Vec<Pair> pairs;
  pairs.reserve(s.structure_rows.size() / 4 + ns);
  Vec<std::size_t> pairs_ptr(ns + 1, 0);
  s.update_ptr.assign(ns + 1, 0);
  for (std::size_t d = 0; d < ns; ++d) {
    const auto below = s.rows(d).subspan(sn[d].ncols);
    const std::uint32_t* o = owner.data();
    std::uint32_t prev = 0, first = 0;
    for (std::size_t i = 0; i < below.size(); ++i) {
      const std::uint32_t t = o[below[i]];
      if (i == 0 || t != prev) {
        if (i != 0) pairs.push_back({prev, first, static_cast<std::uint32_t>(i)});
        prev = t;
        first = static_cast<std::uint32_t>(i);
      }
    }
    if (!below.empty()) pairs.push_back({prev, first, static_cast<std::uint32_t>(below.size())});
    pairs_ptr[d + 1] = pairs.size();
  }
  for (const Pair& e : pairs) ++s.update_ptr[e.target + 1];
  for (std::size_t t = 0; t < ns; ++t) s.update_ptr[t + 1] += s.update_ptr[t];
  const std::size_t npairs = s.update_ptr[ns];
  s.updaters.resize(npairs);
  s.update_first.resize(npairs);
  s.update_end.resize(npairs);
  Vec<std::size_t> cursor(s.update_ptr.begin(), s.update_ptr.end() - 1);
  for (std::size_t d = 0; d < ns; ++d)
    for (std::size_t q = pairs_ptr[d]; q < pairs_ptr[d + 1]; ++q) {
      const Pair& e = pairs[q];
      const std::size_t at = cursor[e.target]++;
      s.updaters[at] = static_cast<std::uint32_t>(d);
      s.update_first[at] = e.first;
      s.update_end[at] = e.end;
    }

  Vec<unsigned char> is_child(ns, 0);
  for (std::size_t k = 0; k < ns; ++k)
    for (std::size_t c : sn[k].children) is_child[c] = 1;
  s.parent.assign(ns, none);
  Vec<std::size_t> stack;
  for (std::size_t k = 0; k < ns; ++k)
    if (!is_child[k]) stack.push_back(k);
  while (!stack.empty()) {
    std::size_t k = stack.back();
    stack.pop_back();
    if (sn[k].children.empty()) {
      s.leaves.push_back(k);
    } else {
      for (std::size_t c : sn[k].children) {
        s.parent[c] = k;
        stack.push_back(c);
      }
    }
  }
  return s;
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> emit_refcount_offsets(const symbolic::SymbolicFactorization& sym,
                                                                    const LlSchedule& schedule) {
  return emit_refcount_offsets(sym.supernodes, schedule);
}

std::pair<Vec<std::size_t>, Vec<std::size_t>> emit_refcount_offsets(std::span<const symbolic::Supernode> sn,
                                                                    const LlSchedule& schedule) {
  symbolic::check_length(schedule.nsuper(), sn.size(), "schedule", "emit_refcount_offsets");
  Vec<std::size_t> refcount(sn.size(), 0), offset(sn.size(), 0);
  for (std::uint32_t d : schedule.updaters) {
    if (d >= sn.size()) symbolic::contract_failure("emit_refcount_offsets", "updater outside the supernodes");
    ++refcount[d];
  }
  std::size_t cols = 0;
  for (std::size_t k = 0; k < sn.size(); ++k) {
    offset[k] = cols;
    cols += sn[k].ncols;
  }
  return {std::move(refcount), std::move(offset)};
}

}  // namespace tovik::numeric::supernodal
