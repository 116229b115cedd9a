#include "symbolic/supernode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "symbolic/checks.hpp"

namespace tovik::symbolic {
namespace {

constexpr std::size_t none = ordering::EliminationTree::none;

void check_tree_counts(const ordering::EliminationTree& tree, std::span<const std::size_t> counts, const char* where) {
  tree.check(where);
  check_length(counts.size(), tree.n, "column counts", where);
}

// n * fraction as an unsigned count: negative or NaN gives 0, overflow the largest value.
std::size_t saturating_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

FundamentalSupernodes fundamental(const ordering::EliminationTree& tree, std::span<const std::size_t> cc) {
  const std::size_t n = tree.n;
  FundamentalSupernodes f;
  if (n == 0) return f;
  // Children per column, counted up to two (only "one" matters), in bytes.
  Vec<unsigned char> nchild(n, 0);
  for (std::size_t j = 0; j < n; ++j)
    if (tree.has_parent(j)) {
      unsigned char& c = nchild[tree.parent[j]];
      c += c < 2;
    }
  // A column starts a supernode unless it continues the one below (its only
  // child, one row fewer); the flag takes the place of the child count.
  // Counted first, so the arrays are allocated once at their size.
  unsigned char* const starts_here = nchild.data();
  std::size_t nf = 1;
  for (std::size_t j = 1; j < n; ++j) {
    const bool start = !(tree.parent[j - 1] == j && cc[j] + 1 == cc[j - 1] && nchild[j] == 1);
    starts_here[j] = start;
    nf += start;
  }
  starts_here[0] = 1;
  // owner[j]: the supernode of column j. The start of the next supernode is
  // written at every column and kept at the starts only (no branch).
  Vec<std::size_t> owner(n);
  f.starts.resize(nf + 1);
  std::size_t s = 0;
  for (std::size_t j = 0; j < n; ++j) {
    f.starts[s] = j;
    s += starts_here[j];
    owner[j] = s - 1;
  }
  f.starts.resize(nf);
  f.sizes.resize(nf);
  for (std::size_t t = 0; t + 1 < nf; ++t) f.sizes[t] = f.starts[t + 1] - f.starts[t];
  f.sizes[nf - 1] = n - f.starts[nf - 1];
  f.parent.resize(nf);
  for (std::size_t t = 0; t < nf; ++t) {
    const std::size_t last = f.starts[t] + f.sizes[t] - 1;
    f.parent[t] = tree.has_parent(last) ? owner[tree.parent[last]] : none;
  }
  return f;
}

}  // namespace

FundamentalSupernodes find_fundamental_supernodes(const ordering::EliminationTree& tree,
                                                  std::span<const std::size_t> counts) {
  check_tree_counts(tree, counts, "find_fundamental_supernodes");
  return fundamental(tree, counts);
}

AmalgamationStrategy pick_amalgamation_strategy(const ordering::EliminationTree& tree, double f) {
  tree.check("pick_amalgamation_strategy");
  if (tree.n == 0) return AmalgamationStrategy::Adjacency;
  Vec<std::size_t> nchild(tree.n, 0);
  for (std::size_t j = 0; j < tree.n; ++j)
    if (tree.has_parent(j)) ++nchild[tree.parent[j]];
  std::size_t internal = 0, branching = 0;
  for (std::size_t c : nchild) {
    internal += c >= 1;
    branching += c > 1;
  }
  return amalgamation_strategy_of(internal, branching, f);
}

AmalgamationStrategy amalgamation_strategy_of(std::size_t internal, std::size_t branching, double f) {
  if (internal == 0) return AmalgamationStrategy::Adjacency;
  return f * static_cast<double>(internal) <= static_cast<double>(branching) ? AmalgamationStrategy::Renumber
                                                                             : AmalgamationStrategy::Adjacency;
}

Vec<unsigned char> predict_merges(const ordering::EliminationTree& tree, std::span<const std::size_t> cc,
                                  const SupernodeSettings& s) {
  check_tree_counts(tree, cc, "predict_merges");
  return predict_merges_of_lists(tree, tree.lists(), cc, s);
}

Vec<unsigned char> predict_merges_of_lists(const ordering::EliminationTree& tree,
                                           const ordering::EliminationTree::Lists& lists,
                                           std::span<const std::size_t> cc, const SupernodeSettings& s) {
  const std::size_t n = tree.n;
  check_length(cc.size(), n, "column counts", "predict_merges_of_lists");
  check_length(lists.size.size(), n, "lists", "predict_merges_of_lists");
  Vec<unsigned char> flags(n, 0);
  // A fundamental supernode is a chain of only children whose counts drop
  // by one at every step up; in any postorder such a chain takes
  // consecutive columns, so the chains are those of every postorder. Nodes
  // come before their parents, so a chain is met from its bottom.
  // chain[v]: the chain of v; per chain its bottom, top and size.
  Vec<std::size_t> chain(n), bottom, top, size;
  bottom.reserve(n / 2);
  top.reserve(n / 2);
  size.reserve(n / 2);
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t first = lists.offsets[v];
    if (lists.offsets[v + 1] - first == 1) {
      const std::size_t c = lists.children[first];
      if (cc[v] + 1 == cc[c]) {
        const std::size_t k = chain[c];
        chain[v] = k;
        top[k] = v;
        ++size[k];
        continue;
      }
    }
    chain[v] = bottom.size();
    bottom.push_back(v);
    top.push_back(v);
    size.push_back(1);
  }
  // A chain merges into its parent's when both are small, or when the
  // parent is one column whose count continues the chain's.
  Vec<unsigned char> merges(bottom.size(), 0);
  for (std::size_t k = 0; k < bottom.size(); ++k) {
    const std::size_t t = top[k];
    if (!tree.has_parent(t)) continue;
    const std::size_t p = chain[tree.parent[t]];
    const std::size_t kn = size[k], pn = size[p];
    merges[k] = (kn < s.nemin && pn < s.nemin) || (pn == 1 && cc[bottom[p]] + 1 == cc[t]);
  }
  for (std::size_t v = 0; v < n; ++v) flags[v] = merges[chain[v]];
  return flags;
}

