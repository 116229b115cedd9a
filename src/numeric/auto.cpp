#include "numeric/auto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "logging.hpp"
#include "numeric/klu/factor.hpp"
#include "numeric/lu/node.hpp"
#include "numeric/pivot_error.hpp"
#include "numeric/thread_policy.hpp"
#include "parallel/parallel.hpp"
#include "scaling/hopcroft_karp.hpp"

namespace tovik::numeric::autopath {

namespace {

// The bit of a backend in a set of failed ones; none has none.
std::uint8_t failed_bit(AutoBackend b) {
  return b == AutoBackend::None ? 0 : static_cast<std::uint8_t>(1u << static_cast<unsigned>(b));
}

// A KLU fall-back left unfactored, its analysis predicting more work than
// the fall-back may spend.
constexpr std::string_view PAST_BUDGET = "klu: the predicted work of ";
TovikError past_budget(std::uint64_t predicted, std::uint64_t budget) {
  return TovikError::invalid_input(
      fmt::format("{}{} multiply-adds passes the fall-back's limit of {}", PAST_BUDGET, predicted, budget));
}
bool passed_budget(const TovikError& e) {
  return e.kind() == TovikError::Kind::InvalidInput && e.message().starts_with(PAST_BUDGET);
}

}  // namespace

namespace {

// Floating-point equality, part by part for complex values (NaN never
// equal, -0.0 == +0.0).
template <Scalar T>
bool same_value(T a, T b) {
  if constexpr (is_complex_v<T>)
    return a.re == b.re && a.im == b.im;
  else
    return a == b;
}

// Values that are not finite, refused before a route is chosen, with the
// column that holds the first of them: a factorization would fail at
// whichever pivot they reach first, or leave them to the solves.
template <Scalar T>
Result<void> finite_values(const GeneralCsc<T>& matrix) {
  const std::optional<std::size_t> bad = first_non_finite_column<T>(matrix.col_ptr, matrix.values);
  if (!bad) return {};
  return fail(klu_singular<T>(TovikError::singular(*bad), matrix.col_ptr, matrix.row_idx, matrix.values, nullptr));
}

// A matrix's own pattern, validated here, as the analysis keeps it: the
// matrix's entries are its positions, so no slot map is made (nothing on this
// path reads one, and it would be as large as the pattern).
template <Scalar T>
Result<CscLayout> own_pattern(const GeneralCsc<T>& matrix) {
  if (auto ok = matrix.validate(); !ok) return fail(std::move(ok.error()));
  CscLayout out;
  out.n = matrix.n;
  out.col_ptr = matrix.col_ptr;
  out.row_idx = matrix.row_idx;
  return out;
}

// Predicted work per factor entry of the KLU predictions (E = 0 divides by 1).
double flops_per_entry(const klu::KluPrediction& k) {
  return static_cast<double>(k.predicted_work) / static_cast<double>(std::max<std::uint64_t>(k.predicted_nnz, 1));
}

// Whether work per entry fpe chooses the supernodal route (a NaN threshold
// never does).
bool supernodal_at(double fpe, const AutoSettings& settings) { return fpe >= settings.supernodal_flops_per_entry; }

std::uint64_t index_bytes(std::size_t capacity) { return 8 * static_cast<std::uint64_t>(capacity); }
std::uint64_t slot_bytes(std::size_t capacity) { return sizeof(Slot) * static_cast<std::uint64_t>(capacity); }

MemoryPlan combine(const MemoryPlan& a, const MemoryPlan& b, std::size_t nrhs) {
  MemoryPlan p;
  p.threads = std::max(a.threads, b.threads);
  p.nrhs = nrhs;
  p.analysis_bytes = a.analysis_bytes + b.analysis_bytes;
  p.analysis_growth_bytes = a.analysis_growth_bytes + b.analysis_growth_bytes;
  p.factor_bytes = a.factor_bytes + b.factor_bytes;
  p.factor_peak_bytes = std::max(a.factor_peak_bytes, b.factor_peak_bytes);
  p.solve_bytes = std::max(a.solve_bytes, b.solve_bytes);
  p.kept_bytes = a.kept_bytes + b.kept_bytes;
  return p;
}

// Entries per block of the passes over a handle's values below.
constexpr std::size_t kValueBlock = std::size_t{1} << 15;

// Fewest entries of a matrix whose decision runs the LDL^T candidate's
// analysis beside the KLU predictions: below, both take well under a
// millisecond and a small call stays on the calling thread.
constexpr std::size_t kAheadMinEntries = std::size_t{1} << 14;

// Whether the decision on a matrix of a symmetric pattern runs an analysis
// beside the KLU predictions (see predict_ahead).
template <Scalar T>
bool goes_ahead(const GeneralCsc<T>& matrix, const AutoSettings& settings) {
  // Mirrors made before the predictions must fit a Slot: a pattern the
  // predictions refuse is not gone ahead with.
  return matrix.nnz() >= kAheadMinEntries && matrix.nnz() <= klu::MAX_INDEX &&
         settings::resolved_threads(settings.settings) >= 2 && !logging::enabled(LogLevel::Info);
}

// Runs pass() in the pool of the settings' workers, or nothing when that pool
// cannot be had (the caller then makes the pass on its own thread).
template <class Pass>
bool on_workers(const SolverSettings& settings, Pass&& pass) {
  Result<void> ran = settings::run(settings.threads, 0, [&]() -> Result<void> {
    pass();
    return {};
  });
  return ran.has_value();
}

// Whether a pass over len values in blocks of `block` takes the settings'
// workers: at least two blocks, and more than one worker.
bool split_pass(const SolverSettings& settings, std::size_t len, std::size_t block = kValueBlock) {
  return len >= 2 * block && settings::resolved_threads(settings) > 1;
}

// f(b, begin, end) for every block [begin, end) of [0, len), b its index;
// blocks write only their own entries.
template <class F>
void for_blocks(const SolverSettings& settings, std::size_t len, F&& f) {
  const std::size_t count = (len + kValueBlock - 1) / kValueBlock;
  auto block = [&](std::size_t b) { f(b, b * kValueBlock, std::min(len, (b + 1) * kValueBlock)); };
  if (split_pass(settings, len) && on_workers(settings, [&] { parallel::for_each(count, 1, block); })) return;
  for (std::size_t b = 0; b < count; ++b) block(b);
}

// Whether bad(begin, end) holds for some block of [0, len), of `size`
// entries; looking stops once one did.
template <class Bad>
bool any_block(const SolverSettings& settings, std::size_t len, Bad&& bad, std::size_t size = kValueBlock) {
  const std::size_t count = (len + size - 1) / size;
  auto block = [&](std::size_t b) { return bad(b * size, std::min(len, (b + 1) * size)); };
  bool found = false;
  if (split_pass(settings, len, size) && on_workers(settings, [&] { found = parallel::any(count, 1, block); }))
    return found;
  for (std::size_t b = 0; b < count; ++b)
    if (block(b)) return true;
  return false;
}

// The symmetry test of the LDL^T route: every value against its mirror,
// exactly (tol 0) or to within tol x max |a|. Both tests are symmetric in
// the pair (equality, and |x - y| = |y - x| exactly since a rounded
// difference only changes sign), so each pair is compared once, from the
// entry that does not come after its mirror; diagonal entries are their own
// mirror and still meet the test (a NaN there fails it). The outcome does not
// depend on how the blocks are spread over the workers (a maximum is exact).
template <Scalar T>
bool values_symmetric(std::span<const T> a, const Vec<Slot>& mirror, double tol, const SolverSettings& settings) {
  if (tol == 0.0)
    return !any_block(settings, a.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t)
        if (const std::size_t m = mirror[t]; m >= t && !same_value(a[t], a[m])) return true;
      return false;
    });
  Vec<double> block_max((a.size() + kValueBlock - 1) / kValueBlock, 0.0);
  for_blocks(settings, a.size(), [&](std::size_t b, std::size_t begin, std::size_t end) {
    double amax = 0.0;
    for (std::size_t t = begin; t < end; ++t)
      if (const double m = modulus(a[t]); m > amax) amax = m;
    block_max[b] = amax;
  });
  double amax = 0.0;
  for (const double m : block_max)
    if (m > amax) amax = m;
  const double thr = tol * amax;
  return !any_block(settings, a.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t)
      if (const std::size_t m = mirror[t]; m >= t && !(thr >= modulus(T(a[t] - a[m])))) return true;
    return false;
  });
}

