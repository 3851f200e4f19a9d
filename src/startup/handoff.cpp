// The store build from the store-location HOB, the takeover of the pre-SMM stage's images, and
// the mirror of changed images back to that stage.
#include "startup/handoff.h"

#include "platform/platform.h"
#include "startup/deps.h"
#include "support/smm_services.h"
#include "../state.h"
#include "support/support.h"

namespace {

const SET_VARIABLE_OBSERVER MirrorObservers[] = {MirrorCompletedWrite, nullptr};

inline constexpr CHAR16 StdDefaultsName[] = u"StdDefaults";
inline constexpr CHAR16 MfgDefaultsName[] = u"MfgDefaults";
// Keep the variables without a standard default and the protected ones, carry the boot options.
inline constexpr UINT8 StartupRestoreMode = RESTORE_KEEP_NO_DEFAULT | RESTORE_KEEP_PROTECTED;

struct StoreLocation {
  bool Found;
  UINT64 NvStoreAddress;
  UINT64 SpareStoreAddress;
  UINT32 NvStoreSize;
  UINT32 HobStoreFlags;
};

StoreLocation ReadStoreLocation() {
  StoreLocation L = {};
  VOID* List = GetHobList();
  if (List == nullptr) return L;
  // The first HOB of a list is never a GUID HOB, so the search starts after it.
  VOID* Hob = List;
  if (EFI_ERROR(NextGuidHob(&StoreLocationHobGuid, &Hob))) return L;
  StoreLocationHob* H = (StoreLocationHob*)Hob;
  L.Found = true;
  if (H->Header.Header.HobLength < STORE_LOCATION_HOB_MIN_LENGTH) return L;  // fields read as 0
  L.NvStoreAddress = H->NvStoreAddress;
  L.SpareStoreAddress = H->SpareStoreAddress;
  L.NvStoreSize = H->NvStoreSize;
  L.HobStoreFlags = H->HobStoreFlags;
  // The reset request is honoured once: the HOB forgets it as soon as it has been read.
  H->HobStoreFlags &= ~SET_RESET_REQUESTED;
  return L;
}

void FetchFlashRange(const StoreLocation& L) {
  FlashRangeInfo& Range = gState.Startup.FlashRange;
  if (Range.Length != FLASH_RANGE_TO_FETCH) return;
  Range.Base = 0;
  Range.Length = 0;
  DXE_SERVICES* Dxe = gState.Startup.DxeServices;
  if (Dxe == nullptr || Dxe->GetMemorySpaceDescriptor == nullptr) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = {};
  if (EFI_ERROR(Dxe->GetMemorySpaceDescriptor(L.NvStoreAddress, &D))) return;
  // Sums are compared without wrapping: an area that would wrap is outside the range.
  const UINT64 End = D.BaseAddress + D.Length;
  const bool RangeWraps = End < D.BaseAddress;
  auto Inside = [&](UINT64 Start) {
    const UINT64 AreaEnd = Start + L.NvStoreSize;
    return !RangeWraps && AreaEnd >= Start && Start >= D.BaseAddress && AreaEnd <= End;
  };
  if (!Inside(L.NvStoreAddress)) return;
  if (L.SpareStoreAddress != 0 && !Inside(L.SpareStoreAddress)) return;
  Range.Base = D.BaseAddress;
  Range.Length = D.Length;
}

[[nodiscard]] EFI_STATUS LocateFlashDevice(FlashDevice** Device) {
  *Device = nullptr;
  EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Smst == nullptr || Smst->SmmLocateProtocol == nullptr) return EFI_NOT_FOUND;
  FlashDeviceProvider* Provider = nullptr;
  if (EFI_ERROR(Smst->SmmLocateProtocol(&FlashDeviceProviderGuid, nullptr, (VOID**)&Provider)) ||
      Provider == nullptr || Provider->GetDevice == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Provider->GetDevice(Device)) || *Device == nullptr) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// Places the defaults views and the non-volatile store in the set's search order.
void FillStoreOrder(VariableStore* Nv) {
  StoreSet& Set = gState.Store.Set;
  const bool Mfg = (Set.SetFlags & SET_MFG_MODE) != 0;
  const bool DefaultsFirst = (Set.SetFlags & SET_DEFAULTS_FIRST) != 0;
  VariableStore View;
  UINT32 N = 0;
  if (Mfg && StoreFromVariable(MfgDefaultsName, Nv, &View) != nullptr) Set.Stores[N++] = View;
  const bool HaveStd = StoreFromVariable(StdDefaultsName, Nv, &View) != nullptr;
  if (DefaultsFirst && HaveStd) Set.Stores[N++] = View;
  Set.Stores[N] = *Nv;
  if (Mfg || DefaultsFirst) Set.Stores[N].StoreFlags |= STORE_SHADOWED;
  Set.NvStore = &Set.Stores[N++];
  if (!DefaultsFirst && HaveStd) Set.Stores[N++] = View;
  Set.StoreCount = N;
}

