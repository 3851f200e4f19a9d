// Store descriptors and walks over their records.
#pragma once

#include "store/store_types.h"

void InitStore(VariableStore* Store);
void ScanRecordEnd(VariableStore* Store);
UINT8* NextRecord(UINT8* Record, const VariableStore* Store);
// The position after Record in a walk of Store, whether Record is valid or not; none where the
// walk ends (no room for a header, or a Size that leaves the records).
inline UINT8* RecordAfter(UINT8* Record, const VariableStore* Store) {
  if (Record == nullptr || Store == nullptr) return nullptr;
  const UINTN At = (UINTN)Record, End = (UINTN)Store->RecordEnd;
  if (At < (UINTN)Store->Base || At >= End || End - At < NVAR_HEADER_SIZE) return nullptr;
  const UINT16 Size = ReadU16(Record + 4);
  if (Size < NVAR_MIN_SIZE || Size > NVAR_MAX_SIZE || Size > End - At) return nullptr;
  return Record + Size;
}
UINT8* NextLiveRecord(UINT8* Record, const VariableStore* Store);
UINT8* FirstLiveRecord(const VariableStore* Store);
// A damaged store can hold more than one live record of a variable. The first in store order is
// the variable; later ones are damage that lookups, enumeration, deletion and rebuilds ignore.
// Whether live Record is its variable's first live record in Store.
bool IsFirstCopy(const UINT8* Record, const VariableStore* Store);
// The next live record after Record that names the same variable (a later copy), or none.
UINT8* NextCopyOf(UINT8* Record, const VariableStore* Store);
UINT8* FindInStore(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, const VariableStore* Store);
VariableStore* StoreFromVariable(const CHAR16* Name, const VariableStore* Holder, VariableStore* Out);
