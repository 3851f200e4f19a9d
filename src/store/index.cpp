#include "store/index.h"

#include "../state.h"
#include "store/index_internal.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"

namespace {

inline UINT32 HashStep(UINT32 H, CHAR16 C) { return (H ^ C) * 16777619u; }
inline UINT16 HashEnd(UINT32 H) { return (UINT16)(H ^ (H >> 16)); }
inline constexpr UINT32 HASH_START = 2166136261u;

UINT32 BucketOf(CHAR16 C) {
  if (C >= u'A' && C <= u'Z') return (UINT32)(C - u'A');
  if (C >= u'a' && C <= u'z') return (UINT32)(C - u'a');
  return INDEX_BUCKETS - 1;
}

// The store at Index of the set, or none.
VariableStore* SetStore(UINT32 Index) {
  StoreSet& set = gState.Store.Set;
  return Index < set.StoreCount && Index < STORE_SET_CAPACITY ? &set.Stores[Index] : nullptr;
}

IndexNode* TakeNode(NameIndex* Index) {
  if (Index->FreeTail != nullptr) {
    IndexNode* node = Index->FreeTail;
    Index->FreeTail = node->Prev;
    if (Index->FreeTail) Index->FreeTail->Next = nullptr;
    else Index->FreeHead = nullptr;
    Index->FreeCount--;
    return node;
  }
  if (Index->PoolUsed + sizeof(IndexNode) <= Index->PoolSize) {
    IndexNode* node = (IndexNode*)(Index->PoolBase + Index->PoolUsed);
    Index->PoolUsed += sizeof(IndexNode);
    return node;
  }
  return nullptr;
}

void Retarget(IndexNode* Node, UINT8* Record, UINT32 StoreIndex) {
  Node->Record = Record;
  Node->LastRecord = nullptr;
  Node->StoreIndex = StoreIndex;
}

}  // namespace

void KeyFromName(LookupKey* Key, const CHAR16* Name, const EFI_GUID* Guid) {
  Key->Name = Name;
  Key->Record = nullptr;
  Key->RecordStore = nullptr;
  Key->Guid = Guid;
  MemZero(Key->Prefix, sizeof(Key->Prefix));
  Key->First = Name[0];
  UINT32 h = HASH_START;
  for (UINTN i = 0; Name[i] != 0; i++) {
    h = HashStep(h, Name[i]);
    if (i >= 1 && i <= 7) Key->Prefix[i - 1] = Name[i];
  }
  Key->NameHash = HashEnd(h);
}

void KeyFromRecord(LookupKey* Key, const UINT8* Record, const VariableStore* Store) {
  Key->Name = nullptr;
  Key->Record = Record;
  Key->RecordStore = Store;
  Key->Guid = nullptr;
  MemZero(Key->Prefix, sizeof(Key->Prefix));
  Key->First = 0;
  // Only the characters that lie inside the record are read, terminated or not.
  UINT16 size = RecordSize(Record);
  UINTN off = RecordNameOffset(Record);
  UINT32 h = HASH_START;
  Key->NameHash = HashEnd(h);
  if ((Record[9] & NVAR_DATA_ONLY) || size <= off) return;
  UINTN available = (size - off) / ((Record[9] & NVAR_ASCII_NAME) ? 1 : 2);
  if (available == 0) return;
  Key->First = RecordNameChar(Record, 0);
  for (UINTN i = 0; i < available; i++) {
    CHAR16 c = RecordNameChar(Record, i);
    if (c == 0) break;
    h = HashStep(h, c);
    if (i >= 1 && i <= 7) Key->Prefix[i - 1] = c;
  }
  Key->NameHash = HashEnd(h);
}

bool KeyInStoreWalk(const LookupKey* Key, const VariableStore* Store) {
  for (UINT8* r = FirstLiveRecord(Store); r != nullptr; r = NextLiveRecord(r, Store))
    if (KeyMatches(Key, r, Store, nullptr)) return true;
  return false;
}

bool KeyMatches(const LookupKey* Key, const UINT8* Record, const VariableStore* Store, UINTN* NameSize) {
  if (Key->Name != nullptr) return RecordMatchesName(Record, Key->Name, Key->Guid, NameSize, Store);
  if (!SameNameAndGuid(Key->Record, Key->RecordStore, Record, Store)) return false;
  if (NameSize) (void)RecordNameSize(Record, NameSize, nullptr);
  return true;
}

