// Placeholders for components that are not built yet. Each answers as a component that has not
// been initialised; each is deleted when its component lands (a duplicate definition then fails
// the link, so none can shadow the real one).
#include "startup/deps.h"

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
