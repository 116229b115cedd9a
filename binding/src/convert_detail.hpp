#pragma once
// Read-only NumPy views of one element type, without any conversion.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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
inline bool is_masked(PyObject* obj) {
  PyObject* mro = Py_TYPE(obj)->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (std::string_view(type->tp_name) == "MaskedArray") return true;
  }
  return false;
}

// Whether an object that exports a buffer says how it is laid out. The
// import reads the shape and strides of any buffer of one or more
// dimensions, and a NumPy datetime64 or timedelta64 scalar exports one
// without strides, whatever the request asks: such an object is no array the
// binding can view. NumPy arrays come through DLPack and always describe
// their buffers, so they are not asked twice.
inline bool describes_buffer(PyObject* obj) {
  if (std::string_view(Py_TYPE(obj)->tp_name) == "numpy.ndarray" || !PyObject_CheckBuffer(obj)) return true;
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

// Whether obj may be handed to the array import: no masked array (its mask
// would be ignored) and no buffer without its layout.
inline bool importable(PyObject* obj) { return !is_masked(obj) && describes_buffer(obj); }

// A one-dimensional array whose dtype is exactly T's, any strides.
template <class T>
std::optional<Array1<T>> view1(PyObject* obj) {
  if (!importable(obj)) return std::nullopt;
  Array1<T> a;
  if (!nb::try_cast(nb::handle(obj), a, /*convert=*/false)) return std::nullopt;
  return a;
}

template <class T>
std::optional<Array2<T>> view2(PyObject* obj) {
  if (!importable(obj)) return std::nullopt;
  Array2<T> a;
  if (!nb::try_cast(nb::handle(obj), a, /*convert=*/false)) return std::nullopt;
  return a;
}

template <class A>
bool contiguous1(const A& a) {
  return a.shape(0) <= 1 || a.stride(0) == 1;
}

// The elements of a contiguous one-dimensional array whose dtype is exactly
// T's, borrowed (else nothing): valid while the array lives unchanged.
template <class T>
std::optional<std::span<const T>> contiguous_span(PyObject* obj) {
  auto a = view1<T>(obj);
  if (!a || !contiguous1(*a)) return std::nullopt;
  return std::span<const T>(reinterpret_cast<const T*>(a->data()), a->shape(0));
}

}  // namespace tovik::binding::detail
