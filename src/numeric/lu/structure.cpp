/*
 * Finds the exact off-block rows of L and columns of U of each supernode by a left-looking
 * symbolic elimination. The matrix entries are first moved to their final positions and grouped by
 * the supernode that owns them. The supernodes are then visited in ascending order, each merging
 * its own entries with the tails of the finished lists of its updaters. Finished lists are
 * appended to shared flat arrays, which later supernodes read back, so the order of the visit
 * matters.
 */
#include "numeric/lu/structure.hpp"

#include <fmt/format.h>

#include "numeric/supernodal/schedule.hpp"
#include "symbolic/checks.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::lu {
namespace {

constexpr const char* kWhere = "LuStructure::build";

// True when the sorted list holds an entry in [f, e).
bool reaches(std::span<const std::uint32_t> list, std::size_t f, std::size_t e) {
  // The first entry not below f decides: for {3, 7} and the range [4, 7) that is 7, so the answer
  // is no, while [4, 8) gives yes. The list must be sorted.
  auto it = std::lower_bound(list.begin(), list.end(), f);
  return it != list.end() && *it < e;
}

// A list starts with the supernode's own columns, so its length less ncols is the off-block count:
// pointers 0, 5 and a width of 2 give 3.
Vec<std::size_t> off_block(const Vec<std::size_t>& ptr, const symbolic::SymbolicFactorization& sym) {
  const auto& sn = sym.supernodes;
  if (ptr.size() != sn.size() + 1) symbolic::contract_failure("LuStructure", "supernode count differs");
  Vec<std::size_t> out(sn.size());
  for (std::size_t s = 0; s < sn.size(); ++s) out[s] = ptr[s + 1] - ptr[s] - sn[s].ncols;
  return out;
}

}  // namespace

Vec<std::size_t> LuStructure::off_block_rows(const symbolic::SymbolicFactorization& symbolic) const {
  return off_block(l_ptr, symbolic);
}

Vec<std::size_t> LuStructure::off_block_cols(const symbolic::SymbolicFactorization& symbolic) const {
  return off_block(u_ptr, symbolic);
}

LuStructure LuStructure::build(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                               std::optional<std::span<const std::size_t>> row_map,
                               const symbolic::SymbolicFactorization& sym, const supernodal::LlSchedule& schedule) {
  // Without a stop the shared routine has no path that returns none, so the result can be
  // dereferenced unchecked.
  return *build_stopping(col_ptr, row_idx, row_map, sym, schedule, nullptr);
}

std::optional<LuStructure> LuStructure::build_unless_stopped(std::span<const std::size_t> col_ptr,
                                                             std::span<const std::size_t> row_idx,
                                                             std::optional<std::span<const std::size_t>> row_map,
                                                             const symbolic::SymbolicFactorization& sym,
                                                             const supernodal::LlSchedule& schedule,
                                                             const ::tovik::settings::SolverSettings& stop) {
  return build_stopping(col_ptr, row_idx, row_map, sym, schedule, &stop);
}

