#pragma once
// The numeric KLU factorization: row scaling, the left-looking block LU with
// diagonal preference and symmetric pruning, and the driver that runs it over
// the diagonal blocks (in order, or as parallel block jobs) and assembles the
// factor record.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/klu/symbolic.hpp"
#include "numeric/settings.hpp"
#include "scalar.hpp"
#include "sparse/general.hpp"

namespace tovik::numeric::klu {

// An allocator that leaves elements made without a value uninitialized, so
// that sizing a buffer the next pass overwrites entirely costs no fill.
template <class T>
struct NoFill : Allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = NoFill<U>;
  };
  NoFill() = default;
  template <class U>
  NoFill(const NoFill<U>&) noexcept {}
  NoFill select_on_container_copy_construction() const { return *this; }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
template <class T, class U>
bool operator==(const NoFill<T>&, const NoFill<U>&) {
  return true;
}

// A buffer whose resize does not fill.
template <class T>
using Buffer = std::vector<T, NoFill<T>>;

// Readiness stamps of a dataflow refactor replay: column k counts as
// replayed in the current refactor when stamps[k] == epoch.
struct Ready {
  Vec<std::uint32_t> stamps;
  std::uint32_t epoch = 0;

  // Starts a new epoch with n stamps; every stamp is then below the epoch.
  void next(std::size_t n) {
    if (++epoch == 0) {
      stamps.clear();
      epoch = 1;
    }
    stamps.resize(n, 0);
  }
};

// One dense work vector of the parallel refactor, lent by try-lock only.
// The padding keeps the locks of two slots out of one cache line, so that
// threads taking their own slots do not pass lines between them.
template <Scalar T>
struct ScratchSlot {
  std::mutex lock;
  Vec<T> work;  // all zero whenever it is not lent
  char padding[64];

  ScratchSlot() = default;
  // Moved only while no replay runs, so the lock is never held then.
  ScratchSlot(ScratchSlot&& o) noexcept : work(std::move(o.work)) {}
  ScratchSlot& operator=(ScratchSlot&& o) noexcept {
    work = std::move(o.work);
    return *this;
  }
};

// The entries of L and U of the diagonal blocks, column after column, as
// the factors and a block's output both hold them: rows are pivot positions,
// L's unit diagonal and U's pivots are not stored. The column pointers into
// them and the F entries are each record's own: they mean different things
// in the two (see KluFactors and BlockOut).
template <Scalar T>
struct LuEntries {
  Buffer<std::uint32_t> l_rows;
  Buffer<T> l_vals;
  Buffer<std::uint32_t> u_rows;
  Buffer<T> u_vals;

  LuEntries& entries() { return *this; }
};

// The growth of a factorization, which decides whether its solves are
// checked: its largest multiplier (in L), and its largest entry of U (pivots
// included) and smallest pivot, both over the largest entry of the matrix it
// factored (the scaled one when rows are scaled, whose entries are at most
// 1). Complex values count their larger part; a NaN counts as infinite.
struct Growth {
  double multiplier = 0.0;
  double entry = 0.0;
  double pivot = 1.0;
};

// Whether rounding errors of factors with growth `g` and values of type T
// may pass what their solves may return unchecked, by the figures of static
// pivoting in T's precision: entries past the growth limit, multipliers past
// eight times it (threshold pivoting lets multipliers of well-behaved factors
// reach 1 / pivot_threshold), or a pivot below the floor (one left by
// cancellation, which makes the solution mostly rounding error).
template <Scalar T>
bool grown(const Growth& g) {
  const settings::StaticPivoting sp = settings::static_pivoting(!std::is_same_v<RealOf<T>, double>);
  return !(g.multiplier <= 8 * sp.growth_limit) || !(g.entry <= sp.growth_limit) || !(g.pivot >= sp.floor);
}
// Whether the smallest pivot lies below that floor (one of grown's three).
template <Scalar T>
bool pivot_below_floor(const Growth& g) {
  return !(g.pivot >= settings::static_pivoting(!std::is_same_v<RealOf<T>, double>).floor);
}

