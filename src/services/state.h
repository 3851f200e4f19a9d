// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "services/hooks.h"

struct ServicesState {
  VariableHookLists Hooks;
};
