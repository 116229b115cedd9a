// The factorization of the blocks one after another on the calling thread,
// straight into the factors: one-column and small blocks from the kernel's
// scratch, larger ones through a BlockOut whose entry arrays become the
// factors' at the end.

#include <algorithm>
#include <utility>

#include "numeric/klu/factor_parts.hpp"

namespace tovik::numeric::klu {

namespace {

// The entry maps are written in input order, which jumps: fetches the lines
// of the columns a few dozen positions ahead of block [s, e), up to `last`.
template <Scalar T>
[[gnu::always_inline]] inline void fetch_maps_ahead(const KluFactors<T>& f, const Gathered<T>& g, std::size_t& ahead,
                                                   std::size_t s, std::size_t e, std::size_t last) {
  for (ahead = std::max(ahead, s + 32); ahead < std::min(e + 32, last); ++ahead) {
    __builtin_prefetch(f.entry_row.data() + g.src[ahead], 1);
    __builtin_prefetch(f.scatter.data() + g.src[ahead], 1);
  }
}

// A small block of the sequential path from the scratch straight into the
// factors: entries appended to the arrays held in `acc` (with the capacities
// the general kernel's reserve and appends would leave), column ends and
// pivots in place, row positions into row_map, and the F entries and entry
// maps from the gathered columns.
template <Scalar T>
[[gnu::noinline]] void small_to_factors(const Gathered<T>& g, std::size_t start, std::size_t end, const SmallArea<T>& A,
                                        SmallCounts cnt, Vec<std::uint32_t>& row_map, BlockOut<T>& acc,
                                        KluFactors<T>& f) {
  const auto nb = static_cast<std::uint32_t>(end - start);
  const auto s32 = static_cast<std::uint32_t>(start);
  if (row_map.size() < end || f.l_ptr.size() <= end || f.u_ptr.size() <= end || f.f_ptr.size() <= end ||
      f.u_diag.size() < end)
    broken("klu: block beyond the factor arrays");
  const std::size_t hint = g.ptr[end] - g.ptr[start];
  std::uint32_t* rm = row_map.data();
  for (std::uint32_t e = 0; e < nb; ++e) rm[start + e] = s32 + A.piv[e];
  const std::size_t lb = acc.l_rows.size(), ub = acc.u_rows.size();
  reserve_then_room(acc.l_rows, lb + 4 * hint, lb + cnt.l);
  reserve_then_room(acc.l_vals, lb + 4 * hint, lb + cnt.l);
  reserve_then_room(acc.u_rows, ub + 2 * hint, ub + cnt.u);
  reserve_then_room(acc.u_vals, ub + 2 * hint, ub + cnt.u);
  for (std::uint32_t p = 0; p < cnt.l; ++p) {
    acc.l_rows.push_back(rm[start + A.l_rows[p]]);
    acc.l_vals.push_back(A.l_vals[p]);
  }
  for (std::uint32_t p = 0; p < cnt.u; ++p) {
    acc.u_rows.push_back(A.u_rows[p] + s32);
    acc.u_vals.push_back(A.u_vals[p]);
  }
  std::size_t* lp = f.l_ptr.data() + start + 1;
  std::size_t* up = f.u_ptr.data() + start + 1;
  std::size_t* fp = f.f_ptr.data() + start + 1;
  T* ud = f.u_diag.data() + start;
  std::uint32_t* er = f.entry_row.data();
  std::uint32_t* sc = f.scatter.data();
  const std::uint32_t* gpos = g.rows();
  for (std::uint32_t k = 0; k < nb; ++k) {
    lp[k] = lb + A.l_ptr[k + 1];
    up[k] = ub + A.u_ptr[k + 1];
    ud[k] = A.u_diag[k];
    const std::size_t q0 = g.ptr[start + k], q1 = g.ptr[start + k + 1], e0 = g.src[start + k] - q0;
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      const std::uint32_t r = rm[p];
      const std::size_t entry = e0 + q;
      er[entry] = r;
      if (p < s32) {
        sc[entry] = static_cast<std::uint32_t>(acc.f_rows.size()) | F_SLOT_BIT;
        push_grown(acc.f_rows, r);
        push_grown(acc.f_vals, scale_by(g.vals[q], g.scale[p]));
      } else {
        sc[entry] = r;
      }
    }
    fp[k] = acc.f_rows.size();
  }
}

// A one-column block of the sequential path, written straight into the
// factors' entry arrays (held in `acc` until the end) and maps.
template <Scalar T>
Result<void> single_column(const KluSymbolic& sym, const Gathered<T>& g, std::size_t s, Vec<std::uint32_t>& row_map,
                           BlockOut<T>& acc, KluFactors<T>& f) {
  const auto s32 = static_cast<std::uint32_t>(s);
  const std::uint32_t* gpos = g.rows();
  std::size_t nf = 0;
  for (std::size_t q = g.ptr[s]; q < g.ptr[s + 1]; ++q) {
    if (gpos[q] > s32) return fail(pattern_mismatch());
    nf += gpos[q] < s32;
  }
  const std::size_t fbase = acc.f_rows.size();
  memory::reserve_grown(acc.f_rows, fbase + nf);
  memory::reserve_grown(acc.f_vals, fbase + nf);
  auto pivot = one_column_pivot<true>(sym, g, s, std::span<std::uint32_t>(row_map), f,
                                [&](std::uint32_t p, std::size_t q, std::size_t entry) {
                                  const std::uint32_t r = row_map[p];
                                  f.entry_row[entry] = r;
                                  f.scatter[entry] = static_cast<std::uint32_t>(acc.f_rows.size()) | F_SLOT_BIT;
                                  acc.f_rows.push_back(r);
                                  acc.f_vals.push_back(scale_by(g.vals[q], g.scale[p]));
                                });
  if (!pivot) return fail(pivot.error());
  f.u_diag[s] = *pivot;
  acc.keys.add_pivot(*pivot);
  f.l_ptr[s + 1] = acc.l_rows.size();
  f.u_ptr[s + 1] = acc.u_rows.size();
  f.f_ptr[s + 1] = acc.f_rows.size();
  return {};
}

}  // namespace

