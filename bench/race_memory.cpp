// Peak memory of the supernodal analysis on a huge, nearly empty pattern: the
// ordering race with its default candidates, and each method alone. Every
// run happens in a child process, so each peak is its own. CSV on standard
// output:
//   run,n,seconds,peak_rss_mb
//
// Usage: bench_race_memory [--n N] [--runs race,amd,amf,rcm,nd]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "numeric/supernodal/analysis.hpp"

namespace {

using tovik::numeric::SolverSettings;
using tovik::OrderingMethod;

struct Run {
  std::string name;
  bool race;
  OrderingMethod method;
};

bool parse_run(const std::string& s, Run& r) {
  if (s == "race") return r = {s, true, OrderingMethod::Auto}, true;
  if (s == "amd") return r = {s, false, OrderingMethod::Amd}, true;
  if (s == "amf") return r = {s, false, OrderingMethod::Amf}, true;
  if (s == "rcm") return r = {s, false, OrderingMethod::Rcm}, true;
  if (s == "nd") return r = {s, false, OrderingMethod::MetisND}, true;
  return false;
}

// Runs one analysis of the order-n pattern holding the one entry (1, 0) and
// prints its CSV row; called in a fresh child process.
int measure(const Run& run, std::size_t n) {
  std::vector<std::size_t> col_ptr(n + 1, 1), row_idx{1};
  col_ptr[0] = 0;
  SolverSettings s;
  if (!run.race) s.order.ordering = run.method;
  const auto t0 = std::chrono::steady_clock::now();
  auto a = tovik::numeric::supernodal::analyze_with(n, col_ptr, row_idx, s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a) {
    std::fprintf(stderr, "%s: %s\n", run.name.c_str(), a.error().to_string().c_str());
    return 1;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("%s,%zu,%.3f,%.1f\n", run.name.c_str(), n, secs, static_cast<double>(u.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 20000000;
  std::vector<Run> runs;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        Run r;
        if (!parse_run(list.substr(at, end - at), r)) {
          std::fprintf(stderr, "unknown run '%s'\n", list.substr(at, end - at).c_str());
          return 2;
        }
        runs.push_back(r);
        at = end + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--n N] [--runs race,amd,amf,rcm,nd]\n", argv[0]);
      return 2;
    }
  }
  if (n < 2) {
    std::fprintf(stderr, "--n must be at least 2\n");
    return 2;
  }
  if (runs.empty())
    for (const char* name : {"race", "amd", "amf", "rcm"}) {
      Run r;
      parse_run(name, r);
      runs.push_back(r);
    }
  std::printf("run,n,seconds,peak_rss_mb\n");
  std::fflush(stdout);
  int status = 0;
  for (const Run& r : runs) {
    const pid_t pid = fork();
    if (pid == 0) _exit(measure(r, n));
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  return status;
}
