// The Krylov call frame's non-generic parts: argument conversion, the settings
// record, the restart check, result conversion, the KrylovResult and Recycle
// classes, and the unpreconditioned module functions gmres_plain,
// gmres_block_plain, cocg_plain and cocr_plain.

#include "krylov.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "convert_detail.hpp"
#include "frame.hpp"
#include "text.hpp"

namespace tovik::binding::krylov {

namespace {

// ---------------------------------------------------------------------------
// Types

PyTypeObject* g_result_type = nullptr;
PyTypeObject* g_recycle_type = nullptr;

// ---------------------------------------------------------------------------
// Argument conversions

PyErr int64_array_error(std::string_view name, PyObject* obj) {
  return argument_error(name, conversion_error(obj, "one-dimensional int64 array"));
}

bool is_int64_array(PyObject* obj) { return detail::view1<std::int64_t>(obj).has_value(); }

PyErr in_use() {
  return PyErr::runtime_error(
      "this Recycle workspace is in use by a running gmres call; use it again when that call "
      "has returned");
}

}  // namespace

PyResult<double> tol_arg(PyObject* obj) {
  if (obj == nullptr) return kDefaultTol;
  auto v = to_f64(obj);
  if (!v) return raise(argument_error("tol", std::move(v.error())));
  // A NaN or negative target can never be met: refuse it rather than run out the budget.
  if (!(*v >= 0.0))
    return raise(PyErr::value_error(fmt::format("tol must be a number >= 0, got {}", text::real_repr(*v))));
  return *v;
}

PyResult<std::size_t> maxit_arg(PyObject* obj) {
  if (obj == nullptr) return kDefaultMaxit;
  auto v = to_usize(obj);
  if (!v) return raise(argument_error("maxit", std::move(v.error())));
  return *v;
}

PyResult<std::optional<std::size_t>> restart_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::size_t>();
  auto v = to_usize(obj);
  if (!v) return raise(argument_error("restart", std::move(v.error())));
  return std::optional<std::size_t>(*v);
}

PyResult<std::optional<OperatorTuple>> operator_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<OperatorTuple>();
  if (!PyTuple_Check(obj))
    return raise(argument_error("operator", conversion_error(obj, "tuple[int, ndarray, ndarray, object]")));
  const Py_ssize_t len = PyTuple_GET_SIZE(obj);
  if (len != 4)
    return raise(PyErr::value_error(fmt::format("expected tuple of length 4, but got tuple of length {}", len)));
  OperatorTuple t;
  auto n = to_usize(PyTuple_GET_ITEM(obj, 0));
  if (!n) return raise(argument_error("operator", std::move(n.error())));
  t.n = *n;
  t.indptr = PyTuple_GET_ITEM(obj, 1);
  t.indices = PyTuple_GET_ITEM(obj, 2);
  t.data = PyTuple_GET_ITEM(obj, 3);
  if (!is_int64_array(t.indptr)) return raise(int64_array_error("operator", t.indptr));
  if (!is_int64_array(t.indices)) return raise(int64_array_error("operator", t.indices));
  return std::optional<OperatorTuple>(t);
}

