#include "services/get_variable.h"

#include "state.h"

const EFI_GET_VARIABLE GetVariableHooks[] = {nullptr};
const EFI_GET_NEXT_VARIABLE_NAME GetNextVariableNameHooks[] = {nullptr};

EFI_STATUS RunGetNextVariableNameHooks(HookList<EFI_GET_NEXT_VARIABLE_NAME> List, UINTN* VariableNameSize,
                                       CHAR16* VariableName, EFI_GUID* VendorGuid) {
  if (List == nullptr || List[0] == nullptr) return EFI_UNSUPPORTED;
  CHAR16 FirstUnit = VariableName[0];
  EFI_STATUS Status = EFI_UNSUPPORTED;
  for (UINTN I = 0; List[I] != nullptr && Status == EFI_UNSUPPORTED; I++) {
    Status = List[I](VariableNameSize, VariableName, VendorGuid);
    if (Status == EFI_NOT_FOUND) {
      // This member has handed out all of its names; the next one starts from the beginning.
      VariableName[0] = 0;
      Status = EFI_UNSUPPORTED;
    }
  }
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) VariableName[0] = FirstUnit;
  return Status;
}
