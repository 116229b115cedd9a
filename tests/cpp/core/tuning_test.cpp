/*
 * Checks how a machine's calibration is keyed, parsed, cached, measured and turned into a thread
 * count. A hardware key names the cache file; load reads it back through the parser, and
 * load_or_measure falls back to the registered probes when nothing usable is cached. The tests
 * share process-wide state, namely the TVK_CALIB_CACHE variable and the probe registration, so a
 * test that changes the probes must put them back.
 */
#include "tuning.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cache_dir.hpp"

using namespace tovik;
using namespace tovik::tuning;
namespace fs = std::filesystem;

namespace {

using tovik_test::CacheDir;

// All values differ, so two swapped fields would show in the text. The key is not part of that
// text and reaches the cache only through the file name.
Calibration sample() {
  Calibration c;
  c.gflops_f64 = 12.5;
  c.speedup = 5.25;
  c.speedup_threads = 8;
  c.gflops_complex = 4;
  c.timing_cv = 0.1;
  c.speedup_at_4 = 3.5;
  c.key = 0xabc;
  return c;
}

}  // namespace

TEST(Tuning, HardwareKey) {
  HardwareInfo hw{16, 8, std::uint64_t(64) << 30};
  // The second field starts at bit 40, the first at bit 20, and the low 20 bits hold the memory in
  // GiB, here 64.
  EXPECT_EQ(hw.key(), (std::uint64_t(8) << 40) + (std::uint64_t(16) << 20) + 64);
  hw.memory_bytes = std::uint64_t(1) << 50;
  // 2^50 bytes are 2^20 GiB, one more than 20 bits can hold. The count must saturate at 0xFFFFF,
  // since a carry would alter the field above it.
  EXPECT_EQ(hw.key() & 0xFFFFF, 0xFFFFFu);
  HardwareInfo probed = HardwareInfo::probe();
  EXPECT_GE(probed.physical, 1u);
  EXPECT_GE(probed.logical, 1u);
  EXPECT_GT(probed.memory_bytes, 0u);
}

