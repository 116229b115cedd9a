// Conversions between NumPy/SciPy objects and library records: patterns,
// value dispatch, dense vectors and blocks, and arrays handed to NumPy.

#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common.hpp"
#include "convert_detail.hpp"
#include "frame.hpp"

namespace tovik::binding {

// ---------------------------------------------------------------------------
// NumPy hand-over

template <class T>
nb::dlpack::dtype dtype_of() {
  return nb::dtype<typename detail::View<T>::type>();
}

PyResult<nb::object> array_over(nb::object owner, void* data, std::size_t count, nb::dlpack::dtype dtype) {
  std::size_t shape[1] = {count};
  nb::ndarray<nb::numpy, nb::ndim<1>> arr(data, 1, shape, owner, nullptr, dtype);
  try {
    return arr.cast();
  } catch (nb::python_error& e) {
    e.restore();
    return raise_fetched();
  }
}

namespace {
void free_buffer(void* p) { mi_free(p); }
}  // namespace

PyResult<nb::object> adopt_buffer(void* data, std::size_t count, nb::dlpack::dtype dtype) {
  // An empty array still gets a real buffer so the owner has something to free.
  if (data == nullptr) {
    data = mi_malloc(16);
    if (data == nullptr) return raise(PyErr::with(PyExc_MemoryError, "out of memory"));
  }
  return hand_over<free_buffer>(data, data, count, dtype);
}

template <class T>
PyResult<nb::object> to_numpy(std::span<const T> values) {
  T* buf = memory::alloc_buffer<T>(values.size());
  if (buf == nullptr && !values.empty()) return raise(PyErr::with(PyExc_MemoryError, "out of memory"));
  if (!values.empty()) std::memcpy(buf, values.data(), values.size() * sizeof(T));
  return adopt_buffer(buf, values.size(), dtype_of<T>());
}

// ---------------------------------------------------------------------------
// The import of an array argument

namespace detail {

bool is_masked(PyObject* obj) {
  PyObject* mro = Py_TYPE(obj)->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (std::string_view(type->tp_name) == "MaskedArray") return true;
  }
  return false;
}

namespace {

// NumPy's ndarray class as NumPy's own C API names it: entry 2 of the
// function table behind the capsule `_ARRAY_API` of its core extension
// module (the PyArray_Type every NumPy extension compiles against), kept
// once found; null while NumPy is not loaded, when no object can be one. No
// Python attribute such as `numpy.ndarray` is read: any of those can be
// rebound to another class, before tovik's first import or at it. The class
// pointer is only ever compared with an object's type, never read, so a
// capsule of another kind put in the module's place cannot be followed.
PyTypeObject* ndarray_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  PyObject* modules = PyImport_GetModuleDict();
  if (modules == nullptr) return nullptr;
  // NumPy 2 keeps its core in numpy._core, NumPy 1 in numpy.core.
  for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
    PyObject* module = PyDict_GetItemString(modules, name);  // borrowed
    if (module == nullptr || !PyModule_Check(module)) continue;
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    if (capsule == nullptr) {
      PyErr_Clear();
      continue;
    }
    // NumPy's table capsule has no name.
    void** table = PyCapsule_IsValid(capsule, nullptr) ? static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr))
                                                       : nullptr;
    Py_DECREF(capsule);
    if (table == nullptr) {
      PyErr_Clear();
      continue;
    }
    type = static_cast<PyTypeObject*>(table[2]);
    return type;
  }
  return nullptr;
}

}  // namespace

// By the class itself: a name is no proof (any class can be called
// "numpy.ndarray"), and what this answers lets an array skip the checks.
bool exact_ndarray(PyObject* obj) {
  PyTypeObject* type = ndarray_type();
  return type != nullptr && Py_TYPE(obj) == type;
}

namespace {

// Whether an object that exports a buffer says how it is laid out. The
// import reads the shape and strides of any buffer of one or more
// dimensions, and a NumPy datetime64 or timedelta64 scalar exports one
// without strides, whatever the request asks: such an object is no array the
// binding can view.
bool describes_buffer(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return true;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    // The import asks the same and fails the same way.
    PyErr_Clear();
    return true;
  }
  const bool described = view.ndim <= 0 || (view.shape != nullptr && view.strides != nullptr);
  PyBuffer_Release(&view);
  return described;
}

// The records behind a DLPack capsule (the DLPack ABI): "dltensor" holds the
// first, "dltensor_versioned" the second.
struct Managed {
  nb::dlpack::dltensor tensor;
  void* context;
  void (*deleter)(Managed*);
};
struct ManagedVersioned {
  std::uint32_t major, minor;
  void* context;
  void (*deleter)(ManagedVersioned*);
  std::uint64_t flags;
  nb::dlpack::dltensor tensor;
};

// The most dimensions the import reads (nanobind's own limit).
constexpr std::int32_t kMostDims = 128;

