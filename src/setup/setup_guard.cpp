#include "setup/setup_guard.h"

#include "../state.h"
#include "auth/auth_write.h"
#include "checks/checks.h"
#include "platform/smm.h"
#include "support/hooks.h"
#include "store/lookup.h"
#include "store/records.h"
#include "support/support.h"
#include "update/defaults.h"

const SET_VARIABLE_HOOK SetupPasswordHooks[] = {SetupPasswordHook, nullptr};

namespace {

// A row of the protected setup variables: an ASCII name (zero-padded, "*" for every name under
// the GUID) and the GUID. The last row is empty.
struct SetupProtectedRow {
  char Name[52];
  EFI_GUID Guid;
};
static_assert(sizeof(SetupProtectedRow) == 68);

constexpr SetupProtectedRow SetupProtectedVariables[14] = {
    {"Setup", {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}}},
    {"ORUVEXSetup", {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}}},
    {"StdDefaults", {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}}},
    {"NetworkStackVar", {0xD1405D16, 0x7AFC, 0x4695, {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}}},
    {"PCI_COMMON", {0xACA9F304, 0x21E2, 0x4852, {0x98, 0x75, 0x7F, 0xF4, 0x88, 0x1D, 0x67, 0xA5}}},
    {"SiSetup", {0xAAF8E719, 0x48F8, 0x4099, {0xA6, 0xF7, 0x64, 0x5F, 0xBD, 0x69, 0x4C, 0x3D}}},
    {"SaSetup", {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}}},
    {"MeSetup", {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}}},
    {"MeSetupStorage", {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}}},
    {"CpuSetup", {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}}},
    {"PchSetup", {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}}},
    {"LpeSetup", {0xB5FBE0C8, 0xA72A, 0x408D, {0x85, 0x9C, 0x0F, 0xD7, 0x53, 0x7A, 0xAA, 0x5F}}},
    {"DptfConfig", {0xAC5CF0C1, 0xA682, 0x478F, {0x8A, 0xA8, 0xF2, 0x85, 0x09, 0x1B, 0x2A, 0x85}}},
    {"", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
};

constexpr UINT64 SetupProtectedGuids = [] {
  UINT64 Bits = 0;
  for (const SetupProtectedRow& Row : SetupProtectedVariables) Bits |= GuidBits(Row.Guid);
  return Bits;
}();

bool IsName(const CHAR16* Name, const CHAR16* Expected) { return Name != nullptr && StrCmp16(Name, Expected) == 0; }

// The ASCII name widened to UTF-16, compared exactly (the name ends at its first zero byte or
// at the end of the field).
bool AsciiNameEquals(const char (&Row)[52], const CHAR16* Name) {
  UINTN I = 0;
  for (; I < sizeof(Row) && Row[I] != 0; I++) {
    if (Name[I] != (CHAR16)(UINT8)Row[I]) return false;
  }
  return Name[I] == 0;
}

bool InSetupProtectedVariables(const CHAR16* Name, const EFI_GUID* Guid) {
  // The GUID first: the cheaper test, and it rules out almost every row, or the whole table.
  if (!MayHoldGuid(SetupProtectedGuids, GuidBits(*Guid))) return false;
  for (const SetupProtectedRow& Row : SetupProtectedVariables) {
    if (!GuidEqual(&Row.Guid, Guid)) continue;
    if ((Row.Name[0] == '*' && Row.Name[1] == 0) || AsciiNameEquals(Row.Name, Name)) return true;
  }
  return false;
}

bool IsPasswordEntry(const CHAR16* Name, const EFI_GUID* Guid) {
  return GuidEqual(Guid, &SetupPasswordGuid) && (IsName(Name, u"$SETUPPASSWD") || IsName(Name, u"$SETUPPASSWDANY"));
}

bool IsPasswordProbe(const CHAR16* Name, const EFI_GUID* Guid) {
  return GuidEqual(Guid, &SetupPasswordGuid) && (IsName(Name, u"$SETADMINPASSWD") || IsName(Name, u"$SETUSERPASSWD"));
}

UINT32 ReadLe32(const UINT8* P) { return (UINT32)P[0] | (UINT32)P[1] << 8 | (UINT32)P[2] << 16 | (UINT32)P[3] << 24; }

