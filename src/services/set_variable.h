// The SetVariable layers: the trusted SMM-protocol entry, the entry shared by every variable
// interface, the pipeline of rules and hooks, and the core that decides what is written where.
#pragma once

#include "platform/uefi_base.h"
#include "support/hooks.h"

// SetVariable of EFI_SMM_VARIABLE_PROTOCOL: a trusted request (ExternalRequestFlag cleared for
// the length of the call).
EFI_STATUS EFIAPI SmmVariableSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                  VOID* Data);
// The SetVariable slot of the variable interfaces and of the communication handler.
EFI_STATUS EFIAPI SetVariableEntry(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                            VOID* Data);
// Rules, pre-hooks, core, post-hooks; no MOR lock and no mirror.
EFI_STATUS SetVariablePipeline(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                               VOID* Data);
// The store logic (rules and authentication included, hooks excluded).
EFI_STATUS SetVariableCore(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                           VOID* Data);

// The core for a request whose rules (CheckSetVariableRequest) have just passed: the pipeline,
// and the pre-hooks that hand the pipeline's own request on, so that the rules run once.
EFI_STATUS SetVariableCoreAfterRules(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                     VOID* Data);
// The value a write of (Name, Guid) would extend: the writable copy's, else the default's; none
// (null, 0) when the variable does not exist. Points into the store image.
void CurrentValueForWrite(const CHAR16* Name, const EFI_GUID* Guid, const UINT8** Data, UINTN* Size);

// Post-hooks receive the request's status and what it left stored (no data after a deletion);
// their results are ignored.
typedef EFI_STATUS (*SET_VARIABLE_POST_HOOK)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID* Data, EFI_STATUS Status);

// The built-in lists. The pipeline runs the lists that UpdateState points at (these by default).
extern const SET_VARIABLE_HOOK SetVariablePreHooks[];
extern const SET_VARIABLE_POST_HOOK SetVariablePostHooks[];

// A post-hook list must hold at least one member; this one does nothing.
EFI_STATUS NoPostHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data,
                      EFI_STATUS Status);
