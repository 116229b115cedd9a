#include "numeric/krylov/block.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "numeric/krylov/gmres.hpp"
#include "parallel/parallel.hpp"

namespace tovik::numeric::krylov::block::detail {

std::optional<BlockSizes> block_sizes(std::size_t n, std::size_t nrhs, std::size_t steps, std::size_t chunk,
                                      std::size_t elem_bytes) {
  memory::CheckedSize c;
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t nch = n / chunk + (n % chunk != 0 ? 1 : 0);
  BlockSizes s;
  s.steps = steps;
  s.chunk = chunk;
  s.block = c.mul(n, nrhs);
  s.basis = c.mul(c.add(steps, 1), s.block);
  s.coef = c.mul(steps, nrhs);
  s.scratch = c.mul(s.coef, nch);
  s.slot = c.add(c.add(c.mul(c.add(steps, 1), steps), c.mul(steps, 2)), c.add(steps, 1));
  // x, five work blocks, basis, two coefficient blocks, scratch, nrhs slots,
  // and the y vector of the updates.
  std::size_t values = c.add(c.mul(s.block, 6), s.basis);
  values = c.add(values, c.add(c.mul(s.coef, 2), s.scratch));
  values = c.add(values, c.mul(s.slot, nrhs));
  values = c.add(values, steps);
  s.bytes = c.mul(values, elem_bytes);
  if (!c.addressable(s.bytes)) return std::nullopt;
  return s;
}

Result<BlockSizes> call_sizes(std::size_t n, std::size_t nrhs, std::size_t m, const KrylovSettings& settings,
                              std::size_t elem_bytes) {
  // No cycle takes more than maxit steps, so a larger restart needs no room.
  const std::size_t steps = std::max<std::size_t>(1, std::min(m, settings.maxit));
  const std::optional<BlockSizes> sizes = block_sizes(n, nrhs, steps, settings.chunk_rows, elem_bytes);
  if (!sizes)
    return fail(TovikError::invalid_input(
        fmt::format("gmres_block: the working storage for {} right-hand sides of length {} and {} basis steps "
                    "cannot be allocated",
                    nrhs, n, steps)));
  return *sizes;
}

namespace {

// sum |b_r - y_r|^2 in double, each difference formed in T first.
template <Scalar T>
double residual_sq(std::span<const T> b, std::span<const T> y) {
  double s = 0.0;
  for (std::size_t r = 0; r < b.size(); ++r) s += squared_modulus_wide<T>(b[r] - y[r]);
  return s;
}

// out[p] = the sum of squared moduli of column p of the n x width block w,
// as sum_sq gives it; four columns at a time so their sums run side by side,
// the groups of four (and the last columns one by one) on the current pool.
template <Scalar T>
void column_sum_sq(std::span<const T> w, std::size_t n, std::size_t width, std::span<double> out) {
  const std::size_t groups = width / 4, tail = width % 4;
  parallel::for_each(groups + tail, 1, [&](std::size_t u) {
    if (u >= groups) {
      const std::size_t p = groups * 4 + (u - groups);
      out[p] = sum_sq<T>(w.subspan(p * n, n));
      return;
    }
    const std::size_t p = u * 4;
    const T* a = w.data() + p * n;
    double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
    for (std::size_t r = 0; r < n; ++r) {
      s0 += squared_modulus_wide<T>(a[r]);
      s1 += squared_modulus_wide<T>(a[n + r]);
      s2 += squared_modulus_wide<T>(a[2 * n + r]);
      s3 += squared_modulus_wide<T>(a[3 * n + r]);
    }
    out[p] = s0;
    out[p + 1] = s1;
    out[p + 2] = s2;
    out[p + 3] = s3;
  });
}

}  // namespace

template <Scalar T>
Result<BlockState<T>> BlockState<T>::make(std::span<const T> b, std::size_t n, std::size_t nrhs, std::size_t m,
                                          const KrylovSettings& settings, std::optional<std::span<const T>> x0,
                                          std::shared_ptr<parallel::Pool> pool) {
  const Result<BlockSizes> sizes = call_sizes(n, nrhs, m, settings, sizeof(T));
  if (!sizes) return fail(sizes.error());
  const std::size_t steps = sizes->steps, chunk = sizes->chunk;
  BlockState st;
  st.n_ = n;
  st.nrhs_ = nrhs;
  st.steps_ = steps;
  st.chunk_ = chunk;
  st.tol_ = settings.tol;
  st.maxit_ = settings.maxit;
  st.reorth_ = settings.reorth_threshold;
  st.pool_ = std::move(pool);
  if (x0)
    st.x_.assign(x0->begin(), x0->end());
  else
    st.x_.assign(sizes->block, zero<T>());
  st.bnorm_.resize(nrhs);
  for (std::size_t c = 0; c < nrhs; ++c) st.bnorm_[c] = std::sqrt(sum_sq<T>(b.subspan(c * n, n)));
  st.final_res_.assign(nrhs, 0.0);
  st.done_.assign(nrhs, 0);
  st.x0_ = x0;
  st.best_rel_.assign(nrhs, std::numeric_limits<double>::infinity());
  st.best_kind_.assign(nrhs, 0);
  // The basis is allocated whole and filled block by block as steps are
  // taken, so a solve that needs few steps never touches the rest.
  // Ordinary pages: the basis is touched block by block, and huge pages
  // made its first touches slower.
  st.basis_ = memory::UninitBuffer<T>(sizes->basis, false);
  for (memory::UninitBuffer<T>* v : {&st.gather_, &st.product_, &st.z_, &st.w_, &st.u_})
    *v = memory::UninitBuffer<T>(sizes->block, false);
  st.c1_.assign(sizes->coef, zero<T>());
  st.c2_.assign(sizes->coef, zero<T>());
  st.scratch_.assign(sizes->scratch, zero<T>());
  st.y_.assign(steps, zero<T>());
  st.before_.assign(nrhs, 0.0);
  st.sums_.assign(nrhs, 0.0);
  st.rnorm_.assign(nrhs, 0.0);
  st.entered_.assign(nrhs, 0);
  st.second_.assign(nrhs, 0);
  st.marks_.assign(nrhs, 0);
  st.steps_taken_.assign(nrhs, 0);
  st.cols_.assign(nrhs, 0);
  st.open_.reserve(nrhs);
  st.survivors_.reserve(nrhs);
  st.finishing_.reserve(nrhs);
  st.slots_.resize(nrhs);
  for (Slot& s : st.slots_) {
    s.h.assign((steps + 1) * steps, zero<T>());
    s.cs.assign(steps, zero<T>());
    s.sn.assign(steps, zero<T>());
    s.g.assign(steps + 1, zero<T>());
  }
  // A zero column is solved by zero, whatever x0 held there.
  for (std::size_t c = 0; c < nrhs; ++c) {
    if (st.bnorm_[c] == 0.0) {
      st.done_[c] = 1;
      std::fill_n(st.x_.begin() + c * n, n, zero<T>());
    }
  }
  return st;
}

template <Scalar T>
bool BlockState<T>::restart(const LinearOperator<T>& op, std::span<const T> b, double& worst) {
  using R = RealOf<T>;
  const std::size_t n = n_;
  open_.clear();
  for (std::size_t c = 0; c < nrhs_; ++c)
    if (!done_[c]) open_.push_back(c);
  width_ = 0;
  if (open_.empty()) return false;
  const std::size_t len = open_.size();
  residuals(op, b);
  worst = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t c = open_[i];
    const double rnorm = rnorm_[i];
    const double rel = rnorm / bnorm_[c];
    final_res_[c] = rel;
    if (rel > worst) worst = rel;
    if (tol_ >= rel) {
      done_[c] = 1;
      continue;
    }
    if (!std::isfinite(rel)) {
      // NaN or infinite data, or an iterate that overflowed: no step can
      // mend the column, which ends here with its best iterate.
      done_[c] = 1;
      broken_ = true;
      final_res_[c] = take_best(c, rel);
      continue;
    }
    if (rel < best_rel_[c]) {
      // The column iterates on from here: remember this iterate if it is its best.
      best_rel_[c] = rel;
      if (iters_ == 0) {
        best_kind_[c] = 1;
      } else {
        if (xbest_.empty()) xbest_.assign(x_.size(), zero<T>());
        std::copy_n(x_.begin() + c * n, n, xbest_.begin() + c * n);
        best_kind_[c] = 2;
      }
    }
    const std::size_t p = width_++;
    cols_[p] = c;
    entered_[p] = i;
    Slot& s = slots_[p];
    std::fill(s.h.begin(), s.h.end(), zero<T>());
    std::fill(s.g.begin(), s.g.end(), zero<T>());
    s.g[0] = make_scalar<T>(static_cast<R>(rnorm));
    steps_taken_[p] = 0;
  }
  // The starting vectors r / ||r||, the differences formed again, column by column on the pool.
  parallel::for_each(width_, 1, [&](std::size_t p) {
    const std::size_t i = entered_[p];
    const T* bc = b.data() + open_[i] * n;
    const T* yi = product_.data() + i * n;
    const double f = 1.0 / rnorm_[i];
    T* v = basis_.data() + p * n;
    for (std::size_t r = 0; r < n; ++r) v[r] = scale_by<T>(bc[r] - yi[r], f);
  });
  std::fill_n(marks_.begin(), width_, 0);
  return true;
}

