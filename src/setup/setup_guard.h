// The setup-variable write guard: the setup lock, the setup password, the password-service
// probe and the "NvLockMailbox" command mailbox.
#pragma once

#include "platform/setup_services.h"
#include "platform/uefi_base.h"
#include "support/hooks.h"

inline constexpr EFI_GUID SetupPasswordGuid = {0x5855CE1B, 0xFB8E, 0x47E4, {0xBC, 0x1A, 0x39, 0xEC, 0xAA, 0x0C, 0x96, 0xCF}};
inline constexpr EFI_GUID NvLockMailboxGuid = {0x504AF431, 0x3025, 0x4D32, {0x9F, 0xBF, 0xE9, 0xF3, 0x18, 0x55, 0x55, 0x1D}};
inline constexpr EFI_GUID MonotonicCounterGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

// "Setup" is read into this many bytes; the guard setting is the byte at SETUP_GUARD_OFFSET.
inline constexpr UINTN SETUP_READ_SIZE = 3476;
inline constexpr UINTN SETUP_GUARD_OFFSET = 3286;
inline constexpr UINT8 SETUP_GUARD_UNKNOWN = 0xFF;
inline constexpr UINT16 PASSWORD_FAILURE_LIMIT = 3;

// NvLockMailbox commands: signature (little-endian) at 0, value at 4, flag at 5.
inline constexpr UINT32 NV_LOCK_SET_LOCK = 0x71448F16;    // "ANV$"
inline constexpr UINT32 NV_LOCK_SET_BYPASS = 0x66719A39;  // "ANS$"
inline constexpr UINTN NV_LOCK_COMMAND_SIZE = 6;

// Results of CheckSetupPassword.
inline constexpr UINTN SETUP_PASSWORD_NONE = 0;
inline constexpr UINTN SETUP_PASSWORD_FIRST = 1;
inline constexpr UINTN SETUP_PASSWORD_SECOND = 2;
inline constexpr UINTN SETUP_PASSWORD_WRONG = 3;

// First SetVariable pre-hook.
[[nodiscard]] EFI_STATUS SetupGuardHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                        VOID* Data);
// Password entry ("$SETUPPASSWD", "$SETUPPASSWDANY").
[[nodiscard]] EFI_STATUS SetupPasswordHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                           UINTN DataSize, VOID* Data);
extern const SET_VARIABLE_HOOK SetupPasswordHooks[];

UINTN CheckSetupPassword(const VOID* Data, UINTN DataSize);
void ReleaseLockIfNoPassword();
[[nodiscard]] EFI_STATUS LockedWriteFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                           UINTN DataSize, VOID* Data);
// Whether the setup lock refuses writes now.
bool SetupLockInForce();

