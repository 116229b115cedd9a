// The memo of memory estimates: one computation per scalar kind, every later
// call answered from it, kinds of the same width kept apart.

#include <gtest/gtest.h>

#include <cstdint>

#include "numeric/estimate_memo.hpp"
#include "scalar.hpp"

namespace tovik::numeric {
namespace {

TEST(EstimateMemo, ComputesOncePerScalarKind) {
  EstimateMemo memo;
  int calls = 0;
  auto compute = [&](std::uint64_t nnz) {
    return [&calls, nnz] {
      ++calls;
      MemoryEstimate e;
      e.factor_nnz = nnz;
      return e;
    };
  };
  EXPECT_EQ(memo.get<double>(compute(7)).factor_nnz, 7u);
  EXPECT_EQ(memo.get<double>(compute(99)).factor_nnz, 7u);  // answered from the memo
  EXPECT_EQ(calls, 1);
  // cplx<float> has the width of double but is another kind.
  static_assert(sizeof(cplx<float>) == sizeof(double));
  EXPECT_EQ(memo.get<cplx<float>>(compute(5)).factor_nnz, 5u);
  EXPECT_EQ(memo.get<float>(compute(3)).factor_nnz, 3u);
  EXPECT_EQ(memo.get<cplx<double>>(compute(4)).factor_nnz, 4u);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(memo.size(), 4u);
  EXPECT_EQ(memo.get<cplx<float>>(compute(0)).factor_nnz, 5u);
  EXPECT_EQ(memo.get<float>(compute(0)).factor_nnz, 3u);
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace tovik::numeric
