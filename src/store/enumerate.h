// Name enumeration across stores (GetNextVariableName) and within one store (copies, rebuilds).
#pragma once

#include "store/store_types.h"

// Returns the variable after Name/Guid across Stores[0..StoreCount). Name empty starts the
// enumeration. Position (optional) is the resume hint, normally &StoreSet::EnumStoreIndex.
// With RuntimeOnly only variables carrying NVAR_RUNTIME exist.
// EFI_SUCCESS, EFI_NOT_FOUND (end; Name becomes empty), EFI_BUFFER_TOO_SMALL (*NameSize set,
// Name unchanged), EFI_INVALID_PARAMETER (missing argument, or Name is in no store).
[[nodiscard]] EFI_STATUS NextNameAllStores(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, UINT32 StoreCount,
                             VariableStore* Stores, UINT32* Position, bool RuntimeOnly);
// The live variable record after Name/Guid in Store (the first one for an empty Name).
// EFI_SUCCESS, EFI_NOT_FOUND at the end of the store, EFI_INVALID_PARAMETER when the variable
// is not in the store.
[[nodiscard]] EFI_STATUS NextRecordInStore(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* Store, bool RuntimeOnly,
                             UINT8** Record);
// Copies the name and GUID of Record (or of the next record whose name is usable) out and
// sets the store's EnumCursor.
[[nodiscard]] EFI_STATUS CopyOutName(UINT8* Record, CHAR16* Name, UINTN* NameSize, EFI_GUID* Guid, VariableStore* Store,
                       bool RuntimeOnly);
// One-store enumeration without the runtime filter.
[[nodiscard]] EFI_STATUS NextNameInStore(UINTN* NameSize, CHAR16* Name, EFI_GUID* Guid, VariableStore* Store);
