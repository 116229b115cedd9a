#include "coarsen.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace tovik_metis {

namespace {

// Owner coarse vertex of a marker and the slot of its entry in the owner's
// neighbour list (relative to the range being contracted).
struct Marker {
  std::int32_t owner = -1;
  std::int32_t slot = 0;
};

// Coarse adjacency of coarse vertices [e0, e1): offsets relative to the start
// of the range.
struct Chunk {
  Vec<std::int32_t> ends;
  Vec<std::int32_t> adj;
  Vec<std::int32_t> weight;
};

// Room for the lists of a contraction done in one piece, kept by the thread
// and left unset until written: the entries' bound is the finer graph's,
// about twice what the coarse graph keeps, so zeroing fresh arrays of that
// size each level would cost more than copying out what was kept.
struct Room {
  struct Free {
    void operator()(std::int32_t* p) const { mi_free(p); }
  };
  using Words = std::unique_ptr<std::int32_t[], Free>;
  Words adj, weight;
  std::size_t size = 0;
  static Words words(std::size_t n) {
    auto* p = static_cast<std::int32_t*>(mi_mallocn(n, sizeof(std::int32_t)));
    if (p == nullptr) throw std::bad_alloc();
    return Words(p);
  }
  void ensure(std::size_t n) {
    if (n <= size) return;
    adj = words(n);
    weight = words(n);
    size = n;
  }
};

// Members of each coarse vertex, highest fine id first: chains through a
// `next` array for any map, or at most two per coarse vertex as a matching
// gives them.
struct Chains {
  const std::int32_t* head;
  const std::int32_t* next;
  std::int32_t first(std::int32_t e) const { return head[e]; }
  std::int32_t after(std::int32_t, std::int32_t u) const { return next[u]; }
  void prefetch(std::int32_t e) const {
    __builtin_prefetch(next + head[e]);
  }
};
struct Pairs {
  const std::int32_t* hi;
  const std::int32_t* lo;  // -1 for a single vertex
  std::int32_t first(std::int32_t e) const { return hi[e]; }
  std::int32_t after(std::int32_t e, std::int32_t u) const { return u == hi[e] ? lo[e] : -1; }
  void prefetch(std::int32_t) const {}
};

// Writes the lists of coarse vertices [e0, e1) to `oadj` and `ow`, which have
// room for the members' degrees summed, and each one's end to `oends`;
// returns the entries written.
template <class Members>
std::int32_t contract_range(const Graph& fine, const Vec<std::int32_t>& cmap, const Members& members,
                            std::int32_t e0, std::int32_t e1, Vec<Marker>& marker, std::int32_t* const oadj,
                            std::int32_t* const ow, std::int32_t* const oends) {
  const std::int32_t* const adj_start = fine.adj_start.data();
  const std::int32_t* const adj = fine.adj.data();
  const std::int32_t* const ew = fine.edge_weight.data();
  const std::int32_t* const cm = cmap.data();
  Marker* const mk = marker.data();
  std::int32_t size = 0;
  for (std::int32_t e = e0; e < e1; ++e) {
    // The members of a coarse vertex are scattered over the finer graph:
    // fetch the adjacency ranges of a coarse vertex a few steps ahead.
    if (e + 12 < e1) {
      __builtin_prefetch(adj_start + members.first(e + 12));
      members.prefetch(e + 12);
    }
    if (e + 6 < e1) {
      const std::int32_t u = members.first(e + 6);
      __builtin_prefetch(adj + adj_start[u]);
      const std::int32_t u2 = members.after(e + 6, u);
      if (u2 >= 0) __builtin_prefetch(adj_start + u2);
    }
    for (std::int32_t u = members.first(e); u >= 0; u = members.after(e, u)) {
      const std::int32_t end = adj_start[u + 1];
      for (std::int32_t p = adj_start[u]; p < end; ++p) {
        const std::int32_t k = cm[adj[p]];
        if (k == e) continue;
        Marker& m = mk[k];
        if (m.owner == e) {
          ow[m.slot] = sat_add(ow[m.slot], ew[p]);
        } else {
          m.owner = e;
          m.slot = size;
          oadj[size] = k;
          ow[size] = ew[p];
          ++size;
        }
      }
    }
    oends[e - e0] = size;
  }
  return size;
}

// The same into a chunk of its own, sized by `reserve` and trimmed to fit.
template <class Members>
void contract_range(const Graph& fine, const Vec<std::int32_t>& cmap, const Members& members, std::int32_t e0,
                    std::int32_t e1, Vec<Marker>& marker, Chunk& out, std::size_t reserve) {
  out.ends.resize(static_cast<std::size_t>(e1 - e0));
  out.adj.resize(reserve);
  out.weight.resize(reserve);
  const std::int32_t size =
      contract_range(fine, cmap, members, e0, e1, marker, out.adj.data(), out.weight.data(), out.ends.data());
  out.adj.resize(static_cast<std::size_t>(size));
  out.weight.resize(static_cast<std::size_t>(size));
}

// The coarse graph's lists, given its vertex weights and each coarse vertex's members.
template <class Members>
Graph contract_lists(const Graph& fine, const Vec<std::int32_t>& cmap, std::int32_t nc, Vec<std::int32_t> weights,
                     const Members& members, bool parallel) {
  Graph g;
  g.n = nc;
  g.vertex_weight = std::move(weights);
  g.adj_start.reserve(static_cast<std::size_t>(nc) + 1);
  g.adj_start.push_back(0);

  const std::int32_t threads = parallel ? tbb::this_task_arena::max_concurrency() : 1;
  const std::int32_t chunks = std::min<std::int64_t>(nc, std::int64_t{8} * threads);
  if (!parallel || chunks < 2) {
    Vec<Marker> marker(static_cast<std::size_t>(nc));
    thread_local Room room;
    room.ensure(fine.adj.size());
    g.adj_start.resize(static_cast<std::size_t>(nc) + 1);
    const std::int32_t size =
        contract_range(fine, cmap, members, 0, nc, marker, room.adj.get(), room.weight.get(), g.adj_start.data() + 1);
    g.adj.assign(room.adj.get(), room.adj.get() + size);
    g.edge_weight.assign(room.weight.get(), room.weight.get() + size);
    // The top level's room is the largest; it goes back rather than stay with the thread.
    if (room.size > (std::size_t{1} << 18)) room = Room();
    return g;
  }
  Vec<Chunk> chunk_out(static_cast<std::size_t>(chunks));
  tbb::enumerable_thread_specific<Vec<Marker>> markers([nc] { return Vec<Marker>(static_cast<std::size_t>(nc)); });
  // Isolated: a thread waiting here for the other ranges takes no unrelated
  // task (a sibling subgraph's whole dissection), which would hold this
  // level, and the separator after it, until that task ends.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::int32_t{0}, chunks, [&](std::int32_t i) {
      const auto e0 = static_cast<std::int32_t>(std::int64_t{i} * nc / chunks);
      const auto e1 = static_cast<std::int32_t>(std::int64_t{i + 1} * nc / chunks);
      // Markers are tagged by their owner, so a worker reuses its array across ranges.
      std::size_t reserve = 0;
      for (std::int32_t e = e0; e < e1; ++e)
        for (std::int32_t u = members.first(e); u >= 0; u = members.after(e, u))
          reserve += static_cast<std::size_t>(fine.degree(u));
      contract_range(fine, cmap, members, e0, e1, markers.local(), chunk_out[i], reserve);
    });
  });
  // The pieces go to their places in range order, each range copied by
  // its own task once every range's size is known.
  Vec<std::size_t> base(static_cast<std::size_t>(chunks) + 1, 0);
  for (std::int32_t i = 0; i < chunks; ++i) base[i + 1] = base[i] + chunk_out[i].adj.size();
  g.adj_start.resize(static_cast<std::size_t>(nc) + 1);
  g.adj.resize(base[chunks]);
  g.edge_weight.resize(base[chunks]);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::int32_t{0}, chunks, [&](std::int32_t i) {
      const auto e0 = static_cast<std::size_t>(std::int64_t{i} * nc / chunks);
      Chunk& p = chunk_out[i];
      const auto at = static_cast<std::int32_t>(base[i]);
      for (std::size_t k = 0; k < p.ends.size(); ++k) g.adj_start[e0 + 1 + k] = at + p.ends[k];
      std::copy(p.adj.begin(), p.adj.end(), g.adj.begin() + static_cast<std::ptrdiff_t>(base[i]));
      std::copy(p.weight.begin(), p.weight.end(), g.edge_weight.begin() + static_cast<std::ptrdiff_t>(base[i]));
      p = Chunk();
    });
  });
  return g;
}

}  // namespace

