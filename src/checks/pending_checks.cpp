// Stand-ins for services whose owners have not landed yet; each is deleted when its owner merges.
// Weak, so that the owner's definition wins as soon as it is linked.
#include "checks/deps.h"

namespace {
// A plain arena in place of SMRAM pool: enough for the tables of one test run.
alignas(16) UINT8 PendingArena[8u << 20];
UINTN PendingArenaUsed = 0;
}  // namespace

// Owner: startup (SMRAM pool).
__attribute__((weak)) VOID* AllocateSmramPool(UINTN Size) {
  UINTN rounded = (Size + 15) & ~(UINTN)15;
  if (rounded < Size || rounded > sizeof(PendingArena) - PendingArenaUsed) return nullptr;
  VOID* p = PendingArena + PendingArenaUsed;
  PendingArenaUsed += rounded;
  return p;
}
// Owner: startup (SMRAM pool).
__attribute__((weak)) void FreeBuffer(VOID*) {}
// Owner: startup (SetVariableAndMirror).
__attribute__((weak)) EFI_STATUS SetVariableAndMirror(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  return EFI_NOT_READY;
}