IndexNode* LookupKeyInIndex(const LookupKey* Key, bool AcceptDeleted, UINTN* NameSize, VariableStore** Store,
                            bool* MustWalk) {
  *MustWalk = true;
  if (!IndexEnabled()) return nullptr;
  NameIndex* index = gState.Store.ActiveIndex;
  IndexBucket* bucket = &index->Buckets[BucketOf(Key->First)];
  bool stale = false;
  UINT64 visited = 0;
  for (IndexNode* node = bucket->Head; node != nullptr; node = node->Next) {
    visited++;
    if (node->NameHash != Key->NameHash || MemCompare(node->Prefix, Key->Prefix, sizeof(Key->Prefix)) != 0) continue;
    VariableStore* store = SetStore(node->StoreIndex);
    bool usable = store != nullptr && (AcceptDeleted ? IsValidRecord(node->Record, store) && !(node->Record[9] & NVAR_DATA_ONLY)
                                                     : IsLiveRecord(node->Record, store));
    if (!usable) {
      stale = true;
      continue;
    }
    UINTN nameSize = 0;
    if (!KeyMatches(Key, node->Record, store, &nameSize)) continue;
    // With variables of this bucket left unindexed (the pool ran out), an earlier store may
    // hold an unindexed copy that answers first: only a walk can tell.
    if (bucket->Count > bucket->Nodes) {
      for (UINT32 i = 0; i < node->StoreIndex; i++) {
        VariableStore* earlier = SetStore(i);
        if (earlier == nullptr) break;
        bool held = Key->Name != nullptr ? FindInStore(Key->Name, Key->Guid, nullptr, earlier) != nullptr
                                         : KeyInStoreWalk(Key, earlier);
        if (held) {
          *MustWalk = true;
          return nullptr;
        }
      }
    }
    UINT8* last = node->LastRecord ? LastRecordOfChain(node->LastRecord, store) : nullptr;
    node->LastRecord = last ? last : LastRecordOfChain(node->Record, store);
    if (NameSize) *NameSize = nameSize;
    if (Store) *Store = store;
    *MustWalk = false;
    return node;
  }
  *MustWalk = stale || visited < bucket->Count;
  return nullptr;
}

bool IndexEnable(VOID* Pool, UINT64 PoolSize) {
  if (Pool == nullptr || PoolSize < sizeof(IndexNode)) return false;
  NameIndex* index = &gState.Store.Index;
  MemZero(index, sizeof(*index));
  index->PoolBase = (UINT8*)Pool;
  index->PoolSize = PoolSize;
  gState.Store.ActiveIndex = index;
  return true;
}

void IndexDisable() { gState.Store.ActiveIndex = nullptr; }

bool IndexEnabled() { return gState.Store.ActiveIndex != nullptr && !gState.Flags.ExitBootServicesFlag; }

IndexNode* IndexLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, VariableStore** Store,
                       bool* MustWalk) {
  bool mustWalk = true;
  IndexNode* node = nullptr;
  if (Name != nullptr && Guid != nullptr) {
    LookupKey key;
    KeyFromName(&key, Name, Guid);
    node = LookupKeyInIndex(&key, false, NameSize, Store, &mustWalk);
  }
  if (MustWalk) *MustWalk = mustWalk;
  return node;
}

void IndexAdd(UINT8* Record, VariableStore* Store) {
  if (!IndexEnabled() || Record == nullptr || Store == nullptr) return;
  StoreSet& set = gState.Store.Set;
  if (Store < set.Stores || Store >= set.Stores + set.StoreCount) return;
  if (!IsValidRecord(Record, Store) || (Record[9] & NVAR_DATA_ONLY)) return;
  NameIndex* index = gState.Store.ActiveIndex;
  LookupKey key;
  KeyFromRecord(&key, Record, Store);
  UINT32 b = BucketOf(key.First);
  IndexBucket* bucket = &index->Buckets[b];
  bucket->Count++;
  IndexNode* node = TakeNode(index);
  if (node == nullptr) return;  // counted but unindexed: misses in this bucket walk the stores
  Retarget(node, Record, (UINT32)(Store - set.Stores));
  MemCopy(node->Prefix, key.Prefix, sizeof(node->Prefix));
  node->NameHash = key.NameHash;
  node->Bucket = (UINT8)b;
  bucket->Nodes++;
  node->Next = nullptr;
  node->Prev = bucket->Tail;
  if (bucket->Tail) bucket->Tail->Next = node;
  else bucket->Head = node;
  bucket->Tail = node;
}