// The order key of a magnitude: the bits of |x| read as an unsigned integer
// of the same width order like the magnitudes, NaN above infinity, so that
// keys are kept with integer max and min (no branch, and no NaN lost as a
// floating max loses it); a complex value's key is its larger part's.
template <class R>
using MagnitudeKey = std::conditional_t<sizeof(R) == 8, std::uint64_t, std::uint32_t>;
template <class R>
[[gnu::always_inline]] inline MagnitudeKey<R> part_key(R x) {
  using K = MagnitudeKey<R>;
  static_assert(sizeof(K) == sizeof(R));
  return std::bit_cast<K>(x) & (~K(0) >> 1);
}
template <Scalar T>
[[gnu::always_inline]] inline MagnitudeKey<RealOf<T>> magnitude_key(T x) {
  if constexpr (is_complex_v<T>)
    return std::max(part_key(x.re), part_key(x.im));
  else
    return part_key(x);
}
// The magnitude of a key; infinity for NaN.
template <class R>
double key_magnitude(MagnitudeKey<R> k) {
  const double v = std::bit_cast<R>(k);
  return v == v ? v : std::numeric_limits<double>::infinity();
}

// The growth figures as keys, gathered value by value (by the kernels of the
// factorization and of the refactor as they write them) and merged.
template <Scalar T>
struct GrowthKeys {
  using R = RealOf<T>;
  using K = MagnitudeKey<R>;
  K multiplier = 0;
  K entry = 0;
  K pivot = part_key(std::numeric_limits<R>::infinity());

  void merge(const GrowthKeys& o) {
    multiplier = std::max(multiplier, o.multiplier);
    entry = std::max(entry, o.entry);
    pivot = std::min(pivot, o.pivot);
  }
  // A pivot, which counts as an entry of U too.
  void add_pivot(T d) {
    const K k = magnitude_key(d);
    entry = std::max(entry, k);
    pivot = std::min(pivot, k);
  }
  // The figures, for a matrix whose largest entry is `matrix_largest`.
  Growth growth(double matrix_largest) const {
    const double scale = matrix_largest > 0 && std::isfinite(matrix_largest) ? matrix_largest : 1.0;
    return {key_magnitude<R>(multiplier), key_magnitude<R>(entry) / scale, key_magnitude<R>(pivot) / scale};
  }
};

// The stored factorization: M[k][m] = row_scale[perm_r[k]] A[perm_r[k]][perm_c[m]]
// is block upper triangular; each diagonal block is L U (unit L, pivots in
// u_diag); the entries above the diagonal blocks are F. Rows are pivot positions.
template <Scalar T>
struct KluFactors : LuEntries<T> {
  Vec<std::size_t> block_ptr;
  Buffer<std::size_t> perm_r;  // input row at each pivot position
  Vec<std::size_t> pinv_r;     // pivot position of each input row
  Vec<std::size_t> perm_c;     // input column at each position
  Vec<double> row_scale;       // by input row; all 1 without row scaling
  // Column pointers (n + 1) into L's and U's entries and into F's; F rows
  // are pivot positions, its values scaled.
  Buffer<std::size_t> l_ptr, u_ptr, f_ptr;
  Buffer<T> u_diag;  // the pivot of each position
  Buffer<std::uint32_t> f_rows;
  Buffer<T> f_vals;
  Buffer<std::uint32_t> entry_row;  // per input entry: pivot position of its row
  Buffer<std::uint32_t> scatter;    // per input entry: top bit set -> slot in f_vals, else pivot position
  Vec<std::pair<std::size_t, Replay>> replay;
  // Working storage of a later refactor; empty after the factorization.
  Vec<double> spare_scale;
  Vec<double> spare_sums;
  // The largest row sum of magnitudes of the matrix last refactored, where
  // the refactor's row scaling pass made it; NaN otherwise.
  double largest_row_sum = std::numeric_limits<double>::quiet_NaN();
  Vec<T> work;
  Vec<ScratchSlot<T>> thread_work;
  // The growth keys of a refactor's parallel block jobs, one per thread slot
  // of the pool (padded apart like the scratch slots), merged once at the end.
  struct SlotKeys {
    GrowthKeys<T> keys;
    char padding[64];
  };
  Vec<SlotKeys> slot_keys;
  Ready ready;
  settings::InterruptFlag interrupt;
  Growth growth;  // of the values last factored
  // The factor all rows share when the matrix was moved into the normal
  // range as a whole (see uniform_row_scale, shared_row_scale), else 1: the
  // transposed solve multiplies the right-hand side by it on the way in
  // instead of the solution on the way out, which keeps the solve's values
  // in the normal range when the right-hand side is as small as the matrix.
  double transpose_in = 1.0;
  std::size_t n = 0;
  std::size_t nnz = 0;
  bool row_scaling = true;
  bool par_refactor = false;
  // Factored with parallel replay forced on: only then does a refactor
  // replay a block by dataflow. Its workers wait for one another column by
  // column, which loses to the sequential replay on blocks that do not give
  // them enough independent columns, and badly so when cores are shared.
  bool dataflow_refactor = false;
  // The factored matrix's column boundaries: a refactor must see the same
  // ones, since its entry maps only know rows.
  Vec<std::size_t> col_ptr;

