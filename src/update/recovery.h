// The check of a store's image against its medium before a write, and the recovery.
#pragma once

#include "store/store_types.h"

// Checks Store's image against its medium before a write. EFI_SUCCESS: nothing to do.
// EFI_WARN_WRITE_FAILURE / EFI_WARN_STALE_DATA: the image was reloaded (and the old view merged
// back in); the caller must look its variable up again. Errors otherwise.
[[nodiscard]] EFI_STATUS CheckAndRecoverStore(VariableStore* Store);
