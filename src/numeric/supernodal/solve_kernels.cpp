// The arithmetic of the supernodal solves: dense triangular row kernels, the
// per-node kernels for one and several right-hand sides, the large-node
// kernels with their tiles and split forms, and the diagonal solve.
//
// Every value is formed by a fixed sequence of rounded products and sums:
// ascending column order in forward sums, the four-partial-sum order of dot4
// in backward sums. Grouping right-hand sides by four or rows by four only
// decides which independent entries are formed side by side.

#include <algorithm>
#include <type_traits>

#include "numeric/supernodal/solve.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::supernodal {

namespace {

// Calls f(integral_constant<W>) for a group width 1..4.
template <class F>
void with_width(std::size_t w, F&& f) {
  switch (w) {
    case 4:
      f(std::integral_constant<std::size_t, 4>{});
      break;
    case 3:
      f(std::integral_constant<std::size_t, 3>{});
      break;
    case 2:
      f(std::integral_constant<std::size_t, 2>{});
      break;
    default:
      f(std::integral_constant<std::size_t, 1>{});
      break;
  }
}

// Forward triangle of rows [c0, c1), right-hand sides g0 .. g0+W-1.
template <Scalar T, std::size_t W, std::size_t IB>
inline void tri_block(T* x, const T* panel, const T* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs,
                      std::size_t g0, std::size_t c0, std::size_t i, std::size_t ib) {
  const std::size_t rb = IB == 0 ? ib : IB;
  T acc[4][W];
  for (std::size_t p = 0; p < rb; ++p)
    for (std::size_t q = 0; q < W; ++q) acc[p][q] = x[(i + p) * nrhs + g0 + q];
  for (std::size_t k = c0; k < i; ++k) {
    const T* col = panel + k * ld + i;
    const T* xk = x + k * nrhs + g0;
    T xv[W];
    for (std::size_t q = 0; q < W; ++q) xv[q] = xk[q];
    for (std::size_t p = 0; p < rb; ++p) {
      const T l = col[p];
      for (std::size_t q = 0; q < W; ++q) acc[p][q] = acc[p][q] - l * xv[q];
    }
  }
  for (std::size_t p = 0; p < rb; ++p) {
    for (std::size_t m = 0; m < p; ++m) {
      const T l = panel[(i + m) * ld + i + p];
      for (std::size_t q = 0; q < W; ++q) acc[p][q] = acc[p][q] - l * acc[m][q];
    }
    if (i + p < ninv) {
      const T d = inv[i + p];
      for (std::size_t q = 0; q < W; ++q) acc[p][q] = acc[p][q] * d;
    }
  }
  for (std::size_t p = 0; p < rb; ++p)
    for (std::size_t q = 0; q < W; ++q) x[(i + p) * nrhs + g0 + q] = acc[p][q];
}

template <Scalar T, std::size_t W>
void tri_group(T* x, const T* panel, const T* inv, std::size_t ninv, std::size_t ld, std::size_t nrhs, std::size_t g0,
               std::size_t c0, std::size_t c1) {
  for (std::size_t i = c0; i < c1; i += 4) {
    const std::size_t ib = std::min<std::size_t>(4, c1 - i);
    if (ib == 4) {
      tri_block<T, W, 4>(x, panel, inv, ninv, ld, nrhs, g0, c0, i, 4);
    } else {
      tri_block<T, W, 0>(x, panel, inv, ninv, ld, nrhs, g0, c0, i, ib);
    }
  }
}

template <Scalar T>
void tri_group_any(std::span<T> x, std::span<const T> panel, std::span<const T> inv, std::size_t ld, std::size_t nrhs,
                   std::size_t g, std::size_t c0, std::size_t c1) {
  const std::size_t g0 = 4 * g;
  with_width(std::min<std::size_t>(4, nrhs - g0), [&](auto w) {
    tri_group<T, decltype(w)::value>(x.data(), panel.data(), inv.data(), inv.size(), ld, nrhs, g0, c0, c1);
  });
}

// acc[p][k] = sum over q in [j0, j1) of panel[q ld + row + p] src[q nrhs + k0 + k],
// from zero in ascending q.
template <Scalar T, std::size_t RB, std::size_t KW>
inline void tile_sum(T (&acc)[RB][KW], const T* panel, std::size_t ld, std::size_t row, const T* src, std::size_t nrhs,
                     std::size_t k0, std::size_t j0, std::size_t j1) {
  for (std::size_t p = 0; p < RB; ++p)
    for (std::size_t k = 0; k < KW; ++k) acc[p][k] = T{};
  for (std::size_t q = j0; q < j1; ++q) {
    const T* col = panel + q * ld + row;
    const T* sv = src + q * nrhs + k0;
    T s[KW];
    for (std::size_t k = 0; k < KW; ++k) s[k] = sv[k];
    for (std::size_t p = 0; p < RB; ++p) {
      const T l = col[p];
      for (std::size_t k = 0; k < KW; ++k) acc[p][k] = acc[p][k] + l * s[k];
    }
  }
}

// Runs sink(row, acc) for every row of [row0, row0 + m) and every group of
// right-hand sides, acc holding that row's sums (tiles of 4 rows, 8 for one
// right-hand side, then single rows).
template <Scalar T, class Sink>
void tiles(std::size_t m, const T* panel, std::size_t ld, std::size_t row0, const T* src, std::size_t nrhs,
           std::size_t j0, std::size_t j1, Sink&& sink) {
  for (std::size_t k0 = 0; k0 < nrhs; k0 += 4) {
    with_width(std::min<std::size_t>(4, nrhs - k0), [&](auto kw) {
      constexpr std::size_t KW = decltype(kw)::value;
      constexpr std::size_t RB = KW == 1 ? 8 : 4;
      std::size_t t = 0;
      for (; t + RB <= m; t += RB) {
        T acc[RB][KW];
        tile_sum<T, RB, KW>(acc, panel, ld, row0 + t, src, nrhs, k0, j0, j1);
        for (std::size_t p = 0; p < RB; ++p) sink(t + p, k0, acc[p], KW);
      }
      for (; t < m; ++t) {
        T acc[1][KW];
        tile_sum<T, 1, KW>(acc, panel, ld, row0 + t, src, nrhs, k0, j0, j1);
        sink(t, k0, acc[0], KW);
      }
    });
  }
}

// out[k] = sum over m < n of col[m] src[m nrhs + k], in the order of dot4.
template <Scalar T, std::size_t KW>
inline void dot4_group(T (&out)[KW], const T* col, const T* src, std::size_t nrhs, std::size_t n) {
  T s[4][KW];
  for (std::size_t t = 0; t < 4; ++t)
    for (std::size_t k = 0; k < KW; ++k) s[t][k] = T{};
  const std::size_t n4 = n & ~std::size_t(3);
  for (std::size_t m = 0; m < n4; m += 4) {
    for (std::size_t t = 0; t < 4; ++t) {
      const T l = col[m + t];
      const T* sv = src + (m + t) * nrhs;
      for (std::size_t k = 0; k < KW; ++k) s[t][k] = s[t][k] + l * sv[k];
    }
  }
  for (std::size_t k = 0; k < KW; ++k) out[k] = (s[0][k] + s[1][k]) + (s[2][k] + s[3][k]);
  for (std::size_t m = n4; m < n; ++m) {
    const T l = col[m];
    const T* sv = src + m * nrhs;
    for (std::size_t k = 0; k < KW; ++k) out[k] = out[k] + l * sv[k];
  }
}

// Backward triangle of block [lo, hi) for right-hand sides g0 .. g0+W-1:
// upd(c) += in-block dot, x(c) -= upd(c), x(c) *= inv[c].
template <Scalar T, std::size_t W>
void tri_back_group(T* x, T* upd, std::size_t nrhs, std::size_t g0, std::size_t lo, std::size_t hi, const T* panel,
                    std::size_t ld, const T* inv) {
  for (std::size_t c = hi; c-- > lo;) {
    T a[W];
    dot4_group<T, W>(a, panel + c * ld + c + 1, x + (c + 1) * nrhs + g0, nrhs, hi - c - 1);
    T* u = upd + c * nrhs + g0;
    T* xc = x + c * nrhs + g0;
    for (std::size_t k = 0; k < W; ++k) {
      u[k] = u[k] + a[k];
      xc[k] = xc[k] - u[k];
    }
    if (inv != nullptr)
      for (std::size_t k = 0; k < W; ++k) xc[k] = xc[k] * inv[c];
  }
}

template <Scalar T>
void tri_back_group_any(T* x, T* upd, std::size_t nrhs, std::size_t g, std::size_t lo, std::size_t hi, const T* panel,
                        std::size_t ld, const T* inv) {
  const std::size_t g0 = 4 * g;
  with_width(std::min<std::size_t>(4, nrhs - g0),
             [&](auto w) { tri_back_group<T, decltype(w)::value>(x, upd, nrhs, g0, lo, hi, panel, ld, inv); });
}

std::size_t groups_of(std::size_t nrhs) { return nrhs / 4 + (nrhs % 4 != 0 ? 1 : 0); }

}  // namespace

