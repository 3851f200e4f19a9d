// The two read services: the GetVariable and GetNextVariableName slots of every variable
// interface, the communication handler and the driver's own reads all come here.
#pragma once

#include "platform/uefi_base.h"
#include "support/hooks.h"

[[nodiscard]] EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                            UINTN* DataSize, VOID* Data);
[[nodiscard]] EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                                    EFI_GUID* VendorGuid);
// The store engine of GetVariable alone: the driver's own reads that no read hook may answer
// (the STORED_VARIABLE_READ of the folders below the services).
[[nodiscard]] EFI_STATUS GetVariableEngine(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                           UINTN* DataSize, VOID* Data);

// The visible copy as SMM sees it: no read hook, and boot-service-only variables stay visible
// after exit-boot-services. For the driver's own judgements of a request.
[[nodiscard]] EFI_STATUS EFIAPI ReadStoredVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                                   UINTN* DataSize, VOID* Data);

// Runs a GetNextVariableName hook list: a member that reports EFI_NOT_FOUND has finished its own
// names, so the walk goes on with an empty name; an error other than EFI_UNSUPPORTED puts the
// caller's first name unit back.
[[nodiscard]] EFI_STATUS RunGetNextVariableNameHooks(HookList<GET_NEXT_VARIABLE_NAME_HOOK> List,
                                                     UINTN* VariableNameSize, CHAR16* VariableName,
                                                     EFI_GUID* VendorGuid);
