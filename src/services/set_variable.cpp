#include "services/set_variable.h"

#include "auth/auth_write.h"
#include "auth/secure_boot.h"
#include "checks/checks.h"
#include "../state.h"  // the driver-wide state
#include "store/index.h"
#include "store/lookup.h"
#include "store/records.h"
#include "store/walk.h"
#include "support/support.h"
#include "update/defaults.h"
#include "update/image_update.h"
#include "update/rebuild.h"
#include "update/record_write.h"

namespace {

constexpr UINTN MAX_DATA_SIZE = 0xFFFF;

// The rules a new defaults container's variables must pass: those of a SetVariable of each.
EFI_STATUS DefaultsSetVariableChecks(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN PayloadSize,
                                     const VOID* Payload) {
  return RunSetVariableChecks(Name, Guid, Attributes, PayloadSize, Payload, CurrentRequestSource());
}
const DefaultsUpdateRules DefaultsRules = {CheckDefinedVariableRules, DefaultsSetVariableChecks};

INT32 StoreIndexOf(const VariableStore* Store) {
  const StoreSet& S = gState.Store.Set;
  for (UINT32 I = 0; I < S.StoreCount && I < STORE_SET_CAPACITY; I++) {
    if (&S.Stores[I] == Store) return (INT32)I;
  }
  return -1;
}

// What the core knows about the variable of one request.
struct WriteTarget {
  VariableStore* Target;
  UINT8* Current;
  UINT8* CurrentLast;
  UINT8* FirstFound;
  VariableStore* FirstFoundStore;
  UINT8* CurrentData;
  UINTN CurrentSize;
  UINTN NameSize;
  IndexNode* Node;  // the index node of Current, when the index answered
  VariableAuthState AuthState;
};

// The attributes a continuation of a record with these flags may carry (non-volatility is the
// store's business).
bool AttributesMatchRecord(UINT8 Flags, UINT32 Attributes) {
  constexpr UINT32 AUTH_BITS =
      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  return ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) == ((Flags & NVAR_RUNTIME) != 0) &&
         ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) == ((Flags & NVAR_HW_ERROR_RECORD) != 0) &&
         ((Attributes & AUTH_BITS) != 0) == ((Flags & NVAR_AUTH_WRITE) != 0);
}

// Finds the variable and the store the request writes (one run of the lookup step).
[[nodiscard]] EFI_STATUS LocateTarget(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, WriteTarget* T) {
  // FindVariable sets the records, stores and node; the rest starts empty.
  T->Target = nullptr;
  T->CurrentData = nullptr;
  T->CurrentSize = 0;
  T->NameSize = 0;
  T->AuthState = {};
  VariableStore* Writable = nullptr;
  UINT8* FirstLast = nullptr;
  FindVariable(Name, Guid, &T->NameSize, &T->FirstFound, &FirstLast, &T->FirstFoundStore, &T->Current,
               &T->CurrentLast, &Writable, &T->Node);
  const StoreSet& S = gState.Store.Set;
  bool NonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  VariableStore* Chosen = NonVolatile ? S.NvStore : S.VolatileStore;
  if (T->Current != nullptr && Writable != nullptr) {
    if (gState.Flags.ExitBootServicesFlag && (RecordFlags(T->Current) & NVAR_RUNTIME) == 0) return EFI_INVALID_PARAMETER;
    if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && Writable != Chosen) return EFI_INVALID_PARAMETER;
    ReadAuthState(T->Current, Writable, &T->AuthState);
    // The lookup hands over the chain's end it has just found.
    if (T->CurrentLast == nullptr) T->CurrentLast = LastRecordOfChain(T->Current, Writable);
    T->CurrentData = T->CurrentLast != nullptr ? ChainEndData(T->CurrentLast, T->NameSize, &T->CurrentSize) : nullptr;
    if (T->CurrentData == nullptr) T->CurrentSize = 0;
    T->Target = Writable;
  } else {
    T->Current = nullptr;
    T->CurrentLast = nullptr;
    if (T->FirstFound != nullptr && T->FirstFoundStore != nullptr) {
      // A default is the variable until it has a value of its own: the rules of a live
      // variable hold for it.
      const UINT8 Flags = RecordFlags(T->FirstFound);
      if (gState.Flags.ExitBootServicesFlag && (Flags & NVAR_RUNTIME) == 0) return EFI_INVALID_PARAMETER;
      if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && !NonVolatile) return EFI_INVALID_PARAMETER;
      if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && !AttributesMatchRecord(Flags, Attributes)) {
        return EFI_INVALID_PARAMETER;
      }
      ReadAuthState(T->FirstFound, T->FirstFoundStore, &T->AuthState);
      UINT8* ChainEnd = FirstLast != nullptr ? FirstLast : T->FirstFound;
      T->CurrentData = RecordData(ChainEnd, T->NameSize, T->FirstFoundStore, &T->CurrentSize);
      if (T->CurrentData == nullptr) T->CurrentSize = 0;
    } else {
      T->FirstFound = nullptr;
      T->FirstFoundStore = nullptr;
    }
    if (Chosen == nullptr) return EFI_INVALID_PARAMETER;
    T->Target = Chosen;
  }
  return EFI_SUCCESS;
}

