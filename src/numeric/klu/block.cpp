// The block kernels: the left-looking LU of one diagonal block with
// diagonal preference and symmetric pruning, in a general form and in one
// for blocks of 2 to SMALL_BLOCK columns, with their scratch and output.

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "isa.hpp"
#include "numeric/klu/factor_parts.hpp"
#include "numeric/klu/wide_update.hpp"

namespace tovik::numeric::klu {

// ---------------------------------------------------------------- scratch and output

template <Scalar T>
KluScratch<T>::KluScratch(std::size_t size)
    : row_state(size), l_start(size + 1), pivot_row(size), pruned(size), work(size, zero<T>()), stack(size),
      reach(size), candidates(size), level(size), diag_row(size), diag_pos(size) {
  if (size >= 2) {
    small.resize(1);
    for (T& x : small[0].work) x = zero<T>();
  }
}

template <Scalar T>
void BlockOut<T>::begin_block(std::size_t block_size, std::size_t entry_hint) {
  row_pos.clear();
  l_ptr.clear();
  u_ptr.clear();
  f_ptr.clear();
  memory::reserve_grown(row_pos, block_size);
  row_pos.assign(block_size, NONE32);
  push_grown(l_ptr, this->l_rows.size());
  push_grown(u_ptr, this->u_rows.size());
  push_grown(f_ptr, f_rows.size());
  memory::reserve_grown(this->l_rows, this->l_rows.size() + 4 * entry_hint);
  memory::reserve_grown(this->l_vals, this->l_vals.size() + 4 * entry_hint);
  memory::reserve_grown(this->u_rows, this->u_rows.size() + 2 * entry_hint);
  memory::reserve_grown(this->u_vals, this->u_vals.size() + 2 * entry_hint);
  memory::reserve_grown(u_diag, u_diag.size() + block_size);
}

// ---------------------------------------------------------------- block kernel

namespace {

// The ends of a column's reach and candidate lists.
struct SearchEnds {
  std::uint32_t* reach;
  std::uint32_t* cand;
};

// The rows pivotal row e (just marked) reaches through the L columns so far,
// by depth-first search: pivotal rows appended to the reach in finishing
// order, the others to the candidates. Apart from the kernel, and on moving
// ends rather than counts, so that its loop keeps every variable in a
// register.
[[gnu::noinline]] SearchEnds search_from(std::uint32_t e, std::uint32_t mark, RowState* state,
                                         const std::uint32_t* lrows, SearchFrame* stack, SearchEnds ends) {
  std::uint32_t* reach = ends.reach;
  std::uint32_t* cand = ends.cand;
  std::uint32_t top = 0, row = e, pos = state[e].start, stop = state[e].scan_end;
  while (true) {
    while (pos < stop) {
      const std::uint32_t i = lrows[pos++];
      if (state[i].mark == mark) continue;
      state[i].mark = mark;
      if (state[i].col == NONE32) {
        *cand++ = i;
        continue;
      }
      stack[top++] = {row, pos, stop};
      row = i;
      pos = state[i].start;
      stop = state[i].scan_end;
    }
    *reach++ = row;
    if (top == 0) break;
    --top;
    row = stack[top].row;
    pos = stack[top].pos;
    stop = stack[top].stop;
  }
  return {reach, cand};
}

}  // namespace

template <Scalar T>
[[gnu::flatten]] Result<void> factor_block_general(const KluSymbolic& symbolic, const Gathered<T>& g,
                                                   const KluSettings& settings, std::size_t start, std::size_t end,
                                                   KluScratch<T>& sc, BlockOut<T>& out) {
  const std::size_t nb = end - start;
  const auto s32 = static_cast<std::uint32_t>(start);
  if (end > symbolic.n || start > end || g.ptr.size() <= end || g.src.size() < end)
    broken("klu: block bounds outside the analysis");
  const std::uint32_t* gpos = g.rows();
  const T* gvals = g.vals.data();
  const double* scale = g.scale.data();

  if (nb == 1) {
    const std::size_t c = symbolic.col_perm[start];
    const std::size_t q0 = g.ptr[start], q1 = g.ptr[start + 1], e0 = g.src[start];
    out.begin_block(1, 0);
    out.row_pos[0] = s32;
    push_grown(out.l_ptr, out.l_rows.size());
    push_grown(out.u_ptr, out.u_rows.size());
    bool have = false;
    T pivot = zero<T>();
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      const auto entry = static_cast<std::uint32_t>(e0 + (q - q0));
      if (p == s32) {
        pivot = scale_by(gvals[q], scale[p]);
        have = true;
      } else if (p < s32) {
        push_grown(out.f_rows, p);
        push_grown(out.f_vals, out.f_scaled ? scale_by(gvals[q], scale[p]) : gvals[q]);
        push_grown(out.f_entries, entry);
      } else {
        return fail(pattern_mismatch());
      }
    }
    if (!have || !usable_pivot(pivot)) return fail(TovikError::singular(c));
    push_grown(out.u_diag, pivot);
    out.keys.add_pivot(pivot);
    push_grown(out.f_ptr, out.f_rows.size());
    sc.level[0] = 0;
    out.level_count = 1;
    out.replay_work = 32;
    return {};
  }

