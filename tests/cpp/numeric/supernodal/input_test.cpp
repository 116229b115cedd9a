#include "numeric/supernodal/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "numeric/supernodal/node.hpp"
#include "numeric/supernodal/panel.hpp"
#include "numeric/thread_policy.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {
namespace {

using supernodal_test::ScalarTypes;

struct Pattern {
  std::size_t n = 0;
  Vec<std::size_t> col_ptr{0};
  Vec<std::size_t> row_idx;
};

// Random columns, rows ascending; `dup` repeats some entries.
Pattern random_pattern(std::size_t n, double p, std::mt19937& rng, bool lower_only = false, bool dup = false) {
  std::bernoulli_distribution coin(p);
  Pattern pat;
  pat.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = lower_only ? j : 0; i < n; ++i)
      if (i == j || coin(rng)) {
        pat.row_idx.push_back(i);
        if (dup && rng() % 7 == 0) pat.row_idx.push_back(i);
      }
    pat.col_ptr.push_back(pat.row_idx.size());
  }
  return pat;
}

symbolic::SymbolicFactorization random_symbolic(std::size_t n, std::mt19937& rng) {
  symbolic::SymbolicFactorization s;
  s.n = n;
  s.perm.resize(n);
  std::iota(s.perm.begin(), s.perm.end(), 0);
  std::shuffle(s.perm.begin(), s.perm.end(), rng);
  s.iperm.resize(n);
  for (std::size_t k = 0; k < n; ++k) s.iperm[s.perm[k]] = k;
  for (std::size_t c = 0; c < n;) {
    symbolic::Supernode sn;
    sn.first_col = c;
    sn.ncols = std::min<std::size_t>(n - c, 1 + rng() % 4);
    c += sn.ncols;
    s.supernodes.push_back(std::move(sn));
  }
  return s;
}

// The LU program of a pattern, through a random row map when `matched`.
InputProgram general_program(const Pattern& pat, const symbolic::SymbolicFactorization& sym, bool matched,
                             Vec<std::size_t>& row_map, std::mt19937& rng) {
  row_map.resize(pat.n);
  std::iota(row_map.begin(), row_map.end(), 0);
  std::shuffle(row_map.begin(), row_map.end(), rng);
  return InputProgram::general(
      pat.col_ptr, pat.row_idx, matched ? std::optional<std::span<const std::size_t>>(row_map) : std::nullopt, sym);
}

// Small integers and power-of-two scales keep every sum exact in all types.
template <class T>
T integer_value(std::mt19937& rng) {
  auto part = [&] { return static_cast<RealOf<T>>(static_cast<int>(rng() % 17) - 8); };
  if constexpr (is_complex_v<T>) {
    auto re = part();
    return T(re, part());
  } else {
    return part();
  }
}

// A row and a column factor, both powers of two.
std::pair<double, double> pow2_scale(std::size_t i, std::size_t j) {
  return {static_cast<double>(1u << ((i * 3 + j) % 5)) / 4.0, 1.0 / static_cast<double>(1u << (j % 2))};
}

template <class T>
class InputTyped : public ::testing::Test {};
TYPED_TEST_SUITE(InputTyped, ScalarTypes);

// The LU program, loaded back into a dense matrix from its groups, equals the
// permuted, matched and scaled input assembled directly.
TYPED_TEST(InputTyped, GeneralMatchesDenseAssembly) {
  using T = TypeParam;
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    const std::size_t n = 1 + rng() % 30;
    Pattern pat = random_pattern(n, 0.2, rng, false, round % 3 == 2);
    auto sym = random_symbolic(n, rng);
    Vec<std::size_t> row_map;
    const bool matched = round % 2 == 1;
    auto prog = general_program(pat, sym, matched, row_map, rng);
    Vec<T> a(pat.row_idx.size());
    for (auto& v : a) v = integer_value<T>(rng);

    std::vector<T> want(n * n), got(n * n);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = pat.col_ptr[j]; k < pat.col_ptr[j + 1]; ++k) {
        std::size_t i = pat.row_idx[k];
        std::size_t pr = sym.iperm[matched ? row_map[i] : i], pc = sym.iperm[j];
        const auto [si, sj] = pow2_scale(i, j);
        want[pr * n + pc] += scaled_input(a[k], si, sj);
      }
    auto vals = prog.values<T>(pat.col_ptr, pat.row_idx, a, pow2_scale);
    ASSERT_TRUE(vals.has_value());
    std::span<const T> pv(*vals);
    std::vector<std::size_t> first(n);
    for (const auto& s : sym.supernodes)
      for (std::size_t c = s.first_col; c < s.first_col + s.ncols; ++c) first[c] = s.first_col;
    for (std::size_t c = 0; c < n; ++c) {
      auto keys = prog.l_keys(c);
      auto lv = prog.l_values(pv, c);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      for (std::size_t q = 0; q < keys.size(); ++q) {
        EXPECT_GE(keys[q], first[c]);  // on or below the supernode's first column
        got[keys[q] * n + c] += lv[q];
      }
      auto ukeys = prog.u_keys(c);
      auto uv = prog.u_values(pv, c);
      EXPECT_TRUE(std::is_sorted(ukeys.begin(), ukeys.end()));
      for (std::size_t q = 0; q < ukeys.size(); ++q) {
        EXPECT_LT(c, first[ukeys[q]]);  // above the first column of the column's supernode
        got[c * n + ukeys[q]] += uv[q];
      }
    }
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(prog.nnz(), pat.row_idx.size());
    EXPECT_EQ(prog.lptr.back() + prog.uptr.back(), prog.nnz());
  }
}

