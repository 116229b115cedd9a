/*
 * Plans the update work that a target supernode receives from its descendants, and builds maps
 * from a row number to its place in a row list. A CmodPlan keeps one span per descendant with work
 * to do, adds up the estimated cost and from it decides whether the job is big and whether to
 * split it. Span vectors and map buffers are borrowed from per-thread storage on construction and
 * handed back by the destructors, so repeated use on a thread avoids fresh allocations.
 */
#include "numeric/supernodal/node.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "symbolic/checks.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {
namespace {

// Set once this thread's recycled buffers are gone; trivially destructible,
// so it stays readable while the thread's other locals are torn down.
thread_local bool tls_gone = false;

// Once its destructor has run, objects still alive on the thread see tls_gone and let their
// buffers be freed normally instead of touching dead storage.
struct ThreadBuffers {
  Vec<Vec<Span>> spans;                    // recycled span vectors, last in first out
  std::array<Vec<std::uint32_t>, 2> gloc;  // map buffers, all entries `none` while resting
  ~ThreadBuffers() { tls_gone = true; }
};
thread_local ThreadBuffers tls;

Vec<Span> take_spans() {
  if (tls_gone || tls.spans.empty()) return {};
  Vec<Span> v = std::move(tls.spans.back());
  tls.spans.pop_back();
  v.clear();
  return v;
}

void give_spans(Vec<Span>&& v) {
  if (tls_gone || v.capacity() == 0) return;
  v.clear();
  tls.spans.push_back(std::move(v));
}

}  // namespace

// Finds each descendant's rows inside the target's columns [fc, end) by binary search, so both
// lists must be ascending past their first wd entries.
CmodPlan::CmodPlan(const symbolic::SymbolicFactorization& symbolic, std::size_t s,
                   std::span<const std::uint32_t> descendants, ListsRef first, ListsRef second, bool lu,
                   const KernelSettings& kernels) {
  constexpr const char* where = "CmodPlan";
  const auto& sn = symbolic.supernodes;
  if (s >= sn.size()) symbolic::contract_failure(where, "target outside the supernodes");
  if (first.ptr.size() != sn.size() + 1 || second.ptr.size() != sn.size() + 1)
    symbolic::contract_failure(where, "structure lists do not match the supernodes");
  const std::uint64_t fc = sn[s].first_col, w = sn[s].ncols, end = fc + w;
  spans = take_spans();
  std::uint64_t total = 0;
  // LDL^T passes the one row structure as both families: one search each.
  const bool same = first.ptr.data() == second.ptr.data() && first.items.data() == second.items.data();
  for (std::uint32_t d : descendants) {
    if (d >= sn.size()) symbolic::contract_failure(where, "descendant outside the supernodes");
    const std::size_t wd = sn[d].ncols;
    auto l1 = first.list(d), l2 = second.list(d);
    if (l1.size() < wd || l2.size() < wd) symbolic::contract_failure(where, "structure list shorter than its width");
    // The first wd entries are dropped, so the offsets stored in a span count from after them.
    auto r1 = l1.subspan(wd), r2 = l2.subspan(wd);
    // For target columns [10, 13) and r1 = {4, 10, 12, 15}, a1 = 1 and e1 = 3, which leaves rest1
    // = 3.
    const std::uint64_t a1 = std::lower_bound(r1.begin(), r1.end(), fc) - r1.begin();
    const std::uint64_t e1 = std::lower_bound(r1.begin() + a1, r1.end(), end) - r1.begin();
    const std::uint64_t a2 = same ? a1 : std::lower_bound(r2.begin(), r2.end(), fc) - r2.begin();
    const std::uint64_t e2 = same ? e1 : std::lower_bound(r2.begin() + a2, r2.end(), end) - r2.begin();
    const std::uint64_t rest1 = r1.size() - a1, after2 = r2.size() - e2;
    // With wd = 2 and those rows in both families this is 2 * 3 * 2 = 12, and LU adds 2 * 2 * 1 =
    // 4. Saturation keeps a huge product from wrapping to a small one and hiding a big job.
    std::uint64_t work = memory::saturating_mul(memory::saturating_mul(wd, rest1), e2 - a2);
    if (lu) work = memory::saturating_add(work, memory::saturating_mul(memory::saturating_mul(wd, e1 - a1), after2));
    if (work == 0) continue;
    spans.push_back({a1, e1, a2, e2, d});
    total = memory::saturating_add(total, work);
  }
  tile = kernels.cmod_tile(w);
  big = total >= std::max(kernels.par_gemm, kernels.fork_min_flops);
  // Splitting needs room for two full tiles: with tile = 32, a width of 63 stays whole and 64 is
  // split.
  split = big && w >= 2 * tile;
}

