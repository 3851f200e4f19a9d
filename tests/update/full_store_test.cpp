// A store filled to the brim, driven through the entry points real callers use (the variable
// SMI handler from outside SMM, the SMM variable protocol, ready-to-lock): a write that does not
// fit is refused with EFI_OUT_OF_RESOURCES and changes nothing, no variable disappears but by
// its own delete, and `varsmm check` finds the image clean afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/booted_driver.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "state.h"

namespace {

constexpr uint32_t NvBsRt = 7;
const EFI_GUID Vendor = {0xF0F0F0F0, 0x1234, 0x5678, {1, 3, 5, 7, 9, 11, 13, 15}};
const EFI_GUID ProtectedGuid = {0x0EAB05C1, 0x766A, 0x4805, {0xA0, 0x39, 0x30, 0x81, 0xDE, 0x02, 0x10, 0xC7}};
const EFI_GUID InternalGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

using Key = std::pair<std::u16string, std::string>;
using View = std::map<Key, std::pair<uint32_t, std::vector<uint8_t>>>;

std::string GuidBytes(const EFI_GUID& G) { return std::string(reinterpret_cast<const char*>(&G), sizeof(G)); }

std::vector<uint8_t> Fill(size_t N, uint32_t Seed) {
  std::vector<uint8_t> D(N);
  for (size_t I = 0; I < N; I++) D[I] = (uint8_t)(Seed * 31 + I * 7);
  return D;
}

std::u16string Numbered(const char16_t* Prefix, int N) {
  std::u16string S = Prefix;
  S += (char16_t)(u'A' + N / 26 % 26);
  S += (char16_t)(u'A' + N % 26);
  return S;
}

class FullStore : public testkit::BootedDriver {
 public:
  explicit FullStore(uint64_t Size = 0x4000, bool Spare = true) {
    Options.StoreSize = Size;
    Options.SpareArea = Spare;
    Options.DefaultsFile = hostdefaults::BuiltinDefaultsFile();
    Options.SmramSize = 2ull << 20;
    EXPECT_EQ(Boot(), EFI_SUCCESS);
  }

  void Reboot() { ASSERT_EQ(BootedDriver::Reboot(), EFI_SUCCESS); }

  View All() {
    View Out;
    EFI_STATUS Final = 0;
    for (const VariableId& Id : C->ListVariables(&Final)) {
      std::vector<uint8_t> D;
      uint32_t A = 0;
      EXPECT_EQ(C->GetVariable(Id.Name, Id.Guid, &D, &A), EFI_SUCCESS);
      Out[{Id.Name, GuidBytes(Id.Guid)}] = {A, D};
    }
    EXPECT_EQ(Final, EFI_NOT_FOUND);
    return Out;
  }

