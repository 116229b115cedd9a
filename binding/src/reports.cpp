// Report records as Python dictionaries with fixed keys in a fixed order.

#include "common.hpp"

namespace tovik::binding {

using memory::saturating_add;
using memory::saturating_mul;

namespace {

// Builds a dict entry by entry; the first failure is kept and later puts are
// skipped.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {
    if (dict_ == nullptr) err_ = PyErr::fetch();
  }
  ~DictBuilder() { Py_XDECREF(dict_); }

  // Takes ownership of value (nullptr means its creation failed).
  void put(const char* key, PyObject* value) {
    if (err_) {
      Py_XDECREF(value);
      return;
    }
    if (value == nullptr || PyDict_SetItemString(dict_, key, value) != 0) err_ = PyErr::fetch();
    Py_XDECREF(value);
  }
  void put(const char* key, PyResult<nb::object> value) {
    if (!value) {
      if (!err_) err_ = std::move(value.error());
      return;
    }
    put(key, value->release().ptr());
  }
  void u64(const char* key, std::uint64_t v) { put(key, PyLong_FromUnsignedLongLong(v)); }
  void f64(const char* key, double v) { put(key, PyFloat_FromDouble(v)); }
  void str(const char* key, std::string_view s) {
    put(key, PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  }

  PyResult<nb::object> finish() {
    if (err_) return raise(std::move(*err_));
    PyObject* d = dict_;
    dict_ = nullptr;
    return nb::steal(d);
  }

 private:
  PyObject* dict_;
  std::optional<PyErr> err_;
};

}  // namespace

PyResult<nb::object> memory_estimate_dict(const MemoryEstimate& e) {
  DictBuilder d;
  d.u64("value_bytes", e.value_bytes);
  d.u64("factor_nnz", e.factor_nnz);
  d.u64("factor_bytes", e.factor_bytes);
  d.f64("factor_mb", static_cast<double>(e.factor_bytes) / 1e6);
  d.u64("transient_peak_bytes", e.transient_peak_bytes);
  d.f64("transient_peak_mb", static_cast<double>(e.transient_peak_bytes) / 1e6);
  d.u64("factor_flops", e.factor_flops);
  d.u64("critical_path_flops", e.critical_path_flops);
  return d.finish();
}

PyResult<nb::object> diagnostics_dict(const Diagnostics& diag) {
  DictBuilder d;
  d.u64("n", diag.n);
  d.u64("nnz_a", diag.nnz);
  d.u64("factor_nnz", diag.factor_nnz);
  d.f64("fill_ratio", diag.nnz == 0 ? 0.0 : static_cast<double>(diag.factor_nnz) / static_cast<double>(diag.nnz));
  d.u64("threads", diag.threads);
  {
    PyObject* stages = PyList_New(0);
    for (const StageReport& s : diag.stages) {
      if (stages == nullptr) break;
      DictBuilder st;
      st.str("name", s.name);
      st.f64("wall_ms", s.wall_ms);
      st.u64("flops", s.flops);
      st.u64("bytes", s.bytes);
      auto one = st.finish();
      if (!one) {
        Py_CLEAR(stages);
        d.put("stages", PyResult<nb::object>(raise(std::move(one.error()))));
        break;
      }
      if (PyList_Append(stages, one->ptr()) != 0) Py_CLEAR(stages);
    }
    // A null list carries its error: pending in the interpreter, or already kept.
    d.put("stages", stages);
  }
  d.f64("total_ms", diag.total_ms());
  {
    const Decisions& x = diag.decisions;
    DictBuilder dec;
    dec.str("ordering_requested", x.ordering_requested);
    dec.str("ordering_used", x.ordering_used);
    dec.str("amalgamation", x.amalgamation);
    dec.str("scaling", x.scaling);
    dec.str("method", x.method);
    dec.u64("n_supernodes", x.n_supernodes);
    dec.u64("max_front", x.max_front);
    dec.u64("tree_levels", x.tree_levels);
    dec.u64("btf_blocks", x.btf_blocks);
    d.put("decisions", dec.finish());
  }
  {
    DictBuilder num;
    num.u64("perturbed", diag.perturbed);
    num.u64("dropped", diag.dropped);
    num.put("two_by_two", diag.two_by_two ? PyLong_FromUnsignedLongLong(*diag.two_by_two) : Py_NewRef(Py_None));
    num.put("inertia", diag.inertia ? Py_BuildValue("(KKK)", static_cast<unsigned long long>(diag.inertia->positive),
                                                    static_cast<unsigned long long>(diag.inertia->negative),
                                                    static_cast<unsigned long long>(diag.inertia->zero))
                                    : Py_NewRef(Py_None));
    num.put("rho", diag.rho ? PyFloat_FromDouble(*diag.rho) : Py_NewRef(Py_None));
    num.put("rho_transpose", diag.rho_transpose ? PyFloat_FromDouble(*diag.rho_transpose) : Py_NewRef(Py_None));
    // The verdicts of the figure: how the solves of each direction run.
    if (diag.stability.empty())
      num.put("stability", Py_NewRef(Py_None));
    else
      num.str("stability", diag.stability);
    if (diag.stability_transpose.empty())
      num.put("stability_transpose", Py_NewRef(Py_None));
    else
      num.str("stability_transpose", diag.stability_transpose);
    d.put("numeric", num.finish());
  }
  {
    DictBuilder sol;
    sol.u64("calls", diag.solves.calls);
    sol.u64("rhs", diag.solves.rhs);
    sol.f64("wall_ms", diag.solves.wall_ms);
    sol.u64("refine_steps", diag.solves.refine_steps);
    // A call that solved with several backends counts once; the solves
    // they made are its attempts.
    if (diag.solves.retries > 0) sol.u64("attempts", diag.solves.calls + diag.solves.retries);
    // Only a checked factor's solves measure their backward error.
    if (diag.solves.checked > 0) {
      sol.u64("checked", diag.solves.checked);
      sol.f64("sparse_backward_error", diag.solves.backward_error);
    }
    // Nor are first solves measured unless a factorization is watched.
    if (diag.solves.first_measured > 0) {
      sol.u64("first_measured", diag.solves.first_measured);
      sol.f64("first_sparse_backward_error", diag.solves.first_backward_error);
    }
    d.put("solves", sol.finish());
  }
  {
    PyObject* warnings = PyList_New(static_cast<Py_ssize_t>(diag.warnings.size()));
    for (std::size_t i = 0; warnings != nullptr && i < diag.warnings.size(); ++i) {
      const std::string& w = diag.warnings[i];
      PyObject* s = PyUnicode_DecodeUTF8(w.data(), static_cast<Py_ssize_t>(w.size()), "replace");
      if (s == nullptr) {
        Py_CLEAR(warnings);
        break;
      }
      PyList_SET_ITEM(warnings, static_cast<Py_ssize_t>(i), s);
    }
    d.put("warnings", warnings);
  }
  {
    const Rates r = diag.rates();
    DictBuilder rates;
    rates.f64("analyze_mdof_s", r.analyze_mdof_s);
    rates.f64("factor_mdof_s", r.factor_mdof_s);
    rates.f64("factor_gflops", r.factor_gflops);
    rates.f64("factor_mnnz_s", r.factor_mnnz_s);
    rates.f64("total_mdof_s", r.total_mdof_s);
    rates.f64("solve_mdof_s", r.solve_mdof_s);
    d.put("rates", rates.finish());
  }
  if (diag.estimate)
    d.put("estimate", memory_estimate_dict(*diag.estimate));
  else
    d.put("estimate", Py_NewRef(Py_None));
  d.str("summary", diag.summary());
  return d.finish();
}

