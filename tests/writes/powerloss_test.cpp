// Power cut at every byte of whole SetVariable requests, rebuilds included: after the reboot
// every variable reads its value from before or after the request, nothing else changed, the
// image equals the flash and the store takes a write.
#include <gtest/gtest.h>

#include <functional>

#include "common/powerloss.h"
#include "platform/guids.h"
#include "writes/rig.h"

using wrig::Pattern;
using wrig::Rig;

namespace {

const EFI_GUID Vendor = {0xD1D1D1D1, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t NvBs = 3;

using Values = std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>>;

// Leaves the store a few bytes short of its tail, so that the next write rebuilds it.
void NearlyFull(Rig& R) {
  int I = 0;
  while (R.Nv()->RecordEnd + 260 < R.Nv()->GuidTop - 16 * R.Nv()->GuidCount) {
    ASSERT_EQ(R.Set(u"Churn", Vendor, NvBs, Pattern(150, I++)), EFI_SUCCESS);
  }
}

void Sweep(const char* Label, bool Spare, const std::function<void(Rig&)>& Prepare,
           const std::function<EFI_STATUS(Rig&)>& Request) {
  SCOPED_TRACE(Label);
  Rig R({0x2000, Spare});
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Stays", Vendor, NvBs, Pattern(40, 1)), EFI_SUCCESS);
  Prepare(R);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const Values Before = R.All();
  Values After;

  PowerLossSweep S;
  S.Flash = &R.Flash();
  S.Boot = [&] { ASSERT_EQ(R.Boot(), EFI_SUCCESS); };
  S.Run = [&] { Request(R); };
  S.AfterBaseline = [&](const PowerLossResult&) {
    After = R.All();
    EXPECT_NE(After, Before);
  };
  uint64_t Cuts = 0, Lost = 0;
  S.Check = [&](const CutPoint& Cp) {
    Cuts++;
    Values Now = R.All();
    bool Whole = Now == Before || Now == After;
    if (!Whole && !Spare) {
      // Without a spare area a cut while the records are written back loses the ones not yet
      // rewritten: what is left must be a subset of the state before, with the request's own
      // variable before or after.
      Lost++;
      for (auto& [K, V] : Now) {
        auto B = Before.find(K);
        auto A = After.find(K);
        ASSERT_TRUE((B != Before.end() && B->second == V) || (A != After.end() && A->second == V))
            << "cut " << Cp.Bytes;
      }
    } else {
      ASSERT_TRUE(Whole) << "cut " << Cp.Bytes << (Cp.Torn ? " torn" : "");
    }
    ASSERT_TRUE(std::vector<uint8_t>(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size) == R.MainAreaBytes());
    ASSERT_EQ(R.Set(u"Probe", Vendor, NvBs, {(uint8_t)Cp.Bytes}), EFI_SUCCESS) << "cut " << Cp.Bytes;
    ASSERT_EQ(R.Flash().Count.NorViolations, 0u);
  };
  PowerLossResult Result = RunPowerLossSweep(S);
  EXPECT_GT(Result.CutPoints, 0u);
  std::printf("[ sweep    ] %-36s %6llu bytes %6llu cuts %4llu with losses\n", Label,
              (unsigned long long)Result.Bytes, (unsigned long long)Cuts, (unsigned long long)Lost);
  if (Spare) EXPECT_EQ(Lost, 0u);
}

TEST(PowerLoss, NewVariable) {
  Sweep("new variable", true, [](Rig&) {}, [](Rig& R) { return R.Set(u"Fresh", Vendor, NvBs, Pattern(70, 2)); });
}

TEST(PowerLoss, UpdateAndDelete) {
  Sweep("update", true, [](Rig& R) { R.Set(u"Value", Vendor, NvBs, Pattern(30, 3)); },
        [](Rig& R) { return R.Set(u"Value", Vendor, NvBs, Pattern(50, 4)); });
  Sweep("delete", true, [](Rig& R) { R.Set(u"Value", Vendor, NvBs, Pattern(30, 3)); },
        [](Rig& R) { return R.Set(u"Value", Vendor, 0, {}); });
}

TEST(PowerLoss, UpdateThatRebuildsWithSpareArea) {
  Sweep("update through a rebuild", true, [](Rig& R) { NearlyFull(R); },
        [](Rig& R) { return R.Set(u"Churn", Vendor, NvBs, Pattern(300, 99)); });
}

TEST(PowerLoss, NewVariableThatRebuildsWithSpareArea) {
  Sweep("new variable through a rebuild", true, [](Rig& R) { NearlyFull(R); },
        [](Rig& R) { return R.Set(u"Newcomer", Vendor, NvBs, Pattern(300, 98)); });
}

TEST(PowerLoss, RebuildWithoutSpareAreaPinsTheLossWindow) {
  Sweep("rebuild in place", false, [](Rig& R) { NearlyFull(R); },
        [](Rig& R) { return R.Set(u"Churn", Vendor, NvBs, Pattern(300, 97)); });
}

}  // namespace
