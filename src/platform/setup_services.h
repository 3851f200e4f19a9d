// The board's setup data as the setup browser and other SMM code share it with the driver: the
// "Setup" and "ORUVEXSetup" variables, the scrambled password fields the browser stores, and the
// setup-lock control block the driver publishes in the SMM configuration table.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID SetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID OruvexSetupGuid = {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};

// "ORUVEXSetup": two 40-byte scrambled password fields, then one byte not used here.
inline constexpr UINTN ORUVEX_SETUP_READ_SIZE = 81;
inline constexpr UINTN SETUP_PASSWORD_FIELD_SIZE = 40;
inline constexpr UINTN SETUP_PASSWORD_UNITS = 20;
// The multiplier of the password scrambling; the setup browser stores the fields with it.
inline constexpr UINT16 SETUP_PASSWORD_MULTIPLIER = 0x4B5D;

// The setup-lock control block is published under this GUID in the SMM configuration table.
inline constexpr EFI_GUID SetupLockControlGuid = {0x2441822E, 0x7E0C, 0x4D66, {0x8F, 0x32, 0xC9, 0xB2, 0xEA, 0xCE, 0x40, 0x03}};
// The control block that other SMM code finds in the SMM configuration table.
struct SetupLockControlBlock {
  UINT8 Enable;  // 0 disables the lock
  UINT8 Bypass;  // non-zero lifts it
};
static_assert(sizeof(SetupLockControlBlock) == 2);

// Scrambles Units (at most 20) UTF-16 units into a zeroed 21-unit buffer, as the browser stores
// a password field. The driver provides it (src/setup/setup_guard.cpp).
void ScrambleSetupPassword(const CHAR16* Password, UINTN Units, CHAR16 Out[SETUP_PASSWORD_UNITS + 1]);
