// lower_triangle: the lower triangle of a canonical CSC matrix, in the index
// and value types it came in.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common.hpp"
#include "convert_detail.hpp"
#include "module.hpp"

namespace tovik::binding {

namespace {

// Cuts a square CSC matrix down to its entries on and below the diagonal. lower_triangle imports
// the arrays and picks the index type, with_index checks contiguity and picks the value type, and
// lower_suffixes does the work on raw pointers. Since rows ascend in a column, the wanted entries
// are a suffix of it: one pass finds where each suffix starts and a second copies them. All
// validation comes before the first output buffer is allocated, so a refused input has nothing to
// free.
PyErr malformed() { return PyErr::value_error("lower_triangle: malformed CSC arrays"); }

template <class T>
T* buffer_of(std::size_t n) {
  return memory::alloc_buffer<T>(n);
}

// Steps after the type choice, for one index type I and value type T.
template <class I, class T>
PyResult<nb::object> lower_suffixes(std::size_t n, const I* indptr, std::size_t indptr_len, const I* indices,
                                    std::size_t nnz, const T* data, std::size_t data_len) {
  // The largest size_t is excluded first because n + 1 would wrap to 0 and an empty indptr would
  // then pass.
  if (n == std::numeric_limits<std::size_t>::max() || indptr_len != n + 1)
    return raise(PyErr::value_error(
        fmt::format("lower_triangle: malformed CSC arrays: {}", indptr_length_text(n, indptr_len))));
  if (nnz != data_len) return raise(malformed());
  // Column numbers are compared with rows in the index type.
  if (n > 0 && n - 1 > static_cast<std::size_t>(std::numeric_limits<I>::max())) return raise(malformed());
  Vec<std::size_t> ptr(n + 1);
  for (std::size_t j = 0; j <= n; ++j) {
    // The sign is tested before the cast, which would turn a negative pointer into a huge offset.
    if (indptr[j] < 0) return raise(malformed());
    ptr[j] = static_cast<std::size_t>(indptr[j]);
  }
  // Together with the non-decreasing check that follows, this keeps every pointer between 0 and
  // nnz, so the reads of indices and data below stay inside their arrays.
  if (ptr[0] != 0 || ptr[n] != nnz) return raise(malformed());
  for (std::size_t j = 0; j < n; ++j)
    if (ptr[j + 1] < ptr[j]) return raise(malformed());
  // Rows in range and strictly ascending within each column: the split search
  // below relies on the order, and rows outside 0..n-1 must not reach the result.
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t p = ptr[j]; p < ptr[j + 1]; ++p) {
      const I r = indices[p];
      // A row that is too large gets its own message, naming row and column; negative, repeated or
      // descending rows get the general one.
      if (r >= 0 && static_cast<std::size_t>(r) >= n)
        return raise(PyErr::value_error(
            fmt::format("lower_triangle: row index {} out of bounds in column {}: {}", r, j, kSquareHint)));
      // The p > ptr[j] test keeps a column's first row from being compared with the last row of
      // the column before. Using >= refuses duplicates as well as descending rows.
      if (r < 0 || (p > ptr[j] && indices[p - 1] >= r)) return raise(malformed());
    }
  }

