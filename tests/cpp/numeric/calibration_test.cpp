#include "numeric/calibration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cache_dir.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "tuning.hpp"

using namespace tovik;
using namespace tovik::tuning;
namespace fs = std::filesystem;

namespace {

using tovik_test::CacheDir;

bool sane(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

// The real LDL^T factorization timed on small grids: every figure is a
// measured, finite, positive number (never the fallback), and it survives
// the cache file unchanged.
TEST(Calibration, MeasuresTheLdltFactorization) {
  CacheDir d("measure");
  numeric::register_calibration_probes();
  HardwareInfo hw = HardwareInfo::probe();
  hw.physical = 3;  // few workers: quick on a shared machine, and min(P, 4) = P
  auto c = Calibration::measure(hw, ProbeSizes{8, 10});
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(*c, Calibration::fallback(hw));
  EXPECT_TRUE(sane(c->gflops_f64)) << c->gflops_f64;
  EXPECT_TRUE(sane(c->gflops_complex)) << c->gflops_complex;
  // Phase 3 measured a complex rate of its own rather than the f64 fallback.
  EXPECT_NE(c->gflops_complex, c->gflops_f64 / 3);
  EXPECT_TRUE(std::isfinite(c->speedup) && c->speedup >= 1) << c->speedup;
  EXPECT_TRUE(std::isfinite(c->speedup_at_4) && c->speedup_at_4 >= 1) << c->speedup_at_4;
  EXPECT_EQ(c->speedup_threads, 3u);
  EXPECT_TRUE(std::isfinite(c->timing_cv) && c->timing_cv >= 0) << c->timing_cv;
  EXPECT_EQ(c->key, hw.key());

  ASSERT_TRUE(store(*c));
  auto back = Calibration::load(hw.key());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *c);
}

// The automatic worker count of a numeric factorization follows the cost
// model once a calibration is cached for this machine, and the analysis'
// predictor otherwise. The cache is read once per process, so each case
// runs in a fresh process.
TEST(Calibration, AutoThreadsUsesTheCachedCalibration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CacheDir d("auto");
  auto run = [](bool with_file) {
    if (with_file) {
      fs::create_directories(fs::path(Calibration::cache_path(0)).parent_path());
      // gflops 10, speedup 6 on 8 workers, 3.5 on 4.
      std::ofstream(Calibration::cache_path(HardwareInfo::probe().key())) << "10 6 8 10 0.1 3.5";
    }
    auto sym = numeric::ldlt::LdltSymbolic::analyze(grid3d_spd<double>(3), SolverSettings{});
    if (!sym) std::_Exit(100);
    MemoryEstimate e;
    e.value_bytes = 8;
    e.factor_flops = 100000000000ULL;
    e.critical_path_flops = 5000000000ULL;
    e.max_level_width = 64;
    std::_Exit(int(numeric::supernodal::auto_threads(sym->analysis, e, 6)));
  };
  // A tiny tree: the predictor stays at 2; the cost model takes all 6.
  EXPECT_EXIT(run(false), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run(true), testing::ExitedWithCode(6), "");
}
