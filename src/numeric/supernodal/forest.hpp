#pragma once
// The traversal of the supernodal forest that both left-looking numeric
// factorizations hand their per-supernode work to.
//
//   auto [refs, offsets] = emit_refcount_offsets(symbolic, schedule);
//   Result<void> r = ll_forest(symbolic, schedule, refs,
//       [&](std::size_t s) -> Result<void> { ... factor supernode s ... },
//       [&](std::size_t d) { ... finish the panel slot of d ... });
//
// Guarantees:
// - node(s) runs once per supernode, only after node() of every child (so of
//   every descendant) has succeeded; disjoint subtrees run at the same time.
// - emit(d) runs exactly once, after node() of every supernode whose update
//   list names d has returned (right after node(d) when none names d); it
//   may run beside unrelated node and emit steps.
// - The first failing node step raises a stop flag: no supernode starts
//   afterwards, steps already running finish, and the traversal returns the
//   first error stored once every started task has ended. No emit step runs
//   for a failed supernode or one whose readers never ran.
// - With one worker (parallel::threads() == 1) it is a loop in supernode
//   order on the calling thread; otherwise a loop over the leaves on the
//   current pool, each parent run next by the worker of its last child. No
//   recursion: the depth of the forest never reaches the stack.
// - emit_refs (one counter per supernode, from emit_refcount_offsets) is
//   counted down atomically in place and left consumed.
// - An internal fault (a broken index, an exception from a callback) is
//   raised on the calling thread after every started task has ended.
// - With a prepare step (several workers only): when node(c) starts, each
//   ancestor a of c whose descendants numbered below c have all finished
//   (found up the path of ancestors whose other children are done) may get
//   prepare(a, c) beside node(c) when ready(a, c) holds; prepare may read
//   those descendants. The step of c returns after all of them, so the
//   prepare steps of one supernode never overlap and end before its node.

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "numeric/supernodal/schedule.hpp"

namespace tovik::symbolic {
struct SymbolicFactorization;
}

namespace tovik::numeric::supernodal {

namespace detail {
// A borrowed callable: an object pointer and a trampoline.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>) FnRef(F& f)  // NOLINT: implicit from any callable lvalue
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// The optional look-ahead of a traversal: ready(a, c) says whether a has
// work worth a task among the descendants below c, prepare(a, c) does that
// part of node(a).
struct Prepare {
  FnRef<bool(std::size_t, std::size_t)> ready;
  FnRef<void(std::size_t, std::size_t)> prepare;
};

Result<void> ll_forest_impl(const symbolic::SymbolicFactorization& symbolic, const LlSchedule& schedule,
                            std::span<std::size_t> emit_refs, FnRef<Result<void>(std::size_t)> node,
                            FnRef<void(std::size_t)> emit, const Prepare* prepare);
}  // namespace detail

template <class Node, class Emit>
Result<void> ll_forest(const symbolic::SymbolicFactorization& symbolic, const LlSchedule& schedule,
                       std::span<std::size_t> emit_refs, Node&& node, Emit&& emit) {
  return detail::ll_forest_impl(symbolic, schedule, emit_refs, detail::FnRef<Result<void>(std::size_t)>(node),
                                detail::FnRef<void(std::size_t)>(emit), nullptr);
}

// The same with the prepare step described above.
template <class Node, class Emit, class Ready, class Prep>
Result<void> ll_forest(const symbolic::SymbolicFactorization& symbolic, const LlSchedule& schedule,
                       std::span<std::size_t> emit_refs, Node&& node, Emit&& emit, Ready&& ready, Prep&& prepare) {
  const detail::Prepare p{detail::FnRef<bool(std::size_t, std::size_t)>(ready),
                          detail::FnRef<void(std::size_t, std::size_t)>(prepare)};
  return detail::ll_forest_impl(symbolic, schedule, emit_refs, detail::FnRef<Result<void>(std::size_t)>(node),
                                detail::FnRef<void(std::size_t)>(emit), &p);
}

}  // namespace tovik::numeric::supernodal
