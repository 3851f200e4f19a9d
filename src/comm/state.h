// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"

// Room for the SMRAM copies of one request's name and data; a request whose copies do not fit
// takes them from SMRAM pool instead.
inline constexpr UINTN VAR_COMM_STAGING_SIZE = 0x1000;

// The variable handler keeps nothing between requests: the staging area holds the copies of
// the request being served and is zeroed before the handler returns. Its flags live in
// gState.Flags.
struct CommState {
  UINTN StagingUsed = 0;
  alignas(8) UINT8 Staging[VAR_COMM_STAGING_SIZE] = {};
};