// The LDL^T program folds every entry into the permuted lower triangle, both
// from one triangle and from the full symmetric pattern (pairs summed).
TYPED_TEST(InputTyped, SymmetricMatchesDenseAssembly) {
  using T = TypeParam;
  std::mt19937 rng(5);
  for (int round = 0; round < 12; ++round) {
    const std::size_t n = 1 + rng() % 30;
    Pattern pat = random_pattern(n, 0.25, rng, round % 2 == 0);
    auto sym = random_symbolic(n, rng);
    auto prog = InputProgram::symmetric(pat.col_ptr, pat.row_idx, sym.iperm);
    Vec<T> a(pat.row_idx.size());
    for (auto& v : a) v = integer_value<T>(rng);
    std::vector<T> want(n * n), got(n * n);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = pat.col_ptr[j]; k < pat.col_ptr[j + 1]; ++k) {
        std::size_t x = sym.iperm[pat.row_idx[k]], y = sym.iperm[j];
        want[std::max(x, y) * n + std::min(x, y)] += a[k];
      }
    auto vals = prog.values<T>(pat.col_ptr, pat.row_idx, a);
    ASSERT_TRUE(vals.has_value());
    for (std::size_t c = 0; c < n; ++c) {
      auto keys = prog.l_keys(c);
      auto lv = prog.l_values(std::span<const T>(*vals), c);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      for (std::size_t q = 0; q < keys.size(); ++q) got[keys[q] * n + c] += lv[q];
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(prog.ucols.empty());
    EXPECT_TRUE(std::all_of(prog.uptr.begin(), prog.uptr.end(), [](std::size_t v) { return v == 0; }));
  }
}

// The scale factor is rounded to the value's precision before the product.
// Factors whose product leaves T's normal range (those of a subnormal entry,
// those of an entry near the overflow limit) scale the entry as exact
// arithmetic would; a product in range keeps the single rounding of the
// product first.
TYPED_TEST(InputTyped, ScaleFactorsBeyondTheRangeOfTheirProduct) {
  using T = TypeParam;
  using R = RealOf<T>;
  using L = std::numeric_limits<R>;
  struct Case {
    R x;
    double si, sj;
  };
  const R sub = L::denorm_min() * 1024, huge = L::max() / 2;
  const double up = 1.0 / std::sqrt(static_cast<double>(sub)), down = 1.0 / std::sqrt(static_cast<double>(huge));
  for (const Case& c : {Case{sub, up, up}, Case{huge, down, down}, Case{R(3), 0.5, 0.25}}) {
    const T v = scaled_input(make_scalar<T>(c.x, -c.x), c.si, c.sj);
    const long double want = static_cast<long double>(c.x) * c.si * c.sj;
    EXPECT_NEAR(static_cast<double>(real(v)), static_cast<double>(want), 4 * L::epsilon() * static_cast<double>(want));
    if constexpr (is_complex_v<T>) {
      EXPECT_EQ(imag(v), -real(v));
    }
  }
  EXPECT_EQ(scaled_input(T(R(3)), 1.0 / 3.0, 1.0), T(R(3) * static_cast<R>(1.0 / 3.0)));
}