  std::size_t n_blocks() const { return block_ptr.empty() ? 0 : block_ptr.size() - 1; }
};

inline constexpr std::uint32_t F_SLOT_BIT = 0x80000000u;

// How long a parallel factorization or refactor keeps the pool's workers
// awake for the next call (see parallel::linger).
inline constexpr std::chrono::microseconds LINGER{500};

// Blocks of 2 to SMALL_BLOCK columns are factored in the scratch, with no
// growth checks, and then copied out.
inline constexpr std::size_t SMALL_BLOCK = 32;
// Columns, or multiply-adds, of one block between two looks at the
// caller's interrupt (StopLook), whichever come first: a column of a large
// block can cost millions of multiply-adds, so that a count of columns
// alone leaves one block deaf for seconds; a look, about a millisecond of
// work apart, costs a load (and on the caller's thread a clock read).
inline constexpr std::size_t INTERRUPT_COLUMNS = 256;
inline constexpr std::uint64_t INTERRUPT_WORK = std::uint64_t{1} << 20;

// What the numeric phases look at to stop: the caller's flag, and the
// caller's own check of the thread the phase started on (see
// settings::CallerCheck; its first look comes a few milliseconds into the
// call, so that a small call never takes it).
struct StopLook {
  const std::atomic<bool>* flag = nullptr;
  const settings::CallerCheck* caller = nullptr;

  bool flag_set() const { return flag != nullptr && flag->load(std::memory_order_relaxed); }
  bool now() const { return flag_set() || (caller != nullptr && caller->stop()); }
};
inline StopLook stop_look(const KluSettings& settings) { return {settings.interrupt.get(), settings.caller}; }
// Blocks between two looks at the caller's own check where a factorization
// goes from block to block (the flag is looked at before every block): a
// clock read per block of one column would show.
inline constexpr std::size_t CHECK_BLOCKS = 64;
inline bool stop_before_block(const StopLook& stop, std::size_t b) {
  return b % CHECK_BLOCKS == CHECK_BLOCKS - 1 ? stop.now() : stop.flag_set();
}

// The errors of a factorization stopped at its fill or work limit
// (KluSettings::fill_limit, work_limit), and whether e is one of them.
TovikError fill_limit_error(std::uint64_t limit);
TovikError work_limit_error(std::uint64_t limit);
// The per-column limit (KluSettings::column_work_limit) passed before the
// column at position `pos`.
TovikError column_work_error(std::uint64_t limit, std::size_t pos);
bool stopped_at_limit(const TovikError& e);

