// Supernodal solve kernels on the factor structure of the 7-point 3D grid of
// 40^3 (synthetic well-conditioned values on the analysed structure), as CSV:
// case,type,nrhs,threads,ours,reference,unit
//   node / node-backward: the largest supernode's forward (backward) large-node
//     kernel on one thread against BLIS (trsv + gemv for one right-hand side,
//     trsm + gemm for a block) on the same panel; GB/s of the panel's lower
//     trapezoid for one right-hand side, GFLOP/s for more;
//   whole: forward and backward sweep of the whole factor, seconds on
//     `threads` workers (ours; 2, 4 and 8) and on one (reference).
// Arguments: grid edge (default 40), then type names to run (f32 f64 c64 c128;
// default f64 c128); the word "node" leaves out the whole-solve cases.

#include <blis.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "mtx.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/solve.hpp"
#include "type_name.hpp"

using namespace tovik;
using namespace tovik::numeric::supernodal;
using Clock = std::chrono::steady_clock;

namespace {

// BLIS's typed calls through its object-free "ex" interface by type.
template <class T>
num_t dt() {
  if constexpr (std::is_same_v<T, float>) return BLIS_FLOAT;
  if constexpr (std::is_same_v<T, double>) return BLIS_DOUBLE;
  if constexpr (std::is_same_v<T, cplx<float>>) return BLIS_SCOMPLEX;
  return BLIS_DCOMPLEX;
}

// Forward solve of the node with BLIS: L11 y = x (trsm, or trsv for one
// right-hand side), then the below rows -= L21 y (gemm / gemv).
template <class T>
void blis_forward(std::size_t w, std::size_t r, std::size_t nrhs, T* panel, T* x, T* below, bool backward) {
  const std::size_t ld = w + r;
  obj_t a11, a21, xb, bb, one, minus;
  bli_obj_create_with_attached_buffer(dt<T>(), w, w, panel, 1, ld, &a11);
  bli_obj_set_struc(BLIS_TRIANGULAR, &a11);
  bli_obj_set_uplo(BLIS_LOWER, &a11);
  bli_obj_set_diag(BLIS_UNIT_DIAG, &a11);
  bli_obj_create_with_attached_buffer(dt<T>(), r, w, panel + w, 1, ld, &a21);
  bli_obj_create_with_attached_buffer(dt<T>(), w, nrhs, x, nrhs, 1, &xb);
  bli_obj_create_with_attached_buffer(dt<T>(), r, nrhs, below, nrhs, 1, &bb);
  one = BLIS_ONE;
  minus = BLIS_MINUS_ONE;
  // One right-hand side: BLIS's vector routines (trsv, gemv).
  const bool vec = nrhs == 1;
  if (!backward) {
    if (vec)
      bli_trsv(&one, &a11, &xb);
    else
      bli_trsm(BLIS_LEFT, &one, &a11, &xb);
    if (r > 0) {
      if (vec)
        bli_gemv(&minus, &a21, &xb, &one, &bb);
      else
        bli_gemm(&minus, &a21, &xb, &one, &bb);
    }
  } else {
    // x -= L21^T below, then L11^T x = x.
    if (r > 0) {
      bli_obj_toggle_trans(&a21);
      if (vec)
        bli_gemv(&minus, &a21, &bb, &one, &xb);
      else
        bli_gemm(&minus, &a21, &bb, &one, &xb);
    }
    bli_obj_toggle_trans(&a11);
    if (vec)
      bli_trsv(&one, &a11, &xb);
    else
      bli_trsm(BLIS_LEFT, &one, &a11, &xb);
  }
}

template <class T>
T synth(std::mt19937& rng, double scale) {
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  using R = RealOf<T>;
  if constexpr (is_complex_v<T>) {
    return T(static_cast<R>(d(rng) * scale), static_cast<R>(d(rng) * scale));
  } else {
    return static_cast<R>(d(rng) * scale);
  }
}

// A panel factor on the analysed structure with a unit-dominant diagonal and
// small off-diagonal entries.
template <class T>
std::pair<PanelFactor<T>, std::vector<std::size_t>> synthetic(const SupernodalAnalysis& a) {
  const auto& sym = a.inner->symbolic;
  const auto& sch = *a.ll_schedule();
  std::mt19937 rng(3);
  PanelFactor<T> f;
  f.n = a.n;
  std::vector<std::size_t> compact(sym.supernodes.size(), SIZE_MAX), parents;
  std::size_t count = 0;
  for (std::size_t s = 0; s < sym.supernodes.size(); ++s)
    if (sym.supernodes[s].ncols > 0) compact[s] = count++;
  for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
    const std::size_t w = sym.supernodes[s].ncols;
    if (w == 0) continue;
    auto list = sch.rows(s);
    const std::size_t ld = list.size();
    f.starts.push_back(static_cast<std::uint32_t>(f.starts.back() + w));
    for (std::size_t k = w; k < ld; ++k) f.rows.push_back(list[k]);
    f.row_ptr.push_back(f.rows.size());
    const double scale = 0.5 / std::sqrt(static_cast<double>(ld));
    for (std::size_t j = 0; j < w; ++j)
      for (std::size_t l = 0; l < ld; ++l) f.values.push_back(l == j ? T(1) : (l < j ? T(0) : synth<T>(rng, scale)));
    f.val_ptr.push_back(f.values.size());
    std::size_t p = sch.parent[s];
    while (p != LlSchedule::none && sym.supernodes[p].ncols == 0) p = sch.parent[p];
    parents.push_back(p == LlSchedule::none ? SIZE_MAX : compact[p]);
  }
  return {std::move(f), parents};
}