// The one-product form of the split scaling gives its very bits, at the
// ends of the ranges as well: subnormal, tiny, huge and non-finite parts, and
// factors whose product over- or underflows.
TYPED_TEST(InputTyped, ScaleAsSplitKeepsTheSplitBits) {
  using T = TypeParam;
  using R = RealOf<T>;
  using L = std::numeric_limits<R>;
  using D = std::numeric_limits<double>;
  const R parts[] = {R(0),         -R(0),           R(3),          R(-1.0 / 3.0), L::denorm_min(),
                     L::min(),     L::min() * 3,    L::max(),      -L::max() / 3, R(0x1p-100),
                     L::infinity(), L::quiet_NaN(), R(1.5e-5),     R(7.25e6)};
  const double factors[] = {1.0,        0.5,          1.0 / 3.0,      3.0e-5,         7.0e4,      0x1p-520,
                            0x1p-499,   0x1p510,      0x1p-1000,      0x1p1001,       D::min(),   D::denorm_min(),
                            D::max(),   0.0,          1e-300,         1e300};
  const auto same_bits = [](T a, T b) { return std::memcmp(&a, &b, sizeof(T)) == 0; };
  for (const R re : parts)
    for (const R im : {R(0), R(-2.5), L::min()}) {
      const T x = make_scalar<T>(re, im);
      for (const double si : factors)
        for (const double sj : factors)
          EXPECT_TRUE(same_bits(scale_as_split(x, si, sj), scale_by_split(x, si, sj)))
              << static_cast<double>(re) << " " << si << " " << sj;
    }
}

// A subnormal entry whose factors bring it into the normal range keeps every
// bit: 3 x 2^-min x (3 x 2^k)^2 is 27 x 2^(2k - min) exactly.
TYPED_TEST(InputTyped, SplitScalingKeepsSubnormalBits) {
  using T = TypeParam;
  using R = RealOf<T>;
  using L = std::numeric_limits<R>;
  const int k = std::is_same_v<R, double> ? 600 : 100;
  const int low = L::min_exponent - L::digits;  // denorm_min = 2^low
  const double f = std::ldexp(3.0, k);
  const R want = std::ldexp(R(27), 2 * k + low);
  const T x = make_scalar<T>(L::denorm_min() * 3, -L::denorm_min());
  const T y = scaled_input(x, f, f);
  EXPECT_EQ(real(y), want);
  if constexpr (is_complex_v<T>) {
    EXPECT_EQ(imag(y), -std::ldexp(R(9), 2 * k + low));
  }
  EXPECT_EQ(scale_as_split(x, f, f), y);
}

TYPED_TEST(InputTyped, ScaleRoundsAndVisitsEveryEntryOnce) {
  using T = TypeParam;
  using R = RealOf<T>;
  std::mt19937 rng(3);
  Pattern pat = random_pattern(6, 0.5, rng);
  auto sym = random_symbolic(6, rng);
  auto prog = InputProgram::general(pat.col_ptr, pat.row_idx, std::nullopt, sym);
  Vec<T> a(pat.row_idx.size(), make_scalar<T>(R(3), R(-7)));
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  auto vals = prog.values<T>(pat.col_ptr, pat.row_idx, a, [&](std::size_t i, std::size_t j) {
    calls.emplace_back(i, j);
    return std::pair(1.0 / 3.0, 1.0);
  });
  ASSERT_TRUE(vals.has_value());
  ASSERT_EQ(calls.size(), pat.row_idx.size());
  for (std::size_t j = 0, k = 0; j < pat.n; ++j)
    for (; k < pat.col_ptr[j + 1]; ++k) EXPECT_EQ(calls[k], std::make_pair(pat.row_idx[k], j));
  const R third = static_cast<R>(1.0 / 3.0);
  for (T v : *vals) EXPECT_EQ(v, make_scalar<T>(R(3) * third, R(-7) * third));
}

