// The commit of a compacted scratch store through the store's medium.
#pragma once

#include "store/store_types.h"

// Makes the records and GUID slots of the compacted Scratch the content of Store on its medium.
// EFI_BAD_BUFFER_SIZE when they would not fit Store (nothing written). On a failure after the
// medium was touched the store is recovered from its medium and from Scratch.
[[nodiscard]] EFI_STATUS CommitRebuild(VariableStore* Store, VariableStore* Scratch, bool EraseOld);
// The same; when the store has no spare area and is rewritten in place, the variable FirstName
// goes back right after the protected and internal ones (before the boot options and the rest).
// When Scratch comes from CompactStoreWithout, Written is the request's record in it (else
// null); when the records land at their offsets in Scratch, the nodes it marked move with them.
[[nodiscard]] EFI_STATUS CommitRebuildWith(VariableStore* Store, VariableStore* Scratch, bool EraseOld, const CHAR16* FirstName,
                             const EFI_GUID* FirstGuid, const UINT8* Written);