Vec<Supernode> find_supernodes(const ordering::EliminationTree& tree, std::span<const std::size_t> cc,
                               const SupernodeSettings& s) {
  const std::size_t n = tree.n;
  // The parents are range-checked in the first pass below; the lengths first,
  // and a parent fault still reported before a count fault.
  check_length(tree.parent.size(), n, "parent", "find_supernodes");
  if (cc.size() != n) check_tree_counts(tree, cc, "find_supernodes");
  if (n == 0) return {};
  const bool relaxed = s.relax.has_value() && n >= s.relax_min_n;

  // One pass over the columns finds the fundamental supernodes. A column's
  // children all precede it, so its child count is complete when it is met;
  // the count's slot then holds the column's supernode. Only a supernode's
  // first column is looked up later: the tree parent of a supernode's last
  // column always starts one (were it a continuation, its only child would
  // be that last column).
  struct Node {
    std::size_t start;        // first column, moved down as children merge in
    std::size_t height;       // predicted front height
    std::size_t parent_col;   // tree parent of the last column
    std::size_t merged_into;  // `none` while kept
  };
  Vec<std::size_t> slot(n, 0);
  Vec<Node> f;
  f.reserve(n);
  const std::size_t* const parent = tree.parent.data();
  // Closes the supernode before column `end`.
  auto close = [&](std::size_t end) {
    Node& last = f.back();
    last.height = std::max(cc[last.start], end - last.start);
    last.parent_col = parent[end - 1];
  };
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t p = parent[j];
    if (p != none && (p <= j || p >= n)) tree.check("find_supernodes");
    const bool start = j == 0 || !(parent[j - 1] == j && cc[j] + 1 == cc[j - 1] && slot[j] == 1);
    if (start) {
      if (j > 0) close(j);
      slot[j] = f.size();
      f.push_back({j, 0, none, none});
    }
    if (p != none) ++slot[p];
  }
  close(n);
  const std::size_t nf = f.size();
  auto fparent = [&](std::size_t k) { return f[k].parent_col == none ? none : slot[f[k].parent_col]; };
  // A kept supernode ends where the next fundamental one starts: a merge
  // moves only the start of the one absorbing the range just below it.
  auto end_of = [&](std::size_t k) { return k + 1 < nf ? f[k + 1].start : n; };

  // Representative of k through the merges, compressing the chain behind it.
  auto representative = [&](std::size_t k) {
    std::size_t r = k;
    while (f[r].merged_into != none) r = f[r].merged_into;
    while (f[k].merged_into != none && f[k].merged_into != r) {
      std::size_t next = f[k].merged_into;
      f[k].merged_into = r;
      k = next;
    }
    return r;
  };

  const bool capping = n >= s.root_cap_min_n;
  const std::size_t cap = std::min(s.root_cap_max, saturating_count(static_cast<double>(n) * s.root_cap_fraction));
  const bool descending = s.amalgamation == AmalgamationStrategy::Renumber || relaxed;

  std::size_t kept = nf;
  for (std::size_t step = 0; step < nf; ++step) {
    const std::size_t k = descending ? nf - 1 - step : step;
    const std::size_t fk = fparent(k);
    if (fk == none || f[k].merged_into != none) continue;
    const std::size_t p = representative(fk);
    if (p == k) continue;
    const std::size_t end_k = end_of(k);
    if (end_k != f[p].start) continue;
    const std::size_t kn = end_k - f[k].start, pn = end_of(p) - f[p].start, total = kn + pn;
    const bool nested = pn == 1 && cc[f[p].start] + 1 == cc[f[p].start - 1];
    const bool z = (kn < s.nemin && pn < s.nemin) || nested;
    const bool capped = capping && total > cap && fparent(p) == none;
    bool merge = false;
    if (!capped) {
      if (z) {
        merge = true;
      } else if (relaxed) {
        const std::size_t below = cc[end_k - 1], above = cc[f[p].start] + 1;
        const std::size_t extra = below > above ? below - above : 0;
        merge = total <= s.relax->first && extra <= s.relax->second;
      }
    }
    if (merge) {
      f[k].merged_into = p;
      f[p].start = f[k].start;
      f[p].height += kn;
      --kept;
    }
  }

  // Numbered from the top down, so a parent (always above its children) has
  // its number when they are met; children counted for exact list sizes.
  // Once read, a kept supernode's height holds its number.
  Vec<Supernode> out(kept);
  Vec<std::size_t> up(kept, none), nchildren(kept, 0);
  std::size_t next = kept;
  for (std::size_t k = nf; k-- > 0;) {
    if (f[k].merged_into != none) continue;
    const std::size_t num = --next;
    Supernode& sn = out[num];
    sn.first_col = f[k].start;
    sn.ncols = end_of(k) - f[k].start;
    sn.nrows = std::max(f[k].height, sn.ncols);
    f[k].height = num;
    const std::size_t fk = fparent(k);
    if (fk == none) continue;
    const std::size_t r = representative(fk);
    if (r == k) continue;
    up[num] = f[r].height;
    ++nchildren[f[r].height];
  }
  // Each list filled from its back by descending children: ascending.
  for (std::size_t c = kept; c-- > 0;) {
    out[c].children.resize(nchildren[c]);
    if (up[c] != none) out[up[c]].children[--nchildren[up[c]]] = c;
  }
  return out;
}

