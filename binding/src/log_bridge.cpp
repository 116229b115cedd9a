// Python control of the library's log: level, and a sink that forwards each
// message to a Python callable from whatever thread logs it.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common.hpp"
#include "logging.hpp"
#include "module.hpp"

namespace tovik::binding {

namespace {

using logging::LogLevel;

bool interpreter_usable() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// Prints the pending exception with its traceback to sys.stderr and clears
// it. SystemExit is only printed: the interpreter's usual printing would end
// the process from inside whatever library work is logging.
void print_and_clear() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_PrintEx(0);
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace != nullptr && value != nullptr) PyException_SetTraceback(value, trace);
  PyErr_Display(type, value, trace);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  PyErr_Clear();
}

// Sink calls into the interpreter under way, and whether the exit hook has
// closed the sink to new ones. A call counts itself before it looks at
// `closed`, and the hook sets `closed` before it looks at the count: either
// the call sees the sink closed, or the hook sees the call and waits for it.
// Without that wait a thread could pass the check, and take the interpreter
// lock once the interpreter had begun ending, which aborts the process.
std::atomic<std::size_t> g_calls{0};
std::atomic<bool> g_closed{false};

int drop_reference(void* object) {
  Py_DECREF(static_cast<PyObject*>(object));
  return 0;
}

// Holds one strong reference to the callable. The logging core may drop the
// last reference to a replaced sink on any thread. A thread without the
// interpreter lock never waits for it here: at interpreter exit that wait
// ends the thread by a forced unwind, which a destructor cannot pass on.
// The interpreter drops the reference on its own thread instead.
class PySink final : public logging::LogSink {
 public:
  explicit PySink(PyObject* callable) : callable_(Py_NewRef(callable)) {}
  ~PySink() override {
    if (!interpreter_usable()) return;  // the interpreter is gone or going: leak the reference
    if (PyGILState_Check()) {
      Py_DECREF(callable_);
      return;
    }
    // Refused only when the interpreter is going away: then the reference leaks.
    (void)Py_AddPendingCall(drop_reference, callable_);
  }

  void emit(LogLevel level, std::string_view message) override {
    g_calls.fetch_add(1);
    struct Done {
      ~Done() { g_calls.fetch_sub(1); }
    } done;
    if (g_closed.load() || !interpreter_usable()) return;
    PyGILState_STATE st = PyGILState_Ensure();
    // Whatever was pending on this thread (rare: a sink called from inside a
    // Python-level call that already failed) is kept aside and put back.
    PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
    PyErr_Fetch(&et, &ev, &etb);
    PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    PyObject* result = nullptr;
    if (msg != nullptr) {
      result = PyObject_CallFunction(callable_, "sO", key_of(level).data(), msg);
      Py_DECREF(msg);
    }
    if (result == nullptr)
      print_and_clear();
    else
      Py_DECREF(result);
    PyErr_Restore(et, ev, etb);
    PyGILState_Release(st);
  }

 private:
  PyObject* callable_;
};

const char* const kLevelParams[] = {"level"};
const char* const kSinkParams[] = {"sink"};

PyObject* set_log_level(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<nb::object> {
    auto bound = bind_args(Params{"set_log_level()", kLevelParams, 1, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto text = to_str((*bound)[0]);
    if (!text) return raise(argument_error("level", std::move(text.error())));
    auto level = logging::parse_level(*text);
    if (!level)
      return raise(PyErr::value_error(
          fmt::format("level must be {}, got '{}'", key_choices<LogLevel>(), shortened(*text))));
    logging::set_level(*level);
    return nb::none();
  });
}

PyObject* log_level(PyObject*, PyObject*) {
  return guarded([&]() -> PyResult<nb::object> {
    PyObject* s = PyUnicode_FromString(key_of(logging::level()).data());
    if (s == nullptr) return raise_fetched();
    return nb::steal(s);
  });
}

PyObject* set_log_sink(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<nb::object> {
    auto bound = bind_args(Params{"set_log_sink()", kSinkParams, 1, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    PyObject* sink = (*bound)[0];
    // A sink that cannot be called would lose every later message.
    if (sink != Py_None && !PyCallable_Check(sink))
      return raise(PyErr::type_error(fmt::format("sink must be a callable or None, got {}", repr_of(sink))));
    std::unique_ptr<logging::LogSink> next;
    if (sink != Py_None) next = std::make_unique<PySink>(sink);
    // The core swaps the pointer under a short exclusive hold and never calls
    // a sink while holding it; the interpreter lock is let go anyway so that
    // no wait on the sink lock can ever happen with it held. The replaced sink
    // is released after the hold, here or by the last thread still using it.
    without_gil([&] {
      if (next)
        logging::set_sink(std::move(next));
      else
        logging::reset_sink();
    });
    return nb::none();
  });
}

// Called by the interpreter's exit hooks, before it starts ending threads: a
// worker thread that logged later would have to take the interpreter lock
// while the interpreter ends every thread that asks for it. The calls under
// way finish first, with the lock let go so that they can take it.
PyObject* release_log_sink(PyObject*, PyObject*) {
  return guarded([]() -> PyResult<nb::object> {
    g_closed.store(true);
    without_gil([] {
      logging::reset_sink();
      while (g_calls.load() != 0) std::this_thread::yield();
    });
    return nb::none();
  });
}

const FunctionDef kReleaseLogSink{"_release_log_sink", "_release_log_sink()\n--\n\n", nullptr, release_log_sink};

}  // namespace

PyResult<void> release_log_sink_at_exit(PyObject* module) {
  auto fn = make_function(kReleaseLogSink, module);
  if (!fn) return raise(std::move(fn.error()));
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return raise_fetched();
  PyObject* done = PyObject_CallMethod(atexit, "register", "O", fn->ptr());
  Py_DECREF(atexit);
  if (done == nullptr) return raise_fetched();
  Py_DECREF(done);
  return {};
}

const FunctionDef kSetLogLevel{"set_log_level",
                                "set_log_level(level)\n--\n\n"
                                "Set the log level of the solver core.\n"
                                "\n"
                                "Parameters\n"
                                "----------\n"
                                "level : str\n"
                                "    One of 'debug', 'info', 'warning' (the default), 'error' or 'off'.\n"
                                "    The environment variable TVK_LOG sets the initial level.\n"
                                "\n"
                                "Returns\n"
                                "-------\n"
                                "None",
                                set_log_level};

const FunctionDef kLogLevel{"log_level",
                             "log_level()\n--\n\n"
                             "The current log level of the solver core.\n"
                             "\n"
                             "Returns\n"
                             "-------\n"
                             "str\n"
                             "    The level name in lowercase.",
                             nullptr, log_level};

const FunctionDef kSetLogSink{
    "set_log_sink",
    "set_log_sink(sink)\n--\n\n"
    "Send the core's log messages to the call sink(level, message) instead of\n"
    "the default stdout / stderr writer; None restores the default.\n"
    "\n"
    "The sink receives the lowercase level name and the bare message, without a\n"
    "timestamp, so a logger of Python's logging module fits directly:\n"
    "\n"
    "    log = logging.getLogger(\"tovik\")\n"
    "    tovik.set_log_sink(lambda level, msg: log.log(logging.getLevelName(level.upper()), msg))\n"
    "\n"
    "The sink may be called from solver worker threads.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "sink : callable or None\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None",
    set_log_sink};

}  // namespace tovik::binding
