/*
 * Checks the symmetric permutation of a compressed-column pattern, where new column k is old
 * column perm[k] and row indices are renumbered through the inverse of perm. Hand-worked cases fix
 * the expected arrays, and larger random patterns are compared with a plain sequential rebuild of
 * the same result. The rest covers input that must be refused, and the kind and text of a wrapped
 * ordering error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <tovik_ordering_core/core.hpp>
#include <vector>

#include "ordering/amd.hpp"
#include "parallel/parallel.hpp"

using tovik::Vec;
using tovik::sparse::CscPattern;

namespace {

// Checks nothing about its arrays, so the tests can also build patterns that break the format.
CscPattern make(std::size_t n, std::vector<std::size_t> cp, std::vector<std::size_t> ri) {
  CscPattern p;
  p.n = n;
  p.col_ptr.assign(cp.begin(), cp.end());
  p.row_idx.assign(ri.begin(), ri.end());
  return p;
}

// Reference: the dense boolean P^T A P, read back column by column.
CscPattern reference(const CscPattern& a, const std::vector<std::size_t>& perm) {
  const std::size_t n = a.n;
  std::vector<std::size_t> iperm(n);
  // Maps an old index to its new position: perm {2, 0, 1} gives iperm {1, 2, 0}.
  for (std::size_t k = 0; k < n; ++k) iperm[perm[k]] = k;
  CscPattern out;
  out.n = n;
  out.col_ptr.push_back(0);
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<std::size_t> col;
    const std::size_t j = perm[k];
    // Repeated rows are kept, so a column has as many entries as its source.
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) col.push_back(iperm[a.row_idx[p]]);
    std::sort(col.begin(), col.end());
    out.row_idx.insert(out.row_idx.end(), col.begin(), col.end());
    out.col_ptr.push_back(out.row_idx.size());
  }
  return out;
}

// Needs n of at least 1, since n - 1 would wrap at zero. Rows are drawn independently, so a column
// may be unsorted and hold duplicates.
CscPattern random_pattern(std::size_t n, std::size_t per_col, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> row(0, n - 1);
  CscPattern p;
  p.n = n;
  p.col_ptr.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t t = 0; t < per_col; ++t) p.row_idx.push_back(row(rng));
    p.col_ptr.push_back(p.row_idx.size());
  }
  return p;
}

std::vector<std::size_t> shuffled(std::size_t n, unsigned seed) {
  std::vector<std::size_t> perm(n);
  for (std::size_t k = 0; k < n; ++k) perm[k] = k;
  std::shuffle(perm.begin(), perm.end(), std::mt19937(seed));
  return perm;
}

}  // namespace

TEST(PermutePattern, SmallExample) {
  const CscPattern a = make(3, {0, 2, 3, 5}, {0, 2, 1, 0, 2});
  const std::vector<std::size_t> perm{2, 0, 1};
  // Old column 2 comes first: its rows 0 and 2 become 1 and 0, stored sorted as 0, 1. Old column 0
  // gives the same pair, and the single entry of old column 1 becomes row 2.
  const CscPattern b = tovik::ordering::amd::permute_pattern(a, perm);
  EXPECT_EQ(b.n, 3u);
  EXPECT_EQ(std::vector<std::size_t>(b.col_ptr.begin(), b.col_ptr.end()), (std::vector<std::size_t>{0, 2, 4, 5}));
  EXPECT_EQ(std::vector<std::size_t>(b.row_idx.begin(), b.row_idx.end()), (std::vector<std::size_t>{0, 1, 0, 1, 2}));
}

TEST(PermutePattern, EmptyAndIdentity) {
  const CscPattern empty = make(0, {0}, {});
  const CscPattern e = tovik::ordering::permute_pattern(empty, {});
  EXPECT_EQ(e.n, 0u);
  // Zero columns still need one pointer, the leading 0.
  EXPECT_EQ(e.col_ptr.size(), 1u);
  // The identity sorts each column and keeps duplicates.
  const CscPattern a = make(3, {0, 3, 4, 4}, {2, 0, 2, 1});
  const std::vector<std::size_t> id{0, 1, 2};
  const CscPattern b = tovik::ordering::permute_pattern(a, id);
  EXPECT_EQ(std::vector<std::size_t>(b.row_idx.begin(), b.row_idx.end()), (std::vector<std::size_t>{0, 2, 2, 1}));
}

TEST(PermutePattern, MatchesReferenceAcrossTheParallelThreshold) {
  // 65,535 entries stay on the calling thread, 65,536 and more are chunked.
  struct Case {
    std::size_t n, per_col, extra;
  };
  // The entry counts are 65,535, 65,536, 140,000 and 900, so the first two cases sit on either
  // side of the threshold.
  for (const Case c : {Case{65535, 1, 0}, Case{32768, 2, 0}, Case{20000, 7, 0}, Case{300, 3, 0}}) {
    const CscPattern a = random_pattern(c.n, c.per_col, 7);
    const auto perm = shuffled(c.n, 11);
    const CscPattern ref = reference(a, perm);
    const CscPattern got = tovik::ordering::permute_pattern(a, perm);
    EXPECT_EQ(got.col_ptr, ref.col_ptr) << c.n;
    EXPECT_EQ(got.row_idx, ref.row_idx) << c.n;
  }
}

TEST(PermutePattern, BrokenContractIsRefused) {
  const CscPattern a = make(3, {0, 2, 3, 5}, {0, 2, 1, 0, 2});
  const std::vector<std::vector<std::size_t>> bad{{0, 1}, {0, 1, 2, 0}, {0, 1, 3}, {0, 0, 1}};
  // In turn: too short, too long, index 3 out of range, and 0 repeated with 2 missing.
  for (const auto& perm : bad) EXPECT_THROW(tovik::ordering::permute_pattern(a, perm), tovik::InternalFailure);
  const CscPattern bad_row = make(2, {0, 1, 2}, {0, 5});
  const std::vector<std::size_t> id{0, 1};
  EXPECT_THROW(tovik::ordering::permute_pattern(bad_row, id), tovik::InternalFailure);
  // The pointers rise to 3 with only two rows stored, then fall back to 2.
  const CscPattern bad_ptr = make(2, {0, 3, 2}, {0, 1});
  EXPECT_THROW(tovik::ordering::permute_pattern(bad_ptr, id), tovik::InternalFailure);
}

TEST(OrderingFailure, LibraryText) {
  using tovik_ordering_core::OrderingError;
  const auto e = tovik::ordering::ordering_failed(OrderingError::index_overflow());
  EXPECT_EQ(e.kind(), tovik::TovikError::Kind::InvalidInput);
  EXPECT_EQ(e.message(), "ordering failed: " + OrderingError::index_overflow().to_string());
  EXPECT_EQ(tovik::ordering::ordering_failed(OrderingError::internal("x")).message(),
            "ordering failed: ordering internal error: x");
}
