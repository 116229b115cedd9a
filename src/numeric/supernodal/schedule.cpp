#include "numeric/supernodal/schedule.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "parallel/parallel.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {

namespace {

using symbolic::Supernode;

// Below this much list work (candidate rows read plus rows written) the
// schedule is built on the calling thread: the splitting would cost more
// than it saves.
constexpr std::size_t kParallelWork = std::size_t(1) << 16;
// Pieces of subtree per thread: enough that the largest of them does not
// hold the others up.
constexpr std::size_t kPiecesPerThread = 8;
// Supernodes per piece when their columns' owners are recorded in parallel.
constexpr std::size_t kOwnerChunk = 2048;
constexpr auto kRoot = UINT32_MAX;

// One thread's scratch for the row lists. The marks are stamped with the
// supernode's number plus one, unique per supernode: they are never cleared,
// whichever supernodes the thread lists one after another.
struct ListScratch {
  memory::UninitBuffer<std::uint32_t> list;
  Vec<std::uint32_t> seen, spare;
  Vec<std::size_t> runs, merged_runs;
  Vec<std::size_t> stack, order;  // a subtree's supernodes, parents first
  explicit ListScratch(std::size_t n) : list(n), seen(n, 0) {}
};

// The below-diagonal rows of supernode k, sorted and duplicate-free, into
// w.list; returns their count. below(c) gives the below rows of child c,
// which must be complete.
template <class Below>
std::size_t list_below_rows(std::size_t k, std::span<const Supernode> sn, const symbolic::PatternRef& pattern,
                            ListScratch& w, Below&& below) {
  const std::size_t first = sn[k].first_col, end = first + sn[k].ncols;
  const auto stamp = static_cast<std::uint32_t>(k + 1);
  // A row joins the list once: the columns of a supernode and its children
  // repeat most rows, and sorting the distinct rows gives the same sorted,
  // duplicate-free list as sorting every candidate. The list never holds
  // more than n rows: it is written through a raw cursor, without growth
  // checks.
  std::uint32_t* const out = w.list.data();
  std::uint32_t* const mark = w.seen.data();
  auto& runs = w.runs;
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
  // A child's below rows ascend, and so do a pattern column's rows when the
  // pattern is sorted (checked per run): the list is then a few ascending
  // runs of fresh rows, which merge in fewer steps than a sort takes.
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
    const std::span<const std::uint32_t> rows = below(child);
    add_run(rows.data(), rows.data() + rows.size());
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
    auto& spare = w.spare;
    auto& merged_runs = w.merged_runs;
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
  return len;
}

std::span<const std::uint32_t> below_rows(const LlSchedule& s, std::span<const Supernode> sn, std::size_t k) {
  return s.rows(k).subspan(sn[k].ncols);
}

// Every row list, one supernode after another.
void structure_serial(std::size_t n, std::span<const Supernode> sn, const symbolic::PatternRef& pattern,
                      LlSchedule& s) {
  const std::size_t ns = sn.size();
  s.structure_ptr.assign(1, 0);
  s.structure_ptr.reserve(ns + 1);
  // The predicted front heights are the structures' sizes: the row array is
  // allocated once, not grown (and copied) step by step.
  std::size_t predicted = 0;
  for (const auto& node : sn) predicted += node.nrows;
  s.structure_rows.clear();
  s.structure_rows.reserve(predicted);
  ListScratch w(n);
  for (std::size_t k = 0; k < ns; ++k) {
    const std::size_t len =
        list_below_rows(k, sn, pattern, w, [&](std::size_t c) { return below_rows(s, sn, c); });
    for (std::size_t c = sn[k].first_col; c < sn[k].first_col + sn[k].ncols; ++c)
      s.structure_rows.push_back(static_cast<std::uint32_t>(c));
    s.structure_rows.insert(s.structure_rows.end(), w.list.data(), w.list.data() + len);
    s.structure_ptr.push_back(s.structure_rows.size());
  }
}

// Records each column's supernode, for the supernodes in [from, to).
void fill_owner(std::span<const Supernode> sn, std::size_t from, std::size_t to, std::uint32_t* owner) {
  for (std::size_t k = from; k < to; ++k)
    std::fill(owner + sn[k].first_col, owner + sn[k].first_col + sn[k].ncols, static_cast<std::uint32_t>(k));
}

// Every updater's (target, first position) pairs in target order; a pair
// ends where the next one begins.
struct UpdaterPairs {
  BulkVec<std::uint32_t> target, first;
  Vec<std::size_t> start;    // where each updater's pairs begin
  Vec<std::uint32_t> count;  // pairs of each updater
};

// Records updater d's pairs at pairs.start[d]: rows ascend and owners never
// decrease, so the rows of each target are one run of positions.
void record_pairs(std::span<const Supernode> sn, const LlSchedule& s, const std::uint32_t* owner, std::size_t d,
                  UpdaterPairs& pairs) {
  const auto below = below_rows(s, sn, d);
  std::uint32_t* target = pairs.target.data() + pairs.start[d];
  std::uint32_t* first = pairs.first.data() + pairs.start[d];
  std::uint32_t m = 0;
  if (!below.empty()) {
    std::uint32_t prev = owner[below[0]];
    target[0] = prev;
    first[0] = 0;
    m = 1;
    for (std::size_t i = 1; i < below.size(); ++i) {
      const std::uint32_t t = owner[below[i]];
      if (t != prev) {
        target[m] = t;
        first[m] = static_cast<std::uint32_t>(i);
        ++m;
        prev = t;
      }
    }
  }
  pairs.count[d] = m;
}

// Room for each updater's pairs at its offset among all below rows (it has
// no more pairs than below rows), so that they can be recorded in any order.
void spread_pairs(std::span<const Supernode> sn, const LlSchedule& s, std::size_t below, UpdaterPairs& pairs) {
  const std::size_t ns = sn.size();
  pairs.target.resize(below);
  pairs.first.resize(below);
  pairs.start.resize(ns);
  pairs.count.resize(ns);
  for (std::size_t d = 0; d < ns; ++d) pairs.start[d] = s.structure_ptr[d] - sn[d].first_col;
}

// Every updater's pairs recorded one after another, packed.
void packed_pairs(std::span<const Supernode> sn, const LlSchedule& s, const std::uint32_t* owner,
                  UpdaterPairs& pairs) {
  const std::size_t ns = sn.size();
  pairs.start.resize(ns);
  pairs.count.resize(ns);
  pairs.target.resize(s.structure_rows.size() / 4 + ns);
  pairs.first.resize(pairs.target.size());
  std::size_t used = 0;
  for (std::size_t d = 0; d < ns; ++d) {
    const std::size_t room = used + below_rows(s, sn, d).size();
    if (room > pairs.target.size()) {
      pairs.target.resize(std::max(room, 2 * pairs.target.size()));
      pairs.first.resize(pairs.target.size());
    }
    pairs.start[d] = used;
    record_pairs(sn, s, owner, d, pairs);
    used += pairs.count[d];
  }
}

// The row lists over the pool, each written straight into its place: the
// predicted front heights, exact for supernodes an analysis made, give the
// offsets up front (structure_ptr, set by the caller). A supernode's list
// needs only its children's: subtrees of bounded work are listed as
// independent tasks, and the thread that completes the last child of a
// larger supernode lists it next, climbing while it completes parents. Each
// list's update pairs are recorded while it is at hand. False (and the
// lists unusable) when some list differs from its predicted length.
bool structure_parallel(std::size_t n, std::span<const Supernode> sn, const symbolic::PatternRef& pattern,
                        std::span<const std::size_t> work, std::span<const std::uint32_t> parent,
                        std::size_t total_work, std::size_t threads, const std::uint32_t* owner,
                        UpdaterPairs& pairs, LlSchedule& s) {
  const std::size_t ns = sn.size();
  s.structure_rows.resize(s.structure_ptr[ns]);

  // A supernode is large when its subtree holds more than a piece of work.
  // The tasks: the small subtrees under large supernodes or alone, and the
  // childless large supernodes. A large supernode waits for its children.
  const std::size_t piece = total_work / (threads * kPiecesPerThread) + 1;
  auto small = [&](std::size_t k) { return work[k] <= piece; };
  Vec<std::atomic<std::uint32_t>> pending(ns);
  Vec<std::uint32_t> tasks;
  for (std::size_t k = 0; k < ns; ++k) {
    if (small(k)) {
      if (parent[k] == kRoot || !small(parent[k])) tasks.push_back(static_cast<std::uint32_t>(k));
    } else {
      pending[k].store(static_cast<std::uint32_t>(sn[k].children.size()), std::memory_order_relaxed);
      if (sn[k].children.empty()) tasks.push_back(static_cast<std::uint32_t>(k));
    }
  }
  // Largest first, so that no large task starts last.
  std::sort(tasks.begin(), tasks.end(), [&](std::uint32_t a, std::uint32_t b) {
    return work[a] != work[b] ? work[a] > work[b] : a < b;
  });

  Vec<std::optional<ListScratch>> scratch(threads);
  std::atomic<bool> failed{false};
  auto list = [&](std::size_t k, ListScratch& w) {
    if (failed.load(std::memory_order_relaxed)) return;
    const std::size_t len = list_below_rows(k, sn, pattern, w, [&](std::size_t c) { return below_rows(s, sn, c); });
    const std::size_t first = sn[k].first_col, ncols = sn[k].ncols;
    if (ncols + len != sn[k].nrows) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    std::uint32_t* dst = s.structure_rows.data() + s.structure_ptr[k];
    for (std::size_t i = 0; i < ncols; ++i) dst[i] = static_cast<std::uint32_t>(first + i);
    std::copy(w.list.data(), w.list.data() + len, dst + ncols);
    record_pairs(sn, s, owner, k, pairs);
  };
  parallel::for_each(tasks.size(), 1, [&](std::size_t i) {
    const std::size_t slot = parallel::thread_slot();
    if (slot >= scratch.size()) internal_failure("schedule: thread slot beyond the pool's threads");
    if (!scratch[slot]) scratch[slot].emplace(n);
    ListScratch& w = *scratch[slot];
    w.stack.assign(1, tasks[i]);
    w.order.clear();
    while (!w.stack.empty()) {
      const std::size_t k = w.stack.back();
      w.stack.pop_back();
      w.order.push_back(k);
      w.stack.insert(w.stack.end(), sn[k].children.begin(), sn[k].children.end());
    }
    for (std::size_t j = w.order.size(); j-- > 0;) list(w.order[j], w);
    // The last child done hands its parent on; the release and acquire
    // order the children's lists before the parent reads them.
    for (std::uint32_t k = parent[tasks[i]];
         k != kRoot && pending[k].fetch_sub(1, std::memory_order_acq_rel) == 1; k = parent[k])
      list(k, w);
  });
  return !failed.load(std::memory_order_relaxed);
}

// The pairs dealt to their targets: a counting sort by target over `chunks`
// consecutive ranges of updaters, whose pairs go after those of earlier
// ranges, so every target's updaters ascend. The ranges hold about equal
// numbers of rows and run at once.
void deal(std::span<const Supernode> sn, std::size_t n, const UpdaterPairs& pairs, std::size_t chunks,
          LlSchedule& s) {
  const std::size_t ns = sn.size();
  auto base = [&](std::size_t d) { return s.structure_ptr[d] - sn[d].first_col; };
  const std::size_t total = s.structure_ptr[ns] - n;
  Vec<std::size_t> bound(chunks + 1, ns);
  bound[0] = 0;
  for (std::size_t c = 1, k = 0; c < chunks; ++c) {
    const std::size_t want = total / chunks * c + total % chunks * c / chunks;
    while (k < ns && base(k) < want) ++k;
    bound[c] = k;
  }
  auto run = [&](auto&& body) {
    if (chunks == 1)
      body(std::size_t(0));
    else
      parallel::for_each(chunks, 1, body);
  };
  // count[c * ns + t]: pairs of range c with target t; then their first
  // position among the target's updaters. Each range clears its own counts.
  memory::UninitBuffer<std::uint32_t> count(chunks * ns);
  run([&](std::size_t c) {
    std::uint32_t* cnt = count.data() + c * ns;
    std::fill(cnt, cnt + ns, 0);
    for (std::size_t d = bound[c]; d < bound[c + 1]; ++d) {
      const std::uint32_t* target = pairs.target.data() + pairs.start[d];
      for (std::uint32_t j = 0; j < pairs.count[d]; ++j) ++cnt[target[j]];
    }
  });
  s.update_ptr.assign(ns + 1, 0);
  auto offsets = [&](std::size_t t) {
    std::uint32_t sum = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint32_t v = count[c * ns + t];
      count[c * ns + t] = sum;
      sum += v;
    }
    s.update_ptr[t + 1] = sum;
  };
  if (chunks == 1)
    for (std::size_t t = 0; t < ns; ++t) offsets(t);
  else
    parallel::for_each(ns, 4096, offsets);
  for (std::size_t t = 0; t < ns; ++t) s.update_ptr[t + 1] += s.update_ptr[t];
  const std::size_t npairs = s.update_ptr[ns];
  s.updaters.resize(npairs);
  s.update_first.resize(npairs);
  s.update_end.resize(npairs);
  run([&](std::size_t c) {
    std::uint32_t* cursor = count.data() + c * ns;
    for (std::size_t d = bound[c]; d < bound[c + 1]; ++d) {
      const std::uint32_t* target = pairs.target.data() + pairs.start[d];
      const std::uint32_t* first = pairs.first.data() + pairs.start[d];
      const std::uint32_t m = pairs.count[d];
      const auto last = static_cast<std::uint32_t>(s.structure_ptr[d + 1] - s.structure_ptr[d] - sn[d].ncols);
      for (std::uint32_t j = 0; j < m; ++j) {
        const std::size_t at = s.update_ptr[target[j]] + cursor[target[j]]++;
        s.updaters[at] = static_cast<std::uint32_t>(d);
        s.update_first[at] = first[j];
        s.update_end[at] = j + 1 < m ? first[j + 1] : last;
      }
    }
  });
}

