/*
 * Solves linear systems with finished block-triangular factors, and turns a numeric factorization
 * into a solver with its diagnostics. Every solve gathers the right-hand side into `work.gathered`
 * in pivot order, walks the diagonal blocks there, and scatters the result to x. Plain solves go
 * from the last block to the first, transposed ones from the first to the last, because F couples
 * a block's columns to rows of earlier blocks. The factors are only read and the workspace is
 * overwritten, so solves running at the same time each need their own SolveWork.
 */
#include "numeric/klu/solver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "logging.hpp"
#include "numeric/pivot_error.hpp"

namespace tovik::numeric::klu {

template <Scalar T>
Result<void> KluSolver<T>::solve_raw_into(std::span<const T> b, std::size_t nrhs, bool transpose, std::span<T> x,
                                          SolveWork<T>& work) const {
  if (auto u = this->usable(); !u) return u;
  // Right-hand sides lie one after another, column c starting at c * n: n = 100 with nrhs = 3
  // needs 300 values in both spans.
  const std::size_t need = factors_.n * nrhs;
  if (b.size() < need || x.size() < need) internal_failure("klu solve: right-hand side or solution too short");
  if (transpose) {
    solve_transposed(b, nrhs, x, work);
  } else if (nrhs == 1) {
    solve_one(b, x, work);
  } else {
    solve_many(b, nrhs, x, work);
  }
  return {};
}

template <Scalar T>
void KluSolver<T>::solve_one(std::span<const T> b, std::span<T> x, SolveWork<T>& work) const {
  const auto& f = factors_;
  const std::size_t n = f.n;
  auto& y = work.gathered;
  y.clear();
  memory::reserve_grown(y, n);
  // The factors are those of the row-scaled matrix, so b takes the same factors. `row_scale` is
  // indexed by input row p, not by pivot position k.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = f.perm_r[k];
    y.push_back(scale_by(b[p], f.row_scale[p]));
  }
  // Once a block's unknowns are final, its F columns subtract them from rows of earlier blocks,
  // which must happen before those blocks are solved.
  for (std::size_t blk = f.n_blocks(); blk-- > 0;) {
    const std::size_t s = f.block_ptr[blk], e = f.block_ptr[blk + 1];
    for (std::size_t j = s; j < e; ++j) {
      const T t = y[j];
      // A zero has nothing to subtract, so a sparse right-hand side skips whole columns.
      if (is_zero(t)) continue;
      for (std::size_t p = f.l_ptr[j]; p < f.l_ptr[j + 1]; ++p) y[f.l_rows[p]] -= f.l_vals[p] * t;
    }
    // L has an implied unit diagonal, but U keeps its pivots apart in `u_diag`. With s = 2 and e =
    // 5 this visits 4, 3, 2; testing before the decrement keeps the unsigned index from wrapping
    // when s is 0.
    for (std::size_t j = e; j-- > s;) {
      y[j] = y[j] / f.u_diag[j];
      const T t = y[j];
      if (is_zero(t)) continue;
      for (std::size_t p = f.u_ptr[j]; p < f.u_ptr[j + 1]; ++p) y[f.u_rows[p]] -= f.u_vals[p] * t;
    }
    for (std::size_t j = s; j < e; ++j) {
      const T t = y[j];
      if (is_zero(t)) continue;
      for (std::size_t p = f.f_ptr[j]; p < f.f_ptr[j + 1]; ++p) y[f.f_rows[p]] -= f.f_vals[p] * t;
    }
  }
  // Position k holds the unknown of input column perm_c[k]. b has been read completely by now.
  for (std::size_t k = 0; k < n; ++k) x[f.perm_c[k]] = y[k];
}

template <Scalar T>
void KluSolver<T>::solve_many(std::span<const T> b, std::size_t nrhs, std::span<T> x, SolveWork<T>& work) const {
  if (nrhs == 0) return;
  const std::size_t n = factors_.n;
  auto& y = work.gathered;
  y.assign(n * nrhs, zero<T>());
  // Groups of up to eight columns, each with its own rows of y; a column's
  // arithmetic is the same in any group, so the split changes no value.
  std::size_t c0 = 0;
  // Takes the widest group that still fits: 15 columns become groups of 8, 4, 2 and 1, starting at
  // columns 0, 8, 12 and 14.
  while (c0 < nrhs) {
    const std::size_t left = nrhs - c0;
    T* yg = y.data() + c0 * n;
    if (left >= 8) {
      solve_group<8>(b, x, c0, yg);
      c0 += 8;
    } else if (left >= 4) {
      solve_group<4>(b, x, c0, yg);
      c0 += 4;
    } else if (left >= 2) {
      solve_group<2>(b, x, c0, yg);
      c0 += 2;
    } else {
      solve_group<1>(b, x, c0, yg);
      c0 += 1;
    }
  }
}

