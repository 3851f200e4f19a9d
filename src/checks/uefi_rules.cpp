// The rules that the UEFI interface sets for every SetVariable: argument shape, attribute
// combinations, the defined variables and their values.
#include "checks/checks.h"
#include "auth/auth_write.h"
#include "auth/signature_list.h"
#include "checks/deps.h"
#include "store/lookup.h"
#include "update/rebuild.h"
#include "platform/guids.h"
#include "support/support.h"

namespace {

struct DefinedVariableRow {
  const CHAR16* Name;
  UINT32 Attributes;
  UINT32 Zero;
};

struct WildcardVariableRow {
  const CHAR16* Pattern;
  UINT32 Attributes;
};

constexpr UINT32 BS_RT = 0x06;
constexpr UINT32 NV_BS_RT = 0x07;
constexpr UINT32 NV_BS_RT_AT = 0x27;

const DefinedVariableRow UefiGlobalVariableTable[] = {
    {u"LangCodes", BS_RT, 0},
    {u"Lang", NV_BS_RT, 0},
    {u"Timeout", NV_BS_RT, 0},
    {u"PlatformLangCodes", BS_RT, 0},
    {u"PlatformLang", NV_BS_RT, 0},
    {u"ConIn", NV_BS_RT, 0},
    {u"ConOut", NV_BS_RT, 0},
    {u"ErrOut", NV_BS_RT, 0},
    {u"ConInDev", BS_RT, 0},
    {u"ConOutDev", BS_RT, 0},
    {u"ErrOutDev", BS_RT, 0},
    {u"BootOrder", NV_BS_RT, 0},
    {u"BootNext", NV_BS_RT, 0},
    {u"BootCurrent", BS_RT, 0},
    {u"BootOptionSupport", BS_RT, 0},
    {u"DriverOrder", NV_BS_RT, 0},
    {u"SysPrepOrder", NV_BS_RT, 0},
    {u"HwErrRecSupport", NV_BS_RT, 0},
    {u"OsIndicationsSupported", BS_RT, 0},
    {u"OsIndications", NV_BS_RT, 0},
    {u"SetupMode", BS_RT, 0},
    {u"KEK", NV_BS_RT_AT, 0},
    {u"PK", NV_BS_RT_AT, 0},
    {u"SignatureSupport", BS_RT, 0},
    {u"SecureBoot", BS_RT, 0},
    {u"KEKDefault", BS_RT, 0},
    {u"PKDefault", BS_RT, 0},
    {u"dbDefault", BS_RT, 0},
    {u"dbxDefault", BS_RT, 0},
    {u"dbtDefault", BS_RT, 0},
    {u"VendorKeys", BS_RT, 0},
    {u"dbrDefault", BS_RT, 0},
    {u"OsRecoveryOrder", NV_BS_RT_AT, 0},
    {u"AuditMode", BS_RT, 0},
    {u"DeployedMode", BS_RT, 0},
    {nullptr, 0, 0},
};

const WildcardVariableRow UefiWildcardVariableTable[] = {
    {u"Boot****", NV_BS_RT},
    {u"Driver****", NV_BS_RT},
    {u"Key****", NV_BS_RT},
    {u"SysPrep****", NV_BS_RT},
    {u"PlatformRecovery****", BS_RT},
    {nullptr, 0},
};

const DefinedVariableRow ImageSecurityDatabaseTable[] = {
    {u"db", NV_BS_RT_AT, 0},
    {u"dbx", NV_BS_RT_AT, 0},
    {u"dbt", NV_BS_RT_AT, 0},
    {u"dbr", NV_BS_RT_AT, 0},
    {nullptr, 0, 0},
};

constexpr UINT32 ATTRIBUTES_ALL = 0x7F;
constexpr UINTN AUTH2_TIME_SIZE = 16;
constexpr UINTN AUTH2_LENGTH_END = 20;  // dwLength is the UINT32 at data offset 16

bool InTable(const DefinedVariableRow* Table, const CHAR16* Name, UINT32 Attributes) {
  for (const DefinedVariableRow* Row = Table; Row->Name != nullptr; Row++) {
    if (Row->Attributes == Attributes && StrCmp16(Row->Name, Name) == 0) return true;
  }
  return false;
}

// Same length, the pattern's prefix, and hexadecimal digits where the pattern has its four "*".
bool MatchesWildcard(const CHAR16* Pattern, const CHAR16* Name, UINTN NameLength) {
  UINTN Length = StrLen16(Pattern);
  if (NameLength != Length || Length < 4) return false;
  for (UINTN I = 0; I < Length - 4; I++) {
    if (Name[I] != Pattern[I]) return false;
  }
  for (UINTN I = Length - 4; I < Length; I++) {
    if (!IsHexDigit(Name[I])) return false;
  }
  return true;
}

EFI_STATUS AttributeRefusal(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0 ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

// Is the ASCII string Value (Length bytes, no null) a whole entry of the first place it occurs in
// Codes? Codes is read only up to its first null or its end.
bool LanguageCodeListed(const UINT8* Codes, UINTN CodesSize, const UINT8* Value, UINTN Length) {
  UINTN CodesLength = 0;
  while (CodesLength < CodesSize && Codes[CodesLength] != 0) CodesLength++;
  if (Length > CodesLength) return false;
  for (UINTN At = 0; At + Length <= CodesLength; At++) {
    if (MemCompare(Codes + At, Value, Length) != 0) continue;
    UINTN After = At + Length;
    UINT8 Next = After < CodesLength ? Codes[After] : 0;
    return Next == 0 || Next == ';';
  }
  return false;
}

// The value an append leaves: the current value (as the write will find it) followed by the
// payload; for a signature database, without the signatures the merge drops as duplicates. On
// success *Payload and *PayloadSize describe that value; *Owned is the buffer to free, if any.
EFI_STATUS ComposeAppendedValue(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN* PayloadSize,
                                const VOID** Payload, UINT8** Owned) {
  *Owned = nullptr;
  const UINT8* Current = nullptr;
  UINTN CurrentSize = 0;
  CurrentValueForWrite(Name, Guid, &Current, &CurrentSize);
  if (CurrentSize == 0) return EFI_SUCCESS;  // the chunk is the whole value
  const UINTN Total = CurrentSize + *PayloadSize;
  if (Total < CurrentSize) return EFI_OUT_OF_RESOURCES;
  // A scratch slot of the store set holds any value a store can; the pool is the fallback.
  UINT8* Value = static_cast<UINT8*>(AcquireScratch(Total));
  if (Value == nullptr) Value = static_cast<UINT8*>(AllocateSmramPool(Total));
  if (Value == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Value, Current, CurrentSize);
  if (*PayloadSize != 0) MemCopy(Value + CurrentSize, *Payload, *PayloadSize);
  UINTN Added = *PayloadSize;
  const bool TimeBased = (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
  if (TimeBased && Added != 0) {
    AuthVariableKind Kind = ClassifyAuthVariable(Name, Guid);
    if (Kind != OsRecoveryVariable && Kind != PrivateAuthenticated &&
        !EFI_ERROR(ValidateSignatureLists(Value + CurrentSize, Added, nullptr))) {
      // Lists the authentication check would refuse are judged as sent. The merge leaves
      // "added" at what remains new (0 when nothing does).
      (void)PruneSignatureLists(Value + CurrentSize, &Added, Current, CurrentSize);
    }
  }
  *Owned = Value;
  *Payload = Value;
  *PayloadSize = CurrentSize + Added;
  return EFI_SUCCESS;
}

// A scratch slot is handed back; a value that is no slot came from the pool.
void ReleaseAppendedValue(UINT8* Value) {
  if (Value == nullptr) return;
  const UINT8 Busy = ScratchBusyMask();
  ReleaseScratch(Value);
  if (ScratchBusyMask() == Busy) FreeBuffer(Value);
}

}  // namespace

bool InUefiGlobalVariableTable(const CHAR16* Name, UINT32 Attributes) {
  return Name != nullptr && InTable(UefiGlobalVariableTable, Name, Attributes);
}

bool InImageSecurityDatabaseTable(const CHAR16* Name, UINT32 Attributes) {
  return Name != nullptr && InTable(ImageSecurityDatabaseTable, Name, Attributes);
}

bool InUefiWildcardVariableTable(const CHAR16* Name, UINT32 Attributes) {
  if (Name == nullptr) return false;
  UINTN Length = StrLen16(Name);
  for (const WildcardVariableRow* Row = UefiWildcardVariableTable; Row->Pattern != nullptr; Row++) {
    if (Row->Attributes == Attributes && MatchesWildcard(Row->Pattern, Name, Length)) return true;
  }
  return false;
}

bool IsHardwareErrorRecordName(const CHAR16* Name) {
  if (Name == nullptr || StrLen16(Name) != 12) return false;
  static const CHAR16 Prefix[] = u"HwErrRec";
  for (UINTN I = 0; I < 8; I++) {
    if (Name[I] != Prefix[I]) return false;
  }
  for (UINTN I = 8; I < 12; I++) {
    if (!IsHexDigit(Name[I])) return false;
  }
  return true;
}

EFI_STATUS CheckVariableValue(const CHAR16* Name, UINTN DataSize, const VOID* Data) {
  if (StrCmp16(Name, u"Timeout") == 0) return DataSize == 2 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (StrCmp16(Name, u"PlatformLang") != 0) return EFI_SUCCESS;

  // One null-terminated ASCII code, without ";".
  const UINT8* Value = static_cast<const UINT8*>(Data);
  if (DataSize < 3 || Value == nullptr || Value[DataSize - 1] != 0) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < DataSize - 1; I++) {
    if (Value[I] == 0 || Value[I] == ';') return EFI_INVALID_PARAMETER;
  }

  CHAR16 CodesName[] = u"PlatformLangCodes";
  EFI_GUID Guid = EFI_GLOBAL_VARIABLE;
  UINTN CodesSize = 0;
  // Without readable codes there is nothing to compare against, and the value stands.
  if (ChecksRead(CodesName, &Guid, nullptr, &CodesSize, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
  if (DataSize > CodesSize) return EFI_INVALID_PARAMETER;
  UINT8* Codes = static_cast<UINT8*>(AllocateSmramPool(CodesSize));
  if (Codes == nullptr) return EFI_SUCCESS;
  UINTN ReadSize = CodesSize;
  EFI_STATUS Status = ChecksRead(CodesName, &Guid, nullptr, &ReadSize, Codes);
  bool Listed = true;
  if (!EFI_ERROR(Status)) {
    Listed = LanguageCodeListed(Codes, ReadSize < CodesSize ? ReadSize : CodesSize, Value, DataSize - 1);
  }
  FreeBuffer(Codes);
  return Listed ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS CheckDefinedVariableRules(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, const VOID* Data) {
  // A recovery option may sit under any GUID, and is a signed variable wherever it sits.
  if (ClassifyAuthVariable(Name, VendorGuid) == OsRecoveryVariable && Attributes != NV_BS_RT_AT) {
    return EFI_INVALID_PARAMETER;
  }
  if (GuidEqual(VendorGuid, &EFI_GLOBAL_VARIABLE)) {
    bool Known = InTable(UefiGlobalVariableTable, Name, Attributes) ||
                 (StrLen16(Name) > 4 && InUefiWildcardVariableTable(Name, Attributes));
    if (!Known) return EFI_INVALID_PARAMETER;
    return CheckVariableValue(Name, DataSize, Data);
  }
  if (GuidEqual(VendorGuid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return InTable(ImageSecurityDatabaseTable, Name, Attributes) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    if (!GuidEqual(VendorGuid, &EFI_HARDWARE_ERROR_VARIABLE) || !IsHardwareErrorRecordName(Name)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

void GetCheckPayload(UINT32 Attributes, UINTN DataSize, const VOID* Data, UINTN* PayloadSize, const VOID** Payload) {
  *PayloadSize = DataSize;
  *Payload = Data;
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0 || Data == nullptr) return;
  // dwLength is the caller's word; use it only when the descriptor it describes lies in the data.
  if (DataSize < AUTH2_LENGTH_END) return;
  UINT64 Descriptor = AUTH2_TIME_SIZE + (UINT64)LoadU32(static_cast<const UINT8*>(Data) + AUTH2_TIME_SIZE);
  if (Descriptor > DataSize) return;
  *Payload = static_cast<const UINT8*>(Data) + Descriptor;
  *PayloadSize = DataSize - Descriptor;
}

EFI_STATUS CheckSetVariableRequest(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID* Data) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~ATTRIBUTES_ALL) != 0) return EFI_INVALID_PARAMETER;

  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return AttributeRefusal(Attributes);
  }
  if (gState.Flags.ExitBootServicesFlag && Attributes != 0) {
    constexpr UINT32 Required = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
    if ((Attributes & Required) != Required) return AttributeRefusal(Attributes);
  }

  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool Writes = (Append || DataSize != 0) && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  UINTN PayloadSize;
  const VOID* Payload;
  GetCheckPayload(Attributes, DataSize, Data, &PayloadSize, &Payload);
  // An append is judged by the value it would leave, not by its chunk.
  UINT8* Appended = nullptr;
  if (Writes && Append) {
    EFI_STATUS Status = ComposeAppendedValue(VariableName, VendorGuid, Attributes, &PayloadSize, &Payload, &Appended);
    if (EFI_ERROR(Status)) return Status;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  if (Writes) {
    // The tables name attributes without the append bit; the checks below see the caller's.
    Status = CheckDefinedVariableRules(VariableName, VendorGuid, Attributes & ~EFI_VARIABLE_APPEND_WRITE,
                                       PayloadSize, Payload);
  }
  if (!EFI_ERROR(Status)) {
    Status = RunSetVariableChecks(VariableName, VendorGuid, Attributes, PayloadSize, Payload, CurrentRequestSource());
    if (Status == EFI_NOT_READY) Status = EFI_SUCCESS;
  }
  ReleaseAppendedValue(Appended);
  return Status;
}
