#pragma once
// The KLU analysis: a transversal, block upper triangular form, an AMD order
// inside every diagonal block, the pattern in that order and the predictions
// of factor size and work; plus the queries on it (exact symbolic fill, block
// sizes, the parallel gate), its memory plan, and the refactor replay plan
// that the factorization records from the finished structure.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "error.hpp"
#include "memory.hpp"
#include "numeric/settings.hpp"
#include "ordering/btf.hpp"
#include "scalar.hpp"
#include "scaling/mc64.hpp"
#include "sparse/general.hpp"
#include "symbolic/once_cell.hpp"

namespace tovik::numeric::klu {

template <Scalar T>
class KluSolver;

// "none" in the 32-bit index arrays of the KLU path.
inline constexpr std::uint32_t NONE32 = 0xFFFFFFFFu;
// The largest n and nnz the path accepts: its factor arrays hold 32-bit indices.
inline constexpr std::size_t MAX_INDEX = 2147483647;

// invalid input "klu: matrix pattern does not match the symbolic analysis / stored factorization".
TovikError pattern_mismatch();

// A block triangular form with every block of three or more columns ordered
// by AMD, and the predictions of that ordering.
struct OrderedForm {
  Vec<std::size_t> row_perm;
  Vec<std::size_t> col_perm;
  Vec<std::size_t> block_ptr;
  std::uint64_t ordered_factor_nnz = 0;  // AMD-ordered blocks only
  std::uint64_t predicted_fill = 0;
  std::uint64_t predicted_work = 0;
  std::uint64_t above_blocks = 0;  // entries in rows before their column's block
};

// What the AMD order of each block B is made on. Symmetric: B + B^T, the
// pattern of a factorization whose pivots stay on the diagonal, and the
// predictions are of that factorization. Columns: B^T B, whose Cholesky
// factor holds the L and U of B with any row pivoting (its transpose L, it
// U), so its predictions bound a factorization whose pivots leave the
// diagonal, where the other order can grow its fill and work tens of times
// (rows with more than max(16, 10 sqrt(k)) entries in a block of k are left
// out of the product as dense; a block whose product would be far denser
// than itself is ordered Symmetric).
enum class BlockOrder : std::uint8_t { Symmetric = 0, Columns = 1 };

// Orders the blocks of `form` (consumed); only the pattern is read, and its
// columns must not hold a row twice (as in a validated matrix). With
// `symmetric` the caller knows the pattern structurally symmetric: a block
// whose rows are matched to its own columns is then symmetric too, and its
// symmetrized pattern is its own columns, sorted, without a transpose or a
// test (other blocks are tested for it). With `heard`, the ordering of a
// large block gives up, and the call fails Interrupted, once its interrupt
// flag is set or the caller's check (settings::CallerCheck) says stop.
Result<OrderedForm> order_blocks(std::size_t n, std::span<const std::size_t> col_ptr,
                                 std::span<const std::size_t> row_idx, ordering::BlockTriangularForm&& form,
                                 bool symmetric = false, BlockOrder order = BlockOrder::Symmetric,
                                 const KluSettings* heard = nullptr);

// The KLU analysis up to its predictions: the orders, the blocks and the
// predicted factor entries and work, without the pattern in that order
// (which only a factorization on the KLU way reads).
struct KluPrediction {
  std::size_t n = 0;
  std::size_t nnz = 0;
  OrderedForm form;
  std::uint64_t predicted_nnz = 0;
  std::uint64_t predicted_work = 0;
  // The weighted matching of the values, when one was made and asked for: a
  // later analysis of the same values takes it instead of its own.
  std::optional<scaling::Mc64Cache> matching;
};

// The capacities the per-block output buffers of the factorization reach
// (counters c0..c8: L, U, F entries, pivots, in-block entries, row positions,
// the three column offset arrays). The factorizations keep no list of the
// in-block entries (they map them otherwise), so c4 counts toward no buffer.
struct BlockCaps {
  std::uint64_t c[9] = {};
  // The largest capacity a value array (L, U, F, pivots) and a column offset
  // array left behind when it grew: the old storage is held beside the new
  // one while the entries move.
  std::uint64_t moved_values = 0;
  std::uint64_t moved_offsets = 0;
  // One block of dimension k with a pattern entries (F included), l L, u U
  // and f F entries.
  void fill(std::uint64_t k, std::uint64_t a, std::uint64_t l, std::uint64_t u, std::uint64_t f);
};

// The exact symbolic fill of an analysis (diagonal pivots, no row exchange).
struct KluFill {
  Vec<std::pair<std::uint64_t, std::size_t>> block_replay;  // (replay work, levels) per block
  Vec<std::array<std::uint64_t, 3>> block_fill;             // (L, U, F) entries before each block, and all
  // The replay plan's level-list bytes and entries under the default settings.
  std::uint64_t default_replay_lists = 0;
  std::uint64_t default_replay_count = 0;
  std::size_t max_block = 0;  // the largest block's dimension
  std::size_t l_entries = 0;  // strictly lower L
  std::size_t u_entries = 0;  // strictly upper U
  std::size_t f_entries = 0;  // above the diagonal blocks
  std::uint64_t flops = 0;
  std::uint64_t seq_value_slots = 0;
  std::uint64_t seq_index_bytes = 0;
  std::uint64_t seq_buffer_value_slots = 0;
  std::uint64_t seq_buffer_index_bytes = 0;
  // The largest storage an entry array of the sequential path leaves behind
  // when it grows (value slots, and bytes of the index arrays), and the same
  // for one block's buffers of the parallel path.
  std::uint64_t seq_moved_value_slots = 0;
  std::uint64_t seq_moved_index_bytes = 0;
  std::uint64_t par_moved_value_slots = 0;
  std::uint64_t par_moved_index_bytes = 0;
  std::uint64_t par_buffer_value_slots = 0;
  std::uint64_t par_buffer_index_bytes = 0;
};

// Where the pooled factorization's entry maps take each input entry from:
// the pattern alone decides it, so an analysis makes it once.
struct KluEntryPlan {
  Vec<std::uint32_t> row;      // per input entry: its block-triangular row
  Vec<std::uint32_t> slot;     // per input entry: its place among the F entries, or none inside its block
  Vec<std::uint32_t> btf_row;  // per input row: its block-triangular row (none past the ordered rows)
  Vec<std::uint32_t> f_start;  // per block: its first F entry, then the F entry count
  // The F entries grouped by the block of their row (those of block b from
  // outer_ptr[b]): input entry and block-triangular row. A block's rows take
  // their row scale from these besides their own columns.
  Vec<std::uint32_t> outer_ptr;
  Vec<std::pair<std::uint32_t, std::uint32_t>> outer;
  // The analysed pattern's only (empty in a plan of another pattern): per
  // entry in the analysed column order, its block-triangular row and its
  // input row.
  Vec<std::uint32_t> pos;
  Vec<std::uint32_t> in_row;