template <Scalar T>
void BlockState<T>::residuals(const LinearOperator<T>& op, std::span<const T> b) {
  const std::size_t n = n_, len = open_.size();
  parallel::for_each(len, 1, [&](std::size_t i) { std::copy_n(x_.data() + open_[i] * n, n, gather_.data() + i * n); });
  op.apply_block(gather_.span().first(n * len), product_.span().first(n * len), len);
  parallel::for_each(len, 1, [&](std::size_t i) {
    rnorm_[i] = std::sqrt(residual_sq<T>(b.subspan(open_[i] * n, n), product_.span().subspan(i * n, n)));
  });
}

template <Scalar T>
bool BlockState<T>::step(const LinearOperator<T>& op, std::size_t j) {
  using R = RealOf<T>;
  const std::size_t n = n_, width = width_, kb = j + 1, ld = steps_, chunk = chunk_;
  const std::span<const T> basis = basis_.span();
  const std::span<T> w = w_.span().first(width * n);
  // The operator and the column norms run on the caller's pool, whatever
  // pool the projections get: the operator's work has nothing to do with the
  // preconditioner's thread policy.
  op.apply_block(z_.span().first(width * n), w, width);
  auto column = [&](std::size_t p) { return std::span<const T>(w).subspan(p * n, n); };
  const std::span<double> sums = std::span<double>(sums_).first(width);
  column_sum_sq<T>(w, n, width, sums);
  for (std::size_t p = 0; p < width; ++p) before_[p] = std::sqrt(sums[p]);

  // The second pass's projection is formed with the first pass's subtraction,
  // while the basis rows are in cache; it is used only if some column needs
  // the second pass, and its values are those of a separate projection.
  run([&] { block_project_twice<T>(basis, w, kb, width, n, chunk, c1_, c2_, scratch_); });
  bool any = false;
  column_sum_sq<T>(w, n, width, sums);
  for (std::size_t p = 0; p < width; ++p) {
    const double after = std::sqrt(sums[p]);
    second_[p] = before_[p] * reorth_ > after ? 1 : 0;
    any = any || second_[p] != 0;
  }
  if (any) {
    for (std::size_t p = 0; p < width; ++p)
      if (!second_[p])
        for (std::size_t i = 0; i < kb; ++i) c2_[i * width + p] = zero<T>();
    run([&] { block_subtract<T>(basis, w, c2_, kb, width, n, chunk); });
  }

  bool marked = false;
  // Without a second pass the sums after the first one still stand.
  if (any) column_sum_sq<T>(w, n, width, sums);
  T* next = basis_.data() + (j + 1) * width * n;
  // The new basis vectors, column by column on the pool.
  parallel::for_each(width, 1, [&](std::size_t p) {
    const double nu = sums[p];
    std::span<T> v(next + p * n, n);
    if (nu > 0.0)
      krylov::detail::scale_into<T>(column(p), 1.0 / std::sqrt(nu), v);
    else
      std::fill(v.begin(), v.end(), zero<T>());
  });
  for (std::size_t p = 0; p < width; ++p) {
    Slot& s = slots_[p];
    T* h = s.h.data();
    for (std::size_t i = 0; i < kb; ++i)
      h[i * ld + j] = any ? c1_[i * width + p] + c2_[i * width + p] : c1_[i * width + p];
    const double norm = std::sqrt(sums[p]);
    h[kb * ld + j] = make_scalar<T>(static_cast<R>(norm));
    const double est = givens_column<T>(s.h, ld, s.cs, s.sn, s.g, j);
    steps_taken_[p] = kb;
    if (tol_ >= est / bnorm_[cols_[p]]) {
      marks_[p] = 1;
      marked = true;
    }
  }
  ++iters_;
  return marked;
}