std::optional<LuStructure> LuStructure::build_stopping(std::span<const std::size_t> col_ptr,
                                                       std::span<const std::size_t> row_idx,
                                                       std::optional<std::span<const std::size_t>> row_map,
                                                       const symbolic::SymbolicFactorization& sym,
                                                       const supernodal::LlSchedule& schedule,
                                                       const ::tovik::settings::SolverSettings* stop) {
  // Supernodes between two looks at the stop.
  constexpr std::size_t kStopStride = 256;
  const std::size_t n = sym.n;
  const auto& sn = sym.supernodes;
  const std::size_t ns = sn.size();
  symbolic::check_pattern(symbolic::PatternRef(n, col_ptr, row_idx), kWhere);
  symbolic::check_length(sym.iperm.size(), n, "iperm", kWhere);
  if (row_map) symbolic::check_length(row_map->size(), n, "row map", kWhere);
  symbolic::check_length(schedule.nsuper(), ns, "schedule", kWhere);
  symbolic::check_supernodes(sn, n, kWhere);
  // Positions are stored in 32 bits from here on, which the casts below rely on.
  if (n > 0xFFFFFFFFull) symbolic::contract_failure(kWhere, "the structure requires n < 2^32");

  // Supernode of every permuted column, and the end of that supernode's range.
  Vec<std::size_t> sn_of(n);
  for (std::size_t k = 0; k < ns; ++k)
    std::fill(sn_of.begin() + sn[k].first_col, sn_of.begin() + sn[k].first_col + sn[k].ncols, k);
  auto end_of = [&](std::size_t pos) { return sn[sn_of[pos]].first_col + sn[sn_of[pos]].ncols; };

  // Candidates from the matrix entries, grouped per supernode by a counting
  // pass and a filling pass: L rows below a column's block, U columns right
  // of a row's block; entries inside a diagonal block are not recorded.
  enum Side : unsigned char { kNone, kL, kU };
  // With supernodes [0, 2) and [2, 5), an entry at row 3, column 1 is an L row 3 of supernode 0;
  // one at row 1, column 3 is a U column 3 of supernode 0; row 4, column 2 stays inside a block.
  // The owner is thus the supernode of the smaller position.
  auto classify = [&](std::size_t j, std::size_t k, std::size_t& owner, std::uint32_t& index) {
    std::size_t r = row_idx[k];
    if (row_map) {
      r = (*row_map)[r];
      if (r >= n) symbolic::contract_failure(kWhere, fmt::format("row map entry {} out of range", r));
    }
    // The matching moves rows only, while the fill-reducing order applies to rows and columns
    // alike, so the row map has to come first.
    const std::size_t p = sym.iperm[r];
    const std::size_t q = sym.iperm[j];
    if (p >= n || q >= n) symbolic::contract_failure(kWhere, "iperm entry out of range");
    if (p >= end_of(q)) {
      owner = sn_of[q];
      index = static_cast<std::uint32_t>(p);
      return kL;
    }
    if (q >= end_of(p)) {
      owner = sn_of[p];
      index = static_cast<std::uint32_t>(q);
      return kU;
    }
    return kNone;
  };
  // Counts go one slot late so that the running sum turns them into start offsets: counts 3, 0, 2
  // become 0, 3, 3, 5.
  Vec<std::size_t> lc_ptr(ns + 1, 0), uc_ptr(ns + 1, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      std::size_t owner = 0;
      std::uint32_t index = 0;
      const Side side = static_cast<Side>(classify(j, k, owner, index));
      if (side == kL) ++lc_ptr[owner + 1];
      if (side == kU) ++uc_ptr[owner + 1];
    }
  for (std::size_t s = 0; s < ns; ++s) {
    lc_ptr[s + 1] += lc_ptr[s];
    uc_ptr[s + 1] += uc_ptr[s];
  }
  Vec<std::uint32_t> lc(lc_ptr[ns]), uc(uc_ptr[ns]);
  {
    // The cursors advance on copies because the offsets are read again when the supernodes are
    // merged.
    Vec<std::size_t> lnext(lc_ptr.begin(), lc_ptr.end() - 1), unext(uc_ptr.begin(), uc_ptr.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        std::size_t owner = 0;
        std::uint32_t index = 0;
        const Side side = static_cast<Side>(classify(j, k, owner, index));
        if (side == kL) lc[lnext[owner]++] = index;
        if (side == kU) uc[unext[owner]++] = index;
      }
  }
  // Releases the map early; classify and end_of read it and must not be called after this.
  sn_of = Vec<std::size_t>();

  LuStructure out;
  out.l_ptr.reserve(ns + 1);
  out.u_ptr.reserve(ns + 1);
  // Descendants overlap heavily: a stamp per index keeps each list free of
  // repeats as it is gathered, so only distinct entries get sorted.
  Vec<std::uint32_t> l_seen(n, UINT32_MAX), u_seen(n, UINT32_MAX);
  Vec<std::uint32_t> lw, uw;
  // The stamp is the supernode's number, so the marks of earlier supernodes go stale by themselves
  // and the arrays need no clearing.
  auto add = [](Vec<std::uint32_t>& list, Vec<std::uint32_t>& seen, std::uint32_t stamp, auto first, auto last) {
    for (; first != last; ++first)
      if (seen[*first] != stamp) {
        seen[*first] = stamp;
        list.push_back(*first);
      }
  };
  for (std::size_t s = 0; s < ns; ++s) {
    // Supernode 0 is looked at too, so a stop raised beforehand ends the build before any merging;
    // the partial lists are discarded.
    if (s % kStopStride == 0 && stop != nullptr && stop->stopped()) return std::nullopt;
    const std::size_t f = sn[s].first_col;
    const std::size_t e = f + sn[s].ncols;
    const auto stamp = static_cast<std::uint32_t>(s);
    lw.clear();
    uw.clear();
    add(lw, l_seen, stamp, lc.begin() + lc_ptr[s], lc.begin() + lc_ptr[s + 1]);
    add(uw, u_seen, stamp, uc.begin() + uc_ptr[s], uc.begin() + uc_ptr[s + 1]);
    for (std::uint32_t d : schedule.updaters_of(s)) {
      // The lists of d exist only once d has been appended, hence the strict order.
      if (d >= s) symbolic::contract_failure(kWhere, "an updater does not precede its target");
      // These spans point into the growing arrays, so nothing may be appended to them until the
      // updaters are done.
      const auto ld = out.l_list(d).subspan(sn[d].ncols);
      const auto ud = out.u_list(d).subspan(sn[d].ncols);
      // An update is a product of d's L rows and U columns, so d adds L rows only if its U reaches
      // the block, and the reverse for U. For a block [4, 6), L rows {5, 8} and U columns {9}, L
      // gains nothing and U gains 9.
      if (reaches(ud, f, e)) add(lw, l_seen, stamp, std::lower_bound(ld.begin(), ld.end(), e), ld.end());
      if (reaches(ld, f, e)) add(uw, u_seen, stamp, std::lower_bound(ud.begin(), ud.end(), e), ud.end());
    }
    // The stamps removed repeats but left gathering order; later binary searches in these lists
    // need them ascending.
    lw.resize(sort_unique_column(std::span<std::uint32_t>(lw)));
    uw.resize(sort_unique_column(std::span<std::uint32_t>(uw)));
    // Own columns lie below e and gathered entries at or above it, so the joined list still
    // strictly increases.
    for (std::size_t c = f; c < e; ++c) out.l_rows.push_back(static_cast<std::uint32_t>(c));
    out.l_rows.insert(out.l_rows.end(), lw.begin(), lw.end());
    out.l_ptr.push_back(out.l_rows.size());
    for (std::size_t c = f; c < e; ++c) out.u_cols.push_back(static_cast<std::uint32_t>(c));
    out.u_cols.insert(out.u_cols.end(), uw.begin(), uw.end());
    out.u_ptr.push_back(out.u_cols.size());
  }
  // The analysis keeps the lists for its lifetime: drop the growth slack.
  out.l_rows.shrink_to_fit();
  out.u_cols.shrink_to_fit();
  return out;
}

}  // namespace tovik::numeric::lu
