// The driver entry: library set-up, then the driver entry proper, in their fixed order.
#include "startup/entry.h"

#include "platform/platform.h"
#include "startup/deps.h"
#include "startup/handoff.h"
#include "support/smm_services.h"
#include "../state.h"
#include "support/support.h"

namespace {

inline constexpr EFI_GUID OruPeiVarStrGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

const EFI_SMM_VARIABLE_PROTOCOL SmmVariableProtocol = {GetVariable, GetNextVariableName, SmmVariableSetVariable,
                                                       QueryVariableInfo};
const EFI_SMM_VARIABLE_PROTOCOL VariableServiceInterface = {GetVariable, GetNextVariableName, SetVariableEntry,
                                                            QueryVariableInfo};

EFI_SMM_SYSTEM_TABLE2* LocateSmst(EFI_BOOT_SERVICES* Bs) {
  if (Bs == nullptr || Bs->LocateProtocol == nullptr) return nullptr;
  EFI_SMM_BASE2_PROTOCOL* Base2 = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr, (VOID**)&Base2)) || Base2 == nullptr) {
    return nullptr;
  }
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  if (Base2->GetSmstLocation == nullptr || EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst))) return nullptr;
  return Smst;
}

// The SMRAM map. The first call only asks for the size, so its status is not examined.
void ReadSmramMap() {
  StartupState& S = gState.Startup;
  EFI_BOOT_SERVICES* Bs = S.BootServices;
  if (Bs == nullptr || Bs->LocateProtocol == nullptr) return;
  EFI_SMM_ACCESS2_PROTOCOL* Access = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&EfiSmmAccess2ProtocolGuid, nullptr, (VOID**)&Access)) || Access == nullptr ||
      Access->GetCapabilities == nullptr) {
    return;
  }
  UINTN Size = 0;
  Access->GetCapabilities(Access, &Size, nullptr);
  EFI_SMRAM_DESCRIPTOR* Map = (EFI_SMRAM_DESCRIPTOR*)AllocateSmramPool(Size);
  if (Map == nullptr) return;
  // A map that changed size between the two calls is only read as far as the buffer goes.
  UINTN Filled = Size;
  Access->GetCapabilities(Access, &Filled, Map);
  if (Filled > Size) Filled = Size;
  S.SmramRanges = Map;
  S.SmramRangeCount = Filled / sizeof(EFI_SMRAM_DESCRIPTOR);
}

void CreateCertificatePool() {
  if (ScratchPoolExists()) return;
  VOID* Block = AllocateSmramPool(SCRATCH_POOL_BLOCK_SIZE);
  if (Block != nullptr) InitScratchPool(Block);
}

void LocateBufferValidation() {
  StartupState& S = gState.Startup;
  S.BufferValidation = nullptr;
  if (S.Smst == nullptr || S.Smst->SmmLocateProtocol == nullptr) return;
  VOID* Interface = nullptr;
  if (!EFI_ERROR(S.Smst->SmmLocateProtocol(&BufferValidationGuid, nullptr, &Interface))) {
    S.BufferValidation = (BufferValidationInterface*)Interface;
  }
}

void FindDxeServices() {
  VOID* Table = nullptr;
  gState.Startup.DxeServices = EFI_ERROR(GetConfigurationTable(&EfiDxeServicesTableGuid, &Table))
                                   ? nullptr
                                   : (DXE_SERVICES*)Table;
}

// The variable policy engine with its SMI handler, and the built-in check handler.
void SetUpPolicyAndChecks() {
  StartupState& S = gState.Startup;
  if (!S.PolicyEngineSetUp) {
    S.PolicyEngineSetUp = true;
    // Policies judge the stores as they are: no read hook, no runtime view.
    InitVariablePolicy(ReadStoredVariable);
  }
  if (S.Smst != nullptr && S.Smst->SmiHandlerRegister != nullptr) {
    EFI_HANDLE Dispatch = nullptr;
    S.Smst->SmiHandlerRegister(PolicyCommHandler, &VariablePolicyHandlerGuid, &Dispatch);
  }
  if (!gState.Flags.CheckLockFlag) RegisterCheckHandler(LateWriteProtectHandler);
}

