// The route decision and the backend of the first factorization on matrices
// of each shape, solved against dense references for the four scalar types;
// refactors on each route; the eager analysis and its queries.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "helpers.hpp"
#include "numeric/krylov/operator.hpp"
#include "scalar_types.hpp"

namespace {

using namespace auto_test;
using tovik::GeneralCsc;
using tovik::Vec;
using tovik::numeric::autopath::AutoBackend;
using tovik::numeric::autopath::AutoSettings;
using tovik::numeric::autopath::AutoSolver;
using tovik::numeric::autopath::AutoSymbolic;

// A preconditioner with a thread policy and a factorization for Krylov use.
static_assert(tovik::numeric::krylov::Preconditioner<AutoSolver<double>, double>);
static_assert(tovik::numeric::krylov::Preconditioner<AutoSolver<tovik::cplx<float>>, tovik::cplx<float>>);
// These assertions are checked at compile time, so a change to the handle's interface that no
// longer satisfies a Krylov concept stops this test from building.
static_assert(tovik::numeric::krylov::Factorization<AutoSolver<tovik::cplx<double>>, tovik::cplx<double>>);

// The fixture holds no state; it exists so that each typed test below is instantiated once per
// scalar type. The plain TESTs further down reuse the suite name but derive from ::testing::Test
// directly.
template <class T>
class AutoRoute : public ::testing::Test {};
TYPED_TEST_SUITE(AutoRoute, tovik_test::ScalarTypes);

// One matrix with the outcome expected under default settings. has_candidate says whether the
// supernodal route holds an LDL^T analysis. It is compared only when there is a supernodal route,
// so its value in the KLU rows has no effect.
struct Case {
  const char* name;
  Entries e;
  bool supernodal;
  bool has_candidate;
  AutoBackend backend;
};

// The candidate depends on the pattern and the backend on the values too: "unsymmetric" has
// mirrored entries, so it gets a candidate, yet its values send it to LU. "pattern unsymmetric"
// goes to LU without a candidate.
std::vector<Case> cases() {
  return {
      {"spd", grid(10, Shape::Spd), true, true, AutoBackend::Ldlt},
      {"complex symmetric", grid(10, Shape::ComplexSymmetric), true, true, AutoBackend::Ldlt},
      {"unsymmetric", grid(10, Shape::Unsymmetric), true, true, AutoBackend::Lu},
      {"pattern unsymmetric", grid(10, Shape::PatternUnsymmetric), true, false, AutoBackend::Lu},
      {"circuit", circuit(11), false, false, AutoBackend::Klu},
      // Small matrices stay on KLU whatever their shape.
      {"small spd", grid(4, Shape::Spd), false, false, AutoBackend::Klu},
  };
}

// Writes the values of e (same pattern) into the handle.
template <Scalar T>
void load(AutoSolver<T>& h, const Entries& e) {
  // The handle keeps its own value array in the layout's entry order, so new values are written in
  // place and take effect at the next refactor. Only the entry count is compared, which keeps the
  // copy in bounds; the caller must supply the same pattern. A failed ASSERT here leaves load, not
  // the calling test.
  const auto a = klu_test::to_csc<T>(e);
  ASSERT_EQ(a.values.size(), h.values().size());
  std::copy(a.values.begin(), a.values.end(), h.values().begin());
}

// Takes each case through the lazy path: factor decides the route and picks the backend in one
// call, then the same handle solves, reports its counters and refactors with new values.
TYPED_TEST(AutoRoute, FactorsOnTheRouteAndSolves) {
  using T = TypeParam;
  const AutoSettings settings;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto a = klu_test::to_csc<T>(c.e);
    auto h = AutoSolver<T>::factor(a, settings);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(h->symbolic()->is_supernodal(), c.supernodal);
    EXPECT_EQ(h->backend(), c.backend);
    // Null on the KLU route, which is why the checks on the two analyses are guarded.
    const auto* sn = h->symbolic()->chosen_route()->supernodal();
    if (sn) {
      EXPECT_EQ(sn->ldlt.has_value(), c.has_candidate);
    }
    // The lazy path analyses for LU only when LU is needed.
    if (sn) {
      EXPECT_EQ(sn->lu.get() != nullptr, c.backend == AutoBackend::Lu);
    }

    // Two right-hand sides stored one after the other: the first a.n values are column 0, the next
    // a.n are column 1. The single solves use column 0.
    const auto b = rhs<T>(a.n, 2);
    auto x = h->solve(std::span<const T>(b).first(a.n));
    ASSERT_TRUE(x.has_value()) << x.error().to_string();
    expect_solves<T>(c.e, std::span<const T>(*x), std::span<const T>(b).first(a.n));
    auto xt = h->solve_transpose(std::span<const T>(b).first(a.n));
    ASSERT_TRUE(xt.has_value());
    // The last argument makes the check use the transposed matrix. For the unsymmetric cases this
    // tells a real transpose solve from a plain one.
    expect_solves<T>(c.e, std::span<const T>(*xt), std::span<const T>(b).first(a.n), true);
    auto xm = h->solve_many(std::span<const T>(b), 2);
    ASSERT_TRUE(xm.has_value());
    // Checks the second column of the block solve, which a solve that handled only the first
    // right-hand side would get wrong.
    expect_solves<T>(c.e, std::span<const T>(*xm).subspan(a.n), std::span<const T>(b).subspan(a.n));

    // Counted here only, never in the backend's own totals.
    const auto d = h->diagnostics();
    // Three calls came before the snapshot: solve, solve_transpose and solve_many. They carried 1
    // + 1 + 2 = 4 right-hand sides. Another solve added above this point changes both numbers.
    EXPECT_EQ(d.solves.calls, 3u);
    EXPECT_EQ(d.solves.rhs, 4u);
    if (h->klu()) {
      EXPECT_EQ(h->klu()->solve_counter().snapshot().calls, 0u);
    }
    if (h->ldlt()) {
      EXPECT_EQ(h->ldlt()->solve_counter().snapshot().calls, 0u);
    }
    EXPECT_EQ(d.n, a.n);
    EXPECT_FALSE(d.stages.empty());
    // The policy of the active backend's factorization.
    if (c.backend == AutoBackend::Klu) {
      EXPECT_EQ(h->threads(), tovik::Threads::Count(1));
    }
    if (c.backend == AutoBackend::Ldlt) {
      EXPECT_EQ(h->threads(), h->ldlt()->threads());
    }
    if (c.backend == AutoBackend::Lu) {
      EXPECT_EQ(h->threads(), h->lu()->threads());
    }

    // New values of the same kind refactor on the same backend.
    const Entries e2 = rescaled(c.e, 0.5);
    // Scaling keeps the pattern, so the entry count matches what load demands, and it keeps the
    // symmetry or asymmetry of the values, so the backend must stay the same.
    load(*h, e2);
    auto again = h->refactor(settings);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, c.backend);
    auto x2 = h->solve(std::span<const T>(b).first(a.n));
    ASSERT_TRUE(x2.has_value());
    // Checked against the rescaled matrix: factors left over from the first values would give a
    // solution off by the scale factor and fail here.
    expect_solves<T>(e2, std::span<const T>(*x2), std::span<const T>(b).first(a.n));
  }
}

