// The scratch slots: the StoreSet's scratch buffer cut into three, the only work memory of
// copies, rebuilds, checks and space queries.
#include "update/scratch.h"

#include "../state.h"  // the driver-wide state
#include "store/walk.h"
#include "support/support.h"
#include "update/store_access.h"

namespace {

StoreSet& Set() { return gState.Store.Set; }

}  // namespace

// Zero means there is no buffer, which makes AcquireScratch fail and ReleaseScratch do nothing.
// The division rounds down: 100 bytes in three slots gives 33 each, with the last byte unused.
UINTN ScratchSlotSize() {
  const StoreSet& S = Set();
  if (S.ScratchBase == nullptr) return 0;
  return S.ScratchSize / SCRATCH_SLOT_COUNT;
}

UINT8 ScratchBusyMask() { return gState.Update.ScratchBusy; }

VOID* AcquireScratch(UINTN Size) {
  UINTN Slot = ScratchSlotSize();
  // A request must fit one slot, as neighbouring slots are never joined.
  if (Slot == 0 || Size > Slot) return nullptr;
  for (UINT32 I = 0; I < SCRATCH_SLOT_COUNT; I++) {
    UINT8 Bit = (UINT8)(1u << I);
    if ((gState.Update.ScratchBusy & Bit) == 0) {
      gState.Update.ScratchBusy |= Bit;
      return Set().ScratchBase + I * Slot;
    }
  }
  return nullptr;
}

void ReleaseScratch(VOID* Address) {
  UINTN Slot = ScratchSlotSize();
  if (Slot == 0 || Address == nullptr) return;
  for (UINT32 I = 0; I < SCRATCH_SLOT_COUNT; I++) {
    // Only a slot's exact start address frees it; a pointer further inside matches nothing and the
    // slot stays busy.
    if (Address == Set().ScratchBase + I * Slot) {
      gState.Update.ScratchBusy &= (UINT8)~(1u << I);
      return;
    }
  }
}

// On success the caller owns the slot and must pass Scratch->Base to ReleaseScratch; on failure
// the descriptor is left untouched.
EFI_STATUS CreateScratchStore(VariableStore* Scratch, UINTN Size, UINT32 HeaderSize, UINT8 StoreFlags) {
  if (Scratch == nullptr || HeaderSize > Size) return EFI_OUT_OF_RESOURCES;
  UINT8* Slot = static_cast<UINT8*>(AcquireScratch(Size));
  if (Slot == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(Scratch, sizeof(*Scratch));
  MemSet(Slot, 0xFF, Size);
  Scratch->Base = Slot;
  Scratch->Size = Size;
  Scratch->StoreFlags = StoreFlags;
  Scratch->Access = &MemoryStoreAccess;
  Scratch->HeaderSize = HeaderSize;
  InitStore(Scratch);
  return EFI_SUCCESS;
}
