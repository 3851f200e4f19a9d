// Placeholders for components that are not built yet. Each answers as a component that has not
// been initialised; each is deleted when its component lands (a duplicate definition then fails
// the link, so none can shadow the real one).
#include "startup/deps.h"

// Secure Boot start-up and its notifications.
EFI_STATUS InitSecureBootState() { return EFI_NOT_READY; }
EFI_STATUS EndPreBootPhase(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
EFI_STATUS SignatureServiceNotification(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
