// The Krylov call frame's non-generic parts: argument conversion, the settings
// record, the restart check, and the unpreconditioned module functions
// gmres_plain, gmres_block_plain, cocg_plain and cocr_plain. The KrylovResult
// class is in krylov_result.cpp, the Recycle workspace in recycle.cpp.

#include "krylov.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "frame.hpp"
#include "memory.hpp"
#include "text.hpp"

namespace tovik::binding::krylov {

// Reads the residual target for every entry in this namespace, through shared_args. A null pointer
// means the argument was left out and gives the default; None is not taken for that and goes to
// to_real. Zero and infinity both pass the range test, so later code has to accept them.
PyResult<double> tol_arg(PyObject* obj) {
  if (obj == nullptr) return kDefaultTol;
  auto v = to_real(obj);
  if (!v) return raise(argument_error("tol", std::move(v.error())));
  // A NaN or negative target can never be met: refuse it rather than run out the budget.
  if (!(*v >= 0.0))
    return raise(PyErr::value_error(fmt::format("tol must be a number >= 0, got {}", text::real_repr(*v))));
  // At this point the value is 0 or more and not NaN, which lets the run compare residuals with it
  // without testing again.
  return *v;
}

// Turns a Python int into a count from 0 to `most`, inclusive. Too large a value can fail in two
// ways: one that to_count itself refuses with OverflowError gets that type again with the range in
// its text, while one that converts but exceeds `most` is a ValueError. Both texts name the
// argument.
PyResult<std::size_t> count_arg(std::string_view name, PyObject* obj, std::size_t most) {
  auto v = to_count(obj);
  if (!v) {
    // The interpreter's text for a negative int speaks of conversions.
    if (v.error().type() == PyExc_OverflowError)
      return raise(PyErr::with(PyExc_OverflowError,
                               fmt::format("{} must be an int from 0 to {}, got {}", name, most, repr_of(obj))));
    // Other failures, such as a wrong type, keep their own error and only gain the argument's
    // name.
    return raise(argument_error(name, std::move(v.error())));
  }
  // Reached only with a converted value. For callers that pass the largest size_t as `most` this
  // test cannot fail, so the conversion alone sets their limit.
  if (*v > most) return raise(PyErr::value_error(fmt::format("{} must be at most {}, got {}", name, most, *v)));
  return *v;
}

// Only a null pointer, an argument left out, selects the default budget. None goes on to count_arg
// like any other object, unlike in restart_arg, where None has a meaning. Zero is a valid budget
// here; check_restart still counts one step for it.
PyResult<std::size_t> maxit_arg(PyObject* obj) {
  if (obj == nullptr) return kDefaultMaxit;
  return count_arg("maxit", obj, std::numeric_limits<std::size_t>::max());
}

// The two wrappers say different things: the outer one carries a Python error, the inner one is
// empty when the caller left the basis size to the run. An explicit 0 stays 0 here and is not the
// same as empty; check_restart raises it to one step when it counts storage.
PyResult<std::optional<std::size_t>> restart_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::size_t>();
  // Any count: what a basis of that size would need is check_restart's to refuse.
  auto v = count_arg("restart", obj, std::numeric_limits<std::size_t>::max());
  // The error already names "restart", so it is passed on without more text.
  if (!v) return raise(std::move(v.error()));
  return std::optional<std::size_t>(*v);
}

// Checks the shape and the index arrays of a replacement matrix before the scalar type matters.
// The result is empty for None or an argument left out, meaning the factored matrix is iterated
// on. The `data` entry is only stored: its dtype is checked later, by operator_matrix, once the
// scalar type is chosen.
PyResult<std::optional<OperatorTuple>> operator_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<OperatorTuple>();
  // A tuple or a subclass of it is needed; a list of the same four entries is refused. The
  // PyTuple_GET_SIZE and PyTuple_GET_ITEM macros below do no type check of their own, so this test
  // has to come first.
  if (!PyTuple_Check(obj))
    return raise(argument_error("operator", conversion_error(obj, "tuple[int, ndarray, ndarray, object]")));
  // The length is checked before any entry is read, because PyTuple_GET_ITEM does not check its
  // index either.
  const Py_ssize_t len = PyTuple_GET_SIZE(obj);
  if (len != 4)
    return raise(PyErr::value_error(fmt::format("expected tuple of length 4, but got tuple of length {}", len)));
  OperatorTuple t;
  // The dimension comes first since the pattern is built from it: a CSC matrix of order n has n +
  // 1 column pointers, so n = 3 calls for an `indptr` of length 4.
  auto n = order_arg(PyTuple_GET_ITEM(obj, 0), "operator");
  if (!n) return raise(std::move(n.error()));
  t.n = *n;
  t.indptr = PyTuple_GET_ITEM(obj, 1);
  t.indices = PyTuple_GET_ITEM(obj, 2);
  t.data = PyTuple_GET_ITEM(obj, 3);
  // The two index views live only until this function returns. What is kept for the run is the
  // Pattern built from them, next to the entries of the tuple.
  auto indptr = detail::index_arg(t.indptr, "operator", "indptr");
  if (!indptr) return raise(std::move(indptr.error()));
  auto indices = detail::index_arg(t.indices, "operator", "indices");
  if (!indices) return raise(std::move(indices.error()));
  auto pattern = Pattern::from_args(t.n, *indptr, *indices);
  if (!pattern) return raise(std::move(pattern.error()));
  t.pattern = std::move(*pattern);
  // Moved, not copied, into the result, so the index data in the pattern is not duplicated on the
  // way out.
  return std::optional<OperatorTuple>(std::move(t));
}

