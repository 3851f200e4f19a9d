#include "update/rebuild.h"

#include "platform/guids.h"
#include "../state.h"  // the driver-wide state
#include "store/enumerate.h"
#include "store/index.h"
#include "store/lookup.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"
#include "update/defaults.h"
#include "update/flash_area.h"
#include "update/record_write.h"
#include "update/store_access.h"

namespace {

const CHAR16 StdDefaultsName[] = u"StdDefaults";
const CHAR16 MfgDefaultsName[] = u"MfgDefaults";

StoreSet& Set() { return gState.Store.Set; }

INT32 StoreIndexOf(const VariableStore* Store) {
  StoreSet& S = Set();
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    if (&S.Stores[I] == Store) return (INT32)I;
  }
  return -1;
}

// After a store image was replaced: enumeration restarts, views and index follow.
void AfterImageChange(VariableStore* Store) {
  Set().EnumStoreIndex = 0;
  if (Store != nullptr && Store == Set().NvStore) RefreshDefaultsStores();
  IndexRebuild();
}

// The flash access keeps which area the image mirrors; a recovery that gives up puts it back.
struct AccessSnapshot {
  bool IsFlash;
  UINT64 SpareArea;
  INT64 AddressDelta;
  UINT64 MainArea;
};

AccessSnapshot SaveAccess(const StoreAccess* Access) {
  AccessSnapshot Snap = {};
  if (StoreHas(Access, STORE_MEDIUM_FLASH_AREAS)) {
    const FlashStoreAccess& Flash = gState.Update.Flash;
    Snap.IsFlash = true;
    Snap.SpareArea = Flash.SpareArea;
    Snap.AddressDelta = Flash.AddressDelta;
    Snap.MainArea = Flash.MainArea;
  }
  return Snap;
}

void RestoreAccess(const AccessSnapshot& Snap) {
  if (!Snap.IsFlash) return;
  FlashStoreAccess& Flash = gState.Update.Flash;
  Flash.SpareArea = Snap.SpareArea;
  Flash.AddressDelta = Snap.AddressDelta;
  Flash.MainArea = Snap.MainArea;
}

// Reads Store's image back from its medium after a failed commit. The answer of LoadStore.
EFI_STATUS ReloadFromMedium(VariableStore* Store) {
  UINT32 Region = Store->HeaderSize;
  EFI_STATUS Status = Store->Access->LoadStore(Store->Access, Store->Base, Store->Size, false, &Region);
  if (!EFI_ERROR(Status)) Store->HeaderSize = Region;
  InitStore(Store);
  ScanRecordEnd(Store);
  // GUID slots that a failed write programmed but no record names yet are still taken: a new
  // GUID must not be programmed over them.
  UINT32 Used = 0;
  while (Used < GUID_STORE_SLOTS && Store->GuidTop - 16 * (UINTN)Used >= Store->RecordEnd + 16) {
    const UINT8* Slot = Store->GuidTop - 16 * (UINTN)Used;
    bool Erased = true;
    for (UINT32 I = 0; I < 16 && Erased; I++) Erased = Slot[I] == 0xFF;
    if (Erased) break;
    Used++;
  }
  if (Used > Store->GuidCount) Store->GuidCount = (UINT16)Used;
  return Status;
}

