#include "numeric/refine/operator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <utility>

#include "isa.hpp"
#include "numeric/refine/measure.hpp"
#include "numeric/refine/measure_detail.hpp"
#include "numeric/refine/sharp.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::refine {

using namespace measure_detail;

namespace {

constexpr int kNone = std::numeric_limits<int>::min();

// residual_by_rows over the entries of an operator: visit(f) calls f(i, j,
// a_ij) for every stored entry of the operator (mirrored ones included).
template <Scalar T, class Visit>
void residual_rows(std::size_t n, Visit&& visit, std::span<const T> b, std::span<const T> x, std::span<T> r,
                   std::span<double> abs_ax, std::span<int> row_exp) {
  require(b.size() >= n && x.size() >= n && r.size() >= n && abs_ax.size() >= n && row_exp.size() >= n,
          "residual_by_rows: vectors shorter than n");
  Vec<int> ex(n);
  for (std::size_t j = 0; j < n; ++j) ex[j] = part_exponent(x[j]);
  for (std::size_t i = 0; i < n; ++i) row_exp[i] = part_exponent(b[i]);
  // Each row's products counted beside: rows of many are summed sharply (see
  // sharp.hpp), for the single types every row in double.
  constexpr bool everywhere = sharp_everywhere<T>();
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  Vec<std::size_t> slot(everywhere ? 0 : n, 0);
  visit([&](std::size_t i, std::size_t j, const T& a) {
    if constexpr (!everywhere) ++slot[i];
    const int ea = part_exponent(a);
    if (ea != kNone && ex[j] != kNone) row_exp[i] = std::max(row_exp[i], ea + ex[j]);
  });
  Vec<WideOf<T>> wide(everywhere ? n : 0);
  Vec<SharpSum<T>> sums;
  for (std::size_t i = 0; i < n; ++i) {
    if (row_exp[i] == kNone) row_exp[i] = 0;
    r[i] = times_pow2(b[i], -row_exp[i]);
    abs_ax[i] = 0.0;
    if constexpr (everywhere) {
      wide[i] = times_pow2(to_wide(b[i]), -row_exp[i]);
    } else if (slot[i] >= sharp_terms<T>()) {
      slot[i] = sums.size();
      sums.emplace_back().add_product(r[i], T(1));
    } else {
      slot[i] = none;
    }
  }
  visit([&](std::size_t i, std::size_t j, const T& a) {
    const int ea = part_exponent(a);
    if (ea == kNone || ex[j] == kNone) return;
    // Mantissas within [1, 2) of the larger part: their product cannot
    // leave the range, and scaling it by 2^k (k <= 0) rounds it once.
    const T am = times_pow2(a, -ea), xm = times_pow2(x[j], -ex[j]);
    const int k = ea + ex[j] - row_exp[i];
    if constexpr (everywhere)
      wide[i] = wide[i] - times_pow2(to_wide(am) * to_wide(xm), k);
    else if (slot[i] != none)
      sums[slot[i]].add_product(-am, times_pow2(xm, k));
    else
      r[i] = r[i] - times_pow2(am * xm, k);
    abs_ax[i] += std::ldexp(quick_modulus(am) * quick_modulus(xm), k);
  });
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (everywhere)
      r[i] = from_wide<T>(wide[i]);
    else if (slot[i] != none)
      r[i] = sums[slot[i]].value();
  }
}

// The rows of `count` (each row's products) holding at least `terms`, with
// their entries: visit(f) calls f(i, p, j) for every product of row i with
// x_j whose value is stored at p (mirrored entries included), in any order.
template <class Visit>
void gather_sharp(const Vec<std::size_t>& count, std::size_t terms, SharpRows& s, Visit&& visit) {
  s = SharpRows{};
  const std::size_t n = count.size();
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (count[i] >= terms) {
      s.rows.push_back(i);
      total += count[i];
    }
  if (s.rows.empty()) return;
  Vec<std::size_t> slot(n, none);
  s.ptr.resize(s.rows.size() + 1);
  s.ptr[0] = 0;
  for (std::size_t k = 0; k < s.rows.size(); ++k) {
    slot[s.rows[k]] = k;
    s.ptr[k + 1] = s.ptr[k] + count[s.rows[k]];
  }
  s.at.resize(total);
  s.col.resize(total);
  Vec<std::size_t> next(s.ptr.begin(), s.ptr.end() - 1);
  visit([&](std::size_t i, std::size_t p, std::size_t j) {
    const std::size_t k = slot[i];
    if (k == none) return;
    s.at[next[k]] = p;
    s.col[next[k]++] = j;
  });
}

// ilogb of a normal number read from its bits (the library call costs more
// than the passes that take one per entry); the call itself elsewhere.
inline int fast_ilogb(double m) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(m);
  const int biased = static_cast<int>((u >> 52) & 0x7ff);
  return biased != 0 && biased != 0x7ff ? biased - 1023 : std::ilogb(m);
}

// The power of two e_j that brings a column whose largest magnitude is m
// near 1 (see RowScales): 0 for an empty column, and one whose reciprocal is
// finite (a column of subnormal entries is brought up as far as that allows).
int column_exponent(double m) {
  return m > 0.0 && m <= std::numeric_limits<double>::max()
             ? std::max(fast_ilogb(m), std::numeric_limits<double>::min_exponent - 1)
             : 0;
}

// The row scales' maxima, and sums and sums_eq sized for n rows.
void size_scales(RowScales& s, std::size_t n) {
  s.sums.assign(n, 0.0);
  s.sums_eq.assign(n, 0.0);
  s.col_exp.assign(n, 0);
  s.rows_complete.clear();
  s.col_max = 0.0;
}
// Row sums of the faint entries (kFaintDouble, kFaintSingle), gathered as
// the entries are read with their column's scale.
// An entry of magnitude m (scaled: against its column's scale) added to a
// row's faint sums at double's and single's unit roundoff.
inline void add_faint(double m, double scaled, double& d, double& s) {
  if (scaled <= kFaintSingle) [[unlikely]] {
    s += m;
    if (scaled <= kFaintDouble) d += m;
  }
}

struct FaintSums {
  Vec<double> d, s;
  explicit FaintSums(std::size_t n) : d(n, 0.0), s(n, 0.0) {}
  void add(std::size_t row, double m, double scaled) { add_faint(m, scaled, d[row], s[row]); }
  void into(RowScales& r) const {
    r.faint_double = max_modulus(std::span<const double>(d));
    r.faint_single = max_modulus(std::span<const double>(s));
  }
};

void finish_scales(RowScales& s, double low) {
  s.entry_min = exponent_of_least(low);
  s.sums_max = max_modulus(std::span<const double>(s.sums));
  s.sums_eq_max = max_modulus(std::span<const double>(s.sums_eq));
}

