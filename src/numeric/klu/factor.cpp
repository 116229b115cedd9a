#include "numeric/klu/factor.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "parallel/parallel.hpp"
#include "parallel/stage.hpp"

namespace tovik::numeric::klu {

namespace {

[[noreturn]] void broken(const char* what) { internal_failure(what); }

// Finite and nonzero, the test of a one-column block's pivot.
template <Scalar T>
bool usable_pivot(T x) {
  if constexpr (is_complex_v<T>) {
    return is_finite(x) && !(x.re == 0 && x.im == 0);
  } else {
    return is_finite(x) && x != 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- row scaling

namespace {

// The factor of a row whose largest magnitude is m.
template <Scalar T>
double scale_of_max(double m) {
  using R = RealOf<T>;
  if (!(m > 0 && std::isfinite(m))) return 1.0;
  const double s = 1.0 / m;
  // A subnormal row maximum has a reciprocal beyond T's range; scaling by
  // it would turn the row into infinities, so such a row stays unscaled.
  return std::isfinite(static_cast<R>(s)) ? s : 1.0;
}

}  // namespace

template <Scalar T>
void row_scale_inv_into(const CscRef<T>& a, bool row_scaling, Vec<double>& out) {
  out.assign(a.n, 0.0);
  if (row_scaling) {
    for (std::size_t q = 0; q < a.values.size(); ++q) {
      const double m = modulus(a.values[q]);
      double& slot = out[a.row_idx[q]];
      slot = std::max(slot, m);  // a NaN never raises the maximum; no branch to mispredict
    }
  }
  for (double& m : out) m = scale_of_max<T>(m);
}

template <Scalar T>
bool same_pattern_row_scale(const CscRef<T>& a, const KluFactors<T>& f, Vec<double>& out) {
  const std::size_t n = f.n, nnz = f.nnz;
  if (a.n != n || a.values.size() != nnz || a.row_idx.size() != nnz || f.entry_row.size() != nnz ||
      f.pinv_r.size() != n || !std::equal(a.col_ptr.begin(), a.col_ptr.end(), f.col_ptr.begin(), f.col_ptr.end()))
    return false;
  out.assign(n, 0.0);
  const std::size_t* ri = a.row_idx.data();
  const T* av = a.values.data();
  const std::uint32_t* er = f.entry_row.data();
  const std::size_t* pinv = f.pinv_r.data();
  double* m = out.data();
  std::size_t diff = 0;
  for (std::size_t q = 0; q < nnz; ++q) {
    const std::size_t r = ri[q];
    if (r >= n) return false;
    diff |= er[q] ^ pinv[r];
    if (f.row_scaling) m[r] = std::max(m[r], modulus(av[q]));  // a NaN never raises the maximum
  }
  if (diff != 0) return false;
  for (std::size_t i = 0; i < n; ++i) m[i] = scale_of_max<T>(m[i]);
  return true;
}

// ---------------------------------------------------------------- gathered columns

template <Scalar T>
void check_gather_sizes(const KluSymbolic& sym, const CscRef<T>& a) {
  if (a.n != sym.n || a.values.size() != sym.nnz || sym.col_ptr.size() != sym.n + 1 || sym.row_idx.size() != sym.nnz)
    broken("klu: gathered matrix of another size than the analysis");
}

// The input columns are visited in the column order of the analysis, a random
// order in memory: fetch the pointers of column k + 32 and the entries of
// column k + 16 ahead (below end).
template <Scalar T>
[[gnu::always_inline]] inline void fetch_ahead(const std::size_t* cp, const std::size_t* ri, const T* av,
                                               const std::size_t* perm, std::size_t k, std::size_t end) {
  if (k + 32 < end) __builtin_prefetch(cp + perm[k + 32]);
  if (k + 16 < end) {
    const std::size_t q = cp[perm[k + 16]];
    __builtin_prefetch(ri + q);
    __builtin_prefetch(av + q);
  }
}

// Writes the analysed positions spos[0..len) of one column to pos and returns
// zero exactly when the input rows ri[0..len) are the analysed ones (checked
// in the same pass, without an early exit).
[[gnu::always_inline]] inline std::size_t predicted_positions(const std::size_t* spos, const std::size_t* rperm,
                                                              const std::size_t* ri, std::uint32_t* pos,
                                                              std::size_t len) {
  std::size_t diff = 0;
  for (std::size_t t = 0; t < len; ++t) {
    const std::size_t r = spos[t];
    pos[t] = static_cast<std::uint32_t>(r);
    diff |= rperm[r] ^ ri[t];
  }
  return diff;
}

template <Scalar T>
[[gnu::flatten]] bool gather_columns(const KluSymbolic& sym, const CscRef<T>& a, bool row_scaling, Gathered<T>& g,
                                     bool unvalidated) {
  check_gather_sizes(sym, a);
  const std::size_t n = sym.n, nnz = a.values.size();
  if (unvalidated && (a.col_ptr.size() != n + 1 || a.row_idx.size() != nnz || a.col_ptr[0] != 0)) return false;
  g.ptr.resize(n + 1);
  g.pos.resize(nnz);
  g.vals.resize(nnz);
  g.src.resize(n);
  g.scale.assign(n, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* av = a.values.data();
  const std::size_t* perm = sym.col_perm.data();
  const std::size_t* sptr = sym.col_ptr.data();
  const std::size_t* spos = sym.row_idx.data();
  const std::size_t* rperm = sym.row_perm.data();
  std::uint32_t* pos = g.pos.data();
  T* vals = g.vals.data();
  std::size_t* gptr = g.ptr.data();
  std::size_t* src = g.src.data();
  double* rmax = g.scale.data();
  // Made at the first column the analysis did not predict (another pattern).
  Vec<std::uint32_t> inv;
  std::size_t at = 0;
  gptr[0] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    fetch_ahead(cp, ri, av, perm, k, n);
    const std::size_t c = perm[k], q0 = cp[c];
    // Unvalidated: the column must lie inside the arrays before it is read.
    if (unvalidated && !(q0 <= cp[c + 1] && cp[c + 1] <= nnz)) return false;
    const std::size_t len = cp[c + 1] - q0;
    const std::size_t s0 = sptr[k];
    if (at + len > nnz) broken("klu: gathered matrix longer than its entry count");
    bool predicted = len == sptr[k + 1] - s0;
    if (predicted && unvalidated && row_scaling) {
      // The common case in one pass: positions, check, values and row
      // maxima; a mismatch makes the whole gather redo from the start.
      std::size_t diff = 0;
      for (std::size_t t = 0; t < len; ++t) {
        const std::size_t r = spos[s0 + t];
        pos[at + t] = static_cast<std::uint32_t>(r);
        diff |= rperm[r] ^ ri[q0 + t];
        const T v = av[q0 + t];
        vals[at + t] = v;
        rmax[r] = std::max(rmax[r], modulus(v));  // a NaN never raises the maximum
      }
      if (diff != 0) return false;
      src[k] = q0;
      at += len;
      gptr[k + 1] = at;
      continue;
    }
    // Positions as predicted (a mismatch is rare and redone below).
    if (predicted) predicted = predicted_positions(spos + s0, rperm, ri + q0, pos + at, len) == 0;
    if (!predicted) {
      if (unvalidated) return false;
      if (inv.empty()) {
        inv.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) inv[rperm[i]] = static_cast<std::uint32_t>(i);
      }
      for (std::size_t t = 0; t < len; ++t) pos[at + t] = inv[ri[q0 + t]];
    }
    if (row_scaling) {
      for (std::size_t t = 0; t < len; ++t) {
        const T v = av[q0 + t];
        vals[at + t] = v;
        double& m = rmax[pos[at + t]];
        m = std::max(m, modulus(v));  // a NaN never raises the maximum
      }
    } else {
      for (std::size_t t = 0; t < len; ++t) vals[at + t] = av[q0 + t];
    }
    src[k] = q0;
    at += len;
    gptr[k + 1] = at;
  }
  for (std::size_t p = 0; p < n; ++p) rmax[p] = scale_of_max<T>(rmax[p]);
  return true;
}

// Input entries, rows and F entries per range of the pooled factorization's
// entry maps.
constexpr std::size_t kMapEntries = 16384, kMapRows = 8192, kMapF = 8192;

// The pooled gather of a matrix whose columns all are the analysed ones: each
// run of blocks copies its own columns (each column's place is the analysis'
// own column start) and makes its rows' scale. The set-up sizes `g`; it
// returns false when `a` has not the analysed layout (it then needs the full
// validation).
template <Scalar T>
bool gather_pooled_setup(const KluSymbolic& sym, const CscRef<T>& a, Gathered<T>& g) {
  check_gather_sizes(sym, a);
  const std::size_t n = sym.n, nnz = a.values.size();
  if (a.col_ptr.size() != n + 1 || a.row_idx.size() != nnz || a.col_ptr[0] != 0 || sym.col_ptr[0] != 0 ||
      sym.col_ptr[n] != nnz)
    return false;
  g.ptr.resize(n + 1);
  g.vals.resize(nnz);
  g.src.resize(n);
  g.scale.resize(n);  // each run makes its own rows'
  g.ptr[n] = nnz;
  return true;
}

// The columns of blocks [b0, b1) of the pooled gather, and the row scale of
// those blocks' rows: the largest entry of a row among its own block's
// columns, which this gathers, or among its F entries, which `plan` lists by
// the row's block and which are read from `a` (later runs gather their
// columns). No other rows' scale is read or written. The column starts at
// the runs' ends are set before the runs; a run writes those inside it.
// False at a column that is not the analysed one (`g` is then unusable).
template <Scalar T>
bool gather_pooled_run(const KluSymbolic& sym, const CscRef<T>& a, bool row_scaling, const KluEntryPlan& plan,
                       Gathered<T>& g, std::size_t b0, std::size_t b1) {
  const std::size_t nnz = a.values.size();
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* av = a.values.data();
  const std::size_t* perm = sym.col_perm.data();
  const std::size_t* sptr = sym.col_ptr.data();
  const std::size_t* bp = sym.block_ptr.data();
  const std::uint32_t* pos = plan.pos.data();
  const std::uint32_t* in_row = plan.in_row.data();
  T* vals = g.vals.data();
  double* rmax = g.scale.data();
  std::size_t* src = g.src.data();
  const std::size_t k0 = bp[b0], k1 = bp[b1];
  if (k1 > k0 + 1) std::copy(sptr + k0 + 1, sptr + k1, g.ptr.data() + k0 + 1);
  std::fill(rmax + k0, rmax + k1, 0.0);
  for (std::size_t b = b0; b < b1; ++b) {
    const std::size_t s = bp[b], e = bp[b + 1];
    for (std::size_t k = s; k < e; ++k) {
      fetch_ahead(cp, ri, av, perm, k, k1);
      const std::size_t c = perm[k], q0 = cp[c], at = sptr[k];
      if (!(q0 <= cp[c + 1] && cp[c + 1] <= nnz)) return false;
      const std::size_t len = cp[c + 1] - q0;
      if (len != sptr[k + 1] - at) return false;
      std::size_t diff = 0;
      for (std::size_t t = 0; t < len; ++t) {
        diff |= in_row[at + t] ^ ri[q0 + t];
        const T v = av[q0 + t];
        vals[at + t] = v;
        if (!row_scaling) continue;
        const std::size_t p = pos[at + t];
        if (p - s < e - s) rmax[p] = std::max(rmax[p], modulus(v));  // a NaN never raises the maximum
      }
      if (diff != 0) return false;
      src[k] = q0;
    }
  }
  if (row_scaling) {
    // Entries far apart in the input: fetched 16 ahead.
    const std::uint32_t j0 = plan.outer_ptr[b0], j1 = plan.outer_ptr[b1];
    const auto* outer = plan.outer.data();
    for (std::uint32_t j = j0; j < j1; ++j) {
      if (j + 16 < j1) __builtin_prefetch(av + outer[j + 16].first);
      const auto [q, p] = outer[j];
      rmax[p] = std::max(rmax[p], modulus(av[q]));
    }
  }
  for (std::size_t p = k0; p < k1; ++p) rmax[p] = scale_of_max<T>(rmax[p]);
  return true;
}

// ---------------------------------------------------------------- scratch and output

template <Scalar T>
KluScratch<T>::KluScratch(std::size_t size)
    : row_state(size, {0u, NONE32}),
      pruned_end(size, NONE32),
      work(size, zero<T>()),
      row_stack(size, 0),
      pos_stack(size, 0),
      diag_row(size, 0),
      diag_pos(size, 0) {
  reach.reserve(size);
  candidates.reserve(size);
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
  block_entries.clear();
  memory::reserve_grown(row_pos, block_size);
  row_pos.assign(block_size, NONE32);
  push_grown(l_ptr, l_rows.size());
  push_grown(u_ptr, u_rows.size());
  push_grown(f_ptr, f_rows.size());
  memory::reserve_grown(l_rows, l_rows.size() + 4 * entry_hint);
  memory::reserve_grown(l_vals, l_vals.size() + 4 * entry_hint);
  memory::reserve_grown(u_rows, u_rows.size() + 2 * entry_hint);
  memory::reserve_grown(u_vals, u_vals.size() + 2 * entry_hint);
  memory::reserve_grown(u_diag, u_diag.size() + block_size);
  memory::reserve_grown(block_entries, entry_hint);
}

// ---------------------------------------------------------------- block kernel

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
        push_grown(out.block_entries, std::pair<std::uint32_t, std::uint32_t>(entry, s32));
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
    push_grown(out.f_ptr, out.f_rows.size());
    return {};
  }

