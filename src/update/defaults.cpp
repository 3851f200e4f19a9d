/*
 * Decides which variables outlive a rebuild or a restore of defaults, and carries out the restore.
 * Name and GUID tables feed small predicates, and null-terminated predicate lists are joined with
 * OR by MatchAny to form a keep filter. RestoreDefaults builds a scratch store in a fixed order:
 * the header, then the default containers, then the variables of the old store that
 * RestoreDefaultsFilter keeps, then optionally the boot options. The old store is replaced only at
 * the end, by CommitRebuild, so an error before that leaves its contents in place. The read-only
 * stores consulted by HasDefaultOrIsContainer come from the driver-wide gState.
 */
#include "update/defaults.h"

#include "platform/guids.h"
#include "platform/platform.h"
#include "../state.h"  // the driver-wide state
#include "store/enumerate.h"
#include "store/lookup.h"
#include "store/walk.h"
#include "support/support.h"
#include "update/record_write.h"
#include "update/status_report.h"

namespace {

constexpr EFI_GUID SecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
constexpr EFI_GUID MorControlGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr EFI_GUID MorLockGuid = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr EFI_GUID PreservedGuid1 = {0x0EAB05C1, 0x766A, 0x4805, {0xA0, 0x39, 0x30, 0x81, 0xDE, 0x02, 0x10, 0xC7}};
constexpr EFI_GUID PreservedGuid2 = {0x00259545, 0xC2DB, 0x45F4, {0xAA, 0x3E, 0x45, 0xA2, 0xB6, 0x46, 0xDE, 0xD7}};
constexpr EFI_GUID PreservedGuid3 = {0x4D93A1C8, 0xC524, 0x4DEE, {0xB7, 0x37, 0x9D, 0xDD, 0x15, 0x59, 0x67, 0xB3}};
constexpr EFI_GUID PreservedGuid4 = {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};
constexpr EFI_GUID PreservedGuid5 = {0x86A885EE, 0xD71E, 0x2ED6, {0x0F, 0xC1, 0x9D, 0x6C, 0xCC, 0x96, 0x77, 0xEB}};
constexpr EFI_GUID HiiDbSizeGuid = {0x1B838190, 0x4625, 0x4EAD, {0xAB, 0xC9, 0xCD, 0x5E, 0x6A, 0xF1, 0x8F, 0xE0}};
constexpr EFI_GUID DeploymentModeGuid = {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
constexpr EFI_GUID VendorKeysGuid = {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
constexpr EFI_GUID PreservedGuid6 = {0x4B3082A3, 0x80C6, 0x4D7E, {0x9C, 0xD0, 0x58, 0x39, 0x17, 0x26, 0x5D, 0xF1}};
constexpr EFI_GUID KeloKeyGuid = {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}};
constexpr EFI_GUID SaveOruSetupGuid = {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};

constexpr CHAR16 Wildcard[] = u"*";

constexpr UINT32 RESTORE_PROGRESS_CODE = 0x03108002;
constexpr UINT32 EFI_PROGRESS_CODE_TYPE = 1;

// In bytes, not entries: 100 bytes hold 50 two-byte boot numbers.
constexpr UINTN BOOT_ORDER_LIMIT = 100;

}  // namespace

// A wildcard row protects the whole GUID, while a named row protects one exact name. The
// RebuildUnprotectedGuid row is the one IsPreservedVariableForRebuild takes back out. The
// null-name row must stay last, because InVariableList has no other bound.
const VariableListEntry PreservedVariables[] = {
    {u"KEK", EFI_GLOBAL_VARIABLE},
    {u"PK", EFI_GLOBAL_VARIABLE},
    {Wildcard, EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", SecureBootSetupGuid},
    {Wildcard, RebuildUnprotectedGuid},
    {u"ConIn", EFI_GLOBAL_VARIABLE},
    {u"ConOut", EFI_GLOBAL_VARIABLE},
    {u"MemoryOverwriteRequestControl", MorControlGuid},
    {u"MemoryOverwriteRequestControlLock", MorLockGuid},
    {Wildcard, PreservedGuid1},
    {Wildcard, PreservedGuid2},
    {Wildcard, PreservedGuid3},
    {Wildcard, PreservedGuid4},
    {Wildcard, PreservedGuid5},
    {u"HiiDBSize", HiiDbSizeGuid},
    {u"DeploymentModeNv", DeploymentModeGuid},
    {u"VendorKeysNv", VendorKeysGuid},
    {Wildcard, PreservedGuid6},
    {u"KeloSecureVerifyKey", KeloKeyGuid},
    {u"SaveORUVEXSetup", SaveOruSetupGuid},
    {nullptr, {}},
};

const VariableListEntry InternalVariables[] = {
    {Wildcard, InternalVariableGuid},
    {nullptr, {}},
};

// A linear search in which the GUID must match first, then the name or the wildcard. With
// PreservedVariables, "PK" under EFI_GLOBAL_VARIABLE matches its own row, "Boot0001" under the
// same GUID matches none, and any name under EFI_IMAGE_SECURITY_DATABASE_GUID matches. A null
// argument counts as not listed.
bool InVariableList(const VariableListEntry* Table, const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (Table == nullptr || VariableName == nullptr || VendorGuid == nullptr) return false;
  for (const VariableListEntry* Row = Table; Row->Name != nullptr; Row++) {
    if (!GuidEqual(&Row->Guid, VendorGuid)) continue;
    if (StrCmp16(Row->Name, Wildcard) == 0 || StrCmp16(Row->Name, VariableName) == 0) return true;
  }
  return false;
}

bool IsDefaultsContainer(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (VariableName == nullptr || VendorGuid == nullptr) return false;
  if (!GuidEqual(VendorGuid, &DefaultsVariableGuid)) return false;
  return StrCmp16(VariableName, u"StdDefaults") == 0 || StrCmp16(VariableName, u"MfgDefaults") == 0;
}

bool IsPreservedVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  return InVariableList(PreservedVariables, VariableName, VendorGuid);
}

bool IsPreservedVariableForRebuild(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  // Has to come before the table search, since the table holds a wildcard row for this GUID that
  // would answer true.
  if (VendorGuid == nullptr || GuidEqual(VendorGuid, &RebuildUnprotectedGuid)) return false;
  return InVariableList(PreservedVariables, VariableName, VendorGuid);
}

bool IsInternalVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  return InVariableList(InternalVariables, VariableName, VendorGuid);
}