  // Writes vendor variables from outside SMM, values of each size in turn, until the store
  // refuses one of that size: then not even a 1-byte value with a filler's name fits.
  // Returns the writes that reported success.
  int FillToTheBrim(std::initializer_list<size_t> Sizes = {200, 64, 16, 4, 1}) {
    int N = 0, Accepted = 0;
    for (size_t Size : Sizes) {
      for (;; N++) {
        std::vector<uint8_t> Flash = P->Flash().Bytes();
        EFI_STATUS S = C->SetVariable(Numbered(u"Fill", N), Vendor, NvBsRt, Fill(Size, N));
        if (S == EFI_SUCCESS) {
          Accepted++;
          Written[{Numbered(u"Fill", N), GuidBytes(Vendor)}] = {NvBsRt, Fill(Size, N)};
          continue;
        }
        EXPECT_EQ(S, EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(P->Flash().Bytes() == Flash) << "a refused write changed the flash";
        N++;
        break;
      }
    }
    return Accepted;
  }

  // Every variable that was written reads its value.
  void ExpectEverythingWritten(const char* When) {
    View Now = All();
    for (const auto& [K, V] : Written) {
      auto It = Now.find(K);
      ASSERT_NE(It, Now.end()) << When << ": lost " << std::string(K.first.begin(), K.first.end());
      EXPECT_EQ(It->second, V) << When << ": " << std::string(K.first.begin(), K.first.end()) << " changed";
    }
  }

  // `varsmm check` over the flash as it is.
  int ToolCheck() {
    char Path[] = "/tmp/varsmm-full-XXXXXX";
    int Fd = mkstemp(Path);
    if (Fd < 0) return -1;
    const std::vector<uint8_t>& B = P->Flash().Bytes();
    bool Ok = write(Fd, B.data(), B.size()) == (ssize_t)B.size();
    close(Fd);
    std::string Cmd = std::string(VARSMM_TOOL) + " check " + Path + " > /dev/null 2>&1";
    int Rc = Ok ? std::system(Cmd.c_str()) : -1;
    unlink(Path);
    return Rc;
  }

  View Written;
};

// 81 writes of 200-byte vendor variables into a 16 KiB area: the ones that do not fit are
// refused, and every one that reported success is still there, also after a reboot.
TEST(FullStore, EveryAcceptedWriteStays) {
  FullStore F;
  int Accepted = 0;
  for (int N = 0; N < 81; N++) {
    std::vector<uint8_t> Flash = F.P->Flash().Bytes();
    EFI_STATUS S = F.C->SetVariable(Numbered(u"Vendor", N), Vendor, NvBsRt, Fill(200, N));
    if (S == EFI_SUCCESS) {
      Accepted++;
      F.Written[{Numbered(u"Vendor", N), GuidBytes(Vendor)}] = {NvBsRt, Fill(200, N)};
    } else {
      EXPECT_EQ(S, EFI_OUT_OF_RESOURCES) << N;
      EXPECT_TRUE(F.P->Flash().Bytes() == Flash) << N;
    }
  }
  EXPECT_LT(Accepted, 81);  // the area cannot hold them all
  F.ExpectEverythingWritten("after the writes");
  F.Reboot();
  F.ExpectEverythingWritten("after a reboot");
  EXPECT_EQ(F.ToolCheck(), 0);
}

enum class Via { Os, Smm, SmmAfterLock };

struct FullCase {
  const char* What;
  Via Path;
  const char16_t* Name;
  const EFI_GUID* Guid;
  size_t Size;
};

// A store full of live variables (boot options and HwErrRecSupport among them), then one write
// that does not fit: refused, nothing changed, whoever asks and whatever it writes.
TEST(FullStore, AWriteThatDoesNotFitIsRefusedAndChangesNothing) {
  const FullCase Cases[] = {
      {"small new vendor variable from the OS", Via::Os, u"Newcomer", &Vendor, 40},
      {"BootOrder growing by two entries from the OS", Via::Os, u"BootOrder", &EFI_GLOBAL_VARIABLE, 40},
      {"a new boot option from the OS", Via::Os, u"Boot0009", &EFI_GLOBAL_VARIABLE, 40},
      {"an existing vendor variable growing", Via::Os, u"FillAA", &Vendor, 260},
      {"a protected variable from SMM before ready-to-lock", Via::Smm, u"Keep", &ProtectedGuid, 40},
      {"an internal variable from SMM before ready-to-lock", Via::Smm, u"MonotonicCounter", &InternalGuid, 40},
      {"a protected variable from SMM after ready-to-lock", Via::SmmAfterLock, u"Keep", &ProtectedGuid, 40},
      {"a large vendor variable from SMM", Via::Smm, u"Large", &Vendor, 3000},
  };
  for (const FullCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    FullStore F;
    std::vector<uint8_t> Order = {1, 0, 2, 0};
    ASSERT_EQ(F.C->SetVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, Fill(60, 1)), EFI_SUCCESS);
    ASSERT_EQ(F.C->SetVariable(u"Boot0002", EFI_GLOBAL_VARIABLE, NvBsRt, Fill(60, 2)), EFI_SUCCESS);
    ASSERT_EQ(F.C->SetVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, NvBsRt, Order), EFI_SUCCESS);
    ASSERT_GT(F.FillToTheBrim(), 10);
    if (Case.Path == Via::SmmAfterLock) ASSERT_EQ(F.P->SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);
    View Before = F.All();
    const testkit::StoreSnapshot Stores = F.Snapshot();
    EFI_STATUS S = Case.Path == Via::Os ? F.C->SetVariable(Case.Name, *Case.Guid, NvBsRt, Fill(Case.Size, 99))
                                        : F.SmmSet(Case.Name, *Case.Guid, NvBsRt, Fill(Case.Size, 99));
    EXPECT_EQ(S, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(testkit::Unchanged(Stores, F.Snapshot())) << "a refused write";
    EXPECT_TRUE(F.All() == Before) << "a refused write changed a variable";
    F.Reboot();
    View After = F.All();
    for (const auto& [K, V] : Before) {
      if (K.first == u"MemoryOverwriteRequestControl") continue;  // ready-to-lock's own
      auto It = After.find(K);
      ASSERT_NE(It, After.end()) << "lost " << std::string(K.first.begin(), K.first.end());
      EXPECT_EQ(It->second, V);
    }
    EXPECT_EQ(F.ToolCheck(), 0);
  }
}

// Ready-to-lock writes the memory-overwrite variables through the same write path: into a
// nearly full store they fit or fail, and no user variable goes.
TEST(FullStore, ReadyToLockKeepsEveryUserVariable) {
  for (size_t Last : {1u, 4u, 16u}) {
    SCOPED_TRACE(Last);
    FullStore F;
    // The memory-overwrite pair is absent, so that ready-to-lock has to create it.
    F.C->SetVariable(u"MemoryOverwriteRequestControl",
                     {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}}, 0, {});
    ASSERT_GT(F.FillToTheBrim({200, 64, Last}), 10);
    ASSERT_EQ(F.P->SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);
    F.ExpectEverythingWritten("after ready-to-lock");
    F.Reboot();
    F.ExpectEverythingWritten("after a reboot");
    EXPECT_EQ(F.ToolCheck(), 0);
  }
}

// Without a spare area the same holds: a refused write erases nothing.
TEST(FullStore, WithoutSpareAreaARefusalErasesNothing) {
  FullStore F(0x4000, false);
  ASSERT_GT(F.FillToTheBrim(), 10);
  uint64_t Erases = F.P->Flash().Count.Erases;
  const testkit::StoreSnapshot Stores = F.Snapshot();
  EXPECT_EQ(F.C->SetVariable(u"Newcomer", Vendor, NvBsRt, Fill(40, 5)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(F.P->Flash().Count.Erases, Erases);
  EXPECT_TRUE(testkit::Unchanged(Stores, F.Snapshot()));
  F.ExpectEverythingWritten("after the refusal");
  EXPECT_EQ(F.ToolCheck(), 0);
}

}  // namespace
