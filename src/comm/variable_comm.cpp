/*
 * Serves variable requests that arrive through an SMI: it checks the communication buffer, aligns
 * its start, reads a function number and hands the request to the matching handler. Each handler
 * copies the fixed fields into SMRAM, checks the sizes against the request and then calls the
 * variable, policy or property services. Names and data to be written are copied too, into a
 * staging area shared through gState.Comm or into pool memory, so the services work on bytes that
 * cannot change under them. Results go straight back into the request. At the end the staging area
 * is zeroed and the status replaces the function number.
 */
#include "comm/variable_comm.h"

#include "checks/checks.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "support/smm_services.h"
#include "../state.h"
#include "store/index.h"
#include "support/support.h"

// Refuses everything while no validation service is available, so a missing service can never let
// a buffer through.
bool CommBufferIsValid(const VOID* Buffer, UINT64 Size) {
  BufferValidationInterface* Validation = gState.Startup.BufferValidation;
  if (Validation == nullptr || Validation->ValidateBuffer == nullptr) return false;
  return !EFI_ERROR(Validation->ValidateBuffer(Buffer, Size));
}

namespace {

// The request as the handler sees it: its aligned start and its size (buffer size less the
// bytes skipped to reach the boundary). Every offset checked against Size before it is used.
struct Request {
  UINT8* Base;
  UINT64 Size;
};

// The status overwrites the first 8 bytes, where the function number was, so it has to be the last
// thing written to the request.
void WriteStatus(const Request& Req, EFI_STATUS Status) { MemCopy(Req.Base, &Status, sizeof(Status)); }

bool InStaging(const VOID* Copy) {
  const UINT8* Staging = gState.Comm.Staging;
  return (const UINT8*)Copy >= Staging && (const UINT8*)Copy < Staging + VAR_COMM_STAGING_SIZE;
}

// SMRAM copy of Size bytes at Offset of the request: in the staging area while it has room, else
// in SMRAM pool; none when the pool is exhausted.
VOID* CopyIn(const Request& Req, UINT64 Offset, UINT64 Size) {
  // Offset and Size are not checked here; the callers have already compared them with the request
  // size.
  CommState& C = gState.Comm;
  VOID* Copy;
  if (Size <= VAR_COMM_STAGING_SIZE - C.StagingUsed) {
    Copy = C.Staging + C.StagingUsed;
    const UINT64 Taken = (Size + 7) & ~(UINT64)7;  // the next copy starts aligned
    // A copy of 10 bytes takes 16, so the next one starts at a multiple of 8. The cap holds
    // StagingUsed at or below the size of the area, which keeps the subtractions here from
    // wrapping.
    C.StagingUsed = Taken < VAR_COMM_STAGING_SIZE - C.StagingUsed ? C.StagingUsed + Taken : VAR_COMM_STAGING_SIZE;
  } else {
    Copy = AllocateSmramPool(Size);
  }
  if (Copy != nullptr) MemCopy(Copy, Req.Base + Offset, Size);
  return Copy;
}

// A pool copy goes back at once; the staging area is zeroed when the request is done.
void Release(VOID* Copy) {
  if (Copy != nullptr && !InStaging(Copy)) FreeBuffer(Copy);
}

void ClearStaging() {
  CommState& C = gState.Comm;
  // Only the part handed out is zeroed; the rest is still zero from before. Resetting the count
  // makes the whole area available to the next request.
  if (C.StagingUsed != 0) MemZero(C.Staging, C.StagingUsed);
  C.StagingUsed = 0;
}

// NameSize must be at least 2, or the indexes wrap; the callers check that first.
bool EndsInNull(const VOID* Name, UINT64 NameSize) {
  const UINT8* Bytes = (const UINT8*)Name;
  return Bytes[NameSize - 2] == 0 && Bytes[NameSize - 1] == 0;
}

// A null UTF-16 unit among the first NameSize / 2 units.
bool HasNull(const VOID* Name, UINT64 NameSize) {
  const UINT8* Bytes = (const UINT8*)Name;
  // With a NameSize of 5 the units at bytes 0 and 2 are looked at, and the odd byte 4 is left out.
  for (UINT64 I = 0; I + 1 < NameSize; I += 2) {
    if (Bytes[I] == 0 && Bytes[I + 1] == 0) return true;
  }
  return false;
}

// The shared rules of a GetVariable and a SetVariable request. On success *NameCopy owns the name.
EFI_STATUS TakeAccessRequest(const Request& Req, VarCommAccessVariable* Fixed, CHAR16** NameCopy) {
  *NameCopy = nullptr;
  const UINT64 FixedSize = sizeof(VarCommAccessVariable);
  if (Req.Size <= FixedSize) return EFI_INVALID_PARAMETER;
  MemCopy(Fixed, Req.Base, FixedSize);
  // Working with the room left avoids adding sizes supplied by the caller, a sum that could wrap.
  // With 30 bytes after the fixed part and a name of 10, DataSize must be exactly 20.
  const UINT64 Room = Req.Size - FixedSize;
  if (Fixed->NameSize < 2 || (Fixed->NameSize & 1) != 0 || Fixed->NameSize > Room) return EFI_INVALID_PARAMETER;
  CHAR16* Name = (CHAR16*)CopyIn(Req, FixedSize, Fixed->NameSize);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  // The size must be exact: the data fills what the name leaves, no more and no less.
  if (!EndsInNull(Name, Fixed->NameSize) || Fixed->DataSize != Room - Fixed->NameSize) {
    Release(Name);
    return EFI_INVALID_PARAMETER;
  }
  *NameCopy = Name;
  return EFI_SUCCESS;
}

EFI_STATUS HandleGetVariable(const Request& Req) {
  VarCommAccessVariable Fixed;
  CHAR16* Name;
  EFI_STATUS Status = TakeAccessRequest(Req, &Fixed, &Name);
  if (EFI_ERROR(Status)) return Status;
  UINTN DataSize = Fixed.DataSize;
  // The variable's data is written directly behind the name in the request; TakeAccessRequest has
  // proved that DataSize bytes are there. A size of 0 passes no buffer, which lets the caller ask
  // for the size.
  UINT8* Data = DataSize == 0 ? nullptr : Req.Base + sizeof(VarCommAccessVariable) + Fixed.NameSize;
  Status = GetVariable(Name, &Fixed.VendorGuid, (UINT32*)(Req.Base + offsetof(VarCommAccessVariable, Attributes)),
                       &DataSize, Data);
  // Written back on failure too, because with EFI_BUFFER_TOO_SMALL this is how the caller learns
  // the size it needs.
  UINT64 SizeOut = DataSize;
  MemCopy(Req.Base + offsetof(VarCommAccessVariable, DataSize), &SizeOut, sizeof(SizeOut));
  Release(Name);
  return Status;
}

EFI_STATUS HandleSetVariable(const Request& Req) {
  VarCommAccessVariable Fixed;
  CHAR16* Name;
  EFI_STATUS Status = TakeAccessRequest(Req, &Fixed, &Name);
  if (EFI_ERROR(Status)) return Status;
  VOID* Data = nullptr;
  if (Fixed.DataSize != 0) {
    // The data is copied before SetVariableRequest runs, so the bytes that the checks see are the
    // bytes that get stored. A request without data passes a null pointer.
    Data = CopyIn(Req, sizeof(VarCommAccessVariable) + Fixed.NameSize, Fixed.DataSize);
    if (Data == nullptr) {
      Release(Name);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Status = SetVariableRequest(Name, &Fixed.VendorGuid, Fixed.Attributes, Fixed.DataSize, Data);
  Release(Data);
  Release(Name);
  return Status;
}

EFI_STATUS HandleGetNextVariableName(const Request& Req) {
  const UINT64 FixedSize = sizeof(VarCommVariableName);
  if (Req.Size <= FixedSize) return EFI_INVALID_PARAMETER;
  VarCommVariableName Fixed;
  MemCopy(&Fixed, Req.Base, FixedSize);
  // An odd room is accepted: the name itself is whole units, the last byte is slack.
  if (Fixed.NameSize < 2 || Fixed.NameSize != Req.Size - FixedSize) return EFI_INVALID_PARAMETER;
  CHAR16* Name = (CHAR16*)CopyIn(Req, FixedSize, Fixed.NameSize);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  // The null may stand anywhere in the room, unlike in the other requests: the buffer is sized for
  // the next name and usually longer than the current one.
  if (!HasNull(Name, Fixed.NameSize)) {
    Release(Name);
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameSize = Fixed.NameSize;
  EFI_STATUS Status = GetNextVariableName(&NameSize, Name, &Fixed.VendorGuid);
  // Name and GUID go back only on success and only if the name fits the room the request had. The
  // size below goes back in any case, so a caller with too little room can retry.
  if (Status == EFI_SUCCESS && NameSize <= Fixed.NameSize) {
    if (NameSize != 0) MemCopy(Req.Base + FixedSize, Name, NameSize);
    MemCopy(Req.Base + offsetof(VarCommVariableName, VendorGuid), &Fixed.VendorGuid, sizeof(EFI_GUID));
  }
  UINT64 SizeOut = NameSize;
  MemCopy(Req.Base + offsetof(VarCommVariableName, NameSize), &SizeOut, sizeof(SizeOut));
  Release(Name);
  return Status;
}

EFI_STATUS HandleQueryVariableInfo(const Request& Req) {
  // The request has no variable part, so its size must match exactly; that also proves room for
  // the three results written in place.
  if (Req.Size != sizeof(VarCommQueryInfo)) return EFI_INVALID_PARAMETER;
  UINT32 Attributes;
  MemCopy(&Attributes, Req.Base + offsetof(VarCommQueryInfo, Attributes), sizeof(Attributes));
  return QueryVariableInfo(Attributes, (UINT64*)(Req.Base + offsetof(VarCommQueryInfo, MaximumVariableStorageSize)),
                           (UINT64*)(Req.Base + offsetof(VarCommQueryInfo, RemainingVariableStorageSize)),
                           (UINT64*)(Req.Base + offsetof(VarCommQueryInfo, MaximumVariableSize)));
}

EFI_STATUS HandleLockVariable(const Request& Req) {
  const UINT64 FixedSize = sizeof(VarCommVariableName);
  if (Req.Size <= FixedSize) return EFI_INVALID_PARAMETER;
  VarCommVariableName Fixed;
  MemCopy(&Fixed, Req.Base, FixedSize);
  if (Fixed.NameSize < 2 || (Fixed.NameSize & 1) != 0 || Fixed.NameSize != Req.Size - FixedSize) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16* Name = (CHAR16*)CopyIn(Req, FixedSize, Fixed.NameSize);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  // The null at the end of the copy guarantees that the scan in LockVariable stops inside it. An
  // earlier null simply ends the name sooner.
  EFI_STATUS Status = EndsInNull(Name, Fixed.NameSize) ? LockVariable(Name, &Fixed.VendorGuid) : EFI_INVALID_PARAMETER;
  Release(Name);
  return Status;
}

// The shared rules of a property set and get request. On success *NameCopy owns the name.
EFI_STATUS TakePropertyRequest(const Request& Req, VarCommProperty* Fixed, CHAR16** NameCopy) {
  *NameCopy = nullptr;
  const UINT64 FixedSize = sizeof(VarCommProperty);
  if (Req.Size <= FixedSize) return EFI_INVALID_PARAMETER;
  MemCopy(Fixed, Req.Base, FixedSize);
  // Bytes left over after the name are accepted here, while an access request must be filled
  // exactly.
  if (Fixed->NameSize < 2 || (Fixed->NameSize & 1) != 0 || Fixed->NameSize > Req.Size - FixedSize) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16* Name = (CHAR16*)CopyIn(Req, FixedSize, Fixed->NameSize);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!EndsInNull(Name, Fixed->NameSize)) {
    Release(Name);
    return EFI_INVALID_PARAMETER;
  }
  *NameCopy = Name;
  return EFI_SUCCESS;
}

EFI_STATUS HandleSetProperty(const Request& Req) {
  // Checked before anything is parsed. SetVariableProperty has its own refusal, based on
  // CheckLockFlag, so a property can be set only while both flags are clear.
  if (gState.Flags.ReadyToLockFlag) return EFI_ACCESS_DENIED;
  VarCommProperty Fixed;
  CHAR16* Name;
  EFI_STATUS Status = TakePropertyRequest(Req, &Fixed, &Name);
  if (EFI_ERROR(Status)) return Status;
  VariableProperty Property;
  MemCopy(&Property, Fixed.Property, sizeof(Property));
  Status = SetVariableProperty(Name, &Fixed.VendorGuid, &Property);
  Release(Name);
  return Status;
}

EFI_STATUS HandleGetProperty(const Request& Req) {
  VarCommProperty Fixed;
  CHAR16* Name;
  EFI_STATUS Status = TakePropertyRequest(Req, &Fixed, &Name);
  if (EFI_ERROR(Status)) return Status;
  VariableProperty Property;
  MemZero(&Property, sizeof(Property));
  Status = GetVariableProperty(Name, &Fixed.VendorGuid, &Property);
  // The request's property field is changed only on success; after a failure it still holds what
  // the caller put there.
  if (Status == EFI_SUCCESS) MemCopy(Req.Base + offsetof(VarCommProperty, Property), &Property, sizeof(Property));
  Release(Name);
  return Status;
}

EFI_STATUS Dispatch(const Request& Req, UINT64 Function) {
  switch (Function) {
    case VAR_COMM_GET_VARIABLE:
      return HandleGetVariable(Req);
    case VAR_COMM_GET_NEXT_VARIABLE_NAME:
      return HandleGetNextVariableName(Req);
    case VAR_COMM_SET_VARIABLE:
      return HandleSetVariable(Req);
    case VAR_COMM_QUERY_VARIABLE_INFO:
      return HandleQueryVariableInfo(Req);
    case VAR_COMM_LOCK_VARIABLE:
      return HandleLockVariable(Req);
    case VAR_COMM_EXIT_BOOT_SERVICES:
      if (Req.Size != VAR_COMM_NOTICE_SIZE) return EFI_INVALID_PARAMETER;
      // Set before the index is told, and not cleared by any function here.
      gState.Flags.ExitBootServicesFlag = true;
      IndexExitBootServices();
      return EFI_SUCCESS;
    case VAR_COMM_ARM_SETUP_GUARD:
      if (Req.Size != VAR_COMM_NOTICE_SIZE) return EFI_INVALID_PARAMETER;
      // Arming works once; a repeat reports EFI_ALREADY_STARTED, and no function here disarms the
      // guard.
      if (gState.Flags.SetupGuardArmed) return EFI_ALREADY_STARTED;
      gState.Flags.SetupGuardArmed = true;
      return EFI_SUCCESS;
    case VAR_COMM_SET_PROPERTY:
      return HandleSetProperty(Req);
    case VAR_COMM_GET_PROPERTY:
      return HandleGetProperty(Req);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

EFI_STATUS EFIAPI VariableCommHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                               UINTN* CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  // The handler returns EFI_SUCCESS in every case. A buffer that is missing, refused or too small
  // is left untouched; otherwise the outcome is in the request's first 8 bytes.
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_SUCCESS;
  // The volatile read happens exactly once, so the size that passes validation is the size used
  // afterwards, even if the caller's memory changes.
  const UINT64 BufferSize = *(volatile UINTN*)CommBufferSize;
  if (!CommBufferIsValid(CommBuffer, BufferSize)) return EFI_SUCCESS;
  if (BufferSize < 8) return EFI_SUCCESS;
  const UINTN Address = (UINTN)CommBuffer;
  // An address ending in 3 skips 5 bytes to the next multiple of 8. The skip is at most 7 and the
  // buffer has at least 8 bytes, so the size left cannot wrap; it is tested again because the
  // function number and the status need 8 bytes.
  const UINT64 Skip = ((Address + 7) & ~(UINTN)7) - Address;
  Request Req = {(UINT8*)CommBuffer + Skip, BufferSize - Skip};
  if (Req.Size < 8) return EFI_SUCCESS;
  UINT64 Function;
  MemCopy(&Function, Req.Base, sizeof(Function));
  const EFI_STATUS Status = Dispatch(Req, Function);
  // Done here and not in the handlers, so each of their return paths leaves the staging area
  // zeroed for the next request.
  ClearStaging();
  WriteStatus(Req, Status);
  return EFI_SUCCESS;
}