// Loading a symmetric matrix through its analysis' program into the panel
// arena laid out by the schedule (rows mapped by Gloc) puts every entry of
// the permuted lower triangle at its panel position.
TYPED_TEST(InputTyped, LoadsIntoSchedulePanels) {
  using T = TypeParam;
  std::mt19937 rng(17);
  const std::size_t n = 90;
  Pattern pat = random_pattern(n, 0.04, rng, true);
  SolverSettings settings;
  settings.nemin = 2;
  auto an = analyze_with(n, pat.col_ptr, pat.row_idx, settings);
  ASSERT_TRUE(an.has_value());
  const SymbolicInner& inner = *an->inner;
  const auto& sym = inner.symbolic;
  const auto& sched = inner.schedule();
  auto prog = symmetric_program(inner, pat.col_ptr, pat.row_idx);
  ASSERT_TRUE(prog.has_value());
  Vec<T> a(pat.row_idx.size());
  for (auto& v : a) v = integer_value<T>(rng);
  auto vals = (*prog)->values<T>(pat.col_ptr, pat.row_idx, a);
  ASSERT_TRUE(vals.has_value());

  auto shapes = slot_shapes(sym.supernodes, sched.structure_ptr);
  auto arena = PanelArena<T>::new_in({}, shapes, false);
  for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
    const auto& sn = sym.supernodes[s];
    Gloc rows = Gloc::first(n, sched.rows(s));
    auto panel = arena.slot_values_mut(s);
    const std::size_t ld = sched.rows(s).size();
    for (std::size_t c = sn.first_col; c < sn.first_col + sn.ncols; ++c) {
      auto ok = add_group<T>(rows.map(), (*prog)->l_keys(c), (*prog)->l_values(std::span<const T>(*vals), c),
                             panel.subspan((c - sn.first_col) * ld, ld));
      ASSERT_TRUE(ok.has_value()) << c;
    }
  }
  std::vector<T> dense(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = pat.col_ptr[j]; k < pat.col_ptr[j + 1]; ++k) {
      std::size_t x = sym.iperm[pat.row_idx[k]], y = sym.iperm[j];
      dense[std::max(x, y) * n + std::min(x, y)] += a[k];
    }
  std::vector<T> loaded(n * n);
  for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
    auto rows = sched.rows(s);
    auto panel = arena.slot_values(s);
    for (std::size_t j = 0; j < sym.supernodes[s].ncols; ++j)
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t c = sym.supernodes[s].first_col + j;
        if (rows[i] >= c) loaded[rows[i] * n + c] += panel[j * rows.size() + i];
      }
  }
  EXPECT_EQ(loaded, dense);
}

// The analysis keeps its pattern's fingerprint: a first factorization with
// another pattern of the same size never builds the program.
TEST(InputProgram, AnalysisRefusesAnotherPattern) {
  std::mt19937 rng(23);
  Pattern pat = random_pattern(40, 0.1, rng, true);
  auto an = analyze_with(40, pat.col_ptr, pat.row_idx, SolverSettings{});
  ASSERT_TRUE(an.has_value());
  const std::size_t before = an->heap_bytes();
  Pattern other = pat;
  auto& last = other.row_idx[other.col_ptr[1] - 1];
  last = last + 1 < 40 ? last + 1 : last;  // column 0's last row moves down, staying in the lower triangle
  std::sort(other.row_idx.begin(), other.row_idx.begin() + static_cast<std::ptrdiff_t>(other.col_ptr[1]));
  ASSERT_NE(other.row_idx, pat.row_idx);
  auto bad = symmetric_program(*an->inner, other.col_ptr, other.row_idx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TovikError::Kind::InvalidInput);
  EXPECT_EQ(an->inner->input.get(), nullptr);
  auto good = symmetric_program(*an->inner, pat.col_ptr, pat.row_idx);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(an->heap_bytes(), before + (*good)->heap_bytes());
  Vec<double> a(pat.row_idx.size(), 1.0);
  EXPECT_FALSE((*good)->values<double>(other.col_ptr, other.row_idx, a).has_value());
}

TEST(InputProgram, RefusesAnotherPatternOfTheSameSize) {
  std::mt19937 rng(9);
  Pattern pat = random_pattern(20, 0.2, rng);
  auto sym = random_symbolic(20, rng);
  auto prog = InputProgram::general(pat.col_ptr, pat.row_idx, std::nullopt, sym);
  Vec<double> a(pat.row_idx.size(), 1.0);
  ASSERT_TRUE(prog.values<double>(pat.col_ptr, pat.row_idx, a).has_value());

  // Same n and nnz, one row index moved to another row.
  Pattern other = pat;
  std::size_t k = other.col_ptr[3];
  other.row_idx[k] = (other.row_idx[k] + 1) % 20;
  auto bad = prog.values<double>(other.col_ptr, other.row_idx, a);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid input: matrix pattern does not match the analyzed pattern");
  // Same n and nnz, one entry moved to another column.
  Pattern shifted = pat;
  shifted.col_ptr[5] += 1;
  EXPECT_FALSE(prog.values<double>(shifted.col_ptr, shifted.row_idx, a).has_value());
  // A value array of the wrong length.
  Vec<double> short_a(a.size() - 1, 1.0);
  EXPECT_FALSE(prog.values<double>(pat.col_ptr, pat.row_idx, short_a).has_value());
}

