// The write path through a real start-up on the host platform: the built-in defaults file
// provisions an erased flash, writes go through the SMM variable protocol and survive resets.
#include <gtest/gtest.h>

#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "update/write_rig.h"

namespace {

// Drives writes, reads and a reset through the variable protocol of one HostPlatform. Locate wraps
// the protocol in a Client, whose Set and Get turn vectors into the pointer and size pairs the
// protocol takes. The test then compares values before and after Reboot on the same platform
// object.
const EFI_GUID Vendor = {0xF1F1F1F1, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Client {
  EFI_SMM_VARIABLE_PROTOCOL* Smm;
  EFI_STATUS Set(std::u16string Name, EFI_GUID Guid, UINT32 Attributes, std::vector<uint8_t> Data) {
    return Smm->SmmSetVariable(Name.data(), &Guid, Attributes, Data.size(), Data.empty() ? nullptr : Data.data());
  }
  std::vector<uint8_t> Get(std::u16string Name, EFI_GUID Guid) {
    std::vector<uint8_t> D(4096);
    UINTN Size = D.size();
    UINT32 A = 0;
    // Size goes in as the 4096-byte capacity and comes back as the value's length. A failed read
    // yields the single byte 0xEE, which matches no value expected below.
    if (EFI_ERROR(Smm->SmmGetVariable(Name.data(), &Guid, &A, &Size, D.data()))) return {0xEE};
    D.resize(Size);
    return D;
  }
};

Client Locate(HostPlatform& P) {
  return {static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid))};
}

TEST(Platform, BuiltinDefaultsProvisionAnErasedFlashAndWritesSurviveResets) {
  HostOptions O;
  O.StoreSize = 0x8000;
  O.DefaultsFile = hostdefaults::BuiltinDefaultsFile();
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  Client C = Locate(P);
  ASSERT_NE(C.Smm, nullptr);
  EXPECT_EQ(C.Get(u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
  EXPECT_EQ(C.Get(u"VendorKeysNv", hostdefaults::VendorKeysNvGuid), (std::vector<uint8_t>{1}));
  EXPECT_TRUE(gState.Flags.ExternalRequestFlag);

  // Sizes run from 100 to 299 bytes, 39900 in total against a 32768-byte store, so the writes can
  // all succeed only if space held by superseded values is reclaimed.
  for (int I = 0; I < 200; I++) {
    ASSERT_EQ(C.Set(u"Counter", Vendor, 7, wrig::Pattern(100 + I, I)), EFI_SUCCESS) << I;
  }
  ASSERT_EQ(C.Set(u"Timeout", EFI_GLOBAL_VARIABLE, 7, {2, 0}), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.ExternalRequestFlag);
  UINT64 Max = 0, Remaining = 0, Largest = 0;
  ASSERT_EQ(C.Smm->SmmQueryVariableInfo(7, &Max, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Max, O.StoreSize);
  EXPECT_LT(Remaining, O.StoreSize);

  ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
  // Fetch the protocol again, so that no pointer from before the reboot is used.
  C = Locate(P);
  EXPECT_EQ(C.Get(u"Counter", Vendor), wrig::Pattern(299, 199));
  EXPECT_EQ(C.Get(u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{2, 0}));
  // Zero size and attributes delete the written value {2, 0}, and the read falls back to the
  // default {5, 0}.
  ASSERT_EQ(C.Set(u"Timeout", EFI_GLOBAL_VARIABLE, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(C.Get(u"Timeout", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{5, 0}));
  EXPECT_EQ(P.Flash().Count.NorViolations, 0u);
}

}  // namespace