namespace {

const char* const kGmresParams[] = {"b", "tol", "maxit", "restart", "x0", "recycle", "operator"};
const char* const kBlockParams[] = {"b", "tol", "maxit", "restart", "x0", "operator"};
const char* const kCgParams[] = {"b", "tol", "maxit", "operator"};
const char* const kRecycleParams[] = {"k"};
// Largest k of recycle(k).
constexpr std::size_t MAX_RECYCLE = 65536;

constexpr const char* kGmresDoc =
    "gmres($self, b, " TOVIK_KRYLOV_DEFAULTS ", restart=None, x0=None, recycle=None, operator=None)\n--\n\n"
    "Flexible restarted GMRES with this factor as the preconditioner.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side, of exactly this handle's ``dtype``.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target: the iteration stops when\n"
    "    ``norm(b - A x) <= tol * norm(b)``. NaN or negative: ValueError.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "restart : int, optional\n"
    "    Arnoldi basis size; None: chosen so that the basis stays under 1 GiB,\n"
    "    between 20 and 80.\n"
    "x0 : ndarray, shape (n,), optional\n"
    "    Initial guess (warm start).\n"
    "recycle : Recycle, optional\n"
    "    Deflation subspace carried across calls (from :meth:`recycle`); None:\n"
    "    plain GMRES.\n"
    "operator : tuple, optional\n"
    "    ``(n, indptr, indices, data)`` of a different CSC matrix to iterate on,\n"
    "    with this factor as the preconditioner; None: the factored matrix.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n,), ``converged``, ``iters``, ``final_res`` (a float)\n"
    "    and ``stop``; unpacks as a 5-tuple. ``final_res`` is the true relative\n"
    "    residual of the returned ``x``; when the budget ran out, ``x`` is the\n"
    "    restart iterate with the smallest one.";

constexpr const char* kBlockDoc =
    "gmres_block($self, b, " TOVIK_KRYLOV_DEFAULTS ", restart=None, x0=None, operator=None)\n--\n\n"
    "Block GMRES on all columns of ``b`` at once, with this factor as the\n"
    "preconditioner.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n, nrhs)\n"
    "    Right-hand sides, of exactly this handle's ``dtype``.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target per column.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "restart : int, optional\n"
    "    Block Arnoldi basis size (see :meth:`gmres`).\n"
    "x0 : ndarray, shape (n, nrhs), optional\n"
    "    Initial guess.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    ``x`` of shape (n, nrhs), ``converged``, ``iters``, ``final_res`` with\n"
    "    one value per column (the true relative residual of each returned\n"
    "    column), and ``stop``.";

constexpr const char* kCocgDoc =
    "cocg($self, b, " TOVIK_KRYLOV_DEFAULTS ", operator=None)\n--\n\n"
    "Conjugate orthogonal conjugate gradient (COCG) with this factor\n"
    "as the preconditioner: the short-recurrence method for\n"
    "complex-symmetric (``A = A^T``) and real symmetric operators.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    x, converged, iters, final_res, stop. The recurrence residual only\n"
    "    proposes convergence: ``final_res`` is the true relative residual\n"
    "    ``norm(b - A x) / norm(b)`` of the returned ``x``, and where it misses\n"
    "    ``tol`` the iteration goes on from it while budget remains.";

constexpr const char* kCocrDoc =
    "cocr($self, b, " TOVIK_KRYLOV_DEFAULTS ", operator=None)\n--\n\n"
    "Conjugate orthogonal conjugate residual (COCR) with this factor\n"
    "as the preconditioner; the minimal-residual sibling of\n"
    ":meth:`cocg`, for complex-symmetric operators.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : ndarray, shape (n,)\n"
    "    Right-hand side.\n"
    "tol : float, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) "\n"
    "    Relative residual target.\n"
    "maxit : int, default " TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT) "\n"
    "    Iteration budget.\n"
    "operator : tuple, optional\n"
    "    A different CSC matrix to iterate on, as in :meth:`gmres`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "KrylovResult\n"
    "    x, converged, iters, final_res, stop, with ``final_res`` the true\n"
    "    relative residual of the returned ``x`` as in :meth:`cocg`. The\n"
    "    iteration also starts afresh from the true residual when its\n"
    "    recurrence stalls or grows (as it does over a single-precision\n"
    "    factor).";

constexpr const char* kRecycleMethodDoc =
    "recycle($self, k)\n--\n\n"
    "A workspace holding up to ``k`` deflation vectors for a sequence of\n"
    ":meth:`gmres` calls.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "k : int\n"
    "    Maximum number of deflation vectors kept.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Recycle\n"
    "    An empty workspace of this handle's ``dtype``, to be passed as\n"
    "    ``recycle=`` to :meth:`gmres`.";

}  // namespace

