// The Recycle workspace: a deflation space carried across recycled GMRES
// calls, with its use count (shared reads, one exclusive solve) and the lease
// a solve holds it by.

#include <fmt/format.h>

#include "frame.hpp"
#include "krylov.hpp"

namespace tovik::binding::krylov {

namespace {

// Null until recycle_class has run; is_recycle answers false until then.
PyTypeObject* g_recycle_type = nullptr;

// Largest k of recycle(k).
constexpr std::size_t MAX_RECYCLE = 65536;

PyErr in_use() {
  return PyErr::runtime_error(
      "this Recycle workspace is in use by a running gmres call; use it again when that call "
      "has returned");
}

// The memory comes from tp_alloc, which runs no C++ constructor, so new_recycle sets both fields
// by hand. The object owns `space` and deletes it in recycle_dealloc.
struct RecycleObject {
  PyObject_HEAD
      // 0 free, a positive count of readers, -1 held by one call. Read and
      // changed only with the interpreter lock held.
      Py_ssize_t use;
  AnySpace* space;
};

// An unchecked cast: the caller must already know that the object is a Recycle.
RecycleObject* as_recycle(PyObject* o) { return reinterpret_cast<RecycleObject*>(o); }

// Indexed by the variant's active alternative, which is also the tag make_space takes: tag 2 gives
// index 2 and reads 'complex128'. The order here must follow AnySpace.
constexpr const char* kTagNames[] = {"float64", "float32", "complex128", "complex64"};

// The type is read first because tp_free releases the memory it is read from. An instance of a
// heap type holds a reference to its type, which is dropped last.
void recycle_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete as_recycle(self)->space;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// A read of the workspace: refused while a solve holds it.
template <class F>
PyObject* read_space(PyObject* self, F&& f) {
  RecycleObject* r = as_recycle(self);
  // Only -1 refuses a read; a positive count lets it through. The count is not raised here, as `f`
  // finishes before the interpreter lock is given up.
  if (r->use < 0) {
    std::move(in_use()).restore();
    return nullptr;
  }
  return f(*r->space);
}

PyObject* recycle_k(PyObject* self, void*) {
  return read_space(self, [](AnySpace& s) { return PyLong_FromSize_t(std::visit([](auto& v) { return v.k; }, s)); });
}

PyObject* recycle_active(PyObject* self, void*) {
  return read_space(self,
                    [](AnySpace& s) { return PyLong_FromSize_t(std::visit([](auto& v) { return v.active; }, s)); });
}

PyObject* recycle_dtype(PyObject* self, void*) {
  return read_space(self, [](AnySpace& s) { return PyUnicode_FromString(kTagNames[s.index()]); });
}

PyObject* recycle_repr(PyObject* self) {
  return read_space(self, [](AnySpace& s) {
    const auto [k, active] = std::visit([](auto& v) { return std::pair{v.k, v.active}; }, s);
    return PyUnicode_FromFormat("Recycle(k=%zu, active=%zu, dtype='%s')", k, active, kTagNames[s.index()]);
  });
}

PyObject* recycle_clear(PyObject* self, PyObject*) {
  RecycleObject* r = as_recycle(self);
  // Stricter than a read, because clearing changes the vectors: with a count of 2 the attributes
  // can still be read, but clear is refused.
  if (r->use != 0) {
    std::move(in_use()).restore();
    return nullptr;
  }
  std::visit([](auto& v) { v.clear(); }, *r->space);
  Py_RETURN_NONE;
}

// The null setters make these attributes read-only from Python.
PyGetSetDef kRecycleGetSet[] = {
    {"k", recycle_k, nullptr,
     "Target number of deflation vectors: the ``k`` of ``handle.recycle(k)``. A run keeps at\n"
     "most half its restart length of them.",
     nullptr},
    {"active", recycle_active, nullptr,
     "Deflation vectors held now, at most ``k``: 0 for a new workspace and after\n"
     ":meth:`clear`. A run on a system of another dimension drops those held before.",
     nullptr},
    {"dtype", recycle_dtype, nullptr,
     "Value dtype of the held vectors, that of the handle that made the workspace. Any\n"
     "handle whose ``dtype`` is the same takes it (a single-precision factor of float64\n"
     "values included); another ``dtype`` is refused with ValueError.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kRecycleMethods[] = {
    {"clear", recycle_clear, METH_NOARGS, "clear($self)\n--\n\nDrop the held vectors (the next solve starts cold)."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kRecycleDoc =
    "Deflation-subspace carrier for the handles' ``gmres`` sweeps.\n"
    "\n"
    "Created by ``handle.recycle(k)``. It holds up to ``k`` recycle vectors\n"
    "across calls (harvested Ritz vectors of the preconditioned operator), so\n"
    "that a sequence of related solves converges in fewer iterations than cold\n"
    "or warm starts. Pass it as ``recycle=`` to ``gmres``; one call uses it at a\n"
    "time.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "k : int\n"
    "    Target subspace dimension.\n"
    "active : int\n"
    "    Vectors currently held.\n"
    "dtype : str\n"
    "    Scalar field, matching the handle that created it.";

AnySpace make_space(std::uint8_t tag, std::size_t k) {
  // A default-built variant holds alternative 0, so tag 0 needs no case of its own. Tag 3 with k =
  // 5 switches to alternative 3 and then stores 5 in it.
  AnySpace s;
  switch (tag) {
    case 1:
      s.emplace<1>();
      break;
    case 2:
      s.emplace<2>();
      break;
    case 3:
      s.emplace<3>();
      break;
    default:
      break;
  }
  std::visit([k](auto& v) { v.k = k; }, s);
  return s;
}

}  // namespace

// The unused parameter gives this the signature that the module's registration table calls.
PyResult<nb::object> recycle_class(PyObject*) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(recycle_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(recycle_repr)},
      {Py_tp_methods, kRecycleMethods},
      {Py_tp_getset, kRecycleGetSet},
      {Py_tp_doc, const_cast<char*>(kRecycleDoc)},
      {0, nullptr},
  };
  return class_object(g_recycle_type, "tovik.Recycle", sizeof(RecycleObject), slots);
}

// Compares the exact type, so an object of any other type, even a derived one, is not accepted.
bool is_recycle(PyObject* obj) { return g_recycle_type != nullptr && Py_TYPE(obj) == g_recycle_type; }

PyResult<nb::object> new_recycle(std::uint8_t tag, std::size_t k) {
  // Run first so that g_recycle_type is set before tp_alloc is called through it.
  auto cls = recycle_class(nullptr);
  if (!cls) return cls;
  PyObject* self = g_recycle_type->tp_alloc(g_recycle_type, 0);
  if (self == nullptr) return raise_fetched();
  as_recycle(self)->use = 0;
  as_recycle(self)->space = new AnySpace(make_space(tag, k));
  return nb::steal(self);
}

PyResult<nb::object> recycle_method(std::uint8_t tag, PyObject* k) {
  // More vectors than any run can keep (half its restart length) is a slip.
  auto v = count_arg("k", k, MAX_RECYCLE);
  if (!v) return raise(std::move(v.error()));
  return new_recycle(tag, *v);
}

// The caller must hold the interpreter lock, which makes the test of `use` and its change one
// step, and `obj` must have passed is_recycle. Both refusals come before the mark, so a failed
// take leaves the workspace as it was.
PyResult<RecycleLease> RecycleLease::take(PyObject* obj, std::uint8_t tag) {
  RecycleObject* r = as_recycle(obj);
  if (r->use != 0) return raise(in_use());
  if (r->space->index() != tag) return raise(PyErr::value_error("recycle dtype does not match the factor dtype"));
  r->use = -1;
  // The lease owns a reference, so the workspace outlives the call even if Python code drops its
  // last name for it.
  return RecycleLease(Py_NewRef(obj));
}

RecycleLease::~RecycleLease() {
  if (obj_ == nullptr) return;
  // The mark is cleared before the reference is dropped, since Py_DECREF may free the object. Both
  // steps need the interpreter lock.
  as_recycle(obj_)->use = 0;
  Py_DECREF(obj_);
}

// The reference is good only while the lease lives, and the lease must hold an object.
AnySpace& RecycleLease::any() { return *as_recycle(obj_)->space; }

}  // namespace tovik::binding::krylov
