#pragma once
// The pattern view and contract checks of the symbolic routines: the
// orderings' own (ordering/checks.hpp), named in this namespace too.

#include "ordering/checks.hpp"

namespace tovik::symbolic {
using ordering::check_length;
using ordering::check_parents;
using ordering::check_pattern;
using ordering::check_permutation;
using ordering::contract_failure;
using ordering::PatternRef;
}  // namespace tovik::symbolic
