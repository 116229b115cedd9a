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

}  // namespace tovik::binding
