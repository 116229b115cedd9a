#include "symbolic/ordering_graph.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <tovik_ordering_core/adjacency.hpp>
#include <tuple>

#include "logging.hpp"
#include "sparse/structure.hpp"
#include "symbolic/column_counts.hpp"
#include "symbolic/ordering_methods.hpp"

namespace tovik::symbolic {

const char* const kTooLargeForOrdering =
    "matrix is too large for the 32-bit-indexed ordering libraries (more than 2147483647 entries)";

namespace {
constexpr std::size_t kI32Max = 2147483647;
// The 32-bit tree and counts take sizes below this; the all-ones word marks a root.
constexpr std::size_t kU32Max = 0xffffffffu;
constexpr std::uint32_t kU32None = 0xffffffffu;

// structure() of a pattern already checked.
Structure checked_structure(const sparse::CscPattern& pattern, Vec<std::size_t> perm);
template <class Index>
std::optional<Structure> compact_structure(std::span<const Index> cp, std::span<const Index> ri, Vec<std::size_t> perm,
                                           const SolverSettings* stop);
}  // namespace

std::expected<std::pair<Vec<std::int32_t>, Vec<std::int32_t>>, std::string> to_i32(const sparse::CscPattern& p) {
  Vec<std::int32_t> cp(p.col_ptr.size()), ri(p.row_idx.size());
  for (std::size_t k = 0; k < cp.size(); ++k) {
    if (p.col_ptr[k] > kI32Max) return std::unexpected(std::string(kTooLargeForOrdering));
    cp[k] = static_cast<std::int32_t>(p.col_ptr[k]);
  }
  for (std::size_t k = 0; k < ri.size(); ++k) {
    if (p.row_idx[k] > kI32Max) return std::unexpected(std::string(kTooLargeForOrdering));
    ri[k] = static_cast<std::int32_t>(p.row_idx[k]);
  }
  return std::pair{std::move(cp), std::move(ri)};
}

namespace {

// Whether the orderings may take the graph's arrays as their adjacency as
// they are (otherwise each would build the symmetric closure itself).
bool structurally_symmetric(const Ordered& o) {
  const auto p = tovik_ordering_core::OrderingPattern::create(o.vertices(), o.col_ptr, o.row_idx);
  return p && tovik_ordering_core::is_structurally_symmetric(*p);
}

}  // namespace

const std::expected<Ordered, std::string>& OrderingGraph::ordered() const {
  return ordered_.get_or_init([&]() -> std::expected<Ordered, std::string> {
    // A symmetrized pattern is valid as made; a caller's is checked here.
    const bool made = source_ == PatternSource::Symmetrized;
    if (!made) check_pattern(pattern_, "Supervariables::of");
    // The pattern is checked: the structures of the orderings need not again.
    pattern_checked_.get_or_init([] { return true; });
    // The groups themselves are built only for a compressed graph.
    const Vec<std::size_t> rep_of = Supervariables::representatives_checked(pattern_);
    std::size_t groups = 0;
    for (std::size_t v = 0; v < rep_of.size(); ++v) groups += rep_of[v] == v;
    const double g = static_cast<double>(groups);
    const double n = static_cast<double>(pattern_.n);
    if (g <= n * settings_.order.compress_max_ratio) {
      Supervariables sv = Supervariables::from_representatives(rep_of);
      auto q = compress_checked(sv, pattern_);
      if (!q) return std::unexpected(std::string(kTooLargeForOrdering));
      Ordered o;
      o.col_ptr = std::move(q->col_ptr);
      o.row_idx = std::move(q->row_idx);
      o.weights = weights(sv);
      o.supervariables = std::move(sv);
      // Indistinguishable nodes share their closed adjacency, so the
      // quotient of a symmetric pattern is symmetric; it is sorted, and has
      // fewer than 2^31 vertices, as built.
      o.symmetric = made || structurally_symmetric(o);
      return o;
    }
    auto plain = to_i32(pattern_);
    if (!plain) return std::unexpected(std::move(plain.error()));
    Ordered o;
    o.col_ptr = std::move(plain->first);
    o.row_idx = std::move(plain->second);
    // A symmetrized pattern has sorted columns; only its order may be out of
    // the orderings' 32-bit reach.
    o.symmetric = made ? pattern_.n <= kI32Max : structurally_symmetric(o);
    return o;
  });
}

Result<Structure> OrderingGraph::order(OrderingMethod method, std::uint64_t seed) const {
  const auto& o = ordered();
  if (!o) return fail(TovikError::invalid_input(o.error()));
  const std::size_t big_n = o->vertices();
  auto perm32 = logging::timed([&] { return fmt::format("analysis: ordering {} seed {}", to_string(method), seed); },
                               [&] { return run_method(method, *o, settings_, seed); });
  if (!perm32) return fail(perm32.error());
  if (settings_.stopped()) return fail(TovikError::interrupted());
  auto perm = checked(*perm32, big_n);
  if (!perm) return fail(TovikError::invalid_input("ordering is not a permutation"));

  // A stopped race leaves the rest of this candidate at once.
  const auto start = std::chrono::steady_clock::now();
  std::optional<Structure> s = structure_unless_stopped(std::move(*perm), &settings_);
  if (!s) return fail(TovikError::interrupted());
  if (logging::enabled(LogLevel::Debug)) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logging::debug(fmt::format("analysis: prefix tail {} (etree, column counts): {:.1f} ms", to_string(method), ms));
  }
  return std::move(*s);
}

