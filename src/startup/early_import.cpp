// The early-phase import. Every HOB is read as untrusted input: each read stays inside the HOB's
// own length, sums are taken in 64 bits, and a name is used only when its size is even, at least
// one character and it ends at its first null.
#include "startup/early_import.h"

#include <stddef.h>

#include "platform/hob.h"
#include "services/set_variable.h"
#include "support/smm_services.h"
#include "../state.h"
#include "store/store_types.h"
#include "support/support.h"

namespace {

inline UINT64 RoundUp4(UINT64 V) { return (V + 3) & ~(UINT64)3; }

// The data of a GUID HOB and its length (the HOB search only returns HOBs of at least 24 bytes).
// Header fields are read as bytes: a list with odd lengths leaves HOBs unaligned.
const UINT8* HobData(const VOID* Hob, UINT64* Length) {
  const UINT16 HobLength = ReadU16((const UINT8*)Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
  *Length = HobLength > sizeof(EFI_HOB_GUID_TYPE) ? HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
  return (const UINT8*)Hob + sizeof(EFI_HOB_GUID_TYPE);
}

bool HobHasGuid(const VOID* Hob, const EFI_GUID* Guid) {
  EFI_GUID Name;
  MemCopy(&Name, (const UINT8*)Hob + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(Name));
  return GuidEqual(&Name, Guid);
}

// Size in bytes (terminator included) of a name of at most Available bytes whose first null
// character is its last; 0 when there is none.
UINTN TerminatedNameSize(const UINT8* Name, UINT64 Available) {
  for (UINT64 Offset = 0; Offset + 2 <= Available; Offset += 2) {
    if (ReadU16(Name + Offset) == 0) return (UINTN)(Offset + 2);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Early writes

struct EarlyWriteBuffer {
  UINT8* Base;
  UINT64 Total;  // bytes in use, count included
  UINT16 Count;
};

// Whether an entry of the buffer carries the GUID and name of the entry at Candidate.
bool AlreadyCollected(const EarlyWriteBuffer& B, const UINT8* Candidate, UINTN NameSize) {
  UINT64 Offset = sizeof(UINT16);
  for (UINT16 I = 0; I < B.Count; I++) {
    const UINT8* Entry = B.Base + Offset;
    const UINT64 Length = (UINT64)ReadU16(Entry) + EARLY_WRITE_ENTRY_FIXED;
    // Entries in the buffer were measured when they went in; the name fits their length.
    const UINTN EntryNameSize = TerminatedNameSize(Entry + EARLY_WRITE_ENTRY_FIXED, Length - EARLY_WRITE_ENTRY_FIXED);
    if (EntryNameSize == NameSize && MemCompare(Entry + 2, Candidate + 2, sizeof(EFI_GUID)) == 0 &&
        MemCompare(Entry + EARLY_WRITE_ENTRY_FIXED, Candidate + EARLY_WRITE_ENTRY_FIXED, NameSize) == 0) {
      return true;
    }
    Offset += Length;
  }
  return false;
}

enum class Collect { Added, Skipped, Full };

// Copies the HOB's entry behind the collected ones and keeps it when it is well formed and new.
// The entry is judged on the copy.
Collect CollectEntry(EarlyWriteBuffer& B, const VOID* Hob) {
  UINT64 Available = 0;
  const UINT8* Data = HobData(Hob, &Available);
  if (Available < EARLY_WRITE_ENTRY_FIXED) return Collect::Skipped;
  const UINT64 Length = (UINT64)ReadU16(Data) + EARLY_WRITE_ENTRY_FIXED;
  if (Length > Available) return Collect::Skipped;  // the entry claims bytes beyond its HOB
  if (B.Total + Length > ORU_PEI_VAR_STR_MAX_SIZE) return Collect::Full;

  UINT8* Entry = B.Base + B.Total;
  MemCopy(Entry, Data, (UINTN)Length);
  const UINT64 NameRoom = (UINT64)ReadU16(Entry);
  if (NameRoom + EARLY_WRITE_ENTRY_FIXED != Length) return Collect::Skipped;  // changed under us
  const UINTN NameSize = TerminatedNameSize(Entry + EARLY_WRITE_ENTRY_FIXED, NameRoom);
  if (NameSize == 0) return Collect::Skipped;
  if (AlreadyCollected(B, Entry, NameSize)) return Collect::Skipped;
  B.Total += Length;
  B.Count++;
  return Collect::Added;
}

// ---------------------------------------------------------------------------------------------
// Variable-store HOB

bool IsStoreSignature(const UINT8* Header) {
  EFI_GUID Signature;
  MemCopy(&Signature, Header, sizeof(Signature));
  return GuidEqual(&Signature, &AuthVariableStoreHobGuid) || GuidEqual(&Signature, &VariableStoreHobGuid);
}

struct HobVariable {
  UINT8 State;
  UINT32 Attributes;
  UINT32 NameSize;
  UINT32 DataSize;
  EFI_GUID VendorGuid;
};

HobVariable ReadVariableHeader(const UINT8* Header, bool Authenticated) {
  HobVariable V = {};
  V.State = Header[2];
  V.Attributes = ReadU32(Header + 4);
  V.NameSize = ReadU32(Header + (Authenticated ? 36 : 8));
  V.DataSize = ReadU32(Header + (Authenticated ? 40 : 12));
  MemCopy(&V.VendorGuid, Header + (Authenticated ? 44 : 16), sizeof(EFI_GUID));
  return V;
}

bool IsUnfinished(const HobVariable& V) {
  return V.State == 0xFF || V.NameSize == 0xFFFFFFFF || V.DataSize == 0xFFFFFFFF || V.Attributes == 0xFFFFFFFF;
}

// Writes one added variable whose name and data lie in [Name, Name + NameSize + DataSize), inside
// the store. Name and data are copied into SMRAM and judged there.
[[nodiscard]] EFI_STATUS ImportVariable(const HobVariable& V, const UINT8* Name) {
  if (V.NameSize < sizeof(CHAR16) || (V.NameSize & 1) != 0) return EFI_INVALID_PARAMETER;
  const UINT64 Total = (UINT64)V.NameSize + V.DataSize;
  UINT8* Copy = (UINT8*)AllocateSmramCopy((UINTN)Total, Name);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (TerminatedNameSize(Copy, V.NameSize) == V.NameSize) {
    EFI_GUID VendorGuid = V.VendorGuid;
    Status = SetVariablePipeline((CHAR16*)Copy, &VendorGuid, V.Attributes, V.DataSize,
                                 V.DataSize != 0 ? Copy + V.NameSize : nullptr);
  }
  FreeBuffer(Copy);
  return Status;
}

}  // namespace

EFI_STATUS CollectEarlyWrites() {
  VOID* Hob = GetHobList();
  if (Hob == nullptr) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES* Bs = gState.Startup.BootServices;
  EarlyWriteBuffer B = {nullptr, sizeof(UINT16), 0};
  EFI_STATUS Status = EFI_NOT_FOUND;
  while (!EFI_ERROR(NextGuidHob(&EarlyWriteHobGuid, &Hob))) {
    if (B.Base == nullptr) {
      VOID* Buffer = nullptr;
      if (Bs == nullptr || Bs->AllocatePool == nullptr ||
          EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, ORU_PEI_VAR_STR_MAX_SIZE, &Buffer)) || Buffer == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      B.Base = (UINT8*)Buffer;
    }
    if (CollectEntry(B, Hob) == Collect::Full) {
      // All or nothing: a partial list would hide the writes that did not fit.
      FreeBuffer(B.Base);
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  if (B.Base == nullptr) return EFI_NOT_FOUND;
  // Only malformed HOBs: nothing to record, and the earlier value stays.
  if (B.Count != 0) {
    WriteU16(B.Base, B.Count);
    CHAR16 Name[sizeof(OruPeiVarStrName) / sizeof(CHAR16)];
    MemCopy(Name, OruPeiVarStrName, sizeof(Name));
    EFI_GUID Guid = OruPeiVarStrGuid;
    Status = SetVariablePipeline(Name, &Guid, ORU_PEI_VAR_STR_ATTRIBUTES, (UINTN)B.Total, B.Base);
  }
  FreeBuffer(B.Base);
  return Status;
}

VOID* FindVariableStoreHob() {
  StartupState& S = gState.Startup;
  if (S.VariableStoreHob != nullptr) return S.VariableStoreHob;
  VOID* List = GetHobList();
  if (List == nullptr) return nullptr;
  VOID* Hob = List;
  if (EFI_ERROR(NextGuidHob(&AuthVariableStoreHobGuid, &Hob))) {
    Hob = List;
    if (EFI_ERROR(NextGuidHob(&VariableStoreHobGuid, &Hob))) return nullptr;
  }
  S.VariableStoreHob = Hob;
  return Hob;
}

EFI_STATUS ImportVariableStoreHob() {
  StartupState& S = gState.Startup;
  VOID* Hob = S.VariableStoreHob != nullptr ? S.VariableStoreHob : FindVariableStoreHob();
  if (Hob == nullptr) return EFI_NOT_FOUND;
  S.VariableStoreHob = nullptr;

  const bool Authenticated = HobHasGuid(Hob, &AuthVariableStoreHobGuid);
  UINT64 Available = 0;
  const UINT8* Store = HobData(Hob, &Available);
  if (Available < HOB_STORE_HEADER_SIZE || !IsStoreSignature(Store) || Store[20] != HOB_STORE_FORMATTED ||
      Store[21] != HOB_STORE_HEALTHY) {
    return EFI_INVALID_PARAMETER;
  }
  // The store's own size, but never past the HOB.
  UINT64 End = RoundUp4(ReadU32(Store + 16));
  if (End > Available) End = Available;
  const UINT64 HeaderSize = Authenticated ? HOB_VARIABLE_HEADER_AUTH : HOB_VARIABLE_HEADER_PLAIN;

  EFI_STATUS Result = EFI_SUCCESS;
  UINT64 Offset = RoundUp4(HOB_STORE_HEADER_SIZE);
  while (Offset + HeaderSize <= End && ReadU16(Store + Offset) == HOB_VARIABLE_START_ID) {
    const HobVariable V = ReadVariableHeader(Store + Offset, Authenticated);
    const UINT64 NameOffset = Offset + HeaderSize;
    if (IsUnfinished(V)) {
      Offset = RoundUp4(NameOffset);
      continue;
    }
    const UINT64 DataEnd = NameOffset + V.NameSize + V.DataSize;
    if (DataEnd > End) {
      // Name or data would run past the store: the rest of the walk cannot be trusted either.
      if (V.State == HOB_VARIABLE_ADDED) Result = EFI_INVALID_PARAMETER;
      break;
    }
    if (V.State == HOB_VARIABLE_ADDED) {
      EFI_STATUS Status = ImportVariable(V, Store + NameOffset);
      if (EFI_ERROR(Status)) Result = Status;
    }
    Offset = RoundUp4(DataEnd);
  }
  return Result;
}
