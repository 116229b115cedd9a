#include "numeric/supernodal/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "logging.hpp"
#include "parallel/parallel.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "symbolic/checks.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {
namespace {

// Where an input entry goes: its group, its key inside the group, its side.
struct Placed {
  std::uint32_t group;  // below n, which fits 32 bits
  std::uint32_t key;
  bool is_l;
};

void running_sum(Vec<std::size_t>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) v[i] += v[i - 1];
}

// Orders one group's dealt entries by key, equal keys by entry number
// (which ascends in stored order): by insertion for a short group, which
// keeps equal keys as they are.
template <class E, class Key, class Entry>
void sort_group(E* first, E* last, Key key, Entry entry) {
  if (last - first <= 32) {
    for (E* i = first + 1; i < last; ++i) {
      const E v = *i;
      E* j = i;
      for (; j > first && key(*(j - 1)) > key(v); --j) *j = *(j - 1);
      *j = v;
    }
  } else {
    std::sort(first, last, [&](const E& a, const E& b) {
      return key(a) != key(b) ? key(a) < key(b) : entry(a) < entry(b);
    });
  }
}

// Groups hold short runs when there are at most this many entries per group
// on average: dealt in stored order and then sorted one by one.
constexpr std::size_t kShortGroupEntries = 6;

// The serial builder into p (num_cols and fingerprint already set), for a
// checked pattern.
template <class Side>
void build_serial(InputProgram& p, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                  std::size_t n, bool has_upper, Side& side) {
  const std::size_t nnz = row_idx.size();
  memory::UninitBuffer<Placed> place(nnz);
  parallel::for_each(n, kColumnChunk, [&](std::size_t j) {
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      auto [is_l, group, key] = side(row_idx[k], j);
      place[k] = {static_cast<std::uint32_t>(group), key, is_l};
    }
  });
  // Groups 0..n-1 are the L groups, n..2n-1 the U groups (none without an
  // upper side). Every group holds its entries by key ascending, equal keys
  // in stored order.
  const std::size_t groups = has_upper ? 2 * n : n;
  Vec<std::size_t> ptr(groups + 1, 0);
  for (std::size_t k = 0; k < nnz; ++k) ++ptr[(place[k].is_l ? 0 : n) + place[k].group + 1];
  running_sum(ptr);
  const std::size_t nl = ptr[n];
  p.lrows.resize(nl);
  p.ucols.resize(nnz - nl);
  p.dest.resize(nnz);
  // Short groups (a few entries on average, as a grid's matrix gives) are
  // dealt in stored order and sorted one by one, each in one stretch of
  // memory. Longer ones would make those sorts costly: there the entries are ordered by key first
  // (counting, stored order kept among equal keys) and then dealt to their
  // groups in that order, which leaves every group sorted.
  const bool short_groups = nnz <= kShortGroupEntries * groups;
  auto deal_then_sort = [&]<class Word>(Word) {
    struct Keyed {
      std::uint32_t key;
      Word entry;
    };
    memory::UninitBuffer<Keyed> by_group(nnz);
    {
      // Cursors as narrow as the entry numbers: fewer cache lines to hit.
      Vec<Word> cur(groups);
      for (std::size_t g = 0; g < groups; ++g) cur[g] = static_cast<Word>(ptr[g]);
      for (std::size_t k = 0; k < nnz; ++k) {
        const Placed& e = place[k];
        by_group[cur[(e.is_l ? 0 : n) + e.group]++] = {e.key, static_cast<Word>(k)};
      }
    }
    parallel::for_each(groups, kColumnChunk, [&](std::size_t g) {
      Keyed* const first = by_group.data() + ptr[g];
      Keyed* const last = by_group.data() + ptr[g + 1];
      sort_group(first, last, [](const Keyed& e) { return e.key; }, [](const Keyed& e) { return e.entry; });
      std::uint32_t* const keys = g < n ? p.lrows.data() : p.ucols.data();
      const std::size_t base = g < n ? 0 : nl;
      for (std::size_t q = ptr[g]; q < ptr[g + 1]; ++q) {
        const Keyed& e = by_group[q];
        keys[q - base] = e.key;
        p.dest[e.entry] = q;
      }
    });
  };
  auto sort_then_deal = [&]<class Word>(Word) {
    struct Keyed {
      Word entry;
      std::uint32_t group;
      bool is_l;
    };
    Vec<Word> key_end(n + 1, 0);
    for (std::size_t k = 0; k < nnz; ++k) ++key_end[place[k].key];
    Word at = 0;
    for (std::size_t q = 0; q <= n; ++q) {
      const Word c = key_end[q];
      key_end[q] = at;
      at += c;
    }
    memory::UninitBuffer<Keyed> by_key(nnz);
    for (std::size_t k = 0; k < nnz; ++k) {
      const Placed& e = place[k];
      by_key[key_end[e.key]++] = {static_cast<Word>(k), e.group, e.is_l};
    }
    // key_end[q] now ends the run of key q.
    Vec<std::size_t> cur(ptr.begin(), ptr.end() - 1);
    std::size_t q = 0;
    for (std::size_t key = 0; key <= n; ++key) {
      const auto kv = static_cast<std::uint32_t>(key);
      for (const std::size_t end = key_end[key]; q < end; ++q) {
        const Keyed& e = by_key[q];
        const std::size_t pos = cur[(e.is_l ? 0 : n) + e.group]++;
        if (e.is_l) {
          p.lrows[pos] = kv;
        } else {
          p.ucols[pos - nl] = kv;
        }
        p.dest[e.entry] = pos;
      }
    }
  };
  auto deal = [&]<class Word>(Word w) {
    if (short_groups) {
      deal_then_sort(w);
    } else {
      sort_then_deal(w);
    }
  };
  // Entry numbers in 32 bits where they fit.
  if (nnz <= UINT32_MAX) {
    deal(std::uint32_t{});
  } else {
    deal(std::size_t{});
  }
  p.lptr.assign(ptr.begin(), ptr.begin() + static_cast<std::ptrdiff_t>(n + 1));
  p.uptr.resize(n + 1);
  for (std::size_t r = 0; r <= n; ++r) p.uptr[r] = has_upper ? ptr[n + r] - nl : 0;
}

