// A small, strict DER reader for X.509 certificates and its private scratch pool.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

// The pool block that start-up takes from SMRAM, and its layout.
inline constexpr UINTN SCRATCH_POOL_BLOCK_SIZE = 0x10000;
inline constexpr UINTN SCRATCH_POOL_HEADER_SIZE = 40;
inline constexpr UINTN SCRATCH_POOL_REGION_SIZE = SCRATCH_POOL_BLOCK_SIZE - SCRATCH_POOL_HEADER_SIZE;
inline constexpr UINTN SCRATCH_GRANULE_SIZE = 128;
inline constexpr UINTN SCRATCH_MAX_GRANULES = 255;

// One handed-out block; descriptors grow downwards from Top, Head is the most recent.
struct ScratchDescriptor {
  UINT8* Block;
  UINT8 Granules;
  UINT8 InUse;
  UINT8 Reserved[6];
};
static_assert(sizeof(ScratchDescriptor) == 16);

// Lives in the first 40 bytes of the pool block.
struct ScratchPoolHeader {
  UINT8* Base;
  UINT64 Size;
  ScratchDescriptor* Head;  // none until the first reset
  ScratchDescriptor* Top;   // the last descriptor slot, at the end of the region
  UINT64 Reserved;
};
static_assert(sizeof(ScratchPoolHeader) == SCRATCH_POOL_HEADER_SIZE);
static_assert(offsetof(ScratchPoolHeader, Head) == 16);
static_assert(offsetof(ScratchPoolHeader, Top) == 24);

// Writes the pool header into a fresh SCRATCH_POOL_BLOCK_SIZE-byte SMRAM block (8-byte
// aligned) and makes it the reader's pool. Start-up calls it once, when
// ScratchPoolExists() is false and the block was obtained.
void InitScratchPool(VOID* Block);
bool ScratchPoolExists();
void ResetScratchPool();
VOID* ScratchAllocate(UINTN Size);
void ScratchFree(VOID* Pointer);

// One identifier and length as read.
struct DerElement {
  const UINT8* Content;
  UINT8 Identifier;
  UINT8 Class;  // 0 universal, 1 application, 2 context-specific, 3 private
  UINT8 Constructed;
  UINT32 Tag;
  UINT32 Length;
};

inline constexpr UINTN OID_MAX_ARCS = 20;
struct OidArcs {
  UINT32 Arc[OID_MAX_ARCS];
  UINT64 Count;
};

inline constexpr UINT32 NAME_KIND_DOMAIN_COMPONENT = 1;
inline constexpr UINT32 NAME_KIND_COMMON_NAME = 2;
inline constexpr UINT32 NAME_KIND_COUNTRY = 3;
inline constexpr UINT32 NAME_KIND_LOCALITY = 4;
inline constexpr UINT32 NAME_KIND_STATE_OR_PROVINCE = 5;
inline constexpr UINT32 NAME_KIND_ORGANIZATION = 6;
inline constexpr UINT32 NAME_KIND_ORGANIZATIONAL_UNIT = 7;

inline constexpr UINTN NAME_MAX_ATTRIBUTES = 20;
struct NameAttribute {
  UINT32 Kind;
  CHAR8* Value;  // zero-terminated, in the pool
};
struct NameAttributes {
  NameAttribute Entries[NAME_MAX_ATTRIBUTES];
  UINT64 Count;
  CHAR8* Email;  // the last emailAddress, or none
};

inline constexpr UINT32 CERT_EXT_BASIC_CONSTRAINTS = 0x1;
inline constexpr UINT32 CERT_EXT_PATH_LEN_CONSTRAINT = 0x2;
inline constexpr UINT32 CERT_EXT_KEY_USAGE = 0x4;

// Pointers point into the certificate buffer; Name strings live in the pool. Valid until
// the next ResetScratchPool.
struct CertificateInfo {
  UINT32 Version;  // 0, 1 or 2 for versions 1 to 3
  UINT8 SerialNumber[20];
  UINT64 SerialNumberLength;
  OidArcs TbsSignatureAlgorithm;
  NameAttributes Issuer;
  NameAttributes Subject;
  UINT32 NotBefore;
  UINT32 NotAfter;
  OidArcs PublicKeyAlgorithm;
  const UINT8* PublicKey;
  UINT64 PublicKeyLength;
  OidArcs SignatureAlgorithm;
  const UINT8* SignatureValue;
  UINT64 SignatureValueLength;
  UINT32 ExtensionFlags;
  UINT32 CaFlag;
  UINT32 PathLenConstraint;
  UINT32 KeyUsage;
  const UINT8* Certificate;
  UINT64 CertificateLength;
  const UINT8* Tbs;
  UINT64 TbsLength;
};

// Returns the certificate's record in the pool, or none when it cannot be read or the pool
// is exhausted.
CertificateInfo* ParseX509Certificate(const UINT8* Der, UINTN Length);

// Return 0 or -1.
int ReadDerElement(const UINT8* Data, UINTN Length, DerElement* Element);
int ReadOid(const UINT8* Data, UINTN Length, OidArcs* Arcs, const UINT8** Next);

// ASCII decimal number: EFI_SUCCESS, EFI_INVALID_PARAMETER (null or over 1,000,000 characters)
// or EFI_UNSUPPORTED (saturated at 2^64 - 1).
EFI_STATUS ParseDecimal(const CHAR8* String, UINT64* Value);