TEST(Tuning, CacheFileRoundTrip) {
  CacheDir d("roundtrip");
  Calibration c = sample();
  EXPECT_EQ(c.to_text(), "12.5 5.25 8 4 0.1 3.5");
  EXPECT_EQ(fs::path(Calibration::cache_path(c.key)).filename(), "calib-0000000000000abc.txt");
  ASSERT_TRUE(store(c));
  struct stat st;
  ASSERT_EQ(::stat(d.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // owner-only folder
  std::ifstream in(Calibration::cache_path(c.key));
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "12.5 5.25 8 4 0.1 3.5");
  auto back = Calibration::load(c.key);
  ASSERT_TRUE(back.has_value());
  // Equality needs the text to keep each double exactly, while the key comes from the argument of
  // load.
  EXPECT_EQ(*back, c);
  EXPECT_FALSE(Calibration::load(c.key + 1).has_value());
  // Leftover temporary files: none.
  int files = 0;
  for (auto& e : fs::directory_iterator(d.dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Tuning, ParseFallbacksAndFailures) {
  struct Case {
    const char* text;
    bool ok;
    double complex_rate, cv, at4;
  };
  // Three leading tokens are required; the rest fall back one by one. A missing complex rate
  // becomes a third of the first number, a missing variation 0.1, and a missing speedup at 4 is
  // interpolated: 2.0 on 8 threads gives 1 + (2 - 1) * 3 / 7, about 1.43, and 1 thread gives 1. An
  // unreadable "x" keeps its position, so 0.2 and 2.5 still land in their own fields. The thread
  // count may carry a plus but no minus, no fraction, and nothing beyond 64 bits.
  const Case cases[] = {
      {"3.5 2.0 8", true, 3.5 / 3, 0.1, 1 + 1.0 * 3 / 7},
      {"3.5 2.0 1", true, 3.5 / 3, 0.1, 1.0},
      {"3.5 2.0 +8 x 0.2 2.5 extra", true, 3.5 / 3, 0.2, 2.5},
      {"  3.5\n2e0\t8  ", true, 3.5 / 3, 0.1, 1 + 1.0 * 3 / 7},
      {"3.5 2.0 -8", false, 0, 0, 0},
      {"3.5 2.0 8.0", false, 0, 0, 0},
      {"3.5 2.0 +", false, 0, 0, 0},
      {"3.5 2.0", false, 0, 0, 0},
      {"abc 2.0 8", false, 0, 0, 0},
      {"3.5 2.0 99999999999999999999", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"3.5 2.0 8 \xff", false, 0, 0, 0},
      {"3.5 2.0 8 \xc0\x80", false, 0, 0, 0},                       // overlong: not UTF-8
      {"3.5 2.0 8 \xed\xa0\x80", false, 0, 0, 0},                   // surrogate
      {"3.5 2.0 8 \xc3\xa9", true, 3.5 / 3, 0.1, 1 + 1.0 * 3 / 7},  // UTF-8 junk token
  };
  for (const Case& c : cases) {
    auto r = Calibration::parse(c.text, 7);
    // Stops the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(r->gflops_complex, c.complex_rate) << c.text;
    EXPECT_DOUBLE_EQ(r->timing_cv, c.cv) << c.text;
    EXPECT_DOUBLE_EQ(r->speedup_at_4, c.at4) << c.text;
    EXPECT_EQ(r->key, 7u);
  }
  // Non-finite numbers parse as valid reals, so a loaded calibration may hold them.
  auto special = Calibration::parse("inf NaN 4", 1);
  ASSERT_TRUE(special);
  EXPECT_TRUE(std::isinf(special->gflops_f64));
  EXPECT_TRUE(std::isnan(special->speedup));
}

TEST(Tuning, CorruptFileCountsAsAbsent) {
  CacheDir d("corrupt");
  d.write(5, "garbage here");
  EXPECT_FALSE(Calibration::load(5).has_value());
  d.write(6, "1.5 2 3 junk");
  auto c = Calibration::load(6);
  ASSERT_TRUE(c.has_value());
  // The three required numbers suffice; the junk fourth token falls back to 1.5 / 3 = 0.5.
  EXPECT_DOUBLE_EQ(c->gflops_complex, 0.5);
}

TEST(Tuning, UnusableFolderWritesNothing) {
  // Below a regular file: nothing can be created.
  CacheDir d("blocked");
  fs::create_directories(d.dir);
  // A regular file as parent defeats folder creation even for root, whom permission bits would not
  // stop.
  std::ofstream(d.dir / "file") << "x";
  ::setenv("TVK_CALIB_CACHE", (d.dir / "file" / "sub").c_str(), 1);
  EXPECT_FALSE(store(sample()));
  EXPECT_FALSE(Calibration::load(sample().key).has_value());
  // A folder that belongs to someone else is neither written nor read.
  fs::path foreign = d.dir / "foreign";
  fs::create_directories(foreign);
  ::setenv("TVK_CALIB_CACHE", foreign.c_str(), 1);
  // Only root can give a folder away, and root ignores permission bits, so here the refusal has to
  // come from the ownership check.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    // Valid text, written before the folder changes hands: a failed load then cannot be blamed on
    // a missing or corrupt file.
    std::ofstream(Calibration::cache_path(sample().key)) << "1 2 3";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(store(sample()));
    EXPECT_FALSE(Calibration::load(sample().key).has_value());
  } else {
    // Unreadable folder.
    std::ofstream(Calibration::cache_path(sample().key)) << "1 2 3";
    // Comes after the write above, which still needs access to the folder.
    fs::permissions(foreign, fs::perms::none);
    EXPECT_FALSE(Calibration::load(sample().key).has_value());
    EXPECT_FALSE(store(sample()));
  }
}

TEST(Tuning, MeasuringWithoutFactorizationIsAnError) {
  CacheDir d("nomeasure");
  // Relies on no probes being registered and on an empty cache, which leaves neither a way to
  // measure nor a result to load.
  auto r = install_diagnose();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TovikError::Kind::Io);
  // With a cache file present nothing is measured.
  HardwareInfo hw = HardwareInfo::probe();
  d.write(hw.key(), "10 6 8");
  auto loaded = install_diagnose();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->gflops_f64, 10);
}

