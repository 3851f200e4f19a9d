// Stand-ins for functions of other subsystems that are not on main yet. Each names its owner;
// this file goes away when they land.
#include "update/rebuild.h"

// ---- owner: writes (scratch slots of the rebuild code). A fixed buffer until they land.
namespace {
constexpr UINTN PendingSlotSize = 128 * 1024;
UINT8 gPendingScratch[3][PendingSlotSize];
UINT8 gPendingBusy = 0;
}  // namespace

UINT8* AcquireScratch(UINTN Size) {
  if (Size > PendingSlotSize) return nullptr;
  for (int i = 0; i < 3; i++) {
    if (!(gPendingBusy & (1 << i))) {
      gPendingBusy |= (UINT8)(1 << i);
      return gPendingScratch[i];
    }
  }
  return nullptr;
}

void ReleaseScratch(VOID* Address) {
  for (int i = 0; i < 3; i++) {
    if (Address == gPendingScratch[i]) gPendingBusy &= (UINT8) ~(1 << i);
  }
}
