// Dense product: our layer against the raw serial BLIS call, one thread alone
// and every core running its own product at once. CSV on standard output:
// type,m,n,k,impl,threads,gflops (total over the threads).
#include <blis.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "parallel/pool.hpp"
#include "solver_settings.hpp"

using namespace tovik;
using namespace tovik::dense::gemm_backend;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
struct Names;
template <>
struct Names<float> {
  static constexpr const char* name = "f32";
};
template <>
struct Names<double> {
  static constexpr const char* name = "f64";
};
template <>
struct Names<cplx<float>> {
  static constexpr const char* name = "c64";
};
template <>
struct Names<cplx<double>> {
  static constexpr const char* name = "c128";
};

template <class T>
void raw_blis(std::size_t m, std::size_t n, std::size_t k, const T* a, const T* b, T* c) {
  T one = T(1), zero = T(0);
  auto A = const_cast<T*>(a);
  auto B = const_cast<T*>(b);
  if constexpr (std::is_same_v<T, float>) {
    bli_sgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, m, n, k, &one, A, 1, m, B, 1, k, &zero, c, 1, m);
  } else if constexpr (std::is_same_v<T, double>) {
    bli_dgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, m, n, k, &one, A, 1, m, B, 1, k, &zero, c, 1, m);
  } else if constexpr (std::is_same_v<T, cplx<float>>) {
    bli_cgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, m, n, k, reinterpret_cast<scomplex*>(&one),
              reinterpret_cast<scomplex*>(A), 1, m, reinterpret_cast<scomplex*>(B), 1, k,
              reinterpret_cast<scomplex*>(&zero), reinterpret_cast<scomplex*>(c), 1, m);
  } else {
    bli_zgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, m, n, k, reinterpret_cast<dcomplex*>(&one),
              reinterpret_cast<dcomplex*>(A), 1, m, reinterpret_cast<dcomplex*>(B), 1, k,
              reinterpret_cast<dcomplex*>(&zero), reinterpret_cast<dcomplex*>(c), 1, m);
  }
}

template <class T>
void ours(std::size_t m, std::size_t n, std::size_t k, const T* a, const T* b, T* c, const GemmMode& mode) {
  gemm<T>(m, n, k, c, std::ptrdiff_t(m), 1, T(0), T(1), false, a, std::ptrdiff_t(m), b, std::ptrdiff_t(k), 1, mode);
}

// Runs one product repeatedly on each of `threads` threads for about
// `seconds`; returns total GFLOP/s.
template <class T>
double measure(std::size_t m, std::size_t n, std::size_t k, bool use_blis, std::size_t threads, double seconds,
               const GemmMode& mode) {
  std::atomic<long> total{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  auto body = [&] {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<T> a(m * k), b(k * n), c(m * n);
    for (auto& x : a) x = T(RealOf<T>(d(rng)));
    for (auto& x : b) x = T(RealOf<T>(d(rng)));
    auto once = [&] {
      if (use_blis)
        raw_blis<T>(m, n, k, a.data(), b.data(), c.data());
      else
        ours<T>(m, n, k, a.data(), b.data(), c.data(), mode);
    };
    once();
    while (!go.load()) std::this_thread::yield();
    auto t0 = Clock::now();
    long reps = 0;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      once();
      ++reps;
    }
    total += reps;
  };
  for (std::size_t t = 0; t < threads; ++t) ts.emplace_back(body);
  auto t0 = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  double flops = (is_complex_v<T> ? 8.0 : 2.0) * double(m) * double(n) * double(k);
  return flops * double(total.load()) / el / 1e9;
}

template <class T>
void run_type(const std::vector<std::array<std::size_t, 3>>& shapes, std::size_t all, double seconds) {
  const tovik::KernelSettings ks;
  GemmMode seq = GemmMode::make(Parallelism::sequential(), ks.complex_split_min_ratio, ks.complex_split_tile);
  for (auto [m, n, k] : shapes) {
    for (std::size_t threads : {std::size_t(1), all}) {
      double o = measure<T>(m, n, k, false, threads, seconds, seq);
      double b = measure<T>(m, n, k, true, threads, seconds, seq);
      std::printf("%s,%zu,%zu,%zu,ours,%zu,%.2f\n", Names<T>::name, m, n, k, threads, o);
      std::printf("%s,%zu,%zu,%zu,blis,%zu,%.2f\n", Names<T>::name, m, n, k, threads, b);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.15;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  std::vector<std::array<std::size_t, 3>> shapes = {
      {16, 16, 16},    {32, 32, 32},       {48, 48, 48},  {64, 64, 64},   {128, 128, 128}, {256, 256, 256},
      {512, 512, 512}, {1000, 1000, 1000}, {200, 32, 32}, {1000, 64, 64}, {500, 16, 200}};
  if (quick) shapes = {{16, 16, 16}, {64, 64, 64}, {200, 32, 32}, {1000, 64, 64}, {500, 16, 200}, {512, 512, 512}};
  std::size_t all = parallel::available_cores();
  std::fprintf(stderr, "kernel isa: %s, small-product limit: %llu\n", kernel_isa(),
               (unsigned long long)small_product_limit());
  std::printf("type,m,n,k,impl,threads,gflops\n");
  run_type<double>(shapes, all, seconds);
  run_type<float>(shapes, all, seconds);
  run_type<cplx<double>>(shapes, all, seconds);
  run_type<cplx<float>>(shapes, all, seconds);
  return 0;
}