void require_group(std::size_t n, std::size_t g, std::size_t xs, std::size_t xms, std::size_t ys, std::size_t yas) {
  require(g >= 1 && g <= kMeasureGroup && xs >= n * g && xms >= n * g && ys >= n * g && yas >= n * g,
          "apply_both_group: group or vectors of the wrong size");
}

// Column c of A times the group's entries c (xc, their moduli mc; width w,
// W when it is not 0) added into the interleaved rows of y and y_abs.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void add_column(const std::size_t* cp, const std::size_t* ri, const T* v, std::size_t c,
                                              std::size_t w, const T* __restrict xc, const double* __restrict mc, T* yp,
                                              double* ya) {
  if constexpr (W != 0) w = W;
  for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
    T* __restrict yr = yp + ri[p] * w;
    double* __restrict ar = ya + ri[p] * w;
    const T vp = v[p];
    const double mv = quick_modulus(vp);
#pragma GCC ivdep
    for (std::size_t j = 0; j < w; ++j) {
      yr[j] += vp * xc[j];
      ar[j] += mv * mc[j];
    }
  }
}

// The product of a group of columns (interleaved, row i of column j at
// i g + j) with A and with |A|, added into y and y_abs: width W when it is
// not 0, else g.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void general_group_pass(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                      const T* x, const double* xm, std::size_t n, std::size_t g, T* yp,
                                                      double* ya) {
  const std::size_t w = W != 0 ? W : g;
  for (std::size_t c = 0; c < n; ++c) add_column<T, W>(cp, ri, v, c, w, x + c * w, xm + c * w, yp, ya);
}

// Rows the ready pass hands over at once (fewer where the matrix ends).
constexpr std::size_t kReadyRows = 256;

// Row i of the w columns a ready pass reads where they lie, into xv, and
// their moduli into mv: from xm (interleaved) for a complex T, else taken
// here.
template <Scalar T>
[[gnu::always_inline]] inline void load_ready_row(const T* const* cols, const double* xm, std::size_t i, std::size_t w,
                                                  T* xv, double* mv) {
  for (std::size_t j = 0; j < w; ++j) {
    xv[j] = cols[j][i];
    if constexpr (is_complex_v<T>)
      mv[j] = xm[i * w + j];
    else
      mv[j] = quick_modulus(xv[j]);
  }
}

// general_group_pass with the columns read where they lie, their moduli
// read from xm (interleaved) for a complex T, else taken as each is reached,
// and the rows handed to `ready` as they complete (see
// RowScales::rows_complete): width W when it is not 0, else g.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void general_ready_pass(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                      const T* const* cols, const double* xm,
                                                      const std::size_t* complete, std::size_t n, std::size_t g, T* yp,
                                                      double* ya, RowsReady ready) {
  const std::size_t w = W != 0 ? W : g;
  std::array<T, W != 0 ? W : kMeasureGroup> xc;
  std::array<double, W != 0 ? W : kMeasureGroup> mc;
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    load_ready_row<T>(cols, xm, c, w, xc.data(), mc.data());
    add_column<T, W>(cp, ri, v, c, w, xc.data(), mc.data(), yp, ya);
    if ((c + 1) % kCompleteStep == 0 && complete[c / kCompleteStep] >= handed + kReadyRows) {
      ready(handed, complete[c / kCompleteStep]);
      handed = complete[c / kCompleteStep];
    }
  }
  if (handed < n) ready(handed, n);
}

// Column c of the lower-stored symmetric matrix times the group's entries
// c (xc, their moduli mc; width w, W when it is not 0) into the interleaved
// rows of y and y_abs, and its mirrored entries times the entries of their
// rows (row(i): the pointers to row i's entries and moduli) into row c:
// row c's sums take the columns before it (already in y), then its own
// column's entries as stored.
template <Scalar T, std::size_t W, class Row>
[[gnu::always_inline]] inline void add_symmetric_column(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                        std::size_t c, std::size_t w, const T* xc, const double* mc,
                                                        T* yp, double* ya, Row&& row) {
  if constexpr (W != 0) w = W;
  std::array<T, W != 0 ? W : kMeasureGroup> acc;
  std::array<double, W != 0 ? W : kMeasureGroup> acc_abs;
  for (std::size_t j = 0; j < w; ++j) {
    acc[j] = yp[c * w + j];
    acc_abs[j] = ya[c * w + j];
  }
  for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
    const std::size_t i = ri[p];
    const T vp = v[p];
    const double mv = quick_modulus(vp);
    if (i == c) {
      for (std::size_t j = 0; j < w; ++j) {
        acc[j] += vp * xc[j];
        acc_abs[j] += mc[j] * mv;
      }
    } else {
      const auto [xi, mi] = row(i);
      T* __restrict yi = yp + i * w;
      double* __restrict ai = ya + i * w;
      for (std::size_t j = 0; j < w; ++j) {
        yi[j] += vp * xc[j];
        ai[j] += mc[j] * mv;
        acc[j] += vp * xi[j];
        acc_abs[j] += mv * mi[j];
      }
    }
  }
  for (std::size_t j = 0; j < w; ++j) {
    yp[c * w + j] = acc[j];
    ya[c * w + j] = acc_abs[j];
  }
}

// The symmetric operator's products (as its apply_both_group forms them,
// the sums in their order) with the columns read where they lie, the
// moduli as general_ready_pass takes them, and row c handed to `ready` once
// column c is taken (no later column holds an entry of it): width W when it
// is not 0, else g.
template <Scalar T, std::size_t W>
[[gnu::always_inline]] inline void symmetric_ready_pass(const std::size_t* cp, const std::size_t* ri, const T* v,
                                                        const T* const* cols, const double* xm, std::size_t n,
                                                        std::size_t g, T* yp, double* ya, RowsReady ready) {
  const std::size_t w = W != 0 ? W : g;
  constexpr std::size_t most = W != 0 ? W : kMeasureGroup;
  std::array<T, most> xc, xi;
  std::array<double, most> mc, mi;
  const auto load = [&](std::size_t i, std::array<T, most>& xv, std::array<double, most>& mv) {
    load_ready_row<T>(cols, xm, i, w, xv.data(), mv.data());
  };
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    load(c, xc, mc);
    add_symmetric_column<T, W>(cp, ri, v, c, w, xc.data(), mc.data(), yp, ya, [&](std::size_t i) {
      load(i, xi, mi);
      return std::pair<const T*, const double*>(xi.data(), mi.data());
    });
    if (c + 1 >= handed + kReadyRows) {
      ready(handed, c + 1);
      handed = c + 1;
    }
  }
  if (handed < n) ready(handed, n);
}

