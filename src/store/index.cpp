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
  StoreSet& Set = gState.Store.Set;
  return Index < Set.StoreCount && Index < STORE_SET_CAPACITY ? &Set.Stores[Index] : nullptr;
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
  UINT64 Nodes = Index->Nodes / 2 > CHUNK_MIN_NODES ? Index->Nodes / 2 : CHUNK_MIN_NODES;
  UINT64 Bytes = sizeof(IndexChunk) + Nodes * sizeof(IndexNode);
  IndexChunk* Chunk = (IndexChunk*)Index->Allocate((UINTN)Bytes);
  if (Chunk == nullptr) return false;
  Chunk->Next = nullptr;
  Chunk->Size = Bytes;
  Index->Held += Bytes;
  if (Index->Chunk != nullptr) Index->Chunk->Next = Chunk;
  else Index->Chunks = Chunk;
  UseChunk(Index, Chunk);
  return true;
}

IndexNode* TakeNode(NameIndex* Index) {
  if (Index->FreeHead != nullptr) {
    IndexNode* Node = Index->FreeHead;
    Index->FreeHead = Node->Next;
    Index->FreeCount--;
    return Node;
  }
  if (Index->PoolBase == nullptr || Index->PoolUsed + sizeof(IndexNode) > Index->PoolSize) {
    if (!Index->Grows || !NextChunk(Index)) return nullptr;
  }
  IndexNode* Node = (IndexNode*)(Index->PoolBase + Index->PoolUsed);
  Index->PoolUsed += sizeof(IndexNode);
  return Node;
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
  UINT64 Count = 2 * Index->HeadCount;
  IndexNode** Heads = (IndexNode**)Index->Allocate((UINTN)(Count * sizeof(IndexNode*)));
  if (Heads == nullptr) return;  // longer chains, same answers
  MemZero(Heads, Count * sizeof(IndexNode*));
  for (UINT64 I = 0; I < Index->HeadCount; I++) {
    // Chain i splits into chains i and i + HeadCount; each keeps its nodes' order.
    IndexNode** Tails[2] = {&Heads[I], &Heads[I + Index->HeadCount]};
    for (IndexNode* Node = Index->Heads[I]; Node != nullptr;) {
      IndexNode* Next = Node->Next;
      IndexNode*** Tail = &Tails[(Node->Hash & (Count - 1)) >= Index->HeadCount];
      Node->Next = nullptr;
      **Tail = Node;
      *Tail = &Node->Next;
      Node = Next;
    }
  }
  if (Index->Heads != Index->InlineHeads) {
    Index->Held -= Index->HeadCount * sizeof(IndexNode*);
    if (Index->Free) Index->Free(Index->Heads);
  }
  Index->Heads = Heads;
  Index->HeadCount = Count;
  Index->Held += Count * sizeof(IndexNode*);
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
  StoreSet& Set = gState.Store.Set;
  return Store >= Set.Stores && Store < Set.Stores + Set.StoreCount;
}

// Visits every node in use in memory order (the pool, or the chunks up to the one in use);
// released nodes have no record. Stops and returns false when Visit does.
template <typename Fn>
bool EachNode(NameIndex* Index, Fn Visit) {
  if (!Index->Grows) {
    IndexNode* Nodes = (IndexNode*)Index->PoolBase;
    for (UINT64 I = 0; Nodes != nullptr && I < Index->PoolUsed / sizeof(IndexNode); I++) {
      if (Nodes[I].Record != nullptr && !Visit(&Nodes[I])) return false;
    }
    return true;
  }
  for (IndexChunk* Chunk = Index->Chunks; Chunk != nullptr; Chunk = Chunk->Next) {
    const bool Current = Chunk == Index->Chunk;
    const UINT64 Bytes = Current ? Index->PoolUsed : Chunk->Size - sizeof(IndexChunk);
    IndexNode* Nodes = (IndexNode*)(Chunk + 1);
    for (UINT64 I = 0; I < Bytes / sizeof(IndexNode); I++) {
      if (Nodes[I].Record != nullptr && !Visit(&Nodes[I])) return false;
    }
    if (Current) break;
  }
  return true;
}

}  // namespace

void KeyFromName(LookupKey* Key, const CHAR16* Name, const EFI_GUID* Guid) {
  Key->Name = Name;
  Key->Record = nullptr;
  Key->RecordStore = nullptr;
  Key->Guid = Guid;
  UINT32 H = HASH_START;
  for (UINTN I = 0; Name[I] != 0; I++) H = HashStep(H, Name[I]);
  Key->Hash = H;
}