// A shape (or strides) as Python prints a tuple: "(4,)", "(2, 3)".
std::string shape_text(std::size_t ndim, const std::int64_t* shape) {
  if (ndim == 1) return fmt::format("({},)", shape[0]);
  std::string out = "(";
  for (std::size_t i = 0; i < ndim; ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", shape[i]);
  return out + ")";
}

// The NumPy name and kind of a DLPack element type ("float64", 'f').
std::pair<std::string, char> dlpack_dtype(nb::dlpack::dtype d) {
  using Code = nb::dlpack::dtype_code;
  const char* prefix = "opaque";
  char kind = 'V';
  switch (static_cast<Code>(d.code)) {
    case Code::Int:
      prefix = "int", kind = 'i';
      break;
    case Code::UInt:
      prefix = "uint", kind = 'u';
      break;
    case Code::Float:
      prefix = "float", kind = 'f';
      break;
    case Code::Bfloat:
      prefix = "bfloat", kind = 'V';
      break;
    case Code::Complex:
      prefix = "complex", kind = 'c';
      break;
    case Code::Bool:
      return {"bool", 'b'};
    default:
      break;
  }
  std::string name = fmt::format("{}{}", prefix, d.bits);
  if (d.lanes != 1) name += fmt::format("x{}", d.lanes);
  return {std::move(name), kind};
}

// The tensor of a capsule named `name` and its layout's version: a
// "dltensor" holds the first layout (version 1), a "dltensor_versioned" says
// its own; no tensor for another name.
struct CapsuleTensor {
  const nb::dlpack::dltensor* tensor = nullptr;
  std::uint32_t major = 1, minor = 0;
};
CapsuleTensor tensor_of(PyObject* capsule, const char* name) {
  const std::string_view kind(name);
  if (kind == "dltensor") {
    if (const auto* m = static_cast<Managed*>(PyCapsule_GetPointer(capsule, name))) return {&m->tensor};
    PyErr_Clear();
  } else if (kind == "dltensor_versioned") {
    if (const auto* m = static_cast<ManagedVersioned*>(PyCapsule_GetPointer(capsule, name)))
      return {&m->tensor, m->major, m->minor};
    PyErr_Clear();
  }
  return {};
}

// The tensor of an unconsumed DLPack capsule whose header can be read (its
// version and dimensions in range, a shape present), else null.
const nb::dlpack::dltensor* readable_tensor(PyObject* capsule) {
  if (!PyCapsule_CheckExact(capsule)) return nullptr;
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const CapsuleTensor ct = tensor_of(capsule, name);
  const nb::dlpack::dltensor* t = ct.tensor;
  if (t == nullptr || ct.major != 1) return nullptr;
  if (t->ndim < 0 || t->ndim > kMostDims || (t->ndim > 0 && t->shape == nullptr)) return nullptr;
  return t;
}

// The header of a DLPack capsule given as `label`, checked before the import
// reads it: true for a tensor to import, false for a capsule of another kind.
PyResult<bool> check_capsule(PyObject* capsule, std::string_view label) {
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view kind(name);
  if (kind == "used_dltensor" || kind == "used_dltensor_versioned")
    return raise(PyErr::value_error(fmt::format(
        "{} is a DLPack capsule that was already imported (a capsule is read once, and its data may be gone): pass "
        "the array itself, or a new capsule from its __dlpack__()",
        label)));
  const CapsuleTensor ct = tensor_of(capsule, name);
  const nb::dlpack::dltensor* t = ct.tensor;
  if (t == nullptr) return false;
  if (ct.major != 1)
    return raise(PyErr::value_error(fmt::format(
        "{} is a DLPack capsule of version {}.{}, whose layout this module cannot read (it reads version 1): pass "
        "the array itself",
        label, ct.major, ct.minor)));
  if (t->ndim < 0 || t->ndim > kMostDims)
    return raise(PyErr::value_error(
        fmt::format("{} is a DLPack tensor of {} dimensions, outside 0 to {}", label, t->ndim, kMostDims)));
  const auto ndim = static_cast<std::size_t>(t->ndim);
  if (ndim > 0 && t->shape == nullptr)
    return raise(
        PyErr::value_error(fmt::format("{} is a DLPack tensor of {} dimensions without a shape", label, ndim)));
  for (std::size_t i = 0; i < ndim; ++i)
    if (t->shape[i] < 0)
      return raise(PyErr::value_error(fmt::format("{} is a DLPack tensor of shape {}, which has a negative extent",
                                                  label, shape_text(ndim, t->shape))));
  return true;
}

// A DLPack device as the texts name it ("device cuda:0", "DLPack device type
// 42, id 0"); empty for CPU memory.
std::string device_name(std::int32_t type, std::int32_t id) {
  static constexpr std::pair<std::int32_t, std::string_view> kNames[] = {
      {2, "cuda"},     {3, "cuda_host"},  {4, "opencl"},        {7, "vulkan"},  {8, "metal"},
      {9, "vpi"},      {10, "rocm"},      {11, "rocm_host"},    {12, "ext_dev"}, {13, "cuda_managed"},
      {14, "oneapi"},  {15, "webgpu"},    {16, "hexagon"},      {17, "maia"}};
  if (type == 1) return {};
  for (const auto& [code, name] : kNames)
    if (code == type) return fmt::format("device {}:{}", name, id);
  return fmt::format("DLPack device type {}, id {}", type, id);
}

// The refusal of an array `label` in memory other than the CPU's: the place
// leads, since its dtype and shape may well be right. `what` says what was
// given.
PyErr on_device(std::string_view label, std::string_view device, std::string_view what) {
  return PyErr::value_error(fmt::format(
      "{0} is on {1}, and tovik reads arrays in CPU memory: copy it there first ({0} is {2})", label, device, what));
}

// on_device for a tensor whose header was read: `obj` is the capsule itself
// or the exporter whose __dlpack__ gave it.
PyErr tensor_on_device(PyObject* obj, std::string_view label, const nb::dlpack::dltensor& t) {
  const auto ndim = static_cast<std::size_t>(t.ndim);
  const std::string tensor = fmt::format("{}-dimensional {} {} of shape {}", ndim, dlpack_dtype(t.dtype).first,
                                         PyCapsule_CheckExact(obj) ? "DLPack capsule" : "tensor",
                                         shape_text(ndim, t.shape));
  const std::string what = PyCapsule_CheckExact(obj) ? "a " + tensor
                                                     : fmt::format("a '{}' object whose __dlpack__() gave a {}",
                                                                   _PyType_Name(Py_TYPE(obj)), tensor);
  return on_device(label, device_name(t.device.device_type, t.device.device_id), what);
}

// Whether a failed call of __dlpack__(max_version=...) refused the keyword
// itself, as the interpreter words that (a producer older than versioned
// capsules takes no max_version, or no keyword at all): "got an unexpected
// keyword argument 'max_version'", "'max_version' is an invalid keyword
// argument", "__dlpack__() takes no keyword arguments". Any other
// TypeError, one naming another keyword (`stream`) included, is the
// exporter's failure.
bool refused_keyword(const PyErr& e) {
  if (!e.matches(PyExc_TypeError)) return false;
  const std::string said = e.message();
  if (said.contains("__dlpack__() takes no keyword arguments")) return true;
  return said.contains("'max_version'") &&
         (said.contains("unexpected keyword argument") || said.contains("invalid keyword argument"));
}

// The failure of the __dlpack__ of `obj`, given as `label`: what stops the
// program (KeyboardInterrupt, SystemExit, MemoryError) passes unchanged; any
// other exception becomes the refusal of the argument, raised from it.
PyErr export_failed(PyObject* obj, std::string_view label, PyErr e) {
  if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) return e;
  const std::string said = e.message();
  const std::string text =
      fmt::format("{} is a '{}' object whose __dlpack__() raised {}{}{}", label, _PyType_Name(Py_TYPE(obj)),
                  _PyType_Name(reinterpret_cast<PyTypeObject*>(e.type())), said.empty() ? "" : ": ", shortened(said));
  return PyErr::caused_by(PyExc_ValueError, text, std::move(e));
}

// The DLPack capsule of the object's own __dlpack__, called once: with
// max_version, and again without it only where that keyword was refused (a
// producer older than versioned capsules). An empty object where it returns
// no capsule; its exceptions as export_failed gives them.
PyResult<nb::object> exported_capsule(PyObject* obj, std::string_view label) {
  static PyObject* name = PyUnicode_InternFromString("__dlpack__");
  static PyObject* keywords = Py_BuildValue("(s)", "max_version");
  static PyObject* version = Py_BuildValue("(ii)", 1, 1);
  if (name == nullptr || keywords == nullptr || version == nullptr) return raise_fetched();
  PyObject* args[] = {obj, version};
  PyObject* capsule = PyObject_VectorcallMethod(name, args, 1, keywords);
  if (capsule == nullptr) {
    PyErr e = PyErr::fetch();
    if (!refused_keyword(e)) return raise(export_failed(obj, label, std::move(e)));
    capsule = PyObject_VectorcallMethod(name, args, 1, nullptr);
    if (capsule == nullptr) return raise(export_failed(obj, label, PyErr::fetch()));
  }
  nb::object out = nb::steal(capsule);
  if (!PyCapsule_CheckExact(capsule)) return nb::object();
  return out;
}