template <Scalar T>
Result<KluFactors<T>> factor_sequential(const KluSymbolic& sym, const CscRef<T>& a, const KluSettings& settings,
                                        bool same_layout) {
  const std::size_t n = sym.n, nnz = sym.nnz;
  Gathered<T> g;
  KluFactors<T> f;
  Vec<std::uint32_t> row_map;
  if (auto r = gather_checked(sym, a, settings.row_scaling, g, same_layout); !r) return fail(r.error());
  // Without row scaling: the largest entry, and the factor of every row.
  const double matrix_largest = settings.row_scaling ? 0.0 : largest_part<T>(a.values);
  const double uniform = settings.row_scaling ? 1.0 : uniform_row_scale<T>(matrix_largest);
  if (uniform != 1.0) std::fill(g.scale.begin(), g.scale.end(), uniform);
  // Column pointers and pivots are written in place, column by column.
  f.row_scale.assign(n, 1.0);
  f.l_ptr.assign(n + 1, 0);
  f.u_ptr.assign(n + 1, 0);
  f.f_ptr.assign(n + 1, 0);
  f.u_diag.assign(n, zero<T>());
  // Every entry's maps are written by the block of its column: no fill.
  f.entry_row.resize(nnz);
  f.scatter.resize(nnz);
  row_map.assign(n, 0);
  for (std::size_t p = 0; p < n; ++p) f.row_scale[sym.row_perm[p]] = g.scale[p];
  const std::size_t largest = sym.max_block_size();
  const std::size_t nblocks = sym.n_blocks();
  const auto& bp = sym.block_ptr;

  // The maps of block [s, e)'s entries: F entries from the block's list,
  // the others from the gathered columns and the block's row positions.
  auto write_entries = [&](const BlockOut<T>& out, std::size_t fbase, std::size_t s, std::size_t e) {
    std::uint32_t* er = f.entry_row.data();
    std::uint32_t* sc = f.scatter.data();
    for (std::size_t j = 0; j < out.f_entries.size(); ++j) {
      const std::uint32_t x = out.f_entries[j];
      er[x] = out.f_rows[fbase + j];
      sc[x] = static_cast<std::uint32_t>(fbase + j) | F_SLOT_BIT;
    }
    const std::uint32_t* gpos = g.rows();
    const std::uint32_t* pos = out.row_pos.data();
    const auto s32 = static_cast<std::uint32_t>(s);
    for (std::size_t k = s; k < e; ++k) {
      const std::size_t q0 = g.ptr[k], q1 = g.ptr[k + 1], e0 = g.src[k] - q0;
      for (std::size_t q = q0; q < q1; ++q) {
        const std::uint32_t p = gpos[q];
        if (p < s32) continue;
        er[e0 + q] = pos[p - s32];
        sc[e0 + q] = pos[p - s32];
      }
    }
  };
  // A block's column ends, shifted by base, in place from column `at` on.
  auto put_ptr = [](auto& dst, std::size_t at, const auto& src, std::size_t base) {
    if (src.empty() || at + src.size() > dst.size()) broken("klu: block column ends beyond the matrix");
    std::size_t* d = dst.data() + at;
    for (std::size_t i = 1; i < src.size(); ++i) d[i] = src[i] + base;
  };

  {
    KluScratch<T> scratch(largest);
    // The blocks' entries side by side, moved into the factors at the end;
    // pivots and entry lists are the current block's.
    BlockOut<T> out;
    if (nblocks >= 2) {
      out.l_rows.reserve(4 * nnz);
      out.l_vals.reserve(4 * nnz);
      out.u_rows.reserve(2 * nnz);
      out.u_vals.reserve(2 * nnz);
      out.f_rows.reserve(nnz / 4);
      out.f_vals.reserve(nnz / 4);
    }
    std::size_t ahead = 0;
    // The replay plan is made block by block while the block is at hand.
    const bool plan = settings.parallel != KluSettings::PARALLEL_OFF;
    const bool forced = settings.parallel == KluSettings::PARALLEL_ON;
    std::uint64_t total = 0, most = 0;
    const StopLook stop = stop_look(settings);
    for (std::size_t b = 0; b < nblocks; ++b) {
      if (stop_before_block(stop, b)) return fail(TovikError::interrupted());
      const std::size_t s = bp[b], e = bp[b + 1];
      fetch_maps_ahead(f, g, ahead, s, e, n);
      if (e - s == 1 && nblocks >= 2) {
        if (auto r = single_column(sym, g, s, row_map, out, f); !r) return fail(r.error());
        // A one-column block: replay work 32, never a parallel replay.
        total += 32;
        most = std::max<std::uint64_t>(most, 32);
        continue;
      }
      if (nblocks >= 2 && e - s >= 2 && e - s <= SMALL_BLOCK) {
        auto cnt = factor_small(sym, g, settings.pivot_threshold, s, e, scratch.small[0], out.keys);
        if (!cnt) return fail(cnt.error());
        small_to_factors(g, s, e, scratch.small[0], *cnt, row_map, out, f);
        if (plan) {
          const std::uint64_t work =
              replay_from_levels(b, s, std::span<const std::uint32_t>(scratch.small[0].level, e - s), cnt->levels,
                                 cnt->replay_work, forced, settings, f.replay);
          total += work;
          most = std::max(most, work);
        }
        continue;
      }
      out.u_diag.clear();
      out.f_entries.clear();
      const std::size_t fbase = out.f_rows.size();
      if (auto r = factor_block(sym, g, settings, s, e, scratch, out); !r) return fail(r.error());
      if (out.row_pos.size() != e - s) broken("klu: block row positions of the wrong length");
      if (plan) {
        const std::uint64_t work =
            replay_from_levels(b, s, std::span<const std::uint32_t>(scratch.level.data(), e - s), out.level_count,
                               out.replay_work, forced, settings, f.replay);
        total += work;
        most = std::max(most, work);
      }
      std::copy(out.row_pos.begin(), out.row_pos.end(), row_map.begin() + static_cast<std::ptrdiff_t>(s));
      if (nblocks == 1) {
        f.l_ptr = std::move(out.l_ptr);
        f.u_ptr = std::move(out.u_ptr);
        f.u_diag = std::move(out.u_diag);
      } else {
        put_ptr(f.l_ptr, s, out.l_ptr, 0);
        put_ptr(f.u_ptr, s, out.u_ptr, 0);
        if (out.u_diag.size() != e - s) broken("klu: block pivots of the wrong count");
        std::copy(out.u_diag.begin(), out.u_diag.end(), f.u_diag.begin() + static_cast<std::ptrdiff_t>(s));
      }
      // The block's F rows lie in earlier blocks, whose pivot positions are known.
      for (std::size_t p = fbase; p < out.f_rows.size(); ++p) out.f_rows[p] = row_map[out.f_rows[p]];
      put_ptr(f.f_ptr, s, out.f_ptr, 0);
      write_entries(out, fbase, s, e);
    }
    f.entries() = std::move(out.entries());
    // F's rows are pivot positions by now, as the factors hold them.
    f.f_rows = std::move(out.f_rows);
    f.f_vals = std::move(out.f_vals);
    if (plan) f.par_refactor = replay_blocks_parallel(total, most, forced, settings);
    f.dataflow_refactor = forced;
    f.transpose_in = settings.row_scaling ? shared_row_scale<T>(g.scale) : uniform;
    f.growth = out.keys.growth(factored_largest<T>(settings.row_scaling, f.transpose_in, matrix_largest, a.values));
  }
  f.perm_r.assign(n, 0);
  f.pinv_r.assign(n, 0);
  for (std::size_t i = 0; i < std::min(sym.row_perm.size(), n); ++i) {
    const std::size_t p = row_map[i];
    f.perm_r[p] = sym.row_perm[i];
    f.pinv_r[sym.row_perm[i]] = p;
  }
  f.block_ptr = Vec<std::size_t>(bp.begin(), bp.end());
  f.perm_c = Vec<std::size_t>(sym.col_perm.begin(), sym.col_perm.end());
  f.col_ptr = Vec<std::size_t>(a.col_ptr.begin(), a.col_ptr.end());
  f.interrupt = settings.interrupt;
  f.n = n;
  f.nnz = nnz;
  f.row_scaling = settings.row_scaling;
  return f;
}

#define TOVIK_KLU_SEQUENTIAL(T)                                                                                        \
  template Result<KluFactors<T>> factor_sequential<T>(const KluSymbolic&, const CscRef<T>&, const KluSettings&, bool);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_SEQUENTIAL)
#undef TOVIK_KLU_SEQUENTIAL

}  // namespace tovik::numeric::klu
