// Lookup keys shared by the index, the lookup and the enumeration: a variable named either
// by a UTF-16 name and GUID or by one of its records.
#pragma once

#include "store/index.h"

struct LookupKey {
  const CHAR16* Name;  // set for a name key
  const EFI_GUID* Guid;
  const UINT8* Record;  // set for a record key
  const VariableStore* RecordStore;
  UINT32 Hash;
};

void KeyFromName(LookupKey* Key, const CHAR16* Name, const EFI_GUID* Guid);
// Record must be a valid full record of Store.
void KeyFromRecord(LookupKey* Key, const UINT8* Record, const VariableStore* Store);
bool KeyMatches(const LookupKey* Key, const UINT8* Record, const VariableStore* Store, UINTN* NameSize);
// True when a walk of Store finds a live record of the keyed variable.
bool KeyInStoreWalk(const LookupKey* Key, const VariableStore* Store);
// Index lookup by key. AcceptDeleted also takes nodes whose record was deleted meanwhile.
IndexNode* LookupKeyInIndex(const LookupKey* Key, bool AcceptDeleted, UINTN* NameSize, VariableStore** Store,
                            bool* MustWalk);