// The exact symmetry test (values_symmetric with tol 0) made while the lower
// values are gathered into out: the entries on or below the diagonal are
// those that do not come after their mirrors, one pass over them both copies
// each and compares it with its mirror. out is to be used only when the test
// passes. Its blocks are half as long as the test's: each entry stands for
// itself and its mirror.
template <Scalar T>
bool gather_symmetric(std::span<const T> a, const Vec<Slot>& mirror, const Vec<Slot>& lower_slots, std::span<T> out,
                      const SolverSettings& settings) {
  return !any_block(
      settings, out.size(),
      [&](std::size_t begin, std::size_t end) {
        bool bad = false;
        for (std::size_t i = begin; i < end; ++i) {
          const std::size_t t = lower_slots[i];
          const T v = a[t];
          out[i] = v;
          bad |= !same_value(v, a[mirror[t]]);
        }
        return bad;
      },
      kValueBlock / 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Analysis

std::optional<LdltCandidate> LdltCandidate::prepare(const CscLayout& layout) {
  if (!layout.check() || layout.nnz() > std::numeric_limits<Slot>::max()) return std::nullopt;
  std::optional<Vec<Slot>> mirror = layout.checked_transpose_slots32();
  if (!mirror) return std::nullopt;
  return with_mirrors(layout, std::move(*mirror));
}

LdltCandidate LdltCandidate::with_mirrors(const CscLayout& layout, Vec<Slot> mirror) {
  LdltCandidate c;
  c.transpose_slots = std::move(mirror);
  const std::size_t n = layout.n;
  // An entry on or below the diagonal has its mirror at or after itself,
  // one above it before; the rows of a column increase, so its lower entries
  // are the column's last ones.
  std::size_t lower = 0;
  for (std::size_t p = 0; p < c.transpose_slots.size(); ++p) lower += c.transpose_slots[p] >= p;
  c.lower_col_ptr.resize(n + 1);
  c.lower_row_idx.resize(lower);
  c.lower_slots.resize(lower);
  std::size_t k = 0;
  c.lower_col_ptr[0] = 0;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t p = layout.col_ptr[col];
    const std::size_t end = layout.col_ptr[col + 1];
    while (p < end && layout.row_idx[p] < col) ++p;
    for (; p < end; ++p, ++k) {
      c.lower_row_idx[k] = layout.row_idx[p];
      c.lower_slots[k] = static_cast<Slot>(p);
    }
    c.lower_col_ptr[col + 1] = k;
  }
  return c;
}

bool LdltCandidate::analyze_lower(const SolverSettings& settings, const CscLayout* full) {
  // Only the pattern matters to the analysis, so it serves every scalar type
  // and every later set of values. The lower triangle, taken from a checked
  // layout, is valid by construction. The layout's columns hold the lower
  // rows of their own column and, by structural symmetry, the mirrors of the
  // earlier columns' lower rows, in increasing order: A + A^T as the analysis
  // would make it from the lower triangle, which a copy of it spares.
  std::optional<CscPattern> symmetric;
  if (full) symmetric.emplace(CscPattern{full->col_ptr, full->row_idx, full->n});
  Result<ldlt::LdltSymbolic> sym = ldlt::LdltSymbolic::analyze_pattern(
      lower_col_ptr.size() - 1, lower_col_ptr, lower_row_idx, symmetric ? &*symmetric : nullptr, settings);
  if (!sym) return false;
  symbolic = std::move(*sym);
  return true;
}

std::optional<LdltCandidate> LdltCandidate::build(const CscLayout& layout, const SolverSettings& settings) {
  std::optional<LdltCandidate> c = prepare(layout);
  if (c && !c->analyze_lower(settings, &layout)) return std::nullopt;
  return c;
}

CandidateCell::CandidateCell(LdltCandidate prepared, SolverSettings settings) : state_(std::make_unique<State>()) {
  state_->candidate = std::move(prepared);
  state_->settings = std::move(settings);
}

CandidateCell CandidateCell::settled(LdltCandidate analysed, bool present) {
  CandidateCell cell;
  cell.state_ = std::make_unique<State>();
  if (present) cell.state_->candidate = std::move(analysed);
  cell.state_->status.store(present ? Present : Absent, std::memory_order_relaxed);
  return cell;
}

const LdltCandidate* CandidateCell::settle(const CscLayout* full) const {
  if (!state_) return nullptr;
  int status = state_->status.load(std::memory_order_acquire);
  if (status == Pending) {
    std::lock_guard lock(state_->mutex);
    status = state_->status.load(std::memory_order_relaxed);
    if (status == Pending) {
      LdltCandidate& c = state_->candidate;
      status = c.analyze_lower(state_->settings, full) ? Present : Absent;
      if (status == Absent) {
        // Nothing reads the lower triangle of an absent candidate; the
        // mirrors stay for the symmetry test of concurrent factorizations.
        c.lower_slots = {};
        c.lower_col_ptr = {};
        c.lower_row_idx = {};
      }
      state_->status.store(status, std::memory_order_release);
    }
  }
  return status == Present ? &state_->candidate : nullptr;
}

const LdltCandidate* CandidateCell::present() const {
  if (!state_ || state_->status.load(std::memory_order_acquire) != Present) return nullptr;
  return &state_->candidate;
}

const Vec<Slot>* CandidateCell::mirror() const {
  // Never freed, so a pointer handed out before a failed analysis stays valid.
  if (!state_ || state_->status.load(std::memory_order_acquire) == Absent) return nullptr;
  return &state_->candidate.transpose_slots;
}

std::size_t LdltCandidate::heap_bytes() const {
  return slot_bytes(transpose_slots.capacity()) + slot_bytes(lower_slots.capacity()) +
         index_bytes(lower_col_ptr.capacity()) + index_bytes(lower_row_idx.capacity()) + symbolic.heap_bytes();
}

template <Scalar T>
LuSource::LuSource(std::span<const T> values, SolverSettings settings) : state_(std::make_unique<State>()) {
  const Vec<T>& kept = state_->values.emplace<Vec<T>>(values.begin(), values.end());
  state_->settings = std::move(settings);
  state_->bytes.store(sizeof(T) * kept.capacity(), std::memory_order_relaxed);
}

const lu::LuSymbolic* LuSource::fill(const CscLayout& layout, const SetOnce<lu::LuSymbolic>& cell) const {
  if (!state_) return cell.get();
  // One analysis at a time: a second caller waits for the first one's.
  std::lock_guard lock(state_->mutex);
  if (const lu::LuSymbolic* made = cell.get()) {
    // Made by a factorization meanwhile: the values are not needed any more.
    state_->values = std::monostate{};
    state_->bytes.store(0, std::memory_order_relaxed);
    return made;
  }
  return std::visit(
      [&]<class V>(V& values) -> const lu::LuSymbolic* {
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else {
          Result<GeneralCsc<typename V::value_type>> matrix = layout.matrix(V(values));
          if (!matrix) return nullptr;
          Result<lu::LuSymbolic> analysed = lu::LuSymbolic::analyze(*matrix, state_->settings);
          // A failure keeps the values: the plan then has no LU part, as a
          // factorization would have none, and a later plan tries again.
          if (!analysed) return nullptr;
          const lu::LuSymbolic& kept = cell.set_if_empty(std::move(*analysed));
          state_->values = std::monostate{};
          state_->bytes.store(0, std::memory_order_relaxed);
          return &kept;
        }
      },
      state_->values);
}

std::size_t LuSource::heap_bytes() const { return state_ ? state_->bytes.load(std::memory_order_relaxed) : 0; }

Result<AutoSymbolic> AutoSymbolic::create(CscLayout layout) {
  if (auto ok = layout.check(); !ok) return fail(std::move(ok.error()));
  const scaling::Transversal t = scaling::hk_transversal(layout.n, std::span<const std::size_t>(layout.col_ptr),
                                                         std::span<const std::size_t>(layout.row_idx), true);
  if (t.matched < layout.n)
    return fail(scaling::structural_singularity(layout.n, std::span<const std::size_t>(layout.col_ptr),
                                                std::span<const std::size_t>(layout.row_idx), t));
  return AutoSymbolic(std::move(layout));
}

template <Scalar T>
Result<Predicted> AutoSymbolic::predict(const CscLayout& layout, const GeneralCsc<T>& matrix,
                                        const AutoSettings& settings, bool same_pattern) {
  // The mirrors are looked for first (a pattern that is not symmetric
  // usually shows it early): a symmetric pattern spares the predictions a
  // sort, and the candidate of a supernodal route is made from them. The
  // predictions are told only what holds for the matrix they read.
  // The walk that finds the symmetry finds the mirrors too, for little
  // more: they are kept, for the supernodal route to take (the KLU route
  // drops them), rather than found again after the decision. Only a pattern
  // whose positions a Slot cannot hold is looked at for its symmetry alone.
  const bool ahead = goes_ahead(matrix, settings);
  std::optional<Vec<Slot>> mirror;
  const bool mirrored = matrix.nnz() <= std::numeric_limits<Slot>::max()
                            ? (mirror = layout.checked_transpose_slots32()).has_value()
                            : layout.checked_symmetric();
  const bool symmetric = mirrored && (same_pattern || (std::ranges::equal(matrix.col_ptr, layout.col_ptr) &&
                                                       std::ranges::equal(matrix.row_idx, layout.row_idx)));
  if (symmetric && ahead)
    if (std::optional<Result<Predicted>> made = predict_ahead(layout, matrix, settings, *mirror))
      return std::move(*made);
  Result<klu::KluPrediction> k =
      klu::KluSymbolic::predict(matrix, settings.klu_effective(), settings.settings.matching, symmetric);
  if (!k) return fail(std::move(k.error()));
  return Predicted{std::move(*k), std::move(mirror), std::nullopt, std::nullopt, std::nullopt, mirrored};
}

// A supernodal route with values that pass the symmetry test runs the LDL^T
// candidate's analysis right after the predictions; with a second worker,
// that test and the analysis run beside the predictions instead. The
// analysis reads only the pattern and the settings, so it is the one a later
// call would make; the ordering race inside it gives the same result on any
// number of workers (the one the settings ask for, which the predictions
// then share). Predictions that choose the KLU route, or fail, set the
// stop flag the orderings look at, so the analysis, thrown away, ends soon;
// on the KLU route the rest of the KLU analysis is made meanwhile. With info
// logging the analysis waits for the decision, whose line comes first; a
// small matrix waits too.
//
// Other values are factored by LU on the supernodal route: its analysis
// runs beside the predictions in the same way. The weighted matching both
// may read is made first, once: the predictions and the analysis take it as
// they would have made it. A structurally singular matrix, which fails the
// predictions, is not analysed (the analysis would warn of it). A pattern
// that is not symmetric, more often a KLU one, gets no analysis beside: the
// wait for it to stop would cost the KLU route.
template <Scalar T>
std::optional<Result<Predicted>> AutoSymbolic::predict_ahead(const CscLayout& layout, const GeneralCsc<T>& matrix,
                                                             const AutoSettings& settings, Vec<Slot>& mirror) {
  if (!goes_ahead(matrix, settings)) return std::nullopt;
  const KluSettings klu_settings = settings.klu_effective();
  std::atomic<bool> stop{false};
  SolverSettings stoppable = settings.settings;
  stoppable.order.stop = &stop;
  std::optional<Predicted::Ahead> ahead;
  std::optional<lu::LuSymbolic> lu;
  std::optional<Result<Predicted>> made;
  const bool ran = on_workers(settings.settings, [&] {
    const bool by_ldlt =
        values_symmetric(std::span<const T>(matrix.values), mirror, settings.symmetry_tol, settings.settings);
    // The matching of the LU side: the predictions' own when they make one.
    std::optional<scaling::Mc64Cache> matching, lu_matching;
    bool lu_side = !by_ldlt;
    if (lu_side) {
      const bool predictions_match = klu_settings.btf && klu_settings.matching;
      const bool analysis_matches = settings.settings.matching &&
                                    lu::diagonal_needs_matching(matrix, settings.settings.matching_negligible_diagonal);
      if (predictions_match || analysis_matches) {
        scaling::Mc64Cache m = scaling::compute_matching_general(matrix);
        lu_side = m.matched == matrix.n;
        // One copy only when both sides take it.
        if (lu_side && analysis_matches) {
          if (predictions_match)
            lu_matching = m;
          else
            lu_matching = std::move(m);
        }
        if (predictions_match) matching = std::move(m);
      }
    }
    auto [predicted, analysed] = parallel::join(
        [&]() -> Result<Predicted> {
          // Also set when the predictions throw, before the join waits.
          struct StopUnlessKept {
            std::atomic<bool>& stop;
            bool keep = false;
            ~StopUnlessKept() {
              if (!keep) stop.store(true, std::memory_order_relaxed);
            }
          } guard{stop};
          Result<klu::KluPrediction> r =
              klu::KluSymbolic::predict(matrix, klu_settings, settings.settings.matching, true, std::move(matching));
          if (!r) return fail(std::move(r.error()));
          Predicted p{std::move(*r), std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
          const double fpe = flops_per_entry(p.klu);
          guard.keep = supernodal_at(fpe, settings);
          if (!guard.keep) {
            // The KLU route: its analysis is finished while the analysis
            // beside stops.
            stop.store(true, std::memory_order_relaxed);
            p.finished.emplace(klu::KluSymbolic::finish(matrix.col_ptr, matrix.row_idx, std::move(p.klu)), fpe);
          }
          return p;
        },
        [&]() -> std::variant<std::monostate, Predicted::Ahead, lu::LuSymbolic> {
          if (stop.load(std::memory_order_relaxed)) return {};
          if (by_ldlt) {
            Predicted::Ahead a{LdltCandidate::with_mirrors(layout, std::move(mirror)), false};
            a.present = a.candidate.analyze_lower(stoppable, &layout);
            return a;
          }
          if (!lu_side) return {};
          // A failure is not kept: the analysis after the decision meets it
          // again, or the caller's own interrupt.
          Result<lu::LuSymbolic> l = lu::LuSymbolic::analyze(matrix, stoppable, std::move(lu_matching));
          if (!l || stop.load(std::memory_order_relaxed)) return {};
          return std::move(*l);
        });
    made.emplace(std::move(predicted));
    if (auto* a = std::get_if<Predicted::Ahead>(&analysed)) ahead = std::move(*a);
    if (auto* l = std::get_if<lu::LuSymbolic>(&analysed)) lu = std::move(*l);
  });
  if (!ran) return std::nullopt;
  if (*made) {
    // On the KLU route the analysis made beside, whole or stopped, is dropped
    // here.
    if (!ahead)
      (*made)->mirror = std::move(mirror);
    else if (!(*made)->finished)
      (*made)->ahead = std::move(ahead);
    if (lu && !(*made)->finished) (*made)->lu = std::move(lu);
  }
  return std::move(*made);
}

// The structural check asks only whether a perfect transversal exists (the
// size of a maximum one is the same whatever search finds it). A KLU analysis
// with block triangular form either finds a perfect transversal (its weighted
// matching, or else the same diagonal-preferring Hopcroft-Karp search) or
// fails StructurallySingular; so when that analysis, which the route needs
// anyway, succeeds, the check has passed and is not run again. Hopcroft-Karp
// runs only when the KLU analysis fails (it then decides between
// StructurallySingular and the KLU error, in the order of a check first) or
// runs without block triangular form. Only the KLU predictions are made here:
// the rest of that analysis waits for the KLU route.
template <Scalar T>
Result<std::pair<AutoSymbolic, std::optional<Predicted>>> AutoSymbolic::create_for(CscLayout layout,
                                                                                   const GeneralCsc<T>& matrix,
                                                                                   const AutoSettings& settings) {
  using Made = std::pair<AutoSymbolic, std::optional<Predicted>>;
  // Both callers hold a layout already checked and a matrix validated: made
  // by own_pattern from a validated matrix, or checked by
  // CscLayout::matrix on forming `matrix`.
  if (settings.klu.btf) {
    Result<Predicted> k = predict(layout, matrix, settings, true);
    if (k) return Made(AutoSymbolic(std::move(layout)), std::move(*k));
    if (Result<AutoSymbolic> sym = create(std::move(layout)); !sym) return fail(std::move(sym.error()));
    return fail(std::move(k.error()));
  }
  Result<AutoSymbolic> sym = create(std::move(layout));
  if (!sym) return fail(std::move(sym.error()));
  return Made(std::move(*sym), std::nullopt);
}

template <Scalar T>
Result<AutoSymbolic> AutoSymbolic::analyze(CscLayout layout, std::span<const T> values, const AutoSettings& settings) {
  Result<GeneralCsc<T>> matrix = layout.matrix(Vec<T>(values.begin(), values.end()));
  if (!matrix) {
    // The structural check comes first.
    if (Result<AutoSymbolic> sym = create(std::move(layout)); !sym) return sym;
    return fail(std::move(matrix.error()));
  }
  return decide(std::move(layout), *matrix, settings);
}

template <Scalar T>
Result<AutoSymbolic> AutoSymbolic::analyze(const GeneralCsc<T>& matrix, const AutoSettings& settings) {
  Result<CscLayout> layout = own_pattern(matrix);
  if (!layout) return fail(std::move(layout.error()));
  return decide(std::move(*layout), matrix, settings);
}

template <Scalar T>
Result<AutoSymbolic> AutoSymbolic::decide(CscLayout layout, const GeneralCsc<T>& matrix, const AutoSettings& settings) {
  auto made = create_for(std::move(layout), matrix, settings);
  if (!made) return fail(std::move(made.error()));
  AutoSymbolic& sym = made->first;
  Result<Route> r = made->second ? sym.route_with(matrix, settings, true, std::move(*made->second))
                                 : sym.route(matrix, settings, true);
  if (!r) return fail(std::move(r.error()));
  sym.store_route(std::move(*r));
  return std::move(sym);
}

template <Scalar T>
Result<Route> AutoSymbolic::route(const GeneralCsc<T>& matrix, const AutoSettings& settings, bool eager,
                                  std::optional<scaling::Mc64Cache>* spare) const {
  if (auto ok = matrix.validate(); !ok) return fail(std::move(ok.error()));
  Result<Predicted> k = predict(layout_, matrix, settings, false);
  if (!k) return fail(std::move(k.error()));
  return route_with(matrix, settings, eager, std::move(*k), spare);
}

template <Scalar T>
Result<Route> AutoSymbolic::route_with(const GeneralCsc<T>& matrix, const AutoSettings& settings, bool eager,
                                       Predicted&& predicted, std::optional<scaling::Mc64Cache>* spare) const {
  klu::KluPrediction& klu = predicted.klu;
  const double fpe = predicted.finished ? predicted.finished->flops_per_entry : flops_per_entry(klu);
  const bool supernodal = supernodal_at(fpe, settings);
  if (logging::enabled(LogLevel::Info))
    logging::info(fmt::format("auto: n={} nnz={} flops/entry={:.1f} -> {}", matrix.n, matrix.nnz(), fpe,
                              supernodal ? "supernodal" : "klu"));
  if (!supernodal)
    return Route{Route::Klu{predicted.finished
                                ? std::move(predicted.finished->symbolic)
                                : klu::KluSymbolic::finish(matrix.col_ptr, matrix.row_idx, std::move(klu))}};
  std::optional<scaling::Mc64Cache> matching = std::move(klu.matching);
  // The predictions are not needed past the decision.
  {
    klu::KluPrediction released = std::move(klu);
  }
  // The LU analysis times its matching as a phase of the debug log; with
  // that log on it makes the matching itself (the same values give the same
  // one) rather than take the predictions', so the phase is there to see.
  if (logging::enabled(LogLevel::Debug)) matching.reset();
  Route::Supernodal s;
  // A candidate analysed ahead was made for values found symmetric.
  const bool ahead = predicted.ahead.has_value();
  if (ahead) {
    s.ldlt = CandidateCell::settled(std::move(predicted.ahead->candidate), predicted.ahead->present);
  } else {
    std::optional<Vec<Slot>> mirror = std::move(predicted.mirror);
    if (!mirror && predicted.mirrored) mirror = layout_.symmetric_transpose_slots32();
    if (mirror) s.ldlt = CandidateCell(LdltCandidate::with_mirrors(layout_, std::move(*mirror)), settings.settings);
  }
  if (eager) {
    // The eager analysis settles now the analysis the values given would be
    // factored with: LDL^T when they pass the symmetry test (and its analysis
    // succeeds), LU otherwise. The other one is left to the first
    // factorization that needs it, as a handle deciding its own route does:
    // a one-shot call never pays for an analysis it does not use.
    const Vec<Slot>* mirror = s.ldlt.mirror();
    const bool by_ldlt = mirror && (ahead || values_symmetric(std::span<const T>(matrix.values), *mirror,
                                                              settings.symmetry_tol, settings.settings));
    if (!by_ldlt || !s.ldlt.get(layout_)) {
      Result<lu::LuSymbolic> lu = predicted.lu
                                      ? std::move(*predicted.lu)
                                      : lu::LuSymbolic::analyze(matrix, settings.settings, std::move(matching));
      if (!lu) return fail(std::move(lu.error()));
      s.lu.set_if_empty(std::move(*lu));
    } else {
      s.lu_source = LuSource(std::span<const T>(matrix.values), settings.settings);
    }
  } else {
    // An LU analysis made beside the predictions is the one the first LU
    // factorization of these values would make.
    if (predicted.lu) s.lu.set_if_empty(std::move(*predicted.lu));
    if (spare) *spare = std::move(matching);
  }
  return Route{std::move(s)};
}

std::optional<bool> AutoSymbolic::is_supernodal() const {
  const Route* r = chosen_route();
  if (!r) return std::nullopt;
  return r->supernodal() != nullptr;
}

std::optional<std::string_view> AutoSymbolic::route_name() const {
  const Route* r = chosen_route();
  if (!r) return std::nullopt;
  return r->name();
}

template <Scalar T>
std::optional<MemoryPlan> AutoSymbolic::memory_plan(const AutoSettings& settings, std::size_t nrhs) const {
  const Route* r = chosen_route();
  if (!r) return std::nullopt;
  if (const Route::Klu* k = r->klu()) return k->symbolic.memory_plan<T>(settings.klu, nrhs);
  const Route::Supernodal& s = *r->supernodal();
  const lu::LuSymbolic* lu = s.lu_source.fill(layout_, s.lu);
  std::optional<MemoryPlan> lu_plan, ldlt_plan;
  if (lu) lu_plan = lu->memory_plan<T>(settings.settings, nrhs);
  if (s.ldlt) ldlt_plan = s.ldlt->symbolic.memory_plan<T>(settings.settings, nrhs);
  if (lu_plan && ldlt_plan) return combine(*lu_plan, *ldlt_plan, nrhs);
  return lu_plan ? lu_plan : ldlt_plan;
}

std::size_t AutoSymbolic::heap_bytes() const {
  std::size_t bytes = index_bytes(layout_.col_ptr.capacity()) + index_bytes(layout_.row_idx.capacity()) +
                      index_bytes(layout_.slot.capacity());
  const Route* r = chosen_route();
  if (!r) return bytes;
  if (const Route::Klu* k = r->klu()) return bytes + k->symbolic.heap_bytes();
  const Route::Supernodal& s = *r->supernodal();
  if (s.ldlt) bytes += s.ldlt->heap_bytes();
  if (const lu::LuSymbolic* lu = s.lu.get()) bytes += lu->heap_bytes();
  return bytes + s.lu_source.heap_bytes();
}

// ---------------------------------------------------------------------------
// Handle

TovikError not_factored() { return TovikError::invalid_input("auto: no successful factorization to solve with"); }

template <Scalar T>
AutoSolver<T> AutoSolver<T>::over(std::shared_ptr<const AutoSymbolic> symbolic) {
  AutoSolver h;
  const CscLayout& layout = symbolic->layout();
  h.matrix_.n = layout.n;
  h.matrix_.col_ptr = layout.col_ptr;
  h.matrix_.row_idx = layout.row_idx;
  h.matrix_.values.assign(layout.nnz(), zero<T>());
  h.symbolic_ = std::move(symbolic);
  return h;
}

template <Scalar T>
AutoSolver<T> AutoSolver<T>::over(std::shared_ptr<const AutoSymbolic> symbolic, GeneralCsc<T>&& matrix) {
  const CscLayout& layout = symbolic->layout();
  if (matrix.n != layout.n || matrix.col_ptr.size() != layout.col_ptr.size() || matrix.row_idx.size() != layout.nnz() ||
      matrix.values.size() != layout.nnz())
    internal_failure("auto: handle values do not match the analysis's pattern");
  AutoSolver h;
  h.matrix_ = std::move(matrix);
  h.symbolic_ = std::move(symbolic);
  return h;
}

template <Scalar T>
Result<AutoSolver<T>> AutoSolver<T>::factor(const GeneralCsc<T>& matrix, const AutoSettings& settings) {
  return factor(GeneralCsc<T>(matrix), settings);
}

template <Scalar T>
Result<AutoSolver<T>> AutoSolver<T>::factor(GeneralCsc<T>&& matrix, const AutoSettings& settings) {
  Result<CscLayout> layout = own_pattern(matrix);
  if (!layout) return fail(std::move(layout.error()));
  if (Result<void> f = finite_values(matrix); !f) return fail(std::move(f.error()));
  auto made = AutoSymbolic::create_for(std::move(*layout), matrix, settings);
  if (!made) return fail(std::move(made.error()));
  AutoSolver h = over(std::make_shared<const AutoSymbolic>(std::move(made->first)), std::move(matrix));
  if (made->second) {
    // The route from the KLU analysis already made, as the first refactor
    // would have decided it.
    Result<Route> r = h.symbolic_->route_with(h.matrix_, settings, false, std::move(*made->second), &h.matching_);
    if (!r) return fail(std::move(r.error()));
    h.symbolic_->store_route(std::move(*r));
    h.route_now_ = true;
  }
  if (Result<AutoBackend> b = h.refactor(settings); !b) return fail(std::move(b.error()));
  return h;
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::refactor(const AutoSettings& settings) {
  if (backend_ != AutoBackend::None && unchanged()) return backend_;
  backend_ = AutoBackend::None;
  set_unready();
  last_values_.clear();
  values_factored_ = false;
  attempts_ = {};
  recovery_ = {};
  lu_fresh_ = false;
  klu_columns_ = false;
  klu_usual_first_ = false;
  fell_back_ = false;
  fall_back_notes_.clear();
  if (Result<void> f = finite_values(matrix_); !f) {
    // No factor of earlier values outlives the values refused.
    klu_.reset();
    lu_.reset();
    ldlt_.reset();
    return fail(std::move(f.error()));
  }
  Result<AutoBackend> b = factor_values(settings);
  matching_.reset();
  route_now_ = false;
  // Values that the route could not factor may suit another backend; the
  // caller's interrupt ends here.
  if (!b && b.error().kind() != TovikError::Kind::Interrupted)
    b = fall_back_from(settings, b.error(), /*factorization=*/true);
  if (!b) return b;
  if (*b == AutoBackend::None) internal_failure("auto: a factorization that succeeded named no backend");
  backend_ = *b;
  if (!fell_back_) active_label_ = autopath::backend_name(*b);
  attempts_.made |= failed_bit(*b);
  made_label_[static_cast<unsigned>(*b)] = active_label_;
  // As for the backends' own checks: an explicit pivot floor makes a
  // preconditioner of the factors that lift pivots to it. KLU's threshold
  // pivoting lifts none, so its factor is watched whatever the floor.
  const std::size_t lifted = *b == AutoBackend::Lu     ? lu_->n_perturbed()
                             : *b == AutoBackend::Ldlt ? ldlt_->n_perturbed()
                                                       : 0;
  watch_first_solves(settings.settings.pivot_mode.watched(lifted));
  set_ready(with_active([](const auto& h) { return h.threads(); }));
  values_factored_ = true;
  return b;
}

template <Scalar T>
void AutoSolver<T>::assign_values(std::span<const T> source) {
  if (source.size() != matrix_.values.size())
    internal_failure("auto: refactor values of another count than the pattern");
  if (values_factored_ &&
      !std::ranges::equal(source, matrix_.values, [](const T& x, const T& y) { return same_value(x, y); })) {
    // The factored values are gone, and with them the reason to keep a record.
    last_values_.clear();
    values_factored_ = false;
  }
  std::ranges::copy(source, matrix_.values.begin());
}

template <Scalar T>
bool AutoSolver<T>::unchanged() const {
  const Vec<T>& v = matrix_.values;
  // Values never handed out since the last success equal themselves unless
  // NaN.
  if (values_factored_) return std::ranges::all_of(v, [](const T& x) { return same_value(x, x); });
  if (last_values_.size() != v.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!same_value(v[i], last_values_[i])) return false;
  return true;
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_values(const AutoSettings& settings) {
  const Route* route = symbolic_->chosen_route();
  if (!route) {
    Result<Route> decided = symbolic_->route(matrix_, settings, false, &matching_);
    if (!decided) return fail(std::move(decided.error()));
    route = &symbolic_->store_route(std::move(*decided));
    route_now_ = true;
  }
  if (const Route::Klu* k = route->klu()) return factor_klu(*k, settings);
  return factor_supernodal(*route->supernodal(), settings);
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_supernodal(const Route::Supernodal& route, const AutoSettings& settings) {
  // A KLU factor on this route was made by a fall-back for earlier values;
  // a later fall-back makes its own.
  klu_.reset();
  // Static pivoting, the default, gives a perturbed LDL^T factor way to LU,
  // which pivots across rows; a pivot mode the caller chose (a floor of
  // their own, exact or forced pivots) keeps LDL^T as it comes.
  const bool lu_before_perturbed = settings.settings.pivot_mode.kind == PivotMode::Kind::Static;
  // The symmetry test needs only the mirrors: the candidate's analysis runs
  // once values first pass it.
  const Vec<Slot>* mirror = route.ldlt.mirror();
  const LdltCandidate* candidate = nullptr;
  bool perturbed_ldlt = false;
  // A first LDL^T factorization that stopped at a perturbed pivot: made in
  // full when LU fails.
  bool retry_ldlt = false;
  const auto ldlt_or = [&](TovikError e) -> Result<AutoBackend> {
    attempts_.failed |= failed_bit(AutoBackend::Lu);
    if (retry_ldlt) {
      if (Result<ldlt::LdltSolver<T>> h = candidate->symbolic.factor(*lower_, settings.settings)) {
        ldlt_.emplace(std::move(*h));
        perturbed_ldlt = true;
      } else {
        note_passed_over(AutoBackend::Ldlt, "ldlt", h.error());
      }
    }
    if (!perturbed_ldlt) return fail(std::move(e));
    note_passed_over(AutoBackend::Lu, "lu", e);
    return AutoBackend::Ldlt;
  };
  const auto lower_values = [&](const LdltCandidate& c) { return lower_buffer(c); };
  const std::span<const T> values(matrix_.values);
  if (const LdltCandidate* ready = settings.symmetry_tol == 0.0 ? route.ldlt.present() : nullptr) {
    // Analysed already: the exact test runs as the values are gathered. A
    // buffer made for values that fail it is not kept.
    const bool had_lower = lower_.has_value();
    if (gather_symmetric(values, *mirror, ready->lower_slots, lower_values(*ready), settings.settings))
      candidate = ready;
    else if (!had_lower)
      lower_.reset();
  } else if (mirror && values_symmetric(values, *mirror, settings.symmetry_tol, settings.settings) &&
             (candidate = route.ldlt.get(symbolic_->layout()))) {
    const LdltCandidate& c = *candidate;
    const std::span<T> lower = lower_values(c);
    for_blocks(settings.settings, lower.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) lower[i] = values[c.lower_slots[i]];
    });
  }
  if (candidate) {
    const LdltCandidate& c = *candidate;
    // A failed LDL^T attempt is not reported: LU takes over in this call.
    bool made = false;
    if (!ldlt_ && lu_before_perturbed) {
      // A first factorization stops at its first perturbed pivot: LU then
      // takes over, and the whole perturbed factor is made only if LU fails.
      // The lower triangle is the candidate's own pattern: valid as made.
      Result<std::optional<ldlt::LdltSolver<T>>> h =
          c.symbolic.factor_unperturbed(*lower_, settings.settings, /*known_valid=*/true);
      if (h && *h) {
        ldlt_.emplace(std::move(**h));
        return AutoBackend::Ldlt;
      }
      retry_ldlt = h.has_value();
      if (!h) note_passed_over(AutoBackend::Ldlt, "ldlt", h.error());
    } else if (!ldlt_) {
      Result<ldlt::LdltSolver<T>> h = c.symbolic.factor(*lower_, settings.settings);
      if (h) {
        ldlt_.emplace(std::move(*h));
        return AutoBackend::Ldlt;
      }
      note_passed_over(AutoBackend::Ldlt, "ldlt", h.error());
    } else {
      Result<void> r = c.symbolic.refactor(*lower_, settings.settings, *ldlt_);
      made = r.has_value();
      if (!r) note_passed_over(AutoBackend::Ldlt, "ldlt", r.error());
    }
    // Static pivoting lifted a pivot (where exact pivoting fails): LU, with
    // its row matching, is tried as for a failure; the LDL^T factor, whose
    // solves are checked, stays when LU fails.
    if (made && (!lu_before_perturbed || ldlt_->n_perturbed() == 0)) return AutoBackend::Ldlt;
    perturbed_ldlt = made;
  }
  attempts_.last = AutoBackend::Lu;
  // An analysis the route decision made now was made for these values.
  const lu::LuSymbolic* lu = lu_analysis();
  lu_fresh_ = lu != nullptr && route_now_ && !own_lu_;
  if (!lu) {
    Result<lu::LuSymbolic> analysed = lu::LuSymbolic::analyze(matrix_, settings.settings, std::move(matching_));
    if (!analysed) return ldlt_or(std::move(analysed.error()));
    lu = &route.lu.set_if_empty(std::move(*analysed));
    lu_fresh_ = true;
  }
  if (!lu_) {
    Result<lu::LuSolver<T>> h = lu->factor(matrix_, settings.settings);
    if (!h) return ldlt_or(std::move(h.error()));
    lu_.emplace(std::move(*h));
  } else if (Result<void> r = lu->refactor(matrix_, settings.settings, *lu_); !r) {
    return ldlt_or(std::move(r.error()));
  }
  // LU lifted pivots too: its row matching did not spare it what static
  // pivoting does to LDL^T, and either factor's solves are checked. The one
  // whose products grew less (the growth of its stability figure, in the
  // matrix's units) is kept: checked solves over a factor grown far past
  // the matrix refine for hundreds of steps, or not at all. The other stays
  // made, for a fall-back.
  if ((retry_ldlt || perturbed_ldlt) && lu_->n_perturbed() > 0) {
    if (retry_ldlt) {
      if (Result<ldlt::LdltSolver<T>> h = candidate->symbolic.factor(*lower_, settings.settings)) {
        ldlt_.emplace(std::move(*h));
        perturbed_ldlt = true;
      }
    }
    if (perturbed_ldlt) {
      const bool ldlt_grew_less = ldlt_->stability_figure(false).growth < lu_->stability_figure(false).growth;
      const AutoBackend other = ldlt_grew_less ? AutoBackend::Lu : AutoBackend::Ldlt;
      attempts_.made |= failed_bit(other);
      made_label_[static_cast<unsigned>(other)] = autopath::backend_name(other);
      if (ldlt_grew_less) return AutoBackend::Ldlt;
    }
  }
  return AutoBackend::Lu;
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::factor_klu(const Route::Klu& route, const AutoSettings& settings) {
  attempts_.last = AutoBackend::Klu;
  if (klu_) {
    // A replay of the old pivot order may meet a zero pivot; a fresh pivot
    // search then takes over, unreported. The caller's interrupt ends here.
    Result<void> replayed = klu_->refactor(matrix_);
    if (replayed) {
      klu_fresh_ = false;
      return AutoBackend::Klu;
    }
    if (replayed.error().kind() == TovikError::Kind::Interrupted) return fail(std::move(replayed.error()));
    klu_.reset();
  }
  klu_fresh_ = true;
  Result<klu::KluSolver<T>> h = route.symbolic.factor(matrix_, settings.klu_effective());
  if (!h) {
    attempts_.failed |= failed_bit(AutoBackend::Klu);
    return fail(std::move(h.error()));
  }
  klu_.emplace(std::move(*h));
  return AutoBackend::Klu;
}

template <Scalar T>
const lu::LuSymbolic* AutoSolver<T>::lu_analysis() const {
  if (own_lu_) return own_lu_.get();
  const Route* route = symbolic_->chosen_route();
  const Route::Supernodal* s = route ? route->supernodal() : nullptr;
  return s ? s->lu.get() : nullptr;
}

template <Scalar T>
std::uint64_t AutoSolver<T>::supernodal_work() const {
  // A factorization that ran to its end counts its own multiply-adds (the
  // caller reads them from its report); the prediction, often well above
  // them, would let a KLU fall-back run for minutes on values it then finds
  // singular.
  const auto stopped = [&](AutoBackend b) { return (attempts_.failed & failed_bit(b)) != 0; };
  std::uint64_t work = 0;
  if (const lu::LuSymbolic* lu = lu_analysis(); lu && lu->analysis.inner && stopped(AutoBackend::Lu))
    work = lu::lu_factor_flops(lu->analysis.inner->symbolic, lu->structure) / 2;
  const Route* route = symbolic_->chosen_route();
  const Route::Supernodal* s = route ? route->supernodal() : nullptr;
  const LdltCandidate* c = own_ldlt_ ? own_ldlt_.get() : s ? s->ldlt.present() : nullptr;
  if (c && stopped(AutoBackend::Ldlt))
    work = std::max(work, c->symbolic.template estimate_memory<T>().factor_flops / 2);
  return work;
}

template <Scalar T>
const LdltCandidate* AutoSolver<T>::ldlt_for_values(const AutoSettings& settings) {
  const std::span<const T> values(matrix_.values);
  const auto symmetric = [&](const Vec<Slot>& mirror) {
    return values_symmetric(values, mirror, settings.symmetry_tol, settings.settings);
  };
  const CscLayout& layout = symbolic_->layout();
  if (const Route::Supernodal* s = symbolic_->chosen_route()->supernodal()) {
    const Vec<Slot>* mirror = s->ldlt.mirror();
    return mirror && symmetric(*mirror) ? s->ldlt.get(layout) : nullptr;
  }
  // The KLU route has no candidate: one is made for the first symmetric
  // values that need it, and kept.
  if (own_ldlt_) return symmetric(own_ldlt_->transpose_slots) ? own_ldlt_.get() : nullptr;
  if (own_ldlt_absent_) return nullptr;
  std::optional<LdltCandidate> c = LdltCandidate::prepare(layout);
  if (!c) {
    own_ldlt_absent_ = true;
    return nullptr;
  }
  if (!symmetric(c->transpose_slots)) return nullptr;
  if (!c->analyze_lower(settings.settings, &layout)) {
    own_ldlt_absent_ = true;
    return nullptr;
  }
  own_ldlt_ = std::make_shared<const LdltCandidate>(std::move(*c));
  return own_ldlt_.get();
}

template <Scalar T>
void AutoSolver<T>::note_failure(AutoBackend b, std::string_view label, const TovikError& e, bool factorization,
                                 const direct::Tried* spent) {
  // A solve that reached a figure is named by it and, when known, by what
  // its refinement spent; a KLU factorization stopped at its fill limit by
  // that; a solution out of range and every other error by its text.
  const bool beyond = direct::beyond_range(e);
  const bool reached = e.kind() == TovikError::Kind::Inaccurate && !beyond;
  recovery_.out_of_range = recovery_.out_of_range && beyond;
  std::string note;
  if (reached && spent != nullptr) {
    // Every correction solve, GMRES's included, as the solve totals count them.
    const std::size_t steps = spent->refinement + spent->gmres;
    note = fmt::format("{} (reached {:.3g} after {} refinement step{}{})", label, e.backward_error(), steps,
                       steps == 1 ? "" : "s", spent->held ? ", its GMRES left for last" : "");
    if (spent->held && !factorization) recovery_.held |= failed_bit(b);
  } else if (reached) {
    note = fmt::format("{} (reached {:.3g})", label, e.backward_error());
  } else if (klu::stopped_at_limit(e)) {
    const std::string_view text(e.message());
    note = text.contains("fill limit")
               ? fmt::format(
                     "{} (stopped past its {}: the larger of {} times what was expected of it and {}; klu_factor "
                     "has no such limit)",
                     label, text.substr(text.find(" limit of ") - 4), FALL_BACK_FILL, FALL_BACK_MIN_ENTRIES)
               : fmt::format("{} (stopped past its {}, what the fall-back may spend; klu_factor has no such limit)",
                             label, text.substr(text.find(" limit of ") - 4));
  } else if (passed_budget(e)) {
    note = fmt::format(
        "{} (not factored: {}, the larger of {} times the failed factor's multiply-adds (predicted whole) and {}; "
        "klu_factor has no such limit)",
        label, std::string_view(e.message()).substr(5), FALL_BACK_FACTORIZATIONS, FALL_BACK_MIN_WORK);
  } else {
    note = fmt::format("{} ({})", label, e.to_string());
  }
  if (factorization) {
    attempts_.failed |= failed_bit(b);
    attempts_.failed_notes.push_back(note);
  } else {
    recovery_.tried |= failed_bit(b);
  }
  if (!recovery_.first) {
    recovery_.first = e;
    return;
  }
  recovery_.tried_notes.push_back(std::move(note));
}

template <Scalar T>
void AutoSolver<T>::note_passed_over(AutoBackend b, std::string_view label, const TovikError& e) {
  attempts_.failed |= failed_bit(b);
  std::string note = fmt::format("{} ({})", label, e.to_string());
  recovery_.out_of_range = false;
  attempts_.failed_notes.push_back(note);
  recovery_.tried_notes.push_back(std::move(note));
}

template <Scalar T>
void AutoSolver<T>::begin_recovery() {
  recovery_ = {};
  resumed_ = false;
  recovery_.tried_notes = attempts_.failed_notes;
  recovery_.out_of_range = attempts_.failed_notes.empty();
  recovery_.origin = backend_;
  recovery_.origin_fell_back = fell_back_;
  recovery_.origin_notes = fall_back_notes_;
  auto kept = std::make_shared<direct::FirstSolves>();
  kept->copy_from(first_solves());
  recovery_.origin_first = std::move(kept);
}

template <Scalar T>
Result<void> AutoSolver<T>::fall_back_to(AutoBackend b, bool afresh, const AutoSettings& settings) {
  const Route& route = *symbolic_->chosen_route();
  switch (b) {
    case AutoBackend::Klu: {
      KluSettings ks = settings.klu_effective();
      // The factor that failed, as a measure of what these values cost:
      // its entries and multiply-adds (half its flops).
      std::uint64_t failed_entries = 0, failed_work = 0;
      if (backend_ != AutoBackend::None) {
        const Diagnostics d = with_active([](const auto& h) { return h.diagnostics(); });
        failed_entries = d.factor_nnz;
        for (const StageReport& stage : d.stages) failed_work = std::max(failed_work, stage.flops / 2);
      }
      // A KLU factor counts no flops: its analysis's prediction stands in.
      if (const Route::Klu* k = route.klu(); k && backend_ == AutoBackend::Klu)
        failed_work = std::max(failed_work, k->symbolic.predicted_work);
      // A supernodal factorization that stopped part way (a pivot overflowed)
      // counts as the whole one its analysis predicts, not the columns it
      // reached, where no factor of these values ran to its end: the
      // fall-back may spend what the route would have. A factor in use that
      // ran to its end measures them itself (an LU stopped at a singular
      // column beside a complete LDL^T would else let KLU spend many times
      // the factorizations the call made).
      if (backend_ == AutoBackend::None || (attempts_.failed & failed_bit(backend_)) != 0)
        failed_work = std::max(failed_work, supernodal_work());
      const std::uint64_t budget =
          std::max(memory::saturating_mul(FALL_BACK_FACTORIZATIONS, failed_work), FALL_BACK_MIN_WORK);
      // KLU in its usual order after the one ordered for pivots off the
      // diagonal failed, when every other backend was tried: what klu_factor
      // alone may be asked to spend, rather than refuse what it may solve.
      const bool last = afresh && !route.klu();
      // Threshold pivoting may grow the fill past the analysis: held to a
      // few times what was expected, and the work to the budget.
      auto limited = [&](const klu::KluSymbolic& sym) {
        const std::uint64_t entries = std::max<std::uint64_t>({sym.predicted_nnz, failed_entries, sym.n});
        ks.fill_limit = std::max(memory::saturating_mul(FALL_BACK_FILL, entries), FALL_BACK_MIN_ENTRIES);
        ks.work_limit =
            last ? std::max({budget, memory::saturating_mul(FALL_BACK_FILL, sym.predicted_work), FALL_BACK_LAST_WORK})
                 : budget;
        return ks;
      };
      auto within = [&](const klu::KluSymbolic& sym) -> Result<klu::KluSolver<T>> {
        if (!last && sym.predicted_work > budget) return fail(past_budget(sym.predicted_work, budget));
        return sym.factor(matrix_, limited(sym));
      };
      bool columns = false, usual_first = false;
      Result<klu::KluSolver<T>> h = [&]() -> Result<klu::KluSolver<T>> {
        // A new pivot search on the route's analysis.
        if (const Route::Klu* k = route.klu()) return within(k->symbolic);
        // The supernodal route keeps none: one is made for these values and
        // dropped after, its blocks ordered for pivots off the diagonal,
        // which the supernodal factors that failed could not take. The usual
        // order afresh (after that factor's solves failed), where that one
        // would cost more than the fall-back may spend, or where it meets a
        // zero pivot (values singular in exact arithmetic may cancel to zero
        // in one order and not in another).
        //
        // Where the usual order predicts less work than the one ordered for
        // pivots off the diagonal, it is tried first, held column by column
        // to about the work it predicts (FALL_BACK_COLUMN_WORK), so that
        // where its pivots leave the diagonal it ends early.
        // The two analyses share the weighted matching of the values (the
        // same one each would make), and the knowledge of a symmetric
        // pattern; the held matrix was validated.
        const Route::Supernodal* s = route.supernodal();
        const bool symmetric = s && s->ldlt.mirror() != nullptr;
        std::optional<TovikError> usual_done;
        if (afresh && klu_usual_first_) {
          // After the usual order's solves failed: the other order alone.
          recovery_.klu_columns = true;
          Result<klu::KluSymbolic> sym = klu::KluSymbolic::analyze(matrix_, ks, klu::BlockOrder::Columns);
          if (!sym) return fail(std::move(sym.error()));
          Result<klu::KluSolver<T>> made = within(*sym);
          columns = made.has_value();
          return made;
        }
        Result<klu::KluPrediction> predicted = klu::KluSymbolic::predict(matrix_, ks, !afresh, symmetric);
        if (!predicted) return fail(std::move(predicted.error()));
        std::optional<scaling::Mc64Cache> matching = std::move(predicted->matching);
        predicted->matching.reset();
        const klu::KluSymbolic usual =
            klu::KluSymbolic::finish(matrix_.col_ptr, matrix_.row_idx, std::move(*predicted));
        if (!afresh) {
          Result<klu::KluPrediction> by_columns = klu::KluSymbolic::predict(
              matrix_, ks, false, symmetric, std::move(matching), klu::BlockOrder::Columns);
          if (!by_columns) return fail(std::move(by_columns.error()));
          const klu::KluSymbolic sym =
              klu::KluSymbolic::finish(matrix_.col_ptr, matrix_.row_idx, std::move(*by_columns));
          if (usual.predicted_work < sym.predicted_work && usual.predicted_work <= budget) {
            Vec<std::uint64_t> column_limit = usual.column_work();
            for (std::uint64_t& w : column_limit)
              w = memory::saturating_add(
                  static_cast<std::uint64_t>(std::min(FALL_BACK_COLUMN_WORK * static_cast<double>(w), 0x1p63)),
                  FALL_BACK_COLUMN_MIN_WORK);
            KluSettings trial = limited(usual);
            trial.column_work_limit = column_limit;
            Result<klu::KluSolver<T>> made = usual.factor(matrix_, trial);
            usual_first = made.has_value();
            recovery_.klu_usual = made || !klu::stopped_at_limit(made.error());
            if (made || made.error().kind() == TovikError::Kind::Interrupted) return made;
            // Ended short of its limits (a zero pivot): the same
            // factorization without the column limit would end there again,
            // so its error stands for it below.
            if (!klu::stopped_at_limit(made.error())) usual_done = std::move(made.error());
          }
          if (sym.predicted_work <= budget) {
            recovery_.klu_columns = true;
            Result<klu::KluSolver<T>> made = sym.factor(matrix_, limited(sym));
            columns = made.has_value();
            if (made || made.error().kind() == TovikError::Kind::Interrupted) return made;
          }
        }
        if (usual_done) return fail(std::move(*usual_done));
        recovery_.klu_usual = true;
        return within(usual);
      }();
      if (!h) return fail(std::move(h.error()));
      klu_.emplace(std::move(*h));
      klu_fresh_ = true;
      klu_columns_ = columns;
      // A usual-order factor made after the other order's solves failed
      // is followed by that order again in a later call, as one tried first.
      klu_usual_first_ = usual_first || (afresh && !columns && !route.klu());
      return {};
    }
    case AutoBackend::Lu: {
      const lu::LuSymbolic* lu = afresh ? nullptr : lu_analysis();
      if (!lu) {
        // A new analysis of these values: the route's, when it has none yet;
        // else (and on the KLU route) the handle's own, which its later LU
        // factorizations take.
        Result<lu::LuSymbolic> analysed = lu::LuSymbolic::analyze(matrix_, settings.settings);
        if (!analysed) return fail(std::move(analysed.error()));
        const Route::Supernodal* s = route.supernodal();
        if (s && !afresh && !own_lu_ && !s->lu.get()) {
          lu = &s->lu.set_if_empty(std::move(*analysed));
        } else {
          Result<lu::LuSolver<T>> h = analysed->factor(matrix_, settings.settings);
          if (!h) return fail(std::move(h.error()));
          own_lu_ = std::make_shared<const lu::LuSymbolic>(std::move(*analysed));
          lu_.emplace(std::move(*h));
          lu_fresh_ = true;
          return {};
        }
        lu_fresh_ = true;
      }
      // The LU factor is refactored in place unless it is the active one,
      // which stays whole until another succeeds.
      if (lu_ && backend_ != AutoBackend::Lu) return lu->refactor(matrix_, settings.settings, *lu_);
      Result<lu::LuSolver<T>> h = lu->factor(matrix_, settings.settings);
      if (!h) return fail(std::move(h.error()));
      lu_.emplace(std::move(*h));
      return {};
    }
    case AutoBackend::Ldlt: {
      const LdltCandidate* c = ldlt_for_values(settings);
      if (!c) internal_failure("auto: LDL^T fall-back without a candidate");
      gather_lower(*c, settings);
      if (ldlt_ && backend_ != AutoBackend::Ldlt) return c->symbolic.refactor(*lower_, settings.settings, *ldlt_);
      Result<ldlt::LdltSolver<T>> h = c->symbolic.factor(*lower_, settings.settings);
      if (!h) return fail(std::move(h.error()));
      ldlt_.emplace(std::move(*h));
      return {};
    }
    case AutoBackend::None:
      break;
  }
  internal_failure("auto: fall-back to no backend");
}

template <Scalar T>
std::span<T> AutoSolver<T>::lower_buffer(const LdltCandidate& c) {
  if (!lower_) {
    CscMatrix<T> lower;
    lower.n = c.lower_col_ptr.size() - 1;
    lower.col_ptr = c.lower_col_ptr;
    lower.row_idx = c.lower_row_idx;
    lower.values.resize(c.lower_slots.size());
    lower_ = std::move(lower);
  }
  return std::span<T>(lower_->values);
}

template <Scalar T>
void AutoSolver<T>::gather_lower(const LdltCandidate& c, const AutoSettings& settings) {
  const std::span<T> lower = lower_buffer(c);
  const std::span<const T> values(matrix_.values);
  for_blocks(settings.settings, lower.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) lower[i] = values[c.lower_slots[i]];
  });
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::fall_back(const AutoSettings& settings, const TovikError& failure,
                                             const direct::Tried* spent) {
  return fall_back_from(settings, failure, /*factorization=*/false, spent);
}

template <Scalar T>
Result<AutoBackend> AutoSolver<T>::fall_back_from(const AutoSettings& settings, const TovikError& failure,
                                                  bool factorization, const direct::Tried* spent) {
  // Without a route (its decision failed) there is nothing to fall back on.
  if (!symbolic_->chosen_route()) return fail(failure);
  const AutoBackend failed = backend_ != AutoBackend::None ? backend_ : attempts_.last;
  const std::string_view failed_label = backend_ != AutoBackend::None ? active_label_ : autopath::backend_name(failed);
  note_failure(failed, failed_label, failure, factorization, spent);
  const auto is_failed = [&](AutoBackend b) { return ((attempts_.failed | recovery_.tried) & failed_bit(b)) != 0; };
  struct Step {
    AutoBackend backend;
    bool afresh;
    std::string_view label;
    bool resume = false;
  };
  Vec<Step> steps;
  // The failed kind afresh, when its factor reused what other values left.
  if (failed == AutoBackend::Lu && !lu_fresh_ && !attempts_.afresh_lu)
    steps.push_back({AutoBackend::Lu, true, "lu on a new analysis"});
  if (failed == AutoBackend::Klu && !klu_fresh_ && !attempts_.afresh_klu)
    steps.push_back({AutoBackend::Klu, true, "klu with a new pivot search"});
  for (const AutoBackend b : {AutoBackend::Klu, AutoBackend::Ldlt, AutoBackend::Lu})
    if (!is_failed(b)) steps.push_back({b, false, autopath::backend_name(b)});
  // A KLU factor of these values ordered for pivots off the diagonal whose
  // solves failed: the usual order pivots otherwise (in single precision
  // one may overflow where the other does not), tried after the others.
  // Asked of every call that has not had the usual order run to its end:
  // an earlier call's may have failed in the other direction, or stopped at
  // its column limit.
  if (klu_columns_ && (attempts_.made & failed_bit(AutoBackend::Klu)) &&
      (recovery_.tried & failed_bit(AutoBackend::Klu)) && !recovery_.klu_usual)
    steps.push_back({AutoBackend::Klu, true, "klu in its usual order"});
  // The same the other way round: a KLU factor in the usual order, tried
  // first as the cheaper, whose solves failed is followed by the one ordered
  // for pivots off the diagonal.
  if (klu_usual_first_ && (attempts_.made & failed_bit(AutoBackend::Klu)) &&
      (recovery_.tried & failed_bit(AutoBackend::Klu)) && !recovery_.klu_columns)
    steps.push_back({AutoBackend::Klu, true, "klu ordered for pivots off the diagonal"});
  // Last, the factors whose solves held GMRES back, as they are.
  for (const AutoBackend b : {AutoBackend::Ldlt, AutoBackend::Lu})
    if ((recovery_.held & failed_bit(b)) && (attempts_.made & failed_bit(b)))
      steps.push_back({b, false, autopath::backend_name(b), true});
  for (const Step& step : steps) {
    // LDL^T serves values that pass the symmetry test only.
    if (step.backend == AutoBackend::Ldlt && !ldlt_for_values(settings)) continue;
    const std::uint8_t bit = failed_bit(step.backend);
    std::string_view label = step.label;
    if (step.resume) {
      // Its factor may have been remade, or failed, since.
      if (!(attempts_.made & bit)) continue;
      recovery_.held &= static_cast<std::uint8_t>(~bit);
    }
    // A factor of these values made for an earlier call serves as it is.
    if (!step.resume && (step.afresh || !(attempts_.made & bit))) {
      // The active factor stays whole until another succeeds; any other of
      // the kind may be refactored in place.
      if (step.backend != backend_) attempts_.made &= static_cast<std::uint8_t>(~bit);
      Result<void> made = fall_back_to(step.backend, step.afresh, settings);
      if (step.afresh) (step.backend == AutoBackend::Lu ? attempts_.afresh_lu : attempts_.afresh_klu) = true;
      if (!made) {
        if (made.error().kind() == TovikError::Kind::Interrupted) return fail(std::move(made.error()));
        note_failure(step.afresh ? AutoBackend::None : step.backend, step.label, made.error(), true);
        continue;
      }
      attempts_.made |= bit;
      if (step.backend == recovery_.origin) recovery_.origin_kept = false;
      // A new factor of the kind has GMRES held back only if its own solves do.
      recovery_.held &= static_cast<std::uint8_t>(~bit);
      made_label_[static_cast<unsigned>(step.backend)] = step.label;
    } else {
      label = made_label_[static_cast<unsigned>(step.backend)];
    }
    const bool reached = failure.kind() == TovikError::Kind::Inaccurate && !direct::beyond_range(failure);
    const std::string what = reached
                                 ? fmt::format("{} reached a sparse backward error of {:.3g}, above the bound {:.3g}",
                                               failed_label, failure.backward_error(), direct::check_figures<T>().bound)
                                 : fmt::format("{} failed ({})", failed_label, failure.to_string());
    // One note per backend that took over: calls that alternate between
    // backends do not pile them up.
    const std::string suffix = fmt::format("; {} took over, its solves checked", label);
    std::erase_if(fall_back_notes_, [&](const std::string& w) { return w.ends_with(suffix); });
    fall_back_notes_.push_back(fmt::format("auto: {}{}", what, suffix));
    backend_ = step.backend;
    active_label_ = label;
    fell_back_ = true;
    resumed_ = step.resume;
    set_ready(with_active([](const auto& h) { return h.threads(); }));
    return step.backend;
  }
  // None left: the call's first backend serves the calls it served before.
  const AutoBackend origin = recovery_.origin;
  if (origin != AutoBackend::None && origin != backend_ && (attempts_.made & failed_bit(origin))) {
    backend_ = origin;
    active_label_ = made_label_[static_cast<unsigned>(origin)];
    fell_back_ = recovery_.origin_fell_back;
    fall_back_notes_ = recovery_.origin_notes;
    set_ready(with_active([](const auto& h) { return h.threads(); }));
  }
  // The factor in use before the call, when it is again and no step remade
  // it, keeps its verdicts and first solves: a refused call changes nothing
  // of what it reports or how its solves run.
  if (origin != AutoBackend::None && origin == backend_ && recovery_.origin_kept && recovery_.origin_first)
    restore_first_solves(*recovery_.origin_first);
  return fail(refusal());
}

template <Scalar T>
TovikError AutoSolver<T>::refusal() const {
  TovikError first = recovery_.first ? *recovery_.first : not_factored();
  const Vec<std::string>& notes = recovery_.tried_notes;
  // Every backend found the solution beyond the type: that is the answer.
  if (notes.empty() || recovery_.out_of_range) return first;
  std::string tried;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) tried += i + 1 == notes.size() ? " and " : ", ";
    tried += notes[i];
  }
  switch (first.kind()) {
    case TovikError::Kind::Inaccurate:
      return TovikError::inaccurate(fmt::format("{}; the automatic path also tried {}", first.message(), tried),
                                    first.backward_error());
    case TovikError::Kind::InvalidInput:
      return TovikError::invalid_input(fmt::format("{}; the automatic path also tried {}", first.message(), tried));
    default:
      return first;
  }
}

template <Scalar T>
AutoSolver<T> AutoSolver<T>::detached() const {
  AutoSolver h;
  h.symbolic_ = symbolic_;
  h.matrix_ = matrix_;
  h.attempts_ = attempts_;
  h.recovery_ = recovery_;
  // It holds no factor; its fall-back starts from this handle's failing
  // backend.
  h.attempts_.made = 0;
  if (backend_ != AutoBackend::None) h.attempts_.last = backend_;
  h.active_label_ = active_label_;
  h.lu_fresh_ = lu_fresh_;
  h.klu_fresh_ = klu_fresh_;
  h.klu_columns_ = klu_columns_;
  h.klu_usual_first_ = klu_usual_first_;
  h.own_lu_ = own_lu_;
  h.own_ldlt_ = own_ldlt_;
  h.own_ldlt_absent_ = own_ldlt_absent_;
  h.counter_ = &solve_counter();
  return h;
}

template <Scalar T>
std::size_t AutoSolver<T>::own_analysis_bytes() const {
  std::size_t bytes = 0;
  if (own_lu_) bytes += own_lu_->heap_bytes();
  if (own_ldlt_) bytes += own_ldlt_->heap_bytes();
  return bytes;
}

template <Scalar T>
Result<void> AutoSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                                           SolveWork<T>& work) const {
  if (auto u = usable(); !u) return u;
  return with_active([&](const auto& h) { return h.solve_raw_into(b, nrhs, transpose, x, work); });
}

