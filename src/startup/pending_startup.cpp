// Placeholders for what start-up calls in subsystems that are not on this branch yet. Each is
// weak, so the owner's definition wins as soon as it is linked; delete this file at merge.
#include "platform/platform.h"
#include "startup/deps.h"
#include "../state.h"
#include "store/walk.h"
#include "support/support.h"

// Answers most of start-up's calls with a fixed status or no action, and does real work in laying
// out a store descriptor, in the memory store operations and in loading the flash image. When
// BuildStores runs, the image is loaded or filled first, then InitStore derives its pointers, then
// ScanRecordEnd and the defaults calls follow. The two access tables at the end carry the
// operations a store is used through, so a store changes its medium by pointing at another table.
#define PENDING __attribute__((weak))

// ---- owner: store (name index, walks)
PENDING bool IndexEnable(VOID*, UINT64) { return false; }
PENDING void IndexRebuild() {}
// Base, Size and HeaderSize must be set before the call, since every pointer derives from them.
// The volatile store, with HeaderSize 0 and Size 65536, gets its first record at Base and GuidTop
// at Base + 65520.
PENDING void InitStore(VariableStore* Store) {
  Store->FirstRecord = Store->Base + Store->HeaderSize;
  Store->GuidCount = 0;
  Store->LastWriteSize = 0;
  Store->EnumCursor = nullptr;
  Store->GuidTop = Store->Base + Store->Size - 16;
  Store->RecordEnd = Store->FirstRecord;
}
PENDING void ScanRecordEnd(VariableStore*) {}
// With nullptr, BuildNvStore requests a reset to defaults and FillStoreOrder places the
// non-volatile store alone, so the volatile store becomes Stores[1].
PENDING VariableStore* StoreFromVariable(const CHAR16*, const VariableStore*, VariableStore*) { return nullptr; }

// ---- owner: services (read services, variable SMI handler)
PENDING EFI_STATUS GetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_NOT_FOUND; }
PENDING EFI_STATUS GetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_FOUND; }
PENDING EFI_STATUS VariableCommHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_SUCCESS; }

