// The platform's flash device: what the driver calls to read, erase and program the flash areas
// of the non-volatile store.
#pragma once

#include "platform/uefi_base.h"

// The platform's flash interface, reached through the FlashDeviceProvider protocol.
typedef EFI_STATUS (EFIAPI *FLASH_READ)(UINT64 Address, UINTN Size, VOID* Buffer);
typedef EFI_STATUS (EFIAPI *FLASH_ERASE)(UINT64 Address, UINTN Size);
typedef EFI_STATUS (EFIAPI *FLASH_WRITE)(UINT64 Address, UINTN Size, const VOID* Buffer);
typedef EFI_STATUS (EFIAPI *FLASH_WRITE_ENABLE)();
typedef EFI_STATUS (EFIAPI *FLASH_WRITE_DISABLE)();

struct FlashDevice {
  FLASH_READ Read;
  FLASH_ERASE Erase;
  FLASH_WRITE Write;
  VOID* Unused;
  FLASH_WRITE_ENABLE WriteEnable;
  FLASH_WRITE_DISABLE WriteDisable;
};

typedef EFI_STATUS (EFIAPI *FLASH_DEVICE_GET)(FlashDevice** Device);

// The provider's first member hands out the device.
struct FlashDeviceProvider {
  FLASH_DEVICE_GET GetDevice;
};

inline constexpr EFI_GUID FlashDeviceProviderGuid = {0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};
