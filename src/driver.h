// The driver's public entry points: what the SMM core and a platform (the host platform in
// host/) call. Everything else the driver reaches through the tables in its system table and
// registers itself at its entry (the SMI handlers, the protocol notifications); what a platform
// implements for the driver is declared in platform/.
#pragma once

#include "platform/uefi_tables.h"

// The driver's entry point, called once by the SMM core. Unmangled, so that a firmware link can
// name it as the image entry point.
extern "C" EFI_STATUS EFIAPI VariableSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Puts every byte of driver state back to its start value (a platform reset).
void ResetDriverState();
