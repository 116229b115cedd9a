#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <tovik_ordering_core/amd.hpp>
#include <tovik_ordering_core/core.hpp>

#include "numeric/klu/factor.hpp"
#include "numeric/klu/symbolic.hpp"
#include "ordering/elimination_tree.hpp"
#include "parallel/parallel.hpp"
#include "scaling/candidates.hpp"
#include "scaling/hopcroft_karp.hpp"
#include "scaling/mc64.hpp"
#include "symbolic/checks.hpp"
#include "symbolic/column_counts.hpp"

namespace tovik::numeric::klu {

TovikError pattern_mismatch() {
  return TovikError::invalid_input("klu: matrix pattern does not match the symbolic analysis / stored factorization");
}

namespace {

TovikError index_range_error() {
  return TovikError::invalid_input("klu: dimension/nnz exceeds the 31-bit index range of this path");
}

// Growth of a vector that reserves `need` up front. A growth leaves the old
// capacity behind, held until the entries have moved: the largest one is
// kept in `moved`.
std::uint64_t reserve_cap(std::uint64_t c, std::uint64_t need, std::uint64_t& moved) {
  if (need <= c) return c;
  moved = std::max(moved, c);
  return std::max(need, memory::saturating_mul(c, 2));
}
// Growth of a vector appended to one item at a time (a room request may
// skip steps, leaving a smaller capacity behind than the step before).
std::uint64_t append_cap(std::uint64_t c, std::uint64_t need, std::uint64_t& moved) {
  while (c < need) {
    moved = std::max(moved, c);
    c = std::max<std::uint64_t>(memory::saturating_mul(c, 2), 4);
  }
  return c;
}

}  // namespace

namespace {

// The set bits of a word. std::popcount is a library call on the baseline
// x86-64 set (no popcount instruction), which the bit-set walks below would
// make once per column; the same count inline.
constexpr unsigned bit_count(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}
static_assert(bit_count(0) == 0 && bit_count(~std::uint64_t{0}) == 64 && bit_count(0x8000000000000001ULL) == 2 &&
              bit_count(0x00F0F00000000F00ULL) == 12);

// Fewest entries of a pattern whose columns, read in a random order, are
// fetched ahead: a smaller one stays in cache, where the fetches only cost.
constexpr std::size_t kFetchMinEntries = std::size_t{1} << 16;

// The columns of a block are read in the order of col_perm, a random order
// in memory: fetches the pointers of the column 32 places ahead and the rows
// of the one 16 places ahead (below `end`), so that the reads of a column
// do not wait on memory one after another. The walks of small blocks fetch
// on into the blocks after theirs, which come next.
[[gnu::always_inline]] inline void fetch_columns_ahead(std::span<const std::size_t> col_ptr,
                                                       std::span<const std::size_t> row_idx,
                                                       const std::size_t* col_perm, std::size_t at, std::size_t end) {
  if (row_idx.size() < kFetchMinEntries) return;
  if (at + 32 < end) __builtin_prefetch(col_ptr.data() + col_perm[at + 32]);
  if (at + 16 < end) __builtin_prefetch(row_idx.data() + col_ptr[col_perm[at + 16]]);
}

// The pattern of the block of k columns from position s as one bit set per
// column: B + B^T without the diagonal, where B holds the rows inside the
// block of the columns col_perm[s ..], in sp and si (rows ascending); the
// block's entries above it are added to `above`. False (sp, si and `above`
// untouched) when a column holds a row twice. k is at most 64.
bool small_block_pattern(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                         const Vec<std::uint32_t>& inv, const Vec<std::size_t>& col_perm, std::size_t s, std::size_t k,
                         Vec<std::int32_t>& sp, Vec<std::int32_t>& si, std::uint64_t& above) {
  // Only the block's k sets are written and read.
  std::array<std::uint64_t, 64> mask;
  std::uint64_t repeat = 0;
  std::size_t outside = 0;
  for (std::size_t jj = 0; jj < k; ++jj) {
    fetch_columns_ahead(col_ptr, row_idx, col_perm.data(), s + jj, col_perm.size());
    const std::size_t c = col_perm[s + jj];
    std::uint64_t m = 0;
    for (std::size_t q = col_ptr[c]; q < col_ptr[c + 1]; ++q) {
      const std::size_t p = inv[row_idx[q]] - s;  // wraps for rows above the block
      if (p >= k) {
        ++outside;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << p;
      repeat |= m & bit;
      m |= bit;
    }
    mask[jj] = m & ~(std::uint64_t{1} << jj);
  }
  if (repeat != 0) return false;
  // B^T: row p of column jj puts jj into column p.
  std::array<std::uint64_t, 64> sym;
  std::copy_n(mask.begin(), k, sym.begin());
  for (std::size_t jj = 0; jj < k; ++jj)
    for (std::uint64_t m = mask[jj]; m != 0; m &= m - 1)
      sym[static_cast<std::size_t>(std::countr_zero(m))] |= std::uint64_t{1} << jj;
  std::size_t total = 0;
  for (std::size_t j = 0; j < k; ++j) total += bit_count(sym[j]);
  sp.resize(k + 1);
  si.resize(total);
  std::size_t sn = 0;
  sp[0] = 0;
  for (std::size_t j = 0; j < k; ++j) {
    for (std::uint64_t m = sym[j]; m != 0; m &= m - 1) si[sn++] = std::countr_zero(m);
    sp[j + 1] = static_cast<std::int32_t>(sn);
  }
  above += outside;
  return true;
}

// Whether B (columns bp, rows bi, each column's rows distinct) has the
// pattern of its transpose T (tp, ti): then T is B + B^T already, rows
// ascending, and the merge would give it back unchanged. A pattern not told
// symmetric mostly differs in some column's count, which ends the test at
// once. `mark` is work space.
bool own_transpose(std::size_t k, const Vec<std::size_t>& bp, const Vec<std::int32_t>& bi, const Vec<std::int32_t>& tp,
                   const Vec<std::int32_t>& ti, Vec<std::size_t>& mark) {
  for (std::size_t j = 0; j < k; ++j)
    if (bp[j + 1] - bp[j] != static_cast<std::size_t>(tp[j + 1] - tp[j])) return false;
  mark.assign(k, k);
  for (std::size_t j = 0; j < k; ++j) {
    for (auto q = static_cast<std::size_t>(tp[j]); q < static_cast<std::size_t>(tp[j + 1]); ++q)
      mark[static_cast<std::size_t>(ti[q])] = j;
    for (std::size_t q = bp[j]; q < bp[j + 1]; ++q)
      if (mark[static_cast<std::size_t>(bi[q])] != j) return false;
  }
  return true;
}

// Most entries per column, on average, of a block whose pattern is sorted
// column by column: longer columns cost more by insertion than the
// transpose's counting sort.
constexpr std::size_t kSortedColumnEntries = 8;

// The same pattern for a block whose rows are matched to its own columns in
// a symmetric pattern: B is then its own transpose, so its columns, rows
// mapped into the block and sorted, are the pattern itself (what the
// transpose of B would give, without B or the transpose made). Entries
// outside the block are counted into `above` and left out, as is the
// diagonal. False (nothing made) for a block of long columns.
bool mirrored_block_pattern(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                            const Vec<std::uint32_t>& inv, const Vec<std::size_t>& col_perm, std::size_t s,
                            std::size_t k, Vec<std::int32_t>& sp, Vec<std::int32_t>& si, std::uint64_t& above) {
  std::size_t stored = 0;
  for (std::size_t jj = 0; jj < k; ++jj) {
    const std::size_t c = col_perm[s + jj];
    stored += col_ptr[c + 1] - col_ptr[c];
  }
  if (stored > kSortedColumnEntries * k) return false;
  sp.resize(k + 1);
  si.resize(stored);
  std::int32_t* const out = si.data();
  std::size_t sn = 0, outside = 0;
  sp[0] = 0;
  for (std::size_t jj = 0; jj < k; ++jj) {
    fetch_columns_ahead(col_ptr, row_idx, col_perm.data(), s + jj, s + k);
    const std::size_t c = col_perm[s + jj];
    const std::size_t start = sn;
    for (std::size_t q = col_ptr[c]; q < col_ptr[c + 1]; ++q) {
      const std::size_t p = inv[row_idx[q]] - s;  // wraps for rows above the block
      if (p >= k) {
        ++outside;
        continue;
      }
      if (p == jj) continue;
      // Insertion into the sorted run: columns are short, and a longer one
      // is sorted whole below.
      const auto v = static_cast<std::int32_t>(p);
      std::size_t t = sn++;
      if (sn - start <= 32)
        for (; t > start && out[t - 1] > v; --t) out[t] = out[t - 1];
      out[t] = v;
    }
    if (sn - start > 32) std::sort(out + start, out + sn);
    sp[jj + 1] = static_cast<std::int32_t>(sn);
  }
  si.resize(sn);
  above += outside;
  return true;
}

// The same pattern for a block of any size, through B, its transpose T and
// their merge (T alone when the block is its own transpose, which
// `self_matched` tells for a block whose rows are matched to its own columns
// in a symmetric pattern).
void general_block_pattern(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                           const Vec<std::uint32_t>& inv, OrderedForm& out, std::size_t s, std::size_t k,
                           bool self_matched, Vec<std::size_t>& bp, Vec<std::size_t>& next, Vec<std::int32_t>& bi,
                           Vec<std::int32_t>& ti, Vec<std::int32_t>& tp, Vec<std::int32_t>& sp, Vec<std::int32_t>& si) {
  // Block pattern without the diagonal and without entries outside the block.
  bp.assign(k + 1, 0);
  std::size_t stored = 0;
  for (std::size_t jj = 0; jj < k; ++jj) {
    const std::size_t c = out.col_perm[s + jj];
    stored += col_ptr[c + 1] - col_ptr[c];
  }
  bi.resize(stored);
  // Every entry outside the block lies above it (block triangular form).
  std::size_t bnz = 0, inside = 0;
  for (std::size_t jj = 0; jj < k; ++jj) {
    fetch_columns_ahead(col_ptr, row_idx, out.col_perm.data(), s + jj, s + k);
    const std::size_t c = out.col_perm[s + jj];
    for (std::size_t q = col_ptr[c]; q < col_ptr[c + 1]; ++q) {
      const std::size_t p = inv[row_idx[q]] - s;  // wraps for rows above the block
      bi[bnz] = static_cast<std::int32_t>(p);
      inside += p < k;
      bnz += p < k && p != jj;
    }
    bp[jj + 1] = bnz;
  }
  out.above_blocks += stored - inside;
  bi.resize(bnz);
  // The transpose T of B by a counting sort: its columns hold the rows of
  // B's rows, ascending. B's rows have the counts of its columns when B is
  // its own transpose.
  if (self_matched) {
    tp.resize(k + 1);
    for (std::size_t i = 0; i <= k; ++i) tp[i] = static_cast<std::int32_t>(bp[i]);
  } else {
    tp.assign(k + 1, 0);
    for (std::int32_t r : bi) ++tp[static_cast<std::size_t>(r) + 1];
    for (std::size_t i = 0; i < k; ++i) tp[i + 1] += tp[i];
  }
  ti.resize(bnz);
  next.assign(tp.begin(), tp.end() - 1);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t q = bp[j]; q < bp[j + 1]; ++q)
      ti[next[static_cast<std::size_t>(bi[q])]++] = static_cast<std::int32_t>(j);
  // The pattern ordered is that of B + B^T without the diagonal, which the
  // ordering skips: T already when B is its own transpose.
  if (self_matched || own_transpose(k, bp, bi, tp, ti, next)) {
    std::swap(sp, tp);
    std::swap(si, ti);
  } else {
    // B's columns sorted by transposing T back, then merged with T's.
    next.assign(bp.begin(), bp.end() - 1);
    for (std::size_t i = 0; i < k; ++i)
      for (auto q = static_cast<std::size_t>(tp[i]); q < static_cast<std::size_t>(tp[i + 1]); ++q)
        bi[next[static_cast<std::size_t>(ti[q])]++] = static_cast<std::int32_t>(i);
    sp.resize(k + 1);
    si.resize(2 * bnz);
    std::size_t sn = 0;
    sp[0] = 0;
    for (std::size_t j = 0; j < k; ++j) {
      std::size_t x = bp[j], y = static_cast<std::size_t>(tp[j]);
      const std::size_t xe = bp[j + 1], ye = static_cast<std::size_t>(tp[j + 1]);
      while (x < xe && y < ye) {
        const std::int32_t u = bi[x], v = ti[y];
        si[sn++] = u < v ? u : v;
        x += u <= v;
        y += v <= u;
      }
      for (; x < xe; ++x) si[sn++] = bi[x];
      for (; y < ye; ++y) si[sn++] = ti[y];
      sp[j + 1] = static_cast<std::int32_t>(sn);
    }
    si.resize(sn);
  }
}

// Most entries of B^T B, without its diagonal, per entry of the block B
// that a column order is made from: a denser product costs more to order
// than its bound is worth, and the block is ordered on B + B^T instead.
constexpr std::uint64_t kColumnOrderMaxRatio = 32;

// The pattern of B^T B without the diagonal for the block of k columns from
// position s (rows ascending, each once), B as for general_block_pattern:
// two columns meet where a row of the block holds both. A row with more than
// max(16, 10 sqrt(k)) entries in the block would join all its columns and is
// left out, as dense. The block's entries above it are added to `above`.
// False (sp, si and `above` untouched) when the product would pass
// kColumnOrderMaxRatio times the block's entries.
bool column_block_pattern(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                          const Vec<std::uint32_t>& inv, const Vec<std::size_t>& col_perm, std::size_t s, std::size_t k,
                          Vec<std::size_t>& rp, Vec<std::size_t>& mark, Vec<std::int32_t>& rc, Vec<std::int32_t>& sp,
                          Vec<std::int32_t>& si, std::uint64_t& above) {
  // The block's rows: the columns of each, ascending.
  rp.assign(k + 1, 0);
  std::size_t outside = 0, inside = 0;
  for (std::size_t jj = 0; jj < k; ++jj) {
    const std::size_t c = col_perm[s + jj];
    for (std::size_t q = col_ptr[c]; q < col_ptr[c + 1]; ++q) {
      const std::size_t p = inv[row_idx[q]] - s;  // wraps for rows above the block
      if (p >= k) {
        ++outside;
        continue;
      }
      ++rp[p + 1];
      ++inside;
    }
  }
  const auto dense = static_cast<std::size_t>(std::max(16.0, 10.0 * std::sqrt(static_cast<double>(k))));
  std::uint64_t product = 0;
  for (std::size_t p = 0; p < k; ++p) {
    const std::uint64_t d = rp[p + 1];
    if (d <= dense) product += d * d;
    rp[p + 1] += rp[p];
  }
  if (product > kColumnOrderMaxRatio * std::max<std::uint64_t>(inside, k)) return false;
  rc.resize(inside);
  mark.assign(rp.begin(), rp.end() - 1);
  for (std::size_t jj = 0; jj < k; ++jj) {
    const std::size_t c = col_perm[s + jj];
    for (std::size_t q = col_ptr[c]; q < col_ptr[c + 1]; ++q) {
      const std::size_t p = inv[row_idx[q]] - s;
      if (p < k) rc[mark[p]++] = static_cast<std::int32_t>(jj);
    }
  }
  // Column j of the product: the columns of the rows of column j, each once.
  mark.assign(k, k);
  sp.resize(k + 1);
  si.resize(static_cast<std::size_t>(product));
  std::size_t sn = 0;
  sp[0] = 0;
  for (std::size_t jj = 0; jj < k; ++jj) {
    const std::size_t c = col_perm[s + jj];
    const std::size_t start = sn;
    mark[jj] = jj;
    for (std::size_t q = col_ptr[c]; q < col_ptr[c + 1]; ++q) {
      const std::size_t p = inv[row_idx[q]] - s;
      if (p >= k || rp[p + 1] - rp[p] > dense) continue;
      for (std::size_t t = rp[p]; t < rp[p + 1]; ++t) {
        const auto other = static_cast<std::size_t>(rc[t]);
        if (mark[other] == jj) continue;
        mark[other] = jj;
        si[sn++] = static_cast<std::int32_t>(other);
      }
    }
    std::sort(si.begin() + static_cast<std::ptrdiff_t>(start), si.begin() + static_cast<std::ptrdiff_t>(sn));
    sp[jj + 1] = static_cast<std::int32_t>(sn);
  }
  si.resize(sn);
  above += outside;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- block ordering

Result<OrderedForm> order_blocks(std::size_t n, std::span<const std::size_t> col_ptr,
                                 std::span<const std::size_t> row_idx, ordering::BlockTriangularForm&& form,
                                 bool symmetric, BlockOrder order, const KluSettings* heard) {
  // The flag and the caller's check, called by the ordering every few dozen
  // pivots of a block.
  tovik_ordering_core::StopCheck check;
  if (heard != nullptr)
    check = {[](const void* c) {
               if (static_cast<const KluSettings*>(c)->is_interrupted()) return true;
               const settings::CallerCheck* caller = settings::CallerCheck::current();
               return caller != nullptr && caller->stop();
             },
             heard};
  OrderedForm out;
  out.row_perm = std::move(form.row_perm);
  out.col_perm = std::move(form.col_perm);
  out.block_ptr = std::move(form.block_ptr);
  const std::size_t nb = out.block_ptr.empty() ? 0 : out.block_ptr.size() - 1;

  Vec<std::uint32_t> inv(n, 0);
  for (std::size_t p = 0; p < n; ++p) inv[out.row_perm[p]] = static_cast<std::uint32_t>(p);

  // Work arrays shared by the blocks (most blocks are small and many: a set
  // of arrays per block would cost more than its ordering).
  Vec<std::size_t> bp, next;
  Vec<std::uint32_t> ip;
  Vec<std::int32_t> bi, ti, tp, sp, si;
  const bool columns = order == BlockOrder::Columns;
  Vec<std::size_t> old_r, old_c;
  tovik_amd::AmdScratch amd_scratch;
  tovik_ordering_core::Permutation amd_perm;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::size_t s = out.block_ptr[b], e = out.block_ptr[b + 1], k = e - s;
    if (k < 3) {
      out.predicted_fill += k * k;
      out.predicted_work += k * (k - 1);
      for (std::size_t jj = s; jj < e && b > 0; ++jj) {
        fetch_columns_ahead(col_ptr, row_idx, out.col_perm.data(), jj, n);
        const std::size_t c = out.col_perm[jj];
        for (std::size_t q = col_ptr[c]; q < col_ptr[c + 1]; ++q) out.above_blocks += inv[row_idx[q]] < s;
      }
      continue;
    }
    // A block of at most 64 columns: its pattern as bit sets, which gives
    // the symmetrized pattern below (rows ascending, each once) without the
    // transposes. A column holding a row twice (not in a validated matrix)
    // takes the general way, which keeps such repeats.
    if (columns &&
        column_block_pattern(col_ptr, row_idx, inv, out.col_perm, s, k, bp, next, ti, sp, si, out.above_blocks)) {
      // sp and si hold the pattern of B^T B.
    } else if (k <= 64 && small_block_pattern(col_ptr, row_idx, inv, out.col_perm, s, k, sp, si, out.above_blocks)) {
      // sp and si hold the pattern ordered below.
    } else {
      const bool self_matched = symmetric && std::equal(out.row_perm.begin() + static_cast<std::ptrdiff_t>(s),
                                                        out.row_perm.begin() + static_cast<std::ptrdiff_t>(e),
                                                        out.col_perm.begin() + static_cast<std::ptrdiff_t>(s));
      if (!self_matched || !mirrored_block_pattern(col_ptr, row_idx, inv, out.col_perm, s, k, sp, si, out.above_blocks))
        general_block_pattern(col_ptr, row_idx, inv, out, s, k, self_matched, bp, next, bi, ti, tp, sp, si);
    }
    // Valid by construction (rows ascending and in range, k + 1 offsets,
    // symmetric), so not tested again.
    const tovik_ordering_core::OrderingPattern pattern{sp, si, k, true};
    if (auto amd = tovik_amd::amd_order_reusing(pattern, amd_scratch, amd_perm, check); !amd) {
      if (amd.error().kind() == tovik_ordering_core::OrderingError::Kind::Stopped)
        return fail(TovikError::interrupted());
      return fail(TovikError::invalid_input(fmt::format("klu: AMD ordering failed: {}", amd.error().debug_string())));
    }
    const auto& perm = amd_perm;
    ip.resize(k);
    for (std::size_t i = 0; i < k; ++i) ip[static_cast<std::size_t>(perm[i])] = static_cast<std::uint32_t>(i);
    // Tree and column counts of the block in its new order, read through the
    // permutation (the symmetrized pattern above is valid by construction).
    auto rows = [&](std::size_t i, auto&& visit) {
      const auto c = static_cast<std::size_t>(perm[i]);
      for (auto q = static_cast<std::size_t>(sp[c]); q < static_cast<std::size_t>(sp[c + 1]); ++q)
        visit(ip[static_cast<std::size_t>(si[q])]);
    };
    std::uint64_t tf = 0, work = 0;
    auto tally = [&](std::uint64_t c) {
      tf += c;
      if (c > 0) work += c * (c - 1);
    };
    if (k <= 64) {
      // A small block's factor columns as bit sets: column j's rows below
      // the diagonal, its own entries and those its children pass up, go up
      // to its parent (the first of them). The same counts as the tree and
      // skeleton walk below, without their arrays.
      std::array<std::uint64_t, 64> below;
      std::fill_n(below.begin(), k, std::uint64_t{0});
      for (std::size_t j = 0; j < k; ++j) {
        std::uint64_t m = below[j];
        rows(j, [&](std::size_t i) {
          if (i > j) m |= std::uint64_t{1} << i;
        });
        tally(static_cast<std::uint64_t>(bit_count(m)) + 1);
        if (m != 0) {
          const auto parent = static_cast<std::size_t>(std::countr_zero(m));
          below[parent] |= m & ~(std::uint64_t{1} << parent);
        }
      }
    } else {
      // Only the counts are needed; the tree is not kept.
      symbolic::detail::permuted_tree_counts(
          std::span<const std::int32_t>(sp), std::span<const std::int32_t>(si), std::span<const std::int32_t>(perm),
          ip.data(), [](std::size_t) { return 1; }, [&](std::size_t, std::uint32_t, std::uint32_t c) { tally(c); });
    }
    out.predicted_work += work;
    out.ordered_factor_nnz += tf;
    out.predicted_fill += 2 * tf - k;
    old_r.assign(out.row_perm.begin() + s, out.row_perm.begin() + e);
    old_c.assign(out.col_perm.begin() + s, out.col_perm.begin() + e);
    for (std::size_t i = 0; i < k; ++i) {
      out.row_perm[s + i] = old_r[static_cast<std::size_t>(perm[i])];
      out.col_perm[s + i] = old_c[static_cast<std::size_t>(perm[i])];
    }
  }
  return out;
}

// ---------------------------------------------------------------- analysis

template <Scalar T>
Result<KluPrediction> KluSymbolic::predict(const GeneralCsc<T>& a, const KluSettings& settings, bool keep_matching,
                                           bool symmetric, std::optional<scaling::Mc64Cache> made_matching,
                                           BlockOrder order) {
  const std::size_t n = a.n;
  if (n > MAX_INDEX || a.values.size() > MAX_INDEX) return fail(index_range_error());
  std::span<const std::size_t> cp(a.col_ptr), ri(a.row_idx);

  KluPrediction out;
  std::optional<OrderedForm> chosen;
  if (!settings.btf) {
    // Without the block form no matching is made: the pattern is checked on
    // its own, so a structurally singular one is refused as on the other
    // routes rather than at a pivot of the factorization.
    if (std::optional<TovikError> singular = scaling::structural_check(n, cp, ri)) return fail(std::move(*singular));
    ordering::BlockTriangularForm form;
    form.row_perm.resize(n);
    form.col_perm.resize(n);
    for (std::size_t k = 0; k < n; ++k) form.row_perm[k] = form.col_perm[k] = k;
    form.block_ptr.push_back(0);
    if (n > 0) form.block_ptr.push_back(n);
    auto o = order_blocks(n, cp, ri, std::move(form), symmetric, order, &settings);
    if (!o) return fail(o.error());
    chosen = std::move(*o);
  } else {
    if (settings.matching) {
      auto m = made_matching ? std::move(*made_matching) : scaling::compute_matching_general(a);
      if (m.matched == n) {
        auto form = ordering::btf_from_matching(n, cp, ri, std::span<const std::size_t>(m.row_of_col), true, symmetric);
        auto o = order_blocks(n, cp, ri, std::move(form), symmetric, order, &settings);
        if (!o) return fail(o.error());
        chosen = std::move(*o);
      }
      if (keep_matching) out.matching = std::move(m);
    }
    if (!chosen) {
      auto cands = scaling::matching_candidates(n, cp, ri);
      if (!cands) return fail(scaling::structural_singularity(n, cp, ri, scaling::hk_transversal(n, cp, ri, true)));
      if (cands->empty()) return fail(TovikError::invalid_input("klu: no matching candidate"));
      for (auto& c : *cands) {
        auto form = ordering::btf_from_matching(n, cp, ri, std::move(c), true, symmetric);
        auto o = order_blocks(n, cp, ri, std::move(form), symmetric, order, &settings);
        if (!o) return fail(o.error());
        if (!chosen || o->ordered_factor_nnz < chosen->ordered_factor_nnz) chosen = std::move(*o);
      }
    }
  }

  const OrderedForm& form = *chosen;
  out.n = n;
  out.nnz = a.values.size();
  out.predicted_nnz = form.predicted_fill + form.above_blocks;
  out.predicted_work = form.predicted_work;
  out.form = std::move(*chosen);
  return out;
}

KluSymbolic KluSymbolic::finish(std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                                KluPrediction&& prediction) {
  KluSymbolic s;
  const std::size_t n = prediction.n;
  s.n = n;
  s.nnz = prediction.nnz;
  s.row_perm = std::move(prediction.form.row_perm);
  s.col_perm = std::move(prediction.form.col_perm);
  s.block_ptr = std::move(prediction.form.block_ptr);
  s.predicted_nnz = prediction.predicted_nnz;
  s.predicted_work = prediction.predicted_work;
  Vec<std::uint32_t> inv(n, 0);
  for (std::size_t k = 0; k < n; ++k) inv[s.row_perm[k]] = static_cast<std::uint32_t>(k);
  s.col_ptr.resize(n + 1);
  s.row_idx.resize(cp[n]);
  std::size_t* out = s.row_idx.data();
  s.col_ptr[0] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    fetch_columns_ahead(cp, ri, s.col_perm.data(), k, n);
    const std::size_t c = s.col_perm[k];
    for (std::size_t q = cp[c]; q < cp[c + 1]; ++q) *out++ = inv[ri[q]];
    s.col_ptr[k + 1] = static_cast<std::size_t>(out - s.row_idx.data());
  }
  return s;
}

template <Scalar T>
Result<KluSymbolic> KluSymbolic::analyze(const GeneralCsc<T>& a, const KluSettings& settings, BlockOrder order) {
  if (auto v = a.validate(); !v) return fail(v.error());
  Result<KluPrediction> p = predict(a, settings, false, false, std::nullopt, order);
  if (!p) return fail(std::move(p.error()));
  return finish(a.col_ptr, a.row_idx, std::move(*p));
}

// ---------------------------------------------------------------- queries

std::size_t KluSymbolic::max_block_size() const {
  // Every factorization asks a few times: the fill keeps it once made.
  if (const KluFill* f = cached_fill(); f != nullptr && f->block_fill.size() == n_blocks() + 1) return f->max_block;
  std::size_t m = 0;
  for (std::size_t b = 0; b + 1 < block_ptr.size(); ++b) m = std::max(m, block_ptr[b + 1] - block_ptr[b]);
  return m;
}

bool KluSymbolic::parallel_blocks(const KluSettings& settings) const {
  const std::size_t nb = n_blocks();
  switch (settings.parallel) {
    case KluSettings::PARALLEL_ON:
      return nb >= 2;
    case KluSettings::PARALLEL_OFF:
      return false;
    default:
      return nnz >= settings.par_min_nnz && 2 * max_block_size() <= n && nb >= 2;
  }
}

bool KluSymbolic::factors_in_parallel(const KluSettings& settings) const {
  if (!parallel_blocks(settings)) return false;
  return settings.parallel == KluSettings::PARALLEL_ON || parallel::threads() >= 2;
}

void BlockCaps::fill(std::uint64_t k, std::uint64_t a, std::uint64_t l, std::uint64_t u, std::uint64_t f) {
  const std::uint64_t r = k == 1 ? 0 : a;
  std::uint64_t unheld = 0;  // c4 holds no buffer; c5 grows as c3 does, in fewer bytes
  c[0] = append_cap(reserve_cap(c[0], 4 * r, moved_values), l, moved_values);
  c[1] = append_cap(reserve_cap(c[1], 2 * r, moved_values), u, moved_values);
  c[2] = append_cap(c[2], f, moved_values);
  c[3] = reserve_cap(c[3], k, moved_values);
  c[4] = append_cap(reserve_cap(c[4], r, unheld), a - f, unheld);
  c[5] = reserve_cap(c[5], k, unheld);
  for (int i = 6; i < 9; ++i) c[i] = append_cap(c[i], k + 1, moved_offsets);
}

Vec<std::uint64_t> KluSymbolic::column_work() const {
  Vec<std::uint64_t> out(n, 0);
  Vec<std::int32_t> sp, si, perm;
  Vec<std::uint32_t> iperm, fill;
  for (std::size_t b = 0; b < n_blocks(); ++b) {
    const std::size_t s = block_ptr[b], e = block_ptr[b + 1], k = e - s;
    if (k < 3) {
      // As the analysis predicts such a block: k (k - 1) in all.
      for (std::size_t j = s; j < e; ++j) out[j] = k * (k - 1);
      continue;
    }
    // B + B^T in block positions, without the diagonal: each off-diagonal
    // entry in its column and its mirror's, then sorted and made unique.
    sp.assign(k + 1, 0);
    for (std::size_t j = s; j < e; ++j)
      for (std::size_t q = col_ptr[j]; q < col_ptr[j + 1]; ++q)
        if (const std::size_t r = row_idx[q]; r >= s && r < e && r != j) {
          ++sp[j - s + 1];
          ++sp[r - s + 1];
        }
    for (std::size_t c = 0; c < k; ++c) sp[c + 1] += sp[c];
    si.resize(static_cast<std::size_t>(sp[k]));
    fill.assign(sp.begin(), sp.end() - 1);
    for (std::size_t j = s; j < e; ++j)
      for (std::size_t q = col_ptr[j]; q < col_ptr[j + 1]; ++q)
        if (const std::size_t r = row_idx[q]; r >= s && r < e && r != j) {
          si[fill[j - s]++] = static_cast<std::int32_t>(r - s);
          si[fill[r - s]++] = static_cast<std::int32_t>(j - s);
        }
    std::size_t w = 0;
    for (std::size_t c = 0; c < k; ++c) {
      const auto b0 = si.begin() + sp[c], b1 = si.begin() + sp[c + 1];
      std::sort(b0, b1);
      const auto u = std::unique(b0, b1);
      const std::size_t start = w;
      for (auto it = b0; it != u; ++it) si[w++] = *it;
      sp[c] = static_cast<std::int32_t>(start);
    }
    sp[k] = static_cast<std::int32_t>(w);
    si.resize(w);
    perm.resize(k);
    iperm.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
      perm[i] = static_cast<std::int32_t>(i);
      iperm[i] = static_cast<std::uint32_t>(i);
    }
    std::uint64_t sum = 0;
    symbolic::detail::permuted_tree_counts(
        std::span<const std::int32_t>(sp), std::span<const std::int32_t>(si), std::span<const std::int32_t>(perm),
        iperm.data(), [](std::size_t) { return 1; },
        [&](std::size_t j, std::uint32_t, std::uint32_t c) {
          if (c > 0) sum += static_cast<std::uint64_t>(c) * (c - 1);
          out[s + j] = sum;
        });
  }
  return out;
}

