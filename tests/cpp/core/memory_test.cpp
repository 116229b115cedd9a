// Checked size arithmetic: products and sums that fit give their value,
// those that overflow are reported, and a formula remembers any overflow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "memory.hpp"

namespace tovik::memory {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kHalf = std::size_t{1} << (std::numeric_limits<std::size_t>::digits / 2);
constexpr std::size_t kAddressable = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

struct Step {
  char op;  // '*' or '+'
  std::size_t a, b;
  bool fits;
  std::size_t value;  // when it fits
};

class CheckedStep : public ::testing::TestWithParam<Step> {};

TEST_P(CheckedStep, FitsExactlyWhenTheWideResultDoes) {
  const Step& s = GetParam();
  // The reference: the same operation in 128 bits.
  const unsigned __int128 wide = s.op == '*' ? static_cast<unsigned __int128>(s.a) * s.b
                                             : static_cast<unsigned __int128>(s.a) + s.b;
  ASSERT_EQ(wide <= kMax, s.fits);
  std::size_t out = 0;
  EXPECT_EQ(s.op == '*' ? mul_fits(s.a, s.b, out) : add_fits(s.a, s.b, out), s.fits);
  if (s.fits) {
    EXPECT_EQ(out, s.value);
  }

  CheckedSize c;
  const std::size_t got = s.op == '*' ? c.mul(s.a, s.b) : c.add(s.a, s.b);
  EXPECT_EQ(c.fits(), s.fits);
  if (s.fits) {
    EXPECT_EQ(got, s.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, CheckedStep,
                         ::testing::Values(Step{'*', 0, kMax, true, 0}, Step{'*', 1, kMax, true, kMax},
                                           Step{'*', 6, 7, true, 42}, Step{'*', kHalf - 1, kHalf + 1, true, kMax},
                                           Step{'*', kHalf, kHalf, false, 0}, Step{'*', 2, kMax / 2 + 1, false, 0},
                                           Step{'*', kMax, kMax, false, 0}, Step{'+', 0, 0, true, 0},
                                           Step{'+', kMax - 5, 5, true, kMax}, Step{'+', kMax - 5, 6, false, 0},
                                           Step{'+', kMax, kMax, false, 0}));

TEST(CheckedSize, AnOverflowIsRememberedAndLaterStepsGiveZero) {
  CheckedSize c;
  EXPECT_EQ(c.add(c.mul(3, 4), 5), 17u);
  EXPECT_TRUE(c.fits());
  EXPECT_EQ(c.mul(kHalf, kHalf), 0u);
  EXPECT_FALSE(c.fits());
  EXPECT_EQ(c.add(1, 2), 0u);
  EXPECT_EQ(c.mul(2, 3), 0u);
  EXPECT_FALSE(c.fits());
  EXPECT_FALSE(c.addressable(0));
}

TEST(CheckedSize, AddressableUpToTheLargestAllocation) {
  struct Case {
    std::size_t bytes;
    bool addressable;
  };
  for (const Case& k : {Case{0, true}, Case{1, true}, Case{kAddressable - 1, true}, Case{kAddressable, true},
                        Case{kAddressable + 1, false}, Case{kMax, false}}) {
    SCOPED_TRACE(k.bytes);
    CheckedSize c;
    EXPECT_EQ(c.addressable(k.bytes), k.addressable);
  }
}

// A formula as the Krylov storage computes it, (2s + 5) n + (s + 1) s, in
// bytes of 16, against the same formula in 128 bits.
TEST(CheckedSize, FormulaAgreesWithWideArithmetic) {
  using W = unsigned __int128;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kHalf, kMax / 64})
    for (std::size_t s : {std::size_t{0}, std::size_t{30}, kHalf / 2, kMax / 2}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " s=" << s);
      CheckedSize c;
      const std::size_t values = c.add(c.mul(c.add(c.mul(s, 2), 5), n), c.mul(c.add(s, 1), s));
      const std::size_t bytes = c.mul(values, 16);
      const W wide_values = (W(s) * 2 + 5) * n + (W(s) + 1) * s;
      // No step exceeds the final figure here, so the formula fits exactly
      // when every step does; the wide one stays below 2^128.
      const W wide_bytes = wide_values * 16;
      EXPECT_EQ(c.fits(), wide_bytes <= kMax);
      if (c.fits()) {
        EXPECT_EQ(bytes, static_cast<std::size_t>(wide_bytes));
      }
      EXPECT_EQ(c.addressable(bytes), wide_bytes <= kAddressable);
    }
}