TEST(InputProgram, GatherRefusesUnmappedKeys) {
  Vec<std::uint32_t> map(10, UINT32_MAX);
  map[2] = 0;
  map[5] = 1;
  Vec<double> column(2, 0.0);
  Vec<std::uint32_t> keys{2, 5};
  Vec<double> vals{1.5, 2.5};
  ASSERT_TRUE(add_group<double>(map, keys, vals, column).has_value());
  EXPECT_EQ(column, (Vec<double>{1.5, 2.5}));
  for (std::uint32_t bad : {3u, 10u, UINT32_MAX}) {
    Vec<std::uint32_t> k2{2, bad};
    auto r = add_group<double>(map, k2, vals, column);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TovikError::Kind::InvalidInput);
  }
  // A mapped position past the column is refused as well.
  map[7] = 2;
  Vec<std::uint32_t> k3{7};
  EXPECT_FALSE(add_group<double>(map, k3, std::span<const double>(vals).first(1), column).has_value());
}

// The program in its plain form: every group's (key, entry) pairs in stored
// order, stably sorted by key; the L groups first, then the U groups.
struct Placement {
  bool is_l;
  std::size_t group;
  std::uint32_t key;
};

template <class Side>
void expect_reference_program(const InputProgram& prog, const Pattern& pat, Side&& side, const char* what) {
  const std::size_t n = pat.n;
  std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> l(n), u(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = pat.col_ptr[j]; k < pat.col_ptr[j + 1]; ++k) {
      const Placement p = side(pat.row_idx[k], j);
      (p.is_l ? l : u)[p.group].emplace_back(p.key, k);
    }
  BulkVec<std::size_t> lptr{0}, uptr{0}, dest(pat.row_idx.size());
  BulkVec<std::uint32_t> lrows, ucols;
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (auto& g : l) {
    std::stable_sort(g.begin(), g.end(), by_key);
    for (const auto& [key, k] : g) {
      dest[k] = lrows.size();
      lrows.push_back(key);
    }
    lptr.push_back(lrows.size());
  }
  for (auto& g : u) {
    std::stable_sort(g.begin(), g.end(), by_key);
    for (const auto& [key, k] : g) {
      dest[k] = lrows.size() + ucols.size();
      ucols.push_back(key);
    }
    uptr.push_back(ucols.size());
  }
  EXPECT_EQ(prog.lptr, lptr) << what;
  EXPECT_EQ(prog.lrows, lrows) << what;
  EXPECT_EQ(prog.ucols, ucols) << what;
  EXPECT_EQ(prog.dest, dest) << what;
  EXPECT_EQ(prog.uptr, uptr) << what;
}

// The plain-form checks of both builders; row_map (when given) is the
// general program's row map.
void expect_plain_general(const InputProgram& prog, const Pattern& pat, const symbolic::SymbolicFactorization& sym,
                          const Vec<std::size_t>* row_map) {
  Vec<std::size_t> col_start(pat.n);
  for (const auto& s : sym.supernodes)
    for (std::size_t c = s.first_col; c < s.first_col + s.ncols; ++c) col_start[c] = s.first_col;
  expect_reference_program(
      prog, pat,
      [&](std::size_t i, std::size_t j) {
        const std::size_t pr = sym.iperm[row_map ? (*row_map)[i] : i], pc = sym.iperm[j];
        if (pr < col_start[pc]) return Placement{false, pr, static_cast<std::uint32_t>(pc)};
        return Placement{true, pc, static_cast<std::uint32_t>(pr)};
      },
      "general");
}

void expect_plain_symmetric(const InputProgram& prog, const Pattern& pat, const symbolic::SymbolicFactorization& sym) {
  expect_reference_program(
      prog, pat,
      [&](std::size_t i, std::size_t j) {
        const std::size_t a = sym.iperm[i], b = sym.iperm[j];
        return Placement{true, std::min(a, b), static_cast<std::uint32_t>(std::max(a, b))};
      },
      "symmetric");
}