namespace {

// The order of the names is a contract with handle_args, which reads by position: b at 0, tol at
// 1, maxit at 2, restart at 3, x0 at 4, recycle at 5, operator at 6. A name inserted in the middle
// shifts every position after it, and both places must change together.
const char* const kGmresParams[] = {"b", "tol", "maxit", "restart", "x0", "recycle", "operator"};
// The same order without recycle, so operator moves up to position 5.
const char* const kBlockParams[] = {"b", "tol", "maxit", "restart", "x0", "operator"};
// The short-recurrence methods keep no basis and take no starting guess, which leaves operator at
// position 3. handle_args relies on that number.
const char* const kCgParams[] = {"b", "tol", "maxit", "operator"};
const char* const kRecycleParams[] = {"k"};

// What every Krylov docstring says of `final_res`, `converged` and `stop`.
#define TOVIK_KRYLOV_VERDICT                                                    \
  "    ``final_res`` is measured once, at the end, in double precision\n"       \
  "    whatever the dtype (the values widened): ``norm(b - A x) / norm(b)``\n"  \
  "    of the returned ``x``; where the rounding of that measure could\n"      \
  "    decide, it is measured again with compensated sums, nearly exactly.\n"  \
  "    ``converged`` is true, and ``stop`` is \"converged\", only when that\n"  \
  "    figure, with a bound on its own rounding, is at or below ``tol``: a\n"  \
  "    row of k entries rounds about k times, ``k * 2**-53 * (abs(A) @\n"      \
  "    abs(x) + abs(b))`` row by row (``abs`` of a complex value taken as\n"   \
  "    ``|re| + |im|``).\n"
// The closing entry of a list of stop reasons, kept apart from the verdict text so that each
// method can put its own "max_iter" and "breakdown" wording between the two. It begins with "or"
// and therefore has to come last in the sentence.
#define TOVIK_KRYLOV_STALLED                                                     \
  "    or \"stalled\" when the iteration's own residual met ``tol`` but the\n"   \
  "    measure does not show it: ``tol`` within the measure's rounding or\n"    \
  "    below the exact residual, more digits than single precision carried,\n" \
  "    or a solution too small (subnormal) or too large for the dtype.\n"

// The first line, up to the "--" and the blank line, is CPython's text signature form: the
// interpreter splits it off and serves it to inspect.signature, with `$self` as the bound
// argument. Changing that layout turns the signature into ordinary help text. Its parameters must
// match kGmresParams in name and order, and the defaults come from macros instead of typed
// numbers.
constexpr const char* kGmresDoc =
    "gmres($self, b, " TOVIK_KRYLOV_DEFAULTS ", restart=None, x0=None, recycle=None, operator=None)\n--\n\n"
    "Flexible restarted GMRES with this factor as the preconditioner.\n"
    "\n"
    "The iteration polls the interrupt flag of the settings the handle was\n"
    "factored with (once it is set, RuntimeError \"iteration interrupted by\n"
    "the caller's flag: gmres stopped before it converged\") and, on the main\n"
    "thread, Ctrl-C (KeyboardInterrupt), as the other Krylov methods do.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side, of exactly this handle's ``dtype``.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target: the iteration stops when\n"
    "    ``norm(b - A x) <= tol * norm(b)``. NaN or negative: ValueError.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "restart : int, optional\n"
    "    Arnoldi basis size, any count (0 counts as 1); a cycle takes at most\n"
    "    ``maxit`` steps, so the basis holds ``min(restart, maxit)``. A basis\n"
    "    that does not fit in memory is refused (MemoryError naming the\n"
    "    bytes) before anything is allocated, and so is a call whose whole\n"
    "    need does not (the copies of ``b`` and ``x0``, ``x``, the basis,\n"
    "    the work vectors, a recycle space). None: chosen so that the basis\n"
    "    stays under 1 GiB, between 20 and 80.\n"
    "x0 : ndarray, shape (n,), optional\n"
    "    Initial guess (warm start).\n"
    "recycle : Recycle, optional\n"
    "    Deflation subspace carried across calls (from :meth:`recycle`); None:\n"
    "    plain GMRES.\n"
    "operator : tuple, optional\n"
    "    ``(n, indptr, indices, data)`` of a different CSC matrix to iterate on,\n"
    "    with this factor as the preconditioner; None: the factored matrix.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n,), ``converged``, ``iters``, ``final_res`` (a float)\n"
    "    and ``stop``; unpacks as a 5-tuple.\n" TOVIK_KRYLOV_VERDICT
    "    ``stop`` is otherwise \"max_iter\" when the budget ran out (``x`` is\n"
    "    then the restart iterate with the smallest residual), \"breakdown\"\n"
    "    when that residual is not finite (NaN or infinite data; the run ends\n"
    "    at once),\n" TOVIK_KRYLOV_STALLED;

// Does not use the shared verdict text, because here `final_res` has one value per column and
// `converged` speaks for all of them. A change to how a single solution is judged has to be
// carried into this wording by hand.
constexpr const char* kBlockDoc =
    "gmres_block($self, b, " TOVIK_KRYLOV_DEFAULTS ", restart=None, x0=None, operator=None)\n--\n\n"
    "Block GMRES on all columns of ``b`` at once, with this factor as the\n"
    "preconditioner.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n, nrhs)\n"
    "    Right-hand sides, of exactly this handle's ``dtype``.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target per column.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "restart : int, optional\n"
    "    Block Arnoldi basis size, any count (0 counts as 1; see :meth:`gmres`).\n"
    "x0 : ndarray, shape (n, nrhs), optional\n"
    "    Initial guess.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n, nrhs), ``converged``, ``iters``, ``final_res`` with\n"
    "    one value per column, and ``stop``. Every column is judged on its own\n"
    "    as :meth:`gmres` judges its ``x``: ``final_res[c]`` is column c's\n"
    "    residual measured in double at the end, and ``converged`` is true\n"
    "    only when every column shows ``tol`` met. Otherwise ``stop`` is\n"
    "    \"max_iter\" or \"breakdown\" when a column the iteration did not\n"
    "    finish missed, else \"stalled\" (the iteration finished every column\n"
    "    but the measure does not show some of them). No columns:\n"
    "    RuntimeError.";

// The signature has neither restart nor x0, in step with kCgParams. The verdict and stalled texts
// are the shared ones, so only the "max_iter" and "breakdown" part between them is particular to
// this method.
constexpr const char* kCocgDoc =
    "cocg($self, b, " TOVIK_KRYLOV_DEFAULTS ", operator=None)\n--\n\n"
    "Conjugate orthogonal conjugate gradient (COCG) with this factor\n"
    "as the preconditioner: the short-recurrence method for\n"
    "complex-symmetric (``A = A^T``) and real symmetric operators.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    x, converged, iters, final_res, stop. The recurrence residual only\n"
    "    proposes convergence: the true residual of the iterate is formed, and\n"
    "    where it misses ``tol`` the iteration goes on from it while budget\n"
    "    remains.\n" TOVIK_KRYLOV_VERDICT
    "    ``stop`` is otherwise \"max_iter\", \"breakdown\" (a recurrence\n"
    "    denominator exactly zero, or a step or its residual not finite: NaN or\n"
    "    infinite data),\n" TOVIK_KRYLOV_STALLED;

// Refers to the cocg text for how a result is judged, so an edit there changes what this one
// promises as well.
constexpr const char* kCocrDoc =
    "cocr($self, b, " TOVIK_KRYLOV_DEFAULTS ", operator=None)\n--\n\n"
    "Conjugate orthogonal conjugate residual (COCR) with this factor\n"
    "as the preconditioner; the minimal-residual sibling of\n"
    ":meth:`cocg`, for complex-symmetric operators.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    x, converged, iters, final_res, stop, judged as in :meth:`cocg`\n"
    "    (``final_res`` measured in double at the end; \"stalled\" when the\n"
    "    measure does not show the ``tol`` the iteration met). The iteration\n"
    "    also starts afresh from the true residual when its recurrence stalls\n"
    "    or grows (as it does over a single-precision factor).";

// The stated range for `k` is plain text, so a change of that limit needs a change here too.
constexpr const char* kRecycleMethodDoc =
    "recycle($self, k)\n--\n\n"
    "A workspace holding up to ``k`` deflation vectors for a sequence of\n"
    ":meth:`gmres` calls.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "k : int\n"
    "    Maximum number of deflation vectors kept, 0 to 65536; with 0 the\n"
    "    calls keep none and run without deflation.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Recycle\n"
    "    An empty workspace of this handle's ``dtype``, to be passed as\n"
    "    ``recycle=`` to :meth:`gmres`.";

}  // namespace