// A row's two products side by side (see apply_both_ready_paired), which
// one vector operation adds to.
using DoublePair = double __attribute__((vector_size(16), aligned(8), may_alias));

// {v, |v|}: times a column entry's pair, both products of the entry.
[[gnu::always_inline]] inline DoublePair with_modulus(double v) { return DoublePair{v, quick_modulus(v)}; }

void require_paired(std::size_t n, std::size_t pairs) {
  require(pairs >= 2 * n, "apply_both_ready_paired: products shorter than two per row");
}

// general_ready_pass of one column of doubles into pairs: the same products
// and sums in the same order.
void general_paired_pass(const std::size_t* cp, const std::size_t* ri, const double* v, const double* x,
                         const std::size_t* complete, std::size_t n, DoublePair* y, RowsReady ready) {
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const DoublePair xc = with_modulus(x[c]);
    // The column's end read once: y's stores may alias anything.
    for (std::size_t p = cp[c], end = cp[c + 1]; p < end; ++p) y[ri[p]] += with_modulus(v[p]) * xc;
    if ((c + 1) % kCompleteStep == 0 && complete[c / kCompleteStep] >= handed + kReadyRows) {
      ready(handed, complete[c / kCompleteStep]);
      handed = complete[c / kCompleteStep];
    }
  }
  if (handed < n) ready(handed, n);
}

// symmetric_ready_pass of one column of doubles into pairs: the same
// products (a product of moduli in either order is the same number) and
// sums in the same order.
void symmetric_paired_pass(const std::size_t* cp, const std::size_t* ri, const double* v, const double* x,
                           std::size_t n, DoublePair* y, RowsReady ready) {
  std::size_t handed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const DoublePair xc = with_modulus(x[c]);
    DoublePair acc = y[c];
    for (std::size_t p = cp[c], end = cp[c + 1]; p < end; ++p) {
      const std::size_t i = ri[p];
      const DoublePair a = with_modulus(v[p]);
      if (i == c) {
        acc += a * xc;
      } else {
        y[i] += a * xc;
        acc += a * with_modulus(x[i]);
      }
    }
    y[c] = acc;
    if (c + 1 >= handed + kReadyRows) {
      ready(handed, c + 1);
      handed = c + 1;
    }
  }
  if (handed < n) ready(handed, n);
}

// The first column holding an entry of each row of a column-stored matrix
// into f (n for none; with `own`, at most the row's own index), where n is
// below 2^32; else f is left empty.
void first_columns(std::size_t n, const std::size_t* cp, const std::size_t* ri, bool own, Vec<std::uint32_t>& f) {
  f.clear();
  if (n >= std::numeric_limits<std::uint32_t>::max()) return;
  const auto none = static_cast<std::uint32_t>(n);
  f.assign(n, none);
  // Columns in order: a row's first column is the first to reach it.
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
      std::uint32_t& first = f[ri[p]];
      first = first == none ? static_cast<std::uint32_t>(c) : first;
    }
  if (own)
    for (std::size_t i = 0; i < n; ++i) f[i] = std::min(f[i], static_cast<std::uint32_t>(i));
}

// The products of one column (x, with its moduli) by a column-stored
// operator spread over `ranges` ranges of its columns on the threads of the
// current pool. A row's sum is taken by the range of its first column
// (first_col), in column order; the products of later ranges into it are
// kept, and added after, range after range: every sum in the order of one
// pass. column(c, add, keep) forms column c's products: add(i, t, u) adds t
// and u to row i, or keeps them when an earlier range holds the row;
// keep(i) tells which. Kept products are added on one thread, so where they
// grow past an eighth of a range's entries (rows spread over the whole
// matrix) this gives up and returns false (y and y_abs then unusable), as
// it does without first_col or with fewer than two ranges of 64 columns.
template <Scalar T, class Column>
bool spread_products(std::size_t n, const std::size_t* cp, std::size_t ranges, std::span<const std::uint32_t> first_col,
                     std::span<T> y, std::span<double> y_abs, SpreadWork<T>& work, Column&& column) {
  ranges = std::min(ranges, n / 64);
  if (ranges < 2 || first_col.size() != n) return false;
  // Ranges of columns with about as many entries each.
  const std::size_t entries = cp[n] - cp[0];
  work.starts.resize(ranges + 1);
  work.starts[0] = 0;
  for (std::size_t r = 1; r < ranges; ++r) {
    const std::size_t target = cp[0] + entries / ranges * r;
    work.starts[r] = std::max(work.starts[r - 1], static_cast<std::size_t>(std::lower_bound(cp, cp + n, target) - cp));
  }
  work.starts[ranges] = n;
  if (work.later.size() < ranges) work.later.resize(ranges);
  const std::size_t* starts = work.starts.data();
  const std::uint32_t* fc = first_col.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  parallel::for_each(ranges, 1, [&](std::size_t r) {
    const std::size_t i0 = n / ranges * r, i1 = r + 1 == ranges ? n : n / ranges * (r + 1);
    std::fill(yp + i0, yp + i1, zero<T>());
    std::fill(ya + i0, ya + i1, 0.0);
  });
  std::atomic<bool> given_up{false};
  parallel::for_each(ranges, 1, [&](std::size_t r) {
    Vec<LaterProduct<T>>& later = work.later[r];
    later.clear();
    const std::size_t c0 = starts[r];
    const std::size_t limit = (cp[starts[r + 1]] - cp[c0]) / 8 + 64;
    const auto keep = [&](std::size_t i) { return fc[i] < c0; };
    const auto add = [&](std::size_t i, T t, double u) {
      if (keep(i)) {
        later.push_back({i, t, u});
      } else {
        yp[i] += t;
        ya[i] += u;
      }
    };
    for (std::size_t c = c0; c < starts[r + 1]; ++c) {
      if (later.size() > limit || given_up.load(std::memory_order_relaxed)) {
        given_up.store(true, std::memory_order_relaxed);
        return;
      }
      column(c, add, keep);
    }
  });
  if (given_up.load()) {
    // Nothing kept from a pattern that will give up again.
    for (Vec<LaterProduct<T>>& later : work.later) Vec<LaterProduct<T>>().swap(later);
    return false;
  }
  for (std::size_t r = 1; r < ranges; ++r)
    for (const LaterProduct<T>& e : work.later[r]) {
      yp[e.row] += e.ax;
      ya[e.row] += e.abs_ax;
    }
  return true;
}

