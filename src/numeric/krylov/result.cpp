/*
 * Looks a stop code up in the shared name table and treats a missing row as an internal failure.
 */
#include "numeric/krylov/result.hpp"

#include <stdexcept>

namespace tovik::numeric::krylov {

std::string_view stop_reason_name(StopReason code) {
  const NameRow<StopReason>* row = name_row(code);
  if (row == nullptr) internal_failure("stop reason code out of range");
  return row->name;
}

}  // namespace tovik::numeric::krylov
