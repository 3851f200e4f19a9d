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
  const StoreSet& set = gState.Store.Set;
  if (Store >= set.Stores && Store < set.Stores + set.StoreCount) {
    LookupKey key;
    KeyFromRecord(&key, Record, Store);
    bool mustWalk = true;
    IndexNode* node = LookupKeyInIndex(&key, false, nullptr, nullptr, &mustWalk);
    if (node != nullptr && node->Record == Record) return true;
  }
  return IsFirstCopy(Record, Store);
}

UINT8* NextLive(UINT8* Record, const VariableStore* Store, bool RuntimeOnly) {
  UINT8* r = NextLiveRecord(Record, Store);
  while (r != nullptr && ((RuntimeOnly && !(RecordFlags(r) & NVAR_RUNTIME)) || !OwnRecord(r, Store)))
    r = NextLiveRecord(r, Store);
  return r;
}

// The record of the given variable in Store: the enumeration cursor when it still names it,
// else the first match of a walk.
bool CursorNames(const CHAR16* Name, const EFI_GUID* Guid, const VariableStore* Store) {
  UINT8* cursor = Store->EnumCursor;
  return cursor != nullptr && IsValidRecord(cursor, Store) && RecordMatchesName(cursor, Name, Guid, nullptr, Store);
}

UINT8* FindForResume(const CHAR16* Name, const EFI_GUID* Guid, const VariableStore* Store) {
  if (CursorNames(Name, Guid, Store)) return Store->EnumCursor;
  return FindInStore(Name, Guid, nullptr, Store);
}

// Index of the first of Stores[0..Limit) that holds a live copy of the keyed variable, or
// Limit when none does. The index answers when Stores is the StoreSet and it can vouch.
UINT32 FirstHolder(const LookupKey* Key, VariableStore* Stores, UINT32 Limit) {
  if (Stores == gState.Store.Set.Stores) {
    bool mustWalk = true;
    IndexNode* node = LookupKeyInIndex(Key, false, nullptr, nullptr, &mustWalk);
    if (node != nullptr) return node->StoreIndex < Limit ? node->StoreIndex : Limit;
    if (!mustWalk) return Limit;
  }
  for (UINT32 i = 0; i < Limit; i++)
    if (KeyInStoreWalk(Key, &Stores[i])) return i;
  return Limit;
}

// The store in which an enumeration that returned Name resumes: the hinted store when it
// returned the name from there, else the first store that holds the name. A hint moved by
// another caller thus never skips the rest of the store that returned the name.
UINT32 ResumeStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32 StoreCount, VariableStore* Stores,
                   UINT32 Hint) {
  LookupKey key;
  KeyFromName(&key, Name, Guid);
  // The usual caller loop: the last name returned from the hinted store is this one.
  if (Hint < StoreCount && CursorNames(Name, Guid, &Stores[Hint])) return Hint;
  if (Hint < StoreCount && FindInStore(Name, Guid, nullptr, &Stores[Hint]) != nullptr) {
    // In a shadowed store the name was hidden when an earlier store holds it.
    if (!(Stores[Hint].StoreFlags & STORE_SHADOWED)) return Hint;
    UINT32 first = FirstHolder(&key, Stores, Hint);
    return first < Hint ? first : Hint;
  }
  UINT32 first = FirstHolder(&key, Stores, StoreCount);
  return first < StoreCount ? first : 0;
}

bool Nameable(const UINT8* Record, const VariableStore* Store) {
  UINTN chars = 0;
  return IsLiveRecord(Record, Store) && RecordNameSize(Record, nullptr, &chars) && chars != 0 &&
         RecordGuid(Record, Store) != nullptr;
}

}  // namespace

