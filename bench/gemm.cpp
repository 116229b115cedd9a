// Dense product: our layer against the raw serial BLIS call, one thread alone
// and every core running its own product at once. CSV on standard output:
// type,m,n,k,impl,threads,gflops (total over the threads).
#include <blis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dense/gemm_backend.hpp"
#include "isa.hpp"
#include "parallel/pool.hpp"
#include "solver_settings.hpp"
#include "type_name.hpp"

using namespace tovik;
using namespace tovik::dense::gemm_backend;
using Clock = std::chrono::steady_clock;

namespace {

bool g_cpu_time = false;
bool g_best = false;
bool g_cold = false;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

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
  std::atomic<double> cpu_total{0}, best_total{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  auto body = [&] {
    blis_arch();  // the raw calls run on this thread as our layer would
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-1, 1);
    // With --cold, each call takes the next of enough copies of A to pass
    // through memory, as the factorizations' descendant panels do.
    const std::size_t copies = g_cold ? std::max<std::size_t>(1, (std::size_t(256) << 20) / (m * k * sizeof(T))) : 1;
    std::vector<T> a(m * k * copies), b(k * n), c(m * n);
    for (auto& x : a) x = T(RealOf<T>(d(rng)));
    for (auto& x : b) x = T(RealOf<T>(d(rng)));
    std::size_t turn = 0;
    auto once = [&] {
      const T* ap = a.data() + (turn++ % copies) * m * k;
      if (use_blis)
        raw_blis<T>(m, n, k, ap, b.data(), c.data());
      else
        ours<T>(m, n, k, ap, b.data(), c.data(), mode);
    };
    once();
    while (!go.load()) std::this_thread::yield();
    auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    long reps = 0;
    double best = 1e30;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      auto s0 = Clock::now();
      once();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - s0).count());
      ++reps;
    }
    best_total += best;
    total += reps;
    cpu_total += cpu_seconds() - c0;
  };
  for (std::size_t t = 0; t < threads; ++t) ts.emplace_back(body);
  auto t0 = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  // On a shared machine the threads' own processor time counts only the time
  // they ran (one thread each: the rate per thread times the threads).
  if (g_cpu_time) el = cpu_total.load() / double(threads);
  // The fastest single call: what an undisturbed processor reaches.
  double flops = (is_complex_v<T> ? 8.0 : 2.0) * double(m) * double(n) * double(k);
  if (g_best) return flops * double(threads) / (best_total.load() / double(threads)) / 1e9;
  return flops * double(total.load()) / el / 1e9;
}

template <class T>
void run_type(const std::vector<std::array<std::size_t, 3>>& shapes, std::size_t all, double seconds) {
  const tovik::KernelSettings ks;
  GemmMode seq = GemmMode::make(Parallelism::sequential(), ks.complex_split_min_ratio, ks.complex_split_tile);
  std::vector<std::size_t> counts = {1};
  if (all > 1) counts.push_back(all);
  for (auto [m, n, k] : shapes) {
    for (std::size_t threads : counts) {
      double o = measure<T>(m, n, k, false, threads, seconds, seq);
      double b = measure<T>(m, n, k, true, threads, seconds, seq);
      std::printf("%s,%zu,%zu,%zu,ours,%zu,%.2f\n", bench::type_name<T>(), m, n, k, threads, o);
      std::printf("%s,%zu,%zu,%zu,blis,%zu,%.2f\n", bench::type_name<T>(), m, n, k, threads, b);
      std::fflush(stdout);
    }
  }
}

}  // namespace

// Options: --quick (fewer shapes), --panels (the tall-skinny shapes of the
// supernodal descendant updates), --big (the products that go to BLIS),
// --shape M,N,K (repeatable: these shapes only), --one (one thread only),
// --cpu-time (rates from the threads' processor time rather than the wall
// clock), --best (rates from the fastest single call), --cold (A read from
// memory, not cache), --type
// f32|f64|c64|c128, --seconds S.
int main(int argc, char** argv) {
  double seconds = 0.15;
  bool quick = false, panels = false, big = false, one = false;
  std::string type;
  std::vector<std::array<std::size_t, 3>> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--panels") == 0) panels = true;
    if (std::strcmp(argv[i], "--big") == 0) big = true;
    if (std::strcmp(argv[i], "--one") == 0) one = true;
    if (std::strcmp(argv[i], "--cpu-time") == 0) g_cpu_time = true;
    if (std::strcmp(argv[i], "--best") == 0) g_best = true;
    if (std::strcmp(argv[i], "--cold") == 0) g_cold = true;
    if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc) {
      std::size_t m = 0, n = 0, k = 0;
      if (std::sscanf(argv[++i], "%zu,%zu,%zu", &m, &n, &k) == 3) only.push_back({m, n, k});
    }
    if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc) type = argv[++i];
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  std::vector<std::array<std::size_t, 3>> shapes = {
      {16, 16, 16},    {32, 32, 32},       {48, 48, 48},  {64, 64, 64},   {128, 128, 128}, {256, 256, 256},
      {512, 512, 512}, {1000, 1000, 1000}, {200, 32, 32}, {1000, 64, 64}, {500, 16, 200}};
  if (quick) shapes = {{16, 16, 16}, {64, 64, 64}, {200, 32, 32}, {1000, 64, 64}, {500, 16, 200}, {512, 512, 512}};
  if (panels)
    shapes = {{64, 64, 64},    {128, 128, 128}, {256, 256, 256}, {300, 16, 16},  {300, 40, 40},   {600, 24, 48},
              {400, 64, 32},   {1000, 32, 64},  {1000, 64, 64},  {2000, 48, 96}, {800, 128, 128}, {1500, 96, 160},
              {700, 200, 100}, {1200, 256, 48}, {500, 16, 200},  {3000, 32, 32}};
  if (big) shapes = {{512, 512, 512}, {1000, 1000, 1000}, {2000, 2000, 2000}, {3000, 200, 300}, {1000, 100, 1000}};
  if (!only.empty()) shapes = only;
  std::size_t all = one ? 1 : parallel::available_cores();
  std::fprintf(stderr, "kernel isa: %s, BLIS: %s, small-product limit: %llu\n", isa::name(isa::active()), blis_arch(),
               (unsigned long long)small_product_limit());
  std::printf("type,m,n,k,impl,threads,gflops\n");
  if (type.empty() || type == "f64") run_type<double>(shapes, all, seconds);
  if (type.empty() || type == "f32") run_type<float>(shapes, all, seconds);
  if (type.empty() || type == "c128") run_type<cplx<double>>(shapes, all, seconds);
  if (type.empty() || type == "c64") run_type<cplx<float>>(shapes, all, seconds);
  return 0;
}