// quick_modulus of the complex v[0, len) into m: two square roots in one
// instruction (the same correctly rounded roots of the same sums), the
// entries whose sum leaves the normal range taken again one by one.
template <Scalar T>
void complex_moduli(const T* v, std::size_t len, double* m) {
  using Pair = double __attribute__((vector_size(16)));
  constexpr double tiny = std::numeric_limits<double>::min(), big = std::numeric_limits<double>::max();
  std::size_t p = 0;
  for (; p + 2 <= len; p += 2) {
    const Pair re = {static_cast<double>(v[p].re), static_cast<double>(v[p + 1].re)};
    const Pair im = {static_cast<double>(v[p].im), static_cast<double>(v[p + 1].im)};
    const Pair sq = re * re + im * im;
    const Pair r = __builtin_ia32_sqrtpd(sq);
    m[p] = r[0];
    m[p + 1] = r[1];
    if (!(sq[0] >= tiny && sq[0] <= big) || !(sq[1] >= tiny && sq[1] <= big)) [[unlikely]] {
      m[p] = quick_modulus(v[p]);
      m[p + 1] = quick_modulus(v[p + 1]);
    }
  }
  for (; p < len; ++p) m[p] = quick_modulus(v[p]);
}

// The moduli of a matrix's stored values (quick_modulus), a run of columns
// at a time, each taken once: for a complex T the general operator's row
// scales, whose pass reads every entry twice, then take half a square root
// instruction for it instead of two. Real values are read as they are
// (their modulus costs nothing). (The symmetric and transposed operators'
// passes, which read the values in two passes over the whole matrix, ran
// slower with it: they take their moduli as they read them.)
template <Scalar T>
class ColumnModuli {
 public:
  ColumnModuli(const std::size_t* cp, const T* v, std::size_t n) : cp_(cp), v_(v), n_(n) {}
  // Makes the moduli of columns [c, end) ready and returns end (past c):
  // column c and the columns after it while the run holds at most kRun
  // entries.
  std::size_t take(std::size_t c) {
    if constexpr (!is_complex_v<T>) {
      return n_;
    } else {
      std::size_t e = c + 1;
      while (e < n_ && cp_[e + 1] - cp_[c] <= kRun) ++e;
      base_ = cp_[c];
      const std::size_t len = cp_[e] - base_;
      if (m_.size() < len) m_.resize(len);
      complex_moduli(v_ + base_, len, m_.data());
      return e;
    }
  }
  // The modulus of stored entry p, of a column take made ready.
  double operator()(std::size_t p) const {
    if constexpr (is_complex_v<T>)
      return m_[p - base_];
    else
      return quick_modulus(v_[p]);
  }

 private:
  static constexpr std::size_t kRun = 4096;
  const std::size_t* cp_;
  const T* v_;
  std::size_t n_, base_ = 0;
  Vec<double> m_;
};

}  // namespace

