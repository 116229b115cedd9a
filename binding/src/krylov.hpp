#pragma once
// The Krylov call frame: one path from Python arguments to a library Krylov
// solve and back to a Python KrylovResult, shared by the factor handles'
// methods (gmres, gmres_block, cocg, cocr) and the unpreconditioned module
// functions; plus the Recycle workspace that carries a deflation space across
// recycled GMRES calls.
//
// How a handle method uses it (the handle supplies only its preconditioner
// and its kept matrix):
//
//   auto bound = bind_args(Params{"Lu.gmres()", krylov::handle_params(Method::Gmres), 1}, args, kwargs);
//   auto call = krylov::handle_args(Method::Gmres, *bound);      // tol, maxit, restart, x0, recycle, operator
//   ... take the shared hold, dispatch on the arm ...
//   return krylov::run_handle<T>(Method::Gmres, (*bound)[0], *call, pair.matrix, pair.solver);
//
// run_handle builds the operator (the `operator=` matrix or the kept one),
// converts b and x0, releases the interpreter lock around exactly one library
// call and converts the outcome. The per-method routines below may also be
// called directly with any LinearOperator.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common.hpp"
#include "convert_detail.hpp"
#include "names.hpp"
#include "numeric/krylov/block.hpp"
#include "numeric/krylov/cg.hpp"
#include "numeric/krylov/gmres.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/recycle.hpp"
#include "numeric/krylov/result.hpp"
#include "numeric/krylov/settings.hpp"

