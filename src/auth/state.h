// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"

struct ScratchPoolHeader;

struct AuthState {
  // The certificate reader's pool; none until start-up creates it.
  ScratchPoolHeader* ScratchPool = nullptr;
  // Private SMRAM copy in which appends are pruned; grows on demand, kept for reuse.
  UINT8* MergeBuffer = nullptr;
  UINTN MergeCapacity = 0;
};