template <Scalar T>
bool GeneralRefineOperator<T>::has_ready_pass(const RowScales& s) const {
  return s.rows_complete.size() == (a_->n + kCompleteStep - 1) / kCompleteStep;
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_ready(std::span<const T* const> cols, std::span<const double> xm,
                                                const RowScales& s, std::span<T> y, std::span<double> y_abs,
                                                RowsReady ready) const {
  const auto& a = *a_;
  const std::size_t n = a.n, g = cols.size();
  require(has_ready_pass(s) && g >= 1 && g <= kMeasureGroup && y.size() >= n * g && y_abs.size() >= n * g &&
              (!is_complex_v<T> || xm.size() >= n * g),
          "apply_both_ready: group, scales or vectors of the wrong size");
  const double* m = xm.data();
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  const std::size_t* done = s.rows_complete.data();
  switch (g) {
    case 1:
      general_ready_pass<T, 1>(cp, ri, v, cols.data(), m, done, n, 1, y.data(), y_abs.data(), ready);
      break;
    case kMeasureGroup:
      measure_loop<T, general_ready_pass<T, kMeasureGroup>>(cp, ri, v, cols.data(), m, done, n, std::size_t(0),
                                                            y.data(), y_abs.data(), ready);
      break;
    default:
      measure_loop<T, general_ready_pass<T, 0>>(cp, ri, v, cols.data(), m, done, n, g, y.data(), y_abs.data(), ready);
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_ready_paired(const T* col, const RowScales& s, std::span<double> pairs,
                                                       RowsReady ready) const {
  if constexpr (!std::is_same_v<T, double>) {
    internal_failure("apply_both_ready_paired: a column of doubles only");
  } else {
    const auto& a = *a_;
    require(has_ready_pass(s), "apply_both_ready_paired: scales without the rows' completion");
    require_paired(a.n, pairs.size());
    general_paired_pass(a.col_ptr.data(), a.row_idx.data(), a.values.data(), col, s.rows_complete.data(), a.n,
                        reinterpret_cast<DoublePair*>(pairs.data()), ready);
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::scales_into(RowScales& s) const {
  // Column by column: its largest magnitude, then its entries' share of the
  // row sums (the column just read is still in cache), and its first row.
  const auto& a = *a_;
  size_scales(s, a.n);
  const std::size_t steps = (a.n + kCompleteStep - 1) / kCompleteStep;
  s.rows_complete.assign(steps, a.n);
  double low = std::numeric_limits<double>::infinity();
  FaintSums faint(a.n);
  ColumnModuli<T> mod(a.col_ptr.data(), a.values.data(), a.n);
  for (std::size_t c = 0, ready = 0; c < a.n; ++c) {
    if (c == ready) ready = mod.take(c);
    double top = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      top = std::max(top, mod(p));
      const double e = part_magnitude(a.values[p]);
      low = e > 0.0 && e < low ? e : low;
    }
    if (top > s.col_max) s.col_max = top;
    s.col_exp[c] = column_exponent(top);
    const double scale = pow2(-s.col_exp[c]);
    std::size_t first = a.n;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const double m = mod(p);
      s.sums[a.row_idx[p]] += m;
      s.sums_eq[a.row_idx[p]] += m * scale;
      faint.add(a.row_idx[p], m, m * scale);
      first = std::min(first, a.row_idx[p]);
    }
    // The least first row of each step's columns, at the step before it.
    if (const std::size_t k = c / kCompleteStep; k > 0)
      s.rows_complete[k - 1] = std::min(s.rows_complete[k - 1], first);
  }
  for (std::size_t k = steps; k-- > 1;) s.rows_complete[k - 1] = std::min(s.rows_complete[k - 1], s.rows_complete[k]);
  faint.into(s);
  finish_scales(s, low);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g,
                                                std::size_t, std::size_t, std::span<T> y,
                                                std::span<double> y_abs) const {
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, g, x.size(), xm.size(), y.size(), y_abs.size());
  std::fill_n(y.begin(), n * g, zero<T>());
  std::fill_n(y_abs.begin(), n * g, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  if (g == 1) {
    for (std::size_t c = 0; c < n; ++c) {
      const T xc = x[c];
      const double mc = xm[c];
      for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
        const std::size_t r = ri[p];
        yp[r] += v[p] * xc;
        ya[r] += quick_modulus(v[p]) * mc;
      }
    }
    return;
  }
  // A full group's width known to the compiler, so that its columns go
  // through the vector lanes.
  if (g == kMeasureGroup)
    measure_loop<T, general_group_pass<T, kMeasureGroup>>(cp, ri, v, x.data(), xm.data(), n, std::size_t(0), yp, ya);
  else
    measure_loop<T, general_group_pass<T, 0>>(cp, ri, v, x.data(), xm.data(), n, g, yp, ya);
}

template <Scalar T>
void GeneralRefineOperator<T>::first_columns_into(Vec<std::uint32_t>& f) const {
  first_columns(a_->n, a_->col_ptr.data(), a_->row_idx.data(), false, f);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both_spread(std::span<const T> x, std::span<const double> xm, std::size_t ranges,
                                                 std::span<const std::uint32_t> first_col, std::span<T> y,
                                                 std::span<double> y_abs, SpreadWork<T>& work) const {
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, 1, x.size(), xm.size(), y.size(), y_abs.size());
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  const bool spread =
      spread_products<T>(n, cp, ranges, first_col, y, y_abs, work, [&](std::size_t c, auto&& add, auto&&) {
        const T xc = x[c];
        const double mc = xm[c];
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) add(ri[p], v[p] * xc, quick_modulus(v[p]) * mc);
      });
  if (!spread) apply_both_group(x, xm, 1, 0, n, y, y_abs);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  a_->matvec(x, y);
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "GeneralRefineOperator::apply_abs: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c + 1 < a.col_ptr.size(); ++c) {
    const double xc = quick_modulus(x[c]);
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) y[a.row_idx[p]] += quick_modulus(a.values[p]) * xc;
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
  const auto& a = *a_;
  require(x.size() == a.n && y.size() == a.n && y_abs.size() >= a.n,
          "GeneralRefineOperator::apply_both: vectors of the wrong length");
  // The sums of matvec and apply_abs, in their order.
  std::fill_n(y.begin(), a.n, zero<T>());
  std::fill_n(y_abs.begin(), a.n, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  for (std::size_t c = 0; c < a.n; ++c) {
    const T xc = x[c];
    const double mc = quick_modulus(xc);
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
      const std::size_t r = ri[p];
      yp[r] += v[p] * xc;
      ya[r] += quick_modulus(v[p]) * mc;
    }
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    apply(x, y);
  } else {
    const auto& a = *a_;
    require(x.size() == a.n && y.size() == a.n, "GeneralRefineOperator::apply_wide: vectors of the wrong length");
    std::fill(y.begin(), y.end(), WideOf<T>(0.0));
    for (std::size_t c = 0; c < a.n; ++c) {
      const WideOf<T> xc = x[c];
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) y[a.row_idx[p]] += to_wide(a.values[p]) * xc;
    }
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_abs_real(std::span<const double> v, std::span<double> y) const {
  const auto& a = *a_;
  require(v.size() >= a.n && y.size() >= a.n, "GeneralRefineOperator::apply_abs_real: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) y[a.row_idx[p]] += quick_modulus(a.values[p]) * v[c];
}

template <Scalar T>
void GeneralRefineOperator<T>::column_maxima(std::span<double> m) const {
  const auto& a = *a_;
  require(m.size() >= a.n, "GeneralRefineOperator::column_maxima: vector shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    double top = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) top = std::max(top, quick_modulus(a.values[p]));
    m[c] = top;
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r,
                                                std::span<double> abs_ax, std::span<int> row_exp) const {
  const auto& a = *a_;
  auto visit = [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) f(a.row_idx[p], c, a.values[p]);
  };
  residual_rows<T>(a.n, visit, b, x, r, abs_ax, row_exp);
}

template <Scalar T>
int GeneralRefineOperator<T>::entry_exponent_min() const {
  return exponent_of_least<T>(std::span<const T>(a_->values));
}

namespace {

// The exponents of the entries of x.
template <Scalar T>
Vec<int> part_exponents(std::span<const T> x, std::size_t n) {
  Vec<int> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = part_exponent(x[i]);
  return e;
}

// The largest a_ij x_j exponent over stored entries (p, row r, column c),
// the product taken with x at `at(r, c)`.
template <Scalar T, class At>
int largest_product(const auto& a, const Vec<int>& ex, At&& at) {
  constexpr int none = std::numeric_limits<int>::min();
  int top = none;
  for (std::size_t c = 0; c + 1 < a.col_ptr.size(); ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const int ea = part_exponent(a.values[p]);
      if (ea == none) continue;
      for (const std::size_t j : at(a.row_idx[p], c))
        if (ex[j] != none) top = std::max(top, ea + ex[j]);
    }
  return top;
}

}  // namespace

template <Scalar T>
int GeneralRefineOperator<T>::product_exponent(std::span<const T> x) const {
  const Vec<int> ex = part_exponents(x, a_->n);
  return largest_product<T>(*a_, ex, [](std::size_t, std::size_t c) { return std::array<std::size_t, 1>{c}; });
}

template <Scalar T>
void TransposeRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    T acc = zero<T>();
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += a.values[p] * x[a.row_idx[p]];
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply_abs: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
      acc += quick_modulus(a.values[p]) * quick_modulus(x[a.row_idx[p]]);
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
  const auto& a = *a_;
  require(x.size() >= a.n && y.size() >= a.n && y_abs.size() >= a.n,
          "TransposeRefineOperator::apply_both: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    T acc = zero<T>();
    double acc_abs = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const T xr = x[a.row_idx[p]];
      acc += a.values[p] * xr;
      acc_abs += quick_modulus(a.values[p]) * quick_modulus(xr);
    }
    y[c] = acc;
    y_abs[c] = acc_abs;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    apply(x, y);
  } else {
    const auto& a = *a_;
    require(x.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply_wide: vectors shorter than n");
    for (std::size_t c = 0; c < a.n; ++c) {
      WideOf<T> acc(0.0);
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += to_wide(a.values[p]) * x[a.row_idx[p]];
      y[c] = acc;
    }
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_abs_real(std::span<const double> v, std::span<double> y) const {
  const auto& a = *a_;
  require(v.size() >= a.n && y.size() >= a.n, "TransposeRefineOperator::apply_abs_real: vectors shorter than n");
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) acc += quick_modulus(a.values[p]) * v[a.row_idx[p]];
    y[c] = acc;
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::column_maxima(std::span<double> m) const {
  // The columns of A^T are the rows of A.
  const auto& a = *a_;
  require(m.size() >= a.n, "TransposeRefineOperator::column_maxima: vector shorter than n");
  std::fill_n(m.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
      m[a.row_idx[p]] = std::max(m[a.row_idx[p]], quick_modulus(a.values[p]));
}

template <Scalar T>
void TransposeRefineOperator<T>::residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r,
                                                  std::span<double> abs_ax, std::span<int> row_exp) const {
  const auto& a = *a_;
  auto visit = [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) f(c, a.row_idx[p], a.values[p]);
  };
  residual_rows<T>(a.n, visit, b, x, r, abs_ax, row_exp);
}

template <Scalar T>
int TransposeRefineOperator<T>::entry_exponent_min() const {
  return exponent_of_least<T>(std::span<const T>(a_->values));
}

template <Scalar T>
void TransposeRefineOperator<T>::scales_into(RowScales& s) const {
  // The columns of A^T are the rows of A: their maxima are gathered in one
  // pass (beside the row sums), the sums over them in a second.
  const auto& a = *a_;
  size_scales(s, a.n);
  double low = std::numeric_limits<double>::infinity();
  Vec<double>& top = s.sums_eq;  // the maxima, until the exponents are taken
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const double m = quick_modulus(a.values[p]);
      acc += m;
      top[a.row_idx[p]] = std::max(top[a.row_idx[p]], m);
      const double e = part_magnitude(a.values[p]);
      low = e > 0.0 && e < low ? e : low;
    }
    s.sums[c] = acc;
  }
  Vec<double> scale(a.n);
  for (std::size_t j = 0; j < a.n; ++j) {
    if (top[j] > s.col_max) s.col_max = top[j];
    s.col_exp[j] = column_exponent(top[j]);
    scale[j] = pow2(-s.col_exp[j]);
  }
  double faint_d = 0.0, faint_s = 0.0;
  for (std::size_t c = 0; c < a.n; ++c) {
    double acc = 0.0, fd = 0.0, fs = 0.0;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const double m = quick_modulus(a.values[p]);
      const double scaled = m * scale[a.row_idx[p]];
      acc += scaled;
      add_faint(m, scaled, fd, fs);
    }
    s.sums_eq[c] = acc;
    faint_d = std::max(faint_d, fd);
    faint_s = std::max(faint_s, fs);
  }
  s.faint_double = faint_d;
  s.faint_single = faint_s;
  finish_scales(s, low);
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g,
                                                  std::size_t r0, std::size_t r1, std::span<T> y,
                                                  std::span<double> y_abs) const {
  const auto& a = *a_;
  require_group(a.n, g, x.size(), xm.size(), y.size(), y_abs.size());
  require(r0 <= r1 && r1 <= a.n, "TransposeRefineOperator::apply_both_group: rows out of range");
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  if (g == 1) {
    for (std::size_t c = r0; c < r1; ++c) {
      T acc = zero<T>();
      double acc_abs = 0.0;
      for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
        acc += v[p] * x[ri[p]];
        acc_abs += quick_modulus(v[p]) * xm[ri[p]];
      }
      y[c] = acc;
      y_abs[c] = acc_abs;
    }
    return;
  }
  std::array<T, kMeasureGroup> acc;
  std::array<double, kMeasureGroup> acc_abs;
  for (std::size_t c = r0; c < r1; ++c) {
    acc.fill(zero<T>());
    acc_abs.fill(0.0);
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
      const T* xr = x.data() + ri[p] * g;
      const double* mr = xm.data() + ri[p] * g;
      const T vp = v[p];
      const double mv = quick_modulus(vp);
      for (std::size_t j = 0; j < g; ++j) {
        acc[j] += vp * xr[j];
        acc_abs[j] += mv * mr[j];
      }
    }
    for (std::size_t j = 0; j < g; ++j) {
      y[c * g + j] = acc[j];
      y_abs[c * g + j] = acc_abs[j];
    }
  }
}

