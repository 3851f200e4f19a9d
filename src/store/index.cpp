#include "store/index.h"

#include "../state.h"
#include "store/index_internal.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"

namespace {

inline UINT32 HashStep(UINT32 H, CHAR16 C) { return (H ^ C) * 16777619u; }
inline constexpr UINT32 HASH_START = 2166136261u;
// A new chunk holds at least this many nodes, and at least half as many as are in use, so
// chunks stay few and the space not yet handed out stays below a third of what is held.
inline constexpr UINT64 CHUNK_MIN_NODES = 127;

// The store at Index of the set, or none.
VariableStore* SetStore(UINT32 Index) {
  StoreSet& set = gState.Store.Set;
  return Index < set.StoreCount && Index < STORE_SET_CAPACITY ? &set.Stores[Index] : nullptr;
}

NameIndex* Active() { return gState.Store.ActiveIndex; }

IndexNode** ChainOf(NameIndex* Index, UINT32 Hash) { return &Index->Heads[Hash & (Index->HeadCount - 1)]; }

void UseChunk(NameIndex* Index, IndexChunk* Chunk) {
  Index->Chunk = Chunk;
  Index->PoolBase = Chunk ? (UINT8*)(Chunk + 1) : nullptr;
  Index->PoolSize = Chunk ? Chunk->Size - sizeof(IndexChunk) : 0;
  Index->PoolUsed = 0;
}

// The next chunk of a growing index: the one after the current chunk when a rebuild left it
// there, else a new one.
bool NextChunk(NameIndex* Index) {
  if (Index->Chunk != nullptr && Index->Chunk->Next != nullptr) {
    UseChunk(Index, Index->Chunk->Next);
    return true;
  }
  UINT64 nodes = Index->Nodes / 2 > CHUNK_MIN_NODES ? Index->Nodes / 2 : CHUNK_MIN_NODES;
  UINT64 bytes = sizeof(IndexChunk) + nodes * sizeof(IndexNode);
  IndexChunk* chunk = (IndexChunk*)Index->Allocate((UINTN)bytes);
  if (chunk == nullptr) return false;
  chunk->Next = nullptr;
  chunk->Size = bytes;
  Index->Held += bytes;
  if (Index->Chunk != nullptr) Index->Chunk->Next = chunk;
  else Index->Chunks = chunk;
  UseChunk(Index, chunk);
  return true;
}

IndexNode* TakeNode(NameIndex* Index) {
  if (Index->FreeHead != nullptr) {
    IndexNode* node = Index->FreeHead;
    Index->FreeHead = node->Next;
    Index->FreeCount--;
    return node;
  }
  if (Index->PoolBase == nullptr || Index->PoolUsed + sizeof(IndexNode) > Index->PoolSize) {
    if (!Index->Grows || !NextChunk(Index)) return nullptr;
  }
  IndexNode* node = (IndexNode*)(Index->PoolBase + Index->PoolUsed);
  Index->PoolUsed += sizeof(IndexNode);
  return node;
}

// Appends Node at the end of Chain, so that nodes of one name keep the order they were added in.
void Append(IndexNode** Chain, IndexNode* Node) {
  Node->Next = nullptr;
  while (*Chain != nullptr) Chain = &(*Chain)->Next;
  *Chain = Node;
}

// A growing index doubles its heads when the nodes outnumber them, so chains stay short.
void GrowHeads(NameIndex* Index) {
  if (!Index->Grows || Index->Nodes <= Index->HeadCount) return;
  UINT64 count = 2 * Index->HeadCount;
  IndexNode** heads = (IndexNode**)Index->Allocate((UINTN)(count * sizeof(IndexNode*)));
  if (heads == nullptr) return;  // longer chains, same answers
  MemZero(heads, count * sizeof(IndexNode*));
  for (UINT64 i = 0; i < Index->HeadCount; i++) {
    // Chain i splits into chains i and i + HeadCount; each keeps its nodes' order.
    IndexNode** tails[2] = {&heads[i], &heads[i + Index->HeadCount]};
    for (IndexNode* node = Index->Heads[i]; node != nullptr;) {
      IndexNode* next = node->Next;
      IndexNode*** tail = &tails[(node->Hash & (count - 1)) >= Index->HeadCount];
      node->Next = nullptr;
      **tail = node;
      *tail = &node->Next;
      node = next;
    }
  }
  if (Index->Heads != Index->InlineHeads) {
    Index->Held -= Index->HeadCount * sizeof(IndexNode*);
    if (Index->Free) Index->Free(Index->Heads);
  }
  Index->Heads = heads;
  Index->HeadCount = count;
  Index->Held += count * sizeof(IndexNode*);
}

void Retarget(IndexNode* Node, UINT8* Record, UINT32 StoreIndex) {
  Node->Record = Record;
  Node->LastRecord = nullptr;
  Node->StoreIndex = StoreIndex;
}

void ResetIndex(NameIndex* Index) {
  MemZero(Index, sizeof(*Index));
  Index->Heads = Index->InlineHeads;
  Index->HeadCount = INDEX_INLINE_HEADS;
}

// The store of a record key's record when it is one of the StoreSet's stores, else none.
bool InStoreSet(const VariableStore* Store) {
  StoreSet& set = gState.Store.Set;
  return Store >= set.Stores && Store < set.Stores + set.StoreCount;
}

}  // namespace

