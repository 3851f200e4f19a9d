// The table of nine operations through which every change of a store reaches its medium.
#pragma once

#include "platform/flash_device.h"
#include "platform/uefi_base.h"

struct StoreAccess;

typedef bool (*StoreBeginWrite)(StoreAccess* Self, UINT8* Address, UINTN Size);
typedef bool (*StoreEndWrite)(StoreAccess* Self, UINT8* Address, UINTN Size);
typedef bool (*StoreEraseRange)(StoreAccess* Self, UINT8* Address, UINTN Size);
typedef bool (*StoreProgramRange)(StoreAccess* Self, UINT8* Address, UINTN Size, const UINT8* Data);
typedef EFI_STATUS (*StoreBeginRebuild)(StoreAccess* Self, UINT8* ImageStart, UINTN ImageSize);
typedef EFI_STATUS (*StoreEndRebuild)(StoreAccess* Self, bool Rollback, UINT8* ImageStart, UINTN ImageSize,
                                      bool EraseOld);
typedef EFI_STATUS (*StoreConvertPointers)(StoreAccess* Self, UINT8* ImageStart);
typedef EFI_STATUS (*StoreCheckConsistency)(StoreAccess* Self, UINT8* ImageStart);
typedef EFI_STATUS (*StoreLoadStore)(StoreAccess* Self, UINT8* ImageStart, UINTN ImageSize, bool ReadOnly,
                                     UINT32* RegionOut);

struct StoreAccess {
  StoreBeginWrite BeginWrite;
  StoreEndWrite EndWrite;
  StoreEraseRange EraseRange;
  StoreProgramRange ProgramRange;
  StoreBeginRebuild BeginRebuild;
  StoreEndRebuild EndRebuild;
  StoreConvertPointers ConvertPointers;
  StoreCheckConsistency CheckConsistency;
  StoreLoadStore LoadStore;
};
static_assert(sizeof(StoreAccess) == 9 * 8);

struct FlashStoreAccess {
  StoreAccess Ops;
  UINT64 SpareArea;
  INT64 AddressDelta;
  UINT64 MainArea;
  FlashDevice* Device;
  // Private to the flash operations: the area size of the last load or rebuild (bounds every
  // header read of the image), and whether BeginRebuild exchanged the areas that a rollback
  // has to exchange back.
  UINT64 AreaSize;
  BOOLEAN RebuildSwapped;
};
static_assert(offsetof(FlashStoreAccess, SpareArea) == 72);

// Constant tables; start-up copies the flash template into the driver's one FlashStoreAccess.
extern const FlashStoreAccess FlashStoreAccessTemplate;
// The memory operations keep no state, so their table is constant too. Stores hold every table
// through a non-const pointer; nothing writes through this one.
extern StoreAccess& MemoryStoreAccess;

// Tells whoever mirrors the store images that [Address, Address + Size) may have changed;
// every change of an image's bytes (written, erased, or read back from the medium) reports here.
void NoteStoreChange(const UINT8* Address, UINT64 Size);
// Asks whoever mirrors the images to copy the chosen ones whole.
void PublishStoreImages(BOOLEAN Nv, BOOLEAN Volatile);
