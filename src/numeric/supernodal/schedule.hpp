#pragma once
// The left-looking schedule of a supernodal analysis: row structure of every
// supernode, the earlier supernodes that update it, the supernode forest and
// its childless supernodes. Rows and supernode numbers are 32-bit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "memory.hpp"
#include "symbolic/checks.hpp"
#include "symbolic/supernode.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}

namespace tovik::numeric::supernodal {

struct LlSchedule {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  Vec<std::size_t> structure_ptr;     // nsuper + 1 offsets into structure_rows
  // The lists are filled in place, in parallel: their storage is not
  // cleared first.
  BulkVec<std::uint32_t> structure_rows;  // own columns, then below-diagonal rows, ascending
  Vec<std::size_t> update_ptr;        // nsuper + 1 offsets into updaters
  BulkVec<std::uint32_t> updaters;    // per target, the updating supernodes, ascending
  // Per entry of updaters: the positions in the updater's below rows (the
  // rows after its own columns) where the rows inside the target's columns
  // begin and end.
  BulkVec<std::uint32_t> update_first, update_end;
  Vec<std::size_t> parent;            // parent supernode, `none` at a root
  Vec<std::size_t> leaves;            // childless supernodes in depth-first visiting order
  // Tells this schedule from every other the process makes (a copy keeps
  // it: the same lists), for what is derived from it and kept.
  std::uint64_t id = fresh_id();

  std::size_t nsuper() const { return parent.size(); }
  static std::uint64_t fresh_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  std::span<const std::uint32_t> rows(std::size_t s) const {
    return {structure_rows.data() + structure_ptr[s], structure_ptr[s + 1] - structure_ptr[s]};
  }
  std::span<const std::uint32_t> updaters_of(std::size_t t) const {
    return {updaters.data() + update_ptr[t], update_ptr[t + 1] - update_ptr[t]};
  }
  std::span<const std::uint32_t> update_first_of(std::size_t t) const {
    return {update_first.data() + update_ptr[t], update_ptr[t + 1] - update_ptr[t]};
  }
  std::span<const std::uint32_t> update_end_of(std::size_t t) const {
    return {update_end.data() + update_ptr[t], update_ptr[t + 1] - update_ptr[t]};
  }

  // Where the permuted pattern comes from: a caller's pattern is checked; the
  // one an analysis made for its own supernodes is valid as made, and a second
  // pass over every entry would only cost time.
  enum class PatternSource { Caller, Analysis };

  static LlSchedule build(const symbolic::SymbolicFactorization& symbolic,
                          PatternSource source = PatternSource::Caller);
  // The same from the parts: dimension, supernodes and permuted symmetric pattern.
  static LlSchedule build(std::size_t n, std::span<const symbolic::Supernode> supernodes,
                          const symbolic::PatternRef& pattern, PatternSource source = PatternSource::Caller);
};

// (reference counts, column offsets): how many later supernodes each
// supernode updates, and the number of columns before it.
std::pair<Vec<std::size_t>, Vec<std::size_t>> emit_refcount_offsets(const symbolic::SymbolicFactorization& symbolic,
                                                                    const LlSchedule& schedule);
std::pair<Vec<std::size_t>, Vec<std::size_t>> emit_refcount_offsets(std::span<const symbolic::Supernode> supernodes,
                                                                    const LlSchedule& schedule);

}  // namespace tovik::numeric::supernodal