// Both builders give exactly the plain form, on groups short and long (a
// group of more than a few dozen keys, repeated entries, full symmetric
// patterns whose (i, j) and (j, i) share a key).
TEST(InputProgram, SameAsThePlainForm) {
  std::mt19937 rng(23);
  for (int round = 0; round < 16; ++round) {
    const std::size_t n = round < 8 ? 1 + rng() % 40 : 60 + rng() % 140;
    const double p = round % 4 == 3 ? 0.6 : 0.15;
    auto sym = random_symbolic(n, rng);

    Pattern gen = random_pattern(n, p, rng, false, round % 3 == 1);
    Vec<std::size_t> row_map;
    const bool matched = round % 2 == 1;
    auto general = general_program(gen, sym, matched, row_map, rng);
    expect_plain_general(general, gen, sym, matched ? &row_map : nullptr);

    Pattern tri = random_pattern(n, p, rng, round % 2 == 0);
    auto symmetric = InputProgram::symmetric(tri.col_ptr, tri.row_idx, sym.iperm);
    expect_plain_symmetric(symmetric, tri, sym);
  }
}

// A pattern large enough for the builders to split their loops: a few
// random entries per column, one dense column and one dense row (groups of
// thousands of keys), repeated entries.
Pattern large_pattern(std::size_t n, std::mt19937& rng) {
  Pattern pat;
  pat.n = n;
  const std::size_t dense = n / 3;
  for (std::size_t j = 0; j < n; ++j) {
    Vec<std::size_t> rows{j, dense};
    if (j == dense)
      for (std::size_t i = 0; i < n; i += 2) rows.push_back(i);
    for (int e = 0; e < 3; ++e) rows.push_back(rng() % n);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (std::size_t i : rows) {
      pat.row_idx.push_back(i);
      if (rng() % 11 == 0) pat.row_idx.push_back(i);
    }
    pat.col_ptr.push_back(pat.row_idx.size());
  }
  return pat;
}

// Split over workers, both builders still give exactly the plain form.
TEST(InputProgram, SameAsThePlainFormOnWorkers) {
  std::mt19937 rng(31);
  const std::size_t n = 14000;  // past the entry count from which the builders go parallel
  auto sym = random_symbolic(n, rng);
  const Pattern pat = large_pattern(n, rng);
  ASSERT_GE(pat.row_idx.size(), std::size_t(1) << 16);
  for (const std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::mt19937 map_rng(5);
    Vec<std::size_t> row_map;
    auto [general, symmetric] = settings::in_scoped_pool(threads, 0, [&] {
      return std::pair(general_program(pat, sym, true, row_map, map_rng),
                       InputProgram::symmetric(pat.col_ptr, pat.row_idx, sym.iperm));
    });
    expect_plain_general(general, pat, sym, &row_map);
    expect_plain_symmetric(symmetric, pat, sym);
  }
}

// The full pattern of a grid Laplacian (5 points in 2D, 7 in 3D), with an
// optional dense last row and column (an arrow: groups of thousands of keys).
Pattern grid_pattern(std::size_t side, std::size_t dims, bool arrow) {
  const std::size_t n = dims == 2 ? side * side : side * side * side;
  const std::size_t stride[3] = {1, side, side * side};
  Pattern pat;
  pat.n = n;
  for (std::size_t j = 0; j < n; ++j) {
    Vec<std::size_t> rows{j};
    for (std::size_t d = 0; d < dims; ++d) {
      const std::size_t at = j / stride[d] % side;
      if (at > 0) rows.push_back(j - stride[d]);
      if (at + 1 < side) rows.push_back(j + stride[d]);
    }
    if (arrow) rows.push_back(n - 1);
    if (arrow && j == n - 1)
      for (std::size_t i = 0; i < n; ++i) rows.push_back(i);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    pat.row_idx.insert(pat.row_idx.end(), rows.begin(), rows.end());
    pat.col_ptr.push_back(pat.row_idx.size());
  }
  return pat;
}

Pattern lower_triangle(const Pattern& full) {
  Pattern pat;
  pat.n = full.n;
  for (std::size_t j = 0; j < full.n; ++j) {
    for (std::size_t k = full.col_ptr[j]; k < full.col_ptr[j + 1]; ++k)
      if (full.row_idx[k] >= j) pat.row_idx.push_back(full.row_idx[k]);
    pat.col_ptr.push_back(pat.row_idx.size());
  }
  return pat;
}

