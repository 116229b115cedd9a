#pragma once
// The pieces the files of the numeric factorization share: row scaling,
// gather, block kernels and the sequential and pooled drivers. Not for
// callers outside the factorization.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "numeric/klu/factor.hpp"
#include "scaling/one_pass.hpp"

namespace tovik::numeric::klu {

[[noreturn]] inline void broken(const char* what) { internal_failure(what); }

// Finite and nonzero, the test of a one-column block's pivot.
template <Scalar T>
bool usable_pivot(T x) {
  if constexpr (is_complex_v<T>) {
    return is_finite(x) && !(x.re == 0 && x.im == 0);
  } else {
    return is_finite(x) && x != 0;
  }
}

// The factor of a row whose largest magnitude is m: the one-sided rule (the
// reciprocal of the maximum, 1 where it would leave T's range).
template <Scalar T>
double scale_of_max(double m) {
  return scaling::factor_of_max<scaling::Sides::One, T>(m);
}

using memory::room_for;

// A reserve of `reserved` entries (grown as reserve_grown grows it) and then
// appends up to `need` entries, as their capacity would be; nothing when
// there is room for both.
template <class V>
[[gnu::always_inline]] inline void reserve_then_room(V& v, std::size_t reserved, std::size_t need) {
  if (v.capacity() >= std::max(reserved, need)) return;
  memory::reserve_grown(v, reserved);
  room_for(v, need);
}

// The counts of a small block's factors in the scratch, and its level count
// and replay work (see replay_from_levels; its levels are the scratch's).
struct SmallCounts {
  std::uint32_t l = 0, u = 0;
  std::uint32_t levels = 1;
  std::uint64_t replay_work = 0;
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
// columns. The growth keys of the factors go into `keys`.
template <Scalar T>
Result<SmallCounts> factor_small(const KluSymbolic& symbolic, const Gathered<T>& g, double threshold,
                                 std::size_t start, std::size_t end, SmallArea<T>& A, GrowthKeys<T>& keys);

// Gathers the columns. The structure check rides on the gather while every
// column is the analysed one (the common case, a new matrix of the same
// pattern); any other matrix gets the full checks in their usual order, so a
// malformed one reports the validation's own error before any numeric work.
template <Scalar T>
Result<void> gather_checked(const KluSymbolic& sym, const CscRef<T>& a, bool row_scaling, Gathered<T>& g,
                            bool same_layout);

// The pooled gather of a matrix whose columns all are the analysed ones: each
// run of blocks copies its own columns (each column's place is the analysis'
// own column start) and makes its rows' scale. The set-up sizes `g`; it
// returns false when `a` has not the analysed layout (it then needs the full
// validation).
template <Scalar T>
bool gather_pooled_setup(const KluSymbolic& sym, const CscRef<T>& a, Gathered<T>& g);

// The columns of blocks [b0, b1) of the pooled gather, and the row scale of
// those blocks' rows: the largest entry of a row among its own block's
// columns, which this gathers, or among its F entries, which `plan` lists by
// the row's block and which are read from `a` (later runs gather their
// columns). No other rows' scale is read or written. The column starts at
// the runs' ends are set before the runs; a run writes those inside it.
// False at a column that is not the analysed one (`g` is then unusable).
template <Scalar T>
bool gather_pooled_run(const KluSymbolic& sym, const CscRef<T>& a, bool row_scaling, const KluEntryPlan& plan,
                       Gathered<T>& g, std::size_t b0, std::size_t b1);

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

// The factorization of the blocks one after another on the calling thread,
// and over the pool (see sequential.cpp and pooled.cpp); `same_layout` says
// whether the structure check may ride on the gather (see gather_checked).
template <Scalar T>
Result<KluFactors<T>> factor_sequential(const KluSymbolic& sym, const CscRef<T>& a, const KluSettings& settings,
                                        bool same_layout);
template <Scalar T>
Result<KluFactors<T>> factor_pooled(const KluSymbolic& sym, const CscRef<T>& a, const KluSettings& settings,
                                    bool same_layout);

}  // namespace tovik::numeric::klu
