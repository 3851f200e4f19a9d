#include "services/hooks.h"

#include "auth/secure_boot.h"
#include "board/board_filters.h"
#include "setup/setup_guard.h"

const GET_VARIABLE_HOOK GetVariableHooks[] = {BoardItemReadHook, PerspectiveViewReadHook, BoardItemControlReadHook,
                                              SavedSetupReadHook, nullptr};
const GET_NEXT_VARIABLE_NAME_HOOK GetNextVariableNameHooks[] = {nullptr};
// The key variables need no guard of their own here: the pipeline brings the mode and status
// variables along after the core stored one (SecureBootKeyStored).
const SET_VARIABLE_HOOK SetVariablePreHooks[] = {
    SetupGuardHook, SecureBootSetupGuard, ReadOnlyStatusHook, PerspectiveViewWriteGuard, BootFlowWriteFilter, nullptr};
const SET_VARIABLE_POST_HOOK SetVariablePostHooks[] = {BoardItemWriteBackHook, nullptr};