[[nodiscard]] EFI_STATUS BuildNvStore(const StoreLocation& L, UINT64 StoreSize) {
  StoreSet& Set = gState.Store.Set;
  VariableStore Nv = {};
  UINT32 HeaderSize = 0;
  if (L.Found) {
    Set.SetFlags = L.HobStoreFlags;
    if (L.NvStoreAddress == 0 || L.NvStoreSize == 0) return EFI_INVALID_PARAMETER;
    FetchFlashRange(L);
  } else {
    Set.SetFlags = SET_MEMORY_ONLY;
  }
  const bool MemoryOnly = (Set.SetFlags & SET_MEMORY_ONLY) != 0;

  UINT8* Image = (UINT8*)AllocateSmramPages(StoreSize);
  if (Image == nullptr) return EFI_OUT_OF_RESOURCES;

  FlashStoreAccess* Flash = (&gState.Update.Flash);
  if (L.Found) {
    FlashDevice* Device = nullptr;
    if (EFI_ERROR(LocateFlashDevice(&Device))) return EFI_NOT_FOUND;
    *Flash = FlashStoreAccessTemplate;
    Flash->MainArea = L.NvStoreAddress;
    Flash->SpareArea = L.SpareStoreAddress;
    Flash->Device = Device;
    EFI_STATUS Status = FlashStoreAccessTable.LoadStore(&FlashStoreAccessTable, Image, StoreSize, MemoryOnly, &HeaderSize);
    if (EFI_ERROR(Status)) return Status;
  } else {
    MemSet(Image, 0xFF, StoreSize);
  }

  Nv.Base = Image;
  Nv.Size = StoreSize;
  Nv.HeaderSize = HeaderSize;
  Nv.StoreFlags = STORE_NON_VOLATILE;
  Nv.Access = MemoryOnly ? &MemoryStoreAccess : &FlashStoreAccessTable;
  InitStore(&Nv);

  VariableStore View;
  bool FromFirmwareImage = false;
  if (StoreFromVariable(StdDefaultsName, &Nv, &View) == nullptr) {
    Set.SetFlags |= SET_RESET_REQUESTED;
    FromFirmwareImage = true;
  }
  if ((Set.SetFlags & SET_RESET_REQUESTED) != 0) {
    // The restore runs before the set is ordered; it sees the descriptor alone.
    ScanRecordEnd(&Nv);
    // A restore that fails leaves the store as it was; start-up goes on with it.
    (void)RestoreDefaults(&Nv, FromFirmwareImage, StartupRestoreMode);
    Set.SetFlags &= ~SET_RESET_REQUESTED;
  }

  FillStoreOrder(&Nv);
  ScanRecordEnd(Set.NvStore);
  return EFI_SUCCESS;
}

}  // namespace

void EnableNameIndex() {
  VOID* Hob = GetHobList();
  if (Hob == nullptr || EFI_ERROR(NextGuidHob(&NameIndexSettingHobGuid, &Hob)) ||
      ((EFI_HOB_GENERIC_HEADER*)Hob)->HobLength < NAME_INDEX_SETTING_HOB_MIN_LENGTH) {
    IndexEnableGrowing(AllocateSmramPool, FreeBuffer);
    return;
  }
  const UINT32 PoolSize = ((NameIndexSettingHob*)Hob)->FixedPoolSize;
  if (PoolSize == 0) return;
  VOID* Pool = AllocateSmramPages(PoolSize);
  if (Pool != nullptr) IndexEnable(Pool, PoolSize);
}

