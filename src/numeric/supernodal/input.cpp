#include "numeric/supernodal/input.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// Shared shape of both builders: side(i, j) returns (is_l, group, key) of
// input entry (row i, column j), is_l always true without has_upper. Every
// group holds its entries by key ascending, equal keys in stored order.
template <class Side>
InputProgram build(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx, std::size_t n,
                   const char* where, std::optional<std::uint64_t> known_fingerprint, bool has_upper, Side&& side) {
  if (n > UINT32_MAX) symbolic::contract_failure(where, "order beyond 32-bit indices");
  if (col_ptr.size() != n + 1) symbolic::contract_failure(where, "column pointers do not match the analysis");
  symbolic::check_pattern(symbolic::PatternRef(n, col_ptr, row_idx), where);
  const std::size_t nnz = row_idx.size();
  InputProgram p;
  p.num_cols = n;
  p.fingerprint = known_fingerprint ? *known_fingerprint : sparse::pattern_fingerprint(col_ptr, row_idx);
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
  const bool short_groups = nnz <= 6 * groups;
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
      if (last - first <= 32) {
        // Insertion sort is stable: equal keys stay in stored order.
        for (Keyed* i = first + 1; i < last; ++i) {
          const Keyed v = *i;
          Keyed* j = i;
          for (; j > first && (j - 1)->key > v.key; --j) *j = *(j - 1);
          *j = v;
        }
      } else {
        // Entry numbers are distinct and ascend in stored order.
        std::sort(first, last, [](const Keyed& a, const Keyed& b) {
          return a.key != b.key ? a.key < b.key : a.entry < b.entry;
        });
      }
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
  if (has_upper)
    for (std::size_t r = 0; r <= n; ++r) p.uptr[r] = ptr[n + r] - nl;
  return p;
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
    for (std::size_t r : *row_map)
      if (r >= n) symbolic::contract_failure(where, "row map entry outside the matrix");
  }
  for (std::size_t v : symbolic.iperm)
    if (v >= n) symbolic::contract_failure(where, "iperm entry outside the matrix");
  Vec<std::size_t> col_start(n);
  for (const auto& sn : symbolic.supernodes)
    std::fill(col_start.begin() + static_cast<std::ptrdiff_t>(sn.first_col),
              col_start.begin() + static_cast<std::ptrdiff_t>(sn.first_col + sn.ncols), sn.first_col);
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
  for (std::size_t v : iperm)
    if (v >= n) symbolic::contract_failure(where, "iperm entry outside the matrix");
  return build(col_ptr, row_idx, n, where, known_fingerprint, false, [&](std::size_t i, std::size_t j) {
    const std::size_t a = iperm[i], b = iperm[j];
    return Placement{true, std::min(a, b), static_cast<std::uint32_t>(std::max(a, b))};
  });
}

Result<const InputProgram*> symmetric_program(const SymbolicInner& inner, std::span<const std::size_t> col_ptr,
                                              std::span<const std::size_t> row_idx, bool* built_here) {
  // Checked against the analysis once: the program keeps that fingerprint.
  std::optional<std::uint64_t> known;
  if (!inner.input.get() && inner.pattern_fingerprint != 0) {
    if (sparse::pattern_fingerprint(col_ptr, row_idx) != inner.pattern_fingerprint) return fail(pattern_mismatch());
    known = inner.pattern_fingerprint;
  }
  return &inner.input_program<InputProgram>([&] {
    InputProgram p = logging::timed([] { return std::string("ldlt: input program"); }, [&] {
      return InputProgram::symmetric(col_ptr, row_idx, inner.symbolic.iperm, known);
    });
    if (built_here) *built_here = true;
    const std::size_t bytes = p.heap_bytes();
    return std::pair<InputProgram, std::size_t>(std::move(p), bytes);
  });
}

}  // namespace tovik::numeric::supernodal
