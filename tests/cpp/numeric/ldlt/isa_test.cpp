// The Bunch-Kaufman front factorization gives the same bits on every
// instruction set the machine has: its 512-bit pivot searches, column
// refreshes (complex ones too) and panel eliminations, and the AVX2 builds
// of the complex block loops, against the plain loops. The settings keep the
// factorization off the dense products, whose fused multiply-adds differ by
// instruction set.

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "isa_levels.hpp"
#include "numeric/ldlt/bunch_kaufman.hpp"

namespace tovik::numeric::ldlt {
namespace {

using namespace testing;

template <class V>
bool same_bits(const V& a, const V& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

struct Shape {
  std::size_t ncols, m, nb, tb;
};
// Short and long columns around the lane counts (8 doubles, 16 floats) and
// the refresh's eight vectors of them; panels of at most sixteen columns and
// trailing blocks no narrower, so the eliminations among a panel's columns
// stay on the hand-written paths and never split into dense products.
constexpr Shape kShapes[] = {{1, 1, 8, 16},    {3, 9, 2, 16},     {7, 7, 4, 4},      {16, 16, 16, 16},
                             {17, 40, 8, 8},   {24, 70, 16, 16},  {33, 129, 16, 16}, {40, 140, 12, 12},
                             {64, 200, 16, 16}, {90, 257, 16, 16}, {12, 12, 1, 16}};

template <class T>
class BunchKaufmanIsa : public ::testing::Test {};
TYPED_TEST_SUITE(BunchKaufmanIsa, ScalarTypes);

TYPED_TEST(BunchKaufmanIsa, EverySetGivesTheSameBits) {
  using T = TypeParam;
  std::uint64_t seed = 11;
  std::size_t factored = 0;
  for (const Shape& sh : kShapes)
    for (Kind kind : {Kind::Random, Kind::ZeroDiagonal}) {
      SCOPED_TRACE(::testing::Message() << "ncols=" << sh.ncols << " m=" << sh.m << " nb=" << sh.nb
                                        << " tb=" << sh.tb << " kind=" << int(kind));
      const Full<T> a = random_symmetric<T>(sh.m, kind, seed++);
      KernelSettings ks = kernel_settings(sh.nb, sh.tb);
      ks.use_gemm_schur = false;
      std::vector<std::pair<const char*, Factored<T>>> runs;
      tovik_test::for_each_isa([&] { runs.emplace_back(isa::name(isa::active()), factor(a, sh.ncols, {}, ks)); });
      ASSERT_FALSE(runs.empty());
      const Factored<T>& want = runs.back().second;
      // A zero 1x1 front fails alike on every set.
      for (const auto& [name, got] : runs) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got.result.has_value(), want.result.has_value());
        if (!want.result) continue;
        ++factored;
        EXPECT_EQ(*got.result, *want.result);
        EXPECT_TRUE(same_bits(got.front, want.front));
        EXPECT_TRUE(same_bits(got.d, want.d));
        EXPECT_TRUE(same_bits(got.dsub, want.dsub));
        EXPECT_EQ(got.flags, want.flags);
        EXPECT_EQ(got.perm, want.perm);
      }
    }
  EXPECT_GT(factored, 2 * std::size(kShapes));
}

}  // namespace
}  // namespace tovik::numeric::ldlt