std::span<const char* const> handle_params(Method m) {
  switch (m) {
    case Method::GmresBlock:
      return kBlockParams;
    case Method::Cocg:
    case Method::Cocr:
      return kCgParams;
    case Method::Gmres:
      break;
  }
  return kGmresParams;
}

const char* handle_doc(Method m) {
  switch (m) {
    case Method::GmresBlock:
      return kBlockDoc;
    case Method::Cocg:
      return kCocgDoc;
    case Method::Cocr:
      return kCocrDoc;
    case Method::Gmres:
      break;
  }
  return kGmresDoc;
}

std::span<const char* const> recycle_params() { return kRecycleParams; }
const char* recycle_doc() { return kRecycleMethodDoc; }

namespace {

// The arguments every Krylov entry shares, at consecutive positions from
// `first`: tol, maxit and, for the GMRES pair, restart and x0 (held).
PyResult<void> shared_args(KrylovArgs& out, const BoundArgs& a, std::size_t first, bool gmres_pair) {
  auto tol = tol_arg(a[first]);
  if (!tol) return raise(std::move(tol.error()));
  out.tol = *tol;
  auto maxit = maxit_arg(a[first + 1]);
  if (!maxit) return raise(std::move(maxit.error()));
  out.maxit = *maxit;
  if (gmres_pair) {
    auto restart = restart_arg(a[first + 2]);
    if (!restart) return raise(std::move(restart.error()));
    out.restart = *restart;
    out.x0 = a[first + 3] == Py_None ? nullptr : a[first + 3];
  }
  return {};
}

}  // namespace

PyResult<KrylovArgs> handle_args(Method m, const BoundArgs& a) {
  KrylovArgs out;
  const bool gmres_pair = m == Method::Gmres || m == Method::GmresBlock;
  if (auto s = shared_args(out, a, 1, gmres_pair); !s) return raise(std::move(s.error()));
  std::size_t next = gmres_pair ? 5 : 3;
  if (m == Method::Gmres) {
    PyObject* r = a[5];
    if (r != nullptr && r != Py_None) {
      if (!is_recycle(r)) return raise(argument_error("recycle", conversion_error(r, "Recycle")));
      out.recycle = r;
    }
    next = 6;
  }
  auto op = operator_arg(a[next]);
  if (!op) return raise(std::move(op.error()));
  out.op = *op;
  return out;
}

kr::KrylovSettings settings_for(const KrylovArgs& args, bool with_restart) {
  kr::KrylovSettings s;
  s.restart = with_restart ? args.restart : std::nullopt;
  s.tol = args.tol;
  s.maxit = args.maxit;
  s.memory_budget = std::size_t(1) << 30;
  s.min_restart = 20;
  s.max_restart = 80;
  s.reorth_threshold = 0.7071067811865476;
  s.chunk_rows = 2048;
  return s;
}

PyResult<void> check_restart(const KrylovArgs& args, std::size_t n, std::size_t cols, std::size_t scalar_bytes,
                             std::size_t copies) {
  if (!args.restart) return {};
  // No cycle takes more than maxit steps, so that is the most a basis holds.
  const std::size_t steps = std::max<std::size_t>(1, std::min(*args.restart, args.maxit));
  // The stored vectors ((steps + 1) per copy and column) and two small
  // (steps + 1) x steps arrays per column; the rest of the storage is linear.
  bool fits = true;
  auto mul = [&](std::size_t a, std::size_t b) {
    std::size_t out = 0;
    fits = fits && !__builtin_mul_overflow(a, b, &out);
    return out;
  };
  auto add = [&](std::size_t a, std::size_t b) {
    std::size_t out = 0;
    fits = fits && !__builtin_add_overflow(a, b, &out);
    return out;
  };
  const std::size_t s1 = add(steps, 1);
  const std::size_t values = add(mul(mul(mul(copies, s1), n), cols), mul(mul(2, mul(s1, steps)), cols));
  const std::size_t bytes = mul(values, scalar_bytes);
  const char* what = cols == 1 ? "right-hand side" : "right-hand sides";
  if (!fits || bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    return raise(PyErr::value_error(
        fmt::format("restart {} is too large: a Krylov basis of {} steps for {} {} of length {} cannot be addressed",
                    *args.restart, steps, cols, what, n)));
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    const unsigned __int128 memory = static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page);
    if (bytes > memory)
      return raise(PyErr::with(
          PyExc_MemoryError,
          fmt::format("restart {} is too large: a Krylov basis of {} steps for {} {} of length {} needs {} bytes, more "
                      "than the {} bytes of memory of this machine",
                      *args.restart, steps, cols, what, n, bytes, static_cast<std::uint64_t>(memory))));
  }
  return {};
}

