// Store rebuilds, by job: the scratch slots and stores, compaction (filtered copies into a
// scratch store), the commit through the store's medium, the consistency check and recovery,
// and the defaults views that follow the non-volatile image.
#pragma once

#include "update/commit.h"
#include "update/compaction.h"
#include "update/defaults_views.h"
#include "update/recovery.h"
#include "update/scratch.h"
