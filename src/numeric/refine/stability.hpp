#pragma once
// The stability figure of a factor: what its own entries tell of the
// backward error of every solve made with it, whatever the right-hand side.
//
// A factor of A (LU, KLU's block form L U + F, or L D L^T) is the exact
// factor of a nearby matrix, and a solve with it the exact solve of another:
// for every right-hand side b the computed x satisfies
//
//   (A + dA) x = b,   |dA|_ij <= gamma_{K_i} M_ij,   gamma_K = K u / (1 - K u),
//
// u the unit roundoff of the factor's type and M the magnitudes the factor's
// products are made of, in the caller's units (the row and column scales and
// the permutations undone):
//
//   LU:    M = D_r^-1 |L| |U| D_c^-1          (B = D_r P A Q D_c = L U)
//   KLU:   M = D_r^-1 (|L| |U| + |F|)         (B = D_r P A Q = L U + F)
//   LDL^T: M = S^-1 |L| |D| |L^T| S^-1        (S A S permuted = L D L^T,
//                                              D with its 2x2 blocks)
//
// This is the classical analysis of Gaussian elimination, row by row. The
// computed factors satisfy L U = B + dB with |dB_ij| <= gamma_t (|L| |U|)_ij,
// t the terms of entry ij's inner product, at most those of L's row i; the
// forward sweep is the exact sweep with L's row i perturbed by gamma of its
// own terms, and the backward sweep with each row of U perturbed by gamma of
// its terms, at most U's longest row. Any order of summation, blocked or not
// and fused multiply-adds included, keeps a sum of t terms within gamma_t;
// and gamma_a + gamma_b + gamma_a gamma_b <= gamma_{a+b}. So row i of M
// carries K_i = 2 (terms of L's row i) + (U's longest row) + 4, the last for
// the rounding of b and x by the scales (none where they are powers of two)
// and a margin. Transposed solves are the same with columns for rows (the
// column sums of M, A^T's rows). KLU's forward sweep takes F's terms into the
// same sums as L's; Bunch-Kaufman's 2x2 pivots add their solves and a |A|,
// itself at most M again, to the terms. Then for every b
//
//   ||b - A x|| / (||A|| ||x|| + ||b||) <= ||dA x|| / (||A|| ||x||)
//                                      <= max_i gamma_{K_i} (M e)_i / ||A||,
//
// norms the infinity norm, e the vector of ones (M >= 0). The factor's
// stability figure is rho = ||M e|| / ||A|| (at least 1 up to rounding,
// |A| <= M (1 + gamma)); the proof is the weighted maximum above.
//
// Underflow: the analysis above holds where no value leaves the normal range.
// An entry of the scaled matrix, or a product of the factorization, that
// falls below it keeps an absolute error of up to lambda (the smallest
// subnormal spacing of T) instead of a relative one: in the caller's units
// lambda / (r_i c_j) in entry ij, which the solution's entries (scaled by
// 1 / c_j in the factor's units) can make as large as any other. At most K
// such terms fall in each of the at most K entries a row of the factor
// holds, so the figure adds lambda K^2 / (min r_i min c_j) to ||dA||: nothing
// on well-scaled matrices, and where it is not small against the bound (rows
// and columns scaled far apart), the solves are checked. Values that fall
// below the range in the sweeps (a right-hand side or a solution outside the
// normal range) are measured by the handles on every solve.
//
// Complex values: each real part of a complex sum of products is a real sum
// of twice the terms, |ar br| + |ai bi| <= |a| |b|, and the three-product
// complex multiply bounds its error by (|ar| + |ai|) (|br| + |bi|); the
// figure takes every factor entry as |re| + |im| (at least its modulus), K
// becomes 2 K + 8 and gamma gains sqrt 2 for the modulus of the error.
//
// What the proof covers, and what it leaves to the handles:
//   - A factor of A. A pivot lifted to a floor (static pivoting, or
//     force_accept) makes the factor one of A + E, E on the pivots' entries,
//     which M does not show: such a factor proves nothing (Standing::lifted),
//     and its solves are checked. The floor is taken in the units of the
//     values the factorization works on (scaled and matched), so that no
//     scaling lifts a sound pivot. Entries a drop tolerance removed make it
//     the factor of a nearby matrix too (weighted is +infinity, and the
//     standing says so): both directions are flagged and every solve is
//     checked, since a first solve that meets the bound says nothing of
//     the next right-hand side. A tolerance that removed nothing leaves the
//     factor, its figure and its verdict as they are without one.
//   - A single-precision factor of double data: the rounding of A and of b
//     to single precision adds two terms to each row (`extra`, relative to
//     the entries rounded); entries of A that the demotion takes below
//     single precision's normal range keep an absolute error instead, which
//     the handles add to the below-range term (their row sums). The solves
//     narrow b and widen x: a b or an x outside single precision's normal
//     range loses digits the figure cannot see, so the handles measure such
//     a solve (as they do any b or x outside the range of the factor's type)
//     and check it when it misses.
//   - Rounding and underflow in the factorization and the two sweeps, for
//     every b whose solution lies in the range: nothing else. A solution
//     beyond the range, and a b or x outside the normal range of the
//     factor's type, are the handles' to measure on every solve.
//
// Four outcomes of judge, in this order:
//   - a lifted pivot, entries dropped by a tolerance, or (KLU) a pivot
//     below the static floor against the matrix's largest entry, whose rows
//     or columns then lie far apart in scale and whose solutions' small
//     entries the normwise bound says little of: flagged, every solve
//     checked;
//   - the proof within the bound of the factor's type: every solve of that
//     direction is within it; its solves run plain, whatever the growth
//     figures in the factor's own units say (the proof covers every b);
//   - flagged where a solve may miss in practice: rho past the growth limit
//     of double-precision static pivoting and twice typical = max_i u
//     sqrt(K_i) (M e)_i past the bound (the size rounding errors of K_i
//     terms reach, against gamma_{K_i}'s worst case; where the factor did
//     not grow in the caller's units, solves lose a few u whatever the
//     rows' lengths), or the loss below the range past half the bound; and
//     where the growth figures in the factor's units passed their limits,
//     which decide only here;
//   - open otherwise (long inner products of large fronts, single precision,
//     where gamma_K is far above the rounding errors solves make): the first
//     solves and the probe of the handle judge it.
//
// The supernodal factorizations make the figure of the plain direction
// beside their node steps (see Rows below), each step while its panels are
// in cache; the transposed direction, KLU's, and the factors made without
// it (a preconditioner's, or one whose entries a drop tolerance removed)
// take one pass over the finished factor: for LU |U| (D_c^-1 e) then |L|
// times that (the panels of U are stored by rows, so the first is a gather per panel column; the
// second scatters, each node's own rows on the threads and the sums of its
// below rows added after, node by node). Either way every row's sum is
// taken in one order, so the figure has the same bits on any number of
// threads. The term counts beside the factorization are the structure's:
// a row the finished factor drops as all zero is counted there, which
// makes its K_i larger, never smaller, than the pass's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "memory.hpp"
#include "scalar.hpp"
#include "solver_settings.hpp"

