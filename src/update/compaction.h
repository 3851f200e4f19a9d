// Filtered copies between stores and the compaction of a store into a scratch store.
#pragma once

#include "store/store_types.h"

// Keeps a variable in a copy when it answers true; a null filter keeps every variable.
typedef bool (*KeepFilter)(const VOID* Context, const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// Callbacks that an extra copy receives: a read from the source store of the copy under way,
// and a copy of one variable from that source to its destination. Both answer EFI_UNSUPPORTED
// when no copy is under way.
typedef EFI_STATUS (*ExtraCopySource)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                      UINTN* DataSize, VOID* Data);
typedef EFI_STATUS (*ExtraCopyDestination)(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
// Runs once after the main copy.
typedef EFI_STATUS (*ExtraCopy)(ExtraCopySource GetFromSource, ExtraCopyDestination CopyToDestination);

// The two callbacks handed to an extra copy.
[[nodiscard]] EFI_STATUS ExtraCopyGetFromSource(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, VOID* Data);
[[nodiscard]] EFI_STATUS ExtraCopyToDestination(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// Copies every variable of Source that Filter keeps into Destination (values already in
// Destination win), then runs Extra.
[[nodiscard]] EFI_STATUS CopyStoreVariables(VariableStore* Source, VariableStore* Destination, KeepFilter Filter,
                              const VOID* FilterContext, ExtraCopy Extra);

// Copies the live variables of Store into a new scratch store. On success the caller owns the
// scratch slot (ReleaseScratch(Scratch->Base)).
[[nodiscard]] EFI_STATUS CompactStore(VariableStore* Store, KeepFilter Filter, const VOID* FilterContext, VariableStore* Scratch,
                        ExtraCopy Extra);

// The same without a filter, leaving out the variable whose named record is Without (may be
// null) together with the later copies of it that a damaged store holds. The index nodes of the
// copied variables are marked with their records in the copy: the caller commits it with
// CommitRebuildWith, or drops the marks (IndexDropMarks).
[[nodiscard]] EFI_STATUS CompactStoreWithout(VariableStore* Store, UINT8* Without, VariableStore* Scratch);