EFI_STATUS NextRecordInStore(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Store, bool RuntimeOnly,
                             UINT8** Record) {
  if (Name == nullptr || Guid == nullptr || Store == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* candidate;
  if (Name[0] == 0) {
    candidate = FirstLiveRecord(Store);
    if (candidate != nullptr && RuntimeOnly && !(RecordFlags(candidate) & NVAR_RUNTIME))
      candidate = NextLive(candidate, Store, true);
  } else {
    UINT8* found = FindForResume(Name, Guid, Store);
    if (found == nullptr) return EFI_INVALID_PARAMETER;
    if (RuntimeOnly && !(RecordFlags(found) & NVAR_RUNTIME)) return EFI_INVALID_PARAMETER;
    candidate = NextLive(found, Store, RuntimeOnly);
  }
  if (candidate == nullptr) {
    Store->EnumCursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *Record = candidate;
  return EFI_SUCCESS;
}

EFI_STATUS CopyOutName(UINT8* Record, CHAR16* Name, UINTN* NameSize, EFI_GUID* Guid, VariableStore* Store,
                       bool RuntimeOnly) {
  if (Record == nullptr || Name == nullptr || NameSize == nullptr || Guid == nullptr || Store == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN chars = 0;
  const EFI_GUID* guid = nullptr;
  // Records whose name is empty (a caller passing it back would restart the enumeration) or
  // not terminated inside them, or whose GUID slot lies outside the store, cannot be named
  // to a caller: skip them.
  while (!IsLiveRecord(Record, Store) || !RecordNameSize(Record, nullptr, &chars) || chars == 0 ||
         (guid = RecordGuid(Record, Store)) == nullptr) {
    Record = NextLive(Record, Store, RuntimeOnly);
    if (Record == nullptr) return EFI_NOT_FOUND;
  }
  UINTN needed = (chars + 1) * sizeof(CHAR16);
  UINTN given = *NameSize;
  *NameSize = needed;
  if (given < needed) return EFI_BUFFER_TOO_SMALL;
  for (UINTN i = 0; i <= chars; i++) Name[i] = RecordNameChar(Record, i);
  MemCopy(Guid, guid, sizeof(EFI_GUID));
  Store->EnumCursor = Record;
  return EFI_SUCCESS;
}

EFI_STATUS NextNameInStore(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, VariableStore* Store) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr || Store == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* record = nullptr;
  EFI_STATUS status = NextRecordInStore(Name, Guid, Store, false, &record);
  if (EFI_ERROR(status)) return status;
  return CopyOutName(record, Name, NameSize, Guid, Store, false);
}

EFI_STATUS NextNameAllStores(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, UINT32 StoreCount,
                             VariableStore* Stores, UINT32* Position, bool RuntimeOnly) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (Stores == nullptr) StoreCount = 0;
  if (StoreCount > STORE_SET_CAPACITY) StoreCount = STORE_SET_CAPACITY;
  CHAR16 firstUnit = Name[0];
  UINT32 start = 0;
  if (firstUnit == 0) {
    if (Position) *Position = 0;
  } else if (StoreCount != 0) {
    start = ResumeStore(Name, Guid, StoreCount, Stores, Position ? *Position : 0);
    if (Position) *Position = start;
  }

  EFI_STATUS result = EFI_INVALID_PARAMETER;
  for (UINT32 n = start; n < StoreCount; n++) {
    VariableStore* store = &Stores[n];
    UINT8* candidate = nullptr;
    EFI_STATUS status = NextRecordInStore(Name, Guid, store, RuntimeOnly, &candidate);
    if (status == EFI_NOT_FOUND) {
      Name[0] = 0;
      result = EFI_NOT_FOUND;
      continue;
    }
    if (EFI_ERROR(status)) {
      if (Position && n != 0 && n == *Position) {
        *Position = 0;
        n = (UINT32)-1;  // the hint was wrong: start over from the first store
      }
      continue;
    }
    if (store->StoreFlags & STORE_SHADOWED) {
      // Skip what an earlier store holds, and names CopyOutName would skip unchecked.
      while (candidate != nullptr) {
        if (Nameable(candidate, store)) {
          LookupKey key;
          KeyFromRecord(&key, candidate, store);
          if (FirstHolder(&key, Stores, n) == n) break;
        }
        candidate = NextLive(candidate, store, RuntimeOnly);
      }
      if (candidate == nullptr) {
        store->EnumCursor = nullptr;
        Name[0] = 0;
        result = EFI_NOT_FOUND;
        continue;
      }
    }
    status = CopyOutName(candidate, Name, NameSize, Guid, store, RuntimeOnly);
    if (status == EFI_NOT_FOUND) {
      store->EnumCursor = nullptr;
      Name[0] = 0;
      result = EFI_NOT_FOUND;
      continue;
    }
    if (Position) *Position = n;
    if (status != EFI_SUCCESS) Name[0] = firstUnit;
    return status;
  }
  if (Position) *Position = 0;
  return result;
}
