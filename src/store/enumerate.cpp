#include "store/enumerate.h"

#include "../state.h"
#include "store/index_internal.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"

namespace {

// Whether live Record is its variable's record in Store rather than a later copy (damage). The
// index holds the record that answers for each variable; when it names this one, no walk is
// needed.
bool OwnRecord(const UINT8* Record, const VariableStore* Store) {
  const StoreSet& Set = gState.Store.Set;
  if (Store >= Set.Stores && Store < Set.Stores + Set.StoreCount) {
    LookupKey Key;
    KeyFromRecord(&Key, Record, Store);
    bool MustWalk = true;
    IndexNode* Node = LookupKeyInIndex(&Key, false, nullptr, nullptr, &MustWalk);
    if (Node != nullptr && Node->Record == Record) return true;
  }
  return IsFirstCopy(Record, Store);
}

UINT8* NextLive(UINT8* Record, const VariableStore* Store, bool RuntimeOnly) {
  UINT8* R = NextLiveRecord(Record, Store);
  while (R != nullptr && ((RuntimeOnly && !(RecordFlags(R) & NVAR_RUNTIME)) || !OwnRecord(R, Store)))
    R = NextLiveRecord(R, Store);
  return R;
}

// The record of the given variable in Store: the enumeration cursor when it still names it,
// else the first match of a walk.
bool CursorNames(const CHAR16* Name, const EFI_GUID* Guid, const VariableStore* Store) {
  UINT8* Cursor = Store->EnumCursor;
  return Cursor != nullptr && IsValidRecord(Cursor, Store) && RecordMatchesName(Cursor, Name, Guid, nullptr, Store);
}

UINT8* FindForResume(const CHAR16* Name, const EFI_GUID* Guid, const VariableStore* Store) {
  if (CursorNames(Name, Guid, Store)) return Store->EnumCursor;
  return FindInStore(Name, Guid, nullptr, Store);
}

// Index of the first of Stores[0..Limit) that holds a live copy of the keyed variable, or
// Limit when none does. The index answers when Stores is the StoreSet and it can vouch.
UINT32 FirstHolder(const LookupKey* Key, VariableStore* Stores, UINT32 Limit) {
  if (Stores == gState.Store.Set.Stores) {
    bool MustWalk = true;
    IndexNode* Node = LookupKeyInIndex(Key, false, nullptr, nullptr, &MustWalk);
    if (Node != nullptr) return Node->StoreIndex < Limit ? Node->StoreIndex : Limit;
    if (!MustWalk) return Limit;
  }
  for (UINT32 I = 0; I < Limit; I++)
    if (KeyInStoreWalk(Key, &Stores[I])) return I;
  return Limit;
}

// The store in which an enumeration that returned Name resumes: the hinted store when it
// returned the name from there, else the first store that holds the name. A hint moved by
// another caller thus never skips the rest of the store that returned the name.
UINT32 ResumeStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32 StoreCount, VariableStore* Stores,
                   UINT32 Hint) {
  LookupKey Key;
  KeyFromName(&Key, Name, Guid);
  // The usual caller loop: the last name returned from the hinted store is this one.
  if (Hint < StoreCount && CursorNames(Name, Guid, &Stores[Hint])) return Hint;
  if (Hint < StoreCount && FindInStore(Name, Guid, nullptr, &Stores[Hint]) != nullptr) {
    // In a shadowed store the name was hidden when an earlier store holds it.
    if (!(Stores[Hint].StoreFlags & STORE_SHADOWED)) return Hint;
    UINT32 First = FirstHolder(&Key, Stores, Hint);
    return First < Hint ? First : Hint;
  }
  UINT32 First = FirstHolder(&Key, Stores, StoreCount);
  return First < StoreCount ? First : 0;
}

bool Nameable(const UINT8* Record, const VariableStore* Store) {
  UINTN Chars = 0;
  return IsLiveRecord(Record, Store) && RecordNameSize(Record, nullptr, &Chars) && Chars != 0 &&
         RecordGuid(Record, Store) != nullptr;
}

}  // namespace

