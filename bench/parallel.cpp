// Overhead of the parallel primitives: time per call of each primitive with
// trivial bodies, against the plain loop. CSV on standard output:
// primitive,n,min_len,threads,us_per_call
#include "parallel/parallel.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include "numeric/thread_policy.hpp"

using namespace tovik;
namespace par = tovik::parallel;
using Clock = std::chrono::steady_clock;

namespace {

// Times each primitive by calling it repeatedly for about 0.2 seconds and prints the mean as one
// CSV row. us_per_call makes one untimed call first, so one-time setup stays out of the mean; 400
// calls in 0.2 seconds come out as 500 microseconds. The clock is read before every call, and that
// cost is part of the result. main pairs "outside" rows, which call the primitive from the main
// thread, with "in_pool" rows.
template <class F>
double us_per_call(F&& f, double seconds = 0.2) {
  f();
  long reps = 0;
  auto t0 = Clock::now();
  double el = 0;
  while ((el = std::chrono::duration<double>(Clock::now() - t0).count()) < seconds) {
    f();
    ++reps;
  }
  return el / double(reps) * 1e6;
}

void row(const char* what, std::size_t n, std::size_t min_len, std::size_t threads, double us) {
  std::printf("%s,%zu,%zu,%zu,%.3f\n", what, n, min_len, threads, us);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf("primitive,n,min_len,threads,us_per_call\n");
  // Sized for the largest n, 2^20; smaller sizes use a prefix.
  std::vector<double> data(1 << 20, 1.0);
  const std::size_t all = par::threads();
  for (std::size_t n : {std::size_t(1000), std::size_t(100000), std::size_t(1) << 20}) {
    row("plain_loop", n, 0, 1, us_per_call([&] {
          for (std::size_t i = 0; i < n; ++i) data[i] = data[i] * 1.0000001 + 1e-9;
        }));
    for (std::size_t m : {std::size_t(1), std::size_t(1024)}) {
      row("for_each_outside", n, m, all,
          us_per_call([&] { par::for_each(n, m, [&](std::size_t i) { data[i] = data[i] * 1.0000001 + 1e-9; }); }));
      // enter wraps the whole measurement, so its own cost is paid once and not in each timed
      // call.
      row("for_each_in_pool", n, m, all, par::enter([&] {
            return us_per_call(
                [&] { par::for_each(n, m, [&](std::size_t i) { data[i] = data[i] * 1.0000001 + 1e-9; }); });
          }));
      row("map_in_pool", n, m, all, par::enter([&] {
            return us_per_call([&] { (void)par::map(n, m, [&](std::size_t i) { return data[i] * 2; }); });
          }));
    }
    row("chunks_mut_4096", n, 4096, all, us_per_call([&] {
          par::chunks_mut(std::span<double>(data.data(), n), 4096, [](std::size_t, std::span<double> c) {
            for (double& x : c) x = x * 1.0000001 + 1e-9;
          });
        }));
  }
  row("join_outside", 2, 0, all, us_per_call([] { (void)par::join([] { return 1; }, [] { return 2; }); }));
  row("join_in_pool", 2, 0, all,
      par::enter([] { return us_per_call([] { (void)par::join([] { return 1; }, [] { return 2; }); }); }));
  // The time covers the whole scope: 50 microseconds here would mean 0.05 per spawn.
  row("scope_1000_spawns", 1000, 0, all, par::enter([] {
        return us_per_call([] {
          par::scope([](par::Scope s) {
            for (int i = 0; i < 1000; ++i) s.spawn([](par::Scope) {});
          });
        });
      }));
  row("enter_outside", 1, 0, all, us_per_call([] { (void)par::enter([] { return 1; }); }));
  // If `all` is 1 or 4, that thread count is measured and printed twice.
  for (std::size_t t : {std::size_t(1), std::size_t(4), all}) {
    row("in_scoped_pool_cached", 1, 0, t,
        us_per_call([&] { (void)numeric::settings::in_scoped_pool(t, 16 << 20, [] { return 1; }); }));
  }
  return 0;
}