// The returned span points at a static array and stays valid for the life of the program. The
// switch has no default label, so a compiler that warns about unhandled enumerators can point at a
// newly added method; until it gets a case, such a method would fall through to the gmres names.
std::span<const char* const> handle_params(Method m) {
  switch (m) {
    case Method::GmresBlock:
      return kBlockParams;
    case Method::Cocg:
    case Method::Cocr:
      return kCgParams;
    case Method::Gmres:
      break;
  }
  // Gmres leaves the switch by `break` to arrive here, which also gives the function a return on
  // every path.
  return kGmresParams;
}

// Pairs with handle_params: the signature in the chosen docstring and the names returned there
// describe the same call, so a new method needs a case in both.
const char* handle_doc(Method m) {
  switch (m) {
    case Method::GmresBlock:
      return kBlockDoc;
    case Method::Cocg:
      return kCocgDoc;
    case Method::Cocr:
      return kCocrDoc;
    case Method::Gmres:
      break;
  }
  return kGmresDoc;
}

// Kept apart from handle_params because `recycle` makes a workspace and is not one of the methods
// of the Method enumeration.
std::span<const char* const> recycle_params() { return kRecycleParams; }
const char* recycle_doc() { return kRecycleMethodDoc; }

namespace {

// The arguments every Krylov entry shares, at consecutive positions from
// `first`: tol, maxit and, for the GMRES pair, restart and x0 (held).
PyResult<void> shared_args(KrylovArgs& out, const BoundArgs& a, std::size_t first, bool gmres_pair) {
  // Arguments are converted in signature order and the first failure ends the call, so with both a
  // bad tol and a bad maxit the caller hears about tol.
  auto tol = tol_arg(a[first]);
  if (!tol) return raise(std::move(tol.error()));
  out.tol = *tol;
  auto maxit = maxit_arg(a[first + 1]);
  if (!maxit) return raise(std::move(maxit.error()));
  out.maxit = *maxit;
  // For the other methods `first + 2` is not a restart at all: in a handle call it is the
  // operator, at position 3, and in a plain call it lies past the end of the names. Restart and x0
  // then keep the defaults of KrylovArgs.
  if (gmres_pair) {
    auto restart = restart_arg(a[first + 2]);
    if (!restart) return raise(std::move(restart.error()));
    out.restart = *restart;
    // None and an argument left out both end up as null, so later code has one test for "no
    // guess". The array itself is not examined here, as the scalar type it must have is not known
    // in this function.
    out.x0 = a[first + 3] == Py_None ? nullptr : a[first + 3];
  }
  return {};
}

}  // namespace

