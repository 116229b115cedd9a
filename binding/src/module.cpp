#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_tovik, m) {
  m.attr("KRYLOV_TOL") = 1e-8;
  m.attr("KRYLOV_MAX_ITER") = 400;
  m.attr("__version__") = "1.4.0";
}
