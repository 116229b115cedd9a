// The structural check of the automatic path, which a successful KLU analysis
// settles without a transversal search of its own: on circuit-like, random
// and structurally singular patterns, with values the KLU matching can and
// cannot use, the analysis and the factor handle refuse a pattern exactly
// when the Hopcroft-Karp transversal is imperfect, with the same text, and a
// pattern that passes decides the same route and info line as the check run
// on its own followed by the route decision.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "scaling/hopcroft_karp.hpp"

namespace {

using namespace auto_test;
using tovik::GeneralCsc;
using tovik::TovikError;
using tovik::numeric::autopath::AutoBackend;
using tovik::numeric::autopath::AutoSettings;
using tovik::numeric::autopath::AutoSolver;
using tovik::numeric::autopath::AutoSymbolic;


enum class Kind { Hidden, Crowded, Random };

// A random pattern of n columns with up to `per_col` random entries each,
// plus: Hidden, a perfect transversal behind a random permutation (never
// singular); Crowded, k + 1 columns whose entries all lie in k rows (always
// singular); Random, nothing (mostly singular). Values are random, and with
// `zeros` a third of them are exactly zero (entries the KLU matching cannot
// use, so that its fall-back search decides).
Entries random_pattern(std::size_t n, std::size_t per_col, Kind kind, bool zeros, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> row(0, n - 1);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::uniform_int_distribution<int> third(0, 2);
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  const std::size_t crowded = 1 + row(rng) % 3;
  Entries e;
  e.n = n;
  auto value = [&] { return C(zeros && third(rng) == 0 ? 0.0 : u(rng), 0); };
  for (std::size_t c = 0; c < n; ++c) {
    const bool crowd = kind == Kind::Crowded && c <= crowded;
    if (kind == Kind::Hidden) e.set(perm[c], c, value());
    const std::size_t k = 1 + row(rng) % per_col;
    for (std::size_t i = 0; i < k; ++i) e.set(crowd ? row(rng) % crowded : row(rng), c, value());
  }
  return e;
}

std::size_t hk_count(const GeneralCsc<double>& a) {
  return tovik::scaling::hk_transversal(a.n, a.col_ptr, a.row_idx, true).matched;
}

// The route decided by the reference sequence: the check alone, then the
// decision with its own KLU analysis.
std::optional<bool> reference_route(const GeneralCsc<double>& a, const AutoSettings& s) {
  auto sym = AutoSymbolic::create(*tovik::CscLayout::of(a));
  if (!sym) return std::nullopt;
  auto r = sym->route(a, s, false);
  if (!r) return std::nullopt;
  return r->supernodal() != nullptr;
}

TEST(AutoStructure, RefusesExactlyTheImperfectTransversals) {
  std::mt19937_64 rng(2024);
  std::vector<Entries> cases;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) cases.push_back(circuit(seed));
  for (int i = 0; i < 60; ++i)
    cases.push_back(
        random_pattern(5 + static_cast<std::size_t>(i) * 7, 1 + i % 4, static_cast<Kind>(i % 3), i % 2 == 0, rng));
  AutoSettings no_btf;
  no_btf.klu.btf = false;
  std::size_t singular = 0, perfect = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto a = klu_test::to_csc<double>(cases[i]);
    const bool ok = hk_count(a) == a.n;
    (ok ? perfect : singular) += 1;
    for (const AutoSettings& s : {AutoSettings{}, no_btf}) {
      auto sym = AutoSymbolic::analyze(*tovik::CscLayout::of(a), std::span<const double>(a.values), s);
      auto h = AutoSolver<double>::factor(a, s);
      if (!ok) {
        // The text of the pattern's own check, naming the transversal's size.
        const auto check = tovik::scaling::structural_check(a.n, a.col_ptr, a.row_idx);
        ASSERT_TRUE(check.has_value());
        EXPECT_EQ(check->expected(), hk_count(a));
        ASSERT_FALSE(sym.has_value());
        EXPECT_EQ(sym.error().to_string(), check->to_string());
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().to_string(), check->to_string());
        continue;
      }
      // A perfect pattern is never refused for its structure; numerically
      // singular values may still fail the factorization.
      const auto want = reference_route(a, s);
      ASSERT_TRUE(want.has_value());
      if (sym) {
        EXPECT_EQ(sym->is_supernodal(), want);
      } else {
        EXPECT_NE(sym.error().kind(), TovikError::Kind::StructurallySingular);
      }
      if (h) {
        EXPECT_EQ(h->symbolic()->is_supernodal(), want);
      } else {
        EXPECT_NE(h.error().kind(), TovikError::Kind::StructurallySingular);
      }
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(singular, 10u);
  EXPECT_GT(perfect, 10u);
}