  if (sc.size() < nb) broken("klu: scratch smaller than the block");
  // The kernel works on raw pointers: the output arrays grow only where a
  // column is stored (their pointers are taken again after that), so that
  // no loop reloads them.
  RowState* state = sc.row_state.data();
  std::uint32_t* l_start = sc.l_start.data();
  std::uint32_t* pivot_row = sc.pivot_row.data();
  T* work = sc.work.data();
  SearchFrame* stack = sc.stack.data();
  std::uint32_t* reach = sc.reach.data();
  std::uint32_t* cand = sc.candidates.data();
  std::uint8_t* pruned = sc.pruned.data();
  for (std::size_t i = 0; i < nb; ++i) {
    state[i] = {0u, NONE32, 0u, 0u};
    pruned[i] = 0;
  }
  out.begin_block(nb, g.ptr[end] - g.ptr[start]);
  // Where this block's L and U begin in the output (earlier blocks may
  // precede); L offsets inside the block are 32-bit.
  const std::size_t lb = out.l_rows.size(), ub = out.u_rows.size();
  l_start[0] = 0;
  // Diagonal preference maps, set up at the first off-diagonal pivot.
  std::uint32_t* diag_row = sc.diag_row.data();
  std::uint32_t* diag_pos = sc.diag_pos.data();
  bool maps = false;
  const double threshold = settings.pivot_threshold;
  // The replay plan's figures, gathered as the columns are written.
  std::uint32_t* level = sc.level.data();
  std::uint64_t replay_work = 32 * static_cast<std::uint64_t>(nb);
  std::uint32_t levels = 1;
  // The growth keys of the values written (see GrowthKeys).
  GrowthKeys<T> keys;
#if defined(__x86_64__)
  // The solve's updates as vector gathers and scatters where they pay and
  // the switch allows (the same bits).
  const bool wide = kWideSolvePays<T> && isa::at_least(isa::Level::Avx512);
#endif
  // A singular column leaves values in the work column, which the next
  // block factored with this scratch must not see.
  auto singular = [&](std::size_t col) -> Result<void> {
    for (std::size_t i = 0; i < nb; ++i) work[i] = zero<T>();
    return fail(TovikError::singular(col));
  };

