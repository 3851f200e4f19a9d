/*
 * Resolves a name and GUID to records by asking the index first and walking the stores in set
 * order when it cannot decide. One pass can yield two answers, the visible copy and the writable
 * copy, which may sit in a later store. The value lookup for writes builds on that pass, while the
 * single-store read bypasses the index and searches just the store it is given.
 */
#include "store/lookup.h"

#include "../state.h"
#include "store/index.h"
#include "store/records.h"
#include "store/walk.h"

bool FindVariable(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, UINT8** FirstRecord,
                  UINT8** LastRecord, VariableStore** Store, UINT8** WritableFirst, UINT8** WritableLast,
                  VariableStore** WritableStore, IndexNode** WritableNode) {
  if (WritableNode) *WritableNode = nullptr;
  if (FirstRecord) *FirstRecord = nullptr;
  if (LastRecord) *LastRecord = nullptr;
  if (Store) *Store = nullptr;
  if (WritableFirst) *WritableFirst = nullptr;
  if (WritableLast) *WritableLast = nullptr;
  if (WritableStore) *WritableStore = nullptr;
  if (Name == nullptr || Guid == nullptr) return false;
  bool WantWritable = WritableFirst || WritableLast || WritableStore;
  StoreSet& Set = gState.Store.Set;
  // An oversized StoreCount is cut to the capacity, so the walk below stays inside the Stores
  // array.
  UINT32 Count = Set.StoreCount < STORE_SET_CAPACITY ? Set.StoreCount : STORE_SET_CAPACITY;

  bool VisibleFound = false;
  UINT32 Start = 0;
  bool MustWalk = true;
  VariableStore* HitStore = nullptr;
  UINTN FoundNameSize = 0;
  IndexNode* Node = IndexLookup(Name, Guid, &FoundNameSize, &HitStore, &MustWalk);
  if (Node != nullptr) {
    VisibleFound = true;
    if (NameSize) *NameSize = FoundNameSize;
    if (FirstRecord) *FirstRecord = Node->Record;
    if (LastRecord) *LastRecord = Node->LastRecord;
    if (Store) *Store = HitStore;
    if (!WantWritable) return true;
    if (!(HitStore->StoreFlags & STORE_READ_ONLY)) {
      if (WritableFirst) *WritableFirst = Node->Record;
      if (WritableLast) *WritableLast = Node->LastRecord;
      if (WritableStore) *WritableStore = HitStore;
      if (WritableNode) *WritableNode = Node;
      return true;
    }
    // The hit lies in a read-only store, so a writable copy can only come from a later one. With a
    // hit in store 0 of 3, the walk covers stores 1 and 2.
    Start = Node->StoreIndex + 1;
  } else if (!MustWalk) {
    // The index vouches for this miss, so no walk is needed; the outs were already cleared above.
    return false;
  }

  for (UINT32 I = Start; I < Count; I++) {
    VariableStore* SetStore = &Set.Stores[I];
    bool ReadOnly = (SetStore->StoreFlags & STORE_READ_ONLY) != 0;
    // Once the visible copy is known, another read-only store can supply neither answer.
    if (VisibleFound && ReadOnly) continue;
    UINTN Size = 0;
    UINT8* Record = FindInStore(Name, Guid, &Size, SetStore);
    if (Record == nullptr) continue;
    if (!VisibleFound) {
      VisibleFound = true;
      if (NameSize) *NameSize = Size;
      if (FirstRecord) *FirstRecord = Record;
      if (LastRecord) *LastRecord = LastRecordOfChain(Record, SetStore);
      if (Store) *Store = SetStore;
      if (!WantWritable) return true;
      // A read-only visible copy keeps the search going; a writable one falls through and serves
      // as both copies.
      if (ReadOnly) continue;
    }
    if (WritableFirst) *WritableFirst = Record;
    if (WritableLast) *WritableLast = LastRecordOfChain(Record, SetStore);
    if (WritableStore) *WritableStore = SetStore;
    return true;
  }
  // Reached without a writable copy: still true when a read-only store holds the variable.
  return VisibleFound;
}

EFI_STATUS ReadFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                         VOID* Data, VariableStore* Store, UINT8** FirstRecord) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0))
    return EFI_INVALID_PARAMETER;
  if (Store == nullptr) return EFI_NOT_FOUND;
  UINTN NameSize = 0;
  UINT8* Record = FindInStore(Name, Guid, &NameSize, Store);
  // Left untouched when nothing is found, unlike the outs of FindVariable, so the caller must
  // initialise it.
  if (FirstRecord && Record) *FirstRecord = Record;
  if (Record == nullptr) return EFI_NOT_FOUND;
  return ReadRecordData(Record, NameSize, Attributes, DataSize, Data, Store);
}

void CurrentValueForWrite(const CHAR16* Name, const EFI_GUID* Guid, const UINT8** Data, UINTN* Size) {
  *Data = nullptr;
  *Size = 0;
  UINTN NameSize = 0;
  UINT8 *First = nullptr, *FirstLast = nullptr, *Current = nullptr, *CurrentLast = nullptr;
  VariableStore *FirstStore = nullptr, *Writable = nullptr;
  FindVariable(Name, Guid, &NameSize, &First, &FirstLast, &FirstStore, &Current, &CurrentLast, &Writable);
  UINT8* Last = nullptr;
  VariableStore* Store = nullptr;
  if (Current != nullptr && Writable != nullptr) {
    // RecordData follows links from whatever record it gets, so starting at the known end saves
    // the walk from the first record.
    Last = CurrentLast != nullptr ? CurrentLast : Current;
    Store = Writable;
  } else if (First != nullptr && FirstStore != nullptr) {
    Last = FirstLast != nullptr ? FirstLast : First;
    Store = FirstStore;
  } else {
    return;
  }
  *Data = RecordData(Last, NameSize, Store, Size);
  if (*Data == nullptr) *Size = 0;
}
