#include "numeric/ldlt/bunch_kaufman.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "dense/gemm_backend.hpp"
#include "isa.hpp"
#include "numeric/ldlt/bunch_kaufman_kernels.hpp"
#include "numeric/ldlt/gemm.hpp"
#include "numeric/supernodal/schedule.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::ldlt {
namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// Rows per task of the rows below a panel on a node that splits its work
// (more on very tall fronts, so that there are at most kMaxRowChunks).
constexpr std::size_t kRowChunk = 64;
constexpr std::size_t kMaxRowChunks = 256;

// A double entering scalar arithmetic: rounded to the type, zero imaginary part.
template <Scalar T>
T from_double(double x) {
  return make_scalar<T>(static_cast<RealOf<T>>(x));
}

bool reaches(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t threshold) {
  return static_cast<unsigned __int128>(a) * b * c >= threshold;
}

// Scratch grows the way the scratch model counts it.
using memory::grow_to;
using memory::refill;

}  // namespace

template <Scalar T>
std::uint64_t BkScratch<T>::heap_bytes() const {
  const std::uint64_t scalars = d.capacity() + dsub.capacity() + u.capacity() + v.capacity() + lb.capacity() +
                                wb.capacity() + prod.capacity() + lpanel.capacity() + lpanel2.capacity() +
                                rest.capacity();
  const std::uint64_t words = lperm.capacity() + ipiv.capacity();
  return sizeof(T) * scalars + 8 * words + flags.capacity();
}

namespace {

// The rows start … stop-1 (g of them) of panel columns [v0, v1), interchanged
// and holding every contribution of the pivots before v0: the eliminations of
// the pivots in [v0, v1) among themselves, by halves, the contributions of a
// left half to the right half as one product. Nothing is scaled: each column
// keeps its unscaled values (the W of the eliminations) for the products of
// the levels above, and the caller scales at the end.
template <Scalar T>
void trailing_solve(T* x, std::size_t ldx, std::size_t w, std::span<const std::uint8_t> flags,
                    std::span<const T> lpanel, std::size_t ldl, std::size_t g, std::size_t b, std::size_t v0,
                    std::size_t v1) {
  auto col = [&](std::size_t j) { return x + (j - w) * ldx; };
  auto lmul = [&](std::size_t j, std::size_t t) { return lpanel[(t - w) * ldl + (j - w)]; };
  std::size_t mid = v0 + (v1 - v0) / 2;
  if (mid > v0 && flags[mid - 1] != 0) mid += 1;  // never split a 2x2 pivot
  if (v1 - v0 <= b || mid >= v1) {
#if defined(__x86_64__)
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      if (use_wide() &&
          base_solve<T>(v1 - v0, g, col(v0), ldx, flags.data() + v0, lpanel.data() + (v0 - w) * ldl + (v0 - w), ldl))
        return;
    }
#endif
    for (std::size_t k = v0; k < v1;) {
      const T* ak = col(k);
      if (flags[k] == 0) {
        for (std::size_t i = k + 1; i < v1; ++i) {
          const T l = lmul(i, k);
          if (!is_zero(l)) axpy_sub(g, col(i), ak, l);
        }
        k += 1;
      } else {
        const T* ak1 = col(k + 1);
        for (std::size_t i = k + 2; i < v1; ++i) axpy2_sub(g, col(i), ak, ak1, lmul(i, k), lmul(i, k + 1));
        k += 2;
      }
    }
    return;
  }
  trailing_solve<T>(x, ldx, w, flags, lpanel, ldl, g, b, v0, mid);
  dense::gemm_backend::kernel_gemm<T>(g, v1 - mid, mid - v0, col(mid), static_cast<std::ptrdiff_t>(ldx), 1, true,
                                      col(v0), static_cast<std::ptrdiff_t>(ldx), 1,
                                      lpanel.data() + (v0 - w) * ldl + (mid - w), 1, static_cast<std::ptrdiff_t>(ldl),
                                      one<T>(), -one<T>(), false, false, false,
                                      dense::gemm_backend::Parallelism::sequential());
  trailing_solve<T>(x, ldx, w, flags, lpanel, ldl, g, b, mid, v1);
}

// apply_bk_panel_trailing on g rows of the panel columns, column j at
// x + (j − w)·ldx.
template <Scalar T>
void trailing_tile(T* x, std::size_t ldx, std::size_t w, std::size_t e, std::span<const T> d, std::span<const T> dsub,
                   std::span<const std::uint8_t> flags, std::span<const std::size_t> ipiv, std::span<const T> lpanel,
                   std::size_t ldl, std::size_t g, std::size_t b) {
  auto col = [&](std::size_t j) { return x + (j - w) * ldx; };

  // The interchanges first, in pivot order: the multipliers are kept in their
  // final positions, so each row then sees a plain triangular solve.
  for (std::size_t k = w; k < e;) {
    const std::size_t two = flags[k] != 0 ? 1 : 0;
    const std::size_t q = ipiv[k - w];
    if (q != kNoInterchange) std::swap_ranges(col(k + two), col(k + two) + g, col(q));
    k += 1 + two;
  }
  trailing_solve<T>(x, ldx, w, flags, lpanel, ldl, g, b, w, e);
  for (std::size_t k = w; k < e;) {
    if (flags[k] == 0) {
      scale(g, col(k), reciprocal(d[k]));
      k += 1;
    } else {
      const T d1 = d[k], d2 = d[k + 1], s = dsub[k];
      solve2(g, col(k), col(k + 1), d1, d2, s, reciprocal(d1 * d2 - s * s));
      k += 2;
    }
  }
}

}  // namespace

template <Scalar T>
void apply_bk_panel_trailing(T* front, std::size_t m, std::size_t w, std::size_t e, std::span<const T> d,
                             std::span<const T> dsub, std::span<const std::uint8_t> flags,
                             std::span<const std::size_t> ipiv, std::span<const T> lpanel, std::size_t ldl,
                             std::size_t start, std::size_t stop, std::uint64_t trailing_block, Vec<T>& scratch) {
  (void)scratch;  // the unscaled values stay in the front until the end: no W copy
  if (stop <= start || e <= w) return;
  const std::size_t b = std::max<std::uint64_t>(trailing_block, 1);
  // Tiles of rows whose panel columns stay in the second-level cache while
  // the eliminations sweep them; rows are independent of each other.
  const std::size_t tile = std::clamp<std::size_t>(262144 / ((e - w) * sizeof(T)), 16, 256);
  for (std::size_t r0 = start; r0 < stop; r0 += tile) {
    trailing_tile<T>(front + w * m + r0, m, w, e, d, dsub, flags, ipiv, lpanel, ldl, std::min(stop, r0 + tile) - r0, b);
  }
}

template <Scalar T>
void swap_sym_lower_bounded(T* front, std::size_t m, std::size_t q, std::size_t p, std::size_t bound,
                            std::size_t first) {
  auto at = [&](std::size_t i, std::size_t j) -> T& { return front[j * m + i]; };
  for (std::size_t i = p + 1; i < bound; ++i) std::swap(at(i, q), at(i, p));
  for (std::size_t t = q + 1; t < p; ++t) std::swap(at(t, q), at(p, t));
  std::swap(at(q, q), at(p, p));
  for (std::size_t j = first; j < q; ++j) std::swap(at(q, j), at(p, j));
}

