// Solve plan construction, refill, heap accounting, the size prediction and
// the phase trace.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <queue>

#include "logging.hpp"
#include "numeric/supernodal/solve.hpp"
#include "parallel/parallel.hpp"
#include "symbolic/checks.hpp"

namespace tovik::numeric::supernodal {

namespace {

constexpr const char* kWhere = "SolvePlan";

[[noreturn]] void broken(const char* what) { symbolic::contract_failure(kWhere, what); }

// A forest over supernodes 0 .. count-1 whose parents have larger indices,
// children listed ascending.
struct Forest {
  Vec<std::uint32_t> parent;
  Vec<std::uint64_t> child_ptr;
  Vec<std::uint32_t> child;

  std::size_t size() const { return parent.size(); }
  bool has_parent(std::size_t s) const { return parent[s] != kNoSlot; }
  std::span<const std::uint32_t> children(std::size_t s) const {
    return std::span<const std::uint32_t>(child).subspan(child_ptr[s], child_ptr[s + 1] - child_ptr[s]);
  }

  // parent_of(s) -> the parent index or kNoSlot; must be > s when given.
  template <class ParentOf>
  static Forest make(std::size_t count, ParentOf&& parent_of) {
    Forest f;
    f.parent.assign(count, kNoSlot);
    f.child_ptr.assign(count + 1, 0);
    for (std::size_t s = 0; s < count; ++s) {
      const std::uint32_t p = parent_of(s);
      if (p == kNoSlot) continue;
      f.parent[s] = p;
      ++f.child_ptr[p + 1];
    }
    for (std::size_t s = 0; s < count; ++s) f.child_ptr[s + 1] += f.child_ptr[s];
    f.child.resize(f.child_ptr[count]);
    Vec<std::uint64_t> cursor(f.child_ptr.begin(), f.child_ptr.end() - 1);
    for (std::size_t s = 0; s < count; ++s)
      if (f.parent[s] != kNoSlot) f.child[cursor[f.parent[s]]++] = static_cast<std::uint32_t>(s);
    return f;
  }
};

// The leaf-subtree cut: top nodes are those with work above the threshold
// and at least one child; leaf-subtree roots are the other nodes that are
// roots or children of top nodes, ascending.
struct Cut {
  Vec<std::uint8_t> is_top;
  Vec<std::uint32_t> leaf_roots;
};

Cut cut(const Forest& f, std::span<const std::uint64_t> work, std::uint64_t leaf_subtrees) {
  const std::size_t count = f.size();
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < count; ++s)
    if (!f.has_parent(s)) total += work[s];
  const std::uint64_t threshold = total / std::max<std::uint64_t>(leaf_subtrees, 1);
  using Item = std::pair<std::uint64_t, std::uint32_t>;
  // Larger work first; equal work: smaller index first.
  auto lower = [](const Item& a, const Item& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  };
  std::priority_queue<Item, Vec<Item>, decltype(lower)> heap(lower);
  for (std::size_t s = 0; s < count; ++s)
    if (!f.has_parent(s)) heap.emplace(work[s], static_cast<std::uint32_t>(s));
  Cut c;
  c.is_top.assign(count, 0);
  while (!heap.empty()) {
    const auto [wk, s] = heap.top();
    heap.pop();
    const auto kids = f.children(s);
    if (wk > threshold && !kids.empty()) {
      c.is_top[s] = 1;
      for (std::uint32_t k : kids) heap.emplace(work[k], k);
    } else {
      c.leaf_roots.push_back(s);
    }
  }
  std::sort(c.leaf_roots.begin(), c.leaf_roots.end());
  return c;
}

// Panel sizes of every subtree: own (w + r) x w plus all descendants.
template <class Own>
Vec<std::uint64_t> subtree_work(const Forest& f, Own&& own) {
  Vec<std::uint64_t> work(f.size(), 0);
  for (std::size_t s = 0; s < f.size(); ++s) {
    work[s] += own(s);
    if (f.has_parent(s)) work[f.parent[s]] += work[s];
  }
  return work;
}

// Total width of the proper ancestors of every node.
template <class Width>
Vec<std::uint64_t> ancestor_widths(const Forest& f, Width&& width) {
  Vec<std::uint64_t> anc(f.size(), 0);
  for (std::size_t s = f.size(); s-- > 0;)
    if (f.has_parent(s)) anc[s] = width(f.parent[s]) + anc[f.parent[s]];
  return anc;
}

// Whether the nested layout's update slices and subtree accumulators (one row
// per ancestor column of every top node and leaf-subtree root) would hold more
// rows than the panels hold entries, beyond a fixed allowance that keeps
// short chains on the nested layout. work is subtree_work's panel sizes.
constexpr std::uint64_t kSliceAllowance = std::uint64_t(1) << 20;

bool slices_outgrow_panels(const Forest& f, const Cut& ct, std::span<const std::uint64_t> anc,
                           std::span<const std::uint64_t> work) {
  std::uint64_t slices = 0, panels = 0;
  for (std::size_t s = 0; s < f.size(); ++s) {
    if (ct.is_top[s]) slices += anc[s];
    if (!f.has_parent(s)) panels += work[s];
  }
  for (std::uint32_t t : ct.leaf_roots) slices += anc[t];
  return slices > panels + kSliceAllowance;
}

template <class V>
void shrink_exact(V& v) {
  if (v.capacity() != v.size()) {
    V exact;
    exact.reserve(v.size());
    exact.assign(v.begin(), v.end());
    v.swap(exact);
  }
}

template <Scalar T>
void check_panels(const PanelFactor<T>& p) {
  const std::size_t ns = p.starts.size();
  if (ns == 0) broken("panel factor without starts");
  if (p.starts[0] != 0 || p.starts[ns - 1] != p.n) broken("starts do not span the columns");
  if (p.row_ptr.size() != ns || p.val_ptr.size() != ns) broken("offset vectors of the wrong length");
  if (p.row_ptr[0] != 0 || p.val_ptr[0] != 0 || p.row_ptr[ns - 1] != p.rows.size() ||
      p.val_ptr[ns - 1] != p.values.size())
    broken("offsets do not span their vectors");
  if (p.n >= kNoSlot) broken("order beyond 32-bit indices");
  for (std::size_t s = 0; s + 1 < ns; ++s) {
    if (p.starts[s + 1] <= p.starts[s]) broken("supernode of width 0");
    if (p.row_ptr[s + 1] < p.row_ptr[s]) broken("decreasing row offsets");
    const std::uint64_t w = p.starts[s + 1] - p.starts[s], r = p.row_ptr[s + 1] - p.row_ptr[s];
    if (p.val_ptr[s + 1] < p.val_ptr[s] || p.val_ptr[s + 1] - p.val_ptr[s] != w * (w + r))
      broken("panel size does not match its shape");
    for (std::uint64_t k = p.row_ptr[s]; k < p.row_ptr[s + 1]; ++k)
      if (p.rows[k] >= p.n || p.rows[k] < p.starts[s + 1]) broken("below row outside the trailing columns");
  }
}

// Whether a reciprocal is not finite though its pivot is.
template <Scalar T>
bool fill_inv_diag(Vec<T>& inv, std::span<const std::uint32_t> starts, std::span<const std::uint64_t> row_ptr,
                   std::span<const std::uint64_t> val_ptr, std::span<const T> values, bool append) {
  std::size_t c = 0;
  bool overflow = false;
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const std::size_t w = starts[s + 1] - starts[s], ld = w + (row_ptr[s + 1] - row_ptr[s]);
    for (std::size_t j = 0; j < w; ++j, ++c) {
      const T d = values[val_ptr[s] + j * (ld + 1)];
      const T r = reciprocal(d);
      overflow = overflow || (!is_finite(r) && is_finite(d));
      if (append)
        inv.push_back(r);
      else
        inv[c] = r;
    }
  }
  return overflow;
}

