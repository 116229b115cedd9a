#include "node_nd.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <tovik_ordering_core/adjacency.hpp>

#include "coarsen.hpp"
#include "fm_refine.hpp"
#include "initial_partition.hpp"
#include "rng.hpp"
#include "sep_refine.hpp"
#include "separator.hpp"

namespace tovik_metis {

namespace {

struct Part {
  Graph graph;
  Vec<std::int32_t> vertex_map;
};

// Splits a graph into its components in one pass: part i holds component i,
// its vertices ascending, each vertex map composed with `parent_map`.
Vec<Part> split_components(const Graph& g, const Vec<std::int32_t>& labels, std::int32_t count,
                           const Vec<std::int32_t>& parent_map) {
  const auto un = static_cast<std::size_t>(g.n);
  Vec<std::int32_t> start(static_cast<std::size_t>(count) + 1, 0);
  for (std::int32_t l : labels) ++start[l + 1];
  for (std::int32_t c = 0; c < count; ++c) start[c + 1] += start[c];
  Vec<std::int32_t> members(un), fill(start.begin(), start.end() - 1), map(un);
  for (std::int32_t v = 0; v < g.n; ++v) {
    const std::int32_t slot = fill[labels[v]]++;
    members[slot] = v;
    map[v] = slot - start[labels[v]];
  }
  // Every neighbour lies in the vertex's own component, so one map of local
  // ids serves all components at once.
  Vec<Part> parts(static_cast<std::size_t>(count));
  Vec<std::int32_t> list;
  for (std::int32_t c = 0; c < count; ++c) {
    list.assign(members.begin() + start[c], members.begin() + start[c + 1]);
    parts[c].graph = build_induced(g, list, map);
    parts[c].vertex_map.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) parts[c].vertex_map[i] = parent_map[list[i]];
  }
  return parts;
}

// Leaves up to this size reuse their thread's arrays.
constexpr std::int32_t kLeafScratchMaxVertices = 4096;

bool run_parallel(std::uint64_t n, std::uint64_t threshold) {
  return n >= threshold && tbb::this_task_arena::max_concurrency() >= 2;
}

}  // namespace

std::pair<Vec<std::int32_t>, std::int32_t> connected_components(const Graph& g) {
  Vec<std::int32_t> labels(static_cast<std::size_t>(g.n), -1);
  // Each vertex enters the stack once, so n slots hold it.
  Vec<std::int32_t> stack_store(static_cast<std::size_t>(g.n));
  std::int32_t* const stack = stack_store.data();
  std::int32_t* const lab = labels.data();
  const std::int32_t* const xadj = g.adj_start.data();
  const std::int32_t* const adj = g.adj.data();
  std::int32_t count = 0;
  for (std::int32_t s = 0; s < g.n; ++s) {
    if (lab[s] >= 0) continue;
    lab[s] = count;
    std::int32_t depth = 0;
    stack[depth++] = s;
    while (depth > 0) {
      const std::int32_t v = stack[--depth];
      const std::int32_t end = xadj[v + 1];
      for (std::int32_t p = xadj[v]; p < end; ++p) {
        const std::int32_t u = adj[p];
        // Written without a branch: whether u is new does not predict.
        const bool fresh = lab[u] < 0;
        lab[u] = fresh ? count : lab[u];
        stack[depth] = u;
        depth += fresh;
      }
    }
    ++count;
  }
  return {std::move(labels), count};
}

Graph build_induced(const Graph& g, const Vec<std::int32_t>& list, const Vec<std::int32_t>& map) {
  Graph s;
  s.n = static_cast<std::int32_t>(list.size());
  const std::int32_t* const xadj = g.adj_start.data();
  const std::int32_t* const adj = g.adj.data();
  const std::int32_t* const ew = g.edge_weight.data();
  const std::int32_t* const mp = map.data();
  std::size_t entries = 0;
  for (std::int32_t v : list) entries += static_cast<std::size_t>(xadj[v + 1] - xadj[v]);
  // Sized for every entry of the listed vertices, then trimmed to those kept.
  s.adj_start.resize(list.size() + 1);
  s.vertex_weight.resize(list.size());
  s.adj.resize(entries);
  s.edge_weight.resize(entries);
  std::int32_t* const sxadj = s.adj_start.data();
  std::int32_t* const sadj = s.adj.data();
  std::int32_t* const sew = s.edge_weight.data();
  std::int32_t* const svw = s.vertex_weight.data();
  std::int32_t size = 0;
  sxadj[0] = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int32_t v = list[i];
    svw[i] = g.vertex_weight[v];
    const std::int32_t end = xadj[v + 1];
    for (std::int32_t p = xadj[v]; p < end; ++p) {
      const std::int32_t m = mp[adj[p]];
      if (m < 0) continue;
      sadj[size] = m;
      sew[size] = ew[p];
      ++size;
    }
    sxadj[i + 1] = size;
  }
  s.adj.resize(static_cast<std::size_t>(size));
  s.edge_weight.resize(static_cast<std::size_t>(size));
  return s;
}

