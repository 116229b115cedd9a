#pragma once
// What each part of the module contributes to the registration table in
// module.cpp: function records and class makers.

#include "common.hpp"

namespace tovik::binding {

// Module functions.
extern const FunctionSpec kLowerTriangle;
extern const FunctionSpec kInstallDiagnose;
extern const FunctionSpec kSetLogLevel;
extern const FunctionSpec kLogLevel;
extern const FunctionSpec kSetLogSink;

// Removes an installed Python log sink when the interpreter begins to exit.
PyResult<void> release_log_sink_at_exit(PyObject* module);

}  // namespace tovik::binding