// ---- owner: writes (SetVariable layers, QueryVariableInfo, rebuild, defaults)
PENDING EFI_STATUS SmmVariableSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
PENDING EFI_STATUS SetVariableEntry(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
PENDING EFI_STATUS SetVariablePipeline(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
PENDING EFI_STATUS QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }
// The error makes TakeOver skip the commit of a pending image and go on to record the mirror
// targets.
PENDING EFI_STATUS CreateScratchStore(VariableStore*, UINTN, UINT32, UINT8) { return EFI_OUT_OF_RESOURCES; }
PENDING void ReleaseScratch(VOID*) {}
PENDING EFI_STATUS CommitRebuild(VariableStore*, VariableStore*, bool) { return EFI_UNSUPPORTED; }
PENDING void RefreshDefaultsStores() {}
PENDING void ClassifyDefaultsStores() {}
// BuildNvStore ignores this status and keeps the store as loaded.
PENDING EFI_STATUS RestoreDefaults(VariableStore*, bool, UINT8) { return EFI_UNSUPPORTED; }

// ---- owner: checks (policy engine, check layer, memory-overwrite lock, policy SMI handler)
PENDING EFI_STATUS RegisterCheckHandler(VAR_CHECK_SET_VARIABLE_HANDLER) { return EFI_SUCCESS; }
PENDING EFI_STATUS LateWriteProtectHandler(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  return EFI_SUCCESS;
}
PENDING EFI_STATUS InitVariablePolicy(EFI_GET_VARIABLE) { return EFI_SUCCESS; }
PENDING EFI_STATUS LockVariable(const CHAR16*, const EFI_GUID*) { return EFI_NOT_READY; }
PENDING void ClearMorLockKey() {}
PENDING EFI_STATUS ReadyToLockNotification(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
PENDING EFI_STATUS PolicyCommHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_SUCCESS; }
#if !__has_include("checks/checks.h")
struct VarCheckInterface {
  VOID* Slots[3];
};
struct VariablePolicyInterface {
  UINT64 Revision;
  VOID* Slots[5];
};
// A const at namespace scope has internal linkage by default; extern makes the symbol visible to
// the linker, which weak needs.
PENDING extern const VarCheckInterface gVarCheckInterface = {};
PENDING extern const VariablePolicyInterface gVariablePolicyInterface = {0x10000, {}};
#endif

// ---- owner: auth (certificate reader pool, Secure Boot start-up)
PENDING void InitScratchPool(VOID*) {}
PENDING bool ScratchPoolExists() { return false; }
PENDING EFI_STATUS InitSecureBootState() { return EFI_NOT_FOUND; }
PENDING EFI_STATUS EndPreBootPhase(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }
PENDING EFI_STATUS SignatureServiceNotification(const EFI_GUID*, VOID*, EFI_HANDLE) { return EFI_SUCCESS; }

// ---- owner: lead (early-phase import)
PENDING EFI_STATUS CollectEarlyWrites() { return EFI_NOT_FOUND; }
PENDING VOID* FindVariableStoreHob() { return nullptr; }
PENDING EFI_STATUS ImportVariableStoreHob() { return EFI_NOT_FOUND; }

// ---- owner: flash (store access)

namespace {
bool MemWindow(StoreAccess*, UINT8*, UINTN) { return true; }
// Fills with 0xFF, the same value BuildStores gives a fresh volatile image.
bool MemErase(StoreAccess*, UINT8* Address, UINTN Size) {
  MemSet(Address, 0xFF, Size);
  return true;
}
bool MemProgram(StoreAccess*, UINT8* Address, UINTN Size, const UINT8* Data) {
  // Data may already be in place, in which case there is nothing to copy.
  if (Size != 0 && Data != Address) MemCopy(Address, Data, Size);
  return true;
}
EFI_STATUS MemBeginRebuild(StoreAccess*, UINT8*, UINTN) { return EFI_SUCCESS; }
EFI_STATUS MemEndRebuild(StoreAccess*, bool, UINT8*, UINTN, bool) { return EFI_SUCCESS; }
EFI_STATUS MemImage(StoreAccess*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemLoad(StoreAccess*, UINT8*, UINTN, bool, UINT32*) { return EFI_SUCCESS; }

// Reads the main area as it is; an image without a valid header gets a fresh one in memory.
EFI_STATUS FlashLoad(StoreAccess* Self, UINT8* Image, UINTN Size, bool, UINT32* RegionOut) {
  // The cast relies on the StoreAccess part lying at the start of FlashStoreAccess.
  FlashStoreAccess* F = (FlashStoreAccess*)Self;
  if (F->Device == nullptr || F->Device->Read == nullptr) return EFI_NOT_READY;
  EFI_STATUS Status = F->Device->Read(F->MainArea, Size, Image);
  if (EFI_ERROR(Status)) return Status;
  // Added to an address in the image, this gives the flash address: with MainArea 0xFF000000 and
  // Image 0x7F000000 it is 0x80000000, so Image + 0x60 maps to 0xFF000060.
  F->AddressDelta = (INT64)(F->MainArea - (UINT64)(UINTN)Image);
  // The size test comes first because the other tests read up to byte 95. A stored length of 65536
  // in an image of 131072 bytes fails.
  const bool Valid = Size >= 96 && ReadU32(Image + 40) == 0x4856465F && ReadU16(Image + 48) == 72 &&
                     ReadU16(Image + 52) == 0 && ReadU64(Image + 32) == Size && Image[95] != 0xFF;
  if (!Valid) {
    // Drops the old contents in memory only, then writes the fields tested above so that the new
    // header passes.
    MemSet(Image, 0xFF, Size);
    WriteU64(Image + 32, Size);
    WriteU32(Image + 40, 0x4856465F);
    WriteU16(Image + 48, 72);
    WriteU16(Image + 52, 0);
    Image[95] = 0xF0;
    // A warning is not an error to EFI_ERROR, so BuildNvStore goes on with the fresh image.
    Status = EFI_WARN_WRITE_FAILURE;
  }
  // Becomes the store's HeaderSize, so InitStore puts the first record at Base + 96.
  if (RegionOut != nullptr) *RegionOut = 96;
  return Status;
}
}  // namespace

PENDING StoreAccess MemoryStoreAccess = {MemWindow,       MemWindow,     MemErase, MemProgram, MemBeginRebuild,
                                         MemEndRebuild,   MemImage,      MemImage, MemLoad};
// BuildNvStore copies this, then sets the areas and the device before loading; with the null
// device FlashLoad returns EFI_NOT_READY.
PENDING extern const FlashStoreAccess FlashStoreAccessTemplate = {
    {MemWindow, MemWindow, MemErase, MemProgram, MemBeginRebuild, MemEndRebuild, MemImage, MemImage, FlashLoad},
    0,
    0,
    0,
    nullptr};

// ---- owner unknown (store image update interface): two operations that are not there yet.
namespace {
EFI_STATUS UpdateNotReady() { return EFI_UNSUPPORTED; }
struct PendingStoreUpdateInterface {
  EFI_STATUS (*First)();
  EFI_STATUS (*Second)();
};
// Both entries are filled, so a call through either gets a status instead of a jump through null.
const PendingStoreUpdateInterface PendingStoreUpdate = {UpdateNotReady, UpdateNotReady};
}  // namespace
// The cast drops const but the table stays constant: callers may only read it.
PENDING VOID* StoreUpdateInterfaceTable() { return (VOID*)&PendingStoreUpdate; }
