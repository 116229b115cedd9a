#pragma once
// The quotient graph of a symmetric pattern during minimum-degree elimination.

#include <cstddef>
#include <cstdint>
#include <tovik_ordering_core/core.hpp>

namespace tovik_ordering_core::quotient_graph {

// mirror(x) = -x - 2 encodes a node or size in a field whose -1 means "none";
// it is its own inverse.
constexpr std::int32_t mirror(std::int32_t x) { return -x - 2; }

// The fields of one node, kept together: a step reads most of them for each
// variable of the new element, so one cache line serves where separate arrays
// would each need their own.
struct Node {
  std::int32_t list_start;     // -1 no list; mirror(p) when absorbed into p
  std::int32_t list_len;
  std::int32_t element_count;  // elements at the head of a variable's list; mirror(front) for an element
  std::int32_t weight;         // supervariable size; negated inside the pivot's element
  std::int32_t degree;         // approximate external degree; an element's degree when made
  std::int32_t mark;           // read against mark_flag; 0 marks a dead element
  std::int32_t next;           // degree (or score) list links
  std::int32_t prev;
};

// One record shared by the elimination loops and the final permutation. The
// node array has n entries, bucket_head n_buckets (at least n).
struct Workspace {
  Vec<std::int32_t> index_space;  // all lists, with elbow room
  Vec<Node> node;
  Vec<std::int32_t> bucket_head;  // degree (or score) buckets, also the hash buckets of a step
  Vec<std::int64_t> score;        // fill score of a variable (minimum fill)
  Vec<std::uint64_t> list_heads;  // a compaction's bit per list start

  std::size_t n = 0;
  std::size_t capacity = 0;
  std::size_t free_pos = 0;
  std::size_t min_bucket = 0;
  std::size_t eliminated = 0;
  std::int32_t mark_flag = 0;
  std::int32_t mark_limit = 0;
  std::int32_t max_element_degree = 0;
  std::int32_t compactions = 0;
  std::int32_t dense_count = 0;
  std::int32_t mass_eliminations = 0;
  std::int32_t merged_supervariables = 0;
  // The caller's stop flag; a loop that saw it set leaves stopped true and
  // the elimination unfinished.
  StopFlag stop = nullptr;
  // The caller's own look, called every kCheckPollSteps pivots.
  StopCheck check;
  std::uint32_t since_check = 0;
  bool stopped = false;

  // Whether the loop should give up now, looked at every pivot: the late
  // pivots of a large pattern can take tens of microseconds each, and a
  // caller that stops an ordering it no longer needs waits for it (a relaxed
  // load per pivot costs nothing beside a pivot's work).
  bool stop_now() {
    if (!stop_requested(stop) && !checked()) return false;
    stopped = true;
    return true;
  }
  bool checked() {
    if (!check || ++since_check < kCheckPollSteps) return false;
    since_check = 0;
    return check();
  }

  // Copies the off-diagonal adjacency of the pattern, sets dense and empty
  // nodes aside and files every other node in the bucket of its degree.
  // Fails with IndexOverflow when n or the list storage exceeds 32 bits.
  // A pattern that is not structurally symmetric is read as its symmetric
  // closure; an initial degree inflated to n or more by duplicate entries is
  // capped at n - 1 so it always has a bucket. Without `scores` (minimum
  // degree never reads them) the score array stays empty.
  static OrderingResult<Workspace> new_with_n_buckets(const OrderingPattern& pattern, const double& alpha,
                                                      std::size_t n_buckets, bool scores = true);

  // The same into this record, whose arrays keep their storage: a caller
  // ordering many small patterns in turn allocates once for the largest.
  // Every field is set as by new_with_n_buckets.
  OrderingResult<void> reset(const OrderingPattern& pattern, const double& alpha, std::size_t n_buckets,
                             bool scores = true);
};

// The dense-row threshold d for order n and factor alpha.
std::size_t dense_threshold(std::size_t n, double alpha);

}  // namespace tovik_ordering_core::quotient_graph