template <Scalar T>
void tri_rows(std::span<T> x, std::span<const T> panel, std::span<const T> inv, std::size_t ld, std::size_t nrhs,
              std::size_t c0, std::size_t c1) {
  if (nrhs == 0 || c0 >= c1) return;
  if (x.size() < c1 * nrhs) symbolic::contract_failure("tri_rows", "right-hand side block too short");
  for (std::size_t g = 0; g < groups_of(nrhs); ++g) tri_group_any<T>(x, panel, inv, ld, nrhs, g, c0, c1);
}

template <Scalar T>
void tri_forward_split(std::span<T> x, std::size_t nrhs, std::span<const T> panel, std::span<const T> inv,
                       std::size_t ld, std::size_t c0, std::size_t c1) {
  if (nrhs == 0 || c0 >= c1) return;
  if (x.size() < c1 * nrhs) symbolic::contract_failure("tri_forward_split", "right-hand side block too short");
  parallel::for_each(groups_of(nrhs), 1, [&](std::size_t g) { tri_group_any<T>(x, panel, inv, ld, nrhs, g, c0, c1); });
}

template <Scalar T>
void tri_backward_split(std::span<T> x, std::span<T> updates, std::size_t nrhs, std::size_t lo, std::size_t hi,
                        std::span<const T> panel, std::size_t ld, std::span<const T> inv) {
  if (nrhs == 0 || lo >= hi) return;
  if (x.size() < hi * nrhs || updates.size() < hi * nrhs)
    symbolic::contract_failure("tri_backward_split", "buffers too short");
  const T* iv = inv.empty() ? nullptr : inv.data();
  parallel::for_each(groups_of(nrhs), 1, [&](std::size_t g) {
    tri_back_group_any<T>(x.data(), updates.data(), nrhs, g, lo, hi, panel.data(), ld, iv);
  });
}

