// Hook lists: null-terminated arrays of functions with one signature. The members run in
// order; the first result other than EFI_UNSUPPORTED is the answer. When every member steps
// aside (or the list is empty) the answer is EFI_UNSUPPORTED and the caller does its own work.
#pragma once

#include "platform/uefi_base.h"

// Members take a variable service's parameters, but they are calls inside the driver, so they
// keep the compiler's own convention (the services themselves are EFIAPI).
typedef EFI_STATUS (*GET_VARIABLE_HOOK)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                        UINTN* DataSize, VOID* Data);
typedef EFI_STATUS (*GET_NEXT_VARIABLE_NAME_HOOK)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                  EFI_GUID* VendorGuid);
// A pre-hook judges a write before the store core: EFI_UNSUPPORTED passes it on, any other
// status is the answer and nothing is written (one verdict of auth excepted: the write of an
// alias under its real name, WRITE_AS_SECURE_BOOT_SETUP in auth/secure_boot.h).
typedef EFI_STATUS (*SET_VARIABLE_HOOK)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                        UINTN DataSize, VOID* Data);
// Post-hooks receive the request's status and what it left stored (no data after a deletion);
// their results only end the list.
typedef EFI_STATUS (*SET_VARIABLE_POST_HOOK)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID* Data, EFI_STATUS Status);
// Observers of a completed write from a caller of the variable services (the request as it
// was made); every member runs.
typedef void (*SET_VARIABLE_OBSERVER)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                      UINTN DataSize);

// How the folders below the services read and write variables (the services provide them; the
// driver state wires them, state.h): a read of the stores alone, with the runtime view and no
// read hook, and a write of the driver's own (its data typed as bytes, which keeps its function
// type apart from the check handlers' and rules' for the stack check's call graph).
typedef EFI_STATUS (*STORED_VARIABLE_READ)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                           UINTN* DataSize, VOID* Data);
typedef EFI_STATUS (*INTERNAL_VARIABLE_WRITE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, const UINT8* Data);

template <typename Fn>
using HookList = const Fn*;

template <typename Fn, typename... Args>
EFI_STATUS RunHookList(HookList<Fn> List, Args... Arguments) {
  if (List == nullptr) return EFI_UNSUPPORTED;
  for (UINTN I = 0; List[I] != nullptr; I++) {
    EFI_STATUS Status = List[I](Arguments...);
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  return EFI_UNSUPPORTED;
}