// Boot services end for this driver at the SMM exit-boot-services notification, or (when it
// runs outside SMRAM) at the exit-boot-services event group.
void TrackExitBootServices() {
  StartupState& S = gState.Startup;
  EFI_BOOT_SERVICES* Bs = S.BootServices;
  if (Bs == nullptr) return;
  EFI_SMM_BASE2_PROTOCOL* Base2 = nullptr;
  BOOLEAN InSmram = FALSE;
  if (Bs->LocateProtocol != nullptr && !EFI_ERROR(Bs->LocateProtocol(&EfiSmmBase2ProtocolGuid, nullptr, (VOID**)&Base2)) &&
      Base2 != nullptr && Base2->InSmm != nullptr && !EFI_ERROR(Base2->InSmm(Base2, &InSmram)) && InSmram) {
    EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
    if (Base2->GetSmstLocation != nullptr && !EFI_ERROR(Base2->GetSmstLocation(Base2, &Smst)) && Smst != nullptr &&
        Smst->SmmRegisterProtocolNotify != nullptr) {
      VOID* Registration = nullptr;
      Smst->SmmRegisterProtocolNotify(&SmmExitBootServicesProtocolGuid, SmmExitBootServicesNotification,
                                      &Registration);
    }
    return;
  }
  if (Bs->CreateEventEx != nullptr) {
    EFI_EVENT Event = nullptr;
    Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ExitBootServicesEvent, nullptr,
                      &EfiEventGroupExitBootServicesGuid, &Event);
  }
}

void LibrarySetUp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  StartupState& S = gState.Startup;
  S.ImageHandle = ImageHandle;
  S.SystemTable = SystemTable;
  S.BootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  S.RuntimeServices = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  S.SmmRuntimeServices = S.RuntimeServices;
  S.Smst = LocateSmst(S.BootServices);
  ReadSmramMap();
  // The trace output needs no set-up on this platform.
  CreateCertificatePool();
  FindSmmRuntimeServices();
  LocateBufferValidation();
  FindDxeServices();
  SetUpPolicyAndChecks();
  TrackExitBootServices();
}

// The services: the lock key, the Secure Boot state, "HwErrRecSupport", the SMI handler, the
// ready-to-lock notification and the five interfaces.
[[nodiscard]] EFI_STATUS ServiceStartUp() {
  EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Smst == nullptr) return EFI_NOT_READY;

  ClearMorLockKey();

  if (!EFI_ERROR(InitSecureBootState())) {
    VOID* Registration = nullptr;
    VOID* Service = nullptr;
    if (EFI_ERROR(Smst->SmmLocateProtocol(&SignatureServiceGuid, nullptr, &Service)) || Service == nullptr) {
      Smst->SmmRegisterProtocolNotify(&SignatureServiceGuid, SignatureServiceNotification, &Registration);
    } else {
      // It only records the interface.
      (void)SignatureServiceNotification(&SignatureServiceGuid, Service, nullptr);
    }
    Smst->SmmRegisterProtocolNotify(&PreBootEndProtocolGuid, EndPreBootPhase, &Registration);
  }

  CHAR16 HwErrRecSupport[] = u"HwErrRecSupport";
  EFI_GUID GlobalGuid = EFI_GLOBAL_VARIABLE;
  UINT16 One = 1;
  // A store that cannot take it keeps what it had (the operating system then sees no support);
  // the lock below holds either way.
  (void)SetVariablePipeline(HwErrRecSupport, &GlobalGuid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                            sizeof(One), &One);
  LockVariable(HwErrRecSupport, &GlobalGuid);
  LockVariable(u"OruPeiVarStr", &OruPeiVarStrGuid);

  EFI_HANDLE Dispatch = nullptr;
  EFI_STATUS Status = Smst->SmiHandlerRegister(VariableCommHandler, &VariableServiceGuid, &Dispatch);
  if (EFI_ERROR(Status)) return Status;

  VOID* Registration = nullptr;
  Smst->SmmRegisterProtocolNotify(&EfiSmmReadyToLockGuid, ReadyToLockNotification, &Registration);

  EFI_HANDLE Handle = nullptr;
  Smst->SmmInstallProtocolInterface(&Handle, &EfiSmmVariableProtocolGuid, EFI_NATIVE_INTERFACE,
                                    (VOID*)&SmmVariableProtocol);
  Smst->SmmInstallProtocolInterface(&Handle, &VariableServiceGuid, EFI_NATIVE_INTERFACE,
                                    (VOID*)&VariableServiceInterface);
  Smst->SmmInstallProtocolInterface(&Handle, &StoreUpdateInterfaceGuid, EFI_NATIVE_INTERFACE,
                                    StoreUpdateInterfaceTable());
  Smst->SmmInstallProtocolInterface(&Handle, &VarCheckInterfaceGuid, EFI_NATIVE_INTERFACE, (VOID*)&gVarCheckInterface);
  return Smst->SmmInstallProtocolInterface(&Handle, &VariablePolicyInterfaceGuid, EFI_NATIVE_INTERFACE,
                                           (VOID*)&gVariablePolicyInterface);
}