EFI_STATUS BuildStores() {
  StoreSet& Set = gState.Store.Set;
  const StoreLocation L = ReadStoreLocation();
  UINT64 WorkingSize = NV_STORE_MEMORY_SIZE;
  UINT64 StoreSize = NV_STORE_MEMORY_SIZE;
  if (L.Found) {
    StoreSize = L.NvStoreSize;
    WorkingSize = L.NvStoreSize > NV_STORE_MIN_WORKING_SIZE ? L.NvStoreSize : NV_STORE_MIN_WORKING_SIZE;
  }

  MemZero(&Set, sizeof(Set));
  const UINT64 ScratchSize = 3 * WorkingSize;
  Set.ScratchBase = (UINT8*)AllocateSmramPages(ScratchSize);
  if (Set.ScratchBase == nullptr) return EFI_OUT_OF_RESOURCES;
  Set.ScratchSize = (UINT32)ScratchSize;

  EFI_STATUS Status = BuildNvStore(L, StoreSize);
  if (EFI_ERROR(Status)) return Status;

  UINT8* VolatileImage = (UINT8*)AllocateSmramPages(VOLATILE_STORE_SIZE);
  if (VolatileImage == nullptr) return EFI_OUT_OF_RESOURCES;
  MemSet(VolatileImage, 0xFF, VOLATILE_STORE_SIZE);
  VariableStore* Volatile = &Set.Stores[Set.StoreCount];
  MemZero(Volatile, sizeof(*Volatile));
  Volatile->Base = VolatileImage;
  Volatile->Size = VOLATILE_STORE_SIZE;
  Volatile->Access = &MemoryStoreAccess;
  InitStore(Volatile);
  Set.StoreCount++;
  Set.VolatileStore = Volatile;
  ClassifyDefaultsStores();


  UINT64 Largest = 0;
  for (UINT32 I = 0; I < Set.StoreCount; I++) {
    const VariableStore& S = Set.Stores[I];
    if ((S.StoreFlags & STORE_READ_ONLY) == 0 && S.Size > Largest) Largest = S.Size;
  }
  if (Largest > WorkingSize) {
    FreeSmramPages(Set.ScratchBase, Set.ScratchSize);
    Set.ScratchSize = 0;
    Set.ScratchBase = (UINT8*)AllocateSmramPages(3 * Largest);
    if (Set.ScratchBase == nullptr) return EFI_OUT_OF_RESOURCES;
    Set.ScratchSize = (UINT32)(3 * Largest);
  }
  return Status;
}

EFI_STATUS TakeOver(const NvramMailbox* Mailbox) {
  StoreSet& Set = gState.Store.Set;
  if (Mailbox == nullptr || Mailbox->PeerStoreSet == nullptr) return EFI_INVALID_PARAMETER;
  // The peer's set lives outside SMRAM: only the two descriptor pointers, and from each
  // descriptor Base, Size and HeaderSize, are read, each once. Every address the peer hands
  // over must lie outside SMRAM, or the copies below would read SMRAM into the stores (which
  // code outside SMM then reads) or commit it to flash.
  const StoreSet* Peer = Mailbox->PeerStoreSet;
  if (!OutsideSmram(Peer, sizeof(StoreSet))) return EFI_INVALID_PARAMETER;
  const VariableStore* PeerNv = Peer->NvStore;
  const VariableStore* PeerVolatile = Peer->VolatileStore;
  if (PeerNv == nullptr || PeerVolatile == nullptr) return EFI_INVALID_PARAMETER;
  if (!OutsideSmram(PeerNv, sizeof(VariableStore)) || !OutsideSmram(PeerVolatile, sizeof(VariableStore))) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8* PeerNvBase = PeerNv->Base;
  const UINT64 PeerNvSize = PeerNv->Size;
  const UINT32 PeerNvHeaderSize = PeerNv->HeaderSize;
  UINT8* PeerVolatileBase = PeerVolatile->Base;
  const UINT64 PeerVolatileSize = PeerVolatile->Size;
  VariableStore* Nv = Set.NvStore;
  VariableStore* Volatile = Set.VolatileStore;

  // A pending image of another shape would not fit the store: it is not committed.
  if (Mailbox->CommitPeerNv != 0 && Nv != nullptr && PeerNvBase != nullptr && PeerNvSize == Nv->Size &&
      PeerNvHeaderSize == Nv->HeaderSize && OutsideSmram(PeerNvBase, PeerNvSize)) {
    VariableStore Pending;
    if (!EFI_ERROR(CreateScratchStore(&Pending, Nv->Size, Nv->HeaderSize, Nv->StoreFlags))) {
      MemCopy(Pending.Base, PeerNvBase, Nv->Size);
      InitStore(&Pending);
      ScanRecordEnd(&Pending);
      // A failed commit leaves the store as the medium holds it.
      (void)CommitRebuild(Nv, &Pending, Mailbox->CommitOption != 0);
      ReleaseScratch(Pending.Base);
    }
  }

  MirrorTargets& M = gState.Startup.Mirror;
  M.Recorded = true;
  // From here on the mirror follows: the store update reports every changed byte and every
  // image it publishes, the services every completed write from a caller.
  gState.Update.ImageChanged = NoteImageChange;
  gState.Update.ImagesPublished = MirrorStores;
  gState.Services.Hooks.WriteCompleted = MirrorObservers;
  M.Status = Mailbox->MirrorStatus;
  M.NvBase = PeerNvBase;
  M.NvSize = PeerNvSize;
  M.NvHeaderSize = PeerNvHeaderSize;
  M.VolatileBase = PeerVolatileBase;
  M.VolatileSize = PeerVolatileSize;
  // The mirror writes where the peer says; a target inside SMRAM would let code outside SMM
  // choose SMRAM bytes to overwrite, so such a peer is never mirrored to.
  if (!OutsideSmram(M.Status, 2) || !OutsideSmram(M.NvBase, M.NvSize) ||
      !OutsideSmram(M.VolatileBase, M.VolatileSize)) {
    gState.Flags.MirrorDisabled = true;
  }

  if (Volatile == nullptr || PeerVolatileSize != Volatile->Size) return EFI_INVALID_PARAMETER;
  if (!OutsideSmram(PeerVolatileBase, PeerVolatileSize)) return EFI_INVALID_PARAMETER;
  if (Volatile->Size != 0 && PeerVolatileBase != Volatile->Base) {
    MemCopy(Volatile->Base, PeerVolatileBase, Volatile->Size);
    NoteImageChange(Volatile->Base, Volatile->Size);
  }
  InitStore(Volatile);
  ScanRecordEnd(Volatile);

  if ((Set.SetFlags & SET_MEMORY_ONLY) != 0) {
    if (Nv == nullptr || PeerNvSize != Nv->Size) return EFI_INVALID_PARAMETER;
    if (!OutsideSmram(PeerNvBase, PeerNvSize)) return EFI_INVALID_PARAMETER;
    if (Nv->Size != 0 && PeerNvBase != Nv->Base) {
      MemCopy(Nv->Base, PeerNvBase, Nv->Size);
      NoteImageChange(Nv->Base, Nv->Size);
    }
    InitStore(Nv);
    ScanRecordEnd(Nv);
    RefreshDefaultsStores();
  }
  return EFI_SUCCESS;
}

