/*
 * Answers variable reads and name enumeration, first through registered hooks and then from the
 * record stores. A hook result other than EFI_UNSUPPORTED is final; EFI_UNSUPPORTED passes the
 * request on to the stores. The read entry points share one lookup and differ in whether hooks run
 * and whether the runtime-access filter applies. Enumeration keeps its store position in gState
 * between calls.
 */
#include "services/get_variable.h"

#include "../state.h"
#include "store/enumerate.h"
#include "store/lookup.h"
#include "store/records.h"
#include "store/store_types.h"

namespace {

// A null Data is accepted only with a zero size, which lets a caller ask for the needed size.
bool GetVariableArgumentsValid(const CHAR16* VariableName, const EFI_GUID* VendorGuid, const UINTN* DataSize,
                               const VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return false;
  return Data != nullptr || *DataSize == 0;
}

// RuntimeView: after exit-boot-services a variable without runtime access is not found.
[[nodiscard]] EFI_STATUS GetVariableFromStores(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                               UINT32* Attributes, UINTN* DataSize, VOID* Data,
                                               bool RuntimeView = true) {
  if (!GetVariableArgumentsValid(VariableName, VendorGuid, DataSize, Data)) return EFI_INVALID_PARAMETER;
  UINTN NameSize = 0;
  UINT8* First = nullptr;
  UINT8* Last = nullptr;
  VariableStore* Store = nullptr;
  if (!FindVariable(VariableName, VendorGuid, &NameSize, &First, &Last, &Store, nullptr, nullptr, nullptr)) {
    return EFI_NOT_FOUND;
  }
  if (First == nullptr || Store == nullptr) return EFI_NOT_FOUND;
  // The flags byte is read by offset since records are byte-packed. Hidden variables give the same
  // status as absent ones.
  if (RuntimeView && gState.Flags.ExitBootServicesFlag && (First[offsetof(NvarHeader, Flags)] & NVAR_RUNTIME) == 0) {
    return EFI_NOT_FOUND;
  }
  if (Last == nullptr) return EFI_ABORTED;
  // Data comes from Last, while the access check above and the attributes below use First.
  EFI_STATUS Status = ReadRecordData(Last, NameSize, nullptr, DataSize, Data, Store);
  // EFI_BUFFER_TOO_SMALL still goes on to fill Attributes, so a size query learns them too; other
  // errors leave them untouched.
  if ((EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) || Attributes == nullptr) return Status;
  UINT32 Found = 0;
  if (EFI_ERROR(RecordAttributes(First, Store, &Found))) return EFI_ABORTED;
  *Attributes = Found;
  return Status;
}

}  // namespace

EFI_STATUS GetVariableEngine(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                             UINTN* DataSize, VOID* Data) {
  return GetVariableFromStores(VariableName, VendorGuid, Attributes, DataSize, Data);
}

// Bypasses the hooks and passes false for RuntimeView, so variables without runtime access stay
// readable after exit-boot-services.
EFI_STATUS EFIAPI ReadStoredVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                     VOID* Data) {
  return GetVariableFromStores(VariableName, VendorGuid, Attributes, DataSize, Data, false);
}

EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                       VOID* Data) {
  // Checked before the hooks run, so they too receive only valid arguments.
  if (!GetVariableArgumentsValid(VariableName, VendorGuid, DataSize, Data)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = RunHookList<GET_VARIABLE_HOOK>(gState.Services.Hooks.GetVariable, VariableName, VendorGuid,
                                                     Attributes, DataSize, Data);
  if (Status != EFI_UNSUPPORTED) return Status;
  return GetVariableFromStores(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS RunGetNextVariableNameHooks(HookList<GET_NEXT_VARIABLE_NAME_HOOK> List, UINTN* VariableNameSize,
                                       CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (List == nullptr || List[0] == nullptr) return EFI_UNSUPPORTED;
  // Saved because a finished hook's turn clears the first unit, and a later failure must give the
  // caller its name back.
  CHAR16 FirstUnit = VariableName[0];
  EFI_STATUS Status = EFI_UNSUPPORTED;
  for (UINTN I = 0; List[I] != nullptr && Status == EFI_UNSUPPORTED; I++) {
    Status = List[I](VariableNameSize, VariableName, VendorGuid);
    if (Status == EFI_NOT_FOUND) {
      // This member has handed out all of its names; the next one starts from the beginning.
      VariableName[0] = 0;
      // Keeps the loop going. If every hook is exhausted, this status and the empty name also make
      // the store walk start at its first variable.
      Status = EFI_UNSUPPORTED;
    }
  }
  // EFI_UNSUPPORTED is left out so that a cleared name stays cleared for the stores.
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) VariableName[0] = FirstUnit;
  return Status;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // The input name must end inside the caller's buffer; only whole units of it are read.
  const UINTN Units = *VariableNameSize / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Units && VariableName[Length] != 0) Length++;
  // No terminator was found. Sizes 0 and 1 give zero units and fail here as well; a size of 7 lets
  // three units be searched.
  if (Length == Units) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = RunGetNextVariableNameHooks(gState.Services.Hooks.GetNextVariableName, VariableNameSize,
                                                  VariableName, VendorGuid);
  if (Status != EFI_UNSUPPORTED) return Status;
  StoreSet& Set = gState.Store.Set;
  // The exit-boot-services flag goes along with the request, and EnumStoreIndex is passed by
  // address so the walk can update the shared position.
  return NextNameAllStores(VariableNameSize, VariableName, VendorGuid, Set.StoreCount, Set.Stores,
                           &Set.EnumStoreIndex, gState.Flags.ExitBootServicesFlag);
}
