/*
 * Exercises the dense complex kernels: a linear solve, the principal square root, eigenvalues, and
 * the smallest-modulus eigenpairs of a pencil. Matrices are flat row-major arrays whose order is
 * passed separately, so the tables can go straight into the calls. Solutions and eigenvalues are
 * compared with tabulated or hand-worked values. Eigenvectors are fixed only up to a factor, so
 * they are checked through their norm, their peak entry or the residual of the defining equation.
 * The tests share nothing but constant tables and pure helpers, so they can run in any order.
 */
#include "numeric/dense_eig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace tovik;
using namespace tovik::numeric::dense_eig;

namespace {

// References computed with NumPy/SciPy (numpy.linalg.solve, numpy.linalg.eigvals,
// scipy.linalg.eigvals of the pencil), sorted by modulus.
// clang-format off
const C128 kLuA[] = {{2, 1}, {-1, 0}, {0, 0.5}, {1, -2}, {3, 0}, {1, 0}, {0.25, 0}, {-1, 1}, {4, -0.5}};
// Two right-hand sides stored side by side, row by row: entries 0, 2 and 4 form the first column,
// 1, 3 and 5 the second.
const C128 kLuB[] = {{1, 0}, {0, 2}, {0.5, 0}, {-1, 0}, {3, -1}, {0.25, 0}};
// Same layout as kLuB. Row 0 of kLuA times entries 0, 2 and 4 gives 1, which is kLuB[0].
const C128 kLuX[] = {{0.34723668649497824, -0.21411046193493727}, {0.030730940991650905, 0.8953453479956931}, {-0.071214234021146253, 0.31632923234427124}, {-0.86180784777505171, -0.29657740984590403}, {0.79462693943833507, -0.040403862107920151}, {-0.23599809365788219, 0.055848763525320783}};
const C128 kM[] = {{0.0012301533574825742, -0.032521704945520598}, {0.29874553750846988, 0.88438986738317393}, {-0.27413785536221758, -0.58360043274330198}, {-0.89059183875727421, -0.11170194958415963}, {-0.45467078517172255, 0.11046414324948059}, {-0.99164655499646237, 0.063781774255061957}, {0.060143602597438485, -1.2250558264176934}, {1.3402152455545335, 0.076140230377008095}, {-0.49220651855132963, 1.3588234217415376}, {-0.62047489981994042, -1.5471446781284823}, {0.48984205018519822, 0.85938268802159823}, {0.35688700816006075, 0.11935402569658124}, {0.10541424899789856, -0.6414703941072214}, {-0.93046804470820466, 2.0004165463424228}, {-0.029251822463273489, 0.76225971208471177}, {0.69530319445828781, -1.1992889021052233}, {-1.3442145472850819, 0.074516228771463425}, {-0.45761576104021817, 0.5766895836701853}, {-1.9012227398008441, -0.18878212535074931}, {-1.2895377397849761, 0.68291026719520598}, {-1.8417350377917323, -0.066517320149415568}, {-0.23509113107468127, 0.6672475608343279}, {-1.2674464814437032, 1.4385225916561519}, {0.27126435882170152, -0.6756622510056528}, {0.15675108662422516, 0.20313861038960904}, {-0.18693094462995438, -0.46330757653841514}, {-2.5167597108205131, 0.12726841122583082}, {-0.5386928958466366, -1.1871945278501399}, {-0.048500945401071985, -0.57930159650267321}, {0.11330898600330756, -0.19619597280449669}, {-1.5301357655053935, 0.89876387210040776}, {-0.47775327603393064, 1.1452220074541319}, {-0.97851907805663951, -1.323527792484255}, {-0.80883723942559926, -0.79464236598704951}, {1.0608986233860787, 0.64690342257342182}, {-0.80753467533189649, -1.9924197841744944}};
const C128 kMEig[] = {{0.29652135248596606, 0.2352242082970375}, {1.1025407930256881, -0.90467619720001125}, {-1.68842587458591, -1.3026436978828961}, {0.92609960444341755, 2.6894332229554694}, {2.99332945394498, -1.1272807780387619}, {-3.4089985046730393, -0.68865234045747881}};
const C128 kP[] = {{-0.46316986495236695, 0.34668004887842974}, {-0.097286925670089022, -1.6882041173665416}, {1.2570149772868198, -2.0353289449399323}, {0.68940390057075562, -0.30447687771143722}, {-0.32721342022219785, -0.89992760759859525}, {-0.36857589409995911, 0.16405279571222256}, {-0.25019540051792494, 2.2447566264860495}, {1.5235294004561601, -0.83172318141208168}, {-0.42802494257286722, -0.62394358644390591}, {-0.30368038836472938, 0.20540394606469889}, {0.35258906728526535, 0.49301329141235634}, {-0.12077044508645512, -0.17640606590575819}, {-0.19728422796572256, -0.20593033025321647}, {-1.1140671431510563, 0.70246295512054424}, {-0.011521468038548173, 0.51990763703389842}, {-0.44358122297441921, -1.0336758320736887}, {1.1661277761902227, -0.079181318615841836}, {0.65308850270116381, 0.035286848661474135}, {-0.024143613009932233, -1.0544846220491104}, {0.66838102326734383, 0.25983910067436333}, {-0.33986955171314942, -0.85795647717654389}, {1.0521263584269469, 0.97206670791704275}, {-0.0053995606716266053, 0.1927459126050724}, {0.58338235418041384, 0.089306485769050287}, {-1.2908932453234871, -0.59102835285627398}};
const C128 kQ[] = {{2.8813901761223057, -0.15408757320601318}, {-1.9977462929070549, 0.96592161872880888}, {-1.1314074705230586, 0.013324596913259761}, {0.36283979918875431, -0.69440352770289415}, {-2.1285670418221447, -0.32668526000225218}, {0.84660852148116339, -0.56023105050289956}, {1.2539035246260912, 0.007959099184913658}, {0.75673850266426756, -0.37526683967695568}, {-0.8454970328793241, -0.29992171594179834}, {0.77899108434246123, -1.3785746841359137}, {0.13095120758479981, -0.80684592762112051}, {-1.5368349402914887, 1.6540575488004301}, {4.2491487495584543, -0.67123321625171728}, {1.4417071555226115, -1.0540937876234928}, {-0.065804906000207095, 0.33732633257503086}, {-0.27391627217232034, 1.407272199556532}, {-0.15986696597063635, -1.4540243024812081}, {-0.97515232277874619, -0.20852184825127065}, {4.0985867597569179, -0.63205255393490778}, {-0.54289193173018679, -1.7610194743274028}, {-0.051190412691676575, 0.73492670925839154}, {-0.79329640320304362, -0.02344391855484465}, {-0.6260730997201972, 0.071441844292605347}, {-1.2777251516511705, -0.75231147244558916}, {4.2570693137143927, 0.4547841629969166}};
// The order matters here, as the pencil test compares by position. The second and third moduli are
// close, about 0.4787 and 0.4812, so swapping entries breaks the test.
const C128 kPencilEig[] = {{-0.21516093337670469, -0.39961590095120492}, {-0.44910560320988852, -0.16566212788797666}, {-0.3513795537534678, 0.3288091700650696}, {0.50221776555925268, 0.23504845367857574}, {-0.4601480938692647, 0.60100053608957205}};
// clang-format on

double dist(C128 a, C128 b) { return std::hypot(a.re - b.re, a.im - b.im); }
double mod(C128 a) { return std::hypot(a.re, a.im); }

// |A y - theta B y| for a pencil of order m.
double pencil_residual(std::span<const C128> a, std::span<const C128> b, std::size_t m, const RitzPair& p) {
  // The residual is absolute, not scaled by the matrices or by y. A zero y would pass with 0, so
  // it says something only for a vector of known norm. p.y must hold at least m entries.
  double s = 0;
  for (std::size_t i = 0; i < m; ++i) {
    C128 ay{}, by{};
    for (std::size_t j = 0; j < m; ++j) {
      ay += a[i * m + j] * p.y[j];
      by += b[i * m + j] * p.y[j];
    }
    C128 d = ay - p.theta * by;
    s += d.re * d.re + d.im * d.im;
  }
  return std::sqrt(s);
}

// Relies on Vec zero-filling its entries, since only the diagonal is written. As the second matrix
// of a pencil it reduces the problem to the ordinary eigenvalues of the first.
Vec<C128> identity(std::size_t m) {
  Vec<C128> e(m * m);
  for (std::size_t i = 0; i < m; ++i) e[i * m + i] = 1.0;
  return e;
}

TEST(DenseEig, LuSolveMatchesNumpy) {
  auto x = lu_solve(kLuA, 3, kLuB, 2);
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(x);
  ASSERT_EQ(x->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_LT(dist((*x)[i], kLuX[i]), 1e-14) << i;
}

TEST(DenseEig, LuSolveReportsSingularity) {
  Vec<C128> zero(4);
  Vec<C128> rhs{1.0, 1.0};
  EXPECT_FALSE(lu_solve(zero, 2, rhs, 1));
  // Small but regular: the threshold is 1e-14 x max(row sum, 1), never smaller.
  Vec<C128> tiny{5e-15, 0, 0, 5e-15};
  EXPECT_FALSE(lu_solve(tiny, 2, rhs, 1));
  // The row sum is far below 1, so the threshold stays at 1e-14: a pivot of 2e-14 passes where
  // 5e-15 was refused. The solution is 1 / 2e-14 = 5e13, and the allowed error of 1.0 is about
  // 2e-14 of that.
  Vec<C128> small{2e-14, 0, 0, 2e-14};
  auto x = lu_solve(small, 2, rhs, 1);
  ASSERT_TRUE(x);
  EXPECT_NEAR((*x)[0].re, 5e13, 1.0);
  // Rank one: the second pivot vanishes after elimination.
  Vec<C128> rank1{1, 2, 2, 4};
  // Eliminating with the row (2, 4) leaves 2 - 0.5 * 4 = 0 exactly, so the failure does not hinge
  // on rounding.
  EXPECT_FALSE(lu_solve(rank1, 2, rhs, 1));
  // A zero leading entry is pivoted away.
  Vec<C128> pivot{0, 1, 1, 0};
  auto p = lu_solve(pivot, 2, Vec<C128>{3.0, 4.0}, 1);
  ASSERT_TRUE(p);
  // Exact equality is fair here: the matrix just swaps the unknowns, and the arithmetic involves
  // only zeros and ones besides the right-hand side.
  EXPECT_EQ((*p)[0], C128(4.0));
  EXPECT_EQ((*p)[1], C128(3.0));
}

TEST(DenseEig, PrincipalSquareRootMatchesNumpy) {
  struct Case {
    C128 z, want;
  };
  // On the negative real axis the sign of a zero imaginary part picks the side of the branch cut:
  // -4 + 0i gives 2i, -4 - 0i gives -2i.
  const Case cases[] = {
      {{-4, 0}, {0, 2}},   {{-4, -0.0}, {0, -2}},
      {{0, 2}, {1, 1}},    {{-0.0, -2}, {1, -1}},
      {{3, 4}, {2, 1}},    {{-3, 4}, {1, 2}},
      {{-3, -4}, {1, -2}}, {{0, 0}, {0, 0}},
      {{9, 0}, {3, 0}},    {{-1e-300, 1e-300}, {4.5508986056222734e-151, 1.09868411346781e-150}},
  };
  for (const auto& c : cases) {
    C128 got = principal_sqrt(c.z);
    // The bound is relative for roots of modulus above 1 and absolute below, so a wanted 0 does
    // not demand a zero tolerance.
    EXPECT_LE(dist(got, c.want), 1e-15 * std::max(1.0, mod(c.want))) << c.z.re << " " << c.z.im;
    // Compares sign bits because a distance cannot tell -0.0 from +0.0.
    EXPECT_EQ(std::signbit(got.im), std::signbit(c.want.im)) << c.z.re << " " << c.z.im;
  }
}

// The order of the computed values is left open, so each reference takes the nearest value not yet
// taken. The references lie far apart compared with 1e-12, so this greedy pairing cannot mix them
// up.
TEST(DenseEig, EigenvaluesMatchNumpy) {
  Vec<C128> ev = eigenvalues(kM, 6);
  ASSERT_EQ(ev.size(), 6u);
  // Each reference value is matched by exactly one computed value.
  std::vector<bool> used(6, false);
  for (C128 want : kMEig) {
    // 6 means no candidate yet. It never survives the loop, as each earlier reference took just
    // one of the six values.
    std::size_t best = 6;
    for (std::size_t i = 0; i < 6; ++i)
      if (!used[i] && (best == 6 || dist(ev[i], want) < dist(ev[best], want))) best = i;
    ASSERT_LT(dist(ev[best], want), 1e-12);
    used[best] = true;
  }
}

TEST(DenseEig, HarmonicRitzSmallestOfPencil) {
  auto pairs = harmonic_ritz_smallest(kP, kQ, 5, 3);
  ASSERT_EQ(pairs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Compared index by index, so this also checks that pairs come in ascending modulus.
    EXPECT_LT(dist(pairs[i].theta, kPencilEig[i]), 1e-12) << i;
    ASSERT_EQ(pairs[i].y.size(), 5u);
    double nrm = 0;
    for (C128 z : pairs[i].y) nrm += z.re * z.re + z.im * z.im;
    // Fixes the scale of y, which gives the residual bound below its meaning.
    EXPECT_NEAR(nrm, 1.0, 1e-14);
    EXPECT_LT(pencil_residual(kP, kQ, 5, pairs[i]), 1e-9);
  }
  // Asking for more than m gives m.
  EXPECT_EQ(harmonic_ritz_smallest(kP, kQ, 5, 9).size(), 5u);
}

TEST(DenseEig, HarmonicRitzDiagonalOrder) {
  // Equal moduli keep row order; each vector peaks in the row of its value.
  const double diag[] = {5, -2, 0.5, 2, -7};
  Vec<C128> a(25);
  for (std::size_t i = 0; i < 5; ++i) a[i * 5 + i] = diag[i];
  auto pairs = harmonic_ritz_smallest(a, identity(5), 5, 5);
  ASSERT_EQ(pairs.size(), 5u);
  // Row of the t-th smallest modulus: 0.5 is in row 2, then -2 (row 1) precedes 2 (row 3) on the
  // tie, then 5 (row 0) and -7 (row 4).
  const std::size_t rows[] = {2, 1, 3, 0, 4};
  for (std::size_t t = 0; t < 5; ++t) {
    EXPECT_LT(dist(pairs[t].theta, C128(diag[rows[t]])), 1e-14) << t;
    std::size_t peak = 0;
    for (std::size_t i = 1; i < 5; ++i)
      if (mod(pairs[t].y[i]) > mod(pairs[t].y[peak])) peak = i;
    EXPECT_EQ(peak, rows[t]);
    // With y of unit length, a peak of modulus 1 leaves nearly nothing for the other rows. The
    // modulus is used because the phase is free.
    EXPECT_NEAR(mod(pairs[t].y[peak]), 1.0, 1e-9);
  }
}

// The eigenvalues of this quarter-turn matrix solve theta^2 + 1 = 0, so they are -i and i with
// equal modulus. The test pins their order, and requires i exactly while -i may be off by
// rounding.
TEST(DenseEig, HarmonicRitzRotationTakesPlusShift) {
  Vec<C128> a{0, -1, 1, 0};
  auto pairs = harmonic_ritz_smallest(a, identity(2), 2, 2);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_LT(dist(pairs[0].theta, C128(0, -1)), 1e-15);
  EXPECT_EQ(pairs[1].theta, C128(0, 1));
  for (const auto& p : pairs) EXPECT_LT(pencil_residual(a, identity(2), 2, p), 1e-12);
}

TEST(DenseEig, HarmonicRitzEdgeCases) {
  Vec<C128> a1{C128(3, 1)}, b1{C128(0, 2)};
  // Asks for 4 pairs of an order-1 pencil and gets 1, with theta = (3 + i) / 2i = 0.5 - 1.5i.
  auto one = harmonic_ritz_smallest(a1, b1, 1, 4);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_LT(dist(one[0].theta, C128(3, 1) / C128(0, 2)), 1e-15);
  EXPECT_NEAR(mod(one[0].y[0]), 1.0, 1e-15);
  // A second matrix this close to zero counts as singular, and the answer is an empty list rather
  // than a huge theta. The all-zero matrix of order 5 below ends the same way.
  EXPECT_TRUE(harmonic_ritz_smallest(a1, Vec<C128>{C128(1e-15)}, 1, 1).empty());
  EXPECT_TRUE(harmonic_ritz_smallest(kP, kQ, 5, 0).empty());
  EXPECT_TRUE(harmonic_ritz_smallest({}, {}, 0, 3).empty());
  EXPECT_TRUE(harmonic_ritz_smallest(kP, Vec<C128>(25), 5, 2).empty());
  // A NaN in the pencil yields no usable eigenvector, and no crash.
  Vec<C128> nan = identity(3);
  // Index 4 is the middle diagonal entry of the 3 x 3 matrix (1 * 3 + 1).
  nan[4] = std::numeric_limits<double>::quiet_NaN();
  // Any count from none to three is accepted; the point is that the call returns.
  EXPECT_TRUE(harmonic_ritz_smallest(nan, identity(3), 3, 3).size() <= 3u);
}

}  // namespace
