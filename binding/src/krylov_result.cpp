// The KrylovResult class: the outcome of one Krylov call (x, converged, iters,
// final_res, stop), and the conversion of the library results into it.

#include "frame.hpp"
#include "krylov.hpp"

namespace tovik::binding::krylov {

namespace {

// Builds the Python object that reports a finished Krylov solve and defines its class by hand
// through the CPython type API. The templates single and blocked turn a library result into Python
// values and pass them to new_result, which fills one ResultObject. Attribute access, indexing and
// iteration all end in the same getter functions, with result_field fixing the order of the
// fields. The class pointer below is shared state: krylov_result_class has to run before it is
// read, and new_result sees to that itself.
PyTypeObject* g_result_type = nullptr;

// The three object pointers are owned references, set once by new_result and dropped by
// result_dealloc. No setter exists, so they stay non-null for the object's whole life, and the
// getters rely on that without checking.
struct ResultObject {
  PyObject_HEAD PyObject* x;
  PyObject* final_res;
  PyObject* stop;
  std::size_t iters;
  bool converged;
};

ResultObject* as_result(PyObject* o) { return reinterpret_cast<ResultObject*>(o); }

PyResult<nb::object> new_result(nb::object x, bool converged, std::size_t iters, nb::object final_res,
                                std::string_view stop) {
  // Called for its effect on g_result_type, which nothing else in the file fills; the allocation
  // below reads that pointer.
  auto cls = krylov_result_class(nullptr);
  if (!cls) return cls;
  // Made before the object, so that nothing can fail once the object exists. An instance with null
  // fields therefore never reaches Python, and the error path has just this string to drop.
  PyObject* name = PyUnicode_FromStringAndSize(stop.data(), static_cast<Py_ssize_t>(stop.size()));
  if (name == nullptr) return raise_fetched();
  PyObject* self = g_result_type->tp_alloc(g_result_type, 0);
  if (self == nullptr) {
    Py_DECREF(name);
    return raise_fetched();
  }
  ResultObject* r = as_result(self);
  // release() moves the references out of the two handles into the object, so no count changes
  // here; on the earlier error returns the handles still own them and drop them.
  r->x = x.release().ptr();
  r->final_res = final_res.release().ptr();
  r->stop = name;
  r->iters = iters;
  r->converged = converged;
  return nb::steal(self);
}

void result_dealloc(PyObject* self) {
  // The type is read first because self is gone after tp_free. An instance of a heap type holds a
  // reference to its type, and that one is dropped last, since tp_free is still reached through
  // it.
  PyTypeObject* tp = Py_TYPE(self);
  ResultObject* r = as_result(self);
  Py_XDECREF(r->x);
  Py_XDECREF(r->final_res);
  Py_XDECREF(r->stop);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The getters return a new reference, as CPython expects of a getter; the object keeps its own.
PyObject* result_x(PyObject* self, void*) { return Py_NewRef(as_result(self)->x); }
PyObject* result_converged(PyObject* self, void*) { return PyBool_FromLong(as_result(self)->converged); }
PyObject* result_iters(PyObject* self, void*) { return PyLong_FromSize_t(as_result(self)->iters); }
PyObject* result_final_res(PyObject* self, void*) { return Py_NewRef(as_result(self)->final_res); }
PyObject* result_stop(PyObject* self, void*) { return Py_NewRef(as_result(self)->stop); }

// Maps positions 0 to 4 to x, converged, iters, final_res and stop. Anything else would fall into
// the default branch and yield stop, so callers must pass an index already in range.
PyObject* result_field(PyObject* self, Py_ssize_t i) {
  switch (i) {
    case 0:
      return result_x(self, nullptr);
    case 1:
      return result_converged(self, nullptr);
    case 2:
      return result_iters(self, nullptr);
    case 3:
      return result_final_res(self, nullptr);
    default:
      return result_stop(self, nullptr);
  }
}

Py_ssize_t result_len(PyObject*) { return 5; }

PyObject* result_getitem(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyResult<nb::object> {
    if (!PyIndex_Check(key)) return raise(argument_error("i", conversion_error(key, "int")));
    // The exception argument makes an integer too large for Py_ssize_t raise OverflowError; with
    // null there it would be clamped silently.
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    // -1 is also a valid index, so only a pending exception tells failure from it.
    if (i == -1 && PyErr_Occurred()) return raise_fetched();
    // Negative indices count from the end: -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and
    // is refused below.
    if (i < 0) i += 5;
    if (i < 0 || i > 4) return raise(PyErr::index_error("KrylovResult index out of range"));
    return nb::steal(result_field(self, i));
  });
}

// Copies the fields into a temporary tuple and returns that tuple's iterator, which keeps the
// tuple alive after the local reference is dropped. This is what makes unpacking into five names
// work.
PyObject* result_iter(PyObject* self) {
  PyObject* t = PyTuple_New(5);
  if (t == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < 5; ++i) {
    PyObject* v = result_field(self, i);
    if (v == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    // Takes over the reference to v, so there is no decref in the loop. A tuple abandoned halfway
    // still has null slots, which its deallocation tolerates.
    PyTuple_SET_ITEM(t, i, v);
  }
  PyObject* it = PyObject_GetIter(t);
  Py_DECREF(t);
  return it;
}

PyObject* result_repr(PyObject* self) {
  ResultObject* r = as_result(self);
  // The residual may be a float or an array, so its own repr is used; %U below needs a str object,
  // which this gives. x is left out of the text.
  PyObject* res = PyObject_Repr(r->final_res);
  if (res == nullptr) return nullptr;
  PyObject* out = PyUnicode_FromFormat("KrylovResult(converged=%s, iters=%zu, final_res=%U, stop='%U')",
                                       r->converged ? "True" : "False", r->iters, res, r->stop);
  Py_DECREF(res);
  return out;
}

// Without this slot the class would inherit object's constructor, and Python code could create an
// instance whose fields are null. new_result is not affected, as it calls tp_alloc directly.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

PyGetSetDef kResultGetSet[] = {
    {"x", result_x, nullptr, "The iterate: n values, or n x nrhs for a block solve.", nullptr},
    {"converged", result_converged, nullptr,
     "Whether the residual measured at the end, with a bound on its own rounding, meets the target.", nullptr},
    {"iters", result_iters, nullptr, "Iterations (matrix-vector products) run.", nullptr},
    {"final_res", result_final_res, nullptr,
     "Final relative residual (one value per column for block solves): ||b - A x|| / ||b|| of the returned x, "
     "measured from it once, in double precision (compensated where its rounding could decide).",
     nullptr},
    {"stop", result_stop, nullptr, "Why the iteration ended: 'converged', 'max_iter', 'breakdown' or 'stalled'.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kResultDoc =
    "Outcome of an iterative solve.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "x : ndarray\n"
    "    The iterate: shape (n,), or (n, nrhs) for a block solve.\n"
    "converged : bool\n"
    "    Whether the residual target was met, as ``final_res`` shows it.\n"
    "iters : int\n"
    "    Iterations (matrix-vector products) run.\n"
    "final_res : float or ndarray\n"
    "    Final relative residual (one value per column for block solves).\n"
    "    Every method measures it once, at the end, as ``norm(b - A x) /\n"
    "    norm(b)`` of the returned ``x`` itself, in double precision whatever\n"
    "    the dtype, never from an estimate or a recurrence; again with\n"
    "    compensated sums, nearly exactly, where the rounding of that measure\n"
    "    could decide. ``converged`` is true only when it is at or below\n"
    "    ``tol`` with a bound on its own rounding, each row of k entries\n"
    "    counted as k roundings of ``2**-53 * (abs(A) @ abs(x) + abs(b))``\n"
    "    (``abs`` of a complex value taken as ``|re| + |im|``; each column on\n"
    "    its own). When the target is missed, ``x`` is the best iterate the\n"
    "    method measured.\n"
    "stop : str\n"
    "    Why the iteration ended: 'converged', 'max_iter' (the budget ran\n"
    "    out), 'breakdown' (a residual that is not finite, or a zero\n"
    "    recurrence denominator) or 'stalled' (the iteration's own residual\n"
    "    met ``tol`` but the measure does not show it).\n"
    "\n"
    "The object unpacks as the 5-tuple (x, converged, iters, final_res, stop).";

}  // namespace

PyResult<nb::object> krylov_result_class(PyObject*) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
      {Py_tp_iter, reinterpret_cast<void*>(result_iter)},
      {Py_mp_length, reinterpret_cast<void*>(result_len)},
      {Py_sq_length, reinterpret_cast<void*>(result_len)},
      {Py_mp_subscript, reinterpret_cast<void*>(result_getitem)},
      {Py_tp_getset, kResultGetSet},
      {Py_tp_doc, const_cast<char*>(kResultDoc)},
      {0, nullptr},
  };
  // g_result_type is handed over here to be filled, and the instance size must be that of
  // ResultObject, since tp_alloc reserves the memory from it.
  return class_object(g_result_type, "tovik.KrylovResult", sizeof(ResultObject), slots);
}

template <Scalar T>
PyResult<nb::object> single(kr::KrylovResult<T>&& r) {
  auto x = adopt_vec<T>(std::move(r.x));
  if (!x) return x;
  PyObject* res = PyFloat_FromDouble(r.final_res);
  if (res == nullptr) return raise_fetched();
  return new_result(std::move(*x), r.converged, r.iters, nb::steal(res), kr::stop_reason_name(r.stop));
}

template <Scalar T>
PyResult<nb::object> blocked(kr::BlockKrylovResult<T>&& r, std::size_t n, std::size_t nrhs) {
  auto x = array2<T>(std::span<const T>(r.x), n, nrhs);
  if (!x) return x;
  // The array built above must not refer to r.x, which is freed here so that the iterate is not
  // held twice while the rest of the result is built.
  r.x = Vec<T>();
  auto res = adopt_vec<double>(std::move(r.final_res));
  if (!res) return res;
  return new_result(std::move(*x), r.converged, r.iters, std::move(*res), kr::stop_reason_name(r.stop));
}

#define TOVIK_KRYLOV_RESULT_INSTANTIATE(T)                         \
  template PyResult<nb::object> single<T>(kr::KrylovResult<T> &&); \
  template PyResult<nb::object> blocked<T>(kr::BlockKrylovResult<T>&&, std::size_t, std::size_t);
// The template bodies are visible only in this source file, so each scalar type has to be
// instantiated here for other files to link against.
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_RESULT_INSTANTIATE)
#undef TOVIK_KRYLOV_RESULT_INSTANTIATE

}  // namespace tovik::binding::krylov