template <Scalar T>
PyResult<GeneralCsc<T>> operator_matrix(const OperatorTuple& t) {
  auto pattern = Pattern::from_py(t.n, t.indptr, t.indices);
  if (!pattern) return raise(std::move(pattern.error()));
  auto values = vector<T>(t.data, "operator data");
  if (!values) return raise(std::move(values.error()));
  return pattern->template general<T>(std::move(*values));
}

// ---------------------------------------------------------------------------
// KrylovResult

namespace {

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
  auto cls = krylov_result_class(nullptr);
  if (!cls) return cls;
  PyObject* name = PyUnicode_FromStringAndSize(stop.data(), static_cast<Py_ssize_t>(stop.size()));
  if (name == nullptr) return raise_fetched();
  PyObject* self = g_result_type->tp_alloc(g_result_type, 0);
  if (self == nullptr) {
    Py_DECREF(name);
    return raise_fetched();
  }
  ResultObject* r = as_result(self);
  r->x = x.release().ptr();
  r->final_res = final_res.release().ptr();
  r->stop = name;
  r->iters = iters;
  r->converged = converged;
  return nb::steal(self);
}

void result_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  ResultObject* r = as_result(self);
  Py_XDECREF(r->x);
  Py_XDECREF(r->final_res);
  Py_XDECREF(r->stop);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* result_x(PyObject* self, void*) { return Py_NewRef(as_result(self)->x); }
PyObject* result_converged(PyObject* self, void*) { return PyBool_FromLong(as_result(self)->converged); }
PyObject* result_iters(PyObject* self, void*) { return PyLong_FromSize_t(as_result(self)->iters); }
PyObject* result_final_res(PyObject* self, void*) { return Py_NewRef(as_result(self)->final_res); }
PyObject* result_stop(PyObject* self, void*) { return Py_NewRef(as_result(self)->stop); }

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
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) return raise_fetched();
    if (i < 0) i += 5;
    if (i < 0 || i > 4) return raise(PyErr::index_error("KrylovResult index out of range"));
    return nb::steal(result_field(self, i));
  });
}

PyObject* result_iter(PyObject* self) {
  PyObject* t = PyTuple_New(5);
  if (t == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < 5; ++i) {
    PyObject* v = result_field(self, i);
    if (v == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, v);
  }
  PyObject* it = PyObject_GetIter(t);
  Py_DECREF(t);
  return it;
}