  std::uint64_t bytes() const {
    return 4 * static_cast<std::uint64_t>(row.capacity() + slot.capacity() + btf_row.capacity() + f_start.capacity() +
                                          outer_ptr.capacity() + pos.capacity() + in_row.capacity()) +
           8 * static_cast<std::uint64_t>(outer.capacity());
  }
  // The bytes of the analysed pattern's plan with these counts.
  static std::uint64_t bytes_for(std::uint64_t n, std::uint64_t nnz, std::uint64_t f_entries, std::uint64_t blocks) {
    return 16 * nnz + 4 * n + 8 * f_entries + 8 * (blocks + 1);
  }
};

// The plan of the pattern whose position k (input column col_perm[k]) holds
// the block-triangular rows rows[ptr[k] .. ptr[k + 1]) in input order, the
// first of them input entry src[k] (rows as std::size_t or std::uint32_t).
template <class Row>
KluEntryPlan make_entry_plan(std::span<const std::size_t> block_ptr, std::span<const std::size_t> row_perm,
                             std::size_t n, std::size_t nnz, const std::size_t* ptr, const Row* rows,
                             const std::size_t* src);

// How a refactor may replay one block.
enum class ReplayMode : std::uint8_t { Levels = 0, Dataflow = 1, Sequential = 2 };

ReplayMode replay_choice(std::size_t v, std::size_t g, std::uint64_t l, bool forced, const KluSettings& settings);

// A plan entry: level lists, or the dataflow marker (both lists empty).
struct Replay {
  bool dataflow = false;
  Vec<std::uint32_t> level_ptr;  // levels + 1 offsets into order
  Vec<std::uint32_t> order;      // the block's columns grouped by level, ascending within a level

