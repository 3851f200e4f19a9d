// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"
#include "services/get_variable.h"

struct ServicesState {
  // The hook lists the read services run; tests may point them at lists of their own.
  HookList<GET_VARIABLE_HOOK> GetVariableHooks = ::GetVariableHooks;
  HookList<GET_NEXT_VARIABLE_NAME_HOOK> GetNextVariableNameHooks = ::GetNextVariableNameHooks;
};
