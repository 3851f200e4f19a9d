// Name index: a hash table over the variables' names that maps each variable to its first
// record and to the store that answers for it. The index is a cache; every case it cannot
// decide is answered by walking the stores.
//
// Two ways to hold its nodes:
// - growing (the default): nodes come from SMRAM pool chunks allocated as variables are added,
//   and the table of chain heads doubles with the nodes, so every variable the stores hold has
//   a node. It keeps serving after exit boot services. SMRAM held is at most about
//   1.5 x 32 bytes of nodes plus 16 bytes of heads per variable the stores have held at once,
//   and the stores hold at most (sum of their sizes) / 11 variables (the smallest record).
// - a fixed pool the platform gives at start-up (INDEX_POOL_SIZE bytes classically): no
//   allocation after start-up, variables beyond its nodes stay unindexed (lookups of them and
//   misses walk the stores), and exit boot services switches the index off for good.
#pragma once

#include "store/records.h"
#include "store/store_types.h"

inline constexpr UINT64 INDEX_POOL_SIZE = 65536;
// Chain heads kept in module data: the whole table of a fixed pool, the first one of a
// growing index.
inline constexpr UINT32 INDEX_INLINE_HEADS = 64;

struct IndexNode {
  IndexNode* Next;    // next node of the chain, or of the free list
  UINT8* Record;      // first record of the variable
  UINT8* LastRecord;  // cached last record of the chain; none when not yet known
  UINT32 Hash;        // hash of the whole name: picks the chain, and tells most names apart
  UINT32 StoreIndex;  // position in the StoreSet of the store holding Record
};
static_assert(sizeof(IndexNode) == 32);

// A growing index's chunk of nodes, in SMRAM pool; the nodes follow the header.
struct IndexChunk {
  IndexChunk* Next;
  UINT64 Size;  // bytes, header included
};

typedef VOID* (*IndexAllocateFn)(UINTN Size);
typedef void (*IndexFreeFn)(VOID* Buffer);

struct NameIndex {
  IndexNode** Heads;  // HeadCount chain heads (a power of two)
  UINT64 HeadCount;
  IndexNode* InlineHeads[INDEX_INLINE_HEADS];
  UINT64 Counted;    // variables added; exceeds Nodes when some could not get a node
  UINT64 Nodes;      // nodes in the chains
  UINT64 FreeCount;  // released nodes, reused before new space
  IndexNode* FreeHead;
  // Where new nodes come from: the current chunk (growing) or the fixed pool.
  UINT8* PoolBase;
  UINT64 PoolUsed;
  UINT64 PoolSize;
  // Growing only: every chunk in allocation order (a rebuild reuses them from the first), the
  // one in use, the allocator, and the SMRAM held (chunks and a heads table off module data).
  bool Grows;
  IndexChunk* Chunks;
  IndexChunk* Chunk;
  IndexAllocateFn Allocate;
  IndexFreeFn Free;
  UINT64 Held;
  // Nodes carry a compaction's marks (IndexMarkMoved) that no commit has taken yet.
  bool Marked;
};

// Enables the index over a fixed node pool (Pool bytes of SMRAM given at start-up), which the
// index then owns. Returns false and stays disabled (lookups walk the stores) without a pool.
bool IndexEnable(VOID* Pool, UINT64 PoolSize);
// Enables a growing index whose nodes and heads come from Allocate (SMRAM pool) and whose
// replaced heads tables go back through Free. False without an allocator.
bool IndexEnableGrowing(IndexAllocateFn Allocate, IndexFreeFn Free);
// Exit boot services: a fixed pool is switched off for good and no longer touched; a growing
// index goes on serving.
void IndexExitBootServices();
// Disables the index for good.
void IndexDisable();
// True while the index answers lookups.
bool IndexEnabled();
// SMRAM the index holds beyond module data: its fixed pool, or its chunks and heads table.
UINT64 IndexSmramHeld();

// Looks a variable up in the index. On a hit returns its node (LastRecord refreshed), the
// name size and the store. On a miss returns none and sets *MustWalk when the miss cannot be
// trusted. MustWalk is required; NameSize and Store are optional.
IndexNode* IndexLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, VariableStore** Store,
                       bool* MustWalk);
// Counts the variable whose first record is Record and indexes it when a node is available.
// Store must be one of the StoreSet's stores.
void IndexAdd(UINT8* Record, VariableStore* Store);
// Points the node of the same variable (same name and GUID) at Record, or adds one. A node
// that still points at a live copy earlier in store order (an earlier store, or a lower
// address of the same store) is kept: that copy answers, as it would for a walk.
void IndexAddOrReplace(UINT8* Record, VariableStore* Store);
void IndexRemove(IndexNode* Node);
// The chain of the variable whose first record is First grew by Last: the node lookups start
// the walk to the chain's end from (a node of another record is left alone).
void IndexNoteChainEnd(IndexNode* Node, const UINT8* First, UINT8* Last);
// A compaction of a store in the StoreSet, and its commit:
// - a full record's name measured as RecordNameSize measures it (Chars characters, terminator
//   excluded) and hashed as the index hashes it; false when it is not terminated in the record;
bool IndexMeasureName(const UINT8* Record, UINTN* Chars, UINT32* Hash);
// - the node whose first record is Record of Store itself (the same address), or none;
IndexNode* IndexNodeOf(const UINT8* Record, UINT32 Hash, const VariableStore* Store);
// - the last record of the chain from Node's first record, walked on from the cached end
//   (inline for the usual case: the cached end is still valid and has no link programmed);
UINT8* IndexWalkChainEnd(IndexNode* Node, const VariableStore* Store);
inline UINT8* IndexChainEnd(IndexNode* Node, const VariableStore* Store) {
  UINT8* Last = Node->LastRecord;
  if (Last != nullptr && IsValidRecord(Last, Store) && ReadU24(Last + offsetof(NvarHeader, Next)) == NVAR_NEXT_NONE)
    return Last;
  return IndexWalkChainEnd(Node, Store);
}
// - Node's variable (first record First) was composed at Moved in the compacted copy. The mark
//   is kept as the node's cached end: it lies outside every store, so a lookup meanwhile takes
//   no chain end from it;
void IndexMarkMoved(IndexNode* Node, const UINT8* First, UINT8* Moved);
// - the copy was committed as Store's image at the same offsets: every node of Store moves to
//   its record there, and Written (the request's record in the copy; may be null) is indexed.
//   False when that cannot stand for a rebuild (a node of Store the compaction did not mark, a
//   variable without a node, defaults views over the image): the caller then rebuilds;
bool IndexMoveMarked(VariableStore* Store, const VariableStore* Copy, const UINT8* Written);
// - marks left behind without a commit: the index is rebuilt from the stores.
void IndexDropMarks();
// After the variable was deleted from Store: the node moves to the copy that now answers
// (a default, typically), or is removed when no store holds it any more.
void IndexDeleteVariable(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Store);
// Rebuilds the index from all stores of the StoreSet, each node with its chain's end. Does
// nothing while disabled.
void IndexRebuild();