Graph contract(const Graph& fine, const Vec<std::int32_t>& cmap, std::int32_t nc, bool parallel) {
  const std::int32_t n = fine.n;
  Vec<std::int32_t> weights(static_cast<std::size_t>(nc), 0);
  for (std::int32_t v = 0; v < n; ++v) weights[cmap[v]] = sat_add(weights[cmap[v]], fine.vertex_weight[v]);
  // Member chains list each coarse vertex's members from the highest id down.
  Vec<std::int32_t> head(static_cast<std::size_t>(nc), -1), next(static_cast<std::size_t>(n), -1);
  for (std::int32_t v = 0; v < n; ++v) {
    next[v] = head[cmap[v]];
    head[cmap[v]] = v;
  }
  return contract_lists(fine, cmap, nc, std::move(weights), Chains{head.data(), next.data()}, parallel);
}

namespace {

// Vertices of the matching between two looks at the stop flags.
constexpr std::int32_t kStopPollVertices = 4096;

// One level; `Mapped` says the graph is stored out of logical order, so that
// a graph in order pays nothing for the maps.
template <bool Mapped>
CoarseGraph coarsen_level_in(const Graph& graph, Rng& rng, std::uint64_t parallel_min_edges, double two_hop_ratio,
                             const std::int32_t* logical, const std::int32_t* stored, bool local,
                             const NdOptions* watch) {
  // A stopped dissection throws the level away: an empty one ends the
  // coarsening, looked at between the steps and every few thousand vertices
  // of the matching.
  auto stopped = [watch] { return watch != nullptr && watch->stopped(); };
  const std::int32_t n = graph.n;
  const auto un = static_cast<std::size_t>(n);
  // Logical id of a stored vertex, and the stored vertex of a logical id.
  auto lid = [logical](std::int32_t v) {
    if constexpr (Mapped) return logical[v];
    return v;
  };
  auto sid = [stored](std::int32_t l) {
    if constexpr (Mapped) return stored[l];
    return l;
  };

  // Visit order: random, then stably by ascending degree (a counting sort).
  // The shuffle permutes the vertices listed in logical order; it moves list
  // slots, whatever they hold, so it may as well hold stored ids.
  Vec<std::int32_t> shuffled(un);
  for (std::int32_t l = 0; l < n; ++l) shuffled[l] = sid(l);
  rng.shuffle(std::span<std::int32_t>(shuffled));
  std::int32_t max_degree = 0;
  for (std::int32_t v = 0; v < n; ++v) max_degree = std::max(max_degree, graph.degree(v));
  Vec<std::int32_t> bucket(static_cast<std::size_t>(max_degree) + 2, 0);
  for (std::int32_t v : shuffled) ++bucket[graph.degree(v) + 1];
  for (std::size_t d = 1; d < bucket.size(); ++d) bucket[d] += bucket[d - 1];
  Vec<std::int32_t> order(un);
  for (std::int32_t v : shuffled) order[bucket[graph.degree(v)]++] = v;
  shuffled = Vec<std::int32_t>();
  bucket = Vec<std::int32_t>();

  // Heavy-edge matching. Each coarse vertex's members (the higher logical id
  // first) and weight are noted as it is made; coarse ids here are logical.
  Vec<std::int32_t> match(un, -1), cmap(un, -1);
  Vec<std::int32_t> hi(un), lo(un), weights(un);
  const std::int32_t* const vw = graph.vertex_weight.data();
  auto note = [&](std::int32_t k, std::int32_t a, std::int32_t b) {  // lid(a) < lid(b), or b = -1 alone
    if (b < 0) {
      hi[k] = a;
      lo[k] = -1;
      weights[k] = sat_add(0, vw[a]);
    } else {
      hi[k] = b;
      lo[k] = a;
      weights[k] = sat_add(sat_add(0, vw[a]), vw[b]);
    }
  };
  std::int32_t c = 0;
  const std::int32_t* adj_start = graph.adj_start.data();
  const std::int32_t* adj = graph.adj.data();
  const std::int32_t* ew = graph.edge_weight.data();
  for (std::int32_t i = 0; i < n; ++i) {
    if (i % kStopPollVertices == 0 && i > 0 && stopped()) return {};
    // The visit order is random: fetch ahead what the next vertices read.
    if (i + 16 < n) {
      __builtin_prefetch(adj_start + order[i + 16]);
      __builtin_prefetch(match.data() + order[i + 16]);
    }
    if (i + 8 < n) {
      const std::int32_t w = order[i + 8];
      __builtin_prefetch(adj + adj_start[w]);
      __builtin_prefetch(graph.edge_weight.data() + adj_start[w]);
    }
    const std::int32_t v = order[i];
    if (match[v] != -1) continue;
    // The heaviest edge to an unmatched neighbour, the lowest logical id on
    // ties: weight (never negative) and complemented id form one key, and a
    // maximum without branches finds it. A real key is never 0, so 0 means none.
    std::uint64_t best_key = 0;
    std::int32_t best = -1;
    const std::int32_t end = adj_start[v + 1];
    for (std::int32_t p = adj_start[v]; p < end; ++p) {
      const std::int32_t u = adj[p];
      const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ew[p])) << 32) |
                                (0xFFFFFFFFu - static_cast<std::uint32_t>(lid(u)));
      const bool better = match[u] == -1 && u != v && key > best_key;
      best_key = better ? key : best_key;
      best = better ? u : best;
    }
    if (best >= 0) {
      match[v] = best;
      match[best] = v;
      if (lid(v) < lid(best))
        note(c, v, best);
      else
        note(c, best, v);
      cmap[v] = cmap[best] = c++;
    } else {
      match[v] = v;
      note(c, v, -1);
      cmap[v] = c++;
    }
  }
  order = Vec<std::int32_t>();
  if (stopped()) return {};

  // Two-hop matching of the vertices left single, in logical order. A single
  // vertex stays single or becomes paired, never the reverse, so each list
  // keeps a cursor past its leading paired entries and is never rescanned
  // from the start.
  if (n >= 4 && static_cast<double>(c) / static_cast<double>(n) > two_hop_ratio) {
    Vec<std::int32_t> cursor(graph.adj_start.begin(), graph.adj_start.end() - 1);
    for (std::int32_t l = 0; l < n; ++l) {
      const std::int32_t v = sid(l);
      if (match[v] != v) continue;
      std::int32_t partner = -1;
      for (std::int32_t p = graph.adj_start[v]; p < graph.adj_start[v + 1] && partner < 0; ++p) {
        const std::int32_t w = graph.adj[p];
        std::int32_t q = cursor[w];
        const std::int32_t end = graph.adj_start[w + 1];
        while (q < end && match[graph.adj[q]] != graph.adj[q]) ++q;
        cursor[w] = q;
        for (; q < end; ++q) {
          const std::int32_t x = graph.adj[q];
          if (x != v && match[x] == x) {
            partner = x;
            break;
          }
        }
      }
      if (partner >= 0) {
        match[v] = partner;
        match[partner] = v;
      }
    }
    std::fill(cmap.begin(), cmap.end(), -1);
    c = 0;
    for (std::int32_t l = 0; l < n; ++l) {
      const std::int32_t v = sid(l);
      if (cmap[v] != -1) continue;
      // v is the lowest unnumbered vertex, so a partner of it is higher.
      cmap[v] = c;
      if (match[v] != v) {
        cmap[match[v]] = c;
        note(c, v, match[v]);
      } else {
        note(c, v, -1);
      }
      ++c;
    }
  }

  if (stopped()) return {};
  const bool parallel = graph.adj.size() >= parallel_min_edges && tbb::this_task_arena::max_concurrency() >= 2;
  CoarseGraph level;
  weights.resize(static_cast<std::size_t>(c));
  if (!local) {
    level.graph = contract_lists(graph, cmap, c, std::move(weights), Pairs{hi.data(), lo.data()}, parallel);
    level.fine_to_coarse = std::move(cmap);
    return level;
  }
  // Coarse vertices stored in the order their first member appears.
  const auto uc = static_cast<std::size_t>(c);
  Vec<std::int32_t> place(uc, -1);
  std::int32_t next = 0;
  for (std::int32_t v = 0; v < n; ++v) {
    std::int32_t& at = place[cmap[v]];
    if (at < 0) at = next++;
    cmap[v] = at;
  }
  Vec<std::int32_t> shi(uc), slo(uc), sw(uc), lg(uc);
  for (std::int32_t k = 0; k < c; ++k) {
    const std::int32_t at = place[k];
    shi[at] = hi[k];
    slo[at] = lo[k];
    sw[at] = weights[k];
    lg[at] = k;
  }
  hi = Vec<std::int32_t>();
  lo = Vec<std::int32_t>();
  weights = Vec<std::int32_t>();
  level.graph = contract_lists(graph, cmap, c, std::move(sw), Pairs{shi.data(), slo.data()}, parallel);
  level.fine_to_coarse = std::move(cmap);
  level.logical = std::move(lg);
  level.stored = std::move(place);
  return level;
}

}  // namespace

