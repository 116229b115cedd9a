#pragma once
// The factor handle classes. Klu: one arm per scalar type, each a KluSolver
// with the kept matrix; solves, refactor by pivot replay, reports and the
// export of its factors.
//
// Another path joins by a family like KluFamily: its variant of Pairs in the
// arm order (Lu and Ldlt add the two mixed-precision arms, whose solver is a
// MixedPrecision of the single-precision solver), a Direct specialisation per
// solver type, its repr, docstring, and its own methods and properties.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "convert_detail.hpp"
#include "handle.hpp"
#include "numeric/klu/solver.hpp"
#include "numeric/krylov/settings.hpp"

namespace tovik::binding {

template <class T>
using KluPair = Pair<T, numeric::klu::KluSolver<T>>;

// The value behind a Python Klu object.
struct KluValue {
  PerScalar<KluPair> arm;
};

template <class T>
struct Direct<numeric::klu::KluSolver<T>> {
  using factor_type = T;
  static std::size_t n(const numeric::klu::KluSolver<T>& s) { return s.dim(); }
  static std::size_t factor_nnz(const numeric::klu::KluSolver<T>& s) {
    const auto& f = s.factors();
    return f.l_vals.size() + f.u_vals.size() + f.u_diag.size() + f.f_vals.size();
  }
  static std::size_t held_bytes(const numeric::klu::KluSolver<T>& s) { return s.heap_bytes(); }
  static std::size_t n_perturbed(const numeric::klu::KluSolver<T>&) { return 0; }
  static bool checked(const numeric::klu::KluSolver<T>& s) { return s.checked(); }
  static bool pivot_below_floor(const numeric::klu::KluSolver<T>& s) { return s.pivot_below_floor(); }
  static SolveCounter* counter(const numeric::klu::KluSolver<T>& s) { return &s.solve_counter(); }
  static Result<Vec<T>> raw_solve(const numeric::klu::KluSolver<T>& s, std::span<const T> r, std::size_t nrhs,
                                  bool transpose) {
    return s.solve_raw(r, nrhs, transpose);
  }
  // A factor made by refactor: its refusals say the replayed pivot order may
  // not suit the values; pivots lost to the range of the values come first.
  static numeric::direct::Refusal refusal(const numeric::klu::KluSolver<T>& s) {
    return {0, s.replayed(), s.pivots_out_of_range()};
  }
};

struct KluFamily {
  static constexpr const char* name = "Klu";
  static constexpr const char* qualname = "tovik.Klu";
  static const char* const doc;
  using Value = KluValue;
  static std::string repr(const Value& v);
  // The flag the factors keep from their settings.
  static numeric::krylov::CancelFlags interrupts(const Value& v) {
    return std::visit([](const auto& p) { return numeric::krylov::CancelFlags{p.solver.factors().interrupt.get()}; },
                      v.arm);
  }
  // refactor: the new values go into the kept matrix, whose pivot order is replayed.
  template <class T>
  static void keep_values(KluPair<T>& pair, std::span<const T> values) {
    std::ranges::copy(values, pair.matrix.values.begin());
  }
  template <class T>
  static void keep_values(KluPair<T>& pair, Vec<T>&& values) {
    pair.matrix.values = std::move(values);
  }
  template <class T>
  static Result<void> refactor(Value&, KluPair<T>& pair) {
    return pair.solver.refactor(pair.matrix);
  }
  static constexpr Collect refactor_collect = Collect::no;
  template <class T>
  static bool refactor_counts_sigint(const KluPair<T>&) {
    return false;
  }
  static std::span<const PyMethodDef> methods();
  static std::span<const PyGetSetDef> getset();
};

inline PyResult<nb::object> klu_class(PyObject* module) { return handle_class<KluFamily>(module); }

}  // namespace tovik::binding
