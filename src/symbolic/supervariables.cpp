#include "symbolic/supervariables.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "parallel/parallel.hpp"
#include "symbolic/checks.hpp"

namespace tovik::symbolic {
namespace {

constexpr std::size_t kI32Max = 2147483647;

// The closed adjacency of v: the rows of column v with v at its sorted place
// (a stored diagonal entry counts once), read without copying.
struct Closed {
  std::span<const std::size_t> rows;
  std::size_t v;
  std::size_t at;  // where v sits
  bool stored;     // v is among the rows

  Closed(const sparse::CscPattern& p, std::size_t node) : v(node) {
    rows = std::span<const std::size_t>(p.row_idx).subspan(p.col_ptr[v], p.col_ptr[v + 1] - p.col_ptr[v]);
    at = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), v) - rows.begin());
    stored = at < rows.size() && rows[at] == v;
  }
  std::size_t size() const { return rows.size() + (stored ? 0 : 1); }
  std::size_t operator[](std::size_t k) const {
    if (stored || k < at) return rows[k];
    return k == at ? v : rows[k - 1];
  }
};

// Length and hash of a closed adjacency: equal adjacencies have equal keys.
struct Key {
  std::size_t size;
  std::uint64_t hash;
  friend bool operator==(const Key&, const Key&) = default;
};

// A key only screens the pairs compared in full, so any function of the
// closed adjacency will do: a sum of mixed rows, where every row is mixed
// on its own (no chain from row to row) and v joins the sum when it is not
// stored, with no search for its place.
std::uint64_t mixed(std::size_t x) {
  std::uint64_t m = (static_cast<std::uint64_t>(x) + 1) * 0x9e3779b97f4a7c15ull;
  return m ^ (m >> 29);
}

[[gnu::always_inline]] inline Key key_of(const sparse::CscPattern& p, std::size_t v) {
  std::uint64_t h = 0;
  bool stored = false;
  const std::size_t begin = p.col_ptr[v], end = p.col_ptr[v + 1];
  for (std::size_t q = begin; q < end; ++q) {
    const std::size_t x = p.row_idx[q];
    stored |= x == v;
    h += mixed(x);
  }
  if (!stored) h += mixed(v);
  return Key{end - begin + (stored ? 0 : 1), h};
}

bool same(const Closed& a, const Closed& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) return false;
  return true;
}

}  // namespace

Supervariables Supervariables::of(const sparse::CscPattern& p) {
  check_pattern(p, "Supervariables::of");
  return of_checked(p);
}

Supervariables Supervariables::of_checked(const sparse::CscPattern& p) {
  const Vec<std::size_t> rep_of = representatives_checked(p);
  return from_representatives(rep_of);
}

Vec<std::size_t> Supervariables::representatives_checked(const sparse::CscPattern& p) {
  const std::size_t n = p.n;

  Vec<Key> keys = parallel::map(n, 256, [&](std::size_t v) { return key_of(p, v); });
  // Every node u indistinguishable from v lies in the closed adjacency of v
  // (u is in its own), so the smallest member of the group of v is the first
  // row u < v of column v with the same adjacency, or v itself. Only rows
  // with an equal key are compared in full; this needs no sort and costs one
  // pass over the entries when nothing groups.
  const Key* key = keys.data();
  Vec<std::size_t> rep_of = parallel::map(n, 256, [&](std::size_t v) {
    const Key kv = key[v];
    std::optional<Closed> cv;
    for (std::size_t q = p.col_ptr[v]; q < p.col_ptr[v + 1]; ++q) {
      const std::size_t u = p.row_idx[q];
      if (u >= v) break;
      if (key[u] != kv) continue;
      if (!cv) cv.emplace(p, v);
      if (same(*cv, Closed(p, u))) return u;
    }
    return v;
  });
  return rep_of;
}