// "ORUVEXSetup" (at most 81 bytes) into a zeroed buffer, as SMM sees it: no read hook, and no
// runtime filter, which would hide a boot-time-only copy after exit-boot-services and so turn
// an installed password into none.
[[nodiscard]] EFI_STATUS ReadOruvexSetup(UINT8 (&Buffer)[ORUVEX_SETUP_READ_SIZE]) {
  MemZero(Buffer, sizeof(Buffer));
  UINTN NameSize = 0;
  UINT8* First = nullptr;
  UINT8* Last = nullptr;
  VariableStore* Store = nullptr;
  if (!FindVariable(u"ORUVEXSetup", &OruvexSetupGuid, &NameSize, &First, &Last, &Store, nullptr, nullptr, nullptr) ||
      First == nullptr || Last == nullptr || Store == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = sizeof(Buffer);
  return ReadRecordData(Last, NameSize, nullptr, &Size, Buffer, Store);
}

bool AllZero(const UINT8* P, UINTN Size) {
  for (UINTN I = 0; I < Size; I++) {
    if (P[I] != 0) return false;
  }
  return true;
}

bool PasswordFieldsEmpty(const UINT8 (&Buffer)[ORUVEX_SETUP_READ_SIZE]) {
  return AllZero(Buffer, 2 * SETUP_PASSWORD_FIELD_SIZE);
}

// Only "Setup" itself, a defaults container (which may hold its default) and a store image
// update can make an unreadable "Setup" readable; until one of them happens a failed read is
// not repeated.
bool MayChangeSetup(const CHAR16* Name, const EFI_GUID* Guid) {
  return (GuidEqual(Guid, &SetupVariableGuid) && IsName(Name, u"Setup")) || IsDefaultsContainer(Name, Guid);
}

void ReadGuardSetting() {
  SetupState& S = gState.Setup;
  if (S.SetupGuardSetting != SETUP_GUARD_UNKNOWN || !S.SetupReadDue) return;
  S.SetupReadDue = false;
  EFI_GUID Guid = SetupVariableGuid;
  CHAR16 Name[] = u"Setup";
  // The size through the engine (the read the guard has always made), then the one byte in
  // place: a copy of the whole variable would not fit an SMM stack.
  UINTN Size = 0;
  EFI_STATUS Status = S.ReadStoredVariable(Name, &Guid, nullptr, &Size, nullptr);
  if (Status != EFI_SUCCESS && (Status != EFI_BUFFER_TOO_SMALL || Size > SETUP_READ_SIZE)) return;
  const UINT8* Data = nullptr;
  UINTN Found = 0;
  if (Size > SETUP_GUARD_OFFSET &&
      (EFI_ERROR(FindVariableData(Name, &Guid, nullptr, &Data, &Found)) || Found != Size)) {
    return;
  }
  S.SetupGuardSetting = Size > SETUP_GUARD_OFFSET ? Data[SETUP_GUARD_OFFSET] : 0;
}

// The mailbox is a command, never a variable: a known command succeeds, everything else is
// refused.
[[nodiscard]] EFI_STATUS RunNvLockCommand(UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 || Data == nullptr || DataSize < NV_LOCK_COMMAND_SIZE) {
    return EFI_ACCESS_DENIED;
  }
  // Boot-time code sets the lock; once the operating system runs, nobody may lift it.
  if (gState.Flags.ExitBootServicesFlag || gState.Flags.SmmExitBootServicesFlag) return EFI_ACCESS_DENIED;
  UINT8 Command[NV_LOCK_COMMAND_SIZE];
  MemCopy(Command, Data, sizeof(Command));
  const UINT32 Signature = ReadLe32(Command);
  const UINT8 Value = Command[4];
  const UINT8 Flag = Command[5];
  if (Signature == NV_LOCK_SET_LOCK) {
    if (Flag != 0) {
      ReleaseLockIfNoPassword();
    } else {
      gState.Setup.SetupLockFlag = Value;
    }
    return EFI_SUCCESS;
  }
  if (Signature == NV_LOCK_SET_BYPASS) {
    gState.Setup.SetupBypassFlag = Value;
    return EFI_SUCCESS;
  }
  return EFI_ACCESS_DENIED;
}

