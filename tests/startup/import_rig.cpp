/*
 * Boots the driver on a host platform and moves variables in and out of it for tests. The
 * constructor installs a hook that points the configuration table's HOB list entry at a private,
 * possibly edited copy; Boot starts or restarts the platform, after which Get and Set call the
 * driver's services. SeedFlash needs an earlier boot, because it takes the flash area and store
 * sizes from the driver's state.
 */
#include "startup/import_rig.h"

#include <cstring>

#include "platform/uefi_tables.h"
#include "services/get_variable.h"
#include "services/set_variable.h"

namespace irig {

EFI_GUID Guid(uint32_t N) { return EFI_GUID{0x7E57A000u + N, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, (uint8_t)N}}; }

Rig::Rig() {
  Opt.DefaultsFile = hostdefaults::BuiltinDefaultsFile();
  Opt.FlashSlack = 0;
  Opt.SmramSize = 4u << 20;  // ample for these stores, and cheap to set up at every boot
  // EditHobList is read when the hook runs, so a test may assign it after construction. The edit
  // precedes the allocation because it can change the list's length.
  BeforeEntry = [this](HostPlatform& Platform) {
    list_copy_ = Platform.HobList();
    if (EditHobList) EditHobList(list_copy_);
    list_.reset(new uint8_t[list_copy_.size()]);
    std::memcpy(list_.get(), list_copy_.data(), list_copy_.size());
    EFI_SYSTEM_TABLE* St = Platform.SystemTable();
    for (UINTN I = 0; I < St->NumberOfTableEntries; I++) {
      if (St->ConfigurationTable[I].VendorGuid == EfiHobListGuid) St->ConfigurationTable[I].VendorTable = list_.get();
    }
  };
}

EFI_STATUS Rig::Boot() {
  // With a platform already present, only the extra HOBs are passed on here; other changes to Opt
  // are not.
  if (!P) return BootedDriver::Boot();
  P->Options().ExtraGuidHobs = Opt.ExtraGuidHobs;
  return Reboot();
}

EFI_STATUS Rig::Get(const std::u16string& Name, const EFI_GUID& G, std::vector<uint8_t>* Data, uint32_t* Attributes) {
  std::u16string N = Name;
  EFI_GUID Copy = G;
  std::vector<uint8_t> Buffer(0x10000);
  UINTN Size = Buffer.size();
  UINT32 A = 0;
  EFI_STATUS S = GetVariable(N.data(), &Copy, &A, &Size, Buffer.data());
  if (S == EFI_SUCCESS) {
    if (Data) Data->assign(Buffer.begin(), Buffer.begin() + Size);
    if (Attributes) *Attributes = A;
  }
  return S;
}

EFI_STATUS Rig::Set(const std::u16string& Name, const EFI_GUID& G, uint32_t Attributes, const std::vector<uint8_t>& Data) {
  std::u16string N = Name;
  EFI_GUID Copy = G;
  std::vector<uint8_t> D = Data;
  return SmmVariableSetVariable(N.data(), &Copy, Attributes, D.size(), D.empty() ? nullptr : D.data());
}

void Rig::SeedFlash(const std::u16string& Name, const EFI_GUID& G, uint32_t Attributes, const std::vector<uint8_t>& Data) {
  // A failed assertion returns from SeedFlash alone, so the calling test carries on.
  const uint64_t Area = gState.Update.Flash.MainArea;
  ASSERT_NE(Area, 0u);
  ASSERT_TRUE(hostnvar::AppendRecord(P->Flash().At(Area), Nv()->Size, Nv()->HeaderSize, Name, G, Attributes, Data));
}

}  // namespace irig