template <Scalar T>
void panel_tiles(std::span<T> dst, std::span<const T> panel, std::size_t ld, std::size_t row0, std::span<const T> src,
                 std::size_t nrhs, std::size_t j0, std::size_t j1) {
  if (nrhs == 0 || j0 >= j1) return;
  const std::size_t m = dst.size() / nrhs;
  T* d = dst.data();
  tiles<T>(m, panel.data(), ld, row0, src.data(), nrhs, j0, j1,
           [&](std::size_t t, std::size_t k0, const T* acc, std::size_t kw) {
             T* out = d + t * nrhs + k0;
             for (std::size_t k = 0; k < kw; ++k) out[k] = out[k] - acc[k];
           });
}

template <Scalar T>
Result<void> solve_diagonal(const DiagonalPivots<T>& pv, std::span<T> x, std::size_t nrhs) {
  const std::size_t n = pv.n;
  if (n == 0) return {};
  if (pv.d.size() < n || pv.dsub.size() < n || pv.is_2x2.size() < n || x.size() < n * nrhs)
    symbolic::contract_failure("solve_diagonal", "pivot record or right-hand side too short");
  auto is_zero = [](T v) {
    if constexpr (is_complex_v<T>)
      return v.re == 0 && v.im == 0;
    else
      return v == 0;
  };
  auto recip = [](T v) {
    if constexpr (is_complex_v<T>) {
      const auto m = v.im * v.im + v.re * v.re;
      return T(v.re / m, -v.im / m);
    } else {
      return T(1) / v;
    }
  };
  std::size_t i = 0;
  while (i < n) {
    if (pv.is_2x2[i] != 0) {
      if (i + 1 >= n) symbolic::contract_failure("solve_diagonal", "2x2 block at the last position");
      const T a = pv.d[i], b = pv.dsub[i], c = pv.d[i + 1];
      const T det = (a * c) - (b * b);
      if (is_zero(det)) return fail(TovikError::rank_deficient());
      const T t = recip(det);
      T* r1 = x.data() + i * nrhs;
      T* r2 = r1 + nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) {
        const T x1 = r1[k], x2 = r2[k];
        r1[k] = (c * x1 - b * x2) * t;
        r2[k] = (a * x2 - b * x1) * t;
      }
      i += 2;
    } else {
      const T d = pv.d[i];
      if (is_zero(d)) return fail(TovikError::rank_deficient());
      const T t = recip(d);
      T* r = x.data() + i * nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) r[k] = r[k] * t;
      i += 1;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Per-node kernels.

template <Scalar T>
void SolvePlan<T>::fwd_node(std::uint32_t s, std::span<T> xs, std::span<T> dest, Vec<T>& products) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < v.c0 + w) symbolic::contract_failure("fwd_node", "x too short");
  T* x = xs.data() + v.c0;
  const T* panel = v.panel.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  for (std::size_t i = 0; i < w; ++i) {
    if (scale) x[i] = x[i] * inv[i];
    const T xi = x[i];
    const T* col = panel + i * ld;
    for (std::size_t l = i + 1; l < w; ++l) x[l] = x[l] - col[l] * xi;
  }
  if (r == 0) return;
  products.assign(r, T{});
  T* prod = products.data();
  for (std::size_t i = 0; i < w; ++i) {
    const T xi = x[i];
    const T* col = panel + i * ld + w;
    for (std::size_t k = 0; k < r; ++k) prod[k] = prod[k] + col[k] * xi;
  }
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) {
    if (sl[k] == kNoSlot) {
      T& t = xs[rw[k]];
      t = t - prod[k];
    } else {
      T& t = dest[sl[k]];
      t = t + prod[k];
    }
  }
}