// The factors the figures read (declared here so that the handles' state
// may hold a verdict without their headers).
namespace tovik::symbolic {
struct SymbolicFactorization;
}
namespace tovik::numeric {
namespace supernodal {
template <Scalar T>
struct SolvePlan;
struct LlSchedule;
}  // namespace supernodal
namespace lu {
struct LuPivots;
struct LuStructure;
}  // namespace lu
namespace ldlt {
template <Scalar T>
struct LdltPivots;
}
namespace klu {
template <Scalar T>
struct KluFactors;
}
}  // namespace tovik::numeric

namespace tovik::numeric::refine::stability {

// The magnitudes of a factor in one direction, in the caller's units:
// growth = ||M e||, weighted = max_i gamma_{K_i} (M e)_i (+infinity for a
// factor with a non-finite entry), typical = max_i u sqrt(K_i) (M e)_i (the
// size rounding errors of K_i terms reach in practice, sqrt 2 more for a
// complex T; +infinity as weighted), and the largest K_i. rho is growth over
// ||A||, the proof weighted over ||A||.
struct Figure {
  double growth = 0.0;
  double weighted = 0.0;
  double typical = 0.0;
  double lost = 0.0;  // what may be lost below the normal range of T (see above)
  std::size_t terms = 0;
};

// The figure of a supernodal LU factor: its L and U solve plans (U stored
// transposed, its diagonal in the panels) and its pivots; transposed: of
// A^T (column sums of M). `extra` terms in every row (a single-precision
// factor of double data); `dropped`: entries were dropped by a tolerance
// (the factor is then not one of A: no proof). On the threads of `threads`.
template <Scalar T>
Figure lu_figure(const supernodal::SolvePlan<T>& l, const supernodal::SolvePlan<T>& u, const lu::LuPivots& pivots,
                 bool transpose, std::size_t extra, bool dropped, Threads threads);

// The figure of a supernodal LDL^T factor (symmetric: one for both
// directions): the plan of its unit L, D and the permutation in its pivots,
// the symmetric scale s (the factored matrix is S A S).
template <Scalar T>
Figure ldlt_figure(const supernodal::SolvePlan<T>& l, const ldlt::LdltPivots<T>& pivots, std::span<const double> scale,
                   std::size_t extra, bool dropped, Threads threads);

// The terms of each row of a KLU factor's forward sweep (L's and F's
// entries in it) and the longest row of U: its pattern's alone.
struct KluTerms {
  Vec<std::uint32_t> forward;
  std::size_t backward = 0;
};
template <Scalar T>
KluTerms klu_terms(const klu::KluFactors<T>& f);

// The figure of a KLU factor (on the calling thread, as its solves); the
// plain direction's needs the factor's terms (klu_terms).
template <Scalar T>
Figure klu_figure(const klu::KluFactors<T>& f, bool transpose, std::size_t extra, const KluTerms* terms);

// The figure of the plain direction made beside a supernodal factorization
// (LU without a drop tolerance, LDL^T alike): each node step, while its
// panels are in cache, makes the rows of M e of its own pivots and the sums
// its rows below the block give to the rows of later supernodes; a later
// node adds those of its updaters into its own rows in their list order.
// Every row's sum is thus taken in one order on any number of threads.

// The rows it leaves, in pivot order: (M e)_k in the caller's units (the
// row scale taken off) and the entries of L's row k; `inner` the backward
// sweep's terms (U's longest row for LU, L's longest column for LDL^T).
struct Rows {
  Vec<double> sums;
  Vec<std::uint32_t> count;
  std::size_t inner = 0;
  bool made = false;
};

// What the node steps of one factorization share for it: each supernode's
// row sums in the slots of its list (its own rows', then those its rows
// below the block give to later supernodes), the rows by pivot position,
// the weights of the permuted columns and rows (1 over their scales: LU's
// column and row scales, LDL^T's symmetric scale for both), and what the
// structure alone says (made once per schedule, see RowsWork::lay_out).
struct RowsEmit {
  std::span<double> below;
  std::span<double> sums;
  std::span<std::uint32_t> count;
  std::span<const double> weight;
  std::span<const double> row_weight;
  // Per entry of the schedule's update lists, where the updater's rows in
  // the target's columns are (the same offsets in the row lists and in
  // `below`), how many, and the updater's width.
  struct Segment {
    std::uint64_t at = 0;
    std::uint32_t len = 0, width = 0;
  };
  std::span<const Segment> segments;
  // Per permuted row, the entries its updaters' columns give it: the
  // widths of the updaters whose rows below their blocks reach it.
  std::span<const std::uint32_t> reached;
};

// The buffers a factorization makes them in, which a handle keeps for its
// refactorizations (a warm refactorization allocates none), and the
// structure's part, kept while the schedule is the same.
struct RowsWork {
  Rows rows;
  Vec<double> below, weight, row_weight;
  Vec<RowsEmit::Segment> segments;
  Vec<std::uint32_t> reached;
  std::uint64_t laid_out = 0;  // the id of the schedule the segments are of (0: none)
  // Sizes them for n pivots and `slots` sums of the lists (symmetric: the
  // rows weighted as the columns); the weights to fill (weigh).
  RowsEmit prepare(std::size_t n, std::size_t slots, bool symmetric);
  // The weights of the permuted columns, 1 / col_scale[perm[j]] (1 where
  // col_scale is empty), and of the rows, 1 / row_scale[perm[j]] (not
  // symmetric), on the current pool.
  void weigh(std::span<const std::size_t> perm, std::span<const double> col_scale, std::span<const double> row_scale);
  // The segments of every updater of an LU factorization (its L rows, with
  // its structure) or an LDL^T one (the schedule's rows: null) and the rows'
  // reached entries, on the current pool; once per schedule.
  void lay_out(const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule,
               const lu::LuStructure* structure);
  std::size_t heap_bytes() const {
    return 8 * (rows.sums.capacity() + below.capacity() + weight.capacity() + row_weight.capacity()) +
           4 * (rows.count.capacity() + reached.capacity()) + sizeof(RowsEmit::Segment) * segments.capacity();
  }
};

// The part of LU supernode s (its step's panels l and u, as that step
// leaves them: see numeric/lu/node.hpp) beside its factorization: its rows
// of M e and count, with the sums its updaters left, at pivot positions
// q0.. (pivot i its row at L-list position pivot_order[i]). On the current
// pool.
template <Scalar T>
void lu_node_rows(std::size_t s, const T* l, const T* u, std::span<const std::size_t> pivot_order, std::size_t q0,
                  const symbolic::SymbolicFactorization& symbolic, const supernodal::LlSchedule& schedule,
                  const lu::LuStructure& structure, const RowsEmit& emit);

// The same for LDL^T supernode s: its factored front (leading dimension the
// length of its row list; the (c+1, c) entry of a 2x2 pivot is D's), D at
// its pivot positions q0.. and the local permutation of its pivots.
template <Scalar T>
void ldlt_node_rows(std::size_t s, const T* front, const T* d, const T* dsub, const std::uint8_t* two,
                    std::span<const std::size_t> lperm, std::size_t q0, const symbolic::SymbolicFactorization& symbolic,
                    const supernodal::LlSchedule& schedule, const RowsEmit& emit);

// The figures from rows made beside the factorization: LU's plain direction,
// and LDL^T's (one for both, s its symmetric scale).
template <Scalar T>
Figure lu_figure(const Rows& rows, const lu::LuPivots& pivots, std::size_t extra);
template <Scalar T>
Figure ldlt_figure(const Rows& rows, std::span<const double> scale, std::size_t extra);

// What a factor's figure says of its solves in one direction.
enum class Verdict : std::uint8_t {
  Unjudged = 0,  // not yet made (the transposed direction until its first call)
  Proven = 1,    // every solve within the bound
  Flagged = 2,   // a solve may miss the bound: solves checked
  Open = 3,      // in between: the first solves and the probe decide
};

// "proven", "flagged", "open"; empty while unjudged.
std::string_view verdict_name(Verdict v);

// What the factorization says of its factor beside the figure.
struct Standing {
  bool lifted = false;   // pivots lifted to a floor: a factor of A + E, which the figure does not see
  bool grown = false;    // the growth figures in the factor's own units passed their limits
  bool tiny = false;     // a pivot below the floor against the matrix's largest entry (rows or columns far apart)
  bool dropped = false;  // entries removed by a drop tolerance: a factor of a nearby matrix, as `lifted`
};

// Why a direction is flagged.
enum class Reason : std::uint8_t {
  None = 0,
  Lifted = 1,    // lifted pivots: the figure proves nothing of A
  Rounding = 2,  // the rounding errors solves make in practice reach the bound (typical)
  Lost = 3,      // what the scaled matrix may lose below the normal range reaches half the bound
  Growth = 4,    // the figure leaves it open and the growth figures in the factor's units passed their limits
  Tiny = 5,      // a pivot below the floor: the normwise bound says little of the solution's small entries
  Dropped = 6,   // entries removed by a drop tolerance: the figure proves nothing of A
};

struct Judgement {
  Verdict verdict = Verdict::Unjudged;
  Reason reason = Reason::None;
};

// The verdict on a figure against anorm (the infinity norm of A, or of A^T)
// for a factor whose solves are held to `bound`: flagged where a pivot was
// lifted or lies below the floor, or where entries were dropped; proven
// where the proof is within the bound; flagged where the factor grew in the matrix's units and typical /
// anorm comes within a margin of the bound, where lost / anorm (twice)
// passes it, or where the growth figures tripped; open otherwise.
Judgement judge(const Figure& figure, double anorm, double bound, Standing standing = {});

// rho of a figure against anorm: +infinity when growth is not finite or
// anorm is not positive (and growth is); 1 for a zero factor.
double rho_of(const Figure& figure, double anorm);
// The proof: the bound every solve's normwise backward error is within.
double proof_of(const Figure& figure, double anorm);
// What solves lose in practice: typical over anorm, as proof_of.
double typical_of(const Figure& figure, double anorm);

#define TOVIK_STABILITY_EXTERN(T)                                                                                  \
  extern template Figure lu_figure<T>(const supernodal::SolvePlan<T>&, const supernodal::SolvePlan<T>&,            \
                                      const lu::LuPivots&, bool, std::size_t, bool, Threads);                      \
  extern template Figure ldlt_figure<T>(const supernodal::SolvePlan<T>&, const ldlt::LdltPivots<T>&,               \
                                        std::span<const double>, std::size_t, bool, Threads);                      \
  extern template KluTerms klu_terms<T>(const klu::KluFactors<T>&);                                                \
  extern template Figure klu_figure<T>(const klu::KluFactors<T>&, bool, std::size_t, const KluTerms*);             \
  extern template void lu_node_rows<T>(std::size_t, const T*, const T*, std::span<const std::size_t>, std::size_t, \
                                       const symbolic::SymbolicFactorization&, const supernodal::LlSchedule&,      \
                                       const lu::LuStructure&, const RowsEmit&);                                   \
  extern template void ldlt_node_rows<T>(                                                                          \
      std::size_t, const T*, const T*, const T*, const std::uint8_t*, std::span<const std::size_t>, std::size_t,   \
      const symbolic::SymbolicFactorization&, const supernodal::LlSchedule&, const RowsEmit&);                     \
  extern template Figure lu_figure<T>(const Rows&, const lu::LuPivots&, std::size_t);                              \
  extern template Figure ldlt_figure<T>(const Rows&, std::span<const double>, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_STABILITY_EXTERN)
#undef TOVIK_STABILITY_EXTERN

}  // namespace tovik::numeric::refine::stability