// Takes the eager path: the analysis is made from a layout and values before there is a handle,
// then shared by two handles that hold different values.
TYPED_TEST(AutoRoute, EagerAnalysisSharedByHandles) {
  using T = TypeParam;
  const AutoSettings settings;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto a = klu_test::to_csc<T>(c.e);
    // The layout carries the pattern without the values, so analyze takes both. The layout is
    // moved in, while the matrix stays alive for its values and sizes used below.
    auto layout = tovik::CscLayout::of(a);
    ASSERT_TRUE(layout.has_value());
    auto sym = AutoSymbolic::analyze(std::move(*layout), std::span<const T>(a.values), settings);
    ASSERT_TRUE(sym.has_value()) << sym.error().to_string();
    EXPECT_EQ(sym->is_supernodal(), c.supernodal);
    EXPECT_EQ(sym->route_name(), c.supernodal ? "supernodal" : "klu");
    if (c.supernodal) {
      // The analysis the given values factor with is made now, the other is
      // left to a factorization that needs it.
      const auto* route = sym->chosen_route()->supernodal();
      const bool by_ldlt = c.backend == AutoBackend::Ldlt;
      EXPECT_EQ(route->lu.get() != nullptr, !by_ldlt);
      if (by_ldlt) {
        EXPECT_NE(route->ldlt.get(), nullptr);
      }
    }
    const auto plan = sym->template memory_plan<T>(settings, 3);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->nrhs, 3u);
    EXPECT_GT(plan->factor_bytes, 0u);
    // The right side is the layout alone at 8 bytes per index: n + 1 column pointers plus a row
    // index and a slot per entry. With n = 3 and 7 entries that is 8 * (4 + 14) = 144 bytes. The
    // strict comparison requires the analysis to be counted on top.
    EXPECT_GT(sym->heap_bytes(), 8 * (a.n + 1 + 2 * a.nnz()));

    // From here the shared pointer owns the analysis and sym is moved from, so every query on sym
    // has to come before this line.
    auto shared = std::make_shared<const AutoSymbolic>(std::move(*sym));
    auto h1 = AutoSolver<T>::over(shared);
    auto h2 = AutoSolver<T>::over(shared);
    // A handle made by over gets a pattern but no matrix values, so they must be loaded before its
    // first refactor.
    load(h1, c.e);
    load(h2, rescaled(c.e, 0.25));
    // The expected result is compared directly with the backend, so a refactor that returns an
    // error also counts as unequal.
    ASSERT_EQ(h1.refactor(settings), c.backend);
    ASSERT_EQ(h2.refactor(settings), c.backend);
    const auto b = rhs<T>(a.n);
    auto x1 = h1.solve(std::span<const T>(b));
    auto x2 = h2.solve(std::span<const T>(b));
    ASSERT_TRUE(x1 && x2);
    expect_solves<T>(c.e, std::span<const T>(*x1), std::span<const T>(b));
    // Each handle is checked against its own matrix, which shows that values and factors belong to
    // the handle although the analysis is shared.
    expect_solves<T>(rescaled(c.e, 0.25), std::span<const T>(*x2), std::span<const T>(b));
  }
}

