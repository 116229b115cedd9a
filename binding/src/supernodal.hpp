#pragma once
// The supernodal handle classes Lu and Ldlt and their analysis classes.
// Each handle has six arms: the four own-dtype factorizations, then float64
// and complex128 values served by a float32 or complex64 factor wrapped in
// MixedPrecision. Neither offers refactor: new values on the same pattern
// take a new factor from the analysis object.

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "handle.hpp"
#include "klu.hpp"
#include "numeric/krylov/operator.hpp"
#include "numeric/krylov/settings.hpp"
#include "numeric/ldlt/solver.hpp"
#include "numeric/lu/solver.hpp"

namespace tovik::binding {

using numeric::krylov::MixedPrecision;

// The two supernodal handles answer the same accessors.
template <class S>
struct SupernodalDirect {
  using factor_type = typename S::value_type;
  static std::size_t n(const S& s) { return s.dim(); }
  static std::size_t factor_nnz(const S& s) { return s.factor_nnz(); }
  static std::size_t held_bytes(const S& s) { return s.heap_bytes(); }
  static std::size_t n_perturbed(const S& s) { return s.n_perturbed(); }
  static std::size_t n_dropped(const S& s) { return s.n_dropped(); }
  static bool checked(const S& s) { return s.checked(); }
  // Entries a drop tolerance removed flag the factor: its refusals count them.
  static numeric::direct::Refusal refusal(const S& s) {
    numeric::direct::Refusal r;
    r.dropped = s.n_dropped();
    return r;
  }
  static SolveCounter* counter(const S& s) { return &s.solve_counter(); }
  static Result<Vec<factor_type>> raw_solve(const S& s, std::span<const factor_type> r, std::size_t nrhs,
                                            bool transpose) {
    return s.solve_raw(r, nrhs, transpose);
  }
};
template <class T>
struct Direct<numeric::lu::LuSolver<T>> : SupernodalDirect<numeric::lu::LuSolver<T>> {
  // A factor that lifted pivots (static pivoting or force_accept), or
  // whose entries a drop tolerance removed, is flagged: its refusals name them.
  static numeric::direct::Refusal refusal(const numeric::lu::LuSolver<T>& s) {
    numeric::direct::Refusal r = SupernodalDirect<numeric::lu::LuSolver<T>>::refusal(s);
    r.lifted = s.n_perturbed();
    return r;
  }
};
template <class T>
struct Direct<numeric::ldlt::LdltSolver<T>> : SupernodalDirect<numeric::ldlt::LdltSolver<T>> {};

// A mixed-precision arm reports its single-precision factor throughout.
template <class S>
struct Direct<MixedPrecision<S>> {
  using factor_type = typename Direct<S>::factor_type;
  static std::size_t n(const MixedPrecision<S>& m) { return Direct<S>::n(m.low()); }
  static std::size_t factor_nnz(const MixedPrecision<S>& m) { return Direct<S>::factor_nnz(m.low()); }
  static std::size_t held_bytes(const MixedPrecision<S>& m) { return Direct<S>::held_bytes(m.low()); }
  static std::size_t n_perturbed(const MixedPrecision<S>& m) { return Direct<S>::n_perturbed(m.low()); }
  static std::size_t n_dropped(const MixedPrecision<S>& m) { return Direct<S>::n_dropped(m.low()); }
  static bool checked(const MixedPrecision<S>& m) { return Direct<S>::checked(m.low()); }
  static SolveCounter* counter(const MixedPrecision<S>& m) { return Direct<S>::counter(m.low()); }
  static numeric::direct::Refusal refusal(const MixedPrecision<S>& m) {
    if constexpr (requires { Direct<S>::refusal(m.low()); })
      return Direct<S>::refusal(m.low());
    else
      return {};
  }
  using T = typename MixedPrecision<S>::value_type;
  static Result<Vec<T>> raw_solve(const MixedPrecision<S>& m, std::span<const T> r, std::size_t nrhs, bool transpose) {
    return MixedPrecision<S>::through_low(r, nrhs, [&](std::span<const typename S::value_type> low) {
      return Direct<S>::raw_solve(m.low(), low, nrhs, transpose);
    });
  }
};

// The single-precision twin a T matrix may be factored in (factor_dtype):
// float32 for float64, complex64 for complex128, none for the others.
template <class T>
constexpr const char* twin_name() {
  if constexpr (std::is_same_v<T, double>)
    return "float32";
  else if constexpr (std::is_same_v<T, cplx<double>>)
    return "complex64";
  else
    return nullptr;
}

// Six arms in the handle order: float64, float32, complex128, complex64, then
// float64 over float32 and complex128 over complex64.
template <template <class> class Solver, template <class> class M>
using SixArms = std::variant<Pair<double, Solver<double>, M<double>>, Pair<float, Solver<float>, M<float>>,
                             Pair<cplx<double>, Solver<cplx<double>>, M<cplx<double>>>,
                             Pair<cplx<float>, Solver<cplx<float>>, M<cplx<float>>>,
                             Pair<double, MixedPrecision<Solver<float>>, M<double>>,
                             Pair<cplx<double>, MixedPrecision<Solver<cplx<float>>>, M<cplx<double>>>>;

// `interrupt`: the flag of the settings factored with, which the Krylov
// methods poll as the factorization did.
struct LuValue {
  SixArms<numeric::lu::LuSolver, GeneralCsc> arm;
  numeric::settings::InterruptFlag interrupt;
};
struct LdltValue {
  SixArms<numeric::ldlt::LdltSolver, CscMatrix> arm;
  numeric::settings::InterruptFlag interrupt;
};

struct LuFamily {
  static constexpr const char* name = "Lu";
  static constexpr const char* qualname = "tovik.Lu";
  static const char* const doc;
  using Value = LuValue;
  static std::string repr(const Value& v);
  static numeric::krylov::CancelFlags interrupts(const Value& v) { return {v.interrupt.get(), nullptr}; }
  static std::span<const PyMethodDef> methods();
  static std::span<const PyGetSetDef> getset();
};

struct LdltFamily {
  static constexpr const char* name = "Ldlt";
  static constexpr const char* qualname = "tovik.Ldlt";
  static const char* const doc;
  using Value = LdltValue;
  static std::string repr(const Value& v);
  static numeric::krylov::CancelFlags interrupts(const Value& v) { return {v.interrupt.get(), nullptr}; }
  static std::span<const PyMethodDef> methods();
  static std::span<const PyGetSetDef> getset();
};

inline PyResult<nb::object> lu_class(PyObject* module) { return handle_class<LuFamily>(module); }
inline PyResult<nb::object> ldlt_class(PyObject* module) { return handle_class<LdltFamily>(module); }

PyResult<nb::object> lu_symbolic_class(PyObject* module);
PyResult<nb::object> ldlt_symbolic_class(PyObject* module);

extern const FunctionDef kAnalyzeLu;
extern const FunctionDef kAnalyzeLdlt;
extern const FunctionDef kLuFactor;
extern const FunctionDef kLdltFactor;

}  // namespace tovik::binding
