// Placeholders for components that are not built yet. Each answers as a component that has not
// been initialised; each is deleted when its component lands (a duplicate definition then fails
// the link, so none can shadow the real one).
#include "startup/deps.h"
#include "update/defaults.h"
#include "update/rebuild.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"

// SetVariable pipeline, rebuilds and defaults.
EFI_STATUS SmmVariableSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_NOT_READY; }
EFI_STATUS SetVariableEntry(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_NOT_READY; }
EFI_STATUS SetVariablePipeline(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_NOT_READY; }
EFI_STATUS QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_NOT_READY; }
namespace {
// Fixed slots in place of the scratch buffer until the rebuild code lands.
constexpr UINTN PendingSlotSize = 128 * 1024;
UINT8 PendingScratch[3][PendingSlotSize];
UINT8 PendingBusy = 0;
}  // namespace
UINT8* AcquireScratch(UINTN Size) {
  if (Size > PendingSlotSize) return nullptr;
  for (int i = 0; i < 3; i++) {
    if (!(PendingBusy & (1 << i))) {
      PendingBusy |= (UINT8)(1 << i);
      return PendingScratch[i];
    }
  }
  return nullptr;
}
void ReleaseScratch(VOID* Address) {
  for (int i = 0; i < 3; i++) {
    if (Address == PendingScratch[i]) PendingBusy &= (UINT8) ~(1 << i);
  }
}
EFI_STATUS CreateScratchStore(VariableStore*, UINTN, UINT32, UINT8) { return EFI_OUT_OF_RESOURCES; }
EFI_STATUS CommitRebuild(VariableStore*, VariableStore*, bool) { return EFI_NOT_READY; }
void RefreshDefaultsStores() {}
void ClassifyDefaultsStores() {}
EFI_STATUS RestoreDefaults(VariableStore*, bool, UINT8) { return EFI_NOT_READY; }

// Secure Boot start-up and its notifications.
EFI_STATUS InitSecureBootState() { return EFI_NOT_READY; }
EFI_STATUS EndPreBootPhase(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
EFI_STATUS SignatureServiceNotification(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

// Early-phase import.
EFI_STATUS CollectEarlyWrites() { return EFI_NOT_FOUND; }
VOID* FindVariableStoreHob() { return nullptr; }
EFI_STATUS ImportVariableStoreHob() { return EFI_NOT_FOUND; }

// Store image update interface: two operations that refuse until it is built.
namespace {
EFI_STATUS StoreUpdateNotReady() { return EFI_UNSUPPORTED; }
struct PendingStoreUpdate {
  EFI_STATUS (*First)();
  EFI_STATUS (*Second)();
};
const PendingStoreUpdate PendingStoreUpdateTable = {StoreUpdateNotReady, StoreUpdateNotReady};
}  // namespace
VOID* StoreUpdateInterfaceTable() { return (VOID*)&PendingStoreUpdateTable; }
