// The split descendant updates of large supernodes on a grid big enough that
// descendants' products are cut into column pieces and formed in several
// groups (complex types), or cut by many panel regions, some taking a
// product straight into the panel and some through a buffer (real types):
// equal bits for 1 and 8 workers, and a small residual.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "factor_helpers.hpp"
#include "numeric/lu/node.hpp"
#include "numeric/supernodal/node.hpp"

namespace {

using namespace lu_test;
using tovik::cplx;
using tovik::numeric::KernelSettings;
using tovik::numeric::Threads;
namespace sn = tovik::numeric::supernodal;

// Whether some split supernode holds a descendant product above the group
// budget (so it is cut into pieces) and more than one group.
bool cuts_pieces(const lu::LuSymbolic& an) {
  const auto& sym = an.analysis.inner->symbolic;
  const auto& sched = *an.analysis.ll_schedule();
  const auto& st = an.structure;
  const sn::ListsRef lrows{st.l_ptr, st.l_rows}, ucols{st.u_ptr, st.u_cols};
  for (std::size_t s = 0; s < sym.supernodes.size(); ++s) {
    const sn::CmodPlan plan(sym, s, sched.updaters_of(s), lrows, ucols, true, KernelSettings{});
    if (!plan.split) continue;
    const std::uint64_t w = sym.supernodes[s].ncols;
    const std::uint64_t budget = lu::split_group_budget(w, st.l_list(s).size(), st.u_list(s).size());
    for (const sn::Span& sp : plan.spans) {
      const std::uint64_t wd = sym.supernodes[sp.desc].ncols;
      const lu::SplitShape sh = lu::split_shape(sp, st.l_list(sp.desc).size() - wd, st.u_list(sp.desc).size() - wd);
      if (sh.mL * sh.E > budget && plan.spans.size() > 1) return true;
    }
  }
  return false;
}

// |A x - b| / (|A| |x| + |b|) in the max norm, sparse.
template <class T>
double backward_error(const GeneralCsc<T>& a, const std::vector<T>& x, const std::vector<T>& b) {
  std::vector<std::complex<double>> r(a.n);
  std::vector<double> row(a.n, 0.0);
  for (std::size_t i = 0; i < a.n; ++i) r[i] = -as_c(b[i]);
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
      r[a.row_idx[p]] += as_c(a.values[p]) * as_c(x[j]);
      row[a.row_idx[p]] += std::abs(as_c(a.values[p]));
    }
  double res = 0, an = 0, xn = 0, bn = 0;
  for (std::size_t i = 0; i < a.n; ++i) {
    res = std::max(res, std::abs(r[i]));
    an = std::max(an, row[i]);
    xn = std::max(xn, std::abs(as_c(x[i])));
    bn = std::max(bn, std::abs(as_c(b[i])));
  }
  return res / (an * xn + bn);
}

template <class T>
class LuSplitPieces : public ::testing::Test {};
using PieceTypes = ::testing::Types<double, float, cplx<double>>;
TYPED_TEST_SUITE(LuSplitPieces, PieceTypes);

TYPED_TEST(LuSplitPieces, SameBitsAndSmallResidual) {
  using T = TypeParam;
  const auto a = random_grid<T>(3, 28, 3.0, 17);
  std::vector<lu::LuNumericOutcome<T>> outs;
  for (std::size_t th : {1, 8}) {
    SolverSettings s;
    s.threads = Threads::Count(th);
    auto f = factor(a, s);
    ASSERT_TRUE(f.out.has_value()) << f.out.error().to_string();
    if (outs.empty()) {
      ASSERT_TRUE(cuts_pieces(f.analysis)) << "the grid no longer reaches the piece cutting";
      auto h = f.analysis.factor(a, s);
      ASSERT_TRUE(h.has_value());
      std::vector<T> b(a.n), x(a.n);
      for (std::size_t i = 0; i < a.n; ++i)
        b[i] = tovik::make_scalar<T>(std::sin(0.37 * double(i)), std::cos(0.11 * double(i)));
      tovik::numeric::SolveWork<T> work;
      ASSERT_TRUE(h->solve_raw_into(b, 1, false, x, work));
      const double bound = std::is_same_v<T, float> ? 1e-5 : 1e-13;
      EXPECT_LT(backward_error(a, x, b), bound);
    }
    outs.push_back(std::move(*f.out));
  }
  for (std::size_t i = 1; i < outs.size(); ++i) {
    EXPECT_TRUE(outs[i].l.values == outs[0].l.values);
    EXPECT_TRUE(outs[i].u.values == outs[0].u.values);
    EXPECT_TRUE(outs[i].pivots.row_perm == outs[0].pivots.row_perm);
  }
}

}  // namespace