// Turns the bound arguments of a handle method into a KrylovArgs. Position 0, the right-hand side,
// is left to the caller, and the interrupt flags are not filled in here either. Nothing is
// computed, so a bad argument is refused before any run starts.
PyResult<KrylovArgs> handle_args(Method m, const BoundArgs& a) {
  KrylovArgs out;
  const bool gmres_pair = m == Method::Gmres || m == Method::GmresBlock;
  if (auto s = shared_args(out, a, 1, gmres_pair); !s) return raise(std::move(s.error()));
  // The first position after the shared arguments: b, tol, maxit, restart and x0 take 0 to 4 for
  // the GMRES pair, and b, tol and maxit take 0 to 2 for the others. This is where operator
  // stands, except in gmres, which has recycle there.
  std::size_t next = gmres_pair ? 5 : 3;
  if (m == Method::Gmres) {
    PyObject* r = a[5];
    if (r != nullptr && r != Py_None) {
      // The type is checked here so that a wrong object gives an error naming the argument, and
      // code that uses `recycle` later can count on a Recycle object.
      if (!is_recycle(r)) return raise(argument_error("recycle", conversion_error(r, "Recycle")));
      out.recycle = r;
    }
    // Recycle took position 5, which puts operator at 6 for this method alone.
    next = 6;
  }
  auto op = operator_arg(a[next]);
  if (!op) return raise(std::move(op.error()));
  out.op = *op;
  return out;
}

namespace {

// The main thread of this process, the only one that runs signal handlers,
// as `threading` names it; asked again in a forked child. Read and written
// with the interpreter lock held.
struct MainThread {
  // No running process sees 0 as its own id, so the initial value makes the first call of
  // on_main_thread do the lookup.
  pid_t pid = 0;
  // Meaningful only together with a matching `pid`; on_main_thread replaces the two as one value.
  unsigned long ident = 0;
};
MainThread g_main;

// The ident of `threading`'s main thread, read as attributes only
// (threading._main_thread._ident) where the module is loaded, so that no
// Python code runs here: a signal that arrives meanwhile stays pending for
// the run's own checks instead of raising inside this lookup. 0 where it
// cannot be read that way.
unsigned long main_ident_by_attributes() {
  // Each step runs only if the one before gave an object, so any failure falls through to a result
  // of 0. An exception set on the way is left set: the caller has saved the earlier one and clears
  // this one.
  PyObject* name = PyUnicode_FromString("threading");
  // Looks the module up among those already loaded and does not import it, since an import could
  // run Python code. The reference it returns is owned and released below.
  PyObject* threading = name != nullptr ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  unsigned long main = 0;
  if (threading != nullptr) {
    PyObject* thread = PyObject_GetAttrString(threading, "_main_thread");
    PyObject* ident = thread != nullptr ? PyObject_GetAttrString(thread, "_ident") : nullptr;
    // The type test matters because the attribute need not hold an int; anything else counts as
    // not found and sends on_main_thread to its fallback.
    main = ident != nullptr && PyLong_Check(ident) ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    Py_XDECREF(thread);
    Py_DECREF(threading);
  }
  return main;
}

// Whether the calling thread (holding the interpreter lock) is the main one.
// A Ctrl-C that raised inside the fallback lookup (which runs Python code)
// is handed back as a pending interrupt, not lost.
bool on_main_thread() {
  const pid_t pid = ::getpid();
  // The answer is kept per process. A forked child inherits g_main but has another id, so it looks
  // again: the thread that called fork is the main one there, whichever it was in the parent.
  if (g_main.pid != pid) {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // Sets aside an exception that may already be pending. The lookups below call into the
    // interpreter, which expects none to be set, and their own failures are cleared without losing
    // the caller's.
    PyErr_Fetch(&type, &value, &trace);
    unsigned long main = main_ident_by_attributes();
    if (PyErr_Occurred()) PyErr_Clear();
    // The public main_thread() call works where the attributes could not be read, at the price of
    // importing the module and running Python code, in which a signal handler may raise.
    if (main == 0) {
      PyObject* threading = PyImport_ImportModule("threading");
      PyObject* thread = threading != nullptr ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
      PyObject* ident = thread != nullptr ? PyObject_GetAttrString(thread, "ident") : nullptr;
      main = ident != nullptr ? PyLong_AsUnsignedLong(ident) : 0;
      Py_XDECREF(ident);
      Py_XDECREF(thread);
      Py_XDECREF(threading);
      if (PyErr_Occurred()) {
        // The kind of exception has to be read before PyErr_Clear removes it. PyErr_SetInterrupt
        // then simulates an arriving SIGINT, so the next signal check sees the interrupt again.
        const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        PyErr_Clear();
        if (interrupted) PyErr_SetInterrupt();
        main = 0;
      }
    }
    // Put back before either return, so the caller finds the error state it came with.
    PyErr_Restore(type, value, trace);
    // A failed lookup is not stored: the run goes without a signal check, and the next call tries
    // again.
    if (main == 0) return false;
    g_main = MainThread{pid, main};
  }
  // Both numbers come from the same source, since `threading` takes its idents from the
  // interpreter's own thread ident, so they can be compared directly.
  return PyThread_get_thread_ident() == g_main.ident;
}

// The check of a run on the main thread, which released the interpreter
// lock: takes the lock back and runs the pending signal handlers (Ctrl-C
// raises KeyboardInterrupt). True when a handler raised; its exception stays
// set for the frame to raise once the run has stopped.
bool signal_handler_raised() {
  // Works whether or not this thread holds the lock at the moment. It finds the thread state the
  // main thread already has, which is why an exception raised by a handler is still there for
  // run_error after the release.
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = checked_signals() != 0;
  PyGILState_Release(state);
  return raised;
}

}  // namespace

// Null on any other thread, where Python runs no signal handlers and taking the lock would gain
// nothing. The thread is judged once, at this call, so it has to be made on the thread that will
// run the check, with the interpreter lock held.
settings::CallerCheck::Fn signal_check() { return on_main_thread() ? signal_handler_raised : nullptr; }

// Joins the two ways to stop a run: the flags, which any thread may set, and the signal check,
// which is present only on the main thread. Call it before releasing the interpreter lock, as
// on_main_thread needs it.
kr::Cancel caller_cancel(kr::CancelFlags flags) {
  kr::Cancel c;
  c.flags = flags;
  if (on_main_thread()) c.check = signal_handler_raised;
  return c;
}

