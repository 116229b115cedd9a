#include "scaling/mc64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "logging.hpp"
#include "parallel/parallel.hpp"
#include "scaling/hopcroft_karp.hpp"

namespace tovik::scaling {

double safe_exp(double x) {
  if (std::isnan(x)) return 1.0;  // the clamp below would turn NaN into exp(-709)
  const double r = std::exp(std::min(709.0, std::max(-709.0, x)));
  if (r == 0.0 || !std::isfinite(r)) return 1.0;
  return r;
}

namespace {
double log_of_modulus(double m) {
  if (m == 0.0 || !std::isfinite(m)) return std::numeric_limits<double>::quiet_NaN();
  return std::log(m);
}

// Logarithms of magnitudes remembered by their bits, in a table indexed by a
// hash of them (a later magnitude takes the slot over). Matrices repeat few
// values (unit entries, repeated coefficients, the two triangles of a
// symmetric matrix) and a look-up costs far less than a logarithm; the value
// is the same either way. An empty slot's key is a NaN pattern whose
// logarithm is the NaN it holds.
class LogMemo {
 public:
  LogMemo() { slots_.fill(Slot{kEmpty, std::numeric_limits<double>::quiet_NaN()}); }
  double operator()(double m) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(m);
    Slot& s = slots_[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kBits)];
    if (s.key != bits) {
      s.key = bits;
      s.log = log_of_modulus(m);
    }
    return s.log;
  }

 private:
  static constexpr unsigned kBits = 10;
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key;
    double log;
  };
  std::array<Slot, std::size_t{1} << kBits> slots_;
};
}  // namespace

template <Scalar T>
double log_magnitude(T x) {
  return log_of_modulus(modulus(x));
}

namespace {

// One column's logs turned in place into the costs m - log, m the largest
// log `top` (0 when not finite); returns m.
double shift_column_by(std::span<double> col, double top) {
  const double m = std::isfinite(top) ? top : 0.0;
  for (double& l : col) l = m - l;
  return m;
}

// The same, the largest log found first (NaN logs never count).
double shift_column(std::span<double> col) {
  double top = -std::numeric_limits<double>::infinity();
  for (double l : col)
    if (l > top) top = l;
  return shift_column_by(col, top);
}

// Per column the maximum log and, in place, the costs m - log. Columns are
// independent, so the split over workers does not change the result.
Vec<double> column_costs(std::size_t n, std::span<const std::size_t> cp, Vec<double>& logs) {
  Vec<std::span<double>> slices(n);
  for (std::size_t j = 0; j < n; ++j) slices[j] = std::span<double>(logs.data() + cp[j], cp[j + 1] - cp[j]);
  return parallel::map_owned(std::move(slices), 256, shift_column);
}

// The graph of the usable entries of a pattern with NaN costs (zero,
// infinite or NaN values), which never reach the solver.
CostGraph usable_graph(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                       Vec<double>&& cost) {
  CostGraph g;
  g.n = n;
  const std::size_t nnz = cp[n];
  g.col_ptr.assign(n + 1, 0);
  g.row_idx.reserve(nnz);
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
      if (std::isnan(cost[e])) continue;
      g.row_idx.push_back(ri[e]);
      cost[kept++] = cost[e];
    }
    g.col_ptr[j + 1] = kept;
  }
  cost.resize(kept);
  g.cost = std::move(cost);
  return g;
}

}  // namespace

