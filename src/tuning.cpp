/*
 * Estimates how many workers a factorization should use from timings of this machine. A hardware
 * probe yields a key, the key names a cache file, and load_or_measure either parses that file or
 * times registered factorizations on grid matrices and stores the outcome. cached_calibration only
 * reads, once per process, and recommend_threads_cost_model turns a calibration and a size
 * estimate into a thread count. Probes must be registered before measure runs, otherwise it
 * returns an error; they sit in shared state guarded by a mutex.
 */
#include "tuning.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "text.hpp"

namespace tovik::tuning {

namespace fs = std::filesystem;

namespace {

std::uint64_t read_u64_file(const std::string& path, bool& ok) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  ok = static_cast<bool>(in >> v);
  return v;
}

// Distinct (package, core) pairs over the online processors.
std::uint64_t count_physical() {
  // Core ids can repeat across packages, hence the pair. Two hardware threads of one core give the
  // same pair and count once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    bool ok1 = false, ok2 = false;
    std::uint64_t pkg = read_u64_file(entry.path().string() + "/topology/physical_package_id", ok1);
    std::uint64_t core = read_u64_file(entry.path().string() + "/topology/core_id", ok2);
    if (ok1 && ok2) cores.emplace(pkg, core);
  }
  return cores.size();
}

// A decimal real: optional sign, fraction and exponent, or inf / NaN.
std::optional<double> parse_real(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // A second sign is refused here because from_chars accepts a minus itself, and "--1" would
  // otherwise read as 1.
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  std::string lower(t);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return neg ? -NAN : NAN;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  // from_chars also reads "infinity"/"nan" spellings handled above; reject
  // anything else that is not plain decimal.
  if (!std::all_of(t.begin(), t.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      }))
    return std::nullopt;
  return neg ? -v : v;
}

std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// The folder belongs to this user (or to root, for reading) and is a folder.
bool folder_trusted(const std::string& dir, bool for_writing) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  uid_t me = ::geteuid();
  if (st.st_uid == me) return true;
  return !for_writing && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0;
}

// Creates the folder and its missing parents; the cache folder itself is
// created owner-only.
bool ensure_folder(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  if (fs::is_directory(p, ec)) return folder_trusted(dir, true);
  if (p.has_parent_path() && !p.parent_path().empty()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return false;
  }
  // EEXIST is accepted because another process may create the folder after the test above; the
  // ownership check that follows still decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return folder_trusted(dir, true);
}

// Created on first call, so registration works even during static initialization. Callers hold
// probes_mutex while they use the reference.
LdltProbes& probes() {
  static LdltProbes p;
  return p;
}
std::mutex& probes_mutex() {
  static std::mutex m;
  return m;
}

using Clock = std::chrono::steady_clock;

template <class F>
Result<double> timed(F&& f) {
  auto t0 = Clock::now();
  auto r = f();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) return fail(r.error());
  return s;
}

}  // namespace

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int c = CPU_COUNT(&set);
    if (c > 0) return static_cast<std::size_t>(c);
  }
  unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? h : 1;
}

HardwareInfo HardwareInfo::probe() {
  HardwareInfo hw;
  hw.logical = available_cores();
  std::uint64_t phys = count_physical();
  hw.physical = std::max<std::uint64_t>(phys == 0 ? hw.logical : phys, 1);
  hw.memory_bytes = memory::physical_bytes();
  return hw;
}

// 8 physical cores, 16 logical and 32 GiB give 0x80001000020. Memory is capped at 20 bits so it
// can't spill into the logical count. A changed affinity mask changes logical and therefore
// selects another cache file.
std::uint64_t HardwareInfo::key() const {
  return ((physical << 40) ^ (logical << 20)) | std::min<std::uint64_t>(memory_bytes >> 30, 0xFFFFF);
}

std::string Calibration::cache_dir() {
  if (const char* v = std::getenv("TVK_CALIB_CACHE")) return *v ? std::string(v) : std::string(".");
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "tvk-calib").string();
}