KluFill KluSymbolic::symbolic_fill_uncached() const {
  KluFill fill;
  const std::size_t nb = n_blocks();
  fill.block_replay.reserve(nb);
  fill.block_fill.reserve(nb + 1);
  fill.block_fill.push_back({0, 0, 0});
  Vec<std::size_t> mark(n, 0), stack(n, 0), pos(n, 0), level(n, 0);
  Vec<std::size_t> lp;
  lp.reserve(n + 1);
  lp.push_back(0);
  Vec<std::size_t> li;
  Vec<std::size_t> reach;
  reach.reserve(n);
  BlockCaps running;
  std::uint64_t cap_l = 4 * static_cast<std::uint64_t>(nnz), cap_u = 2 * static_cast<std::uint64_t>(nnz),
                cap_f = nnz / 4;
  std::uint64_t moved = 0;  // the largest capacity cap_l, cap_u or cap_f leave behind

  for (std::size_t b = 0; b < nb; ++b) {
    const std::size_t s = block_ptr[b], e = block_ptr[b + 1];
    fill.max_block = std::max(fill.max_block, e - s);
    std::uint64_t work = 0;
    std::size_t levels = 1;
    const std::size_t l0 = fill.l_entries, u0 = fill.u_entries, f0 = fill.f_entries;
    for (std::size_t j = s; j < e; ++j) {
      work += 32;
      std::size_t y = 0;
      reach.clear();
      const std::size_t stamp = j + 1;
      for (std::size_t q = col_ptr[j]; q < col_ptr[j + 1]; ++q) {
        const std::size_t r = row_idx[q];
        if (r < s) {
          ++fill.f_entries;
          continue;
        }
        if (mark[r] == stamp) continue;
        mark[r] = stamp;
        if (r >= j) {
          reach.push_back(r);
          continue;
        }
        // Depth-first search over the L columns computed so far.
        std::size_t top = 0;
        stack[0] = r;
        pos[0] = lp[r];
        while (true) {
          const std::size_t c = stack[top];
          bool pushed = false;
          while (pos[top] < lp[c + 1]) {
            const std::size_t i = li[pos[top]++];
            if (mark[i] == stamp) continue;
            mark[i] = stamp;
            if (i < j) {
              ++top;
              stack[top] = i;
              pos[top] = lp[i];
              pushed = true;
              break;
            }
            reach.push_back(i);
          }
          if (pushed) continue;
          const std::uint64_t lc = lp[c + 1] - lp[c];
          ++fill.u_entries;
          work += lc;
          fill.flops += 2 * lc;
          y = std::max(y, level[c] + 1);
          if (top == 0) break;
          --top;
        }
      }
      for (std::size_t i : reach)
        if (i != j) li.push_back(i);
      lp.push_back(li.size());
      const std::size_t lj = lp[j + 1] - lp[j];
      fill.l_entries += lj;
      fill.flops += lj;
      level[j] = y;
      levels = std::max(levels, y + 1);
    }
    fill.block_replay.emplace_back(work, levels);
    fill.block_fill.push_back({fill.l_entries, fill.u_entries, fill.f_entries});
    // Size model of the block's output buffers.
    const std::uint64_t k = e - s, av = col_ptr[e] - col_ptr[s];
    const std::uint64_t lb = fill.l_entries - l0, ub = fill.u_entries - u0, fb = fill.f_entries - f0;
    running.fill(k, av, lb, ub, fb);
    BlockCaps fresh;
    fresh.fill(k, av, lb, ub, fb);
    const auto& c = fresh.c;
    fill.par_buffer_value_slots += c[0] + c[1] + c[2] + c[3];
    fill.par_buffer_index_bytes += 4 * (c[0] + c[1] + c[5]) + 8 * (c[2] + c[6] + c[7] + c[8]);
    fill.par_moved_value_slots = std::max(fill.par_moved_value_slots, fresh.moved_values);
    fill.par_moved_index_bytes = std::max(fill.par_moved_index_bytes, 8 * fresh.moved_offsets);
    // The sequential path's entry arrays: a larger block reserves from its
    // entry count after the entries before it and appends one at a time; a
    // one-column block reserves its F entries at once.
    if (k >= 2) {
      cap_l = append_cap(reserve_cap(cap_l, l0 + 4 * av, moved), fill.l_entries, moved);
      cap_u = append_cap(reserve_cap(cap_u, u0 + 2 * av, moved), fill.u_entries, moved);
      cap_f = append_cap(cap_f, fill.f_entries, moved);
    } else {
      cap_f = reserve_cap(cap_f, fill.f_entries, moved);
    }
  }
  const auto& c = running.c;
  const std::uint64_t n64 = n;
  if (nb == 1) {
    fill.seq_value_slots = c[0] + c[1] + c[3];
    fill.seq_index_bytes = 4 * (c[0] + c[1]) + 8 * (c[6] + c[7]) + 8 * (n64 + 1);
    fill.seq_buffer_value_slots = c[2];
    fill.seq_buffer_index_bytes = 8 * (c[2] + c[8]) + 4 * c[5];
    fill.seq_moved_value_slots = running.moved_values;
  } else {
    fill.seq_value_slots = cap_l + cap_u + cap_f + n64;
    fill.seq_index_bytes = 24 * (n64 + 1) + 4 * (cap_l + cap_u + cap_f);
    // Pivots, F entry numbers, row positions, entry maps and pointers of one block.
    fill.seq_buffer_value_slots = c[3];
    fill.seq_buffer_index_bytes = 4 * (c[2] + c[5]) + 8 * (c[6] + c[7] + c[8]);
    fill.seq_moved_value_slots = std::max(moved, running.moved_values);
  }
  fill.seq_moved_index_bytes = 8 * running.moved_offsets;
  // Every plan of the default settings needs these; kept, since a factor
  // handle reports its estimate at each factorization.
  replay_sizes(fill, KluSettings::defaults(), fill.default_replay_lists, fill.default_replay_count);
  return fill;
}

