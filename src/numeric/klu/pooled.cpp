// The factorization with the blocks factored over the pool (see
// factor_pooled_once).

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "numeric/klu/factor_parts.hpp"
#include "parallel/parallel.hpp"
#include "parallel/stage.hpp"

namespace tovik::numeric::klu {

namespace {

// Input entries, rows and F entries per range of the pooled factorization's
// entry maps.
constexpr std::size_t kMapEntries = 16384, kMapRows = 8192, kMapF = 8192;

// The next places of a pooled run's L, U and F entries in the factors, and
// the ends of the run's places.
struct Places {
  std::size_t l = 0, u = 0, f = 0;
  std::size_t l_end = 0, u_end = 0, f_end = 0;
};

// A small block of a pooled run from the scratch straight into its places:
// row positions into row_map, column ends and pivots in place, the F
// entries with their block-triangular rows and unscaled values (the last
// stage makes them pivot positions and scales them), and its replay plan
// entry. False when the block does not fit before the run's end (the run is
// then factored again into buffers of its own, which rewrites all of this).
template <Scalar T>
bool small_to_places(const KluSymbolic& sym, const Gathered<T>& g, const KluSettings& settings, bool forced,
                     std::size_t b, SmallCounts cnt, const SmallArea<T>& A, std::span<std::uint32_t> row_map,
                     KluFactors<T>& f, Places& at, Vec<std::uint32_t>& lv,
                     Vec<std::pair<std::size_t, Replay>>& replay, std::uint64_t& total, std::uint64_t& largest) {
  const std::size_t start = sym.block_ptr[b], end = sym.block_ptr[b + 1];
  const auto nb = static_cast<std::uint32_t>(end - start);
  const auto s32 = static_cast<std::uint32_t>(start);
  if (at.l + cnt.l > at.l_end || at.u + cnt.u > at.u_end) return false;
  if (row_map.size() < end || f.l_ptr.size() <= end || f.u_ptr.size() <= end || f.f_ptr.size() <= end ||
      f.u_diag.size() < end || f.l_rows.size() < at.l_end || f.u_rows.size() < at.u_end || f.f_rows.size() < at.f_end)
    broken("klu: block beyond the factor arrays");
  std::uint32_t* rm = row_map.data();
  for (std::uint32_t e = 0; e < nb; ++e) rm[start + e] = s32 + A.piv[e];
  std::uint32_t* lr = f.l_rows.data() + at.l;
  T* lx = f.l_vals.data() + at.l;
  for (std::uint32_t p = 0; p < cnt.l; ++p) {
    lr[p] = rm[start + A.l_rows[p]];
    lx[p] = A.l_vals[p];
  }
  std::uint32_t* ur = f.u_rows.data() + at.u;
  T* ux = f.u_vals.data() + at.u;
  for (std::uint32_t p = 0; p < cnt.u; ++p) {
    ur[p] = A.u_rows[p] + s32;
    ux[p] = A.u_vals[p];
  }
  std::size_t lp[SmallArea<T>::K + 1], up[SmallArea<T>::K + 1];
  lp[0] = up[0] = 0;
  const std::uint32_t* gpos = g.rows();
  std::size_t fa = at.f;
  for (std::uint32_t k = 0; k < nb; ++k) {
    lp[k + 1] = A.l_ptr[k + 1];
    up[k + 1] = A.u_ptr[k + 1];
    f.l_ptr[start + k + 1] = at.l + A.l_ptr[k + 1];
    f.u_ptr[start + k + 1] = at.u + A.u_ptr[k + 1];
    f.u_diag[start + k] = A.u_diag[k];
    for (std::size_t q = g.ptr[start + k], q1 = g.ptr[start + k + 1]; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      if (p < s32) {
        if (fa == at.f_end) return false;
        f.f_rows[fa] = p;
        f.f_vals[fa] = g.vals[q];
        ++fa;
      }
    }
    f.f_ptr[start + k + 1] = fa;
  }
  const std::uint64_t work = replay_block(b, start, end, lp, up, ur, forced, settings, lv, replay);
  total += work;
  largest = std::max(largest, work);
  at.l += cnt.l;
  at.u += cnt.u;
  at.f = fa;
  return true;
}

// The output of a run of consecutive blocks in the parallel path: the
// blocks' entries side by side in `cols` (F rows still block-triangular),
// column ends relative to those arrays. Row positions go straight to the
// shared row map (each run owns its rows).
template <Scalar T>
struct RunOut {
  BlockOut<T> cols;
  Vec<std::size_t> l_end, u_end, f_end;
  // The replay plan entries of the run's blocks, their total and largest work.
  Vec<std::pair<std::size_t, Replay>> replay;
  std::uint64_t replay_total = 0, replay_largest = 0;
};

template <Scalar T>
Result<void> factor_run(const KluSymbolic& sym, const Gathered<T>& g, const KluSettings& settings, bool forced,
                        std::size_t b0, std::size_t b1, KluScratch<T>& sc, std::span<std::uint32_t> row_map,
                        KluFactors<T>& f, RunOut<T>& run) {
  const auto& bp = sym.block_ptr;
  const std::size_t cols = bp[b1] - bp[b0];
  BlockOut<T>& out = run.cols;
  run.l_end.reserve(cols);
  run.u_end.reserve(cols);
  run.f_end.reserve(cols);
  out.u_diag.reserve(cols);
  Vec<std::uint32_t> lv;
  for (std::size_t b = b0; b < b1; ++b) {
    if (settings.is_interrupted()) return fail(TovikError::interrupted());
    const std::size_t s = bp[b], e = bp[b + 1];
    if (e - s == 1) {
      auto pivot = one_column_pivot<false>(sym, g, s, row_map, f, [&](std::uint32_t p, std::size_t q, std::size_t) {
        push_grown(out.f_rows, p);
        push_grown(out.f_vals, out.f_scaled ? scale_by(g.vals[q], g.scale[p]) : g.vals[q]);
      });
      if (!pivot) return fail(pivot.error());
      push_grown(out.u_diag, *pivot);
      // A one-column block: replay work 32, never a parallel replay.
      run.replay_total += 32;
      run.replay_largest = std::max<std::uint64_t>(run.replay_largest, 32);
      run.l_end.push_back(out.l_rows.size());
      run.u_end.push_back(out.u_rows.size());
      run.f_end.push_back(out.f_rows.size());
      continue;
    }
    if (auto r = factor_block(sym, g, settings, s, e, sc, out); !r) return fail(r.error());
    if (out.row_pos.size() != e - s) broken("klu: block row positions of the wrong length");
    std::copy(out.row_pos.begin(), out.row_pos.end(), row_map.begin() + static_cast<std::ptrdiff_t>(s));
    for (std::size_t i = 1; i < out.l_ptr.size(); ++i) run.l_end.push_back(out.l_ptr[i]);
    for (std::size_t i = 1; i < out.u_ptr.size(); ++i) run.u_end.push_back(out.u_ptr[i]);
    for (std::size_t i = 1; i < out.f_ptr.size(); ++i) run.f_end.push_back(out.f_ptr[i]);
    const std::uint64_t work =
        replay_block(b, s, e, out.l_ptr.data(), out.u_ptr.data(), out.u_rows.data(), forced, settings, lv, run.replay);
    run.replay_total += work;
    run.replay_largest = std::max(run.replay_largest, work);
  }
  return {};
}

// The factorization with the blocks factored over the pool, in one parallel
// region whose stages follow one another: the arrays that do not depend on
// the values; runs of consecutive blocks, each of which gathers its own
// columns, makes its rows' scale and is factored by one worker as the
// sequential path does, then puts its rows in the row order; and the entry
// maps with the arrays by input row, and the F entries made pivot positions
// and scaled (their rows lie in earlier runs, whose scale a run does not
// wait for). The runs are cut by size only, so the factors do not depend on
// the cut or the workers. The last stage writes in input order, which a run
// could only do at scattered places, sharing cache lines with other runs.
//
// A run's entries go into the final arrays at once, at the places the exact
// symbolic fill of the analysis (diagonal pivots) gives it. A run whose
// blocks do not fill its places exactly (pivots off the diagonal changed the
// fill) is factored again into buffers of its own, and the arrays are then
// assembled anew from both kinds of runs; so are all runs while the analysis
// has no fill yet. F has no fill: its places follow from the pattern alone.
//
// Nothing when the pooled gather met a column unlike the analysed one: the
// caller then factors again with the full checks.
template <Scalar T>
std::optional<Result<KluFactors<T>>> factor_pooled_once(const KluSymbolic& sym, const CscRef<T>& a,
                                                        const KluSettings& settings, bool same_layout,
                                                        const KluFill* fill) {
  const std::size_t n = sym.n, nnz = sym.nnz;
  const std::size_t largest = sym.max_block_size();
  const std::size_t nblocks = sym.n_blocks();
  const auto& bp = sym.block_ptr;
  const std::size_t rows = std::min(sym.row_perm.size(), n);
  const bool forced = settings.parallel == KluSettings::PARALLEL_ON;
  const bool predicted = fill != nullptr && fill->block_fill.size() == nblocks + 1;

  // Runs of consecutive blocks of about an eighth of a thread's share of the
  // entries and columns each, cut from the analysed pattern, and the places
  // of their entries by the symbolic fill.
  const std::size_t target = std::max<std::size_t>(512, (nnz + n) / (8 * parallel::threads()) + 1);
  const Vec<std::size_t> cut = sym.run_cuts(target);
  const std::size_t nruns = cut.size() - 1;

  Gathered<T> g;
  const bool pooled = same_layout && gather_pooled_setup(sym, a, g);
  // The entry plan of the pattern: the analysed one, or one of its own for a
  // matrix that needs the full checks (made from its gathered columns).
  const KluEntryPlan* plan = nullptr;
  KluEntryPlan own_plan;
  if (pooled) {
    plan = &sym.entry_plan();
    g.rows_of = plan->pos.data();
  } else {
    if (auto r = gather_checked(sym, a, settings.row_scaling, g, same_layout); !r) return fail(r.error());
    own_plan = make_entry_plan(std::span<const std::size_t>(bp), std::span<const std::size_t>(sym.row_perm), n, nnz,
                               g.ptr.data(), g.pos.data(), g.src.data());
    plan = &own_plan;
  }
  // The F entries' places follow from the pattern alone (F has no fill).
  Vec<std::size_t> pl(cut.size(), 0), pu(cut.size(), 0), pf(cut.size(), 0);
  for (std::size_t r = 0; r < cut.size(); ++r) {
    pf[r] = plan->f_start[cut[r]];
    if (!predicted) continue;
    pl[r] = fill->block_fill[cut[r]][0];
    pu[r] = fill->block_fill[cut[r]][1];
  }

  KluFactors<T> f;
  Buffer<std::uint32_t> row_map;
  // The arrays, sized or reserved by the calling thread, which frees them
  // with the factors: a block a worker allocated and another thread freed
  // stays with the worker's heap until that worker allocates again, so
  // repeated factorizations would otherwise keep growing the resident set.
  // Column ends, pivots, row positions and the entry arrays at the runs'
  // places are written in place by the runs, the entry maps by the last
  // stage: all are sized without a fill, since every element is written (a
  // run that does not fill its places is factored again, which writes its
  // columns again). The others are made by the workers that run out of runs.
  f.l_ptr.resize(n + 1);
  f.u_ptr.resize(n + 1);
  f.f_ptr.resize(n + 1);
  f.l_ptr[0] = f.u_ptr[0] = f.f_ptr[0] = 0;
  f.u_diag.resize(n);
  row_map.resize(n);
  // Positions past the ordered rows take no row.
  if (rows < n)
    f.perm_r.assign(n, 0);
  else
    f.perm_r.resize(n);
  f.l_rows.resize(pl[nruns]);
  f.l_vals.resize(pl[nruns]);
  f.u_rows.resize(pu[nruns]);
  f.u_vals.resize(pu[nruns]);
  f.f_rows.resize(pf[nruns]);
  f.f_vals.resize(pf[nruns]);
  f.entry_row.resize(nnz);
  f.scatter.resize(nnz);
  f.pinv_r.reserve(n);
  f.row_scale.reserve(n);
  f.block_ptr.reserve(bp.size());
  f.perm_c.reserve(sym.col_perm.size());
  f.col_ptr.reserve(a.col_ptr.size());
  const std::function<void()> late_fills[] = {[&] { f.pinv_r.assign(n, 0); },
                                              [&] { f.row_scale.assign(n, 1.0); },
                                              [&] { f.block_ptr.assign(bp.begin(), bp.end()); },
                                              [&] { f.perm_c.assign(sym.col_perm.begin(), sym.col_perm.end()); },
                                              [&] { f.col_ptr.assign(a.col_ptr.begin(), a.col_ptr.end()); }};
  // The pooled gather's column starts at the runs' ends.
  if (pooled)
    for (const std::size_t c : cut) g.ptr[bp[c]] = sym.col_ptr[bp[c]];

  // The replay plan entries and totals of each run; the buffers of a run
  // factored again.
  Vec<RunOut<T>> outs(nruns);
  Vec<Result<void>> status(nruns);
  Vec<std::uint8_t> again(nruns, 0);
  parallel::Trap trap;
  std::atomic<bool> bad{false}, failed{false}, spilled{false};

  // Run r into its places; false when its blocks do not fill them exactly.
  // Small and one-column blocks go there straight from the kernel; a larger
  // block through the worker's buffers. F entries go with their
  // block-triangular rows and unscaled values (the scale of their rows may
  // not be made yet): the last stage makes them pivot positions and scales.
  auto place_run = [&](std::size_t r, KluScratch<T>& sc, BlockOut<T>& out, Vec<std::uint32_t>& lv) -> Result<bool> {
    RunOut<T>& run = outs[r];
    Places at{pl[r], pu[r], pf[r], pl[r + 1], pu[r + 1], pf[r + 1]};
    const std::span<std::uint32_t> map_out(row_map);
    for (std::size_t b = cut[r]; b < cut[r + 1]; ++b) {
      if (settings.is_interrupted()) return fail(TovikError::interrupted());
      const std::size_t s = bp[b], e = bp[b + 1];
      if (e - s == 1) {
        bool over = false;
        auto pivot = one_column_pivot<false>(sym, g, s, map_out, f, [&](std::uint32_t p, std::size_t q, std::size_t) {
          if (at.f == at.f_end) {
            over = true;
            return;
          }
          f.f_rows[at.f] = p;
          f.f_vals[at.f] = g.vals[q];
          ++at.f;
        });
        if (!pivot) return fail(pivot.error());
        if (over) return false;
        f.u_diag[s] = *pivot;
        f.l_ptr[s + 1] = at.l;
        f.u_ptr[s + 1] = at.u;
        f.f_ptr[s + 1] = at.f;
        // A one-column block: replay work 32, never a parallel replay.
        run.replay_total += 32;
        run.replay_largest = std::max<std::uint64_t>(run.replay_largest, 32);
        continue;
      }
      if (e - s <= SMALL_BLOCK) {
        if (sc.small.empty()) broken("klu: scratch smaller than the block");
        auto cnt = factor_small(sym, g, settings.pivot_threshold, s, e, sc.small[0]);
        if (!cnt) return fail(cnt.error());
        if (!small_to_places(sym, g, settings, forced, b, *cnt, sc.small[0], map_out, f, at, lv, run.replay,
                             run.replay_total, run.replay_largest))
          return false;
        continue;
      }
      out.l_rows.clear();
      out.l_vals.clear();
      out.u_rows.clear();
      out.u_vals.clear();
      out.f_rows.clear();
      out.f_vals.clear();
      out.f_entries.clear();
      out.u_diag.clear();
      if (auto res = factor_block(sym, g, settings, s, e, sc, out); !res) return fail(res.error());
      if (out.row_pos.size() != e - s || out.u_diag.size() != e - s || out.l_ptr.size() != e - s + 1 ||
          out.u_ptr.size() != e - s + 1 || out.f_ptr.size() != e - s + 1)
        broken("klu: block output of the wrong column count");
      if (at.l + out.l_rows.size() > at.l_end || at.u + out.u_rows.size() > at.u_end ||
          at.f + out.f_rows.size() > at.f_end)
        return false;
      for (std::size_t i = 1; i <= e - s; ++i) {
        f.l_ptr[s + i] = at.l + out.l_ptr[i];
        f.u_ptr[s + i] = at.u + out.u_ptr[i];
        f.f_ptr[s + i] = at.f + out.f_ptr[i];
      }
      std::copy(out.u_diag.begin(), out.u_diag.end(), f.u_diag.begin() + static_cast<std::ptrdiff_t>(s));
      std::copy(out.row_pos.begin(), out.row_pos.end(), row_map.begin() + static_cast<std::ptrdiff_t>(s));
      const std::uint64_t work = replay_block(b, s, e, out.l_ptr.data(), out.u_ptr.data(), out.u_rows.data(), forced,
                                              settings, lv, run.replay);
      run.replay_total += work;
      run.replay_largest = std::max(run.replay_largest, work);
      auto put = [](const auto& src, auto& dst, std::size_t to) {
        std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(to));
      };
      put(out.l_rows, f.l_rows, at.l);
      put(out.l_vals, f.l_vals, at.l);
      put(out.u_rows, f.u_rows, at.u);
      put(out.u_vals, f.u_vals, at.u);
      put(out.f_rows, f.f_rows, at.f);
      put(out.f_vals, f.f_vals, at.f);
      at.l += out.l_rows.size();
      at.u += out.u_rows.size();
      at.f += out.f_rows.size();
    }
    return at.l == at.l_end && at.u == at.u_end && at.f == at.f_end;
  };
  // The run's rows: pivots stay inside their blocks, so the run owns these
  // places in the row order.
  auto run_rows = [&](std::size_t r) {
    for (std::size_t k = bp[cut[r]]; k < std::min(rows, bp[cut[r + 1]]); ++k) f.perm_r[row_map[k]] = sym.row_perm[k];
  };