TEST(Tuning, MeasureWithRegisteredProbes) {
  CacheDir d("measure");
  // Static storage lets the captureless lambdas below count their runs.
  static int calls = 0;
  LdltProbes p;
  p.analyze_f64 = [](const sparse::CscMatrix<double>& a, bool) -> Result<LdltProbe> {
    // The real probe matrix is a cubic grid with 24 points per side, 13824 unknowns.
    EXPECT_EQ(a.n, 24u * 24 * 24);
    return LdltProbe{1000000, [](std::size_t) -> Result<void> {
                       ++calls;
                       return {};
                     }};
  };
  p.analyze_c128 = [](const sparse::CscMatrix<cplx<double>>& a, bool nd) -> Result<LdltProbe> {
    if (!nd) return fail(TovikError::rank_deficient());  // phase 3 fails: f64 rate / 3
    return LdltProbe{2000000, [](std::size_t) -> Result<void> {
                       ++calls;
                       return {};
                     }};
  };
  register_ldlt_probes(p);
  HardwareInfo hw{8, 4, std::uint64_t(16) << 30};
  auto c = Calibration::load_or_measure(hw);
  // Cleared before the first ASSERT, which could otherwise return early and leave these probes
  // registered for later tests.
  register_ldlt_probes({});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(c->speedup_threads, 4u);
  // The probes do no work, so their timings are mere noise; the speedup must still not drop below
  // 1.
  EXPECT_GE(c->speedup, 1.0);
  EXPECT_DOUBLE_EQ(c->gflops_complex, c->gflops_f64 / 3);
  EXPECT_EQ(c->key, hw.key());
  // Measuring also stores the result, so a plain load finds it.
  auto back = Calibration::load(hw.key());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->speedup_threads, 4u);
}

TEST(Tuning, FallbackCalibration) {
  Calibration f = Calibration::fallback(HardwareInfo{8, 9, 0});
  EXPECT_EQ(f.gflops_f64, 2.0);
  EXPECT_EQ(f.gflops_complex, 2.0 / 3.0);
  // Both speedups equal the square root of the thread count: 3 for 9 threads, 2 for 4.
  EXPECT_EQ(f.speedup, 3.0);
  EXPECT_EQ(f.speedup_threads, 9u);
  EXPECT_EQ(f.speedup_at_4, 2.0);
}

TEST(Tuning, CostModel) {
  MemoryEstimate e;
  e.value_bytes = 8;
  // At 10 gflops this is 10 s of work on one thread against 0.5 s for the critical path, so the
  // dependencies alone would allow a speedup of 20.
  e.factor_flops = 100000000000ULL;
  e.critical_path_flops = 5000000000ULL;
  e.max_level_width = 64;
  Calibration c;
  c.gflops_f64 = 10;
  c.gflops_complex = 1;
  c.speedup = 6;
  c.speedup_threads = 8;
  c.speedup_at_4 = 3.5;
  // A third argument of 0 yields the full 8 threads here, while 4, 6 and 1 come back unchanged.
  EXPECT_EQ(recommend_threads_cost_model(e, c, 0, 8), 8u);
  EXPECT_EQ(recommend_threads_cost_model(e, c, 4, 8), 4u);
  EXPECT_EQ(recommend_threads_cost_model(e, c, 6, 8), 6u);
  EXPECT_EQ(recommend_threads_cost_model(e, c, 1, 8), 1u);
  // Without any measured gain from threads, even this much work stays on one.
  c.speedup = 1;
  c.speedup_at_4 = 1;
  EXPECT_EQ(recommend_threads_cost_model(e, c, 0, 8), 1u);
}

TEST(Tuning, GridMatrix) {
  auto a = grid3d_spd<double>(2);
  EXPECT_EQ(a.n, 8u);
  // One triangle is stored: 8 diagonal entries plus the 12 edges of a 2 x 2 x 2 grid.
  EXPECT_EQ(a.nnz(), 20u);
  auto z = grid3d_spd<cplx<double>>(3);
  EXPECT_EQ(z.n, 27u);
  EXPECT_EQ(z.values[0], cplx<double>(6, 0));
}

TEST(Tuning, LoadTrustsOnlyRegularFiles) {
  CacheDir d("links");
  fs::create_directories(d.dir);
  // A link planted under the file's name is not followed.
  fs::path target = d.dir / "elsewhere.txt";
  // The same text loads under key 13 below, so the refusal is due to the link and not to the
  // content.
  std::ofstream(target) << "10 6 8";
  fs::create_symlink(target, Calibration::cache_path(11));
  EXPECT_FALSE(Calibration::load(11).has_value());
  // A folder under the file's name reads as absent.
  fs::create_directories(Calibration::cache_path(12));
  // Opening a folder for reading can succeed on Linux, so a successful open alone does not prove a
  // regular file.
  EXPECT_FALSE(Calibration::load(12).has_value());
  // A plain file of this user reads.
  d.write(13, "10 6 8");
  EXPECT_TRUE(Calibration::load(13).has_value());
}