// The level-list bytes and entries of the replay plan under `settings`.
void KluSymbolic::replay_sizes(const KluFill& fill, const KluSettings& settings, std::uint64_t& lists,
                               std::uint64_t& count) const {
  const bool forced = settings.parallel == KluSettings::PARALLEL_ON;
  lists = count = 0;
  for (std::size_t b = 0; b < fill.block_replay.size() && b < n_blocks(); ++b) {
    const auto [work, levels] = fill.block_replay[b];
    const std::size_t k = block_ptr[b + 1] - block_ptr[b];
    const ReplayMode m = replay_choice(k, levels, work, forced, settings);
    if (m == ReplayMode::Sequential) continue;
    ++count;
    if (m == ReplayMode::Levels) lists += 4 * (static_cast<std::uint64_t>(k) + levels) + 4;
  }
}

const KluFill& KluSymbolic::symbolic_fill() const {
  return fill_->get_or_init([&] { return symbolic_fill_uncached(); });
}

template <class Row>
KluEntryPlan make_entry_plan(std::span<const std::size_t> block_ptr, std::span<const std::size_t> row_perm,
                             std::size_t n, std::size_t nnz, const std::size_t* ptr, const Row* rows,
                             const std::size_t* src) {
  KluEntryPlan plan;
  const std::size_t nblocks = block_ptr.empty() ? 0 : block_ptr.size() - 1;
  plan.row.resize(nnz);
  plan.slot.resize(nnz);
  plan.btf_row.assign(n, NONE32);
  plan.f_start.assign(nblocks + 1, 0);
  plan.outer_ptr.assign(nblocks + 1, 0);
  // The block of each row, and the F entries each block's rows have.
  Vec<std::uint32_t> block_of(n, 0);
  for (std::size_t b = 0; b < nblocks; ++b)
    for (std::size_t k = block_ptr[b]; k < block_ptr[b + 1]; ++k) block_of[k] = static_cast<std::uint32_t>(b);
  std::uint32_t f = 0;
  for (std::size_t b = 0; b < nblocks; ++b) {
    const auto start = static_cast<std::uint32_t>(block_ptr[b]);
    plan.f_start[b] = f;
    for (std::size_t k = block_ptr[b]; k < block_ptr[b + 1]; ++k) {
      std::uint32_t* row = plan.row.data() + src[k];
      std::uint32_t* slot = plan.slot.data() + src[k];
      for (std::size_t q = ptr[k]; q < ptr[k + 1]; ++q, ++row, ++slot) {
        const auto p = static_cast<std::uint32_t>(rows[q]);
        *row = p;
        *slot = NONE32;
        if (p < start) {
          *slot = f++;
          ++plan.outer_ptr[block_of[p] + 1];
        }
      }
    }
  }
  plan.f_start[nblocks] = f;
  for (std::size_t b = 0; b < nblocks; ++b) plan.outer_ptr[b + 1] += plan.outer_ptr[b];
  plan.outer.resize(f);
  Vec<std::uint32_t> next(plan.outer_ptr.begin(), plan.outer_ptr.end());
  for (std::size_t k = 0; k < (nblocks > 0 ? block_ptr[nblocks] : 0); ++k)
    for (std::size_t q = ptr[k]; q < ptr[k + 1]; ++q) {
      const auto e = static_cast<std::uint32_t>(src[k] + (q - ptr[k]));
      const std::uint32_t j = plan.slot[e];
      if (j == NONE32) continue;
      const std::uint32_t p = plan.row[e];
      plan.outer[next[block_of[p]]++] = {e, p};
    }
  for (std::size_t k = 0; k < std::min(row_perm.size(), n); ++k)
    plan.btf_row[row_perm[k]] = static_cast<std::uint32_t>(k);
  return plan;
}
template KluEntryPlan make_entry_plan(std::span<const std::size_t>, std::span<const std::size_t>, std::size_t,
                                      std::size_t, const std::size_t*, const std::size_t*, const std::size_t*);
