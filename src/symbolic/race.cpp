#include "symbolic/race.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <tuple>

#include "logging.hpp"
#include "ordering/amd.hpp"
#include "ordering/postorder.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/column_counts.hpp"
#include "symbolic/ordering_graph.hpp"

namespace tovik::symbolic {
namespace {

// Most dissection seeds one race runs (the Python settings refuse more).
constexpr std::uint64_t kMaxEnsemble = 256;

// parent relabelled through a postorder into out: out[k] is the new number
// of the parent of the node numbered k after the order.
void relabel_into(std::span<const std::size_t> parent, std::span<const std::size_t> post,
                  std::span<const std::size_t> ipost, std::span<std::size_t> out) {
  for (std::size_t k = 0; k < post.size(); ++k) {
    const std::size_t old = parent[post[k]];
    out[k] = old == ordering::EliminationTree::none ? old : ipost[old];
  }
}

// Renumbers a prefix through a postorder: permutation, counts and tree
// (the tree as relabel does). Each array is rewritten into `spare`, n words
// whose contents do not matter, and the array it replaces becomes the next
// spare: no buffer is allocated.
void renumber(Prefix& p, std::span<const std::size_t> post, std::span<const std::size_t> ipost, Vec<std::size_t>& spare) {
  const std::size_t n = post.size();
  for (std::size_t k = 0; k < n; ++k) spare[k] = p.perm[post[k]];
  std::swap(spare, p.perm);
  for (std::size_t k = 0; k < n; ++k) spare[k] = p.col_counts[post[k]];
  std::swap(spare, p.col_counts);
  relabel_into(p.tree.parent, post, ipost, spare);
  std::swap(spare, p.tree.parent);
}

// Squared counts and their sums saturate: with n beyond 2^32 a single square
// wraps, and a wrapped sum would pass a large problem for a small one.
std::uint64_t squared(std::size_t c) { return memory::saturating_mul(c, c); }

// Edges of the graph of a symmetric pattern: its off-diagonal entries, halved.
std::size_t graph_edges(const sparse::CscPattern& p) {
  std::size_t diagonal = 0;
  for (std::size_t j = 0; j < p.n; ++j)
    for (std::size_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) diagonal += p.row_idx[q] == j;
  return (p.nnz() - diagonal) / 2;
}

std::uint64_t predicted_flops(const Prefix& p) {
  std::uint64_t f = 0;
  for (std::size_t c : p.col_counts) f = memory::saturating_add(f, squared(c));
  return f;
}

// Entries from which the symmetric pattern is permuted by the split form on
// several workers.
constexpr std::size_t kParallelPermuteEntries = 65536;
// Longest column of a permuted pattern sorted by insertion.
constexpr std::size_t kInsertionRows = 32;
// Patterns permuted by gathering and sorting very short columns (as of 2D
// meshes): from this many entries, and at most this many per column on
// average. Longer columns cost more to sort than the transpose's misses.
constexpr std::size_t kGatherEntries = std::size_t{1} << 18;
constexpr std::size_t kGatherRowsPerColumn = 6;

}  // namespace

sparse::CscPattern permute_symmetric_pattern(const sparse::CscPattern& a, std::span<const std::size_t> perm,
                                             std::span<const std::size_t> iperm) {
  const std::size_t n = a.n, nnz = a.nnz();
  if (nnz >= kParallelPermuteEntries && parallel::threads() > 1)
    return ordering::amd::permute_checked_pattern(a, perm, iperm);
  sparse::CscPattern out;
  out.n = n;
  out.col_ptr.resize(n + 1);
  out.row_idx.resize(nnz);
  const std::size_t* const cp = a.col_ptr.data();
  const std::size_t* const ri = a.row_idx.data();
  std::size_t* const rows = out.row_idx.data();
  out.col_ptr[0] = 0;
  if (nnz < kGatherEntries || nnz > kGatherRowsPerColumn * n) {
    // New column k holds iperm[r] for the rows r of input column perm[k]; by
    // symmetry that is the transpose: walking the new columns in order and
    // appending k to the new column of each of their rows leaves every
    // column sorted, with no sort.
    for (std::size_t k = 0; k < n; ++k) out.col_ptr[k + 1] = out.col_ptr[k] + cp[perm[k] + 1] - cp[perm[k]];
    Vec<std::size_t> next(out.col_ptr.begin(), out.col_ptr.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t c = perm[k];
      for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) rows[next[iperm[ri[p]]]++] = k;
    }
    return out;
  }
  // Beyond the caches the transpose's scattered writes miss: the short
  // columns are gathered in the new order instead (writes in order, the
  // input columns fetched a few ahead) and each sorted in place.
  constexpr std::size_t kAhead = 16;
  std::size_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 2 * kAhead < n) __builtin_prefetch(cp + perm[k + 2 * kAhead]);
    if (k + kAhead < n) {
      const std::size_t next = perm[k + kAhead];
      __builtin_prefetch(ri + cp[next]);
      if (cp[next + 1] - cp[next] > 7) __builtin_prefetch(ri + cp[next] + 7);
    }
    const std::size_t c = perm[k];
    const std::size_t begin = at;
    for (std::size_t p = cp[c]; p < cp[c + 1]; ++p) rows[at++] = iperm[ri[p]];
    if (at - begin <= kInsertionRows) {
      for (std::size_t t = begin + 1; t < at; ++t) {
        const std::size_t r = rows[t];
        std::size_t q = t;
        for (; q > begin && rows[q - 1] > r; --q) rows[q] = rows[q - 1];
        rows[q] = r;
      }
    } else {
      std::sort(rows + begin, rows + at);
    }
    out.col_ptr[k + 1] = at;
  }
  return out;
}

