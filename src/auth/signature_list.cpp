#include "auth/signature_list.h"

#include "auth/x509.h"
#include "support/smm_services.h"
#include "../state.h"
#include "store/store_types.h"
#include "support/support.h"

const EFI_GUID AcceptedSignatureTypes[ACCEPTED_SIGNATURE_TYPE_COUNT] = {
    EFI_CERT_X509_SHA256_GUID,    EFI_CERT_X509_SHA384_GUID,    EFI_CERT_X509_SHA512_GUID,
    EFI_CERT_SHA256_GUID,         EFI_CERT_X509_GUID,           EFI_CERT_RSA2048_GUID,
    EFI_CERT_RSA2048_SHA256_GUID, EFI_CERT_RSA2048_SHA1_GUID,   EFI_CERT_EXTERNAL_MANAGEMENT_GUID,
};

namespace {

bool IsAcceptedType(const UINT8* Type) {
  EFI_GUID guid;
  MemCopy(&guid, Type, sizeof(guid));
  for (const EFI_GUID& accepted : AcceptedSignatureTypes) {
    if (GuidEqual(&guid, &accepted)) return true;
  }
  return false;
}

bool IsType(const UINT8* Type, const EFI_GUID& Guid) {
  EFI_GUID guid;
  MemCopy(&guid, Type, sizeof(guid));
  return GuidEqual(&guid, &Guid);
}

}  // namespace

bool NextSignatureList(const UINT8* Data, UINTN Size, UINTN* Offset, SignatureListView* View) {
  if (Data == nullptr || *Offset > Size) return false;
  UINTN left = Size - *Offset;
  if (left < SIGNATURE_LIST_HEADER_SIZE) return false;
  const UINT8* list = Data + *Offset;
  UINT32 listSize = ReadU32(list + 16);
  UINT32 headerSize = ReadU32(list + 20);
  UINT32 signatureSize = ReadU32(list + 24);
  if ((UINT64)listSize > left) return false;
  if ((UINT64)listSize < (UINT64)SIGNATURE_LIST_HEADER_SIZE + headerSize) return false;
  View->List = list;
  MemCopy(&View->SignatureType, list, sizeof(EFI_GUID));
  View->ListSize = listSize;
  View->HeaderSize = headerSize;
  View->SignatureSize = signatureSize;
  View->FirstEntry = list + SIGNATURE_LIST_HEADER_SIZE + headerSize;
  View->EntryCount = signatureSize < SIGNATURE_OWNER_SIZE
                         ? 0
                         : ((UINT64)listSize - SIGNATURE_LIST_HEADER_SIZE - headerSize) / signatureSize;
  *Offset += listSize;
  return true;
}