// The parallel builder (same program as build_serial) for a pattern whose
// offsets are checked; its rows are checked here, before they are used.
// A stable parallel counting sort deals the entries to their groups:
// groups are gathered in blocks of 2^shift consecutive groups, every chunk
// of entries counts its entries per block, and after the prefix sums each
// chunk moves its entries, in stored order, to their blocks' runs. Each
// block then counts, deals and sorts its own groups apart from the others,
// in memory of its own. The U groups start at a block boundary so that no
// block holds both sides. Returns false at the first row outside the
// matrix (nothing of p to be used then). 32-bit groups and entry numbers.
template <class Side>
bool build_parallel(InputProgram& p, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                    std::size_t n, bool has_upper, Side& side, unsigned shift) {
  using Word = std::uint32_t;
  const std::size_t nnz = row_idx.size();
  const std::size_t width = std::size_t(1) << shift;
  const std::size_t u0 = has_upper ? (n + width - 1) / width * width : 0;  // first U group's bucket
  const std::size_t buckets = has_upper ? u0 + n : n;
  const std::size_t blocks = (buckets + width - 1) / width;
  const std::size_t span_len = std::max<std::size_t>(std::size_t(1) << 14, nnz / (4 * parallel::threads()) + 1);
  const std::size_t chunks = (nnz + span_len - 1) / span_len;

  // Bucket and key of every entry, then (reused) key and entry number of
  // every dealt position.
  struct Pair {
    Word a, b;
  };
  struct Item {
    Word bucket, key, entry;
  };
  memory::UninitBuffer<Pair> pairs(nnz);
  Vec<Word> count(chunks * blocks, 0);  // per chunk and block; then the chunk's cursors
  std::atomic<bool> bad_row{false};
  parallel::for_each(chunks, 1, [&](std::size_t c) {
    const std::size_t lo = c * span_len, hi = std::min(nnz, lo + span_len);
    Word* const mine = count.data() + c * blocks;
    // The column holding entry lo: the last one starting at or before it.
    const auto after = std::upper_bound(col_ptr.begin(), col_ptr.end(), lo);
    std::size_t j = static_cast<std::size_t>(after - col_ptr.begin()) - 1;
    for (std::size_t k = lo; k < hi; ++k) {
      while (col_ptr[j + 1] <= k) ++j;
      const std::size_t i = row_idx[k];
      if (i >= n) {
        bad_row.store(true, std::memory_order_relaxed);
        return;
      }
      const auto [is_l, group, key] = side(i, j);
      const auto b = static_cast<Word>(is_l ? group : u0 + group);
      pairs[k] = {b, key};
      ++mine[b >> shift];
    }
  });
  if (bad_row.load()) return false;
  Vec<std::size_t> block_start(blocks + 1);
  std::size_t at = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    block_start[b] = at;
    for (std::size_t c = 0; c < chunks; ++c) {
      const Word v = count[c * blocks + b];
      count[c * blocks + b] = static_cast<Word>(at);
      at += v;
    }
  }
  block_start[blocks] = at;
  const std::size_t nl = has_upper ? block_start[u0 >> shift] : nnz;

  memory::UninitBuffer<Item> by_block(nnz);
  parallel::for_each(chunks, 1, [&](std::size_t c) {
    const std::size_t lo = c * span_len, hi = std::min(nnz, lo + span_len);
    Word* const cur = count.data() + c * blocks;
    for (std::size_t k = lo; k < hi; ++k) {
      const Pair e = pairs[k];
      by_block[cur[e.a >> shift]++] = {e.a, e.b, static_cast<Word>(k)};
    }
  });

  p.lptr.resize(n + 1);
  p.uptr.resize(n + 1);
  p.lrows.resize(nl);
  p.ucols.resize(nnz - nl);
  p.dest.resize(nnz);
  Pair* const dealt = pairs.data();  // (key, entry) at every program position
  parallel::for_each(blocks, 1, [&](std::size_t b) {
    const std::size_t g0 = b << shift, g1 = std::min(buckets, g0 + width);
    const std::size_t first = block_start[b], last = block_start[b + 1];
    // end[q] ends group g0 + q once dealt; its start until then.
    Vec<Word> end(g1 - g0 + 1, 0);
    for (std::size_t q = first; q < last; ++q) ++end[by_block[q].bucket - g0 + 1];
    for (std::size_t q = 1; q < end.size(); ++q) end[q] += end[q - 1];
    const bool upper = g0 >= u0 && has_upper;
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t pos = first + end[g - g0];
      if (upper) {
        p.uptr[g - u0] = pos - nl;
      } else if (g < n) {
        p.lptr[g] = pos;
      }
    }
    for (std::size_t q = first; q < last; ++q) {
      const Item& e = by_block[q];
      dealt[first + end[e.bucket - g0]++] = {e.key, e.entry};
    }
    std::uint32_t* const keys = upper ? p.ucols.data() : p.lrows.data();
    const std::size_t base = upper ? nl : 0;
    std::size_t from = first;
    for (std::size_t q = 0; q + 1 < end.size(); ++q) {
      Pair* const lo = dealt + from;
      Pair* const hi = dealt + first + end[q];
      sort_group(lo, hi, [](const Pair& e) { return e.a; }, [](const Pair& e) { return e.b; });
      for (Pair* x = lo; x < hi; ++x) {
        const auto pos = static_cast<std::size_t>(x - dealt);
        keys[pos - base] = x->a;
        p.dest[x->b] = pos;
      }
      from = first + end[q];
    }
  });
  p.lptr[n] = nl;
  p.uptr[n] = nnz - nl;
  if (!has_upper) parallel::for_each(n, kColumnChunk * 8, [&](std::size_t r) { p.uptr[r] = 0; });
  return true;
}

