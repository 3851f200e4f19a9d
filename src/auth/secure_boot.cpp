#include "auth/secure_boot.h"

#include "auth/auth_write.h"
#include "board/board_filters.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "../state.h"  // the driver-wide state
#include "store/lookup.h"
#include "store/records.h"
#include "support/request_source.h"
#include "support/support.h"

namespace {

constexpr UINT32 ATTR_BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 ATTR_NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 ATTR_NV_BS_RT = ATTR_NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

const CHAR16* const ReadOnlyStatusNames[] = {u"SetupMode",        u"SecureBoot",  u"AuditMode",  u"DeployedMode",
                                             u"VendorKeys",       u"SignatureSupport", u"dbDefault", u"dbxDefault",
                                             u"dbtDefault",       u"dbrDefault",  u"PKDefault",  u"KEKDefault"};

bool NameIs(const CHAR16* Name, const CHAR16* Expected) { return StrCmp16(Name, Expected) == 0; }

UINT8 SetupModeByMode(UINT32 Mode) { return (Mode == ModeSetup || Mode == ModeAudit) ? 1 : 0; }

UINT8 ReadCmos(UINT8 Index) {
  EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Smst == nullptr || Smst->SmmIo.Io.Write == nullptr || Smst->SmmIo.Io.Read == nullptr) return 0;
  UINT8 Value = 0;
  Smst->SmmIo.Io.Write(&Smst->SmmIo, SMM_IO_UINT8, 0x70, 1, &Index);
  Smst->SmmIo.Io.Read(&Smst->SmmIo, SMM_IO_UINT8, 0x71, 1, &Value);
  return Value;
}

bool RunKeyAccessHooks() {
  const AUTH_BOOL_HOOK* List = gState.Auth.KeyAccessHooks != nullptr ? gState.Auth.KeyAccessHooks : KeyAccessHooks;
  for (UINTN I = 0; List[I] != nullptr; I++) {
    if (List[I]()) return true;
  }
  return false;
}

// The variables whose presence or value entitles key management: the board's two access
// variables, the setup pages' settings (byte 1 selects custom mode) and their factory alias.
bool IsKeyAuthorityVariable(const CHAR16* Name, const EFI_GUID* Guid) {
  if (GuidEqual(Guid, &SecureBootSetupGuid)) {
    return NameIs(Name, u"SecureBootSetup") || NameIs(Name, u"KeloFtmSecureBootSetup");
  }
  if (GuidEqual(Guid, &SystemAccessGuid)) return NameIs(Name, u"SystemAccess");
  if (GuidEqual(Guid, &OruSecureBootAccessGuid)) return NameIs(Name, u"OruSecureBootAccess");
  return false;
}

// A status byte in place when the volatile store holds it as a plain one-byte record, else
// through Write.
[[nodiscard]] EFI_STATUS PublishStatusByte(const CHAR16* Name, UINT8 Value, STATUS_BYTE_WRITE Write) {
  UINTN NameSize = 0;
  UINT8* First = nullptr;
  UINT8* Last = nullptr;
  VariableStore* Store = nullptr;
  VariableStore* Volatile = gState.Store.Set.VolatileStore;
  if (FindVariable(Name, &EFI_GLOBAL_VARIABLE, &NameSize, &First, &Last, &Store, nullptr, nullptr, nullptr) &&
      Store != nullptr && Store == Volatile && Store->Access != nullptr) {
    UINT8* Record = LastRecordOfChain(Last != nullptr ? Last : First, Store);
    UINTN Size = 0;
    UINT8* Data = Record != nullptr ? RecordData(Record, NameSize, Store, &Size) : nullptr;
    // In place only where no record checksum covers the byte.
    if (Data != nullptr && Size == 1 && (RecordFlags(Record) & NVAR_EXT_HEADER) == 0) {
      const StoreAccess* Access = Store->Access;
      bool Ok = !EFI_ERROR(Access->BeginWrite(Access, Data, 1));
      if (Ok) Ok = !EFI_ERROR(Access->ProgramRange(Access, Data, 1, &Value));
      (void)Access->EndWrite(Access, Data, 1);  // what reached the store decides
      if (Ok) return EFI_SUCCESS;
    }
  }
  return Write(Name, &EFI_GLOBAL_VARIABLE, ATTR_BS_RT, Value);
}

