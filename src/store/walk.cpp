#include "store/walk.h"

#include "platform/guids.h"
#include "store/records.h"
#include "support/support.h"

namespace {

inline UINTN Addr(const VOID* P) { return (UINTN)(uintptr_t)P; }

// The position after an invalid record, when its Size is sane and keeps it before RecordEnd.
UINT8* StepOver(UINT8* Record, const VariableStore* Store) { return RecordAfter(Record, Store); }

// The first valid record at or after Record, stepping over damaged records of sane size.
UINT8* ValidFrom(UINT8* Record, const VariableStore* Store) {
  if (IsValidRecord(Record, Store)) return Record;
  return NextRecord(Record, Store);
}

// The first character of a full record's name when its bytes lie inside the record, else 0.
CHAR16 FirstNameChar(const UINT8* Record) {
  UINTN off = RecordNameOffset(Record);
  UINTN width = (RecordFlags(Record) & NVAR_ASCII_NAME) ? 1 : 2;
  if (RecordSize(Record) < off + width) return 0;
  return RecordNameChar(Record, 0);
}

}  // namespace

UINT8* NextRecord(UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return nullptr;
  UINT8* position = StepOver(Record, Store);
  while (position != nullptr && Addr(position) < Addr(Store->RecordEnd)) {
    if (IsValidRecord(position, Store)) return position;
    position = StepOver(position, Store);
  }
  return nullptr;
}

UINT8* NextLiveRecord(UINT8* Record, const VariableStore* Store) {
  // Invalid records are stepped over by their Size like any record that is not live, so each
  // position is judged once.
  if (Record == nullptr || Store == nullptr) return nullptr;
  UINT8* r = StepOver(Record, Store);
  while (r != nullptr && !IsLiveRecord(r, Store)) r = StepOver(r, Store);
  return r;
}

UINT8* FirstLiveRecord(const VariableStore* Store) {
  // A damaged first record is stepped over like any other, so it cannot hide the store.
  if (IsLiveRecord(Store->FirstRecord, Store)) return Store->FirstRecord;
  return NextLiveRecord(Store->FirstRecord, Store);
}

void InitStore(VariableStore* Store) {
  UINT64 header = Store->HeaderSize <= Store->Size ? Store->HeaderSize : Store->Size;
  Store->FirstRecord = Store->Base + header;
  Store->GuidCount = 0;
  Store->LastWriteSize = 0;
  Store->EnumCursor = nullptr;
  Store->GuidTop = Store->Size >= 16 ? Store->Base + Store->Size - 16 : Store->Base;
  Store->RecordEnd = Store->Base + Store->Size;
  UINT8* first = FirstLiveRecord(Store);
  if (first != nullptr) {
    Store->FirstRecord = first;
  } else if (ValidFrom(Store->FirstRecord, Store) == nullptr) {
    Store->RecordEnd = Store->FirstRecord;
  }
}

void ScanRecordEnd(VariableStore* Store) {
  // Walk from the start of the records, not from FirstRecord, so that the GUID indexes of
  // deleted leading records are counted too.
  UINT64 header = Store->HeaderSize <= Store->Size ? Store->HeaderSize : Store->Size;
  UINT8* start = Store->Base + header;
  UINT8* savedEnd = Store->RecordEnd;
  Store->RecordEnd = Store->Base + Store->Size;
  UINT8* r = ValidFrom(start, Store);
  if (r == nullptr) {
    Store->RecordEnd = savedEnd;
    return;
  }
  UINT8* last = r;
  int largest = -1;
  for (; r != nullptr; r = NextRecord(r, Store)) {
    last = r;
    if (!(RecordFlags(r) & (NVAR_DATA_ONLY | NVAR_GUID_INLINE)) && RecordGuidSlot(r) > largest) largest = RecordGuidSlot(r);
  }
  Store->GuidCount = (UINT16)(largest + 1 > 0 ? largest + 1 : 1);
  Store->LastWriteSize = RecordSize(last);
  Store->RecordEnd = last + RecordSize(last);

  UINTN end = Addr(Store->RecordEnd), storeEnd = Addr(Store->Base) + Store->Size;
  if (storeEnd - end < 6 || ReadU16(Store->RecordEnd + 4) == 0xFFFF) return;
  // Something was written after the last valid record but never completed: keep new records
  // behind it when it fits below the GUID slots and the next walk can step over it by its Size.
  // Anything else stays at RecordEnd, so the tail is not clean and the next write rebuilds.
  UINT16 torn = ReadU16(Store->RecordEnd + 4);
  UINTN slots = 16 * (UINTN)Store->GuidCount;
  UINTN top = Addr(Store->GuidTop);
  if (top < slots || top - slots < end) return;
  if (torn >= NVAR_MIN_SIZE && torn <= NVAR_MAX_SIZE && torn <= (top - slots) - end &&
      (UINTN)Store->LastWriteSize + torn <= 0xFFFF) {
    Store->LastWriteSize = (UINT16)(Store->LastWriteSize + torn);
    Store->RecordEnd += torn;
  }
}

bool IsFirstCopy(const UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return false;
  CHAR16 first = FirstNameChar(Record);
  for (UINT8* r = FirstLiveRecord(Store); r != nullptr && r < Record; r = NextLiveRecord(r, Store))
    if (FirstNameChar(r) == first && SameNameAndGuid(r, Store, Record, Store)) return false;
  return true;
}

UINT8* NextCopyOf(UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return nullptr;
  CHAR16 first = FirstNameChar(Record);
  for (UINT8* r = NextLiveRecord(Record, Store); r != nullptr; r = NextLiveRecord(r, Store))
    if (FirstNameChar(r) == first && SameNameAndGuid(r, Store, Record, Store)) return r;
  return nullptr;
}

UINT8* FindInStore(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, const VariableStore* Store) {
  if (Name == nullptr || Guid == nullptr || Store == nullptr) return nullptr;
  for (UINT8* r = FirstLiveRecord(Store); r != nullptr; r = NextLiveRecord(r, Store))
    if (RecordMatchesName(r, Name, Guid, NameSize, Store)) return r;
  return nullptr;
}

VariableStore* StoreFromVariable(const CHAR16* Name, const VariableStore* Holder, VariableStore* Out) {
  if (Name == nullptr || Holder == nullptr || Out == nullptr) return nullptr;
  UINTN nameSize = 0;
  UINT8* record = FindInStore(Name, &DefaultsVariableGuid, &nameSize, Holder);
  if (record == nullptr) return nullptr;
  UINTN size = 0;
  UINT8* data = RecordData(record, nameSize, Holder, &size);
  if (data == nullptr) return nullptr;
  MemZero(Out, sizeof(*Out));
  Out->Base = data;
  Out->Size = size;
  Out->HeaderSize = 0;
  Out->Access = nullptr;
  Out->StoreFlags = STORE_DEFAULTS_FLAGS;
  InitStore(Out);
  return Out;
}
