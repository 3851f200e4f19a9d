// Signature-list payloads of PK, KEK and the image-security databases: shape checks, the
// bounded walk over stored lists, and the append merge that drops signatures already stored.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID EFI_CERT_X509_SHA256_GUID = {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA384_GUID = {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID EFI_CERT_X509_SHA512_GUID = {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID EFI_CERT_X509_GUID = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID EFI_CERT_RSA2048_GUID = {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
inline constexpr EFI_GUID EFI_CERT_RSA2048_SHA256_GUID = {0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}};
inline constexpr EFI_GUID EFI_CERT_RSA2048_SHA1_GUID = {0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}};
inline constexpr EFI_GUID EFI_CERT_EXTERNAL_MANAGEMENT_GUID = {0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}};

inline constexpr UINTN ACCEPTED_SIGNATURE_TYPE_COUNT = 9;
// In the order in which they are searched.
extern const EFI_GUID AcceptedSignatureTypes[ACCEPTED_SIGNATURE_TYPE_COUNT];

// EFI_SIGNATURE_LIST header: SignatureType at 0, SignatureListSize at 16,
// SignatureHeaderSize at 20, SignatureSize at 24; entries (SignatureOwner, SignatureData) follow.
inline constexpr UINT32 SIGNATURE_LIST_HEADER_SIZE = 28;
inline constexpr UINT32 SIGNATURE_OWNER_SIZE = 16;
inline constexpr UINT32 SIGNATURE_LIST_MIN_SIZE = 45;
inline constexpr UINT32 SIGNATURE_PAYLOAD_MAX = 0x30000;

// One list as the bounded walk found it. EntryCount is 0 when SignatureSize is below 16.
struct SignatureListView {
  const UINT8* List;
  EFI_GUID SignatureType;
  UINT32 ListSize;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
  UINT64 EntryCount;
  const UINT8* FirstEntry;  // List + 28 + HeaderSize
};

// Steps through the lists of Data[0, Size) from *Offset. Returns false when fewer than 28 bytes
// remain, or the list's SignatureListSize is below 28 + SignatureHeaderSize or above the bytes
// left; otherwise fills View and advances *Offset past the list (always by at least 28 bytes).
// Lists without entries are returned too; callers pass over them. For stored lists, which are
// hostile input.
bool NextSignatureList(const UINT8* Data, UINTN Size, UINTN* Offset, SignatureListView* View);

// EFI_SUCCESS, EFI_INVALID_PARAMETER or EFI_SECURITY_VIOLATION; *ListCount (when not null)
// receives the number of lists accepted. Bytes after the last list are refused
// (EFI_INVALID_PARAMETER): a valid payload is a whole sequence of lists.
[[nodiscard]] EFI_STATUS ValidateSignatureLists(const VOID* Payload, UINTN Size, UINTN* ListCount);

// Append merge. Never writes Payload: the pruned payload is built in a private SMRAM buffer of
// this module, returned through *Pruned and valid until the next call; *DataSize is in/out.
// When there is nothing to prune against (no existing data, or Payload is ExistingData),
// *Pruned is Payload itself. EFI_SUCCESS, EFI_ALREADY_STARTED (nothing new remains) or
// EFI_OUT_OF_RESOURCES (no SMRAM for the copy).
[[nodiscard]] EFI_STATUS RemoveDuplicateSignatures(const VOID* Payload, UINTN* DataSize, const VOID* ExistingData,
                                                   UINTN ExistingDataSize, VOID** Pruned);

// How many leading bytes of Data form whole lists (the walk of NextSignatureList).
UINTN WholeSignatureListsSize(const VOID* Data, UINTN Size);

// An append to a stored value whose tail is not a list: the value to store instead is the
// stored whole lists (the first WholeSize bytes of ExistingData), then the payload pruned
// against them. Built in the private merge buffer (valid until the next call).
[[nodiscard]] EFI_STATUS RepairedAppend(const VOID* Payload, UINTN PayloadSize, const VOID* ExistingData,
                                        UINTN WholeSize, VOID** Value, UINTN* ValueSize);

// The merge itself, in place, on a buffer the caller owns (never a caller's request buffer).
[[nodiscard]] EFI_STATUS PruneSignatureLists(UINT8* Payload, UINTN* DataSize, const UINT8* ExistingData,
                                             UINTN ExistingDataSize);