PyResult<nb::object> memory_plan_dict(MemoryPlan plan, const Pattern& pattern, std::size_t value_size) {
  const std::uint64_t n = pattern.n;
  const std::uint64_t nnz = pattern.nnz();
  // The stability figure of a new factor: two vectors of doubles and the
  // rows' terms, the matrix norm's two vectors, a KLU factor's terms (40
  // bytes a row), and the supernodal figure's sums of below rows (8 bytes a
  // below row: fewer than n^2 of them, and at most 2^18 held at once).
  const std::uint64_t figure =
      saturating_add(saturating_mul(40, n), saturating_mul(8, std::min<std::uint64_t>(saturating_mul(n, n), 1u << 18)));
  // What the binding itself holds: the machine-word pattern of the analysis
  // object and the matrix copy a factor handle keeps.
  plan.analysis_bytes = saturating_add(
      plan.analysis_bytes, saturating_mul(8, saturating_add(pattern.indptr.capacity(), pattern.indices.capacity())));
  const std::uint64_t kept =
      saturating_add(saturating_add(saturating_mul(value_size + 8, nnz), saturating_mul(8, n)), 8);
  plan.factor_bytes = saturating_add(plan.factor_bytes, kept);
  plan.factor_peak_bytes = saturating_add(plan.factor_peak_bytes, kept);
  plan.solve_bytes = saturating_add(plan.solve_bytes, saturating_mul(saturating_mul(value_size, n), plan.nrhs));
  // The stability probe of a new factor (of a direction's first transposed
  // call) solves a column of its own (one column more) and holds its
  // solution and right-hand side, and the first call's measure the row
  // scales (two doubles and an int a row).
  if (plan.nrhs > 0) {
    const std::uint64_t column = plan.solve_bytes / plan.nrhs;
    const std::uint64_t probe = saturating_add(saturating_mul(saturating_mul(2, value_size), n), saturating_mul(20, n));
    plan.solve_bytes = saturating_add(plan.solve_bytes, saturating_add(column, probe));
  }
  plan.solve_bytes = saturating_add(plan.solve_bytes, figure);

  DictBuilder d;
  d.u64("threads", plan.threads);
  d.u64("nrhs", plan.nrhs);
  d.u64("peak_bytes", plan.peak_bytes());
  d.u64("resident_bytes", saturating_add(saturating_add(plan.analysis_bytes, plan.analysis_growth_bytes),
                                         saturating_add(plan.factor_bytes, plan.kept_bytes)));
  d.u64("analysis_bytes", plan.analysis_bytes);
  d.u64("analysis_growth_bytes", plan.analysis_growth_bytes);
  d.u64("factor_bytes", plan.factor_bytes);
  d.u64("factor_peak_bytes", plan.factor_peak_bytes);
  d.u64("solve_bytes", plan.solve_bytes);
  d.u64("kept_bytes", plan.kept_bytes);
  return d.finish();
}

}  // namespace tovik::binding