// Whether the type of obj has __dlpack__.
bool exports_dlpack(PyObject* obj) {
  static PyObject* name = PyUnicode_InternFromString("__dlpack__");
  return name != nullptr && _PyType_Lookup(Py_TYPE(obj), name) != nullptr;
}

// The end of the addresses at which a process's data can lie, and an
// address as the hardware reads it. x86-64 gives user space the lower half
// of at most 57 address bits (five-level paging); AArch64 ignores a
// pointer's top byte, which may carry a tag, and gives user space at most 52
// bits below it. Elsewhere the whole range of a pointer is taken.
#if defined(__x86_64__)
constexpr __int128 kAddressEnd = __int128(1) << 56;
constexpr std::uintptr_t untagged(std::uintptr_t p) { return p; }
#elif defined(__aarch64__)
constexpr __int128 kAddressEnd = __int128(1) << 52;
constexpr std::uintptr_t untagged(std::uintptr_t p) { return p & ((std::uintptr_t(1) << 56) - 1); }
#else
constexpr __int128 kAddressEnd = __int128(std::numeric_limits<std::uintptr_t>::max()) + 1;
constexpr std::uintptr_t untagged(std::uintptr_t p) { return p; }
#endif

// Far beyond any address space, and small enough that sums of such terms
// over every dimension stay within 128 bits.
constexpr __int128 kFar = __int128(1) << 100;

// The element count of a shape of nonnegative extents, held at kFar.
__int128 clamped_size(std::size_t ndim, const std::int64_t* shape) {
  __int128 size = 1;
  for (std::size_t i = 0; i < ndim; ++i) {
    if (shape[i] == 0) return 0;
    // Held before the product, which could pass 128 bits otherwise.
    size = size > kFar / shape[i] ? kFar : size * shape[i];
  }
  return size;
}

// A nonzero size has a data pointer: checked on every path, NumPy's own
// arrays included (one comparison, whatever code made the array).
PyResult<void> check_data(const AnyArray& a, std::string_view label, __int128 size) {
  if (size == 0 || a.data_handle() != nullptr) return {};
  return raise(PyErr::value_error(fmt::format(
      "{} is an array of shape {} ({} elements) whose data pointer is NULL: pass an array whose data is allocated",
      label, shape_text(a.ndim(), a.shape_ptr()),
      size < kFar ? fmt::format("{}", static_cast<std::uint64_t>(size)) : std::string("that many"))));
}

// What the import of any array checks before an element is read: a nonzero
// size has a data pointer, and every element the shape and strides reach,
// from the data pointer and byte offset, lies inside the address space (a
// capsule may say anything).
PyResult<void> check_layout(const AnyArray& a, std::string_view label) {
  const std::size_t ndim = a.ndim();
  const std::int64_t* shape = a.shape_ptr();
  const std::int64_t* strides = a.stride_ptr();
  using I = __int128;
  for (std::size_t i = 0; i < ndim; ++i)
    if (shape[i] < 0)
      return raise(PyErr::value_error(
          fmt::format("{} is an array of shape {}, which has a negative extent", label, shape_text(ndim, shape))));
  const I size = clamped_size(ndim, shape);
  if (size == 0) return {};
  if (auto c = check_data(a, label, size); !c) return c;
  const std::string shown = shape_text(ndim, shape);
  const I item = std::max<I>(1, (I(a.dtype().bits) * a.dtype().lanes + 7) / 8);
  I lo = 0, hi = 0;
  bool far = size >= kFar;
  for (std::size_t i = 0; i < ndim && !far; ++i) {
    const I reach = I(shape[i] - 1) * strides[i];
    if (reach >= kFar || reach <= -kFar) far = true;
    (reach < 0 ? lo : hi) += reach;
  }
  const I base = I(untagged(reinterpret_cast<std::uintptr_t>(a.data_handle()))) + I(a.byte_offset());
  const I first = base + lo * item, end = base + (hi + 1) * item;
  if (far || first < 0 || end > kAddressEnd || end - first > I(std::numeric_limits<std::ptrdiff_t>::max())) {
    const std::string offset =
        a.byte_offset() == 0 ? std::string() : fmt::format(" at byte offset {}", a.byte_offset());
    return raise(PyErr::value_error(
        fmt::format("{} is an array of shape {} and strides {} in elements{}, whose elements would lie outside the "
                    "address space",
                    label, shown, shape_text(ndim, strides), offset)));
  }
  return {};
}

}  // namespace