template <Scalar T>
template <std::size_t W>
void KluSolver<T>::solve_group(std::span<const T> b, std::span<T> x, std::size_t c0, T* y) const {
  const auto& f = factors_;
  const std::size_t n = f.n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = f.perm_r[k];
    // b is stored by column, but y is interleaved by row so that one row's W values are adjacent:
    // with W = 4, row 3 of the group's column 2 is y[14].
    for (std::size_t c = 0; c < W; ++c) y[k * W + c] = scale_by(b[p + (c0 + c) * n], f.row_scale[p]);
  }
  // Row j's values are held in a local copy while its column updates other
  // rows, so the updates do not alias it and vectorise across the columns.
  auto apply = [&](std::size_t j, std::size_t from, std::size_t to, const std::uint32_t* rows, const T* vals) {
    T row[W];
    for (std::size_t c = 0; c < W; ++c) row[c] = y[j * W + c];
    for (std::size_t p = from; p < to; ++p) {
      T* d = y + std::size_t(rows[p]) * W;
      const T coef = vals[p];
      for (std::size_t c = 0; c < W; ++c) d[c] -= coef * row[c];
    }
  };
  for (std::size_t blk = f.n_blocks(); blk-- > 0;) {
    const std::size_t s = f.block_ptr[blk], e = f.block_ptr[blk + 1];
    for (std::size_t j = s; j < e; ++j) apply(j, f.l_ptr[j], f.l_ptr[j + 1], f.l_rows.data(), f.l_vals.data());
    for (std::size_t j = e; j-- > s;) {
      T* r = y + j * W;
      const T d = f.u_diag[j];
      // The division comes before `apply`, which reads the solved row back from y.
      for (std::size_t c = 0; c < W; ++c) r[c] = r[c] / d;
      apply(j, f.u_ptr[j], f.u_ptr[j + 1], f.u_rows.data(), f.u_vals.data());
    }
    for (std::size_t j = s; j < e; ++j) apply(j, f.f_ptr[j], f.f_ptr[j + 1], f.f_rows.data(), f.f_vals.data());
  }
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t c = 0; c < W; ++c) x[f.perm_c[k] + (c0 + c) * n] = y[k * W + c];
}

// Solves with the transpose by reading each stored column as a row, so entries are pulled into
// y[j] rather than pushed out of it. Values are used as stored, without conjugating complex ones.
template <Scalar T>
void KluSolver<T>::solve_transposed(std::span<const T> b, std::size_t nrhs, std::span<T> x, SolveWork<T>& work) const {
  const auto& f = factors_;
  const std::size_t n = f.n;
  auto& y = work.gathered;
  // Scaling is applied once: a shared factor other than 1 goes on the input here, otherwise each
  // row's own factor goes on the output at the end. Doing both would scale twice.
  const double in = f.transpose_in;
  for (std::size_t c = 0; c < nrhs; ++c) {
    y.assign(n, zero<T>());
    if (in == 1.0) {
      for (std::size_t k = 0; k < n; ++k) y[k] = b[c * n + f.perm_c[k]];
    } else {
      for (std::size_t k = 0; k < n; ++k) y[k] = scale_by(b[c * n + f.perm_c[k]], in);
    }
    for (std::size_t blk = 0; blk < f.n_blocks(); ++blk) {
      const std::size_t s = f.block_ptr[blk], e = f.block_ptr[blk + 1];
      for (std::size_t j = s; j < e; ++j)
        for (std::size_t p = f.f_ptr[j]; p < f.f_ptr[j + 1]; ++p) y[j] -= f.f_vals[p] * y[f.f_rows[p]];
      // The transpose of U is lower triangular, so the earlier unknowns are subtracted first and
      // the pivot divides last, the reverse of the plain solve.
      for (std::size_t j = s; j < e; ++j) {
        T t = y[j];
        for (std::size_t p = f.u_ptr[j]; p < f.u_ptr[j + 1]; ++p) t -= f.u_vals[p] * y[f.u_rows[p]];
        y[j] = t / f.u_diag[j];
      }
      for (std::size_t j = e; j-- > s;)
        for (std::size_t p = f.l_ptr[j]; p < f.l_ptr[j + 1]; ++p) y[j] -= f.l_vals[p] * y[f.l_rows[p]];
    }
    if (in == 1.0) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = f.perm_r[k];
        x[c * n + p] = scale_by(y[k], f.row_scale[p]);
      }
    } else {
      for (std::size_t k = 0; k < n; ++k) x[c * n + f.perm_r[k]] = y[k];
    }
  }
}

