#include "numeric/krylov/result.hpp"

#include <stdexcept>

namespace tovik::numeric::krylov {

std::string_view stop_reason_name(StopReason code) {
  const auto i = static_cast<std::size_t>(code);
  if (i >= kStopReasonNames.size()) internal_failure("stop reason code out of range");
  return kStopReasonNames[i];
}

}  // namespace tovik::numeric::krylov
