/*
 * Decodes variable records straight from a store image: it measures names, verifies checksums,
 * follows links to the record with the current value and copies that value out. A variable's first
 * record supplies its name, GUID and attributes, while the value comes from the last record of its
 * chain. Sizes and links are read from the image itself, so they are tested against the record or
 * store bounds before they are followed. The chain walk repeats the full validity check at every
 * step, which leads back here for records with an extended header.
 */
#include "store/records.h"

#include "support/support.h"

namespace {

inline UINTN Addr(const VOID* P) { return (UINTN)(uintptr_t)P; }

// Bytes from Record to the store's RecordEnd, or 0 when Record is outside [Base, RecordEnd).
UINTN BytesToEnd(const UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return 0;
  UINTN R = Addr(Record), Base = Addr(Store->Base), End = Addr(Store->RecordEnd);
  if (R < Base || R >= End) return 0;
  return End - R;
}

// Extended-header size when the record has a usable one, else 0. Requires a sane Size.
UINT16 ExtSizeOf(const UINT8* Record) {
  if (!(RecordFlags(Record) & NVAR_EXT_HEADER)) return 0;
  UINT16 Size = RecordSize(Record);
  UINT16 Ext = ReadU16(Record + Size - 2);
  // The header is found backwards from its size in the record's last two bytes. Three is the least
  // that holds a flag byte and that size: with Size 40 and Ext 3, the flag byte is at 37 and the
  // size at 38. The upper bound keeps it off the fixed header.
  if (Ext < 3 || Ext > Size - NVAR_HEADER_SIZE) return 0;
  return Ext;
}

// Offset of the data in Record: 10 for a data-only record, else name offset + name size.
// False when the name is not terminated inside the record.
bool DataOffsetOf(const UINT8* Record, UINTN* Offset) {
  if (RecordFlags(Record) & NVAR_DATA_ONLY) {
    *Offset = NVAR_HEADER_SIZE;
    return true;
  }
  UINTN NameSize;
  if (!RecordNameSize(Record, &NameSize, nullptr)) return false;
  *Offset = RecordNameOffset(Record) + NameSize;
  return true;
}

}  // namespace

bool RecordNameSize(const UINT8* Record, UINTN* NameSize, UINTN* Chars) {
  UINT16 Size = RecordSize(Record);
  UINTN Off = RecordNameOffset(Record);
  // Size must exceed the name offset before the subtraction below, which is unsigned and would
  // wrap.
  if ((RecordFlags(Record) & NVAR_DATA_ONLY) || Size <= Off) return false;
  UINTN Left = Size - Off;
  const UINT8* N = Record + Off;
  if (RecordFlags(Record) & NVAR_ASCII_NAME) {
    for (UINTN I = 0; I < Left; I++) {
      // The byte size includes the terminator and Chars does not: "AB" gives 3 and 2 here, but 6
      // and 2 in the two-byte form.
      if (N[I] == 0) {
        if (NameSize) *NameSize = I + 1;
        if (Chars) *Chars = I;
        return true;
      }
    }
  } else {
    // Testing I + 2 keeps an odd trailing byte from being read as half a character.
    for (UINTN I = 0; I + 2 <= Left; I += 2) {
      if (ReadU16(N + I) == 0) {
        if (NameSize) *NameSize = I + 2;
        if (Chars) *Chars = I / 2;
        return true;
      }
    }
  }
  return false;
}

UINT8 RecordChecksum(const UINT8* Record) {
  UINT16 Size = RecordSize(Record);
  // Zero also means there is nothing to verify, so a record without a checksum passes the caller's
  // test.
  if (Size < NVAR_MIN_SIZE || Size > NVAR_MAX_SIZE) return 0;
  UINT16 Ext = ExtSizeOf(Record);
  if (Ext == 0 || !(Record[Size - Ext] & NVAR_EXT_CHECKSUM)) return 0;
  // The signature and the Next link stay out of the sum, so a link can be programmed later without
  // upsetting it. The flags are included.
  UINT8 Sum = (UINT8)(Record[4] + Record[5] + RecordFlags(Record));
  for (UINTN I = NVAR_HEADER_SIZE; I < Size; I++) Sum = (UINT8)(Sum + Record[I]);
  // The byte that would bring the sum to zero: a sum of 0xF0 gives 0x10. An intact record already
  // sums to zero and gives 0.
  return (UINT8)(0 - Sum);
}