template <Scalar T>
std::size_t KluSolver<T>::heap_bytes() const {
  const auto& f = factors_;
  // Capacities rather than sizes, so reserved but unfilled memory counts too.
  std::size_t bytes = 8 * (f.block_ptr.capacity() + f.perm_r.capacity() + f.pinv_r.capacity() + f.perm_c.capacity() +
                           f.row_scale.capacity() + f.l_ptr.capacity() + f.u_ptr.capacity() + f.f_ptr.capacity() +
                           f.col_ptr.capacity());
  bytes += 4 * (f.l_rows.capacity() + f.u_rows.capacity() + f.f_rows.capacity() + f.entry_row.capacity() +
                f.scatter.capacity() + f.ready.stamps.capacity());
  bytes += sizeof(T) * (f.l_vals.capacity() + f.u_vals.capacity() + f.u_diag.capacity() + f.f_vals.capacity());
  bytes += 56 * f.replay.capacity();
  for (const auto& [b, r] : f.replay)
    if (!r.dataflow) bytes += 4 * (r.level_ptr.capacity() + r.order.capacity());
  return bytes;
}

// ---------------------------------------------------------------- construction

template <Scalar T>
Result<KluSolver<T>> KluSymbolic::factor(const CscRef<T>& a, const KluSettings& settings) const {
  std::optional<MemoryEstimate> estimate;
  // The estimate is made only if the symbolic fill is already cached, and before the clock starts,
  // so its cost stays out of the reported time.
  if (cached_fill() != nullptr) estimate = estimate_memory<T>();
  const auto start = std::chrono::steady_clock::now();
  auto factors = factor_impl(*this, a, settings);
  if (!factors) return fail(klu_singular(std::move(factors.error()), a.col_ptr, a.row_idx, a.values, nullptr));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  // Counted before the factors are moved into the solver below.
  const std::uint64_t entries =
      factors->l_vals.size() + factors->u_vals.size() + factors->u_diag.size() + factors->f_vals.size();

  Diagnostics d;
  d.estimate = estimate;
  d.perturbed = 0;
  d.decisions.ordering_requested = to_string(OrderingMethod::Amd);
  d.decisions.ordering_used = to_string(OrderingMethod::Amd);
  d.decisions.scaling = settings.row_scaling ? "RowMaxAbs" : "Identity";
  d.decisions.method = "Klu";
  d.decisions.btf_blocks = settings.btf ? n_blocks() : 0;
  d.threads = 1;
  d.n = a.n;
  d.nnz = a.values.size();
  d.factor_nnz = entries;
  // Bytes are a value plus four per entry: 1000 entries of double give 12000.
  d.push("klu-factor", elapsed.count(), estimate ? estimate->factor_flops : 0, (sizeof(T) + 4) * entries);
  if (logging::enabled(LogLevel::Info)) logging::info(fmt::format("klu factor: {}", d.summary()));
  return KluSolver<T>(std::move(d), std::move(*factors));
}

// The template bodies live in this source file, so other units can link only against the scalar
// types instantiated here.
#define TOVIK_KLU_SOLVER(T)    \
  template class KluSolver<T>; \
  template Result<KluSolver<T>> KluSymbolic::factor<T>(const CscRef<T>&, const KluSettings&) const;
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_SOLVER)
#undef TOVIK_KLU_SOLVER

static_assert(direct::SolveCore<KluSolver<double>>);

}  // namespace tovik::numeric::klu