// Entries from which the builder runs on several threads.
constexpr std::size_t kParallelEntries = std::size_t(1) << 15;

// Shared shape of both builders: side(i, j) returns (is_l, group, key) of
// input entry (row i, column j), is_l always true without has_upper. Every
// group holds its entries by key ascending, equal keys in stored order.
template <class Side>
InputProgram build(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx, std::size_t n,
                   const char* where, std::optional<std::uint64_t> known_fingerprint, bool has_upper, Side&& side) {
  if (n > UINT32_MAX) symbolic::contract_failure(where, "order beyond 32-bit indices");
  if (col_ptr.size() != n + 1) symbolic::contract_failure(where, "column pointers do not match the analysis");
  const std::size_t nnz = row_idx.size();
  InputProgram p;
  p.num_cols = n;
  const std::size_t groups = has_upper ? 2 * n : n;
  // Blocks of about a 64th of the groups (fewer runs per chunk to write
  // than a core keeps lines open for), at least 256 groups.
  unsigned shift = 8;
  while ((groups >> shift) > 64) ++shift;
  const std::size_t padded = has_upper ? ((n >> shift) + 1) * (std::size_t(1) << shift) + n : n;
  // Longer groups make the per-group sorts of the parallel builder cost more
  // than the serial one's counting: worth it from 4 threads, up to a few
  // dozen entries per group.
  const std::size_t threads = parallel::threads();
  const bool sorts_pay = nnz <= kShortGroupEntries * groups || (threads >= 4 && nnz <= 32 * groups);
  const bool parallel =
      nnz >= kParallelEntries && threads > 1 && sorts_pay && nnz <= UINT32_MAX && padded <= UINT32_MAX;
  auto work = [&] {
    if (parallel) {
      // The offsets here, the rows while they are placed; any defect is
      // reported by the serial check.
      const bool offsets_ok =
          col_ptr[0] == 0 && col_ptr[n] == nnz &&
          !parallel::any(n, kColumnChunk * 8, [&](std::size_t j) { return col_ptr[j + 1] < col_ptr[j]; });
      if (offsets_ok && build_parallel(p, col_ptr, row_idx, n, has_upper, side, shift)) return;
      symbolic::check_pattern(symbolic::PatternRef(n, col_ptr, row_idx), where);
      symbolic::contract_failure(where, "pattern refused");  // not reached: the check raises
    }
    symbolic::check_pattern(symbolic::PatternRef(n, col_ptr, row_idx), where);
    build_serial(p, col_ptr, row_idx, n, has_upper, side);
  };
  if (known_fingerprint) {
    p.fingerprint = *known_fingerprint;
    work();
  } else {
    // The digest is one serial chain: beside the rest.
    p.fingerprint = parallel::join([&] { return sparse::pattern_fingerprint(col_ptr, row_idx); }, work).first;
  }
  return p;
}

