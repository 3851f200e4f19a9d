// Board components the driver finds in the SMM configuration table: the perspective-view
// table with its two blobs, and the board item service. The board firmware provides them; the
// host's stand-ins are in host/board_services.cpp.
#pragma once

#include "platform/uefi_base.h"

// The perspective-view table in the SMM configuration table.
inline constexpr EFI_GUID PerspectiveViewTableGuid = {0x95B92348, 0x0730, 0x428E, {0xAE, 0xC2, 0xE0, 0xB1, 0x2A, 0x6B, 0x23, 0xAA}};

// The perspective-view table (packed, little-endian). The header is bytes 0 to 17.
inline constexpr UINT32 PERSPECTIVE_VIEW_SIGNATURE = 0x56504B24;  // "$KPV"
inline constexpr UINTN PERSPECTIVE_VIEW_HEADER_SIZE = 18;
inline constexpr UINTN PERSPECTIVE_VIEW_TABLE_SIZE = 34;
inline constexpr UINTN PV_IMAGE_CHECKSUM = 8;
inline constexpr UINTN PV_IMAGE_SIZE = 9;
inline constexpr UINTN PV_XML_CHECKSUM = 13;
inline constexpr UINTN PV_XML_SIZE = 14;
inline constexpr UINTN PV_IMAGE_ADDRESS = 18;
inline constexpr UINTN PV_XML_ADDRESS = 26;
inline constexpr UINT32 PERSPECTIVE_VIEW_ATTRIBUTES = 0x06;

// The board item service in the SMM configuration table.
inline constexpr EFI_GUID BoardItemServiceGuid = {0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};

// One item of the board item service: a field of a setup variable. Shared with the service.
struct BoardItemRow {
  UINT64 Token;
  EFI_GUID VendorGuid;
  const CHAR16* Name;
  UINT64 Offset;
  UINT64 Size;
};
static_assert(sizeof(BoardItemRow) == 48);

typedef EFI_STATUS (EFIAPI *BOARD_ITEM_GET)(const BoardItemRow* Row, VOID** Value, UINTN* Size);
typedef EFI_STATUS (EFIAPI *BOARD_ITEM_SET)(const BoardItemRow* Row, const VOID* Value, UINTN Size);
struct BoardItemService {
  BOARD_ITEM_GET GetItem;
  BOARD_ITEM_SET SetItem;
};