template <Scalar T>
int TransposeRefineOperator<T>::product_exponent(std::span<const T> x) const {
  const Vec<int> ex = part_exponents(x, a_->n);
  return largest_product<T>(*a_, ex, [](std::size_t r, std::size_t) { return std::array<std::size_t, 1>{r}; });
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply(std::span<const T> x, std::span<T> y) const {
  a_->symv(x, y);
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_abs(std::span<const T> x, std::span<double> y) const {
  const auto& a = *a_;
  if (a.n == 0) return;
  require(x.size() >= a.n && y.size() >= a.n, "SymmetricRefineOperator::apply_abs: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c) {
    const double xc = quick_modulus(x[c]);
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double arc = quick_modulus(a.values[p]);
      y[r] += xc * arc;
      if (r != c) y[c] += arc * quick_modulus(x[r]);
    }
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    apply(x, y);
  } else {
    // The sums of symv, in its order.
    const auto& a = *a_;
    require(x.size() == a.n && y.size() == a.n, "SymmetricRefineOperator::apply_wide: vectors of the wrong length");
    std::fill(y.begin(), y.end(), WideOf<T>(0.0));
    for (std::size_t j = 0; j < a.n; ++j) {
      const WideOf<T> xj = x[j];
      WideOf<T> acc = y[j];
      for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
        const std::size_t i = a.row_idx[p];
        const WideOf<T> v = to_wide(a.values[p]);
        if (i == j) {
          acc += v * xj;
        } else {
          y[i] += v * xj;
          acc += v * x[i];
        }
      }
      y[j] = acc;
    }
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_abs_real(std::span<const double> v, std::span<double> y) const {
  const auto& a = *a_;
  if (a.n == 0) return;
  require(v.size() >= a.n && y.size() >= a.n, "SymmetricRefineOperator::apply_abs_real: vectors shorter than n");
  std::fill_n(y.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double arc = quick_modulus(a.values[p]);
      y[r] += arc * v[c];
      if (r != c) y[c] += arc * v[r];
    }
}

template <Scalar T>
void SymmetricRefineOperator<T>::column_maxima(std::span<double> m) const {
  // An entry of the lower triangle stands in its column and, mirrored, in
  // the column of its row.
  const auto& a = *a_;
  require(m.size() >= a.n, "SymmetricRefineOperator::column_maxima: vector shorter than n");
  std::fill_n(m.begin(), a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const double v = quick_modulus(a.values[p]);
      m[c] = std::max(m[c], v);
      m[a.row_idx[p]] = std::max(m[a.row_idx[p]], v);
    }
}

template <Scalar T>
void SymmetricRefineOperator<T>::residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r,
                                                  std::span<double> abs_ax, std::span<int> row_exp) const {
  const auto& a = *a_;
  auto visit = [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
        const std::size_t i = a.row_idx[p];
        f(i, c, a.values[p]);
        if (i != c) f(c, i, a.values[p]);
      }
  };
  residual_rows<T>(a.n, visit, b, x, r, abs_ax, row_exp);
}