CoarseGraph coarsen_level(const Graph& graph, Rng& rng, std::uint64_t parallel_min_edges, double two_hop_ratio,
                          const std::int32_t* logical, const std::int32_t* stored, bool local, const NdOptions* watch) {
  if (logical)
    return coarsen_level_in<true>(graph, rng, parallel_min_edges, two_hop_ratio, logical, stored, local, watch);
  return coarsen_level_in<false>(graph, rng, parallel_min_edges, two_hop_ratio, logical, stored, local, watch);
}

Graph to_logical(const Graph& graph, const Vec<std::int32_t>& logical, const Vec<std::int32_t>& stored) {
  Graph s;
  s.n = graph.n;
  s.adj_start.reserve(static_cast<std::size_t>(graph.n) + 1);
  s.adj_start.push_back(0);
  s.adj.reserve(graph.adj.size());
  s.edge_weight.reserve(graph.adj.size());
  s.vertex_weight.reserve(static_cast<std::size_t>(graph.n));
  for (std::int32_t l = 0; l < graph.n; ++l) {
    const std::int32_t v = stored[l];
    s.vertex_weight.push_back(graph.vertex_weight[v]);
    for (std::int32_t p = graph.adj_start[v]; p < graph.adj_start[v + 1]; ++p) {
      s.adj.push_back(logical[graph.adj[p]]);
      s.edge_weight.push_back(graph.edge_weight[p]);
    }
    s.adj_start.push_back(static_cast<std::int32_t>(s.adj.size()));
  }
  return s;
}