template <Scalar T>
void apply_bk_panel_left(T* front, std::size_t m, std::size_t w, std::size_t e, std::span<const std::uint8_t> flags,
                         std::span<const std::size_t> ipiv, std::size_t j0, std::size_t j1) {
  // Column by column: a column's rows stay in the first-level cache while
  // it takes every interchange of the panel, in order (the columns lie a
  // whole front height apart, often a multiple of the page size, so that a
  // sweep of one interchange across many columns would keep evicting them).
  for (std::size_t j = j0; j < j1; ++j) {
    T* x = front + j * m;
    for (std::size_t k = w; k < e;) {
      const std::size_t two = flags[k] != 0 ? 1 : 0;
      const std::size_t q = ipiv[k - w];
      if (q != kNoInterchange) std::swap(x[k + two], x[q]);
      k += 1 + two;
    }
  }
}

namespace {

// The panel's own block [w, e) × [w, e): pivot choices, interchanges, D and
// the multipliers; the rows below are left to apply_panel_rows.
//
// The block is factored in sub-panels of kSubPanel columns whose updates
// wait: each column takes those of the sub-panel's earlier pivots when its
// own pivot is chosen (so does a row the pivot search reads), and the rest of
// the block takes them in one product when the sub-panel is done. A column's
// entries are reduced by the same products in the same order as a column by
// column elimination would make them, until that product.
template <Scalar T>
Result<std::size_t> factor_panel_block(std::span<T> front, std::size_t m, std::size_t w, std::size_t e, double alpha,
                                       Perturbation perturbation, std::size_t nb, const PivotData<T>& pivots,
                                       const PanelBuffers<T>& buffers) {
  if (e <= w) return std::size_t(0);
  if (front.size() / m < e || e - w > nb || buffers.ipiv.size() < nb || buffers.lpanel.size() / nb < nb ||
      buffers.u.size() < m || buffers.v.size() < m || pivots.d.size() < e || pivots.dsub.size() < e ||
      pivots.flags.size() < e || pivots.lperm.size() < m) {
    internal_failure("ll_bk_panel_step: buffers too small for the panel");
  }
  // The block is factored in the multiplier buffer (leading dimension nb)
  // rather than in the front, whose rows lie a whole column apart: the
  // pivot searches and interchanges walk rows. Afterwards the buffer holds
  // the multipliers in final positions (what the rows below need) and the
  // block goes back to the front. Positions are local to the block here.
  T* a = front.data();
  T* blk = buffers.lpanel.data();
  const std::size_t n = e - w;
  for (std::size_t j = 0; j < n; ++j) std::copy(a + (w + j) * m + w + j, a + (w + j) * m + e, blk + j * nb + j);
  auto at = [&](std::size_t i, std::size_t j) -> T& { return blk[j * nb + i]; };
  const bool on = perturbation.on;
  const double tau = perturbation.tau;
  const auto ld = static_cast<std::ptrdiff_t>(nb);

  std::fill(buffers.ipiv.begin(), buffers.ipiv.end(), kNoInterchange);
  std::size_t count = 0;

  // The sub-panel from k0 on. Its pivot columns' unscaled entries (W) wait
  // in the upper triangle, which nothing else uses: column j of the
  // sub-panel (rows k0+j+1 … n−1) in column n−1−k0−j from row 0, so that
  // W(i, j) = wcol(0)[i + j·wstep].
  std::size_t k0 = 0;
  const std::ptrdiff_t wstep = -(ld + 1);
  auto wcol = [&](std::size_t j) { return blk + (n - 1 - k0 - j) * nb - (k0 + j + 1); };
  // The rest of the block [k, n) takes the waiting updates of pivots k0 … k−1.
  auto flush = [&](std::size_t k) {
    namespace gb = dense::gemm_backend;
    const std::size_t nj = k - k0;
    const T* wv = wcol(0);
    for (std::size_t c0 = k; c0 < n; c0 += kStripCols) {
      const std::size_t sw = std::min(n - c0, kStripCols);
      alignas(64) T buf[kStripCols * kStripCols];
      gb::kernel_gemm<T>(sw, sw, nj, buf, static_cast<std::ptrdiff_t>(sw), 1, false, wv + c0, wstep, 1, &at(c0, k0), 1,
                         ld, one<T>(), one<T>(), false, false, false, gb::Parallelism::sequential());
      for (std::size_t y = 0; y < sw; ++y) sub_from(sw - y, &at(c0 + y, c0 + y), buf + y * sw + y);
      if (c0 + sw < n) {
        gb::kernel_gemm<T>(n - c0 - sw, sw, nj, &at(c0 + sw, c0), ld, 1, true, wv + c0 + sw, wstep, 1, &at(c0, k0), 1,
                           ld, one<T>(), -one<T>(), false, false, false, gb::Parallelism::sequential());
      }
    }
    k0 = k;
  };
  // x[k…n) := column k with the waiting updates, by local row.
  auto fresh_column = [&](std::size_t k, T* x) {
    std::copy(&at(k, k), &at(k, k) + (n - k), x + k);
    if (k > k0) block_refresh<T>(n - k, x + k, wcol(0) + k, wstep, &at(k, k0), ld, k - k0);
  };
  // y[k…n) := row and column r (k < r) with the waiting updates, where
  // y[k] is already known: the entries left of the diagonal are updated as
  // that row of their columns, those from the diagonal down as column r.
  auto fresh_row = [&](std::size_t k, std::size_t r, T* y) {
    for (std::size_t i = k + 1; i < r; ++i) y[i] = at(r, i);
    std::copy(&at(r, r), &at(r, r) + (n - r), y + r);
    if (k == k0) return;
    if (r > k + 1) block_refresh<T>(r - k - 1, y + k + 1, &at(k + 1, k0), ld, wcol(0) + r, wstep, k - k0);
    block_refresh<T>(n - r, y + r, wcol(0) + r, wstep, &at(r, k0), ld, k - k0);
  };
  // The finished columns left of the sub-panel take the interchanges at the
  // end, column by column (nothing reads them meanwhile).
  auto interchange = [&](std::size_t k, std::size_t q, std::size_t p) {
    swap_sym_lower_bounded(blk, nb, q, p, n, k0);
    for (std::size_t j = 0; j < k - k0; ++j) std::swap(wcol(j)[q], wcol(j)[p]);
    std::swap(pivots.lperm[w + q], pivots.lperm[w + p]);
    buffers.ipiv[k] = w + p;
  };

  T* x = buffers.u.data();
  T* y = buffers.v.data();
  std::size_t k = 0;
  while (k < n) {
    if (k - k0 >= kSubPanel) flush(k);
    fresh_column(k, x);
    const T d0 = x[k];
    if (!is_finite(d0)) return fail(bk_non_finite_pivot());
    // The largest off-diagonal magnitude of the column and its first row.
    const double lam2 = k + 1 < n ? max_sq(x + k + 1, n - k - 1) : 0.0;
    const std::size_t r = lam2 > 0 ? k + 1 + first_sq(x + k + 1, n - k - 1, lam2) : k;
    const double lam = std::sqrt(lam2);
    const double absd = modulus(d0);
    const double amax = nan_max(absd, lam);

    bool two_by_two = false;
    if (amax == 0) {
      if (!on) return fail(TovikError::rank_deficient());
      // Rows after the panel still wait for its eliminations: only a column
      // with none of them is known to be zero.
      if (perturbation.zero_column_fails && e == m) return fail(TovikError::rank_deficient());
    } else if (absd >= alpha * lam) {
    } else {
      y[k] = x[r];
      fresh_row(k, r, y);
      double gam2 = max_sq(y + k, r - k);
      if (r + 1 < n) gam2 = std::max(gam2, max_sq(y + r + 1, n - r - 1));
      const double gam = std::sqrt(gam2);
      if (absd >= (alpha * lam) * (lam / gam)) {
      } else if (modulus(y[r]) >= gam * alpha) {
        interchange(k, k, r);
        // Column r, interchanged, is the pivot column now.
        std::swap(y[k], y[r]);
        std::swap(x, y);
      } else {
        if (r != k + 1) {
          interchange(k, k + 1, r);
          std::swap(x[k + 1], x[r]);
          std::swap(y[k + 1], y[r]);
        }
        two_by_two = true;
      }
    }

    if (!two_by_two) {
      T d = x[k];
      if (!is_finite(d)) return fail(bk_non_finite_pivot());
      const double ad = modulus(d);
      if (on && ad < tau) {
        d = is_zero(d) ? from_double<T>(tau) : scale_by(d, tau / ad);
        ++count;
      }
      at(k, k) = d;
      // Without a positive tau (or one that rounds to zero in the scalar
      // type) a zero pivot stays zero: never divide by it.
      if (is_zero(d)) return fail(TovikError::rank_deficient());
      // A complex pivot whose squared modulus underflows has no finite
      // unscaled reciprocal: it is as unusable as a zero one.
      const T inv = reciprocal(d);
      if (!is_finite(inv)) return fail(TovikError::rank_deficient());
      pivots.d[w + k] = d;
      if (k + 1 < n) {
        std::copy(x + k + 1, x + n, wcol(k - k0) + k + 1);
        scaled_copy(n - k - 1, &at(k + 1, k), x + k + 1, inv);
      }
      k += 1;
      continue;
    }

    T pa = x[k], pb = x[k + 1], pc = y[k + 1];
    at(k, k) = pa;
    at(k + 1, k) = pb;
    at(k + 1, k + 1) = pc;
    if (!is_finite(pa) || !is_finite(pb) || !is_finite(pc)) return fail(bk_non_finite_pivot());
    T det = pa * pc - pb * pb;
    const double am = nan_max(nan_max(modulus(pa), modulus(pc)), modulus(pb));
    const double thr = (am * 1e-14) * am;
    if (!on) {
      if (modulus(det) <= thr) return fail(TovikError::rank_deficient());
    } else {
      const double thr2 = nan_max(tau * tau, thr);
      if (modulus(det) < thr2) {
        const T s = from_double<T>(nan_max(tau, am * 1e-7));
        pa = pa + s;
        pc = pc + s;
        det = pa * pc - pb * pb;
        if (modulus(det) < thr2) {
          // Raise |det| to thr2 away from zero (so the block's inertia stays)
          // through a diagonal entry, so that D itself carries the raised
          // determinant and every later use of D agrees with the multipliers.
          const double raise = real(det) < 0 ? -thr2 : thr2;
          if (modulus(pa) >= modulus(pc) && !is_zero(pa)) {
            pc = pc + from_double<T>(raise) * reciprocal(pa);
          } else if (!is_zero(pc)) {
            pa = pa + from_double<T>(raise) * reciprocal(pc);
          } else {
            pa = pc = from_double<T>(2 * std::sqrt(thr2));
          }
          det = pa * pc - pb * pb;
        }
        ++count;
      }
    }
    if (!is_finite(det) || !is_finite(pa) || !is_finite(pc)) return fail(bk_non_finite_pivot());
    const T inv = reciprocal(det);
    if (is_zero(det) || !is_finite(inv)) return fail(TovikError::rank_deficient());
    pivots.d[w + k] = pa;
    pivots.dsub[w + k] = pb;
    pivots.d[w + k + 1] = pc;
    pivots.flags[w + k] = 1;
    if (k + 2 < n) {
      block2_multipliers<T>(n - k - 2, x + k + 2, y + k + 2, wcol(k - k0) + k + 2, wcol(k + 1 - k0) + k + 2,
                            &at(k + 2, k), &at(k + 2, k + 1), pa, pb, pc, inv);
    }
    k += 2;
  }

  // Each sub-panel but the last: its columns take the interchanges of the
  // pivots after it, in order. The sub-panels are found again from the 2x2
  // flags, as the loop above cut them.
  for (std::size_t s0 = 0;;) {
    std::size_t s1 = s0;
    while (s1 < n && s1 - s0 < kSubPanel) s1 += 1 + pivots.flags[w + s1];
    if (s1 >= n) break;
    for (std::size_t t = s1; t < n;) {
      // A batch of interchanges, then every column of the sub-panel.
      constexpr std::size_t kBatch = 64;
      std::size_t qs[kBatch], ps[kBatch], nx = 0;
      for (; t < n && nx < kBatch; t += 1 + pivots.flags[w + t]) {
        if (buffers.ipiv[t] == kNoInterchange) continue;
        qs[nx] = t + pivots.flags[w + t];
        ps[nx++] = buffers.ipiv[t] - w;
      }
      for (std::size_t j = s0; j < s1; ++j) {
        T* col = blk + j * nb;
        for (std::size_t x = 0; x < nx; ++x) std::swap(col[qs[x]], col[ps[x]]);
      }
    }
    s0 = s1;
  }
  for (std::size_t j = 0; j < n; ++j) std::copy(blk + j * nb + j, blk + j * nb + n, a + (w + j) * m + w + j);
  return count;
}

// Rows [e, m) below a factored panel, in row chunks on the current pool
// when width²·rows reaches `threshold`. The chunks are small enough for the
// pool to balance them; each row is computed the same way whatever the split.
template <Scalar T>
void apply_panel_rows(T* a, std::size_t m, std::size_t w, std::size_t e, std::size_t nb, std::uint64_t threshold,
                      std::uint64_t trailing_block, const PivotData<T>& pivots, const PanelBuffers<T>& buffers,
                      VectorLender<T>& vectors) {
  if (e >= m || e <= w) return;
  const std::size_t width = e - w, rows = m - e;
  const std::span<const T> cd(pivots.d.data(), e), cs(pivots.dsub.data(), e);
  const std::span<const std::uint8_t> cf(pivots.flags.data(), e);
  const std::span<const std::size_t> ci(buffers.ipiv.data(), width);
  const std::span<const T> cl(buffers.lpanel.data(), buffers.lpanel.size());
  auto run_rows = [&](std::size_t start, std::size_t stop) {
    vectors.with_vector([&](Vec<T>& scratch) {
      apply_bk_panel_trailing<T>(a, m, w, e, cd, cs, cf, ci, cl, nb, start, stop, trailing_block, scratch);
    });
  };
  if (!reaches(width, width, rows, threshold)) {
    run_rows(e, m);
  } else {
    constexpr std::size_t kMinRows = 32;
    const std::size_t pieces = 4 * parallel::threads();
    const std::size_t chunk = std::max<std::size_t>((rows + pieces - 1) / pieces, kMinRows);
    parallel::for_each((rows + chunk - 1) / chunk, 1, [&](std::size_t i) {
      const std::size_t start = e + i * chunk;
      run_rows(start, std::min(start + chunk, m));
    });
  }
}

}  // namespace