// Best time of repeated runs, at least `reps` runs and 0.3 s in total.
template <class F>
double best_seconds(F&& f, int reps = 5) {
  double best = 1e300, total = 0;
  for (int i = 0; i < reps || total < 0.3; ++i) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, s);
    total += s;
    if (i > 1000) break;
  }
  return best;
}

template <class T>
void run(const SupernodalAnalysis& a, bool whole) {
  const char* name = bench::type_name<T>();
  auto [factor, parents] = synthetic<T>(a);
  const auto plan = SolvePlan<T>::from_panels(std::move(factor), parents, true, SolveSettings{});
  // The largest supernode by panel size.
  std::uint32_t big = 0;
  for (std::uint32_t s = 0; s < plan.nsuper(); ++s) {
    const auto v = plan.node(s), b = plan.node(big);
    if (v.w * v.ld > b.w * b.ld) big = s;
  }
  const auto v = plan.node(big);
  std::size_t top_values = 0;
  for (std::uint32_t s : plan.flow) top_values += plan.node(s).panel.size();
  std::fprintf(stderr,
               "%s: n=%zu supernodes=%zu values=%zu largest: w=%zu r=%zu subtrees=%zu levels=%zu top nodes=%zu "
               "top values=%zu flow rows=%zu\n",
               name, plan.n, plan.nsuper(), plan.values.size(), v.w, v.r, plan.subtrees.size(), plan.levels.size(),
               plan.flow.size(), top_values, static_cast<std::size_t>(plan.flow_offsets.back()));
  for (bool backward : {false, true}) {
    for (std::size_t nrhs : {1, 16}) {
      std::vector<T> x0(plan.n * nrhs);
      std::mt19937 rng(5);
      for (auto& e : x0) e = synth<T>(rng, 1.0);
      std::vector<T> x = x0, dest(plan.n * nrhs);
      Scratch<T> sc;
      // Restores only what the kernel reads and writes: the node's rows and
      // its below rows, as the reference does.
      const std::uint32_t* below_rows = plan.rows.data() + v.ro;
      const double ours = best_seconds([&] {
        std::copy_n(x0.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs), v.w * nrhs,
                    x.begin() + static_cast<std::ptrdiff_t>(v.c0 * nrhs));
        for (std::size_t k = 0; k < v.r; ++k)
          std::copy_n(x0.begin() + static_cast<std::ptrdiff_t>(below_rows[k] * nrhs), nrhs,
                      x.begin() + static_cast<std::ptrdiff_t>(below_rows[k] * nrhs));
        if (!backward) {
          plan.apex_forward(big, nrhs, x, dest, false, sc);
        } else {
          plan.apex_backward(big, nrhs, x, false, sc);
        }
      });
      std::vector<T> panel(v.panel.begin(), v.panel.end()), xb(v.w * nrhs), below(v.r * nrhs);
      const double ref = best_seconds([&] {
        std::copy(x0.begin(), x0.begin() + static_cast<std::ptrdiff_t>(v.w * nrhs), xb.begin());
        std::fill(below.begin(), below.end(), T(1));
        blis_forward<T>(v.w, v.r, nrhs, panel.data(), xb.data(), below.data(), backward);
      });
      const double values = static_cast<double>(v.w) * (v.w + 1) / 2 + static_cast<double>(v.w) * v.r;
      const double cmul = is_complex_v<T> ? 4.0 : 1.0;
      const double amount = nrhs == 1 ? values * sizeof(T) / 1e9 : 2.0 * values * nrhs * cmul / 1e9;
      std::printf("%s,%s,%zu,1,%.3f,%.3f,%s\n", backward ? "node-backward" : "node", name, nrhs, amount / ours,
                  amount / ref, nrhs == 1 ? "GB/s" : "GFLOP/s");
      std::fflush(stdout);
    }
  }
  for (std::size_t nrhs : {1, 16}) {
    if (!whole) break;
    std::vector<T> x0(plan.n * nrhs);
    std::mt19937 rng(7);
    for (auto& e : x0) e = synth<T>(rng, 1.0);
    std::vector<T> x = x0;
    auto timed = [&](std::size_t threads) {
      PlanWork<T> work;
      return best_seconds(
          [&] {
            std::copy(x0.begin(), x0.end(), x.begin());
            plan.forward(nrhs, x, work, numeric::Threads::Count(threads));
            plan.backward(nrhs, x, work, numeric::Threads::Count(threads));
          },
          3);
    };
    const double one = timed(1);
    for (std::size_t t : {2, 4, 8}) {
      std::printf("whole,%s,%zu,%zu,%.4f,%.4f,s\n", name, nrhs, t, timed(t), one);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The reference runs on the BLIS configuration the library picks for this
  // machine (set up before any direct BLIS call).
  std::printf("# blis configuration: %s\n", tovik::dense::gemm_backend::blis_arch());
  const std::int64_t k = argc > 1 ? std::stoll(argv[1]) : 40;
  std::vector<std::string> types;
  bool whole = true;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "node")
      whole = false;
    else
      types.emplace_back(argv[i]);
  }
  if (types.empty()) types = {"f64", "c128"};
  const bench::Csc c = bench::to_csc(bench::grid_laplacian(3, k));
  std::vector<std::size_t> col_ptr{0}, row_idx;
  for (std::int64_t j = 0; j < c.n; ++j) {
    for (std::int64_t p = c.col_ptr[j]; p < c.col_ptr[j + 1]; ++p)
      if (c.row_idx[p] >= j) row_idx.push_back(static_cast<std::size_t>(c.row_idx[p]));
    col_ptr.push_back(row_idx.size());
  }
  auto a = analyze_with(static_cast<std::size_t>(c.n), col_ptr, row_idx, numeric::SolverSettings{});
  if (!a) {
    std::fprintf(stderr, "analysis failed: %s\n", a.error().to_string().c_str());
    return 1;
  }
  std::printf("case,type,nrhs,threads,ours,reference,unit\n");
  for (const auto& t : types) {
    if (t == "f32") run<float>(*a, whole);
    if (t == "f64") run<double>(*a, whole);
    if (t == "c64") run<cplx<float>>(*a, whole);
    if (t == "c128") run<cplx<double>>(*a, whole);
  }
  return 0;
}