std::pair<Graph, Vec<std::int32_t>> extract_by_label(const Graph& g, const Vec<std::int32_t>& labels,
                                                     std::int32_t key) {
  Vec<std::int32_t> list, map(static_cast<std::size_t>(g.n), -1);
  for (std::int32_t v = 0; v < g.n; ++v)
    if (labels[v] == key) {
      map[v] = static_cast<std::int32_t>(list.size());
      list.push_back(v);
    }
  Graph s = build_induced(g, list, map);
  return {std::move(s), std::move(list)};
}

std::pair<Graph, Vec<std::int32_t>> extract_by_list(const Graph& g, const Vec<std::int32_t>& list) {
  Vec<std::int32_t> map(static_cast<std::size_t>(g.n), -1);
  for (std::size_t i = 0; i < list.size(); ++i) map[list[i]] = static_cast<std::int32_t>(i);
  return {build_induced(g, list, map), list};
}

Result<void> amd_leaf(const Graph& g, const Vec<std::int32_t>& vertex_map, std::size_t first,
                      std::span<std::int32_t> position) {
  const std::int32_t n = g.n;
  // The leaves are many and small: a thread keeps their arrays from one leaf
  // to the next. A large subgraph ordered whole (a refused separator) gets
  // arrays of its own, which go when it is done.
  struct LeafScratch {
    Vec<std::int32_t> col_ptr, row_idx;
    Permutation perm;
    tovik_amd::AmdScratch amd;
  };
  thread_local LeafScratch kept;
  std::optional<LeafScratch> own;
  LeafScratch& scratch = n <= kLeafScratchMaxVertices ? kept : own.emplace();
  Vec<std::int32_t>& col_ptr = scratch.col_ptr;
  Vec<std::int32_t>& row_idx = scratch.row_idx;
  col_ptr.clear();
  row_idx.clear();
  col_ptr.reserve(static_cast<std::size_t>(n) + 1);
  row_idx.reserve(g.adj.size() + static_cast<std::size_t>(n));
  col_ptr.push_back(0);
  for (std::int32_t v = 0; v < n; ++v) {
    bool diagonal = false;
    for (std::int32_t p = g.adj_start[v]; p < g.adj_start[v + 1]; ++p) {
      if (!diagonal && g.adj[p] > v) {
        row_idx.push_back(v);
        diagonal = true;
      }
      row_idx.push_back(g.adj[p]);
    }
    if (!diagonal) row_idx.push_back(v);
    col_ptr.push_back(static_cast<std::int32_t>(row_idx.size()));
  }
  std::optional<OrderingPattern> pattern = core::make_pattern(static_cast<std::size_t>(n), col_ptr, row_idx);
  if (!pattern) return std::unexpected(core::malformed());
  // A subgraph of a symmetric graph is symmetric: the minimum-degree engine
  // need not test it again.
  pattern->known_symmetric = true;
  Permutation& perm = scratch.perm;
  if (auto r = tovik_amd::amd_order_reusing(*pattern, scratch.amd, perm); !r) return std::unexpected(std::move(r.error()));
  if (perm.size() != static_cast<std::size_t>(n)) return std::unexpected(core::internal("amd leaf size mismatch"));
  for (std::int32_t i = 0; i < n; ++i) position[vertex_map[perm[i]]] = static_cast<std::int32_t>(first + i);
  return {};
}

