#pragma once
// Shared pieces of the extension module: Python errors as values, the one
// place library errors become Python exceptions, argument binding with the
// module's own messages, function objects with text signatures, and the
// conversions between NumPy/SciPy objects and library records.

#include <cxxabi.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "diagnostics.hpp"
#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::binding {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Errors

// A Python exception held as a value until it is raised.
class PyErr {
 public:
  static PyErr with(PyObject* type, std::string_view message);
  static PyErr type_error(std::string_view m) { return with(PyExc_TypeError, m); }
  static PyErr value_error(std::string_view m) { return with(PyExc_ValueError, m); }
  static PyErr index_error(std::string_view m) { return with(PyExc_IndexError, m); }
  static PyErr runtime_error(std::string_view m) { return with(PyExc_RuntimeError, m); }
  // Takes the interpreter's current exception; a failed API call that set
  // none becomes SystemError.
  static PyErr fetch();
  // An exception of `type` with `message` raised from `cause`, as `raise
  // type(message) from cause` in an except block makes it: `cause` becomes
  // its __cause__ and its __context__.
  static PyErr caused_by(PyObject* type, std::string_view message, PyErr cause);

  // Hands the exception back to the interpreter.
  void restore() &&;
  // The exception's class (borrowed).
  PyObject* type() const { return type_.ptr(); }
  // Whether the exception is an instance of `type` (a class or a tuple of them).
  bool matches(PyObject* type) const { return PyErr_GivenExceptionMatches(type_.ptr(), type) != 0; }
  // str() of the exception value.
  std::string message() const;

 private:
  nb::object type_, value_, trace_;
};

template <class T>
using PyResult = std::expected<T, PyErr>;
inline std::unexpected<PyErr> raise(PyErr e) { return std::unexpected<PyErr>(std::move(e)); }
inline std::unexpected<PyErr> raise_fetched() { return std::unexpected<PyErr>(PyErr::fetch()); }

// A Python str of UTF-8 text.
inline PyResult<nb::object> str_object(std::string_view s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (o == nullptr) return raise_fetched();
  return nb::steal(o);
}

// What a row index at or past n tells a caller of the CSC arrays.
inline constexpr std::string_view kSquareHint =
    "tovik solves square matrices given as CSC of order n, whose row indices are below n (a tall matrix, or the "
    "arrays of a CSR matrix passed as CSC, give larger ones)";

// The one conversion of a library error: RuntimeError with its text (a
// refused structure in the caller's terms, with what to do about it).
PyErr map_err(TovikError e);
// map_err for a call on one right-hand side of `length` entries: a dimension
// mismatch also names b and says how many entries the matrix wants.
PyErr map_vector_err(TovikError e, std::size_t length, std::string_view label = "b");
// map_err for a call on a block of rows x cols right-hand sides: a dimension
// mismatch is counted in rows (the library counts entries) and says how many
// the block has and the matrix wants.
PyErr map_block_err(TovikError e, std::size_t rows, std::size_t cols);

// The exception class of internal failures: derives from BaseException, not
// from Exception, so that `except Exception` does not swallow a broken
// invariant. Created on first use and kept for the process.
PyObject* internal_failure_type();
// Sets the internal-failure exception for a C++ exception in flight.
void set_internal_failure(std::string_view what);

// Sets the Python exception of a nanobind builtin exception (TypeError for
// type_error, ...).
void set_builtin_exception(const nb::builtin_exception& e);