void KeyFromRecord(LookupKey* Key, const UINT8* Record, const VariableStore* Store) {
  Key->Name = nullptr;
  Key->Record = Record;
  Key->RecordStore = Store;
  Key->Guid = nullptr;
  // Only the characters that lie inside the record are read, terminated or not.
  UINT16 Size = RecordSize(Record);
  UINTN Off = RecordNameOffset(Record);
  UINT32 H = HASH_START;
  Key->Hash = H;
  if ((RecordFlags(Record) & NVAR_DATA_ONLY) || Size <= Off) return;
  const UINT8* N = Record + Off;
  if (RecordFlags(Record) & NVAR_ASCII_NAME) {
    for (UINTN I = 0; I < Size - Off && N[I] != 0; I++) H = HashStep(H, N[I]);
  } else {
    for (UINTN I = 0; I + 2 <= Size - Off; I += 2) {
      CHAR16 C = ReadU16(N + I);
      if (C == 0) break;
      H = HashStep(H, C);
    }
  }
  Key->Hash = H;
}

bool KeyInStoreWalk(const LookupKey* Key, const VariableStore* Store) {
  for (UINT8* R = FirstLiveRecord(Store); R != nullptr; R = NextLiveRecord(R, Store))
    if (KeyMatches(Key, R, Store, nullptr)) return true;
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
  NameIndex* Index = Active();
  const bool Unindexed = Index->Counted > Index->Nodes;
  bool Stale = false;
  for (IndexNode* Node = *ChainOf(Index, Key->Hash); Node != nullptr; Node = Node->Next) {
    if (Node->Hash != Key->Hash) continue;
    VariableStore* NodeStore = SetStore(Node->StoreIndex);
    bool Usable = NodeStore != nullptr && (AcceptDeleted ? IsValidRecord(Node->Record, NodeStore) && !(RecordFlags(Node->Record) & NVAR_DATA_ONLY)
                                                     : IsLiveRecord(Node->Record, NodeStore));
    if (!Usable) {
      Stale = true;
      continue;
    }
    UINTN NodeNameSize = 0;
    if (!KeyMatches(Key, Node->Record, NodeStore, &NodeNameSize)) continue;
    // With variables left unindexed (the pool ran out), an earlier store may hold an
    // unindexed copy that answers first: only a walk can tell.
    if (Unindexed) {
      for (UINT32 I = 0; I < Node->StoreIndex; I++) {
        VariableStore* Earlier = SetStore(I);
        if (Earlier == nullptr) break;
        bool Held = Key->Name != nullptr ? FindInStore(Key->Name, Key->Guid, nullptr, Earlier) != nullptr
                                         : KeyInStoreWalk(Key, Earlier);
        if (Held) {
          *MustWalk = true;
          return nullptr;
        }
      }
    }
    Node->LastRecord = IndexChainEnd(Node, NodeStore);
    if (NameSize) *NameSize = NodeNameSize;
    if (Store) *Store = NodeStore;
    *MustWalk = false;
    return Node;
  }
  *MustWalk = Stale || Unindexed;
  return nullptr;
}

bool IndexEnable(VOID* Pool, UINT64 PoolSize) {
  if (Pool == nullptr || PoolSize < sizeof(IndexNode)) return false;
  NameIndex* Index = &gState.Store.Index;
  ResetIndex(Index);
  Index->PoolBase = (UINT8*)Pool;
  Index->PoolSize = PoolSize;
  gState.Store.ActiveIndex = Index;
  return true;
}

bool IndexEnableGrowing(IndexAllocateFn Allocate, IndexFreeFn Free) {
  if (Allocate == nullptr) return false;
  NameIndex* Index = &gState.Store.Index;
  ResetIndex(Index);
  Index->Grows = true;
  Index->Allocate = Allocate;
  Index->Free = Free;
  gState.Store.ActiveIndex = Index;
  return true;
}

void IndexExitBootServices() {
  if (Active() != nullptr && !Active()->Grows) IndexDisable();
}

void IndexDisable() { gState.Store.ActiveIndex = nullptr; }

bool IndexEnabled() {
  NameIndex* Index = Active();
  return Index != nullptr && (Index->Grows || !gState.Flags.ExitBootServicesFlag);
}

UINT64 IndexSmramHeld() {
  const NameIndex& Index = gState.Store.Index;
  return Index.Grows ? Index.Held : Index.PoolSize;
}

IndexNode* IndexLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, VariableStore** Store,
                       bool* MustWalk) {
  bool WalkNeeded = true;
  IndexNode* Node = nullptr;
  if (Name != nullptr && Guid != nullptr) {
    LookupKey Key;
    KeyFromName(&Key, Name, Guid);
    Node = LookupKeyInIndex(&Key, false, NameSize, Store, &WalkNeeded);
  }
  if (MustWalk) *MustWalk = WalkNeeded;
  return Node;
}