[[nodiscard]] EFI_STATUS StoreDeploymentMode(SecureBootMode Mode, STATUS_BYTE_WRITE Write) {
  EFI_STATUS Status = Write(u"DeploymentModeNv", &DeploymentModeNvGuid, ATTR_NV_BS_RT, (UINT8)Mode);
  if (!EFI_ERROR(Status)) gState.Auth.CurrentSecureBootMode = Mode;
  return Status;
}

// Beyond User and Setup, Audit and Deployed change too (Audit to Deployed on enrolment,
// Deployed to Setup on removal); "SetupMode" is published whenever its value changes.
[[nodiscard]] EFI_STATUS ChangeSecureBootMode(SecureBootMode NewMode, STATUS_BYTE_WRITE Write) {
  UINT32 Current = gState.Auth.CurrentSecureBootMode;
  if (Current > ModeDeployed) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = StoreDeploymentMode(NewMode, Write);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Before = SetupModeByMode(Current);
  UINT8 After = SetupModeByMode(NewMode);
  if (Before == After) return EFI_SUCCESS;
  return PublishStatusByte(u"SetupMode", After, Write);
}

[[nodiscard]] EFI_STATUS RefreshSecureBootState(STATUS_BYTE_WRITE Write) {
  bool Enrolled = IsPlatformKeyEnrolled();
  UINT32 Mode = gState.Auth.CurrentSecureBootMode;
  EFI_STATUS Status = EFI_SUCCESS;
  INT32 Target = -1;
  if (Enrolled && Mode == ModeSetup) Target = ModeUser;
  if (!Enrolled && Mode == ModeUser) Target = ModeSetup;
  if (Enrolled && Mode == ModeAudit) Target = ModeDeployed;
  if (!Enrolled && Mode == ModeDeployed) Target = ModeSetup;
  if (Target >= 0) {
    Status = ChangeSecureBootMode((SecureBootMode)Target, Write);
    if (EFI_ERROR(Status)) return Status;
  }
  // SecureBoot tells the OS how this boot was started, so once the OS runs it stays as it is.
  if (!gState.Flags.PreBootPhase || gState.Flags.ExitBootServicesFlag) return Status;
  RefreshSecureBootSetupCache();
  UINT8 SecureBoot = (Enrolled && gState.Auth.SecureBootSetupCache[0] == 1) ? 1 : 0;
  return Write(u"SecureBoot", &EFI_GLOBAL_VARIABLE, ATTR_BS_RT, SecureBoot);
}

}  // namespace

EFI_STATUS InitSecureBootState() {
  AuthState& Auth = gState.Auth;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  Auth.CurrentSecureBootMode = ModeUser;
  if (!EFI_ERROR(FindVariableData(u"DeploymentModeNv", &DeploymentModeNvGuid, nullptr, &Data, &Size)) && Size != 0) {
    Auth.CurrentSecureBootMode = Data[0];
  }
  Auth.VendorKeysState = 1;
  EFI_STATUS Status = FindVariableData(u"VendorKeysNv", &VendorKeysNvGuid, nullptr, &Data, &Size);
  if (!EFI_ERROR(Status) && Size != 0) Auth.VendorKeysState = Data[0];
  gState.Flags.PreBootPhase = true;
  RefreshSecureBootSetupCache();
  return Status;
}