// Parents and the childless supernodes in depth-first visiting order.
void forest(std::span<const Supernode> sn, LlSchedule& s) {
  const std::size_t ns = sn.size();
  Vec<unsigned char> is_child(ns, 0);
  for (std::size_t k = 0; k < ns; ++k)
    for (std::size_t c : sn[k].children) is_child[c] = 1;
  s.parent.assign(ns, LlSchedule::none);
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
}

}  // namespace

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
  memory::UninitBuffer<std::uint32_t> owner(n);
  const std::size_t threads = ns > 1 ? parallel::threads() : 1;
  if (threads > 1) {
    // Work of each subtree's lists: the candidate rows read and the rows
    // written. A child's index is below its parent's. Predicted heights
    // outside [columns, rows left] (a caller's guess) leave the build on
    // this thread.
    Vec<std::size_t> work(ns);
    Vec<std::uint32_t> parent(ns, kRoot);
    std::size_t total = 0, below = 0;
    bool plausible = true;
    s.structure_ptr.resize(ns + 1);
    s.structure_ptr[0] = 0;
    for (std::size_t k = 0; k < ns && plausible; ++k) {
      const std::size_t first = sn[k].first_col, end = first + sn[k].ncols;
      plausible = sn[k].nrows >= sn[k].ncols && sn[k].nrows <= n - first;
      s.structure_ptr[k + 1] = s.structure_ptr[k] + sn[k].nrows;
      std::size_t own = pattern.col_ptr[end] - pattern.col_ptr[first] + sn[k].nrows, under = 0;
      for (std::size_t c : sn[k].children) {
        own += sn[c].nrows - sn[c].ncols;
        under += work[c];
        parent[c] = static_cast<std::uint32_t>(k);
      }
      work[k] = own + under;
      total += own;
      below += sn[k].nrows - sn[k].ncols;
    }
    if (plausible && total >= kParallelWork) {
      parallel::join(
          [&] {
            parallel::chunks_mut(std::span<const Supernode>(sn), kOwnerChunk, [&](std::size_t j, auto part) {
              fill_owner(sn, j * kOwnerChunk, j * kOwnerChunk + part.size(), owner.data());
            });
            UpdaterPairs pairs;
            spread_pairs(sn, s, below, pairs);
            if (!structure_parallel(n, sn, pattern, work, parent, total, threads, owner.data(), pairs, s)) {
              structure_serial(n, sn, pattern, s);
              packed_pairs(sn, s, owner.data(), pairs);
            }
            deal(sn, n, pairs, threads, s);
          },
          [&] { forest(sn, s); });
      return s;
    }
  }
  fill_owner(sn, 0, ns, owner.data());
  structure_serial(n, sn, pattern, s);
  UpdaterPairs pairs;
  packed_pairs(sn, s, owner.data(), pairs);
  deal(sn, n, pairs, 1, s);
  forest(sn, s);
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