  static Replay levels(std::size_t k0, std::span<const std::uint32_t> levels, std::size_t g);
};

struct ReplayPlan {
  Vec<std::pair<std::size_t, Replay>> entries;
  bool blocks_parallel = false;
};

// The replay choice of block b (columns k0 to k1) from its own L and U
// column pointers (l_ptr[0] and u_ptr[0] belong to column k0; U rows are
// pivot positions): an entry is appended (growing by doubling) when the block
// gets a parallel replay. Returns the block's replay work; lv is scratch.
std::uint64_t replay_block(std::size_t b, std::size_t k0, std::size_t k1, const std::size_t* l_ptr,
                           const std::size_t* u_ptr, const std::uint32_t* u_rows, bool forced,
                           const KluSettings& settings, Vec<std::uint32_t>& lv,
                           Vec<std::pair<std::size_t, Replay>>& entries);
// The same choice from the block's replay levels (one per column: 0 for a
// column with no U entries, else one more than the highest level among the
// columns of its U entries), level count (one more than the highest level,
// at least 1) and replay work (32 per column plus the L length of the column
// of every U entry), as a kernel gathers them while it factors the block.
std::uint64_t replay_from_levels(std::size_t b, std::size_t k0, std::span<const std::uint32_t> levels, std::size_t g,
                                 std::uint64_t work, bool forced, const KluSettings& settings,
                                 Vec<std::pair<std::size_t, Replay>>& entries);
// Whether blocks are replayed as parallel jobs, from the total and largest work.
bool replay_blocks_parallel(std::uint64_t total, std::uint64_t largest, bool forced, const KluSettings& settings);

ReplayPlan compute_replay_plan(std::span<const std::size_t> block_ptr, std::span<const std::size_t> l_ptr,
                               std::span<const std::size_t> u_ptr, std::span<const std::uint32_t> u_rows, bool forced,
                               const KluSettings& settings);

class KluSymbolic {
 public:
  Vec<std::size_t> row_perm;   // input row at each position
  Vec<std::size_t> col_perm;   // input column at each position
  Vec<std::size_t> block_ptr;  // diagonal block boundaries, 0 first, n last
  Vec<std::size_t> col_ptr;    // permuted pattern: column starts
  Vec<std::size_t> row_idx;    // permuted pattern: row positions, in the input's stored order
  std::size_t n = 0;
  std::size_t nnz = 0;
  std::uint64_t predicted_nnz = 0;
  std::uint64_t predicted_work = 0;

  KluSymbolic()
      : fill_(std::make_unique<symbolic::OnceCell<KluFill>>()),
        entry_plan_(std::make_unique<symbolic::OnceCell<KluEntryPlan>>()),
        cuts_(std::make_unique<CutCache>()),
        parallel_factors_(std::make_unique<std::atomic<std::uint64_t>>(0)) {}

  // `order` decides how the blocks are ordered (BlockOrder).
  template <Scalar T>
  static Result<KluSymbolic> analyze(const GeneralCsc<T>& a, const KluSettings& settings,
                                     BlockOrder order = BlockOrder::Symmetric);
  // The predictions of analyze for a matrix already validated (the caller's
  // promise); keep_matching keeps the weighted matching made on the way;
  // symmetric, the caller's knowledge that the pattern is structurally
  // symmetric, spares work (the result is the same); made_matching, the
  // weighted matching of a's values (compute_matching_general) when the
  // caller made it already, is taken instead of making it again.
  template <Scalar T>
  static Result<KluPrediction> predict(const GeneralCsc<T>& a, const KluSettings& settings, bool keep_matching,
                                       bool symmetric = false,
                                       std::optional<scaling::Mc64Cache> made_matching = std::nullopt,
                                       BlockOrder order = BlockOrder::Symmetric);
  // The analysis finished from predict's result on the same pattern: the
  // same as analyze's.
  static KluSymbolic finish(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                            KluPrediction&& prediction);

