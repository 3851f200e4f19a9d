// The defaults views of the StoreSet and what follows a replaced store image.
#pragma once

#include "store/store_types.h"

// Derives the defaults views of the StoreSet again from the containers in the NvStore image.
void RefreshDefaultsStores();

// Which container each defaults view of the StoreSet comes from. Taken once from the order and
// the current views; call after the StoreSet is built (RefreshDefaultsStores does it too).
inline constexpr UINT8 DEFAULTS_VIEW_NONE = 0;
inline constexpr UINT8 DEFAULTS_VIEW_STD = 1;
inline constexpr UINT8 DEFAULTS_VIEW_MFG = 2;
void ClassifyDefaultsStores();
UINT8 DefaultsViewKind(UINT32 StoreIndex);

// After Store's image was replaced (a commit, a reload): a running enumeration restarts at the
// first store, the defaults views follow the non-volatile image, and the index is rebuilt.
void AfterImageChange(VariableStore* Store);
// The same after the compacted Copy was committed as Store's image at its own offsets: the index
// nodes the compaction marked move with their records instead (see IndexMoveMarked).
void AfterCompactedCommit(VariableStore* Store, const VariableStore* Copy, const UINT8* Written);