Vec<std::size_t> relabel(const ordering::EliminationTree& tree, std::span<const std::size_t> post,
                         std::span<const std::size_t> ipost) {
  tree.check("relabel");
  check_permutation(post, ipost, tree.n, "relabel");
  Vec<std::size_t> parent(tree.n);
  relabel_into(tree.parent, post, ipost, parent);
  return parent;
}

SupernodeSettings supernode_settings(const SolverSettings& s, AmalgamationStrategy strategy) {
  SupernodeSettings ss;
  if (s.relax) ss.relax = std::pair<std::size_t, std::size_t>{s.relax->max_width, s.relax->max_extra_rows};
  ss.nemin = s.nemin;
  ss.relax_min_n = s.relax_min_n;
  ss.path_like_fraction = s.path_like_fraction;
  ss.root_cap_min_n = s.root_cap_min_n;
  ss.root_cap_fraction = s.root_cap_fraction;
  ss.root_cap_max = s.root_cap_max;
  ss.amalgamation = strategy;
  return ss;
}

Result<Prefix> prefix(const OrderingGraph& graph, const SolverSettings& s, OrderingMethod method, std::uint64_t seed) {
  if (s.stopped()) return fail(TovikError::interrupted());
  Structure st;
  if (const auto& given = s.order.given_ordering) {
    const std::size_t n = graph.pattern().n;
    const auto refuse = [&] {
      return fail(TovikError::invalid_input(fmt::format("given ordering is not a permutation of 0..{}", n)));
    };
    if (given->size() != n) return refuse();
    Vec<unsigned char> seen(n, 0);
    for (std::size_t v : *given) {
      if (v >= n || seen[v]) return refuse();
      seen[v] = 1;
    }
    st = structure(graph.pattern(), Vec<std::size_t>(given->begin(), given->end()));
  } else {
    auto r = graph.order(method, seed);
    if (!r) return fail(std::move(r.error()));
    st = std::move(*r);
  }
  Prefix p;
  p.perm = std::move(st.perm);
  p.tree = std::move(st.tree);
  p.col_counts = std::move(st.col_counts);
  p.nnz = total_factor_nnz(p.col_counts);
  p.method = method;
  return p;
}

std::uint64_t prefix_work(const Prefix& p, std::size_t workers) {
  const std::size_t n = p.col_counts.size();
  check_length(p.tree.n, n, "tree", "prefix_work");
  p.tree.check("prefix_work");
  Vec<std::uint64_t> collected(n, 0);
  std::uint64_t critical = 0, total = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t w = squared(p.col_counts[j]);
    total = memory::saturating_add(total, w);
    const std::uint64_t path = memory::saturating_add(w, collected[j]);
    critical = std::max(critical, path);
    if (p.tree.has_parent(j)) collected[p.tree.parent[j]] = std::max(collected[p.tree.parent[j]], path);
  }
  return std::max(total / std::max<std::size_t>(workers, 1), critical);
}