Vec<std::uint8_t> find_separator(const Graph& g, std::uint64_t seed, const NdOptions& options) {
  Rng rng(seed);
  Vec<CoarseGraph> levels = coarsen(g, options, rng);
  // A stopped dissection throws the separator away (see nd_subproblem): no
  // trial on a graph left large by the coarsening cut short.
  if (options.stopped()) return Vec<std::uint8_t>(static_cast<std::size_t>(g.n));
  // The coarsest graph is small: it is partitioned renumbered to logical
  // order, and the labels go back to its stored order afterwards.
  Graph renumbered;
  const bool reordered = !levels.empty() && !levels.back().logical.empty();
  if (reordered) renumbered = to_logical(levels.back().graph, levels.back().logical, levels.back().stored);
  const Graph& coarsest = reordered ? renumbered : levels.empty() ? g : levels.back().graph;
  const std::int64_t target = coarsest.total_vertex_weight() / 2;

  Vec<std::uint8_t> best(static_cast<std::size_t>(coarsest.n), kPartA);
  std::int32_t best_cut = kMaxIndex;
  const std::uint32_t trials = options.init_trials;
  if (trials >= 2 && coarsest.n > 0 && run_parallel(static_cast<std::uint64_t>(g.n), options.parallel_min_vertices)) {
    // A trial draws its start vertex and nothing else: the starts are drawn
    // here in trial order, which leaves the generator as the trials one
    // after another would, and the trials run side by side. The earliest
    // smallest cut wins, as in order.
    Vec<std::int32_t> starts(trials);
    for (std::uint32_t t = 0; t < trials; ++t)
      starts[t] = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(coarsest.n)));
    Vec<Vec<std::uint8_t>> labels(trials);
    Vec<std::int32_t> cuts(trials, kMaxIndex);
    // Isolated: a thread waiting for the other trials takes no sibling
    // subgraph's dissection meanwhile.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::uint32_t{0}, trials, [&](std::uint32_t t) {
        // A stopped dissection throws the separator away (see nd_subproblem).
        if (t > 0 && options.stopped()) return;
        labels[t] = t % 2 == 0 ? initial_bisect_ggp_from(coarsest, starts[t], target)
                               : initial_bisect_bfs_from(coarsest, starts[t], target);
        cuts[t] = refine_bisection(coarsest, labels[t], options.fm_passes, options.max_imbalance);
      });
    });
    for (std::uint32_t t = 0; t < trials; ++t)
      if (cuts[t] < best_cut) {
        best_cut = cuts[t];
        best = std::move(labels[t]);
      }
  } else {
    for (std::uint32_t t = 0; t < trials; ++t) {
      // A stopped dissection throws the separator away (see nd_subproblem).
      if (t > 0 && options.stopped()) break;
      Vec<std::uint8_t> labels =
          t % 2 == 0 ? initial_bisect_ggp(coarsest, rng, target) : initial_bisect_bfs(coarsest, rng, target);
      const std::int32_t cut = refine_bisection(coarsest, labels, options.fm_passes, options.max_imbalance);
      if (cut < best_cut) {
        best_cut = cut;
        best = std::move(labels);
      }
    }
  }
  construct_separator(coarsest, best);
  refine_node_separator(coarsest, best, options, rng);
  if (reordered) {
    const Vec<std::int32_t>& logical = levels.back().logical;
    Vec<std::uint8_t> labels(best.size());
    for (std::size_t v = 0; v < best.size(); ++v) labels[v] = best[logical[v]];
    best = std::move(labels);
    renumbered = Graph();
  }

  LabelFacts facts;
  for (std::size_t k = levels.size(); k-- > 0;) {
    if (options.stopped()) return Vec<std::uint8_t>(static_cast<std::size_t>(g.n));
    const Graph& fine = k == 0 ? g : levels[k - 1].graph;
    const Vec<std::int32_t>& f2c = levels[k].fine_to_coarse;
    // The projection gathers what balancing and refining would otherwise
    // sweep the labels and the graph for.
    Vec<std::uint8_t> labels(static_cast<std::size_t>(fine.n));
    facts.weights = {0, 0, 0};
    facts.separator.clear();
    facts.separator_known = true;
    std::int64_t max_w = 0;
    std::int32_t max_degree = 0;
    for (std::int32_t v = 0; v < fine.n; ++v) {
      const std::uint8_t l = best[f2c[v]];
      labels[v] = l;
      const std::int32_t wv = fine.vertex_weight[v];
      facts.weights[l] += wv;
      max_w = std::max<std::int64_t>(max_w, wv);
      max_degree = std::max(max_degree, fine.degree(v));
      if (l == kSeparator) facts.separator.push_back(static_cast<std::uint32_t>(v));
    }
    facts.max_weight = max_w;
    facts.max_degree = max_degree;
    best = std::move(labels);
    const std::int32_t* logical = k == 0 || levels[k - 1].logical.empty() ? nullptr : levels[k - 1].logical.data();
    balance_node_separator(fine, best, rng, options.max_imbalance, logical, &facts);
    refine_node_separator(fine, best, options, rng, logical, &facts);
  }
  return best;
}

