// Store descriptors and walks over their records.
#pragma once

#include "store/store_types.h"

void InitStore(VariableStore* Store);
void ScanRecordEnd(VariableStore* Store);
UINT8* NextRecord(UINT8* Record, const VariableStore* Store);
UINT8* NextLiveRecord(UINT8* Record, const VariableStore* Store);
UINT8* FirstLiveRecord(const VariableStore* Store);
UINT8* FindInStore(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, const VariableStore* Store);
VariableStore* StoreFromVariable(const CHAR16* Name, const VariableStore* Holder, VariableStore* Out);