// Looks the name up in the stores flagged STORE_READ_ONLY, so a variable counts as having a
// default when one of them holds it. The value is not compared.
bool HasDefaultOrIsContainer(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (IsDefaultsContainer(VariableName, VendorGuid)) return true;
  if (VariableName == nullptr || VendorGuid == nullptr) return false;
  const StoreSet& S = gState.Store.Set;
  // The capacity check keeps the index inside Stores even if StoreCount is larger.
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    const VariableStore& V = S.Stores[I];
    if ((V.StoreFlags & STORE_READ_ONLY) == 0) continue;
    UINTN NameSize = 0;
    if (FindInStore(VariableName, VendorGuid, &NameSize, &V) != nullptr) return true;
  }
  return false;
}

// One match is enough to keep a variable. The cheap table checks come first and the store search
// last, as MatchAny stops at the first true.
const VariablePredicate EmergencyKeepFilters[] = {IsPreservedVariableForRebuild, IsInternalVariable,
                                                  HasDefaultOrIsContainer, nullptr};
const VariablePredicate PreservedVariableFilters[] = {IsPreservedVariable, nullptr};

// Has the KeepFilter signature, so a predicate list can travel as the filter context. A null or
// empty list keeps nothing, unlike a null KeepFilter, which keeps everything.
bool MatchAny(const VOID* PredicateList, const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  const VariablePredicate* List = static_cast<const VariablePredicate*>(PredicateList);
  if (List == nullptr) return false;
  for (; *List != nullptr; List++) {
    if ((*List)(VariableName, VendorGuid)) return true;
  }
  return false;
}

const ExtraCopy BootOptionCopies[] = {CopyBootOptions, nullptr};
// Holds only the terminator, so RebuildExtraCopy succeeds without copying anything.
const ExtraCopy RebuildExtraCopies[] = {nullptr};

