/*
 * Turns Python call arguments into C++ values and library failures into Python exceptions. A
 * call's tuple and dict go through bind_args into one slot per parameter, and the to_ and _arg
 * converters then read the slots. Failures travel as PyErr values inside a PyResult until restore
 * hands one back to the interpreter. A converter that fails in the C API therefore takes the
 * pending exception out with fetch, or clears it, before it returns. Code that touches Python
 * objects needs the calling thread to hold the interpreter's lock.
 */
#include "common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace tovik::binding {

// ---------------------------------------------------------------------------
// Errors

PyErr PyErr::with(PyObject* type, std::string_view message) {
  // The value is kept as plain text, not as an exception instance; Python builds the instance when
  // the error is normalized. If the message is not valid UTF-8, the decoding error is returned in
  // its place.
  PyErr e;
  e.type_ = nb::borrow(type);
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return fetch();
  e.value_ = nb::steal(text);
  return e;
}

PyErr PyErr::fetch() {
  // PyErr_Fetch clears the interpreter's error and passes its references on, so each of the three
  // is stolen below. With no error pending a SystemError stands in, and the result is a raisable
  // error either way.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return with(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  PyErr e;
  e.type_ = nb::steal(type);
  e.value_ = nb::steal(value);
  e.trace_ = nb::steal(trace);
  return e;
}

PyErr PyErr::caused_by(PyObject* type, std::string_view message, PyErr cause) {
  // The three references leave `cause` as raw pointers because PyErr_NormalizeException may
  // replace them in place. Normalizing is needed here: a cause made by `with` holds only text,
  // while the traceback and cause setters need an exception instance.
  PyObject *ctype = cause.type_.release().ptr(), *cvalue = cause.value_.release().ptr();
  PyObject* ctrace = cause.trace_.release().ptr();
  PyErr_NormalizeException(&ctype, &cvalue, &ctrace);
  if (ctrace != nullptr && cvalue != nullptr) PyException_SetTraceback(cvalue, ctrace);
  Py_XDECREF(ctype);
  Py_XDECREF(ctrace);
  nb::object was = nb::steal(cvalue);
  auto text = str_object(message);
  if (!text) return std::move(text.error());
  PyObject* value = PyObject_CallOneArg(type, text->ptr());
  if (value == nullptr) return fetch();
  if (was.is_valid()) {
    // Both steal their reference.
    PyException_SetCause(value, Py_NewRef(was.ptr()));
    // Cause and context are both set to the old exception, as `raise ... from` does. The extra
    // Py_NewRef pays for the first setter, and release gives up the last reference to the second.
    PyException_SetContext(value, was.release().ptr());
  }
  PyErr e;
  e.type_ = nb::borrow(type);
  e.value_ = nb::steal(value);
  return e;
}

// Callable on an rvalue only, because PyErr_Restore takes over the three references and leaves
// this object empty. Missing parts go in as null, which it accepts.
void PyErr::restore() && { PyErr_Restore(type_.release().ptr(), value_.release().ptr(), trace_.release().ptr()); }

