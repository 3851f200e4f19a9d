// The variable SMI handler: requests from outside SMM arrive in a communication buffer.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"
#include "platform/variable_comm_buffer.h"

// The platform's verdict on a communication buffer (the buffer-validation interface); false
// when no validator was found at start-up. Shared by the SMI handlers.
bool CommBufferIsValid(const VOID* Buffer, UINT64 Size);

// SMI handler of type VariableServiceGuid. Always returns EFI_SUCCESS; the request's status
// travels only in the buffer, and a buffer that fails validation is never touched.
EFI_STATUS EFIAPI VariableCommHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                               UINTN* CommBufferSize);
