// The platform's signature service {91ABC830-16FC-4D9E-A189-5FC8BB411402} (SignatureServiceGuid
// in platform/smm.h): the cryptography the authenticated-write checks call. The platform
// installs it in the SMM protocol database; the host implements it in host/signature_service.cpp.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

// The digest algorithms of HashChunks.
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA384_GUID = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID EFI_HASH_ALGORITHM_SHA512_GUID = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

struct SignatureKeyBlob {
  EFI_GUID Algorithm;
  UINT32 Size;
  UINT32 Reserved;
  const UINT8* Data;
};
static_assert(sizeof(SignatureKeyBlob) == 32);
static_assert(offsetof(SignatureKeyBlob, Data) == 24);

// SignedDataRequest operations, and what the checks rely on from each. Every operation but the
// digest-algorithm query runs in the verify mode, which verifies the SignedData over the digest
// passed in *DataPointer.
// Success only when the signer is, or chains up to, TrustedCert (whole certificates compared).
inline constexpr UINT8 SIGNED_DATA_VERIFY_WITH_CERT = 1;
// In the query mode: *DataPointer's byte names the SignedData's digest algorithm.
inline constexpr UINT8 SIGNED_DATA_DIGEST_ALGORITHM = 6;
// As SIGNED_DATA_VERIFY_WITH_CERT, then *DataPointer/*DataLength are TrustedCert itself.
inline constexpr UINT8 SIGNED_DATA_VERIFY_RETURN_TRUSTED_CERT = 8;
// *DataPointer is 32 bytes that identify the signer certificate.
inline constexpr UINT8 SIGNED_DATA_VERIFY_RETURN_SIGNER_ID = 9;
// *DataPointer/*DataLength are the 256-byte modulus of the signer's key, handed back only for an
// RSA-2048 key with public exponent 65537 (an EFI_CERT_RSA2048 entry stands for that modulus
// with that exponent); any other key is refused.
inline constexpr UINT8 SIGNED_DATA_VERIFY_RETURN_SIGNER_KEY = 11;
inline constexpr UINT32 SIGNED_DATA_MODE_QUERY = 1;
inline constexpr UINT32 SIGNED_DATA_MODE_VERIFY = 2;
// The algorithm byte that the digest-algorithm query reports.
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

// VerifyRsaSignature takes a bare modulus and uses exponent 65537.
struct SignatureServiceProtocol {
  SIGNATURE_VERIFY_RSA VerifyRsaSignature;
  SIGNATURE_SIGNED_DATA_REQUEST SignedDataRequest;
  SIGNATURE_HASH_CHUNKS HashChunks;
};