// The recursion depth is bounded by the logarithm of n: an accepted split
// leaves each half below 0.9 n vertices, and the components of a subgraph are
// connected, so they go straight to a separator.
Result<void> nd_subproblem(Graph graph, Vec<std::int32_t> vertex_map, std::size_t first, std::uint64_t seed,
                           const NdOptions& options, std::span<std::int32_t> position, bool connected) {
  const std::int32_t n = graph.n;
  if (n == 0) return {};
  if (options.stopped()) return std::unexpected(OrderingError::stopped());
  if (n == 1) {
    position[vertex_map[0]] = static_cast<std::int32_t>(first);
    return {};
  }
  if (!connected) {
    auto [labels, count] = connected_components(graph);
    if (count >= 2) {
      Vec<Part> parts = split_components(graph, labels, count, vertex_map);
      labels = Vec<std::int32_t>();
      graph = Graph();
      vertex_map = Vec<std::int32_t>();
      const auto parts_count = static_cast<std::size_t>(count);
      Vec<std::size_t> starts(parts_count);
      for (std::size_t i = 0, at = first; i < parts_count; ++i) {
        starts[i] = at;
        at += parts[i].vertex_map.size();
      }
      // Each component fills its own positions with its own seed, so the
      // components may run side by side; the first failure in component
      // order is the one reported, as in a run one after another.
      auto run = [&](std::size_t i) {
        return nd_subproblem(std::move(parts[i].graph), std::move(parts[i].vertex_map), starts[i],
                             derive_seed(seed, 7 + static_cast<std::uint64_t>(i)), options, position, true);
      };
      if (!run_parallel(static_cast<std::uint64_t>(n), options.parallel_min_vertices)) {
        for (std::size_t i = 0; i < parts_count; ++i) {
          auto r = run(i);
          if (!r) return r;
        }
        return {};
      }
      std::vector<std::optional<OrderingError>> errors(parts_count);
      tbb::parallel_for(std::size_t{0}, parts_count, [&](std::size_t i) {
        auto r = run(i);
        if (!r) errors[i] = std::move(r.error());
      });
      for (auto& e : errors)
        if (e) return std::unexpected(std::move(*e));
      return {};
    }
  }
  if (static_cast<std::uint64_t>(n) <= options.leaf_size) return amd_leaf(graph, vertex_map, first, position);

  Vec<std::int32_t> a, b, s;
  {
    const Vec<std::uint8_t> labels = find_separator(graph, seed, options);
    if (options.stopped()) return std::unexpected(OrderingError::stopped());
    for (std::int32_t v = 0; v < n; ++v) (labels[v] == kPartA ? a : labels[v] == kPartB ? b : s).push_back(v);
  }
  const double largest = static_cast<double>(std::max(a.size(), b.size()));
  if (a.empty() || b.empty() || !(0.9 * static_cast<double>(n) > largest))
    return amd_leaf(graph, vertex_map, first, position);

  for (std::size_t j = 0; j < s.size(); ++j)
    position[vertex_map[s[j]]] = static_cast<std::int32_t>(first + a.size() + b.size() + j);

  auto extract = [&](const Vec<std::int32_t>& list) {
    auto [sub, ids] = extract_by_list(graph, list);
    Part part{std::move(sub), Vec<std::int32_t>(ids.size())};
    for (std::size_t i = 0; i < ids.size(); ++i) part.vertex_map[i] = vertex_map[ids[i]];
    return part;
  };
  const std::size_t first_b = first + a.size();
  const std::uint64_t seed_a = derive_seed(seed, 1), seed_b = derive_seed(seed, 2);
  if (run_parallel(static_cast<std::uint64_t>(n), options.parallel_min_vertices)) {
    // Each half extracts its own subgraph, so the two extractions overlap;
    // the second to finish hands the parent's graph back.
    std::atomic<int> extracting{2};
    auto half = [&](const Vec<std::int32_t>& list, std::size_t at, std::uint64_t half_seed) {
      Part part = extract(list);
      if (extracting.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        graph = Graph();
        vertex_map = Vec<std::int32_t>();
        a = Vec<std::int32_t>();
        b = Vec<std::int32_t>();
        s = Vec<std::int32_t>();
      }
      return nd_subproblem(std::move(part.graph), std::move(part.vertex_map), at, half_seed, options, position);
    };
    Result<void> ra, rb;
    tbb::parallel_invoke([&] { ra = half(a, first, seed_a); }, [&] { rb = half(b, first_b, seed_b); });
    if (!ra) return ra;
    return rb;
  }
  Part pa = extract(a), pb = extract(b);
  graph = Graph();
  vertex_map = Vec<std::int32_t>();
  a = Vec<std::int32_t>();
  b = Vec<std::int32_t>();
  s = Vec<std::int32_t>();
  auto ra = nd_subproblem(std::move(pa.graph), std::move(pa.vertex_map), first, seed_a, options, position);
  if (!ra) return ra;
  return nd_subproblem(std::move(pb.graph), std::move(pb.vertex_map), first_b, seed_b, options, position);
}

