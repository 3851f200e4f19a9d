// Start-up: the entry point (declared in driver.h) and the notifications it registers.
#pragma once

#include "driver.h"
#include "platform/uefi_tables.h"

// Finds the SMM runtime-services table in the SMM configuration table; keeps the table in use
// when there is no entry or its pointer is null.
void FindSmmRuntimeServices();
// The notification that marks the end of boot services (both forms).
[[nodiscard]] EFI_STATUS EFIAPI SmmExitBootServicesNotification(const EFI_GUID* Protocol, VOID* Interface,
                                                                EFI_HANDLE Handle);
void EFIAPI ExitBootServicesEvent(EFI_EVENT Event, VOID* Context);