template <Scalar T>
int SymmetricRefineOperator<T>::entry_exponent_min() const {
  return exponent_of_least<T>(std::span<const T>(a_->values));
}

template <Scalar T>
void SymmetricRefineOperator<T>::scales_into(RowScales& s) const {
  // A column's largest magnitude is known once the columns before it are
  // read (its mirrored entries) and its own: the maxima and the row sums in
  // one pass, the sums over the scaled columns in a second.
  const auto& a = *a_;
  size_scales(s, a.n);
  double low = std::numeric_limits<double>::infinity();
  Vec<double>& top = s.sums_eq;  // the maxima, until the exponents are taken
  // Column c's own sum and maximum are carried in registers while its
  // entries are read (they hold what the columns before it mirrored into
  // them): the same additions in the same order, without a chain of stores
  // and loads through one address.
  for (std::size_t c = 0; c < a.n; ++c) {
    double sum = s.sums[c], most = top[c];
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double m = quick_modulus(a.values[p]);
      if (r != c) {
        s.sums[r] += m;
        top[r] = std::max(top[r], m);
      }
      sum += m;
      most = std::max(most, m);
      const double e = part_magnitude(a.values[p]);
      low = e > 0.0 && e < low ? e : low;
    }
    s.sums[c] = sum;
    top[c] = most;
  }
  Vec<double> scale(a.n);
  for (std::size_t j = 0; j < a.n; ++j) {
    if (top[j] > s.col_max) s.col_max = top[j];
    s.col_exp[j] = column_exponent(top[j]);
    scale[j] = pow2(-s.col_exp[j]);
    top[j] = 0.0;
  }
  FaintSums faint(a.n);
  for (std::size_t c = 0; c < a.n; ++c) {
    double sum = s.sums_eq[c];
    const double sc = scale[c];
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      const double m = quick_modulus(a.values[p]);
      // Entry (r, c), and its mirror (c, r) in column r.
      faint.add(r, m, m * sc);
      if (r != c) {
        s.sums_eq[r] += m * sc;
        sum += m * scale[r];
        faint.add(c, m, m * scale[r]);
      } else {
        sum += m * sc;
      }
    }
    s.sums_eq[c] = sum;
  }
  faint.into(s);
  finish_scales(s, low);
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g,
                                                  std::size_t, std::size_t, std::span<T> y,
                                                  std::span<double> y_abs) const {
  // The order of symv and apply_abs: a row's sum takes the mirrored entries
  // of the columns before it, then its own column's entries as stored.
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, g, x.size(), xm.size(), y.size(), y_abs.size());
  std::fill_n(y.begin(), n * g, zero<T>());
  std::fill_n(y_abs.begin(), n * g, 0.0);
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  if (g == 1) {
    for (std::size_t c = 0; c < n; ++c) {
      const T xc = x[c];
      const double mc = xm[c];
      T acc = yp[c];
      double acc_abs = ya[c];
      for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
        const std::size_t i = ri[p];
        const T vp = v[p];
        const double mv = quick_modulus(vp);
        if (i == c) {
          acc += vp * xc;
          acc_abs += mc * mv;
        } else {
          yp[i] += vp * xc;
          ya[i] += mc * mv;
          acc += vp * x[i];
          acc_abs += mv * xm[i];
        }
      }
      yp[c] = acc;
      ya[c] = acc_abs;
    }
    return;
  }
  for (std::size_t c = 0; c < n; ++c)
    add_symmetric_column<T, 0>(cp, ri, v, c, g, x.data() + c * g, xm.data() + c * g, yp, ya, [&](std::size_t i) {
      return std::pair<const T*, const double*>(x.data() + i * g, xm.data() + i * g);
    });
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_ready(std::span<const T* const> cols, std::span<const double> xm,
                                                  const RowScales&, std::span<T> y, std::span<double> y_abs,
                                                  RowsReady ready) const {
  const auto& a = *a_;
  const std::size_t n = a.n, g = cols.size();
  require(g >= 1 && g <= kMeasureGroup && y.size() >= n * g && y_abs.size() >= n * g &&
              (!is_complex_v<T> || xm.size() >= n * g),
          "SymmetricRefineOperator::apply_both_ready: group or vectors of the wrong size");
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  switch (g) {
    case 1:
      symmetric_ready_pass<T, 1>(cp, ri, v, cols.data(), xm.data(), n, 1, y.data(), y_abs.data(), ready);
      break;
    case kMeasureGroup:
      measure_loop<T, symmetric_ready_pass<T, kMeasureGroup>>(cp, ri, v, cols.data(), xm.data(), n, std::size_t(0),
                                                              y.data(), y_abs.data(), ready);
      break;
    default:
      measure_loop<T, symmetric_ready_pass<T, 0>>(cp, ri, v, cols.data(), xm.data(), n, g, y.data(), y_abs.data(),
                                                  ready);
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_ready_paired(const T* col, const RowScales&, std::span<double> pairs,
                                                         RowsReady ready) const {
  if constexpr (!std::is_same_v<T, double>) {
    internal_failure("apply_both_ready_paired: a column of doubles only");
  } else {
    const auto& a = *a_;
    require_paired(a.n, pairs.size());
    symmetric_paired_pass(a.col_ptr.data(), a.row_idx.data(), a.values.data(), col, a.n,
                          reinterpret_cast<DoublePair*>(pairs.data()), ready);
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::first_columns_into(Vec<std::uint32_t>& f) const {
  first_columns(a_->n, a_->col_ptr.data(), a_->row_idx.data(), true, f);
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_both_spread(std::span<const T> x, std::span<const double> xm, std::size_t ranges,
                                                   std::span<const std::uint32_t> first_col, std::span<T> y,
                                                   std::span<double> y_abs, SpreadWork<T>& work) const {
  // As apply_both_group takes it: row c's sum takes the mirrored entries of
  // the columns before it, then its own column's entries as stored, those
  // in registers where this range holds row c.
  const auto& a = *a_;
  const std::size_t n = a.n;
  require_group(n, 1, x.size(), xm.size(), y.size(), y_abs.size());
  const std::size_t* cp = a.col_ptr.data();
  const std::size_t* ri = a.row_idx.data();
  const T* v = a.values.data();
  T* yp = y.data();
  double* ya = y_abs.data();
  const bool spread =
      spread_products<T>(n, cp, ranges, first_col, y, y_abs, work, [&](std::size_t c, auto&& add, auto&& keep) {
        const T xc = x[c];
        const double mc = xm[c];
        const bool kept = keep(c);
        T acc = kept ? zero<T>() : yp[c];
        double acc_abs = kept ? 0.0 : ya[c];
        const auto own = [&](T t, double u) {
          if (kept) {
            add(c, t, u);
          } else {
            acc += t;
            acc_abs += u;
          }
        };
        for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) {
          const std::size_t i = ri[p];
          const T vp = v[p];
          const double mv = quick_modulus(vp);
          if (i == c) {
            own(vp * xc, mc * mv);
          } else {
            add(i, vp * xc, mc * mv);
            own(vp * x[i], mv * xm[i]);
          }
        }
        if (!kept) {
          yp[c] = acc;
          ya[c] = acc_abs;
        }
      });
  if (!spread) apply_both_group(x, xm, 1, 0, n, y, y_abs);
}

template <Scalar T>
int SymmetricRefineOperator<T>::product_exponent(std::span<const T> x) const {
  const Vec<int> ex = part_exponents(x, a_->n);
  // An entry of the lower triangle stands for itself and its mirror.
  return largest_product<T>(*a_, ex, [](std::size_t r, std::size_t c) { return std::array<std::size_t, 2>{c, r}; });
}

template <Scalar T>
void RefineOperator<T>::apply_wide_group(std::span<const WideOf<T>> x, std::size_t g,
                                         std::span<WideOf<T>> y) const {
  const std::size_t n = dim();
  require(x.size() >= n * g && y.size() >= n * g, "apply_wide_group: vectors shorter than the group");
  Vec<WideOf<T>> xc(n), yc(n);
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t c = 0; c < n; ++c) xc[c] = x[c * g + j];
    apply_wide(xc, yc);
    for (std::size_t c = 0; c < n; ++c) y[c * g + j] = yc[c];
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::apply_wide_group(std::span<const WideOf<T>> x, std::size_t g,
                                                std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    RefineOperator<T>::apply_wide_group(x, g, y);  // apply itself, a column at a time
    return;
  }
  using W = WideOf<T>;
  const auto& a = *a_;
  require(x.size() >= a.n * g && y.size() >= a.n * g, "apply_wide_group: vectors shorter than the group");
  std::fill_n(y.begin(), a.n * g, W(0.0));
  for (std::size_t c = 0; c < a.n; ++c) {
    const W* xc = x.data() + c * g;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const W v = to_wide(a.values[p]);
      W* yr = y.data() + a.row_idx[p] * g;
      for (std::size_t j = 0; j < g; ++j) yr[j] += v * xc[j];
    }
  }
}

template <Scalar T>
void TransposeRefineOperator<T>::apply_wide_group(std::span<const WideOf<T>> x, std::size_t g,
                                                  std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    RefineOperator<T>::apply_wide_group(x, g, y);  // apply itself, a column at a time
    return;
  }
  using W = WideOf<T>;
  const auto& a = *a_;
  require(x.size() >= a.n * g && y.size() >= a.n * g, "apply_wide_group: vectors shorter than the group");
  for (std::size_t c = 0; c < a.n; ++c) {
    W* yc = y.data() + c * g;
    for (std::size_t j = 0; j < g; ++j) yc[j] = W(0.0);
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const W v = to_wide(a.values[p]);
      const W* xr = x.data() + a.row_idx[p] * g;
      for (std::size_t j = 0; j < g; ++j) yc[j] += v * xr[j];
    }
  }
}