// A source sends a receiver nothing when none of the slots it writes falls in
// the receiver's block (a subtree reaches most of its ancestors only through
// the ones its root's rows lie in). Such entries move behind the others of
// their receiver, which keep their order, and get slot kNoSlot: the dataflow
// sweep stops at the first of them instead of searching every source.
// sends[k] tells whether entry k of flow_in sends anything.
template <Scalar T>
void mark_silent_inflows(SolvePlan<T>& p, std::span<const unsigned char> sends) {
  const std::size_t ntop = p.flow.size();
  Vec<std::pair<std::uint32_t, std::uint32_t>> silent;
  for (std::size_t f = 0; f < ntop; ++f) {
    silent.clear();
    std::uint64_t out = p.flow_in_ptr[f];
    for (std::uint64_t k = p.flow_in_ptr[f]; k < p.flow_in_ptr[f + 1]; ++k) {
      if (sends[k]) {
        p.flow_in[out++] = p.flow_in[k];
      } else {
        silent.emplace_back(p.flow_in[k].first, kNoSlot);
      }
    }
    for (const auto& e : silent) p.flow_in[out++] = e;
  }
}

}  // namespace

ColBlocks col_blocks(std::size_t w, std::size_t nb) {
  if (nb == 0) symbolic::contract_failure("col_blocks", "assertion failed: step != 0");
  return ColBlocks{w, nb};
}