namespace {

// Copies Image to Target, whole or only what changed since the last mirror, and starts
// collecting changes afresh.
void MirrorImage(ImageChanges& Changes, const VariableStore* Image, UINT8* Target, bool Whole) {
  const bool Known = Changes.Base == Image->Base && Changes.Size == Image->Size;
  if (Image->Size != 0 && Target != nullptr && Target != Image->Base) {
    if (Whole || !Known) {
      MemCopy(Target, Image->Base, Image->Size);
    } else {
      for (UINT32 I = 0; I < Changes.Count && I < MIRROR_RANGE_COUNT; I++) {
        const ChangedRange& R = Changes.Ranges[I];
        MemCopy(Target + R.Low, Image->Base + R.Low, R.High - R.Low);
      }
    }
  }
  Changes.Base = Image->Base;
  Changes.Size = Image->Size;
  Changes.Count = 0;
}

// Adds [Low, High) to the changed ranges, keeping them ordered and disjoint: the general case.
[[gnu::noinline]] void MergeChangedRange(ImageChanges& Changes, UINT64 Low, UINT64 High) {
  ChangedRange* R = Changes.Ranges;
  UINT32 N = Changes.Count < MIRROR_RANGE_COUNT ? Changes.Count : MIRROR_RANGE_COUNT;
  // Inside a range already noted (a record's signature after its record): nothing changes.
  for (UINT32 I = 0; I < N; I++) {
    if (R[I].Low <= Low && High <= R[I].High) return;
  }
  UINT32 At = 0;
  while (At < N && R[At].Low < Low) At++;
  for (UINT32 I = N; I > At; I--) R[I] = R[I - 1];
  R[At].Low = Low;
  R[At].High = High;
  N++;
  // Ranges that overlap or touch become one.
  UINT32 Last = 0;
  for (UINT32 I = 1; I < N; I++) {
    if (R[I].Low <= R[Last].High) {
      if (R[I].High > R[Last].High) R[Last].High = R[I].High;
    } else {
      R[++Last] = R[I];
    }
  }
  N = Last + 1;
  if (N > MIRROR_RANGE_COUNT) {
    // One too many: the two ranges with the smallest gap between them are joined.
    UINT32 Join = 0;
    for (UINT32 I = 1; I + 1 < N; I++) {
      if (R[I + 1].Low - R[I].High < R[Join + 1].Low - R[Join].High) Join = I;
    }
    R[Join].High = R[Join + 1].High;
    for (UINT32 I = Join + 1; I + 1 < N; I++) R[I] = R[I + 1];
    N--;
  }
  Changes.Count = N;
}

// The usual notes of one write (a record, its signature, the link in its chain end) take the
// short ways: the first range, one inside the last range, one apart from a single range.
inline void AddChangedRange(ImageChanges& Changes, UINT64 Low, UINT64 High) {
  ChangedRange* R = Changes.Ranges;
  const UINT32 N = Changes.Count;
  if (N == 0 || (N < MIRROR_RANGE_COUNT && R[N - 1].High < Low)) {
    R[N].Low = Low;
    R[N].High = High;
    Changes.Count = N + 1;
    return;
  }
  if (N <= MIRROR_RANGE_COUNT && R[N - 1].Low <= Low && High <= R[N - 1].High) return;
  if (N == 1 && High < R[0].Low) {
    R[1] = R[0];
    R[0].Low = Low;
    R[0].High = High;
    Changes.Count = 2;
    return;
  }
  MergeChangedRange(Changes, Low, High);
}

void Mirror(BOOLEAN MirrorNv, BOOLEAN MirrorVolatile, bool Whole) {
  const MirrorTargets& M = gState.Startup.Mirror;
  const StoreSet& Set = gState.Store.Set;
  if (!M.Recorded || gState.Flags.MirrorDisabled) return;
  const VariableStore* Nv = Set.NvStore;
  const VariableStore* Volatile = Set.VolatileStore;
  if (Nv == nullptr || Volatile == nullptr || M.NvSize != Nv->Size || M.VolatileSize != Volatile->Size ||
      M.NvHeaderSize != Nv->HeaderSize) {
    if (M.Status != nullptr) M.Status[MIRROR_STOP] = 1;
    gState.Flags.MirrorDisabled = true;
    return;
  }
  ImageChanges* Changes = gState.Startup.MirrorChanges;
  if (MirrorNv) {
    if (M.Status != nullptr) M.Status[MIRROR_UPDATED] |= MIRROR_UPDATED_NV;
    MirrorImage(Changes[MIRROR_IMAGE_NV], Nv, M.NvBase, Whole);
  }
  if (MirrorVolatile) {
    if (M.Status != nullptr) M.Status[MIRROR_UPDATED] |= MIRROR_UPDATED_VOLATILE;
    MirrorImage(Changes[MIRROR_IMAGE_VOLATILE], Volatile, M.VolatileBase, Whole);
  }
}

}  // namespace

