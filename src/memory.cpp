#include "memory.hpp"

namespace tovik::memory {

void collect() { mi_collect(false); }

}  // namespace tovik::memory
