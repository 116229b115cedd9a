#pragma once
// Approximate minimum fill ordering of a symmetric pattern: the minimum-degree
// engine choosing each pivot by an estimate of the fill it creates.

#include <tovik_ordering_core/core.hpp>

namespace tovik_amf {

using tovik_ordering_core::OrderingError;
using tovik_ordering_core::OrderingPattern;
using tovik_ordering_core::OrderingResult;
using tovik_ordering_core::OrderingStats;
using tovik_ordering_core::Permutation;
using tovik_ordering_core::StatsOrdering;
using tovik_ordering_core::StopCheck;
using tovik_ordering_core::StopFlag;
using tovik_ordering_core::TimedOrdering;

// dense_alpha, stop and check as in tovik_amd::AmdOptions; aggressive absorption is
// always on.
OrderingResult<StatsOrdering> amf_order_opts(const OrderingPattern& pattern, const double& dense_alpha,
                                             StopFlag stop = nullptr, StopCheck check = {});
OrderingResult<TimedOrdering> amf_order_full(const OrderingPattern& pattern, const double& dense_alpha,
                                             StopFlag stop = nullptr, StopCheck check = {});

}  // namespace tovik_amf