// Leaves no Python error pending: a failing __str__ or an unencodable text is cleared and gives an
// empty string. An error without a value gives an empty string too.
std::string PyErr::message() const {
  if (!value_.is_valid()) return {};
  PyObject* s = PyObject_Str(value_.ptr());
  if (s == nullptr) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  std::string out = p ? std::string(p, static_cast<std::size_t>(len)) : std::string();
  if (p == nullptr) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

namespace {

// Begins with a semicolon because it is appended to the end of a library message.
constexpr std::string_view kSortHint =
    "; from Python, A.sum_duplicates() on the scipy.sparse.csc_matrix A sorts its row indices and sums duplicate "
    "entries (A.sort_indices() only sorts)";

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would keep finding a match.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A structure the library refused, in a Python caller's terms: its texts
// name the C++ record and fields (GeneralCsc, col_ptr) and entry points
// (from_triplets); the caller passed indptr and indices, and can act on
// SciPy's methods.
std::string python_structure_text(std::string m) {
  constexpr std::string_view kGeneral = "GeneralCsc: ";
  constexpr std::string_view kTriplets = " (see from_triplets)";
  // The prefix has to go first, since the starts_with tests below look at the text behind it.
  // "GeneralCsc: row indices not sorted in column 3" loses its prefix and then gets the sort hint.
  if (m.starts_with(kGeneral)) {
    m.erase(0, kGeneral.size());
    replace_all(m, "col_ptr", "indptr");
    replace_all(m, "row_idx", "indices");
  }
  // The branches exclude each other, so a message gets one hint at most. The suffix that names the
  // C++ entry point is cut out before its Python counterpart is added.
  if (m.ends_with(kTriplets)) {
    m.erase(m.size() - kTriplets.size());
    m += kSortHint;
  } else if (m.starts_with("row indices not sorted in column") ||
             m.starts_with("symmetric_pattern: row indices not strictly increasing")) {
    m += kSortHint;
  } else if (m.contains("CscMatrix stores only the lower triangle")) {
    m += "; from Python, scipy.sparse.tril(A, format=\"csc\") cuts out the lower triangle";
  } else if (m.contains("row index ") && m.contains(" out of bounds in column ")) {
    m += ": ";
    m += kSquareHint;
  }
  return m;
}

}  // namespace

PyErr map_err(TovikError e) {
  // A signal handler that stopped the call (Ctrl-C) left its exception set.
  if (e.kind() == TovikError::Kind::Interrupted && PyErr_Occurred()) return PyErr::fetch();
  // The reworded text goes back into an invalid-input error, so that to_string forms the final
  // message as it does for the other kinds.
  if (e.kind() == TovikError::Kind::InvalidInput)
    return PyErr::runtime_error(TovikError::invalid_input(python_structure_text(e.message())).to_string());
  return PyErr::runtime_error(e.to_string());
}

// Adds the vector's name only where the mismatch is surely about this vector, that is where the
// count the library got equals `length`. With length 5 and a matrix of order 4, the text says that
// `label` has 5 entries where the matrix has 4 rows. Other errors take the general mapping.
PyErr map_vector_err(TovikError e, std::size_t length, std::string_view label) {
  if (e.kind() != TovikError::Kind::DimensionMismatch || e.got() != length || e.expected() == length)
    return map_err(std::move(e));
  return PyErr::runtime_error(
      fmt::format("{}: {} has {} entries where the matrix has {} rows", e.to_string(), label, length, e.expected()));
}

PyErr map_block_err(TovikError e, std::size_t rows, std::size_t cols) {
  if (e.kind() != TovikError::Kind::DimensionMismatch) return map_err(std::move(e));
  // Handled before the division below, which needs a nonzero column count.
  if (cols == 0 && e.got() == 0)
    return PyErr::runtime_error(
        fmt::format("{}: the block of shape ({}, 0) has no columns", e.to_string(), rows));
  // The library compares element counts (n x cols against rows x cols):
  // the rows are what the caller has to change, and what the text counts.
  if (cols != 0 && e.got() == rows * cols && e.expected() % cols == 0 && e.expected() / cols != rows) {
    // Example: a 5 x 3 block against a matrix of order 4 arrives as got 15, expected 12. Since 12
    // / 3 = 4 differs from 5, the message is rebuilt with 4 and 5 rows in place of the element
    // counts.
    const std::size_t n = e.expected() / cols;
    return PyErr::runtime_error(fmt::format("{}: the block has {} rows where the matrix has {}",
                                            TovikError::dimension_mismatch(n, rows).to_string(), rows, n));
  }
  return map_err(std::move(e));
}

PyObject* internal_failure_type() {
  // Created on first use and kept for the life of the process. If creation fails the pointer stays
  // null with the Python error set, and the next call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("_tovik.InternalFailure",
                                     "An internal failure of the solver (a broken invariant). Derives from "
                                     "BaseException so that 'except Exception' does not hide it.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void set_internal_failure(std::string_view what) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // creating the class failed; its error is set
  // Bytes that are not valid UTF-8 are replaced rather than refused, so a damaged message cannot
  // hide the failure it reports.
  PyObject* text = PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void set_builtin_exception(const nb::builtin_exception& e) {
  using T = nb::exception_type;
  PyObject* type = nullptr;
  switch (e.type()) {
    case T::runtime_error:
      type = PyExc_RuntimeError;
      break;
    case T::stop_iteration:
      type = PyExc_StopIteration;
      break;
    case T::index_error:
      type = PyExc_IndexError;
      break;
    case T::key_error:
      type = PyExc_KeyError;
      break;
    case T::value_error:
      type = PyExc_ValueError;
      break;
    case T::type_error:
      type = PyExc_TypeError;
      break;
    case T::buffer_error:
      type = PyExc_BufferError;
      break;
    case T::import_error:
      type = PyExc_ImportError;
      break;
    case T::attribute_error:
      type = PyExc_AttributeError;
      break;
    default:
      // A kind without a counterpart above is reported as an internal failure, which `except
      // Exception` does not catch.
      set_internal_failure(e.what());
      return;
  }
  PyErr_SetString(type, e.what());
}

// ---------------------------------------------------------------------------
// Argument binding

namespace {

// Follows the interpreter's own wording for missing arguments: 'a', then 'a' and 'b', then 'a',
// 'b', and 'c' with the comma before "and" from three names on.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// The view points into the buffer cached in the string object, so it is valid only while `s`
// lives. Text that cannot be encoded gives an empty view with the error cleared.
std::string_view utf8_of(PyObject* s) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (p == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {p, static_cast<std::size_t>(len)};
}

}  // namespace

namespace {

// Names other libraries give to parameters of this module (SciPy's maxiter
// and rtol, the thread counts of others): each is told the name meant.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"maxiter", "maxit"},
    {"max_iter", "maxit"},
    {"max_iters", "maxit"},
    {"max_iterations", "maxit"},
    {"rtol", "tol"},
    {"tolerance", "tol"},
    {"nthreads", "threads"},
    {"n_threads", "threads"},
    {"num_threads", "threads"},
    {"x_0", "x0"},
    {"initial_guess", "x0"},
};

}  // namespace

// Called once for each candidate name; the best one so far stays in best_ and best_edits_. An
// alias matches exactly, case included, and counts only when the function really has the parameter
// meant.
void NearestName::consider(std::string_view name) {
  for (const auto& [alias, meant] : kAliases)
    if (alias == given_ && meant == name) {
      // Zero edits cannot be beaten later, as the comparison at the end is strict.
      best_ = name;
      best_edits_ = 0;
      return;
    }
  // An edit changes the length by one at most: names far apart in length
  // (a huge given text among them) are not compared at all.
  const std::size_t a = given_.size(), b = name.size(), longer = std::max(a, b);
  // Applies the limit of the final test to the length difference alone: lengths 3 and 8 differ by
  // 5, and 15 > 8 ends the comparison before a table is built.
  if ((a > b ? a - b : b - a) * 3 > longer) return;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Edit distance with swaps of neighbours, three rows of the table.
  std::vector<std::size_t> before(b + 1), last(b + 1), row(b + 1);
  // Row 0 of the table: reaching the first j characters of `name` from nothing takes j insertions.
  for (std::size_t j = 0; j <= b; ++j) last[j] = j;
  for (std::size_t i = 1; i <= a; ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b; ++j) {
      const bool same = lower(given_[i - 1]) == lower(name[j - 1]);
      // The cheapest of dropping a given character, inserting one of `name`, and keeping or
      // replacing one. Letters compare without ASCII case.
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lower(given_[i - 1]) == lower(name[j - 2]) && lower(given_[i - 2]) == lower(name[j - 1]))
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // After both swaps `last` is the row just filled and `before` the one above it; the oldest
    // buffer becomes `row` and is overwritten. `before` has no meaning in the first round, hence
    // the i > 1 test above.
    std::swap(before, last);
    std::swap(last, row);
  }
  const std::size_t edits = last[b];
  // Close enough: at most one edit in three characters of the longer name.
  if (edits * 3 <= longer && edits < best_edits_) {
    best_ = name;
    best_edits_ = edits;
  }
}