// The eager analysis of symmetric values leaves the LU analysis to the
// memory plan, which must cover a fall-back to LU: the plan makes it from the
// decision's values (the one LuSymbolic::analyze gives), combines it with the
// LDL^T plan, and a later factorization that needs LU takes it from the route.
TYPED_TEST(AutoRoute, EagerPlanMakesTheLuAnalysisOnce) {
  using T = TypeParam;
  AutoSettings settings;
  // A threshold of 0 puts this small grid on the supernodal route; with the default it could stay
  // on KLU and have no LDL^T or LU analysis to look at.
  settings.supernodal_flops_per_entry = 0.0;
  const auto a = klu_test::to_csc<T>(grid(6, Shape::Spd));
  auto made = AutoSymbolic::analyze(a, settings);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  const auto sym = std::make_shared<const AutoSymbolic>(std::move(*made));
  // A reference into the shared analysis, not a copy, so the LU analysis that memory_plan adds
  // later becomes visible through it.
  const auto& route = *sym->chosen_route()->supernodal();
  ASSERT_EQ(route.lu.get(), nullptr);
  ASSERT_TRUE(route.ldlt.has_value());
  const auto& layout = sym->layout();
  // Capacities rather than sizes, because heap_bytes is compared exactly and counts what the
  // vectors have allocated.
  const std::size_t layout_bytes =
      8 * (layout.col_ptr.capacity() + layout.row_idx.capacity() + layout.slot.capacity());
  // Until then the analysis holds the decision's values.
  EXPECT_EQ(sym->heap_bytes(), layout_bytes + route.ldlt->heap_bytes() + sizeof(T) * a.nnz());

  const auto plan = sym->template memory_plan<T>(settings, 2);
  // The address is kept to show below that the later refactor uses this very object and does not
  // analyse again.
  const tovik::numeric::lu::LuSymbolic* lu = route.lu.get();
  ASSERT_NE(lu, nullptr);
  ASSERT_TRUE(plan.has_value());
  // An independent analysis of the same matrix serves as the reference for both the plan figures
  // and the structure.
  auto alone = tovik::numeric::lu::LuSymbolic::analyze(a, settings.settings);
  ASSERT_TRUE(alone.has_value());
  const auto lu_plan = alone->template memory_plan<T>(settings.settings, 2);
  EXPECT_EQ(lu->template memory_plan<T>(settings.settings, 2), lu_plan);
  EXPECT_EQ(lu->structure.l_rows, alone->structure.l_rows);
  EXPECT_EQ(lu->structure.u_cols, alone->structure.u_cols);
  const auto ldlt_plan = route.ldlt->symbolic.template memory_plan<T>(settings.settings, 2);
  // Threads, factor peak and solve bytes take the larger of the two plans; analysis, growth,
  // factor and kept bytes are added. With factor_bytes of 500 for LU and 300 for LDL^T the plan
  // says 800, but with peaks of 700 and 400 it says 700.
  EXPECT_EQ(plan->threads, std::max(lu_plan.threads, ldlt_plan.threads));
  EXPECT_EQ(plan->nrhs, 2u);
  EXPECT_EQ(plan->analysis_bytes, lu_plan.analysis_bytes + ldlt_plan.analysis_bytes);
  EXPECT_EQ(plan->analysis_growth_bytes, lu_plan.analysis_growth_bytes + ldlt_plan.analysis_growth_bytes);
  EXPECT_EQ(plan->factor_bytes, lu_plan.factor_bytes + ldlt_plan.factor_bytes);
  EXPECT_EQ(plan->factor_peak_bytes, std::max(lu_plan.factor_peak_bytes, ldlt_plan.factor_peak_bytes));
  EXPECT_EQ(plan->solve_bytes, std::max(lu_plan.solve_bytes, ldlt_plan.solve_bytes));
  EXPECT_EQ(plan->kept_bytes, lu_plan.kept_bytes + ldlt_plan.kept_bytes);
  // The values went with the analysis made from them.
  EXPECT_EQ(sym->heap_bytes(), layout_bytes + route.ldlt->heap_bytes() + lu->heap_bytes());
  // A second request finds the LU analysis already in place and must give an equal plan, though
  // the decision's values are gone by now.
  EXPECT_EQ(sym->template memory_plan<T>(settings, 2), plan);

  // Values that fail the symmetry test factor by LU with the plan's analysis.
  auto h = AutoSolver<T>::over(sym);
  // This grid has the same size and a mirrored pattern, so its values fit the existing layout
  // while no longer being symmetric.
  load(h, grid(6, Shape::Unsymmetric));
  ASSERT_EQ(h.refactor(settings), AutoBackend::Lu);
  EXPECT_EQ(route.lu.get(), lu);
  const auto b = rhs<T>(a.n);
  auto x = h.solve(std::span<const T>(b));
  ASSERT_TRUE(x.has_value());
  expect_solves<T>(grid(6, Shape::Unsymmetric), std::span<const T>(*x), std::span<const T>(b));
}