template <Scalar T>
std::size_t BlockState<T>::combine_into(std::size_t q, std::span<T> t) {
  const std::size_t k = steps_taken_[q];
  if (k == 0) return 0;
  const Slot& s = slots_[q];
  const std::size_t ld = steps_;
  const std::size_t kstar = well_conditioned_dim_by(k, [&](std::size_t i) { return modulus(s.h[i * ld + i]); });
  if (kstar == 0) return 0;
  back_substitute<T>(s.h, ld, s.g, y_, kstar);
  const std::size_t n = n_, width = width_;
  for (std::size_t l = 0; l < kstar; ++l) {
    const T* v = basis_.data() + (l * width + q) * n;
    const T yl = y_[l];
    for (std::size_t r = 0; r < n; ++r) t[r] = t[r] + yl * v[r];
  }
  return kstar;
}

template <Scalar T>
std::size_t BlockState<T>::pack_finishing() {
  const std::size_t n = n_;
  finishing_.clear();
  for (std::size_t q = 0; q < width_; ++q) {
    if (!marks_[q]) continue;
    std::span<T> t = u_.span().subspan(finishing_.size() * n, n);
    std::fill(t.begin(), t.end(), zero<T>());
    if (combine_into(q, t) > 0) finishing_.push_back(q);
  }
  return finishing_.size();
}

