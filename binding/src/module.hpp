#pragma once
// What each part of the module contributes to the registration table in
// module.cpp: function records and class makers.

#include "common.hpp"

namespace tovik::binding {

// Module functions.
extern const FunctionDef kLowerTriangle;
extern const FunctionDef kInstallDiagnose;
extern const FunctionDef kSetLogLevel;
extern const FunctionDef kLogLevel;
extern const FunctionDef kSetLogSink;

// Removes an installed Python log sink when the interpreter begins to exit.
PyResult<void> release_log_sink_at_exit(PyObject* module);

}  // namespace tovik::binding