template KluEntryPlan make_entry_plan(std::span<const std::size_t>, std::span<const std::size_t>, std::size_t,
                                      std::size_t, const std::size_t*, const std::uint32_t*, const std::size_t*);

Vec<std::size_t> KluSymbolic::run_cuts(std::size_t target) const {
  {
    std::lock_guard hold(cuts_->lock);
    if (cuts_->target == target && !cuts_->cut.empty()) return cuts_->cut;
  }
  const std::size_t nblocks = n_blocks();
  auto weight = [&](std::size_t b) { return col_ptr[block_ptr[b]] + block_ptr[b]; };  // entries and columns before b
  Vec<std::size_t> cut{0};
  while (cut.back() < nblocks) {
    // The first block end at least `target` beyond the run's start.
    const std::size_t want = weight(cut.back()) + target;
    std::size_t lo = cut.back() + 1, hi = nblocks;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (weight(mid) >= want)
        hi = mid;
      else
        lo = mid + 1;
    }
    cut.push_back(lo);
  }
  std::lock_guard hold(cuts_->lock);
  cuts_->target = target;
  cuts_->cut = cut;
  return cut;
}

const KluEntryPlan& KluSymbolic::entry_plan() const {
  return entry_plan_->get_or_init([&] {
    // Input column starts from the analysed column lengths.
    Vec<std::size_t> in_start(n + 1, 0), src(n, 0);
    for (std::size_t k = 0; k < n; ++k) in_start[col_perm[k] + 1] = col_ptr[k + 1] - col_ptr[k];
    for (std::size_t c = 0; c < n; ++c) in_start[c + 1] += in_start[c];
    for (std::size_t k = 0; k < n; ++k) src[k] = in_start[col_perm[k]];
    KluEntryPlan plan = make_entry_plan(std::span<const std::size_t>(block_ptr), std::span<const std::size_t>(row_perm),
                                        n, nnz, col_ptr.data(), row_idx.data(), src.data());
    plan.pos.resize(nnz);
    plan.in_row.resize(nnz);
    for (std::size_t q = 0; q < nnz; ++q) {
      plan.pos[q] = static_cast<std::uint32_t>(row_idx[q]);
      plan.in_row[q] = static_cast<std::uint32_t>(row_perm[row_idx[q]]);
    }
    return plan;
  });
}