// Everything the block kernel needs for a block of 2 to SMALL_BLOCK columns,
// in one record: fixed offsets from one base keep the kernel's loops in
// registers, and no array can overflow, since the L and U of k columns hold
// at most k (k - 1) / 2 entries each. Rows are local (block positions of
// rows), column starts block-local. Row SINK stands for every row outside
// the block, so that the kernel treats all entries of a column alike.
template <Scalar T>
struct SmallArea {
  static constexpr std::size_t K = SMALL_BLOCK, TRI = K * (K - 1) / 2;
  static constexpr std::uint32_t SINK = K;
  T work[K + 1];  // all zero between columns, except the sink's
  T u_diag[K];
  T l_vals[TRI + 1];  // one spare: a column's completion writes its pivot row before dropping it
  T u_vals[TRI];
  std::uint32_t piv[K + 1];  // pivot block position of a row, or none
  std::uint32_t in_l[K];     // bit j set: the row is in L column j
  std::uint32_t l_end[K];    // end of the scanned part of L column j (its pruned end once pruned)
  std::uint32_t l_mask[K];   // the rows of that part, as bits
  std::uint32_t row_stack[K], pos_stack[K], col_stack[K];
  std::uint32_t reach[K], cand[K + 1];
  std::uint32_t diag_row[K], diag_pos[K];
  std::uint32_t level[K];  // replay levels (see replay_from_levels)
  std::uint32_t l_ptr[K + 1], u_ptr[K + 1];
  std::uint32_t l_rows[TRI + 1], u_rows[TRI];
};

// A row's state in the block kernel: the column that last reached it (a
// visit mark), the block column it is pivot of (or NONE32), and that
// column's L start and the end of the part the search scans (its pruned end
// once pruned), as offsets into the block's L. One record, so that the
// search finds all it needs about a row in one place.
struct RowState {
  std::uint32_t mark;
  std::uint32_t col;
  std::uint32_t start;
  std::uint32_t scan_end;
};

// A level of the block kernel's depth-first search: its row, and the scan
// position and end in that row's L column.
struct SearchFrame {
  std::uint32_t row, pos, stop;
};

// Per-worker scratch of the block kernel, for blocks of at most `size` columns.
// Only the work column is filled when made: the kernel sets the row states
// and pruning flags of each block it starts and writes every other array
// before it reads it, so that a large scratch costs no pass over memory the
// factorization may never touch (the search stack and the diagonal maps).
template <Scalar T>
struct KluScratch {
  Buffer<RowState> row_state;
  Buffer<std::uint32_t> l_start;    // size + 1: L column k + 1 starts where column k ends
  Buffer<std::uint32_t> pivot_row;  // the pivot row of each block column
  Buffer<std::uint8_t> pruned;      // whether an L column is pruned
  Vec<T> work;                      // all zero between columns
  Buffer<SearchFrame> stack;
  Buffer<std::uint32_t> reach;
  Buffer<std::uint32_t> candidates;
  // The last block's replay levels (see replay_from_levels), one per column.
  Buffer<std::uint32_t> level;
  // Diagonal preference maps, set up only in a block that pivots off its diagonal.
  Buffer<std::uint32_t> diag_row;
  Buffer<std::uint32_t> diag_pos;
  // The kernel's arrays for blocks of 2 to SMALL_BLOCK columns (one record,
  // made when the largest block is at least 2 columns).
  Buffer<SmallArea<T>> small;

  explicit KluScratch(std::size_t size);
  std::size_t size() const { return work.size(); }
};

// The bytes a KluScratch for blocks of at most `size` columns holds, with
// values of `value_bytes` bytes (either complex type of that size).
inline std::uint64_t scratch_bytes(std::uint64_t size, std::uint64_t value_bytes) {
  if (size == 0) return 0;
  // The row states, search frames, seven 32-bit arrays (l_start one longer),
  // the pruning flags and the work column.
  constexpr std::uint64_t per_column =
      sizeof(RowState) + sizeof(SearchFrame) + 7 * sizeof(std::uint32_t) + sizeof(std::uint8_t);
  std::uint64_t small = 0;
  if (size >= 2)
    small = value_bytes <= 4   ? sizeof(SmallArea<float>)
            : value_bytes <= 8 ? std::max(sizeof(SmallArea<double>), sizeof(SmallArea<cplx<float>>))
                               : sizeof(SmallArea<cplx<double>>);
  return memory::saturating_add(memory::saturating_mul(size, per_column + value_bytes), sizeof(std::uint32_t) + small);
}

