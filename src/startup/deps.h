// What start-up calls in the other subsystems. Each block takes the owner's header once it is
// on this branch; until then the prototypes below match the owner's published ones and
// pending_startup.cpp holds placeholders.
#pragma once

#include "platform/platform.h"
#include "store/store_types.h"
#include "store/walk.h"
#include "update/store_access.h"

// store: name index
#if __has_include("store/index.h")
#include "store/index.h"
#else
bool IndexEnable(VOID* Pool, UINT64 PoolSize);
void IndexRebuild();
inline constexpr UINT64 INDEX_POOL_SIZE = 65536;
#endif

// services: read services and the variable SMI handler
#if __has_include("services/get_variable.h")
#include "services/get_variable.h"
#else
EFI_STATUS GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFI_STATUS GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
#endif
#if __has_include("comm/variable_comm.h")
#include "comm/variable_comm.h"
#else
EFI_STATUS VariableCommHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                               UINTN* CommBufferSize);
#endif

// writes: the SetVariable layers, QueryVariableInfo, rebuilds and defaults
#if __has_include("services/set_variable.h")
#include "services/set_variable.h"
#else
EFI_STATUS SmmVariableSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                  VOID* Data);
EFI_STATUS SetVariableEntry(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                            VOID* Data);
EFI_STATUS SetVariablePipeline(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                               VOID* Data);
#endif
#if __has_include("services/query_variable_info.h")
#include "services/query_variable_info.h"
#else
EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
#endif
#if __has_include("update/rebuild.h")
#include "update/rebuild.h"
#else
EFI_STATUS CreateScratchStore(VariableStore* Scratch, UINTN Size, UINT32 HeaderSize, UINT8 StoreFlags);
void ReleaseScratch(VOID* Address);
EFI_STATUS CommitRebuild(VariableStore* Store, VariableStore* Scratch, bool EraseOld);
void RefreshDefaultsStores();
void ClassifyDefaultsStores();
#endif
#if __has_include("update/defaults.h")
#include "update/defaults.h"
#else
EFI_STATUS RestoreDefaults(VariableStore* Store, bool FromFirmwareImage, UINT8 RestoreMode);
#endif

// checks: policy engine, check layer, memory-overwrite lock
#if __has_include("checks/checks.h")
#include "checks/checks.h"
#else
struct VarCheckInterface;
struct VariablePolicyInterface;
typedef EFI_STATUS (*VAR_CHECK_SET_VARIABLE_HANDLER)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                                     UINT32 Attributes, UINTN DataSize, const VOID* Data);
inline constexpr EFI_GUID VarCheckInterfaceGuid = {0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};
inline constexpr EFI_GUID VariablePolicyInterfaceGuid = {0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};
EFI_STATUS RegisterCheckHandler(VAR_CHECK_SET_VARIABLE_HANDLER Handler);
EFI_STATUS LateWriteProtectHandler(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID* Data);
EFI_STATUS InitVariablePolicy(EFI_GET_VARIABLE GetVariable);
EFI_STATUS LockVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
void ClearMorLockKey();
EFI_STATUS ReadyToLockNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
extern const VarCheckInterface gVarCheckInterface;
extern const VariablePolicyInterface gVariablePolicyInterface;
#endif
#if __has_include("comm/policy_comm.h")
#include "comm/policy_comm.h"
#else
inline constexpr EFI_GUID VariablePolicyHandlerGuid = {0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};
EFI_STATUS PolicyCommHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                             UINTN* CommBufferSize);
#endif

// auth: certificate reader pool, Secure Boot start-up
#if __has_include("auth/x509.h")
#include "auth/x509.h"
#else
inline constexpr UINTN SCRATCH_POOL_BLOCK_SIZE = 0x10000;
void InitScratchPool(VOID* Block);
bool ScratchPoolExists();
#endif
#if __has_include("auth/secure_boot.h")
#include "auth/secure_boot.h"
#else
EFI_STATUS InitSecureBootState();
EFI_STATUS EndPreBootPhase(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
// Notification for the signature service's installation: records the interface.
EFI_STATUS SignatureServiceNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
#endif

// Part of the early-phase import (start-up, not built yet).
EFI_STATUS CollectEarlyWrites();
VOID* FindVariableStoreHob();
EFI_STATUS ImportVariableStoreHob();

// The store subsystem's StoreSet and the flash subsystem's one FlashStoreAccess, while those
// members may not be in their state structs yet (then start-up's stand-ins serve).
template <typename StoreStateT, typename StartupStateT>
StoreSet& StoreSetOf(StoreStateT& Store, StartupStateT& Startup) {
  if constexpr (requires { Store.Set; }) {
    return Store.Set;
  } else {
    return Startup.PendingStoreSet;
  }
}
template <typename UpdateStateT, typename StartupStateT>
FlashStoreAccess* FlashAccessOf(UpdateStateT& Update, StartupStateT& Startup) {
  if constexpr (requires { Update.Flash; }) {
    return &Update.Flash;
  } else {
    return &Startup.PendingFlashAccess;
  }
}
#define DRIVER_STORE_SET (StoreSetOf(gState.Store, gState.Startup))
#define DRIVER_FLASH_ACCESS (FlashAccessOf(gState.Update, gState.Startup))
// The store image update interface (two operations), installed third.
VOID* StoreUpdateInterfaceTable();
