// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "checks/checks.h"
#include "platform/uefi_base.h"
#include "support/hooks.h"

struct VariablePropertyEntry;

inline constexpr UINTN BUILT_IN_PROPERTY_COUNT = 6;
inline constexpr UINTN POLICY_REQUEST_COPY_SIZE = 0x4000;

struct ChecksState {
  // The reader of the rules and the memory-overwrite lock, and the lock's own write; the driver
  // state wires them to GetVariable and SetVariableInternal (state.h), tests to fakes.
  EFI_GET_VARIABLE ReadVariable = nullptr;
  INTERNAL_VARIABLE_WRITE InternalWrite = nullptr;

  // Check layer. Tables grow by 8 slots in SMRAM pool and never shrink.
  VariablePropertyEntry** PropertyTable = nullptr;
  UINTN PropertyCount = 0;
  UINTN PropertyCapacity = 0;
  UINT64 PropertyGuids = 0;  // GuidBits of every entry's GUID
  VAR_CHECK_SET_VARIABLE_HANDLER* HandlerTable = nullptr;
  UINTN HandlerCount = 0;
  UINTN HandlerCapacity = 0;
  // Properties of the built-in pattern rows (writable; revision 0 until someone sets one).
  VariableProperty BuiltInProperties[BUILT_IN_PROPERTY_COUNT] = {};

  // Variable policy engine. Initialised exactly when PolicyGetVariable is set.
  EFI_GET_VARIABLE PolicyGetVariable = nullptr;
  bool PolicyLocked = false;
  UINT8* PolicyStore = nullptr;
  UINT32 PolicyCount = 0;
  UINT32 PolicyUsed = 0;
  UINT32 PolicyCapacity = 0;
  UINT64 PolicyGuids = 0;  // GuidBits of every entry's namespace

  // Memory-overwrite-request lock.
  UINT8 MorLockState = 0;  // 0 unlocked, 1 locked
  UINT64 MorLockKey = 0;

  // 'VCPC' handler: the SMRAM copy of each request and the dump snapshot.
  UINT8* DumpSnapshot = nullptr;
  UINT32 DumpSnapshotSize = 0;
  UINT32 DumpSnapshotCommand = 0;
  alignas(8) UINT8 PolicyRequestCopy[POLICY_REQUEST_COPY_SIZE] = {};
};
