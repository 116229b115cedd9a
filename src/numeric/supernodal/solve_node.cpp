// The per-node kernels of the supernodal solves: one node's forward and
// backward step for one and several right-hand sides, and the large-node
// kernels with their column blocks, tiles and split forms.

#include <algorithm>

#include "numeric/supernodal/solve.hpp"
#include "numeric/supernodal/solve_dispatch.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::supernodal {

// Forward step of one node for one right-hand side. The node's own entries of xs are solved in
// place, while the sums for its below rows collect in products and are handed out afterwards,
// either to xs or to dest.
template <Scalar T>
void SolvePlan<T>::fwd_node(std::uint32_t s, std::span<T> xs, std::span<T> dest, Vec<T>& products) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < v.c0 + w) symbolic::contract_failure("fwd_node", "x too short");
  T* x = xs.data() + v.c0;
  const T* panel = v.panel.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  // One pass over the panel: each column eliminates the later rows of the
  // block and adds its products into the below-row sums.
  if (r > 0) products.assign(r, T{});
  T* prod = products.data();
  // The count of usable reciprocals is passed as w or 0; with 0 the null inv is not to be read and
  // the diagonal counts as ones.
  fwd_columns<T>(x, panel, ld, inv, scale ? w : 0, 0, w, prod, r);
  if (r == 0) return;
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  // A row without a slot is updated directly in xs, so its sum is subtracted. A row with a slot
  // adds its sum to dest unnegated. The two signs must stay opposite, and apex_forward has to
  // arrive at the same convention.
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

// Forward step of one node for several right-hand sides, in two stages: tri_rows finishes the
// node's own rows, then the tiles multiply them by the below rows of the panel. The second stage
// reads the solved values, so the order is fixed. No products buffer is needed here.
template <Scalar T>
void SolvePlan<T>::fwd_node_block(std::uint32_t s, std::size_t nrhs, std::span<T> xs, std::span<T> dest,
                                  [[maybe_unused]] Vec<T>& products) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < (v.c0 + w) * nrhs) symbolic::contract_failure("fwd_node_block", "x too short");
  std::span<const T> inv;
  // inv stays empty when there are no reciprocals, which tri_rows takes as a unit diagonal.
  // Otherwise it is cut to this node's columns, so that index 0 is the node's first column.
  if (inv_diag.size() >= v.c0 + w) inv = std::span<const T>(inv_diag).subspan(v.c0, w);
  std::span<T> own = xs.subspan(v.c0 * nrhs, w * nrhs);
  tri_rows<T>(own, v.panel, inv, ld, nrhs, 0, w);
  if (r == 0) return;
  // Each below row's sums go straight to their place as a tile finishes
  // them: the rows written are never the node's own, which the tiles read.
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  T* xd = xs.data();
  T* dd = dest.data();
  tiles<T>(r, v.panel.data(), ld, w, own.data(), nrhs, 0, w,
           [&](std::size_t m, std::size_t k0, const T* acc, std::size_t kw) {
             if (sl[m] == kNoSlot) {
               T* t = xd + std::size_t(rw[m]) * nrhs + k0;
               for (std::size_t k = 0; k < kw; ++k) t[k] = t[k] - acc[k];
             } else {
               T* t = dd + std::size_t(sl[m]) * nrhs + k0;
               for (std::size_t k = 0; k < kw; ++k) t[k] = t[k] + acc[k];
             }
           });
}

