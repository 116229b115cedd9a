#pragma once
// Fixtures of the LU analysis tests: matrices from column lists, random
// unsymmetric matrices, a log capture and brute-force references.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "scalar.hpp"
#include "scalar_types.hpp"
#include "sparse/general.hpp"
#include "test_data.hpp"

namespace lu_test {

using tovik_test::ScalarTypes;
using Entry = std::pair<std::size_t, double>;  // (row, value)
using Columns = std::vector<std::vector<Entry>>;

// A matrix from per-column (row, value) lists; rows get sorted. Complex
// values get an imaginary part of half the real one.
template <class T>
tovik::GeneralCsc<T> from_columns(const Columns& cols) {
  using R = tovik::RealOf<T>;
  tovik::GeneralCsc<T> a;
  a.n = cols.size();
  a.col_ptr.push_back(0);
  for (auto col : cols) {
    std::sort(col.begin(), col.end());
    for (auto [r, v] : col) {
      a.row_idx.push_back(r);
      a.values.push_back(tovik::make_scalar<T>(static_cast<R>(v), static_cast<R>(v / 2)));
    }
    a.col_ptr.push_back(a.row_idx.size());
  }
  return a;
}

// Each off-diagonal position present with probability p, values in [-1, 1];
// the diagonal present (value 4) with probability pdiag, else absent. With
// `hidden` a random permutation of entries is added so the matrix stays
// structurally nonsingular.
inline Columns random_columns(std::size_t n, double p, double pdiag, bool hidden, std::mt19937_64& rng) {
  std::bernoulli_distribution keep(p), diag(pdiag);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<std::size_t> perm(n);
  for (std::size_t k = 0; k < n; ++k) perm[k] = k;
  std::shuffle(perm.begin(), perm.end(), rng);
  Columns cols(n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      if (i == j) {
        if (diag(rng) || (hidden && perm[j] == i)) cols[j].emplace_back(i, 4.0);
      } else if (keep(rng) || (hidden && perm[j] == i)) {
        cols[j].emplace_back(i, val(rng));
      }
    }
  return cols;
}

// Collects log messages from any thread.
class Capture final : public tovik::logging::LogSink {
 public:
  void emit(tovik::LogLevel level, std::string_view message) override {
    std::lock_guard g(mu_);
    lines_.emplace_back(level, std::string(message));
  }
  // Messages starting with `prefix`, in order.
  std::vector<std::pair<tovik::LogLevel, std::string>> with_prefix(const std::string& prefix) {
    std::lock_guard g(mu_);
    std::vector<std::pair<tovik::LogLevel, std::string>> out;
    for (auto& l : lines_)
      if (l.second.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<tovik::LogLevel, std::string>> lines_;
};

// Installs a capture sink at a log level for one scope.
class LogScope {
 public:
  explicit LogScope(tovik::LogLevel level) : saved_(tovik::logging::level()) {
    auto sink = std::make_unique<Capture>();
    capture_ = sink.get();
    tovik::logging::set_sink(std::move(sink));
    tovik::logging::set_level(level);
  }
  ~LogScope() {
    tovik::logging::set_level(saved_);
    tovik::logging::reset_sink();
  }
  Capture& capture() { return *capture_; }

 private:
  tovik::LogLevel saved_;
  Capture* capture_;
};

// Lower pattern of B + B^T as sorted (row, column) pairs, row >= column.
inline std::set<std::pair<std::size_t, std::size_t>> brute_lower(std::size_t n, const std::vector<std::size_t>& col_ptr,
                                                                 const std::vector<std::size_t>& row_idx,
                                                                 const std::vector<std::size_t>* row_map) {
  std::set<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
      std::size_t r = row_map ? (*row_map)[row_idx[k]] : row_idx[k];
      out.emplace(std::max(r, j), std::min(r, j));
    }
  return out;
}

// Block symbolic LU of a boolean n x n matrix (rows as bit sets) whose
// diagonal blocks [f, e) are dense because pivoting stays inside them: per
// block the L rows below and U columns right of it, then the Schur update
// couples every such row with every such column.
struct BlockLu {
  std::vector<std::vector<std::uint32_t>> l, u;  // per block, sorted, beyond its range
};

inline BlockLu brute_block_lu(std::size_t n, std::vector<std::vector<bool>> m,
                              const std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
  BlockLu out;
  for (auto [f, e] : blocks) {
    std::vector<std::uint32_t> lrows, ucols;
    for (std::size_t i = e; i < n; ++i)
      for (std::size_t c = f; c < e; ++c)
        if (m[i][c]) {
          lrows.push_back(static_cast<std::uint32_t>(i));
          break;
        }
    for (std::size_t j = e; j < n; ++j)
      for (std::size_t r = f; r < e; ++r)
        if (m[r][j]) {
          ucols.push_back(static_cast<std::uint32_t>(j));
          break;
        }
    for (auto i : lrows)
      for (auto j : ucols) m[i][j] = true;
    out.l.push_back(std::move(lrows));
    out.u.push_back(std::move(ucols));
  }
  return out;
}

using test_data::matrices_dir;

}  // namespace lu_test