EFI_STATUS EFIAPI SignatureServiceNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE) {
  if (Interface == nullptr && gState.Startup.Smst != nullptr) {
    gState.Startup.Smst->SmmLocateProtocol(Protocol != nullptr ? Protocol : &SignatureServiceGuid, nullptr,
                                           &Interface);
  }
  if (Interface != nullptr) gState.Auth.SignatureService = (const SignatureServiceProtocol*)Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID*, VOID*, EFI_HANDLE) {
  gState.Flags.PreBootPhase = false;
  EFI_RUNTIME_SERVICES* Services = gState.Startup.SmmRuntimeServices;
  if (Services != nullptr && Services->SetVariable != nullptr) {
    CHAR16 Name[] = u"AuthVarPreBootPhase";
    EFI_GUID Guid = SecureBootSetupGuid;
    UINT8 Zero = 0;
    // Only a notice to the boot phases after this one; the phase has ended either way.
    (void)Services->SetVariable(Name, &Guid, ATTR_BS_RT, 1, &Zero);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SecureBootSetupGuard(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32, UINTN DataSize, VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_UNSUPPORTED;
  // Key-management authority is read from variables that anyone could create; after
  // ready-to-lock only SMM code may change them, so what they grant was set by SMM code or
  // before. Checked before the CMOS switch, which code outside SMM can flip too.
  if (IsKeyAuthorityVariable(VariableName, VendorGuid) && CurrentRequestSource() == REQUEST_UNTRUSTED) {
    return EFI_WRITE_PROTECTED;
  }
  if (!GuidEqual(VendorGuid, &SecureBootSetupGuid)) return EFI_UNSUPPORTED;
  if (NameIs(VariableName, u"SecureBootSetup")) {
    if (gState.Auth.AliasWriteActive) return EFI_UNSUPPORTED;
    if ((ReadCmos(SECURE_BOOT_SETUP_CMOS_INDEX) & SECURE_BOOT_SETUP_CMOS_OPEN) != 0) return EFI_UNSUPPORTED;
    if (gState.Flags.ExitBootServicesFlag) return EFI_WRITE_PROTECTED;
    if (!RunKeyAccessHooks()) return EFI_WRITE_PROTECTED;
    if (DataSize != SECURE_BOOT_SETUP_SIZE) return EFI_WRITE_PROTECTED;
    return EFI_UNSUPPORTED;
  }
  if (NameIs(VariableName, u"KeloFtmSecureBootSetup")) {
    if (gState.Auth.AliasWriteActive) return EFI_UNSUPPORTED;
    if (DataSize == 0 || Data == nullptr || ((const UINT8*)Data)[0] != 1) return EFI_WRITE_PROTECTED;
    return WRITE_AS_SECURE_BOOT_SETUP;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS SecureBootKeyStored(const CHAR16* VariableName, const EFI_GUID* VendorGuid, EFI_STATUS CoreStatus,
                               STATUS_BYTE_WRITE Write) {
  if (EFI_ERROR(CoreStatus) || VariableName == nullptr || VendorGuid == nullptr) return CoreStatus;
  const AuthVariableKind Kind = ClassifyAuthVariable(VariableName, VendorGuid);
  if (Kind == PrivateAuthenticated) return CoreStatus;

  // The key is stored: what follows only brings the mode and status variables along.
  AuthState& Auth = gState.Auth;
  if (KeyManagementAuthorised() && Auth.CurrentSecureBootMode != ModeSetup &&
      Auth.CurrentSecureBootMode != ModeAudit && Auth.VendorKeysState != 0) {
    Auth.VendorKeysState = 0;
    if (!EFI_ERROR(Write(u"VendorKeysNv", &VendorKeysNvGuid, ATTR_NV_BS, 0))) {
      (void)PublishStatusByte(u"VendorKeys", 0, Write);  // published again at the next boot
    }
  }
  if (Kind == PlatformKey) (void)RefreshSecureBootState(Write);  // derived again at the next boot
  return EFI_SUCCESS;
}

EFI_STATUS ReadOnlyStatusHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32, UINTN, VOID*) {
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_UNSUPPORTED;
  bool Protected = false;
  if (GuidEqual(VendorGuid, &EFI_GLOBAL_VARIABLE)) {
    for (const CHAR16* Name : ReadOnlyStatusNames) {
      if (NameIs(VariableName, Name)) {
        Protected = true;
        break;
      }
    }
  } else if (GuidEqual(VendorGuid, &DeploymentModeNvGuid)) {
    Protected = NameIs(VariableName, u"DeploymentModeNv");
  } else if (GuidEqual(VendorGuid, &VendorKeysNvGuid)) {
    Protected = NameIs(VariableName, u"VendorKeysNv");
  }
  if (!Protected) return EFI_UNSUPPORTED;
  if (gState.Flags.ExitBootServicesFlag) return EFI_WRITE_PROTECTED;
  const UINT8* Data = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(FindVariableData(VariableName, VendorGuid, nullptr, &Data, &Size))) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}