bool ExtHeaderValid(const UINT8* Record) {
  const UINT8 Flags = RecordFlags(Record);
  const UINT16 Size = RecordSize(Record);
  UINT16 Ext = ReadU16(Record + Size - 2);
  UINTN DataOffset;
  // DataOffset is compared with Size first so that the subtraction cannot wrap; the last test
  // stops the extended header from overlapping the name.
  if (Ext < 3 || !DataOffsetOf(Record, &DataOffset) || DataOffset > Size || Ext > Size - DataOffset) return false;
  // Clearing NVAR_VALID changes the summed flags, so a superseded or deleted record no longer adds
  // up and is not checked.
  if ((Record[Size - Ext] & NVAR_EXT_CHECKSUM) && (Flags & NVAR_VALID) && RecordChecksum(Record) != 0) return false;
  return true;
}

// Returns none only when Record itself is invalid; later damage yields the last good record before
// it.
UINT8* LastRecordOfChain(UINT8* Record, const VariableStore* Store) {
  UINT8* Result = nullptr;
  UINT8* Current = Record;
  while (IsValidRecord(Current, Store)) {
    // Continuations are data-only; a link to anything else is damage and ends the chain.
    if (Current != Record && !(RecordFlags(Current) & NVAR_DATA_ONLY)) break;
    Result = Current;
    UINT32 Next = ReadU24(Current + 6);
    if (Next == NVAR_NEXT_NONE) break;
    // Next counts from the current record and must clear it, so the walk only moves forward and
    // must end. For a record of 40 bytes, 40 reaches its neighbour and 24 would land inside it. A
    // link exactly to RecordEnd gets past this test but fails the loop's validity check.
    if (Next < RecordSize(Current) || Next > BytesToEnd(Current, Store)) break;
    Current += Next;
  }
  return Result;
}

// NameSize matters only when the chain ends at a full record; a data-only end has its data right
// after the header.
UINT8* RecordData(UINT8* Record, UINTN NameSize, const VariableStore* Store, UINTN* DataSize) {
  UINT8* Last = LastRecordOfChain(Record, Store);
  if (Last == nullptr) return nullptr;
  return ChainEndData(Last, NameSize, DataSize);
}