namespace {

void AddWithKey(const LookupKey* Key, UINT8* Record, UINT32 StoreIndex) {
  NameIndex* Index = Active();
  Index->Counted++;
  IndexNode* Node = TakeNode(Index);
  if (Node == nullptr) return;  // counted but unindexed: misses walk the stores
  Retarget(Node, Record, StoreIndex);
  Node->Hash = Key->Hash;
  Append(ChainOf(Index, Key->Hash), Node);
  Index->Nodes++;
  GrowHeads(Index);
}

bool Indexable(UINT8* Record, VariableStore* Store) {
  return IndexEnabled() && Record != nullptr && Store != nullptr && InStoreSet(Store) && IsValidRecord(Record, Store) &&
         !(RecordFlags(Record) & NVAR_DATA_ONLY);
}

}  // namespace

void IndexAdd(UINT8* Record, VariableStore* Store) {
  if (!Indexable(Record, Store)) return;
  LookupKey Key;
  KeyFromRecord(&Key, Record, Store);
  AddWithKey(&Key, Record, (UINT32)(Store - gState.Store.Set.Stores));
}

void IndexAddOrReplace(UINT8* Record, VariableStore* Store) {
  if (!Indexable(Record, Store)) return;
  UINT32 StoreIndex = (UINT32)(Store - gState.Store.Set.Stores);
  LookupKey Key;
  KeyFromRecord(&Key, Record, Store);
  for (IndexNode* Node = *ChainOf(Active(), Key.Hash); Node != nullptr; Node = Node->Next) {
    if (Node->Hash != Key.Hash) continue;
    VariableStore* NodeStore = SetStore(Node->StoreIndex);
    if (NodeStore == nullptr || !IsValidRecord(Node->Record, NodeStore) || (RecordFlags(Node->Record) & NVAR_DATA_ONLY)) continue;
    if (!KeyMatches(&Key, Node->Record, NodeStore, nullptr)) continue;
    // A live copy earlier in store order (or at a lower address of the same store) keeps
    // answering for the variable, as it does for a walk.
    bool Earlier = Node->StoreIndex < StoreIndex || (Node->StoreIndex == StoreIndex && Node->Record < Record);
    if (Earlier && IsLiveRecord(Node->Record, NodeStore)) return;
    Retarget(Node, Record, StoreIndex);
    return;
  }
  AddWithKey(&Key, Record, StoreIndex);
}

void IndexNoteChainEnd(IndexNode* Node, const UINT8* First, UINT8* Last) {
  if (Node != nullptr && Node->Record == First) Node->LastRecord = Last;
}

bool IndexMeasureName(const UINT8* Record, UINTN* Chars, UINT32* Hash) {
  const UINT16 Size = RecordSize(Record);
  const UINTN Off = RecordNameOffset(Record);
  if ((RecordFlags(Record) & NVAR_DATA_ONLY) || Size <= Off) return false;
  const UINTN Left = Size - Off;
  const UINT8* N = Record + Off;
  UINT32 H = HASH_START;
  if (RecordFlags(Record) & NVAR_ASCII_NAME) {
    for (UINTN I = 0; I < Left; I++) {
      if (N[I] == 0) {
        *Chars = I;
        *Hash = H;
        return true;
      }
      H = HashStep(H, N[I]);
    }
  } else {
    for (UINTN I = 0; I + 2 <= Left; I += 2) {
      const CHAR16 C = ReadU16(N + I);
      if (C == 0) {
        *Chars = I / 2;
        *Hash = H;
        return true;
      }
      H = HashStep(H, C);
    }
  }
  return false;
}

IndexNode* IndexNodeOf(const UINT8* Record, UINT32 Hash, const VariableStore* Store) {
  if (!IndexEnabled() || Store == nullptr || !InStoreSet(Store)) return nullptr;
  const UINT32 StoreIndex = (UINT32)(Store - gState.Store.Set.Stores);
  for (IndexNode* Node = *ChainOf(Active(), Hash); Node != nullptr; Node = Node->Next) {
    if (Node->Record == Record && Node->StoreIndex == StoreIndex && Node->Hash == Hash) return Node;
  }
  return nullptr;
}

UINT8* IndexWalkChainEnd(IndexNode* Node, const VariableStore* Store) {
  UINT8* Last = Node->LastRecord ? LastRecordOfChain(Node->LastRecord, Store) : nullptr;
  return Last ? Last : LastRecordOfChain(Node->Record, Store);
}

void IndexMarkMoved(IndexNode* Node, const UINT8* First, UINT8* Moved) {
  if (Node == nullptr || Node->Record != First || !IndexEnabled()) return;
  Node->LastRecord = Moved;
  Active()->Marked = true;
}