// The records and GUID slots of Scratch, with the 10-byte reserve, must fit Store's geometry.
bool CompactedImageFits(const VariableStore* Store, const VariableStore* Scratch) {
  if (Scratch->Base == nullptr || Scratch->RecordEnd < Scratch->FirstRecord) return false;
  if (Scratch->FirstRecord < Scratch->Base || Scratch->RecordEnd > Scratch->Base + Scratch->Size) return false;
  UINT64 Records = (UINT64)(Scratch->RecordEnd - Scratch->FirstRecord);
  UINT64 Guids = Scratch->GuidCount;
  if (Guids > GUID_STORE_SLOTS || 16 * Guids > Scratch->Size) return false;
  if (Store->Size < Store->HeaderSize) return false;
  // A flash store without a valid area header gets a fresh one (96 bytes) before the records.
  UINT64 Header = Store->HeaderSize;
  if (Header == 0 && StoreHas(Store->Access, STORE_MEDIUM_AREA_HEADER)) Header = FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE;
  UINT64 Need = Header + Records + 16 * (Guids + 1) + NVAR_HEADER_SIZE;
  return Need <= Store->Size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scratch slots

UINTN ScratchSlotSize() {
  const StoreSet& S = Set();
  if (S.ScratchBase == nullptr) return 0;
  return S.ScratchSize / SCRATCH_SLOT_COUNT;
}

UINT8 ScratchBusyMask() { return gState.Update.ScratchBusy; }

VOID* AcquireScratch(UINTN Size) {
  UINTN Slot = ScratchSlotSize();
  if (Slot == 0 || Size > Slot) return nullptr;
  for (UINT32 I = 0; I < SCRATCH_SLOT_COUNT; I++) {
    UINT8 Bit = (UINT8)(1u << I);
    if ((gState.Update.ScratchBusy & Bit) == 0) {
      gState.Update.ScratchBusy |= Bit;
      return Set().ScratchBase + I * Slot;
    }
  }
  return nullptr;
}

void ReleaseScratch(VOID* Address) {
  UINTN Slot = ScratchSlotSize();
  if (Slot == 0 || Address == nullptr) return;
  for (UINT32 I = 0; I < SCRATCH_SLOT_COUNT; I++) {
    if (Address == Set().ScratchBase + I * Slot) {
      gState.Update.ScratchBusy &= (UINT8)~(1u << I);
      return;
    }
  }
}

EFI_STATUS CreateScratchStore(VariableStore* Scratch, UINTN Size, UINT32 HeaderSize, UINT8 StoreFlags) {
  if (Scratch == nullptr || HeaderSize > Size) return EFI_OUT_OF_RESOURCES;
  UINT8* Slot = static_cast<UINT8*>(AcquireScratch(Size));
  if (Slot == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(Scratch, sizeof(*Scratch));
  MemSet(Slot, 0xFF, Size);
  Scratch->Base = Slot;
  Scratch->Size = Size;
  Scratch->StoreFlags = StoreFlags;
  Scratch->Access = &MemoryStoreAccess;
  Scratch->HeaderSize = HeaderSize;
  InitStore(Scratch);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Copies

EFI_STATUS ExtraCopyGetFromSource(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, VOID* Data) {
  VariableStore* Source = gState.Update.ExtraCopySource;
  if (Source == nullptr) return EFI_UNSUPPORTED;
  return ReadFromStore(VariableName, VendorGuid, Attributes, DataSize, Data, Source, nullptr);
}

EFI_STATUS ExtraCopyToDestination(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  VariableStore* Source = gState.Update.ExtraCopySource;
  VariableStore* Dest = gState.Update.ExtraCopyDest;
  if (Source == nullptr || Dest == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(VariableName, VendorGuid, Source, Dest);
}

namespace {

// The variables met so far in a walk of one store: the offset (plus one; zero is a free entry)
// of each one's first live record, hashed by name characters and GUID. Whether a live record
// is its variable's first copy is then one probe instead of a walk from the start.
struct FirstCopies {
  UINT32* Entries;  // none when no slot was free: every record is checked by a walk
  UINT32 Mask;      // entry count - 1, a power of two less one
  UINT32 Count;
};

// Equal for every two records that SameNameAndGuid takes for one variable: the characters go
// in four at a time as 16-bit units, whichever form the record stores them in.
UINT32 NameGuidHash(const UINT8* Record, UINTN Chars, const EFI_GUID* Guid) {
  const UINT8* Name = Record + RecordNameOffset(Record);
  const bool OneByte = (RecordFlags(Record) & NVAR_ASCII_NAME) != 0;
  UINT64 H = 0x9E3779B97F4A7C15ull ^ Chars;
  UINTN I = 0;
  for (; I + 4 <= Chars; I += 4) {
    UINT64 W;
    if (OneByte) {
      UINT32 B;
      MemCopy(&B, Name + I, 4);
      W = (B & 0xFFull) | ((B & 0xFF00ull) << 8) | ((B & 0xFF0000ull) << 16) | ((B & 0xFF000000ull) << 24);
    } else {
      MemCopy(&W, Name + 2 * I, 8);
    }
    H = (H ^ W) * 0xC2B2AE3D27D4EB4Full;
    H ^= H >> 29;
  }
  UINT64 Tail = 0;
  for (UINTN K = 0; I + K < Chars; K++) Tail |= (UINT64)RecordNameChar(Record, I + K) << (16 * K);
  UINT64 A, B;
  MemCopy(&A, Guid, 8);
  MemCopy(&B, reinterpret_cast<const UINT8*>(Guid) + 8, 8);
  H = (H ^ Tail) * 0xC2B2AE3D27D4EB4Full;
  H = (H ^ A ^ (B * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
  return (UINT32)(H >> 32) ^ (UINT32)H;
}

// A table in a scratch slot: one entry per 16 bytes of records, used up to half.
FirstCopies OpenFirstCopies(const VariableStore* Source) {
  FirstCopies Set = {};
  UINTN Slot = ScratchSlotSize();
  UINT64 Records = (UINT64)(Source->RecordEnd - Source->Base);
  UINT64 Want = Records / 16 > 64 ? Records / 16 : 64;
  UINT64 Entries = 1;
  while (Entries < Want && Entries * 2 * sizeof(UINT32) <= Slot && Entries < 0x40000000) Entries *= 2;
  if (Entries * sizeof(UINT32) > Slot || Source->Size >= 0xFFFFFFFFull) return Set;
  Set.Entries = static_cast<UINT32*>(AcquireScratch((UINTN)(Entries * sizeof(UINT32))));
  if (Set.Entries == nullptr) return Set;
  MemSet(Set.Entries, 0, (UINTN)(Entries * sizeof(UINT32)));
  Set.Mask = (UINT32)(Entries - 1);
  return Set;
}

void CloseFirstCopies(FirstCopies* Set) {
  if (Set->Entries != nullptr) ReleaseScratch(Set->Entries);
  Set->Entries = nullptr;
}

// Whether live Record (whose name has Chars characters and whose hash is Hash) is the first
// live record of its variable in Store, the walk having met every earlier one. A first copy
// is remembered; once the table is half full, records it does not know are walked for.
bool TakeFirstCopy(FirstCopies* Set, UINT8* Record, UINT32 Hash, const VariableStore* Store) {
  if (Set->Entries == nullptr) return IsFirstCopy(Record, Store);
  UINT32 I = Hash & Set->Mask;
  for (; Set->Entries[I] != 0; I = (I + 1) & Set->Mask) {
    if (SameNameAndGuid(Store->Base + (Set->Entries[I] - 1), Store, Record, Store)) return false;
  }
  if (2 * (Set->Count + 1) > Set->Mask + 1) return IsFirstCopy(Record, Store);
  Set->Entries[I] = (UINT32)(Record - Store->Base) + 1;
  Set->Count++;
  return true;
}

bool Overlap(const VariableStore* A, const VariableStore* B) {
  const UINTN A0 = (UINTN)A->Base, B0 = (UINTN)B->Base;
  return A0 < B0 + B->Size && B0 < A0 + A->Size;
}

// Copies by name, as the one-store enumeration hands the names over: for stores that share
// bytes, where a write into one may move what the other holds.
EFI_STATUS CopyByName(VariableStore* Source, VariableStore* Destination, KeepFilter Filter,
                      const VOID* FilterContext, CHAR16* Name) {
  Name[0] = 0;
  EFI_GUID Guid = {};
  for (;;) {
    UINTN NameSize = Source->Size;
    EFI_STATUS Status = NextNameInStore(&NameSize, Name, &Guid, Source);
    if (Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    if (Filter != nullptr && !Filter(FilterContext, Name, &Guid)) continue;
    EFI_STATUS Copy = CopyVariable(Name, &Guid, Source, Destination);
    if (EFI_ERROR(Copy) && Copy != EFI_NOT_FOUND && Copy != EFI_ALREADY_STARTED) return Copy;
  }
}

// One walk over Source in store order: each variable's first live record with a usable name
// (the record an enumeration of Source names) is copied into Destination unless Filter refuses
// it. Without (may be null) is a named record of Source left out together with every later
// copy of its variable. Name is a buffer of Source->Size bytes.
EFI_STATUS CopyFirstCopies(VariableStore* Source, VariableStore* Destination, KeepFilter Filter,
                           const VOID* FilterContext, UINT8* Without, CHAR16* Name) {
  // Into a store that held no live variable, the copy holds a variable exactly when it wrote
  // it; into a memory-backed one, the records are composed where they go.
  const bool Empty = FirstLiveRecord(Destination) == nullptr;
  const bool Compose = Empty && Destination->Access != nullptr &&
                       !StoreHas(Destination->Access, STORE_MEDIUM_PROGRAM_CLEARS_ONLY);
  UINT8* const Skip = Without;
  UINT32 WithoutHash = 0;
  UINTN Chars = 0;
  if (Without != nullptr && RecordNameSize(Without, nullptr, &Chars) && RecordGuid(Without, Source) != nullptr) {
    WithoutHash = NameGuidHash(Without, Chars, RecordGuid(Without, Source));
  } else {
    Without = nullptr;  // a record without a usable name has no copies
  }
  CompactionGuids Guids;
  if (Compose) MemZero(&Guids, sizeof(Guids));
  FirstCopies Seen = OpenFirstCopies(Source);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT8* R = Source->FirstRecord; R != nullptr; R = RecordAfter(R, Source)) {
    if (!IsLiveRecord(R, Source) || R == Skip) continue;
    const EFI_GUID* Guid = RecordGuid(R, Source);
    // Records whose name is empty or not terminated, or whose GUID slot is unusable, are never
    // named by an enumeration, and no first copy hides behind them.
    if (Guid == nullptr || !RecordNameSize(R, nullptr, &Chars) || Chars == 0) continue;
    UINT32 Hash = NameGuidHash(R, Chars, Guid);
    if (Without != nullptr && R > Without && Hash == WithoutHash && SameNameAndGuid(R, Source, Without, Source)) continue;
    if (!TakeFirstCopy(&Seen, R, Hash, Source)) continue;
    EFI_GUID NameGuid;
    if (Filter != nullptr || !Compose) {
      for (UINTN I = 0; I <= Chars; I++) Name[I] = RecordNameChar(R, I);
      MemCopy(&NameGuid, Guid, sizeof(NameGuid));
      if (Filter != nullptr && !Filter(FilterContext, Name, &NameGuid)) continue;
    }
    EFI_STATUS Copy;
    if (Compose) {
      Copy = AppendCompactedRecord(Source, R, Chars, Guid, LastRecordOfChain(R, Source), Destination, &Guids);
    } else {
      UINTN Probe = 0;
      Copy = !Empty && ReadFromStore(Name, &NameGuid, nullptr, &Probe, nullptr, Destination, nullptr) != EFI_NOT_FOUND
                 ? EFI_ALREADY_STARTED
                 : CopyVariableRecord(Name, &NameGuid, Source, R, Destination);
    }
    if (EFI_ERROR(Copy) && Copy != EFI_NOT_FOUND && Copy != EFI_ALREADY_STARTED) {
      Status = Copy;
      break;
    }
  }
  CloseFirstCopies(&Seen);
  if (Compose) {
    // The composed records and the GUID slots they took, noted once for the run.
    NoteStoreChange(Destination->FirstRecord, (UINT64)(Destination->RecordEnd - Destination->FirstRecord));
    NoteStoreChange(Destination->GuidTop + 16 - 16 * (UINTN)Destination->GuidCount, 16 * (UINT64)Destination->GuidCount);
  }
  return Status;
}

// The copy under way, with its name buffer: by name for stores that share bytes, else in one
// walk; then the extra copy.
EFI_STATUS CopyStore(VariableStore* Source, VariableStore* Destination, KeepFilter Filter, const VOID* FilterContext,
                     ExtraCopy Extra, UINT8* Without) {
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* Name = reinterpret_cast<CHAR16*>(AcquireScratch(Source->Size));
  if (Name == nullptr || Source->Size < sizeof(CHAR16)) {
    ReleaseScratch(Name);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = Overlap(Source, Destination)
                          ? CopyByName(Source, Destination, Filter, FilterContext, Name)
                          : CopyFirstCopies(Source, Destination, Filter, FilterContext, Without, Name);
  if (!EFI_ERROR(Status) && Extra != nullptr) {
    gState.Update.ExtraCopySource = Source;
    gState.Update.ExtraCopyDest = Destination;
    Status = Extra(ExtraCopyGetFromSource, ExtraCopyToDestination);
    gState.Update.ExtraCopySource = nullptr;
    gState.Update.ExtraCopyDest = nullptr;
  }
  ReleaseScratch(Name);
  return Status;
}

}  // namespace

EFI_STATUS CopyStoreVariables(VariableStore* Source, VariableStore* Destination, KeepFilter Filter,
                              const VOID* FilterContext, ExtraCopy Extra) {
  return CopyStore(Source, Destination, Filter, FilterContext, Extra, nullptr);
}

namespace {

EFI_STATUS Compact(VariableStore* Store, KeepFilter Filter, const VOID* FilterContext, VariableStore* Scratch,
                   ExtraCopy Extra, UINT8* Without) {
  if (Store == nullptr || Scratch == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CreateScratchStore(Scratch, Store->Size, Store->HeaderSize, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  Status = CopyStore(Store, Scratch, Filter, FilterContext, Extra, Without);
  if (EFI_ERROR(Status)) {
    ReleaseScratch(Scratch->Base);
    Scratch->Base = nullptr;
  }
  return Status;
}

}  // namespace

EFI_STATUS CompactStore(VariableStore* Store, KeepFilter Filter, const VOID* FilterContext, VariableStore* Scratch,
                        ExtraCopy Extra) {
  return Compact(Store, Filter, FilterContext, Scratch, Extra, nullptr);
}

EFI_STATUS CompactStoreWithout(VariableStore* Store, UINT8* Without, VariableStore* Scratch) {
  return Compact(Store, nullptr, nullptr, Scratch, nullptr, Without);
}

// ---------------------------------------------------------------------------------------------
// Commit

namespace {

bool ProtectedOrInternal(const VOID*, const CHAR16* Name, const EFI_GUID* Guid) {
  return IsPreservedVariable(Name, Guid) || IsInternalVariable(Name, Guid);
}

bool KeepNone(const VOID*, const CHAR16*, const EFI_GUID*) { return false; }

bool CopyFailed(EFI_STATUS Status) {
  return EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED;
}

// Writes the records of Scratch back into the erased Store one by one, the ones a cut must
// spare most first: protected and internal variables, the variable of the request that rebuilt
// (First, may be null), the boot options with the Boot#### that BootOrder lists,
// HwErrRecSupport, then the rest in store order. A cut loses what was not yet written back.
EFI_STATUS WriteBackInOrder(VariableStore* Scratch, VariableStore* Store, const CHAR16* FirstName,
                            const EFI_GUID* FirstGuid) {
  EFI_STATUS Status = CopyStoreVariables(Scratch, Store, ProtectedOrInternal, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;
  if (FirstName != nullptr && FirstGuid != nullptr) {
    Status = CopyVariable(FirstName, FirstGuid, Scratch, Store);
    if (CopyFailed(Status)) return Status;
  }
  Status = CopyStoreVariables(Scratch, Store, KeepNone, nullptr, PreserveBootOptions);
  if (EFI_ERROR(Status)) return Status;
  Status = CopyVariable(u"HwErrRecSupport", &EFI_GLOBAL_VARIABLE, Scratch, Store);
  if (CopyFailed(Status)) return Status;
  return CopyStoreVariables(Scratch, Store, nullptr, nullptr, nullptr);
}

}  // namespace

EFI_STATUS CommitRebuild(VariableStore* Store, VariableStore* Scratch, bool EraseOld) {
  return CommitRebuildWith(Store, Scratch, EraseOld, nullptr, nullptr);
}

EFI_STATUS CommitRebuildWith(VariableStore* Store, VariableStore* Scratch, bool EraseOld, const CHAR16* FirstName,
                             const EFI_GUID* FirstGuid) {
  if (Store == nullptr || Scratch == nullptr) return EFI_INVALID_PARAMETER;
  const StoreAccess* Access = Store->Access;
  if (Access == nullptr) return EFI_UNSUPPORTED;
  if (!CompactedImageFits(Store, Scratch)) return EFI_BAD_BUFFER_SIZE;
  // The views still show the old image; note which container each comes from before it goes.
  ClassifyDefaultsStores();

  EFI_STATUS Begin = Access->BeginRebuild(Access, Store->Base, Store->Size);
  if (EFI_ERROR(Begin)) {
    // Nothing is committed. The image may show a half-prepared area: read back what the medium
    // holds, and when that is no usable store any more, write the compacted view into it.
    EFI_STATUS Load = ReloadFromMedium(Store);
    if (Load == EFI_WARN_WRITE_FAILURE) {
      EFI_STATUS Merge = CopyStoreVariables(Scratch, Store, nullptr, nullptr, nullptr);
      AfterImageChange(Store);
      return EFI_ERROR(Merge) ? Begin : EFI_SUCCESS;
    }
    AfterImageChange(Store);
    return Begin;
  }
  if (StoreHas(Access, STORE_MEDIUM_AREA_HEADER)) {
    // The area header may have been rewritten; the records start behind it.
    UINT32 Region = AreaHeaderRegion(Store->Base, Store->Size);
    if (Region != 0) Store->HeaderSize = Region;
  }
  InitStore(Store);

  EFI_STATUS Result;
  if (Begin == STORE_ERASED_IN_PLACE) {
    // The only area was erased: the records go back one by one.
    Result = WriteBackInOrder(Scratch, Store, FirstName, FirstGuid);
    if (EFI_ERROR(Result)) {
      // The old records are gone and only Scratch holds them: erase once more and write them
      // all again rather than give them up after one failed write.
      if (Access->BeginRebuild(Access, Store->Base, Store->Size) == STORE_ERASED_IN_PLACE) {
        InitStore(Store);
        Result = WriteBackInOrder(Scratch, Store, FirstName, FirstGuid);
      }
      if (EFI_ERROR(Result)) ReloadFromMedium(Store);
    }
  } else {
    Result = EFI_DEVICE_ERROR;
    UINTN Records = (UINTN)(Scratch->RecordEnd - Scratch->FirstRecord);
    UINT16 Guids = Scratch->GuidCount;
    if (!EFI_ERROR(Access->BeginWrite(Access, Store->Base, Store->Size))) {
      if (!EFI_ERROR(Access->ProgramRange(Access, Store->FirstRecord, Records, Scratch->FirstRecord))) {
        Store->RecordEnd = Store->FirstRecord + Records;
        Store->GuidCount = Guids;
        Store->LastWriteSize = 0;
        UINTN GuidBytes = 16 * (UINTN)Guids;
        if (!EFI_ERROR(Access->ProgramRange(Access, Store->GuidTop - GuidBytes + 16, GuidBytes,
                                            Scratch->GuidTop - GuidBytes + 16))) {
          Result = EFI_SUCCESS;
        }
      }
    }
    if (EFI_ERROR(Access->EndWrite(Access, Store->Base, Store->Size))) Result = EFI_DEVICE_ERROR;
  }

  EFI_STATUS End = Access->EndRebuild(Access, EFI_ERROR(Result), Store->Base, Store->Size, EraseOld);
  if (!EFI_ERROR(Result) && EFI_ERROR(End)) {
    Access->EndRebuild(Access, true, Store->Base, Store->Size, EraseOld);
    Result = End;
  }
  if (EFI_ERROR(Result)) {
    // The old area is current again; the image follows it.
    if (Begin != STORE_ERASED_IN_PLACE) ReloadFromMedium(Store);
    AfterImageChange(Store);
    return Result;
  }
  AfterImageChange(Store);
  return End;
}

// ---------------------------------------------------------------------------------------------
// Consistency check and recovery

EFI_STATUS CheckAndRecoverStore(VariableStore* Store) {
  if (Store == nullptr || Store->Access == nullptr) return EFI_UNSUPPORTED;
  const StoreAccess* Access = Store->Access;
  EFI_STATUS Check = Access->CheckConsistency(Access, Store->Base);
  if (Check == EFI_SUCCESS) return EFI_SUCCESS;
  bool MediaChanged = Check == EFI_MEDIA_CHANGED;
  ClassifyDefaultsStores();

  // The variables as this system last saw them.
  VariableStore Scratch;
  EFI_STATUS Status = CreateScratchStore(&Scratch, Store->Size, Store->HeaderSize, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  MemCopy(Scratch.Base, Store->Base, Store->Size);
  InitStore(&Scratch);
  ScanRecordEnd(&Scratch);

  VariableStore Saved = *Store;
  AccessSnapshot SavedAccess = SaveAccess(Access);
  UINT32 Region = Store->HeaderSize;
  EFI_STATUS Load = Access->LoadStore(Access, Store->Base, Store->Size, false, &Region);
  if (EFI_ERROR(Load)) {
    // The image may be half overwritten: put back the image, descriptor and areas it had.
    MemCopy(Store->Base, Scratch.Base, Store->Size);
    NoteStoreChange(Store->Base, Store->Size);
    *Store = Saved;
    RestoreAccess(SavedAccess);
    ReleaseScratch(Scratch.Base);
    AfterImageChange(Store);
    return Load;
  }
  Store->HeaderSize = Region;
  bool Adopted = MediaChanged && Load != EFI_WARN_WRITE_FAILURE;
  InitStore(Store);
  ScanRecordEnd(Store);

  AccessSnapshot Loaded = SaveAccess(Access);
  bool SameArea = !SavedAccess.IsFlash || Loaded.MainArea == SavedAccess.MainArea;
  if (Adopted) {
    // The outside image wins; the protected variables and boot options come over.
    Status = CopyStoreVariables(&Scratch, Store, MatchAny, PreservedVariableFilters, PreserveBootOptions);
  } else if (Load == EFI_WARN_WRITE_FAILURE || SameArea) {
    // The medium held no usable area and is empty now, or it still holds the area the image
    // mirrored (a read that failed once, a state that did not match): what the old view has
    // and the medium lacks goes back, nothing is erased.
    Status = CopyStoreVariables(&Scratch, Store, nullptr, nullptr, nullptr);
  } else {
    // The other area took over: it is older than the image (a superseded area after the
    // current one was damaged), and a merge would keep its stale values. The old view is what
    // this system last wrote, so it goes back whole, into the other area.
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) Status = CommitRebuild(Store, &Scratch, false);
  ReleaseScratch(Scratch.Base);
  AfterImageChange(Store);
  if (EFI_ERROR(Status)) return Status;
  return Adopted ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE;
}

// ---------------------------------------------------------------------------------------------
// Defaults views

UINT8 DefaultsViewKind(UINT32 StoreIndex) {
  if (StoreIndex >= STORE_SET_CAPACITY) return DEFAULTS_VIEW_NONE;
  return gState.Update.DefaultsViewKind[StoreIndex];
}

void ClassifyDefaultsStores() {
  UpdateState& U = gState.Update;
  StoreSet& S = Set();
  if (U.DefaultsViewsClassified || S.NvStore == nullptr || S.StoreCount == 0) return;
  INT32 NvIndex = StoreIndexOf(S.NvStore);
  if (NvIndex < 0) return;

  VariableStore Std = {}, Mfg = {};
  bool HaveStd = StoreFromVariable(StdDefaultsName, S.NvStore, &Std) != nullptr;
  bool HaveMfg = StoreFromVariable(MfgDefaultsName, S.NvStore, &Mfg) != nullptr;

  UINT32 Before = 0;
  for (INT32 I = 0; I < NvIndex; I++) {
    if (S.Stores[I].StoreFlags == STORE_DEFAULTS_FLAGS) Before++;
  }
  UINT32 SeenBefore = 0;
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    VariableStore& V = S.Stores[I];
    if (V.StoreFlags != STORE_DEFAULTS_FLAGS) continue;
    UINT8 Kind;
    if (HaveMfg && V.Size != 0 && V.Base == Mfg.Base && V.Size == Mfg.Size) {
      Kind = DEFAULTS_VIEW_MFG;
    } else if (HaveStd && V.Size != 0 && V.Base == Std.Base && V.Size == Std.Size) {
      Kind = DEFAULTS_VIEW_STD;
    } else if ((INT32)I > NvIndex) {
      Kind = DEFAULTS_VIEW_STD;  // only the standard store follows the non-volatile one
    } else if (Before == 2) {
      Kind = SeenBefore == 0 ? DEFAULTS_VIEW_MFG : DEFAULTS_VIEW_STD;
    } else if ((S.SetFlags & SET_MFG_MODE) != 0 && (S.SetFlags & SET_DEFAULTS_FIRST) == 0) {
      Kind = DEFAULTS_VIEW_MFG;
    } else if ((S.SetFlags & SET_MFG_MODE) == 0) {
      Kind = DEFAULTS_VIEW_STD;
    } else {
      Kind = HaveMfg && !HaveStd ? DEFAULTS_VIEW_MFG : DEFAULTS_VIEW_STD;
    }
    if ((INT32)I < NvIndex) SeenBefore++;
    U.DefaultsViewKind[I] = Kind;
  }
  U.DefaultsViewsClassified = true;
}

void RefreshDefaultsStores() {
  StoreSet& S = Set();
  VariableStore* Nv = S.NvStore;
  if (Nv == nullptr) return;
  ClassifyDefaultsStores();
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    VariableStore& V = S.Stores[I];
    if (V.StoreFlags != STORE_DEFAULTS_FLAGS || &V == Nv) continue;
    const CHAR16* Name = DefaultsViewKind(I) == DEFAULTS_VIEW_MFG ? MfgDefaultsName : StdDefaultsName;
    VariableStore View = {};
    if (StoreFromVariable(Name, Nv, &View) != nullptr) {
      V = View;
    } else {
      MemZero(&V, sizeof(V));
      V.Base = Nv->Base;
      V.Size = 0;
      V.StoreFlags = STORE_DEFAULTS_FLAGS;
      InitStore(&V);
    }
  }
}