EFI_STATUS RecordAttributes(const UINT8* Record, const VariableStore* Store, UINT32* Attributes) {
  if (Record == nullptr || Store == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  if (!RecordHeaderInside(Record, Store) || (RecordFlags(Record) & NVAR_DATA_ONLY)) return EFI_INVALID_PARAMETER;
  UINT8 Flags = RecordFlags(Record);
  UINT32 RecordAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (Flags & NVAR_RUNTIME) RecordAttributes |= EFI_VARIABLE_RUNTIME_ACCESS;
  // Volatility belongs to the store, not the record, so the same record bytes report differently
  // in another store.
  if (Store->StoreFlags & STORE_NON_VOLATILE) RecordAttributes |= EFI_VARIABLE_NON_VOLATILE;
  if (Flags & NVAR_HW_ERROR_RECORD) RecordAttributes |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (Flags & NVAR_AUTH_WRITE) {
    UINT16 Ext = ExtSizeOf(Record);
    // Bits 4 and 5 keep their positions from the extended header's first byte to the attribute
    // word; without a usable extended header neither is added.
    if (Ext != 0) RecordAttributes |= Record[RecordSize(Record) - Ext] & 0x30;
  }
  *Attributes = RecordAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS ReadRecordData(UINT8* Record, UINTN NameSize, UINT32* Attributes, UINTN* DataSize, VOID* Data,
                          const VariableStore* Store) {
  if (Record == nullptr || !IsValidRecord(Record, Store)) return EFI_NOT_FOUND;
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // Filled before the size check, so a caller told EFI_BUFFER_TOO_SMALL has the attributes as
  // well.
  if (Attributes) (void)RecordAttributes(Record, Store, Attributes);
  UINTN Size = 0;
  UINT8* ValueBytes = RecordData(Record, NameSize, Store, &Size);
  if (ValueBytes == nullptr) return EFI_ABORTED;
  // The capacity is saved before the needed size overwrites it: a value of 12 bytes and a buffer
  // of 8 return 12 and copy nothing.
  UINTN Given = *DataSize;
  *DataSize = Size;
  if (Given < Size) return EFI_BUFFER_TOO_SMALL;
  if (Size != 0) {
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    MemCopy(Data, ValueBytes, Size);
  }
  return EFI_SUCCESS;
}

bool RecordMatchesName(const UINT8* Record, const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize,
                       const VariableStore* Store) {
  if (Name == nullptr || Guid == nullptr || !RecordHeaderInside(Record, Store)) return false;
  if (RecordFlags(Record) & NVAR_DATA_ONLY) return false;
  UINT16 Size = RecordSize(Record);
  UINTN Off = RecordNameOffset(Record);
  if (Size <= Off) return false;
  UINTN Left = Size - Off;
  const UINT8* N = Record + Off;
  UINTN Used = 0;
  // One loop per name width: this compare runs on every lookup.
  if (RecordFlags(Record) & NVAR_ASCII_NAME) {
    for (;; Used++) {
      if (Used >= Left) return false;  // not terminated inside the record
      // A shorter Name stops here at its own terminator and is not read beyond it: for stored "AB"
      // and Name "A", index 1 compares 'B' with 0.
      if ((CHAR16)N[Used] != Name[Used]) return false;
      if (N[Used] == 0) break;
    }
    Used++;
  } else {
    for (UINTN I = 0;; I++, Used += 2) {
      if (Used + 2 > Left) return false;
      CHAR16 C = (CHAR16)ReadU16(N + Used);
      if (C != Name[I]) return false;
      if (C == 0) break;
    }
    Used += 2;
  }
  const EFI_GUID* StoredGuid = RecordGuid(Record, Store);
  if (StoredGuid == nullptr || MemCompare(StoredGuid, Guid, sizeof(EFI_GUID)) != 0) return false;
  if (NameSize) *NameSize = Used;
  return true;
}

// Stricter than SameNameAndGuid: equal names in a volatile and a non-volatile store are different
// variables.
bool SameVariable(const UINT8* A, const VariableStore* StoreA, const UINT8* B, const VariableStore* StoreB) {
  // A name is its characters: the one-byte and the two-byte form of one text are one variable,
  // as every lookup by UTF-16 name sees them.
  if ((StoreA == nullptr || StoreB == nullptr) || ((StoreA->StoreFlags ^ StoreB->StoreFlags) & STORE_NON_VOLATILE))
    return false;
  if (!RecordHeaderInside(A, StoreA) || !RecordHeaderInside(B, StoreB) || ((RecordFlags(A) | RecordFlags(B)) & NVAR_DATA_ONLY)) return false;
  return SameNameAndGuid(A, StoreA, B, StoreB);
}

bool SameNameAndGuid(const UINT8* A, const VariableStore* StoreA, const UINT8* B, const VariableStore* StoreB) {
  if (!RecordHeaderInside(A, StoreA) || !RecordHeaderInside(B, StoreB)) return false;
  UINTN CharsA, CharsB;
  // Equal lengths are settled first, so the comparisons below can use CharsA for both records and
  // leave out the terminators.
  if (!RecordNameSize(A, nullptr, &CharsA) || !RecordNameSize(B, nullptr, &CharsB) || CharsA != CharsB)
    return false;
  const EFI_GUID* Ga = RecordGuid(A, StoreA);
  const EFI_GUID* Gb = RecordGuid(B, StoreB);
  if (Ga == nullptr || Gb == nullptr || MemCompare(Ga, Gb, sizeof(EFI_GUID)) != 0) return false;
  // Names of one width compare as raw bytes, CharsA or twice that many.
  if (!((RecordFlags(A) ^ RecordFlags(B)) & NVAR_ASCII_NAME))
    return MemCompare(A + RecordNameOffset(A), B + RecordNameOffset(B), (RecordFlags(A) & NVAR_ASCII_NAME) ? CharsA : 2 * CharsA) == 0;
  // The widths differ here, so characters are widened and compared one by one.
  for (UINTN I = 0; I < CharsA; I++)
    if (RecordNameChar(A, I) != RecordNameChar(B, I)) return false;
  return true;
}
