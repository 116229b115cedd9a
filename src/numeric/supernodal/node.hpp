#pragma once
// Tools of the left-looking node steps: the plan of the descendant updates
// into one target supernode, and global-to-local row maps. Both recycle
// their buffers per thread, so warm node steps allocate nothing here.
//
//   CmodPlan plan(symbolic, s, schedule.updaters_of(s), first, second, lu, kernels);
//   for (const Span& sp : plan.spans) {
//     // descendant sp.desc; positions in its lists past its own columns:
//     //   first list  [sp.lo, sp.hi)   lie inside the target's columns,
//     //               [sp.lo, end)     lie on or after the target's first column;
//     //   second list [sp.lo2, sp.hi2) lie inside the target's columns,
//     //               [sp.hi2, end)    lie after the target (LU U update).
//   }
//   Gloc rows = Gloc::first(n, target_rows);    // rows[g] = panel row of g
//   Gloc cols = Gloc::second(n, target_cols);   // LU only
//
// Lists of a descendant d: its structure lists begin with its own ncols
// columns; "first" and "second" here mean the entries after those, ascending.
// LU: first = d's L rows, second = d's U columns. LDL^T: both are d's rows
// in the left-looking schedule (lo2, hi2 equal lo, hi).

#include <cstddef>
#include <cstdint>
#include <span>

#include "memory.hpp"
#include "numeric/settings.hpp"
#include "numeric/supernodal/schedule.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}

namespace tovik::numeric::supernodal {

// One contributing descendant of a target supernode.
struct Span {
  std::uint64_t lo = 0, hi = 0;    // range in the descendant's first list inside the target's columns
  std::uint64_t lo2 = 0, hi2 = 0;  // the same in its second list
  std::uint64_t desc = 0;          // the descendant supernode
  friend bool operator==(const Span&, const Span&) = default;
};

// A family of per-supernode lists: list s is items[ptr[s] .. ptr[s + 1]).
struct ListsRef {
  std::span<const std::size_t> ptr;
  std::span<const std::uint32_t> items;
  std::span<const std::uint32_t> list(std::size_t s) const { return items.subspan(ptr[s], ptr[s + 1] - ptr[s]); }
};

// The row structure of a left-looking schedule as a list family.
inline ListsRef schedule_lists(const LlSchedule& schedule) { return {schedule.structure_ptr, schedule.structure_rows}; }

class CmodPlan {
 public:
  // The plan of target s with the descendants in `descendants` (its update
  // list), in that order. Work per descendant (multiply-adds):
  //   w_d x |first from the target's first column on| x |second inside|
  //   (+ w_d x |first inside| x |second after the target| when lu);
  // descendants without work get no span. big = total work >=
  // max(par_gemm, fork_min_flops); tile = kernels.cmod_tile(w);
  // split = big and w >= 2 tile.
  CmodPlan(const symbolic::SymbolicFactorization& symbolic, std::size_t s, std::span<const std::uint32_t> descendants,
           ListsRef first, ListsRef second, bool lu, const KernelSettings& kernels);
  // LDL^T: both lists from the schedule's row structure, LU flag clear.
  CmodPlan(const symbolic::SymbolicFactorization& symbolic, std::size_t s, std::span<const std::uint32_t> descendants,
           const LlSchedule& schedule, const KernelSettings& kernels)
      : CmodPlan(symbolic, s, descendants, schedule_lists(schedule), schedule_lists(schedule), false, kernels) {}
  // LDL^T over the whole update list of s, from the row runs the schedule
  // recorded: the same plan as above with descendants = updaters_of(s),
  // without searching the descendants' rows.
  CmodPlan(const symbolic::SymbolicFactorization& symbolic, std::size_t s, const LlSchedule& schedule,
           const KernelSettings& kernels);

  CmodPlan(CmodPlan&& other) noexcept;
  CmodPlan(const CmodPlan&) = delete;
  CmodPlan& operator=(const CmodPlan&) = delete;
  CmodPlan& operator=(CmodPlan&&) = delete;
  // Hands the span vector back to the thread's stack.
  ~CmodPlan();

  Vec<Span> spans;
  std::size_t tile = 1;
  bool big = false;
  bool split = false;
};

// Global-to-local map of a list of global rows (or columns) over a
// per-thread buffer of at least n entries: position of the row in the list,
// or `none`. Dropping it clears only the entries it set.
class Gloc {
 public:
  static constexpr std::uint32_t none = UINT32_MAX;

  static Gloc first(std::size_t n, std::span<const std::uint32_t> rows) { return in_slot(0, n, rows); }
  static Gloc second(std::size_t n, std::span<const std::uint32_t> rows) { return in_slot(1, n, rows); }
  // Every row must be below n. A second map of the same slot alive at once
  // on one thread works on a buffer of its own.
  static Gloc in_slot(unsigned slot, std::size_t n, std::span<const std::uint32_t> rows);

  Gloc(Gloc&& other) noexcept;
  Gloc(const Gloc&) = delete;
  Gloc& operator=(const Gloc&) = delete;
  Gloc& operator=(Gloc&&) = delete;
  ~Gloc();

  // Position of global row g in the list, `none` when absent or g >= size.
  std::uint32_t operator[](std::size_t g) const { return g < map_.size() ? map_[g] : none; }
  std::span<const std::uint32_t> map() const { return map_; }
  std::span<const std::uint32_t> rows() const { return rows_; }

 private:
  Gloc(Vec<std::uint32_t> map, std::span<const std::uint32_t> rows, unsigned slot)
      : map_(std::move(map)), rows_(rows), slot_(slot) {}
  Vec<std::uint32_t> map_;
  std::span<const std::uint32_t> rows_;
  unsigned slot_;  // 2 once moved from
};

}  // namespace tovik::numeric::supernodal