TovikError bk_non_finite_pivot() {
  return TovikError::invalid_input("non-finite pivot in the LDL^T factorization (NaN or infinite values, or overflow)");
}

template <Scalar T>
Result<std::size_t> ll_bk_panel_step(std::span<T> front, std::size_t m, std::size_t w, std::size_t e, double alpha,
                                     Perturbation perturbation, std::size_t nb, std::uint64_t node_threshold,
                                     std::uint64_t trailing_block, const PivotData<T>& pivots,
                                     const PanelBuffers<T>& buffers, VectorLender<T>& vectors) {
  auto got = factor_panel_block<T>(front, m, w, e, alpha, perturbation, nb, pivots, buffers);
  if (got) apply_panel_rows<T>(front.data(), m, w, e, nb, node_threshold, trailing_block, pivots, buffers, vectors);
  return got;
}

namespace {

// The factorization of one front's first ncols columns, panel by panel:
// each panel's block is factored, then the rows below it are solved, and the
// columns after it take its update, either in plain loops (the reference) or
// through products with a look-ahead that factors the next panel's block
// beside the rest of this panel's work.
template <Scalar T>
class FrontFactorizer {
 public:
  FrontFactorizer(std::span<T> front_, std::size_t ncols_, std::size_t m_, Perturbation perturbation_,
                  const KernelSettings& settings_, BkScratch<T>& sc_, VectorLender<T>& vectors_)
      : front(front_),
        ncols(ncols_),
        m(m_),
        perturbation(perturbation_),
        settings(settings_),
        sc(sc_),
        vectors(vectors_),
        nb(std::max<std::size_t>(1, std::min<std::uint64_t>(std::max<std::size_t>(ncols_, 1),
                                                            settings_.panel_width(settings_.panel_nb, ncols_)))),
        split(memory::saturating_mul(memory::saturating_mul(ncols_, ncols_), m_) >= settings_.fork_min_flops &&
              settings_.par_cdiv != kNever),
        npanels(std::max<std::size_t>((ncols_ + nb - 1) / nb, 1)),
        a(front_.data()),
        sequential(dense::gemm_backend::GemmMode::make(dense::gemm_backend::Parallelism::sequential(),
                                                       settings_.complex_split_min_ratio,
                                                       settings_.complex_split_tile)),
        pairs{{&sc_.lb, &sc_.wb}, {&sc_.prod, &sc_.rest}} {}