namespace {

// Below this many entries the costs are made on the calling thread: the
// pool's set-up would cost more than the logarithms.
constexpr std::size_t SERIAL_COSTS = 16384;
// The length of the pieces the logarithms are split in otherwise.
constexpr std::size_t PARALLEL_COSTS = 16384;

// Off-diagonal magnitudes at most this fraction of their column's diagonal
// have a logarithm below the diagonal's however the two round: the gap,
// about 1e-6, is far above a logarithm's rounding (1e-13 at most).
constexpr double kDominanceMargin = 1.0 - 0x1p-20;

// The matching, when every column's diagonal is finite, nonzero and above
// every other magnitude of its column that is a number (the others never
// reach the graph) by the margin, and no column is one the
// initial assignment of the solver leaves to its searches (n > 50 and more
// than n / 10 entries). The costs are then 0 on the diagonal and positive
// elsewhere: each row's least cost is its diagonal, the greedy assignment
// takes every one of them and no search runs, so the solver would return the
// identity with zero duals, and each column's maximum logarithm is its
// diagonal's. That result is made here without the costs; absent when a
// column misses the test (looking stops there).
template <Scalar T>
std::optional<Mc64Cache> dominant_diagonal(std::size_t n, std::span<const std::size_t> cp,
                                           std::span<const std::size_t> ri, std::span<const T> values) {
  const std::size_t lim = n > 50 ? n / 10 : std::numeric_limits<std::size_t>::max();
  Vec<double> diag(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (cp[j + 1] - cp[j] > lim) return std::nullopt;
    double d = 0.0, off = 0.0;
    std::size_t seen = 0;
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
      const double m = modulus(values[e]);
      if (ri[e] == j) {
        d = m;
        ++seen;
      } else if (m > off) {
        off = m;  // a NaN is passed over: the graph leaves it out
      }
    }
    if (seen != 1 || !(d > 0.0) || !std::isfinite(d) || !(off <= kDominanceMargin * d)) return std::nullopt;
    diag[j] = d;
  }
  Mc64Cache c;
  c.row_of_col.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    c.row_of_col[j] = j;
    diag[j] = log_of_modulus(diag[j]);
  }
  c.u.assign(n, 0.0);
  c.v.assign(n, 0.0);
  c.colmax = std::move(diag);
  c.matched = n;
  return c;
}

// The matching of a pattern already checked.
template <Scalar T>
Mc64Cache checked_matching(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                           std::span<const T> values) {
  const std::size_t nnz = cp[n];
  if (values.size() < nnz) internal_failure("mc64: fewer values than entries");
  // The assignment, already known, stands for the solver's phase in the log.
  if (std::optional<Mc64Cache> c = dominant_diagonal<T>(n, cp, ri, values))
    return logging::timed([] { return "mc64: hungarian"; }, [&] { return std::move(*c); });
  Vec<double> cost, colmax;
  if (nnz < SERIAL_COSTS) {
    // Column by column on this thread: the same values as the split below.
    // Runs of equal magnitudes are common (unit entries, repeated
    // coefficients): the logarithm of the one before is taken again, and
    // others are looked up first.
    cost.resize(nnz);
    colmax.resize(n);
    LogMemo memo;
    double last_m = std::numeric_limits<double>::quiet_NaN(), last_log = last_m;
    for (std::size_t j = 0; j < n; ++j) {
      double top = -std::numeric_limits<double>::infinity();  // the largest log as they are made
      for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
        const double m = modulus(values[e]);
        if (!(m == last_m)) {
          last_m = m;
          last_log = memo(m);
        }
        cost[e] = last_log;
        if (last_log > top) top = last_log;
      }
      colmax[j] = shift_column_by(std::span<double>(cost.data() + cp[j], cp[j + 1] - cp[j]), top);
    }
  } else {
    // Pieces of fixed length, each with its own table of logarithms.
    cost.resize(nnz);
    parallel::chunks_mut(std::span<double>(cost), PARALLEL_COSTS, [&](std::size_t c, std::span<double> piece) {
      LogMemo memo;
      const std::size_t b = c * PARALLEL_COSTS;
      for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = memo(modulus(values[b + k]));
    });
    colmax = column_costs(n, cp, cost);
  }
  // Without NaN costs every entry is usable: the solver reads the pattern
  // as it is, uncopied.
  const bool any_nan = std::any_of(cost.begin(), cost.end(), [](double c) { return std::isnan(c); });
  const CostGraph kept = any_nan ? usable_graph(n, cp, ri, std::move(cost)) : CostGraph{};
  const CostGraphView g = any_nan ? CostGraphView{kept.col_ptr, kept.row_idx, kept.cost, n}
                                  : CostGraphView{cp.first(n + 1), ri.first(nnz), cost, n};
  Matching m = logging::timed([] { return "mc64: hungarian"; }, [&] { return hungarian_match(g); });
  Mc64Cache c;
  c.row_of_col = std::move(m.row_of_col);
  c.u = std::move(m.u);
  c.v = std::move(m.v);
  c.colmax = std::move(colmax);
  c.matched = m.matched;
  return c;
}

}  // namespace

template <Scalar T>
Mc64Cache compute_matching_general(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                                   std::span<const T> values) {
  if (n == 0) return Mc64Cache{};
  check_pattern(n, cp, ri);
  return checked_matching<T>(n, cp, ri, values);
}