template <Scalar T>
void SolvePlan<T>::fwd_node_block(std::uint32_t s, std::size_t nrhs, std::span<T> xs, std::span<T> dest,
                                  Vec<T>& products) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("fwd_node_block", "x too short");
  std::span<const T> inv;
  if (inv_diag.size() >= v.c0 + w) inv = std::span<const T>(inv_diag).subspan(v.c0, w);
  std::span<T> own = xs.subspan(v.c0 * nrhs, w * nrhs);
  tri_rows<T>(own, v.panel, inv, ld, nrhs, 0, w);
  if (r == 0) return;
  products.assign(r * nrhs, T{});
  T* prod = products.data();
  tiles<T>(r, v.panel.data(), ld, w, own.data(), nrhs, 0, w,
           [&](std::size_t m, std::size_t k0, const T* acc, std::size_t kw) {
             T* out = prod + m * nrhs + k0;
             for (std::size_t k = 0; k < kw; ++k) out[k] = acc[k];
           });
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  for (std::size_t m = 0; m < r; ++m) {
    const T* pm = prod + m * nrhs;
    if (sl[m] == kNoSlot) {
      T* t = xs.data() + std::size_t(rw[m]) * nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) t[k] = t[k] - pm[k];
    } else {
      T* t = dest.data() + std::size_t(sl[m]) * nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) t[k] = t[k] + pm[k];
    }
  }
}

template <Scalar T>
void SolvePlan<T>::bwd_node(std::uint32_t s, std::span<T> xs, Vec<T>& gathered) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < v.c0 + w) symbolic::contract_failure("bwd_node", "x too short");
  gathered.clear();
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) gathered.push_back(xs[rw[k]]);
  T* x = xs.data() + v.c0;
  const T* panel = v.panel.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  for (std::size_t i = w; i-- > 0;) {
    const T* col = panel + i * ld;
    T a = dot4(col + w, gathered.data(), r);
    for (std::size_t l = i + 1; l < w; ++l) a = a + col[l] * x[l];
    x[i] = x[i] - a;
    if (scale) x[i] = x[i] * inv[i];
  }
}