// Takes the row runs from the schedule instead of searching for them. One run serves both
// families, so the work has no separate LU term.
CmodPlan::CmodPlan(const symbolic::SymbolicFactorization& symbolic, std::size_t s, const LlSchedule& schedule,
                   const KernelSettings& kernels) {
  constexpr const char* where = "CmodPlan";
  const auto& sn = symbolic.supernodes;
  if (s >= sn.size() || schedule.update_ptr.size() != sn.size() + 1 ||
      schedule.update_first.size() != schedule.updaters.size() ||
      schedule.update_end.size() != schedule.updaters.size())
    symbolic::contract_failure(where, "schedule does not match the supernodes");
  const auto descendants = schedule.updaters_of(s);
  const auto first = schedule.update_first_of(s), end = schedule.update_end_of(s);
  spans = take_spans();
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < descendants.size(); ++k) {
    const std::uint32_t d = descendants[k];
    if (d >= sn.size()) symbolic::contract_failure(where, "descendant outside the supernodes");
    const std::uint64_t wd = sn[d].ncols, len = schedule.rows(d).size();
    if (len < wd) symbolic::contract_failure(where, "structure list shorter than its width");
    const std::uint64_t r = len - wd;
    const std::uint64_t a = first[k], e = end[k];
    // Both checks must come before the work estimate, since r - a and e - a are unsigned and would
    // wrap.
    if (a > e || e > r) symbolic::contract_failure(where, "row run outside the descendant's rows");
    const std::uint64_t work = memory::saturating_mul(memory::saturating_mul(wd, r - a), e - a);
    if (work == 0) continue;
    spans.push_back({a, e, a, e, d});
    total = memory::saturating_add(total, work);
  }
  const std::uint64_t w = sn[s].ncols;
  tile = kernels.cmod_tile(w);
  big = total >= std::max(kernels.par_gemm, kernels.fork_min_flops);
  split = big && w >= 2 * tile;
}

CmodPlan::CmodPlan(CmodPlan&& other) noexcept
    : spans(std::move(other.spans)), tile(other.tile), big(other.big), split(other.split) {}

CmodPlan::~CmodPlan() { give_spans(std::move(spans)); }

// Sets map[rows[i]] = i, so rows {4, 7} give map[4] = 0 and map[7] = 1. The resting buffer already
// holds `none` everywhere, so filling costs one write per row, plus any growth.
Gloc Gloc::in_slot(unsigned slot, std::size_t n, std::span<const std::uint32_t> rows) {
  if (slot > 1) symbolic::contract_failure("Gloc", "slot outside 0..1");
  Vec<std::uint32_t> map;
  if (!tls_gone) map = std::exchange(tls.gloc[slot], Vec<std::uint32_t>());
  if (map.size() < n) map.resize(n, none);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= n) {
      // Undoes the entries written so far, because the next user of the slot relies on a buffer
      // full of `none`.
      for (std::size_t k = 0; k < i; ++k) map[rows[k]] = none;
      if (!tls_gone) tls.gloc[slot] = std::move(map);
      symbolic::contract_failure("Gloc", "row outside the map");
    }
    map[rows[i]] = static_cast<std::uint32_t>(i);
  }
  return Gloc(std::move(map), rows, slot);
}

// Slot 2 marks the source as empty, so its destructor leaves the moved map alone.
Gloc::Gloc(Gloc&& other) noexcept
    : map_(std::move(other.map_)), rows_(other.rows_), slot_(std::exchange(other.slot_, 2u)) {}

// Resets just the entries that were set, then parks the buffer in the slot of the thread running
// the destructor.
Gloc::~Gloc() {
  if (slot_ > 1) return;
  for (std::uint32_t r : rows_) map_[r] = none;
  if (!tls_gone) tls.gloc[slot_] = std::move(map_);
}

}  // namespace tovik::numeric::supernodal