std::uint64_t KluSymbolic::symbolic_factor_nnz() const {
  const KluFill& f = symbolic_fill();
  return static_cast<std::uint64_t>(n) + f.l_entries + f.u_entries + f.f_entries;
}

std::uint64_t KluSymbolic::heap_bytes() const {
  return 8 * static_cast<std::uint64_t>(row_perm.capacity() + col_perm.capacity() + block_ptr.capacity() +
                                        col_ptr.capacity() + row_idx.capacity());
}

// ---------------------------------------------------------------- memory plan

MemoryPlan KluSymbolic::memory_plan_for(std::uint64_t s, const KluSettings& settings, std::uint64_t nrhs) const {
  using memory::saturating_add;
  using memory::saturating_mul;
  const KluFill& fill = symbolic_fill();
  const bool par = factors_in_parallel(settings);
  const std::uint64_t t = par ? parallel::threads() : 1;
  const std::uint64_t n64 = n, nnz64 = nnz, nb = n_blocks(), kmax = max_block_size();
  const std::uint64_t e = static_cast<std::uint64_t>(fill.l_entries) + fill.u_entries + fill.f_entries;
  const std::uint64_t x = (4 + s) * e + (24 + s) * n64 + 24;
  const std::uint64_t store = par ? x : s * fill.seq_value_slots + fill.seq_index_bytes;

  const KluSettings d = KluSettings::defaults();
  std::uint64_t lists = fill.default_replay_lists, count = fill.default_replay_count;
  if (settings.parallel != d.parallel || settings.par_min_work != d.par_min_work ||
      settings.par_min_ratio != d.par_min_ratio)
    replay_sizes(fill, settings, lists, count);
  const std::uint64_t cplan = memory::pushed(count);

  MemoryPlan plan;
  plan.threads = t;
  plan.nrhs = nrhs;
  plan.analysis_bytes = heap_bytes();
  // A pooled factorization makes the analysis' entry plan once; one of a
  // matrix with another pattern makes its own.
  const std::uint64_t entry_plan = KluEntryPlan::bytes_for(n64, nnz64, fill.f_entries, nb);
  plan.analysis_growth_bytes = par && cached_entry_plan() == nullptr ? entry_plan : 0;
  // 32 n: the row and column orders, the inverse row order and the row
  // scale; 8 (n + 1): the column starts the factor keeps for its refactors.
  plan.factor_bytes = store + lists + 8 * nnz64 + 32 * n64 + 8 * (n64 + 1) + 16 * nb + 8 * (nb + 1) + 56 * cplan;
  // The matrix gathered in column order: starts, rows, values, entry
  // offsets and the row scale by position (the 16 n below keep room for the
  // inverse row order a matrix with another pattern needs).
  const std::uint64_t gathered = (4 + s) * nnz64 + 24 * n64 + 8;
  std::uint64_t w;
  // A growing entry array holds its old storage beside the new one while
  // the entries move (one array at a time on the sequential path, one per
  // worker's block on the parallel one).
  if (par) {
    const std::uint64_t moving = std::max(s * fill.par_moved_value_slots, fill.par_moved_index_bytes);
    w = x + 8 * nnz64 + 16 * n64 + gathered + entry_plan + 64 * nb + saturating_mul(scratch_bytes(kmax, s), t) +
        s * fill.par_buffer_value_slots + fill.par_buffer_index_bytes + saturating_mul(std::min(t, nb), moving);
  } else {
    w = 8 * nnz64 + 16 * n64 + gathered + store + scratch_bytes(kmax, s) + s * fill.seq_buffer_value_slots +
        fill.seq_buffer_index_bytes + std::max(s * fill.seq_moved_value_slots, fill.seq_moved_index_bytes);
    // One block: the factor's column ends and pivots, made for every column
    // first, are replaced by the block's own only at its end.
    if (nb == 1) w += 16 * (n64 + 1) + s * n64;
  }
  plan.factor_peak_bytes = saturating_add(std::max(w, plan.factor_bytes + 8 * n64), 524288);
  plan.solve_bytes = saturating_mul(saturating_mul(2 * s, n64), nrhs);
  plan.kept_bytes = 0;
  return plan;
}