  // The number of perturbed pivots, or the failure of a block.
  Result<std::size_t> run();

 private:
  // A factored panel's rows below it, as the products of the next updates
  // read them: Lb (a copy, since the next panel's interchanges reorder the
  // front's rows meanwhile) and W = Lb·D, leading dimension ld = m − e. The
  // look-ahead fills one pair while the updates still read the other, so the
  // panels alternate between two.
  struct Rows {
    const T* lb;
    const T* wb;
    std::size_t ld, width;
  };

  // The rows below the panel [w, e) whose block is factored, in fixed chunks
  // (so no value depends on the pool): chunk i takes the update still owed
  // by the panel before it (`owed`, if any) to the panel's columns, then the
  // panel's eliminations, then goes into Lb and W (`lb`, `wb`, if any).
  // The first `head` chunks may be shorter (`small` rows): the rows that
  // the next panel's block waits for.
  struct Completion {
    std::size_t w, e, chunk, count;
    const Rows* owed;
    T* lb;
    T* wb;
    std::size_t head = 0, small = 0;
  };

  // Panels alternate between two multiplier buffers, so that the next
  // panel's block can be factored while the rows below this one still read
  // its multipliers.
  std::span<T> lpanel_of(std::size_t w) const { return (w / nb) % 2 == 0 ? sc.lpanel : sc.lpanel2; }
  // The pivot record, once run() has sized it.
  PivotData<T> pivot_data() const { return PivotData<T>{sc.d, sc.dsub, sc.flags, sc.lperm}; }
  PanelBuffers<T> buffers(std::size_t w) const {
    return PanelBuffers<T>{sc.u, sc.v, std::span<std::size_t>(sc.ipiv).subspan(w, nb), lpanel_of(w)};
  }
  std::pair<std::size_t, std::size_t> range(const Completion& c, std::size_t i) const;
  Completion completion(std::size_t w, std::size_t e, const Rows* owed, std::pair<Vec<T>*, Vec<T>*>* out);
  void owe_rows(const Completion& c, std::size_t i);
  void solve_rows(const Completion& c, std::size_t i);
  void complete_rows(const Completion& c, std::size_t i) {
    if (c.owed != nullptr) owe_rows(c, i);
    solve_rows(c, i);
  }
  // The interchanges of panel [pw, pe) in the finished columns [j0, j1).
  static constexpr std::size_t kLeftCols = 16;
  void left_of(std::size_t pw, std::size_t pe, std::size_t j0, std::size_t j1) {
    apply_bk_panel_left<T>(a, m, pw, pe, sc.flags, std::span<const std::size_t>(sc.ipiv.data() + pw, pe - pw), j0, j1);
  }
  void left_panels(std::size_t lo, std::size_t hi, std::size_t i);

  Result<std::size_t> plain_schur();
  class LookAhead;
  Result<std::size_t> look_ahead_schur();

  std::span<T> front;
  std::size_t ncols, m;
  Perturbation perturbation;
  const KernelSettings& settings;
  BkScratch<T>& sc;
  VectorLender<T>& vectors;
  std::size_t nb;
  // Whether the node splits its work among the pool.
  bool split;
  // One interchange record per panel, kept for the interchanges of the
  // finished columns, which are all made at the end.
  std::size_t npanels;
  T* a;
  dense::gemm_backend::GemmMode sequential;
  std::pair<Vec<T>*, Vec<T>*> pairs[2];
  // Panels before it have made their interchanges on the left.
  std::size_t swapped = 1;
};

template <Scalar T>
std::pair<std::size_t, std::size_t> FrontFactorizer<T>::range(const Completion& c, std::size_t i) const {
  const std::size_t r0 = i < c.head ? c.e + i * c.small : c.e + c.head * c.small + (i - c.head) * c.chunk;
  return std::pair<std::size_t, std::size_t>(r0, std::min(m, r0 + (i < c.head ? c.small : c.chunk)));
}

template <Scalar T>
auto FrontFactorizer<T>::completion(std::size_t w, std::size_t e, const Rows* owed, std::pair<Vec<T>*, Vec<T>*>* out)
    -> Completion {
  const std::size_t g = m - e;
  const std::size_t chunk = split ? std::max(kRowChunk, (g + kMaxRowChunks - 1) / kMaxRowChunks) : g;
  Completion c{w, e, std::max<std::size_t>(chunk, 1), 0, owed, nullptr, nullptr};
  c.count = (g + c.chunk - 1) / c.chunk;
  if (out != nullptr && g != 0) {
    grow_to(*out->first, g * (e - w));
    grow_to(*out->second, g * (e - w));
    c.lb = out->first->data();
    c.wb = out->second->data();
  }
  return c;
}

template <Scalar T>
void FrontFactorizer<T>::owe_rows(const Completion& c, std::size_t i) {
  namespace gb = dense::gemm_backend;
  const std::size_t w = c.w, f = c.e - c.w;
  const auto [r0, r1] = range(c, i);
  gb::gemm<T>(r1 - r0, f, c.owed->width, a + w * m + r0, static_cast<std::ptrdiff_t>(m), 1, one<T>(), -one<T>(), true,
              c.owed->wb + (r0 - w), static_cast<std::ptrdiff_t>(c.owed->ld), c.owed->lb, 1,
              static_cast<std::ptrdiff_t>(c.owed->ld), sequential);
}

template <Scalar T>
void FrontFactorizer<T>::solve_rows(const Completion& c, std::size_t i) {
  const std::size_t w = c.w, e = c.e, g = m - e, f = e - w;
  const auto [r0, r1] = range(c, i);
  const std::size_t h = r1 - r0;
  vectors.with_vector([&](Vec<T>& scratch) {
    apply_bk_panel_trailing<T>(a, m, w, e, std::span<const T>(sc.d.data(), e), std::span<const T>(sc.dsub.data(), e),
                               std::span<const std::uint8_t>(sc.flags.data(), e),
                               std::span<const std::size_t>(sc.ipiv.data() + w, f), lpanel_of(w), nb, r0, r1,
                               settings.trailing_block, scratch);
  });
  if (c.lb == nullptr) return;
  const std::size_t q0 = r0 - e;
  for (std::size_t j = 0; j < f; ++j) std::copy(a + (w + j) * m + r0, a + (w + j) * m + r1, c.lb + j * g + q0);
  for (std::size_t j = 0; j < f;) {
    const T* x = c.lb + j * g + q0;
    T* wx = c.wb + j * g + q0;
    if (sc.flags[w + j] != 0) {
      block2_copy(h, wx, wx + g, x, x + g, sc.d[w + j], sc.dsub[w + j], sc.d[w + j + 1]);
      j += 2;
    } else {
      scaled_copy(h, wx, x, sc.d[w + j]);
      j += 1;
    }
  }
}

// The interchanges of panels [lo, hi) in the finished columns of group i
// (kLeftCols of them), each column taking those of all these panels in
// order while it stays in cache.
template <Scalar T>
void FrontFactorizer<T>::left_panels(std::size_t lo, std::size_t hi, std::size_t i) {
  const std::size_t j0 = i * kLeftCols, j1 = std::min(ncols, j0 + kLeftCols);
  for (std::size_t p = std::max(j0 / nb + 1, lo); p < hi; ++p) {
    const std::size_t pw = p * nb;
    left_of(pw, std::min(pw + nb, ncols), j0, std::min(j1, pw));
  }
}

// The reference path, plain loops panel by panel: the whole product for
// every remaining column, then subtracted; the next panel is factored after
// it.
template <Scalar T>
Result<std::size_t> FrontFactorizer<T>::plain_schur() {
  std::size_t perturbed = 0;
  for (std::size_t w = 0; w < ncols; w += nb) {
    const std::size_t e = std::min(w + nb, ncols);
    if (w > 0) {
      const std::size_t pw = w - nb, f = w - pw, g = m - w, rem = ncols - w;
      const T* lb = sc.lb.data();
      const T* wb = sc.wb.data();
      grow_to(sc.prod, g * rem);
      for (std::size_t c = 0; c < rem; ++c) {
        T* pc = sc.prod.data() + c * g;
        for (std::size_t r = 0; r < g; ++r) {
          T acc = zero<T>();
          for (std::size_t l = 0; l < f; ++l) acc += wb[l * g + r] * lb[l * g + c];
          pc[r] = acc;
        }
      }
      for (std::size_t c = 0; c < rem; ++c) sub_from(g - c, a + (w + c) * m + w + c, sc.prod.data() + c * g + c);
    }
    auto got = factor_panel_block<T>(front, m, w, e, kBkAlpha, perturbation, nb, pivot_data(), buffers(w));
    if (!got) return fail(std::move(got.error()));
    perturbed += *got;
    const Completion rows = completion(w, e, nullptr, e < ncols ? &pairs[0] : nullptr);
    for (std::size_t i = 0; i < rows.count; ++i) complete_rows(rows, i);
  }
  return perturbed;
}

// The look-ahead Schur path's schedule: the stages of the panels, their
// shared counters and the work each worker takes.
template <Scalar T>
class FrontFactorizer<T>::LookAhead {
 public:
  explicit LookAhead(FrontFactorizer& f_)
      : f(f_),
        front(f_.front),
        ncols(f_.ncols),
        m(f_.m),
        perturbation(f_.perturbation),
        settings(f_.settings),
        nb(f_.nb),
        split(f_.split),
        npanels(f_.npanels),
        a(f_.a),
        sequential(f_.sequential),
        pairs(f_.pairs) {}