template <Scalar T>
Mc64Cache compute_matching_general(const GeneralCsc<T>& a) {
  if (a.n == 0) return Mc64Cache{};
  return checked_matching<T>(a.n, a.col_ptr, a.row_idx, a.values);
}

std::pair<Vec<double>, Vec<double>> unsymmetric_scaling(const Mc64Cache& c) {
  Vec<double> row(c.u.size()), col(std::min(c.v.size(), c.colmax.size()));
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = safe_exp(c.u[i]);
  for (std::size_t j = 0; j < col.size(); ++j) col[j] = safe_exp(c.v[j] - c.colmax[j]);
  return {std::move(row), std::move(col)};
}

CostGraph build_cost_graph(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                           std::span<const double> values, Vec<double>& colmax) {
  check_pattern(n, cp, ri);
  const std::size_t nnz = cp[n];
  if (values.size() < nnz) internal_failure("mc64: fewer values than entries");
  auto usable = [](double l) { return std::isfinite(l); };
  Vec<double> logs(nnz);
  for (std::size_t e = 0; e < nnz; ++e) {
    const double m = std::abs(values[e]);
    logs[e] = (m == 0.0 || !std::isfinite(m)) ? std::numeric_limits<double>::quiet_NaN() : std::log(m);
  }

  CostGraph g;
  g.n = n;
  g.col_ptr.assign(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
      if (!usable(logs[e])) continue;
      ++g.col_ptr[j + 1];
      if (ri[e] != j) ++g.col_ptr[ri[e] + 1];
    }
  for (std::size_t j = 0; j < n; ++j) g.col_ptr[j + 1] += g.col_ptr[j];
  const std::size_t total = g.col_ptr[n];
  g.row_idx.resize(total);
  g.cost.resize(total);
  Vec<std::size_t> next(g.col_ptr.begin(), g.col_ptr.end() - 1);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t e = cp[j]; e < cp[j + 1]; ++e) {
      if (!usable(logs[e])) continue;
      const std::size_t i = ri[e];
      g.row_idx[next[j]] = i;
      g.cost[next[j]++] = logs[e];
      if (i != j) {
        g.row_idx[next[i]] = j;
        g.cost[next[i]++] = logs[e];
      }
    }

  colmax.assign(n, -std::numeric_limits<double>::infinity());
  Vec<std::pair<std::size_t, double>> pairs;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t b = g.col_ptr[j], end = g.col_ptr[j + 1];
    if (b == end) continue;
    pairs.clear();
    for (std::size_t e = b; e < end; ++e) pairs.emplace_back(g.row_idx[e], g.cost[e]);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    double m = pairs[0].second;
    for (const auto& p : pairs)
      if (p.second > m) m = p.second;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      g.row_idx[b + k] = pairs[k].first;
      g.cost[b + k] = m - pairs[k].second;
    }
    colmax[j] = m;
  }
  return g;
}

Vec<double> compute_symmetric(std::size_t n, std::span<const std::size_t> cp, std::span<const std::size_t> ri,
                              std::span<const double> values) {
  if (n == 0) return {};
  Vec<double> colmax;
  const CostGraph g = build_cost_graph(n, cp, ri, values, colmax);
  const Matching m = hungarian_match(g);
  Vec<unsigned char> row_matched(n, 0);
  for (std::size_t j = 0; j < n; ++j)
    if (m.row_of_col[j] != NONE) row_matched[m.row_of_col[j]] = 1;
  Vec<double> s(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(colmax[i]) || m.row_of_col[i] == NONE || !row_matched[i]) continue;
    const double x = (m.u[i] + m.v[i] - colmax[i]) * 0.5;
    if (std::isfinite(x)) s[i] = safe_exp(x);
  }
  return s;
}

Vec<double> compute_symmetric(const CscMatrix<double>& a) {
  return compute_symmetric(a.n, a.col_ptr, a.row_idx, a.values);
}

#define TOVIK_MC64_INSTANTIATE(T)                                                                   \
  template double log_magnitude<T>(T);                                                              \
  template Mc64Cache compute_matching_general<T>(std::size_t, std::span<const std::size_t>,         \
                                                 std::span<const std::size_t>, std::span<const T>); \
  template Mc64Cache compute_matching_general<T>(const GeneralCsc<T>&);
TOVIK_FOR_EACH_SCALAR(TOVIK_MC64_INSTANTIATE)
#undef TOVIK_MC64_INSTANTIATE

}  // namespace tovik::scaling
