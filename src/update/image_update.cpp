// The store image update interface and the check of a new defaults container image.
#include "update/image_update.h"

#include "platform/guids.h"
#include "support/smm_services.h"
#include "../state.h"
#include "store/enumerate.h"
#include "store/index.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"
#include "update/defaults.h"
#include "update/flash_area.h"
#include "update/record_write.h"
#include "update/rebuild.h"
#include "update/store_access.h"

namespace {

StoreSet& Set() { return gState.Store.Set; }

bool InSmram(const VOID* Buffer, UINT64 Size) {
  const UINT64 Start = (UINT64)(UINTN)Buffer;
  const StartupState& S = gState.Startup;
  if (S.SmramRanges == nullptr) return false;
  for (UINTN I = 0; I < S.SmramRangeCount; I++) {
    const EFI_SMRAM_DESCRIPTOR& R = S.SmramRanges[I];
    if (Start >= R.CpuStart && Start - R.CpuStart <= R.PhysicalSize && Size <= R.PhysicalSize - (Start - R.CpuStart)) {
      return true;
    }
  }
  return false;
}

// [Area, Area + Size) inside [Base, Base + Length), without wrapping.
bool InsideRange(UINT64 Area, UINT64 Size, UINT64 Base, UINT64 Length) {
  if (Area < Base) return false;
  const UINT64 Offset = Area - Base;
  return Offset <= Length && Size <= Length - Offset;
}

bool IsErased(const UINT8* P, UINTN Size) {
  for (UINTN I = 0; I < Size; I++) {
    if (P[I] != 0xFF) return false;
  }
  return true;
}

// A whole area image: valid header whose FvLength is the area size, and the store's raw file
// of the area size less the header.
bool CarriesStoreFile(const UINT8* Area, UINT64 AreaSize) {
  const UINT32 H = AreaHeaderLength(Area, AreaSize);
  if (H == 0 || ReadU64(Area + FV_LENGTH_OFFSET) != AreaSize) return false;
  const UINT8* File = Area + H;
  EFI_GUID Name;
  MemCopy(&Name, File, sizeof(Name));
  return GuidEqual(&Name, &StoreFileGuid) && File[18] == EFI_FV_FILETYPE_RAW && ReadU24(File + 20) == AreaSize - H;
}

void AfterStoreChange() {
  Set().EnumStoreIndex = 0;
  RefreshDefaultsStores();
  IndexRebuild();
  // The new content may hold "Setup": the setup guard reads it again.
  gState.Setup.SetupReadDue = true;
}

// A new image may bring keys of its own (it may be signed firmware, and the agent runs in
// SMM), but a key variable that is authenticated now may not lose its time-based attribute
// there (a PK without it is no PK), nor may dbx go back to an older time stamp (revoked
// signatures would count again).
bool KeepsSecureBootState(VariableStore* Image) {
  struct KeyVariable {
    const CHAR16* Name;
    const EFI_GUID* Guid;
  };
  static const KeyVariable Keys[] = {{u"PK", &EFI_GLOBAL_VARIABLE},
                                     {u"KEK", &EFI_GLOBAL_VARIABLE},
                                     {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                                     {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                                     {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
                                     {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID}};
  VariableStore* Nv = Set().NvStore;
  for (const KeyVariable& K : Keys) {
    UINTN NameSize = 0;
    UINT8* Current = FindInStore(K.Name, K.Guid, &NameSize, Nv);
    UINT32 Attributes = 0;
    if (Current == nullptr || EFI_ERROR(RecordAttributes(Current, Nv, &Attributes)) ||
        (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
      continue;
    }
    UINT8* New = FindInStore(K.Name, K.Guid, &NameSize, Image);
    if (New == nullptr) continue;  // the merge carries the store's own
    UINT32 NewAttributes = 0;
    if (EFI_ERROR(RecordAttributes(New, Image, &NewAttributes)) ||
        (NewAttributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
      return false;
    }
    if (StrCmp16(K.Name, u"dbx") == 0) {
      VariableAuthState Now = {}, Then = {};
      ReadAuthState(Current, Nv, &Now);
      ReadAuthState(New, Image, &Then);
      if (Then.Stamp < Now.Stamp) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Defaults update

bool IsPlatformLang(const CHAR16* Name, const EFI_GUID* Guid) {
  return GuidEqual(Guid, &EFI_GLOBAL_VARIABLE) && StrCmp16(Name, u"PlatformLang") == 0;
}

// The payload the check layer judges. A time-based default must carry a whole descriptor: at
// least a time stamp and a certificate header, and a certificate length that stays in the data.
bool DefaultPayload(UINT32 Attributes, UINTN DataSize, const UINT8* Data, UINTN* PayloadSize, const UINT8** Payload) {
  *PayloadSize = DataSize;
  *Payload = Data;
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) return true;
  constexpr UINTN TimeSize = 16;
  constexpr UINTN MinimumDescriptor = 40;
  constexpr UINT32 MinimumCertificate = 24;
  if (DataSize < MinimumDescriptor) return false;
  const UINT32 Length = ReadU32(Data + TimeSize);
  if (Length < MinimumCertificate || Length > DataSize - TimeSize) return false;
  *Payload = Data + TimeSize + Length;
  *PayloadSize = DataSize - TimeSize - Length;
  return true;
}

// One variable of the new image against the rules and against the current image.
// SizeChange is what the image may still change by through "PlatformLang".
EFI_STATUS CheckDefault(const CHAR16* Name, const EFI_GUID* Guid, VariableStore* New, VariableStore* Current,
                        INT64* SizeChange, const DefaultsUpdateRules& Rules) {
  UINTN NameSize = 0;
  UINT8* Record = FindInStore(Name, Guid, &NameSize, New);
  UINT32 Attributes = 0;
  if (Record == nullptr || Name[0] == 0 || EFI_ERROR(RecordAttributes(Record, New, &Attributes))) {
    return EFI_ACCESS_DENIED;
  }
  UINTN DataSize = 0;
  const UINT8* Data = RecordData(Record, NameSize, New, &DataSize);
  if (Data == nullptr) return EFI_ACCESS_DENIED;

  if ((Attributes & ~(UINT32)0x7F) != 0) return EFI_ACCESS_DENIED;
  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return EFI_ACCESS_DENIED;
  }
  constexpr UINT32 RuntimeNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
  if (gState.Flags.ExitBootServicesFlag && Attributes != 0 && (Attributes & RuntimeNv) != RuntimeNv) {
    return EFI_ACCESS_DENIED;
  }

  bool Fixed = false;
  const bool Writes = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || DataSize != 0;
  if (Writes && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    EFI_STATUS Status =
        Rules.DefinedVariableRules(Name, Guid, Attributes & ~EFI_VARIABLE_APPEND_WRITE, DataSize, Data);
    if (Status == EFI_WRITE_PROTECTED) {
      Fixed = true;
    } else if (EFI_ERROR(Status)) {
      return EFI_ACCESS_DENIED;
    }
  }
  if (!Fixed) {
    UINTN PayloadSize = 0;
    const UINT8* Payload = nullptr;
    if (!DefaultPayload(Attributes, DataSize, Data, &PayloadSize, &Payload)) return EFI_ACCESS_DENIED;
    EFI_STATUS Status = Rules.SetVariableChecks(Name, Guid, Attributes, PayloadSize, Payload);
    if (Status == EFI_WRITE_PROTECTED) {
      Fixed = true;
    } else if (Status != EFI_SUCCESS && Status != EFI_NOT_READY) {
      return EFI_ACCESS_DENIED;
    }
  }

  UINTN CurrentNameSize = 0;
  UINT8* CurrentRecord = FindInStore(Name, Guid, &CurrentNameSize, Current);
  UINT32 CurrentAttributes = 0;
  if (CurrentRecord == nullptr || EFI_ERROR(RecordAttributes(CurrentRecord, Current, &CurrentAttributes))) {
    return EFI_ACCESS_DENIED;
  }
  UINTN CurrentSize = 0;
  const UINT8* CurrentData = RecordData(CurrentRecord, CurrentNameSize, Current, &CurrentSize);
  if (CurrentData == nullptr || CurrentAttributes != Attributes) return EFI_ACCESS_DENIED;

  if (DataSize != CurrentSize) {
    if (!IsPlatformLang(Name, Guid) || (INT64)DataSize - (INT64)CurrentSize != *SizeChange) return EFI_ACCESS_DENIED;
    *SizeChange = 0;
  }
  if (Fixed && (DataSize != CurrentSize || MemCompare(Data, CurrentData, DataSize) != 0)) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MergePreservedVariables

EFI_STATUS EFIAPI MergePreservedVariables(StoreUpdateInterface*, VOID* Image, UINTN ImageSize, BOOLEAN Commit) {
  if (Image == nullptr || ImageSize == 0) return EFI_INVALID_PARAMETER;
  VariableStore* Nv = Set().NvStore;
  if (Nv == nullptr) return EFI_NOT_READY;
  if (Commit && ImageSize != Nv->Size) return EFI_BAD_BUFFER_SIZE;

  // An image outside SMRAM is judged and merged in an SMRAM copy; the caller gets the result
  // only when the merge went through.
  UINT8* Work = (UINT8*)Image;
  const bool Copied = !InSmram(Image, ImageSize);
  if (Copied) {
    Work = (UINT8*)AllocateSmramCopy(ImageSize, Image);
    if (Work == nullptr) return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status = EFI_VOLUME_CORRUPTED;
  const UINT32 H = AreaHeaderLength(Work, ImageSize);
  if (H != 0 && ReadU64(Work + FV_LENGTH_OFFSET) == ImageSize) {
    VariableStore Target = {};
    Target.Base = Work;
    Target.Size = ImageSize;
    Target.StoreFlags = Nv->StoreFlags;
    Target.Access = &MemoryStoreAccess;
    Target.HeaderSize = H + FFS_FILE_HEADER_SIZE;
    InitStore(&Target);
    ScanRecordEnd(&Target);
    Status = KeepsSecureBootState(&Target)
                 ? CopyStoreVariables(Nv, &Target, MatchAny, PreservedVariableFilters, PreserveBootOptions)
                 : EFI_SECURITY_VIOLATION;
    if (!EFI_ERROR(Status)) {
      if (Copied) MemCopy(Image, Work, ImageSize);
      if (Commit) {
        // The store keeps its own area header; the image must fit behind it, or nothing is written.
        Status = CommitRebuild(Nv, &Target, false);
        if (!EFI_ERROR(Status)) {
          gState.Setup.SetupReadDue = true;  // the committed image may hold "Setup"
          PublishStoreImages(TRUE, FALSE);
        }
      } else {
        Status = EFI_SUCCESS;
      }
    }
  }
  if (Copied) FreeBuffer(Work);
  return Status;
}

// ---------------------------------------------------------------------------------------------
// SwitchStoreAreas

EFI_STATUS EFIAPI SwitchStoreAreas(StoreUpdateInterface*, UINT64 MainArea, UINT64 SpareArea, UINTN AreaSize) {
  StoreSet& S = Set();
  VariableStore* Nv = S.NvStore;
  FlashStoreAccess& Flash = gState.Update.Flash;
  if (Nv == nullptr || Nv->Access != &FlashStoreAccessTable || Flash.Device == nullptr || Flash.Device->Read == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (AreaSize == 0) return EFI_INVALID_PARAMETER;

  const FlashRangeInfo& Range = gState.Startup.FlashRange;
  if (Range.Length == 0 || Range.Length == FLASH_RANGE_TO_FETCH || Range.Base == ~0ULL) return EFI_SECURITY_VIOLATION;
  if (MainArea + AreaSize < MainArea || SpareArea + AreaSize < SpareArea) return EFI_SECURITY_VIOLATION;
  if (!InsideRange(MainArea, AreaSize, Range.Base, Range.Length)) return EFI_SECURITY_VIOLATION;
  if (SpareArea != 0) {
    if (!InsideRange(SpareArea, AreaSize, Range.Base, Range.Length)) return EFI_SECURITY_VIOLATION;
    // Overlapping areas would erase each other in the first rebuild.
    if (SpareArea < MainArea + AreaSize && MainArea < SpareArea + AreaSize) return EFI_SECURITY_VIOLATION;
  }

  const UINT64 OldSize = Nv->Size;
  const bool Grow = AreaSize > OldSize;
  UINT8* NewImage = nullptr;
  if (Grow) {
    // Rebuilds need three slots of the store's size; ScratchSize is 32 bits wide.
    const UINT64 Needed = 3 * (UINT64)AreaSize;
    if (AreaSize > 0xFFFFFFFFull || Needed > 0xFFFFFFFFull) return EFI_UNSUPPORTED;
    NewImage = (UINT8*)AllocateSmramPages(AreaSize);
    if (NewImage == nullptr) return EFI_UNSUPPORTED;
    if (Needed > S.ScratchSize) {
      if (gState.Update.ScratchBusy != 0) {
        FreeSmramPages(NewImage, AreaSize);
        return EFI_UNSUPPORTED;
      }
      const UINT32 OldScratch = S.ScratchSize;
      FreeSmramPages(S.ScratchBase, OldScratch);
      S.ScratchBase = (UINT8*)AllocateSmramPages((UINTN)Needed);
      if (S.ScratchBase == nullptr) {
        FreeSmramPages(NewImage, AreaSize);
        S.ScratchBase = (UINT8*)AllocateSmramPages(OldScratch);
        S.ScratchSize = S.ScratchBase != nullptr ? OldScratch : 0;
        return EFI_UNSUPPORTED;
      }
      S.ScratchSize = (UINT32)Needed;
    }
  }

  UINT8* Slot = (UINT8*)AcquireScratch(AreaSize);
  bool Acceptable = Slot != nullptr;
  if (Acceptable && SpareArea != 0) {
    Acceptable = !EFI_ERROR(Flash.Device->Read(SpareArea, AreaSize, Slot)) && IsErased(Slot, AreaSize);
  }
  if (Acceptable) {
    Acceptable = !EFI_ERROR(Flash.Device->Read(MainArea, AreaSize, Slot)) && CarriesStoreFile(Slot, AreaSize);
  }
  if (Acceptable) {
    VariableStore New = {};
    New.Base = Slot;
    New.Size = AreaSize;
    New.StoreFlags = Nv->StoreFlags;
    New.HeaderSize = AreaHeaderLength(Slot, AreaSize) + FFS_FILE_HEADER_SIZE;
    InitStore(&New);
    ScanRecordEnd(&New);
    Acceptable = KeepsSecureBootState(&New);
  }
  ReleaseScratch(Slot);
  if (!Acceptable) {
    FreeSmramPages(NewImage, AreaSize);
    return EFI_SECURITY_VIOLATION;
  }

  const FlashStoreAccess SavedFlash = Flash;
  Flash.SpareArea = SpareArea;
  Flash.MainArea = MainArea;

  // The old content, to carry the protected variables over (or to put back).
  VariableStore Old;
  EFI_STATUS Status = CreateScratchStore(&Old, OldSize, Nv->HeaderSize, Nv->StoreFlags);
  if (EFI_ERROR(Status)) {
    Flash = SavedFlash;
    FreeSmramPages(NewImage, AreaSize);
    return Status;
  }
  MemCopy(Old.Base, Nv->Base, OldSize);
  InitStore(&Old);
  ScanRecordEnd(&Old);

  // A larger store loads into its new pages, so the old image stays intact until the load is done.
  UINT8* Target = Grow ? NewImage : Nv->Base;
  UINT32 Region = Nv->HeaderSize;
  Status = FlashStoreAccessTable.LoadStore(&FlashStoreAccessTable, Target, AreaSize, false, &Region);
  if (EFI_ERROR(Status)) {
    Flash = SavedFlash;
    if (Grow) {
      FreeSmramPages(NewImage, AreaSize);
    } else {
      MemCopy(Nv->Base, Old.Base, OldSize);
      NoteStoreChange(Nv->Base, OldSize);
    }
    InitStore(Nv);
    ScanRecordEnd(Nv);
    ReleaseScratch(Old.Base);
    AfterStoreChange();
    return Status;
  }

  UINT64& ImageBytes = gState.Update.NvImageBytes;
  if (ImageBytes == 0) ImageBytes = OldSize;
  if (Grow) {
    // The views are told apart by their container, not by the addresses about to go.
    ClassifyDefaultsStores();
    FreeSmramPages(Nv->Base, (UINTN)ImageBytes);
    Nv->Base = NewImage;
    ImageBytes = AreaSize;
  }
  Nv->Size = AreaSize;
  Nv->HeaderSize = Region;
  InitStore(Nv);
  ScanRecordEnd(Nv);
  // Views and index over the new image before anything looks at them.
  AfterStoreChange();
  Status = CopyStoreVariables(&Old, Nv, MatchAny, PreservedVariableFilters, PreserveBootOptions);
  ReleaseScratch(Old.Base);
  AfterStoreChange();
  PublishStoreImages(TRUE, TRUE);
  return Status;
}

// ---------------------------------------------------------------------------------------------
// ValidateDefaultsUpdate

EFI_STATUS ValidateDefaultsUpdate(const CHAR16* VariableName, UINTN DataSize, const VOID* Data,
                                  const DefaultsUpdateRules& Rules) {
  VariableStore* Nv = Set().NvStore;
  if (VariableName == nullptr || Nv == nullptr) return EFI_NOT_FOUND;
  if (Data == nullptr && DataSize != 0) return EFI_ACCESS_DENIED;

  VariableStore New = {};
  New.Base = (UINT8*)Data;
  New.Size = DataSize;
  New.HeaderSize = 0;
  New.StoreFlags = STORE_DEFAULTS_FLAGS;
  New.Access = nullptr;
  InitStore(&New);

  VariableStore Current;
  if (StoreFromVariable(VariableName, Nv, &Current) == nullptr) return EFI_NOT_FOUND;
  INT64 SizeChange = (INT64)DataSize - (INT64)Current.Size;

  // One name buffer serves both walks below.
  UINTN Capacity = DataSize > Current.Size ? DataSize : (UINTN)Current.Size;
  if (Capacity < sizeof(CHAR16)) Capacity = sizeof(CHAR16);
  CHAR16* Name = (CHAR16*)AcquireScratch(Capacity);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Name[0] = 0;
  EFI_GUID Guid = {};
  EFI_STATUS Status;
  for (;;) {
    UINTN NameSize = Capacity;
    Status = NextNameInStore(&NameSize, Name, &Guid, &New);
    if (EFI_ERROR(Status)) break;
    Status = CheckDefault(Name, &Guid, &New, &Current, &SizeChange, Rules);
    if (EFI_ERROR(Status)) break;
  }
  if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  // The size balance alone misses a variable dropped from an image that keeps its size (padding
  // takes its place): every current default must still be there.
  if (Status == EFI_SUCCESS) {
    Name[0] = 0;
    for (;;) {
      UINTN NameSize = Capacity;
      EFI_STATUS Next = NextNameInStore(&NameSize, Name, &Guid, &Current);
      if (Next == EFI_NOT_FOUND) break;
      UINTN Found = 0;
      if (EFI_ERROR(Next) || FindInStore(Name, &Guid, &Found, &New) == nullptr) {
        Status = EFI_ACCESS_DENIED;
        break;
      }
    }
  }
  ReleaseScratch(Name);
  if (SizeChange != 0) return EFI_ACCESS_DENIED;
  return Status;
}

// ---------------------------------------------------------------------------------------------

const StoreUpdateInterface gStoreUpdateInterface = {MergePreservedVariables, SwitchStoreAreas};

VOID* StoreUpdateInterfaceTable() { return (VOID*)&gStoreUpdateInterface; }