// Covers the lazy path in two parts: a factorization that leaves both analyses on the route, then
// an analysis taken by hand from undecided to routed to factored, with the plan queried at each
// stage.
TEST(AutoRoute, MemoryPlanAndHeapFollowTheAnalyses) {
  AutoSettings settings;
  settings.supernodal_flops_per_entry = 0.0;
  // Mirrored entries with unsymmetric values give both analyses from one factor call: the
  // candidate from the pattern, and the LU analysis because the values rule LDL^T out.
  const auto a = klu_test::to_csc<double>(grid(6, Shape::Unsymmetric));
  auto h = AutoSolver<double>::factor(a, settings);
  ASSERT_TRUE(h.has_value());
  const auto& sym = *h->symbolic();
  const auto& route = *sym.chosen_route()->supernodal();
  ASSERT_TRUE(route.ldlt.has_value());
  ASSERT_NE(route.lu.get(), nullptr);
  const auto lu = route.lu.get()->memory_plan<double>(settings.settings, 2);
  const auto ldlt = route.ldlt->symbolic.memory_plan<double>(settings.settings, 2);
  const auto plan = sym.memory_plan<double>(settings, 2);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->factor_bytes, lu.factor_bytes + ldlt.factor_bytes);
  EXPECT_EQ(plan->factor_peak_bytes, std::max(lu.factor_peak_bytes, ldlt.factor_peak_bytes));
  EXPECT_EQ(plan->kept_bytes, lu.kept_bytes + ldlt.kept_bytes);
  EXPECT_EQ(plan->solve_bytes, std::max(lu.solve_bytes, ldlt.solve_bytes));
  EXPECT_EQ(sym.heap_bytes(),
            8 * (sym.layout().col_ptr.capacity() + sym.layout().row_idx.capacity() + sym.layout().slot.capacity()) +
                route.ldlt->heap_bytes() + route.lu.get()->heap_bytes());

  // A pattern without mirror entries gets no candidate, and before its
  // first LU factorization a lazily routed analysis has no plan.
  const auto p = klu_test::to_csc<double>(grid(6, Shape::PatternUnsymmetric));
  auto layout = tovik::CscLayout::of(p);
  // create receives the layout alone, so no route is decided yet. That state shows as an empty
  // is_supernodal and an empty memory plan, not as false or zero.
  auto lazy = std::make_shared<const AutoSymbolic>(*AutoSymbolic::create(std::move(*layout)));
  EXPECT_FALSE(lazy->is_supernodal().has_value());
  EXPECT_FALSE(lazy->memory_plan<double>(settings, 1).has_value());
  const std::size_t undecided = lazy->heap_bytes();
  // route returns the decision without recording it in the analysis; store_route does that as a
  // separate step.
  auto route_only = lazy->route(p, settings, false);
  ASSERT_TRUE(route_only.has_value());
  lazy->store_route(std::move(*route_only));
  // Comparing the optional with true checks both that a route is now stored and that it is the
  // supernodal one.
  EXPECT_EQ(lazy->is_supernodal(), true);
  EXPECT_FALSE(lazy->memory_plan<double>(settings, 1).has_value());
  auto hp = AutoSolver<double>::over(lazy);
  std::copy(p.values.begin(), p.values.end(), hp.values().begin());
  // The refactor finds the stored route, makes the missing LU analysis and leaves it in the shared
  // object, so the plan is available from lazy itself afterwards.
  ASSERT_EQ(hp.refactor(settings), AutoBackend::Lu);
  EXPECT_TRUE(lazy->memory_plan<double>(settings, 1).has_value());
  EXPECT_GT(lazy->heap_bytes(), undecided);
}