  // The L and U arrays anew when some runs were factored again into their
  // own buffers: the placed runs move from their places, the others come
  // from their buffers. F keeps its places, which the pattern alone gives:
  // the runs factored again put theirs there.
  auto assemble = [&] {
    Vec<std::size_t> lo(nruns + 1, 0), uo(nruns + 1, 0);
    for (std::size_t r = 0; r < nruns; ++r) {
      const BlockOut<T>& c = outs[r].cols;
      lo[r + 1] = lo[r] + (again[r] ? c.l_rows.size() : pl[r + 1] - pl[r]);
      uo[r + 1] = uo[r] + (again[r] ? c.u_rows.size() : pu[r + 1] - pu[r]);
    }
    Buffer<std::uint32_t> l_rows(lo[nruns], 0), u_rows(uo[nruns], 0);
    Buffer<T> l_vals(lo[nruns], zero<T>()), u_vals(uo[nruns], zero<T>());
    parallel::for_each(nruns, 1, [&](std::size_t r) {
      const std::size_t c0 = bp[cut[r]], cols = bp[cut[r + 1]] - c0;
      if (!again[r]) {
        auto at = [](auto& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
        std::copy(at(f.l_rows, pl[r]), at(f.l_rows, pl[r + 1]), at(l_rows, lo[r]));
        std::copy(at(f.l_vals, pl[r]), at(f.l_vals, pl[r + 1]), at(l_vals, lo[r]));
        std::copy(at(f.u_rows, pu[r]), at(f.u_rows, pu[r + 1]), at(u_rows, uo[r]));
        std::copy(at(f.u_vals, pu[r]), at(f.u_vals, pu[r + 1]), at(u_vals, uo[r]));
        // The run owns its columns' ends: moved in place.
        for (std::size_t i = 1; i <= cols; ++i) {
          f.l_ptr[c0 + i] = f.l_ptr[c0 + i] - pl[r] + lo[r];
          f.u_ptr[c0 + i] = f.u_ptr[c0 + i] - pu[r] + uo[r];
        }
        return;
      }
      const RunOut<T>& run = outs[r];
      const BlockOut<T>& c = run.cols;
      std::copy(c.l_rows.begin(), c.l_rows.end(), l_rows.begin() + static_cast<std::ptrdiff_t>(lo[r]));
      std::copy(c.l_vals.begin(), c.l_vals.end(), l_vals.begin() + static_cast<std::ptrdiff_t>(lo[r]));
      std::copy(c.u_rows.begin(), c.u_rows.end(), u_rows.begin() + static_cast<std::ptrdiff_t>(uo[r]));
      std::copy(c.u_vals.begin(), c.u_vals.end(), u_vals.begin() + static_cast<std::ptrdiff_t>(uo[r]));
      if (run.l_end.size() != cols || run.u_end.size() != cols || run.f_end.size() != cols ||
          c.u_diag.size() != cols || c.f_rows.size() != pf[r + 1] - pf[r])
        broken("klu: run output of the wrong column count");
      std::copy(c.f_rows.begin(), c.f_rows.end(), f.f_rows.begin() + static_cast<std::ptrdiff_t>(pf[r]));
      std::copy(c.f_vals.begin(), c.f_vals.end(), f.f_vals.begin() + static_cast<std::ptrdiff_t>(pf[r]));
      for (std::size_t i = 0; i < cols; ++i) {
        f.l_ptr[c0 + i + 1] = lo[r] + run.l_end[i];
        f.u_ptr[c0 + i + 1] = uo[r] + run.u_end[i];
        f.f_ptr[c0 + i + 1] = pf[r] + run.f_end[i];
      }
      std::copy(c.u_diag.begin(), c.u_diag.end(), f.u_diag.begin() + static_cast<std::ptrdiff_t>(c0));
    });
    f.l_rows = std::move(l_rows);
    f.l_vals = std::move(l_vals);
    f.u_rows = std::move(u_rows);
    f.u_vals = std::move(u_vals);
  };

  // The entry maps, the row arrays by input row and the F entries, once
  // every run is in place: item i < entry_ranges writes the maps of a range
  // of input entries, the next ones the arrays of a range of input rows, the
  // last ones a range of F entries (rows as pivot positions, values scaled),
  // so that each item's writes stay in lines of its own.
  const std::size_t nf = pf[nruns];
  const std::size_t entry_ranges = (nnz + kMapEntries - 1) / kMapEntries, row_ranges = (n + kMapRows - 1) / kMapRows;
  const std::size_t map_ranges = entry_ranges + row_ranges + (nf + kMapF - 1) / kMapF;
  auto map_range = [&](std::size_t i) {
    const std::uint32_t* rm = row_map.data();
    const std::uint32_t* row = plan->row.data();
    if (i < entry_ranges) {
      const std::uint32_t* slot = plan->slot.data();
      std::uint32_t* er = f.entry_row.data();
      std::uint32_t* sc = f.scatter.data();
      for (std::size_t e = i * kMapEntries, e1 = std::min(nnz, e + kMapEntries); e < e1; ++e) {
        const std::uint32_t r = rm[row[e]];
        er[e] = r;
        sc[e] = slot[e] == NONE32 ? r : slot[e] | F_SLOT_BIT;
      }
      return;
    }
    i -= entry_ranges;
    if (i < row_ranges) {
      const std::uint32_t* btf_row = plan->btf_row.data();
      const double* scale = g.scale.data();
      std::size_t* pinv = f.pinv_r.data();
      double* rs = f.row_scale.data();
      for (std::size_t k = i * kMapRows, k1 = std::min(n, k + kMapRows); k < k1; ++k) {
        const std::uint32_t p = btf_row[k];
        if (p == NONE32) continue;
        pinv[k] = rm[p];
        rs[k] = scale[p];
      }
      return;
    }
    i -= row_ranges;
    const double* scale = g.scale.data();
    std::uint32_t* fr = f.f_rows.data();
    T* fv = f.f_vals.data();
    for (std::size_t j = i * kMapF, j1 = std::min(nf, j + kMapF); j < j1; ++j) {
      const std::uint32_t p = fr[j];
      fr[j] = rm[p];
      fv[j] = scale_by(fv[j], scale[p]);
    }
  };

  // One parallel region: the runs (each gathers its own columns first with
  // `gather`, else `g` is gathered and scaled already) and the late fills,
  // then the entry maps unless a run was factored again into its own buffers
  // (the arrays are then assembled after the region).
  auto region = [&](bool gather) {
    parallel::Stage runs(nruns, parallel::threads()), late(std::size(late_fills)), maps(map_ranges);
    parallel::for_each(parallel::threads(), 1, [&](std::size_t) {
      std::optional<KluScratch<T>> scratch;
      BlockOut<T> out;  // a run's larger blocks, F values unscaled
      out.f_scaled = false;
      Vec<std::uint32_t> lv;
      runs.run(trap, [&](std::size_t r) {
        if (gather && !gather_pooled_run(sym, a, settings.row_scaling, *plan, g, cut[r], cut[r + 1]))
          bad.store(true, std::memory_order_relaxed);
        if (bad.load(std::memory_order_relaxed)) return;
        if (!scratch) scratch.emplace(largest);
        auto placed = predicted ? place_run(r, *scratch, out, lv) : Result<bool>(false);
        if (!placed) {
          status[r] = fail(placed.error());
        } else if (!*placed) {
          // Into its own buffers (from the start again when it did not fit
          // its places), F values unscaled as at its places.
          again[r] = 1;
          spilled.store(true, std::memory_order_relaxed);
          outs[r] = RunOut<T>{};
          outs[r].cols.f_scaled = false;
          status[r] = factor_run(sym, g, settings, forced, cut[r], cut[r + 1], *scratch,
                                 std::span<std::uint32_t>(row_map), f, outs[r]);
        }
        if (!status[r]) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        run_rows(r);
      });
      late.run(trap, [&](std::size_t i) { late_fills[i](); });
      runs.wait();
      late.wait();
      if (bad.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed) || trap.hit() ||
          spilled.load(std::memory_order_relaxed))
        return;
      maps.run(trap, map_range);
    });
  };

