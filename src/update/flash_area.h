// The flash area format: firmware-volume header, file header with its state byte, records.
#pragma once

#include "platform/area_state.h"
#include "platform/uefi_base.h"

inline constexpr UINT32 FV_LENGTH_OFFSET = 32;
inline constexpr UINT32 FV_SIGNATURE_OFFSET = 40;
inline constexpr UINT32 FV_HEADER_LENGTH_OFFSET = 48;
inline constexpr UINT32 FV_EXT_HEADER_OFFSET_OFFSET = 52;
inline constexpr UINT32 FV_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr UINT32 FV_HEADER_LENGTH = 72;
inline constexpr UINT32 FFS_FILE_HEADER_SIZE = 24;
inline constexpr UINT32 FFS_STATE_OFFSET = 23;  // within the file header
inline constexpr UINT32 AREA_PROBE_SIZE = 256;  // bytes read from each area to choose one

// The volume's file system (system NV data) and the name of the store's raw file.
inline constexpr EFI_GUID SystemNvDataFvGuid = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
inline constexpr EFI_GUID NvarStoreFileGuid = {0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

// Writes a complete area header into the first 96 bytes of Area: the volume header (file-system
// GUID, FvLength, attributes, block map, checksum) and the raw file header (name, size, header
// checksum) with the stored state byte State.
void WriteAreaHeader(UINT8* Area, UINT64 AreaSize, UINT8 State);

// H, the length of the area header before the file header, or 0 when it is not valid. Reads
// only the first Available bytes of Area; H + 24 must also fit in them.
UINT32 AreaHeaderLength(const UINT8* Area, UINT64 Available);
// H + 24, or 0.
UINT32 AreaHeaderRegion(const UINT8* Area, UINT64 Available);
// The state of an area image: AREA_STATE_ERASED without a valid header. StateFromStored,
// StateIsValid and Prefer are in platform/area_state.h.
UINT8 AreaState(const UINT8* Area, UINT64 Available);
