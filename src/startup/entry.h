// The driver's entry point, called once by the SMM core.
#pragma once

#include "platform/uefi_tables.h"

// Unmangled, so that a firmware link can name it as the image entry point.
extern "C" EFI_STATUS EFIAPI VariableSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Finds the SMM runtime-services table in the SMM configuration table; keeps the table in use
// when there is no entry or its pointer is null.
void FindSmmRuntimeServices();
// The notification that marks the end of boot services (both forms).
EFI_STATUS EFIAPI SmmExitBootServicesNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
void EFIAPI ExitBootServicesEvent(EFI_EVENT Event, VOID* Context);
