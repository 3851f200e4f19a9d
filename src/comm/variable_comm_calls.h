// What the variable handler calls in other subsystems whose headers are not in yet.
#pragma once

#include "platform/uefi_base.h"

EFI_STATUS SetVariableEntry(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data);
EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
// The platform's verdict on a communication buffer; false also when no validator was found.
bool CommBufferIsValid(const VOID* Buffer, UINT64 Size);
