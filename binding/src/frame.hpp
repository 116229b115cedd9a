#pragma once
// The entry frame every analysis, factor and handle call follows: arguments
// converted with the interpreter lock held into values the call owns, one
// library call with the lock released, memory returned to the system, the
// outcome converted with the lock held again.

#include <cstddef>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common.hpp"
#include "convert_detail.hpp"
#include "memory.hpp"
#include "scalar.hpp"
#include "solver_settings.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::binding {

// "out of memory" as MemoryError.
PyErr out_of_memory();

// Runs a module function or method body: a failed allocation becomes
// MemoryError (a Python user's oversized request must not end the process or
// read as a broken invariant); everything else as `guarded` has it.
template <class F>
PyObject* entry(F&& body) {
  return guarded([&]() -> PyResult<nb::object> {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return raise(out_of_memory());
    }
  });
}

// Runs f with the interpreter lock released (through the exit-safe
// without_gil) and takes it back; f must not touch a Python object. A failed
// allocation inside comes back as MemoryError.
template <class F>
auto unlocked(F&& f) -> PyResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  const bool oom = without_gil([&] {
    try {
      out.emplace(f());
      return false;
    } catch (const std::bad_alloc&) {
      return true;
    }
  });
  if (oom) return raise(out_of_memory());
  return std::move(*out);
}

// Whether a lock-released call hands the allocator's freed memory back to the
// system before the outcome is looked at (the analyses and factorizations,
// which free large working sets).
enum class Collect : bool { no, yes };

// The library call of an entry: f (returning a Result) runs with the lock
// released, the allocator collects when asked, and the value comes back, or
// MemoryError for a failed allocation, or the library error as `map` (map_err
// unless given) has it.
template <class F, class Map = PyErr (*)(TovikError)>
auto call_unlocked(F&& f, Collect collect = Collect::no, Map map = &map_err)
    -> PyResult<typename std::invoke_result_t<F&>::value_type> {
  using V = typename std::invoke_result_t<F&>::value_type;
  auto r = unlocked(std::forward<F>(f));
  if (collect == Collect::yes) memory::collect();
  if (!r) return raise(std::move(r.error()));
  if (!*r) return raise(map(std::move(r->error())));
  if constexpr (std::is_void_v<V>)
    return {};
  else
    return std::move(**r);
}

// The check of the pending signal handlers (Ctrl-C raises KeyboardInterrupt,
// left set for the call to raise) when the calling thread, holding the
// interpreter lock, is the main one; null on any other (krylov.cpp, beside
// the Krylov runs' own).
namespace krylov {
settings::CallerCheck::Fn signal_check();
}  // namespace krylov

// PyErr_CheckSignals; on the main thread, which runs the handlers, the
// signals noted until then are marked as delivered
// (settings::CallerCheck::note_delivered): a call around this one does not
// hear them again, whether a handler raised or not.
inline int checked_signals() {
  const std::uint64_t upto = settings::CallerCheck::signal_count().load(std::memory_order_relaxed);
  const int r = PyErr_CheckSignals();
  if (krylov::signal_check() != nullptr) settings::CallerCheck::note_delivered(upto);
  return r;
}

// call_unlocked for a call that may run a KLU numeric phase: on the main
// thread that phase also runs the pending signal handlers now and then
// (settings::CallerCheck), so that Ctrl-C stops it; a handler that raised
// ends the call with its exception, whatever the library returned.
template <class F, class Map = PyErr (*)(TovikError)>
auto call_unlocked_heard(F&& f, Collect collect = Collect::no, Map map = &map_err)
    -> decltype(call_unlocked(std::forward<F>(f), collect, map)) {
  const settings::CallerScope scope(krylov::signal_check());
  auto r = call_unlocked(std::forward<F>(f), collect, map);
  if (scope.fired() && PyErr_Occurred()) return raise_fetched();
  return r;
}

// For a call's length on the main thread, while Python's SIGINT handler is
// signal.default_int_handler or a Python function: a C handler before
// Python's own counts each SIGINT (settings::CallerCheck::note_signal), then
// calls Python's, which leaves the handler pending as usual. Under the
// default handler the call's check hears the count at once on any worker
// (Signals::Stop); under a custom one the count wakes the check on the main
// thread, which runs the handler as its owner wrote it: one that raises
// stops the call with its exception, one that returns lets it go on
// (Signals::Wake). Built and destroyed with the interpreter lock held.
// Scopes nested on the main thread share the one installation, the last one
// out restoring the handler found; on another thread (`main` false), or
// while SIGINT is ignored or left to the system, nothing is installed
// (interrupt.cpp).
class SigintChain {
 public:
  explicit SigintChain(bool main);
  ~SigintChain();
  SigintChain(const SigintChain&) = delete;
  SigintChain& operator=(const SigintChain&) = delete;
  // Whether SIGINT is counted for this scope's length.
  bool active() const { return signals_ != settings::CallerCheck::Signals::Ignore; }
  // What a counted SIGINT does to the call's check.
  settings::CallerCheck::Signals signals() const { return signals_; }

 private:
  settings::CallerCheck::Signals signals_ = settings::CallerCheck::Signals::Ignore;
};