// Whether some value is n or more, over the current pool for a long array.
bool any_outside(std::span<const std::size_t> values, std::size_t n) {
  return parallel::any(values.size(), kColumnChunk * 8, [&](std::size_t i) { return values[i] >= n; });
}

struct Placement {
  bool is_l;
  std::size_t group;
  std::uint32_t key;
};

}  // namespace

TovikError pattern_mismatch() {
  return TovikError::invalid_input("matrix pattern does not match the analyzed pattern");
}

std::size_t InputProgram::heap_bytes() const {
  return 8 * (lptr.capacity() + uptr.capacity() + dest.capacity()) + 4 * (lrows.capacity() + ucols.capacity());
}

Result<void> InputProgram::check_pattern(std::span<const std::size_t> col_ptr,
                                         std::span<const std::size_t> row_idx) const {
  if (col_ptr.size() != num_cols + 1 || row_idx.size() != nnz() ||
      sparse::pattern_fingerprint(col_ptr, row_idx) != fingerprint)
    return fail(pattern_mismatch());
  return {};
}

InputProgram InputProgram::general(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                   std::optional<std::span<const std::size_t>> row_map,
                                   const symbolic::SymbolicFactorization& symbolic,
                                   std::optional<std::uint64_t> known_fingerprint) {
  constexpr const char* where = "InputProgram::general";
  const std::size_t n = symbolic.n;
  symbolic::check_length(symbolic.iperm.size(), n, "iperm", where);
  for (const auto& sn : symbolic.supernodes)
    if (sn.first_col > n || sn.ncols > n - sn.first_col)
      symbolic::contract_failure(where, "supernode columns outside the matrix");
  if (row_map) {
    symbolic::check_length(row_map->size(), n, "row map", where);
    if (any_outside(*row_map, n)) symbolic::contract_failure(where, "row map entry outside the matrix");
  }
  if (any_outside(symbolic.iperm, n)) symbolic::contract_failure(where, "iperm entry outside the matrix");
  const auto& sns = symbolic.supernodes;
  std::size_t covered = 0;
  for (const auto& sn : sns) covered = sn.first_col == covered ? covered + sn.ncols : n + 1;
  BulkVec<std::size_t> col_start(n);
  auto fill_run = [&](const symbolic::Supernode& sn) {
    std::fill(col_start.data() + sn.first_col, col_start.data() + sn.first_col + sn.ncols, sn.first_col);
  };
  if (covered == n) {
    // The supernodes cut the columns into consecutive runs: each column is
    // written once.
    parallel::for_each(sns.size(), kColumnChunk, [&](std::size_t s) { fill_run(sns[s]); });
  } else {
    std::fill(col_start.begin(), col_start.end(), 0);
    for (const auto& sn : sns) fill_run(sn);
  }
  const std::size_t* map = row_map ? row_map->data() : nullptr;
  const std::size_t* iperm = symbolic.iperm.data();
  return build(col_ptr, row_idx, n, where, known_fingerprint, true, [&](std::size_t i, std::size_t j) {
    const std::size_t pr = iperm[map ? map[i] : i];
    const std::size_t pc = iperm[j];
    if (pr < col_start[pc]) return Placement{false, pr, static_cast<std::uint32_t>(pc)};
    return Placement{true, pc, static_cast<std::uint32_t>(pr)};
  });
}

