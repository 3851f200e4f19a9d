// Store rebuilds: the three scratch slots, scratch stores, filtered copies between stores,
// compaction, the commit of a compacted image through the store's medium, the check that a
// store's image still matches its medium, and the re-derivation of the defaults views.
#pragma once

#include "store/store_types.h"

// ---------------------------------------------------------------------------------------------
// Scratch slots: the StoreSet's ScratchBase/ScratchSize buffer cut into three equal slots.

inline constexpr UINT32 SCRATCH_SLOT_COUNT = 3;

// A free slot of at least Size bytes, or null (no pool, Size above a slot, all slots busy).
VOID* AcquireScratch(UINTN Size);
// Frees the slot that starts at Address; any other address is ignored.
void ReleaseScratch(VOID* Address);
// Bytes per slot (0 without a pool).
UINTN ScratchSlotSize();
// Bit i set while slot i is taken.
UINT8 ScratchBusyMask();

// An empty memory-backed store in a scratch slot, laid out like a store of the given shape.
[[nodiscard]] EFI_STATUS CreateScratchStore(VariableStore* Scratch, UINTN Size, UINT32 HeaderSize, UINT8 StoreFlags);

// ---------------------------------------------------------------------------------------------
// Filtered copies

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
// null) together with the later copies of it that a damaged store holds.
[[nodiscard]] EFI_STATUS CompactStoreWithout(VariableStore* Store, UINT8* Without, VariableStore* Scratch);

// Makes the records and GUID slots of the compacted Scratch the content of Store on its medium.
// EFI_BAD_BUFFER_SIZE when they would not fit Store (nothing written). On a failure after the
// medium was touched the store is recovered from its medium and from Scratch.
[[nodiscard]] EFI_STATUS CommitRebuild(VariableStore* Store, VariableStore* Scratch, bool EraseOld);
// The same; when the store has no spare area and is rewritten in place, the variable FirstName
// goes back right after the protected and internal ones (before the boot options and the rest).
[[nodiscard]] EFI_STATUS CommitRebuildWith(VariableStore* Store, VariableStore* Scratch, bool EraseOld, const CHAR16* FirstName,
                             const EFI_GUID* FirstGuid);

// Checks Store's image against its medium before a write. EFI_SUCCESS: nothing to do.
// EFI_WARN_WRITE_FAILURE / EFI_WARN_STALE_DATA: the image was reloaded (and the old view merged
// back in); the caller must look its variable up again. Errors otherwise.
[[nodiscard]] EFI_STATUS CheckAndRecoverStore(VariableStore* Store);

// Derives the defaults views of the StoreSet again from the containers in the NvStore image.
void RefreshDefaultsStores();

// Which container each defaults view of the StoreSet comes from. Taken once from the order and
// the current views; call after the StoreSet is built (RefreshDefaultsStores does it too).
inline constexpr UINT8 DEFAULTS_VIEW_NONE = 0;
inline constexpr UINT8 DEFAULTS_VIEW_STD = 1;
inline constexpr UINT8 DEFAULTS_VIEW_MFG = 2;
void ClassifyDefaultsStores();
UINT8 DefaultsViewKind(UINT32 StoreIndex);
