// NVAR record layout, store descriptors and the store set; the layout is shared with the pre-SMM
// stage, so it lives with the platform interfaces.
#pragma once

#include "platform/store_set.h"
#include "support/support.h"
