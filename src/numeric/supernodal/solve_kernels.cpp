// The arithmetic of the supernodal solves: dense triangular row kernels,
// their split forms, the row tiles and the diagonal solve. The per-node
// kernels are in solve_node.cpp; the kernels' wide, four-lane and portable
// forms in solve_wide.hpp, solve_four_lane.hpp and solve_dispatch.hpp.
//
// Every value is formed by a fixed sequence of rounded products and sums:
// ascending column order in forward sums, the four-partial-sum order of dot4
// in backward sums. Grouping right-hand sides by four or rows by four only
// decides which independent entries are formed side by side. Every
// instruction set gives the same bits.

#include <algorithm>

#include "numeric/supernodal/solve.hpp"
#include "numeric/supernodal/solve_dispatch.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::supernodal {

// Forward-solves panel columns c0 to c1 in place for all right-hand sides. x is stored by rows,
// nrhs values to a row, and its row 0 belongs to panel column 0 even when c0 is larger, which is
// why c1 full rows are required. An empty inv stands for a diagonal of ones.
template <Scalar T>
void tri_rows(std::span<T> x, std::span<const T> panel, std::span<const T> inv, std::size_t ld, std::size_t nrhs,
              std::size_t c0, std::size_t c1) {
  if (nrhs == 0 || c0 >= c1) return;
  if (x.size() < c1 * nrhs) symbolic::contract_failure("tri_rows", "right-hand side block too short");
  std::size_t k0 = 0;
  if (use_wide())
    k0 = over_wide_groups<T>(nrhs, [&](auto nv, std::size_t g0) {
      tri_wide<T, decltype(nv)::value>(x.data(), panel.data(), inv.data(), inv.size(), ld, nrhs, g0, c0, c1);
    });
  // k0 counts the right-hand sides the wide kernels have finished; the groups of four carry on
  // from there. With 8 of 11 done, g starts at 2, which is right-hand side 8. A k0 that is not a
  // multiple of four would round down here and solve some right-hand sides twice.
  for (std::size_t g = k0 / 4; g < groups_of(nrhs); ++g) tri_group_any<T>(x, panel, inv, ld, nrhs, g, c0, c1);
}

template <Scalar T>
void tri_forward_split(std::span<T> x, std::size_t nrhs, std::span<const T> panel, std::span<const T> inv,
                       std::size_t ld, std::size_t c0, std::size_t c1) {
  if (nrhs == 0 || c0 >= c1) return;
  if (x.size() < c1 * nrhs) symbolic::contract_failure("tri_forward_split", "right-hand side block too short");
  // Groups hold disjoint right-hand sides and share only the panel and inv, which are read, so the
  // tasks need no order among themselves.
  parallel::for_each(groups_of(nrhs), 1, [&](std::size_t g) { tri_group_any<T>(x, panel, inv, ld, nrhs, g, c0, c1); });
}

// Backward counterpart for rows lo to hi. On entry updates must hold, for these rows, the sums
// over the rows from hi on, as apex_backward leaves them; the sums inside the block are still
// missing.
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

// Subtracts from each row of dst the products of one panel row with rows j0 to j1 of src. Row 0 of
// dst belongs to panel row row0, while src is indexed by panel column from 0, not from j0. dst
// must not overlap the rows of src being read.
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

// Divides by the block diagonal in place, walking 1x1 and 2x2 pivots. A zero pivot ends the walk
// with rank_deficient, and the rows before it have then already been overwritten.
template <Scalar T>
Result<void> solve_diagonal(const DiagonalPivots<T>& pv, std::span<T> x, std::size_t nrhs) {
  const std::size_t n = pv.n;
  if (n == 0) return {};
  if (pv.d.size() < n || pv.dsub.size() < n || pv.is_2x2.size() < n || x.size() < n * nrhs)
    symbolic::contract_failure("solve_diagonal", "pivot record or right-hand side too short");
  std::size_t i = 0;
  while (i < n) {
    if (pv.is_2x2[i] != 0) {
      if (i + 1 >= n) symbolic::contract_failure("solve_diagonal", "2x2 block at the last position");
      // The block is [a b; b c] with inverse [c -b; -b a] / det. For a = 2, b = 1, c = 1 and the
      // values (5, 3), det is 1 and the result is (5 - 3, 6 - 5) = (2, 1).
      const T a = pv.d[i], b = pv.dsub[i], c = pv.d[i + 1];
      const T det = (a * c) - (b * b);
      if (is_zero(det)) return fail(TovikError::rank_deficient());
      const T t = reciprocal(det);
      T* r1 = x.data() + i * nrhs;
      T* r2 = r1 + nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) {
        // Both values are copied first because r1[k] is overwritten before r2[k] is formed from
        // it.
        const T x1 = r1[k], x2 = r2[k];
        r1[k] = (c * x1 - b * x2) * t;
        r2[k] = (a * x2 - b * x1) * t;
      }
      i += 2;
    } else {
      const T d = pv.d[i];
      if (is_zero(d)) return fail(TovikError::rank_deficient());
      const T t = reciprocal(d);
      T* r = x.data() + i * nrhs;
      for (std::size_t k = 0; k < nrhs; ++k) r[k] = r[k] * t;
      i += 1;
    }
  }
  return {};
}

// These templates are defined in a source file, so callers elsewhere link against the
// instantiations listed here; a changed signature has to be changed here too.
#define TOVIK_SOLVE_KERNELS(T)                                                                                       \
  template void tri_rows<T>(std::span<T>, std::span<const T>, std::span<const T>, std::size_t, std::size_t,          \
                            std::size_t, std::size_t);                                                               \
  template void tri_forward_split<T>(std::span<T>, std::size_t, std::span<const T>, std::span<const T>, std::size_t, \
                                     std::size_t, std::size_t);                                                      \
  template void tri_backward_split<T>(std::span<T>, std::span<T>, std::size_t, std::size_t, std::size_t,             \
                                      std::span<const T>, std::size_t, std::span<const T>);                          \
  template void panel_tiles<T>(std::span<T>, std::span<const T>, std::size_t, std::size_t, std::span<const T>,       \
                               std::size_t, std::size_t, std::size_t);                                               \
  template Result<void> solve_diagonal<T>(const DiagonalPivots<T>&, std::span<T>, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_SOLVE_KERNELS)
#undef TOVIK_SOLVE_KERNELS

}  // namespace tovik::numeric::supernodal
