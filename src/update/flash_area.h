// The flash area format: firmware-volume header, file header with its state byte, records.
#pragma once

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

inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// Stored (inverted) state bytes.
inline constexpr UINT8 AREA_STORED_NEW = 0xFC;       // 0x03: records being written
inline constexpr UINT8 AREA_STORED_OUTSIDE = 0xF8;   // 0x07: written outside this system
inline constexpr UINT8 AREA_STORED_ADOPTED = 0xF0;   // 0x0F: written or adopted here
inline constexpr UINT8 AREA_STORED_DELETED = 0xE0;   // 0x1F: superseded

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
// The state from a stored state byte.
UINT8 StateFromStored(UINT8 Stored);
// The state of an area image: 0x20 without a valid header.
UINT8 AreaState(const UINT8* Area, UINT64 Available);
bool StateIsValid(UINT8 State);
// Whether A is to be used rather than B; BValid reports B's validity (may be null).
bool Prefer(UINT8 A, UINT8 B, bool* BValid);
