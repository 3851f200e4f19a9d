// Name index: per-first-letter buckets of nodes that map a variable to its first record and
// to the store that answers for it. The index is a cache; every case it cannot decide is
// answered by walking the stores.
#pragma once

#include "store/store_types.h"

inline constexpr UINT32 INDEX_BUCKETS = 27;
inline constexpr UINT64 INDEX_POOL_SIZE = 65536;

struct IndexNode {
  IndexNode* Next;
  IndexNode* Prev;
  UINT8* Record;      // first record of the variable
  UINT8* LastRecord;  // cached last record of the chain; none when not yet known
  UINT32 StoreIndex;  // position in the StoreSet of the store holding Record
  CHAR16 Prefix[8];   // characters 1..7 of the name, 0-terminated
  UINT16 NameHash;    // hash of the whole name, so names sharing a long prefix are told apart
  UINT8 Bucket;       // bucket holding the node, so removal never reads a stale record
  UINT8 Reserved;
};
static_assert(sizeof(IndexNode) == 56);

struct IndexBucket {
  UINT64 Count;  // variables added to the bucket; may exceed its nodes when the pool ran out
  IndexNode* Head;
  IndexNode* Tail;
  UINT64 Nodes;  // nodes in the list
};

struct NameIndex {
  IndexBucket Buckets[INDEX_BUCKETS];
  UINT64 FreeCount;
  IndexNode* FreeHead;
  IndexNode* FreeTail;
  UINT8* PoolBase;
  UINT64 PoolUsed;
  UINT64 PoolSize;
};

// Enables the index over a node pool of SMRAM pages (INDEX_POOL_SIZE bytes at start-up),
// which the index then owns. Returns false and stays disabled (lookups walk the stores)
// without a pool.
bool IndexEnable(VOID* Pool, UINT64 PoolSize);
// Disables the index for good (exit boot services). The pool is no longer touched.
void IndexDisable();
// True while the index is enabled and boot services have not been exited.
bool IndexEnabled();

// Looks a variable up in the index. On a hit returns its node (LastRecord refreshed), the
// name size and the store. On a miss returns none and sets *MustWalk when the miss cannot be
// trusted. MustWalk is required; NameSize and Store are optional.
IndexNode* IndexLookup(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, VariableStore** Store,
                       bool* MustWalk);
// Counts the variable whose first record is Record in its bucket and indexes it when a node
// is available. Store must be one of the StoreSet's stores.
void IndexAdd(UINT8* Record, VariableStore* Store);
// Points the node of the same variable (same name and GUID) at Record, or adds one. A node
// that still points at a live copy earlier in store order (an earlier store, or a lower
// address of the same store) is kept: that copy answers, as it would for a walk.
void IndexAddOrReplace(UINT8* Record, VariableStore* Store);
void IndexRemove(IndexNode* Node);
// After the variable was deleted from Store: the node moves to the copy that now answers
// (a default, typically), or is removed when no store holds it any more.
void IndexDeleteVariable(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Store);
// Rebuilds the index from all stores of the StoreSet. Does nothing while disabled.
void IndexRebuild();
