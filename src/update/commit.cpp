// The commit of a compacted image: the two-block program behind a fresh area, or the write-back
// one variable at a time into the only area, and the read-back from the medium after a failure.
#include "update/commit.h"

#include "platform/guids.h"
#include "../state.h"  // the driver-wide state
#include "store/walk.h"
#include "support/support.h"
#include "update/compaction.h"
#include "update/defaults.h"
#include "update/defaults_views.h"
#include "update/flash_area.h"
#include "update/record_write.h"
#include "update/store_access.h"

namespace {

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
  return CommitRebuildWith(Store, Scratch, EraseOld, nullptr, nullptr, nullptr);
}

EFI_STATUS CommitRebuildWith(VariableStore* Store, VariableStore* Scratch, bool EraseOld, const CHAR16* FirstName,
                             const EFI_GUID* FirstGuid, const UINT8* Written) {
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
  // Records written back one by one no longer sit at the copy's offsets.
  if (Begin == STORE_ERASED_IN_PLACE) {
    AfterImageChange(Store);
  } else {
    AfterCompactedCommit(Store, Scratch, Written);
  }
  return End;
}
