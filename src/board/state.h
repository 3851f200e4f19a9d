// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"

// The board filters keep no state between calls.
struct BoardState {};