  // The entries this factorization and the multiply-adds this block may
  // reach (KluSettings::fill_limit, work_limit); the block's work is what
  // its replay figure counts beyond its 32 per column.
  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t fill_limit = settings.fill_limit != 0 ? settings.fill_limit : unlimited;
  const std::uint64_t work_limit =
      settings.work_limit != 0 ? memory::saturating_add(settings.work_limit, 32 * static_cast<std::uint64_t>(nb))
                               : unlimited;
  // One large block can take long: the caller is looked at every few
  // hundred columns or every INTERRUPT_WORK multiply-adds too (the work
  // column is all zero there).
  const std::span<const std::uint64_t> column_limit = settings.column_work_limit;
  if (!column_limit.empty() && column_limit.size() < end) broken("klu: column work limits shorter than the analysis");
  const StopLook stop = stop_look(settings);
  std::uint64_t next_look = replay_work + INTERRUPT_WORK;
  for (std::size_t k = 0; k < nb; ++k) {
    if (k % INTERRUPT_COLUMNS == INTERRUPT_COLUMNS - 1 || replay_work >= next_look) [[unlikely]] {
      next_look = replay_work + INTERRUPT_WORK;
      if (stop.now()) return fail(TovikError::interrupted());
    }
    if (out.l_rows.size() + out.u_rows.size() > fill_limit) [[unlikely]]
      return fail(fill_limit_error(fill_limit));
    if (replay_work > work_limit) [[unlikely]]
      return fail(work_limit_error(settings.work_limit));
    if (!column_limit.empty() && replay_work - 32 * static_cast<std::uint64_t>(nb) > column_limit[start + k])
        [[unlikely]]
      return fail(column_work_error(column_limit[start + k], start + k));
    const auto mark = static_cast<std::uint32_t>(k + 1);
    const std::size_t c = symbolic.col_perm[start + k];
    const std::size_t q0 = g.ptr[start + k], q1 = g.ptr[start + k + 1], e0 = g.src[start + k];
    const std::uint32_t* lrows = out.l_rows.data() + lb;

    // Pattern: the rows this column reaches through the L columns so far.
    SearchEnds found{reach, cand};
    std::uint32_t nf = 0;
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      if (p < s32) {
        ++nf;
        continue;
      }
      if (p >= end) return fail(pattern_mismatch());
      const std::uint32_t e = p - s32;
      if (state[e].mark == mark) continue;
      state[e].mark = mark;
      if (state[e].col == NONE32)
        *found.cand++ = e;
      else
        found = search_from(e, mark, state, lrows, stack, found);
    }
    const auto nreach = static_cast<std::uint32_t>(found.reach - reach);
    const auto ncand = static_cast<std::uint32_t>(found.cand - cand);

    // Values: scatter the scaled column; F entries go straight out.
    room_for(out.f_rows, out.f_rows.size() + nf);
    room_for(out.f_vals, out.f_vals.size() + nf);
    room_for(out.f_entries, out.f_entries.size() + nf);
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      const auto entry = static_cast<std::uint32_t>(e0 + (q - q0));
      if (p < s32) {
        out.f_rows.push_back(p);
        out.f_vals.push_back(out.f_scaled ? scale_by(gvals[q], scale[p]) : gvals[q]);
        out.f_entries.push_back(entry);
      } else {
        work[p - s32] = scale_by(gvals[q], scale[p]);
      }
    }

    // Sparse triangular solve in topological order.
    const std::size_t u0 = out.u_rows.size();
    room_for(out.u_rows, u0 + nreach);
    room_for(out.u_vals, u0 + nreach);
    out.u_rows.resize(u0 + nreach);
    out.u_vals.resize(u0 + nreach);
#if defined(__x86_64__)
    if (wide) {
      if constexpr (kWideSolvePays<T>) {
        solve_reach_wide<T>(nreach, reach, state, work, lrows, out.l_vals.data() + lb, l_start,
                            out.u_rows.data() + u0, out.u_vals.data() + u0);
        for (std::uint32_t r = 0; r < nreach; ++r)
          keys.entry = std::max(keys.entry, magnitude_key(out.u_vals[u0 + r]));
      }
    } else