std::string NearestName::hint() const {
  if (best_.empty()) return {};
  return fmt::format("; did you mean '{}'?", best_);
}

PyResult<BoundArgs> bind_args(const Params& p, PyObject* args, PyObject* kwargs) {
  const std::size_t total = p.names.size();
  BoundArgs out;
  // The slots hold borrowed references, so they are valid only while the caller's tuple and dict
  // live. A null slot means the argument was not given.
  out.values.assign(total, nullptr);

  const std::size_t given = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  // Has to come before the copy below, which writes one slot for each positional argument without
  // a bound of its own.
  if (given > total) {
    const char* verb = given == 1 ? "was" : "were";
    if (p.required == total)
      return raise(PyErr::type_error(
          fmt::format("{} takes {} positional arguments but {} {} given", p.display, total, given, verb)));
    return raise(PyErr::type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", p.display,
                                               p.required, total, given, verb)));
  }
  for (std::size_t i = 0; i < given; ++i) out.values[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    if (p.var_kw) out.extra = nb::steal<nb::dict>(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A key that is not a str, or cannot be encoded, is compared as an empty name.
      std::string_view k = PyUnicode_Check(key) ? utf8_of(key) : std::string_view();
      std::size_t slot = total;
      for (std::size_t i = 0; i < total; ++i)
        if (k == p.names[i]) slot = i;
      if (slot == total) {
        if (!p.var_kw) {
          NearestName nearest(k);
          for (const char* name : p.names) nearest.consider(name);
          return raise(PyErr::type_error(fmt::format("{} got an unexpected keyword argument '{}'{}", p.display,
                                                     shortened(k), nearest.hint())));
        }
        // Reached only with var_kw, when `extra` was created above. The dict takes its own
        // references, unlike the slots.
        if (PyDict_SetItem(out.extra.ptr(), key, value) != 0) return raise_fetched();
        continue;
      }
      // The slot was already filled by position, as in f(1, n=1) where n is the first parameter.
      if (out.values[slot] != nullptr)
        return raise(PyErr::type_error(fmt::format("{} got multiple values for argument '{}'", p.display, shortened(k))));
      out.values[slot] = value;
    }
  }

  std::vector<std::string_view> missing;
  // Only the first `required` names are checked. Later slots may stay null, which dtype_arg and
  // nrhs_arg read as their defaults.
  for (std::size_t i = 0; i < p.required; ++i)
    if (out.values[i] == nullptr) missing.push_back(p.names[i]);
  if (!missing.empty())
    return raise(PyErr::type_error(fmt::format("{} missing {} required positional {}: {}", p.display, missing.size(),
                                               missing.size() == 1 ? "argument" : "arguments", quoted_list(missing))));
  return out;
}

