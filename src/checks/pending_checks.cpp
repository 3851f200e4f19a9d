// Stand-ins for services whose owners have not landed yet; each is deleted when its owner merges.
#include "checks/deps.h"

namespace {
// A plain arena in place of SMRAM pool: enough for the tables of one test run.
alignas(16) UINT8 PendingArena[8u << 20];
UINTN PendingArenaUsed = 0;
}  // namespace

// Owner: startup (SMRAM pool).
VOID* AllocateSmramPool(UINTN Size) {
  UINTN rounded = (Size + 15) & ~(UINTN)15;
  if (rounded < Size || rounded > sizeof(PendingArena) - PendingArenaUsed) return nullptr;
  VOID* p = PendingArena + PendingArenaUsed;
  PendingArenaUsed += rounded;
  return p;
}
// Owner: startup (SMRAM pool).
void FreeBuffer(VOID*) {}
// Owner: startup (BufferValidation). Until it lands every buffer but none is taken as outside SMRAM.
bool CommBufferIsValid(const VOID* Buffer, UINT64) { return Buffer != nullptr; }
// Owner: services (GetVariable).
EFI_STATUS GetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_NOT_FOUND; }
// Owner: startup (SetVariableAndMirror).
EFI_STATUS SetVariableAndMirror(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  return EFI_NOT_READY;
}