// Runs the list in order and stops at the first error, leaving later entries unrun. What earlier
// entries copied is not undone here.
EFI_STATUS RunExtraCopies(const ExtraCopy* List, ExtraCopySource GetFromSource,
                          ExtraCopyDestination CopyToDestination) {
  if (List == nullptr) return EFI_SUCCESS;
  for (; *List != nullptr; List++) {
    EFI_STATUS Status = (*List)(GetFromSource, CopyToDestination);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// Binds a fixed list to the ExtraCopy signature, which has no context argument through which a
// list could be passed.
EFI_STATUS PreserveBootOptions(ExtraCopySource GetFromSource, ExtraCopyDestination CopyToDestination) {
  return RunExtraCopies(BootOptionCopies, GetFromSource, CopyToDestination);
}

EFI_STATUS RebuildExtraCopy(ExtraCopySource GetFromSource, ExtraCopyDestination CopyToDestination) {
  return RunExtraCopies(RebuildExtraCopies, GetFromSource, CopyToDestination);
}

EFI_STATUS CopyBootOptions(ExtraCopySource GetFromSource, ExtraCopyDestination CopyToDestination) {
  if (GetFromSource == nullptr || CopyToDestination == nullptr) return EFI_SUCCESS;
  UINT8 Order[BOOT_ORDER_LIMIT];
  UINTN Size = sizeof(Order);
  EFI_STATUS Status = GetFromSource(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Order);
  // A BootOrder that is missing, unreadable or longer than the buffer is not an error: no boot
  // options are carried and the surrounding copy goes on.
  if (EFI_ERROR(Status) || Size > sizeof(Order)) return EFI_SUCCESS;
  Status = CopyToDestination(u"BootOrder", &EFI_GLOBAL_VARIABLE);
  // EFI_ALREADY_STARTED is accepted here and in the loop, so it does not stop the remaining
  // options from being carried.
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) return Status;
  // Each entry is two bytes, and an odd last byte is ignored. A Size of 4 with the values 0x0001
  // and 0x001A yields Boot0001 and Boot001A.
  for (UINTN I = 0; I < Size / 2; I++) {
    UINT16 Entry = ReadU16(Order + 2 * I);
    CHAR16 Name[9];
    // Four letters and four hex digits make 8 characters, and the ninth element takes the
    // terminator.
    if (FormatName16(Name, 9, "Boot%04X", (UINT32)Entry) != 8) return EFI_OUT_OF_RESOURCES;
    Status = CopyToDestination(Name, &EFI_GLOBAL_VARIABLE);
    // BootOrder may list an option that no longer exists, so EFI_NOT_FOUND skips that entry
    // instead of failing the copy.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED) return Status;
  }
  return EFI_SUCCESS;
}

// Containers are refused first, as RestoreDefaults has already placed them from its chosen source.
// With RESTORE_KEEP_NO_DEFAULT alone, a variable absent from StdView stays and one present is
// dropped. Adding RESTORE_KEEP_PROTECTED also saves a protected variable that has a default. With
// neither bit set, nothing is kept.
bool RestoreDefaultsFilter(const VOID* Context, const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (IsDefaultsContainer(VariableName, VendorGuid)) return false;
  const RestoreDefaultsContext* Ctx = static_cast<const RestoreDefaultsContext*>(Context);
  if (Ctx == nullptr) return true;
  if ((Ctx->RestoreMode & RESTORE_KEEP_NO_DEFAULT) != 0) {
    UINTN NameSize = 0;
    // Without a StdDefaults view no variable is known to have a default, so all but the containers
    // are kept.
    if (Ctx->StdView == nullptr || FindInStore(VariableName, VendorGuid, &NameSize, Ctx->StdView) == nullptr) {
      return true;
    }
  }
  if ((Ctx->RestoreMode & RESTORE_KEEP_PROTECTED) != 0) return IsPreservedVariable(VariableName, VendorGuid);
  return false;
}

namespace {

// Variables the enumeration of Store lists; ~0 when no name buffer is free.
UINTN CountVariables(VariableStore* Store) {
  // A buffer the size of the store has room for any name stored in it. It must be released before
  // returning.
  CHAR16* Name = static_cast<CHAR16*>(AcquireScratch(Store->Size));
  if (Name == nullptr) return ~(UINTN)0;
  // The empty name starts the enumeration; after that, Name and Guid carry the position from one
  // call to the next.
  Name[0] = 0;
  EFI_GUID Guid = {};
  UINTN Count = 0;
  for (;;) {
    // Reset on each pass because the call takes the size by pointer and may change it to the
    // length of the name found.
    UINTN NameSize = Store->Size;
    if (EFI_ERROR(NextNameInStore(&NameSize, Name, &Guid, Store))) break;
    Count++;
  }
  ReleaseScratch(Name);
  return Count;
}

}  // namespace

// Containers come from Source, which is either Store or the firmware image, but the other
// variables always come from Store. From here on the scratch slot, and the image if loaded, must
// be released on every exit.
EFI_STATUS RestoreDefaults(VariableStore* Store, bool FromFirmwareImage, UINT8 RestoreMode) {
  if (Store == nullptr) return EFI_INVALID_PARAMETER;
  NoteStoreStatus(EFI_PROGRESS_CODE_TYPE, RESTORE_PROGRESS_CODE);

  VariableStore Scratch;
  EFI_STATUS Status = CreateScratchStore(&Scratch, Store->Size, Store->HeaderSize, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  MemCopy(Scratch.Base, Store->Base, Store->HeaderSize);

  VOID* Image = nullptr;
  UINTN ImageSize = 0;
  VariableStore FirmwareView = {};
  VariableStore* Source = Store;
  if (FromFirmwareImage) {
    Status = LoadDefaultsImage(&Image, &ImageSize);
    if (EFI_ERROR(Status)) {
      ReleaseScratch(Scratch.Base);
      return Status;
    }
    // Wraps the raw image as a store with no header. The fields are set before InitStore, which
    // works on the filled-in view.
    FirmwareView.Base = static_cast<UINT8*>(Image);
    FirmwareView.Size = ImageSize;
    FirmwareView.HeaderSize = 0;
    FirmwareView.StoreFlags = STORE_DEFAULTS_FLAGS;
    FirmwareView.Access = nullptr;
    InitStore(&FirmwareView);
    Source = &FirmwareView;
  }

  // Either container may be absent, so EFI_NOT_FOUND passes. Another error skips the remaining
  // copying and falls through to the cleanup with Status set.
  Status = CopyVariable(u"StdDefaults", &DefaultsVariableGuid, Source, &Scratch);
  if (!EFI_ERROR(Status) || Status == EFI_NOT_FOUND) {
    Status = CopyVariable(u"MfgDefaults", &DefaultsVariableGuid, Source, &Scratch);
    if (!EFI_ERROR(Status) || Status == EFI_NOT_FOUND) {
      VariableStore StdView = {};
      RestoreDefaultsContext Context;
      // This view is taken from Source, so it depends on the image staying allocated until the
      // filtered copy has finished.
      Context.StdView = StoreFromVariable(u"StdDefaults", Source, &StdView);
      Context.RestoreMode = RestoreMode;
      Status = CopyStoreVariables(Store, &Scratch, RestoreDefaultsFilter, &Context,
                                  (RestoreMode & RESTORE_KEEP_PROTECTED) != 0 ? PreserveBootOptions : nullptr);
    }
  }

  // Freed only now, after the last use of FirmwareView and StdView.
  if (Image != nullptr) {
    EFI_BOOT_SERVICES* Bs = gState.Startup.BootServices;
    if (Bs != nullptr && Bs->FreePool != nullptr) Bs->FreePool(Image);
  }

  // An empty copy is never committed: Store stays as it is and the status of the copying is
  // returned.
  bool HasRecords = Scratch.RecordEnd != Scratch.FirstRecord;
  if (HasRecords && !EFI_ERROR(Status)) {
    // Every variable of the copy came from Store with its value, so the restore changes
    // something exactly when the copy holds fewer variables. (Used sizes say nothing: a dropped
    // value can take the bytes a compaction of the others gains.)
    if (FromFirmwareImage || CountVariables(&Scratch) != CountVariables(Store)) {
      Status = CommitRebuild(Store, &Scratch, (RestoreMode & RESTORE_ERASE_OLD) != 0);
    }
  }
  ReleaseScratch(Scratch.Base);
  return Status;
}

// Asks the firmware volumes in handle order and takes the first that delivers the section. The
// outputs are written only on success, and the caller then owns the buffer.
EFI_STATUS LoadDefaultsImage(VOID** ImageOut, UINTN* SizeOut) {
  if (ImageOut == nullptr || SizeOut == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* Bs = gState.Startup.BootServices;
  if (Bs == nullptr || Bs->LocateHandleBuffer == nullptr || Bs->HandleProtocol == nullptr) return EFI_NOT_FOUND;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EfiFirmwareVolume2ProtocolGuid),
                                             nullptr, &Count, &Handles);
  if (EFI_ERROR(Status) || Count == 0 || Handles == nullptr) {
    if (Handles != nullptr && Bs->FreePool != nullptr) Bs->FreePool(Handles);
    return EFI_NOT_FOUND;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count; I++) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[I], const_cast<EFI_GUID*>(&EfiFirmwareVolume2ProtocolGuid),
                                     &Interface)) ||
        Interface == nullptr) {
      continue;
    }
    const EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL*>(Interface);
    if (Fv->ReadSection == nullptr) continue;
    // A null Buffer makes ReadSection allocate the memory itself, so it is reset for each volume.
    VOID* Buffer = nullptr;
    UINTN Size = 0;
    UINT32 Authentication = 0;
    if (!EFI_ERROR(Fv->ReadSection(Fv, &DefaultsImageFileGuid, EFI_SECTION_RAW, 0, &Buffer, &Size,
                                   &Authentication)) &&
        Buffer != nullptr) {
      *ImageOut = Buffer;
      *SizeOut = Size;
      Status = EFI_SUCCESS;
      break;
    }
  }
  // Releases only the handle array; the section buffer is a separate allocation and stays with the
  // caller.
  if (Bs->FreePool != nullptr) Bs->FreePool(Handles);
  return Status;
}
