// HOB list headers and the HOBs the driver reads.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // the whole HOB in bytes
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// A GUID-extension HOB; its data follows at offset 24.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// The first HOB of every list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

// The platform's store-location HOB.
inline constexpr EFI_GUID StoreLocationHobGuid = {0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
struct StoreLocationHob {
  EFI_HOB_GUID_TYPE Header;
  UINT64 NvStoreAddress;
  UINT64 SpareStoreAddress;  // 0: one flash area only
  UINT32 NvStoreSize;
  UINT32 Reserved1;  // not read
  UINT32 HobStoreFlags;
  UINT32 Reserved2;
};
static_assert(sizeof(StoreLocationHob) == 56);
static_assert(offsetof(StoreLocationHob, NvStoreAddress) == 24);
static_assert(offsetof(StoreLocationHob, SpareStoreAddress) == 32);
static_assert(offsetof(StoreLocationHob, NvStoreSize) == 40);
static_assert(offsetof(StoreLocationHob, HobStoreFlags) == 48);
// The fields end here; a shorter HOB is not a store location.
inline constexpr UINT16 STORE_LOCATION_HOB_MIN_LENGTH = 52;

// The platform's setting for the name index, optional. Without it the index grows with the
// stores and serves every phase.
inline constexpr EFI_GUID NameIndexSettingHobGuid = {0x3D1B6A52, 0x8E07, 0x4C9F, {0xA4, 0x61, 0x2B, 0x90, 0x5C, 0xE3, 0x17, 0x4D}};
struct NameIndexSettingHob {
  EFI_HOB_GUID_TYPE Header;
  // 0: no index, every lookup walks the stores. Otherwise a node pool of this many bytes of
  // SMRAM pages taken at start-up and never grown (65,536 for the classic footprint), which
  // exit boot services switches off for good.
  UINT32 FixedPoolSize;
  UINT32 Reserved;
};
static_assert(sizeof(NameIndexSettingHob) == 32);
inline constexpr UINT16 NAME_INDEX_SETTING_HOB_MIN_LENGTH = 28;

// Early-phase write HOBs and the variable-store HOB in its two forms.
inline constexpr EFI_GUID EarlyWriteHobGuid = {0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
inline constexpr EFI_GUID AuthVariableStoreHobGuid = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID VariableStoreHobGuid = {0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