InputProgram InputProgram::symmetric(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                     std::span<const std::size_t> iperm,
                                     std::optional<std::uint64_t> known_fingerprint) {
  constexpr const char* where = "InputProgram::symmetric";
  const std::size_t n = iperm.size();
  if (any_outside(iperm, n)) symbolic::contract_failure(where, "iperm entry outside the matrix");
  return build(col_ptr, row_idx, n, where, known_fingerprint, false, [&](std::size_t i, std::size_t j) {
    const std::size_t a = iperm[i], b = iperm[j];
    return Placement{true, std::min(a, b), static_cast<std::uint32_t>(std::max(a, b))};
  });
}

Result<const InputProgram*> symmetric_program(const SymbolicInner& inner, std::span<const std::size_t> col_ptr,
                                              std::span<const std::size_t> row_idx, bool* built_here) {
  auto make = [&](std::optional<std::uint64_t> known) {
    return logging::timed([] { return std::string("ldlt: input program"); },
                          [&] { return InputProgram::symmetric(col_ptr, row_idx, inner.symbolic.iperm, known); });
  };
  auto keep = [&](auto&& program) {
    return &inner.input_program<InputProgram>([&] {
      InputProgram p = program();
      if (built_here) *built_here = true;
      const std::size_t bytes = p.heap_bytes();
      return std::pair<InputProgram, std::size_t>(std::move(p), bytes);
    });
  };
  if (inner.input.get() || inner.pattern_fingerprint == 0) return keep([&] { return make(std::nullopt); });
  // Checked against the analysis once (the program keeps that fingerprint),
  // the digest beside the build: a program of another pattern is dropped.
  std::exception_ptr failed;
  auto [built, digest] = parallel::join(
      [&]() -> std::optional<InputProgram> {
        try {
          return make(inner.pattern_fingerprint);
        } catch (...) {
          failed = std::current_exception();
          return std::nullopt;
        }
      },
      [&] { return sparse::pattern_fingerprint(col_ptr, row_idx); });
  if (digest != inner.pattern_fingerprint) return fail(pattern_mismatch());
  if (failed) std::rethrow_exception(failed);
  return keep([&] { return std::move(*built); });
}

}  // namespace tovik::numeric::supernodal