FinishOrder finish_order(const ordering::EliminationTree& tree, std::span<const std::size_t> counts,
                         const SolverSettings& s) {
  const std::size_t n = tree.n;
  check_length(counts.size(), n, "col_counts", "finish_order");
  // The tree is postordered (children by subtree size), the amalgamation
  // strategy picked on that tree and, for Renumber, postordered again with
  // the children predicted to merge last. Every step reads only what does
  // not depend on the numbering (child counts, chains of only children,
  // subtree sizes, and sibling ties broken by the node's number, which the
  // first postorder keeps), so the composed order is found on the tree as
  // given.
  ordering::EliminationTree::Lists lists = tree.lists();
  std::size_t internal = 0, branching = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t c = lists.offsets[j + 1] - lists.offsets[j];
    internal += c >= 1;
    branching += c > 1;
  }
  FinishOrder out;
  out.strategy = s.amalgamation == AmalgamationStrategy::Auto
                     ? amalgamation_strategy_of(internal, branching, s.path_like_fraction)
                     : s.amalgamation;
  Vec<unsigned char> flags;
  if (out.strategy == AmalgamationStrategy::Renumber && n > 0) {
    flags = predict_merges_of_lists(tree, lists, counts, supernode_settings(s, out.strategy));
    if (std::none_of(flags.begin(), flags.end(), [](unsigned char f) { return f != 0; })) flags = {};
  }
  std::tie(out.post, out.ipost) = ordering::postorder_of_lists(lists, flags);
  return out;
}

SymbolicFactorization finish(Prefix pre, const sparse::CscPattern& pattern, const SolverSettings& s) {
  const std::size_t n = pattern.n;
  check_length(pre.perm.size(), n, "perm", "finish");
  check_length(pre.col_counts.size(), n, "col_counts", "finish");
  check_length(pre.tree.n, n, "tree", "finish");
  Vec<std::size_t> iperm(n, ordering::EliminationTree::none);
  for (std::size_t k = 0; k < n; ++k) {
    if (pre.perm[k] >= n || iperm[pre.perm[k]] != ordering::EliminationTree::none)
      contract_failure("finish", "perm is not a permutation");
    iperm[pre.perm[k]] = k;
  }

  // iperm is the spare buffer of the renumbering until the final inverse is
  // written (it may be swapped for another of the same size).
  AmalgamationStrategy strategy;
  {
    const FinishOrder order = finish_order(pre.tree, pre.col_counts, s);
    strategy = order.strategy;
    renumber(pre, order.post, order.ipost, iperm);
  }
  const SupernodeSettings ss = supernode_settings(s, strategy);
  for (std::size_t k = 0; k < n; ++k) iperm[pre.perm[k]] = k;

  SymbolicFactorization out;
  // The permuted pattern and the supernodes do not depend on each other.
  // The pattern was checked when the candidates were ordered, and iperm is
  // the inverse of a checked permutation.
  std::tie(out.pattern, out.supernodes) =
      parallel::join([&] { return permute_symmetric_pattern(pattern, pre.perm, iperm); },
                     [&] { return find_supernodes(pre.tree, pre.col_counts, ss); });
  out.perm = std::move(pre.perm);
  out.iperm = std::move(iperm);
  out.n = n;
  out.factor_nnz = pre.nnz;
  out.amalgamation = strategy;
  out.ordering = pre.method;
  return out;
}