PyResult<std::optional<AnyArray>> import_array(PyObject* obj, std::string_view label) {
  using Out = std::optional<AnyArray>;
  if (obj == nullptr) return Out();
  PyObject* src = obj;
  nb::object exported;
  const bool numpy = exact_ndarray(obj);
  if (!numpy) {
    if (is_masked(obj)) return raise(masked_array(label));
    if (!describes_buffer(obj)) return Out();
    // A foreign exporter's capsule is taken here, so that its header is
    // checked before the import reads it; the import then consumes it.
    if (!PyCapsule_CheckExact(obj) && exports_dlpack(obj)) {
      auto capsule = exported_capsule(obj, label);
      if (!capsule) return raise(std::move(capsule.error()));
      if (!capsule->is_valid()) return Out();
      exported = std::move(*capsule);
      src = exported.ptr();
    }
    if (PyCapsule_CheckExact(src)) {
      auto tensor = check_capsule(src, label);
      if (!tensor) return raise(std::move(tensor.error()));
      if (!*tensor) return Out();
      // The capsule's own header says where its data lies, whatever the
      // exporter's __dlpack_device__ says.
      const nb::dlpack::dltensor* t = readable_tensor(src);
      if (t != nullptr && t->device.device_type != nb::device::cpu::value)
        return raise(tensor_on_device(obj, label, *t));
    } else if (!PyObject_CheckBuffer(src)) {
      // Nothing else is read: the other routes of the import (a framework's
      // to_dlpack) would hand over a capsule no header check has seen.
      return Out();
    }
  }
  AnyArray a;
  if (!nb::try_cast(nb::handle(src), a, /*convert=*/false)) return Out();
  // NumPy describes its own arrays, whose extents and strides are checked
  // when they are made: only the other exporters are checked whole.
  if (auto c = numpy ? check_data(a, label, clamped_size(a.ndim(), a.shape_ptr())) : check_layout(a, label); !c)
    return raise(std::move(c.error()));
  return Out(std::move(a));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// What was given, for refusals

namespace {

// str() of the attribute `name` of h, or "?".
std::string str_attr(nb::handle h, const char* name) {
  PyObject* v = PyObject_GetAttrString(h.ptr(), name);
  if (v == nullptr) {
    PyErr_Clear();
    return "?";
  }
  PyObject* s = PyObject_Str(v);
  Py_DECREF(v);
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  std::string out = p != nullptr ? shortened(std::string_view(p, static_cast<std::size_t>(len))) : "?";
  if (p == nullptr) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// The int attribute `name` of h, or -1.
long int_attr(nb::handle h, const char* name) {
  PyObject* v = PyObject_GetAttrString(h.ptr(), name);
  if (v == nullptr) {
    PyErr_Clear();
    return -1;
  }
  const long out = PyLong_AsLong(v);
  Py_DECREF(v);
  if (out == -1 && PyErr_Occurred()) PyErr_Clear();
  return out;
}

bool array_like(nb::handle h) { return nb::hasattr(h, "ndim") && nb::hasattr(h, "dtype") && nb::hasattr(h, "shape"); }

// The qualified name of obj's type ("numpy.matrix", "numpy.float64").
std::string type_name(PyObject* obj) {
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  if (nb::hasattr(type, "__module__") && nb::hasattr(type, "__qualname__")) {
    const std::string module = str_attr(type, "__module__");
    const std::string name = str_attr(type, "__qualname__");
    return module == "builtins" ? name : module + "." + name;
  }
  return _PyType_Name(Py_TYPE(obj));
}

// A SciPy sparse matrix or array: it has the pattern arrays and converts to
// a dense one.
bool sparse_matrix(PyObject* obj) {
  nb::handle h(obj);
  return nb::hasattr(h, "toarray") && nb::hasattr(h, "nnz") && nb::hasattr(h, "format");
}

// What a refusal says of an argument: its dimensions, dtype and kind, shape,
// and what it is; `array` false for an object that holds none.
struct Facts {
  bool array = false;
  long ndim = -1;
  std::string dtype;
  char kind = 0;
  std::string shape;
  std::string what;
  // Where the data lies when it is not in CPU memory ("device cuda:0"), else empty.
  std::string device;
};

// The device of an argument that was not imported: a capsule's header says
// it, a foreign exporter its __dlpack_device__(); empty for CPU memory and
// where neither can tell.
std::string device_of(PyObject* obj) {
  if (const nb::dlpack::dltensor* t = detail::readable_tensor(obj))
    return detail::device_name(t->device.device_type, t->device.device_id);
  if (PyCapsule_CheckExact(obj) || detail::exact_ndarray(obj)) return {};
  static PyObject* name = PyUnicode_InternFromString("__dlpack_device__");
  if (name == nullptr || _PyType_Lookup(Py_TYPE(obj), name) == nullptr) return {};
  PyObject* args[] = {obj};
  nb::object said = nb::steal(PyObject_VectorcallMethod(name, args, 1, nullptr));
  std::int32_t type = 1, id = 0;
  if (said.is_valid() && PyTuple_Check(said.ptr()) && PyTuple_GET_SIZE(said.ptr()) == 2) {
    const long t = PyLong_AsLong(PyTuple_GET_ITEM(said.ptr(), 0));
    const long i = PyLong_AsLong(PyTuple_GET_ITEM(said.ptr(), 1));
    if (t >= 0 && t <= std::numeric_limits<std::int32_t>::max() && i >= 0 &&
        i <= std::numeric_limits<std::int32_t>::max()) {
      type = static_cast<std::int32_t>(t);
      id = static_cast<std::int32_t>(i);
    }
  }
  // Only a text is made here: what the method raised is dropped, as the
  // other reads of a refusal's facts drop theirs.
  if (PyErr_Occurred()) PyErr_Clear();
  return detail::device_name(type, id);
}

bool consumed_capsule(PyObject* obj) {
  if (!PyCapsule_CheckExact(obj)) return false;
  const char* name = PyCapsule_GetName(obj);
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(name).starts_with("used_dltensor");
}

Facts facts_of(PyObject* obj, const detail::AnyArray* imported) {
  Facts f;
  if (obj == nullptr || obj == Py_None) return f;
  nb::handle h(obj);
  // An imported array is in CPU memory: one on another device is not.
  if (imported == nullptr) f.device = device_of(obj);
  if (imported != nullptr && !array_like(h)) {
    // What the import read: the object (a capsule it consumed) may no longer say.
    f.array = true;
    f.ndim = static_cast<long>(imported->ndim());
    std::tie(f.dtype, f.kind) = detail::dlpack_dtype(imported->dtype());
    f.shape = detail::shape_text(imported->ndim(), imported->shape_ptr());
    f.what = PyCapsule_CheckExact(obj) ? std::string("DLPack capsule") : type_name(obj);
    return f;
  }
  if (const nb::dlpack::dltensor* t = detail::readable_tensor(obj)) {
    f.array = true;
    f.ndim = t->ndim;
    std::tie(f.dtype, f.kind) = detail::dlpack_dtype(t->dtype);
    f.shape = detail::shape_text(static_cast<std::size_t>(t->ndim), t->shape);
    f.what = "DLPack capsule";
    return f;
  }
  if (!array_like(h)) return f;
  f.array = true;
  f.ndim = int_attr(h, "ndim");
  f.dtype = str_attr(h, "dtype");
  const std::string kind = str_attr(nb::getattr(h, "dtype"), "kind");
  f.kind = kind.size() == 1 ? kind[0] : 0;
  f.shape = str_attr(h, "shape");
  f.what = detail::exact_ndarray(obj) ? std::string("array") : type_name(obj);
  return f;
}

}  // namespace

namespace {

// given() from the facts of a refusal.
std::string described(PyObject* obj, const Facts& f) {
  if (obj == Py_None) return "None";
  const std::string on = f.device.empty() ? std::string() : fmt::format(" on {}", f.device);
  if (!f.array) {
    if (consumed_capsule(obj)) return "a DLPack capsule that was already imported";
    if (PyCapsule_CheckExact(obj)) return "a PyCapsule that holds no DLPack tensor";
    return fmt::format("a '{}' object{}", _PyType_Name(Py_TYPE(obj)), on);
  }
  return fmt::format("a {}-dimensional {} {} of shape {}{}", f.ndim, f.dtype, f.what, f.shape, on);
}

// The refusal of `label` on the device its facts name.
PyErr device_refusal(std::string_view label, PyObject* obj, Facts f) {
  const std::string device = std::move(f.device);
  f.device.clear();
  return detail::on_device(label, device, described(obj, f));
}

}  // namespace

std::string given(PyObject* obj, const detail::AnyArray* imported) {
  if (obj == Py_None) return "None";
  return described(obj, facts_of(obj, imported));
}

PyErr index_array_error(std::string_view argument, std::string_view array, PyObject* obj,
                        const detail::AnyArray* imported) {
  PyErr base = argument_error(argument, conversion_error(obj, "one-dimensional int64 array"));
  const Facts f = facts_of(obj, imported);
  std::string hint;
  if (obj == Py_None) {
    // nothing to convert
  } else if (!f.device.empty()) {
    return device_refusal(array, obj, f);
  } else if (!f.array) {
    hint = fmt::format("; np.asarray({}, dtype=np.int64) converts it", array);
  } else if (f.ndim != 1) {
    hint = "; index arrays are one-dimensional";
  } else if ((f.kind == 'i' || f.kind == 'u') && f.what != "DLPack capsule") {
    // SciPy keeps int32 indices unless a matrix needs wider ones.
    hint = fmt::format("; {}.astype(np.int64) converts it", array);
  } else {
    hint = "; index arrays hold int64";
  }
  return PyErr::with(base.type(), fmt::format("{}: {} is {}{}", base.message(), array, given(obj, imported), hint));
}

// ---------------------------------------------------------------------------
// Values

PyErr unsupported_dtype(std::string_view label, PyObject* obj, std::string_view takes,
                        const detail::AnyArray* imported) {
  const Facts f = facts_of(obj, imported);
  const std::string shown = given(obj, imported);
  if (takes.empty() && f.array && sparse_matrix(obj))
    // A SciPy matrix holds the values: its dtype is not what is wrong.
    return PyErr::value_error(
        fmt::format("{0} must be the one-dimensional array of the stored values, got {1}; with the matrix A, pass "
                    "A.data as {0} (A.indptr and A.indices as the index arrays)",
                    label, shown));
  std::string cause;
  if (obj == Py_None) {
    cause = fmt::format("{} is None", label);
  } else if (!f.device.empty()) {
    return device_refusal(label, obj, f);
  } else if (!f.array) {
    cause = fmt::format("{0} is {1}; np.asarray({0}, dtype=np.float64) converts it", label, shown);
  } else if (f.ndim != 1) {
    const std::string_view advice = takes.empty() ? "the values are one-dimensional, one per stored entry" : takes;
    cause = fmt::format("{} is {}; {}", label, shown, advice);
    if (!takes.empty() && nb::hasattr(nb::handle(obj), "tocsc"))
      cause += fmt::format("; {}.tocsc() converts it", label);
  } else if (f.what == "DLPack capsule") {
    cause = fmt::format("{} is {}", label, shown);
  } else {
    // Integers, booleans, float16 or extended precision: the nearest of the four types.
    cause = fmt::format("{0} has dtype {1}; convert it with {0}.astype(np.{2})", label, f.dtype,
                        f.kind == 'c' ? "complex128" : "float64");
  }
  return PyErr::value_error(
      fmt::format("unsupported dtype: expected float64, float32, complex128, or complex64: {}", cause));
}

std::string indptr_length_text(std::size_t n, std::size_t length) {
  const unsigned __int128 expected = static_cast<unsigned __int128>(n) + 1;
  // Either may be wrong: the n that fits the indptr is said beside the one given.
  const std::string fits = length == 0 ? std::string("an indptr holds at least one entry, its leading 0")
                                       : fmt::format("n = {} fits this indptr", length - 1);
  return fmt::format("indptr has length {}, expected n + 1 = {}: n = {} was given, and len(indptr) must be n + 1 ({})",
                     length, expected, n, fits);
}

PyErr not_contiguous(std::string_view label, PyObject* obj, const detail::AnyArray* imported) {
  const std::string strides = array_like(nb::handle(obj)) || imported == nullptr
                                  ? str_attr(nb::handle(obj), "strides")
                                  : detail::shape_text(imported->ndim(), imported->stride_ptr()) + " in elements";
  return PyErr::type_error(
      fmt::format("The given array is not contiguous: {0} is {1} with strides {2}; np.ascontiguousarray({0}) copies "
                  "it into one block",
                  label, given(obj, imported), strides));
}

std::size_t Values::size() const {
  switch (type) {
    case ValueType::F64:
      return f64.size();
    case ValueType::C128:
      return c128.size();
    case ValueType::F32:
      return f32.size();
    case ValueType::C64:
      return c64.size();
  }
  return 0;
}

namespace {

template <class T>
std::optional<PyResult<Values>> try_values(const detail::AnyArray& a, PyObject* obj, ValueType type,
                                           std::string_view label, std::optional<std::size_t> expected) {
  auto view = detail::as1<T>(a);
  if (!view) return std::nullopt;
  if (!detail::contiguous1(*view)) return PyResult<Values>(raise(not_contiguous(label, obj, &a)));
  // The count before the copy: a wrong one costs nothing, however long.
  if (expected)
    if (auto c = Pattern::check_values(*expected, view->shape(0)); !c)
      return PyResult<Values>(raise(std::move(c.error())));
  Values v{type, {}, {}, {}, {}};
  Vec<T>& dst = v.get<T>();
  const std::span<const T> src = detail::elements<T>(*view);
  if constexpr (std::is_same_v<typename detail::View<T>::type, T>) {
    // The array's own element type: copied in one pass, without a fill first.
    dst.assign(src.begin(), src.end());
  } else {
    dst.resize(src.size());
    if (!dst.empty()) std::memcpy(static_cast<void*>(dst.data()), src.data(), dst.size() * sizeof(T));
  }
  return PyResult<Values>(std::move(v));
}

}  // namespace

PyResult<Values> dispatch_values(PyObject* obj, std::string_view label, std::string_view takes,
                                 std::optional<std::size_t> expected) {
  auto imported = detail::import_array(obj, label);
  if (!imported) return raise(std::move(imported.error()));
  if (const auto& a = *imported) {
    if (auto r = try_values<double>(*a, obj, ValueType::F64, label, expected)) return std::move(*r);
    if (auto r = try_values<cplx<double>>(*a, obj, ValueType::C128, label, expected)) return std::move(*r);
    if (auto r = try_values<float>(*a, obj, ValueType::F32, label, expected)) return std::move(*r);
    if (auto r = try_values<cplx<float>>(*a, obj, ValueType::C64, label, expected)) return std::move(*r);
  }
  return raise(unsupported_dtype(label, obj, takes, *imported ? &**imported : nullptr));
}

// ---------------------------------------------------------------------------
// Patterns

namespace detail {

PyResult<IndexArg> index_arg(PyObject* obj, std::string_view argument, std::string_view array) {
  auto imported = import_array(obj, array);
  if (!imported) return raise(std::move(imported.error()));
  std::optional<Array1<std::int64_t>> view;
  if (*imported) view = as1<std::int64_t>(**imported);
  if (!view) return raise(index_array_error(argument, array, obj, *imported ? &**imported : nullptr));
  return IndexArg{obj, std::move(*view)};
}

}  // namespace detail

namespace {

PyResult<Vec<std::size_t>> unsigned_copy(const detail::Array1<std::int64_t>& a) {
  const std::int64_t* src = a.data();
  Vec<std::size_t> out(a.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (src[i] < 0) return raise(PyErr::value_error("negative index in the CSC pattern"));
    out[i] = static_cast<std::size_t>(src[i]);
  }
  return out;
}

}  // namespace

PyResult<Pattern> Pattern::from_args(std::size_t n, const detail::IndexArg& indptr, const detail::IndexArg& indices) {
  if (!detail::contiguous1(indptr.view)) return raise(not_contiguous("indptr", indptr.obj, indptr.view));
  if (!detail::contiguous1(indices.view)) return raise(not_contiguous("indices", indices.obj, indices.view));
  // n + 1 computed without wrapping: n = 2^64 - 1 must not accept an empty indptr.
  const std::size_t len = indptr.view.shape(0);
  if (n == std::numeric_limits<std::size_t>::max() || len != n + 1)
    return raise(PyErr::value_error(indptr_length_text(n, len)));
  Pattern p;
  p.n = n;
  auto ptr = unsigned_copy(indptr.view);
  if (!ptr) return raise(std::move(ptr.error()));
  auto idx = unsigned_copy(indices.view);
  if (!idx) return raise(std::move(idx.error()));
  p.indptr = std::move(*ptr);
  p.indices = std::move(*idx);
  return p;
}

PyResult<Pattern> Pattern::from_py(std::size_t n, PyObject* indptr_obj, PyObject* indices_obj) {
  auto indptr = detail::index_arg(indptr_obj, "indptr", "indptr");
  if (!indptr) return raise(std::move(indptr.error()));
  auto indices = detail::index_arg(indices_obj, "indices", "indices");
  if (!indices) return raise(std::move(indices.error()));
  return from_args(n, *indptr, *indices);
}

PyResult<void> Pattern::check_values(std::size_t nnz, std::size_t count) {
  if (count != nnz)
    return raise(PyErr::value_error(fmt::format("data length {} does not match the pattern nnz {}", count, nnz)));
  return {};
}

// A matrix record of type M on this pattern with the given values, validated.
template <class M, class T>
PyResult<M> Pattern::matrix(Vec<T> values, bool validate) const {
  if (auto c = check_values(nnz(), values.size()); !c) return raise(std::move(c.error()));
  M m;
  m.col_ptr = indptr;
  m.row_idx = indices;
  m.values = std::move(values);
  return finish(std::move(m), validate);
}

template <class M>
PyResult<M> Pattern::finish(M m, bool validate) const {
  m.n = n;
  if (validate)
    if (auto v = m.validate(); !v) return raise(map_err(std::move(v.error())));
  return m;
}

template <class T>
PyResult<GeneralCsc<T>> Pattern::take_general(Vec<T> values, bool validate) && {
  if (auto c = check_values(nnz(), values.size()); !c) return raise(std::move(c.error()));
  GeneralCsc<T> m;
  m.col_ptr = std::move(indptr);
  m.row_idx = std::move(indices);
  m.values = std::move(values);
  return finish(std::move(m), validate);
}

template <class T>
PyResult<GeneralCsc<T>> Pattern::general(Vec<T> values, bool validate) const {
  return matrix<GeneralCsc<T>>(std::move(values), validate);
}

template <class T>
PyResult<CscMatrix<T>> Pattern::csc(Vec<T> values) const {
  return matrix<CscMatrix<T>>(std::move(values), true);
}

PyResult<nb::object> Pattern::values_of(PyObject* obj, bool lower) const {
  // Only a missing attribute means "not a SciPy matrix"; anything else the
  // look-up raises is the caller's error and propagates unchanged.
  PyObject* probe = PyObject_GetAttrString(obj, "indptr");
  if (probe == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raise_fetched();
    PyErr_Clear();
    return nb::borrow(obj);
  }
  Py_DECREF(probe);
  PyObject* pkg = PyImport_ImportModule("tovik");
  if (pkg == nullptr) return raise_fetched();
  nb::object package = nb::steal(pkg);
  PyObject* fn = PyObject_GetAttrString(pkg, lower ? "_lower_csc" : "_full_csc");
  if (fn == nullptr) return raise_fetched();
  nb::object convert = nb::steal(fn);
  PyObject* conv = PyObject_CallOneArg(fn, obj);
  if (conv == nullptr) return raise_fetched();
  nb::object csc = nb::steal(conv);

  PyObject* shape = PyObject_GetAttrString(conv, "shape");
  if (shape == nullptr) return raise_fetched();
  nb::object shape_obj = nb::steal(shape);
  std::size_t rows = 0, cols = 0;
  {
    PyObject* seq = PySequence_Tuple(shape);
    if (seq == nullptr) return raise_fetched();
    nb::object t = nb::steal(seq);
    if (PyTuple_GET_SIZE(seq) != 2)
      return raise(PyErr::value_error(fmt::format("expected a shape of two ints, got {}", repr_of(shape))));
    auto r = to_usize(PyTuple_GET_ITEM(seq, 0));
    if (!r) return raise(std::move(r.error()));
    auto c = to_usize(PyTuple_GET_ITEM(seq, 1));
    if (!c) return raise(std::move(c.error()));
    rows = *r;
    cols = *c;
  }
  if (rows != n || cols != n)
    return raise(PyErr::value_error(fmt::format("matrix is {}x{}, the analyzed pattern is {}x{}", rows, cols, n, n)));

  auto int64_of = [&](const char* attr) -> PyResult<nb::object> {
    PyObject* a = PyObject_GetAttrString(conv, attr);
    if (a == nullptr) return raise_fetched();
    nb::object arr = nb::steal(a);
    PyObject* cast = PyObject_CallMethod(a, "astype", "s", "int64");
    if (cast == nullptr) return raise_fetched();
    return nb::steal(cast);
  };
  auto ip = int64_of("indptr");
  if (!ip) return raise(std::move(ip.error()));
  auto ix = int64_of("indices");
  if (!ix) return raise(std::move(ix.error()));
  auto ap = detail::index_arg(ip->ptr(), "indptr", "indptr");
  if (!ap) return raise(std::move(ap.error()));
  auto ax = detail::index_arg(ix->ptr(), "indices", "indices");
  if (!ax) return raise(std::move(ax.error()));
  const detail::Array1<std::int64_t>*vp = &ap->view, *vx = &ax->view;
  if (!detail::contiguous1(*vp)) return raise(not_contiguous("indptr", ip->ptr()));
  if (!detail::contiguous1(*vx)) return raise(not_contiguous("indices", ix->ptr()));

  auto same = [](const detail::Array1<std::int64_t>& a, const Vec<std::size_t>& b) {
    if (a.shape(0) != b.size()) return false;
    const std::int64_t* p = a.data();
    for (std::size_t i = 0; i < b.size(); ++i)
      if (p[i] < 0 || static_cast<std::size_t>(p[i]) != b[i]) return false;
    return true;
  };
  if (!same(*vp, indptr) || !same(*vx, indices))
    return raise(PyErr::value_error(
        "the matrix has a different sparsity pattern than the one that was analyzed (same positions, any values, "
        "are required; re-analyze for a new pattern)"));
  PyObject* data = PyObject_GetAttrString(conv, "data");
  if (data == nullptr) return raise_fetched();
  return nb::steal(data);
}

PyResult<ScalarKind> scalar_kind(std::string_view name) {
  if (name == "float64" || name == "f8" || name == "d") return ScalarKind{8, false};
  if (name == "float32" || name == "f4" || name == "f") return ScalarKind{4, false};
  if (name == "complex128" || name == "c16" || name == "D") return ScalarKind{16, true};
  if (name == "complex64" || name == "c8" || name == "F") return ScalarKind{8, true};
  return raise(PyErr::value_error(
      fmt::format("dtype must be 'float64', 'float32', 'complex128' or 'complex64', got '{}'", shortened(name))));
}

// ---------------------------------------------------------------------------
// Dense conversions

namespace {

// rows x cols elements of T, when neither the count nor its bytes wrap or
// pass what one allocation may hold.
template <class T>
bool element_count(std::size_t rows, std::size_t cols, std::size_t& count) {
  memory::CheckedSize c;
  count = c.mul(rows, cols);
  return c.addressable(c.mul(count, sizeof(T)));
}

// Sizes a library vector, with a failed allocation as Python's MemoryError.
template <class T>
PyResult<void> sized(Vec<T>& v, std::size_t count) {
  try {
    v.resize(count);
  } catch (const std::bad_alloc&) {
    return raise(PyErr::with(PyExc_MemoryError, "out of memory"));
  }
  return {};
}

// Why a dense argument of T with `dims` dimensions was refused (`a` is its
// import, when it held an array): a SciPy matrix, which is told the dense
// conversion; an array of the factor's dtype with the other number of
// dimensions, which is told that its shape is wrong and (b and x0) how to
// pass it (`other` names the call that takes the other shape: a block for a
// vector, one vector for a block); else the dtype text with what was
// expected and what was given, a right-hand side b told the conversion (and
// an array on another device that it must be copied to CPU memory).
template <class T>
PyErr dense_refused(PyObject* obj, const std::optional<detail::AnyArray>& a, std::string_view label, int dims,
                    std::string_view other) {
  const detail::AnyArray* imported = a ? &*a : nullptr;
  const Facts f = facts_of(obj, imported);
  if (!f.device.empty()) return device_refusal(label, obj, f);
  const std::string shown = given(obj, imported);
  if (f.array && sparse_matrix(obj)) {
    // Its dtype may well be the factor's: what is wrong is that it is sparse.
    std::string text = fmt::format("{} must be a dense NumPy array, got {}", label, shown);
    if (dims == 1)
      text += fmt::format("; pass {}.toarray().ravel(){}", label, label == "b" ? " for one right-hand side" : "");
    else
      text += fmt::format("; pass {}.toarray()", label);
    return PyErr::value_error(text);
  }
  // numpy.matrix stays two-dimensional through ravel(); a capsule has no ravel() at all.
  const std::string named = f.what == "array" ? std::string(label) : fmt::format("np.asarray({})", label);
  if (dims == 1 && a && detail::holds<T>(*a, 2)) {
    std::string text = fmt::format("{} must be a one-dimensional array, got {}", label, shown);
    const bool one = (a->shape(0) == 1 || a->shape(1) == 1) && f.what != "DLPack capsule";
    if (label == "b") {
      if (one) text += fmt::format("; pass {}.ravel() for one right-hand side", named);
      if (!other.empty())
        text += fmt::format("{} {} for a block of right-hand sides", one ? ", or use" : "; use", other);
    } else if (label == "x0" && one) {
      text += fmt::format("; pass {}.ravel()", named);
    }
    return PyErr::value_error(text);
  }
  if (dims == 2 && a && detail::holds<T>(*a, 1)) {
    std::string text = fmt::format("{} must be a two-dimensional array, got {}", label, shown);
    if (label == "b") {
      text += "; pass a two-dimensional block (b.reshape(-1, 1) for one column)";
      if (!other.empty()) text += fmt::format(", or use {} for one right-hand side", other);
    } else if (label == "x0") {
      text += "; x0 has the shape of b (x0.reshape(-1, 1) for one column)";
    }
    return PyErr::value_error(text);
  }
  std::string text = fmt::format("{} dtype does not match the factor dtype: expected a {} array of {}, got {}", label,
                                 dims == 1 ? "one-dimensional" : "two-dimensional", dtype_name<T>(), shown);
  if (label != "b") return PyErr::value_error(text);
  const bool complex_given = f.kind == 'c';
  // A list converts to an array of the dimensions it nests; a scalar to none.
  const bool sequence = PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj);
  const long ndim = f.array ? f.ndim : sequence ? dims : -1;
  if (is_complex_v<T> || !complex_given) {
    if (ndim == dims && f.what != "DLPack capsule")
      text += fmt::format("; np.asarray(b, dtype=np.{}) converts it", dtype_name<T>());
  } else {
    text += "; a real factor solves real right-hand sides: solve b.real and b.imag apart";
  }
  return PyErr::value_error(text);
}

}  // namespace

PyErr masked_array(std::string_view label) {
  return PyErr::value_error(
      fmt::format("{} is a masked array (numpy.ma), whose mask would be ignored: pass a plain array", label));
}

PyErr vector_length_error(std::string_view label, std::size_t length, std::size_t n) {
  return map_vector_err(TovikError::dimension_mismatch(n, length), length, label);
}

PyErr block_rows_error(std::string_view label, std::size_t rows, std::size_t cols, std::size_t n) {
  std::string text = fmt::format("{}: the block has {} rows where the matrix has {}",
                                 TovikError::dimension_mismatch(n, rows).to_string(), rows, n);
  // Right-hand sides stored as rows: the block is the transpose of the one meant.
  if (cols == n && label == "b") text += "; for right-hand sides given as rows of b, pass b.T";
  return PyErr::runtime_error(text);
}

namespace detail {

template <class T>
PyResult<Array1<T>> dense1(PyObject* obj, std::string_view label, std::string_view block) {
  auto imported = import_array(obj, label);
  if (!imported) return raise(std::move(imported.error()));
  std::optional<Array1<T>> view;
  if (*imported) view = as1<T>(**imported);
  if (!view) return raise(dense_refused<T>(obj, *imported, label, 1, block));
  return std::move(*view);
}

template <class T>
PyResult<Array2<T>> dense2(PyObject* obj, std::string_view label, std::string_view single) {
  auto imported = import_array(obj, label);
  if (!imported) return raise(std::move(imported.error()));
  std::optional<Array2<T>> view;
  if (*imported) view = as2<T>(**imported);
  if (!view) return raise(dense_refused<T>(obj, *imported, label, 2, single));
  return std::move(*view);
}

template <class T>
PyResult<Vec<T>> copy1(const Array1<T>& view, std::string_view label) {
  const std::size_t len = view.shape(0);
  std::size_t count = 0;
  if (!element_count<T>(len, 1, count))
    return raise(PyErr::value_error(fmt::format("{} of shape ({},) is too large", label, len)));
  Vec<T> out;
  if (auto grown = sized(out, count); !grown) return raise(std::move(grown.error()));
  const T* src = reinterpret_cast<const T*>(view.data());
  if (contiguous1(view)) {
    if (len != 0) std::memcpy(out.data(), src, len * sizeof(T));
  } else {
    const std::int64_t stride = view.stride(0);
    for (std::size_t i = 0; i < len; ++i) out[i] = src[static_cast<std::int64_t>(i) * stride];
  }
  return out;
}

template <class T>
PyResult<Vec<T>> copy2(const Array2<T>& view, std::string_view label) {
  const std::size_t rows = view.shape(0), cols = view.shape(1);
  // A broadcast view can claim any shape over a few bytes: its product must
  // neither wrap nor exceed what one buffer can hold.
  std::size_t count = 0;
  if (!element_count<T>(rows, cols, count))
    return raise(PyErr::value_error(fmt::format("{} of shape ({}, {}) is too large", label, rows, cols)));
  Vec<T> out;
  if (auto grown = sized(out, count); !grown) return raise(std::move(grown.error()));
  const T* src = reinterpret_cast<const T*>(view.data());
  const bool fortran = count == 0 || ((rows <= 1 || view.stride(0) == 1) &&
                                      (cols <= 1 || view.stride(1) == static_cast<std::int64_t>(rows)));
  if (fortran) {
    if (!out.empty()) std::memcpy(out.data(), src, out.size() * sizeof(T));
  } else {
    // Along the source's rows where they are its shorter stride (a C-order
    // block): one pass over it, each column written in order. Column by
    // column would pass over the whole source once a column.
    const std::int64_t s0 = view.stride(0), s1 = view.stride(1);
    if (std::abs(s1) < std::abs(s0)) {
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
          out[j * rows + i] = src[static_cast<std::int64_t>(i) * s0 + static_cast<std::int64_t>(j) * s1];
    } else {
      for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i)
          out[j * rows + i] = src[static_cast<std::int64_t>(i) * s0 + static_cast<std::int64_t>(j) * s1];
    }
  }
  return out;
}

}  // namespace detail