void IndexAddOrReplace(UINT8* Record, VariableStore* Store) {
  if (!IndexEnabled() || Record == nullptr || Store == nullptr) return;
  StoreSet& set = gState.Store.Set;
  if (Store < set.Stores || Store >= set.Stores + set.StoreCount) return;
  if (!IsValidRecord(Record, Store) || (Record[9] & NVAR_DATA_ONLY)) return;
  UINT32 storeIndex = (UINT32)(Store - set.Stores);
  LookupKey key;
  KeyFromRecord(&key, Record, Store);
  IndexBucket* bucket = &gState.Store.ActiveIndex->Buckets[BucketOf(key.First)];
  for (IndexNode* node = bucket->Head; node != nullptr; node = node->Next) {
    if (node->NameHash != key.NameHash || MemCompare(node->Prefix, key.Prefix, sizeof(key.Prefix)) != 0) continue;
    VariableStore* store = SetStore(node->StoreIndex);
    if (store == nullptr || !IsValidRecord(node->Record, store) || (node->Record[9] & NVAR_DATA_ONLY)) continue;
    if (!KeyMatches(&key, node->Record, store, nullptr)) continue;
    // A live copy earlier in store order (or at a lower address of the same store) keeps
    // answering for the variable, as it does for a walk.
    bool earlier = node->StoreIndex < storeIndex || (node->StoreIndex == storeIndex && node->Record < Record);
    if (earlier && IsLiveRecord(node->Record, store)) return;
    Retarget(node, Record, storeIndex);
    return;
  }
  IndexAdd(Record, Store);
}

void IndexRemove(IndexNode* Node) {
  if (Node == nullptr || gState.Store.ActiveIndex == nullptr) return;
  NameIndex* index = gState.Store.ActiveIndex;
  IndexBucket* bucket = &index->Buckets[Node->Bucket < INDEX_BUCKETS ? Node->Bucket : INDEX_BUCKETS - 1];
  if (Node->Prev) Node->Prev->Next = Node->Next;
  else bucket->Head = Node->Next;
  if (Node->Next) Node->Next->Prev = Node->Prev;
  else bucket->Tail = Node->Prev;
  if (bucket->Count) bucket->Count--;
  if (bucket->Nodes) bucket->Nodes--;
  Node->Next = nullptr;
  Node->Prev = index->FreeTail;
  Node->Record = nullptr;
  Node->LastRecord = nullptr;
  if (index->FreeTail) index->FreeTail->Next = Node;
  else index->FreeHead = Node;
  index->FreeTail = Node;
  index->FreeCount++;
}

void IndexDeleteVariable(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Store) {
  (void)Store;
  if (Name == nullptr || Guid == nullptr || !IndexEnabled()) return;
  LookupKey key;
  KeyFromName(&key, Name, Guid);
  bool mustWalk;
  IndexNode* node = LookupKeyInIndex(&key, true, nullptr, nullptr, &mustWalk);
  if (node == nullptr) return;
  // The copy that answers now is the first one left in store order: the default after a
  // deletion from the non-volatile store, typically.
  StoreSet& set = gState.Store.Set;
  for (UINT32 i = 0; i < set.StoreCount && i < STORE_SET_CAPACITY; i++) {
    UINT8* record = FindInStore(Name, Guid, nullptr, &set.Stores[i]);
    if (record != nullptr) {
      Retarget(node, record, i);
      return;
    }
  }
  IndexRemove(node);
}

void IndexRebuild() {
  if (!IndexEnabled()) return;
  NameIndex* index = gState.Store.ActiveIndex;
  index->PoolUsed = 0;
  MemZero(index->Buckets, sizeof(index->Buckets));
  index->FreeCount = 0;
  index->FreeHead = nullptr;
  index->FreeTail = nullptr;
  // Later stores first: earlier stores then take the nodes over, so each node ends on the
  // first store in the order that holds its variable.
  StoreSet& set = gState.Store.Set;
  UINT32 count = set.StoreCount < STORE_SET_CAPACITY ? set.StoreCount : STORE_SET_CAPACITY;
  for (UINT32 s = count; s-- > 0;) {
    VariableStore* store = &set.Stores[s];
    for (UINT8* r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store)) IndexAddOrReplace(r, store);
  }
}
