// The factorization with the blocks factored over the pool (see
// PooledFactor).

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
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
                     KluFactors<T>& f, Places& at,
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
  const std::uint32_t* gpos = g.rows();
  std::size_t fa = at.f;
  for (std::uint32_t k = 0; k < nb; ++k) {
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
  const std::uint64_t work = replay_from_levels(b, start, std::span<const std::uint32_t>(A.level, nb), cnt.levels,
                                                cnt.replay_work, forced, settings, replay);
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
  // The growth keys of the run's values put in place (those factored into
  // `cols` are cols.keys).
  GrowthKeys<T> keys;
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
  const StopLook stop = stop_look(settings);
  for (std::size_t b = b0; b < b1; ++b) {
    if (stop_before_block(stop, b)) return fail(TovikError::interrupted());
    const std::size_t s = bp[b], e = bp[b + 1];
    if (e - s == 1) {
      auto pivot = one_column_pivot<false>(sym, g, s, row_map, f, [&](std::uint32_t p, std::size_t q, std::size_t) {
        push_grown(out.f_rows, p);
        push_grown(out.f_vals, out.f_scaled ? scale_by(g.vals[q], g.scale[p]) : g.vals[q]);
      });
      if (!pivot) return fail(pivot.error());
      push_grown(out.u_diag, *pivot);
      out.keys.add_pivot(*pivot);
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
    const std::uint64_t work = replay_from_levels(b, s, std::span<const std::uint32_t>(sc.level.data(), e - s),
                                                  out.level_count, out.replay_work, forced, settings, run.replay);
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
class PooledFactor {
 public:
  PooledFactor(const KluSymbolic& sym, const CscRef<T>& a, const KluSettings& settings, const KluFill* fill)
      : sym_(sym),
        a_(a),
        settings_(settings),
        fill_(fill),
        n_(sym.n),
        nnz_(sym.nnz),
        largest_(sym.max_block_size()),
        nblocks_(sym.n_blocks()),
        bp_(sym.block_ptr),
        rows_(std::min(sym.row_perm.size(), sym.n)),
        forced_(settings.parallel == KluSettings::PARALLEL_ON),
        predicted_(fill != nullptr && fill->block_fill.size() == sym.n_blocks() + 1),
        cut_(sym.run_cuts(run_target(sym))),
        nruns_(cut_.size() - 1) {}

  // The factors, or nothing when the pooled gather met a column unlike the
  // analysed one (`same_layout`: whether it may be tried; see
  // gather_checked). Called once.
  std::optional<Result<KluFactors<T>>> factor(bool same_layout) {
    if (auto r = gather_input(same_layout); !r) return fail(r.error());
    size_arrays();
    region(pooled_);
    trap_.rethrow();
    if (bad_.load()) return std::nullopt;
    for (auto& s : status_)
      if (!s) return fail(s.error());
    if (spilled_.load()) {
      assemble();
      parallel::for_each(map_ranges_, 1, [&](std::size_t i) { map_range(i); });
    }
    finish();
    return std::move(f_);
  }

 private:
  // Runs of consecutive blocks of about an eighth of a thread's share of the
  // entries and columns each, cut from the analysed pattern; the places of
  // their entries come from the symbolic fill.
  static std::size_t run_target(const KluSymbolic& sym) {
    return std::max<std::size_t>(512, (sym.nnz + sym.n) / (8 * parallel::threads()) + 1);
  }

  // The columns: gathered run by run in the region when the input has the
  // analysed layout, else here with the full checks; and the entry plan of
  // the pattern.
  Result<void> gather_input(bool same_layout) {
    // Without row scaling: the largest entry, and the factor of every row
    // (the runs make only factors of 1; another is set here, after the
    // gather of every column).
    matrix_largest_ = settings_.row_scaling ? 0.0 : largest_part<T>(a_.values);
    uniform_ = settings_.row_scaling ? 1.0 : uniform_row_scale<T>(matrix_largest_);
    pooled_ = uniform_ == 1.0 && same_layout && gather_pooled_setup(sym_, a_, g_);
    // The entry plan of the pattern: the analysed one, or one of its own for a
    // matrix that needs the full checks (made from its gathered columns).
    if (pooled_) {
      plan_ = &sym_.entry_plan();
      g_.rows_of = plan_->pos.data();
    } else {
      if (auto r = gather_checked(sym_, a_, settings_.row_scaling, g_, same_layout); !r) return fail(r.error());
      if (uniform_ != 1.0) std::fill(g_.scale.begin(), g_.scale.end(), uniform_);
      own_plan_ = make_entry_plan(std::span<const std::size_t>(bp_), std::span<const std::size_t>(sym_.row_perm), n_,
                                  nnz_, g_.ptr.data(), g_.pos.data(), g_.src.data());
      plan_ = &own_plan_;
    }
    return {};
  }

  // The arrays' sizes, the stages' item counts and the per-run records.
  void size_arrays() {
    // The F entries' places follow from the pattern alone (F has no fill).
    pl_.assign(cut_.size(), 0);
    pu_.assign(cut_.size(), 0);
    pf_.assign(cut_.size(), 0);
    for (std::size_t r = 0; r < cut_.size(); ++r) {
      pf_[r] = plan_->f_start[cut_[r]];
      if (!predicted_) continue;
      pl_[r] = fill_->block_fill[cut_[r]][0];
      pu_[r] = fill_->block_fill[cut_[r]][1];
    }
    // The arrays, sized or reserved by the calling thread, which frees them
    // with the factors: a block a worker allocated and another thread freed
    // stays with the worker's heap until that worker allocates again, so
    // repeated factorizations would otherwise keep growing the resident set.
    // Column ends, pivots, row positions and the entry arrays at the runs'
    // places are written in place by the runs, the entry maps by the last
    // stage: all are sized without a fill, since every element is written (a
    // run that does not fill its places is factored again, which writes its
    // columns again). The others are made by the workers that run out of runs.
    f_.l_ptr.resize(n_ + 1);
    f_.u_ptr.resize(n_ + 1);
    f_.f_ptr.resize(n_ + 1);
    f_.l_ptr[0] = f_.u_ptr[0] = f_.f_ptr[0] = 0;
    f_.u_diag.resize(n_);
    row_map_.resize(n_);
    // Positions past the ordered rows take no row.
    if (rows_ < n_)
      f_.perm_r.assign(n_, 0);
    else
      f_.perm_r.resize(n_);
    f_.l_rows.resize(pl_[nruns_]);
    f_.l_vals.resize(pl_[nruns_]);
    f_.u_rows.resize(pu_[nruns_]);
    f_.u_vals.resize(pu_[nruns_]);
    f_.f_rows.resize(pf_[nruns_]);
    f_.f_vals.resize(pf_[nruns_]);
    f_.entry_row.resize(nnz_);
    f_.scatter.resize(nnz_);
    f_.pinv_r.reserve(n_);
    f_.row_scale.reserve(n_);
    f_.block_ptr.reserve(bp_.size());
    f_.perm_c.reserve(sym_.col_perm.size());
    f_.col_ptr.reserve(a_.col_ptr.size());
    // The pooled gather's column starts at the runs' ends.
    if (pooled_)
      for (const std::size_t c : cut_) g_.ptr[bp_[c]] = sym_.col_ptr[bp_[c]];
    outs_.resize(nruns_);
    status_.resize(nruns_);
    again_.assign(nruns_, 0);
    nf_ = pf_[nruns_];
    entry_ranges_ = (nnz_ + kMapEntries - 1) / kMapEntries;
    row_ranges_ = (n_ + kMapRows - 1) / kMapRows;
    map_ranges_ = entry_ranges_ + row_ranges_ + (nf_ + kMapF - 1) / kMapF;
  }

  // The arrays that do not depend on the values, made by the workers that
  // run out of runs.
  static constexpr std::size_t kLateFills = 5;
  void late_fill(std::size_t i) {
    switch (i) {
      case 0: f_.pinv_r.assign(n_, 0); break;
      case 1: f_.row_scale.assign(n_, 1.0); break;
      case 2: f_.block_ptr.assign(bp_.begin(), bp_.end()); break;
      case 3: f_.perm_c.assign(sym_.col_perm.begin(), sym_.col_perm.end()); break;
      default: f_.col_ptr.assign(a_.col_ptr.begin(), a_.col_ptr.end()); break;
    }
  }

  // Run r into its places; false when its blocks do not fill them exactly.
  // Small and one-column blocks go there straight from the kernel; a larger
  // block through the worker's buffers. F entries go with their
  // block-triangular rows and unscaled values (the scale of their rows may
  // not be made yet): the last stage makes them pivot positions and scales.
  Result<bool> place_run(std::size_t r, KluScratch<T>& sc, BlockOut<T>& out) {
    RunOut<T>& run = outs_[r];
    Places at{pl_[r], pu_[r], pf_[r], pl_[r + 1], pu_[r + 1], pf_[r + 1]};
    const std::span<std::uint32_t> map_out(row_map_);
    const StopLook stop = stop_look(settings_);
    for (std::size_t b = cut_[r]; b < cut_[r + 1]; ++b) {
      if (stop_before_block(stop, b)) return fail(TovikError::interrupted());
      const std::size_t s = bp_[b], e = bp_[b + 1];
      if (e - s == 1) {
        bool over = false;
        auto pivot =
            one_column_pivot<false>(sym_, g_, s, map_out, f_, [&](std::uint32_t p, std::size_t q, std::size_t) {
              if (at.f == at.f_end) {
                over = true;
                return;
              }
              f_.f_rows[at.f] = p;
              f_.f_vals[at.f] = g_.vals[q];
              ++at.f;
            });
        if (!pivot) return fail(pivot.error());
        if (over) return false;
        f_.u_diag[s] = *pivot;
        run.keys.add_pivot(*pivot);
        f_.l_ptr[s + 1] = at.l;
        f_.u_ptr[s + 1] = at.u;
        f_.f_ptr[s + 1] = at.f;
        // A one-column block: replay work 32, never a parallel replay.
        run.replay_total += 32;
        run.replay_largest = std::max<std::uint64_t>(run.replay_largest, 32);
        continue;
      }
      if (e - s <= SMALL_BLOCK) {
        if (sc.small.empty()) broken("klu: scratch smaller than the block");
        auto cnt = factor_small(sym_, g_, settings_.pivot_threshold, s, e, sc.small[0], run.keys);
        if (!cnt) return fail(cnt.error());
        if (!small_to_places(sym_, g_, settings_, forced_, b, *cnt, sc.small[0], map_out, f_, at, run.replay,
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
      if (auto res = factor_block(sym_, g_, settings_, s, e, sc, out); !res) return fail(res.error());
      // The worker's buffers serve its runs in turn: their keys go to this one.
      run.keys.merge(out.keys);
      out.keys = {};
      if (out.row_pos.size() != e - s || out.u_diag.size() != e - s || out.l_ptr.size() != e - s + 1 ||
          out.u_ptr.size() != e - s + 1 || out.f_ptr.size() != e - s + 1)
        broken("klu: block output of the wrong column count");
      if (at.l + out.l_rows.size() > at.l_end || at.u + out.u_rows.size() > at.u_end ||
          at.f + out.f_rows.size() > at.f_end)
        return false;
      for (std::size_t i = 1; i <= e - s; ++i) {
        f_.l_ptr[s + i] = at.l + out.l_ptr[i];
        f_.u_ptr[s + i] = at.u + out.u_ptr[i];
        f_.f_ptr[s + i] = at.f + out.f_ptr[i];
      }
      std::copy(out.u_diag.begin(), out.u_diag.end(), f_.u_diag.begin() + static_cast<std::ptrdiff_t>(s));
      std::copy(out.row_pos.begin(), out.row_pos.end(), row_map_.begin() + static_cast<std::ptrdiff_t>(s));
      const std::uint64_t work = replay_from_levels(b, s, std::span<const std::uint32_t>(sc.level.data(), e - s),
                                                    out.level_count, out.replay_work, forced_, settings_, run.replay);
      run.replay_total += work;
      run.replay_largest = std::max(run.replay_largest, work);
      auto put = [](const auto& src, auto& dst, std::size_t to) {
        std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(to));
      };
      put(out.l_rows, f_.l_rows, at.l);
      put(out.l_vals, f_.l_vals, at.l);
      put(out.u_rows, f_.u_rows, at.u);
      put(out.u_vals, f_.u_vals, at.u);
      put(out.f_rows, f_.f_rows, at.f);
      put(out.f_vals, f_.f_vals, at.f);
      at.l += out.l_rows.size();
      at.u += out.u_rows.size();
      at.f += out.f_rows.size();
    }
    return at.l == at.l_end && at.u == at.u_end && at.f == at.f_end;
  }

  // The run's rows: pivots stay inside their blocks, so the run owns these
  // places in the row order.
  void run_rows(std::size_t r) {
    for (std::size_t k = bp_[cut_[r]]; k < std::min(rows_, bp_[cut_[r + 1]]); ++k)
      f_.perm_r[row_map_[k]] = sym_.row_perm[k];
  }

  // The L and U arrays anew when some runs were factored again into their
  // own buffers: the placed runs move from their places, the others come
  // from their buffers. F keeps its places, which the pattern alone gives:
  // the runs factored again put theirs there.
  void assemble() {
    Vec<std::size_t> lo(nruns_ + 1, 0), uo(nruns_ + 1, 0);
    for (std::size_t r = 0; r < nruns_; ++r) {
      const BlockOut<T>& c = outs_[r].cols;
      lo[r + 1] = lo[r] + (again_[r] ? c.l_rows.size() : pl_[r + 1] - pl_[r]);
      uo[r + 1] = uo[r] + (again_[r] ? c.u_rows.size() : pu_[r + 1] - pu_[r]);
    }
    LuEntries<T> lu;
    auto& [l_rows, l_vals, u_rows, u_vals] = lu;
    l_rows.assign(lo[nruns_], 0);
    l_vals.assign(lo[nruns_], zero<T>());
    u_rows.assign(uo[nruns_], 0);
    u_vals.assign(uo[nruns_], zero<T>());
    parallel::for_each(nruns_, 1, [&](std::size_t r) {
      const std::size_t c0 = bp_[cut_[r]], cols = bp_[cut_[r + 1]] - c0;
      if (!again_[r]) {
        auto at = [](auto& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
        std::copy(at(f_.l_rows, pl_[r]), at(f_.l_rows, pl_[r + 1]), at(l_rows, lo[r]));
        std::copy(at(f_.l_vals, pl_[r]), at(f_.l_vals, pl_[r + 1]), at(l_vals, lo[r]));
        std::copy(at(f_.u_rows, pu_[r]), at(f_.u_rows, pu_[r + 1]), at(u_rows, uo[r]));
        std::copy(at(f_.u_vals, pu_[r]), at(f_.u_vals, pu_[r + 1]), at(u_vals, uo[r]));
        // The run owns its columns' ends: moved in place.
        for (std::size_t i = 1; i <= cols; ++i) {
          f_.l_ptr[c0 + i] = f_.l_ptr[c0 + i] - pl_[r] + lo[r];
          f_.u_ptr[c0 + i] = f_.u_ptr[c0 + i] - pu_[r] + uo[r];
        }
        return;
      }
      const RunOut<T>& run = outs_[r];
      const BlockOut<T>& c = run.cols;
      std::copy(c.l_rows.begin(), c.l_rows.end(), l_rows.begin() + static_cast<std::ptrdiff_t>(lo[r]));
      std::copy(c.l_vals.begin(), c.l_vals.end(), l_vals.begin() + static_cast<std::ptrdiff_t>(lo[r]));
      std::copy(c.u_rows.begin(), c.u_rows.end(), u_rows.begin() + static_cast<std::ptrdiff_t>(uo[r]));
      std::copy(c.u_vals.begin(), c.u_vals.end(), u_vals.begin() + static_cast<std::ptrdiff_t>(uo[r]));
      if (run.l_end.size() != cols || run.u_end.size() != cols || run.f_end.size() != cols ||
          c.u_diag.size() != cols || c.f_rows.size() != pf_[r + 1] - pf_[r])
        broken("klu: run output of the wrong column count");
      std::copy(c.f_rows.begin(), c.f_rows.end(), f_.f_rows.begin() + static_cast<std::ptrdiff_t>(pf_[r]));
      std::copy(c.f_vals.begin(), c.f_vals.end(), f_.f_vals.begin() + static_cast<std::ptrdiff_t>(pf_[r]));
      for (std::size_t i = 0; i < cols; ++i) {
        f_.l_ptr[c0 + i + 1] = lo[r] + run.l_end[i];
        f_.u_ptr[c0 + i + 1] = uo[r] + run.u_end[i];
        f_.f_ptr[c0 + i + 1] = pf_[r] + run.f_end[i];
      }
      std::copy(c.u_diag.begin(), c.u_diag.end(), f_.u_diag.begin() + static_cast<std::ptrdiff_t>(c0));
    });
    f_.entries() = std::move(lu);
  }

  // The entry maps, the row arrays by input row and the F entries, once
  // every run is in place: item i < entry_ranges writes the maps of a range
  // of input entries, the next ones the arrays of a range of input rows, the
  // last ones a range of F entries (rows as pivot positions, values scaled),
  // so that each item's writes stay in lines of its own.
  void map_range(std::size_t i) {
    const std::uint32_t* rm = row_map_.data();
    const std::uint32_t* row = plan_->row.data();
    if (i < entry_ranges_) {
      const std::uint32_t* slot = plan_->slot.data();
      std::uint32_t* er = f_.entry_row.data();
      std::uint32_t* sc = f_.scatter.data();
      for (std::size_t e = i * kMapEntries, e1 = std::min(nnz_, e + kMapEntries); e < e1; ++e) {
        const std::uint32_t r = rm[row[e]];
        er[e] = r;
        sc[e] = slot[e] == NONE32 ? r : slot[e] | F_SLOT_BIT;
      }
      return;
    }
    i -= entry_ranges_;
    if (i < row_ranges_) {
      const std::uint32_t* btf_row = plan_->btf_row.data();
      const double* scale = g_.scale.data();
      std::size_t* pinv = f_.pinv_r.data();
      double* rs = f_.row_scale.data();
      for (std::size_t k = i * kMapRows, k1 = std::min(n_, k + kMapRows); k < k1; ++k) {
        const std::uint32_t p = btf_row[k];
        if (p == NONE32) continue;
        pinv[k] = rm[p];
        rs[k] = scale[p];
      }
      return;
    }
    i -= row_ranges_;
    const double* scale = g_.scale.data();
    std::uint32_t* fr = f_.f_rows.data();
    T* fv = f_.f_vals.data();
    for (std::size_t j = i * kMapF, j1 = std::min(nf_, j + kMapF); j < j1; ++j) {
      const std::uint32_t p = fr[j];
      fr[j] = rm[p];
      fv[j] = scale_by(fv[j], scale[p]);
    }
  }

  // Run r, an item of the runs' stage: gathered first with `gather`, then
  // factored into its places, or into buffers of its own when it does not
  // fill them; then its rows in the row order.
  void factor_run_item(std::size_t r, bool gather, std::optional<KluScratch<T>>& scratch, BlockOut<T>& out) {
    if (gather && !gather_pooled_run(sym_, a_, settings_.row_scaling, *plan_, g_, cut_[r], cut_[r + 1]))
      bad_.store(true, std::memory_order_relaxed);
    if (bad_.load(std::memory_order_relaxed)) return;
    if (!scratch) scratch.emplace(largest_);
    auto placed = predicted_ ? place_run(r, *scratch, out) : Result<bool>(false);
    if (!placed) {
      status_[r] = fail(placed.error());
    } else if (!*placed) {
      // Into its own buffers (from the start again when it did not fit
      // its places), F values unscaled as at its places.
      again_[r] = 1;
      spilled_.store(true, std::memory_order_relaxed);
      outs_[r] = RunOut<T>{};
      outs_[r].cols.f_scaled = false;
      status_[r] = factor_run(sym_, g_, settings_, forced_, cut_[r], cut_[r + 1], *scratch,
                              std::span<std::uint32_t>(row_map_), f_, outs_[r]);
    }
    if (!status_[r]) {
      failed_.store(true, std::memory_order_relaxed);
      return;
    }
    run_rows(r);
  }

  // One parallel region: the runs (each gathers its own columns first with
  // `gather`, else `g` is gathered and scaled already) and the late fills,
  // then the entry maps unless a run was factored again into its own buffers
  // (the arrays are then assembled after the region).
  void region(bool gather) {
    parallel::Stage runs(nruns_, parallel::threads()), late(kLateFills), maps(map_ranges_);
    const StopLook stop = stop_look(settings_);
    parallel::for_each(parallel::threads(), 1, [&](std::size_t) {
      std::optional<KluScratch<T>> scratch;
      BlockOut<T> out;  // a run's larger blocks, F values unscaled
      out.f_scaled = false;
      runs.run(trap_, [&](std::size_t r) { factor_run_item(r, gather, scratch, out); });
      late.run(trap_, [&](std::size_t i) { late_fill(i); });
      // The caller's own check runs on the thread the call started on,
      // which may wait here while others factor the largest blocks: it
      // looks meanwhile, and the blocks see what it found.
      runs.wait([&] { (void)stop.now(); });
      late.wait();
      if (bad_.load(std::memory_order_relaxed) || failed_.load(std::memory_order_relaxed) || trap_.hit() ||
          spilled_.load(std::memory_order_relaxed))
        return;
      maps.run(trap_, [&](std::size_t i) { map_range(i); });
    });
  }

  // The replay plan and the fields that do not depend on the runs.
  void finish() {
    // The replay plan in block order, grown as one append at a time would.
    std::size_t replays = 0;
    std::uint64_t total = 0, most = 0;
    // The growth keys, merged from the runs (see GrowthKeys).
    GrowthKeys<T> keys;
    for (const RunOut<T>& run : outs_) {
      replays += run.replay.size();
      total += run.replay_total;
      most = std::max(most, run.replay_largest);
      keys.merge(run.keys);
      keys.merge(run.cols.keys);
    }
    f_.transpose_in = settings_.row_scaling ? shared_row_scale<T>(g_.scale) : uniform_;
    f_.growth = keys.growth(factored_largest<T>(settings_.row_scaling, f_.transpose_in, matrix_largest_, a_.values));
    f_.replay.reserve(memory::pushed(replays));
    for (RunOut<T>& run : outs_)
      for (auto& e : run.replay) f_.replay.push_back(std::move(e));
    f_.par_refactor = replay_blocks_parallel(total, most, forced_, settings_);
    f_.dataflow_refactor = forced_;
    f_.interrupt = settings_.interrupt;
    f_.n = n_;
    f_.nnz = nnz_;
    f_.row_scaling = settings_.row_scaling;
  }

  const KluSymbolic& sym_;
  const CscRef<T>& a_;
  const KluSettings& settings_;
  const KluFill* fill_;
  const std::size_t n_, nnz_;
  const std::size_t largest_;
  const std::size_t nblocks_;
  const Vec<std::size_t>& bp_;
  const std::size_t rows_;
  const bool forced_;
  const bool predicted_;
  const Vec<std::size_t> cut_;
  const std::size_t nruns_;

  Gathered<T> g_;
  bool pooled_ = false;
  double matrix_largest_ = 0.0;  // without row scaling: the largest entry
  double uniform_ = 1.0;         // without row scaling: every row's factor
  const KluEntryPlan* plan_ = nullptr;
  KluEntryPlan own_plan_;
  Vec<std::size_t> pl_, pu_, pf_;
  KluFactors<T> f_;
  Buffer<std::uint32_t> row_map_;
  // The replay plan entries and totals of each run; the buffers of a run
  // factored again.
  Vec<RunOut<T>> outs_;
  Vec<Result<void>> status_;
  Vec<std::uint8_t> again_;
  parallel::Trap trap_;
  std::atomic<bool> bad_{false}, failed_{false}, spilled_{false};
  std::size_t nf_ = 0, entry_ranges_ = 0, row_ranges_ = 0, map_ranges_ = 0;
};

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
  auto res = PooledFactor<T>(sym, a, settings, fill).factor(same_layout);
  // A column unlike the analysed one, which the sequential gather meets
  // again: the full checks.
  if (!res) res = PooledFactor<T>(sym, a, settings, fill).factor(false);
  if (!res) broken("klu: the fully checked gather met an unchecked column");
  if (*res) parallel::linger(LINGER);
  return std::move(*res);
}

#define TOVIK_KLU_POOLED(T)                                                                                            \
  template Result<KluFactors<T>> factor_pooled<T>(const KluSymbolic&, const CscRef<T>&, const KluSettings&, bool);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_POOLED)
#undef TOVIK_KLU_POOLED

}  // namespace tovik::numeric::klu