void PublishSetupLockControl() {
  SetupState& S = gState.Setup;
  if (S.ControlPublished) return;
  EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Smst == nullptr || Smst->SmmInstallConfigurationTable == nullptr) return;
  if (Smst->SmmInstallConfigurationTable(Smst, &SetupLockControlGuid, S.SetupLockControl,
                                         sizeof(S.SetupLockControl)) == EFI_SUCCESS) {
    S.ControlPublished = true;
  }
}

}  // namespace

void ScrambleSetupPassword(const CHAR16* Password, UINTN Units, CHAR16 Out[SETUP_PASSWORD_UNITS + 1]) {
  MemZero(Out, (SETUP_PASSWORD_UNITS + 1) * sizeof(CHAR16));
  if (Units > SETUP_PASSWORD_UNITS) Units = SETUP_PASSWORD_UNITS;
  if (Password != nullptr) MemCopy(Out, Password, Units * sizeof(CHAR16));
  for (UINTN I = 1; I <= SETUP_PASSWORD_UNITS; I++) {
    Out[I - 1] ^= (CHAR16)((I * SETUP_PASSWORD_MULTIPLIER) & 0xFFFF);
  }
}

bool SetupLockInForce() {
  const SetupState& S = gState.Setup;
  // Other SMM code may have changed the published block since the last write.
  const volatile UINT8* Control = S.SetupLockControl;
  return gState.Flags.SetupGuardArmed && Control[0] != 0 && S.SetupLockFlag != 0 && S.SetupBypassFlag == 0 &&
         Control[1] == 0;
}

UINTN CheckSetupPassword(const VOID* Data, UINTN DataSize) {
  UINT8 Stored[ORUVEX_SETUP_READ_SIZE];
  if (ReadOruvexSetup(Stored) != EFI_SUCCESS) return SETUP_PASSWORD_NONE;
  if (PasswordFieldsEmpty(Stored)) return SETUP_PASSWORD_NONE;
  if (Data == nullptr || DataSize == 0) return SETUP_PASSWORD_NONE;
  const UINT8* Bytes = (const UINT8*)Data;
  if (DataSize >= 2 && Bytes[DataSize - 2] == 0 && Bytes[DataSize - 1] == 0) DataSize -= 2;
  if (DataSize < 6 || DataSize > SETUP_PASSWORD_FIELD_SIZE) return SETUP_PASSWORD_WRONG;
  // Whole units only enter the scramble; an odd last byte stays in its unit's low half.
  CHAR16 Entry[SETUP_PASSWORD_UNITS + 1];
  MemZero(Entry, sizeof(Entry));
  MemCopy(Entry, Bytes, DataSize);
  CHAR16 Scrambled[SETUP_PASSWORD_UNITS + 1];
  ScrambleSetupPassword(Entry, SETUP_PASSWORD_UNITS, Scrambled);
  // An unset field is all zero; some entry scrambles to zeros, and it must not match it.
  const UINT8* Second = Stored + SETUP_PASSWORD_FIELD_SIZE;
  if (!AllZero(Second, SETUP_PASSWORD_FIELD_SIZE) && MemCompare(Scrambled, Second, SETUP_PASSWORD_FIELD_SIZE) == 0) {
    return SETUP_PASSWORD_SECOND;
  }
  if (!AllZero(Stored, SETUP_PASSWORD_FIELD_SIZE) && MemCompare(Scrambled, Stored, SETUP_PASSWORD_FIELD_SIZE) == 0) {
    return SETUP_PASSWORD_FIRST;
  }
  return SETUP_PASSWORD_WRONG;
}

void ReleaseLockIfNoPassword() {
  UINT8 Stored[ORUVEX_SETUP_READ_SIZE];
  if (ReadOruvexSetup(Stored) != EFI_SUCCESS || PasswordFieldsEmpty(Stored)) gState.Setup.SetupLockFlag = 0;
}

