// The SetVariable layers: the trusted SMM-protocol entry, the entry shared by every variable
// interface, the pipeline of rules and hooks, and the core that decides what is written where.
//
// One request flows one way: SetVariableEntry runs the memory-overwrite lock, then the
// pipeline (the rules once, the pre-hooks' verdicts, the core, what a stored key brings along,
// the post-hooks), then tells the observers of completed writes (the mirror to the pre-SMM
// stage). Nothing below calls back up into these layers.
#pragma once

#include "platform/uefi_base.h"
#include "support/hooks.h"

// SetVariable of EFI_SMM_VARIABLE_PROTOCOL: a trusted request (ExternalRequestFlag cleared for
// the length of the call).
[[nodiscard]] EFI_STATUS EFIAPI SmmVariableSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                                       UINTN DataSize, VOID* Data);
// The SetVariable slot of the variable interfaces.
[[nodiscard]] EFI_STATUS EFIAPI SetVariableEntry(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                                 UINTN DataSize, VOID* Data);
// The same entry for the communication handler, called inside the driver.
[[nodiscard]] EFI_STATUS SetVariableRequest(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                            UINTN DataSize, VOID* Data);
// A write of the driver's own that goes the way of a caller's but past the memory-overwrite
// lock (whose own writes these are): the pipeline, then the observers. Name, GUID and up to 8
// bytes of data are copied first. The checks' INTERNAL_VARIABLE_WRITE.
[[nodiscard]] EFI_STATUS SetVariableInternal(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, const UINT8* Data);
// Rules, pre-hooks, core, post-hooks; no MOR lock and no observers (start-up's own writes).
[[nodiscard]] EFI_STATUS SetVariablePipeline(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID* Data);
// The store logic (rules and authentication included, hooks excluded).
[[nodiscard]] EFI_STATUS SetVariableCore(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                         VOID* Data);