  std::size_t n_blocks() const { return block_ptr.empty() ? 0 : block_ptr.size() - 1; }
  std::size_t max_block_size() const;
  bool parallel_blocks(const KluSettings& settings) const;
  // The path a factorization in the current pool takes: parallel_blocks,
  // except that the automatic gate stays sequential in a one-thread pool
  // (the same factors, without the per-run buffers and their copies).
  bool factors_in_parallel(const KluSettings& settings) const;

  // Computed on the first call (concurrent first callers wait), then cached.
  const KluFill& symbolic_fill() const;
  KluFill symbolic_fill_uncached() const;
  // Per position, the multiply-adds its diagonal block is predicted to take
  // through that column: the running sum of c (c - 1) over the block's
  // columns, c the column counts of the Cholesky factor of B + B^T in this
  // order, which bound those of L and U with the pivots on the diagonal (the
  // same prediction as predicted_work, column by column). The factorization's
  // replay figure beyond 32 per column stays below it when the pivots do;
  // KluSettings::column_work_limit is made from it. Reads only the pattern.
  Vec<std::uint64_t> column_work() const;
  // The fill when already cached, else null; never computes or waits.
  const KluFill* cached_fill() const { return fill_->get(); }
  // The entry plan of the analysed pattern, made on the first call (as
  // symbolic_fill), which a pooled factorization makes.
  const KluEntryPlan& entry_plan() const;
  const KluEntryPlan* cached_entry_plan() const { return entry_plan_->get(); }
  // The pooled factorization's runs for `target` entries and columns each:
  // the first block of each run, then the block count. The last answer is
  // kept, since a pool asks the same each time.
  Vec<std::size_t> run_cuts(std::size_t target) const;
  // Counts a parallel factorization on this analysis; returns the count before.
  std::uint64_t note_parallel_factor() const { return parallel_factors_->fetch_add(1, std::memory_order_relaxed); }
  // The level-list bytes and entries of the replay plan under `settings`.
  void replay_sizes(const KluFill& fill, const KluSettings& settings, std::uint64_t& lists, std::uint64_t& count) const;
  // n + L + U + F entries of the exact fill.
  std::uint64_t symbolic_factor_nnz() const;

  // The plan for values of `value_bytes` bytes (4, 8 or 16).
  MemoryPlan memory_plan_for(std::uint64_t value_bytes, const KluSettings& settings, std::uint64_t nrhs) const;
  MemoryEstimate estimate_memory_for(std::uint64_t value_bytes) const;
  template <Scalar T>
  MemoryPlan memory_plan(const KluSettings& settings, std::uint64_t nrhs) const {
    return memory_plan_for(sizeof(T), settings, nrhs);
  }
  template <Scalar T>
  MemoryEstimate estimate_memory() const {
    return estimate_memory_for(sizeof(T));
  }

  // Bytes held by the five index arrays (8 per reserved element).
  std::uint64_t heap_bytes() const;

  // One numeric factorization on this analysis (defined with the handle);
  // `a` is only read, during the call.
  template <Scalar T>
  Result<KluSolver<T>> factor(const CscRef<T>& a, const KluSettings& settings) const;
  template <Scalar T>
  Result<KluSolver<T>> factor(const GeneralCsc<T>& a, const KluSettings& settings) const {
    return factor(CscRef<T>(a), settings);
  }

 private:
  std::unique_ptr<symbolic::OnceCell<KluFill>> fill_;
  std::unique_ptr<symbolic::OnceCell<KluEntryPlan>> entry_plan_;
  struct CutCache {
    std::mutex lock;
    std::size_t target = 0;
    Vec<std::size_t> cut;
  };
  std::unique_ptr<CutCache> cuts_;
  std::unique_ptr<std::atomic<std::uint64_t>> parallel_factors_;
};

}  // namespace tovik::numeric::klu
