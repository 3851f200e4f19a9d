// The rig over the whole driver on the host platform: a SetVariable through the SMM variable
// protocol, cut at every byte it programs or erases, rebooted through the real entry point.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "common/powerloss.h"
#include "host/platform.h"
#include "platform/smm.h"
#include "state.h"

namespace {

const EFI_GUID kVendor = TestGuidB;

EFI_SMM_VARIABLE_PROTOCOL* Variables(HostPlatform& P) {
  return static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
}

EFI_STATUS Set(HostPlatform& P, const char16_t* Name, std::vector<uint8_t> Data) {
  std::u16string n = Name;
  EFI_GUID g = kVendor;
  return Variables(P)->SmmSetVariable(n.data(), &g, NV_BS_RT, Data.size(), Data.data());
}

// The test's own variables, read back through the service.
std::map<std::u16string, std::vector<uint8_t>> Read(HostPlatform& P) {
  std::map<std::u16string, std::vector<uint8_t>> out;
  for (const char16_t* name : {u"Alpha", u"Beta", u"Gamma", u"Probe"}) {
    std::u16string n = name;
    EFI_GUID g = kVendor;
    UINT32 attrs = 0;
    std::vector<uint8_t> buf(4096);
    UINTN size = buf.size();
    if (Variables(P)->SmmGetVariable(n.data(), &g, &attrs, &size, buf.data()) == EFI_SUCCESS) {
      buf.resize(size);
      out[n] = buf;
    }
  }
  return out;
}

TEST(DriverPowerLoss, SetVariableThroughTheServiceSurvivesEveryCut) {
  HostOptions o;
  o.StoreSize = 0x4000;
  o.SpareArea = true;
  o.SmramSize = 2ull << 20;
  HostPlatform P(o);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // Start-up located the status-code interface through the SMM services and reported the
  // rebuild of the erased flash.
  EXPECT_GE(P.StatusCodes().CountOf(EFI_PROGRESS_CODE, STORE_REBUILD_PROGRESS), 1u);
  ASSERT_EQ(Set(P, u"Alpha", {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(Set(P, u"Beta", std::vector<uint8_t>(40, 7)), EFI_SUCCESS);
  ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
  std::map<std::u16string, std::vector<uint8_t>> after;

  struct Step {
    const char* Name;
    std::function<void()> Run;
    bool Fill;  // crowd the store first, so the request goes through a rebuild
  } steps[] = {
      {"service: new variable", [&] { Set(P, u"Gamma", std::vector<uint8_t>(30, 9)); }, false},
      {"service: new value", [&] { Set(P, u"Beta", std::vector<uint8_t>(41, 8)); }, false},
      {"service: deletion", [&] { Set(P, u"Alpha", {}); }, false},
      {"service: write through a rebuild", [&] { Set(P, u"Gamma", std::vector<uint8_t>(900, 5)); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    ASSERT_EQ(P.Reboot(), EFI_SUCCESS);  // the sweep left the flash as it found it
    if (step.Fill) {
      VariableStore* nv = gState.Store.Set.NvStore;
      for (int i = 0; nv->GuidTop - 16 * nv->GuidCount - nv->RecordEnd > 700; i++) {
        ASSERT_EQ(Set(P, u"Beta", std::vector<uint8_t>(300, (uint8_t)i)), EFI_SUCCESS);
      }
    }
    ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
    const auto before = Read(P);
    PowerLossSweep s;
    // A rebuild erases whole areas: by default the cuts fall on operation edges and a spread.
    s.MaxPoints = step.Fill ? 100 : 3000;
    s.Flash = &P.Flash();
    s.Boot = [&] { ASSERT_EQ(P.Reboot(), EFI_SUCCESS); };
    s.Run = step.Run;
    s.AfterBaseline = [&](const PowerLossResult&) {
      after = Read(P);
      EXPECT_NE(after, before);
    };
    s.Check = [&](const CutPoint& cp) {
      auto now = Read(P);
      ASSERT_TRUE(now == before || now == after) << "cut " << cp.Bytes << (cp.Torn ? " torn" : "");
      ASSERT_EQ(Set(P, u"Probe", {(uint8_t)cp.Bytes}), EFI_SUCCESS);
      ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
      now[u"Probe"] = {(uint8_t)cp.Bytes};
      ASSERT_TRUE(Read(P) == now) << "cut " << cp.Bytes;
      ASSERT_EQ(P.Flash().Count.NorViolations, 0u);
    };
    PowerLossResult r = RunPowerLossSweep(s);
    std::printf("[ sweep    ] %-34s %6llu bytes  %6llu cuts  %.2f s\n", step.Name, (unsigned long long)r.Bytes,
                (unsigned long long)r.CutPoints, r.Seconds);
    if (HasFailure()) return;
  }
}

}  // namespace
