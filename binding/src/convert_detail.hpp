#pragma once
// The one import of an array argument, and read-only typed views of it.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common.hpp"
#include "scalar.hpp"

namespace tovik::binding::detail {

namespace nb = nanobind;

// The element type nanobind knows for a library scalar (cplx<R> has the
// layout of std::complex<R>).
template <class T>
struct View {
  using type = T;
};
template <class R>
struct View<cplx<R>> {
  using type = std::complex<R>;
};

template <class T>
using Array1 = nb::ndarray<const typename View<T>::type, nb::ndim<1>, nb::device::cpu>;
template <class T>
using Array2 = nb::ndarray<const typename View<T>::type, nb::ndim<2>, nb::device::cpu>;

// A NumPy masked array (numpy.ma): its data alone would be read, the mask
// ignored, so no view is ever taken of one.
bool is_masked(PyObject* obj);

// An instance of NumPy's ndarray class itself (the class NumPy's C API
// names, not whatever a name or a module attribute is bound to), not of a
// subclass (numpy.matrix) or a scalar: its export is NumPy's own, read
// without the checks a foreign one gets first (but for a data pointer).
bool exact_ndarray(PyObject* obj);

// Imports the array argument `label` once. Every array argument of the
// module comes through here, whatever it is: a NumPy array (read as it is),
// an object with __dlpack__ or the buffer protocol, or a DLPack capsule,
// which is consumed. Before anything is read, the capsule's header is checked
// (its version, dimensions and shape) and, for every array, that a nonzero
// size has a data pointer and that its elements, from the data pointer and
// byte offset, stay inside the address space; a capsule already consumed, a
// masked array, a tensor on another device (named first) or such a layout
// is refused naming `label`. An object's __dlpack__ is called once (again
// without max_version only where it refused that keyword):
// KeyboardInterrupt, SystemExit and MemoryError it raises pass unchanged,
// any other exception becomes a ValueError naming `label`, raised from it. Nothing (and no error) for an object that holds no
// array: the caller says what it takes.
PyResult<std::optional<AnyArray>> import_array(PyObject* obj, std::string_view label);

// The array as a one- or two-dimensional view of T, when its dtype is exactly
// T's and it has that many dimensions (any strides).
template <class T>
bool holds(const AnyArray& a, std::size_t ndim) {
  return a.ndim() == ndim && a.dtype() == nb::dtype<typename View<T>::type>();
}
template <class T>
std::optional<Array1<T>> as1(const AnyArray& a) {
  if (!holds<T>(a, 1)) return std::nullopt;
  return Array1<T>(a);
}
template <class T>
std::optional<Array2<T>> as2(const AnyArray& a) {
  if (!holds<T>(a, 2)) return std::nullopt;
  return Array2<T>(a);
}

// An index array argument: the object (for the texts) and its int64 view.
struct IndexArg {
  PyObject* obj = nullptr;
  Array1<std::int64_t> view;
};
// Imports an index array, `array` of the argument `argument` (the operator
// tuple's "indptr", say): a one-dimensional int64 array, any strides, or
// the refusal that names both.
PyResult<IndexArg> index_arg(PyObject* obj, std::string_view argument, std::string_view array);

// A dense argument imported and typed: one- (two-) dimensional of exactly T,
// else the refusal that names `label` and says what fits (see vector and
// block in common.hpp). Nothing is copied: the caller checks the shape
// first.
template <class T>
PyResult<Array1<T>> dense1(PyObject* obj, std::string_view label, std::string_view block = {});
template <class T>
PyResult<Array2<T>> dense2(PyObject* obj, std::string_view label, std::string_view single = {});
// The copy of such a view: in logical order, or column-major for a block.
template <class T>
PyResult<Vec<T>> copy1(const Array1<T>& view, std::string_view label);
template <class T>
PyResult<Vec<T>> copy2(const Array2<T>& view, std::string_view label);

template <class A>
bool contiguous1(const A& a) {
  return a.shape(0) <= 1 || a.stride(0) == 1;
}

// The elements of a contiguous one-dimensional view, borrowed: valid while
// the view (which keeps the array) lives and the array is unchanged.
template <class T>
std::span<const T> elements(const Array1<T>& a) {
  return std::span<const T>(reinterpret_cast<const T*>(a.data()), a.shape(0));
}

}  // namespace tovik::binding::detail

namespace tovik::binding {

// not_contiguous of a typed view's argument.
template <class V>
PyErr not_contiguous(std::string_view label, PyObject* obj, const V& view) {
  const detail::AnyArray any(view);
  return not_contiguous(label, obj, &any);
}

}  // namespace tovik::binding
