#pragma once
// The settings objects of the module: Settings (supernodal paths),
// KluSettings (KLU path) and Interrupt (the shared cancellation flag), with
// their keyword parsing, merging and presentation.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common.hpp"
#include "numeric/settings.hpp"

namespace tovik::binding {

using numeric::settings::InterruptFlag;

// Largest fixed worker count a keyword may ask for: each worker is a thread.
inline constexpr std::size_t MAX_THREADS = 4096;

// The record behind one Settings object: the library record plus the fields
// only the binding reads.
struct PySettings {
  numeric::SolverSettings settings;
  std::optional<double> preconditioner;
  std::optional<std::string> factor_dtype;  // "float64", "float32", "complex128" or "complex64"
  InterruptFlag interrupt;                  // the same flag as settings.interrupt
  bool threads_given = false;
  bool force_accept = false;

  // Deep copy; the interrupt flag is shared.
  PySettings clone() const { return *this; }
};

// The float setting `name` (of Settings, KluSettings or the automatic path)
// from `value`: a ValueError naming the setting, the value and the range the
// setting takes for anything else, a bool included.
PyResult<double> float_setting(std::string_view name, PyObject* value);

// Parameter names of the call a keyword came to, besides the settings: an
// unknown keyword is told the nearest of both.
using ParamNames = std::span<const char* const>;

// Applies one keyword; the record is to be discarded on failure.
PyResult<void> apply(PySettings& record, std::string_view key, PyObject* value, ParamNames also = {});

// Merges `kwargs` (a dict or nullptr) over `start` (a copy of a Settings
// record) or over the defaults. None values are skipped; later entries win.
PyResult<PySettings> settings_from(std::optional<PySettings> start, PyObject* kwargs, ParamNames also = {});

// An external scaling of `record` whose length is not the matrix order n is
// refused (every path, also those that do not scale by it).
PyResult<void> check_scaling_length(const PySettings& record, std::size_t n);

// The record of a Settings object as a private copy; None gives nullopt and
// any other object the conversion TypeError naming `arg`.
PyResult<std::optional<PySettings>> settings_arg(PyObject* obj, std::string_view arg);

PyResult<nb::object> settings_to_dict(const PySettings& record);
// A new Settings object holding `record`.
PyResult<nb::object> wrap_settings(PySettings record);

// The record behind one KluSettings object: the library's KLU settings, whose
// interrupt field is the same flag as `interrupt` (or both are empty).
struct PyKluSettings {
  InterruptFlag interrupt;
  numeric::KluSettings settings;
};

PyResult<void> apply(PyKluSettings& record, std::string_view key, PyObject* value, ParamNames also = {});
PyResult<PyKluSettings> klu_settings_from(std::optional<PyKluSettings> start, PyObject* kwargs,
                                          ParamNames also = {});
PyResult<std::optional<PyKluSettings>> klu_settings_arg(PyObject* obj, std::string_view arg);
PyResult<nb::object> klu_settings_to_dict(const PyKluSettings& record);
// A new KluSettings object holding `record`.
PyResult<nb::object> wrap_klu_settings(PyKluSettings record);

// The Interrupt class (interrupt.cpp). The flag of an Interrupt object, or
// nullopt for any other object.
std::optional<InterruptFlag> interrupt_flag(PyObject* obj);
// A new Interrupt object on `flag`.
PyResult<nb::object> wrap_interrupt(InterruptFlag flag);

// Class objects, created on first use and kept for the process.
PyResult<nb::object> settings_class(PyObject* module);
PyResult<nb::object> klu_settings_class(PyObject* module);
PyResult<nb::object> interrupt_class(PyObject* module);

}  // namespace tovik::binding