  Vec<std::size_t> split(n);
  std::size_t total = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const I col = static_cast<I>(j);
    const I* first = indices + ptr[j];
    const I* last = indices + ptr[j + 1];
    // Finds the first entry with row >= j, so the diagonal is kept if stored. With indptr 0, 2, 4
    // and indices 0, 1, 0, 1, column 0 splits at 0 and column 1 at 3, which keeps 2 + 1 = 3
    // entries. A column without such entries splits at its end and adds nothing.
    split[j] = ptr[j] + static_cast<std::size_t>(std::lower_bound(first, last, col) - first);
    total += ptr[j + 1] - split[j];
  }
  // The last output pointer equals total, so it has to fit the index type; this makes the cast in
  // the copy loop lossless.
  if (total > static_cast<std::size_t>(std::numeric_limits<I>::max())) return raise(malformed());

  I* out_ptr = buffer_of<I>(n + 1);
  I* out_idx = buffer_of<I>(total);
  T* out_val = buffer_of<T>(total);
  // Usable whichever of the three allocations failed, because mi_free accepts null.
  auto free_all = [&] {
    mi_free(out_ptr);
    mi_free(out_idx);
    mi_free(out_val);
  };
  // The pointer array has at least one element even for n = 0, so null there is always a failure.
  // The other two may be null when there is nothing to store.
  if (out_ptr == nullptr || (total != 0 && (out_idx == nullptr || out_val == nullptr))) {
    free_all();
    return raise(PyErr::with(PyExc_MemoryError, "out of memory"));
  }
  std::size_t at = 0;
  out_ptr[0] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t len = ptr[j + 1] - split[j];
    // Skips empty suffixes, also because memcpy must not be given null pointers even for zero
    // bytes, and both outputs may be null when total is 0.
    if (len != 0) {
      std::memcpy(out_idx + at, indices + split[j], len * sizeof(I));
      std::memcpy(out_val + at, data + split[j], len * sizeof(T));
    }
    at += len;
    // Holds the running count after column j; the example above gives 0, 2, 3.
    out_ptr[j + 1] = static_cast<I>(at);
  }

  // Each buffer passes to adopt_buffer in turn. On a failure the code frees just the buffers not
  // yet passed on, and those already adopted are released by their handles.
  auto a = adopt_buffer(out_ptr, n + 1, dtype_of<I>());
  if (!a) {
    mi_free(out_idx);
    mi_free(out_val);
    return a;
  }
  auto b = adopt_buffer(out_idx, total, dtype_of<I>());
  if (!b) {
    mi_free(out_val);
    return b;
  }
  auto c = adopt_buffer(out_val, total, dtype_of<T>());
  if (!c) return c;
  // The tuple takes its own references, and a, b and c drop theirs on return.
  PyObject* t = PyTuple_Pack(3, a->ptr(), b->ptr(), c->ptr());
  if (t == nullptr) return raise_fetched();
  return nb::steal(t);
}

template <class I>
PyResult<nb::object> with_index(std::size_t n, const detail::Array1<I>& indptr, PyObject* indptr_obj,
                                const detail::Array1<I>& indices, PyObject* indices_obj, const detail::AnyArray* values,
                                PyObject* data) {
  // Contiguity comes first because lower_suffixes walks plain pointers and knows nothing of
  // strides.
  if (!detail::contiguous1(indptr)) return raise(not_contiguous("indptr", indptr_obj, indptr));
  if (!detail::contiguous1(indices)) return raise(not_contiguous("indices", indices_obj, indices));
  auto run = [&]<class T>(const detail::Array1<T>& v) -> PyResult<nb::object> {
    if (!detail::contiguous1(v)) return raise(not_contiguous("data", data, v));
    return lower_suffixes<I, T>(n, indptr.data(), indptr.shape(0), indices.data(), indices.shape(0),
                                reinterpret_cast<const T*>(v.data()), v.shape(0));
  };
  // A null pointer means that data was not imported as an array; it ends in the same dtype error
  // as an unsupported type.
  if (values != nullptr) {
    if (auto v = detail::as1<double>(*values)) return run.template operator()<double>(*v);
    if (auto v = detail::as1<cplx<double>>(*values)) return run.template operator()<cplx<double>>(*v);
    if (auto v = detail::as1<float>(*values)) return run.template operator()<float>(*v);
    if (auto v = detail::as1<cplx<float>>(*values)) return run.template operator()<cplx<float>>(*v);
  }
  return raise(PyErr::value_error("lower_triangle: data must be float32, float64, complex64 or complex128"));
}

const char* const kParams[] = {"n", "indptr", "indices", "data"};

