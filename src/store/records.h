// Record format: validity, checksum, chains, attributes, name matching.
#pragma once

#include "store/store_types.h"

UINT8 RecordChecksum(const UINT8* Record);
UINT8* LastRecordOfChain(UINT8* Record, const VariableStore* Store);
UINT8* RecordData(UINT8* Record, UINTN NameSize, const VariableStore* Store, UINTN* DataSize);
[[nodiscard]] EFI_STATUS RecordAttributes(const UINT8* Record, const VariableStore* Store, UINT32* Attributes);
[[nodiscard]] EFI_STATUS ReadRecordData(UINT8* Record, UINTN NameSize, UINT32* Attributes, UINTN* DataSize, VOID* Data,
                          const VariableStore* Store);
bool RecordMatchesName(const UINT8* Record, const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize,
                       const VariableStore* Store);
bool SameVariable(const UINT8* A, const VariableStore* StoreA, const UINT8* B, const VariableStore* StoreB);

// Field access and helpers shared by the walks, the index and the enumeration.
inline UINT16 RecordSize(const UINT8* Record) { return ReadU16(Record + offsetof(NvarHeader, Size)); }
inline UINT8 RecordFlags(const UINT8* Record) { return Record[offsetof(NvarHeader, Flags)]; }
// The GuidStore slot of a record whose GUID is not inline.
inline UINT8 RecordGuidSlot(const UINT8* Record) { return Record[NVAR_HEADER_SIZE]; }
inline UINT32 RecordNameOffset(const UINT8* Record) {
  return (RecordFlags(Record) & NVAR_GUID_INLINE) ? NVAR_NAME_OFFSET_INLINE : NVAR_NAME_OFFSET_INDEX;
}
// The rest of IsValidRecord for a record with an extended header (Size already checked).
bool ExtHeaderValid(const UINT8* Record);
// A record header that lies inside the store's records, with a Size that keeps it there.
inline bool RecordHeaderInside(const UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return false;
  const UINTN At = (UINTN)Record, End = (UINTN)Store->RecordEnd;
  if (At < (UINTN)Store->Base || At >= End || End - At < NVAR_HEADER_SIZE) return false;
  const UINT16 Size = RecordSize(Record);
  return Size >= NVAR_MIN_SIZE && Size <= NVAR_MAX_SIZE && Size <= End - At;
}
// The rest of IsValidRecord, for a record whose header lies inside (RecordHeaderInside).
inline bool RecordBodyValid(const UINT8* Record) {
  if (ReadU32(Record) != NVAR_SIGNATURE) return false;
  const UINT8 Flags = RecordFlags(Record);
  if (Flags == 0xFF) return false;
  // An out-of-range Next (a link torn while it was programmed) ends the chain at this record
  // rather than making the record invalid; see LastRecordOfChain.
  return (Flags & NVAR_EXT_HEADER) == 0 || ExtHeaderValid(Record);
}
// A record whose header lies inside the store's records, with the signature, programmed flags,
// a Size that keeps it there and, when it has one, a consistent extended header. Inline: every
// walk and chain step asks it.
inline bool IsValidRecord(const UINT8* Record, const VariableStore* Store) {
  return RecordHeaderInside(Record, Store) && RecordBodyValid(Record);
}
// The GUID of a full record whose header lies inside: inline, or its GuidStore slot; none when
// the field or the slot lies outside the store.
inline const EFI_GUID* FullRecordGuid(const UINT8* Record, const VariableStore* Store) {
  if (RecordFlags(Record) & NVAR_GUID_INLINE) {
    if (RecordSize(Record) < NVAR_NAME_OFFSET_INLINE) return nullptr;
    return reinterpret_cast<const EFI_GUID*>(Record + NVAR_HEADER_SIZE);
  }
  // A slot must lie inside the store, between its header and its end.
  const UINTN Top = (UINTN)Store->GuidTop, Offset = 16 * (UINTN)RecordGuidSlot(Record);
  if (Top < Offset) return nullptr;
  const UINTN Slot = Top - Offset, Base = (UINTN)Store->Base;
  if (Slot < Base + Store->HeaderSize || Slot + 16 > Base + Store->Size) return nullptr;
  // An erased slot holds no GUID: a record that refers to one is damage (the writer programs
  // the slot before the record), and it must not take on a GUID a later write puts there.
  if (ReadU32(reinterpret_cast<const UINT8*>(Slot)) == 0xFFFFFFFF) return nullptr;
  return reinterpret_cast<const EFI_GUID*>(Slot);
}
// The inline GUID or the GuidStore slot; none when the field or the slot lies outside the store.
// Records are byte-packed: the GUID may be unaligned, so copy or compare it with MemCopy/MemCompare.
// Inline: every lookup, enumeration step and compacted record asks it.
inline const EFI_GUID* RecordGuid(const UINT8* Record, const VariableStore* Store) {
  if (!RecordHeaderInside(Record, Store) || (RecordFlags(Record) & NVAR_DATA_ONLY)) return nullptr;
  return FullRecordGuid(Record, Store);
}
// A valid record with NVAR_VALID set and NVAR_DATA_ONLY clear: the first record of a variable.
// The flags are read first: most records a walk meets are superseded continuations.
inline bool IsLiveRecord(const UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return false;
  const UINTN At = (UINTN)Record, End = (UINTN)Store->RecordEnd;
  if (At < (UINTN)Store->Base || At >= End || End - At < NVAR_HEADER_SIZE) return false;
  if ((RecordFlags(Record) & (NVAR_VALID | NVAR_DATA_ONLY)) != NVAR_VALID) return false;
  return IsValidRecord(Record, Store);
}
// Measures the stored name of a full record: its byte size and its length in characters,
// terminator excluded. False when the name is not terminated inside the record.
bool RecordNameSize(const UINT8* Record, UINTN* NameSize, UINTN* Chars);
// Character I of the stored name, one-byte characters zero-extended. I must lie inside the
// measured name (terminator included).
inline CHAR16 RecordNameChar(const UINT8* Record, UINTN I) {
  const UINT8* Name = Record + RecordNameOffset(Record);
  return (RecordFlags(Record) & NVAR_ASCII_NAME) ? (CHAR16)Name[I] : (CHAR16)ReadU16(Name + 2 * I);
}
// True when both records carry the same name (compared as characters, whatever the stored
// form) and the same GUID.
bool SameNameAndGuid(const UINT8* A, const VariableStore* StoreA, const UINT8* B, const VariableStore* StoreB);
// The value's bytes when the chain's last record Last (LastRecordOfChain of the variable's first
// record, never none) is known already. Inline: every read and every compacted record asks it.
inline UINT8* ChainEndData(UINT8* Last, UINTN NameSize, UINTN* DataSize) {
  const UINT16 Size = RecordSize(Last);
  const UINTN Offset = (RecordFlags(Last) & NVAR_DATA_ONLY) ? NVAR_HEADER_SIZE : RecordNameOffset(Last) + NameSize;
  const UINTN Ext = (RecordFlags(Last) & NVAR_EXT_HEADER) ? ReadU16(Last + Size - 2) : 0;
  if (Ext > Size || Offset > Size - Ext) return nullptr;
  if (DataSize) *DataSize = Size - Ext - Offset;
  return Last + Offset;
}