template <Scalar T>
void BlockState<T>::add_finishing() {
  for (std::size_t i = 0; i < finishing_.size(); ++i)
    add_to_column(finishing_[i], z_.span().subspan(i * n_, n_));
}

template <Scalar T>
void BlockState<T>::add_to_column(std::size_t q, std::span<const T> z) {
  T* xc = x_.data() + cols_[q] * n_;
  for (std::size_t r = 0; r < n_; ++r) xc[r] = xc[r] + z[r];
}

template <Scalar T>
void BlockState<T>::retire(std::size_t j) {
  const std::size_t n = n_, width = width_;
  survivors_.clear();
  for (std::size_t q = 0; q < width; ++q)
    if (!marks_[q]) survivors_.push_back(q);
  const std::size_t kept = survivors_.size();
  // Destinations never lie after their sources, so front-to-back moves are safe in place.
  T* v = basis_.data();
  for (std::size_t i = 0; i <= j + 1; ++i) {
    for (std::size_t t = 0; t < kept; ++t) {
      const std::size_t src = (i * width + survivors_[t]) * n;
      const std::size_t dst = (i * kept + t) * n;
      if (src != dst) std::copy(v + src, v + src + n, v + dst);
    }
  }
  for (std::size_t t = 0; t < kept; ++t) {
    const std::size_t q = survivors_[t];
    if (q == t) continue;
    std::swap(slots_[t], slots_[q]);
    steps_taken_[t] = steps_taken_[q];
    cols_[t] = cols_[q];
  }
  width_ = kept;
  std::fill_n(marks_.begin(), width, 0);
}

template <Scalar T>
void BlockState<T>::pack_updates() {
  const std::size_t n = n_;
  std::span<T> u = u_.span().first(width_ * n);
  std::fill(u.begin(), u.end(), zero<T>());
  for (std::size_t q = 0; q < width_; ++q) combine_into(q, u.subspan(q * n, n));
}

template <Scalar T>
void BlockState<T>::add_block() {
  for (std::size_t q = 0; q < width_; ++q) add_to_column(q, z_.span().subspan(q * n_, n_));
}

