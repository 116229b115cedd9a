#pragma once
// numeric::settings: the settings record of the supernodal paths (a core type,
// solver_settings.hpp) together with the behaviour of its thread policy
// (numeric/thread_policy.hpp).

#include "numeric/thread_policy.hpp"
#include "solver_settings.hpp"

namespace tovik::numeric {
using ::tovik::settings::InterruptFlag;
using ::tovik::settings::KernelContext;
using ::tovik::settings::KernelSettings;
using ::tovik::settings::KluSettings;
using ::tovik::settings::OrderingSettings;
using ::tovik::settings::PivotMode;
using ::tovik::settings::Relax;
using ::tovik::settings::SolverSettings;
using ::tovik::settings::Threads;
}  // namespace tovik::numeric
