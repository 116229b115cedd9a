/*
 * Turns the Python arguments of a module function into a Request, going from bound arguments to
 * converted settings, keyword merge, pattern and assembled matrix. The first step that fails
 * returns its error and the later ones do not run. What differs between paths comes from the
 * Policy, and the storage of the matrix from M.
 */
#include "path.hpp"

#include "auto.hpp"

namespace tovik::binding {

template <class Policy, template <class> class M>
PyResult<Request<typename Policy::Settings, M>> request(const char* display, PyObject* args, PyObject* kwargs) {
  // True for CscMatrix, the lower-triangle storage, and false for GeneralCsc.
  constexpr bool lower = std::is_same_v<M<double>, CscMatrix<double>>;
  if (auto e = matrix_for_arrays(display, args, lower)) return raise(std::move(*e));
  auto bound = bind_args(Params{display, Policy::kNames, 4, true}, args, kwargs);
  if (!bound) return raise(std::move(bound.error()));
  // The arguments: n, the index arrays and the settings arguments, in parameter order.
  auto m = matrix_args(*bound);
  if (!m) return raise(std::move(m.error()));
  auto given = Policy::convert(*bound);
  if (!given) return raise(std::move(given.error()));
  // The keywords merge before the pattern is looked at.
  auto settings = Policy::merge(std::move(*given), kwargs_of(*bound));
  if (!settings) return raise(std::move(settings.error()));
  // The pattern, the values' copy and the assembled matrix.
  auto pattern = Pattern::from_args(m->n, m->indptr, m->indices);
  if (!pattern) return raise(std::move(pattern.error()));
  // Runs after the pattern conversion, so a bad pattern is reported before a bad scaling length.
  // KLU settings match neither branch and get no length check.
  if constexpr (std::is_same_v<typename Policy::Settings, PySettings>) {
    if (auto c = check_scaling_length(*settings, m->n); !c) return raise(std::move(c.error()));
  } else if constexpr (std::is_same_v<typename Policy::Settings, PyAutoSettings>) {
    if (auto c = check_scaling_length(settings->settings, m->n); !c) return raise(std::move(c.error()));
  }
  // A policy that does not declare the constant counts as false. KluPolicy sets it, so its matrix
  // is assembled with the validation argument false; SolverPolicy leaves it out and passes true.
  constexpr bool library_validates = requires { requires Policy::kLibraryValidates; };
  constexpr bool matrix_takes_pattern = requires { requires Policy::kMatrixTakesPattern; };
  auto matrix = [&] {
    if constexpr (matrix_takes_pattern)
      return assemble_taking(std::move(*pattern), m->data, !library_validates);
    else
      return assemble<M>(*pattern, m->data, !library_validates);
  }();
  if (!matrix) return raise(std::move(matrix.error()));
  return Request<typename Policy::Settings, M>{std::move(*settings), std::move(*pattern), std::move(*matrix)};
}

// The header only declares the template, so a new pair of policy and matrix needs its own line
// here to link.
template PyResult<Request<PyKluSettings, GeneralCsc>> request<KluPolicy, GeneralCsc>(const char*, PyObject*, PyObject*);
template PyResult<Request<PySettings, GeneralCsc>> request<SolverPolicy, GeneralCsc>(const char*, PyObject*, PyObject*);
template PyResult<Request<PySettings, CscMatrix>> request<SolverPolicy, CscMatrix>(const char*, PyObject*, PyObject*);
template PyResult<Request<PyAutoSettings, GeneralCsc>> request<AutoPolicy, GeneralCsc>(const char*, PyObject*,
                                                                                       PyObject*);

}  // namespace tovik::binding