template <Scalar T>
BlockKrylovResult<T> BlockState<T>::finish(const LinearOperator<T>& op, std::span<const T> b, StopReason stop) {
  open_.clear();
  for (std::size_t c = 0; c < nrhs_; ++c)
    if (!done_[c] && !(bnorm_[c] == 0.0)) open_.push_back(c);
  const std::size_t len = open_.size();
  if (len > 0) {
    residuals(op, b);
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t c = open_[i];
      final_res_[c] = take_best(c, rnorm_[i] / bnorm_[c]);
    }
  }
  // A NaN residual never counts as converged.
  bool converged = true;
  for (std::size_t c = 0; c < nrhs_; ++c) {
    if (bnorm_[c] == 0.0)
      final_res_[c] = 0.0;
    else if (!(tol_ >= final_res_[c]))
      converged = false;
  }
  BlockKrylovResult<T> res;
  res.x = std::move(x_);
  res.final_res = std::move(final_res_);
  res.iters = iters_;
  res.converged = converged;
  // A column that broke down ends the run so only while budget remained.
  if (stop == StopReason::MaxIter && broken_ && iters_ < maxit_) stop = StopReason::Breakdown;
  res.stop = converged ? StopReason::Converged : stop;
  return res;
}

template <Scalar T>
double BlockState<T>::take_best(std::size_t c, double rel) {
  if (best_kind_[c] == 0 || !(best_rel_[c] < rel || std::isnan(rel))) return rel;
  const std::size_t n = n_;
  T* xc = x_.data() + c * n;
  if (best_kind_[c] == 2)
    std::copy_n(xbest_.begin() + c * n, n, xc);
  else if (x0_)
    std::copy_n(x0_->begin() + c * n, n, xc);
  else
    std::fill_n(xc, n, zero<T>());
  return best_rel_[c];
}

#define TOVIK_INSTANTIATE(T) template class BlockState<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov::block::detail

namespace tovik::numeric::krylov::block {

Result<void> check_storage(std::size_t n, std::size_t nrhs, std::size_t elem_bytes, const KrylovSettings& settings) {
  // The restart length gmres_block_run derives, and the sizes it asks for.
  const Result<detail::BlockSizes> sizes =
      detail::call_sizes(n, nrhs, settings.restart_for(n, nrhs, elem_bytes, 1), settings, elem_bytes);
  if (!sizes) return fail(sizes.error());
  return {};
}

Result<std::uint64_t> run_bytes(std::size_t n, std::size_t nrhs, std::size_t elem_bytes,
                                const KrylovSettings& settings) {
  const Result<detail::BlockSizes> sizes =
      detail::call_sizes(n, nrhs, settings.restart_for(n, nrhs, elem_bytes, 1), settings, elem_bytes);
  if (!sizes) return fail(sizes.error());
  using memory::saturating_add;
  using memory::saturating_mul;
  std::uint64_t bytes = sizes->bytes;
  // The best iterates of the columns are kept from the second cycle on.
  if (settings.maxit > sizes->steps) bytes = saturating_add(bytes, saturating_mul(sizes->block, elem_bytes));
  // Per column: six doubles and six indices of the run, four flags, the
  // slot's four vector headers, and the judgement's exponent and two flags.
  constexpr std::uint64_t per_column =
      6 * sizeof(double) + 6 * sizeof(std::size_t) + 4 + 4 * sizeof(Vec<unsigned char>) + sizeof(int) + 2;
  return saturating_add(bytes, saturating_mul(nrhs, per_column));
}

#define TOVIK_INSTANTIATE(T)                                                                                     \
  template Result<BlockKrylovResult<T>> gmres_block<T, NoPreconditioner>(                                        \
      const LinearOperator<T>&, std::span<const T>, std::size_t, const NoPreconditioner&, const KrylovSettings&, \
      std::optional<std::span<const T>>, BlockMonitor*);
TOVIK_FOR_EACH_SCALAR(TOVIK_INSTANTIATE)
#undef TOVIK_INSTANTIATE

}  // namespace tovik::numeric::krylov::block