EFI_STATUS NextRecordInStore(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Store, bool RuntimeOnly,
                             UINT8** Record) {
  if (Name == nullptr || Guid == nullptr || Store == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* Candidate;
  if (Name[0] == 0) {
    Candidate = FirstLiveRecord(Store);
    if (Candidate != nullptr && RuntimeOnly && !(RecordFlags(Candidate) & NVAR_RUNTIME))
      Candidate = NextLive(Candidate, Store, true);
  } else {
    UINT8* Found = FindForResume(Name, Guid, Store);
    if (Found == nullptr) return EFI_INVALID_PARAMETER;
    if (RuntimeOnly && !(RecordFlags(Found) & NVAR_RUNTIME)) return EFI_INVALID_PARAMETER;
    Candidate = NextLive(Found, Store, RuntimeOnly);
  }
  if (Candidate == nullptr) {
    Store->EnumCursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *Record = Candidate;
  return EFI_SUCCESS;
}

EFI_STATUS CopyOutName(UINT8* Record, CHAR16* Name, UINTN* NameSize, EFI_GUID* Guid, VariableStore* Store,
                       bool RuntimeOnly) {
  if (Record == nullptr || Name == nullptr || NameSize == nullptr || Guid == nullptr || Store == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN Chars = 0;
  const EFI_GUID* FoundGuid = nullptr;
  // Records whose name is empty (a caller passing it back would restart the enumeration) or
  // not terminated inside them, or whose GUID slot lies outside the store, cannot be named
  // to a caller: skip them.
  while (!IsLiveRecord(Record, Store) || !RecordNameSize(Record, nullptr, &Chars) || Chars == 0 ||
         (FoundGuid = RecordGuid(Record, Store)) == nullptr) {
    Record = NextLive(Record, Store, RuntimeOnly);
    if (Record == nullptr) return EFI_NOT_FOUND;
  }
  UINTN Needed = (Chars + 1) * sizeof(CHAR16);
  UINTN Given = *NameSize;
  *NameSize = Needed;
  if (Given < Needed) return EFI_BUFFER_TOO_SMALL;
  for (UINTN I = 0; I <= Chars; I++) Name[I] = RecordNameChar(Record, I);
  MemCopy(Guid, FoundGuid, sizeof(EFI_GUID));
  Store->EnumCursor = Record;
  return EFI_SUCCESS;
}

EFI_STATUS NextNameInStore(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, VariableStore* Store) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr || Store == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* Record = nullptr;
  EFI_STATUS Status = NextRecordInStore(Name, Guid, Store, false, &Record);
  if (EFI_ERROR(Status)) return Status;
  return CopyOutName(Record, Name, NameSize, Guid, Store, false);
}

EFI_STATUS NextNameAllStores(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, UINT32 StoreCount,
                             VariableStore* Stores, UINT32* Position, bool RuntimeOnly) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (Stores == nullptr) StoreCount = 0;
  if (StoreCount > STORE_SET_CAPACITY) StoreCount = STORE_SET_CAPACITY;
  CHAR16 FirstUnit = Name[0];
  UINT32 Start = 0;
  if (FirstUnit == 0) {
    if (Position) *Position = 0;
  } else if (StoreCount != 0) {
    Start = ResumeStore(Name, Guid, StoreCount, Stores, Position ? *Position : 0);
    if (Position) *Position = Start;
  }

  EFI_STATUS Result = EFI_INVALID_PARAMETER;
  for (UINT32 N = Start; N < StoreCount; N++) {
    VariableStore* Store = &Stores[N];
    UINT8* Candidate = nullptr;
    EFI_STATUS Status = NextRecordInStore(Name, Guid, Store, RuntimeOnly, &Candidate);
    if (Status == EFI_NOT_FOUND) {
      Name[0] = 0;
      Result = EFI_NOT_FOUND;
      continue;
    }
    if (EFI_ERROR(Status)) {
      if (Position && N != 0 && N == *Position) {
        *Position = 0;
        N = (UINT32)-1;  // the hint was wrong: start over from the first store
      }
      continue;
    }
    if (Store->StoreFlags & STORE_SHADOWED) {
      // Skip what an earlier store holds, and names CopyOutName would skip unchecked.
      while (Candidate != nullptr) {
        if (Nameable(Candidate, Store)) {
          LookupKey Key;
          KeyFromRecord(&Key, Candidate, Store);
          if (FirstHolder(&Key, Stores, N) == N) break;
        }
        Candidate = NextLive(Candidate, Store, RuntimeOnly);
      }
      if (Candidate == nullptr) {
        Store->EnumCursor = nullptr;
        Name[0] = 0;
        Result = EFI_NOT_FOUND;
        continue;
      }
    }
    Status = CopyOutName(Candidate, Name, NameSize, Guid, Store, RuntimeOnly);
    if (Status == EFI_NOT_FOUND) {
      Store->EnumCursor = nullptr;
      Name[0] = 0;
      Result = EFI_NOT_FOUND;
      continue;
    }
    if (Position) *Position = N;
    if (Status != EFI_SUCCESS) Name[0] = FirstUnit;
    return Status;
  }
  if (Position) *Position = 0;
  return Result;
}