Vec<CoarseGraph> coarsen(const Graph& graph, const NdOptions& options, Rng& rng, std::int64_t local_min_vertices) {
  Vec<CoarseGraph> levels;
  const Graph* current = &graph;
  const std::int32_t* logical = nullptr;
  const std::int32_t* stored = nullptr;
  // Compared in 64 bits: a floor of 2^31 or more means no coarsening at all.
  const auto floor = static_cast<std::int64_t>(options.coarsen_floor);
  while (current->n > floor) {
    // A stopped dissection throws its separators away: fewer levels do.
    if (options.stopped()) break;
    const bool local = static_cast<std::int64_t>(current->n) >= local_min_vertices;
    CoarseGraph level = coarsen_level(*current, rng, options.parallel_min_edges, options.two_hop_ratio, logical,
                                      stored, local, &options);
    const std::int32_t c = level.graph.n;
    const std::int32_t n = current->n;
    if (c == 0) break;
    if (static_cast<double>(n) * 0.95 >= static_cast<double>(c)) {
      levels.push_back(std::move(level));
      current = &levels.back().graph;
      // An empty map means the level is in matching order: no map at all.
      logical = levels.back().logical.empty() ? nullptr : levels.back().logical.data();
      stored = levels.back().stored.empty() ? nullptr : levels.back().stored.data();
      continue;
    }
    if (c < n) levels.push_back(std::move(level));
    break;
  }
  return levels;
}

}  // namespace tovik_metis
