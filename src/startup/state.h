// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/dxe_services.h"
#include "platform/smm.h"
#include "platform/uefi_tables.h"
#include "startup/handoff.h"

struct StartupState {
  // SMM environment gathered by the library set-up.
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;  // the boot-time table
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  EFI_SMRAM_DESCRIPTOR* SmramRanges = nullptr;
  UINTN SmramRangeCount = 0;
  EFI_RUNTIME_SERVICES* SmmRuntimeServices = nullptr;
  DXE_SERVICES* DxeServices = nullptr;
  BufferValidationInterface* BufferValidation = nullptr;
  VOID* HobList = nullptr;
  bool HobListLooked = false;
  bool PolicyEngineSetUp = false;

  // Handoff from the pre-SMM stage, and the targets of the mirror.
  NvramMailbox Mailbox = {};
  MirrorTargets Mirror = {};
  // What changed in each SMRAM image since it was last mirrored ([MIRROR_IMAGE_NV], [..._VOLATILE]).
  ImageChanges MirrorChanges[2] = {};
  FlashRangeInfo FlashRange = {};

  // The variable-store HOB of the early-phase import, until the import ends.
  VOID* VariableStoreHob = nullptr;
};
