// QueryVariableInfo: store size, the space a rebuild would leave, and the largest variable.
#pragma once

#include "platform/uefi_base.h"

[[nodiscard]] EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                                  UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