std::string Calibration::cache_path(std::uint64_t key) {
  return (fs::path(cache_dir()) / fmt::format("calib-{:016x}.txt", key)).string();
}

std::optional<Calibration> Calibration::parse(std::string_view text, std::uint64_t key) {
  if (!text::valid_utf8(text)) return std::nullopt;
  std::vector<std::string_view> tok;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t s = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > s) tok.push_back(text.substr(s, i - s));
  }
  // Past the last token this yields empty text, which both parsers refuse, so a file with only the
  // first three values loads and the rest take defaults.
  auto at = [&](std::size_t k) -> std::string_view { return k < tok.size() ? tok[k] : std::string_view(); };
  auto g = parse_real(at(0));
  auto sp = parse_real(at(1));
  auto st = parse_count(at(2));
  if (!g || !sp || !st) return std::nullopt;
  Calibration c;
  c.gflops_f64 = *g;
  c.speedup = *sp;
  c.speedup_threads = *st;
  c.gflops_complex = parse_real(at(3)).value_or(*g / 3);
  c.timing_cv = parse_real(at(4)).value_or(0.1);
  // Without a stored value, the speedup at 4 threads is read off a straight line from 1 at one
  // thread: speedup 5 at 9 threads gives 1 + 4 * 3 / 8 = 2.5. Below 2 threads the divisor would be
  // zero or negative, so 1 is used.
  double line = *st < 2 ? 1.0 : 1 + (*sp - 1) * 3 / (double(*st) - 1);
  c.speedup_at_4 = parse_real(at(5)).value_or(line);
  c.key = key;
  return c;
}