  region(pooled);
  trap.rethrow();
  if (bad.load()) return std::nullopt;
  for (auto& s : status)
    if (!s) return fail(s.error());
  if (spilled.load()) {
    assemble();
    parallel::for_each(map_ranges, 1, map_range);
  }

  // The replay plan in block order, grown as one append at a time would.
  std::size_t replays = 0;
  std::uint64_t total = 0, most = 0;
  for (const RunOut<T>& run : outs) {
    replays += run.replay.size();
    total += run.replay_total;
    most = std::max(most, run.replay_largest);
  }
  f.replay.reserve(memory::pushed(replays));
  for (RunOut<T>& run : outs)
    for (auto& e : run.replay) f.replay.push_back(std::move(e));
  f.par_refactor = replay_blocks_parallel(total, most, forced, settings);
  f.dataflow_refactor = forced;
  f.interrupt = settings.interrupt;
  f.n = n;
  f.nnz = nnz;
  f.row_scaling = settings.row_scaling;
  return f;
}

}  // namespace

template <Scalar T>
Result<KluFactors<T>> factor_pooled(const KluSymbolic& sym, const CscRef<T>& a, const KluSettings& settings,
                                    bool same_layout) {
  // The places of the runs' entries come from the symbolic fill. A single
  // factorization of an analysis does not make it (it costs about as much as
  // a factorization): its runs go to buffers of their own and are assembled
  // after them. The second one makes the fill, which the analysis keeps.
  const KluFill* fill = sym.cached_fill();
  if (sym.note_parallel_factor() >= 1 && fill == nullptr) fill = &sym.symbolic_fill();
  auto res = factor_pooled_once(sym, a, settings, same_layout, fill);
  // A column unlike the analysed one, which the sequential gather meets
  // again: the full checks.
  if (!res) res = factor_pooled_once(sym, a, settings, false, fill);
  if (!res) broken("klu: the fully checked gather met an unchecked column");
  if (*res) parallel::linger(LINGER);
  return std::move(*res);
}

#define TOVIK_KLU_POOLED(T)                                                                                            \
  template Result<KluFactors<T>> factor_pooled<T>(const KluSymbolic&, const CscRef<T>&, const KluSettings&, bool);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_POOLED)
#undef TOVIK_KLU_POOLED

}  // namespace tovik::numeric::klu