// Checks how the threshold steers the route, and that the logged figures match an independent KLU
// analysis of the same matrix.
TEST(AutoRoute, ThresholdAndInfoLine) {
  const auto grid_a = klu_test::to_csc<double>(grid(10, Shape::Spd));
  const auto circ_a = klu_test::to_csc<double>(circuit(3));
  struct Row {
    const GeneralCsc<double>* a;
    double threshold;
    bool supernodal;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // Zero and negative thresholds send even the circuit to the supernodal route. Infinity cannot be
  // reached by a finite ratio, and a comparison with NaN is false, so both leave the grid on KLU.
  const Row rows[] = {{&grid_a, 25.0, true}, {&circ_a, 25.0, false}, {&circ_a, 0.0, true},
                      {&circ_a, -1.0, true}, {&grid_a, inf, false},  {&grid_a, nan, false}};
  const std::regex line(R"(auto: n=(\d+) nnz=(\d+) flops/entry=(\d+\.\d) -> (klu|supernodal))");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.threshold);
    AutoSettings s;
    s.supernodal_flops_per_entry = r.threshold;
    // Must be alive before factor runs, since the route line is logged during that call.
    CapturedLog cap;
    auto h = AutoSolver<double>::factor(*r.a, s);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(h->symbolic()->is_supernodal(), r.supernodal);
    int found = 0;
    for (const std::string& l : cap.lines()) {
      std::smatch m;
      // regex_match needs the whole line to fit, so other messages logged by the factorization are
      // passed over instead of failing the test.
      if (!std::regex_match(l, m, line)) continue;
      ++found;
      EXPECT_EQ(m[1].str(), std::to_string(r.a->n));
      EXPECT_EQ(m[2].str(), std::to_string(r.a->nnz()));
      EXPECT_EQ(m[4].str(), r.supernodal ? "supernodal" : "klu");
      const auto k = tovik::numeric::klu::KluSymbolic::analyze(*r.a, s.klu);
      ASSERT_TRUE(k.has_value());
      // The ratio is predicted work over predicted entries, rounded to one decimal: 1234 over 100
      // is printed as 12.3. The lower bound of 1 avoids a division by zero when no entries are
      // predicted.
      EXPECT_EQ(m[3].str(),
                fmt::format("{:.1f}", static_cast<double>(k->predicted_work) /
                                          static_cast<double>(std::max<std::uint64_t>(k->predicted_nnz, 1))));
    }
    // Fails both when the line is missing, which would skip the checks inside the loop, and when
    // the decision is logged more than once.
    EXPECT_EQ(found, 1);
  }
}

