// The Secure Boot variables the pre-SMM stage and the firmware's defaults share with the driver:
// the deployment mode, the vendor-keys state, "SecureBootSetup" and the CMOS byte that opens it.
#pragma once

#include "platform/uefi_base.h"

enum SecureBootMode : UINT32 {
  ModeUser = 0,
  ModeSetup = 1,
  ModeAudit = 2,
  ModeDeployed = 3,
};

inline constexpr EFI_GUID SecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr EFI_GUID DeploymentModeNvGuid = {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
inline constexpr EFI_GUID VendorKeysNvGuid = {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
inline constexpr UINT8 SECURE_BOOT_SETUP_CMOS_INDEX = 0x78;
inline constexpr UINT8 SECURE_BOOT_SETUP_CMOS_OPEN = 0x04;  // bit 2: writes of "SecureBootSetup" unguarded
inline constexpr UINTN SECURE_BOOT_SETUP_SIZE = 7;