MemoryEstimate KluSymbolic::estimate_memory_for(std::uint64_t s) const {
  const KluFill& fill = symbolic_fill();
  const MemoryPlan plan = memory_plan_for(s, KluSettings::defaults(), 1);
  MemoryEstimate est;
  est.value_bytes = s;
  est.factor_nnz = static_cast<std::uint64_t>(n) + fill.l_entries + fill.u_entries + fill.f_entries;
  est.factor_bytes = plan.factor_bytes;
  est.transient_peak_bytes = plan.peak_bytes();
  est.factor_flops = fill.flops;
  est.critical_path_flops = fill.flops;
  return est;
}

// ---------------------------------------------------------------- replay plan

ReplayMode replay_choice(std::size_t v, std::size_t g, std::uint64_t l, bool forced, const KluSettings& settings) {
  if (!forced) {
    if (l < settings.par_min_work) return ReplayMode::Sequential;
    const double ratio = static_cast<double>(v) / static_cast<double>(std::max<std::size_t>(g, 1));
    if (!(ratio >= settings.par_min_ratio)) return ReplayMode::Sequential;
  }
  if (g < 2 || settings.parallel == KluSettings::PARALLEL_OFF) return ReplayMode::Sequential;
  return l / std::max<std::uint64_t>(v, 1) >= 512 ? ReplayMode::Dataflow : ReplayMode::Levels;
}