// call_unlocked_heard for a call that may run a supernodal factorization or
// an analysis, whose workers look only at atomics (never at Python): on the
// main thread it also counts Ctrl-C through a SigintChain, which the work
// hears at its next check on any worker (or, under a custom handler, at the
// main thread's next one); stopped by it, the call raises the pending
// KeyboardInterrupt or the handler's exception (the signal consumed once). A
// handler that raised before the work began stops it at its first check.
template <class F, class Map = PyErr (*)(TovikError)>
auto call_unlocked_signalled(F&& f, Collect collect = Collect::no, Map map = &map_err)
    -> decltype(call_unlocked(std::forward<F>(f), collect, map)) {
  const settings::CallerCheck::Fn check = krylov::signal_check();
  const SigintChain chain(check != nullptr);
  settings::CallerScope scope(check, chain.signals());
  // A Ctrl-C that came before the chain was in place (while the call
  // converted its arguments or analysed the pattern) stops the work at its
  // first check, as one during it would.
  if (check != nullptr && checked_signals() != 0) scope.fire();
  auto heard = [&](TovikError e) -> PyErr {
    if (e.kind() == TovikError::Kind::Interrupted && scope.signalled() && !PyErr_Occurred() &&
        checked_signals() == 0)
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    return map(std::move(e));
  };
  auto r = call_unlocked(std::forward<F>(f), collect, heard);
  if (scope.fired() && PyErr_Occurred()) return raise_fetched();
  return r;
}

// A value that holds Python references (an imported array's view) kept
// across a lock release. Destroyed with the interpreter lock held, it is
// released as usual; destroyed without it, by the forced unwind that ends a
// thread taking the lock back at interpreter exit, it is left alone:
// nothing may touch the interpreter then, and the process is ending.
template <class V>
class KeptAcross {
 public:
  explicit KeptAcross(V v) { new (storage_) V(std::move(v)); }
  KeptAcross(const KeptAcross&) = delete;
  KeptAcross& operator=(const KeptAcross&) = delete;
  ~KeptAcross() {
    if (PyGILState_Check() != 0) get().~V();
  }
  V& get() { return *std::launder(reinterpret_cast<V*>(storage_)); }

 private:
  alignas(V) std::byte storage_[sizeof(V)];
};

// One value per scalar type, in the arm order of the handles: float64,
// float32, complex128, complex64.
template <template <class> class M>
using PerScalar = std::variant<M<double>, M<float>, M<cplx<double>>, M<cplx<float>>>;

// The canonical dtype name of a scalar type.
template <class T>
constexpr const char* dtype_name() {
  if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, cplx<double>>)
    return "complex128";
  else
    return "complex64";
}

// The matrix arguments (n, indptr, indices, data) after argument binding:
// n converted, the two index arrays imported as one-dimensional int64
// arrays, data untouched. Errors name the parameter.
struct MatrixArgs {
  std::size_t n = 0;
  detail::IndexArg indptr;
  detail::IndexArg indices;
  PyObject* data = nullptr;
};
PyResult<MatrixArgs> matrix_args(const BoundArgs& bound);

// The keyword dictionary of a binding with **kwargs, or nullptr.
inline PyObject* kwargs_of(const BoundArgs& bound) {
  return bound.extra.is_valid() && PyDict_Size(bound.extra.ptr()) > 0 ? bound.extra.ptr() : nullptr;
}

// Value dispatch, value copy and matrix assembly on a converted pattern: the
// full matrix (GeneralCsc) or the lower triangle (CscMatrix). `validate`
// false (full matrices only) leaves the structure test to the library call;
// `takes` says what the call accepts, for a refused value array
// (dispatch_values). A value count other than the pattern's is refused
// before the values are copied.
template <template <class> class M>
PyResult<PerScalar<M>> assemble(const Pattern& pattern, PyObject* data, bool validate = true,
                                std::string_view takes = {});
// assemble of a full matrix taking the pattern's arrays over
// (Pattern::take_general): no copy of the pattern is made.
PyResult<PerScalar<GeneralCsc>> assemble_taking(Pattern&& pattern, PyObject* data, bool validate);

// Calls f.template operator()<T>() with the scalar type T that memory plans
// and estimates take from a dtype name's kind.
template <class F>
decltype(auto) with_kind(ScalarKind kind, F&& f) {
  if (kind.bytes == 4) return f.template operator()<float>();
  if (kind.bytes == 16) return f.template operator()<cplx<double>>();
  if (kind.complex) return f.template operator()<cplx<float>>();
  return f.template operator()<double>();
}

// A library vector handed to NumPy as a one-dimensional array without copying
// its elements: the array's owner keeps the vector.
template <class T>
PyResult<nb::object> adopt_vec(Vec<T>&& v);

// The int64 copy of machine-word indices as a NumPy array.
PyResult<nb::object> int64_array(std::span<const std::size_t> v);

// The type of a handle or analysis class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*);

// The end of a binding object that owns a heap record: `destroy` deletes the
// record, and the allocator returns the freed memory to the system.
template <class Destroy>
void free_owner(PyObject* self, Destroy&& destroy) {
  PyTypeObject* tp = Py_TYPE(self);
  destroy();
  memory::collect();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// A binding object that owns one heap record (the analysis objects).
template <class Record>
struct OwnerObject {
  PyObject_HEAD Record* record;
};

template <class Record>
Record& owned_record(PyObject* self) {
  return *reinterpret_cast<OwnerObject<Record>*>(self)->record;
}

// A new object of `type` owning `record`; `what` names the class in the
// internal failure of a class used before the module registered it.
template <class Record>
PyResult<nb::object> wrap_owner(PyTypeObject* type, Record&& record, const char* what) {
  if (type == nullptr) internal_failure(std::string(what) + " class used before registration");
  auto* owned = new Record(std::move(record));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    delete owned;
    return raise_fetched();
  }
  reinterpret_cast<OwnerObject<Record>*>(self)->record = owned;
  return nb::steal(self);
}

template <class Record>
void owner_dealloc(PyObject* self) {
  free_owner(self, [&] { delete reinterpret_cast<OwnerObject<Record>*>(self)->record; });
}

}  // namespace tovik::binding
