// Lookup of a variable across the StoreSet in priority order, and single-store reads.
#pragma once

#include "store/store_types.h"

// The visible copy is the variable in the first store that holds it; the writable copy is
// the variable in the first store without STORE_READ_ONLY at or after the visible copy's
// store. Every out argument is optional; the writable copy is sought only when one of its
// outs is given, and is none when the variable lives only in defaults stores.
// Returns true when some store holds the variable. *Node is the index node that answered for
// the writable copy (none when a walk found it).
struct IndexNode;
bool FindVariable(const CHAR16* Name, const EFI_GUID* Guid, UINTN* NameSize, UINT8** FirstRecord,
                  UINT8** LastRecord, VariableStore** Store, UINT8** WritableFirst, UINT8** WritableLast,
                  VariableStore** WritableStore, IndexNode** Node = nullptr);

// Reads a variable from one store only. EFI_INVALID_PARAMETER for missing arguments,
// EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL (needed size returned) or EFI_SUCCESS.
[[nodiscard]] EFI_STATUS ReadFromStore(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                         VOID* Data, VariableStore* Store, UINT8** FirstRecord);

// The value a write of (Name, Guid) would extend: the writable copy's, else the default's; none
// (null, 0) when the variable does not exist. Points into the store image.
void CurrentValueForWrite(const CHAR16* Name, const EFI_GUID* Guid, const UINT8** Data, UINTN* Size);