// The info line of the decision appears once, on the route the reference
// sequence decides, whether the KLU analysis came with the check or not.
TEST(AutoStructure, OneInfoLinePerDecision) {
  const auto a = klu_test::to_csc<double>(grid(8, Shape::Unsymmetric));
  AutoSettings no_btf;
  no_btf.klu.btf = false;
  for (const AutoSettings& s : {AutoSettings{}, no_btf}) {
    for (int eager = 0; eager < 2; ++eager) {
      CapturedLog cap;
      if (eager) {
        ASSERT_TRUE(AutoSymbolic::analyze(*tovik::CscLayout::of(a), std::span<const double>(a.values), s));
      } else {
        ASSERT_TRUE(AutoSolver<double>::factor(a, s));
      }
      int found = 0;
      for (const std::string& l : cap.lines()) found += l.rfind("auto: n=", 0) == 0;
      EXPECT_EQ(found, 1);
    }
  }
}

}  // namespace

namespace {

// The analyses that may overlap when workers are free (the LDL^T candidate
// beside the LU analysis of an eager analysis) give what the same steps give
// one after another (as they run while info lines are logged): same route,
// memory plan, heap bytes, backend and, bit for bit, the same solution; on
// the handle path too, whose candidate is analysed on first use.
TEST(AutoStructure, OverlappedAnalysesChangeNothing) {
  AutoSettings s;
  s.settings.threads = tovik::Threads::Count(4);
  const Entries cases[] = {grid(9, Shape::Spd), grid(9, Shape::Unsymmetric), grid(4, Shape::Spd), circuit(5)};
  for (const Entries& e : cases) {
    const auto a = klu_test::to_csc<double>(e);
    const auto b = rhs<double>(a.n);
    struct Seen {
      std::optional<bool> supernodal;
      std::size_t heap = 0;
      std::optional<tovik::MemoryPlan> plan;
      AutoBackend backend = AutoBackend::None;
      std::vector<double> x;
    };
    auto run = [&](bool logged, bool eager) {
      std::optional<CapturedLog> cap;
      if (logged) cap.emplace();
      Seen seen;
      std::shared_ptr<const AutoSymbolic> sym;
      std::optional<AutoSolver<double>> h;
      if (eager) {
        auto made = AutoSymbolic::analyze(*tovik::CscLayout::of(a), std::span<const double>(a.values), s);
        EXPECT_TRUE(made.has_value());
        sym = std::make_shared<const AutoSymbolic>(std::move(*made));
        h.emplace(AutoSolver<double>::over(sym));
        std::copy(a.values.begin(), a.values.end(), h->values().begin());
        EXPECT_TRUE(h->refactor(s).has_value());
      } else {
        auto made = AutoSolver<double>::factor(a, s);
        EXPECT_TRUE(made.has_value());
        h.emplace(std::move(*made));
        sym = h->symbolic();
      }
      seen.supernodal = sym->is_supernodal();
      seen.heap = sym->heap_bytes();
      seen.plan = sym->memory_plan<double>(s, 1);
      seen.backend = h->backend();
      auto x = h->solve(std::span<const double>(b));
      EXPECT_TRUE(x.has_value());
      seen.x.assign(x->begin(), x->end());
      return seen;
    };
    for (bool eager : {false, true}) {
      const Seen one = run(true, eager), two = run(false, eager);
      EXPECT_EQ(one.supernodal, two.supernodal);
      EXPECT_EQ(one.heap, two.heap);
      ASSERT_EQ(one.plan.has_value(), two.plan.has_value());
      if (one.plan) {
        EXPECT_EQ(one.plan->factor_bytes, two.plan->factor_bytes);
        EXPECT_EQ(one.plan->kept_bytes, two.plan->kept_bytes);
        EXPECT_EQ(one.plan->analysis_bytes, two.plan->analysis_bytes);
      }
      EXPECT_EQ(one.backend, two.backend);
      EXPECT_EQ(one.x, two.x);
    }
  }
}

}  // namespace
