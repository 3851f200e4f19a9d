// Scratch slots: the StoreSet's ScratchBase/ScratchSize buffer cut into three equal slots, and
// the memory-backed scratch stores that live in them.
#pragma once

#include "store/store_types.h"

inline constexpr UINT32 SCRATCH_SLOT_COUNT = 3;

// A free slot of at least Size bytes, or null (no pool, Size above a slot, all slots busy).
VOID* AcquireScratch(UINTN Size);
// Frees the slot that starts at Address; any other address is ignored.
void ReleaseScratch(VOID* Address);
// Bytes per slot (0 without a pool).
UINTN ScratchSlotSize();
// Bit i set while slot i is taken.
UINT8 ScratchBusyMask();

// An empty memory-backed store in a scratch slot, laid out like a store of the given shape.
[[nodiscard]] EFI_STATUS CreateScratchStore(VariableStore* Scratch, UINTN Size, UINT32 HeaderSize, UINT8 StoreFlags);
