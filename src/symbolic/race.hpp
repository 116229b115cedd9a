#pragma once
// The ordering race: every candidate ordering of the symmetric pattern is
// computed (nested dissection joins for large problems), the one with the
// fewest predicted factor entries wins and is finished into the symbolic
// factorization: postorder, amalgamation strategy, permuted pattern and
// supernodes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "ordering/elimination_tree.hpp"
#include "solver_settings.hpp"
#include "sparse/csc.hpp"
#include "symbolic/ordering_graph.hpp"
#include "symbolic/supernode.hpp"
#include "vocabulary.hpp"

namespace tovik::symbolic {


// One candidate's ordering with its predicted factor.
struct Prefix {
  Vec<std::size_t> perm;  // new position -> input column
  ordering::EliminationTree tree;
  Vec<std::size_t> col_counts;
  std::size_t nnz = 0;
  OrderingMethod method = OrderingMethod::Amd;
};

struct SymbolicFactorization {
  Vec<std::size_t> perm;   // postordered, new position -> input column
  Vec<std::size_t> iperm;  // input column -> new position
  Vec<Supernode> supernodes;
  sparse::CscPattern pattern;  // the symmetric pattern in the new order
  std::size_t n = 0;
  std::size_t factor_nnz = 0;
  AmalgamationStrategy amalgamation = AmalgamationStrategy::Adjacency;
  OrderingMethod ordering = OrderingMethod::Amd;
};

// Parents of the tree renumbered by a postorder: the new parent of k is
// ipost[parent[post[k]]].
Vec<std::size_t> relabel(const ordering::EliminationTree& tree, std::span<const std::size_t> post,
                         std::span<const std::size_t> ipost);

Result<SymbolicFactorization> race(const sparse::CscPattern& pattern, const SolverSettings& settings,
                                   PatternSource source = PatternSource::Caller);

// One method (or the caller's given ordering) with its tree and counts.
Result<Prefix> prefix(const OrderingGraph& graph, const SolverSettings& settings, OrderingMethod method,
                      std::uint64_t seed);

// Predicted wall-clock work on `workers` threads: the larger of the total
// squared column counts per worker and the heaviest leaf-to-root path.
std::uint64_t prefix_work(const Prefix& prefix, std::size_t workers);

// The order the finish renumbers a candidate by, with the amalgamation
// strategy it picks: the postorder with children by subtree size and, for
// Renumber, that postorder postordered again with the children predicted to
// merge (predict_merges) after their siblings; post maps a position to a
// node of the tree as given, ipost is its inverse.
struct FinishOrder {
  Vec<std::size_t> post, ipost;
  AmalgamationStrategy strategy = AmalgamationStrategy::Adjacency;
};
FinishOrder finish_order(const ordering::EliminationTree& tree, std::span<const std::size_t> counts,
                         const SolverSettings& settings);

SymbolicFactorization finish(Prefix prefix, const sparse::CscPattern& pattern, const SolverSettings& settings);

// The pattern of a structurally symmetric pattern (checked, sorted columns)
// in the order perm (new position -> input column; iperm its inverse), its
// columns sorted: what ordering::amd::permute_checked_pattern gives.
sparse::CscPattern permute_symmetric_pattern(const sparse::CscPattern& pattern, std::span<const std::size_t> perm,
                                             std::span<const std::size_t> iperm);

// The supernode settings of a solver settings record with a resolved strategy.
SupernodeSettings supernode_settings(const SolverSettings& settings, AmalgamationStrategy strategy);

}  // namespace tovik::symbolic