// Handles over one undecided analysis, refactored at once from several
// threads: one route and one LU analysis are kept, every handle uses them.
TEST(AutoRouteConcurrency, OneRouteForAllHandles) {
  AutoSettings settings;
  settings.supernodal_flops_per_entry = 0.0;
  const Entries e = grid(5, Shape::Unsymmetric);
  const auto a = klu_test::to_csc<double>(e);
  // No route is stored at this point, so the threads below meet the undecided state together.
  auto shared = std::make_shared<const AutoSymbolic>(*AutoSymbolic::create(*tovik::CscLayout::of(a)));
  std::vector<AutoSolver<double>> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(AutoSolver<double>::over(shared));
    // Handles and values are completed before a thread starts. The threads refer to elements of
    // this vector, so it must not grow while they run.
    std::copy(a.values.begin(), a.values.end(), handles.back().values().begin());
  }
  std::vector<std::thread> threads;
  // An int per handle lets each thread write its own element without a data race; a vector<bool>
  // packs several flags into one word and would not allow that.
  std::vector<int> ok(handles.size(), 0);
  // The index is captured by value because the loop variable changes while the threads run; the
  // rest is captured by reference and outlives them through the joins.
  for (std::size_t i = 0; i < handles.size(); ++i)
    threads.emplace_back([&, i] { ok[i] = handles[i].refactor(settings) == AutoBackend::Lu; });
  // All threads must be joined before the flags, the route or the handles are read.
  for (auto& t : threads) t.join();
  const auto* route = shared->chosen_route();
  ASSERT_NE(route, nullptr);
  ASSERT_NE(route->supernodal(), nullptr);
  const auto b = rhs<double>(a.n);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(ok[i], 1);
    // The solves run one after the other and show that every handle ended up with usable factors,
    // whichever thread's route was kept.
    auto x = handles[i].solve(std::span<const double>(b));
    ASSERT_TRUE(x.has_value());
    expect_solves<double>(e, std::span<const double>(*x), std::span<const double>(b));
  }
}

}  // namespace
