#pragma once
// Hands the machine calibration the LDL^T factorization it times. The
// calibration lives in the core and cannot call up into the numeric layer,
// so whoever loads the whole library (the Python module at start-up, a test)
// registers the LDL^T path once. Registering again is harmless.

namespace tovik::numeric {

void register_calibration_probes();

}  // namespace tovik::numeric
