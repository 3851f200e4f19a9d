// All module-wide state of the driver, in one aggregate that a platform reset puts back to
// its start values (ResetDriverState, in driver.h). Each subsystem keeps its own part in its
// folder's state.h.
#pragma once

#include "auth/state.h"
#include "board/state.h"
#include "checks/state.h"
#include "comm/state.h"
#include "driver.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "services/state.h"
#include "setup/state.h"
#include "startup/state.h"
#include "store/state.h"
#include "update/state.h"

// Phase flags of a boot. Each starts as shown and changes once, except ExternalRequestFlag.
struct PhaseFlags {
  bool ExternalRequestFlag = true;
  bool ReadyToLockFlag = false;
  bool CheckLockFlag = false;
  bool MorLockActive = false;
  bool ExitBootServicesFlag = false;
  bool SmmExitBootServicesFlag = false;
  bool SetupGuardArmed = false;
  bool PreBootPhase = true;
  bool MirrorDisabled = false;
};

struct DriverState {
  PhaseFlags Flags;
  StartupState Startup;
  StoreState Store;
  ServicesState Services;
  UpdateState Update;
  CommState Comm;
  // The folders below the services reach them only through these pointers, wired here.
  ChecksState Checks = {.ReadVariable = GetVariable, .InternalWrite = SetVariableInternal};
  AuthState Auth;
  SetupState Setup = {.ReadVariable = GetVariable, .ReadStoredVariable = GetVariableEngine};
  BoardState Board = {.ReadStoredVariable = GetVariableEngine};

  // Placement form for ResetDriverState; the driver has no standard library to provide it.
  static void* operator new(size_t, void* Where) noexcept { return Where; }
};

extern DriverState gState;
