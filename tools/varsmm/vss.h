// edk2-style variable stores (as in OVMF_VARS.fd) handed to the driver as a variable-store HOB.
#pragma once

#include <string>

#include "names.h"
#include "values.h"

namespace varsmm {

// Finds the variable store in File (bare, or behind a firmware-volume header) and returns the
// HOB GUID for its form (authenticated or plain) and the store bytes up to the end of its last
// variable (the erased rest of a firmware store is left out). False with Error when there is no
// such store, or when its variables do not fit one HOB.
bool ExtractVariableStore(const Bytes& File, Guid& HobGuid, Bytes& Store, std::string& Error);

}  // namespace varsmm