// Backward step of one node for one right-hand side, with the transpose of the panel. The entries
// of xs at the below rows must already be final, since they are read here and only the node's own
// entries are written.
template <Scalar T>
void SolvePlan<T>::bwd_node(std::uint32_t s, std::span<T> xs, Vec<T>& gathered) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  if (xs.size() < v.c0 + w) symbolic::contract_failure("bwd_node", "x too short");
  // The buffer only grows, so it may be longer than r and hold values of an earlier node past that
  // point; just the first r entries belong to this one.
  if (gathered.size() < r) gathered.resize(r);
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) gathered[k] = xs[rw[k]];
  T* x = xs.data() + v.c0;
  const T* panel = v.panel.data();
  const bool scale = !inv_diag.empty();
  const T* inv = scale ? inv_diag.data() + v.c0 : nullptr;
  // The below-row sums of several columns at once first (they need only the
  // gathered rows), when the node is narrow enough for a stack buffer.
  constexpr std::size_t kCols = 256;
  alignas(64) unsigned char below_bytes[kCols * sizeof(T)];  // uninitialised: only written, then read
  T* below = reinterpret_cast<T*>(below_bytes);
  const bool ahead = use_wide() && w <= kCols && r > 0;
  // The returned count is not looked at, so the call has to cover the single right-hand side in
  // full for columns 0 to w. Nodes wider than kCols form the same sums column by column in the
  // loop below.
  if (ahead) trailing_wide<T>(below, panel, ld, w, gathered.data(), 1, r, 0, w);
  // Columns run from last to first because x[i] needs the final x[l] for each l > i. With x[i] =
  // 10, one later entry 2 times x[l] = 3 and a reciprocal of 0.5, a is 6 and x[i] becomes (10 - 6)
  // * 0.5 = 2. Subtraction comes before scaling, the reverse of the forward step.
  for (std::size_t i = w; i-- > 0;) {
    const T* col = panel + i * ld;
    T a = ahead ? below[i] : dot4_fast(col + w, gathered.data(), r);
    for (std::size_t l = i + 1; l < w; ++l) a = a + col[l] * x[l];
    x[i] = x[i] - a;
    if (scale) x[i] = x[i] * inv[i];
  }
}

// The backward step of bwd_node for several right-hand sides. The below rows are first packed into
// gathered, nrhs values to a row, so that the kernels can walk them with a fixed stride instead of
// through the row indices.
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
  std::size_t kstart = 0;
  if (use_wide())
    kstart = over_wide_groups<T>(nrhs, [&](auto nv, std::size_t g0) {
      bwd_block_wide<T, decltype(nv)::value>(x, g, nrhs, g0, w, r, panel, ld, inv);
    });
  // Takes the right-hand sides left by the wide kernels, four at a time with a narrower last
  // group: for nrhs = 11 and kstart = 8 there is one pass with KW = 3. with_width turns the count
  // into a compile-time constant, which sizes the array a.
  for (std::size_t k0 = kstart; k0 < nrhs; k0 += 4) {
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

namespace {

// The scratch's row block holding the node's own rows of x, nrhs to a row.
template <Scalar T>
Vec<T>& own_rows(Scratch<T>& scratch, std::span<const T> xs, const NodeView<T>& v, std::size_t nrhs,
                 const char* kernel) {
  // A count of zero is refused because the callers divide by nrhs and use multiples of it as chunk
  // lengths.
  if (nrhs == 0 || xs.size() < (v.c0 + v.w) * nrhs) symbolic::contract_failure(kernel, "x too short");
  Vec<T>& B = scratch.rhs_rows;
  // Clearing matters beyond dropping old values: the block must end up exactly w rows long, as the
  // callers extend it from there with the below rows.
  B.clear();
  B.insert(B.end(), xs.data() + v.c0 * nrhs, xs.data() + (v.c0 + v.w) * nrhs);
  return B;
}

}  // namespace

// Forward step of a large node, worked in a contiguous copy B of its rows. Each column block is
// solved in its triangle, then its products are subtracted from all later rows of B, so the next
// block finds its rows up to date. Only at the end do results go to xs and dest. inner allows the
// work inside the node to be spread over threads.
template <Scalar T>
void SolvePlan<T>::apex_forward(std::uint32_t s, std::size_t nrhs, std::span<T> xs, std::span<T> dest, bool inner,
                                Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  Vec<T>& B = own_rows<T>(scratch, xs, v, nrhs, "apex_forward");
  // own_rows left w rows, so this growth fills precisely the below rows with zeros, and they start
  // as empty sums.
  B.resize(ld * nrhs, T{});
  std::span<const T> inv;
  if (inv_diag.size() >= v.c0 + w) inv = std::span<const T>(inv_diag).subspan(v.c0, w);
  const T* panel = v.panel.data();
  std::span<T> bs(B);
  const ColBlocks blocks = col_blocks(w, solve_block);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto [lo, hi] = blocks[b];
    if (nrhs == 1 && !inner) {
      // This path skips the tiles, so the kernel gets ld and has to carry the block's columns
      // through the rows after hi as well.
      fwd_one_block<T>(B.data(), panel, ld, inv, lo, hi);
      continue;
    }
    // Up to four right-hand sides form a single group, which leaves nothing to split among tasks.
    if (inner && nrhs > 4) {
      tri_forward_split<T>(bs, nrhs, v.panel, inv, ld, lo, hi);
    } else if (nrhs > 1) {
      tri_rows<T>(bs, v.panel, inv, ld, nrhs, lo, hi);
    } else {
      T* bv = B.data();
      // Elimination stops at row hi; the rows from hi on are left to the tiles, and updating them
      // here would subtract the products twice.
      for (std::size_t i = lo; i < hi; ++i) {
        if (i < inv.size()) bv[i] = bv[i] * inv[i];
        axpy<T, true>(bv + i + 1, panel + i * ld + i + 1, bv[i], hi - i - 1);
      }
    }
    if (hi == ld) break;
    std::span<const T> head(B.data(), hi * nrhs);
    // Chunk c begins 128 * c rows after hi: with hi = 64, chunk 2 starts at panel row 320. The 128
    // here and in the chunk length must agree, and the length must be a multiple of nrhs so that
    // chunks hold whole rows.
    auto tile = [&](std::size_t c, std::span<T> chunk) {
      panel_tiles<T>(chunk, v.panel, ld, hi + 128 * c, head, nrhs, lo, hi);
    };
    std::span<T> rest = bs.subspan(hi * nrhs);
    if (inner) {
      parallel::chunks_mut(rest, 128 * nrhs, tile);
    } else {
      // One call for all tiles: each row's sum is the same whatever the tiling.
      tile(0, rest);
    }
  }
  std::copy(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(w * nrhs),
            xs.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs));
  const std::uint32_t* rw = rows.data() + v.ro;
  const std::uint32_t* sl = row_slot.data() + v.ro;
  // The below rows of B began at zero and had products subtracted, so they hold negated sums. A
  // sum of 6 is stored as -6: adding it to xs and subtracting it from dest gives the same effect
  // as in fwd_node.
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