// The output of the blocks factored into it: the entry arrays (L, U, pivots,
// F) grow block after block until the caller empties them; the column
// pointers (absolute offsets into those arrays) and row positions are the
// last block's. The entries of a block's own columns are mapped by the caller,
// from the gathered columns and the row positions (or an entry plan).
template <Scalar T>
struct BlockOut : LuEntries<T> {
  Vec<std::uint32_t> row_pos;
  // The last block's column pointers (absolute offsets into the arrays).
  Buffer<std::size_t> l_ptr, u_ptr, f_ptr;
  Buffer<T> u_diag;              // the pivots of the blocks held
  Buffer<std::uint32_t> f_rows;  // block-triangular rows, not yet pivot positions
  Buffer<T> f_vals;              // scaled or not by f_scaled
  Vec<std::uint32_t> f_entries;
  // False: F values are kept unscaled, and the scale of rows outside the
  // block is never read.
  bool f_scaled = true;
  // The last block's replay level count and work, gathered by the kernel as
  // it factors (see replay_from_levels; its levels are the scratch's).
  std::size_t level_count = 1;
  std::uint64_t replay_work = 0;
  // The growth keys of every value the kernels wrote into it (see
  // GrowthKeys), so that no scan of the factors follows; only merged, never
  // reset by a block.
  GrowthKeys<T> keys;

  // Starts a block after the entries already held: empties the per-block
  // arrays and reserves from the entry hint.
  void begin_block(std::size_t block_size, std::size_t entry_hint);
};

// One factor per input row: 1 / (largest magnitude in the row), or 1 when
// row scaling is off, the row is empty or zero, or the reciprocal is not
// finite in T's precision.
template <Scalar T>
void row_scale_inv_into(const CscRef<T>& a, bool row_scaling, Vec<double>& out);
template <Scalar T>
void row_scale_inv_into(const GeneralCsc<T>& a, bool row_scaling, Vec<double>& out) {
  row_scale_inv_into(CscRef<T>(a), row_scaling, out);
}

// For a refactor of the factors `f`: true when `a` has their pattern (the
// factored column starts, and every row at the pivot position it had, which
// makes it the factored pattern since the row order is a permutation), with
// the row scale of row_scale_inv_into under f's rule put in `out` in the same
// pass, and with row scaling the rows' sums of magnitudes in `sums` (beside
// their maxima, two values a row) and their largest (NaN past a NaN entry)
// in largest_row_sum, else NaN there; false otherwise (`out` is then
// unusable). Needs no valid `a`.
template <Scalar T>
bool same_pattern_row_scale(const CscRef<T>& a, const KluFactors<T>& f, Vec<double>& out, Vec<double>& sums,
                            double& largest_row_sum);

// The matrix in the analysis' column order, read once so that the block
// kernel walks memory in its own order instead of jumping through the input.
// Column k (input column col_perm[k]) holds its entries in the input's stored
// order as block-triangular rows and unscaled values; its first entry is
// input entry src[k]. scale is the row scale by block-triangular row.
template <Scalar T>
struct Gathered {
  Buffer<std::size_t> ptr;    // n + 1 column starts
  Buffer<std::uint32_t> pos;  // block-triangular row of each entry
  Buffer<T> vals;
  Buffer<std::size_t> src;
  Buffer<double> scale;
  // The rows held elsewhere (the analysed pattern's own), else null.
  const std::uint32_t* rows_of = nullptr;

  // The block-triangular row of each entry.
  const std::uint32_t* rows() const { return rows_of != nullptr ? rows_of : pos.data(); }
};

// Fills `g` from `a` (validated, with the analysed n and nnz). Rows are taken
// from `a`; the analysis' permuted pattern only predicts them, so a matrix
// with other rows is gathered as it is. The row scale follows the rule of
// row_scale_inv_into. Returns true.
//
// With `unvalidated`, `a` need only have the analysed n and nnz and arrays of
// their lengths: the gather returns false at the first column that is not
// exactly the analysed one (`g` is then unusable and `a` needs the full
// validation). A matrix whose columns all are the analysed ones is valid,
// since the analysis took its pattern from a validated matrix.
template <Scalar T>
bool gather_columns(const KluSymbolic& symbolic, const CscRef<T>& a, bool row_scaling, Gathered<T>& g,
                    bool unvalidated = false);
