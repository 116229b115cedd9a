// The Interrupt class: a cancellation flag shared with the settings that
// carry it, set from any thread and read by the running analysis or
// factorization. And the SIGINT chain through which the analyses and the
// supernodal factorizations hear Ctrl-C.

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "frame.hpp"
#include "settings.hpp"

namespace tovik::binding {

namespace {

// The SIGINT chain's state, changed with the interpreter lock held by the
// main thread: how many scopes share the installation, and the action found
// when it was made (read by the handler, on whichever thread the signal
// lands).
int g_chain_depth = 0;
settings::CallerCheck::Signals g_chain_signals = settings::CallerCheck::Signals::Ignore;
struct sigaction g_chained_to {};

void count_then_chain(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  settings::CallerCheck::note_signal();
  const struct sigaction& next = g_chained_to;
  if ((next.sa_flags & SA_SIGINFO) != 0) {
    if (next.sa_sigaction != nullptr) next.sa_sigaction(sig, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN && next.sa_handler != nullptr) {
    next.sa_handler(sig);
  }
  errno = saved_errno;
}

// What a counted SIGINT does under Python's SIGINT handler: Stop for
// signal.default_int_handler, Wake for any other callable, Ignore for
// SIG_IGN, SIG_DFL or a handler installed from C. Runs no Python code (a
// C-level getsignal); the module's function and default handler are looked
// up once and kept. An error on the way means Ignore, the error state of the
// caller left as it was.
settings::CallerCheck::Signals python_sigint_kind() {
  static PyObject* getsignal = nullptr;
  static PyObject* fallback = nullptr;
  static PyObject* sigint = nullptr;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (getsignal == nullptr) {
    if (PyObject* mod = PyImport_ImportModule("_signal")) {
      PyObject* g = PyObject_GetAttrString(mod, "getsignal");
      PyObject* f = PyObject_GetAttrString(mod, "default_int_handler");
      PyObject* i = PyLong_FromLong(SIGINT);
      if (g != nullptr && f != nullptr && i != nullptr) {
        getsignal = g;
        fallback = f;
        sigint = i;
      } else {
        Py_XDECREF(g);
        Py_XDECREF(f);
        Py_XDECREF(i);
      }
      Py_DECREF(mod);
    }
  }
  auto kind = settings::CallerCheck::Signals::Ignore;
  if (getsignal != nullptr) {
    PyObject* handler = PyObject_CallOneArg(getsignal, sigint);
    if (handler != nullptr && handler == fallback)
      kind = settings::CallerCheck::Signals::Stop;
    else if (handler != nullptr && PyCallable_Check(handler) != 0)
      kind = settings::CallerCheck::Signals::Wake;
    Py_XDECREF(handler);
  }
  if (PyErr_Occurred()) PyErr_Clear();
  PyErr_Restore(type, value, trace);
  return kind;
}

struct InterruptObject {
  PyObject_HEAD InterruptFlag* flag;
};

PyTypeObject* g_interrupt_type = nullptr;

InterruptObject* as_interrupt(PyObject* o) { return reinterpret_cast<InterruptObject*>(o); }

void interrupt_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete as_interrupt(self)->flag;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyResult<nb::object> new_interrupt(PyTypeObject* type, InterruptFlag flag) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return raise_fetched();
  as_interrupt(self)->flag = new InterruptFlag(std::move(flag));
  return nb::steal(self);
}

PyObject* interrupt_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<nb::object> {
    static constexpr std::span<const char* const> none{};
    auto bound = bind_args(Params{"Interrupt()", none, 0, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    return new_interrupt(type, std::make_shared<std::atomic<bool>>(false));
  });
}

PyObject* interrupt_cancel(PyObject* self, PyObject*) {
  (*as_interrupt(self)->flag)->store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* interrupt_reset(PyObject* self, PyObject*) {
  (*as_interrupt(self)->flag)->store(false, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* interrupt_is_set(PyObject* self, void*) {
  return PyBool_FromLong((*as_interrupt(self)->flag)->load(std::memory_order_relaxed));
}

PyObject* interrupt_repr(PyObject* self) {
  bool set = (*as_interrupt(self)->flag)->load(std::memory_order_relaxed);
  return PyUnicode_FromString(set ? "Interrupt(is_set=true)" : "Interrupt(is_set=false)");
}

PyMethodDef kInterruptMethods[] = {
    {"cancel", interrupt_cancel, METH_NOARGS,
     "cancel($self, /)\n--\n\n"
     "Set the flag: an analysis or a factorization carrying it, or a Krylov\n"
     "method or the refinement of a checked solve of a handle factored with it,\n"
     "stops at its next check.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "None"},
    {"reset", interrupt_reset, METH_NOARGS,
     "reset($self, /)\n--\n\n"
     "Clear the flag.\n"
     "\n"
     "Returns\n"
     "-------\n"
     "None"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kInterruptGetSet[] = {
    {"is_set", interrupt_is_set, nullptr, "Whether the flag is set.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kInterruptDoc =
    "Interrupt()\n--\n\n"
    "A cancellation flag for running analyses, factorizations and Krylov iterations.\n"
    "\n"
    "Pass it as the interrupt keyword of Settings or KluSettings (or of an analysis\n"
    "or factor function) and call cancel() from another thread. The analysis (its\n"
    "orderings included) or the factorization stops at its next check and raises\n"
    "RuntimeError(\"factorization interrupted by the caller's flag\"). The Krylov methods (gmres, gmres_block, cocg, cocr) of a\n"
    "handle factored with the flag poll it too: a run stops at its next step and\n"
    "raises RuntimeError(\"iteration interrupted by the caller's flag: gmres stopped\n"
    "before it converged\"), naming its method. So does the refinement of a checked\n"
    "solve (solve, solve_many, solve_transpose of a factor whose solves are checked):\n"
    "RuntimeError(\"iteration interrupted by the caller's flag\"), the factor kept as it\n"
    "was; on the main thread Ctrl-C stops it too (KeyboardInterrupt). The flag stays\n"
    "set until reset().\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    For any argument.\n"
    "\n"
    "Example\n"
    "-------\n"
    ">>> flag = tovik.Interrupt()\n"
    ">>> s = tovik.Settings(interrupt=flag)\n"
    ">>> flag.cancel(); flag.is_set\n"
    "True";

}  // namespace

SigintChain::SigintChain(bool main) {
  if (!main) return;
  if (g_chain_depth > 0) {
    ++g_chain_depth;
    signals_ = g_chain_signals;
    return;
  }
  const settings::CallerCheck::Signals kind = python_sigint_kind();
  if (kind == settings::CallerCheck::Signals::Ignore) return;
  // One exchange: the action found goes where the handler reads it (Python
  // installs its own with an empty mask and SA_ONSTACK, which ours keeps).
  struct sigaction ours {};
  ours.sa_sigaction = count_then_chain;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  if (::sigaction(SIGINT, &ours, &g_chained_to) != 0) return;
  g_chain_depth = 1;
  g_chain_signals = kind;
  signals_ = kind;
}

SigintChain::~SigintChain() {
  if (!active() || --g_chain_depth > 0) return;
  // Put back what was found, unless the handler was replaced meanwhile (by
  // C code on another thread): that one goes back.
  struct sigaction now {};
  if (::sigaction(SIGINT, &g_chained_to, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != count_then_chain) ::sigaction(SIGINT, &now, nullptr);
}

std::optional<InterruptFlag> interrupt_flag(PyObject* obj) {
  if (g_interrupt_type == nullptr || !PyObject_TypeCheck(obj, g_interrupt_type)) return std::nullopt;
  return *as_interrupt(obj)->flag;
}

PyResult<nb::object> wrap_interrupt(InterruptFlag flag) {
  if (g_interrupt_type == nullptr) internal_failure("Interrupt class used before registration");
  return new_interrupt(g_interrupt_type, std::move(flag));
}

PyResult<nb::object> interrupt_class(PyObject*) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(interrupt_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(interrupt_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(interrupt_repr)},
      {Py_tp_methods, kInterruptMethods},
      {Py_tp_getset, kInterruptGetSet},
      {Py_tp_doc, const_cast<char*>(kInterruptDoc)},
      {0, nullptr},
  };
  return class_object(g_interrupt_type, "tovik.Interrupt", sizeof(InterruptObject), slots);
}

}  // namespace tovik::binding