template <Scalar T>
NodeView<T> SolvePlan<T>::node(std::uint32_t s) const {
  if (std::size_t(s) + 1 >= starts.size() || std::size_t(s) + 1 >= row_ptr.size() ||
      std::size_t(s) + 1 >= val_ptr.size())
    broken("supernode outside the plan");
  NodeView<T> v;
  v.c0 = starts[s];
  v.w = starts[s + 1] - starts[s];
  v.ro = row_ptr[s];
  v.r = row_ptr[s + 1] - row_ptr[s];
  v.ld = v.w + v.r;
  if (val_ptr[s + 1] < val_ptr[s] || val_ptr[s + 1] > values.size()) broken("panel outside the values");
  v.panel = std::span<const T>(values).subspan(val_ptr[s], val_ptr[s + 1] - val_ptr[s]);
  return v;
}

template <Scalar T>
SolvePlan<T> SolvePlan<T>::from_panels(PanelFactor<T> panels, std::span<const std::size_t> parents, bool unit_diagonal,
                                       const SolveSettings& settings) {
  check_panels(panels);
  SolvePlan p;
  // 1. Exact copy of starts; the factor's own vector is released with it.
  p.starts.reserve(panels.starts.size());
  p.starts.assign(panels.starts.begin(), panels.starts.end());
  Vec<std::uint32_t>().swap(panels.starts);
  p.row_ptr = std::move(panels.row_ptr);
  p.rows = std::move(panels.rows);
  p.val_ptr = std::move(panels.val_ptr);
  p.values = std::move(panels.values);
  p.n = panels.n;
  p.solve_leaf_subtrees = settings.solve_leaf_subtrees;
  p.solve_block = std::max<std::uint64_t>(settings.solve_block, 1);
  p.solve_ancestor_chunk = std::max<std::uint64_t>(settings.solve_ancestor_chunk, 1);
  p.solve_apex_min_work = settings.solve_apex_min_work;
  p.solve_par_min_work = settings.solve_par_min_work;

  const std::size_t nsuper = p.starts.size() - 1;
  auto c0 = [&](std::size_t s) -> std::uint32_t { return p.starts[s]; };
  auto width = [&](std::size_t s) -> std::uint64_t { return p.starts[s + 1] - p.starts[s]; };
  auto nbelow = [&](std::size_t s) -> std::uint64_t { return p.row_ptr[s + 1] - p.row_ptr[s]; };

  // 2. Column owners.
  Vec<std::uint32_t> owner(p.n, 0);
  for (std::size_t s = 0; s < nsuper; ++s)
    for (std::uint32_t c = p.starts[s]; c < p.starts[s + 1]; ++c) owner[c] = static_cast<std::uint32_t>(s);

  // 3. Reciprocal diagonal.
  if (!unit_diagonal) {
    p.inv_diag.reserve(p.n);
    p.reciprocal_overflow = fill_inv_diag<T>(p.inv_diag, p.starts, p.row_ptr, p.val_ptr, p.values, true);
  }

  // 4. Parents: given when there is one per supernode, else from the first below row.
  const bool given = parents.size() == nsuper;
  const Forest f = Forest::make(nsuper, [&](std::size_t s) -> std::uint32_t {
    if (given) {
      const std::size_t q = parents[s];
      return (q < nsuper && q > s) ? static_cast<std::uint32_t>(q) : kNoSlot;
    }
    return nbelow(s) > 0 ? owner[p.rows[p.row_ptr[s]]] : kNoSlot;
  });

  // 5-7. Work and the cut.
  Vec<std::uint64_t> work = subtree_work(f, [&](std::size_t s) { return (nbelow(s) + width(s)) * width(s); });
  Cut ct = cut(f, work, settings.solve_leaf_subtrees);

  // 8. Ancestor widths.
  const Vec<std::uint64_t> anc = ancestor_widths(f, width);

  // A deep, thin tree (a long chain of small supernodes, as a banded matrix
  // gives) would hand every top node and leaf subtree a slice over all its
  // ancestors: quadratic in the chain's length, for building and for every
  // sweep. When those slices outgrow the panels themselves, the sequential
  // layout of step 13 is taken instead.
  const bool deep = slices_outgrow_panels(f, ct, anc, work);
  if (deep) p.not_nested = true;

  // Appends the columns of the proper ancestors of v, parent first (anc[v]
  // of them).
  auto append_ancestor_cols = [&](Vec<std::uint32_t>& out, std::size_t v) {
    const std::size_t at = out.size();
    out.resize(at + anc[v]);
    std::uint32_t* o = out.data() + at;
    for (std::uint32_t a = f.parent[v]; a != kNoSlot; a = f.parent[a])
      for (std::uint32_t c = p.starts[a]; c < p.starts[a + 1]; ++c) *o++ = c;
  };

  // 9. Leaf subtrees.
  Vec<std::uint32_t> subtree_of(nsuper, kNoSlot);
  if (!deep) {
    Vec<std::uint64_t> size(nsuper, 1);
    for (std::size_t s = 0; s < nsuper; ++s)
      if (f.has_parent(s)) size[f.parent[s]] += size[s];
    p.subtrees.reserve(ct.leaf_roots.size());
    Vec<std::uint32_t> stack;
    for (std::size_t i = 0; i < ct.leaf_roots.size(); ++i) {
      const std::uint32_t root = ct.leaf_roots[i];
      Subtree t;
      t.nodes.reserve(memory::pushed(size[root]));
      stack.assign(1, root);
      while (!stack.empty()) {
        const std::uint32_t v = stack.back();
        stack.pop_back();
        t.nodes.push_back(v);
        subtree_of[v] = static_cast<std::uint32_t>(i);
        for (std::uint32_t k : f.children(v)) stack.push_back(k);
      }
      std::sort(t.nodes.begin(), t.nodes.end());
      t.boundary.reserve(anc[root]);  // filled with the top rows, below
      p.subtrees.push_back(std::move(t));
    }
  }

  // 10. Top list and levels.
  Vec<std::uint32_t> top;
  for (std::size_t s = 0; s < nsuper && !deep; ++s)
    if (ct.is_top[s]) top.push_back(static_cast<std::uint32_t>(s));
  if (!deep) {
    Vec<std::uint32_t> depth(nsuper, 0);
    std::size_t nlevels = 0;
    for (std::size_t i = top.size(); i-- > 0;) {
      const std::uint32_t s = top[i];
      depth[s] = f.has_parent(s) ? depth[f.parent[s]] + 1 : 0;
      nlevels = std::max<std::size_t>(nlevels, depth[s] + 1);
    }
    Vec<std::uint64_t> cnt(nlevels, 0);
    for (std::uint32_t s : top) ++cnt[depth[s]];
    p.levels.resize(nlevels);
    for (std::size_t d = 0; d < nlevels; ++d) p.levels[d].reserve(memory::pushed(cnt[d]));
    for (std::uint32_t s : top) p.levels[depth[s]].push_back(s);
  }

  // 11. Update-slice rows of the top nodes, and the subtrees' boundaries.
  // A node's ancestor columns are its parent's columns followed by the
  // parent's own ancestor columns: with the parent's list made first (top
  // nodes from the last), each list is a copy rather than a walk up the tree.
  Vec<std::uint32_t> top_pos(deep ? 0 : nsuper, kNoSlot);
  for (std::size_t i = 0; i < top.size(); ++i) top_pos[top[i]] = static_cast<std::uint32_t>(i);
  auto ancestor_cols = [&](Vec<std::uint32_t>& out, std::size_t v) {
    const std::uint32_t a = f.parent[v];
    if (a != kNoSlot && top_pos[a] != kNoSlot && width(a) + anc[a] == anc[v]) {
      const Vec<std::uint32_t>& above = p.top_rows[top_pos[a]];
      if (above.size() == anc[a]) {
        out.resize(anc[v]);
        std::uint32_t* o = out.data();
        for (std::uint32_t c = p.starts[a], e = p.starts[a + 1]; c < e; ++c) *o++ = c;
        std::copy(above.begin(), above.end(), o);
        return;
      }
    }
    append_ancestor_cols(out, v);
  };
  p.top_rows.reserve(top.size());
  p.top_rows.resize(top.size());
  for (std::size_t i = top.size(); i-- > 0;) {
    Vec<std::uint32_t>& rows_of = p.top_rows[i];
    rows_of.reserve(anc[top[i]]);
    ancestor_cols(rows_of, top[i]);
  }
  for (Subtree& t : p.subtrees) ancestor_cols(t.boundary, t.nodes.back());

  // 12. Row slots: the below rows of a node map to its ancestor path.
  if (!deep) p.row_slot.assign(p.rows.size(), kNoSlot);
  if (!deep) {
    Vec<std::uint32_t> path_pos(nsuper, kNoSlot);
    auto set_path = [&](std::size_t v) {
      std::uint32_t off = 0;
      for (std::uint32_t a = f.parent[v]; a != kNoSlot; a = f.parent[a]) {
        path_pos[a] = off;
        off += static_cast<std::uint32_t>(width(a));
      }
    };
    auto reset_path = [&](std::size_t v) {
      for (std::uint32_t a = f.parent[v]; a != kNoSlot; a = f.parent[a]) path_pos[a] = kNoSlot;
    };
    auto assign = [&](std::size_t v, bool in_subtree) {
      for (std::uint64_t k = p.row_ptr[v]; k < p.row_ptr[v + 1]; ++k) {
        const std::uint32_t o = owner[p.rows[k]];
        if (in_subtree && subtree_of[o] == subtree_of[v]) continue;
        if (path_pos[o] == kNoSlot) {
          p.not_nested = true;
        } else {
          p.row_slot[k] = path_pos[o] + (p.rows[k] - c0(o));
        }
      }
    };
    for (const Subtree& t : p.subtrees) {
      set_path(t.nodes.back());
      for (std::uint32_t v : t.nodes) assign(v, true);
      reset_path(t.nodes.back());
    }
    for (std::uint32_t s : top) {
      set_path(s);
      assign(s, false);
      reset_path(s);
    }
  }

  // 13. Fallback for a structure that is not tree-nested: every supernode in
  // its own level, all updates straight into x.
  if (p.not_nested) {
    if (logging::level() <= logging::LogLevel::Debug)
      logging::debug(deep ? "solve layout: ancestor slices outgrow the panels, sequential sweeps"
                          : "solve layout: structure not tree-nested, sequential sweeps");
    top.resize(nsuper);
    for (std::size_t s = 0; s < nsuper; ++s) top[s] = static_cast<std::uint32_t>(s);
    Vec<Vec<std::uint32_t>> levels(nsuper);
    for (std::size_t d = 0; d < nsuper; ++d) levels[d].push_back(static_cast<std::uint32_t>(nsuper - 1 - d));
    p.levels = std::move(levels);
    p.top_rows = Vec<Vec<std::uint32_t>>(nsuper);
    Vec<Subtree>().swap(p.subtrees);
    Vec<std::uint32_t> slots(p.rows.size(), kNoSlot);
    p.row_slot.swap(slots);
  }

  // Whether every update a leaf subtree sends out lands on a below row of its
  // root (true of any factor whose row sets nest along the tree): the sweeps
  // then clear and read only those slots of the subtree's accumulator.
  p.root_rows_cover = !p.not_nested;
  Vec<unsigned char> written;
  for (std::size_t i = 0; i < p.subtrees.size() && p.root_rows_cover; ++i) {
    const Subtree& t = p.subtrees[i];
    written.assign(t.boundary.size(), 0);
    const std::uint32_t root = t.nodes.back();
    std::uint32_t prev = 0;
    for (std::uint64_t k = p.row_ptr[root]; k < p.row_ptr[root + 1]; ++k) {
      const std::uint32_t sl = p.row_slot[k];
      if (sl == kNoSlot || sl >= written.size() || (k > p.row_ptr[root] && sl <= prev)) {
        p.root_rows_cover = false;
        break;
      }
      written[sl] = 1;
      prev = sl;
    }
    for (std::size_t q = 0; q + 1 < t.nodes.size() && p.root_rows_cover; ++q) {
      const std::uint32_t v = t.nodes[q];
      for (std::uint64_t k = p.row_ptr[v]; k < p.row_ptr[v + 1]; ++k) {
        const std::uint32_t sl = p.row_slot[k];
        if (sl != kNoSlot && (sl >= written.size() || written[sl] == 0)) {
          p.root_rows_cover = false;
          break;
        }
      }
    }
  }

  // A top node writes its update slice only at its own rows' slots; in
  // ascending order they let the sweeps clear and read just those.
  p.top_slots_ascend = !p.not_nested;
  for (std::size_t i = 0; i < top.size() && p.top_slots_ascend; ++i) {
    const std::span<const std::uint32_t> sl = p.out_slots(top[i]);
    for (std::size_t k = 0; k < sl.size(); ++k) {
      if (sl[k] >= p.top_rows[i].size() || (k > 0 && sl[k] <= sl[k - 1])) {
        p.top_slots_ascend = false;
        break;
      }
    }
  }

  // 14-15. Flow index of every top node; per-level slice offsets.
  const std::size_t ntop = top.size();
  p.top_index.assign(nsuper, kNoSlot);
  for (std::size_t i = 0; i < ntop; ++i) p.top_index[top[i]] = static_cast<std::uint32_t>(i);
  p.level_offsets.reserve(p.levels.size());
  for (const auto& lv : p.levels) {
    Vec<std::uint64_t> off;
    off.reserve(lv.size() + 1);
    off.push_back(0);
    for (std::uint32_t s : lv) off.push_back(off.back() + p.top_rows[p.top_index[s]].size());
    p.level_offsets.push_back(std::move(off));
  }

  // 16. Dataflow arrays.
  p.flow = std::move(top);
  shrink_exact(p.flow);
  Vec<std::uint32_t> flow_parent(ntop, kNoSlot);
  for (std::size_t i = 0; i < ntop; ++i) {
    const std::uint32_t s = p.flow[i];
    if (f.has_parent(s)) flow_parent[i] = p.top_index[f.parent[s]];
  }
  p.flow_child_ptr.assign(ntop + 1, 0);
  std::size_t nroots = 0;
  for (std::size_t i = 0; i < ntop; ++i) {
    if (flow_parent[i] == kNoSlot) {
      ++nroots;
    } else {
      if (flow_parent[i] >= ntop) broken("parent of a top node outside the top part");
      ++p.flow_child_ptr[flow_parent[i] + 1];
    }
  }
  for (std::size_t i = 0; i < ntop; ++i) p.flow_child_ptr[i + 1] += p.flow_child_ptr[i];
  p.flow_children.assign(p.flow_child_ptr[ntop], 0);
  p.flow_roots.reserve(nroots);
  {
    Vec<std::uint64_t> cursor(p.flow_child_ptr.begin(), p.flow_child_ptr.end() - 1);
    for (std::size_t i = 0; i < ntop; ++i) {
      if (flow_parent[i] == kNoSlot) {
        p.flow_roots.push_back(static_cast<std::uint32_t>(i));
      } else {
        p.flow_children[cursor[flow_parent[i]]++] = static_cast<std::uint32_t>(i);
      }
    }
  }
  p.flow_offsets.assign(ntop + 1, 0);
  for (std::size_t i = 0; i < ntop; ++i) p.flow_offsets[i + 1] = p.flow_offsets[i] + p.top_rows[i].size();

  // Incoming updates: leaf subtrees in order, then top nodes from the deepest
  // level up, each at the running offset of the receiver along its path.
  p.flow_in_ptr.assign(ntop + 1, 0);
  if (!p.not_nested) {
    auto walk = [&](std::size_t v, auto&& visit) {
      std::uint32_t off = 0;
      for (std::uint32_t a = f.parent[v]; a != kNoSlot; a = f.parent[a]) {
        visit(p.top_index[a], off);
        off += static_cast<std::uint32_t>(width(a));
      }
    };
    auto count = [&](std::uint32_t recv, std::uint32_t) { ++p.flow_in_ptr[recv + 1]; };
    for (const Subtree& t : p.subtrees) walk(t.nodes.back(), count);
    for (std::size_t d = p.levels.size(); d-- > 0;)
      for (std::uint32_t s : p.levels[d]) walk(s, count);
    for (std::size_t i = 0; i < ntop; ++i) p.flow_in_ptr[i + 1] += p.flow_in_ptr[i];
    p.flow_in.resize(p.flow_in_ptr[ntop]);
    Vec<std::uint64_t> cursor(p.flow_in_ptr.begin(), p.flow_in_ptr.end() - 1);
    // Whether a source sends its receiver anything: some slot it writes (when
    // they ascend) falls in the receiver's block. The blocks ascend along the
    // path, so one forward scan of the slots serves the whole walk.
    Vec<unsigned char> sends(p.flow_in.size(), 1);
    auto fill = [&](std::size_t v, std::uint32_t src, std::optional<std::span<const std::uint32_t>> written) {
      const std::uint32_t* it = written ? written->data() : nullptr;
      const std::uint32_t* const end = written ? written->data() + written->size() : nullptr;
      walk(v, [&](std::uint32_t recv, std::uint32_t off) {
        const std::uint64_t at = cursor[recv]++;
        p.flow_in[at] = {src, off};
        if (written) {
          while (it != end && *it < off) ++it;
          const std::uint64_t w = width(p.flow[recv]);
          sends[at] = it != end && std::uint64_t(*it) < std::uint64_t(off) + w;
        }
      });
    };
    for (std::size_t j = 0; j < p.subtrees.size(); ++j) {
      const std::uint32_t root = p.subtrees[j].nodes.back();
      fill(root, static_cast<std::uint32_t>(j),
           p.root_rows_cover ? std::optional<std::span<const std::uint32_t>>(p.out_slots(root)) : std::nullopt);
    }
    const std::uint32_t nsub = static_cast<std::uint32_t>(p.subtrees.size());
    for (std::size_t d = p.levels.size(); d-- > 0;)
      for (std::uint32_t s : p.levels[d])
        fill(s, nsub + p.top_index[s],
             p.top_slots_ascend ? std::optional<std::span<const std::uint32_t>>(p.out_slots(s)) : std::nullopt);
    mark_silent_inflows(p, std::span<const unsigned char>(sends));

    // The longest chain of top panels against all of them: work is reused
    // for each top node's longest chain down to a leaf subtree (children
    // come first in the ascending flow order).
    std::uint64_t top_total = 0, longest_chain = 0;
    for (std::uint32_t s : p.flow) {
      std::uint64_t below = 0;
      for (std::uint32_t k : f.children(s))
        if (ct.is_top[k]) below = std::max(below, work[k]);
      const std::uint64_t own = (nbelow(s) + width(s)) * width(s);
      work[s] = own + below;
      top_total += own;
      longest_chain = std::max(longest_chain, work[s]);
    }
    p.flow_pays = 2 * top_total >= 3 * longest_chain;
  }

  // 17. When the root's rows receive everything a leaf subtree sends out,
  // its accumulator holds just those rows: every slot a subtree node writes
  // becomes its position among the root's slots (ascending, so found by
  // search), the root's own last. Every such slot is one of the root's (the
  // cover check above), so a table from slot to position, filled from the
  // root's slots alone, answers each without a search; entries left from
  // another subtree are never read.
  if (p.root_rows_cover) {
    std::size_t widest = 0;
    for (const Subtree& t : p.subtrees) widest = std::max(widest, t.boundary.size());
    Vec<std::uint32_t> position(widest);
    for (const Subtree& t : p.subtrees) {
      const std::uint32_t root = t.nodes.back();
      const std::span<const std::uint32_t> used = p.out_slots(root);
      for (std::size_t i = 0; i < used.size(); ++i) position[used[i]] = static_cast<std::uint32_t>(i);
      for (std::size_t q = 0; q + 1 < t.nodes.size(); ++q) {
        const std::uint32_t v = t.nodes[q];
        for (std::uint64_t k = p.row_ptr[v]; k < p.row_ptr[v + 1]; ++k) {
          std::uint32_t& sl = p.row_slot[k];
          if (sl != kNoSlot) sl = position[sl];
        }
      }
      for (std::uint64_t k = p.row_ptr[root]; k < p.row_ptr[root + 1]; ++k)
        p.row_slot[k] = static_cast<std::uint32_t>(k - p.row_ptr[root]);
    }
  }
  return p;
}