  if (sc.size() < nb) broken("klu: scratch smaller than the block");
  for (std::size_t i = 0; i < nb; ++i) {
    sc.row_state[i] = {0u, NONE32};
    sc.pruned_end[i] = NONE32;
  }
  out.begin_block(nb, g.ptr[end] - g.ptr[start]);
  // Where this block's L and U begin in the output (earlier blocks may precede).
  const std::size_t lb = out.l_rows.size(), ub = out.u_rows.size();
  // Diagonal preference maps, set up at the first off-diagonal pivot.
  auto& diag_row = sc.diag_row;
  auto& diag_pos = sc.diag_pos;
  bool maps = false;
  auto& state = sc.row_state;
  auto& work = sc.work;
  const double threshold = settings.pivot_threshold;
  // A singular column leaves values in the work column, which the next
  // block factored with this scratch must not see.
  auto singular = [&](std::size_t col) -> Result<void> {
    for (std::size_t i = 0; i < nb; ++i) work[i] = zero<T>();
    return fail(TovikError::singular(col));
  };

  for (std::size_t k = 0; k < nb; ++k) {
    // One large block can take long: the caller's flag is looked at every
    // few hundred columns too (the work column is all zero here).
    if (k % INTERRUPT_COLUMNS == INTERRUPT_COLUMNS - 1 && settings.is_interrupted())
      return fail(TovikError::interrupted());
    const auto mark = static_cast<std::uint32_t>(k + 1);
    const std::size_t c = symbolic.col_perm[start + k];
    const std::size_t q0 = g.ptr[start + k], q1 = g.ptr[start + k + 1], e0 = g.src[start + k];
    sc.reach.clear();
    sc.candidates.clear();

    // Pattern: the rows this column reaches through the L columns so far.
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      if (p < s32) continue;
      if (p >= end) return fail(pattern_mismatch());
      const std::uint32_t e = p - s32;
      if (state[e].first == mark) continue;
      state[e].first = mark;
      if (state[e].second == NONE32) {
        sc.candidates.push_back(e);
        continue;
      }
      std::size_t top = 0;
      sc.row_stack[0] = e;
      sc.pos_stack[0] = out.l_ptr[state[e].second];
      while (true) {
        const std::uint32_t cur = sc.row_stack[top];
        const std::uint32_t j = state[cur].second;
        const std::size_t scan_end = sc.pruned_end[j] != NONE32 ? lb + sc.pruned_end[j] : out.l_ptr[j + 1];
        bool descended = false;
        while (sc.pos_stack[top] < scan_end) {
          const std::uint32_t i = out.l_rows[sc.pos_stack[top]++];
          if (state[i].first == mark) continue;
          state[i].first = mark;
          if (state[i].second == NONE32) {
            sc.candidates.push_back(i);
          } else {
            ++top;
            sc.row_stack[top] = i;
            sc.pos_stack[top] = out.l_ptr[state[i].second];
            descended = true;
            break;
          }
        }
        if (descended) continue;
        sc.reach.push_back(cur);
        if (top == 0) break;
        --top;
      }
    }

