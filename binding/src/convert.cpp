// Conversions between NumPy/SciPy objects and library records: patterns,
// value dispatch, dense vectors and blocks, and arrays handed to NumPy.

#include <fmt/format.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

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
// What was given, for refusals

namespace {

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

bool array_like(nb::handle h) { return nb::hasattr(h, "ndim") && nb::hasattr(h, "dtype") && nb::hasattr(h, "shape"); }

// A NumPy ndarray itself, not a subclass (numpy.matrix) or a scalar.
bool plain_ndarray(PyObject* obj) { return std::string_view(Py_TYPE(obj)->tp_name) == "numpy.ndarray"; }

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

}  // namespace

std::string given(PyObject* obj) {
  if (obj == Py_None) return "None";
  nb::handle h(obj);
  if (!array_like(h)) return fmt::format("a '{}' object", _PyType_Name(Py_TYPE(obj)));
  const std::string what = plain_ndarray(obj) ? std::string("array") : type_name(obj);
  return fmt::format("a {}-dimensional {} {} of shape {}", int_attr(h, "ndim"), str_attr(h, "dtype"), what,
                     str_attr(h, "shape"));
}

PyErr index_array_error(std::string_view argument, std::string_view array, PyObject* obj) {
  PyErr base = argument_error(argument, conversion_error(obj, "one-dimensional int64 array"));
  nb::handle h(obj);
  std::string hint;
  if (obj == Py_None) {
    // nothing to convert
  } else if (!array_like(h)) {
    hint = fmt::format("; np.asarray({}, dtype=np.int64) converts it", array);
  } else if (int_attr(h, "ndim") != 1) {
    hint = "; index arrays are one-dimensional";
  } else if (const std::string kind = str_attr(nb::getattr(h, "dtype"), "kind"); kind == "i" || kind == "u") {
    // SciPy keeps int32 indices unless a matrix needs wider ones.
    hint = fmt::format("; {}.astype(np.int64) converts it", array);
  } else {
    hint = "; index arrays hold int64";
  }
  return PyErr::with(base.type(), fmt::format("{}: {} is {}{}", base.message(), array, given(obj), hint));
}

// ---------------------------------------------------------------------------
// Values

