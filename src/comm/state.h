// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"

// The variable handler keeps nothing between requests; its flags live in gState.Flags.
struct CommState {
  UINT8 Unused = 0;
};
