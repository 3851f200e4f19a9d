#include "store/records.h"

#include "support/support.h"

namespace {

inline UINTN Addr(const VOID* P) { return (UINTN)(uintptr_t)P; }

// Bytes from Record to the store's RecordEnd, or 0 when Record is outside [Base, RecordEnd).
UINTN BytesToEnd(const UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return 0;
  UINTN r = Addr(Record), base = Addr(Store->Base), end = Addr(Store->RecordEnd);
  if (r < base || r >= end) return 0;
  return end - r;
}

// A record header that can be read and whose Size keeps it inside the store.
bool HeaderInside(const UINT8* Record, const VariableStore* Store) {
  UINTN left = BytesToEnd(Record, Store);
  if (left < NVAR_HEADER_SIZE) return false;
  UINT16 size = RecordSize(Record);
  return size >= NVAR_MIN_SIZE && size <= NVAR_MAX_SIZE && size <= left;
}

// Extended-header size when the record has a usable one, else 0. Requires a sane Size.
UINT16 ExtSizeOf(const UINT8* Record) {
  if (!(RecordFlags(Record) & NVAR_EXT_HEADER)) return 0;
  UINT16 size = RecordSize(Record);
  UINT16 ext = ReadU16(Record + size - 2);
  if (ext < 3 || ext > size - NVAR_HEADER_SIZE) return 0;
  return ext;
}

// Offset of the data in Record: 10 for a data-only record, else name offset + name size.
// False when the name is not terminated inside the record.
bool DataOffsetOf(const UINT8* Record, UINTN* Offset) {
  if (RecordFlags(Record) & NVAR_DATA_ONLY) {
    *Offset = NVAR_HEADER_SIZE;
    return true;
  }
  UINTN nameSize;
  if (!RecordNameSize(Record, &nameSize, nullptr)) return false;
  *Offset = RecordNameOffset(Record) + nameSize;
  return true;
}

}  // namespace

bool RecordNameSize(const UINT8* Record, UINTN* NameSize, UINTN* Chars) {
  UINT16 size = RecordSize(Record);
  UINTN off = RecordNameOffset(Record);
  if ((RecordFlags(Record) & NVAR_DATA_ONLY) || size <= off) return false;
  UINTN left = size - off;
  const UINT8* n = Record + off;
  if (RecordFlags(Record) & NVAR_ASCII_NAME) {
    for (UINTN i = 0; i < left; i++) {
      if (n[i] == 0) {
        if (NameSize) *NameSize = i + 1;
        if (Chars) *Chars = i;
        return true;
      }
    }
  } else {
    for (UINTN i = 0; i + 2 <= left; i += 2) {
      if (ReadU16(n + i) == 0) {
        if (NameSize) *NameSize = i + 2;
        if (Chars) *Chars = i / 2;
        return true;
      }
    }
  }
  return false;
}

UINT8 RecordChecksum(const UINT8* Record) {
  UINT16 size = RecordSize(Record);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return 0;
  UINT16 ext = ExtSizeOf(Record);
  if (ext == 0 || !(Record[size - ext] & NVAR_EXT_CHECKSUM)) return 0;
  UINT8 sum = (UINT8)(Record[4] + Record[5] + RecordFlags(Record));
  for (UINTN i = NVAR_HEADER_SIZE; i < size; i++) sum = (UINT8)(sum + Record[i]);
  return (UINT8)(0 - sum);
}

bool ExtHeaderValid(const UINT8* Record) {
  const UINT8 flags = RecordFlags(Record);
  const UINT16 size = RecordSize(Record);
  UINT16 ext = ReadU16(Record + size - 2);
  UINTN dataOffset;
  if (ext < 3 || !DataOffsetOf(Record, &dataOffset) || dataOffset > size || ext > size - dataOffset) return false;
  if ((Record[size - ext] & NVAR_EXT_CHECKSUM) && (flags & NVAR_VALID) && RecordChecksum(Record) != 0) return false;
  return true;
}