  Result<std::size_t> run() {
    // Every panel but the last leaves its rows below in a buffer pair; the
    // pairs grow here, in panel order, so that the workers never do.
    for (std::size_t p = 0; p + 1 < npanels; ++p) {
      const std::size_t pw = p * nb, pe = pw + nb;
      grow_to(*pairs[p % 2].first, (m - pe) * nb);
      grow_to(*pairs[p % 2].second, (m - pe) * nb);
    }
    const bool pooled = split || (npanels > 2 && reaches(nb, m - nb, ncols - 2 * nb, settings.par_cdiv));
    if (pooled) {
      parallel::for_each(split ? parallel::threads() : 2, 1, [this](std::size_t i) { worker(i); });
    } else {
      worker(0);
    }
    if (error) return fail(std::move(*error));
    f.swapped = npanels >= 4 ? (npanels - 2) / 2 * 2 : 1;
    return total_perturbed.load();
  }

 private:
  FrontFactorizer& f;
  std::span<T> front;
  std::size_t ncols, m;
  Perturbation perturbation;
  const KernelSettings& settings;
  std::size_t nb;
  bool split;
  std::size_t npanels;
  T* a;
  const dense::gemm_backend::GemmMode& sequential;
  std::pair<Vec<T>*, Vec<T>*>* pairs;

  // Stage q factors panel q. Its block (for q > 0 after taking the
  // update of panel q−1) comes first; its row chunks follow once the
  // block is factored, each after taking the update of panel q−1 (which
  // does not wait for the block). Meanwhile the columns after panel q take
  // the update of panel q−1 as tiles, and (every other stage) the
  // finished columns take the interchanges of the last two panels. A
  // stage ends when all of that is done (the next panel's block, which
  // the stage may factor itself, is not waited for: it runs on into the
  // next stage). One set of workers runs every stage, so that the pool
  // stays busy from panel to panel; a worker with nothing to take waits
  // only for work that another one is doing.
  struct Stage {
    std::size_t w = 0, e = 0, nw = 0, rest = 0, ntiles = 0, nleft = 0, total = 0, early = 0;
    Rows done{};
    Completion rows{};
  };
  // Whether stage q makes the interchanges of panels q−2 and q−1 in the
  // finished columns left of them: every other stage, so that each
  // column is swept half as often; the last panels' are made at the end.
  bool left_batch(std::size_t q) { return q >= 2 && q % 2 == 0 && q + 1 < npanels; }
  // Whether stage q itself gives the next panel's block the update of
  // panel q, as soon as the rows it reads are solved and (for q > 0) the
  // columns' first tile has taken the update of panel q−1, and factors
  // that block, rather than leaving both to the next stage: they then run
  // beside the rest of this stage. Only when that first tile covers the
  // whole next block.
  bool early_block(std::size_t q) {
    const std::size_t e = std::min((q + 1) * nb, ncols);
    return e < ncols && std::min(e + nb, ncols) - e <= kTrapezoidTile;
  }
  void stage_of(std::size_t q, Stage& st) {
    st.w = q * nb;
    st.e = std::min(st.w + nb, ncols);
    std::pair<Vec<T>*, Vec<T>*>* out = st.e < ncols ? &pairs[q % 2] : nullptr;
    const std::size_t g = m - st.e;
    const std::size_t chunk = split ? std::max(kRowChunk, (g + kMaxRowChunks - 1) / kMaxRowChunks) : g;
    st.rows = Completion{st.w, st.e, std::max<std::size_t>(chunk, 1), 0, nullptr, nullptr, nullptr};
    st.rows.count = (g + st.rows.chunk - 1) / st.rows.chunk;
    if (out != nullptr && g != 0) {
      st.rows.lb = out->first->data();
      st.rows.wb = out->second->data();
    }
    st.early = 0;
    if (early_block(q)) {
      const std::size_t nw = std::min(st.e + nb, ncols) - st.e;
      if (split) {
        // The rows the next block waits for in chunks of half the size,
        // so that more workers share them.
        Completion& c = st.rows;
        c.small = std::max<std::size_t>(c.chunk / 2, 1);
        c.head = (std::min(nw, g) + c.small - 1) / c.small;
        const std::size_t rest = g - std::min(g, c.head * c.small);
        c.count = c.head + (rest + c.chunk - 1) / c.chunk;
        st.early = c.head;
      } else {
        st.early = (nw + st.rows.chunk - 1) / st.rows.chunk;
      }
    }
    // A block the stage before factored early is not this stage's work.
    st.total = (q > 0 && early_block(q - 1) ? 0 : 1) + st.rows.count;
    if (q == 0) return;
    const std::size_t pw = st.w - nb, pg = m - st.w;
    st.done = Rows{pairs[(q - 1) % 2].first->data(), pairs[(q - 1) % 2].second->data(), pg, nb};
    st.rows.owed = &st.done;
    st.nw = st.e - st.w;
    st.rest = ncols - st.e;
    st.ntiles = lower_trapezoid_tile_count(pg - st.nw, st.rest);
    st.nleft = left_batch(q) ? (pw + kLeftCols - 1) / kLeftCols : 0;
    st.total += st.rows.count + st.ntiles + st.nleft;
  }