// Builds the full settings record from the converted arguments. It needs the interpreter lock,
// because on_main_thread calls into Python. check_restart uses it too, so the basis it counts and
// the one the run chooses come from the same numbers.
kr::KrylovSettings settings_for(const KrylovArgs& args, bool with_restart) {
  kr::KrylovSettings s;
  s.cancel.flags = args.interrupts;
  if (on_main_thread()) s.cancel.check = signal_handler_raised;
  // With `with_restart` false a restart in the arguments is dropped, and the record looks as if
  // none had been given.
  s.restart = with_restart ? args.restart : std::nullopt;
  s.tol = args.tol;
  s.maxit = args.maxit;
  // 1 << 30 is 1,073,741,824 bytes. One float64 vector of length 10,000,000 takes 80,000,000
  // bytes, so the budget holds 13 of them; that is below min_restart, and the floor of 20 steps
  // decides instead. These three values are also stated in the docstrings as 1 GiB, 20 and 80.
  s.memory_budget = std::size_t(1) << 30;
  s.min_restart = 20;
  s.max_restart = 80;
  s.reorth_threshold = 0.7071067811865476;
  s.chunk_rows = 2048;
  return s;
}

// Turns the error of a stopped run into a Python exception; the interpreter lock must be held
// again by then.
PyErr run_error(TovikError e, Method m) {
  if (e.kind() == TovikError::Kind::Interrupted) {
    // An interruption has two sources. If a signal handler raised, its exception is still pending
    // and is the one to report, so Ctrl-C stays a KeyboardInterrupt. Without a pending exception
    // it was a caller's flag, reported as a RuntimeError that names the method.
    if (PyErr_Occurred()) return PyErr::fetch();
    return PyErr::runtime_error(fmt::format("{}: {} stopped before it converged", e.to_string(), name_of(m)));
  }
  return map_err(std::move(e));
}

// Refuses a basis that cannot fit before anything is allocated for it. `copies` is the number of
// vectors stored per step and column, and `scalar_bytes` the size of one value. Success means only
// that the basis fits the machine's total memory; check_need judges the whole call.
PyResult<void> check_restart(const KrylovArgs& args, std::size_t n, std::size_t cols, std::size_t scalar_bytes,
                             std::size_t copies) {
  // Without a restart the run takes the one its memory budget allows, but
  // never fewer than its floor of steps: the floor's basis is refused as an
  // explicit restart of that size would be.
  const std::size_t restart =
      args.restart ? *args.restart : settings_for(args, true).restart_for(n, cols, scalar_bytes, copies);
  // No cycle takes more than maxit steps, so that is the most a basis holds.
  const std::size_t steps = std::max<std::size_t>(1, std::min(restart, args.maxit));
  // The stored vectors ((steps + 1) per copy and column) and two small
  // (steps + 1) x steps arrays per column; the rest of the storage is linear.
  // Counted in 128 bits, so that the refusal can name the bytes of any
  // request; a count beyond even that saturates.
  using U = unsigned __int128;
  // All ones, the largest 128-bit value, stands for "too many to count". Once `over` is set, both
  // lambdas return it whatever their operands are, so one overflow anywhere in the formula carries
  // through to `bytes` and the text says "more than".
  constexpr U most = ~U(0);
  bool over = false;
  auto mul = [&](U a, U b) {
    U r = 0;
    if (__builtin_mul_overflow(a, b, &r)) over = true;
    return over ? most : r;
  };
  auto add = [&](U a, U b) {
    U r = 0;
    if (__builtin_add_overflow(a, b, &r)) over = true;
    return over ? most : r;
  };
  // Widened before the addition: with restart and maxit both at the largest size_t, adding 1 in
  // that type would wrap to 0 and the huge request would look empty.
  const U s1 = U(steps) + 1;
  // For example, restart 50 with maxit 30 gives 30 steps. With n = 1000, one column and two copies
  // that is 2 * 31 * 1000 = 62,000 values for the vectors and 2 * 31 * 30 = 1,860 for the small
  // arrays, 63,860 together, or 510,880 bytes in float64.
  const U values = add(mul(mul(mul(copies, s1), n), cols), mul(mul(2, mul(s1, steps)), cols));
  const U bytes = mul(values, scalar_bytes);
  const char* what = cols == 1 ? "right-hand side" : "right-hand sides";
  const std::string needs =
      fmt::format("{} is too large: a Krylov basis of {} steps{} for {} {} of length {} needs {}{} bytes",
                  args.restart ? fmt::format("restart {}", *args.restart) : std::string("b"), steps,
                  args.restart || steps != restart ? "" : " (the fewest a cycle takes without a restart)", cols, what, n,
                  over ? "more than " : "", bytes);
  // Compared with the signed limit, since no single object can be larger than a pointer difference
  // can express. The explicit-restart refusal comes before the memory test, so it does not depend
  // on the machine reporting its memory.
  if (bytes > U(std::numeric_limits<std::ptrdiff_t>::max())) {
    // Storage beyond the address space without an explicit restart is the
    // run's own check to refuse (block::check_storage), by its own text.
    if (!args.restart) return {};
    return raise(PyErr::with(PyExc_MemoryError, fmt::format("{}, more than this machine can address", needs)));
  }
  // sysconf gives -1 for a value it cannot tell. The comparison is then skipped and the request
  // passes, rather than being refused on a guess.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    // Total physical memory, not what is free now. The product is formed in 128 bits so that it
    // cannot wrap.
    const U memory = U(pages) * U(page);
    if (bytes > memory)
      return raise(PyErr::with(PyExc_MemoryError, fmt::format("{}, more than the {} bytes of memory of this machine",
                                                              needs, static_cast<std::uint64_t>(memory))));
  }
  return {};
}

