/*
 * Checks signature-list payloads and strips from an append the signatures that are already stored.
 * ValidateSignatureLists judges a new payload as a whole and runs the certificate parser on X.509
 * lists, which clears the shared scratch pool. The merge side rests on NextSignatureList, whose
 * walk ends at the first malformed list. Both append paths copy their input into one buffer kept
 * in gState.Auth, prune it there and hand out a pointer to it, so a result must be used before the
 * next merge.
 */
#include "auth/signature_list.h"

#include "auth/x509.h"
#include "support/smm_services.h"
#include "../state.h"
#include "store/store_types.h"
#include "support/support.h"

// The array must hold exactly ACCEPTED_SIGNATURE_TYPE_COUNT entries: with fewer initialisers the
// last slots would be all-zero GUIDs, and IsAcceptedType would accept a list of that type.
const EFI_GUID AcceptedSignatureTypes[ACCEPTED_SIGNATURE_TYPE_COUNT] = {
    EFI_CERT_X509_SHA256_GUID,    EFI_CERT_X509_SHA384_GUID,    EFI_CERT_X509_SHA512_GUID,
    EFI_CERT_SHA256_GUID,         EFI_CERT_X509_GUID,           EFI_CERT_RSA2048_GUID,
    EFI_CERT_RSA2048_SHA256_GUID, EFI_CERT_RSA2048_SHA1_GUID,   EFI_CERT_EXTERNAL_MANAGEMENT_GUID,
};

namespace {

// The type is copied to a local first because a list can start at any byte offset, where reading
// it as an EFI_GUID could be misaligned.
bool IsAcceptedType(const UINT8* Type) {
  EFI_GUID Guid;
  MemCopy(&Guid, Type, sizeof(Guid));
  for (const EFI_GUID& Accepted : AcceptedSignatureTypes) {
    if (GuidEqual(&Guid, &Accepted)) return true;
  }
  return false;
}

bool IsType(const UINT8* Type, const EFI_GUID& Guid) {
  EFI_GUID Found;
  MemCopy(&Found, Type, sizeof(Found));
  return GuidEqual(&Found, &Guid);
}

}  // namespace

// The end of the data and a malformed list both return false, and both leave *Offset and *View
// unchanged.
bool NextSignatureList(const UINT8* Data, UINTN Size, UINTN* Offset, SignatureListView* View) {
  if (Data == nullptr || *Offset > Size) return false;
  UINTN Left = Size - *Offset;
  if (Left < SIGNATURE_LIST_HEADER_SIZE) return false;
  const UINT8* List = Data + *Offset;
  UINT32 ListSize = ReadU32(List + 16);
  UINT32 HeaderSize = ReadU32(List + 20);
  UINT32 SignatureSize = ReadU32(List + 24);
  if ((UINT64)ListSize > Left) return false;
  // The sum is taken in 64 bits so that it cannot wrap: in 32 bits a HeaderSize of 0xFFFFFFF0 plus
  // 28 would give 12 and pass.
  if ((UINT64)ListSize < (UINT64)SIGNATURE_LIST_HEADER_SIZE + HeaderSize) return false;
  View->List = List;
  MemCopy(&View->SignatureType, List, sizeof(EFI_GUID));
  View->ListSize = ListSize;
  View->HeaderSize = HeaderSize;
  View->SignatureSize = SignatureSize;
  View->FirstEntry = List + SIGNATURE_LIST_HEADER_SIZE + HeaderSize;
  // Testing SignatureSize first also avoids a division by zero. A 124-byte list without a header
  // and with 48-byte entries gives (124 - 28) / 48 = 2; a remainder is not counted.
  View->EntryCount = SignatureSize < SIGNATURE_OWNER_SIZE
                         ? 0
                         : ((UINT64)ListSize - SIGNATURE_LIST_HEADER_SIZE - HeaderSize) / SignatureSize;
  *Offset += ListSize;
  return true;
}