template <Scalar T>
void SolvePlan<T>::refill(PanelFactor<T> panels, std::span<const std::size_t> parents, bool unit_diagonal,
                          const SolveSettings& settings) {
  auto same = [](const auto& a, const auto& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
  };
  const bool reuse = settings.solve_leaf_subtrees == solve_leaf_subtrees &&
                     std::max<std::uint64_t>(settings.solve_block, 1) == solve_block &&
                     std::max<std::uint64_t>(settings.solve_ancestor_chunk, 1) == solve_ancestor_chunk &&
                     settings.solve_apex_min_work == solve_apex_min_work &&
                     settings.solve_par_min_work == solve_par_min_work && panels.n == n &&
                     unit_diagonal == inv_diag.empty() && same(panels.starts, starts) &&
                     same(panels.val_ptr, val_ptr) && same(panels.row_ptr, row_ptr) && same(panels.rows, rows) &&
                     panels.values.size() == (val_ptr.empty() ? 0 : val_ptr.back());
  if (!reuse) {
    *this = from_panels(std::move(panels), parents, unit_diagonal, settings);
    return;
  }
  values = std::move(panels.values);
  spare_rows = std::move(panels.rows);
  if (!unit_diagonal) reciprocal_overflow = fill_inv_diag<T>(inv_diag, starts, row_ptr, val_ptr, values, false);
}