// Backward step of a large node, with blocks taken from last to first. For each block the sums
// over all rows after it go into A, then the triangle solve adds the sums inside the block,
// subtracts and scales. B holds the own rows followed by the gathered below rows, matching the
// panel's row order; reading ld - hi rows from hi relies on ld being w + r.
template <Scalar T>
void SolvePlan<T>::apex_backward(std::uint32_t s, std::size_t nrhs, std::span<T> xs, bool inner,
                                 Scratch<T>& scratch) const {
  const NodeView<T> v = node(s);
  const std::size_t w = v.w, r = v.r, ld = v.ld;
  Vec<T>& B = own_rows<T>(scratch, xs, v, nrhs, "apex_backward");
  const std::uint32_t* rw = rows.data() + v.ro;
  for (std::size_t k = 0; k < r; ++k) {
    const T* src = xs.data() + std::size_t(rw[k]) * nrhs;
    B.insert(B.end(), src, src + nrhs);
  }
  Vec<T>& A = scratch.updates;
  // Zeros are needed, not just space: a block with hi == ld has no later rows, skips the trailing
  // sums and goes into its triangle solve with these values.
  A.assign(w * nrhs, T{});
  const T* inv = inv_diag.empty() ? nullptr : inv_diag.data() + v.c0;
  const T* panel = v.panel.data();
  const std::size_t K = solve_ancestor_chunk;
  const ColBlocks blocks = col_blocks(w, solve_block);
  // One right-hand side on one thread: each block's below-block sums are
  // formed inside its in-block loop.
  const bool fused = nrhs == 1 && (!inner || parallel::threads() == 1) && !is_complex_v<T> && use_wide();
  for (std::size_t b = blocks.size(); b-- > 0;) {
    const auto [lo, hi] = blocks[b];
    if constexpr (!is_complex_v<T>) {
      if (fused) {
        back_block_one_wide<T, kFusedCols, kFusedSteps>(B.data(), A.data(), lo, hi, panel, ld, inv);
        continue;
      }
    }
    if (hi < ld) {
      const T* tail = B.data() + hi * nrhs;
      auto chunk_body = [&](std::size_t c, std::span<T> part) {
        // Columns follow from the chunk number, and the end from the chunk's length because the
        // last one may be short. If K were 16, chunk 2 of columns 64 to 100 would cover 96 to 100.
        const std::size_t j0 = lo + c * K, j1 = j0 + part.size() / nrhs;
        std::size_t j = j0;
        std::size_t kstart = 0;
        if (use_wide()) {
          kstart = trailing_wide<T>(A.data(), panel, ld, hi, tail, nrhs, ld - hi, j0, j1);
          // The wide kernel may cover only the first kstart right-hand sides; the loops below fill
          // in the others and must not start before kstart.
          if (kstart == nrhs) return;
        }
        if constexpr (!is_complex_v<T>) {
          // Real types: two columns at a time share the loads of the tail.
          for (; j + 2 <= j1; j += 2) {
            const T* col = panel + j * ld + hi;
            T* out = A.data() + j * nrhs;
            if (nrhs == 1) {
              isa::by_avx2<dot4_lanes2<T>>(out, col, col + ld, tail, ld - hi);
              continue;
            }
            std::size_t k0 = kstart;
            for (; k0 + 4 <= nrhs; k0 += 4)
              isa::by_avx2<dot4_group4x2<T>>(out + k0, out + nrhs + k0, col, col + ld, tail + k0, nrhs, ld - hi);
            if (k0 < nrhs)
              with_width(nrhs - k0, [&](auto kw) {
                constexpr std::size_t KW = decltype(kw)::value;
                T a[KW];
                dot4_group<T, KW>(a, col, tail + k0, nrhs, ld - hi);
                for (std::size_t k = 0; k < KW; ++k) out[k0 + k] = a[k];
                dot4_group<T, KW>(a, col + ld, tail + k0, nrhs, ld - hi);
                for (std::size_t k = 0; k < KW; ++k) out[nrhs + k0 + k] = a[k];
              });
          }
        }
        // Picks up the odd last column for real types, and all columns for complex ones, where j
        // is still j0.
        for (; j < j1; ++j) {
          const T* col = panel + j * ld + hi;
          T* out = A.data() + j * nrhs;
          if (nrhs == 1) {
            out[0] = dot4_fast(col, tail, ld - hi);
            continue;
          }
          for (std::size_t k0 = kstart; k0 < nrhs; k0 += 4)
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
        // Walks the same chunks on the calling thread. With 36 columns, K = 16 and nrhs = 2, the
        // 72 values split into 32, 32 and 8.
        for (std::size_t c = 0; c * K * nrhs < part.size(); ++c)
          chunk_body(c, part.subspan(c * K * nrhs, std::min<std::size_t>(K * nrhs, part.size() - c * K * nrhs)));
      }
    }
    if (inner && nrhs > 4) {
      tri_backward_split<T>(std::span<T>(B), std::span<T>(A), nrhs, lo, hi, v.panel, ld,
                            inv ? std::span<const T>(inv, w) : std::span<const T>());
    } else if (nrhs == 1 && use_wide()) {
      back_one_wide<T>(B.data(), A.data(), lo, hi, panel, ld, inv);
    } else if (nrhs == 1) {
      T* bv = B.data();
      // A[j] already holds the sum over rows from hi on; adding the in-block sum a completes it
      // before the subtraction. bv[j + 1] up to hi are final by then because j descends.
      for (std::size_t j = hi; j-- > lo;) {
        const T* col = panel + j * ld;
        const T a = dot4_fast(col + j + 1, bv + j + 1, hi - j - 1);
        A[j] = A[j] + a;
        bv[j] = bv[j] - A[j];
        if (inv) bv[j] = bv[j] * inv[j];
      }
    } else {
      std::size_t k0 = 0;
      if (use_wide())
        k0 = over_wide_groups<T>(nrhs, [&](auto nv, std::size_t g0) {
          tri_back_wide<T, decltype(nv)::value>(B.data(), A.data(), nrhs, g0, lo, hi, panel, ld, inv);
        });
      for (std::size_t g = k0 / 4; g < groups_of(nrhs); ++g)
        tri_back_group_any<T>(B.data(), A.data(), nrhs, g, lo, hi, panel, ld, inv);
    }
  }
  // Only the first w rows go back; the gathered below rows were input and belong to other nodes.
  std::copy(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(w * nrhs),
            xs.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs));
}

#define TOVIK_SOLVE_NODE(T) template struct SolvePlan<T>;
// Instantiating the class emits just the members defined in this file, so the other source files
// of SolvePlan repeat the step for theirs.
TOVIK_FOR_EACH_SCALAR(TOVIK_SOLVE_NODE)
#undef TOVIK_SOLVE_NODE

}  // namespace tovik::numeric::supernodal
