// Secure Boot mode, the key variables and the read-only status variables.
#pragma once

#include "platform/secure_boot_variables.h"
#include "platform/uefi_base.h"

// Start-up: mode, vendor-keys state and the setup cache from the stores. Returns the status of
// the "VendorKeysNv" lookup; start-up wires the signature service only on success.
EFI_STATUS InitSecureBootState();
// Notification handlers.
EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI SignatureServiceNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

EFI_STATUS StoreDeploymentMode(SecureBootMode Mode);
EFI_STATUS ChangeSecureBootMode(SecureBootMode NewMode);
EFI_STATUS PublishStatusByte(const CHAR16* Name, const UINT8* Value);
EFI_STATUS RefreshSecureBootState();

// SetVariable pre-hooks, in their list order. SecureBootSetupGuard also refuses writes from
// outside SMM after ready-to-lock of every variable that entitles key management
// ("SecureBootSetup" and its factory alias, "SystemAccess", "OruSecureBootAccess").
EFI_STATUS SecureBootSetupGuard(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                VOID* Data);
EFI_STATUS SecureBootKeyHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                             VOID* Data);
EFI_STATUS ReadOnlyStatusHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID* Data);
