#pragma once
// Pools and a deadlock guard for the tests of the parallel primitives.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>

#include "parallel/pool.hpp"

namespace tovik::parallel::testing {

inline std::shared_ptr<Pool> make_pool(std::size_t n) {
  auto p = Pool::create(n);
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Waits for f on another thread, failing the test instead of hanging.
template <class F>
void within_timeout(F f, int seconds = 20) {
  auto fut = std::async(std::launch::async, f);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(seconds)), std::future_status::ready) << "deadlock";
  fut.get();
}

}  // namespace tovik::parallel::testing
