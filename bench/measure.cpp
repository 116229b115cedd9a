// The backward-error measure of a block of solutions against the passes it
// is made of: the 5-point 2-D grid (edge k, shifted to stay nonsingular)
// with random x and b, one matrix-vector product as the unit. The row
// scales are made once (as a handle makes them once per factorization) and
// not timed in the measure.
//
//   bench_measure [--edge K] [--reps R] [--threads T] [--isa NAME] [--transpose | --symmetric] [--cold] [--cols C]
//
// --symmetric measures against the grid's lower triangle as a symmetric
// operator (the LDL^T handles' own).
// CSV: type,isa,threads,cols,scales_ms,matvec_ms,measure_ms,measure_per_col_over_matvec

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "isa.hpp"
#include "numeric/refine/refine.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"
#include "type_name.hpp"

using namespace tovik;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// With --cold, every timed call starts with caches holding other data, as
// a first solve's measure does after the solve.
bool cold = false;
// With --cols C, only blocks of C columns (1, 8 or 16) are measured.
std::size_t only_cols = 0;
std::vector<double> flush(std::size_t(8) << 20);

template <class F>
double time_ms(std::size_t reps, F&& f) {
  std::vector<double> t;
  for (std::size_t r = 0; r < reps; ++r) {
    if (cold)
      for (double& v : flush) v += 1.0;
    const auto s = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  return median(t);
}

template <class T>
T random_value(std::mt19937_64& rng) {
  std::normal_distribution<double> d;
  if constexpr (is_complex_v<T>)
    return T(static_cast<RealOf<T>>(d(rng)), static_cast<RealOf<T>>(d(rng)));
  else
    return static_cast<T>(d(rng));
}

template <class T>
sparse::GeneralCsc<T> grid(std::size_t k) {
  sparse::GeneralCsc<T> a;
  a.n = k * k;
  a.col_ptr.push_back(0);
  for (std::size_t c = 0; c < a.n; ++c) {
    const std::size_t i = c / k, j = c % k;
    auto put = [&](std::size_t r, double v) {
      a.row_idx.push_back(r);
      a.values.push_back(static_cast<T>(static_cast<RealOf<T>>(v)));
    };
    if (i > 0) put(c - k, -1.0);
    if (j > 0) put(c - 1, -1.0);
    put(c, 4.1);
    if (j + 1 < k) put(c + 1, -1.0);
    if (i + 1 < k) put(c + k, -1.0);
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

template <class T>
void run(std::size_t k, std::size_t reps, std::size_t threads, bool transpose, bool symmetric, const char* isa_name) {
  const sparse::GeneralCsc<T> a = grid<T>(k);
  const std::size_t n = a.n;
  std::mt19937_64 rng(7);
  const std::size_t most = 16;
  std::vector<T> x(n * most), b(n * most), y(n);
  for (auto& v : x) v = random_value<T>(rng);
  for (auto& v : b) v = random_value<T>(rng);
  auto bench = [&](const auto& op) {
    numeric::refine::RowScales scales;
    // With the rows' first columns where the binding makes them: a column
    // large enough to spread over several threads.
    const bool spread = threads >= 2 && op.stored() >= numeric::refine::kMeasureParallelWork;
    const double scales_ms = time_ms(reps, [&] { scales = numeric::refine::row_scales<T>(op, spread); });
    const double mv = time_ms(reps, [&] { op.apply(std::span<const T>(x).first(n), std::span<T>(y)); });
    numeric::refine::MeasureWork<T> work;
    std::vector<numeric::refine::Measures> out(most);
    for (const std::size_t cols : {std::size_t(1), std::size_t(8), std::size_t(16)}) {
      if (only_cols != 0 && cols != only_cols) continue;
      const double ms = time_ms(reps, [&] {
        numeric::refine::measure_block<T>(
            op, std::span<const T>(b).first(n * cols), std::span<const T>(x).first(n * cols), cols, scales, nullptr,
            std::span<numeric::refine::Measures>(out), work, settings::Threads::Count(threads));
      });
      std::printf("%s,%s,%zu,%zu,%.4f,%.4f,%.4f,%.2f\n", bench::type_name<T>(), isa_name, threads, cols, scales_ms, mv,
                  ms, ms / static_cast<double>(cols) / mv);
    }
  };
  if (symmetric) {
    CscMatrix<T> lower;
    lower.n = a.n;
    lower.col_ptr.push_back(0);
    for (std::size_t c = 0; c < a.n; ++c) {
      for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
        if (a.row_idx[p] >= c) {
          lower.row_idx.push_back(a.row_idx[p]);
          lower.values.push_back(a.values[p]);
        }
      lower.col_ptr.push_back(lower.row_idx.size());
    }
    bench(numeric::refine::as_refine_operator(lower));
  } else if (transpose) {
    bench(numeric::refine::as_transpose_refine_operator(a));
  } else {
    bench(numeric::refine::as_refine_operator(a));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t k = 150, reps = 41, threads = 1;
  bool transpose = false, symmetric = false;
  std::string isa_name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--edge")
      k = std::stoul(next());
    else if (arg == "--reps")
      reps = std::stoul(next());
    else if (arg == "--threads")
      threads = std::stoul(next());
    else if (arg == "--isa")
      isa_name = next();
    else if (arg == "--transpose")
      transpose = true;
    else if (arg == "--symmetric")
      symmetric = true;
    else if (arg == "--cold")
      cold = true;
    else if (arg == "--cols")
      only_cols = std::stoul(next());
    else {
      std::fprintf(stderr,
                   "usage: bench_measure [--edge K] [--reps R] [--threads T] [--isa NAME] [--transpose | --symmetric] "
                   "[--cold] [--cols C]\n");
      return 2;
    }
  }
  if (!isa_name.empty() && !isa::force(isa_name.c_str())) {
    std::fprintf(stderr, "bench_measure: the instruction set %s is unknown or missing here\n", isa_name.c_str());
    return 2;
  }
  const char* used = isa::name(isa::active());
  std::printf("type,isa,threads,cols,scales_ms,matvec_ms,measure_ms,measure_per_col_over_matvec\n");
  run<double>(k, reps, threads, transpose, symmetric, used);
  run<cplx<double>>(k, reps, threads, transpose, symmetric, used);
  run<float>(k, reps, threads, transpose, symmetric, used);
  return 0;
}