#endif
    {
      std::uint32_t* urows = out.u_rows.data() + u0;
      T* uvals = out.u_vals.data() + u0;
      const T* lvals = out.l_vals.data() + lb;
      auto entry = keys.entry;
      for (std::uint32_t r = nreach; r-- > 0;) {
        const std::uint32_t e = reach[r];
        const std::uint32_t j = state[e].col;
        const T xe = work[e];
        work[e] = zero<T>();
        *urows++ = j;
        *uvals++ = xe;
        entry = std::max(entry, magnitude_key(xe));
        const T neg = -xe;
        const std::uint32_t* ri = lrows + l_start[j];
        const T* li = lvals + l_start[j];
        const std::uint32_t len = l_start[j + 1] - l_start[j];
        // Four rows at a time, then two and one: the rows of one L column
        // differ, so all loads may go before the stores.
        std::uint32_t t = 0;
        for (; t + 4 <= len; t += 4) {
          const std::uint32_t i0 = ri[t], i1 = ri[t + 1], i2 = ri[t + 2], i3 = ri[t + 3];
          const T p0 = li[t] * neg, p1 = li[t + 1] * neg, p2 = li[t + 2] * neg, p3 = li[t + 3] * neg;
          const T w0 = work[i0] + p0, w1 = work[i1] + p1, w2 = work[i2] + p2, w3 = work[i3] + p3;
          work[i0] = w0;
          work[i1] = w1;
          work[i2] = w2;
          work[i3] = w3;
        }
        if (t + 2 <= len) {
          const std::uint32_t i0 = ri[t], i1 = ri[t + 1];
          const T p0 = li[t] * neg, p1 = li[t + 1] * neg;
          const T w0 = work[i0] + p0, w1 = work[i1] + p1;
          work[i0] = w0;
          work[i1] = w1;
          t += 2;
        }
        if (t < len) work[ri[t]] = work[ri[t]] + li[t] * neg;
      }
      keys.entry = entry;
    }

    // Pivot: the largest candidate, first of equals; NaN never wins.
    if (ncand == 0) return singular(c);
    std::uint32_t best = NONE32;
    double best_mag = 0.0;
    for (std::uint32_t t = 0; t < ncand; ++t) {
      const std::uint32_t i = cand[t];
      const double m = modulus(work[i]);
      if (m > best_mag) {
        best_mag = m;
        best = i;
      }
    }
    if (best == NONE32 || std::isinf(best_mag)) return singular(c);
    const std::uint32_t d = maps ? diag_row[k] : static_cast<std::uint32_t>(k);
    std::uint32_t piv = best;
    bool take_diag = false;
    if (d < nb && state[d].mark == mark && state[d].col == NONE32) {
      const double dm = modulus(work[d]);
      take_diag = dm > 0.0 && dm >= best_mag * threshold;
    }
    if (take_diag) {
      piv = d;
    } else if (best != d) {
      if (!maps) {
        for (std::size_t i = 0; i < nb; ++i) diag_row[i] = diag_pos[i] = static_cast<std::uint32_t>(i);
        maps = true;
      }
      const std::uint32_t q = diag_pos[best];
      if (q != NONE32) {
        diag_row[q] = d;
        diag_pos[d] = q;
      }
      diag_pos[best] = NONE32;
    }

    // Column completion: pivot, multipliers, pointers. Complex multipliers
    // use the textbook quotient without rescaling, so for complex64 they are
    // exact to working precision only while |pv|^2 stays in float range
    // (|pv| from about 1.1e-19 to 1.8e19); beyond that they flush to zero or
    // overflow. Row scaling keeps pivots near 1 in the common case. The
    // pivot is always a candidate, so the column holds ncand - 1 rows.
    const T pv = work[piv];
    work[piv] = zero<T>();
    pivot_row[k] = piv;
    push_grown(out.u_diag, pv);
    keys.add_pivot(pv);
    const std::size_t l0 = out.l_rows.size();
    const std::size_t l1 = l0 + (ncand - 1);
    // Pruned column ends are 32-bit offsets into the block's L.
    if (l1 - lb >= NONE32) broken("klu: block L exceeds the 32-bit offset range");
    room_for(out.l_rows, l1);
    room_for(out.l_vals, l1);
    out.l_rows.resize(l1);
    out.l_vals.resize(l1);
    std::uint32_t* lr = out.l_rows.data() + lb;
    T* lv = out.l_vals.data() + lb;
    {
      std::uint32_t* wr = lr + (l0 - lb);
      T* wv = lv + (l0 - lb);
      auto multiplier = keys.multiplier;
      for (std::uint32_t t = 0; t < ncand; ++t) {
        const std::uint32_t i = cand[t];
        if (i == piv) continue;
        const T m = work[i] / pv;
        *wr++ = i;
        *wv++ = m;
        multiplier = std::max(multiplier, magnitude_key(m));
        work[i] = zero<T>();
      }
      keys.multiplier = multiplier;
    }
    const auto lend = static_cast<std::uint32_t>(l1 - lb);
    state[piv].col = static_cast<std::uint32_t>(k);
    state[piv].start = l_start[k];
    state[piv].scan_end = lend;
    l_start[k + 1] = lend;
    push_grown(out.l_ptr, l1);
    push_grown(out.u_ptr, out.u_rows.size());
    push_grown(out.f_ptr, out.f_rows.size());

    // Symmetric pruning of the L columns this column's U touches, and the
    // column's replay level and work on the way.
    const std::uint32_t* ur = out.u_rows.data();
    std::uint32_t lev = 0;
    for (std::size_t up = u0, ue = u0 + nreach; up < ue; ++up) {
      const std::uint32_t j = ur[up];
      replay_work += l_start[j + 1] - l_start[j];
      lev = std::max(lev, level[j] + 1);
      if (pruned[j] != 0) continue;
      const std::uint32_t b0 = l_start[j], b1 = l_start[j + 1];
      bool has = false;
      for (std::uint32_t p = b0; p < b1 && !has; ++p) has = lr[p] == piv;
      if (!has) continue;
      std::uint32_t head = b0;
      for (std::uint32_t p = b0; p < b1; ++p) {
        if (state[lr[p]].col != NONE32) {
          std::swap(lr[p], lr[head]);
          std::swap(lv[p], lv[head]);
          ++head;
        }
      }
      state[pivot_row[j]].scan_end = head;
      pruned[j] = 1;
    }
    level[k] = lev;
    levels = std::max(levels, lev + 1);
  }

  for (std::size_t e = 0; e < nb; ++e) out.row_pos[e] = s32 + state[e].col;
  for (std::size_t p = lb; p < out.l_rows.size(); ++p) out.l_rows[p] = out.row_pos[out.l_rows[p]];
  for (std::size_t p = ub; p < out.u_rows.size(); ++p) out.u_rows[p] += s32;
  out.level_count = levels;
  out.replay_work = replay_work;
  out.keys.merge(keys);
  return {};
}

