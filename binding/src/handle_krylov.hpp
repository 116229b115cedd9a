#pragma once
// The Krylov methods every factor handle has: gmres, gmres_block, cocg, cocr
// and recycle, written once over the arms. A family registers them with one
// line in its methods():
//
//   std::span<const PyMethodDef> LuFamily::methods() { return with_krylov_methods<LuFamily>(kLuMethods); }
//
// (or `return krylov_methods<LuFamily>();` for a family without methods of
// its own). Each arm's solver is its preconditioner as it stands: a
// MixedPrecision arm iterates on the double-precision kept matrix and solves
// with its single-precision factor.

#include <array>
#include <span>
#include <vector>

#include "handle.hpp"
#include "krylov.hpp"

namespace tovik::binding {

namespace handle_detail {

// The Krylov call frame of one handle method: arguments bound, the shared
// hold taken, the remaining arguments converted, then one arm's routine with
// its kept matrix and its solver as the preconditioner. The run polls the
// interrupt flags of the settings the handle was factored with.
template <class Family, krylov::Method M>
PyObject* krylov_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    auto bound = bind_args(Params{TOVIK_HANDLE_DISPLAY(name_of(M)), krylov::handle_params(M), 1, false},
                           args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    return with_handle<Family>(self, [&](const auto& value) -> PyResult<nb::object> {
      auto call = krylov::handle_args(M, *bound);
      if (!call) return raise(std::move(call.error()));
      call->interrupts = Family::interrupts(value);
      return std::visit(
          [&](const auto& pair) -> PyResult<nb::object> {
            using T = ValueOf<decltype(pair)>;
            return krylov::run_handle<T>(M, (*bound)[0], *call, kept_matrix(pair), pair.solver);
          },
          value.arm);
    });
  });
}

// recycle(k): an empty workspace of the arm's value dtype (never the factor's).
template <class Family>
PyObject* recycle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<nb::object> {
    auto bound = bind_args(Params{TOVIK_HANDLE_DISPLAY("recycle"), krylov::recycle_params(), 1, false}, args, kwargs);
    if (!bound) return raise(std::move(bound.error()));
    return with_handle<Family>(self, [&](const auto& value) -> PyResult<nb::object> {
      return std::visit(
          [&](const auto& pair) -> PyResult<nb::object> {
            return krylov::recycle_method(krylov::dtype_tag<ValueOf<decltype(pair)>>(), (*bound)[0]);
          },
          value.arm);
    });
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace handle_detail

// The five Krylov methods of a family's class.
template <class Family>
std::span<const PyMethodDef> krylov_methods() {
  namespace d = handle_detail;
  using krylov::Method;
  static const std::array<PyMethodDef, 5> methods = {{
      {name_of(Method::Gmres).data(), d::as_cfunction(&d::krylov_method<Family, Method::Gmres>),
       METH_VARARGS | METH_KEYWORDS, krylov::handle_doc(Method::Gmres)},
      {name_of(Method::GmresBlock).data(), d::as_cfunction(&d::krylov_method<Family, Method::GmresBlock>),
       METH_VARARGS | METH_KEYWORDS, krylov::handle_doc(Method::GmresBlock)},
      {name_of(Method::Cocg).data(), d::as_cfunction(&d::krylov_method<Family, Method::Cocg>),
       METH_VARARGS | METH_KEYWORDS, krylov::handle_doc(Method::Cocg)},
      {name_of(Method::Cocr).data(), d::as_cfunction(&d::krylov_method<Family, Method::Cocr>),
       METH_VARARGS | METH_KEYWORDS, krylov::handle_doc(Method::Cocr)},
      {"recycle", d::as_cfunction(&d::recycle<Family>), METH_VARARGS | METH_KEYWORDS, krylov::recycle_doc()},
  }};
  return methods;
}

// A family's own methods followed by the Krylov methods.
template <class Family>
std::span<const PyMethodDef> with_krylov_methods(std::span<const PyMethodDef> own) {
  static const std::vector<PyMethodDef> methods = [own] {
    std::vector<PyMethodDef> m(own.begin(), own.end());
    for (const PyMethodDef& x : krylov_methods<Family>()) m.push_back(x);
    return m;
  }();
  return methods;
}

}  // namespace tovik::binding
