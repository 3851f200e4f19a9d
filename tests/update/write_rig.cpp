/*
 * Runs the variable driver on a host by standing in for the firmware around it. A Rig owns the
 * flash, the store image and the other buffers; Boot() resets the global driver state, loads the
 * image, puts the stores in search order into the set and finally enables the name index. Set(),
 * Get() and All() then go through the driver's own services, so they need a successful Boot()
 * first. Both the driver state and the rig pointer used by the boot-services callbacks are global,
 * so rigs cannot be used side by side.
 */
#include "update/write_rig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/nvar_builder.h"
#include "platform/guids.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "store/index.h"
#include "store/walk.h"
#include "update/defaults.h"
#include "update/rebuild.h"
#include "update/store_access.h"

namespace wrig {

namespace {

// The callbacks have no context argument and find their rig here. The constructor and Boot() both
// set it, so the rig booted last is served.
Rig* gRig = nullptr;

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = std::malloc(Size ? Size : 1);
  // The requested size is recorded, not the allocated one: a request for 0 bytes gets a 1-byte
  // block but is listed as 0.
  if (gRig) gRig->BootPool[*Buffer] = Size;
  return EFI_SUCCESS;
}
EFI_STATUS VolumeAllocate(UINTN Size, VOID** Buffer) { return BsAllocatePool(4, Size, Buffer); }
// The growing name index's SMRAM pool, kept apart from the boot-services pool the tests check.
std::map<void*, size_t> gIndexPool;
VOID* IndexAllocate(UINTN Size) {
  VOID* Buffer = std::malloc(Size ? Size : 1);
  gIndexPool[Buffer] = Size;
  return Buffer;
}
void IndexFree(VOID* Buffer) {
  gIndexPool.erase(Buffer);
  std::free(Buffer);
}
// Frees what the index has not returned through IndexFree. Callers reset the driver state first,
// so that it no longer refers to these blocks.
void DropIndexPool() {
  for (auto& [P, S] : gIndexPool) std::free(P);
  gIndexPool.clear();
}
EFI_STATUS EFIAPI BsFreePool(VOID* Buffer) {
  if (gRig) gRig->BootPool.erase(Buffer);
  std::free(Buffer);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  // The rig's own address serves as the single handle that carries the firmware volume protocol,
  // matching what BsLocateHandleBuffer returns.
  if (gRig == nullptr || Handle != (EFI_HANDLE)gRig || !GuidEqual(Protocol, &EfiFirmwareVolume2ProtocolGuid)) {
    return EFI_UNSUPPORTED;
  }
  *Interface = &gRig->Volume().Protocol;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, VOID*, UINTN* Count,
                                EFI_HANDLE** Buffer) {
  if (gRig == nullptr || Type != ByProtocol || !GuidEqual(Protocol, &EfiFirmwareVolume2ProtocolGuid)) {
    return EFI_NOT_FOUND;
  }
  // The handle array comes from the tracked pool, so it shows up in BootPool until it is released
  // through FreePool.
  VOID* Mem = nullptr;
  BsAllocatePool(4, sizeof(EFI_HANDLE), &Mem);
  *Buffer = static_cast<EFI_HANDLE*>(Mem);
  (*Buffer)[0] = (EFI_HANDLE)gRig;
  *Count = 1;
  return EFI_SUCCESS;
}

}  // namespace

// The last eight bytes form one group, unlike the usual GUID text: {0xD1D1D1D1, 0x1111, 0x2222,
// {1, 2, 3, 4, 5, 6, 7, 8}} gives D1D1D1D1-1111-2222-0102030405060708.
std::string GuidKey(const EFI_GUID& Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X", Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0],
                Guid.Data4[1]);
  std::string S = Text;
  for (int I = 2; I < 8; I++) {
    std::snprintf(Text, sizeof(Text), "%02X", Guid.Data4[I]);
    S += Text;
  }
  return S;
}

Rig::Rig(Geometry G)
    : DefaultsFile(hostdefaults::BuiltinDefaultsFile()), geo_(G), flash_(G.StoreSize * (G.Spare ? 2 : 1)) {
  nv_.assign(G.StoreSize, 0xFF);
  volatile_.resize(0x10000);
  // Three times the larger of 64 KiB and the store size: the default 0x4000 store gets 0x30000
  // bytes.
  scratch_.resize(3 * std::max<uint64_t>(0x10000, G.StoreSize));
  gRig = this;
}