  // Shared counters carry their stage in the high bits, so that a worker
  // still looking at an earlier stage never takes work of a later one.
  static constexpr int kShift = 40;
  static constexpr std::uint64_t kLow = (std::uint64_t(1) << kShift) - 1;
  static constexpr std::uint64_t tag(std::size_t q, std::uint64_t x) { return (std::uint64_t(q) << kShift) | x; }
  // kEarly: the block is factored by the stage before, beside this one;
  // `early` tells when it is done.
  enum : std::uint64_t { kFree, kRunning, kFactored, kEarly };
  // Each shared word on a cache line of its own: the workers waiting for
  // work read some of them all the time.
  alignas(64) std::atomic<std::size_t> stage{0};
  alignas(64) std::atomic<std::size_t> finished{0};
  alignas(64) std::atomic<std::size_t> total_perturbed{0};
  alignas(64) std::atomic<std::uint64_t> block{tag(0, kFree)};
  alignas(64) std::atomic<std::uint64_t> next_row{tag(0, 0)};
  alignas(64) std::atomic<std::uint64_t> next_owed{tag(0, 0)};
  alignas(64) std::atomic<std::uint64_t> next_tile{tag(0, 0)};
  alignas(64) std::atomic<std::uint64_t> next_left{tag(0, 0)};
  alignas(64) std::atomic<std::uint64_t> ready{tag(0, 0)};
  // The last panel whose block an earlier stage has factored (the next
  // block may be done before this stage's rows are).
  alignas(64) std::atomic<std::size_t> early{0};
  // Set (after `error`) by a failed block: every worker stops.
  alignas(64) std::atomic<bool> failed{false};
  // The next block's update from this panel comes in pieces, one for each
  // pair of the chunks of rows it reads (those rows are the block's rows
  // and columns): made by whoever brings the last of its inputs, the
  // first tile included, which takes the update of the panel before.
  static constexpr std::size_t kMaxPieces = 16;
  std::array<std::atomic<std::uint64_t>, kMaxPieces> pieces{};  // all tag(0, 0)
  // Each row chunk's owed update: free, being made, made; tagged with
  // the stage too, since the owed updates' counter may still hold
  // unclaimed numbers when a stage ends (the row chunks make most of
  // them), and a late worker's claim must not make one again.
  enum : std::uint64_t { kOwed, kMaking, kMade };
  std::array<std::atomic<std::uint64_t>, kMaxRowChunks + kTrapezoidTile / 2> owing{};
  std::optional<TovikError> error;
  bool claim(std::atomic<std::uint64_t>& c, std::size_t q, std::size_t limit, std::size_t& out) {
    std::uint64_t v = c.load();
    while ((v >> kShift) == q && (v & kLow) < limit) {
      if (c.compare_exchange_weak(v, v + 1)) {
        out = static_cast<std::size_t>(v & kLow);
        return true;
      }
    }
    return false;
  }
  // Counts finished work of stage q; whoever finishes its last piece opens
  // the next stage (or ends them all after a failed block). The next
  // panel's block, when this stage factors it, is not counted: the next
  // stage's products and row updates need only this stage's rows and
  // tiles, so they start beside it; its row solves wait for it.
  void finish(std::size_t q, const Stage& st, std::size_t k) {
    if (finished.fetch_add(k) + k != st.total) return;
    // Only the last stage can be left with nothing to do (its block
    // factored early, no rows below it and no columns after it).
    Stage next;
    const bool stop = failed.load();
    if (!stop && q + 1 < npanels) stage_of(q + 1, next);
    if (stop || q + 1 >= npanels || next.total == 0) {
      stage.store(npanels);
      return;
    }
    finished.store(0);
    for (auto& x : owing) x.store(tag(q + 1, kOwed));
    for (auto* c : {&next_row, &next_owed, &next_tile, &next_left, &ready}) c->store(tag(q + 1, 0));
    for (auto& x : pieces) x.store(tag(q + 1, 0));
    block.store(tag(q + 1, early_block(q) ? kEarly : kFree));
    stage.store(q + 1);
  }
  // The next block: made by whoever makes the last piece of its update,
  // once that worker's own task is counted, beside the rest of this stage
  // and the start of the next (the block's entries are final, nothing
  // else touches them, and it has a multiplier buffer of its own). A
  // failure stops every worker.
  bool factor_block(std::size_t w, std::size_t e) {
    auto got = factor_panel_block<T>(front, m, w, e, kBkAlpha, perturbation, nb, f.pivot_data(), f.buffers(w));
    if (!got) {
      error = std::move(got.error());
      failed.store(true);
      return false;
    }
    total_perturbed.fetch_add(*got);
    return true;
  }
  void next_block(std::size_t q, const Stage& st) {
    if (factor_block(st.e, std::min(st.e + nb, ncols))) early.store(q + 1);
  }
  // Piece (i, j), i >= j: the block's rows of chunk i in its columns of
  // chunk j, once both chunks are solved (and the first tile made). True
  // when it was the last piece: the caller then factors the block.
  bool arrive(std::size_t q, const Stage& st, std::size_t i, std::size_t j) {
    const std::size_t p = i * (i + 1) / 2 + j;
    if (p >= kMaxPieces) internal_failure("bk_factor_front: too many pieces of the next block's update");
    const std::size_t need = (i == j ? 1 : 2) + (q > 0 ? 1 : 0);
    if ((pieces[p].fetch_add(1) & kLow) + 1 != need) return false;
    const std::size_t e2 = std::min(st.e + nb, ncols), ld = m - st.e;
    auto [i0, i1] = f.range(st.rows, i);
    auto [j0, j1] = f.range(st.rows, j);
    i1 = std::min(i1, e2);
    j1 = std::min(j1, e2);
    if (i == j) {
      lower_trapezoid_subtract<T>(a + i0 * m + i0, m, i1 - i0, i1 - i0, nb, st.rows.wb + (i0 - st.e), ld,
                                  st.rows.lb + (i0 - st.e), ld, false, settings);
    } else {
      dense::gemm_backend::gemm<T>(i1 - i0, j1 - j0, nb, a + j0 * m + i0, static_cast<std::ptrdiff_t>(m), 1, one<T>(), -one<T>(), true,
                  st.rows.wb + (i0 - st.e), static_cast<std::ptrdiff_t>(ld), st.rows.lb + (j0 - st.e), 1,
                  static_cast<std::ptrdiff_t>(ld), sequential);
    }
    // The last of the early·(early+1)/2 pieces.
    return (ready.fetch_add(1) & kLow) + 1 == st.early * (st.early + 1) / 2;
  }
  // Row chunk i of the next block's rows is solved.
  bool chunk_ready(std::size_t q, const Stage& st, std::size_t i) {
    bool due = false;
    for (std::size_t j = 0; j < st.early; ++j) due |= arrive(q, st, std::max(i, j), std::min(i, j));
    return due;
  }
  // The first tile is made.
  bool tile_ready(std::size_t q, const Stage& st) {
    bool due = false;
    for (std::size_t i = 0; i < st.early; ++i)
      for (std::size_t j = 0; j <= i; ++j) due |= arrive(q, st, i, j);
    return due;
  }
  // Tile i of the columns after the panel; the first one may bring the
  // last input of the next block's update.
  void run_tile(std::size_t q, const Stage& st, std::size_t i) {
    lower_trapezoid_subtract_tile<T>(i, a + st.e * m + st.e, m, st.done.ld - st.nw, st.rest, nb, st.done.wb + st.nw,
                                     st.done.ld, st.done.lb + st.nw, st.done.ld, settings);
    const bool due = i == 0 && st.early != 0 && tile_ready(q, st);
    finish(q, st, 1);
    if (due) next_block(q, st);
  }
  bool take_owed(std::size_t q, const Stage& st, std::size_t i) {
    std::uint64_t free = tag(q, kOwed);
    if (!owing[i].compare_exchange_strong(free, tag(q, kMaking))) return false;
    f.owe_rows(st.rows, i);
    owing[i].store(tag(q, kMade));
    finish(q, st, 1);
    return true;
  }
  void worker(std::size_t) {
    std::size_t idle = 0;
    Stage st;
    std::size_t seen = npanels;
    while (true) {
      const std::size_t q = stage.load();
      if (q >= npanels || failed.load()) return;
      if (q != seen) {
        stage_of(q, st);
        seen = q;
      }
      std::size_t i = 0;
      std::uint64_t expected = tag(q, kFree);
      if (block.load() == expected && block.compare_exchange_strong(expected, tag(q, kRunning))) {
        if (q > 0 && !early_block(q - 1)) {
          lower_trapezoid_subtract<T>(a + st.w * m + st.w, m, st.nw, st.nw, nb, st.done.wb, st.done.ld, st.done.lb,
                                      st.done.ld, false, settings);
        }
        // A failed block's row chunks are never solved: every worker stops.
        if (!factor_block(st.w, st.e)) return;
        block.store(tag(q, kFactored));
        finish(q, st, 1);
        idle = 0;
        continue;
      }
      // The first tile (the next block's columns) before the rows: the
      // next block waits for it.
      if (q > 0 && st.early != 0 && claim(next_tile, q, 1, i)) {
        run_tile(q, st, i);
        idle = 0;
        continue;
      }
      const std::uint64_t b = block.load();
      const bool solvable = b == tag(q, kFactored) || (b == tag(q, kEarly) && early.load() >= q);
      if (solvable && claim(next_row, q, st.rows.count, i)) {
        if (q > 0 && !take_owed(q, st, i)) {
          // Being made by another worker: finished soon.
          while (owing[i].load() != tag(q, kMade)) parallel::spin_pause();
        }
        f.solve_rows(st.rows, i);
        const bool due = i < st.early && chunk_ready(q, st, i);
        finish(q, st, 1);
        if (due) next_block(q, st);
        idle = 0;
        continue;
      }
      if (q > 0 && claim(next_owed, q, st.rows.count, i)) {
        take_owed(q, st, i);
        idle = 0;
        continue;
      }
      if (q > 0 && claim(next_tile, q, st.ntiles, i)) {
        run_tile(q, st, i);
        idle = 0;
        continue;
      }
      if (q > 0 && claim(next_left, q, st.nleft, i)) {
        f.left_panels(q - 2, q, i);
        finish(q, st, 1);
        idle = 0;
        continue;
      }
      // The work left is being done by others; keep the processor
      // rather than hand it to another process for a whole time slice.
      if (++idle < 4096) {
        parallel::spin_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }
};

template <Scalar T>
Result<std::size_t> FrontFactorizer<T>::look_ahead_schur() {
  return LookAhead(*this).run();
}

template <Scalar T>
Result<std::size_t> FrontFactorizer<T>::run() {
  refill(sc.d, ncols, zero<T>());
  refill(sc.dsub, ncols, zero<T>());
  refill(sc.flags, ncols, std::uint8_t(0));
  sc.lperm.clear();
  memory::reserve_grown(sc.lperm, m);
  for (std::size_t i = 0; i < m; ++i) sc.lperm.push_back(i);
  // The panel buffers are written before they are read (the interchange
  // record is reset by each panel step): no clearing, which small fronts
  // would otherwise pay for on every call.
  for (Vec<T>* x : {&sc.u, &sc.v}) grow_to(*x, m);
  grow_to(sc.lpanel, nb * nb);
  grow_to(sc.ipiv, npanels * nb);
  if (npanels > 1) grow_to(sc.lpanel2, nb * nb);
  if (ncols == 0) return std::size_t(0);

  auto got = settings.use_gemm_schur ? look_ahead_schur() : plain_schur();
  if (!got) return got;

  // The interchanges of the panels from `swapped` on in the columns left of
  // them.
  auto left = [&](std::size_t i) { left_panels(swapped, npanels, i); };
  const std::size_t nleft = (ncols + kLeftCols - 1) / kLeftCols;
  if (split && nleft > 1) {
    parallel::for_each(nleft, 1, left);
  } else {
    for (std::size_t i = 0; i < nleft; ++i) left(i);
  }
  return got;
}

}  // namespace

template <Scalar T>
Result<std::size_t> bk_factor_front(std::span<T> front, std::size_t ncols, std::size_t m, Perturbation perturbation,
                                    const KernelSettings& settings, BkScratch<T>& sc, VectorLender<T>& vectors) {
  if (ncols > m || (ncols > 0 && front.size() / ncols < m)) {
    internal_failure("bk_factor_front: front smaller than m × ncols");
  }
  return FrontFactorizer<T>(front, ncols, m, perturbation, settings, sc, vectors).run();
}

template <Scalar T>
Inertia bk_inertia(std::span<const T> d, std::span<const T> dsub, std::span<const std::uint8_t> flags) {
  Inertia in;
  auto by_trace = [&](RealOf<T> tr, std::size_t count) {
    if (tr >= 0)
      in.positive += count;
    else
      in.negative += count;
  };
  for (std::size_t u = 0; u < d.size();) {
    if (flags[u] != 0) {
      const RealOf<T> det = real(d[u] * d[u + 1] - dsub[u] * dsub[u]);
      const RealOf<T> tr = real(d[u] + d[u + 1]);
      if (det < 0) {
        in.positive += 1;
        in.negative += 1;
      } else if (det > 0) {
        by_trace(tr, 2);
      } else {
        in.zero += 1;
        by_trace(tr, 1);
      }
      u += 2;
    } else {
      const RealOf<T> x = real(d[u]);
      if (x > 0)
        in.positive += 1;
      else if (x < 0)
        in.negative += 1;
      else
        in.zero += 1;
      u += 1;
    }
  }
  return in;
}

template <Scalar T>
LlEmitLdlt<T>::LlEmitLdlt(std::size_t n, Vec<std::size_t> offsets)
    : col_offset(std::move(offsets)),
      inverse(n, none),
      position(n, 0),
      d(n, zero<T>()),
      dsub(n, zero<T>()),
      is_2x2(n, 0) {}

template <Scalar T>
Result<void> ll_cdiv_emit(std::size_t s, const symbolic::SymbolicFactorization& analysis,
                          const supernodal::LlSchedule& schedule, BkScratch<T>& scratch, VectorLender<T>& vectors,
                          LlEmitLdlt<T>& emit, Perturbation perturbation, std::atomic<std::size_t>& perturbed,
                          const KernelContext& context, std::span<T> front) {
  if (s >= analysis.supernodes.size() || s >= schedule.nsuper() || s >= emit.col_offset.size()) {
    internal_failure("ll_cdiv_emit: no such supernode");
  }
  const std::size_t ncols = analysis.supernodes[s].ncols;
  const std::span<const std::uint32_t> rows = schedule.rows(s);
  const std::size_t m = rows.size();
  const std::size_t base = emit.col_offset[s];
  if (m < ncols || (ncols > 0 && front.size() / ncols < m) || base > emit.d.size() || emit.d.size() - base < ncols) {
    internal_failure("ll_cdiv_emit: front or emission record too small");
  }
  auto got = bk_factor_front<T>(front, ncols, m, perturbation, context.kernels, scratch, vectors);
  if (!got) return fail(std::move(got.error()));
  if (*got != 0) perturbed.fetch_add(*got);
  // The pivot search stays inside each panel: multipliers of the rows after
  // it are not bounded, and large ones let rounding errors grow. Measured as
  // l^2 |D|, the size of the updates the multipliers make, as LU's measure
  // (the square of a Cholesky factor's entry when A is definite: at most 1
  // for a scaled matrix, so definite matrices never count), over every row
  // after the pivot, inside the block and below it. The unit diagonal of L
  // makes |D| itself one of these terms: D's largest entry is kept apart,
  // to be measured against the matrix's largest (growth over many columns,
  // each with small multipliers, shows only there).
  if (context.grown != nullptr) {
    double big = 0.0, dbig = 0.0;
    for (std::size_t j = 0; j < ncols; ++j) {
      double dj = squared_modulus_wide(scratch.d[j]);
      if (scratch.flags[j] != 0 || (j > 0 && scratch.flags[j - 1] != 0)) {
        const std::size_t f = scratch.flags[j] != 0 ? j : j - 1;
        dj = nan_max(nan_max(squared_modulus_wide(scratch.d[f]), squared_modulus_wide(scratch.d[f + 1])), squared_modulus_wide(scratch.dsub[f]));
      }
      dbig = nan_max(dbig, dj);
      const std::size_t skip = scratch.flags[j] != 0 ? 2 : 1;  // a 2x2 block's sub-diagonal is D's
      if (j + skip >= m) continue;
      const double g2 = max_sq(front.data() + j * m + j + skip, m - j - skip) * std::sqrt(dj);
      big = nan_max(big, g2);
    }
    if (!(big <= context.growth_limit))
      context.grown->fetch_add(1, std::memory_order_relaxed);
    if (context.largest != nullptr) settings::raise_largest(*context.largest, std::sqrt(dbig));
  }

  const auto& lp = scratch.lperm;
  for (std::size_t u = 0; u < ncols;) {
    const std::size_t h = rows[lp[u]];
    emit.inverse[h] = base + u;
    emit.position[base + u] = analysis.perm[h];
    emit.d[base + u] = scratch.d[u];
    if (scratch.flags[u] != 0) {
      const std::size_t h2 = rows[lp[u + 1]];
      emit.inverse[h2] = base + u + 1;
      emit.position[base + u + 1] = analysis.perm[h2];
      emit.d[base + u + 1] = scratch.d[u + 1];
      emit.dsub[base + u] = scratch.dsub[u];
      emit.is_2x2[base + u] = 1;
      u += 2;
    } else {
      u += 1;
    }
  }
  const Inertia in = bk_inertia<T>(scratch.d, scratch.dsub, scratch.flags);
  emit.n_pos.fetch_add(in.positive);
  emit.n_neg.fetch_add(in.negative);
  emit.n_zero.fetch_add(in.zero);
  return {};
}

template <Scalar T>
std::pair<std::uint64_t, std::uint64_t> ll_cdiv_scratch(std::uint64_t ncols, std::uint64_t m,
                                                        const KernelSettings& settings) {
  using memory::grown;
  const std::uint64_t t = memory::saturating_mul(memory::saturating_mul(ncols, ncols), m) >= settings.fork_min_flops
                              ? settings.par_cdiv
                              : kNever;
  const std::uint64_t nb = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(std::max<std::uint64_t>(ncols, 1), settings.panel_width(settings.panel_nb, ncols)));
  // Every panel but the last copies its rows below into a buffer pair: the
  // first pair (f) for even panels; with the dense products the second
  // pair (g and h) for odd ones, without them the first pair again and the
  // product of all remaining columns in g.
  std::uint64_t f = 0, g = 0, h = 0, planes = 0, p = 0;
  for (std::uint64_t w = 0; ncols > 0 && w + nb < ncols; w += nb, ++p) {
    const std::uint64_t e = w + nb, G = m - e, F = e - w, rem = ncols - e;
    if (!settings.use_gemm_schur) {
      f = grown(f, F * G);
      g = grown(g, G * rem);
      continue;
    }
    if (p % 2 == 0) {
      f = grown(f, G * F);
    } else {
      g = grown(g, G * F);
      h = grown(h, G * F);
    }
    const std::uint64_t nw = std::min(e + nb, ncols) - e, rest = rem - nw, below = G - nw;
    const std::uint64_t chunk = t != kNever ? kRowChunk : std::max<std::uint64_t>(below, 1);
    auto product = [&](std::uint64_t r) {
      if (r == 0) return;
      planes = std::max(planes, dense::gemm_backend::split_plane_entries(
                                    r, nw, F, false, settings.complex_split_min_ratio, settings.complex_split_tile));
    };
    product(std::min(chunk, below));
    product(below % chunk);
    planes = std::max(planes, lower_trapezoid_planes(nw, nw, F, settings));
    planes = std::max(planes, lower_trapezoid_planes(below, rest, F, settings));
  }
  const std::uint64_t S = sizeof(T);
  const std::uint64_t tb = std::max<std::uint64_t>(settings.trailing_block, 1);
  const std::uint64_t bytes = 16 * nb + S * (g + h + 2 * (f + nb * nb) + m * (tb + 5));
  return {bytes, is_complex_v<T> ? planes : 0};
}

#define TOVIK_BK_INST(T)                                                                                               \
  template struct BkScratch<T>;                                                                                        \
  template struct LlEmitLdlt<T>;                                                                                       \
  template void apply_bk_panel_trailing<T>(T*, std::size_t, std::size_t, std::size_t, std::span<const T>,              \
                                           std::span<const T>, std::span<const std::uint8_t>,                          \
                                           std::span<const std::size_t>, std::span<const T>, std::size_t, std::size_t, \
                                           std::size_t, std::uint64_t, Vec<T>&);                                       \
  template void swap_sym_lower_bounded<T>(T*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);        \
  template void apply_bk_panel_left<T>(T*, std::size_t, std::size_t, std::size_t, std::span<const std::uint8_t>,       \
                                       std::span<const std::size_t>, std::size_t, std::size_t);                        \
  template Result<std::size_t> ll_bk_panel_step<T>(std::span<T>, std::size_t, std::size_t, std::size_t, double,        \
                                                   Perturbation, std::size_t, std::uint64_t, std::uint64_t,            \
                                                   const PivotData<T>&, const PanelBuffers<T>&, VectorLender<T>&);     \
  template Result<std::size_t> bk_factor_front<T>(std::span<T>, std::size_t, std::size_t, Perturbation,                \
                                                  const KernelSettings&, BkScratch<T>&, VectorLender<T>&);             \
  template Inertia bk_inertia<T>(std::span<const T>, std::span<const T>, std::span<const std::uint8_t>);               \
  template Result<void> ll_cdiv_emit<T>(                                                                               \
      std::size_t, const symbolic::SymbolicFactorization&, const supernodal::LlSchedule&, BkScratch<T>&,               \
      VectorLender<T>&, LlEmitLdlt<T>&, Perturbation, std::atomic<std::size_t>&, const KernelContext&, std::span<T>);  \
  template std::pair<std::uint64_t, std::uint64_t> ll_cdiv_scratch<T>(std::uint64_t, std::uint64_t,                    \
                                                                      const KernelSettings&);
TOVIK_FOR_EACH_SCALAR(TOVIK_BK_INST)

}  // namespace tovik::numeric::ldlt
