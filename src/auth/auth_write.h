// Authenticated writes: the descriptors in front of SetVariable data, time stamps and
// counters, the key that may sign each variable, and the platform's signature service that
// does the cryptography.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"
#include "update/record_write.h"

// ---- Descriptors

inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
inline constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
inline constexpr EFI_GUID EFI_CERT_TYPE_RSA2048_SHA256_GUID = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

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


// ---- The platform's signature service {91ABC830-16FC-4D9E-A189-5FC8BB411402}

struct SignatureKeyBlob {
  EFI_GUID Algorithm;
  UINT32 Size;
  UINT32 Reserved;
  const UINT8* Data;
};
static_assert(sizeof(SignatureKeyBlob) == 32);
static_assert(offsetof(SignatureKeyBlob, Data) == 24);

// SignedDataRequest operations and modes.
inline constexpr UINT8 SIGNED_DATA_VERIFY_WITH_CERT = 1;
inline constexpr UINT8 SIGNED_DATA_DIGEST_ALGORITHM = 6;
inline constexpr UINT8 SIGNED_DATA_VERIFY_RETURN_TRUSTED_CERT = 8;
inline constexpr UINT8 SIGNED_DATA_VERIFY_RETURN_SIGNER_ID = 9;
inline constexpr UINT8 SIGNED_DATA_VERIFY_RETURN_SIGNER_KEY = 11;
inline constexpr UINT32 SIGNED_DATA_MODE_QUERY = 1;
inline constexpr UINT32 SIGNED_DATA_MODE_VERIFY = 2;
// The algorithm byte that operation 6 reports.
inline constexpr UINT8 DIGEST_ALGORITHM_SHA256 = 1;
inline constexpr UINT8 DIGEST_ALGORITHM_SHA384 = 2;
inline constexpr UINT8 DIGEST_ALGORITHM_SHA512 = 3;

struct SignatureServiceProtocol;
typedef EFI_STATUS (EFIAPI *SIGNATURE_VERIFY_RSA)(const SignatureServiceProtocol* This, const SignatureKeyBlob* Key,
                                           const SignatureKeyBlob* Digest, const UINT8* Signature,
                                           UINT64 SignatureLength, UINT32 Flags);
typedef EFI_STATUS (EFIAPI *SIGNATURE_SIGNED_DATA_REQUEST)(const SignatureServiceProtocol* This, const UINT8* SignedData,
                                                    UINT64 SignedDataLength, const UINT8* TrustedCert,
                                                    UINT64 TrustedCertLength, UINT8** DataPointer,
                                                    UINT64* DataLength, UINT8 Operation, UINT32 Mode);
typedef EFI_STATUS (EFIAPI *SIGNATURE_HASH_CHUNKS)(const SignatureServiceProtocol* This, const EFI_GUID* Algorithm,
                                            UINT64 ChunkCount, const UINT8* const* ChunkPointers,
                                            const UINT64* ChunkLengths, UINT8* Digest);

// What the checks rely on, per SignedDataRequest operation (Mode 2 verifies the SignedData
// over the digest passed in *DataPointer):
//   1  success only when the signer is, or chains up to, TrustedCert (whole certificates);
//   6  (Mode 1) *DataPointer's byte names the SignedData's digest algorithm;
//   8  as 1, then *DataPointer/*DataLength are TrustedCert itself;
//   9  *DataPointer is 32 bytes that identify the signer certificate;
//   11 *DataPointer/*DataLength are the 256-byte modulus of the signer's key, handed back only
//      for an RSA-2048 key with public exponent 65537 (an EFI_CERT_RSA2048 entry stands for that
//      modulus with that exponent); any other key is refused.
// VerifyRsaSignature takes a bare modulus and uses exponent 65537.
struct SignatureServiceProtocol {
  SIGNATURE_VERIFY_RSA VerifyRsaSignature;
  SIGNATURE_SIGNED_DATA_REQUEST SignedDataRequest;
  SIGNATURE_HASH_CHUNKS HashChunks;
};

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
EFI_STATUS FindVariableData(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                            const UINT8** Data, UINTN* DataSize);
EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds);
// Reads "SecureBootSetup" (at most 7 bytes) into the cache; keeps the cache when the read fails.
void RefreshSecureBootSetupCache();

// Boolean hook lists the board supplies (empty in this build): the first true answer wins.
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
EFI_STATUS VerifyAuthenticatedWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                    VOID** Data, UINTN* DataSize, const VOID* ExistingData, UINTN ExistingDataSize,
                                    VariableAuthState* AuthState);