Vec<std::size_t> supernode_parents(std::span<const Supernode> sn, std::span<const bool> selected) {
  const std::size_t ns = sn.size();
  if (selected.size() < ns)
    contract_failure("supernode_parents", fmt::format("{} selection flags for {} supernodes", selected.size(), ns));
  Vec<std::size_t> parent(ns, none);
  for (std::size_t s = 0; s < ns; ++s)
    for (std::size_t c : sn[s].children) {
      if (c >= s) contract_failure("supernode_parents", fmt::format("child {} of supernode {}", c, s));
      parent[c] = s;
    }
  Vec<std::size_t> compact(ns, none);
  std::size_t count = 0;
  for (std::size_t s = 0; s < ns; ++s)
    if (selected[s]) compact[s] = count++;
  Vec<std::size_t> out;
  out.reserve(count);
  for (std::size_t s = 0; s < ns; ++s) {
    if (!selected[s]) continue;
    std::size_t p = parent[s];
    while (p != none && !selected[p]) p = parent[p];
    out.push_back(p == none ? none : compact[p]);
  }
  return out;
}

void check_supernodes(std::span<const Supernode> sn, std::size_t n, const char* where) {
  std::size_t next = 0;
  for (std::size_t s = 0; s < sn.size(); ++s) {
    if (sn[s].first_col != next || sn[s].ncols == 0 || sn[s].ncols > n - next)
      contract_failure(where, fmt::format("supernode {} does not continue the column partition", s));
    next += sn[s].ncols;
    for (std::size_t c : sn[s].children)
      if (c >= s) contract_failure(where, fmt::format("child {} of supernode {}", c, s));
  }
  if (next != n) contract_failure(where, fmt::format("supernodes cover {} of {} columns", next, n));
}

}  // namespace tovik::symbolic
