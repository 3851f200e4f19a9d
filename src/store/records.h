// Record format: validity, checksum, chains, attributes, name matching.
#pragma once

#include "store/store_types.h"

bool IsValidRecord(const UINT8* Record, const VariableStore* Store);
UINT8 RecordChecksum(const UINT8* Record);
UINT8* LastRecordOfChain(UINT8* Record, const VariableStore* Store);
UINT8* RecordData(UINT8* Record, UINTN NameSize, const VariableStore* Store, UINTN* DataSize);
EFI_STATUS RecordAttributes(const UINT8* Record, const VariableStore* Store, UINT32* Attributes);
EFI_STATUS ReadRecordData(UINT8* Record, UINTN NameSize, UINT32* Attributes, UINTN* DataSize, VOID* Data,
                          const VariableStore* Store);
bool RecordMatchesName(const UINT8* Record, const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize,
                       const VariableStore* Store);
bool SameVariable(const UINT8* A, const VariableStore* StoreA, const UINT8* B, const VariableStore* StoreB);
const EFI_GUID* RecordGuid(const UINT8* Record, const VariableStore* Store);
