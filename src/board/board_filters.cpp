/*
 * Answers, rewrites or refuses reads and writes of particular UEFI variables, picked out by name
 * and vendor GUID together. A hook that does not apply returns EFI_UNSUPPORTED to step aside, so
 * most early exits are not failures as such. The substitutions and key-access answers depend on
 * controlling variables fetched through ReadControl, while the perspective view and the board
 * items come from tables registered in the SMM configuration table. Stored values are read through
 * gState.Board.ReadStoredVariable, and nothing here is cached between calls.
 */
#include "board/board_filters.h"

#include "../state.h"
#include "platform/smm.h"
#include "support/smm_services.h"
#include "support/support.h"

namespace {

bool IsName(const CHAR16* Name, const CHAR16* Expected) { return Name != nullptr && StrCmp16(Name, Expected) == 0; }

bool IsRequest(const CHAR16* Name, const EFI_GUID* Guid, const CHAR16* ExpectedName, const EFI_GUID& ExpectedGuid) {
  return Guid != nullptr && GuidEqual(Guid, &ExpectedGuid) && IsName(Name, ExpectedName);
}

// Bytes are joined lowest first, so 06 00 00 00 gives 6, at any alignment. The cast comes before
// the shift because a byte of 0x80 or more shifted by 24 would not fit a signed int.
UINT32 ReadLe32(const UINT8* P) { return (UINT32)P[0] | (UINT32)P[1] << 8 | (UINT32)P[2] << 16 | (UINT32)P[3] << 24; }
UINT64 ReadLe64(const UINT8* P) { return (UINT64)ReadLe32(P) | (UINT64)ReadLe32(P + 4) << 32; }

// The hook-free read of a controlling variable into a zeroed buffer of Size bytes. Size
// receives the variable's size.
[[nodiscard]] EFI_STATUS ReadControl(const CHAR16* Name, const EFI_GUID& Guid, UINT32* Attributes, UINTN* Size,
                                     VOID* Buffer) {
  // Size still holds the buffer's capacity here, so this must come before the read replaces it.
  // Callers rely on the zeroed tail: a flag byte beyond the end of a short variable reads as 0.
  MemZero(Buffer, *Size);
  return gState.Board.ReadStoredVariable(Name, &Guid, Attributes, Size, Buffer);
}

// ---- Perspective view

enum PerspectiveViewName { PV_NONE, PV_INFO, PV_XML, PV_IMAGE };

PerspectiveViewName PerspectiveViewNameOf(const CHAR16* Name, const EFI_GUID* Guid) {
  if (Name == nullptr || Guid == nullptr || !GuidEqual(Guid, &PerspectiveViewVariableGuid)) return PV_NONE;
  if (IsName(Name, u"KeloPerspectiveViewInfo")) return PV_INFO;
  if (IsName(Name, u"KeloPerspectiveViewXml")) return PV_XML;
  if (IsName(Name, u"KeloPerspectiveViewImage")) return PV_IMAGE;
  return PV_NONE;
}

// Adds modulo 256, so F0 and 10 sum to 0. The volatile pointer makes each byte a real memory read,
// which matters for blobs outside SMRAM.
UINT8 Sum8(const volatile UINT8* P, UINTN Size) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Size; I++) Sum = (UINT8)(Sum + P[I]);
  return Sum;
}

// A blob comes from another component and goes to callers outside SMM: it must be a real range
// (not null when it has bytes, not wrapping) that shares no byte with SMRAM.
bool BlobRangeAcceptable(UINT64 Address, UINT64 Size) {
  // An empty blob passes with any address, null included, since no byte of it will be read.
  if (Size == 0) return true;
  // The sum wraps for an address of 0xFFFFFFFFFFFFF000 and a size of 0x2000: it becomes 0x1000,
  // below the address, and the range is refused.
  if (Address == 0 || Address + Size < Address) return false;
  return OutsideSmram((const VOID*)(UINTN)Address, Size);
}

}  // namespace

// Returns the first entry whose GUID matches. Null covers both an unregistered table and a system
// table pointer not yet set, so callers need only one check.
VOID* FindSmmConfigurationTable(const EFI_GUID* Guid) {
  const EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Guid == nullptr || Smst == nullptr || Smst->SmmConfigurationTable == nullptr) return nullptr;
  for (UINTN I = 0; I < Smst->NumberOfTableEntries; I++) {
    if (GuidEqual(&Smst->SmmConfigurationTable[I].VendorGuid, Guid)) return Smst->SmmConfigurationTable[I].VendorTable;
  }
  return nullptr;
}