template <Scalar T>
Diagnostics AutoSolver<T>::diagnostics() const {
  Diagnostics d = ready() ? with_active([](const auto& h) { return h.diagnostics(); }) : Diagnostics{};
  if (ready()) d.warnings.insert(d.warnings.end(), fall_back_notes_.begin(), fall_back_notes_.end());
  d.solves = solve_counter().snapshot();
  add_first_solve_warnings(d);
  return d;
}

#define TOVIK_INSTANTIATE(T)                                                                                       \
  template Result<AutoSymbolic> AutoSymbolic::analyze<T>(CscLayout, std::span<const T>, const AutoSettings&);      \
  template Result<AutoSymbolic> AutoSymbolic::analyze<T>(const GeneralCsc<T>&, const AutoSettings&);               \
  template Result<Route> AutoSymbolic::route<T>(const GeneralCsc<T>&, const AutoSettings&, bool,                   \
                                                std::optional<scaling::Mc64Cache>*) const;                         \
  template Result<Route> AutoSymbolic::route_with<T>(const GeneralCsc<T>&, const AutoSettings&, bool, Predicted&&, \
                                                     std::optional<scaling::Mc64Cache>*) const;                    \
  template std::optional<MemoryPlan> AutoSymbolic::memory_plan<T>(const AutoSettings&, std::size_t) const;         \
  template LuSource::LuSource(std::span<const T>, SolverSettings);                                                 \
  template class AutoSolver<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::autopath
