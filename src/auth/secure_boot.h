// Secure Boot mode, the key variables and the read-only status variables.
#pragma once

#include "platform/secure_boot_variables.h"
#include "platform/uefi_base.h"

// Start-up: mode, vendor-keys state and the setup cache from the stores. Returns the status of
// the "VendorKeysNv" lookup; start-up wires the signature service only on success.
[[nodiscard]] EFI_STATUS InitSecureBootState();
// Notification handlers: the end of the pre-boot phase (clears PreBootPhase and publishes
// "AuthVarPreBootPhase" = 0), and the signature service's installation (records the interface).
[[nodiscard]] EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
[[nodiscard]] EFI_STATUS EFIAPI SignatureServiceNotification(const EFI_GUID* Protocol, VOID* Interface,
                                                             EFI_HANDLE Handle);

// The write the mode and status variables go through: one byte, with the rules and the store
// core but no hook (the request that stored a key has been judged already).
typedef EFI_STATUS (*STATUS_BYTE_WRITE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                        UINT8 Value);

// After the store core answered a write of (VariableName, VendorGuid) with CoreStatus: when
// that stored a key (PK, KEK, a signature database, an OS-recovery variable), the vendor-keys
// state follows and, after PK, the mode and "SecureBoot", written through Write. A failure
// there does not make the stored key look refused (the caller would retry a write that took
// effect; the next boot derives them from the store again): the answer is then EFI_SUCCESS.
// Any other write keeps CoreStatus.
[[nodiscard]] EFI_STATUS SecureBootKeyStored(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             EFI_STATUS CoreStatus, STATUS_BYTE_WRITE Write);

// SecureBootSetupGuard's verdict on the factory alias "KeloFtmSecureBootSetup": the pipeline
// writes the request as "SecureBootSetup" under the same GUID, the rules and the pre-hooks
// judging the real name while AliasWriteActive is set.
inline constexpr EFI_STATUS WRITE_AS_SECURE_BOOT_SETUP = 0x8000000000000060ULL;

// SetVariable pre-hooks, in their list order. SecureBootSetupGuard also refuses writes from
// outside SMM after ready-to-lock of every variable that entitles key management
// ("SecureBootSetup" and its factory alias, "SystemAccess", "OruSecureBootAccess").
[[nodiscard]] EFI_STATUS SecureBootSetupGuard(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, VOID* Data);
[[nodiscard]] EFI_STATUS ReadOnlyStatusHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                            UINTN DataSize, VOID* Data);