// Judges the whole storage of a call, which the caller has added up and describes in `parts`;
// check_restart covers the basis alone and can blame the restart. The text here always names `b`.
PyResult<void> check_need(std::string_view what, std::size_t cols, std::size_t n, Bytes bytes,
                          std::string_view parts) {
  // The machine's memory as the basis check reads it; unknown, only the address space bounds.
  const std::uint64_t memory = memory::physical_bytes();
  // Tested on its own because the two refusals differ in wording, and because it still bounds the
  // request when the memory is unknown.
  const bool addressable = bytes <= Bytes(std::numeric_limits<std::ptrdiff_t>::max());
  if (addressable && (memory == 0 || bytes <= Bytes(memory))) return {};
  // A total of all ones is the mark of a saturated sum, as in check_restart, so the text says
  // "more than" instead of giving it as an exact figure.
  const bool over = bytes == ~Bytes(0);
  const std::string needs =
      fmt::format("b is too large: {} for {} {} of length {} needs {}{} bytes in all ({})", what, cols,
                  cols == 1 ? "right-hand side" : "right-hand sides", n, over ? "more than " : "", bytes, parts);
  if (!addressable)
    return raise(PyErr::with(PyExc_MemoryError, fmt::format("{}, more than this machine can address", needs)));
  // Only a request that is addressable but larger than a known memory gets here, so the figure
  // printed for the machine is never the 0 that means unknown.
  return raise(PyErr::with(PyExc_MemoryError,
                           fmt::format("{}, more than the {} bytes of memory of this machine", needs, memory)));
}

// Second half of operator_arg, run once the scalar type is known: `data` must be a one-dimensional
// array of exactly that type, and it is joined to the pattern checked earlier.
template <Scalar T>
PyResult<GeneralCsc<T>> operator_matrix(const OperatorTuple& t) {
  auto view = detail::dense1<T>(t.data, "operator data");
  if (!view) return raise(std::move(view.error()));
  // The length is compared with the pattern's entry count before the copy, so a mismatch costs no
  // allocation.
  if (auto c = Pattern::check_values(t.pattern.nnz(), view->shape(0)); !c) return raise(std::move(c.error()));
  // The matrix gets its own values, so a Python thread that writes to the array during the run
  // cannot change the operator midway.
  auto values = detail::copy1<T>(*view, "operator data");
  if (!values) return raise(std::move(values.error()));
  return t.pattern.template general<T>(std::move(*values));
}

// The template is defined in this source file, so other files can link to it only for the types
// instantiated here. The macro list supplies one instantiation per scalar type.
#define TOVIK_KRYLOV_FRAME_INSTANTIATE(T) template PyResult<GeneralCsc<T>> operator_matrix<T>(const OperatorTuple&);
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_FRAME_INSTANTIATE)
#undef TOVIK_KRYLOV_FRAME_INSTANTIATE

// ---------------------------------------------------------------------------
// Unpreconditioned module functions

namespace {

// The matrix takes positions 0 to 3 and b position 4; from 5 on the order is the one shared_args
// expects. The first five have no default in the documented signatures.
const char* const kPlainGmresParams[] = {"n", "indptr", "indices", "data", "b", "tol", "maxit", "restart", "x0"};
// The same list cut off after maxit, so passing restart or x0 to a short-recurrence function is an
// error of argument binding.
const char* const kPlainCgParams[] = {"n", "indptr", "indices", "data", "b", "tol", "maxit"};

// The common body of the four module functions. It binds the arguments, builds the pattern, picks
// the scalar type from the dtype of `data` and runs the method with no preconditioner. `display`
// is the function name as error messages show it.
PyObject* plain(Method m, const char* display, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    const bool gmres_pair = m == Method::Gmres || m == Method::GmresBlock;
    const std::span<const char* const> names =
        gmres_pair ? std::span<const char* const>(kPlainGmresParams) : std::span<const char* const>(kPlainCgParams);
    // Comes before the binding, so that its own message is raised instead of the general one about
    // arguments.
    if (auto e = matrix_for_arrays(display, args)) return raise(std::move(*e));
    auto bound = bind_args(Params{display, names, 5}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    const BoundArgs& a = *bound;
    auto n = order_arg(a[0]);
    if (!n) return raise(std::move(n.error()));
    KrylovArgs call;
    // The index arrays' views end with this block: no Python reference
    // crosses the run's lock release.
    auto pattern = [&]() -> PyResult<Pattern> {
      auto ip = detail::index_arg(a[1], "indptr", "indptr");
      if (!ip) return raise(std::move(ip.error()));
      auto ix = detail::index_arg(a[2], "indices", "indices");
      if (!ix) return raise(std::move(ix.error()));
      // Starting at 5 puts tol at 5 and maxit at 6, and for the GMRES pair restart at 7 and x0 at
      // 8. Recycle and operator are not set on this path, so `call` keeps their defaults.
      if (auto s = shared_args(call, a, 5, gmres_pair); !s) return raise(std::move(s.error()));
      return Pattern::from_args(*n, *ip, *ix);
    }();
    if (!pattern) return raise(std::move(pattern.error()));
    // The pattern has to exist by now, because its entry count is the length `data` must have. The
    // dtype found here fixes the type of the whole solve, and `b` is judged against it later.
    auto values = dispatch_values(a[3], "data", {}, pattern->nnz());
    if (!values) return raise(std::move(values.error()));
    PyObject* b = a[4];
    // The lambda is compiled once per scalar type and run for the one held. The values are moved
    // into the matrix, so `values` must not be read after this.
    return visit(*values, [&]<class T>(Vec<T>& v) -> PyResult<nb::object> {
      auto matrix = pattern->template general<T>(std::move(v));
      if (!matrix) return raise(std::move(matrix.error()));
      // The matrix is a local of the visitor and outlives `op` and the run, both of which end
      // before it is destroyed.
      const kr::GeneralOperator<T> op(*matrix);
      return run_method<T, kr::NoPreconditioner>(m, op, b, kr::NoPreconditioner{}, call);
    });
  });
}