template <Scalar T>
bool gather_columns(const KluSymbolic& symbolic, const GeneralCsc<T>& a, bool row_scaling, Gathered<T>& g,
                    bool unvalidated = false) {
  return gather_columns(symbolic, CscRef<T>(a), row_scaling, g, unvalidated);
}

// Factors the diagonal block of positions [start, end).
template <Scalar T>
Result<void> factor_block(const KluSymbolic& symbolic, const Gathered<T>& g, const KluSettings& settings,
                          std::size_t start, std::size_t end, KluScratch<T>& scratch, BlockOut<T>& out);

// The same kernel without the path for small blocks: the same results.
template <Scalar T>
Result<void> factor_block_general(const KluSymbolic& symbolic, const Gathered<T>& g, const KluSettings& settings,
                                  std::size_t start, std::size_t end, KluScratch<T>& scratch, BlockOut<T>& out);

// The largest magnitude among the values (the larger part of complex
// values); infinity when one is NaN.
template <Scalar T>
double largest_part(std::span<const T> v);
// The smallest magnitude among the values (a complex value's larger part);
// infinity for none.
template <Scalar T>
double smallest_part_max(std::span<const T> v);

// The factor of every row of a matrix factored without row scaling, whose
// largest magnitude is `largest`: 1, or, when its entries are all so small
// that the factorization would reach the subnormal range, the power of two
// that brings them into the normal range (exact, and undone by the solves
// as the row scale is).
template <Scalar T>
double uniform_row_scale(double largest);
// The factor every row of a row-scaled matrix shares when every row's
// maximum is subnormal (each factor is then the range's largest power of
// two, see scaling::factor_of_max), else 1. `scale` holds the factors of all
// rows.
template <Scalar T>
double shared_row_scale(std::span<const double> scale);
// The largest entry of the matrix a factorization factors, which growth is
// measured against: with row scaling 1 (every row's largest), or the
// largest entry times the factor all rows share; without, the largest entry
// `largest` times the uniform factor.
template <Scalar T>
double factored_largest(bool row_scaling, double shared, double largest, std::span<const T> values) {
  if (!row_scaling) return largest * shared;
  return shared == 1.0 ? 1.0 : largest_part<T>(values) * shared;
}

// The numeric factorization of `a` on the analysis.
template <Scalar T>
Result<KluFactors<T>> factor_impl(const KluSymbolic& symbolic, const CscRef<T>& a, const KluSettings& settings);
template <Scalar T>
Result<KluFactors<T>> factor_impl(const KluSymbolic& symbolic, const GeneralCsc<T>& a, const KluSettings& settings) {
  return factor_impl(symbolic, CscRef<T>(a), settings);
}

// One factor part as a compressed-column matrix, rows sorted in each column.
template <Scalar T>
struct FactorCsc {
  Vec<std::size_t> indptr;   // n + 1 offsets
  Vec<std::size_t> indices;  // pivot positions
  Vec<T> data;
  std::size_t n = 0;
};

// What the export writes on the diagonal: nothing (F), ones (L) or the pivots (U).
template <Scalar T>
struct DiagonalRule {
  enum class Kind : std::uint8_t { None, Unit, Pivots } kind = Kind::None;
  std::span<const T> pivots;

  static DiagonalRule none() { return {}; }
  static DiagonalRule unit() { return {Kind::Unit, {}}; }
  static DiagonalRule of(std::span<const T> pivots) { return {Kind::Pivots, pivots}; }
};

// The part given by ptr (n + 1 offsets), rows and values, with its diagonal
// added by the rule. The stored factors are only read.
template <Scalar T>
FactorCsc<T> factor_csc(std::size_t n, std::span<const std::size_t> ptr, std::span<const std::uint32_t> rows,
                        std::span<const T> vals, DiagonalRule<T> rule);

// Vector growth the memory plan assumes: a single append doubles (at least 4).
using memory::push_grown;

}  // namespace tovik::numeric::klu