UINT8* LastRecordOfChain(UINT8* Record, const VariableStore* Store) {
  UINT8* result = nullptr;
  UINT8* current = Record;
  while (IsValidRecord(current, Store)) {
    // Continuations are data-only; a link to anything else is damage and ends the chain.
    if (current != Record && !(RecordFlags(current) & NVAR_DATA_ONLY)) break;
    result = current;
    UINT32 next = ReadU24(current + 6);
    if (next == NVAR_NEXT_NONE) break;
    if (next < RecordSize(current) || next > BytesToEnd(current, Store)) break;
    current += next;
  }
  return result;
}

UINT8* RecordData(UINT8* Record, UINTN NameSize, const VariableStore* Store, UINTN* DataSize) {
  UINT8* last = LastRecordOfChain(Record, Store);
  if (last == nullptr) return nullptr;
  return ChainEndData(last, NameSize, DataSize);
}

UINT8* ChainEndData(UINT8* Last, UINTN NameSize, UINTN* DataSize) {
  UINT16 size = RecordSize(Last);
  UINTN offset = (RecordFlags(Last) & NVAR_DATA_ONLY) ? NVAR_HEADER_SIZE : RecordNameOffset(Last) + NameSize;
  UINTN ext = (RecordFlags(Last) & NVAR_EXT_HEADER) ? ReadU16(Last + size - 2) : 0;
  if (ext > size || offset > size - ext) return nullptr;
  if (DataSize) *DataSize = size - ext - offset;
  return Last + offset;
}

EFI_STATUS RecordAttributes(const UINT8* Record, const VariableStore* Store, UINT32* Attributes) {
  if (Record == nullptr || Store == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  if (!HeaderInside(Record, Store) || (RecordFlags(Record) & NVAR_DATA_ONLY)) return EFI_INVALID_PARAMETER;
  UINT8 flags = RecordFlags(Record);
  UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (flags & NVAR_RUNTIME) attributes |= EFI_VARIABLE_RUNTIME_ACCESS;
  if (Store->StoreFlags & STORE_NON_VOLATILE) attributes |= EFI_VARIABLE_NON_VOLATILE;
  if (flags & NVAR_HW_ERROR_RECORD) attributes |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (flags & NVAR_AUTH_WRITE) {
    UINT16 ext = ExtSizeOf(Record);
    if (ext != 0) attributes |= Record[RecordSize(Record) - ext] & 0x30;
  }
  *Attributes = attributes;
  return EFI_SUCCESS;
}

EFI_STATUS ReadRecordData(UINT8* Record, UINTN NameSize, UINT32* Attributes, UINTN* DataSize, VOID* Data,
                          const VariableStore* Store) {
  if (Record == nullptr || !IsValidRecord(Record, Store)) return EFI_NOT_FOUND;
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes) (void)RecordAttributes(Record, Store, Attributes);
  UINTN size = 0;
  UINT8* data = RecordData(Record, NameSize, Store, &size);
  if (data == nullptr) return EFI_ABORTED;
  UINTN given = *DataSize;
  *DataSize = size;
  if (given < size) return EFI_BUFFER_TOO_SMALL;
  if (size != 0) {
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    MemCopy(Data, data, size);
  }
  return EFI_SUCCESS;
}

