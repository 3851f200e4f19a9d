// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "support/hooks.h"

// The board filters keep no state between calls.
struct BoardState {
  // Their read of a controlling variable: the stores alone, no read hook (a filter that read
  // through the hooks would judge its own answers). The driver state wires it (state.h).
  STORED_VARIABLE_READ ReadStoredVariable = nullptr;
};
