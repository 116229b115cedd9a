// The route decision and the analyses it shares work with, against the
// straightforward form: the route is the one the full KLU analysis's
// prediction gives, the KLU route holds exactly that analysis, and the LU
// analysis of the supernodal route (eager, or made by the first LU
// factorization of a handle) is the one a standalone LU analysis gives; and
// the whole outcome is the same on one worker and on several.

#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.hpp"
#include "scalar_types.hpp"

namespace {

using namespace auto_test;
using tovik::CscLayout;
using tovik::GeneralCsc;
using tovik::numeric::KluSettings;
using tovik::numeric::autopath::AutoBackend;
using tovik::numeric::autopath::AutoSettings;
using tovik::numeric::autopath::AutoSolver;
using tovik::numeric::autopath::AutoSymbolic;
using tovik::numeric::klu::KluSymbolic;
using tovik::numeric::lu::LuSymbolic;

template <class T>
class AutoDecision : public ::testing::Test {};
TYPED_TEST_SUITE(AutoDecision, tovik_test::ScalarTypes);

// Row r moved to row (r + shift) mod n: a zero diagonal, so the LU analysis
// needs its weighted matching.
Entries rows_shifted(const Entries& e, std::size_t shift) {
  Entries out;
  out.n = e.n;
  for (const auto& [key, v] : e.at) out.set((key.second + shift) % e.n, key.first, v);
  return out;
}

// Two matrices side by side, without coupling: two diagonal blocks.
Entries side_by_side(const Entries& a, const Entries& b) {
  Entries out;
  out.n = a.n + b.n;
  for (const auto& [key, v] : a.at) out.set(key.second, key.first, v);
  for (const auto& [key, v] : b.at) out.set(a.n + key.second, a.n + key.first, v);
  return out;
}

// Every diagonal entry of a node in three made small beside its couplings:
// the pattern and the values stay symmetric, and the weighted matching
// leaves the diagonal there.
Entries weak_diagonal(Entries e) {
  for (auto& [key, v] : e.at)
    if (key.first == key.second && key.first % 3 == 0) v = C(0.01 * v.re, 0.01 * v.im);
  return e;
}

// Two unknowns per node coupled to each other and to both unknowns of each
// neighbour: columns in indistinguishable pairs (supervariables), symmetric.
Entries two_per_node(const Entries& e) {
  Entries out;
  out.n = 2 * e.n;
  for (const auto& [key, v] : e.at)
    for (std::size_t a = 0; a < 2; ++a)
      for (std::size_t b = 0; b < 2; ++b) {
        const bool diag = key.first == key.second && a == b;
        out.set(2 * key.second + a, 2 * key.first + b, diag ? v : C(0.3 * v.re, 0.3 * v.im));
      }
  return out;
}

struct Case {
  const char* name;
  Entries e;
};

std::vector<Case> cases() {
  return {
      {"spd", grid(9, Shape::Spd)},
      {"complex symmetric", grid(8, Shape::ComplexSymmetric)},
      {"unsymmetric", grid(9, Shape::Unsymmetric)},
      {"pattern unsymmetric", grid(8, Shape::PatternUnsymmetric)},
      {"rows shifted", rows_shifted(grid(8, Shape::Unsymmetric), 3)},
      {"rows shifted, scaled", rescaled(rows_shifted(grid(9, Shape::Spd), 17), 40.0)},
      {"circuit", circuit(11)},
      {"circuit, rows shifted", rows_shifted(circuit(12), 5)},
      {"small", grid(4, Shape::Unsymmetric)},
      {"spd, two blocks", side_by_side(grid(7, Shape::Spd), grid(6, Shape::Spd))},
      {"unsymmetric, two blocks", side_by_side(grid(6, Shape::Unsymmetric), grid(7, Shape::Unsymmetric))},
      {"symmetric, weak diagonal", weak_diagonal(grid(8, Shape::Spd))},
      {"complex symmetric, weak diagonal", weak_diagonal(grid(8, Shape::ComplexSymmetric))},
      {"spd, two per node", two_per_node(grid(6, Shape::Spd))},
  };
}

void expect_same_klu(const KluSymbolic& a, const KluSymbolic& b) {
  EXPECT_EQ(a.row_perm, b.row_perm);
  EXPECT_EQ(a.col_perm, b.col_perm);
  EXPECT_EQ(a.block_ptr, b.block_ptr);
  EXPECT_EQ(a.col_ptr, b.col_ptr);
  EXPECT_EQ(a.row_idx, b.row_idx);
  EXPECT_EQ(a.predicted_nnz, b.predicted_nnz);
  EXPECT_EQ(a.predicted_work, b.predicted_work);
}

void expect_same_lu(const LuSymbolic& a, const LuSymbolic& b) {
  ASSERT_EQ(a.matching.has_value(), b.matching.has_value());
  if (a.matching) {
    EXPECT_EQ(a.matching->perm, b.matching->perm);
    EXPECT_EQ(a.matching->row_scale, b.matching->row_scale);
    EXPECT_EQ(a.matching->col_scale, b.matching->col_scale);
  }
  expect_same_supernodal(a.analysis, b.analysis);
  EXPECT_EQ(a.front_dims(), b.front_dims());
}

// The lower triangle (row >= column) of a general matrix, walked entry by
// entry.
template <Scalar T>
tovik::CscMatrix<T> lower_of(const GeneralCsc<T>& a) {
  tovik::CscMatrix<T> l;
  l.n = a.n;
  l.col_ptr.push_back(0);
  for (std::size_t c = 0; c < a.n; ++c) {
    for (std::size_t p = a.col_ptr[c]; p < a.col_ptr[c + 1]; ++p)
      if (a.row_idx[p] >= c) l.row_idx.push_back(a.row_idx[p]), l.values.push_back(a.values[p]);
    l.col_ptr.push_back(l.row_idx.size());
  }
  return l;
}

// The LDL^T candidate against the lower triangle taken entry by entry and
// analysed on its own, and the handle's solution, bit for bit, against the
// factor of that standalone analysis (LDL^T) or of a standalone LU analysis.
template <Scalar T>
void expect_unshared_factors(const GeneralCsc<T>& a, const AutoSolver<T>& h, const AutoSettings& settings) {
  const auto* sn = h.symbolic()->chosen_route()->supernodal();
  if (!sn) return;
  const tovik::CscMatrix<T> lower = lower_of(a);
  const auto mirrors = CscLayout::of(a)->transpose_slots();
  ASSERT_EQ(sn->ldlt.has_value(), mirrors.has_value());
  std::optional<tovik::numeric::ldlt::LdltSymbolic> alone;
  if (sn->ldlt) {
    EXPECT_TRUE(std::ranges::equal(sn->ldlt->transpose_slots, *mirrors));
    EXPECT_EQ(sn->ldlt->lower_col_ptr, lower.col_ptr);
    EXPECT_EQ(sn->ldlt->lower_row_idx, lower.row_idx);
    for (std::size_t k = 0; k < lower.values.size(); ++k)
      EXPECT_EQ(klu_test::to_c(a.values[sn->ldlt->lower_slots[k]]), klu_test::to_c(lower.values[k]));
    tovik::CscMatrix<double> ones;
    ones.n = lower.n;
    ones.col_ptr = lower.col_ptr;
    ones.row_idx = lower.row_idx;
    ones.values.assign(ones.row_idx.size(), 1.0);
    auto made = tovik::numeric::ldlt::LdltSymbolic::analyze(ones, settings.settings);
    ASSERT_TRUE(made.has_value());
    expect_same_supernodal(sn->ldlt->symbolic.analysis, made->analysis);
    alone.emplace(std::move(*made));
  }
  const auto b = rhs<T>(a.n);
  auto x = h.solve(std::span<const T>(b));
  ASSERT_TRUE(x.has_value());
  std::optional<tovik::Vec<T>> y;
  auto solve_with = [&](auto factored) {
    ASSERT_TRUE(factored.has_value());
    auto r = factored->solve(std::span<const T>(b));
    ASSERT_TRUE(r.has_value());
    y = std::move(*r);
  };
  if (h.backend() == AutoBackend::Ldlt) {
    ASSERT_TRUE(alone.has_value());
    solve_with(alone->factor(lower, settings.settings));
  } else if (h.backend() == AutoBackend::Lu) {
    auto lu = LuSymbolic::analyze(a, settings.settings);
    ASSERT_TRUE(lu.has_value());
    solve_with(lu->factor(a, settings.settings));
  }
  ASSERT_TRUE(y.has_value());
  ASSERT_EQ(x->size(), y->size());
  for (std::size_t i = 0; i < x->size(); ++i) EXPECT_EQ(klu_test::to_c((*x)[i]), klu_test::to_c((*y)[i])) << i;
}

TYPED_TEST(AutoDecision, SameAsTheFullAnalyses) {
  using T = TypeParam;
  std::size_t matched = 0;  // LU analyses with a weighted matching compared
  for (const double threshold : {25.0, 0.0}) {
    AutoSettings settings;
    settings.supernodal_flops_per_entry = threshold;
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + (threshold == 0.0 ? ", every matrix supernodal" : ""));
      const GeneralCsc<T> a = klu_test::to_csc<T>(c.e);
      auto full = KluSymbolic::analyze(a, settings.klu_effective());
      ASSERT_TRUE(full.has_value()) << full.error().to_string();
      const double fpe = static_cast<double>(full->predicted_work) /
                         static_cast<double>(std::max<std::uint64_t>(full->predicted_nnz, 1));
      const bool supernodal = fpe >= threshold;

      auto layout = CscLayout::of(a);
      ASSERT_TRUE(layout.has_value());
      auto eager = AutoSymbolic::analyze(std::move(*layout), std::span<const T>(a.values), settings);
      ASSERT_TRUE(eager.has_value()) << eager.error().to_string();
      auto of_matrix = AutoSymbolic::analyze(a, settings);
      ASSERT_TRUE(of_matrix.has_value()) << of_matrix.error().to_string();
      auto h = AutoSolver<T>::factor(a, settings);
      ASSERT_TRUE(h.has_value()) << h.error().to_string();
      expect_unshared_factors(a, *h, settings);
      const AutoSymbolic* eager_sym = &*eager;
      const AutoSymbolic* matrix_sym = &*of_matrix;
      for (const AutoSymbolic* sym : {eager_sym, matrix_sym, h->symbolic().get()}) {
        ASSERT_EQ(sym->is_supernodal(), supernodal);
        const auto* route = sym->chosen_route();
        if (const auto* k = route->klu()) expect_same_klu(k->symbolic, *full);
        const auto* sn = route->supernodal();
        if (!sn || !sn->lu.get()) continue;
        auto lu = LuSymbolic::analyze(a, settings.settings);
        ASSERT_TRUE(lu.has_value());
        expect_same_lu(*sn->lu.get(), *lu);
        if (lu->matching) ++matched;
      }
      if (supernodal && h->backend() == AutoBackend::Lu) {
        EXPECT_NE(h->symbolic()->chosen_route()->supernodal()->lu.get(), nullptr);
      }
    }
  }
  EXPECT_GT(matched, 0u);
}