// The size of Name with its terminator must fit the target store.
bool NameFits(const CHAR16* Name, UINT64 StoreSize) {
  UINT64 Units = StoreSize / sizeof(CHAR16);
  for (UINT64 I = 0; I < Units; I++) {
    if (Name[I] == 0) return (I + 1) * sizeof(CHAR16) <= StoreSize;
  }
  return false;
}

// NameFits for the request's target; a found variable's name was measured by the lookup (its
// first record holds the same characters, one or two bytes each).
bool NameFitsTarget(const CHAR16* Name, const WriteTarget& T) {
  if (T.FirstFound == nullptr) return NameFits(Name, T.Target->Size);
  const UINT64 Units = (RecordFlags(T.FirstFound) & NVAR_ASCII_NAME) ? T.NameSize : T.NameSize / 2;
  return Units * sizeof(CHAR16) <= T.Target->Size;
}

// The store is full or its tail cannot take a record: compact it without the old value, write
// the request into the copy, commit. A write that does not fit even then is refused: making
// room by dropping other variables would let any caller delete everyone else's data with one
// small write.
[[nodiscard]] EFI_STATUS Rebuild(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN Size,
                                 const VOID* Data, WriteTarget* T) {
  VariableStore Scratch;
  // The copy leaves out the old value and the later copies of it that a damaged store holds;
  // the medium keeps them until the commit, and the old value stays the one a walk finds.
  EFI_STATUS Status = CompactStoreWithout(T->Target, T->Current, &Scratch);
  if (!EFI_ERROR(Status)) {
    bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    UINT8* Written = Scratch.RecordEnd;
    Status = WriteRecord(Name, Guid, Attributes, Size, Data, &Scratch, nullptr, &T->AuthState,
                         Append ? T->CurrentData : nullptr, Append ? T->CurrentSize : 0);
    if (!EFI_ERROR(Status)) {
      IndexMarkMoved(T->Node, T->Current, Written);
      // Rewritten in place, the request's variable goes back right after the protected ones.
      Status = CommitRebuildWith(T->Target, &Scratch, false, Name, Guid, Written);
    }
    ReleaseScratch(Scratch.Base);
  }
  // Without a commit that took them, the compaction's marks are not trusted.
  IndexDropMarks();
  // The image follows the medium again; the write's own failure is the answer.
  if (EFI_ERROR(Status)) (void)CheckAndRecoverStore(T->Target);
  return Status;
}

