// What the variable handler calls in other subsystems whose headers are not in yet.
#pragma once

#include "platform/uefi_base.h"

// The platform's verdict on a communication buffer; false also when no validator was found.
bool CommBufferIsValid(const VOID* Buffer, UINT64 Size);
