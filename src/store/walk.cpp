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
  UINTN Off = RecordNameOffset(Record);
  UINTN Width = (RecordFlags(Record) & NVAR_ASCII_NAME) ? 1 : 2;
  if (RecordSize(Record) < Off + Width) return 0;
  return RecordNameChar(Record, 0);
}

}  // namespace

UINT8* NextRecord(UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return nullptr;
  UINT8* Position = StepOver(Record, Store);
  while (Position != nullptr && Addr(Position) < Addr(Store->RecordEnd)) {
    if (IsValidRecord(Position, Store)) return Position;
    Position = StepOver(Position, Store);
  }
  return nullptr;
}

UINT8* NextLiveRecord(UINT8* Record, const VariableStore* Store) {
  // Invalid records are stepped over by their Size like any record that is not live, so each
  // position is judged once.
  if (Record == nullptr || Store == nullptr) return nullptr;
  UINT8* R = StepOver(Record, Store);
  while (R != nullptr && !IsLiveRecord(R, Store)) R = StepOver(R, Store);
  return R;
}

UINT8* FirstLiveRecord(const VariableStore* Store) {
  // A damaged first record is stepped over like any other, so it cannot hide the store.
  if (IsLiveRecord(Store->FirstRecord, Store)) return Store->FirstRecord;
  return NextLiveRecord(Store->FirstRecord, Store);
}

void InitStore(VariableStore* Store) {
  UINT64 Header = Store->HeaderSize <= Store->Size ? Store->HeaderSize : Store->Size;
  Store->FirstRecord = Store->Base + Header;
  Store->GuidCount = 0;
  Store->LastWriteSize = 0;
  Store->EnumCursor = nullptr;
  Store->GuidTop = Store->Size >= 16 ? Store->Base + Store->Size - 16 : Store->Base;
  Store->RecordEnd = Store->Base + Store->Size;
  UINT8* First = FirstLiveRecord(Store);
  if (First != nullptr) {
    Store->FirstRecord = First;
  } else if (ValidFrom(Store->FirstRecord, Store) == nullptr) {
    Store->RecordEnd = Store->FirstRecord;
  }
}

void ScanRecordEnd(VariableStore* Store) {
  // Walk from the start of the records, not from FirstRecord, so that the GUID indexes of
  // deleted leading records are counted too.
  UINT64 Header = Store->HeaderSize <= Store->Size ? Store->HeaderSize : Store->Size;
  UINT8* Start = Store->Base + Header;
  UINT8* SavedEnd = Store->RecordEnd;
  Store->RecordEnd = Store->Base + Store->Size;
  UINT8* R = ValidFrom(Start, Store);
  if (R == nullptr) {
    Store->RecordEnd = SavedEnd;
    return;
  }
  UINT8* Last = R;
  int Largest = -1;
  for (; R != nullptr; R = NextRecord(R, Store)) {
    Last = R;
    if (!(RecordFlags(R) & (NVAR_DATA_ONLY | NVAR_GUID_INLINE)) && RecordGuidSlot(R) > Largest) Largest = RecordGuidSlot(R);
  }
  Store->GuidCount = (UINT16)(Largest + 1 > 0 ? Largest + 1 : 1);
  Store->LastWriteSize = RecordSize(Last);
  Store->RecordEnd = Last + RecordSize(Last);

  UINTN End = Addr(Store->RecordEnd), StoreEnd = Addr(Store->Base) + Store->Size;
  if (StoreEnd - End < 6 || ReadU16(Store->RecordEnd + 4) == 0xFFFF) return;
  // Something was written after the last valid record but never completed: keep new records
  // behind it when it fits below the GUID slots and the next walk can step over it by its Size.
  // Anything else stays at RecordEnd, so the tail is not clean and the next write rebuilds.
  UINT16 Torn = ReadU16(Store->RecordEnd + 4);
  UINTN Slots = 16 * (UINTN)Store->GuidCount;
  UINTN Top = Addr(Store->GuidTop);
  if (Top < Slots || Top - Slots < End) return;
  if (Torn >= NVAR_MIN_SIZE && Torn <= NVAR_MAX_SIZE && Torn <= (Top - Slots) - End &&
      (UINTN)Store->LastWriteSize + Torn <= 0xFFFF) {
    Store->LastWriteSize = (UINT16)(Store->LastWriteSize + Torn);
    Store->RecordEnd += Torn;
  }
}

bool IsFirstCopy(const UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return false;
  CHAR16 First = FirstNameChar(Record);
  for (UINT8* R = FirstLiveRecord(Store); R != nullptr && R < Record; R = NextLiveRecord(R, Store))
    if (FirstNameChar(R) == First && SameNameAndGuid(R, Store, Record, Store)) return false;
  return true;
}

UINT8* NextCopyOf(UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return nullptr;
  CHAR16 First = FirstNameChar(Record);
  for (UINT8* R = NextLiveRecord(Record, Store); R != nullptr; R = NextLiveRecord(R, Store))
    if (FirstNameChar(R) == First && SameNameAndGuid(R, Store, Record, Store)) return R;
  return nullptr;
}

UINT8* FindInStore(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, const VariableStore* Store) {
  if (Name == nullptr || Guid == nullptr || Store == nullptr) return nullptr;
  for (UINT8* R = FirstLiveRecord(Store); R != nullptr; R = NextLiveRecord(R, Store))
    if (RecordMatchesName(R, Name, Guid, NameSize, Store)) return R;
  return nullptr;
}

VariableStore* StoreFromVariable(const CHAR16* Name, const VariableStore* Holder, VariableStore* Out) {
  if (Name == nullptr || Holder == nullptr || Out == nullptr) return nullptr;
  UINTN NameSize = 0;
  UINT8* Record = FindInStore(Name, &DefaultsVariableGuid, &NameSize, Holder);
  if (Record == nullptr) return nullptr;
  UINTN Size = 0;
  UINT8* Data = RecordData(Record, NameSize, Holder, &Size);
  if (Data == nullptr) return nullptr;
  MemZero(Out, sizeof(*Out));
  Out->Base = Data;
  Out->Size = Size;
  Out->HeaderSize = 0;
  Out->Access = nullptr;
  Out->StoreFlags = STORE_DEFAULTS_FLAGS;
  InitStore(Out);
  return Out;
}