[[nodiscard]] EFI_STATUS Delete(const CHAR16* Name, const EFI_GUID* Guid, const WriteTarget& T, bool IsContainer) {
  if (T.Current == nullptr) return EFI_NOT_FOUND;
  if (gState.Flags.ExitBootServicesFlag && (T.Target->StoreFlags & STORE_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsContainer) return EFI_WRITE_PROTECTED;
  EFI_STATUS Status = InvalidateRecord(T.Target, T.Current);
  if (!EFI_ERROR(Status) && T.FirstFoundStore == T.Target) IndexDeleteVariable(Name, Guid, T.Target);
  return Status;
}

void AfterContainerWrite() {
  RefreshDefaultsStores();
  IndexRebuild();
}

// The core for a request whose rules (CheckSetVariableRequest) have just passed.
[[nodiscard]] EFI_STATUS WriteToStore(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                      VOID* Data) {
  if (DataSize > MAX_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_SUCCESS;
  WriteTarget T;
  bool Reloaded = false;
  for (;;) {
    Status = LocateTarget(VariableName, VendorGuid, Attributes, &T);
    if (EFI_ERROR(Status)) return Status;
    Status = CheckAndRecoverStore(T.Target);
    if (Status == EFI_SUCCESS) break;
    if (EFI_ERROR(Status)) return Status;
    if (Reloaded) return EFI_DEVICE_ERROR;
    Reloaded = true;
  }

  bool CanAppend = TailIsClean(T.Target);
  if (!NameFitsTarget(VariableName, T)) return EFI_OUT_OF_RESOURCES;

  Status = VerifyAuthenticatedWrite(VariableName, VendorGuid, &Attributes, &Data, &DataSize, T.CurrentData,
                                    T.CurrentSize, &T.AuthState);
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;

  UINTN Size = Attributes != 0 ? DataSize : 0;
  bool IsContainer = IsDefaultsContainer(VariableName, VendorGuid);
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool Writes = (Append || Size != 0) && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  if (!Writes) return Delete(VariableName, VendorGuid, T, IsContainer);
  // A container holds one whole defaults image, judged whole; a chunk behind it is not an image.
  if (IsContainer && Append) return EFI_WRITE_PROTECTED;
  // A new image is judged against the one it replaces; without one there is nothing to judge it
  // by, so only the firmware itself may create a container.
  if (IsContainer && T.Current == nullptr && CurrentRequestSource() == REQUEST_UNTRUSTED) {
    return EFI_WRITE_PROTECTED;
  }

  if (T.Current == nullptr) {
    if (Append && Size == 0) return EFI_SUCCESS;
    if (T.FirstFound != nullptr && !Append && Size == T.CurrentSize &&
        (Size == 0 || (T.CurrentData != nullptr && MemCompare(T.CurrentData, Data, Size) == 0))) {
      return EFI_SUCCESS;
    }
    if (!CanAppend) return Rebuild(VariableName, VendorGuid, Attributes, Size, Data, &T);
    // An append to a variable that has only a default extends the default's value.
    bool Prefix = Append && T.FirstFound != nullptr;
    UINT8* Record = T.Target->RecordEnd;  // where the record goes
    Status = WriteRecord(VariableName, VendorGuid, Attributes, Size, Data, T.Target, nullptr, &T.AuthState,
                         Prefix ? T.CurrentData : nullptr, Prefix ? T.CurrentSize : 0);
    if (!EFI_ERROR(Status)) {
      if (IsContainer) {
        AfterContainerWrite();
      } else if (T.FirstFound == nullptr) {
        IndexAdd(Record, T.Target);
      } else if (StoreIndexOf(T.FirstFoundStore) > StoreIndexOf(T.Target)) {
        // The default lies behind the new value: the new record answers from now on.
        IndexAddOrReplace(Record, T.Target);
      }
    }
  } else {
    if (IsContainer) {
      Status = ValidateDefaultsUpdate(VariableName, Size, Data, DefaultsRules);
      if (EFI_ERROR(Status)) return Status;
    }
    if (!CanAppend) return Rebuild(VariableName, VendorGuid, Attributes, Size, Data, &T);
    // Nothing has changed the store since the lookup: its chain end and value still hold.
    UINT8* Appended = T.Target->RecordEnd;
    Status = WriteChainContinuation(T.Current, T.CurrentLast, T.CurrentData, T.CurrentSize, Attributes, Size, Data,
                                    &T.AuthState, T.Target);
    // A record went on the chain: the next lookup starts from it.
    if (Status == EFI_SUCCESS && T.Target->RecordEnd != Appended) IndexNoteChainEnd(T.Node, T.Current, Appended);
    if (!EFI_ERROR(Status) && IsContainer) AfterContainerWrite();
  }

  if (Status == EFI_OUT_OF_RESOURCES || (Status == EFI_DEVICE_ERROR && !TailIsClean(T.Target))) {
    return Rebuild(VariableName, VendorGuid, Attributes, Size, Data, &T);
  }
  return Status;
}

// Writable copies of a request the driver makes itself from constant names.
struct InternalRequest {
  CHAR16 Name[40];
  EFI_GUID Guid;
  UINT8 Data[8];
};

[[nodiscard]] EFI_STATUS CopyInternalRequest(const CHAR16* Name, const EFI_GUID* Guid, UINTN DataSize, const VOID* Data,
                                             InternalRequest* Copy) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Length = StrLen16(Name);
  if (Length >= sizeof(Copy->Name) / sizeof(CHAR16) || DataSize > sizeof(Copy->Data)) return EFI_INVALID_PARAMETER;
  MemCopy(Copy->Name, Name, (Length + 1) * sizeof(CHAR16));
  Copy->Guid = *Guid;
  if (Data != nullptr && DataSize != 0) MemCopy(Copy->Data, Data, DataSize);
  return EFI_SUCCESS;
}

// One byte through SetVariableCore: the writer the pipeline hands to the Secure Boot state.
[[nodiscard]] EFI_STATUS WriteStatusByte(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                         UINT8 Value) {
  InternalRequest Copy;
  const EFI_STATUS Status = CopyInternalRequest(VariableName, VendorGuid, 1, &Value, &Copy);
  if (EFI_ERROR(Status)) return Status;
  return SetVariableCore(Copy.Name, &Copy.Guid, Attributes, 1, Copy.Data);
}

// The core, then what a stored key brings along (the mode and status variables).
[[nodiscard]] EFI_STATUS StoreRequest(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                      VOID* Data) {
  const EFI_STATUS Status = WriteToStore(VariableName, VendorGuid, Attributes, DataSize, Data);
  return SecureBootKeyStored(VariableName, VendorGuid, Status, WriteStatusByte);
}

// The pre-hooks' verdict, then the core unless a verdict answered. The factory alias of
// "SecureBootSetup" goes on once under the real name, from a private copy of it: the rules and
// the pre-hooks judge the real name, with AliasWriteActive letting the setup-page checks pass.
[[nodiscard]] EFI_STATUS JudgeAndStore(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                       VOID* Data) {
  const HookList<SET_VARIABLE_HOOK> Pre = gState.Services.Hooks.SetVariablePre;
  EFI_STATUS Status = RunHookList<SET_VARIABLE_HOOK>(Pre, VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status == EFI_UNSUPPORTED) return StoreRequest(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status != WRITE_AS_SECURE_BOOT_SETUP) return Status;

  CHAR16 RealName[] = u"SecureBootSetup";
  EFI_GUID RealGuid = *VendorGuid;
  Status = CheckSetVariableRequest(RealName, &RealGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status) && Status != EFI_NOT_READY) return Status;
  gState.Auth.AliasWriteActive = true;
  Status = RunHookList<SET_VARIABLE_HOOK>(Pre, RealName, &RealGuid, Attributes, DataSize, Data);
  if (Status == EFI_UNSUPPORTED) Status = StoreRequest(RealName, &RealGuid, Attributes, DataSize, Data);
  gState.Auth.AliasWriteActive = false;
  // The alias is answered here, never written under its own name.
  return (Status == EFI_UNSUPPORTED || Status == WRITE_AS_SECURE_BOOT_SETUP) ? EFI_INVALID_PARAMETER : Status;
}

