// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"
#include "support/hooks.h"

struct SetupState {
  // The reads of the guard: GetVariable (read hooks and the runtime view, as a caller sees the
  // variable) and the stores alone. The driver state wires them (state.h).
  EFI_GET_VARIABLE ReadVariable = nullptr;
  STORED_VARIABLE_READ ReadStoredVariable = nullptr;
  UINT8 SetupGuardSetting = 0xFF;  // byte 3286 of "Setup"; 0xFF until read
  // While the setting is unknown: whether "Setup" may have become readable since the last read.
  bool SetupReadDue = true;
  UINT8 SetupLockFlag = 0;
  UINT8 SetupBypassFlag = 0;
  UINT16 PasswordFailureCount = 0;
  // Published in the SMM configuration table; other SMM code may change both bytes.
  UINT8 SetupLockControl[2] = {1, 0};  // Enable, Bypass
  bool ControlPublished = false;
};