Supervariables Supervariables::from_representatives(std::span<const std::size_t> rep_of) {
  const std::size_t n = rep_of.size();
  Supervariables sv;
  sv.group_of.resize(n);
  std::size_t g_count = 0;
  for (std::size_t v = 0; v < n; ++v) sv.group_of[v] = rep_of[v] == v ? g_count++ : sv.group_of[rep_of[v]];
  sv.offsets.assign(g_count + 1, 0);
  for (std::size_t v = 0; v < n; ++v) ++sv.offsets[sv.group_of[v] + 1];
  for (std::size_t g = 0; g < g_count; ++g) sv.offsets[g + 1] += sv.offsets[g];
  sv.members.resize(n);
  if (g_count == n) {
    std::iota(sv.members.begin(), sv.members.end(), std::size_t{0});
    return sv;
  }
  Vec<std::size_t> cursor(sv.offsets.begin(), sv.offsets.end() - 1);
  for (std::size_t v = 0; v < n; ++v) sv.members[cursor[sv.group_of[v]]++] = v;
  return sv;
}

void check_supervariables(const Supervariables& sv, std::size_t n, const char* where) {
  check_length(sv.group_of.size(), n, "group_of", where);
  check_length(sv.members.size(), n, "members", where);
  if (sv.offsets.empty() || sv.offsets.front() != 0 || sv.offsets.back() != n)
    contract_failure(where, "group offsets do not span the nodes");
  const std::size_t g_count = sv.offsets.size() - 1;
  for (std::size_t g = 0; g < g_count; ++g)
    if (sv.offsets[g + 1] <= sv.offsets[g]) contract_failure(where, "empty or decreasing group");
  for (std::size_t g = 0; g < g_count; ++g)
    for (std::size_t m = sv.offsets[g]; m < sv.offsets[g + 1]; ++m)
      if (sv.members[m] >= n || sv.group_of[sv.members[m]] != g) contract_failure(where, "member outside its group");
}

std::optional<QuotientGraph> compress(const Supervariables& sv, const sparse::CscPattern& p) {
  check_pattern(p, "compress");
  check_supervariables(sv, p.n, "compress");
  return compress_checked(sv, p);
}

std::optional<QuotientGraph> compress_checked(const Supervariables& sv, const sparse::CscPattern& p) {
  if (p.nnz() > kI32Max) return std::nullopt;
  const std::size_t g_count = sv.groups();
  if (g_count > kI32Max) return std::nullopt;
  const std::size_t chunks = std::min(8 * parallel::threads(), std::max<std::size_t>(g_count, 1));

  struct Chunk {
    Vec<std::int32_t> counts, rows;
  };
  auto parts = parallel::map(chunks, 1, [&](std::size_t c) {
    Chunk out;
    const std::size_t lo = g_count * c / chunks, hi = g_count * (c + 1) / chunks;
    Vec<std::int32_t> list;
    for (std::size_t s = lo; s < hi; ++s) {
      const std::size_t r = sv.members[sv.offsets[s]];
      list.clear();
      for (std::size_t q = p.col_ptr[r]; q < p.col_ptr[r + 1]; ++q) {
        const std::size_t g = sv.group_of[p.row_idx[q]];
        if (g != s) list.push_back(static_cast<std::int32_t>(g));
      }
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      out.counts.push_back(static_cast<std::int32_t>(list.size()));
      out.rows.insert(out.rows.end(), list.begin(), list.end());
    }
    return out;
  });

  QuotientGraph q;
  q.col_ptr.reserve(g_count + 1);
  q.col_ptr.push_back(0);
  std::size_t total = 0;
  for (auto& part : parts) total += part.rows.size();
  q.row_idx.reserve(total);
  for (auto& part : parts) {
    for (std::int32_t c : part.counts) q.col_ptr.push_back(q.col_ptr.back() + c);
    q.row_idx.insert(q.row_idx.end(), part.rows.begin(), part.rows.end());
  }
  return q;
}

Vec<std::int32_t> weights(const Supervariables& sv) {
  Vec<std::int32_t> w(sv.groups());
  for (std::size_t g = 0; g < w.size(); ++g) w[g] = static_cast<std::int32_t>(std::min(sv.size_of(g), kI32Max));
  return w;
}

}  // namespace tovik::symbolic