template <Scalar T>
void SolvePlan<T>::bwd_node_block(std::uint32_t s, std::size_t nrhs, std::span<T> xs, Vec<T>& gathered) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("bwd_node_block", "x too short");
  gathered.clear();
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t m = 0; m < r; ++m) {
    const T* src = xs.data() + std::size_t(rw[m]) * nrhs;
    gathered.insert(gathered.end(), src, src + nrhs);
  }
  T* x = xs.data() + v.c0 * nrhs;
  const T* panel = v.panel.data();
  const T* g = gathered.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  for (std::size_t k0 = 0; k0 < nrhs; k0 += 4) {
    with_width(std::min<std::size_t>(4, nrhs - k0), [&](auto kw) {
      constexpr std::size_t KW = decltype(kw)::value;
      for (std::size_t i = w; i-- > 0;) {
        const T* col = panel + i * ld;
        T a[KW];
        dot4_group<T, KW>(a, col + w, g + k0, nrhs, r);
        for (std::size_t l = i + 1; l < w; ++l) {
          const T lv = col[l];
          const T* xl = x + l * nrhs + k0;
          for (std::size_t k = 0; k < KW; ++k) a[k] = a[k] + lv * xl[k];
        }
        T* xi = x + i * nrhs + k0;
        for (std::size_t k = 0; k < KW; ++k) xi[k] = xi[k] - a[k];
        if (scale)
          for (std::size_t k = 0; k < KW; ++k) xi[k] = xi[k] * inv[i];
      }
    });
  }
}

// ---------------------------------------------------------------------------
// Large-node kernels.

template <Scalar T>
void SolvePlan<T>::apex_forward(std::uint32_t s, std::size_t nrhs, std::span<T> xs, std::span<T> dest, bool inner,
                                Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (nrhs == 0 || xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("apex_forward", "x too short");
  Vec<T>& B = scratch.rhs_rows;
  B.clear();
  B.insert(B.end(), xs.data() + v.c0 * nrhs, xs.data() + (v.c0 + w) * nrhs);
  B.resize(ld * nrhs, T{});
  std::span<const T> inv;
  if (inv_diag.size() >= v.c0 + w) inv = std::span<const T>(inv_diag).subspan(v.c0, w);
  const T* panel = v.panel.data();
  std::span<T> bs(B);
  const ColBlocks blocks = col_blocks(w, solve_block);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto [lo, hi] = blocks[b];
    if (inner && nrhs > 4) {
      tri_forward_split<T>(bs, nrhs, v.panel, inv, ld, lo, hi);
    } else if (nrhs > 1) {
      tri_rows<T>(bs, v.panel, inv, ld, nrhs, lo, hi);
    } else {
      T* bv = B.data();
      for (std::size_t i = lo; i < hi; ++i) {
        if (i < inv.size()) bv[i] = bv[i] * inv[i];
        const T bi = bv[i];
        const T* col = panel + i * ld;
        for (std::size_t l = i + 1; l < hi; ++l) bv[l] = bv[l] - col[l] * bi;
      }
    }
    if (hi == ld) break;
    std::span<const T> head(B.data(), hi * nrhs);
    auto tile = [&](std::size_t c, std::span<T> chunk) {
      panel_tiles<T>(chunk, v.panel, ld, hi + 128 * c, head, nrhs, lo, hi);
    };
    std::span<T> rest = bs.subspan(hi * nrhs);
    if (inner) {
      parallel::chunks_mut(rest, 128 * nrhs, tile);
    } else {
      for (std::size_t c = 0; c * 128 * nrhs < rest.size(); ++c)
        tile(c, rest.subspan(c * 128 * nrhs, std::min<std::size_t>(128 * nrhs, rest.size() - c * 128 * nrhs)));
    }
  }
  std::copy(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(w * nrhs),
            xs.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs));
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) {
    const T* bk = B.data() + (w + k) * nrhs;
    if (sl[k] == kNoSlot) {
      T* t = xs.data() + std::size_t(rw[k]) * nrhs;
      for (std::size_t c = 0; c < nrhs; ++c) t[c] = t[c] + bk[c];
    } else {
      T* t = dest.data() + std::size_t(sl[k]) * nrhs;
      for (std::size_t c = 0; c < nrhs; ++c) t[c] = t[c] - bk[c];
    }
  }
}