Replay Replay::levels(std::size_t k0, std::span<const std::uint32_t> levels, std::size_t g) {
  Replay r;
  r.level_ptr.assign(g + 1, 0);
  for (std::uint32_t lv : levels) ++r.level_ptr[lv + 1];
  for (std::size_t j = 0; j < g; ++j) r.level_ptr[j + 1] += r.level_ptr[j];
  Vec<std::uint32_t> next(r.level_ptr.begin(), r.level_ptr.end());
  r.order.assign(levels.size(), 0);
  for (std::size_t i = 0; i < levels.size(); ++i) r.order[next[levels[i]]++] = static_cast<std::uint32_t>(k0 + i);
  return r;
}

std::uint64_t replay_block(std::size_t b, std::size_t k0, std::size_t k1, const std::size_t* l_ptr,
                           const std::size_t* u_ptr, const std::uint32_t* u_rows, bool forced,
                           const KluSettings& settings, Vec<std::uint32_t>& lv,
                           Vec<std::pair<std::size_t, Replay>>& entries) {
  const std::size_t v = k1 - k0;
  lv.assign(v, 0);
  std::uint64_t l = 32 * static_cast<std::uint64_t>(v);
  std::size_t g = 1;
  for (std::size_t j = 0; j < v; ++j) {
    std::uint32_t level = 0;
    for (std::size_t p = u_ptr[j]; p < u_ptr[j + 1]; ++p) {
      const std::size_t k = u_rows[p] - k0;
      l += l_ptr[k + 1] - l_ptr[k];
      level = std::max(level, lv[k] + 1);
    }
    lv[j] = level;
    g = std::max<std::size_t>(g, static_cast<std::size_t>(level) + 1);
  }
  return replay_from_levels(b, k0, lv, g, l, forced, settings, entries);
}

