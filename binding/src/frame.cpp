#include "frame.hpp"

#include <fmt/format.h>
#include <mimalloc.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace tovik::binding {

namespace {

// mimalloc's C++ allocation entry (the allocator of the library's vectors)
// ends the process when an allocation fails: built as C it cannot throw, so
// it reports the error "out of memory in 'new'" and aborts unless the error
// handler leaves by an exception. The handler below throws std::bad_alloc for
// exactly that report, which the entry points turn into MemoryError; the
// plain mi_malloc calls, which report their own failure by returning null,
// keep doing so. The report text reaches the handler only through the output
// function, so both are registered.
thread_local bool g_failed_new = false;

void on_output(const char* msg, void*) {
  if (std::strstr(msg, "out of memory in 'new'") != nullptr) g_failed_new = true;
}

void on_error(int err, void*) {
  if (err == ENOMEM && std::exchange(g_failed_new, false)) throw std::bad_alloc();
}

const bool g_handlers = [] {
  mi_register_output(&on_output, nullptr);
  mi_register_error(&on_error, nullptr);
  // Verbose, because only then is no report dropped after the first few; the
  // output function prints nothing.
  mi_option_enable(mi_option_show_errors);
  mi_option_enable(mi_option_verbose);
  return true;
}();

}  // namespace

PyErr out_of_memory() { return PyErr::with(PyExc_MemoryError, "out of memory"); }

PyResult<MatrixArgs> matrix_args(const BoundArgs& bound) {
  MatrixArgs m;
  auto n = order_arg(bound[0]);
  if (!n) return raise(std::move(n.error()));
  m.n = *n;
  auto indptr = detail::index_arg(bound[1], "indptr", "indptr");
  if (!indptr) return raise(std::move(indptr.error()));
  auto indices = detail::index_arg(bound[2], "indices", "indices");
  if (!indices) return raise(std::move(indices.error()));
  m.indptr = std::move(*indptr);
  m.indices = std::move(*indices);
  m.data = bound[3];
  return m;
}

template <template <class> class M>
PyResult<PerScalar<M>> assemble(const Pattern& pattern, PyObject* data, bool validate, std::string_view takes) {
  auto values = dispatch_values(data, "data", takes, pattern.nnz());
  if (!values) return raise(std::move(values.error()));
  return visit(*values, [&]<class T>(Vec<T>& v) -> PyResult<PerScalar<M>> {
    if constexpr (std::is_same_v<M<T>, GeneralCsc<T>>) {
      auto m = pattern.general<T>(std::move(v), validate);
      if (!m) return raise(std::move(m.error()));
      return PerScalar<M>(std::in_place_type<M<T>>, std::move(*m));
    } else {
      auto m = pattern.csc<T>(std::move(v));
      if (!m) return raise(std::move(m.error()));
      return PerScalar<M>(std::in_place_type<M<T>>, std::move(*m));
    }
  });
}

template PyResult<PerScalar<GeneralCsc>> assemble<GeneralCsc>(const Pattern&, PyObject*, bool, std::string_view);
template PyResult<PerScalar<CscMatrix>> assemble<CscMatrix>(const Pattern&, PyObject*, bool, std::string_view);

PyResult<PerScalar<GeneralCsc>> assemble_taking(Pattern&& pattern, PyObject* data, bool validate) {
  auto values = dispatch_values(data, "data", {}, pattern.nnz());
  if (!values) return raise(std::move(values.error()));
  return visit(*values, [&]<class T>(Vec<T>& v) -> PyResult<PerScalar<GeneralCsc>> {
    auto m = std::move(pattern).take_general<T>(std::move(v), validate);
    if (!m) return raise(std::move(m.error()));
    return PerScalar<GeneralCsc>(std::in_place_type<GeneralCsc<T>>, std::move(*m));
  });
}

namespace {
template <class T>
void delete_vec(void* p) {
  delete static_cast<Vec<T>*>(p);
}
}  // namespace

template <class T>
PyResult<nb::object> adopt_vec(Vec<T>&& v) {
  auto* owned = new Vec<T>(std::move(v));
  // An empty vector may have no storage; NumPy still wants an address.
  static T empty_slot{};
  void* data = owned->empty() ? static_cast<void*>(&empty_slot) : static_cast<void*>(owned->data());
  return hand_over<delete_vec<T>>(owned, data, owned->size(), dtype_of<T>());
}

#define TOVIK_FRAME_INSTANTIATE(T) template PyResult<nb::object> adopt_vec<T>(Vec<T> &&);
TOVIK_FOR_EACH_SCALAR(TOVIK_FRAME_INSTANTIATE)
#undef TOVIK_FRAME_INSTANTIATE

PyResult<nb::object> int64_array(std::span<const std::size_t> v) {
  Vec<std::int64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::int64_t>(v[i]);
  return adopt_vec(std::move(out));
}

template PyResult<nb::object> adopt_vec<std::int64_t>(Vec<std::int64_t>&&);

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", _PyType_Name(type));
  return nullptr;
}

}  // namespace tovik::binding
