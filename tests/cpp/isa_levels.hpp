#pragma once
// Runs a test body once per instruction set the machine has, for kernels
// whose every set must give the same bits.

#include <gtest/gtest.h>

#include <cstdio>

#include "isa.hpp"

namespace tovik_test {

// body() for "avx512", "avx2" and "baseline" in turn, each the machine
// runs, then the detected set restored.
template <class F>
void for_each_isa(F&& body) {
  struct Restore {
    ~Restore() { tovik::isa::force(nullptr); }
  } restore;
  for (const char* name : {"avx512", "avx2", "baseline"}) {
    if (!tovik::isa::force(name)) {
      std::printf("[ skipped  ] instruction set %s: not on this machine\n", name);
      continue;
    }
    SCOPED_TRACE(name);
    body();
  }
}

}  // namespace tovik_test