// Runs f (returning PyResult<nb::object>) and hands the result or the error to
// the interpreter. C++ exceptions are internal failures, nanobind's Python
// errors pass through. The forced unwind by which the interpreter ends a
// thread at exit passes through untouched: swallowing it, or a noexcept on the
// way, would abort the process.
template <class F>
PyObject* guarded(F&& f) {
  try {
    PyResult<nb::object> r = f();
    if (r) return r->release().ptr();
    std::move(r.error()).restore();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (nb::builtin_exception& e) {
    set_builtin_exception(e);
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  } catch (...) {
    set_internal_failure("unknown internal failure");
  }
  return nullptr;
}

// Runs f with the interpreter lock released and takes the lock back. At
// interpreter exit taking it back may end this thread by a forced unwind, so
// it is not done in a destructor (implicitly noexcept), and not at all while
// such an unwind is already under way.
template <class F>
decltype(auto) without_gil(F&& f) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      PyEval_RestoreThread(state);
    } else {
      auto r = f();
      PyEval_RestoreThread(state);
      return r;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Argument binding

// The parameters of a function or method: all positional-or-keyword, the
// first `required` of them without default; `var_kw` collects other keywords.
struct Params {
  const char* display;  // "name()" or "Class.method()"
  std::span<const char* const> names;
  std::size_t required = 0;
  bool var_kw = false;
};

struct BoundArgs {
  std::vector<PyObject*> values;  // borrowed, nullptr when not given
  // Unknown keywords (a dict) when var_kw, else no object at all: nothing
  // here may need the interpreter when a forced unwind passes at exit.
  nb::object extra;
  PyObject* operator[](std::size_t i) const { return values[i]; }
};

// Binds (args, kwargs) to p, raising TypeError with the module's messages.
PyResult<BoundArgs> bind_args(const Params& p, PyObject* args, PyObject* kwargs);

// The name nearest to a mistyped keyword, for a "did you mean" hint: the
// fewest single-character edits (a swap of neighbours counting one, letter
// case ignored), when they are few enough for the name to be the one meant.
class NearestName {
 public:
  explicit NearestName(std::string_view given) : given_(given) {}
  void consider(std::string_view name);
  // "; did you mean '{}'?" with the nearest name considered, or nothing.
  std::string hint() const;

 private:
  std::string_view given_;
  std::string_view best_;
  std::size_t best_edits_ = static_cast<std::size_t>(-1);
};

// Wraps a failed conversion of argument `name`: a TypeError (exactly) becomes
// "argument '{}': {}", anything else passes unchanged.
PyErr argument_error(std::string_view name, PyErr e);

// "'{}' object cannot be converted to '{}'".
PyErr conversion_error(PyObject* obj, std::string_view expected);

// The matrix order `n` of a call on the CSC arrays: a negative or too large
// int is an OverflowError naming n, another object the conversion TypeError
// naming `argument` (the operator tuple holds an n of its own).
PyResult<std::size_t> order_arg(PyObject* obj, std::string_view argument = "n");
// The refusal of a call on the CSC arrays, `display` ("lu_factor()"), whose
// first positional argument is a matrix (a dense array, a SciPy matrix):
// what it takes and the conversion to it; nothing for any other call. `lower`
// for the calls that take a lower triangle.
std::optional<PyErr> matrix_for_arrays(std::string_view display, PyObject* args, bool lower = false);

// Plain extractions; errors are those of the interpreter's own conversions.
PyResult<std::size_t> to_usize(PyObject* obj);
PyResult<std::uint64_t> to_u64(PyObject* obj);
PyResult<std::uint32_t> to_u32(PyObject* obj);
PyResult<double> to_f64(PyObject* obj);
PyResult<bool> to_bool(PyObject* obj);  // Python bool or NumPy bool scalar
// A Python bool or a NumPy bool scalar: an int to Python, but no count or
// number any parameter means.
bool is_bool(PyObject* obj);
// A Python complex or a NumPy complex scalar or array (its dtype's kind is
// 'c'), whose conversion to a float would drop the imaginary part.
bool is_complex(PyObject* obj);
// A float parameter: to_f64, with a bool or a complex value (a zero
// imaginary part included) refused as the wrong type.
PyResult<double> to_real(PyObject* obj);
// A count parameter: to_usize, with a bool refused as the wrong type.
PyResult<std::size_t> to_count(PyObject* obj);
PyResult<std::string> to_str(PyObject* obj);
// Optional `dtype` and `nrhs` arguments of the memory queries: "float64" and 1
// when absent, errors naming the argument.
PyResult<std::string> dtype_arg(PyObject* obj);
PyResult<std::uint64_t> nrhs_arg(PyObject* obj);
// repr() of an object as text (for messages), shortened as below.
std::string repr_of(PyObject* obj);
// A user's text as echoed in a message: up to 200 characters as given, a
// longer one cut there with "... ({} characters)" appended, so that a huge
// input does not make a huge message.
std::string shortened(std::string_view text);

// ---------------------------------------------------------------------------
// Module functions

using Entry = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

// A module-level function: PyMethodDef storage stays alive for the process.
// `doc` begins with the text signature line and "--" so Python derives the
// signature.
struct FunctionDef {
  const char* name;
  const char* doc;
  Entry entry = nullptr;          // positional-or-keyword arguments
  PyCFunction no_args = nullptr;  // or no arguments at all
};

PyResult<nb::object> make_function(const FunctionDef& fn, PyObject* module);

// The class object of a binding type, made from its slots on first use and
// kept in `type` for the life of the process.
PyResult<nb::object> class_object(PyTypeObject*& type, const char* name, std::size_t size, PyType_Slot* slots);

// ---------------------------------------------------------------------------
// NumPy hand-over

// The one hand-over every result array goes through: `count` values of
// `dtype` at `data` become a one-dimensional NumPy array whose base, a
// capsule over `held`, releases `held` through Free when NumPy drops it.
// When the capsule cannot be made, `held` is released here.
PyResult<nb::object> array_over(nb::object owner, void* data, std::size_t count, nb::dlpack::dtype dtype);

template <void (*Free)(void*)>
void free_capsule(PyObject* capsule) {
  Free(PyCapsule_GetPointer(capsule, nullptr));
}

template <void (*Free)(void*)>
PyResult<nb::object> hand_over(void* held, void* data, std::size_t count, nb::dlpack::dtype dtype) {
  PyObject* cap = PyCapsule_New(held, nullptr, free_capsule<Free>);
  if (cap == nullptr) {
    Free(held);
    return raise_fetched();
  }
  return array_over(nb::steal(cap), data, count, dtype);
}

// Hands `count` values at `data` (from alloc_buffer, or nullptr for none) to
// NumPy as a writeable one-dimensional array of `dtype`. The array owns the
// buffer and frees it through mimalloc when NumPy drops it.
PyResult<nb::object> adopt_buffer(void* data, std::size_t count, nb::dlpack::dtype dtype);

template <class T>
nb::dlpack::dtype dtype_of();

// The zero-copy path for results: a buffer from memory::alloc_buffer<T>
// becomes the array's memory.
template <class T>
PyResult<nb::object> adopt(T* data, std::size_t count) {
  return adopt_buffer(data, count, dtype_of<T>());
}

// Copies `values` into a library buffer and hands it to NumPy.
template <class T>
PyResult<nb::object> to_numpy(std::span<const T> values);

// An owned library vector handed to NumPy (one copy into a mimalloc buffer
// the array adopts).
template <class T>
PyResult<nb::object> vec_to_numpy(const Vec<T>& v) {
  return to_numpy<T>(std::span<const T>(v.data(), v.size()));
}

// ---------------------------------------------------------------------------
// Patterns and values

// The dtype of a value array, in dispatch order.
enum class ValueType : std::uint8_t { F64 = 0, C128 = 1, F32 = 2, C64 = 3 };

// The scalar of a ValueType.
template <ValueType V>
struct ValueScalar;
template <>
struct ValueScalar<ValueType::F64> {
  using type = double;
};
template <>
struct ValueScalar<ValueType::C128> {
  using type = cplx<double>;
};
template <>
struct ValueScalar<ValueType::F32> {
  using type = float;
};
template <>
struct ValueScalar<ValueType::C64> {
  using type = cplx<float>;
};

// A value array that fitted one of the four types, with its values copied.
struct Values {
  ValueType type;
  Vec<double> f64;
  Vec<cplx<double>> c128;
  Vec<float> f32;
  Vec<cplx<float>> c64;
  std::size_t size() const;
  template <class T>
  Vec<T>& get() {
    if constexpr (std::is_same_v<T, double>)
      return f64;
    else if constexpr (std::is_same_v<T, cplx<double>>)
      return c128;
    else if constexpr (std::is_same_v<T, float>)
      return f32;
    else
      return c64;
  }
};

// Calls f with the one filled vector of v (a generic callable taking Vec<T>&).
template <class F>
decltype(auto) visit(Values& v, F&& f) {
  switch (v.type) {
    case ValueType::C128:
      return f(v.c128);
    case ValueType::F32:
      return f(v.f32);
    case ValueType::C64:
      return f(v.c64);
    case ValueType::F64:
      break;
  }
  return f(v.f64);
}

// Chooses the scalar type of `obj` (float64, complex128, float32, complex64)
// and copies its values; "unsupported dtype: ..." otherwise, with the
// argument `label` named and `takes` (when given) saying what the call
// accepts instead of an array that is not one-dimensional. A count other
// than `expected` (when given) is refused before anything is copied.
PyResult<Values> dispatch_values(PyObject* obj, std::string_view label = "data", std::string_view takes = {},
                                 std::optional<std::size_t> expected = std::nullopt);

namespace detail {
struct IndexArg;
// An array argument as it was given: any dtype, any number of dimensions.
using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;
}  // namespace detail

// The binding's record of an analysed or given pattern.
struct Pattern {
  std::size_t n = 0;
  Vec<std::size_t> indptr;
  Vec<std::size_t> indices;

  std::size_t nnz() const { return indices.size(); }

  // From the int64 arrays of a call; `indptr` has n + 1 entries, none negative.
  static PyResult<Pattern> from_args(std::size_t n, const detail::IndexArg& indptr, const detail::IndexArg& indices);
  // The same, the two arrays imported here.
  static PyResult<Pattern> from_py(std::size_t n, PyObject* indptr, PyObject* indices);
  static PyResult<void> check_values(std::size_t nnz, std::size_t count);

  // `validate` false leaves the structure test to the library call the
  // matrix goes to, which makes it first and fails with the same error.
  template <class T>
  PyResult<GeneralCsc<T>> general(Vec<T> values, bool validate = true) const;
  template <class T>
  PyResult<CscMatrix<T>> csc(Vec<T> values) const;
  // general, the matrix taking this pattern's arrays over instead of a copy
  // (they are left empty, unless the value count is refused).
  template <class T>
  PyResult<GeneralCsc<T>> take_general(Vec<T> values, bool validate = true) &&;

 private:
  template <class M, class T>
  PyResult<M> matrix(Vec<T> values, bool validate) const;
  template <class M>
  PyResult<M> finish(M m, bool validate) const;

 public:
  // The value object of a factor call on this pattern: an object with
  // `indptr` is taken as a SciPy matrix, converted through the package's
  // `_full_csc` (or `_lower_csc`) and compared with the pattern.
  PyResult<nb::object> values_of(PyObject* obj, bool lower) const;

  Pattern clone() const { return *this; }
};

// "unsupported dtype: expected float64, float32, complex128, or complex64",
// then what `label` was and the conversion that fits (see dispatch_values).
// `imported` (when given) is the argument's import, which a refusal
// describes where the object itself cannot be asked (a consumed capsule).
PyErr unsupported_dtype(std::string_view label, PyObject* obj, std::string_view takes = {},
                        const detail::AnyArray* imported = nullptr);
// "indptr has length {}, expected n + 1 = {}", then the n given and the n
// that fits the indptr.
std::string indptr_length_text(std::size_t n, std::size_t length);
// "The given array is not contiguous", then which argument and how to copy it.
PyErr not_contiguous(std::string_view label, PyObject* obj, const detail::AnyArray* imported = nullptr);
// What an argument was, for the texts that refuse it: "None", "a 'list'
// object", "a 2-dimensional float32 array of shape (3, 1)", "a
// 1-dimensional float64 DLPack capsule of shape (5,)", ...; an array on
// another device says which ("... of shape (5,) on device cuda:0").
std::string given(PyObject* obj, const detail::AnyArray* imported = nullptr);
// The refusal of `argument` when it, or its part `array` (the operator
// tuple's indptr, say), is not a one-dimensional int64 array: the binding's
// conversion text, then what was given and how to convert it.
PyErr index_array_error(std::string_view argument, std::string_view array, PyObject* obj,
                        const detail::AnyArray* imported = nullptr);
// The refusal of a masked array given as `label`.
PyErr masked_array(std::string_view label);
// The refusal of a vector `label` of `length` entries for a matrix of order
// n, as the library's dimension error reads with the names added (checked
// before the vector is copied).
PyErr vector_length_error(std::string_view label, std::size_t length, std::size_t n);
// The same for a block of rows x cols right-hand sides, counted in rows.
PyErr block_rows_error(std::string_view label, std::size_t rows, std::size_t cols, std::size_t n);

// Bytes per value and complex flag of a dtype name ("float64", "f8", "d", ...).
struct ScalarKind {
  std::size_t bytes;
  bool complex;
};
PyResult<ScalarKind> scalar_kind(std::string_view name);

// Dense conversions of one scalar type. `label` names the argument in the
// "{} dtype does not match the factor dtype" message, and in "{} must be a
// one-dimensional array" (or two-) for an array of the right dtype with the
// other number of dimensions; for a right-hand side (label "b"), `block`
// names the call that takes several at once and `single` the one that takes
// one.
template <class T>
PyResult<Vec<T>> vector(PyObject* obj, std::string_view label, std::string_view block = {});

struct BlockShape {
  std::size_t rows, cols;
};
template <class T>
PyResult<std::pair<Vec<T>, BlockShape>> block(PyObject* obj, std::string_view label, std::string_view single = {});

// A column-major n x nrhs block as a C-ordered NumPy array of shape (n, nrhs).
template <class T>
PyResult<nb::object> array2(std::span<const T> values, std::size_t n, std::size_t nrhs);

// scipy.sparse.csc_matrix((data, indices, indptr), shape=(n, n)).
template <class T>
PyResult<nb::object> csc_matrix(std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                std::span<const T> values, std::size_t n);

// ---------------------------------------------------------------------------
// Reports

PyResult<nb::object> diagnostics_dict(const Diagnostics& d);
PyResult<nb::object> memory_plan_dict(MemoryPlan plan, const Pattern& pattern, std::size_t value_size);
PyResult<nb::object> memory_estimate_dict(const MemoryEstimate& e);

}  // namespace tovik::binding
