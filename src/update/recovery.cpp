// The check that a store's image still matches its medium, and the recovery when it does not:
// reload from the medium, then merge back the old view (or, for an image written outside this
// system, only the protected variables and boot options).
#include "update/recovery.h"

#include "../state.h"  // the driver-wide state
#include "store/walk.h"
#include "support/support.h"
#include "update/commit.h"
#include "update/compaction.h"
#include "update/defaults.h"
#include "update/defaults_views.h"
#include "update/scratch.h"
#include "update/store_access.h"

namespace {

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

}  // namespace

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
