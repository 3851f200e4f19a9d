// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"

struct StoreState {
  UINT8 Unused = 0;
};