Structure OrderingGraph::structure_of(Vec<std::size_t> perm) const {
  return *structure_unless_stopped(std::move(perm), nullptr);
}

std::optional<Structure> OrderingGraph::structure_unless_stopped(Vec<std::size_t> perm,
                                                                 const SolverSettings* stop) const {
  const auto& o = ordered();
  if (!o) contract_failure("OrderingGraph::structure_of", "the graph could not be built");
  if (o->supervariables) return grouped_structure(*o, perm, stop);
  pattern_checked_.get_or_init([&] {
    check_pattern(pattern_, "structure");
    return true;
  });
  // The plain graph holds the pattern's entries in the same order, in half
  // the bytes.
  check_length(perm.size(), pattern_.n, "perm", "structure");
  return compact_structure(std::span<const std::int32_t>(o->col_ptr), std::span<const std::int32_t>(o->row_idx),
                           std::move(perm), stop);
}

Structure structure(const sparse::CscPattern& pattern, Vec<std::size_t> perm) {
  check_pattern(pattern, "structure");
  return checked_structure(pattern, std::move(perm));
}

namespace {

// The inverse of perm in words of type I (none marks a position not yet
// seen); a perm that is not a permutation of 0..n-1 breaks the contract.
template <class I>
Vec<I> checked_inverse(std::span<const std::size_t> perm, I none) {
  const std::size_t n = perm.size();
  Vec<I> iperm(n, none);
  for (std::size_t k = 0; k < n; ++k) {
    if (perm[k] >= n || iperm[perm[k]] != none) contract_failure("structure", "perm is not a permutation");
    iperm[perm[k]] = static_cast<I>(k);
  }
  return iperm;
}

// The structure of a checked pattern (fewer than 2^32 - 1 columns and rows)
// under perm, in 32-bit words.
template <class Index>
std::optional<Structure> compact_structure(std::span<const Index> cp, std::span<const Index> ri, Vec<std::size_t> perm,
                                           const SolverSettings* stop) {
  const std::size_t n = perm.size();
  const Vec<std::uint32_t> iperm = checked_inverse<std::uint32_t>(perm, kU32None);
  Structure s;
  s.tree.n = n;
  s.tree.parent.reserve(n);
  s.col_counts.reserve(n);
  if (!detail::permuted_tree_counts(
          cp, ri, std::span<const std::size_t>(perm), iperm.data(), [](std::size_t) { return 1; },
          [&](std::size_t, std::uint32_t p, std::uint32_t c) {
            s.tree.parent.push_back(p == kU32None ? ordering::EliminationTree::none : p);
            s.col_counts.push_back(c);
          },
          stop))
    return std::nullopt;
  s.perm = std::move(perm);
  return s;
}

Structure checked_structure(const sparse::CscPattern& pattern, Vec<std::size_t> perm) {
  const std::size_t n = perm.size();
  check_length(n, pattern.n, "perm", "structure");
  // The permutation is checked here, not again by the tree and the counts
  // (each candidate of a race comes through here, the pattern checked once
  // for all of them).
  if (n < kU32Max && pattern.nnz() < kU32Max)
    return *compact_structure(std::span<const std::size_t>(pattern.col_ptr),
                              std::span<const std::size_t>(pattern.row_idx), std::move(perm), nullptr);
  Structure s;
  const Vec<std::size_t> iperm = checked_inverse<std::size_t>(perm, ordering::EliminationTree::none);
  auto rows = [&](std::size_t i, auto&& visit) {
    const std::size_t c = perm[i];
    for (std::size_t q = pattern.col_ptr[c]; q < pattern.col_ptr[c + 1]; ++q) visit(iperm[pattern.row_idx[q]]);
  };
  s.tree = ordering::EliminationTree::build(n, rows);
  const Vec<std::int64_t> counts = detail::gnp(s.tree, rows, [](std::size_t) { return 1; });
  s.col_counts.resize(n);
  for (std::size_t j = 0; j < n; ++j) s.col_counts[j] = static_cast<std::size_t>(counts[j]);
  s.perm = std::move(perm);
  return s;
}

}  // namespace

