// install_diagnose: the one-time machine calibration from Python.

#include "common.hpp"
#include "module.hpp"
#include "numeric/calibration.hpp"
#include "tuning.hpp"

namespace tovik::binding {

namespace {

PyObject* install_diagnose(PyObject*, PyObject*) {
  return guarded([]() -> PyResult<nb::object> {
    // The core's calibration times the LDL^T factorization, which it cannot
    // reach by itself; with it registered the call cannot fail.
    Result<tuning::Calibration> measured = without_gil([] {
      numeric::register_calibration_probes();
      return tuning::install_diagnose();
    });
    if (!measured) return raise(map_err(std::move(measured.error())));
    const tuning::Calibration& c = *measured;
    PyObject* d =
        Py_BuildValue("{s:d,s:d,s:d,s:K,s:d,s:d}", "gflops_f64", c.gflops_f64, "gflops_complex", c.gflops_complex,
                      "speedup", c.speedup, "speedup_threads", static_cast<unsigned long long>(c.speedup_threads),
                      "speedup_at_4", c.speedup_at_4, "timing_cv", c.timing_cv);
    if (d == nullptr) return raise_fetched();
    return nb::steal(d);
  });
}

}  // namespace

const FunctionDef kInstallDiagnose{"install_diagnose",
                                    "install_diagnose()\n--\n\n"
                                    "One-time machine calibration: measure this machine's factorization\n"
                                    "throughput and thread-speedup curve and cache them, so later factor calls\n"
                                    "pick their worker count from the measurement. Returns the measured values.",
                                    nullptr, install_diagnose};

}  // namespace tovik::binding
