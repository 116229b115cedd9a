#pragma once
// The KLU path's module functions analyze_klu and klu_factor and its
// analysis class KluSymbolic, bound the one way every path is (path.hpp).

#include "numeric/klu/symbolic.hpp"
#include "path.hpp"

namespace tovik::binding {

// The record behind a KluSymbolic object.
struct PyKluSymbolic {
  numeric::klu::KluSymbolic analysis;
  Pattern pattern;
  PyKluSettings settings;
};

PyResult<nb::object> klu_symbolic_class(PyObject* module);

extern const FunctionDef kAnalyzeKlu;
extern const FunctionDef kKluFactor;

}  // namespace tovik::binding