template <Scalar T>
void SolvePlan<T>::apex_backward(std::uint32_t s, std::size_t nrhs, std::span<T> xs, bool inner,
                                 Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (nrhs == 0 || xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("apex_backward", "x too short");
  Vec<T>& B = scratch.rhs_rows;
  B.clear();
  B.insert(B.end(), xs.data() + v.c0 * nrhs, xs.data() + (v.c0 + w) * nrhs);
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) {
    const T* src = xs.data() + std::size_t(rw[k]) * nrhs;
    B.insert(B.end(), src, src + nrhs);
  }
  Vec<T>& A = scratch.updates;
  A.assign(w * nrhs, T{});
  const T* inv = inv_diag.empty() ? nullptr : inv_diag.data() + v.c0;
  const T* panel = v.panel.data();
  const std::size_t K = solve_ancestor_chunk;
  const ColBlocks blocks = col_blocks(w, solve_block);
  for (std::size_t b = blocks.size(); b-- > 0;) {
    const auto [lo, hi] = blocks[b];
    if (hi < ld) {
      const T* tail = B.data() + hi * nrhs;
      auto chunk_body = [&](std::size_t c, std::span<T> part) {
        const std::size_t j0 = lo + c * K, j1 = j0 + part.size() / nrhs;
        for (std::size_t j = j0; j < j1; ++j) {
          const T* col = panel + j * ld + hi;
          T* out = A.data() + j * nrhs;
          if (nrhs == 1) {
            out[0] = dot4(col, tail, ld - hi);
            continue;
          }
          for (std::size_t k0 = 0; k0 < nrhs; k0 += 4)
            with_width(std::min<std::size_t>(4, nrhs - k0), [&](auto kw) {
              constexpr std::size_t KW = decltype(kw)::value;
              T a[KW];
              dot4_group<T, KW>(a, col, tail + k0, nrhs, ld - hi);
              for (std::size_t k = 0; k < KW; ++k) out[k0 + k] = a[k];
            });
        }
      };
      std::span<T> part(A.data() + lo * nrhs, (hi - lo) * nrhs);
      if (inner) {
        parallel::chunks_mut(part, K * nrhs, chunk_body);
      } else {
        for (std::size_t c = 0; c * K * nrhs < part.size(); ++c)
          chunk_body(c, part.subspan(c * K * nrhs, std::min<std::size_t>(K * nrhs, part.size() - c * K * nrhs)));
      }
    }
    if (inner && nrhs > 4) {
      tri_backward_split<T>(std::span<T>(B), std::span<T>(A), nrhs, lo, hi, v.panel, ld,
                            inv ? std::span<const T>(inv, w) : std::span<const T>());
    } else if (nrhs == 1) {
      T* bv = B.data();
      for (std::size_t j = hi; j-- > lo;) {
        const T* col = panel + j * ld;
        const T a = dot4(col + j + 1, bv + j + 1, hi - j - 1);
        A[j] = A[j] + a;
        bv[j] = bv[j] - A[j];
        if (inv) bv[j] = bv[j] * inv[j];
      }
    } else {
      for (std::size_t g = 0; g < groups_of(nrhs); ++g)
        tri_back_group_any<T>(B.data(), A.data(), nrhs, g, lo, hi, panel, ld, inv);
    }
  }
  std::copy(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(w * nrhs),
            xs.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs));
}

#define TOVIK_SOLVE_KERNELS(T)                                                                                       \
  template void tri_rows<T>(std::span<T>, std::span<const T>, std::span<const T>, std::size_t, std::size_t,          \
                            std::size_t, std::size_t);                                                               \
  template void tri_forward_split<T>(std::span<T>, std::size_t, std::span<const T>, std::span<const T>, std::size_t, \
                                     std::size_t, std::size_t);                                                      \
  template void tri_backward_split<T>(std::span<T>, std::span<T>, std::size_t, std::size_t, std::size_t,             \
                                      std::span<const T>, std::size_t, std::span<const T>);                          \
  template void panel_tiles<T>(std::span<T>, std::span<const T>, std::size_t, std::size_t, std::span<const T>,       \
                               std::size_t, std::size_t, std::size_t);                                               \
  template Result<void> solve_diagonal<T>(const DiagonalPivots<T>&, std::span<T>, std::size_t);                      \
  template struct SolvePlan<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_SOLVE_KERNELS)
#undef TOVIK_SOLVE_KERNELS

}  // namespace tovik::numeric::supernodal