template <class T>
PyResult<Vec<T>> vector(PyObject* obj, std::string_view label, std::string_view block) {
  auto view = detail::dense1<T>(obj, label, block);
  if (!view) return raise(std::move(view.error()));
  return detail::copy1<T>(*view, label);
}

template <class T>
PyResult<std::pair<Vec<T>, BlockShape>> block(PyObject* obj, std::string_view label, std::string_view single) {
  auto view = detail::dense2<T>(obj, label, single);
  if (!view) return raise(std::move(view.error()));
  auto values = detail::copy2<T>(*view, label);
  if (!values) return raise(std::move(values.error()));
  return std::pair{std::move(*values), BlockShape{view->shape(0), view->shape(1)}};
}

template <class T>
PyResult<nb::object> array2(std::span<const T> values, std::size_t n, std::size_t nrhs) {
  std::size_t total = 0;
  if (!element_count<T>(n, nrhs, total) || values.size() != total)
    return raise(PyErr::value_error(fmt::format("array of shape ({}, {}) is too large", n, nrhs)));
  T* buf = memory::alloc_buffer<T>(total);
  if (buf == nullptr && total != 0) return raise(PyErr::with(PyExc_MemoryError, "out of memory"));
  // An empty block is not walked: one of its sides may still be huge.
  // Row by row: the C-order buffer written in one pass (column by column
  // would pass over all of it once a column).
  if (total != 0)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < nrhs; ++j) buf[i * nrhs + j] = values[j * n + i];
  auto flat = adopt_buffer(buf, total, dtype_of<T>());
  if (!flat) return flat;
  PyObject* shaped =
      PyObject_CallMethod(flat->ptr(), "reshape", "(nn)", static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(nrhs));
  if (shaped == nullptr) return raise_fetched();
  return nb::steal(shaped);
}

