// EFI_FIRMWARE_VOLUME2_PROTOCOL; the driver reads one raw section through it.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

typedef UINT8 EFI_SECTION_TYPE;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
// With *Buffer none the volume allocates the buffer from boot-services pool.
typedef EFI_STATUS (EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                          EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                          UINTN* BufferSize, UINT32* AuthenticationStatus);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID* GetVolumeAttributes;
  VOID* SetVolumeAttributes;
  VOID* ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID* WriteFile;
  VOID* GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID* GetInfo;
  VOID* SetInfo;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);

inline constexpr EFI_GUID EfiFirmwareVolume2ProtocolGuid = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
// The file that carries the built-in defaults image.
inline constexpr EFI_GUID DefaultsImageFileGuid = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