template <Scalar T>
void SymmetricRefineOperator<T>::apply_wide_group(std::span<const WideOf<T>> x, std::size_t g,
                                                  std::span<WideOf<T>> y) const {
  if constexpr (std::is_same_v<WideOf<T>, T>) {
    RefineOperator<T>::apply_wide_group(x, g, y);  // apply itself, a column at a time
    return;
  }
  // apply_wide's sums (symv's order), a column of the group each.
  using W = WideOf<T>;
  const auto& a = *a_;
  require(x.size() >= a.n * g && y.size() >= a.n * g, "apply_wide_group: vectors shorter than the group");
  std::fill_n(y.begin(), a.n * g, W(0.0));
  for (std::size_t c = 0; c < a.n; ++c) {
    const W* xc = x.data() + c * g;
    W* yc = y.data() + c * g;
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t i = a.row_idx[p];
      const W v = to_wide(a.values[p]);
      if (i == c) {
        for (std::size_t j = 0; j < g; ++j) yc[j] += v * xc[j];
      } else {
        W* yi = y.data() + i * g;
        const W* xi = x.data() + i * g;
        for (std::size_t j = 0; j < g; ++j) {
          yi[j] += v * xc[j];
          yc[j] += v * xi[j];
        }
      }
    }
  }
}

template <Scalar T>
void GeneralRefineOperator<T>::sharp_rows_into(SharpRows& s, std::size_t terms) const {
  const auto& a = *a_;
  Vec<std::size_t> count(a.n, 0);
  for (const std::size_t r : a.row_idx) ++count[r];
  gather_sharp(count, terms, s, [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) f(a.row_idx[p], p, c);
  });
}

template <Scalar T>
void TransposeRefineOperator<T>::sharp_rows_into(SharpRows& s, std::size_t terms) const {
  // Row i of A^T is column i of A.
  const auto& a = *a_;
  Vec<std::size_t> count(a.n);
  for (std::size_t c = 0; c < a.n; ++c) count[c] = a.col_ptr[c + 1] - a.col_ptr[c];
  gather_sharp(count, terms, s, [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) f(c, p, a.row_idx[p]);
  });
}

template <Scalar T>
void SymmetricRefineOperator<T>::sharp_rows_into(SharpRows& s, std::size_t terms) const {
  // An entry below the diagonal is a product of its row and, mirrored, of
  // its column's.
  const auto& a = *a_;
  Vec<std::size_t> count(a.n, 0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
      const std::size_t r = a.row_idx[p];
      ++count[c];
      if (r != c) ++count[r];
    }
  gather_sharp(count, terms, s, [&](auto&& f) {
    for (std::size_t c = 0; c < a.n; ++c)
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p) {
        const std::size_t r = a.row_idx[p];
        f(c, p, r);
        if (r != c) f(r, p, c);
      }
  });
}

#define TOVIK_INSTANTIATE(T)                 \
  template class RefineOperator<T>;          \
  template class GeneralRefineOperator<T>;   \
  template class TransposeRefineOperator<T>; \
  template class SymmetricRefineOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::refine