[[nodiscard]] EFI_STATUS DriverEntry() {
  StartupState& S = gState.Startup;
  FindSmmRuntimeServices();
  S.FlashRange.Length = FLASH_RANGE_TO_FETCH;

  // The handoff is read through the pre-SMM stage's own service, never the SMM table.
  if (S.RuntimeServices == nullptr || S.RuntimeServices->GetVariable == nullptr) return EFI_NOT_READY;
  CHAR16 MailboxName[sizeof(NvramMailboxName) / sizeof(CHAR16)];
  MemCopy(MailboxName, NvramMailboxName, sizeof(MailboxName));
  EFI_GUID ServiceGuid = VariableServiceGuid;
  NvramMailbox Mailbox = {};
  UINTN Size = sizeof(Mailbox);
  EFI_STATUS Status = S.RuntimeServices->GetVariable(MailboxName, &ServiceGuid, nullptr, &Size, &Mailbox);
  if (EFI_ERROR(Status)) return Status;
  S.Mailbox = Mailbox;

  Status = BuildStores();
  if (EFI_ERROR(Status)) return Status;
  Status = TakeOver(&S.Mailbox);
  if (EFI_ERROR(Status)) return Status;
  // Built once, over the stores as the takeover left them; until then lookups walk.
  EnableNameIndex();
  IndexRebuild();
  // The handoff was read; a mailbox that cannot be deleted is read again at the next boot.
  (void)SetVariablePipeline(MailboxName, &ServiceGuid, 0, 0, nullptr);

  Status = ServiceStartUp();
  if (EFI_ERROR(Status)) return Status;

  // Each import writes what it can; what it could not is left to the phases that made it.
  (void)FindVariableStoreHob();
  (void)CollectEarlyWrites();
  (void)ImportVariableStoreHob();

  MirrorStores(TRUE, TRUE);

  if (S.Mailbox.CompleteHandoff == nullptr) return EFI_NOT_READY;
  Status = S.Mailbox.CompleteHandoff();
  if (EFI_ERROR(Status)) return Status;

  if (S.SmmRuntimeServices != nullptr) {
    S.SmmRuntimeServices->GetVariable = GetVariable;
    S.SmmRuntimeServices->GetNextVariableName = GetNextVariableName;
    S.SmmRuntimeServices->SetVariable = SetVariableEntry;
    S.SmmRuntimeServices->QueryVariableInfo = QueryVariableInfo;
  }
  return Status;
}

}  // namespace

void FindSmmRuntimeServices() {
  StartupState& S = gState.Startup;
  const EFI_SMM_SYSTEM_TABLE2* Smst = S.Smst;
  if (Smst == nullptr || Smst->SmmConfigurationTable == nullptr) return;
  for (UINTN I = 0; I < Smst->NumberOfTableEntries; I++) {
    const EFI_CONFIGURATION_TABLE& Entry = Smst->SmmConfigurationTable[I];
    if (GuidEqual(&Entry.VendorGuid, &SmmRuntimeServicesTableGuid)) {
      if (Entry.VendorTable != nullptr) S.SmmRuntimeServices = (EFI_RUNTIME_SERVICES*)Entry.VendorTable;
      return;
    }
  }
}

EFI_STATUS EFIAPI SmmExitBootServicesNotification(const EFI_GUID*, VOID*, EFI_HANDLE) {
  gState.Flags.SmmExitBootServicesFlag = true;
  return EFI_SUCCESS;
}

void EFIAPI ExitBootServicesEvent(EFI_EVENT, VOID*) { gState.Flags.SmmExitBootServicesFlag = true; }

EFI_STATUS EFIAPI VariableSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetUp(ImageHandle, SystemTable);
  EFI_STATUS Status = DriverEntry();
  if (EFI_ERROR(Status)) {
    StartupState& S = gState.Startup;
    if (S.SmramRanges != nullptr) {
      FreeBuffer(S.SmramRanges);
      S.SmramRanges = nullptr;
      S.SmramRangeCount = 0;
    }
  }
  return Status;
}
