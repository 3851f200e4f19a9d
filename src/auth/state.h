// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"

struct AuthState {
  UINT8 Unused = 0;
};
