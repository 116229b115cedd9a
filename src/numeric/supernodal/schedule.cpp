#include "numeric/supernodal/schedule.hpp"

#include <algorithm>

#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {

LlSchedule LlSchedule::build(const symbolic::SymbolicFactorization& sym) {
  return build(sym.n, sym.supernodes, sym.pattern);
}

LlSchedule LlSchedule::build(std::size_t n, std::span<const symbolic::Supernode> sn,
                             const symbolic::PatternRef& pattern) {
  if (n > 0xFFFFFFFFull) internal_failure("left-looking schedule requires n < 2^32");
  symbolic::check_length(pattern.n, n, "pattern", "LlSchedule::build");
  symbolic::check_pattern(pattern, "LlSchedule::build");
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
  Vec<std::uint32_t> list;
  // A row joins the list once: the columns of a supernode and its children
  // repeat most rows, and sorting the distinct rows gives the same sorted,
  // duplicate-free list as sorting every candidate.
  Vec<std::uint32_t> seen(n, 0);
  for (std::size_t k = 0; k < ns; ++k) {
    const std::size_t end = sn[k].first_col + sn[k].ncols;
    const auto stamp = static_cast<std::uint32_t>(k + 1);
    list.clear();
    std::size_t lo = n, hi = 0;
    auto add = [&](std::size_t r) {
      if (r >= end && seen[r] != stamp) {
        seen[r] = stamp;
        list.push_back(static_cast<std::uint32_t>(r));
        lo = std::min(lo, r);
        hi = std::max(hi, r);
      }
    };
    for (std::size_t c = sn[k].first_col; c < end; ++c)
      for (std::size_t r : pattern.column(c)) add(r);
    for (std::size_t child : sn[k].children)
      for (std::uint32_t r : s.rows(child).subspan(sn[child].ncols)) add(r);
    if (list.size() > 20 && hi - lo < 8 * list.size()) {
      // Rows close together: read them off the marks in order, cheaper
      // than sorting them.
      list.clear();
      for (std::size_t r = lo; r <= hi; ++r)
        if (seen[r] == stamp) list.push_back(static_cast<std::uint32_t>(r));
    } else if (list.size() <= 20) {
      for (std::size_t i = 1; i < list.size(); ++i) {
        std::uint32_t v = list[i];
        std::size_t j = i;
        for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
        list[j] = v;
      }
    } else {
      std::sort(list.begin(), list.end());
    }
    for (std::size_t c = sn[k].first_col; c < end; ++c) s.structure_rows.push_back(static_cast<std::uint32_t>(c));
    s.structure_rows.insert(s.structure_rows.end(), list.begin(), list.end());
    s.structure_ptr.push_back(s.structure_rows.size());
  }

  Vec<std::size_t> owner(n);
  for (std::size_t k = 0; k < ns; ++k)
    std::fill(owner.begin() + sn[k].first_col, owner.begin() + sn[k].first_col + sn[k].ncols, k);

  // Every (target, updater) pair once, with the run of the updater's below
  // rows inside the target: rows ascend and owners never decrease.
  auto for_each_pair = [&](auto&& emit) {
    for (std::size_t d = 0; d < ns; ++d) {
      const auto below = s.rows(d).subspan(sn[d].ncols);
      std::size_t prev = none, first = 0;
      for (std::size_t i = 0; i < below.size(); ++i) {
        const std::size_t t = owner[below[i]];
        if (t != prev) {
          if (prev != none) emit(prev, d, first, i);
          prev = t;
          first = i;
        }
      }
      if (prev != none) emit(prev, d, first, below.size());
    }
  };
  s.update_ptr.assign(ns + 1, 0);
  for_each_pair([&](std::size_t t, std::size_t, std::size_t, std::size_t) { ++s.update_ptr[t + 1]; });
  for (std::size_t t = 0; t < ns; ++t) s.update_ptr[t + 1] += s.update_ptr[t];
  const std::size_t pairs = s.update_ptr[ns];
  s.updaters.resize(pairs);
  s.update_first.resize(pairs);
  s.update_end.resize(pairs);
  Vec<std::size_t> cursor(s.update_ptr.begin(), s.update_ptr.end() - 1);
  for_each_pair([&](std::size_t t, std::size_t d, std::size_t first, std::size_t end) {
    const std::size_t at = cursor[t]++;
    s.updaters[at] = static_cast<std::uint32_t>(d);
    s.update_first[at] = static_cast<std::uint32_t>(first);
    s.update_end[at] = static_cast<std::uint32_t>(end);
  });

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