// EFI_SECURITY_VIOLATION means that the size is out of range or that not even one list could be
// read; a list that is readable but breaks a rule gives EFI_INVALID_PARAMETER. *ListCount is
// written only when the whole payload has been walked without a refusal.
EFI_STATUS ValidateSignatureLists(const VOID* Payload, UINTN Size, UINTN* ListCount) {
  if (Payload == nullptr || Size == 0 || Size > SIGNATURE_PAYLOAD_MAX) return EFI_SECURITY_VIOLATION;
  const auto* Data = (const UINT8*)Payload;
  EFI_STATUS Result = EFI_SECURITY_VIOLATION;
  UINTN Count = 0;
  UINTN Offset = 0;
  while (Size - Offset >= SIGNATURE_LIST_HEADER_SIZE) {
    const UINT8* List = Data + Offset;
    UINT32 ListSize = ReadU32(List + 16);
    UINT32 HeaderSize = ReadU32(List + 20);
    UINT32 SignatureSize = ReadU32(List + 24);
    // What this break means depends on the lists before it: with none accepted the result stays
    // EFI_SECURITY_VIOLATION, otherwise the check after the loop refuses the leftover bytes.
    if ((UINT64)ListSize > Size - Offset) break;
    if (!IsAcceptedType(List)) return EFI_INVALID_PARAMETER;
    // The minimum of 45 is the 28-byte header, a 16-byte owner and one byte of signature data.
    if (ListSize < SIGNATURE_LIST_MIN_SIZE || ListSize > SIGNATURE_PAYLOAD_MAX) return EFI_INVALID_PARAMETER;
    if (HeaderSize != 0) return EFI_INVALID_PARAMETER;
    // The lower bound comes first because it keeps the remainder from dividing by zero.
    if (SignatureSize < SIGNATURE_OWNER_SIZE || (ListSize - SIGNATURE_LIST_HEADER_SIZE) % SignatureSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (IsType(List, EFI_CERT_X509_GUID)) {
      // The entry fits: ListSize - 28 is a non-zero multiple of SignatureSize.
      ResetScratchPool();
      CertificateInfo* Certificate = ParseX509Certificate(List + SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE,
                                                          SignatureSize - SIGNATURE_OWNER_SIZE);
      // The parse result is wiped here, so afterwards the pointer may only be compared with null.
      ResetScratchPool();
      if (Certificate == nullptr) return EFI_INVALID_PARAMETER;
    }
    Count++;
    Result = EFI_SUCCESS;
    Offset += ListSize;
  }
  // A stored value is always a whole sequence of lists: bytes behind the last one would sit
  // in front of every list appended later, where no reader finds it.
  if (Count != 0 && Offset != Size) return EFI_INVALID_PARAMETER;
  if (ListCount != nullptr) *ListCount = Count;
  return Result;
}

// Returns 0 when the first list is already malformed. A 76-byte list followed by 10 stray bytes
// gives 76.
UINTN WholeSignatureListsSize(const VOID* Data, UINTN Size) {
  UINTN Offset = 0;
  SignatureListView View;
  UINTN Whole = 0;
  while (NextSignatureList((const UINT8*)Data, Size, &Offset, &View)) Whole = Offset;
  return Whole;
}

// For each stored signature the whole payload is walked again, and each entry with the same type,
// size and data is cut out by moving the rest down. The owner GUID is skipped in the comparison,
// so the same signature under another owner counts as a duplicate.
EFI_STATUS PruneSignatureLists(UINT8* Payload, UINTN* DataSize, const UINT8* ExistingData,
                               UINTN ExistingDataSize) {
  // Pruning a payload against itself would match each of its own entries and empty it.
  if (ExistingData == nullptr || ExistingDataSize == 0 || Payload == ExistingData) return EFI_SUCCESS;
  UINTN Size = *DataSize;
  UINTN ExistingOffset = 0;
  SignatureListView Stored;
  while (NextSignatureList(ExistingData, ExistingDataSize, &ExistingOffset, &Stored)) {
    if (Stored.EntryCount == 0) continue;
    UINT32 EntrySize = Stored.SignatureSize;
    UINT32 SignatureDataSize = EntrySize - SIGNATURE_OWNER_SIZE;
    for (UINT64 I = 0; I < Stored.EntryCount; I++) {
      const UINT8* Wanted = Stored.FirstEntry + I * EntrySize + SIGNATURE_OWNER_SIZE;
      UINTN Offset = 0;
      while (true) {
        UINTN At = Offset;
        SignatureListView List;
        if (!NextSignatureList(Payload, Size, &At, &List)) break;
        // Equal entry sizes are required before the comparison below, which reads
        // SignatureDataSize bytes from both sides.
        if (List.EntryCount == 0 || List.SignatureSize != EntrySize ||
            !GuidEqual(&List.SignatureType, &Stored.SignatureType)) {
          Offset = At;
          continue;
        }
        // N keeps the original count while entries are cut. With entries A, B, C and B stored, K =
        // 1 removes B and leaves Entry in place, where C now lies, and K = 2 tests C.
        UINT64 N = List.EntryCount;
        UINTN Entry = Offset + SIGNATURE_LIST_HEADER_SIZE + List.HeaderSize;
        UINT32 ListSize = List.ListSize;
        bool RemovedList = false;
        for (UINT64 K = 0; K < N; K++) {
          if (MemCompare(Wanted, Payload + Entry + SIGNATURE_OWNER_SIZE, SignatureDataSize) != 0) {
            Entry += EntrySize;
            continue;
          }
          // The only entry takes its list header with it, so no empty list is left in its place.
          if (N == 1) {
            // Source and destination can overlap, so this and the move below need MemCopy to cope
            // with overlapping ranges.
            MemCopy(Payload + Offset, Payload + Offset + ListSize, Size - Offset - ListSize);
            Size -= ListSize;
            RemovedList = true;
            break;
          }
          MemCopy(Payload + Entry, Payload + Entry + EntrySize, Size - Entry - EntrySize);
          ListSize -= EntrySize;
          // The size in the buffer must shrink with the list, because the walk for the next stored
          // signature reads it again.
          WriteU32(Payload + Offset + 16, ListSize);
          Size -= EntrySize;
        }
        // A removed list leaves the next one where it started.
        if (!RemovedList) Offset += ListSize;
      }
    }
  }
  *DataSize = Size;
  return Size == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

namespace {

// The private merge buffer, with room for at least Size bytes.
UINT8* MergeBuffer(UINTN Size) {
  AuthState& Auth = gState.Auth;
  if (Auth.MergeCapacity < Size) {
    UINTN Capacity = Size < SIGNATURE_PAYLOAD_MAX ? SIGNATURE_PAYLOAD_MAX : Size;
    // The new block is obtained before the old one is released, so a failed allocation leaves the
    // old buffer and capacity intact. Old contents are not carried over, and earlier pointers into
    // the buffer become invalid.
    auto* Buffer = (UINT8*)AllocateSmramPool(Capacity);
    if (Buffer == nullptr) return nullptr;
    if (Auth.MergeBuffer != nullptr) FreeBuffer(Auth.MergeBuffer);
    Auth.MergeBuffer = Buffer;
    Auth.MergeCapacity = Capacity;
  }
  return Auth.MergeBuffer;
}

}  // namespace

EFI_STATUS RemoveDuplicateSignatures(const VOID* Payload, UINTN* DataSize, const VOID* ExistingData,
                                     UINTN ExistingDataSize, VOID** Pruned) {
  *Pruned = (VOID*)Payload;
  if (ExistingData == nullptr || ExistingDataSize == 0 || Payload == ExistingData) return EFI_SUCCESS;
  UINTN Size = *DataSize;
  if (Size == 0) return EFI_ALREADY_STARTED;
  if (Payload == nullptr) return EFI_INVALID_PARAMETER;

  UINT8* Buffer = MergeBuffer(Size);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Buffer, Payload, Size);
  EFI_STATUS Status = PruneSignatureLists(Buffer, &Size, (const UINT8*)ExistingData, ExistingDataSize);
  *DataSize = Size;
  *Pruned = Buffer;
  return Status;
}

EFI_STATUS RepairedAppend(const VOID* Payload, UINTN PayloadSize, const VOID* ExistingData, UINTN WholeSize,
                          VOID** Value, UINTN* ValueSize) {
  if (ExistingData == nullptr || (Payload == nullptr && PayloadSize != 0)) return EFI_INVALID_PARAMETER;
  // Guards the sum passed to MergeBuffer: if it wrapped, the buffer would be too small for the two
  // copies.
  if (PayloadSize > ~(UINTN)0 - WholeSize) return EFI_OUT_OF_RESOURCES;
  UINT8* Buffer = MergeBuffer(WholeSize + PayloadSize);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Buffer, ExistingData, WholeSize);
  MemCopy(Buffer + WholeSize, Payload, PayloadSize);
  // The payload is pruned against the copy in front of it in the same buffer. With WholeSize 0
  // there is nothing to compare with, and the payload is kept whole.
  UINTN Size = PayloadSize;
  // A payload the pruning empties still leaves the repaired lists to store.
  (void)PruneSignatureLists(Buffer + WholeSize, &Size, Buffer, WholeSize);
  *Value = Buffer;
  *ValueSize = WholeSize + Size;
  return EFI_SUCCESS;
}