void expect_same_program(const InputProgram& a, const InputProgram& b) {
  EXPECT_EQ(a.num_cols, b.num_cols);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_EQ(a.lptr, b.lptr);
  EXPECT_EQ(a.lrows, b.lrows);
  EXPECT_EQ(a.uptr, b.uptr);
  EXPECT_EQ(a.ucols, b.ucols);
  EXPECT_EQ(a.dest, b.dest);
}

struct GridCase {
  std::size_t side, dims;
  bool arrow;
};

class InputProgramGrid : public ::testing::TestWithParam<GridCase> {};

// Patterns of real analyses, large enough for the builders' parallel passes:
// on one thread and on several, both builders give the same program, the
// plain form's, for the symmetric pattern (one triangle or both) and the
// general one (with and without a row map).
TEST_P(InputProgramGrid, SameOnOneThreadAndOnWorkers) {
  const GridCase c = GetParam();
  const Pattern full = grid_pattern(c.side, c.dims, c.arrow);
  const Pattern lower = lower_triangle(full);
  ASSERT_GE(lower.row_idx.size(), std::size_t(1) << 16);
  auto an = analyze_with(lower.n, lower.col_ptr, lower.row_idx, SolverSettings{});
  ASSERT_TRUE(an.has_value());
  const auto& sym = an->inner->symbolic;
  std::mt19937 rng(41);
  Vec<std::size_t> row_map(full.n);
  std::iota(row_map.begin(), row_map.end(), 0);
  std::shuffle(row_map.begin(), row_map.end(), rng);
  auto build_all = [&] {
    std::vector<InputProgram> out;
    out.push_back(InputProgram::symmetric(lower.col_ptr, lower.row_idx, sym.iperm));
    out.push_back(InputProgram::symmetric(full.col_ptr, full.row_idx, sym.iperm));
    out.push_back(InputProgram::general(full.col_ptr, full.row_idx, std::nullopt, sym));
    out.push_back(InputProgram::general(full.col_ptr, full.row_idx, std::span<const std::size_t>(row_map), sym));
    return out;
  };
  const auto one = settings::in_scoped_pool(1, 0, build_all);
  expect_plain_symmetric(one[0], lower, sym);
  expect_plain_symmetric(one[1], full, sym);
  expect_plain_general(one[2], full, sym, nullptr);
  expect_plain_general(one[3], full, sym, &row_map);
  for (const std::size_t threads : {2, 4}) {
    SCOPED_TRACE(threads);
    const auto many = settings::in_scoped_pool(threads, 0, build_all);
    for (std::size_t i = 0; i < one.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same_program(many[i], one[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, InputProgramGrid,
                         ::testing::Values(GridCase{150, 2, false}, GridCase{33, 3, false}, GridCase{150, 2, true}));

// A row outside the matrix or decreasing offsets are refused before they
// are used, by either builder.
TEST(InputProgram, RefusesABrokenPattern) {
  const Pattern good = lower_triangle(grid_pattern(150, 2, false));
  auto an = analyze_with(good.n, good.col_ptr, good.row_idx, SolverSettings{});
  ASSERT_TRUE(an.has_value());
  const auto& iperm = an->inner->symbolic.iperm;
  Pattern far_row = good;
  far_row.row_idx[far_row.row_idx.size() / 2] = far_row.n;
  Pattern decreasing = good;
  decreasing.col_ptr[good.n / 2] = decreasing.col_ptr[good.n / 2 + 1] + 1;
  for (const Pattern* pat : {&far_row, &decreasing})
    for (const std::size_t threads : {1, 4}) {
      EXPECT_THROW(settings::in_scoped_pool(
                       threads, 0, [&] { return InputProgram::symmetric(pat->col_ptr, pat->row_idx, iperm); }),
                   InternalFailure)
          << threads;
    }
}

TEST(InputProgram, EmptyMatrix) {
  Pattern pat;
  symbolic::SymbolicFactorization sym;
  auto prog = InputProgram::general(pat.col_ptr, pat.row_idx, std::nullopt, sym);
  EXPECT_EQ(prog.lptr, (BulkVec<std::size_t>{0}));
  EXPECT_EQ(prog.uptr, (BulkVec<std::size_t>{0}));
  EXPECT_TRUE(prog.dest.empty());
  auto v = prog.values<double>(pat.col_ptr, pat.row_idx, {});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->empty());
}

}  // namespace
}  // namespace tovik::numeric::supernodal
