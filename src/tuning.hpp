#pragma once
// Machine calibration: how fast this machine runs the supernodal LDL^T
// factorization serially and with several workers, kept in a small cache
// file keyed by the hardware, and the cost model that turns it into a worker
// count. Measuring happens only on request (install_diagnose); factorizations
// only read the cache, once per process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"

namespace tovik::tuning {

// Cores the process may use (affinity honoured); 1 when unknown.
std::size_t available_cores();

struct HardwareInfo {
  std::uint64_t logical = 1;   // cores available to the process
  std::uint64_t physical = 1;  // physical cores of the machine, >= 1
  std::uint64_t memory_bytes = 0;

  static HardwareInfo probe();
  // ((physical << 40) ^ (logical << 20)) | min(memory in GiB, 0xFFFFF).
  std::uint64_t key() const;
};

// Grid sides of the calibration's test matrices: the serial float64 and
// complex128 timings, and the parallel speedup. Only tests pass smaller ones.
struct ProbeSizes {
  std::size_t serial = 24;
  std::size_t parallel = 32;
};

struct Calibration {
  double gflops_f64 = 0;
  double gflops_complex = 0;
  double speedup = 1;
  std::uint64_t speedup_threads = 1;
  double speedup_at_4 = 1;
  double timing_cv = 0;
  std::uint64_t key = 0;

  // The cache folder: TVK_CALIB_CACHE when set (empty = current directory),
  // else the temporary directory joined with "tvk-calib".
  static std::string cache_dir();
  // cache_dir() / "calib-{:016x}.txt".
  static std::string cache_path(std::uint64_t key);
  // The calibration of the cache file for `key`, if it reads; never measures.
  static std::optional<Calibration> load(std::uint64_t key);
  // The cache file's content for `key`, if it reads (no file access).
  static std::optional<Calibration> parse(std::string_view text, std::uint64_t key);
  // "{gflops_f64} {speedup} {speedup_threads} {gflops_complex} {timing_cv} {speedup_at_4}".
  std::string to_text() const;
  // The file of hw's key, or a fresh measurement written to it.
  static Result<Calibration> load_or_measure(const HardwareInfo& hw);
  // A fresh measurement; failed factorizations give the fallback. An error
  // only when no LDL^T factorization has been registered for measuring.
  static Result<Calibration> measure(const HardwareInfo& hw, ProbeSizes sizes = {});
  static Calibration fallback(const HardwareInfo& hw);

  friend bool operator==(const Calibration&, const Calibration&) = default;
};

// Writes the calibration's file through a temporary file and a rename, in a
// folder created owner-only and checked to belong to this user. Failures are
// silent; returns whether the file was written.
bool store(const Calibration& cal);

// probe, then load_or_measure; the process's cached calibration is untouched.
Result<Calibration> install_diagnose();

struct CachedCalibration {
  std::uint64_t physical = 1;
  Calibration calibration;
};
// The process-wide calibration, read from the cache file on first use (never
// measured); concurrent first callers wait for the one read.
const std::optional<CachedCalibration>& cached_calibration();

// Worker count for a factorization of this estimate (cap 0 = no cap; cores
// the count stored with the calibration). Always >= 1.
std::size_t recommend_threads_cost_model(const MemoryEstimate& estimate, const Calibration& cal, std::size_t cap,
                                         std::size_t cores);

// The 7-point Laplacian of an m x m x m grid, lower triangle.
template <Scalar T>
sparse::CscMatrix<T> grid3d_spd(std::size_t m);

// What measuring needs of the LDL^T path, which registers it: an analysis of
// a test matrix (default settings, or nested dissection as the ordering)
// with its predicted flops, and one timed factorization on a given number of
// workers that releases its handle before returning.
struct LdltProbe {
  std::uint64_t factor_flops = 0;
  std::function<Result<void>(std::size_t workers)> factor;
};
struct LdltProbes {
  Result<LdltProbe> (*analyze_f64)(const sparse::CscMatrix<double>& a, bool nested_dissection) = nullptr;
  Result<LdltProbe> (*analyze_c128)(const sparse::CscMatrix<cplx<double>>& a, bool nested_dissection) = nullptr;
};
void register_ldlt_probes(LdltProbes probes);

}  // namespace tovik::tuning