EFI_STATUS LockedWriteFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                             VOID* Data) {
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_SUCCESS;
  if (GuidEqual(VendorGuid, &MonotonicCounterGuid) && IsName(VariableName, u"MonotonicCounter")) {
    if (DataSize != 4 || Data == nullptr) return EFI_WRITE_PROTECTED;
    UINT8 Current[4] = {0, 0, 0, 0};
    UINTN Size = sizeof(Current);
    EFI_GUID Guid = MonotonicCounterGuid;
    CHAR16 Name[] = u"MonotonicCounter";
    if (EFI_ERROR(gState.Setup.ReadVariable(Name, &Guid, nullptr, &Size, Current))) return EFI_DEVICE_ERROR;
    UINT8 New[4];
    MemCopy(New, Data, sizeof(New));
    return ReadLe32(New) == (UINT32)(ReadLe32(Current) + 1) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  if (!MatchAny(EmergencyKeepFilters, VariableName, VendorGuid)) return EFI_SUCCESS;
  if (GuidEqual(VendorGuid, &MemoryOverwriteRequestControlLockGuid) ||
      GuidEqual(VendorGuid, &MemoryOverwriteControlDataGuid)) {
    return EFI_SUCCESS;
  }
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS SetupPasswordHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32, UINTN DataSize, VOID* Data) {
  if (!IsPasswordEntry(VariableName, VendorGuid)) return EFI_UNSUPPORTED;
  SetupState& S = gState.Setup;
  if (S.PasswordFailureCount == PASSWORD_FAILURE_LIMIT) return EFI_ACCESS_DENIED;
  switch (CheckSetupPassword(Data, DataSize)) {
    case SETUP_PASSWORD_NONE:
      if (DataSize == 6 && Data != nullptr && AllZero((const UINT8*)Data, 6)) {
        S.PasswordFailureCount = 0;
        S.SetupLockFlag = 0;
        return PasswordAcceptedStatus;
      }
      S.SetupLockFlag = 1;
      return EFI_NOT_READY;
    case SETUP_PASSWORD_FIRST:
    case SETUP_PASSWORD_SECOND:
      S.PasswordFailureCount = 0;
      S.SetupLockFlag = 0;
      return PasswordAcceptedStatus;
    default:
      // Every wrong entry counts, whatever the lock state: the mailbox can clear the lock from
      // outside SMM, and must not hand out fresh guesses by doing so.
      S.PasswordFailureCount++;
      S.SetupLockFlag = 1;
      return EFI_SECURITY_VIOLATION;
  }
}

EFI_STATUS SetupGuardHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_UNSUPPORTED;
  ReadGuardSetting();
  // This write may make "Setup" readable: the next one reads it again.
  if (MayChangeSetup(VariableName, VendorGuid)) gState.Setup.SetupReadDue = true;
  if (gState.Setup.SetupGuardSetting == 0) {
    if (IsPasswordEntry(VariableName, VendorGuid) || IsPasswordProbe(VariableName, VendorGuid)) {
      return EFI_NOT_STARTED;
    }
    return EFI_UNSUPPORTED;
  }
  if (GuidEqual(VendorGuid, &NvLockMailboxGuid) && IsName(VariableName, u"NvLockMailbox")) {
    return RunNvLockCommand(Attributes, DataSize, Data);
  }
  PublishSetupLockControl();
  const bool Locked = SetupLockInForce();
  // Unlocked, only the password variables and the protected rows concern the guard.
  const UINT64 Bits = GuidBits(*VendorGuid);
  if (!Locked && !MayHoldGuid(SetupProtectedGuids, Bits) && !MayHoldGuid(GuidBits(SetupPasswordGuid), Bits)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = RunHookList<SET_VARIABLE_HOOK>(SetupPasswordHooks, VariableName, VendorGuid, Attributes,
                                                    DataSize, Data);
  if (Status != EFI_UNSUPPORTED) return Status;
  if (IsPasswordProbe(VariableName, VendorGuid)) return PasswordAcceptedStatus;
  if (InSetupProtectedVariables(VariableName, VendorGuid)) return Locked ? EFI_SECURITY_VIOLATION : EFI_UNSUPPORTED;
  if (!Locked) return EFI_UNSUPPORTED;
  return EFI_ERROR(LockedWriteFilter(VariableName, VendorGuid, Attributes, DataSize, Data)) ? EFI_SECURITY_VIOLATION
                                                                                           : EFI_UNSUPPORTED;
}