PyObject* lower_triangle(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<nb::object> {
    // Runs on the raw arguments before they are bound, so its error takes precedence over one
    // about the argument count.
    if (auto e = matrix_for_arrays("lower_triangle()", args)) return raise(std::move(*e));
    auto bound = bind_args(Params{"lower_triangle()", kParams, 4, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    auto n = order_arg((*bound)[0]);
    if (!n) return raise(std::move(n.error()));
    PyObject* indptr = (*bound)[1];
    PyObject* indices = (*bound)[2];
    PyObject* data = (*bound)[3];
    // Each array imported once: a DLPack capsule can be read only once.
    auto ip = detail::import_array(indptr, "indptr");
    if (!ip) return raise(std::move(ip.error()));
    auto ix = detail::import_array(indices, "indices");
    if (!ix) return raise(std::move(ix.error()));
    auto values = detail::import_array(data, "data");
    if (!values) return raise(std::move(values.error()));
    // Points into values, which must therefore outlive the with_index call; null stands for an
    // import that succeeded without giving an array.
    const detail::AnyArray* v = *values ? &**values : nullptr;
    if (*ip && *ix) {
      // Both arrays must match the same width. An int32 indptr with int64 indices fails this test
      // and the next, and reaches the error at the end.
      if (auto p = detail::as1<std::int32_t>(**ip), i = detail::as1<std::int32_t>(**ix); p && i)
        return with_index<std::int32_t>(*n, *p, indptr, *i, indices, v, data);
      if (auto p = detail::as1<std::int64_t>(**ip), i = detail::as1<std::int64_t>(**ix); p && i)
        return with_index<std::int64_t>(*n, *p, indptr, *i, indices, v, data);
    }
    return raise(PyErr::value_error("lower_triangle: indptr and indices must both be int32 or both int64"));
  });
}

}  // namespace

const FunctionDef kLowerTriangle{
    "lower_triangle",
    "lower_triangle(n, indptr, indices, data)\n--\n\n"
    "Lower triangle of a canonical `n x n` CSC matrix as `(indptr, indices,\n"
    "data)`, in the index and value types it came in. For a SciPy matrix that\n"
    "may hold unsorted or duplicate entries, ``scipy.sparse.tril(A, format=\"csc\")``\n"
    "after ``A.sum_duplicates()`` gives the same triangle.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "n : int\n"
    "    The dimension.\n"
    "indptr, indices : numpy.ndarray\n"
    "    Column pointers (``n + 1``) and row indices, both int32 or both int64,\n"
    "    rows ascending within each column.\n"
    "data : numpy.ndarray\n"
    "    Values: float64, complex128, float32 or complex64.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of numpy.ndarray\n"
    "    New ``(indptr, indices, data)`` of the input dtypes, holding the entries\n"
    "    with row >= column (diagonal included) in their stored order: the\n"
    "    matrix :func:`ldlt_factor` and :func:`analyze_ldlt` take (with int64\n"
    "    indices).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    Index arrays not both int32 or both int64, another value dtype, or\n"
    "    malformed CSC arrays (an ``indptr`` not of ``n + 1`` non-decreasing\n"
    "    entries from 0 to ``len(indices)``, ``data`` of another length).\n"
    "TypeError\n"
    "    An array that is not contiguous.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "Each column is cut by a binary search, so the rows must ascend; they are\n"
    "not checked otherwise. Nothing is shared with the input arrays.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np, tovik\n"
    ">>> indptr, indices = np.array([0, 2, 4], np.int32), np.array([0, 1, 0, 1], np.int32)\n"
    ">>> tovik.lower_triangle(2, indptr, indices, np.array([4.0, 1.0, 1.0, 3.0]))\n"
    "(array([0, 2, 3], dtype=int32), array([0, 1, 1], dtype=int32), array([4., 1., 3.]))",
    lower_triangle};

}  // namespace tovik::binding