template <class T>
PyResult<nb::object> csc_matrix(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                std::span<const T> values, std::size_t n) {
  auto data = to_numpy<T>(values);
  if (!data) return data;
  auto signed_copy = [](std::span<const std::size_t> v) {
    Vec<std::int64_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::int64_t>(v[i]);
    return out;
  };
  auto indices = vec_to_numpy(signed_copy(row_idx));
  if (!indices) return indices;
  auto indptr = vec_to_numpy(signed_copy(col_ptr));
  if (!indptr) return indptr;
  PyObject* mod = PyImport_ImportModule("scipy.sparse");
  if (mod == nullptr) return raise_fetched();
  nb::object sparse = nb::steal(mod);
  PyObject* ctor = PyObject_GetAttrString(mod, "csc_matrix");
  if (ctor == nullptr) return raise_fetched();
  nb::object ctor_obj = nb::steal(ctor);
  PyObject* m = PyObject_CallFunction(ctor, "(OOO)(nn)", data->ptr(), indices->ptr(), indptr->ptr(),
                                      static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(n));
  if (m == nullptr) return raise_fetched();
  nb::object matrix = nb::steal(m);
  // Recent SciPy narrows index arrays whose values fit 32 bits; the exported
  // factors keep 64-bit indices, so the int64 arrays are put back as given.
  if (PyObject_SetAttrString(m, "indices", indices->ptr()) != 0 ||
      PyObject_SetAttrString(m, "indptr", indptr->ptr()) != 0)
    return raise_fetched();
  return matrix;
}