void MirrorStores(BOOLEAN MirrorNv, BOOLEAN MirrorVolatile) { Mirror(MirrorNv, MirrorVolatile, true); }

void MirrorStoreChanges(BOOLEAN MirrorNv, BOOLEAN MirrorVolatile) { Mirror(MirrorNv, MirrorVolatile, false); }

void NoteImageChange(const UINT8* Address, UINT64 Size) {
  if (Address == nullptr || Size == 0) return;
  const StoreSet& Set = gState.Store.Set;
  const VariableStore* Images[2] = {Set.NvStore, Set.VolatileStore};
  const UINTN Start = (UINTN)Address;
  const UINTN End = Size > ~(UINTN)0 - Start ? ~(UINTN)0 : Start + (UINTN)Size;
  for (UINTN I = 0; I < 2; I++) {
    const VariableStore* Image = Images[I];
    if (Image == nullptr || Image->Base == nullptr) continue;
    const UINTN Base = (UINTN)Image->Base;
    if (End <= Base || (Start >= Base && Start - Base >= Image->Size)) continue;
    // The driver notes ranges of one image at a time, so the first image it touches is the one.
    ImageChanges& Changes = gState.Startup.MirrorChanges[I];
    // An image not mirrored yet in its current place goes whole anyway.
    if (Changes.Base != Image->Base || Changes.Size != Image->Size) return;
    const UINT64 Low = Start > Base ? Start - Base : 0;
    const UINT64 High = End - Base < Image->Size ? End - Base : Image->Size;
    AddChangedRange(Changes, Low, High);
    return;
  }
}

void MirrorCompletedWrite(const CHAR16*, const EFI_GUID*, UINT32 Attributes, UINTN DataSize) {
  if (gState.Flags.MirrorDisabled) return;
  const MirrorTargets& M = gState.Startup.Mirror;
  if (M.Status != nullptr && M.Status[MIRROR_STOP] != 0) {
    gState.Flags.MirrorDisabled = true;
    return;
  }
  const bool Deletion = (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0;
  if (Deletion || (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    MirrorStoreChanges(TRUE, TRUE);
  } else if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    MirrorStoreChanges(TRUE, FALSE);
  } else {
    MirrorStoreChanges(FALSE, TRUE);
  }
}