template <Scalar T>
[[gnu::hot]] Result<SmallCounts> factor_small(const KluSymbolic& symbolic, const Gathered<T>& g, double threshold,
                                              std::size_t start, std::size_t end, SmallArea<T>& A,
                                              GrowthKeys<T>& keys) {
  using Area = SmallArea<T>;
  const auto nb = static_cast<std::uint32_t>(end - start);
  const auto s32 = static_cast<std::uint32_t>(start), e32 = static_cast<std::uint32_t>(end);
  if (end > symbolic.n || nb < 2 || nb > SMALL_BLOCK || g.ptr.size() <= end)
    broken("klu: small block outside the analysis");
  const std::uint32_t* gpos = g.rows();
  const T* gvals = g.vals.data();
  const double* scale = g.scale.data();
  const std::size_t* gptr = g.ptr.data() + start;
  auto failed = [&](TovikError err) -> Result<SmallCounts> {
    for (std::uint32_t i = 0; i < nb; ++i) A.work[i] = zero<T>();
    return fail(std::move(err));
  };

  // All rows, not just the block's: a fixed count clears in a few stores.
  for (std::size_t i = 0; i < Area::K; ++i) {
    A.piv[i] = NONE32;
    A.in_l[i] = 0;
  }
  A.piv[Area::SINK] = NONE32;
  A.l_ptr[0] = 0;
  A.u_ptr[0] = 0;
  std::uint32_t nl = 0, nu = 0, pruned = 0, pivotal = 0;
  bool maps = false;
  GrowthKeys<T> gk;
  std::uint64_t replay_work = 32 * static_cast<std::uint64_t>(nb);
  std::uint32_t levels = 1;
  for (std::uint32_t k = 0; k < nb; ++k) {
    const std::size_t q0 = gptr[k], q1 = gptr[k + 1];
    std::uint32_t nreach = 0, ncand = 0, below = 0;
    // The rows reached in this column, as bits; the sink's is always set.
    std::uint64_t seen = std::uint64_t{1} << Area::SINK;

    // Pattern and values: the rows this column reaches through the L columns
    // so far, by depth-first search; the scaled entries into the work column.
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      const std::uint32_t le = p - s32;
      below |= static_cast<std::uint32_t>(p >= e32);
      const std::uint32_t e = le < nb ? le : Area::SINK;
      // The sink's value is never used: it takes the scale of the block's
      // first row instead of a row far away.
      A.work[e] = scale_by(gvals[q], scale[le < nb ? p : s32]);
      const bool fresh = ((seen >> e) & 1u) == 0;
      seen |= std::uint64_t{1} << e;
      const std::uint32_t pe = A.piv[e];
      A.cand[ncand] = e;
      ncand += static_cast<std::uint32_t>(fresh & (pe == NONE32));
      if (!(fresh & (pe != NONE32))) continue;
      std::uint32_t top = 0, cur = e, j = pe, pos = A.l_ptr[pe];
      while (true) {
        // Rows before pos are all reached, so these are the new rows of the
        // rest of the level.
        const std::uint32_t fresh_rows = A.l_mask[j] & ~static_cast<std::uint32_t>(seen);
        if ((fresh_rows & pivotal) == 0) {
          // The rest of the level adds only candidates, in stored order.
          if (fresh_rows != 0) {
            for (const std::uint32_t stop = A.l_end[j]; pos < stop; ++pos) {
              const std::uint32_t i = A.l_rows[pos];
              A.cand[ncand] = i;
              ncand += (fresh_rows >> i) & 1u;
            }
            seen |= fresh_rows;
          }
          A.reach[nreach++] = cur;
          if (top == 0) break;
          --top;
          cur = A.row_stack[top];
          pos = A.pos_stack[top];
          j = A.col_stack[top];
          continue;
        }
        // Up to the first new pivotal row, then down into its column.
        std::uint32_t i, ji;
        while (true) {
          i = A.l_rows[pos++];
          const bool fresh_i = ((seen >> i) & 1u) == 0;
          seen |= std::uint64_t{1} << i;
          ji = A.piv[i];
          A.cand[ncand] = i;
          ncand += static_cast<std::uint32_t>(fresh_i & (ji == NONE32));
          if (fresh_i & (ji != NONE32)) break;
        }
        A.row_stack[top] = cur;
        A.pos_stack[top] = pos;
        A.col_stack[top] = j;
        ++top;
        cur = i;
        j = ji;
        pos = A.l_ptr[j];
      }
    }
    if (below != 0) return failed(pattern_mismatch());

    // Sparse triangular solve in topological order.
    std::uint32_t touched = 0;  // the block positions of this column's U entries
    std::uint32_t lev = 0;      // the column's replay level
    for (std::uint32_t r = nreach; r-- > 0;) {
      const std::uint32_t e = A.reach[r];
      const std::uint32_t j = A.piv[e];
      replay_work += A.l_ptr[j + 1] - A.l_ptr[j];
      lev = std::max(lev, A.level[j] + 1);
      const T xe = A.work[e];
      A.work[e] = zero<T>();
      A.u_rows[nu] = j;
      A.u_vals[nu] = xe;
      gk.entry = std::max(gk.entry, magnitude_key(xe));
      ++nu;
      touched |= 1u << j;
      const T neg = -xe;
      const std::uint32_t* ri = A.l_rows + A.l_ptr[j];
      const std::uint32_t* re = A.l_rows + A.l_ptr[j + 1];
      const T* li = A.l_vals + A.l_ptr[j];
      for (; ri != re; ++ri, ++li) {
        const T prod = *li * neg;
        A.work[*ri] = A.work[*ri] + prod;
      }
    }

    // Pivot: the largest candidate, first of equals; NaN never wins.
    if (ncand == 0) return failed(TovikError::singular(symbolic.col_perm[start + k]));
    std::uint32_t best = NONE32;
    double best_mag = 0.0;
    for (std::uint32_t t = 0; t < ncand; ++t) {
      const double m = modulus(A.work[A.cand[t]]);
      const bool more = m > best_mag;
      best_mag = more ? m : best_mag;
      best = more ? A.cand[t] : best;
    }
    if (best == NONE32 || std::isinf(best_mag)) return failed(TovikError::singular(symbolic.col_perm[start + k]));
    const std::uint32_t d = maps ? A.diag_row[k] : k;
    std::uint32_t piv = best;
    bool take_diag = false;
    if (d < nb && ((seen >> d) & 1u) != 0 && A.piv[d] == NONE32) {
      const double dm = modulus(A.work[d]);
      take_diag = dm > 0.0 && dm >= best_mag * threshold;
    }
    if (take_diag) {
      piv = d;
    } else if (best != d) {
      if (!maps) {
        for (std::uint32_t i = 0; i < nb; ++i) A.diag_row[i] = A.diag_pos[i] = i;
        maps = true;
      }
      const std::uint32_t q = A.diag_pos[best];
      if (q != NONE32) {
        A.diag_row[q] = d;
        A.diag_pos[d] = q;
      }
      A.diag_pos[best] = NONE32;
    }

    // Column completion: pivot and multipliers (a true division). The pivot
    // row's own slot (a zero over the pivot) is overwritten by the next
    // candidate, or left beyond the column's end.
    const T pv = A.work[piv];
    A.work[piv] = zero<T>();
    A.piv[piv] = k;
    pivotal |= 1u << piv;
    A.u_diag[k] = pv;
    gk.add_pivot(pv);
    const std::uint32_t bit = 1u << k;
    std::uint32_t rows = 0;
    for (std::uint32_t t = 0; t < ncand; ++t) {
      const std::uint32_t i = A.cand[t];
      const bool keep = i != piv;
      const T m = A.work[i] / pv;
      A.l_rows[nl] = i;
      A.l_vals[nl] = m;
      gk.multiplier = std::max(gk.multiplier, keep ? magnitude_key(m) : 0);
      A.work[i] = zero<T>();
      A.in_l[i] |= keep ? bit : 0u;
      rows |= keep ? 1u << i : 0u;
      nl += static_cast<std::uint32_t>(keep);
    }
    A.l_ptr[k + 1] = nl;
    A.l_end[k] = nl;
    A.level[k] = lev;
    levels = std::max(levels, lev + 1);
    A.l_mask[k] = rows;
    A.u_ptr[k + 1] = nu;

    // Symmetric pruning: the unpruned L columns of this column's U entries
    // that hold the pivot row; each is partitioned on its own.
    for (std::uint32_t todo = A.in_l[piv] & touched & ~pruned; todo != 0; todo &= todo - 1) {
      const auto j = static_cast<std::uint32_t>(std::countr_zero(todo));
      std::uint32_t head = A.l_ptr[j];
      for (std::uint32_t p = A.l_ptr[j], pe = A.l_ptr[j + 1]; p < pe; ++p) {
        if (A.piv[A.l_rows[p]] != NONE32) {
          std::swap(A.l_rows[p], A.l_rows[head]);
          std::swap(A.l_vals[p], A.l_vals[head]);
          ++head;
        }
      }
      A.l_end[j] = head;
      A.l_mask[j] &= pivotal;
      pruned |= 1u << j;
    }
  }
  keys.merge(gk);
  return SmallCounts{nl, nu, levels, replay_work};
}

