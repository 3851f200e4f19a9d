// The handoff from the pre-SMM stage: the "NvramMailBox" variable through which that stage
// hands over its store set, the call that completes the handoff, and the mirror status bytes.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

// The pre-SMM stage's store set; its layout is in platform/store_set.h.
struct StoreSet;

typedef EFI_STATUS (EFIAPI *COMPLETE_HANDOFF)();

// The 32-byte value of the volatile variable "NvramMailBox" under VariableServiceGuid.
struct NvramMailbox {
  StoreSet* PeerStoreSet;
  COMPLETE_HANDOFF CompleteHandoff;
  UINT8* MirrorStatus;  // two bytes, indexed by MIRROR_STOP and MIRROR_UPDATED
  UINT8 CommitPeerNv;
  UINT8 CommitOption;
  UINT8 Reserved[6];
};
static_assert(sizeof(NvramMailbox) == 32);
static_assert(offsetof(NvramMailbox, CompleteHandoff) == 8);
static_assert(offsetof(NvramMailbox, MirrorStatus) == 16);
static_assert(offsetof(NvramMailbox, CommitPeerNv) == 24);
static_assert(offsetof(NvramMailbox, CommitOption) == 25);

// MirrorStatus[MIRROR_STOP] non-zero: no more mirroring to the stage's images (the driver sets it
// when they no longer match its stores);
// MirrorStatus[MIRROR_UPDATED] collects the MIRROR_UPDATED_* bits of the images mirrored.
inline constexpr UINTN MIRROR_STOP = 0;
inline constexpr UINTN MIRROR_UPDATED = 1;
inline constexpr UINT8 MIRROR_UPDATED_NV = 0x01;
inline constexpr UINT8 MIRROR_UPDATED_VOLATILE = 0x02;

inline constexpr CHAR16 NvramMailboxName[] = u"NvramMailBox";