// The heap count charges 48 bytes per Subtree record and 24 per inner vector header.
static_assert(sizeof(Subtree) == 48 && sizeof(Vec<std::uint32_t>) == 24);

template <Scalar T>
std::size_t SolvePlan<T>::heap_bytes() const {
  std::size_t b = 4 * (starts.capacity() + rows.capacity() + row_slot.capacity() + spare_rows.capacity() +
                       top_index.capacity() + flow.capacity() + flow_roots.capacity() + flow_children.capacity());
  b += 8 * (row_ptr.capacity() + val_ptr.capacity() + flow_child_ptr.capacity() + flow_offsets.capacity() +
            flow_in_ptr.capacity() + flow_in.capacity());
  b += sizeof(T) * (values.capacity() + inv_diag.capacity());
  b += 48 * subtrees.capacity();
  for (const Subtree& t : subtrees) b += 4 * (t.nodes.capacity() + t.boundary.capacity());
  b += 24 * (levels.capacity() + top_rows.capacity() + level_offsets.capacity());
  for (const auto& v : levels) b += 4 * v.capacity();
  for (const auto& v : top_rows) b += 4 * v.capacity();
  for (const auto& v : level_offsets) b += 8 * v.capacity();
  return b;
}

LayoutSize layout_size(std::span<const std::size_t> parents, std::span<const std::size_t> widths,
                       std::span<const std::size_t> row_counts, const SolveSettings& settings, std::size_t threads) {
  const std::size_t count = parents.size();
  if (widths.size() < count || row_counts.size() < count)
    symbolic::contract_failure("layout_size", "widths or row counts shorter than the parents");
  std::uint64_t sum_w = 0, sum_r = 0;
  for (std::size_t w : widths) sum_w += w;
  for (std::size_t r : row_counts) sum_r += r;
  const Forest f = Forest::make(count, [&](std::size_t s) -> std::uint32_t {
    const std::size_t q = parents[s];
    return (q != SIZE_MAX && q < count && q > s) ? static_cast<std::uint32_t>(q) : kNoSlot;
  });
  const Vec<std::uint64_t> work =
      subtree_work(f, [&](std::size_t s) -> std::uint64_t { return (row_counts[s] + widths[s]) * widths[s]; });
  const Cut ct = cut(f, work, settings.solve_leaf_subtrees);
  const Vec<std::uint64_t> anc = ancestor_widths(f, [&](std::size_t s) -> std::uint64_t { return widths[s]; });
  std::uint64_t max_ld = 0;
  for (std::size_t s = 0; s < count; ++s) max_ld = std::max<std::uint64_t>(max_ld, widths[s] + row_counts[s]);
  const std::uint64_t per_thread = std::max<std::uint64_t>(threads, 1) * (2 * max_ld + 128);
  const std::uint64_t fixed = 4 * count + 12 * (count + 1) + 8 * memory::pushed(count + 1) + 8 * sum_r + 24;
  if (slices_outgrow_panels(f, ct, anc, work)) {
    // The sequential layout: every supernode a top node alone in its level,
    // no subtrees, no slices.
    LayoutSize out;
    std::uint64_t node_work = 0;
    for (std::size_t s = 0; s < count; ++s) node_work += 2 * (widths[s] + row_counts[s]);
    out.plan_bytes = fixed + 24 * count + 4 * count + 24 * count + 32 * count;
    out.build_bytes = 69 * count + 4 * sum_w;
    out.work_scalars = node_work + per_thread;
    return out;
  }
  Vec<std::uint64_t> size(count, 1);
  for (std::size_t s = 0; s < count; ++s)
    if (f.has_parent(s)) size[f.parent[s]] += size[s];
  Vec<std::uint32_t> depth(count, 0);
  Vec<std::uint64_t> cnt;
  std::uint64_t ntop = 0, top_anc = 0, top_work = 0;
  for (std::size_t s = count; s-- > 0;) {
    if (!ct.is_top[s]) continue;
    depth[s] = f.has_parent(s) ? depth[f.parent[s]] + 1 : 0;
    if (cnt.size() <= depth[s]) cnt.resize(depth[s] + 1, 0);
    ++cnt[depth[s]];
    ++ntop;
    top_anc += anc[s];
    top_work += anc[s] + 2 * (widths[s] + row_counts[s]);
  }
  std::uint64_t inflow = 0, leaf_bytes = 0, leaf_anc = 0;
  for (std::uint32_t t : ct.leaf_roots) {
    if (f.has_parent(t)) inflow += depth[f.parent[t]] + 1;
    leaf_bytes += memory::pushed(size[t]) + anc[t];
    leaf_anc += anc[t];
  }
  for (std::size_t s = 0; s < count; ++s)
    if (ct.is_top[s] && f.has_parent(s)) inflow += depth[f.parent[s]] + 1;
  std::uint64_t level_bytes = 0;
  for (std::uint64_t c : cnt) level_bytes += memory::pushed(c);
  const std::uint64_t nlev = cnt.size(), nsub = ct.leaf_roots.size(), N = count;
  LayoutSize out;
  out.plan_bytes = fixed + 48 * nsub + 4 * leaf_bytes + 24 * nlev + 4 * level_bytes + 24 * ntop + 4 * top_anc +
                   32 * ntop + 8 * inflow;
  out.build_bytes = 69 * N + 4 * sum_w;
  out.work_scalars = leaf_anc + top_work + per_thread;
  return out;
}

PhaseTrace PhaseTrace::start() {
  PhaseTrace t;
  if (logging::level() <= logging::LogLevel::Debug) {
    t.active_ = true;
    t.last_ = std::chrono::steady_clock::now();
  }
  return t;
}

void PhaseTrace::lap(const char* name) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  laps_.emplace_back(name, std::chrono::duration<double, std::milli>(now - last_).count());
  last_ = now;
}

std::string PhaseTrace::line(const char* name, std::size_t threads) const {
  double total = 0;
  for (const auto& l : laps_) total += l.second;
  std::string joined;
  for (std::size_t i = 0; i < laps_.size(); ++i)
    joined += fmt::format("{}{}={:.2f}ms", i == 0 ? "" : " ", laps_[i].first, laps_[i].second);
  return fmt::format("{}: {:.2f}ms threads={} {}", name, total, threads, joined);
}

void PhaseTrace::finish(const char* name, bool parallel) {
  if (!active_) return;
  logging::emit(logging::LogLevel::Debug, line(name, parallel ? parallel::threads() : 1));
}

#define TOVIK_SOLVE_PLAN(T) template struct SolvePlan<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_SOLVE_PLAN)
#undef TOVIK_SOLVE_PLAN

}  // namespace tovik::numeric::supernodal