bool IndexMoveMarked(VariableStore* Store, const VariableStore* Copy, const UINT8* Written) {
  if (!IndexEnabled() || Store == nullptr || Copy == nullptr || !InStoreSet(Store)) return false;
  NameIndex* Index = Active();
  if (!Index->Marked || Index->Counted != Index->Nodes) return false;
  StoreSet& Set = gState.Store.Set;
  for (UINT32 I = 0; I < Set.StoreCount && I < STORE_SET_CAPACITY; I++) {
    if (Set.Stores[I].StoreFlags == STORE_DEFAULTS_FLAGS && Set.Stores[I].Size != 0) return false;
  }
  const UINTN From = (UINTN)Copy->FirstRecord, To = (UINTN)Copy->RecordEnd;
  if (To < From || (UINTN)(Store->RecordEnd - Store->FirstRecord) != To - From) return false;
  const UINT32 StoreIndex = (UINT32)(Store - Set.Stores);
  bool WrittenMoved = false;
  const bool Moved = EachNode(Index, [&](IndexNode* Node) {
    if (Node->StoreIndex != StoreIndex) return true;
    const UINTN Mark = (UINTN)Node->LastRecord;
    if (Mark < From || Mark >= To) return false;
    UINT8* Record = Store->FirstRecord + (Mark - From);
    if (!IsLiveRecord(Record, Store)) return false;
    WrittenMoved = WrittenMoved || Node->LastRecord == Written;
    Node->Record = Record;
    Node->LastRecord = Record;  // a composed record has no continuation
    return true;
  });
  if (!Moved) return false;
  Index->Marked = false;
  if (Written == nullptr || WrittenMoved) return true;
  const UINTN At = (UINTN)Written;
  if (At < From || At >= To || !IsLiveRecord(Store->FirstRecord + (At - From), Store)) return false;
  IndexAddOrReplace(Store->FirstRecord + (At - From), Store);
  return true;
}

void IndexDropMarks() {
  if (IndexEnabled() && Active()->Marked) IndexRebuild();
}

void IndexRemove(IndexNode* Node) {
  NameIndex* Index = Active();
  if (Node == nullptr || Index == nullptr) return;
  for (IndexNode** Link = ChainOf(Index, Node->Hash); *Link != nullptr; Link = &(*Link)->Next) {
    if (*Link != Node) continue;
    *Link = Node->Next;
    if (Index->Counted) Index->Counted--;
    if (Index->Nodes) Index->Nodes--;
    Node->Record = nullptr;
    Node->LastRecord = nullptr;
    Node->Next = Index->FreeHead;
    Index->FreeHead = Node;
    Index->FreeCount++;
    return;
  }
}

void IndexDeleteVariable(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Store) {
  (void)Store;
  if (Name == nullptr || Guid == nullptr || !IndexEnabled()) return;
  LookupKey Key;
  KeyFromName(&Key, Name, Guid);
  bool MustWalk;
  IndexNode* Node = LookupKeyInIndex(&Key, true, nullptr, nullptr, &MustWalk);
  if (Node == nullptr) return;
  // The copy that answers now is the first one left in store order: the default after a
  // deletion from the non-volatile store, typically. With every variable indexed, no store
  // before the node's holds the variable (its node would point there).
  StoreSet& Set = gState.Store.Set;
  NameIndex* Index = Active();
  UINT32 From = Index->Counted == Index->Nodes ? Node->StoreIndex : 0;
  for (UINT32 I = From; I < Set.StoreCount && I < STORE_SET_CAPACITY; I++) {
    UINT8* Record = FindInStore(Name, Guid, nullptr, &Set.Stores[I]);
    if (Record != nullptr) {
      Retarget(Node, Record, I);
      return;
    }
  }
  IndexRemove(Node);
}

void IndexRebuild() {
  if (!IndexEnabled()) return;
  NameIndex* Index = Active();
  MemZero(Index->Heads, Index->HeadCount * sizeof(IndexNode*));
  Index->Counted = 0;
  Index->Nodes = 0;
  Index->FreeCount = 0;
  Index->FreeHead = nullptr;
  Index->Marked = false;
  if (Index->Grows) UseChunk(Index, Index->Chunks);
  else Index->PoolUsed = 0;
  // Later stores first: earlier stores then take the nodes over, so each node ends on the
  // first store in the order that holds its variable.
  StoreSet& Set = gState.Store.Set;
  UINT32 Count = Set.StoreCount < STORE_SET_CAPACITY ? Set.StoreCount : STORE_SET_CAPACITY;
  for (UINT32 S = Count; S-- > 0;) {
    VariableStore* Store = &Set.Stores[S];
    for (UINT8* R = FirstLiveRecord(Store); R != nullptr; R = NextLiveRecord(R, Store)) IndexAddOrReplace(R, Store);
  }
  // Each chain walked once now: reads, writes and compactions then start from its end.
  EachNode(Index, [](IndexNode* Node) {
    VariableStore* Store = SetStore(Node->StoreIndex);
    if (Store != nullptr) Node->LastRecord = LastRecordOfChain(Node->Record, Store);
    return true;
  });
}