// The pipeline, then the observers of a completed write, told of the request as it was made.
[[nodiscard]] EFI_STATUS PipelineAndObservers(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, VOID* Data) {
  const EFI_STATUS Status = SetVariablePipeline(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;
  const HookList<SET_VARIABLE_OBSERVER> Observers = gState.Services.Hooks.WriteCompleted;
  for (UINTN I = 0; Observers != nullptr && Observers[I] != nullptr; I++) {
    Observers[I](VariableName, VendorGuid, Attributes, DataSize);
  }
  return Status;
}

}  // namespace

EFI_STATUS SetVariableCore(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (DataSize > MAX_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = CheckSetVariableRequest(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;
  return WriteToStore(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS SetVariableInternal(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const UINT8* Data) {
  InternalRequest Copy;
  const EFI_STATUS Status = CopyInternalRequest(VariableName, VendorGuid, DataSize, Data, &Copy);
  if (EFI_ERROR(Status)) return Status;
  return PipelineAndObservers(Copy.Name, &Copy.Guid, Attributes, DataSize, Data != nullptr ? Copy.Data : nullptr);
}

EFI_STATUS SetVariablePipeline(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                               VOID* Data) {
  EFI_STATUS Status = CheckSetVariableRequest(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (!EFI_ERROR(Status)) Status = JudgeAndStore(VariableName, VendorGuid, Attributes, DataSize, Data);
  // The post-hooks see what the request left stored: nothing after a deletion, the whole
  // stored value after an append or an authenticated write (whose bytes are a chunk, or carry
  // a descriptor).
  UINTN StoredSize = DataSize;
  VOID* Stored = Data;
  const UINTN Size = Attributes != 0 ? DataSize : 0;
  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!((Append || Size != 0) && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0)) {
    StoredSize = 0;
    Stored = nullptr;
  } else if (!EFI_ERROR(Status) &&
             (Append || (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                       EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0)) {
    const UINT8* Value = nullptr;
    CurrentValueForWrite(VariableName, VendorGuid, &Value, &StoredSize);
    Stored = const_cast<UINT8*>(Value);
  }
  // A post-hook's result only ends the list; the request's status stands.
  (void)RunHookList<SET_VARIABLE_POST_HOOK>(gState.Services.Hooks.SetVariablePost, VariableName, VendorGuid, Attributes,
                                            StoredSize, Stored, Status);
  return Status;
}

EFI_STATUS SetVariableRequest(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID* Data) {
  EFI_STATUS Status = CheckMorLockWrite(VariableName, VendorGuid, Attributes, DataSize, Data);
  if (Status != EFI_UNSUPPORTED) return Status;
  return PipelineAndObservers(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SetVariableEntry(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                            VOID* Data) {
  return SetVariableRequest(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SmmVariableSetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                  VOID* Data) {
  gState.Flags.ExternalRequestFlag = false;
  EFI_STATUS Status = SetVariableEntry(VariableName, VendorGuid, Attributes, DataSize, Data);
  gState.Flags.ExternalRequestFlag = true;
  return Status;
}
