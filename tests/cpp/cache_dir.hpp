#pragma once
// Points TVK_CALIB_CACHE at a fresh folder for one test and removes it after.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tuning.hpp"

namespace tovik_test {

struct CacheDir {
  std::filesystem::path dir;
  explicit CacheDir(const std::string& leaf) {
    dir = std::filesystem::temp_directory_path() / fmt::format("tvk-test-{}-{}", ::getpid(), leaf);
    std::filesystem::remove_all(dir);
    ::setenv("TVK_CALIB_CACHE", dir.c_str(), 1);
  }
  ~CacheDir() {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
    ::unsetenv("TVK_CALIB_CACHE");
  }
  CacheDir(const CacheDir&) = delete;
  CacheDir& operator=(const CacheDir&) = delete;

  // Writes the cache file of `key` with the given body.
  void write(std::uint64_t key, const std::string& body) {
    std::filesystem::create_directories(dir);
    std::ofstream(tovik::tuning::Calibration::cache_path(key), std::ios::binary) << body;
  }
};

}  // namespace tovik_test
