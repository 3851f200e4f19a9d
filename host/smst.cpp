// The SMM system table, its configuration table and the SMM base protocol that hands it out.
#include <string>

#include "host/platform_impl.h"

// smst_ carries a raw pointer into the smm_config_ vector, so this has to run after each change:
// push_back can move the storage and erase alters the count. An empty table is published as a null
// pointer with a count of zero.
inline void HostPlatform::Impl::PublishSmmConfig(HostPlatform& H) {
  H.smst_.NumberOfTableEntries = H.smm_config_.size();
  H.smst_.SmmConfigurationTable = H.smm_config_.empty() ? nullptr : H.smm_config_.data();
}

// Table and the search for the GUID together select the action. A listed GUID gets its pointer
// replaced, or its entry removed when Table is null; an unlisted one is appended, or answered with
// EFI_NOT_FOUND when Table is null.
EFI_STATUS EFIAPI HostPlatform::Impl::SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* Guid,
                                                                   VOID* Table, UINTN) {
  HostPlatform& H = P();
  const std::string D = GuidArg(Guid);
  EFI_STATUS S;
  // Failed can end the call with a status of its own before the arguments are looked at.
  if (Failed("SmmInstallConfigurationTable", D, &S)) return S;
  if (Guid == nullptr) return Done("SmmInstallConfigurationTable", D, EFI_INVALID_PARAMETER);
  for (auto It = H.smm_config_.begin(); It != H.smm_config_.end(); ++It) {
    if (It->VendorGuid == *Guid) {
      if (Table == nullptr) H.smm_config_.erase(It);
      else It->VendorTable = Table;
      PublishSmmConfig(H);
      return Done("SmmInstallConfigurationTable", D, EFI_SUCCESS);
    }
  }
  if (Table == nullptr) return Done("SmmInstallConfigurationTable", D, EFI_NOT_FOUND);
  H.smm_config_.push_back({*Guid, Table});
  PublishSmmConfig(H);
  return Done("SmmInstallConfigurationTable", D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* InSmram) {
  if (InSmram == nullptr) return Done("InSmm", "", EFI_INVALID_PARAMETER);
  *InSmram = P().opt_.InSmm ? TRUE : FALSE;
  return Done("InSmm", "", EFI_SUCCESS);
}

// Callers get the address of smst_ itself, so later updates by PublishSmmConfig show through
// pointers they already hold.
EFI_STATUS EFIAPI HostPlatform::Impl::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** Smst) {
  EFI_STATUS S;
  if (Failed("GetSmstLocation", "", &S)) return S;
  if (Smst == nullptr) return Done("GetSmstLocation", "", EFI_INVALID_PARAMETER);
  *Smst = &P().smst_;
  return Done("GetSmstLocation", "", EFI_SUCCESS);
}

void HostPlatform::BuildSmst() {
  smst_.Hdr.Signature = 0x54534D53;  // "SMST"
  smst_.SmmInstallConfigurationTable = Impl::SmmInstallConfigurationTable;
  smst_.SmmIo.Mem = {Impl::MemIo, Impl::MemIo};
  smst_.SmmIo.Io = {Impl::IoRead, Impl::IoWrite};
  smst_.SmmAllocatePool = Impl::SmmAllocatePool;
  smst_.SmmFreePool = Impl::SmmFreePool;
  smst_.SmmAllocatePages = Impl::SmmAllocatePages;
  smst_.SmmFreePages = Impl::SmmFreePages;
  smst_.NumberOfCpus = 1;
  smst_.SmmInstallProtocolInterface = Impl::SmmInstallProtocolInterface;
  smst_.SmmUninstallProtocolInterface = Impl::SmmUninstallProtocolInterface;
  smst_.SmmHandleProtocol = Impl::SmmHandleProtocol;
  smst_.SmmRegisterProtocolNotify = Impl::SmmRegisterProtocolNotify;
  smst_.SmmLocateHandle = Impl::SmmLocateHandle;
  smst_.SmmLocateProtocol = Impl::SmmLocateProtocol;
  smst_.SmiManage = Impl::SmiManage;
  smst_.SmiHandlerRegister = Impl::SmiHandlerRegister;
  smst_.SmiHandlerUnRegister = Impl::SmiHandlerUnRegister;

  smm_runtime_services_ = OriginalRuntimeSlots(true);
  smm_runtime_services_.Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  if (opt_.SmmRuntimeServicesEntry) {
    // Pushed directly, because SmmInstallConfigurationTable takes a null Table as a removal and
    // could not create the entry with a null pointer.
    smm_config_.push_back(
        {SmmRuntimeServicesTableGuid, opt_.SmmRuntimeServicesEntryNull ? nullptr : &smm_runtime_services_});
  }
  Impl::PublishSmmConfig(*this);

  // Platform interfaces that are there before the driver starts.
  auto Install = [this](const EFI_GUID& G, void* I) {
    // next_handle_ advances before use, so each interface sits on a handle of its own, 0x10 after
    // the previous one.
    smm_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), G, I});
  };
  if (opt_.BufferValidation) {
    buffer_validation_.ValidateBuffer = Impl::ValidateBuffer;
    Install(BufferValidationGuid, &buffer_validation_);
  }
  if (opt_.FlashProvider) Install(FlashDeviceProviderGuid, HostFlash::Provider());
  if (opt_.StatusCodeProtocol) Install(EFI_SMM_STATUS_CODE_PROTOCOL_GUID, status_codes_->Protocol());
}

// Null means either that the GUID is not listed or that its entry holds a null table.
void* HostPlatform::SmmConfigurationTable(const EFI_GUID& Guid) const {
  for (const auto& E : smm_config_)
    if (E.VendorGuid == Guid) return E.VendorTable;
  return nullptr;
}

// Takes the same path as a driver's call, so Failed and Done apply here too.
EFI_STATUS HostPlatform::InstallSmmConfigurationTable(const EFI_GUID& Guid, void* Table) {
  return Impl::SmmInstallConfigurationTable(&smst_, &Guid, Table, 0);
}
