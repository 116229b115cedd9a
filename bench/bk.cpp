// Bunch-Kaufman kernel of one supernode against the dense product in the same
// run: a square front of n fully-summed columns (n³/3 multiply-adds, four
// real ones each for complex types) next to an n × n × n product on the same
// pool. CSV on standard output: type,front,ours_gflops,gemm_gflops.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"
#include "numeric/settings.hpp"
#include "parallel/pool.hpp"

using namespace tovik;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T random_value(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if constexpr (is_complex_v<T>) {
    return T(static_cast<RealOf<T>>(u(rng)), static_cast<RealOf<T>>(u(rng)));
  } else {
    return static_cast<T>(u(rng));
  }
}

template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

template <class T>
void run(const char* name, std::size_t n, int reps_wanted) {
  std::mt19937_64 rng(n);
  std::vector<T> a(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) a[j * n + i] = random_value<T>(rng);
  const double mult = is_complex_v<T> ? 4.0 : 1.0;
  const int reps = reps_wanted > 0 ? reps_wanted : n <= 256 ? 5 : 2;

  numeric::KernelSettings ks;
  numeric::ldlt::BkScratch<T> scratch;
  numeric::ldlt::VectorStack<T> vectors;
  std::vector<T> front;
  double ours = 1e300;
  for (int r = 0; r < reps; ++r) {
    front = a;
    auto t0 = Clock::now();
    auto got = numeric::ldlt::bk_factor_front<T>(front, n, n, {true, 1e-300}, ks, scratch, vectors);
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!got) std::fprintf(stderr, "factorization failed: %s\n", got.error().to_string().c_str());
  }

  namespace gb = dense::gemm_backend;
  std::vector<T> b(n * n), c(n * n);
  for (auto& x : b) x = random_value<T>(rng);
  const gb::GemmMode mode = gb::GemmMode::make(gb::Parallelism::parallel(0), ks.complex_split_min_ratio, ks.complex_split_tile);
  const double gemm = best_seconds(reps, [&] {
    gb::gemm<T>(n, n, n, c.data(), n, 1, zero<T>(), one<T>(), false, a.data(), n, b.data(), 1, n, mode);
  });
  const double nd = static_cast<double>(n);
  std::printf("%s,%zu,%.2f,%.2f\n", name, n, mult * 2.0 * nd * nd * nd / 3.0 / ours / 1e9,
              mult * 2.0 * nd * nd * nd / gemm / 1e9);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Optional arguments: the largest front, one type to run alone (or "all"),
  // a worker count (default, or 0: the global pool) and a repetition count
  // (the best one is kept; default 5 up to 256, else 2).
  std::size_t largest = 2048;
  if (argc > 1) largest = std::stoul(argv[1]);
  const std::string only = argc > 2 ? argv[2] : "all";
  auto want = [&](const char* name) { return only == "all" || only == name; };
  std::shared_ptr<parallel::Pool> pool;
  const int reps = argc > 4 ? std::stoi(argv[4]) : 0;
  if (argc > 3 && std::stoul(argv[3]) > 0) {
    auto made = parallel::Pool::create(std::stoul(argv[3]));
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().to_string().c_str());
      return 1;
    }
    pool = *made;
  }
  std::printf("type,front,ours_gflops,gemm_gflops\n");
  auto body = [&] {
    for (std::size_t n = 64; n <= largest; n *= 2) {
      if (want("f32")) run<float>("f32", n, reps);
      if (want("f64")) run<double>("f64", n, reps);
      if (want("c64")) run<cplx<float>>("c64", n, reps);
      if (want("c128")) run<cplx<double>>("c128", n, reps);
    }
  };
  if (pool) {
    pool->execute([&] { body(); });
  } else {
    body();
  }
}
