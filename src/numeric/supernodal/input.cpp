#include "numeric/supernodal/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "logging.hpp"
#include "numeric/supernodal/analysis.hpp"
#include "symbolic/checks.hpp"
#include "symbolic/race.hpp"

namespace tovik::numeric::supernodal {
namespace {

struct Pair {
  std::uint32_t key;
  std::size_t entry;
};

// Sorts every group of pairs [ptr[g], ptr[g+1]) (shifted by base) by key and
// writes the keys and the program positions of the entries.
void finish_side(Vec<Pair>& pairs, std::span<const std::size_t> ptr, std::size_t base, Vec<std::uint32_t>& keys,
                 Vec<std::size_t>& dest) {
  const std::size_t groups = ptr.size() - 1;
  keys.resize(ptr[groups]);
  for (std::size_t g = 0; g < groups; ++g) {
    Pair* first = pairs.data() + base + ptr[g];
    Pair* last = pairs.data() + base + ptr[g + 1];
    auto less = [](const Pair& a, const Pair& b) { return a.key < b.key; };
    if (last - first <= 16) {
      for (Pair* p = first + 1; p < last; ++p) {
        Pair v = *p;
        Pair* q = p;
        for (; q > first && less(v, q[-1]); --q) *q = q[-1];
        *q = v;
      }
    } else {
      std::sort(first, last, less);
    }
    for (std::size_t p = ptr[g]; p < ptr[g + 1]; ++p) {
      const Pair& e = pairs[base + p];
      keys[p] = e.key;
      dest[e.entry] = base + p;
    }
  }
}

void running_sum(Vec<std::size_t>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) v[i] += v[i - 1];
}

// Shared shape of both builders: side(i, j) returns (is_l, group, key) of
// input entry (row i, column j).
template <class Side>
InputProgram build(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx, std::size_t n,
                   const char* where, Side&& side) {
  if (n > UINT32_MAX) symbolic::contract_failure(where, "order beyond 32-bit indices");
  if (col_ptr.size() != n + 1) symbolic::contract_failure(where, "column pointers do not match the analysis");
  symbolic::check_pattern(symbolic::PatternRef(n, col_ptr, row_idx), where);
  const std::size_t nnz = row_idx.size();
  InputProgram p;
  p.num_cols = n;
  p.fingerprint = sparse::pattern_fingerprint(col_ptr, row_idx);
  p.lptr.assign(n + 1, 0);
  p.uptr.assign(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      auto [is_l, group, key] = side(row_idx[k], j);
      ++(is_l ? p.lptr : p.uptr)[group + 1];
    }
  running_sum(p.lptr);
  running_sum(p.uptr);
  const std::size_t nl = p.lptr[n];

  Vec<Pair> pairs(nnz);
  Vec<std::size_t> lcur(p.lptr.begin(), p.lptr.end() - 1);
  Vec<std::size_t> ucur(p.uptr.begin(), p.uptr.end() - 1);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      auto [is_l, group, key] = side(row_idx[k], j);
      std::size_t at = is_l ? lcur[group]++ : nl + ucur[group]++;
      pairs[at] = {key, k};
    }
  Vec<std::size_t>().swap(lcur);
  Vec<std::size_t>().swap(ucur);
  p.dest.resize(nnz);
  finish_side(pairs, p.lptr, 0, p.lrows, p.dest);
  finish_side(pairs, p.uptr, nl, p.ucols, p.dest);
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
                                   const symbolic::SymbolicFactorization& symbolic) {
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
  return build(col_ptr, row_idx, n, where, [&](std::size_t i, std::size_t j) {
    const std::size_t pr = iperm[map ? map[i] : i];
    const std::size_t pc = iperm[j];
    if (pr < col_start[pc]) return Placement{false, pr, static_cast<std::uint32_t>(pc)};
    return Placement{true, pc, static_cast<std::uint32_t>(pr)};
  });
}

InputProgram InputProgram::symmetric(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                     std::span<const std::size_t> iperm) {
  constexpr const char* where = "InputProgram::symmetric";
  const std::size_t n = iperm.size();
  for (std::size_t v : iperm)
    if (v >= n) symbolic::contract_failure(where, "iperm entry outside the matrix");
  return build(col_ptr, row_idx, n, where, [&](std::size_t i, std::size_t j) {
    const std::size_t a = iperm[i], b = iperm[j];
    return Placement{true, std::min(a, b), static_cast<std::uint32_t>(std::max(a, b))};
  });
}

Result<const InputProgram*> symmetric_program(const SymbolicInner& inner, std::span<const std::size_t> col_ptr,
                                              std::span<const std::size_t> row_idx) {
  if (!inner.input.get() && inner.pattern_fingerprint != 0 &&
      sparse::pattern_fingerprint(col_ptr, row_idx) != inner.pattern_fingerprint)
    return fail(pattern_mismatch());
  return &inner.input_program<InputProgram>([&] {
    InputProgram p = logging::timed([] { return std::string("ldlt: input program"); },
                                    [&] { return InputProgram::symmetric(col_ptr, row_idx, inner.symbolic.iperm); });
    const std::size_t bytes = p.heap_bytes();
    return std::pair<InputProgram, std::size_t>(std::move(p), bytes);
  });
}

}  // namespace tovik::numeric::supernodal
