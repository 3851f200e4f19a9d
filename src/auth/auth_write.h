// Authenticated writes: the descriptors in front of SetVariable data, time stamps and
// counters and the key that may sign each variable. The cryptography is the platform's
// signature service (platform/signature_service.h).
#pragma once

#include <stddef.h>

#include "platform/signature_service.h"
#include "platform/uefi_base.h"
#include "update/record_write.h"

// ---- Descriptors

inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
inline constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
inline constexpr EFI_GUID EFI_CERT_TYPE_RSA2048_SHA256_GUID = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

// EFI_VARIABLE_AUTHENTICATION_2: TimeStamp (16), then WIN_CERTIFICATE_UEFI_GUID: dwLength u32,
// wRevision u16, wCertificateType u16, CertType GUID, CertData.
inline constexpr UINTN AUTH2_TIME_STAMP_SIZE = 16;
inline constexpr UINTN AUTH2_MIN_SIZE = 40;
inline constexpr UINT32 AUTH2_MIN_CERT_LENGTH = 24;
// EFI_VARIABLE_AUTHENTICATION: MonotonicCount u64, WIN_CERTIFICATE_UEFI_GUID header (24),
// HashType GUID, PublicKey[256], Signature[256].
inline constexpr UINTN AUTH1_DESCRIPTOR_SIZE = 560;
inline constexpr UINTN AUTH1_PUBLIC_KEY_OFFSET = 48;
inline constexpr UINTN AUTH1_SIGNATURE_OFFSET = 304;
inline constexpr UINTN RSA2048_SIZE = 256;

// ---- Classification and predicates

enum AuthVariableKind : UINT32 {
  ImageSecurityDatabase = 0,
  PlatformKey = 1,
  KeyExchangeKey = 2,
  OsRecoveryVariable = 3,
  PrivateAuthenticated = 4,
};

AuthVariableKind ClassifyAuthVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool IsPlatformKeyEnrolled();
// True when the Secure Boot keys may be changed without signatures.
bool KeyManagementAuthorised();
// The variable's data where it lies in its store (no copy), across the whole store set.
[[nodiscard]] EFI_STATUS FindVariableData(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                          const UINT8** Data, UINTN* DataSize);
[[nodiscard]] EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds);
// Reads "SecureBootSetup" (at most 7 bytes) into the cache; keeps the cache when the read fails.
void RefreshSecureBootSetupCache();

// Boolean hook lists, answered by the board filters: the first true answer wins.
typedef bool (*AUTH_BOOL_HOOK)();
extern const AUTH_BOOL_HOOK KeyAccessHooks[];
extern const AUTH_BOOL_HOOK CustomModeHooks[];

// The check of one authenticated write. On success *Data/*DataSize describe the payload
// without the descriptor (for an append, possibly a pruned copy in SMRAM owned by this
// subsystem; the caller's buffer is never written). *Attributes changes in one case only: an
// append to a key or database variable whose stored value has bytes behind its last list
// loses EFI_VARIABLE_APPEND_WRITE, and *Data is then the whole repaired value to store.
// EFI_ALREADY_STARTED: nothing to write. Any other error: nothing may be written and
// *Data/*DataSize are meaningless.
[[nodiscard]] EFI_STATUS VerifyAuthenticatedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                                  UINT32* Attributes, VOID** Data, UINTN* DataSize,
                                                  const VOID* ExistingData, UINTN ExistingDataSize,
                                                  VariableAuthState* AuthState);