void KeyFromName(LookupKey* Key, const CHAR16* Name, const EFI_GUID* Guid) {
  Key->Name = Name;
  Key->Record = nullptr;
  Key->RecordStore = nullptr;
  Key->Guid = Guid;
  UINT32 h = HASH_START;
  for (UINTN i = 0; Name[i] != 0; i++) h = HashStep(h, Name[i]);
  Key->Hash = h;
}

void KeyFromRecord(LookupKey* Key, const UINT8* Record, const VariableStore* Store) {
  Key->Name = nullptr;
  Key->Record = Record;
  Key->RecordStore = Store;
  Key->Guid = nullptr;
  // Only the characters that lie inside the record are read, terminated or not.
  UINT16 size = RecordSize(Record);
  UINTN off = RecordNameOffset(Record);
  UINT32 h = HASH_START;
  Key->Hash = h;
  if ((RecordFlags(Record) & NVAR_DATA_ONLY) || size <= off) return;
  const UINT8* n = Record + off;
  if (RecordFlags(Record) & NVAR_ASCII_NAME) {
    for (UINTN i = 0; i < size - off && n[i] != 0; i++) h = HashStep(h, n[i]);
  } else {
    for (UINTN i = 0; i + 2 <= size - off; i += 2) {
      CHAR16 c = ReadU16(n + i);
      if (c == 0) break;
      h = HashStep(h, c);
    }
  }
  Key->Hash = h;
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
  NameIndex* index = Active();
  const bool unindexed = index->Counted > index->Nodes;
  bool stale = false;
  for (IndexNode* node = *ChainOf(index, Key->Hash); node != nullptr; node = node->Next) {
    if (node->Hash != Key->Hash) continue;
    VariableStore* store = SetStore(node->StoreIndex);
    bool usable = store != nullptr && (AcceptDeleted ? IsValidRecord(node->Record, store) && !(RecordFlags(node->Record) & NVAR_DATA_ONLY)
                                                     : IsLiveRecord(node->Record, store));
    if (!usable) {
      stale = true;
      continue;
    }
    UINTN nameSize = 0;
    if (!KeyMatches(Key, node->Record, store, &nameSize)) continue;
    // With variables left unindexed (the pool ran out), an earlier store may hold an
    // unindexed copy that answers first: only a walk can tell.
    if (unindexed) {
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
  *MustWalk = stale || unindexed;
  return nullptr;
}

bool IndexEnable(VOID* Pool, UINT64 PoolSize) {
  if (Pool == nullptr || PoolSize < sizeof(IndexNode)) return false;
  NameIndex* index = &gState.Store.Index;
  ResetIndex(index);
  index->PoolBase = (UINT8*)Pool;
  index->PoolSize = PoolSize;
  gState.Store.ActiveIndex = index;
  return true;
}

bool IndexEnableGrowing(IndexAllocateFn Allocate, IndexFreeFn Free) {
  if (Allocate == nullptr) return false;
  NameIndex* index = &gState.Store.Index;
  ResetIndex(index);
  index->Grows = true;
  index->Allocate = Allocate;
  index->Free = Free;
  gState.Store.ActiveIndex = index;
  return true;
}

void IndexExitBootServices() {
  if (Active() != nullptr && !Active()->Grows) IndexDisable();
}

void IndexDisable() { gState.Store.ActiveIndex = nullptr; }

bool IndexEnabled() {
  NameIndex* index = Active();
  return index != nullptr && (index->Grows || !gState.Flags.ExitBootServicesFlag);
}

UINT64 IndexSmramHeld() {
  const NameIndex& index = gState.Store.Index;
  return index.Grows ? index.Held : index.PoolSize;
}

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

namespace {

void AddWithKey(const LookupKey* Key, UINT8* Record, UINT32 StoreIndex) {
  NameIndex* index = Active();
  index->Counted++;
  IndexNode* node = TakeNode(index);
  if (node == nullptr) return;  // counted but unindexed: misses walk the stores
  Retarget(node, Record, StoreIndex);
  node->Hash = Key->Hash;
  Append(ChainOf(index, Key->Hash), node);
  index->Nodes++;
  GrowHeads(index);
}

bool Indexable(UINT8* Record, VariableStore* Store) {
  return IndexEnabled() && Record != nullptr && Store != nullptr && InStoreSet(Store) && IsValidRecord(Record, Store) &&
         !(RecordFlags(Record) & NVAR_DATA_ONLY);
}

}  // namespace

void IndexAdd(UINT8* Record, VariableStore* Store) {
  if (!Indexable(Record, Store)) return;
  LookupKey key;
  KeyFromRecord(&key, Record, Store);
  AddWithKey(&key, Record, (UINT32)(Store - gState.Store.Set.Stores));
}

void IndexAddOrReplace(UINT8* Record, VariableStore* Store) {
  if (!Indexable(Record, Store)) return;
  UINT32 storeIndex = (UINT32)(Store - gState.Store.Set.Stores);
  LookupKey key;
  KeyFromRecord(&key, Record, Store);
  for (IndexNode* node = *ChainOf(Active(), key.Hash); node != nullptr; node = node->Next) {
    if (node->Hash != key.Hash) continue;
    VariableStore* store = SetStore(node->StoreIndex);
    if (store == nullptr || !IsValidRecord(node->Record, store) || (RecordFlags(node->Record) & NVAR_DATA_ONLY)) continue;
    if (!KeyMatches(&key, node->Record, store, nullptr)) continue;
    // A live copy earlier in store order (or at a lower address of the same store) keeps
    // answering for the variable, as it does for a walk.
    bool earlier = node->StoreIndex < storeIndex || (node->StoreIndex == storeIndex && node->Record < Record);
    if (earlier && IsLiveRecord(node->Record, store)) return;
    Retarget(node, Record, storeIndex);
    return;
  }
  AddWithKey(&key, Record, storeIndex);
}

void IndexRemove(IndexNode* Node) {
  NameIndex* index = Active();
  if (Node == nullptr || index == nullptr) return;
  for (IndexNode** link = ChainOf(index, Node->Hash); *link != nullptr; link = &(*link)->Next) {
    if (*link != Node) continue;
    *link = Node->Next;
    if (index->Counted) index->Counted--;
    if (index->Nodes) index->Nodes--;
    Node->Record = nullptr;
    Node->LastRecord = nullptr;
    Node->Next = index->FreeHead;
    index->FreeHead = Node;
    index->FreeCount++;
    return;
  }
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
  // deletion from the non-volatile store, typically. With every variable indexed, no store
  // before the node's holds the variable (its node would point there).
  StoreSet& set = gState.Store.Set;
  NameIndex* index = Active();
  UINT32 from = index->Counted == index->Nodes ? node->StoreIndex : 0;
  for (UINT32 i = from; i < set.StoreCount && i < STORE_SET_CAPACITY; i++) {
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
  NameIndex* index = Active();
  MemZero(index->Heads, index->HeadCount * sizeof(IndexNode*));
  index->Counted = 0;
  index->Nodes = 0;
  index->FreeCount = 0;
  index->FreeHead = nullptr;
  if (index->Grows) UseChunk(index, index->Chunks);
  else index->PoolUsed = 0;
  // Later stores first: earlier stores then take the nodes over, so each node ends on the
  // first store in the order that holds its variable.
  StoreSet& set = gState.Store.Set;
  UINT32 count = set.StoreCount < STORE_SET_CAPACITY ? set.StoreCount : STORE_SET_CAPACITY;
  for (UINT32 s = count; s-- > 0;) {
    VariableStore* store = &set.Stores[s];
    for (UINT8* r = FirstLiveRecord(store); r != nullptr; r = NextLiveRecord(r, store)) IndexAddOrReplace(r, store);
  }
}