std::optional<Calibration> Calibration::load(std::uint64_t key) {
  std::string dir = cache_dir();
  if (!folder_trusted(dir, false)) return std::nullopt;
  // Only a regular file of this user (or root) is trusted, never a link.
  int fd = ::open(cache_path(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  // fstat looks at the opened descriptor, not the path, so the checks and the reads concern the
  // same file even if the name is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
  while (ok) {
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buf, std::size_t(got));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return parse(text, key);
}

// Field order must match the token positions in parse. The shortest digits read back to the same
// doubles; the key isn't written and comes from the caller on loading.
std::string Calibration::to_text() const {
  return fmt::format("{} {} {} {} {} {}", text::real_plain(gflops_f64), text::real_plain(speedup), speedup_threads,
                     text::real_plain(gflops_complex), text::real_plain(timing_cv), text::real_plain(speedup_at_4));
}

bool store(const Calibration& cal) {
  std::string dir = Calibration::cache_dir();
  if (!ensure_folder(dir)) return false;
  std::string final_path = Calibration::cache_path(cal.key);
  // The temporary file sits beside the target so that rename stays within one file system and
  // replaces the old file in one step.
  std::string tmpl = final_path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  std::string body = cal.to_text();
  bool ok = ::write(fd, body.data(), body.size()) == ssize_t(body.size());
  // close comes first in the expression so the descriptor is released even when the write failed
  // or was short.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpl.c_str(), final_path.c_str()) == 0;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

// Assumes speedup grows with the square root of the cores: 16 cores give 4 overall and 2 at four
// threads, one core gives 1 for both.
Calibration Calibration::fallback(const HardwareInfo& hw) {
  Calibration c;
  c.gflops_f64 = 2.0;
  c.gflops_complex = 2.0 / 3.0;
  c.speedup = std::max(std::sqrt(double(hw.physical)), 1.0);
  c.speedup_threads = hw.physical;
  c.speedup_at_4 = std::min(c.speedup, 2.0);
  c.timing_cv = 0.1;
  c.key = hw.key();
  return c;
}

void register_ldlt_probes(LdltProbes p) {
  std::lock_guard lock(probes_mutex());
  probes() = p;
}

Result<Calibration> Calibration::measure(const HardwareInfo& hw, ProbeSizes sizes) {
  LdltProbes p;
  {
    std::lock_guard lock(probes_mutex());
    p = probes();
  }
  if (!p.analyze_f64 || !p.analyze_c128) {
    return fail(TovikError::io("calibration needs an LDL^T factorization registered for timing"));
  }
  Calibration fb = fallback(hw);
  Calibration c;
  c.key = hw.key();
  // 1. Serial float64 speed.
  {
    auto a = grid3d_spd<double>(sizes.serial);
    auto probe = p.analyze_f64(a, false);
    if (!probe) return fb;
    double samples[4], mean = 0;
    for (double& s : samples) {
      auto t = timed([&] { return probe->factor(1); });
      if (!t) return fb;
      s = *t;
      mean += s / 4;
    }
    double var = 0;
    for (double s : samples) var += (s - mean) * (s - mean);
    c.timing_cv = mean > 0 ? std::sqrt(var / 4) / mean : 0;
    c.gflops_f64 = double(probe->factor_flops) / std::max(mean, 1e-9) / 1e9;
  }
  // 2. Parallel speedup on complex128.
  {
    auto a = grid3d_spd<cplx<double>>(sizes.parallel);
    auto probe = p.analyze_c128(a, true);
    if (!probe) return fb;
    std::size_t P = std::max<std::uint64_t>(hw.physical, 1);
    // The time of this first run is dropped, which keeps one-time costs out of the three timings
    // that are compared.
    if (!timed([&] { return probe->factor(P); })) return fb;
    auto t1 = timed([&] { return probe->factor(1); });
    if (!t1) return fb;
    auto t4 = timed([&] { return probe->factor(std::min<std::size_t>(P, 4)); });
    if (!t4) return fb;
    auto tp = timed([&] { return probe->factor(P); });
    if (!tp) return fb;
    c.speedup = std::max(*t1 / std::max(*tp, 1e-9), 1.0);
    c.speedup_at_4 = std::max(*t1 / std::max(*t4, 1e-9), 1.0);
    c.speedup_threads = P;
  }
  // 3. Serial complex128 speed.
  {
    // Set before probing: a failure in this last step keeps a third of the float64 speed instead
    // of discarding the earlier results for the fallback.
    c.gflops_complex = c.gflops_f64 / 3;
    auto a = grid3d_spd<cplx<double>>(sizes.serial);
    auto probe = p.analyze_c128(a, false);
    if (probe) {
      auto t = timed([&] { return probe->factor(1); });
      if (t) c.gflops_complex = double(probe->factor_flops) / std::max(*t, 1e-9) / 1e9;
    }
  }
  return c;
}

Result<Calibration> Calibration::load_or_measure(const HardwareInfo& hw) {
  std::uint64_t key = hw.key();
  if (auto c = load(key)) return *c;
  auto c = measure(hw);
  if (!c) return c;
  // The outcome is ignored: if the file can't be written, the caller still gets the calibration.
  store(*c);
  return c;
}

Result<Calibration> install_diagnose() { return Calibration::load_or_measure(HardwareInfo::probe()); }

const std::optional<CachedCalibration>& cached_calibration() {
  // An empty result is kept too, so a calibration stored later in this process isn't picked up
  // here.
  static const std::optional<CachedCalibration> cached = []() -> std::optional<CachedCalibration> {
    // Without a trusted cache folder no file can load, whatever the key:
    // skip the hardware probe (a directory walk and two reads per core).
    if (!folder_trusted(Calibration::cache_dir(), false)) return std::nullopt;
    HardwareInfo hw = HardwareInfo::probe();
    auto c = Calibration::load(hw.key());
    if (!c) return std::nullopt;
    return CachedCalibration{hw.physical, *c};
  }();
  return cached;
}

std::size_t recommend_threads_cost_model(const MemoryEstimate& est, const Calibration& cal, std::size_t cap,
                                         std::size_t cores) {
  const double limit = cap != 0 ? double(cap) : double(std::max<std::size_t>(cores, 1));
  const double g = est.value_bytes >= 16 ? cal.gflops_complex : cal.gflops_f64;
  // fmax returns the other operand for NaN, so a NaN or zero speed in the cache file becomes 1e-6
  // rather than spoiling the divisions.
  const double R = std::fmax(g, 1e-6) * 1e9;
  const double W = double(est.factor_flops), P = double(est.critical_path_flops), Q = double(est.max_level_width);
  // The first quotient has an overflowing divisor and is 0, leaving the critical path time P / R
  // in milliseconds, a floor below which no prediction goes.
  const double tcp = std::fmax(W / (1.7976931348623157e308 * R), P / R) * 1000;
  const double t1 = std::fmax(W / R, P / R) * 1000;
  double best = std::fmax(t1, tcp);
  std::size_t result = 1;
  const double A = 0.755 * std::fmin(std::fmax(P, 1) / std::fmax(W, 1), 1) - 0.4621;
  const double B = 0.0358 * std::log(std::fmax(Q, 1));
  const double S = cal.speedup, T = double(cal.speedup_threads), S4 = cal.speedup_at_4;
  for (std::size_t x : {2, 4, 6, 8, 12, 16, 20, 24, 32}) {
    const double xd = double(x);
    if (xd > limit) continue;
    double s;
    if (xd >= T) {
      s = S;
    } else if (x >= 5) {
      // Between 4 and T the speedup is interpolated: S4 = 3, S = 5 and T = 8 give 3 + 2 * 2 / 4 =
      // 4 at 6 workers. T exceeds x in this branch, so the divisor is positive.
      s = S4 + (xd - 4) * (S - S4) / (T - 4);
    } else {
      s = 1 + (xd - 1) * (S4 - 1) / 3;
    }
    double e = std::clamp(-0.0791 * std::log(xd) + A + B, -0.7, 0.7);
    double t = std::fmax(W / (std::fmax(s, 1e-6) * R), P / R) * 1000;
    double predicted = std::fmax(std::exp(-e) * t, tcp);
    // More workers must save over 3 percent against the best so far: from 100 ms, 98 is refused
    // and 96 accepted. When the critical path dominates, nothing beats one worker.
    if (0.97 * best > predicted) {
      result = x;
      best = predicted;
    }
  }
  return result;
}

template <Scalar T>
sparse::CscMatrix<T> grid3d_spd(std::size_t m) {
  const std::size_t n = m * m * m;
  Vec<std::size_t> rows, cols;
  Vec<T> vals;
  rows.reserve(4 * n);
  cols.reserve(4 * n);
  vals.reserve(4 * n);
  auto add = [&](std::size_t r, std::size_t c, double v) {
    rows.push_back(r);
    cols.push_back(c);
    vals.push_back(T(RealOf<T>(v)));
  };
  for (std::size_t z = 0; z < m; ++z)
    for (std::size_t y = 0; y < m; ++y)
      for (std::size_t x = 0; x < m; ++x) {
        // For m = 3, the node x = 1, y = 2, z = 1 is 16; it links to 17 and 25 but has no further
        // neighbour in y. Without the bound tests, the end of one grid row would join the start of
        // the next.
        std::size_t p = z * m * m + y * m + x;
        add(p, p, 6);
        if (x + 1 < m) add(p + 1, p, -1);
        if (y + 1 < m) add(p + m, p, -1);
        if (z + 1 < m) add(p + m * m, p, -1);
      }
  auto a = sparse::CscMatrix<T>::from_triplets(n, rows, cols, vals);
  if (!a) return sparse::CscMatrix<T>{Vec<std::size_t>{0}, {}, {}, 0};
  return std::move(*a);
}

// The template body is visible only here, so another scalar type needs its own line or fails to
// link.
template sparse::CscMatrix<double> grid3d_spd<double>(std::size_t);
template sparse::CscMatrix<cplx<double>> grid3d_spd<cplx<double>>(std::size_t);

}  // namespace tovik::tuning
