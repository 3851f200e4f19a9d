/*
 * Takes one host platform and one variable client through boot, lock, runtime and reset, with two
 * flags recording the phases already passed. Boot comes first, since requests, phases and Reboot
 * dereference P or C unchecked. Requests from outside SMM go through C, while the Smm calls look
 * the protocol up on P each time.
 */
#include "common/booted_driver.h"

#include "platform/uefi_tables.h"

namespace testkit {

EFI_STATUS BootedDriver::Boot() {
  Shutdown();
  P = std::make_unique<HostPlatform>(Options);
  // Prepare is called here only for the hook, which needs a prepared platform before the entry
  // runs.
  if (BeforeEntry) {
    P->Prepare();
    BeforeEntry(*P);
  }
  EFI_STATUS Status = P->Boot();
  C = std::make_unique<VariableClient>(*P);
  return Status;
}

EFI_STATUS BootedDriver::Reboot() {
  ready_to_lock_ = exit_boot_services_ = false;
  P->Reset();
  if (BeforeEntry) {
    P->Prepare();
    BeforeEntry(*P);
  }
  if (!C) C = std::make_unique<VariableClient>(*P);
  return P->Boot();
}

void BootedDriver::Shutdown() {
  // The client goes first because it was built on *P.
  C.reset();
  P.reset();
  ResetDriverState();
  ready_to_lock_ = exit_boot_services_ = false;
}

void BootedDriver::ReadyToLock() {
  if (ready_to_lock_) return;
  // A failed ASSERT returns with the flag still false, so the next call signals again.
  ASSERT_EQ(P->SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);
  ready_to_lock_ = true;
}

void BootedDriver::ExitBootServices() {
  if (exit_boot_services_) return;
  ReadyToLock();
  P->SignalEventGroup(EfiEventGroupExitBootServicesGuid);
  ASSERT_EQ(C->ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(P->SignalSmmProtocol(SmmExitBootServicesProtocolGuid), EFI_SUCCESS);
  exit_boot_services_ = true;
}

EFI_SMM_VARIABLE_PROTOCOL* BootedDriver::Smm() const {
  return static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P->LocateSmmProtocol(EfiSmmVariableProtocolGuid));
}

EFI_STATUS BootedDriver::SmmSet(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                const std::vector<uint8_t>& Data) {
  std::u16string N = Name;
  EFI_GUID G = Guid;
  std::vector<uint8_t> D = Data;
  return Smm()->SmmSetVariable(N.data(), &G, Attributes, D.size(), D.empty() ? nullptr : D.data());
}

EFI_STATUS BootedDriver::SmmGet(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                                uint32_t* Attributes) {
  std::u16string N = Name;
  EFI_GUID G = Guid;
  UINTN Size = 0;
  UINT32 A = 0;
  // A null buffer of size 0 asks for the length. EFI_SUCCESS here is taken as an empty value; on
  // other errors Data keeps its old content.
  EFI_STATUS S = Smm()->SmmGetVariable(N.data(), &G, &A, &Size, nullptr);
  if (S == EFI_BUFFER_TOO_SMALL) {
    Data->assign(Size, 0xCC);
    S = Smm()->SmmGetVariable(N.data(), &G, &A, &Size, Data->data());
  } else if (S == EFI_SUCCESS) {
    Data->clear();
  }
  if (Attributes) *Attributes = A;
  return S;
}

::testing::AssertionResult Unchanged(const StoreSnapshot& Before, const StoreSnapshot& After) {
  if (Before == After) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "changed: " << FirstDifference(Before, After);
}

}  // namespace testkit