Rig::~Rig() {
  // The leftover blocks are freed directly, because BsFreePool would erase entries from the map
  // while the loop walks it.
  ResetDriverState();
  DropIndexPool();
  for (auto& [P, S] : BootPool) std::free(P);
  if (gRig == this) gRig = nullptr;
}

uint64_t Rig::MainArea() const { return gState.Update.Flash.MainArea; }

std::vector<uint8_t> Rig::MainAreaBytes() {
  uint8_t* P = flash_.At(MainArea());
  return std::vector<uint8_t>(P, P + geo_.StoreSize);
}

void Rig::PlantRecord(const std::u16string& Name, const EFI_GUID& Guid, const std::vector<uint8_t>& Value) {
  nvt::RecordOptions O;
  O.GuidInline = true;
  std::vector<uint8_t> Rec = nvt::BuildRecord(Name, Guid, Value, O, 0);
  // The offset of the first free byte is the same in the image and in the flash area. Only the
  // flash is written, so the running driver's image lacks the record until the next Boot().
  const uint64_t At = uint64_t(Nv()->RecordEnd - Nv()->Base);
  std::memcpy(flash_.At(MainArea() + At), Rec.data(), Rec.size());
}

EFI_STATUS Rig::Boot() {
  ResetDriverState();
  DropIndexPool();
  flash_.Reboot();
  flash_.MakeCurrent();
  gRig = this;

  bs_ = {};
  bs_.AllocatePool = BsAllocatePool;
  bs_.FreePool = BsFreePool;
  bs_.HandleProtocol = BsHandleProtocol;
  bs_.LocateHandleBuffer = BsLocateHandleBuffer;
  gState.Startup.BootServices = &bs_;
  gState.Update.StatusCode = status_.Protocol();
  gState.Update.ReportStatusCode = status_.Protocol()->ReportStatusCode;
  hostdefaults::InitDefaultsVolume(&volume_, &DefaultsFile, VolumeAllocate);

  StoreSet& S = gState.Store.Set;
  S.SetFlags = geo_.SetFlags;
  S.ScratchBase = scratch_.data();
  S.ScratchSize = (UINT32)scratch_.size();

  VariableStore Nv = {};
  Nv.Base = nv_.data();
  Nv.Size = geo_.StoreSize;
  Nv.StoreFlags = STORE_NON_VOLATILE;
  if (geo_.MemoryOnly) {
    Nv.Access = &MemoryStoreAccess;
    Nv.HeaderSize = 0;
  } else {
    FlashStoreAccess& F = gState.Update.Flash;
    // Starts again from the template at each boot, then fills in the addresses that depend on this
    // rig. A spare address of 0 stands for no spare area.
    F = FlashStoreAccessTemplate;
    F.MainArea = flash_.Base();
    F.SpareArea = geo_.Spare ? flash_.Base() + geo_.StoreSize : 0;
    F.Device = HostFlash::DeviceTable();
    UINT32 Region = 0;
    // Fills nv_ from flash and reports the header size through Region. On failure Boot() returns
    // before any store has entered the set.
    EFI_STATUS Load = FlashStoreAccessTable.LoadStore(&FlashStoreAccessTable, Nv.Base, Nv.Size, false, &Region);
    if (EFI_ERROR(Load)) return Load;
    Nv.HeaderSize = Region;
    Nv.Access = &FlashStoreAccessTable;
  }
  InitStore(&Nv);
  ScanRecordEnd(&Nv);

  VariableStore Probe = {};
  // Only the presence of the variable matters here; the view in Probe is not used further.
  bool HaveStd = StoreFromVariable(u"StdDefaults", &Nv, &Probe) != nullptr;
  if (!HaveStd && geo_.Defaults) {
    // As at start-up, a failed restore leaves the store as it is.
    (void)RestoreDefaults(&Nv, true, RESTORE_KEEP_NO_DEFAULT | RESTORE_KEEP_PROTECTED);
    // The restore may have written records, so the store's bounds are worked out afresh before
    // views are taken from it.
    InitStore(&Nv);
    ScanRecordEnd(&Nv);
  }
  // Must come before Nv is copied into the set below, since later changes to the local would not
  // reach the copy.
  if (geo_.SetFlags & (SET_MFG_MODE | SET_DEFAULTS_FIRST)) Nv.StoreFlags |= STORE_SHADOWED;

  // Store order: [MfgDefaults] [StdDefaults] Nv [StdDefaults] Volatile.
  UINT32 N = 0;
  VariableStore View = {};
  // N moves on only when a view is found, so missing defaults leave no gap. With SetFlags 0 and
  // StdDefaults present, the result is Nv at 0, StdDefaults at 1, Volatile at 2 and a count of 3.
  if ((geo_.SetFlags & SET_MFG_MODE) && StoreFromVariable(u"MfgDefaults", &Nv, &View)) S.Stores[N++] = View;
  bool StdFirst = (geo_.SetFlags & SET_DEFAULTS_FIRST) != 0;
  if (StdFirst && StoreFromVariable(u"StdDefaults", &Nv, &View)) S.Stores[N++] = View;
  S.Stores[N] = Nv;
  // Points at the copy inside the set, not at the local Nv, which ends with this function.
  S.NvStore = &S.Stores[N++];
  if (!StdFirst && StoreFromVariable(u"StdDefaults", &Nv, &View)) S.Stores[N++] = View;

  // Volatile variables must not outlive a reset, so the whole buffer returns to 0xFF, the same
  // fill the constructor gives nv_.
  std::memset(volatile_.data(), 0xFF, volatile_.size());
  VariableStore Vol = {};
  Vol.Base = volatile_.data();
  Vol.Size = volatile_.size();
  Vol.Access = &MemoryStoreAccess;
  InitStore(&Vol);
  S.Stores[N] = Vol;
  S.VolatileStore = &S.Stores[N++];
  S.StoreCount = N;
  ClassifyDefaultsStores();
  // The index comes last, when the set is complete. It is filled only if enabling it succeeds.
  if (geo_.Index && geo_.IndexFixedPool == 0) {
    if (IndexEnableGrowing(IndexAllocate, IndexFree)) IndexRebuild();
  } else if (geo_.Index) {
    index_pool_.assign(geo_.IndexFixedPool, 0);
    if (IndexEnable(index_pool_.data(), index_pool_.size())) IndexRebuild();
  }
  return EFI_SUCCESS;
}