namespace {

// A small block's factors from the scratch into a BlockOut, as the general
// kernel leaves it.
template <Scalar T>
void small_to_block_out(const Gathered<T>& g, std::size_t start, std::size_t end, const SmallArea<T>& A,
                        SmallCounts cnt, BlockOut<T>& out) {
  const auto nb = static_cast<std::uint32_t>(end - start);
  const auto s32 = static_cast<std::uint32_t>(start);
  const std::size_t hint = g.ptr[end] - g.ptr[start];
  const std::size_t lb = out.l_rows.size(), ub = out.u_rows.size();
  // What the general kernel's start of a block and its appends leave.
  out.row_pos.clear();
  out.l_ptr.clear();
  out.u_ptr.clear();
  out.f_ptr.clear();
  reserve_then_room(out.row_pos, nb, nb);
  reserve_then_room(out.l_rows, lb + 4 * hint, lb + cnt.l);
  reserve_then_room(out.l_vals, lb + 4 * hint, lb + cnt.l);
  reserve_then_room(out.u_rows, ub + 2 * hint, ub + cnt.u);
  reserve_then_room(out.u_vals, ub + 2 * hint, ub + cnt.u);
  reserve_then_room(out.u_diag, out.u_diag.size() + nb, out.u_diag.size() + nb);
  for (std::uint32_t e = 0; e < nb; ++e) out.row_pos.push_back(s32 + A.piv[e]);
  for (std::uint32_t p = 0; p < cnt.l; ++p) {
    out.l_rows.push_back(s32 + A.piv[A.l_rows[p]]);
    out.l_vals.push_back(A.l_vals[p]);
  }
  for (std::uint32_t p = 0; p < cnt.u; ++p) {
    out.u_rows.push_back(A.u_rows[p] + s32);
    out.u_vals.push_back(A.u_vals[p]);
  }
  for (std::uint32_t k = 0; k < nb; ++k) out.u_diag.push_back(A.u_diag[k]);
  out.level_count = cnt.levels;
  out.replay_work = cnt.replay_work;
  push_grown(out.l_ptr, lb);
  push_grown(out.u_ptr, ub);
  push_grown(out.f_ptr, out.f_rows.size());
  const std::uint32_t* gpos = g.rows();
  for (std::uint32_t k = 0; k < nb; ++k) {
    push_grown(out.l_ptr, lb + A.l_ptr[k + 1]);
    push_grown(out.u_ptr, ub + A.u_ptr[k + 1]);
    const std::size_t q0 = g.ptr[start + k], q1 = g.ptr[start + k + 1], e0 = g.src[start + k];
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      const auto entry = static_cast<std::uint32_t>(e0 + (q - q0));
      if (p < s32) {
        push_grown(out.f_rows, p);
        push_grown(out.f_vals, out.f_scaled ? scale_by(g.vals[q], g.scale[p]) : g.vals[q]);
        push_grown(out.f_entries, entry);
      }
    }
    push_grown(out.f_ptr, out.f_rows.size());
  }
}

}  // namespace

