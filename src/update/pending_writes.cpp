// Placeholders for what the SetVariable core calls in components that are not on main yet.
// Delete each when its owner lands (the duplicate definition then fails the link).
#include "platform/uefi_base.h"
#include "update/record_write.h"

// owner: store image update interface. Accepts every new defaults image.
EFI_STATUS ValidateDefaultsUpdate(const CHAR16*, UINTN, const VOID*) { return EFI_SUCCESS; }