Result<SymbolicFactorization> race(const sparse::CscPattern& pattern, const SolverSettings& s, PatternSource source) {
  const auto& o = s.order;
  const auto& cands = o.race_candidates;
  if (cands.empty()) return fail(TovikError::invalid_input("ordering race without candidates"));
  for (OrderingMethod m : cands)
    if (m == OrderingMethod::Auto || m == OrderingMethod::MetisND)
      return fail(TovikError::invalid_input(
          fmt::format("{} is not a race candidate (nested dissection joins by its own gates)", to_string(m))));

  const std::size_t n = pattern.n, m = pattern.nnz();
  const bool nd_early = n > o.race_nd_min_n && parallel::threads() >= 2;
  // The speculative dissection also needs a graph with at least as many
  // edges as vertices: on sparser patterns (paths, trees, nearly empty ones)
  // minimum degree leaves little fill to win back, and a dissection of a huge
  // vertex set would only hold memory beside the candidates until it is
  // discarded. The gate after the candidates still lets it join on its work.
  const bool dense_enough = nd_early && graph_edges(pattern) >= n;
  const bool eager = dense_enough && (n + m) / 2 >= o.race_eager_nd_min_nnz;
  // Below that size, a pool with a worker to spare beside every candidate
  // starts the dissection at once as well, but calls it off when the gate
  // below does not let it count: the wait for it is then short, and when it
  // counts it has had the candidates' time to run.
  const bool speculative = dense_enough && !eager && parallel::threads() > cands.size();
  // The orderings read the settings through the graph; only the
  // dissections look at the cancel flag.
  std::atomic<bool> nd_cancel{false};
  SolverSettings with_cancel = s;
  with_cancel.order.nd_cancel = &nd_cancel;

  // Held in an optional so its 32-bit copy is gone before the finish.
  std::optional<OrderingGraph> held(std::in_place, pattern, with_cancel, source);
  const OrderingGraph& graph = *held;
  if (const auto& g = graph.ordered(); !g) return fail(TovikError::invalid_input(g.error()));

  // Nested-dissection slots: each task starts at most once (claim flag) and
  // is the only writer of its slot; they are read after the scope. Slot 0
  // exists from the start (the eager and the early start claim it); the gate
  // adds the others on the body's thread, and only when it runs the ensemble,
  // so a large ensemble size costs nothing otherwise. The deque keeps every
  // slot in place while slots are added.
  struct Slot {
    std::atomic<bool> claimed{false};
    std::optional<Prefix> value;
  };
  std::deque<Slot> slots(1);
  auto start_slot = [&](parallel::Scope scope, Slot& slot, std::uint64_t k) {
    if (slot.claimed.exchange(true)) return;
    scope.spawn([&graph, &s, &slot, seed = o.nd_seed + k](parallel::Scope) {
      auto r = prefix(graph, s, OrderingMethod::MetisND, seed);
      if (r) slot.value.emplace(std::move(*r));
    });
  };

  struct Phase {
    std::optional<Prefix> best;
    std::optional<TovikError> error;
    std::size_t to_read = 0;
  };
  Phase phase = parallel::scope([&](parallel::Scope scope) {
    if (eager || speculative) start_slot(scope, slots.front(), 0);
    auto [first, others] = parallel::join(
        [&] {
          Result<Prefix> r = prefix(graph, s, cands[0], o.nd_seed);
          if (nd_early && r && prefix_work(*r, o.race_assumed_workers) >= o.race_nd_min_work)
            start_slot(scope, slots.front(), 0);
          return r;
        },
        [&] {
          return parallel::map(cands.size() - 1, 1,
                               [&](std::size_t i) { return prefix(graph, s, cands[i + 1], o.nd_seed); });
        });

    Phase ph;
    auto consider = [&](Result<Prefix>& r) {
      if (!r) {
        ph.error = std::move(r.error());
      } else if (!ph.best || r->nnz < ph.best->nnz) {
        ph.best = std::move(*r);
      }
    };
    consider(first);
    for (auto& r : others) consider(r);

    if (ph.best && !s.stopped() && n > o.race_nd_min_n &&
        prefix_work(*ph.best, o.race_assumed_workers) >= o.race_nd_min_work) {
      ph.to_read = 1;
      // The ensemble size is a setting stored as given: a huge value must not
      // make a slot (and a dissection) per seed.
      if (o.nd_ensemble && predicted_flops(*ph.best) >= o.race_ensemble_min_flops)
        ph.to_read = std::clamp<std::uint64_t>(o.race_ensemble_size, 1, kMaxEnsemble);
      while (slots.size() < ph.to_read) slots.emplace_back();
      for (std::size_t k = 0; k < ph.to_read; ++k) start_slot(scope, slots[k], k);
    }
    // A dissection already started whose result will not be read ends soon.
    if (ph.to_read == 0) nd_cancel.store(true, std::memory_order_relaxed);
    return ph;
  });

  std::optional<Prefix> nd_best;
  for (std::size_t k = 0; k < phase.to_read; ++k)
    if (auto& v = slots[k].value; v && (!nd_best || v->nnz < nd_best->nnz)) nd_best = std::move(*v);
  if (nd_best && phase.best && nd_best->nnz < phase.best->nnz) phase.best = std::move(nd_best);
  slots.clear();
  held.reset();

  if (s.stopped()) return fail(TovikError::interrupted());
  if (!phase.best) return fail(std::move(*phase.error));
  return logging::timed([] { return std::string("analysis: finish"); },
                        [&] { return finish(std::move(*phase.best), pattern, s); });
}

}  // namespace tovik::symbolic