EFI_STATUS PerspectiveViewReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                   VOID* Data) {
  const PerspectiveViewName Which = PerspectiveViewNameOf(VariableName, VendorGuid);
  if (Which == PV_NONE) return EFI_UNSUPPORTED;
  const VOID* Published = FindSmmConfigurationTable(&PerspectiveViewTableGuid);
  // The name is one of the virtual ones by now, so a missing table is a final answer and not a
  // reason to step aside.
  if (Published == nullptr) return EFI_NOT_FOUND;
  // One copy of the table: every check and every use below sees the same bytes.
  UINT8 Table[PERSPECTIVE_VIEW_TABLE_SIZE];
  MemCopy(Table, Published, sizeof(Table));
  if (ReadLe32(Table) != PERSPECTIVE_VIEW_SIGNATURE || Sum8(Table, PERSPECTIVE_VIEW_HEADER_SIZE) != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Set before the size is judged, so a caller told that its buffer is too small still receives
  // the attributes.
  if (Attributes != nullptr) *Attributes = PERSPECTIVE_VIEW_ATTRIBUTES;

  const volatile UINT8* Source = Table;
  UINT64 Size = PERSPECTIVE_VIEW_HEADER_SIZE;
  UINT8 Checksum = 0;
  if (Which != PV_INFO) {
    const bool Xml = Which == PV_XML;
    Size = ReadLe32(Table + (Xml ? PV_XML_SIZE : PV_IMAGE_SIZE));
    const UINT64 Address = ReadLe64(Table + (Xml ? PV_XML_ADDRESS : PV_IMAGE_ADDRESS));
    // The stored checksum brings the blob's byte sum to 0 modulo 256: bytes 01 02 03 sum to 6 and
    // need FA.
    Checksum = Table[Xml ? PV_XML_CHECKSUM : PV_IMAGE_CHECKSUM];
    if (!BlobRangeAcceptable(Address, Size)) return EFI_VOLUME_CORRUPTED;
    Source = (const volatile UINT8*)(UINTN)Address;
  }
  // The caller's capacity must be saved before the needed size overwrites it. That size is
  // reported even when the buffer turns out too small.
  const UINTN Room = *DataSize;
  *DataSize = (UINTN)Size;
  if (Which == PV_INFO) {
    if (Room < Size) return EFI_BUFFER_TOO_SMALL;
    MemCopy(Data, Table, PERSPECTIVE_VIEW_HEADER_SIZE);
    return EFI_SUCCESS;
  }
  // A size query also sums the blob, so a damaged one is reported as corrupted before the caller
  // allocates anything. Data is not touched on this path.
  if (Room < Size) {
    // The blob lies outside SMRAM and may change under us: only the bytes handed out count.
    return (UINT8)(Sum8(Source, (UINTN)Size) + Checksum) != 0 ? EFI_VOLUME_CORRUPTED : EFI_BUFFER_TOO_SMALL;
  }
  // Copy and sum in one pass, so the bytes judged are the bytes returned.
  UINT8* Out = (UINT8*)Data;
  // Starting from the checksum lets the finished sum be compared with 0 directly.
  UINT8 Sum = Checksum;
  for (UINT64 I = 0; I < Size; I++) {
    const UINT8 Byte = Source[I];
    Out[I] = Byte;
    Sum = (UINT8)(Sum + Byte);
  }
  if (Sum != 0) {
    // The bytes were copied before the verdict was known, so a rejected blob has to be wiped from
    // the caller's buffer.
    MemZero(Out, (UINTN)Size);
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// Size and data are ignored, so deleting one of these names with a zero-size write is denied as
// well.
EFI_STATUS PerspectiveViewWriteGuard(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32, UINTN, VOID*) {
  return PerspectiveViewNameOf(VariableName, VendorGuid) == PV_NONE ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED;
}

// ---- Read substitutions

EFI_STATUS SavedSetupReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                              VOID* Data) {
  // A request without a buffer is not answered here, even when it only asks for the size.
  if (Data == nullptr || !IsRequest(VariableName, VendorGuid, u"ORUVEXSetup", OruvexSetupReadGuid)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Flag[2];
  UINTN FlagSize = sizeof(Flag);
  if (EFI_ERROR(ReadControl(u"KELOPSWFlagTable", KeloPswFlagTableGuid, nullptr, &FlagSize, Flag)) || Flag[0] == 0) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Saved[SAVED_SETUP_READ_SIZE];
  UINTN SavedSize = sizeof(Saved);
  EFI_STATUS Status = ReadControl(u"SaveORUVEXSetup", SaveOruvexSetupGuid, nullptr, &SavedSize, Saved);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  // The value is bytes 1 to 81; a shorter copy cannot give them all.
  if (SavedSize < 1 + SAVED_SETUP_VALUE_SIZE) return EFI_UNSUPPORTED;
  const UINTN Room = *DataSize;
  *DataSize = SAVED_SETUP_VALUE_SIZE;
  // Unlike the perspective view, this hook leaves Attributes untouched when the buffer is too
  // small.
  if (Room < SAVED_SETUP_VALUE_SIZE) return EFI_BUFFER_TOO_SMALL;
  if (Attributes != nullptr) *Attributes = SAVED_SETUP_ATTRIBUTES;
  MemCopy(Data, Saved + 1, SAVED_SETUP_VALUE_SIZE);
  return Status;
}

EFI_STATUS BoardItemControlReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data) {
  if (Data == nullptr || !IsRequest(VariableName, VendorGuid, u"SIBoardItemControl", BoardItemControlGuid)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Flags[BOARD_FLAG_TABLE_READ_SIZE];
  UINTN FlagsSize = sizeof(Flags);
  UINT32 FlagsAttributes = 0;
  EFI_STATUS Status = ReadControl(u"SIBoardFlagTable", BoardFlagTableGuid, &FlagsAttributes, &FlagsSize, Flags);
  // Byte 1 switches the substitution on. A table of one byte leaves it zeroed, which counts as
  // off.
  if (EFI_ERROR(Status) || Flags[1] == 0) return EFI_UNSUPPORTED;
  // The value is bytes 2 to 32; a shorter table cannot give them all.
  if (FlagsSize < sizeof(Flags)) return EFI_UNSUPPORTED;
  const UINTN Room = *DataSize;
  *DataSize = BOARD_ITEM_CONTROL_SIZE;
  if (Room < BOARD_ITEM_CONTROL_SIZE) return EFI_BUFFER_TOO_SMALL;
  if (Attributes != nullptr) {
    // The stored variable's attributes when there is one, else those of its source.
    UINT32 Stored = 0;
    // A zero-size read asks for the attributes alone. EFI_BUFFER_TOO_SMALL is the expected reply
    // for a variable with content, so it counts as found.
    UINTN None = 0;
    EFI_STATUS Probe = gState.Board.ReadStoredVariable(VariableName, &BoardItemControlGuid, &Stored, &None, nullptr);
    *Attributes = (Probe == EFI_SUCCESS || Probe == EFI_BUFFER_TOO_SMALL) ? Stored : FlagsAttributes;
  }
  MemCopy(Data, Flags + 2, BOARD_ITEM_CONTROL_SIZE);
  return Status;
}

// ---- BootFlow

EFI_STATUS BootFlowWriteFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32, UINTN DataSize, VOID* Data) {
  if (Data == nullptr || !IsRequest(VariableName, VendorGuid, u"BootFlow", BootFlowGuid)) return EFI_UNSUPPORTED;
  UINT8 Control[BOARD_ITEM_CONTROL_SIZE];
  UINTN ControlSize = sizeof(Control);
  // This reads the stored SIBoardItemControl, not the value BoardItemControlReadHook may
  // substitute for it.
  if (EFI_ERROR(ReadControl(u"SIBoardItemControl", BoardItemControlGuid, nullptr, &ControlSize, Control))) {
    return EFI_UNSUPPORTED;
  }
  // The length test guards the four-byte copy below; shorter writes are left alone.
  if (Control[0] != 1 || Control[1] != 0 || DataSize < 4) return EFI_UNSUPPORTED;
  UINT8 First[4];
  MemCopy(First, Data, sizeof(First));
  // EFI_SUCCESS answers the writer without anything being stored here. Only the first four bytes
  // count, so a longer value beginning 06 00 00 00 matches too.
  return ReadLe32(First) == BOOT_FLOW_DROPPED_VALUE ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// ---- Key-access answers

bool SecureBootAccessHook() {
  if (!gState.Flags.PreBootPhase) return false;
  UINT8 Value[1];
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  // The variable's content does not matter, only that it exists with exactly this attribute. An
  // added runtime or non-volatile bit makes the answer false.
  return ReadControl(u"OruSecureBootAccess", OruSecureBootAccessGuid, &Attributes, &Size, Value) == EFI_SUCCESS &&
         Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS;
}

bool SystemAccessHook() {
  UINT8 Value[1];
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  // The status has to be tested as well as the value: the buffer starts zeroed, so Value[0] == 0
  // would also hold for an absent variable.
  return ReadControl(u"SystemAccess", SystemAccessGuid, &Attributes, &Size, Value) == EFI_SUCCESS &&
         Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Value[0] == 0;
}

bool SecureBootSetupCustomHook() {
  UINT8 Value[7];
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  return ReadControl(u"SecureBootSetup", BoardSecureBootSetupGuid, &Attributes, &Size, Value) == EFI_SUCCESS &&
         Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Value[1] == 1;
}

// ---- Board item service

EFI_STATUS BoardItemReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                             VOID* Data) {
  // The stored variable is read into the caller's buffer, then each matching row's bytes are
  // replaced by the item service's current value.
  const BoardItemService* Service = (const BoardItemService*)FindSmmConfigurationTable(&BoardItemServiceGuid);
  if (Service == nullptr || Service->GetItem == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_UNSUPPORTED;
  }
  bool Read = false;
  bool Applied = false;
  // The caller's size changes only when this hook answers: the read that follows a hook that
  // stepped aside must see the size it was given.
  UINTN VariableSize = *DataSize;
  for (UINTN I = 0; I < BOARD_ITEM_ROWS && BoardItemTable[I].Name != nullptr; I++) {
    const BoardItemRow& Row = BoardItemTable[I];
    // Several rows may describe different parts of one variable, so the scan goes on after a
    // match.
    if (!GuidEqual(&Row.VendorGuid, VendorGuid) || !IsName(VariableName, Row.Name)) continue;
    if (!Read) {
      // Read once, at the first matching row; a second read would undo the items already laid over
      // it. A failure, including a buffer that is too small, makes the hook step aside.
      if (EFI_ERROR(gState.Board.ReadStoredVariable(VariableName, VendorGuid, Attributes, &VariableSize, Data))) break;
      Read = true;
    }
    VOID* Value = nullptr;
    UINTN Size = 0;
    // An item the service cannot supply keeps its stored bytes, and the other rows still apply.
    if (EFI_ERROR(Service->GetItem(&Row, &Value, &Size)) || Value == nullptr) continue;
    // The item must have exactly the row's size and lie inside the stored variable: offset 10 with
    // size 2 needs at least 12 bytes.
    if (Size != Row.Size || Row.Offset + Row.Size > VariableSize) continue;
    MemCopy((UINT8*)Data + Row.Offset, Value, (UINTN)Row.Size);
    Applied = true;
  }
  if (!Applied) return EFI_UNSUPPORTED;
  *DataSize = VariableSize;
  return EFI_SUCCESS;
}

EFI_STATUS BoardItemWriteBackHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32, UINTN DataSize, VOID* Data,
                                  EFI_STATUS Status) {
  // A write that failed must not reach the item service, or the items would differ from the stored
  // variable.
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  const BoardItemService* Service = (const BoardItemService*)FindSmmConfigurationTable(&BoardItemServiceGuid);
  if (Service == nullptr || Service->SetItem == nullptr || VariableName == nullptr || VendorGuid == nullptr ||
      Data == nullptr) {
    return EFI_SUCCESS;
  }
  for (UINTN I = 0; I < BOARD_ITEM_ROWS && BoardItemTable[I].Name != nullptr; I++) {
    const BoardItemRow& Row = BoardItemTable[I];
    if (!GuidEqual(&Row.VendorGuid, VendorGuid) || !IsName(VariableName, Row.Name)) continue;
    // Rows reaching past the written data are skipped, so SetItem is not handed bytes beyond the
    // buffer.
    if (Row.Offset + Row.Size > DataSize) continue;
    if (Service->SetItem(&Row, (const UINT8*)Data + Row.Offset, (UINTN)Row.Size) == EFI_WRITE_PROTECTED &&
        Service->GetItem != nullptr) {
      VOID* Value = nullptr;
      UINTN Size = 0;
      Service->GetItem(&Row, &Value, &Size);
    }
  }
  return EFI_SUCCESS;
}