    // Values: scatter the scaled column; F entries go straight out.
    for (std::size_t q = q0; q < q1; ++q) {
      const std::uint32_t p = gpos[q];
      const auto entry = static_cast<std::uint32_t>(e0 + (q - q0));
      if (p < s32) {
        push_grown(out.f_rows, p);
        push_grown(out.f_vals, out.f_scaled ? scale_by(gvals[q], scale[p]) : gvals[q]);
        push_grown(out.f_entries, entry);
      } else {
        work[p - s32] = scale_by(gvals[q], scale[p]);
        push_grown(out.block_entries, std::pair<std::uint32_t, std::uint32_t>(entry, p - s32));
      }
    }

    // Sparse triangular solve in topological order.
    for (std::size_t r = sc.reach.size(); r-- > 0;) {
      const std::uint32_t e = sc.reach[r];
      const std::uint32_t j = state[e].second;
      const T xe = work[e];
      work[e] = zero<T>();
      push_grown(out.u_rows, j);
      push_grown(out.u_vals, xe);
      const T neg = -xe;
      for (std::size_t p = out.l_ptr[j]; p < out.l_ptr[j + 1]; ++p) {
        const std::uint32_t i = out.l_rows[p];
        const T prod = out.l_vals[p] * neg;
        work[i] = work[i] + prod;
      }
    }

