// The table of nine operations through which every change of a store reaches its medium.
#pragma once

#include "platform/flash_device.h"
#include "platform/uefi_base.h"

struct StoreAccess;

// Every operation answers EFI_SUCCESS or an error (EFI_DEVICE_ERROR when the medium refused).
typedef EFI_STATUS (*StoreBeginWrite)(const StoreAccess* Self, UINT8* Address, UINTN Size);
typedef EFI_STATUS (*StoreEndWrite)(const StoreAccess* Self, UINT8* Address, UINTN Size);
typedef EFI_STATUS (*StoreEraseRange)(const StoreAccess* Self, UINT8* Address, UINTN Size);
typedef EFI_STATUS (*StoreProgramRange)(const StoreAccess* Self, UINT8* Address, UINTN Size, const UINT8* Data);
typedef EFI_STATUS (*StoreBeginRebuild)(const StoreAccess* Self, UINT8* ImageStart, UINTN ImageSize);
typedef EFI_STATUS (*StoreEndRebuild)(const StoreAccess* Self, bool Rollback, UINT8* ImageStart, UINTN ImageSize,
                                      bool EraseOld);
typedef EFI_STATUS (*StoreConvertPointers)(const StoreAccess* Self, UINT8* ImageStart);
typedef EFI_STATUS (*StoreCheckConsistency)(const StoreAccess* Self, UINT8* ImageStart);
typedef EFI_STATUS (*StoreLoadStore)(const StoreAccess* Self, UINT8* ImageStart, UINTN ImageSize, bool ReadOnly,
                                     UINT32* RegionOut);

// What a medium is, for the writers that must treat it differently (StoreAccess::Capabilities).
// The image is a copy of a medium whose programming only clears bits: a record reaches it only
// through ProgramRange, and only where no bit has to rise. Without it the image is the store
// itself, plain memory that takes any bytes written straight into it.
inline constexpr UINT32 STORE_MEDIUM_PROGRAM_CLEARS_ONLY = 0x1;
// The medium keeps an area header in front of the records; a rebuild writes a fresh one when the
// image has none, and the records then start behind it.
inline constexpr UINT32 STORE_MEDIUM_AREA_HEADER = 0x2;
// The medium is the flash with a main and maybe a spare area (FlashStoreAccess in the update
// state): which area the image mirrors changes with loads and rebuilds.
inline constexpr UINT32 STORE_MEDIUM_FLASH_AREAS = 0x4;

// The constant table of one kind of medium: nine operations and its capabilities.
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
  UINT32 Capabilities;
};
static_assert(sizeof(StoreAccess) == 10 * 8);

inline bool StoreHas(const StoreAccess* Access, UINT32 Capability) {
  return Access != nullptr && (Access->Capabilities & Capability) != 0;
}

// The state of the flash medium; the one instance is gState.Update.Flash, which the flash
// operations act on.
struct FlashStoreAccess {
  UINT64 SpareArea;  // 0: the platform has only one area
  INT64 AddressDelta;  // flash address minus image address of the same byte
  UINT64 MainArea;   // the area the image mirrors
  FlashDevice* Device;
  // The area size of the last load or rebuild (bounds every header read of the image), and
  // whether BeginRebuild exchanged the areas that a rollback has to exchange back.
  UINT64 AreaSize;
  BOOLEAN RebuildSwapped;
};

// The flash state as start-up begins filling it: no areas, no device.
extern const FlashStoreAccess FlashStoreAccessTemplate;
// The two media's tables: the flash operations (over gState.Update.Flash) and the memory ones,
// which keep no state.
extern const StoreAccess FlashStoreAccessTable;
extern const StoreAccess MemoryStoreAccess;

// Tells whoever mirrors the store images that [Address, Address + Size) may have changed;
// every change of an image's bytes (written, erased, or read back from the medium) reports here.
void NoteStoreChange(const UINT8* Address, UINT64 Size);
// Asks whoever mirrors the images to copy the chosen ones whole.
void PublishStoreImages(BOOLEAN Nv, BOOLEAN Volatile);
