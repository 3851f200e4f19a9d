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
typedef EFI_STATUS (*SET_VARIABLE_HOOK)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                        UINTN DataSize, VOID* Data);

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