Result<Vec<std::int32_t>> nd_order(const OrderingPattern& pattern, const std::span<const std::int32_t>* weights,
                                   const NdOptions& options) {
  if (options.stopped()) return std::unexpected(OrderingError::stopped());
  auto built = Graph::from_csc_pattern(pattern);
  if (!built) return std::unexpected(std::move(built.error()));
  Graph graph = std::move(*built);
  const std::int32_t n = graph.n;
  const auto un = static_cast<std::size_t>(n);
  if (weights) {
    if (weights->size() != un) return std::unexpected(core::malformed());
    for (std::int32_t w : *weights)
      if (w < 1) return std::unexpected(core::malformed());
    graph.vertex_weight.assign(weights->begin(), weights->end());
  }
  if (options.stopped()) return std::unexpected(OrderingError::stopped());
  Vec<std::int32_t> position(un, -1);

  Vec<Part> parts;
  {
    auto [labels, count] = connected_components(graph);
    Vec<std::int32_t> identity(un);
    for (std::int32_t v = 0; v < n; ++v) identity[v] = v;
    // One component is the graph itself, with no copy made.
    if (count == 1) {
      parts.push_back(Part{std::move(graph), std::move(identity)});
    } else {
      parts = split_components(graph, labels, count, identity);
    }
  }
  graph = Graph();
  const std::size_t tasks = parts.size();
  Vec<std::size_t> firsts(tasks);
  for (std::size_t i = 0, at = 0; i < tasks; ++i) {
    firsts[i] = at;
    at += parts[i].vertex_map.size();
  }
  std::vector<std::optional<OrderingError>> errors(tasks);
  const std::span<std::int32_t> pos(position);
  tbb::parallel_for(std::size_t{0}, tasks, [&](std::size_t i) {
    if (parts[i].vertex_map.empty()) return;
    auto r = nd_subproblem(std::move(parts[i].graph), std::move(parts[i].vertex_map), firsts[i],
                           derive_seed(options.seed, i), options, pos, true);
    if (!r) errors[i] = std::move(r.error());
  });
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));

  Vec<std::int32_t> perm(un, -1);
  for (std::int32_t v = 0; v < n; ++v) {
    const std::int32_t p = position[v];
    if (p < 0 || p >= n) return std::unexpected(core::internal("metis nd produced invalid permutation"));
    if (perm[p] >= 0) return std::unexpected(core::internal("metis nd produced duplicate position"));
    perm[p] = v;
  }
  return perm;
}

namespace {
std::optional<OrderingError> check_entry(const OrderingPattern& pattern, const NdOptions& options) {
  if (pattern.col_ptr.size() != pattern.n + 1) return core::malformed();
  if (!OrderingPattern::create(pattern.n, pattern.col_ptr, pattern.row_idx)) return core::malformed();
  if (auto why = check_options(options)) return core::internal(*why);
  return std::nullopt;
}

Result<Vec<std::int32_t>> order_entry(const OrderingPattern& pattern, const std::span<const std::int32_t>* weights,
                                      const NdOptions& options) {
  if (auto e = check_entry(pattern, options)) return std::unexpected(std::move(*e));
  // The graph routines rely on "j lists i whenever i lists j"; a pattern given
  // as one triangle is ordered as its symmetric closure, as the minimum-degree
  // engine does.
  auto adj = tovik_ordering_core::symmetric_adjacency(pattern);
  if (!adj) return std::unexpected(std::move(adj.error()));
  return nd_order(adj->pattern, weights, options);
}
}  // namespace

Result<Vec<std::int32_t>> metis_order_full(const OrderingPattern& pattern, const NdOptions& options) {
  return order_entry(pattern, nullptr, options);
}

Result<Vec<std::int32_t>> metis_order_weighted(const OrderingPattern& pattern, std::span<const std::int32_t> weights,
                                               const NdOptions& options) {
  return order_entry(pattern, &weights, options);
}

}  // namespace tovik_metis
