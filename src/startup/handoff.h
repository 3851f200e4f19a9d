// Handoff from the pre-SMM stage: the mailbox, the store build, the takeover and the mirror.
#pragma once

#include <stddef.h>

#include "platform/nvram_mailbox.h"
#include "platform/uefi_base.h"
#include "store/store_types.h"

// Where the peer's images live, recorded once by TakeOver.
struct MirrorTargets {
  bool Recorded;
  UINT8* Status;
  UINT8* NvBase;
  UINT64 NvSize;
  UINT32 NvHeaderSize;
  UINT8* VolatileBase;
  UINT64 VolatileSize;
};

// Bytes of an SMRAM store image changed since its last mirror, as up to MIRROR_RANGE_COUNT
// ordered, disjoint ranges [Low, High) of offsets into the image at Base, Size bytes long. An
// update changes two places far apart (the new record at the end, the link in the old one), so
// one range would span most of the store. With more ranges than that, the two closest are
// joined. An image found at another Base or with another Size than recorded is mirrored whole.
inline constexpr UINT32 MIRROR_RANGE_COUNT = 4;
struct ChangedRange {
  UINT64 Low;
  UINT64 High;
};
struct ImageChanges {
  const UINT8* Base;
  UINT64 Size;
  UINT32 Count;
  ChangedRange Ranges[MIRROR_RANGE_COUNT + 1];  // one more while a range is added
};
inline constexpr UINTN MIRROR_IMAGE_NV = 0;
inline constexpr UINTN MIRROR_IMAGE_VOLATILE = 1;

// The memory-space range that holds the flash store; the store image update accepts only
// images inside it. Unset: base all ones, length 0. Length 1 marks it as to be fetched.
struct FlashRangeInfo {
  UINT64 Base = ~0ULL;
  UINT64 Length = 0;
};
inline constexpr UINT64 FLASH_RANGE_TO_FETCH = 1;

// Working sizes of the store build.
inline constexpr UINT64 NV_STORE_MIN_WORKING_SIZE = 65536;
inline constexpr UINT64 NV_STORE_MEMORY_SIZE = 196608;
inline constexpr UINT64 VOLATILE_STORE_SIZE = 65536;

// Builds the StoreSet from the store-location HOB (or a memory-only store without it).
[[nodiscard]] EFI_STATUS BuildStores();
// Enables the name index as the platform sets it up: growing with the stores unless the
// name-index setting HOB asks for a fixed pool or none. The caller rebuilds it.
void EnableNameIndex();
// Commits the peer's pending non-volatile image, records the mirror targets (and registers the
// mirror as the observer of completed writes) and copies the peer's images into the SMRAM
// stores.
[[nodiscard]] EFI_STATUS TakeOver(const NvramMailbox* Mailbox);
// Copies the chosen SMRAM images over the peer's images, whole.
void MirrorStores(BOOLEAN MirrorNv, BOOLEAN MirrorVolatile);
// Copies only what changed of the chosen images since their last mirror.
void MirrorStoreChanges(BOOLEAN MirrorNv, BOOLEAN MirrorVolatile);
// Every change of the bytes of a store image reports here, so the mirror knows what to copy:
// [Address, Address + Size) may have changed. Only bytes inside the non-volatile or the
// volatile SMRAM image count; any other address is ignored.
void NoteImageChange(const UINT8* Address, UINT64 Size);
// The observer of completed writes that TakeOver registers with the services: mirrors what
// changed of the images the write can have touched (both for a deletion or a write without
// boot-service access, else the non-volatile or the volatile one).
void MirrorCompletedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize);