std::uint64_t replay_from_levels(std::size_t b, std::size_t k0, std::span<const std::uint32_t> levels, std::size_t g,
                                 std::uint64_t l, bool forced, const KluSettings& settings,
                                 Vec<std::pair<std::size_t, Replay>>& entries) {
  const ReplayMode m = replay_choice(levels.size(), g, l, forced, settings);
  if (m == ReplayMode::Sequential) return l;
  memory::room_for(entries, entries.size() + 1);
  if (m == ReplayMode::Dataflow) {
    Replay r;
    r.dataflow = true;
    entries.emplace_back(b, std::move(r));
  } else {
    entries.emplace_back(b, Replay::levels(k0, levels, g));
  }
  return l;
}

bool replay_blocks_parallel(std::uint64_t total, std::uint64_t largest, bool forced, const KluSettings& settings) {
  return static_cast<double>(total) >= settings.par_min_ratio * static_cast<double>(largest) &&
         (forced || total >= settings.par_min_work);
}

ReplayPlan compute_replay_plan(std::span<const std::size_t> block_ptr, std::span<const std::size_t> l_ptr,
                               std::span<const std::size_t> u_ptr, std::span<const std::uint32_t> u_rows, bool forced,
                               const KluSettings& settings) {
  ReplayPlan plan;
  std::uint64_t total = 0, largest = 0;
  Vec<std::uint32_t> lv;
  for (std::size_t b = 0; b + 1 < block_ptr.size(); ++b) {
    const std::size_t k0 = block_ptr[b], k1 = block_ptr[b + 1];
    const std::uint64_t l = replay_block(b, k0, k1, l_ptr.data() + k0, u_ptr.data() + k0, u_rows.data(), forced,
                                         settings, lv, plan.entries);
    total += l;
    largest = std::max(largest, l);
  }
  plan.blocks_parallel = replay_blocks_parallel(total, largest, forced, settings);
  return plan;
}

#define TOVIK_KLU_ANALYZE(T)                                                                                   \
  template Result<KluSymbolic> KluSymbolic::analyze<T>(const GeneralCsc<T>&, const KluSettings&, BlockOrder);  \
  template Result<KluPrediction> KluSymbolic::predict<T>(const GeneralCsc<T>&, const KluSettings&, bool, bool, \
                                                         std::optional<scaling::Mc64Cache>, BlockOrder);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_ANALYZE)
#undef TOVIK_KLU_ANALYZE

}  // namespace tovik::numeric::klu
