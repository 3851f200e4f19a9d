// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"
#include "store/index.h"
#include "store/store_types.h"

struct StoreState {
  // The one ordered set of stores that every service searches.
  StoreSet Set = {};
  NameIndex Index = {};
  // Enables the index; set when the node pool was allocated, cleared at exit boot services.
  NameIndex* ActiveIndex = nullptr;
};