#define TOVIK_BINDING_INSTANTIATE(T)                                                                        \
  template nb::dlpack::dtype dtype_of<T>();                                                                 \
  template PyResult<nb::object> to_numpy<T>(std::span<const T>);                                            \
  template PyResult<GeneralCsc<T>> Pattern::general<T>(Vec<T>, bool) const;                                 \
  template PyResult<CscMatrix<T>> Pattern::csc<T>(Vec<T>) const;                                            \
  template PyResult<GeneralCsc<T>> Pattern::take_general<T>(Vec<T>, bool) &&;                               \
  template PyResult<Vec<T>> vector<T>(PyObject*, std::string_view, std::string_view);                       \
  template PyResult<std::pair<Vec<T>, BlockShape>> block<T>(PyObject*, std::string_view, std::string_view); \
  template PyResult<detail::Array1<T>> detail::dense1<T>(PyObject*, std::string_view, std::string_view);    \
  template PyResult<detail::Array2<T>> detail::dense2<T>(PyObject*, std::string_view, std::string_view);    \
  template PyResult<Vec<T>> detail::copy1<T>(const detail::Array1<T>&, std::string_view);                   \
  template PyResult<Vec<T>> detail::copy2<T>(const detail::Array2<T>&, std::string_view);                   \
  template PyResult<nb::object> array2<T>(std::span<const T>, std::size_t, std::size_t);                    \
  template PyResult<nb::object> csc_matrix<T>(std::span<const std::size_t>, std::span<const std::size_t>,   \
                                              std::span<const T>, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_BINDING_INSTANTIATE)
#undef TOVIK_BINDING_INSTANTIATE

template nb::dlpack::dtype dtype_of<std::int64_t>();
template nb::dlpack::dtype dtype_of<std::int32_t>();
template PyResult<nb::object> to_numpy<std::int64_t>(std::span<const std::int64_t>);
template PyResult<nb::object> to_numpy<std::int32_t>(std::span<const std::int32_t>);

}  // namespace tovik::binding