// The four wrappers have the signature CPython calls for a function with keywords and differ only
// in the method and the name shown in errors. The first parameter, the module, is not used.
PyObject* gmres_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::Gmres, "gmres_plain()", args, kwargs);
}
PyObject* gmres_block_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::GmresBlock, "gmres_block_plain()", args, kwargs);
}
PyObject* cocg_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::Cocg, "cocg_plain()", args, kwargs);
}
PyObject* cocr_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::Cocr, "cocr_plain()", args, kwargs);
}

}  // namespace

}  // namespace tovik::binding::krylov

namespace tovik::binding {

// The parameters, results and errors every *_plain docstring shares.
#define TOVIK_PLAIN_MATRIX                                                       \
  "\n"                                                                           \
  "Parameters\n"                                                                 \
  "----------\n"                                                                 \
  "n : int\n"                                                                    \
  "    The dimension.\n"                                                         \
  "indptr, indices : numpy.ndarray\n"                                            \
  "    int64 column pointers (``n + 1``) and row indices, sorted within each\n"  \
  "    column, without duplicates.\n"                                            \
  "data : numpy.ndarray\n"                                                       \
  "    Values (float64, complex128, float32 or complex64); their dtype is the\n" \
  "    dtype of the whole solve and of its result.\n"
// Gives the defaults through the same macros as the signature line, so the two cannot disagree
// within one docstring.
#define TOVIK_PLAIN_TOL \
  "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"                 \
  "    Relative residual target: the iteration stops when\n"                       \
  "    ``norm(b - A x) <= tol * norm(b)``. NaN or negative: ValueError.\n"         \
  "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"               \
  "    Iteration budget.\n"
// Every stop reason a plain function can give, with what the method adds
// to max_iter and to breakdown.
#define TOVIK_PLAIN_STOPS(max_iter, breakdown)                                  \
  "    ``stop`` is one of:\n"                                                   \
  "\n"                                                                          \
  "    - \"converged\": as said above;\n"                                       \
  "    - \"max_iter\": the budget ran out" max_iter                             \
  ";\n"                                                                         \
  "    - \"breakdown\": a residual is not finite (a NaN or infinity in ``b``\n" \
  "      or ``data``, or an iterate that overflowed), which no step can\n"      \
  "      mend: the run ends at once (``final_res`` NaN when ``b`` holds\n"      \
  "      one)" breakdown                                                        \
  ";\n"                                                                         \
  "    - \"stalled\": the iteration's own residual met ``tol`` but the\n"       \
  "      measure does not show it: ``tol`` within the measure's rounding or\n"  \
  "      below the exact residual, more digits than single precision\n"        \
  "      carried, or a solution too small (subnormal) or too large for the\n"  \
  "      dtype.\n"
// Ends inside the "Raises" section without a blank line, so that a docstring can add a further
// entry, as gmres_plain does with MemoryError.
#define TOVIK_PLAIN_RAISES                                                        \
  "\n"                                                                            \
  "Raises\n"                                                                      \
  "------\n"                                                                      \
  "TypeError\n"                                                                   \
  "    An argument of the wrong type, such as index arrays that are not\n"        \
  "    int64.\n"                                                                  \
  "ValueError\n"                                                                  \
  "    A bad pattern (``indptr`` length, a negative index, a ``data`` length\n"   \
  "    other than the pattern's), an unsupported ``data`` dtype, or ``b`` or\n"   \
  "    ``x0`` not an array of the dtype of ``data`` with the dimensions above.\n" \
  "RuntimeError\n"                                                                \
  "    \"invalid input: ...\" for unsorted or out-of-range rows, or\n"            \
  "    \"dimension mismatch: ...\" for ``b`` or ``x0`` of another length than\n"  \
  "    ``n``.\n"
// Opens with an empty line of its own, so it can follow directly on the last entry of "Raises".
// The COCG and COCR texts write their own notes instead.
#define TOVIK_PLAIN_NOTES                                                         \
  "\n"                                                                            \
  "Notes\n"                                                                       \
  "-----\n"                                                                       \
  "Nothing preconditions the iteration. Where it converges slowly, a factor\n"    \
  "handle's method of the same name (from ``lu_factor`` and the other\n"          \
  "``*_factor`` functions, in single precision with ``factor_dtype`` if memory\n" \
  "is short) iterates with the factor as the preconditioner."

// The order of the shared pieces matters: the stop list says "as said above" of "converged", which
// refers to the verdict text placed before it. The function itself has internal linkage, so other
// files reach it through the pointer in this definition.
const FunctionDef kGmresPlain{
    "gmres_plain",
    "gmres_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS
    ", restart=None, x0=None)\n--\n\n"
    "Unpreconditioned flexible GMRES on the CSC matrix ``(n, indptr, indices, data)``.\n" TOVIK_PLAIN_MATRIX
    "b : numpy.ndarray, shape (n,)\n"
    "    Right-hand side, of the dtype of ``data``.\n" TOVIK_PLAIN_TOL
    "restart : int, optional\n"
    "    Arnoldi basis size, any count (0 counts as 1); a cycle takes at most\n"
    "    ``maxit`` steps, so the basis holds ``min(restart, maxit)``. None:\n"
    "    chosen so that the basis stays under 1 GiB, between 20 and 80.\n"
    "x0 : numpy.ndarray, shape (n,), optional\n"
    "    Initial guess; None: zero.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n,), ``converged``, ``iters``, ``final_res`` (a float)\n"
    "    and ``stop``; unpacks as a 5-tuple. Not converging is a result, not\n"
    "    an error.\n" TOVIK_KRYLOV_VERDICT TOVIK_PLAIN_STOPS(
        " (``x`` is then the\n      restart iterate with the smallest residual)", "") TOVIK_PLAIN_RAISES
    "MemoryError\n"
    "    A ``restart`` whose basis does not fit in memory (or cannot be\n"
    "    addressed), or a call whose whole need does not (the copies of\n"
    "    ``b`` and ``x0``, ``x``, the basis and the work vectors); the text\n"
    "    names the bytes it needs.\n" TOVIK_PLAIN_NOTES,
    krylov::gmres_plain};
// Writes out its own verdict and "Raises" text, because `b` and `x0` are two-dimensional here and
// an `x0` of another shape than `b` is a ValueError, where the one-dimensional functions report a
// wrong length as a RuntimeError.
const FunctionDef kGmresBlockPlain{
    "gmres_block_plain",
    "gmres_block_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS
    ", restart=None, x0=None)\n--\n\n"
    "Unpreconditioned block GMRES on the CSC matrix ``(n, indptr, indices, data)``.\n" TOVIK_PLAIN_MATRIX
    "b : numpy.ndarray, shape (n, nrhs)\n"
    "    Right-hand sides, solved together, of the dtype of ``data``.\n" TOVIK_PLAIN_TOL
    "restart : int, optional\n"
    "    Block Arnoldi basis size, as in :func:`gmres_plain`.\n"
    "x0 : numpy.ndarray, shape (n, nrhs), optional\n"
    "    Initial guess, of the shape of ``b``; None: zero.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n, nrhs), ``converged`` (all columns), ``iters`` (block\n"
    "    steps), ``final_res`` (a float64 array, one value per column) and\n"
    "    ``stop``. Each column is judged on its own as :func:`gmres_plain`\n"
    "    judges its ``x``: its ``final_res`` is measured once, at the end,\n"
    "    in double precision, and ``converged`` needs every column to show\n"
    "    ``tol`` met.\n"
    TOVIK_PLAIN_STOPS(
        " before the iteration finished\n      some column", " for that column,\n      the others going on")
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    An argument of the wrong type, such as index arrays that are not\n"
    "    int64.\n"
    "ValueError\n"
    "    A bad pattern (``indptr`` length, a negative index, a ``data`` length\n"
    "    other than the pattern's), an unsupported ``data`` dtype, ``b`` or\n"
    "    ``x0`` not a two-dimensional array of the dtype of ``data``, or ``x0``\n"
    "    of another shape than ``b``.\n"
    "RuntimeError\n"
    "    \"invalid input: ...\" for unsorted or out-of-range rows, or\n"
    "    \"dimension mismatch: ...\" for ``b`` of another row count than ``n``.\n"
    "MemoryError\n"
    "    A ``restart`` whose basis does not fit in memory (or cannot be\n"
    "    addressed), or a block whose whole call does not (the copies of\n"
    "    ``b`` and ``x0``, ``x``, the basis, the work blocks and the small\n"
    "    matrices of each column); the text names the bytes it needs.\n" TOVIK_PLAIN_NOTES,
    krylov::gmres_block_plain};
// The text can promise a start from zero because shared_args sets no x0 for this method and
// kPlainCgParams has no such name. The second argument of the stops macro adds the zero
// denominator, a breakdown that the GMRES text does not list.
const FunctionDef kCocgPlain{
    "cocg_plain",
    "cocg_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS
    ")\n--\n\n"
    "Unpreconditioned COCG on the CSC matrix ``(n, indptr, indices, data)``.\n" TOVIK_PLAIN_MATRIX
    "b : numpy.ndarray, shape (n,)\n"
    "    Right-hand side, of the dtype of ``data``.\n" TOVIK_PLAIN_TOL
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n,), ``converged``, ``iters``, ``final_res`` (a float)\n"
    "    and ``stop``. The iteration starts from zero.\n" TOVIK_KRYLOV_VERDICT TOVIK_PLAIN_STOPS(
        "", "; also when a recurrence\n      denominator is exactly zero with budget left") TOVIK_PLAIN_RAISES
    "\n"
    "Notes\n"
    "-----\n"
    "Conjugate orthogonal conjugate gradient: the short recurrence for complex\n"
    "symmetric (``A = A.T``, not Hermitian) and real symmetric matrices. On\n"
    "other matrices it may break down or stall; :func:`gmres_plain` does not.\n"
    "Nothing preconditions it; a factor handle's :meth:`cocg` uses the factor.",
    krylov::cocg_plain};