PyObject* result_repr(PyObject* self) {
  ResultObject* r = as_result(self);
  PyObject* res = PyObject_Repr(r->final_res);
  if (res == nullptr) return nullptr;
  PyObject* out = PyUnicode_FromFormat("KrylovResult(converged=%s, iters=%zu, final_res=%U, stop='%U')",
                                       r->converged ? "True" : "False", r->iters, res, r->stop);
  Py_DECREF(res);
  return out;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

PyGetSetDef kResultGetSet[] = {
    {"x", result_x, nullptr, "The iterate: n values, or n x nrhs for a block solve.", nullptr},
    {"converged", result_converged, nullptr, "Whether the residual target was met.", nullptr},
    {"iters", result_iters, nullptr, "Iterations (matrix-vector products) run.", nullptr},
    {"final_res", result_final_res, nullptr,
     "Final relative residual (one value per column for block solves): ||b - A x|| / ||b|| of the returned x, "
     "computed from it.",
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
    "    Whether the residual target was met.\n"
    "iters : int\n"
    "    Iterations (matrix-vector products) run.\n"
    "final_res : float or ndarray\n"
    "    Final relative residual (one value per column for block solves).\n"
    "    Every method computes it as ``norm(b - A x) / norm(b)`` from the\n"
    "    returned ``x`` itself (in the data's precision), never from an\n"
    "    estimate or a recurrence, and ``converged`` is true only when it\n"
    "    meets ``tol``. When the target is missed, ``x`` is the best iterate\n"
    "    the method measured.\n"
    "stop : str\n"
    "    Why the iteration ended: 'converged', 'max_iter', 'breakdown' or\n"
    "    'stalled'.\n"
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
  r.x = Vec<T>();
  auto res = adopt_vec<double>(std::move(r.final_res));
  if (!res) return res;
  return new_result(std::move(*x), r.converged, r.iters, std::move(*res), kr::stop_reason_name(r.stop));
}

// ---------------------------------------------------------------------------
// Recycle

namespace {

struct RecycleObject {
  PyObject_HEAD
      // 0 free, a positive count of readers, -1 held by one call. Read and
      // changed only with the interpreter lock held.
      Py_ssize_t use;
  AnySpace* space;
};

RecycleObject* as_recycle(PyObject* o) { return reinterpret_cast<RecycleObject*>(o); }

constexpr const char* kTagNames[] = {"float64", "float32", "complex128", "complex64"};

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
  if (r->use != 0) {
    std::move(in_use()).restore();
    return nullptr;
  }
  std::visit([](auto& v) { v.clear(); }, *r->space);
  Py_RETURN_NONE;
}

PyGetSetDef kRecycleGetSet[] = {
    {"k", recycle_k, nullptr, nullptr, nullptr},
    {"active", recycle_active, nullptr, nullptr, nullptr},
    {"dtype", recycle_dtype, nullptr, nullptr, nullptr},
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

bool is_recycle(PyObject* obj) { return g_recycle_type != nullptr && Py_TYPE(obj) == g_recycle_type; }

PyResult<nb::object> new_recycle(std::uint8_t tag, std::size_t k) {
  auto cls = recycle_class(nullptr);
  if (!cls) return cls;
  PyObject* self = g_recycle_type->tp_alloc(g_recycle_type, 0);
  if (self == nullptr) return raise_fetched();
  as_recycle(self)->use = 0;
  as_recycle(self)->space = new AnySpace(make_space(tag, k));
  return nb::steal(self);
}

PyResult<nb::object> recycle_method(std::uint8_t tag, PyObject* k) {
  auto v = to_usize(k);
  if (!v) return raise(argument_error("k", std::move(v.error())));
  // More vectors than any run can keep (half its restart length) is a slip.
  if (*v > MAX_RECYCLE) return raise(PyErr::value_error(fmt::format("k must be at most {}, got {}", MAX_RECYCLE, *v)));
  return new_recycle(tag, *v);
}

PyResult<RecycleLease> RecycleLease::take(PyObject* obj, std::uint8_t tag) {
  RecycleObject* r = as_recycle(obj);
  if (r->use != 0) return raise(in_use());
  if (r->space->index() != tag) return raise(PyErr::value_error("recycle dtype does not match the factor dtype"));
  r->use = -1;
  return RecycleLease(Py_NewRef(obj));
}

RecycleLease::~RecycleLease() {
  if (obj_ == nullptr) return;
  as_recycle(obj_)->use = 0;
  Py_DECREF(obj_);
}

AnySpace& RecycleLease::any() { return *as_recycle(obj_)->space; }

#define TOVIK_KRYLOV_FRAME_INSTANTIATE(T)                                    \
  template PyResult<GeneralCsc<T>> operator_matrix<T>(const OperatorTuple&); \
  template PyResult<nb::object> single<T>(kr::KrylovResult<T> &&);           \
  template PyResult<nb::object> blocked<T>(kr::BlockKrylovResult<T>&&, std::size_t, std::size_t);
TOVIK_FOR_EACH_SCALAR(TOVIK_KRYLOV_FRAME_INSTANTIATE)
#undef TOVIK_KRYLOV_FRAME_INSTANTIATE

// ---------------------------------------------------------------------------
// Unpreconditioned module functions

namespace {

const char* const kPlainGmresParams[] = {"n", "indptr", "indices", "data", "b", "tol", "maxit", "restart", "x0"};
const char* const kPlainCgParams[] = {"n", "indptr", "indices", "data", "b", "tol", "maxit"};

PyObject* plain(Method m, const char* display, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    const bool gmres_pair = m == Method::Gmres || m == Method::GmresBlock;
    const std::span<const char* const> names =
        gmres_pair ? std::span<const char* const>(kPlainGmresParams) : std::span<const char* const>(kPlainCgParams);
    auto bound = bind_args(Params{display, names, 5}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    const BoundArgs& a = *bound;
    auto n = to_usize(a[0]);
    if (!n) return raise(argument_error("n", std::move(n.error())));
    if (!is_int64_array(a[1])) return raise(int64_array_error("indptr", a[1]));
    if (!is_int64_array(a[2])) return raise(int64_array_error("indices", a[2]));
    KrylovArgs call;
    if (auto s = shared_args(call, a, 5, gmres_pair); !s) return raise(std::move(s.error()));
    auto pattern = Pattern::from_py(*n, a[1], a[2]);
    if (!pattern) return raise(std::move(pattern.error()));
    auto values = dispatch_values(a[3]);
    if (!values) return raise(std::move(values.error()));
    PyObject* b = a[4];
    return visit(*values, [&]<class T>(Vec<T>& v) -> PyResult<nb::object> {
      auto matrix = pattern->template general<T>(std::move(v));
      if (!matrix) return raise(std::move(matrix.error()));
      const kr::GeneralOperator<T> op(*matrix);
      return run_method<T, kr::NoPreconditioner>(m, op, b, kr::NoPreconditioner{}, call);
    });
  });
}

PyObject* gmres_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::Gmres, "gmres_plain()", args, kwargs);
}
PyObject* gmres_block_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::GmresBlock, "gmres_block_plain()", args, kwargs);
}
PyObject* cocg_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::Cocg, "cocg_plain()", args, kwargs);
}
PyObject* cocr_plain(PyObject*, PyObject* args, PyObject* kwargs) {
  return plain(Method::Cocr, "cocr_plain()", args, kwargs);
}

}  // namespace

}  // namespace tovik::binding::krylov

namespace tovik::binding {

const FunctionDef kGmresPlain{
    "gmres_plain",
    "gmres_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS ", restart=None, x0=None)\n--\n\n"
    "Unpreconditioned flexible GMRES on the CSC matrix ``(n, indptr, indices, data)``.",
    krylov::gmres_plain};
const FunctionDef kGmresBlockPlain{
    "gmres_block_plain",
    "gmres_block_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS ", restart=None, x0=None)\n--\n\n"
    "Unpreconditioned block GMRES on the CSC matrix ``(n, indptr, indices, data)``.",
    krylov::gmres_block_plain};
const FunctionDef kCocgPlain{"cocg_plain",
                              "cocg_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS ")\n--\n\n"
                              "Unpreconditioned COCG on the CSC matrix ``(n, indptr, indices, data)``.",
                              krylov::cocg_plain};
const FunctionDef kCocrPlain{"cocr_plain",
                              "cocr_plain(n, indptr, indices, data, b, " TOVIK_KRYLOV_DEFAULTS ")\n--\n\n"
                              "Unpreconditioned COCR on the CSC matrix ``(n, indptr, indices, data)``.",
                              krylov::cocr_plain};

}  // namespace tovik::binding