PyErr unsupported_dtype(std::string_view label, PyObject* obj, std::string_view takes) {
  nb::handle h(obj);
  std::string cause;
  if (obj == Py_None) {
    cause = fmt::format("{} is None", label);
  } else if (!array_like(h)) {
    cause = fmt::format("{0} is {1}; np.asarray({0}, dtype=np.float64) converts it", label, given(obj));
  } else if (int_attr(h, "ndim") != 1) {
    const std::string_view advice = takes.empty() ? "the values are one-dimensional, one per stored entry" : takes;
    cause = fmt::format("{} is {}; {}", label, given(obj), advice);
    if (!takes.empty() && nb::hasattr(h, "tocsc")) cause += fmt::format("; {}.tocsc() converts it", label);
  } else {
    // Integers, booleans, float16 or extended precision: the nearest of the four types.
    const bool complex = str_attr(nb::getattr(h, "dtype"), "kind") == "c";
    cause = fmt::format("{0} has dtype {1}; convert it with {0}.astype(np.{2})", label, str_attr(h, "dtype"),
                        complex ? "complex128" : "float64");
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

PyErr not_contiguous(std::string_view label, PyObject* obj) {
  return PyErr::type_error(
      fmt::format("The given array is not contiguous: {0} is {1} with strides {2}; np.ascontiguousarray({0}) copies "
                  "it into one block",
                  label, given(obj), str_attr(nb::handle(obj), "strides")));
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
std::optional<PyResult<Values>> try_values(PyObject* obj, ValueType type, std::string_view label) {
  auto view = detail::view1<T>(obj);
  if (!view) return std::nullopt;
  if (!detail::contiguous1(*view)) return PyResult<Values>(raise(not_contiguous(label, obj)));
  Values v{type, {}, {}, {}, {}};
  Vec<T>& dst = v.get<T>();
  if constexpr (std::is_same_v<typename detail::View<T>::type, T>) {
    // The array's own element type: copied in one pass, without a fill first.
    dst.assign(view->data(), view->data() + view->shape(0));
  } else {
    dst.resize(view->shape(0));
    if (!dst.empty()) std::memcpy(static_cast<void*>(dst.data()), view->data(), dst.size() * sizeof(T));
  }
  return PyResult<Values>(std::move(v));
}

}  // namespace

PyResult<Values> dispatch_values(PyObject* obj, std::string_view label, std::string_view takes) {
  if (auto r = try_values<double>(obj, ValueType::F64, label)) return std::move(*r);
  if (auto r = try_values<cplx<double>>(obj, ValueType::C128, label)) return std::move(*r);
  if (auto r = try_values<float>(obj, ValueType::F32, label)) return std::move(*r);
  if (auto r = try_values<cplx<float>>(obj, ValueType::C64, label)) return std::move(*r);
  if (detail::is_masked(obj)) return raise(masked_array(label));
  return raise(unsupported_dtype(label, obj, takes));
}

// ---------------------------------------------------------------------------
// Patterns

namespace {

PyResult<detail::Array1<std::int64_t>> index_array(PyObject* obj, std::string_view name) {
  auto view = detail::view1<std::int64_t>(obj);
  if (!view && detail::is_masked(obj)) return raise(masked_array(name));
  if (!view) return raise(index_array_error(name, name, obj));
  return std::move(*view);
}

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

PyResult<Pattern> Pattern::from_py(std::size_t n, PyObject* indptr_obj, PyObject* indices_obj) {
  auto indptr = index_array(indptr_obj, "indptr");
  if (!indptr) return raise(std::move(indptr.error()));
  auto indices = index_array(indices_obj, "indices");
  if (!indices) return raise(std::move(indices.error()));
  if (!detail::contiguous1(*indptr)) return raise(not_contiguous("indptr", indptr_obj));
  if (!detail::contiguous1(*indices)) return raise(not_contiguous("indices", indices_obj));
  // n + 1 computed without wrapping: n = 2^64 - 1 must not accept an empty indptr.
  const std::size_t len = indptr->shape(0);
  if (n == std::numeric_limits<std::size_t>::max() || len != n + 1)
    return raise(PyErr::value_error(indptr_length_text(n, len)));
  Pattern p;
  p.n = n;
  auto ptr = unsigned_copy(*indptr);
  if (!ptr) return raise(std::move(ptr.error()));
  auto idx = unsigned_copy(*indices);
  if (!idx) return raise(std::move(idx.error()));
  p.indptr = std::move(*ptr);
  p.indices = std::move(*idx);
  return p;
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
  auto vp = index_array(ip->ptr(), "indptr");
  if (!vp) return raise(std::move(vp.error()));
  auto vx = index_array(ix->ptr(), "indices");
  if (!vx) return raise(std::move(vx.error()));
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

// Why a dense argument of T with `dims` dimensions was refused: a masked
// array; an array of the factor's dtype with the other number of dimensions,
// which is told that its shape is wrong and (b and x0) how to pass it
// (`other` names the call that takes the other shape: a block for a vector,
// one vector for a block); else the dtype text with what was expected and
// what was given, a right-hand side b told the conversion.
template <class T>
PyErr dense_refused(PyObject* obj, std::string_view label, int dims, std::string_view other) {
  if (detail::is_masked(obj)) return masked_array(label);
  // numpy.matrix stays two-dimensional through ravel().
  const std::string named = plain_ndarray(obj) ? std::string(label) : fmt::format("np.asarray({})", label);
  if (const auto view = dims == 1 ? detail::view2<T>(obj) : std::nullopt) {
    std::string text = fmt::format("{} must be a one-dimensional array, got {}", label, given(obj));
    const bool one = view->shape(0) == 1 || view->shape(1) == 1;
    if (label == "b") {
      if (one) text += fmt::format("; pass {}.ravel() for one right-hand side", named);
      if (!other.empty())
        text += fmt::format("{} {} for a block of right-hand sides", one ? ", or use" : "; use", other);
    } else if (label == "x0" && one) {
      text += fmt::format("; pass {}.ravel()", named);
    }
    return PyErr::value_error(text);
  }
  if (dims == 2 && detail::view1<T>(obj)) {
    std::string text = fmt::format("{} must be a two-dimensional array, got {}", label, given(obj));
    if (label == "b") {
      text += "; pass a two-dimensional block (b.reshape(-1, 1) for one column)";
      if (!other.empty()) text += fmt::format(", or use {} for one right-hand side", other);
    } else if (label == "x0") {
      text += "; x0 has the shape of b (x0.reshape(-1, 1) for one column)";
    }
    return PyErr::value_error(text);
  }
  std::string text = fmt::format("{} dtype does not match the factor dtype: expected a {} array of {}, got {}", label,
                                 dims == 1 ? "one-dimensional" : "two-dimensional", dtype_name<T>(), given(obj));
  if (label != "b") return PyErr::value_error(text);
  nb::handle h(obj);
  const bool complex_given = array_like(h) && str_attr(nb::getattr(h, "dtype"), "kind") == "c";
  // A list converts to an array of the dimensions it nests; a scalar to none.
  const bool sequence = PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj);
  const int ndim = array_like(h) ? static_cast<int>(int_attr(h, "ndim")) : sequence ? dims : -1;
  if (is_complex_v<T> || !complex_given) {
    if (ndim == dims) text += fmt::format("; np.asarray(b, dtype=np.{}) converts it", dtype_name<T>());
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

template <class T>
PyResult<Vec<T>> vector(PyObject* obj, std::string_view label, std::string_view block) {
  auto view = detail::view1<T>(obj);
  if (!view) return raise(dense_refused<T>(obj, label, 1, block));
  const std::size_t len = view->shape(0);
  std::size_t count = 0;
  if (!element_count<T>(len, 1, count))
    return raise(PyErr::value_error(fmt::format("{} of shape ({},) is too large", label, len)));
  Vec<T> out;
  if (auto grown = sized(out, count); !grown) return raise(std::move(grown.error()));
  const T* src = reinterpret_cast<const T*>(view->data());
  if (detail::contiguous1(*view)) {
    if (len != 0) std::memcpy(out.data(), src, len * sizeof(T));
  } else {
    const std::int64_t stride = view->stride(0);
    for (std::size_t i = 0; i < len; ++i) out[i] = src[static_cast<std::int64_t>(i) * stride];
  }
  return out;
}

template <class T>
PyResult<std::pair<Vec<T>, BlockShape>> block(PyObject* obj, std::string_view label, std::string_view single) {
  auto view = detail::view2<T>(obj);
  if (!view) return raise(dense_refused<T>(obj, label, 2, single));
  const std::size_t rows = view->shape(0), cols = view->shape(1);
  // A broadcast view can claim any shape over a few bytes: its product must
  // neither wrap nor exceed what one buffer can hold.
  std::size_t count = 0;
  if (!element_count<T>(rows, cols, count))
    return raise(PyErr::value_error(fmt::format("{} of shape ({}, {}) is too large", label, rows, cols)));
  Vec<T> out;
  if (auto grown = sized(out, count); !grown) return raise(std::move(grown.error()));
  const T* src = reinterpret_cast<const T*>(view->data());
  const bool fortran = count == 0 || ((rows <= 1 || view->stride(0) == 1) &&
                                      (cols <= 1 || view->stride(1) == static_cast<std::int64_t>(rows)));
  if (fortran) {
    if (!out.empty()) std::memcpy(out.data(), src, out.size() * sizeof(T));
  } else {
    // Along the source's rows where they are its shorter stride (a C-order
    // block): one pass over it, each column written in order. Column by
    // column would pass over the whole source once a column.
    const std::int64_t s0 = view->stride(0), s1 = view->stride(1);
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
  return std::pair{std::move(out), BlockShape{rows, cols}};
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

#define TOVIK_BINDING_INSTANTIATE(T)                                                                      \
  template nb::dlpack::dtype dtype_of<T>();                                                               \
  template PyResult<nb::object> to_numpy<T>(std::span<const T>);                                          \
  template PyResult<GeneralCsc<T>> Pattern::general<T>(Vec<T>, bool) const;                               \
  template PyResult<CscMatrix<T>> Pattern::csc<T>(Vec<T>) const;                                          \
  template PyResult<GeneralCsc<T>> Pattern::take_general<T>(Vec<T>, bool) &&;                             \
  template PyResult<Vec<T>> vector<T>(PyObject*, std::string_view, std::string_view);                     \
  template PyResult<std::pair<Vec<T>, BlockShape>> block<T>(PyObject*, std::string_view, std::string_view); \
  template PyResult<nb::object> array2<T>(std::span<const T>, std::size_t, std::size_t);                  \
  template PyResult<nb::object> csc_matrix<T>(std::span<const std::size_t>, std::span<const std::size_t>, \
                                              std::span<const T>, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_BINDING_INSTANTIATE)
#undef TOVIK_BINDING_INSTANTIATE

template nb::dlpack::dtype dtype_of<std::int64_t>();
template nb::dlpack::dtype dtype_of<std::int32_t>();
template PyResult<nb::object> to_numpy<std::int64_t>(std::span<const std::int64_t>);
template PyResult<nb::object> to_numpy<std::int32_t>(std::span<const std::int32_t>);

}  // namespace tovik::binding