    // Pivot: the largest candidate, first of equals; NaN never wins.
    if (sc.candidates.empty()) return singular(c);
    std::uint32_t best = NONE32;
    double best_mag = 0.0;
    for (std::uint32_t i : sc.candidates) {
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
    if (d < nb && state[d].first == mark && state[d].second == NONE32) {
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
    // overflow. Row scaling keeps pivots near 1 in the common case.
    const T pv = work[piv];
    work[piv] = zero<T>();
    state[piv].second = static_cast<std::uint32_t>(k);
    push_grown(out.u_diag, pv);
    for (std::uint32_t i : sc.candidates) {
      if (i == piv) continue;
      push_grown(out.l_rows, i);
      push_grown(out.l_vals, work[i] / pv);
      work[i] = zero<T>();
    }
    // Pruned column ends are 32-bit offsets into the block's L.
    if (out.l_rows.size() - lb >= NONE32) broken("klu: block L exceeds the 32-bit offset range");
    push_grown(out.l_ptr, out.l_rows.size());
    push_grown(out.u_ptr, out.u_rows.size());
    push_grown(out.f_ptr, out.f_rows.size());

    // Symmetric pruning of the L columns this column's U touches.
    for (std::size_t up = out.u_ptr[k]; up < out.u_ptr[k + 1]; ++up) {
      const std::uint32_t j = out.u_rows[up];
      if (sc.pruned_end[j] != NONE32) continue;
      const std::size_t b0 = out.l_ptr[j], b1 = out.l_ptr[j + 1];
      bool has = false;
      for (std::size_t p = b0; p < b1 && !has; ++p) has = out.l_rows[p] == piv;
      if (!has) continue;
      std::size_t head = b0;
      for (std::size_t p = b0; p < b1; ++p) {
        if (state[out.l_rows[p]].second != NONE32) {
          std::swap(out.l_rows[p], out.l_rows[head]);
          std::swap(out.l_vals[p], out.l_vals[head]);
          ++head;
        }
      }
      sc.pruned_end[j] = static_cast<std::uint32_t>(head - lb);
    }
  }

  for (std::size_t e = 0; e < nb; ++e) out.row_pos[e] = s32 + state[e].second;
  for (std::size_t p = lb; p < out.l_rows.size(); ++p) out.l_rows[p] = out.row_pos[out.l_rows[p]];
  for (std::size_t p = ub; p < out.u_rows.size(); ++p) out.u_rows[p] += s32;
  for (auto& be : out.block_entries) be.second = out.row_pos[be.second];
  return {};
}

namespace {

// Room for `need` entries, as appending one entry at a time would leave the
// capacity (doubling, at least 4), so that the sizes stay those of the
// memory plan.
template <class V>
void room_for(V& v, std::size_t need) {
  std::size_t c = v.capacity();
  if (c >= need) return;
  while (c < need) c = std::max<std::size_t>(2 * c, 4);
  v.reserve(c);
}

// A reserve of `reserved` entries (grown as reserve_grown grows it) and then
// appends up to `need` entries, as their capacity would be; nothing when
// there is room for both.
template <class V>
[[gnu::always_inline]] inline void reserve_then_room(V& v, std::size_t reserved, std::size_t need) {
  if (v.capacity() >= std::max(reserved, need)) return;
  memory::reserve_grown(v, reserved);
  room_for(v, need);
}

// The counts of a small block's factors in the scratch.
struct SmallCounts {
  std::uint32_t l = 0, u = 0;
};

// The block kernel for a block of 2 to SMALL_BLOCK columns, factored into
// the scratch's small record (see SmallArea): the same steps and results as
// the general kernel, written for few mispredicted branches, since the
// columns of such blocks are short and their loops run only a few times:
// - the rows reached in a column are bits of one word (the visit marks);
// - the pattern pass also scatters the values, and sends every entry above
//   the block to the sink row, which is always reached, so that one test
//   tells a row the search must start from (a row below the block is
//   reported after the pass; an error leaves the work column all zero);
// - candidates are appended by a count that grows only when the row is new
//   and not pivotal, the pivot row is written with the other candidates and
//   then dropped;
// - each L column keeps its scan end (the pruned end once pruned) and the
//   rows before it as bits, so that the search finishes a column with no
//   new pivotal row without testing its rows one by one, and its rows as
//   bits of in_l, so that pruning visits only the columns it partitions.
// F entries are not touched: the copy out takes them from the gathered
// columns.
template <Scalar T>
[[gnu::hot]] Result<SmallCounts> factor_small(const KluSymbolic& symbolic, const Gathered<T>& g, double threshold,
                                              std::size_t start, std::size_t end, SmallArea<T>& A) {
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
    for (std::uint32_t r = nreach; r-- > 0;) {
      const std::uint32_t e = A.reach[r];
      const std::uint32_t j = A.piv[e];
      const T xe = A.work[e];
      A.work[e] = zero<T>();
      A.u_rows[nu] = j;
      A.u_vals[nu] = xe;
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
    const std::uint32_t bit = 1u << k;
    std::uint32_t rows = 0;
    for (std::uint32_t t = 0; t < ncand; ++t) {
      const std::uint32_t i = A.cand[t];
      const bool keep = i != piv;
      A.l_rows[nl] = i;
      A.l_vals[nl] = A.work[i] / pv;
      A.work[i] = zero<T>();
      A.in_l[i] |= keep ? bit : 0u;
      rows |= keep ? 1u << i : 0u;
      nl += static_cast<std::uint32_t>(keep);
    }
    A.l_ptr[k + 1] = nl;
    A.l_end[k] = nl;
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
  return SmallCounts{nl, nu};
}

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
  out.block_entries.clear();
  reserve_then_room(out.row_pos, nb, nb);
  reserve_then_room(out.l_rows, lb + 4 * hint, lb + cnt.l);
  reserve_then_room(out.l_vals, lb + 4 * hint, lb + cnt.l);
  reserve_then_room(out.u_rows, ub + 2 * hint, ub + cnt.u);
  reserve_then_room(out.u_vals, ub + 2 * hint, ub + cnt.u);
  reserve_then_room(out.u_diag, out.u_diag.size() + nb, out.u_diag.size() + nb);
  reserve_then_room(out.block_entries, hint, hint);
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
      } else {
        out.block_entries.emplace_back(entry, s32 + A.piv[p - s32]);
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
    auto cnt = factor_small(symbolic, g, settings.pivot_threshold, start, end, sc.small[0]);
    if (!cnt) return fail(cnt.error());
    small_to_block_out(g, start, end, sc.small[0], *cnt, out);
    return {};
  }
  return factor_block_general(symbolic, g, settings, start, end, sc, out);
}

// ---------------------------------------------------------------- driver

namespace {

// Gathers the columns. The structure check rides on the gather while every
// column is the analysed one (the common case, a new matrix of the same
// pattern); any other matrix gets the full checks in their usual order, so a
// malformed one reports the validation's own error before any numeric work.
template <Scalar T>
Result<void> gather_checked(const KluSymbolic& sym, const CscRef<T>& a, bool row_scaling, Gathered<T>& g,
                            bool same_layout) {
  if (same_layout && gather_columns(sym, a, row_scaling, g, true)) return {};
  if (auto v = a.validate(); !v) return fail(v.error());
  if (a.n != sym.n) return fail(TovikError::dimension_mismatch(sym.n, a.n));
  if (a.values.size() != sym.nnz) return fail(pattern_mismatch());
  if (sym.n > MAX_INDEX || sym.nnz > MAX_INDEX)
    return fail(TovikError::invalid_input("klu: dimension/nnz exceeds the 31-bit index range of this path"));
  gather_columns(sym, a, row_scaling, g);
  return {};
}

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

// The pivot of a one-column block s: its diagonal entry goes to the entry
// maps (with Maps), every entry above the block to off(row, gathered
// position, entry), and a row below the block means another pattern.
// row_map[s] is set once the pivot is usable. Only the pivot's row scale is
// read.
template <bool Maps, Scalar T, class Off>
Result<T> one_column_pivot(const KluSymbolic& sym, const Gathered<T>& g, std::size_t s,
                           std::span<std::uint32_t> row_map, KluFactors<T>& f, Off&& off) {
  const auto s32 = static_cast<std::uint32_t>(s);
  const std::size_t q0 = g.ptr[s], q1 = g.ptr[s + 1], e0 = g.src[s];
  const std::uint32_t* gpos = g.rows();
  bool have = false;
  T pivot = zero<T>();
  for (std::size_t q = q0; q < q1; ++q) {
    const std::uint32_t p = gpos[q];
    const std::size_t entry = e0 + (q - q0);
    if (p == s32) {
      if constexpr (Maps) {
        f.entry_row[entry] = s32;
        f.scatter[entry] = s32;
      }
      pivot = scale_by(g.vals[q], g.scale[p]);
      have = true;
    } else if (p < s32) {
      off(p, q, entry);
    } else {
      return fail(pattern_mismatch());
    }
  }
  if (!have || !usable_pivot(pivot)) return fail(TovikError::singular(sym.col_perm[s]));
  row_map[s] = s32;
  return pivot;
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
  f.l_ptr[s + 1] = acc.l_rows.size();
  f.u_ptr[s + 1] = acc.u_rows.size();
  f.f_ptr[s + 1] = acc.f_rows.size();
  return {};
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

}  // namespace

template <Scalar T>
Result<KluFactors<T>> factor_impl(const KluSymbolic& sym, const CscRef<T>& a, const KluSettings& settings) {
  const std::size_t n = sym.n, nnz = sym.nnz;
  Gathered<T> g;
  // Whether the input has the analysed layout, so that the structure check
  // can ride on the gather (see gather_checked).
  const bool same_layout = a.n == n && a.values.size() == nnz && a.col_ptr.size() == n + 1 && a.row_idx.size() == nnz &&
                           n <= MAX_INDEX && nnz <= MAX_INDEX && sym.col_ptr.size() == n + 1 &&
                           sym.row_idx.size() == nnz;
  if (sym.factors_in_parallel(settings)) return factor_pooled(sym, a, settings, same_layout);
  KluFactors<T> f;
  Vec<std::uint32_t> row_map;
  if (auto r = gather_checked(sym, a, settings.row_scaling, g, same_layout); !r) return fail(r.error());
  // Column pointers and pivots are written in place, column by column.
  f.row_scale.assign(n, 1.0);
  f.l_ptr.assign(n + 1, 0);
  f.u_ptr.assign(n + 1, 0);
  f.f_ptr.assign(n + 1, 0);
  f.u_diag.assign(n, zero<T>());
  f.entry_row.assign(nnz, 0);
  f.scatter.assign(nnz, 0);
  row_map.assign(n, 0);
  for (std::size_t p = 0; p < n; ++p) f.row_scale[sym.row_perm[p]] = g.scale[p];
  const std::size_t largest = sym.max_block_size();
  const std::size_t nblocks = sym.n_blocks();
  const auto& bp = sym.block_ptr;

  auto write_entries = [&](const BlockOut<T>& out, std::size_t fbase) {
    for (std::size_t j = 0; j < out.f_entries.size(); ++j) {
      const std::uint32_t e = out.f_entries[j];
      f.entry_row[e] = out.f_rows[fbase + j];
      f.scatter[e] = static_cast<std::uint32_t>(fbase + j) | F_SLOT_BIT;
    }
    for (const auto& [e, p] : out.block_entries) {
      f.entry_row[e] = p;
      f.scatter[e] = p;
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
    Vec<std::uint32_t> lv;
    for (std::size_t b = 0; b < nblocks; ++b) {
      if (settings.is_interrupted()) return fail(TovikError::interrupted());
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
        auto cnt = factor_small(sym, g, settings.pivot_threshold, s, e, scratch.small[0]);
        if (!cnt) return fail(cnt.error());
        small_to_factors(g, s, e, scratch.small[0], *cnt, row_map, out, f);
        if (plan) {
          const std::uint64_t work = replay_block(b, s, e, f.l_ptr.data() + s, f.u_ptr.data() + s, out.u_rows.data(),
                                                  forced, settings, lv, f.replay);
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
        const std::uint64_t work = replay_block(b, s, e, out.l_ptr.data(), out.u_ptr.data(), out.u_rows.data(), forced,
                                                settings, lv, f.replay);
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
      write_entries(out, fbase);
    }
    f.l_rows = std::move(out.l_rows);
    f.l_vals = std::move(out.l_vals);
    f.u_rows = std::move(out.u_rows);
    f.u_vals = std::move(out.u_vals);
    f.f_rows = std::move(out.f_rows);
    f.f_vals = std::move(out.f_vals);
    if (plan) f.par_refactor = replay_blocks_parallel(total, most, forced, settings);
    f.dataflow_refactor = forced;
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

// ---------------------------------------------------------------- export

template <Scalar T>
FactorCsc<T> factor_csc(std::size_t n, std::span<const std::size_t> ptr, std::span<const std::uint32_t> rows,
                        std::span<const T> vals, DiagonalRule<T> rule) {
  using Kind = typename DiagonalRule<T>::Kind;
  if (ptr.size() < n + 1 || ptr[n] > rows.size() || ptr[n] > vals.size() ||
      (rule.kind == Kind::Pivots && rule.pivots.size() < n))
    broken("klu: factor part arrays shorter than their column pointers");
  FactorCsc<T> out;
  out.n = n;
  out.indptr.reserve(n + 1);
  out.indptr.push_back(0);
  const std::size_t room = n + vals.size();
  out.indices.reserve(room);
  out.data.reserve(room);
  Vec<std::pair<std::size_t, T>> col;
  for (std::size_t j = 0; j < n; ++j) {
    col.clear();
    for (std::size_t k = ptr[j]; k < ptr[j + 1]; ++k) col.emplace_back(static_cast<std::size_t>(rows[k]), vals[k]);
    if (rule.kind == Kind::Unit) col.emplace_back(j, one<T>());
    if (rule.kind == Kind::Pivots) col.emplace_back(j, rule.pivots[j]);
    std::sort(col.begin(), col.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [r, v] : col) {
      out.indices.push_back(r);
      out.data.push_back(v);
    }
    out.indptr.push_back(out.indices.size());
  }
  return out;
}

#define TOVIK_KLU_FACTOR(T)                                                                                      \
  template struct KluScratch<T>;                                                                                 \
  template struct BlockOut<T>;                                                                                   \
  template void row_scale_inv_into<T>(const CscRef<T>&, bool, Vec<double>&);                                     \
  template bool same_pattern_row_scale<T>(const CscRef<T>&, const KluFactors<T>&, Vec<double>&);                 \
  template bool gather_columns<T>(const KluSymbolic&, const CscRef<T>&, bool, Gathered<T>&, bool);               \
  template Result<void> factor_block<T>(const KluSymbolic&, const Gathered<T>&, const KluSettings&, std::size_t, \
                                        std::size_t, KluScratch<T>&, BlockOut<T>&);                              \
  template Result<void> factor_block_general<T>(const KluSymbolic&, const Gathered<T>&, const KluSettings&,      \
                                                std::size_t, std::size_t, KluScratch<T>&, BlockOut<T>&);         \
  template Result<KluFactors<T>> factor_impl<T>(const KluSymbolic&, const CscRef<T>&, const KluSettings&);       \
  template FactorCsc<T> factor_csc<T>(std::size_t, std::span<const std::size_t>, std::span<const std::uint32_t>, \
                                      std::span<const T>, DiagonalRule<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_FACTOR)
#undef TOVIK_KLU_FACTOR

}  // namespace tovik::numeric::klu