namespace tovik::binding::krylov {

namespace kr = numeric::krylov;

enum class Method : std::uint8_t { Gmres, GmresBlock, Cocg, Cocr };

// The names of the handle methods (and, with "_plain", of the module functions).
inline constexpr NameRow<Method> kMethodNames[] = {
    {Method::Gmres, "gmres", "gmres", {}, false},
    {Method::GmresBlock, "gmres_block", "gmres_block", {}, false},
    {Method::Cocg, "cocg", "cocg", {}, false},
    {Method::Cocr, "cocr", "cocr", {}, false},
};
constexpr std::span<const NameRow<Method>> name_table(Method) { return kMethodNames; }

// The defaults of tol and maxit, written once: the values the arguments take
// when absent and, through TOVIK_KRYLOV_TEXT, the text the signatures and
// docstrings show.
#define TOVIK_KRYLOV_TOL 1e-8
#define TOVIK_KRYLOV_MAXIT 400
#define TOVIK_KRYLOV_TEXT_(x) #x
#define TOVIK_KRYLOV_TEXT(x) TOVIK_KRYLOV_TEXT_(x)
// "tol=1e-8, maxit=400" of a text signature.
#define TOVIK_KRYLOV_DEFAULTS "tol=" TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_TOL) ", maxit=" TOVIK_KRYLOV_TEXT(TOVIK_KRYLOV_MAXIT)
inline constexpr double kDefaultTol = TOVIK_KRYLOV_TOL;
inline constexpr std::size_t kDefaultMaxit = TOVIK_KRYLOV_MAXIT;

// The `operator=` tuple (n, indptr, indices, data): the objects borrowed
// from the call's arguments, and the pattern their index arrays give
// (imported once, when the argument is converted).
struct OperatorTuple {
  std::size_t n = 0;
  PyObject* indptr = nullptr;
  PyObject* indices = nullptr;
  PyObject* data = nullptr;
  Pattern pattern;
};

// The converted common arguments of one Krylov call. Borrowed objects live as
// long as the call's argument tuple.
struct KrylovArgs {
  double tol = kDefaultTol;
  std::size_t maxit = kDefaultMaxit;
  std::optional<std::size_t> restart;  // none: the library's restart rule
  PyObject* x0 = nullptr;              // absent or None: nullptr (not yet converted)
  PyObject* recycle = nullptr;         // a Recycle object, or nullptr
  std::optional<OperatorTuple> op;     // absent or None: the kept matrix
  kr::CancelFlags interrupts{};        // a handle's interrupt flags, polled by the run
};

// ---------------------------------------------------------------------------
// Arguments

// Parameter names of a handle method, `b` first (only `b` is required).
std::span<const char* const> handle_params(Method m);
// The method's docstring, beginning with its text signature.
const char* handle_doc(Method m);

// Converts the bound arguments of a handle method after `b` (index 0), in the
// frame's order: tol, maxit, restart, x0 (held), recycle, operator.
PyResult<KrylovArgs> handle_args(Method m, const BoundArgs& a);

// Single conversions, each naming its argument in a TypeError.
// A count from 0 to `most`: a negative int (or one beyond 64 bits) is an
// OverflowError and one above `most` a ValueError, both naming the range.
PyResult<std::size_t> count_arg(std::string_view name, PyObject* obj, std::size_t most);
PyResult<double> tol_arg(PyObject* obj);
PyResult<std::size_t> maxit_arg(PyObject* obj);
PyResult<std::optional<std::size_t>> restart_arg(PyObject* obj);
PyResult<std::optional<OperatorTuple>> operator_arg(PyObject* obj);

// The settings record of every Krylov call: the caller's restart (none for
// COCG and COCR), tol and maxit, and the fixed values of the other fields.
// The run polls args.interrupts and, on the main thread, the pending signal
// handlers (with the interpreter lock taken back for that, at most every
// kCancelCheckMs milliseconds), so that Ctrl-C stops it. Called with the lock held.
kr::KrylovSettings settings_for(const KrylovArgs& args, bool with_restart);
// The cancel of a call that polls `flags` and, on the main thread, the
// pending signal handlers (Ctrl-C raises KeyboardInterrupt, left set for the
// call to raise). Called with the interpreter lock held.
kr::Cancel caller_cancel(kr::CancelFlags flags);

// The exception of a failed run: for Interrupted, the exception a signal
// handler raised, else RuntimeError with the library's text and what
// stopped; map_err for the others.
PyErr run_error(TovikError e, Method m);

// A restart whose basis (at most maxit steps per cycle; without an explicit
// restart, the fewest steps the run's own choice takes) cannot be addressed,
// or needs more than the machine's memory, is a MemoryError that names the
// bytes. Checked before the library allocates anything.
PyResult<void> check_restart(const KrylovArgs& args, std::size_t n, std::size_t cols, std::size_t scalar_bytes,
                             std::size_t copies);

// What one call holds at its peak, in bytes: counted in 128 bits and
// saturating, so that a refusal can name the need of any request.
using Bytes = unsigned __int128;
constexpr Bytes bytes_add(Bytes a, Bytes b) {
  Bytes r = 0;
  return __builtin_add_overflow(a, b, &r) ? ~Bytes(0) : r;
}
constexpr Bytes bytes_mul(Bytes a, Bytes b) {
  Bytes r = 0;
  return __builtin_mul_overflow(a, b, &r) ? ~Bytes(0) : r;
}

// The refusal of a call whose whole need (`bytes`, made of `parts`) cannot
// be addressed or exceeds the machine's memory: a MemoryError "b is too
// large: {what} for {cols} right-hand side(s) of length {n} needs ...",
// raised before b is copied.
PyResult<void> check_need(std::string_view what, std::size_t cols, std::size_t n, Bytes bytes,
                          std::string_view parts);

// The matrix of an `operator=` tuple, in the value type T, validated. Its
// data must be a one-dimensional array of exactly T ("operator data").
template <Scalar T>
PyResult<GeneralCsc<T>> operator_matrix(const OperatorTuple& t);

// ---------------------------------------------------------------------------
// Results

// A library result as a Python KrylovResult; x takes over the library buffer.
template <Scalar T>
PyResult<nb::object> single(kr::KrylovResult<T>&& r);
// A block result with x reshaped to (n, nrhs) in C order.
template <Scalar T>
PyResult<nb::object> blocked(kr::BlockKrylovResult<T>&& r, std::size_t n, std::size_t nrhs);

PyResult<nb::object> krylov_result_class(PyObject* module);

// ---------------------------------------------------------------------------
// Recycle workspaces

// The space of a workspace; the index is the dtype tag (0 float64, 1 float32,
// 2 complex128, 3 complex64).
using AnySpace = std::variant<kr::recycle::RecycleSpace<double>, kr::recycle::RecycleSpace<float>,
                              kr::recycle::RecycleSpace<cplx<double>>, kr::recycle::RecycleSpace<cplx<float>>>;

template <Scalar T>
constexpr std::uint8_t dtype_tag() {
  if constexpr (std::is_same_v<T, double>)
    return 0;
  else if constexpr (std::is_same_v<T, float>)
    return 1;
  else if constexpr (std::is_same_v<T, cplx<double>>)
    return 2;
  else
    return 3;
}

PyResult<nb::object> recycle_class(PyObject* module);
bool is_recycle(PyObject* obj);
// A new, empty workspace of the given dtype tag holding up to k vectors.
PyResult<nb::object> new_recycle(std::uint8_t tag, std::size_t k);
// The `recycle(k)` method of a handle whose value dtype has `tag`: converts k
// (a TypeError names `k`) and makes the workspace.
PyResult<nb::object> recycle_method(std::uint8_t tag, PyObject* k);
std::span<const char* const> recycle_params();
const char* recycle_doc();

// Exclusive use of a workspace for one recycled solve. Taking it fails at once
// with RuntimeError while another call holds it, and with ValueError when the
// workspace's dtype is not the solve's; either way the workspace is untouched.
// Released on destruction (with the interpreter lock held).
class RecycleLease {
 public:
  static PyResult<RecycleLease> take(PyObject* obj, std::uint8_t tag);
  RecycleLease(RecycleLease&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  RecycleLease(const RecycleLease&) = delete;
  RecycleLease& operator=(const RecycleLease&) = delete;
  RecycleLease& operator=(RecycleLease&&) = delete;
  ~RecycleLease();

  template <Scalar T>
  kr::recycle::RecycleSpace<T>& space() {
    return std::get<kr::recycle::RecycleSpace<T>>(any());
  }

 private:
  explicit RecycleLease(PyObject* obj) : obj_(obj) {}
  AnySpace& any();
  PyObject* obj_;
};

// ---------------------------------------------------------------------------
// Per-method routines: steps from the right-hand side to the Python result.

template <Scalar T>
std::optional<std::span<const T>> span_of(const std::optional<Vec<T>>& v) {
  if (!v) return std::nullopt;
  return std::span<const T>(*v);
}

// A vector argument (b or x0) of a single-vector method, imported and its
// length checked against the operator's order n: a length other than n gets
// the library's dimension text, then which argument and the length it needs.
// Nothing is copied (see copy1).
template <Scalar T>
PyResult<detail::Array1<T>> sized_view(PyObject* obj, std::string_view name, std::size_t n) {
  auto view = detail::dense1<T>(obj, name);
  if (!view) return raise(std::move(view.error()));
  if (const std::size_t len = view->shape(0); len != n) {
    const std::string fix =
        name == "x0" ? fmt::format("; pass an x0 of {} entries, or none to start from zero", n) : "";
    return raise(
        PyErr::runtime_error(fmt::format("{}: {} has {} entries where the matrix has {} rows{}",
                                         TovikError::dimension_mismatch(n, len).to_string(), name, len, n, fix)));
  }
  return std::move(*view);
}

// sized_view, then the copy.
template <Scalar T>
PyResult<Vec<T>> sized_vector(PyObject* obj, std::string_view name, std::size_t n) {
  auto view = sized_view<T>(obj, name, n);
  if (!view) return raise(std::move(view.error()));
  return detail::copy1<T>(*view, name);
}

// ---------------------------------------------------------------------------
// The whole need of a call, priced before b is copied

template <class P>
struct IsMixedPrecision : std::false_type {};
template <class S>
struct IsMixedPrecision<kr::MixedPrecision<S>> : std::true_type {};

// Bytes per row of the double-precision measure that judges a returned x
// (a compensated complex residual and its row sums at most).
inline constexpr std::size_t kMeasureRowBytes = 48;

// The workspace of one application of the preconditioner to `cols` columns
// of n: none for the identity; a factor's solve gathers the block into its
// own order (with each row's place); a single-precision factor serving
// double-precision vectors also holds the narrowed and the solved copies,
// and a few flags per column. A single vector's solve also makes the new
// vector it returns. The per-node scratch of a supernodal solve, sized by
// the factor's structure, is not counted.
template <Scalar T, class P>
Bytes precond_bytes(std::size_t n, std::size_t cols) {
  if constexpr (std::is_same_v<P, kr::NoPreconditioner>) {
    return 0;
  } else {
    const Bytes positions = bytes_mul(n, sizeof(std::size_t));
    if constexpr (IsMixedPrecision<P>::value) {
      const Bytes block = bytes_mul(bytes_mul(n, cols), sizeof(typename P::Low));
      // Narrowed, solved and gathered, plus the returned vector of a single one.
      return bytes_add(bytes_add(bytes_mul(block, cols == 1 ? 4 : 3), positions), bytes_mul(cols, 10));
    } else {
      const Bytes block = bytes_mul(bytes_mul(n, cols), sizeof(T));
      return bytes_add(bytes_mul(block, cols == 1 ? 2 : 1), positions);
    }
  }
}

// Whether some column of the block needs the scaled copies of b (and x0)
// that the run makes for columns of extreme magnitude: its norm, as the run
// forms it, is outside the range rhs_exponent leaves alone. Reads the view
// one column at a time; nothing of the block's size is allocated.
template <Scalar T>
bool block_needs_scaling(const detail::Array2<T>& view) {
  const std::size_t n = view.shape(0), cols = view.shape(1);
  const auto* data = reinterpret_cast<const T*>(view.data());
  const std::ptrdiff_t rs = view.stride(0), cs = view.stride(1);
  Vec<T> column(n);
  for (std::size_t c = 0; c < cols; ++c) {
    const T* at = data + static_cast<std::ptrdiff_t>(c) * cs;
    for (std::size_t r = 0; r < n; ++r) column[r] = at[static_cast<std::ptrdiff_t>(r) * rs];
    if (kr::rhs_exponent<T>(kr::norm2<T>(column)) != 0) return true;
  }
  return false;
}

// gmres_block's whole need for an n x cols block, before b (or x0) is
// copied: b's copy (and x0's), the run's storage (run_bytes: x, the basis,
// the work blocks, the small matrices and bookkeeping of each column, the
// best iterates), the preconditioner's workspace and the measures that
// judge the columns, one per worker. The scaled copies of b and x0 count
// when some column needs them; the block is read to know only when they
// would decide the refusal.
template <Scalar T, class P>
PyResult<void> check_block_need(const kr::KrylovSettings& settings, std::size_t n, std::size_t cols, bool with_x0,
                                const detail::Array2<T>& view) {
  auto run = kr::block::run_bytes(n, cols, sizeof(T), settings);
  if (!run) return raise(map_err(std::move(run.error())));
  const std::size_t steps =
      std::max<std::size_t>(1, std::min(settings.restart_for(n, cols, sizeof(T), 1), settings.maxit));
  const Bytes block = bytes_mul(bytes_mul(n, cols), sizeof(T));
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  Bytes bytes = bytes_add(bytes_mul(block, with_x0 ? 2 : 1), Bytes(*run));
  bytes = bytes_add(bytes, precond_bytes<T, P>(n, cols));
  bytes = bytes_add(bytes, bytes_mul(bytes_mul(std::min<std::size_t>(cols, hw), n), kMeasureRowBytes));
  const std::string what = fmt::format("gmres_block with a Krylov basis of {} steps", steps);
  std::string parts = fmt::format("b's copy{}, x, the basis, the work blocks{}, the small matrices of each column{}",
                                  with_x0 ? ", x0's copy" : "", settings.maxit > steps ? ", the best iterates" : "",
                                  std::is_same_v<P, kr::NoPreconditioner> ? "" : ", the preconditioner's workspace");
  const Bytes scaled = bytes_add(bytes, bytes_mul(block, with_x0 ? 2 : 1));
  if (auto c = check_need(what, cols, n, bytes, parts); !c) return c;
  if (auto c = check_need(what, cols, n, scaled, parts); !c) {
    if (!block_needs_scaling<T>(view)) return {};
    return check_need(what, cols, n, scaled,
                      parts + (with_x0 ? ", the scaled copies of b and x0" : ", the scaled copy of b"));
  }
  return {};
}

// The whole need of a single-vector method on n unknowns, before b (or
// x0) is copied: b's copy (and x0's), the scaled copies of extreme
// magnitudes, x and the work vectors, the preconditioner's and the
// measure's. GMRES adds its basis and directions of `steps` steps and the
// (steps + 1) x steps arrays; a recycled one its recycle space (the kept
// vectors and their copy, their two images, and the harvest: the basis of
// the kept and new vectors, the candidates, and four small complex
// matrices of that size).
template <Scalar T, class P>
PyResult<void> check_vector_need(Method m, const kr::KrylovSettings& settings, std::size_t n, bool with_x0,
                                 const kr::recycle::RecycleSpace<T>* space) {
  const Bytes vec = bytes_mul(n, sizeof(T));
  // b's copy, the two scaled copies and the rounded x of the judgement, x.
  std::size_t vectors = 5 + (with_x0 ? 1 : 0);
  Bytes values = 0;
  std::string what(name_of(m)), parts;
  Bytes extra = 0;
  if (m == Method::Cocg || m == Method::Cocr) {
    // The recurrence's vectors, and the two best iterates kept.
    vectors += (m == Method::Cocg ? 4 : 7) + 2;
    parts = "the recurrence's vectors and the best iterates";
  } else {
    const std::size_t restart = settings.restart_for(n, 1, sizeof(T), 2);
    const std::size_t s = std::max<std::size_t>(1, std::min(restart, settings.maxit));
    const Bytes s1 = Bytes(s) + 1;
    // The basis (s + 1 vectors) and the directions (s), three work vectors
    // and the best iterate; the Hessenberg matrix, its rotations and the
    // small vectors (a recycled run keeps two copies of the matrix).
    vectors += 4;
    values = bytes_add(bytes_mul(bytes_add(bytes_mul(s, 2), 1), n), bytes_add(bytes_mul(s1, s), bytes_mul(s, 4) + 1));
    what = fmt::format("gmres with a Krylov basis of {} steps", s);
    parts = "the basis, the directions, the Hessenberg matrix and the work vectors";
    if (space != nullptr) {
      const std::size_t target = std::min(restart / 2, space->k);
      const Bytes p = Bytes(target) + s;
      values = bytes_add(values, bytes_mul(s1, s));
      // The space as it stands and its copy, the two images, the harvest's
      // basis and candidates; the kept rows of the projection.
      values = bytes_add(values, space->vecs.size());
      values = bytes_add(values, bytes_mul(bytes_mul(target, 4), n));
      values = bytes_add(values, bytes_mul(p, n));
      values = bytes_add(values, bytes_mul(std::max<std::size_t>(target, 1), s));
      // The harvest's small matrices, in complex128.
      extra = bytes_mul(bytes_add(bytes_mul(bytes_mul(p, p), 2), bytes_mul(bytes_mul(p + 1, p), 2)), 16);
      what += fmt::format(" and a recycle space of {} vectors", target);
      parts += ", the recycle space, its images and its harvest";
    }
  }
  Bytes bytes = bytes_add(bytes_mul(vectors, vec), bytes_mul(values, sizeof(T)));
  bytes = bytes_add(bytes, extra);
  bytes = bytes_add(bytes, precond_bytes<T, P>(n, 1));
  bytes = bytes_add(bytes, bytes_mul(n, kMeasureRowBytes));
  return check_need(what, 1, n, bytes,
                    fmt::format("b's copy{}, x, {}{}", with_x0 ? ", x0's copy" : "", parts,
                                std::is_same_v<P, kr::NoPreconditioner> ? "" : ", the preconditioner's workspace"));
}

// Every entry decides what the shapes decide (the lengths, the memory test of
// an explicit restart, a recycle workspace's dtype) before it copies b or x0.
template <Scalar T, class P>
PyResult<nb::object> gmres(const kr::LinearOperator<T>& op, PyObject* b, const P& precond, const KrylovArgs& args) {
  const kr::KrylovSettings settings = settings_for(args, true);
  Vec<T> rhs;
  std::optional<Vec<T>> x0;
  std::optional<RecycleLease> lease;
  // The views end with this block: no Python reference crosses the release.
  {
    auto view = sized_view<T>(b, "b", op.n());
    if (!view) return raise(std::move(view.error()));
    std::optional<detail::Array1<T>> start;
    if (args.x0 != nullptr) {
      auto v = sized_view<T>(args.x0, "x0", op.n());
      if (!v) return raise(std::move(v.error()));
      start = std::move(*v);
    }
    if (auto c = check_restart(args, op.n(), 1, sizeof(T), 2); !c) return raise(std::move(c.error()));
    if (args.recycle != nullptr) {
      auto taken = RecycleLease::take(args.recycle, dtype_tag<T>());
      if (!taken) return raise(std::move(taken.error()));
      lease.emplace(std::move(*taken));
    }
    if (auto c = check_vector_need<T, P>(Method::Gmres, settings, op.n(), start.has_value(),
                                         lease ? &lease->template space<T>() : nullptr);
        !c)
      return raise(std::move(c.error()));
    auto copied = detail::copy1<T>(*view, "b");
    if (!copied) return raise(std::move(copied.error()));
    rhs = std::move(*copied);
    if (start) {
      auto v = detail::copy1<T>(*start, "x0");
      if (!v) return raise(std::move(v.error()));
      x0 = std::move(*v);
    }
  }
  Result<kr::KrylovResult<T>> out;
  if (lease) {
    kr::recycle::RecycleSpace<T>& space = lease->template space<T>();
    out = without_gil([&] { return kr::recycle::gmres_recycled<T, P>(op, rhs, precond, settings, span_of(x0), space); });
  } else {
    out = without_gil([&] { return kr::gmres<T, P>(op, rhs, precond, settings, span_of(x0)); });
  }
  if (!out) return raise(run_error(std::move(out.error()), Method::Gmres));
  return single<T>(std::move(*out));
}

template <Scalar T, class P>
PyResult<nb::object> gmres_block(const kr::LinearOperator<T>& op, PyObject* b, const P& precond,
                                 const KrylovArgs& args) {
  // The plain functions name their plain sibling.
  constexpr bool plain = std::is_same_v<P, kr::NoPreconditioner>;
  const kr::KrylovSettings settings = settings_for(args, true);
  BlockShape shape{};
  std::optional<Vec<T>> rhs, x0;
  // The views end with this block: no Python reference crosses the release.
  {
    auto view = detail::dense2<T>(b, "b", plain ? "gmres_plain" : "gmres");
    if (!view) return raise(std::move(view.error()));
    shape = BlockShape{view->shape(0), view->shape(1)};
    // The library's refusal of no columns, with its cause in the caller's terms.
    if (shape.cols == 0)
      return raise(PyErr::runtime_error(
          fmt::format("{}: b has shape ({}, 0) and gmres_block needs at least one right-hand side column",
                      TovikError::dimension_mismatch(0, 0).to_string(), shape.rows)));
    // The shapes before any copy: a block of the wrong height, or one whose
    // basis or working storage cannot be had, costs nothing (a broadcast view
    // claims any width over a few bytes).
    if (shape.rows != op.n()) return raise(block_rows_error("b", shape.rows, shape.cols, op.n()));
    std::optional<detail::Array2<T>> start;
    if (args.x0 != nullptr) {
      auto v = detail::dense2<T>(args.x0, "x0");
      if (!v) return raise(std::move(v.error()));
      if (v->shape(0) != shape.rows || v->shape(1) != shape.cols)
        return raise(PyErr::value_error(fmt::format("x0 shape must match b: expected ({}, {}), got ({}, {})",
                                                    shape.rows, shape.cols, v->shape(0), v->shape(1))));
      start = std::move(*v);
    }
    if (auto c = check_restart(args, op.n(), shape.cols, sizeof(T), 1); !c) return raise(std::move(c.error()));
    if (auto c = kr::block::check_storage(op.n(), shape.cols, sizeof(T), settings); !c)
      return raise(run_error(std::move(c.error()), Method::GmresBlock));
    if (auto c = check_block_need<T, P>(settings, op.n(), shape.cols, start.has_value(), *view); !c)
      return raise(std::move(c.error()));
    if (start) {
      auto copied = detail::copy2<T>(*start, "x0");
      if (!copied) return raise(std::move(copied.error()));
      x0 = std::move(*copied);
    }
    auto copied = detail::copy2<T>(*view, "b");
    if (!copied) return raise(std::move(copied.error()));
    rhs = std::move(*copied);
  }
  Result<kr::BlockKrylovResult<T>> out;
  out = without_gil(
      [&] { return kr::block::gmres_block<T, P>(op, *rhs, shape.cols, precond, settings, span_of(x0), nullptr); });
  if (!out) {
    // With the block sized for the operator, a mismatch is the preconditioner's, not the block's.
    if (shape.rows == op.n() || out.error().kind() != TovikError::Kind::DimensionMismatch)
      return raise(run_error(std::move(out.error()), Method::GmresBlock));
    return raise(map_block_err(std::move(out.error()), shape.rows, shape.cols));
  }
  return blocked<T>(std::move(*out), shape.rows, shape.cols);
}

// The right-hand side of COCG or COCR: its view sized, the whole need of
// the call priced, then its copy.
template <Scalar T, class P>
PyResult<Vec<T>> sized_checked(Method m, PyObject* b, const kr::KrylovSettings& settings, std::size_t n) {
  auto view = sized_view<T>(b, "b", n);
  if (!view) return raise(std::move(view.error()));
  if (auto c = check_vector_need<T, P>(m, settings, n, false, nullptr); !c) return raise(std::move(c.error()));
  return detail::copy1<T>(*view, "b");
}

template <Scalar T, class P>
PyResult<nb::object> cocg(const kr::LinearOperator<T>& op, PyObject* b, const P& precond, const KrylovArgs& args) {
  const kr::KrylovSettings settings = settings_for(args, false);
  auto rhs = sized_checked<T, P>(Method::Cocg, b, settings, op.n());
  if (!rhs) return raise(std::move(rhs.error()));
  Result<kr::KrylovResult<T>> out;
  out = without_gil([&] { return kr::cocg<T, P>(op, *rhs, precond, settings); });
  if (!out) return raise(run_error(std::move(out.error()), Method::Cocg));
  return single<T>(std::move(*out));
}

template <Scalar T, class P>
PyResult<nb::object> cocr(const kr::LinearOperator<T>& op, PyObject* b, const P& precond, const KrylovArgs& args) {
  const kr::KrylovSettings settings = settings_for(args, false);
  auto rhs = sized_checked<T, P>(Method::Cocr, b, settings, op.n());
  if (!rhs) return raise(std::move(rhs.error()));
  Result<kr::KrylovResult<T>> out;
  out = without_gil([&] { return kr::cocr<T, P>(op, *rhs, precond, settings); });
  if (!out) return raise(run_error(std::move(out.error()), Method::Cocr));
  return single<T>(std::move(*out));
}

// One method on one operator.
template <Scalar T, class P>
PyResult<nb::object> run_method(Method m, const kr::LinearOperator<T>& op, PyObject* b, const P& precond,
                                const KrylovArgs& args) {
  switch (m) {
    case Method::GmresBlock:
      return gmres_block<T, P>(op, b, precond, args);
    case Method::Cocg:
      return cocg<T, P>(op, b, precond, args);
    case Method::Cocr:
      return cocr<T, P>(op, b, precond, args);
    case Method::Gmres:
      break;
  }
  return gmres<T, P>(op, b, precond, args);
}

// The entry of a handle method after its arguments were converted and its arm
// chosen: T is the arm's value type, `kept` the handle's kept matrix (a
// GeneralCsc<T>, or the lower-triangle CscMatrix<T> of an LDL^T handle) and
// `precond` the arm's preconditioner. An `operator=` tuple replaces the kept
// matrix for this call (always as a general matrix).
template <Scalar T, class P, class Kept>
PyResult<nb::object> run_handle(Method m, PyObject* b, const KrylovArgs& args, const Kept& kept, const P& precond) {
  if (args.op) {
    auto matrix = operator_matrix<T>(*args.op);
    if (!matrix) return raise(std::move(matrix.error()));
    const kr::GeneralOperator<T> op(*matrix);
    return run_method<T, P>(m, op, b, precond, args);
  }
  const auto op = kr::as_operator(kept);
  return run_method<T, P>(m, op, b, precond, args);
}

}  // namespace tovik::binding::krylov

namespace tovik::binding {
// Module functions of the frame.
extern const FunctionDef kGmresPlain;
extern const FunctionDef kGmresBlockPlain;
extern const FunctionDef kCocgPlain;
extern const FunctionDef kCocrPlain;
}  // namespace tovik::binding