template <Scalar T>
Result<void> factor_block(const KluSymbolic& symbolic, const Gathered<T>& g, const KluSettings& settings,
                          std::size_t start, std::size_t end, KluScratch<T>& sc, BlockOut<T>& out) {
  const std::size_t nb = end - start;
  if (nb >= 2 && nb <= SMALL_BLOCK) {
    if (sc.small.empty()) broken("klu: scratch smaller than the block");
    auto cnt = factor_small(symbolic, g, settings.pivot_threshold, start, end, sc.small[0], out.keys);
    if (!cnt) return fail(cnt.error());
    small_to_block_out(g, start, end, sc.small[0], *cnt, out);
    std::copy(sc.small[0].level, sc.small[0].level + nb, sc.level.data());
    return {};
  }
  return factor_block_general(symbolic, g, settings, start, end, sc, out);
}

#define TOVIK_KLU_BLOCK(T)                                                                                             \
  template struct KluScratch<T>;                                                                                       \
  template struct BlockOut<T>;                                                                                         \
  template Result<SmallCounts> factor_small<T>(const KluSymbolic&, const Gathered<T>&, double, std::size_t,            \
                                               std::size_t, SmallArea<T>&, GrowthKeys<T>&);                            \
  template Result<void> factor_block<T>(const KluSymbolic&, const Gathered<T>&, const KluSettings&, std::size_t,       \
                                        std::size_t, KluScratch<T>&, BlockOut<T>&);                                    \
  template Result<void> factor_block_general<T>(const KluSymbolic&, const Gathered<T>&, const KluSettings&,            \
                                                std::size_t, std::size_t, KluScratch<T>&, BlockOut<T>&);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_BLOCK)
#undef TOVIK_KLU_BLOCK

}  // namespace tovik::numeric::klu