EFI_STATUS ValidateSignatureLists(const VOID* Payload, UINTN Size, UINTN* ListCount) {
  if (Payload == nullptr || Size == 0 || Size > SIGNATURE_PAYLOAD_MAX) return EFI_SECURITY_VIOLATION;
  const auto* data = (const UINT8*)Payload;
  EFI_STATUS result = EFI_SECURITY_VIOLATION;
  UINTN count = 0;
  UINTN offset = 0;
  while (Size - offset >= SIGNATURE_LIST_HEADER_SIZE) {
    const UINT8* list = data + offset;
    UINT32 listSize = ReadU32(list + 16);
    UINT32 headerSize = ReadU32(list + 20);
    UINT32 signatureSize = ReadU32(list + 24);
    if ((UINT64)listSize > Size - offset) break;
    if (!IsAcceptedType(list)) return EFI_INVALID_PARAMETER;
    if (listSize < SIGNATURE_LIST_MIN_SIZE || listSize > SIGNATURE_PAYLOAD_MAX) return EFI_INVALID_PARAMETER;
    if (headerSize != 0) return EFI_INVALID_PARAMETER;
    if (signatureSize < SIGNATURE_OWNER_SIZE || (listSize - SIGNATURE_LIST_HEADER_SIZE) % signatureSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (IsType(list, EFI_CERT_X509_GUID)) {
      // The entry fits: listSize - 28 is a non-zero multiple of signatureSize.
      ResetScratchPool();
      CertificateInfo* cert = ParseX509Certificate(list + SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE,
                                                   signatureSize - SIGNATURE_OWNER_SIZE);
      ResetScratchPool();
      if (cert == nullptr) return EFI_INVALID_PARAMETER;
    }
    count++;
    result = EFI_SUCCESS;
    offset += listSize;
  }
  // A stored value is always a whole sequence of lists: bytes behind the last one would sit
  // in front of every list appended later, where no reader finds it.
  if (count != 0 && offset != Size) return EFI_INVALID_PARAMETER;
  if (ListCount != nullptr) *ListCount = count;
  return result;
}

UINTN WholeSignatureListsSize(const VOID* Data, UINTN Size) {
  UINTN offset = 0;
  SignatureListView view;
  UINTN whole = 0;
  while (NextSignatureList((const UINT8*)Data, Size, &offset, &view)) whole = offset;
  return whole;
}

EFI_STATUS PruneSignatureLists(UINT8* Payload, UINTN* DataSize, const UINT8* ExistingData,
                               UINTN ExistingDataSize) {
  if (ExistingData == nullptr || ExistingDataSize == 0 || Payload == ExistingData) return EFI_SUCCESS;
  UINTN size = *DataSize;
  UINTN existingOffset = 0;
  SignatureListView stored;
  while (NextSignatureList(ExistingData, ExistingDataSize, &existingOffset, &stored)) {
    if (stored.EntryCount == 0) continue;
    UINT32 entrySize = stored.SignatureSize;
    UINT32 dataSize = entrySize - SIGNATURE_OWNER_SIZE;
    for (UINT64 i = 0; i < stored.EntryCount; i++) {
      const UINT8* wanted = stored.FirstEntry + i * entrySize + SIGNATURE_OWNER_SIZE;
      UINTN offset = 0;
      while (true) {
        UINTN at = offset;
        SignatureListView list;
        if (!NextSignatureList(Payload, size, &at, &list)) break;
        if (list.EntryCount == 0 || list.SignatureSize != entrySize ||
            !GuidEqual(&list.SignatureType, &stored.SignatureType)) {
          offset = at;
          continue;
        }
        UINT64 n = list.EntryCount;
        UINTN entry = offset + SIGNATURE_LIST_HEADER_SIZE + list.HeaderSize;
        UINT32 listSize = list.ListSize;
        bool removedList = false;
        for (UINT64 k = 0; k < n; k++) {
          if (MemCompare(wanted, Payload + entry + SIGNATURE_OWNER_SIZE, dataSize) != 0) {
            entry += entrySize;
            continue;
          }
          if (n == 1) {
            MemCopy(Payload + offset, Payload + offset + listSize, size - offset - listSize);
            size -= listSize;
            removedList = true;
            break;
          }
          MemCopy(Payload + entry, Payload + entry + entrySize, size - entry - entrySize);
          listSize -= entrySize;
          WriteU32(Payload + offset + 16, listSize);
          size -= entrySize;
        }
        // A removed list leaves the next one where it started.
        if (!removedList) offset += listSize;
      }
    }
  }
  *DataSize = size;
  return size == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

namespace {

// The private merge buffer, with room for at least Size bytes.
UINT8* MergeBuffer(UINTN Size) {
  AuthState& auth = gState.Auth;
  if (auth.MergeCapacity < Size) {
    UINTN capacity = Size < SIGNATURE_PAYLOAD_MAX ? SIGNATURE_PAYLOAD_MAX : Size;
    auto* buffer = (UINT8*)AllocateSmramPool(capacity);
    if (buffer == nullptr) return nullptr;
    if (auth.MergeBuffer != nullptr) FreeBuffer(auth.MergeBuffer);
    auth.MergeBuffer = buffer;
    auth.MergeCapacity = capacity;
  }
  return auth.MergeBuffer;
}

}  // namespace

EFI_STATUS RemoveDuplicateSignatures(const VOID* Payload, UINTN* DataSize, const VOID* ExistingData,
                                     UINTN ExistingDataSize, VOID** Pruned) {
  *Pruned = (VOID*)Payload;
  if (ExistingData == nullptr || ExistingDataSize == 0 || Payload == ExistingData) return EFI_SUCCESS;
  UINTN size = *DataSize;
  if (size == 0) return EFI_ALREADY_STARTED;
  if (Payload == nullptr) return EFI_INVALID_PARAMETER;

  UINT8* buffer = MergeBuffer(size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(buffer, Payload, size);
  EFI_STATUS status = PruneSignatureLists(buffer, &size, (const UINT8*)ExistingData, ExistingDataSize);
  *DataSize = size;
  *Pruned = buffer;
  return status;
}

EFI_STATUS RepairedAppend(const VOID* Payload, UINTN PayloadSize, const VOID* ExistingData, UINTN WholeSize,
                          VOID** Value, UINTN* ValueSize) {
  if (ExistingData == nullptr || (Payload == nullptr && PayloadSize != 0)) return EFI_INVALID_PARAMETER;
  if (PayloadSize > ~(UINTN)0 - WholeSize) return EFI_OUT_OF_RESOURCES;
  UINT8* buffer = MergeBuffer(WholeSize + PayloadSize);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(buffer, ExistingData, WholeSize);
  MemCopy(buffer + WholeSize, Payload, PayloadSize);
  UINTN size = PayloadSize;
  PruneSignatureLists(buffer + WholeSize, &size, buffer, WholeSize);
  *Value = buffer;
  *ValueSize = WholeSize + size;
  return EFI_SUCCESS;
}
