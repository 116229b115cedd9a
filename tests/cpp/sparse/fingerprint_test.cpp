#include "sparse/fingerprint.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tovik {
namespace {

using V = std::vector<std::size_t>;

std::uint64_t digest(const V& cp, const V& ri) { return sparse::pattern_fingerprint(cp, ri); }

// Equal patterns agree; changing any one word (in every lane and in the
// tail that does not fill a group of four), swapping two rows, or moving
// words between the two arrays gives another digest.
TEST(PatternFingerprint, EqualPatternsAgreeAndEveryChangeShows) {
  const V cp{0, 2, 5, 7, 9, 11, 13};
  const V ri{0, 3, 1, 2, 4, 2, 5, 3, 0, 4, 5, 5, 1};
  const std::uint64_t base = digest(cp, ri);
  EXPECT_EQ(digest(V(cp), V(ri)), base);
  std::set<std::uint64_t> seen{base};
  std::size_t variants = 1;
  for (std::size_t i = 0; i < ri.size(); ++i) {
    V other = ri;
    other[i] += 1;
    seen.insert(digest(cp, other));
    ++variants;
  }
  for (std::size_t i = 0; i < cp.size(); ++i) {
    V other = cp;
    other[i] += 1;
    seen.insert(digest(other, ri));
    ++variants;
  }
  for (std::size_t i = 0; i + 1 < ri.size(); ++i) {
    if (ri[i] == ri[i + 1]) continue;
    V other = ri;
    std::swap(other[i], other[i + 1]);
    seen.insert(digest(cp, other));
    ++variants;
  }
  EXPECT_EQ(seen.size(), variants);
  // The same words split differently between the arrays.
  V longer_cp = cp, shorter_ri(ri.begin() + 1, ri.end());
  longer_cp.push_back(ri.front());
  EXPECT_NE(digest(longer_cp, shorter_ri), base);
  EXPECT_NE(digest({}, {}), digest({0}, {}));
}

}  // namespace
}  // namespace tovik
