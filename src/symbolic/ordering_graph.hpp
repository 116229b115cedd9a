#pragma once
// The bridge between the machine-word symmetric pattern of an analysis and
// the 32-bit ordering libraries: the 32-bit graph is built once (compressed
// into supervariables when that pays), every method orders it, and the
// result comes back as the permutation, elimination tree and column counts
// of the full matrix.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "error.hpp"
#include "memory.hpp"
#include "ordering/elimination_tree.hpp"
#include "solver_settings.hpp"
#include "sparse/csc.hpp"
#include "symbolic/once_cell.hpp"
#include "symbolic/supervariables.hpp"
#include "vocabulary.hpp"

namespace tovik::symbolic {

// The 32-bit graph every method receives.
struct Ordered {
  Vec<std::int32_t> col_ptr;
  Vec<std::int32_t> row_idx;
  std::optional<Supervariables> supervariables;  // present exactly when compressed
  std::optional<Vec<std::int32_t>> weights;      // group sizes when compressed
  // Found a valid pattern of the orderings and structurally symmetric once,
  // when built, for every method that orders it (the arrays are not changed
  // afterwards).
  bool symmetric = false;

  std::size_t vertices() const { return col_ptr.empty() ? 0 : col_ptr.size() - 1; }
};

// One ordering of the full matrix.
struct Structure {
  Vec<std::size_t> perm;  // new position -> input column
  ordering::EliminationTree tree;
  Vec<std::size_t> col_counts;  // diagonal included
};

// Where the pattern an OrderingGraph orders comes from.
enum class PatternSource {
  Caller,       // any pattern: checked, and its symmetry tested
  Symmetrized,  // made by sparse::try_symmetric_pattern (or its validated-input form), valid and symmetric as made
};

class OrderingGraph {
 public:
  OrderingGraph(const sparse::CscPattern& pattern, const SolverSettings& settings,
                PatternSource source = PatternSource::Caller)
      : pattern_(pattern), settings_(settings), source_(source) {}

  const sparse::CscPattern& pattern() const { return pattern_; }
  const SolverSettings& settings() const { return settings_; }

  // The cached 32-bit graph or its error text; built by the first caller.
  const std::expected<Ordered, std::string>& ordered() const;

  Result<Structure> order(OrderingMethod method, std::uint64_t seed) const;

  // The structure of the full matrix for a checked ordering of the graph's
  // vertices (of its groups when compressed): what order() does after the
  // method.
  Structure structure_of(Vec<std::size_t> vertex_order) const;

 private:
  // structure_of, or none once the settings' stop (when given) says so.
  std::optional<Structure> structure_unless_stopped(Vec<std::size_t> vertex_order,
                                                    const SolverSettings* stop) const;

  const sparse::CscPattern& pattern_;
  const SolverSettings& settings_;
  PatternSource source_;
  mutable OnceCell<std::expected<Ordered, std::string>> ordered_;
  // The pattern checked once for the structures of every ordering.
  mutable OnceCell<bool> pattern_checked_;
};

// The text of a pattern that the 32-bit ordering libraries cannot index.
extern const char* const kTooLargeForOrdering;

std::expected<std::pair<Vec<std::int32_t>, Vec<std::int32_t>>, std::string> to_i32(const sparse::CscPattern& pattern);

// The structure of the full pattern under perm (taken over).
Structure structure(const sparse::CscPattern& pattern, Vec<std::size_t> perm);

// A 32-bit ordering of 0..N-1 in machine words, or none when it is not a permutation.
std::optional<Vec<std::size_t>> checked(std::span<const std::int32_t> ordering, std::size_t n);

// The full structure for an ordering sv of the groups of a compressed graph.
Structure grouped_structure(const Ordered& ordered, std::span<const std::size_t> sv);
// The same, or none once the settings' stop (when given) says so.
std::optional<Structure> grouped_structure(const Ordered& ordered, std::span<const std::size_t> sv,
                                           const SolverSettings* stop);

}  // namespace tovik::symbolic
