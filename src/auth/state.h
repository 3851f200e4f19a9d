// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/uefi_base.h"

struct ScratchPoolHeader;
struct SignatureServiceProtocol;
typedef bool (*AUTH_BOOL_HOOK)();

struct AuthState {
  // The certificate reader's pool; none until start-up creates it.
  ScratchPoolHeader* ScratchPool = nullptr;
  // Private SMRAM copy in which appends are pruned; grows on demand, kept for reuse.
  UINT8* MergeBuffer = nullptr;
  UINTN MergeCapacity = 0;

  // The platform's signature service; none until start-up or its notification finds it.
  const SignatureServiceProtocol* SignatureService = nullptr;
  // Work buffers of one authenticated write: the digest of the signed data, the key digest of
  // a counter-based write, and the algorithm byte the service reports.
  UINT8 Digest[64] = {};
  UINT8 CounterKeyDigest[32] = {};
  UINT8 DigestAlgorithm = 0;
  // The boolean board hook lists the checks run (the built-in ones unless a test swaps them).
  const AUTH_BOOL_HOOK* KeyAccessHooks = nullptr;
  const AUTH_BOOL_HOOK* CustomModeHooks = nullptr;

  // Secure Boot state.
  UINT32 CurrentSecureBootMode = 0;  // ModeUser
  UINT8 VendorKeysState = 1;
  UINT8 SecureBootSetupCache[7] = {0x01, 0x00, 0x01, 0x01, 0x04, 0x04, 0x04};
  // Set while the factory alias of "SecureBootSetup" is written under its real name.
  bool AliasWriteActive = false;
};