std::optional<Vec<std::size_t>> checked(std::span<const std::int32_t> ordering, std::size_t n) {
  if (ordering.size() != n) return std::nullopt;
  Vec<unsigned char> seen(n, 0);
  Vec<std::size_t> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::int32_t v = ordering[k];
    if (v < 0 || static_cast<std::size_t>(v) >= n || seen[v]) return std::nullopt;
    seen[v] = 1;
    out[k] = static_cast<std::size_t>(v);
  }
  return out;
}

Structure grouped_structure(const Ordered& o, std::span<const std::size_t> sv) {
  return *grouped_structure(o, sv, nullptr);
}

std::optional<Structure> grouped_structure(const Ordered& o, std::span<const std::size_t> sv,
                                           const SolverSettings* stop) {
  if (!o.supervariables) contract_failure("grouped_structure", "the graph is not compressed");
  const Supervariables& groups = *o.supervariables;
  const std::size_t g_count = o.vertices();
  check_length(groups.groups(), g_count, "groups", "grouped_structure");
  check_supervariables(groups, groups.group_of.size(), "grouped_structure");
  check_length(sv.size(), g_count, "group ordering", "grouped_structure");
  sparse::require_structure(g_count, std::span<const std::int32_t>(o.col_ptr), std::span<const std::int32_t>(o.row_idx),
                            "grouped_structure: malformed quotient pattern",
                            "grouped_structure: quotient row outside 0..G-1");
  Vec<std::size_t> pos(g_count, ordering::EliminationTree::none);
  for (std::size_t k = 0; k < g_count; ++k) {
    if (sv[k] >= g_count || pos[sv[k]] != ordering::EliminationTree::none)
      contract_failure("grouped_structure", "group ordering is not a permutation");
    pos[sv[k]] = k;
  }
  auto neighbours = [&](std::size_t k, auto&& visit) {
    const std::size_t g = sv[k];
    for (auto q = o.col_ptr[g]; q < o.col_ptr[g + 1]; ++q) visit(pos[static_cast<std::size_t>(o.row_idx[q])]);
  };
  auto weight = [&](std::size_t k) { return groups.size_of(sv[k]); };
  const std::size_t n = groups.group_of.size();
  // Parent position of each position (none at a root) and its weighted count.
  Vec<std::size_t> qparent, c;
  if (n < kU32Max && o.row_idx.size() < kU32Max) {
    qparent.reserve(g_count);
    c.reserve(g_count);
    const Vec<std::uint32_t> pos32(pos.begin(), pos.end());
    if (!detail::permuted_tree_counts(
            std::span<const std::int32_t>(o.col_ptr), std::span<const std::int32_t>(o.row_idx),
            std::span<const std::size_t>(sv), pos32.data(), weight,
            [&](std::size_t, std::uint32_t p, std::uint32_t count) {
              qparent.push_back(p == kU32None ? ordering::EliminationTree::none : p);
              c.push_back(count);
            },
            stop))
      return std::nullopt;
  } else {
    ordering::EliminationTree qtree = ordering::EliminationTree::build(g_count, neighbours);
    const Vec<std::int64_t> d = detail::gnp(qtree, neighbours, weight);
    c.assign(d.begin(), d.end());
    qparent = std::move(qtree.parent);
  }

  Structure s;
  s.perm.reserve(n);
  Vec<std::size_t> start(g_count + 1);
  for (std::size_t k = 0; k < g_count; ++k) {
    start[k] = s.perm.size();
    const std::size_t g = sv[k];
    for (std::size_t m = groups.offsets[g]; m < groups.offsets[g + 1]; ++m) s.perm.push_back(groups.members[m]);
  }
  start[g_count] = n;
  s.tree.n = n;
  s.tree.parent.resize(n);
  s.col_counts.resize(n);
  for (std::size_t k = 0; k < g_count; ++k) {
    const std::size_t width = start[k + 1] - start[k];
    for (std::size_t t = 0; t < width; ++t) {
      const std::size_t col = start[k] + t;
      s.col_counts[col] = c[k] - t;
      if (t + 1 < width) {
        s.tree.parent[col] = col + 1;
      } else {
        s.tree.parent[col] = qparent[k] != ordering::EliminationTree::none ? start[qparent[k]] : qparent[k];
      }
    }
  }
  return s;
}

}  // namespace tovik::symbolic