PyErr argument_error(std::string_view name, PyErr e) {
  // Only a plain TypeError gets the argument's name, compared by identity; an OverflowError, for
  // instance, keeps its type and text.
  if (e.type() != PyExc_TypeError) return e;
  return PyErr::type_error(fmt::format("argument '{}': {}", name, e.message()));
}

PyErr conversion_error(PyObject* obj, std::string_view expected) {
  return PyErr::type_error(
      fmt::format("'{}' object cannot be converted to '{}'", _PyType_Name(Py_TYPE(obj)), expected));
}

namespace {

// An integer through __index__, as unsigned 64 bits; a negative or too large
// value gives the interpreter's OverflowError.
PyResult<std::uint64_t> index_u64(PyObject* obj) {
  PyObject* i = PyNumber_Index(obj);
  if (i == nullptr) {
    // An object of the wrong type gets the binding's conversion message; an
    // error raised by a custom __index__ passes unchanged.
    if (!PyIndex_Check(obj) && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return raise(conversion_error(obj, "int"));
    }
    return raise_fetched();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  // The all-ones value is both the error mark and a valid result (2^64 - 1), so only a pending
  // exception tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raise_fetched();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

PyResult<std::size_t> to_usize(PyObject* obj) {
  // Makes the conversion from 64 bits lossless; a platform with a narrower size_t does not
  // compile.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return index_u64(obj);
}

PyResult<std::uint64_t> to_u64(PyObject* obj) { return index_u64(obj); }

PyResult<std::size_t> order_arg(PyObject* obj, std::string_view argument) {
  auto n = to_usize(obj);
  if (n) return *n;
  // For the argument "n" and the value -3 the text reads "n must be a non-negative int (the order
  // of the matrix), got -3"; any other argument name is put in front of it.
  if (n.error().type() == PyExc_OverflowError)
    return raise(PyErr::with(PyExc_OverflowError,
                             fmt::format("{}n must be a non-negative int (the order of the matrix), got {}",
                                         argument == "n" ? "" : fmt::format("{} ", argument), repr_of(obj))));
  return raise(argument_error(argument, std::move(n.error())));
}

// Recognises a matrix passed first where the arrays belong and answers with the call to write
// instead. No value means that nothing was recognised and no Python error is left pending.
std::optional<PyErr> matrix_for_arrays(std::string_view display, PyObject* args, bool lower) {
  if (args == nullptr || PyTuple_GET_SIZE(args) == 0) return std::nullopt;
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  // A matrix has a shape of two sides (an int, NumPy's among them, none).
  if (PyLong_Check(first) || PyObject_HasAttrString(first, "shape") != 1) return std::nullopt;
  PyObject* shape = PyObject_GetAttrString(first, "shape");
  if (shape == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const bool two_sides = PyTuple_Check(shape) && PyTuple_GET_SIZE(shape) == 2;
  Py_DECREF(shape);
  if (!two_sides) return std::nullopt;
  const std::string_view csc = lower ? "scipy.sparse.tril(A, format=\"csc\")" : "scipy.sparse.csc_matrix(A)";
  std::string_view name = display;
  // Without the cut the suggested call would read name()(...).
  if (name.ends_with("()")) name.remove_suffix(2);
  return PyErr::type_error(fmt::format(
      "{} takes the CSC arrays (n, indptr, indices, data), not a matrix: got {}; with A = {} and "
      "A.sum_duplicates(), call {}(A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data{})",
      display, given(first), csc, name, name.ends_with("_plain") ? ", b" : ""));
}

PyResult<std::uint32_t> to_u32(PyObject* obj) {
  auto v = index_u64(obj);
  if (!v) return raise(std::move(v.error()));
  if (*v > std::numeric_limits<std::uint32_t>::max())
    return raise(PyErr::with(PyExc_OverflowError, "out of range integral type conversion attempted"));
  return static_cast<std::uint32_t>(*v);
}

PyResult<double> to_f64(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a valid value, so the pending exception decides.
  if (v == -1.0 && PyErr_Occurred()) return raise_fetched();
  return v;
}

PyResult<bool> to_bool(PyObject* obj) {
  // Strict on purpose of type: the ints 0 and 1 are refused, not read for their truth.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // A NumPy bool scalar, recognised by its type without importing NumPy.
  PyTypeObject* t = Py_TYPE(obj);
  // Both spellings are tested because NumPy's releases do not agree on the type's name.
  if (std::strcmp(t->tp_name, "numpy.bool") == 0 || std::strcmp(t->tp_name, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return raise_fetched();
    return truth == 1;
  }
  return raise(conversion_error(obj, "bool"));
}

bool is_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  const std::string_view type = Py_TYPE(obj)->tp_name;
  return type == "numpy.bool" || type == "numpy.bool_";
}

bool is_complex(PyObject* obj) {
  if (PyComplex_Check(obj)) return true;
  // NumPy's complex64 and clongdouble scalars derive from no Python type, and
  // arrays convert through their one element: both are known by the dtype.
  if (PyLong_Check(obj) || PyFloat_Check(obj) || PyUnicode_Check(obj)) return false;
  PyObject* dtype = PyObject_GetAttrString(obj, "dtype");
  if (dtype == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* kind = PyObject_GetAttrString(dtype, "kind");
  Py_DECREF(dtype);
  if (kind == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool complex = PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "c") == 0;
  Py_DECREF(kind);
  return complex;
}

PyResult<double> to_real(PyObject* obj) {
  // Tested before the conversion, which would take True as 1.0 and could drop the imaginary part
  // of a NumPy complex scalar.
  if (is_bool(obj) || is_complex(obj)) return raise(conversion_error(obj, "float"));
  return to_f64(obj);
}

PyResult<std::size_t> to_count(PyObject* obj) {
  // Python's bool is an int, so without this test True would pass as the count 1.
  if (is_bool(obj)) return raise(conversion_error(obj, "int"));
  return to_usize(obj);
}

PyResult<std::string> to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return raise(conversion_error(obj, "str"));
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &len);
  // Unlike utf8_of, this passes the encoding error on, since the text is the caller's argument and
  // not part of a message.
  if (p == nullptr) return raise_fetched();
  return std::string(p, static_cast<std::size_t>(len));
}

PyResult<std::string> dtype_arg(PyObject* obj) {
  // Null stands for an argument not given. A given text is returned as it is, without a check that
  // it names a known dtype.
  if (obj == nullptr) return std::string("float64");
  auto d = to_str(obj);
  if (!d) return raise(argument_error("dtype", std::move(d.error())));
  return std::move(*d);
}

PyResult<std::uint64_t> nrhs_arg(PyObject* obj) {
  if (obj == nullptr) return std::uint64_t{1};
  auto r = to_u64(obj);
  if (!r) return raise(argument_error("nrhs", std::move(r.error())));
  return *r;
}

std::string repr_of(PyObject* obj) {
  PyObject* r = PyObject_Repr(obj);
  if (r == nullptr) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
  // `shortened` returns a copy, which has to be made before the release of `r` because the view
  // points into it.
  std::string out = shortened(utf8_of(r));
  Py_DECREF(r);
  return out;
}

std::string shortened(std::string_view text) {
  constexpr std::size_t kKept = 200;
  // Characters are counted as UTF-8 lead bytes, so a cut never splits one.
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Set once, at the first byte of character 201. For 201 two-byte characters the cut is at byte
    // 400, and the result ends in "... (201 characters)"; a text of exactly 200 comes back whole.
    if (chars == kKept) cut = i;
    ++chars;
  }
  if (chars <= kKept) return std::string(text);
  return fmt::format("{}... ({} characters)", text.substr(0, cut), chars);
}

// ---------------------------------------------------------------------------
// Module functions

PyResult<nb::object> class_object(PyTypeObject*& type, const char* name, std::size_t size, PyType_Slot* slots) {
  // `type` is the caller's cache: it keeps the reference from creation, and each call returns a
  // further one. Once it is set, name, size and slots are no longer read; after a failure it stays
  // null and the next call tries again.
  if (type == nullptr) {
    PyType_Spec shape{name, static_cast<int>(size), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* made = PyType_FromSpec(&shape);
    if (made == nullptr) return raise_fetched();
    type = reinterpret_cast<PyTypeObject*>(made);
  }
  return nb::borrow(reinterpret_cast<PyObject*>(type));
}

PyResult<nb::object> make_function(const FunctionDef& fn, PyObject* module) {
  // One method record per function for the life of the process; the
  // function object points at it.
  auto* def = new PyMethodDef{};
  // Only pointers are stored, so the name and doc texts must live as long as the function object.
  def->ml_name = fn.name;
  def->ml_doc = fn.doc;
  if (fn.no_args != nullptr) {
    def->ml_flags = METH_NOARGS;
    def->ml_meth = fn.no_args;
  } else {
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
    // The cast through void (*)() avoids a warning about unlike function types. The METH_KEYWORDS
    // flag makes the interpreter call the entry with its true signature, so flags and pointer must
    // change together.
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn.entry));
  }
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return raise_fetched();
  // The function object takes its own references to the module and its name, so the local one is
  // released on success and failure alike.
  PyObject* f = PyCFunction_NewEx(def, module, name);
  Py_DECREF(name);
  if (f == nullptr) return raise_fetched();
  return nb::steal(f);
}

}  // namespace tovik::binding