// Shares the parameter list, the stop reasons and the zero start with cocg_plain, so a change to
// the arguments of one has to be made in both signature lines and in kPlainCgParams.
const FunctionDef kCocrPlain{
    "cocr_plain",
    "cocr_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS
    ")\n--\n\n"
    "Unpreconditioned COCR on the CSC matrix ``(n, indptr, indices, data)``.\n" TOVIK_PLAIN_MATRIX
    "b : numpy.ndarray, shape (n,)\n"
    "    Right-hand side, of the dtype of ``data``.\n" TOVIK_PLAIN_TOL
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n,), ``converged``, ``iters``, ``final_res`` (a float)\n"
    "    and ``stop``. The iteration starts from zero.\n" TOVIK_KRYLOV_VERDICT TOVIK_PLAIN_STOPS(
        "", "; also when a recurrence\n      denominator is exactly zero with budget left") TOVIK_PLAIN_RAISES
    "\n"
    "Notes\n"
    "-----\n"
    "Conjugate orthogonal conjugate residual: the minimal-residual sibling of\n"
    ":func:`cocg_plain`, for complex symmetric (``A = A.T``) and real symmetric\n"
    "matrices. Nothing preconditions it; a factor handle's :meth:`cocr` uses the\n"
    "factor.",
    krylov::cocr_plain};

#undef TOVIK_PLAIN_MATRIX
#undef TOVIK_PLAIN_TOL
#undef TOVIK_PLAIN_RAISES
#undef TOVIK_PLAIN_NOTES
#undef TOVIK_PLAIN_STOPS
#undef TOVIK_KRYLOV_VERDICT
#undef TOVIK_KRYLOV_STALLED

}  // namespace tovik::binding
