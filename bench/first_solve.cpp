// The first solve on a freshly factored handle against later ones: one
// analysis (the automatic path), then `reps` rounds of a new handle of the
// same values and three solves of one right-hand side; the median ms of each.
//
//   bench_first_solve [--reps R] [--threads T] file.mtx ...
//
// CSV: matrix,backend,threads,first_ms,second_ms,third_ms

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mtx.hpp"
#include "numeric/auto.hpp"

namespace {

namespace ap = tovik::numeric::autopath;
using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. An even count averages the two
// middle values: 4, 1, 3, 2 gives 2.5. At least one sample is needed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : 0.5 * (v[k - 1] + v[k]);
}

// The real type reads the real part alone; the complex type takes a zero imaginary part when the
// file gave none.
template <class T>
T value_of(const bench::Csc& c, std::size_t p) {
  if constexpr (std::is_same_v<T, double>)
    return c.re[p];
  else
    return T{c.re[p], c.im.empty() ? 0.0 : c.im[p]};
}

template <class T>
int run(const std::string& path, const bench::Csc& c, std::size_t threads, int reps) {
  tovik::GeneralCsc<T> a;
  a.n = static_cast<std::size_t>(c.n);
  a.col_ptr.assign(c.col_ptr.begin(), c.col_ptr.end());
  a.row_idx.assign(c.row_idx.begin(), c.row_idx.end());
  for (std::size_t p = 0; p < c.re.size(); ++p) a.values.push_back(value_of<T>(c, p));
  ap::AutoSettings settings;
  settings.settings.threads = tovik::Threads::Count(threads);
  auto sym = ap::AutoSymbolic::analyze(a, settings);
  if (!sym) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), sym.error().to_string().c_str());
    return 1;
  }
  // Every round's handle shares this one analysis, so its cost stays out of the timings; sym is
  // moved from here on.
  const auto shared = std::make_shared<const ap::AutoSymbolic>(std::move(*sym));
  std::vector<T> b(a.n);
  // A fixed formula rather than random numbers, so each run solves for the same b; b[0] is 0.5.
  for (std::size_t i = 0; i < a.n; ++i) b[i] = T(std::sin(0.37 * double(i)) + 0.5);
  std::vector<double> t[3];
  std::string backend;
  for (int r = 0; r < reps; ++r) {
    auto h = ap::AutoSolver<T>::over(shared, tovik::GeneralCsc<T>(a));
    if (auto f = h.refactor(settings); !f) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), f.error().to_string().c_str());
      return 1;
    }
    // Runs before the clock starts, so its cost falls into none of the three columns.
    tovik::memory::collect();
    backend = h.backend_name();
    // No refactorization comes between these solves: t[0] collects the first after the
    // factorization, t[1] and t[2] the repeats.
    for (auto& ti : t) {
      const auto s = Clock::now();
      auto x = h.solve(std::span<const T>(b));
      // The clock is read while x is still alive, so freeing the result is not timed.
      ti.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      if (!x) return 1;
    }
  }
  // Without a slash, find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
  // path.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  std::printf("%s,%s,%zu,%.4f,%.4f,%.4f\n", name.c_str(), backend.c_str(), threads, median(t[0]), median(t[1]),
              median(t[2]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 30;
  std::size_t threads = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::strtoull(argv[++i], nullptr, 10);
    else
      files.emplace_back(argv[i]);
  }
  std::printf("matrix,backend,threads,first_ms,second_ms,third_ms\n");
  int rc = 0;
  for (const auto& f : files) {
    const bench::Coo coo = bench::read_mtx(f);
    const bench::Csc c = bench::to_csc(coo);
    // A failing file sets rc to 1 but the remaining files still run.
    rc |= coo.im.empty() ? run<double>(f, c, threads, reps) : run<tovik::cplx<double>>(f, c, threads, reps);
  }
  return rc;
}
