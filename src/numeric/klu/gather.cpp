// The gather of the input's columns in the analysis' order, with the row
// scale made on the way: whole (sequential path, or checked), or run by run
// over the pool (the pooled path).

#include <algorithm>

#include "numeric/klu/factor_parts.hpp"

namespace tovik::numeric::klu {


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

#define TOVIK_KLU_GATHER(T)                                                                                            \
  template bool gather_columns<T>(const KluSymbolic&, const CscRef<T>&, bool, Gathered<T>&, bool);                     \
  template Result<void> gather_checked<T>(const KluSymbolic&, const CscRef<T>&, bool, Gathered<T>&, bool);             \
  template bool gather_pooled_setup<T>(const KluSymbolic&, const CscRef<T>&, Gathered<T>&);                            \
  template bool gather_pooled_run<T>(const KluSymbolic&, const CscRef<T>&, bool, const KluEntryPlan&, Gathered<T>&,    \
                                     std::size_t, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_GATHER)
#undef TOVIK_KLU_GATHER

}  // namespace tovik::numeric::klu
