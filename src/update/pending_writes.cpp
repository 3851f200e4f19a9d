// Stand-ins for functions of other subsystems that are not on main yet. Each is weak, so the
// real definition wins as soon as it lands; delete this file once all of them are on main.
#include "platform/uefi_base.h"
#include "update/record_write.h"

// owner: auth (authenticated-write verification). Accepts every write unchanged.
__attribute__((weak)) EFI_STATUS VerifyAuthenticatedWrite(const CHAR16*, const EFI_GUID*, UINT32*, VOID**, UINTN*,
                                                          const VOID*, UINTN, VariableAuthState*) {
  return EFI_SUCCESS;
}

// owner: startup (handoff and mirror). Runs the pipeline without a mirror.
EFI_STATUS SetVariablePipeline(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                               VOID* Data);
__attribute__((weak)) EFI_STATUS SetVariableAndMirror(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                                      UINTN DataSize, VOID* Data) {
  return SetVariablePipeline(VariableName, VendorGuid, Attributes, DataSize, Data);
}

// owner: startup (SMM services).
__attribute__((weak)) EFI_STATUS LocateSmmProtocol(const EFI_GUID*, VOID**) { return EFI_NOT_FOUND; }
__attribute__((weak)) EFI_STATUS ConvertRuntimePointer(UINTN, VOID**) { return EFI_SUCCESS; }
