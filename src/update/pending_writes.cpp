// Placeholders for what the SetVariable core calls in components that are not on main yet.
// Delete each when its owner lands (the duplicate definition then fails the link).
#include "platform/uefi_base.h"
#include "update/record_write.h"

// owner: auth (authenticated-write verification). Accepts every write unchanged.
EFI_STATUS VerifyAuthenticatedWrite(const CHAR16*, const EFI_GUID*, UINT32*, VOID**, UINTN*, const VOID*, UINTN,
                                    VariableAuthState*) {
  return EFI_SUCCESS;
}
