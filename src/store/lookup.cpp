#include "store/lookup.h"

#include "../state.h"
#include "store/index.h"
#include "store/records.h"
#include "store/walk.h"

bool FindVariable(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, UINT8** FirstRecord,
                  UINT8** LastRecord, VariableStore** Store, UINT8** WritableFirst, UINT8** WritableLast,
                  VariableStore** WritableStore) {
  if (FirstRecord) *FirstRecord = nullptr;
  if (LastRecord) *LastRecord = nullptr;
  if (Store) *Store = nullptr;
  if (WritableFirst) *WritableFirst = nullptr;
  if (WritableLast) *WritableLast = nullptr;
  if (WritableStore) *WritableStore = nullptr;
  if (Name == nullptr || Guid == nullptr) return false;
  bool wantWritable = WritableFirst || WritableLast || WritableStore;
  StoreSet& set = gState.Store.Set;
  UINT32 count = set.StoreCount < STORE_SET_CAPACITY ? set.StoreCount : STORE_SET_CAPACITY;

  bool visibleFound = false;
  UINT32 start = 0;
  bool mustWalk = true;
  VariableStore* hitStore = nullptr;
  UINTN nameSize = 0;
  IndexNode* node = IndexLookup(Name, Guid, &nameSize, &hitStore, &mustWalk);
  if (node != nullptr) {
    visibleFound = true;
    if (NameSize) *NameSize = nameSize;
    if (FirstRecord) *FirstRecord = node->Record;
    if (LastRecord) *LastRecord = node->LastRecord;
    if (Store) *Store = hitStore;
    if (!wantWritable) return true;
    if (!(hitStore->StoreFlags & STORE_READ_ONLY)) {
      if (WritableFirst) *WritableFirst = node->Record;
      if (WritableLast) *WritableLast = node->LastRecord;
      if (WritableStore) *WritableStore = hitStore;
      return true;
    }
    start = node->StoreIndex + 1;
  } else if (!mustWalk) {
    return false;
  }

  for (UINT32 i = start; i < count; i++) {
    VariableStore* store = &set.Stores[i];
    bool readOnly = (store->StoreFlags & STORE_READ_ONLY) != 0;
    if (visibleFound && readOnly) continue;
    UINTN size = 0;
    UINT8* record = FindInStore(Name, Guid, &size, store);
    if (record == nullptr) continue;
    if (!visibleFound) {
      visibleFound = true;
      if (NameSize) *NameSize = size;
      if (FirstRecord) *FirstRecord = record;
      if (LastRecord) *LastRecord = LastRecordOfChain(record, store);
      if (Store) *Store = store;
      if (!wantWritable) return true;
      if (readOnly) continue;
    }
    if (WritableFirst) *WritableFirst = record;
    if (WritableLast) *WritableLast = LastRecordOfChain(record, store);
    if (WritableStore) *WritableStore = store;
    return true;
  }
  return visibleFound;
}

EFI_STATUS ReadFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                         VOID* Data, VariableStore* Store, UINT8** FirstRecord) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0))
    return EFI_INVALID_PARAMETER;
  if (Store == nullptr) return EFI_NOT_FOUND;
  UINTN nameSize = 0;
  UINT8* record = FindInStore(Name, Guid, &nameSize, Store);
  if (FirstRecord && record) *FirstRecord = record;
  if (record == nullptr) return EFI_NOT_FOUND;
  return ReadRecordData(record, nameSize, Attributes, DataSize, Data, Store);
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