EFI_STATUS Rig::Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                    const std::vector<uint8_t>& Data) {
  std::u16string N = Name;
  EFI_GUID G = Guid;
  std::vector<uint8_t> D = Data;
  // Empty data is passed as size 0 with a null pointer, the form the tests use to delete a
  // variable. The local copies give the service writable arguments.
  return SetVariableEntry(N.data(), &G, Attributes, D.size(), D.empty() ? nullptr : D.data());
}

EFI_STATUS Rig::Get(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                    uint32_t* Attributes) {
  std::u16string N = Name;
  EFI_GUID G = Guid;
  UINT32 A = 0;
  UINTN Size = 0;
  // Asks for the size first, with no buffer. Buffer-too-small is the expected answer; any other
  // error is returned with the caller's outputs untouched.
  EFI_STATUS S = GetVariable(N.data(), &G, &A, &Size, nullptr);
  if (S != EFI_BUFFER_TOO_SMALL && EFI_ERROR(S)) return S;
  // The extra byte keeps the buffer pointer non-null when the variable has no data.
  std::vector<uint8_t> Buf(Size + 1);
  S = GetVariable(N.data(), &G, &A, &Size, Buf.data());
  if (EFI_ERROR(S)) return S;
  Buf.resize(Size);
  if (Data) *Data = Buf;
  if (Attributes) *Attributes = A;
  return S;
}

std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>> Rig::All() {
  std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>> Out;
  std::vector<CHAR16> Name(1024, 0);
  EFI_GUID Guid = {};
  for (int Guard = 0; Guard < 100000; Guard++) {
    // The call overwrites Size, so it is set to the full 2048 bytes again each round. Name and
    // Guid carry the position from one call to the next, and an empty name starts the walk.
    UINTN Size = Name.size() * 2;
    EFI_STATUS S = GetNextVariableName(&Size, Name.data(), &Guid);
    if (S == EFI_NOT_FOUND) break;
    if (EFI_ERROR(S)) {
      // Leaves a marker entry, so that a comparison with a normal result fails instead of passing
      // on a shortened list.
      Out[{u"<error>", std::to_string(S)}] = {};
      break;
    }
    std::u16string N(Name.data());
    std::vector<uint8_t> Data;
    Get(N, Guid, &Data);
    Out[{N, GuidKey(Guid)}] = Data;
  }
  return Out;
}

}  // namespace wrig