const EFI_GUID* RecordGuid(const UINT8* Record, const VariableStore* Store) {
  if (!HeaderInside(Record, Store) || (RecordFlags(Record) & NVAR_DATA_ONLY)) return nullptr;
  if (RecordFlags(Record) & NVAR_GUID_INLINE) {
    if (RecordSize(Record) < NVAR_NAME_OFFSET_INLINE) return nullptr;
    return (const EFI_GUID*)(Record + NVAR_HEADER_SIZE);
  }
  // A slot must lie inside the store, between its header and its end.
  UINTN top = Addr(Store->GuidTop), offset = 16 * (UINTN)RecordGuidSlot(Record);
  if (top < offset) return nullptr;
  UINTN slot = top - offset;
  if (slot < Addr(Store->Base) + Store->HeaderSize || slot + 16 > Addr(Store->Base) + Store->Size) return nullptr;
  // An erased slot holds no GUID: a record that refers to one is damage (the writer programs
  // the slot before the record), and it must not take on a GUID a later write puts there.
  if (ReadU32((const UINT8*)(uintptr_t)slot) == 0xFFFFFFFF) return nullptr;
  return (const EFI_GUID*)(uintptr_t)slot;
}

bool RecordMatchesName(const UINT8* Record, const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize,
                       const VariableStore* Store) {
  if (Name == nullptr || Guid == nullptr || !HeaderInside(Record, Store)) return false;
  if (RecordFlags(Record) & NVAR_DATA_ONLY) return false;
  UINT16 size = RecordSize(Record);
  UINTN off = RecordNameOffset(Record);
  if (size <= off) return false;
  UINTN left = size - off;
  const UINT8* n = Record + off;
  UINTN used = 0;
  // One loop per name width: this compare runs on every lookup.
  if (RecordFlags(Record) & NVAR_ASCII_NAME) {
    for (;; used++) {
      if (used >= left) return false;  // not terminated inside the record
      if ((CHAR16)n[used] != Name[used]) return false;
      if (n[used] == 0) break;
    }
    used++;
  } else {
    for (UINTN i = 0;; i++, used += 2) {
      if (used + 2 > left) return false;
      CHAR16 c = (CHAR16)ReadU16(n + used);
      if (c != Name[i]) return false;
      if (c == 0) break;
    }
    used += 2;
  }
  const EFI_GUID* guid = RecordGuid(Record, Store);
  if (guid == nullptr || MemCompare(guid, Guid, sizeof(EFI_GUID)) != 0) return false;
  if (NameSize) *NameSize = used;
  return true;
}

bool SameVariable(const UINT8* A, const VariableStore* StoreA, const UINT8* B, const VariableStore* StoreB) {
  // A name is its characters: the one-byte and the two-byte form of one text are one variable,
  // as every lookup by UTF-16 name sees them.
  if ((StoreA == nullptr || StoreB == nullptr) || ((StoreA->StoreFlags ^ StoreB->StoreFlags) & STORE_NON_VOLATILE))
    return false;
  if (!HeaderInside(A, StoreA) || !HeaderInside(B, StoreB) || ((RecordFlags(A) | RecordFlags(B)) & NVAR_DATA_ONLY)) return false;
  return SameNameAndGuid(A, StoreA, B, StoreB);
}

bool SameNameAndGuid(const UINT8* A, const VariableStore* StoreA, const UINT8* B, const VariableStore* StoreB) {
  if (!HeaderInside(A, StoreA) || !HeaderInside(B, StoreB)) return false;
  UINTN charsA, charsB;
  if (!RecordNameSize(A, nullptr, &charsA) || !RecordNameSize(B, nullptr, &charsB) || charsA != charsB)
    return false;
  const EFI_GUID* ga = RecordGuid(A, StoreA);
  const EFI_GUID* gb = RecordGuid(B, StoreB);
  if (ga == nullptr || gb == nullptr || MemCompare(ga, gb, sizeof(EFI_GUID)) != 0) return false;
  if (!((RecordFlags(A) ^ RecordFlags(B)) & NVAR_ASCII_NAME))
    return MemCompare(A + RecordNameOffset(A), B + RecordNameOffset(B), (RecordFlags(A) & NVAR_ASCII_NAME) ? charsA : 2 * charsA) == 0;
  for (UINTN i = 0; i < charsA; i++)
    if (RecordNameChar(A, i) != RecordNameChar(B, i)) return false;
  return true;
}
