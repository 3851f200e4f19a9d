// The store as the driver's own record and walk functions read it, compared with the tool's
// reading: a second opinion for check and dump.
#pragma once

#include <vector>

#include "layout.h"

namespace varsmm {

// Findings where the driver's reading of the store differs from Mine.
std::vector<Finding> CompareWithDriver(const uint8_t* Store, uint64_t Size, uint32_t HeaderSize,
                                       const StoreReport& Mine, uint64_t ShownBase);

}  // namespace varsmm