TYPED_TEST(AutoDecision, SameOnOneWorkerAndSeveral) {
  using T = TypeParam;
  struct Big {
    Case c;
    bool supernodal;
  };
  const Big big[] = {
      {{"spd", grid(16, Shape::Spd)}, true},
      {{"complex symmetric", grid(15, Shape::ComplexSymmetric)}, true},
      {{"unsymmetric values", grid(15, Shape::Unsymmetric)}, true},
      {{"band", band(6000)}, false},
  };
  for (const auto& [c, supernodal] : big) {
    SCOPED_TRACE(c.name);
    const GeneralCsc<T> a = klu_test::to_csc<T>(c.e);
    std::vector<std::shared_ptr<const AutoSymbolic>> made;
    for (const std::size_t workers : {1, 4}) {
      AutoSettings settings;
      settings.settings.threads = tovik::Threads::Count(workers);
      auto layout = CscLayout::of(a);
      ASSERT_TRUE(layout.has_value());
      auto eager = AutoSymbolic::analyze(std::move(*layout), std::span<const T>(a.values), settings);
      ASSERT_TRUE(eager.has_value()) << eager.error().to_string();
      made.push_back(std::make_shared<const AutoSymbolic>(std::move(*eager)));
      auto h = AutoSolver<T>::factor(a, settings);
      ASSERT_TRUE(h.has_value()) << h.error().to_string();
      made.push_back(h->symbolic());
    }
    const AutoSymbolic& first = *made.front();
    EXPECT_EQ(first.is_supernodal(), supernodal);
    for (const auto& sym : made) {
      ASSERT_EQ(sym->is_supernodal(), first.is_supernodal());
      if (const auto* k = sym->chosen_route()->klu()) {
        expect_same_klu(k->symbolic, first.chosen_route()->klu()->symbolic);
        continue;
      }
      const auto* s = sym->chosen_route()->supernodal();
      const auto* f = first.chosen_route()->supernodal();
      ASSERT_EQ(s->ldlt.has_value(), f->ldlt.has_value());
      if (s->ldlt) expect_same_supernodal(s->ldlt->symbolic.analysis, f->ldlt->symbolic.analysis);
    }
    if (const auto* f = first.chosen_route()->supernodal(); f && f->ldlt) {
      // And the candidate's analysis is the lower triangle's own.
      tovik::CscMatrix<double> ones;
      ones.n = f->ldlt->lower_col_ptr.size() - 1;
      ones.col_ptr = f->ldlt->lower_col_ptr;
      ones.row_idx = f->ldlt->lower_row_idx;
      ones.values.assign(ones.row_idx.size(), 1.0);
      auto alone = tovik::numeric::ldlt::LdltSymbolic::analyze(ones, AutoSettings{}.settings);
      ASSERT_TRUE(alone.has_value());
      expect_same_supernodal(f->ldlt->symbolic.analysis, alone->analysis);
    }
  }
}

}  // namespace