// The huge-page request is a hint: it leaves contents as they are, zeroed
// fresh pages included, and takes any range (empty, small, unaligned, null).
TEST(PreferHugePages, KeepsContentsAndTakesAnyRange) {
  constexpr std::size_t kCount = (std::size_t{24} << 20) / sizeof(std::uint64_t);
  Vec<std::uint64_t> fresh(kCount);
  prefer_huge_pages(fresh.data(), kCount * sizeof(std::uint64_t));
  std::uint64_t sum = 0;
  for (std::uint64_t v : fresh) sum += v;
  EXPECT_EQ(sum, 0u);

  Vec<std::uint64_t> filled(kCount);
  for (std::size_t i = 0; i < kCount; ++i) filled[i] = i * 2654435761u;
  prefer_huge_pages(filled.data() + 1, (kCount - 3) * sizeof(std::uint64_t));
  for (std::size_t i = 0; i < kCount; i += 4099) ASSERT_EQ(filled[i], i * 2654435761u);

  prefer_huge_pages(nullptr, 1 << 30);
  prefer_huge_pages(filled.data(), 0);
  prefer_huge_pages(filled.data(), 100);
  EXPECT_EQ(filled[kCount - 1], (kCount - 1) * 2654435761u);
}

// An unset buffer holds what is written into it, at any size; an empty one
// holds no storage.
TEST(UninitBuffer, HoldsWhatIsWritten) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{3} << 20}) {
    UninitBuffer<std::uint32_t> b(n);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(b.data() == nullptr, n == 0);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint32_t>(i * 7);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += b[i];
    EXPECT_EQ(sum, n == 0 ? 0 : 7 * (std::uint64_t{n} * (n - 1) / 2));
  }
}

// A bulk vector's fresh storage reads as zeros where bulk_zeroed promises
// it, also after growing into a new block; it keeps what is written through
// a move, a shrink and a growth.
TEST(BulkVec, FreshStorageIsZeroWherePromisedAndKeepsWrites) {
  EXPECT_FALSE(bulk_zeroed(8));
  for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{3} << 20}) {
    BulkVec<double> v;
    v.reserve(n);
    v.resize(n);
    ASSERT_EQ(v.size(), n);
    if (bulk_zeroed(n * sizeof(double))) {
      EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; }));
    }
    std::fill(v.begin(), v.end(), 0.0);
    for (std::size_t i = 0; i < n; i += 97) v[i] = static_cast<double>(i) + 0.5;
    BulkVec<double> moved = std::move(v);
    moved.resize(n / 2 + 1);
    for (std::size_t i = 0; i < moved.size(); i += 97) ASSERT_EQ(moved[i], static_cast<double>(i) + 0.5);
    moved.resize(2 * n + 8);  // into a new block: the old part copied, the rest fresh
    for (std::size_t i = 0; i <= n / 2; i += 97) ASSERT_EQ(moved[i], static_cast<double>(i) + 0.5);
    if (bulk_zeroed((2 * n + 8) * sizeof(double))) {
      EXPECT_TRUE(std::all_of(moved.begin() + static_cast<std::ptrdiff_t>(n), moved.end(),
                              [](double x) { return x == 0.0; }));
    }
  }
}

}  // namespace
}  // namespace tovik::memory
