// Power-loss sweeps over record writes, deletions, continuations and rebuilds: after a cut at
// any byte, plain or torn, the store loads, holds the state before or after the request and
// nothing else, its image equals the flash, and it still takes a write.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/powerloss.h"
#include "state.h"
#include "store/records.h"
#include "store/walk.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

void Report(const char* name, const PowerLossResult& r) {
  std::printf("[ sweep    ] %-34s %6llu bytes  %6llu cuts  %.2f s\n", name, (unsigned long long)r.Bytes,
              (unsigned long long)r.CutPoints, r.Seconds);
}

using Step = std::function<void(FlashStoreHarness&)>;

// The standard invariant: before or after, image equals flash, a further write works and
// survives a reboot, no NOR violation.
void SweepRequest(const char* name, uint64_t areaSize, bool spare, const Step& prepare, const Step& request) {
  FlashStoreHarness h(areaSize, spare);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  prepare(h);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  const StoreContents before = ReadContents(h.Store);
  StoreContents after;

  PowerLossSweep s;
  s.Flash = &h.Flash;
  s.Boot = [&] { ASSERT_FALSE(EFI_ERROR(h.Boot())) << "load status " << std::hex << h.LoadStatus; };
  s.Run = [&] { request(h); };
  s.AfterBaseline = [&] {
    after = ReadContents(h.Store);
    EXPECT_NE(Describe(before), Describe(after)) << "the request changes nothing";
  };
  s.Check = [&](const CutPoint& cp) {
    StoreContents now = ReadContents(h.Store);
    ASSERT_TRUE(now == before || now == after)
        << "cut " << cp.Bytes << (cp.Torn ? " torn" : "") << ": " << Describe(now) << "\nbefore " << Describe(before)
        << "\nafter  " << Describe(after);
    ASSERT_TRUE(h.ImageMatchesFlash());
    std::vector<uint8_t> probe = Bytes(5, (uint8_t)cp.Bytes);
    ASSERT_EQ(h.Set(u"Probe", TestGuidB, NV_BS_RT, probe), EFI_SUCCESS) << "cut " << cp.Bytes;
    now[Key(u"Probe", TestGuidB)] = VariableValue{NV_BS_RT, probe, 0};
    ASSERT_FALSE(EFI_ERROR(h.Boot()));
    ASSERT_EQ(Describe(ReadContents(h.Store)), Describe(now));
    ASSERT_EQ(h.Flash.Count.NorViolations, 0u);
  };
  PowerLossResult r = RunPowerLossSweep(s);
  Report(name, r);
  EXPECT_GT(r.CutPoints, 0u);
  EXPECT_EQ(h.Flash.Count.NorViolations, 0u);
}

void Populate(FlashStoreHarness& h) {
  ASSERT_EQ(h.Set(u"One", TestGuidA, NV_BS_RT, Bytes(12, 1)), EFI_SUCCESS);
  ASSERT_EQ(h.Set(u"Two", TestGuidA, NV_BS_RT, Bytes(30, 2)), EFI_SUCCESS);
  ASSERT_EQ(h.Set(u"One", TestGuidA, NV_BS_RT, Bytes(12, 3)), EFI_SUCCESS);
  ASSERT_EQ(h.Set(u"\u0416ide", TestGuidA, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes(3, 4)),
            EFI_SUCCESS);
}

VariableAuthState Stamped(uint64_t stamp) {
  VariableAuthState a = {};
  a.Stamp = stamp;
  for (int i = 0; i < 32; i++) a.KeyDigest[i] = (uint8_t)(0x40 + i);
  return a;
}

constexpr uint32_t TIME_AUTH = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t COUNT_AUTH = NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;

struct RequestCase {
  const char* Name;
  Step Request;
};

const RequestCase kRequests[] = {
    {"record, new GUID", [](FlashStoreHarness& h) { h.Set(u"Fresh", TestGuidB, NV_BS_RT, Bytes(20, 9)); }},
    {"record, known GUID", [](FlashStoreHarness& h) { h.Set(u"Three", TestGuidA, NV_BS_RT, Bytes(9, 9)); }},
    {"record, UTF-16 name, no data",
     [](FlashStoreHarness& h) { h.Set(u"\u0100\u0101", TestGuidA, NV_BS_RT, {}); }},
    {"continuation", [](FlashStoreHarness& h) { h.Set(u"Two", TestGuidA, NV_BS_RT, Bytes(31, 7)); }},
    {"append",
     [](FlashStoreHarness& h) {
       UINTN ns;
       UINT8* first = FindInStore(u"Two", &TestGuidA, &ns, &h.Store);
       std::vector<uint8_t> more = Bytes(6, 5);
       WriteContinuation(first, ns, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, more.size(), more.data(),
                         LastRecordOfChain(first, &h.Store), nullptr, &h.Store);
     }},
    {"deletion", [](FlashStoreHarness& h) { h.Delete(u"One", TestGuidA); }},
    {"time-based record",
     [](FlashStoreHarness& h) {
       VariableAuthState a = Stamped(77);
       h.Set(u"db", TestGuidB, TIME_AUTH, Bytes(40, 1), &a);
     }},
    {"counter-based record",
     [](FlashStoreHarness& h) {
       VariableAuthState a = Stamped(5);
       h.Set(u"Ctr", TestGuidA, COUNT_AUTH, Bytes(8, 1), &a);
     }},
};

class RecordPowerLoss : public ::testing::TestWithParam<bool> {};

TEST_P(RecordPowerLoss, EveryRequestSurvivesEveryCut) {
  for (const auto& c : kRequests) {
    SCOPED_TRACE(c.Name);
    SweepRequest(c.Name, 4096, GetParam(), Populate, c.Request);
    if (HasFailure()) return;
  }
}

TEST_P(RecordPowerLoss, TimeBasedContinuationKeepsOldOrNewStamp) {
  auto prepare = [](FlashStoreHarness& h) {
    Populate(h);
    VariableAuthState a = Stamped(10);
    ASSERT_EQ(h.Set(u"KEK", TestGuidB, TIME_AUTH, Bytes(50, 1), &a), EFI_SUCCESS);
  };
  auto request = [](FlashStoreHarness& h) {
    VariableAuthState a = Stamped(11);
    h.Set(u"KEK", TestGuidB, TIME_AUTH | EFI_VARIABLE_APPEND_WRITE, Bytes(10, 2), &a);
  };
  SweepRequest("time-based append", 4096, GetParam(), prepare, request);
}

void FillWithSupersededValues(FlashStoreHarness& h) {
  Populate(h);
  for (int i = 0; TailIsClean(&h.Store) && RecordSpaceAvailable(&h.Store, 200); i++) {
    ASSERT_EQ(h.Set(u"Two", TestGuidA, NV_BS_RT, Bytes(60, (uint8_t)i)), EFI_SUCCESS);
  }
}

TEST(RebuildPowerLoss, WriteThatNeedsARebuildWithSpareArea) {
  // A small store full of superseded values: the write goes through a rebuild.
  auto request = [](FlashStoreHarness& h) { h.Set(u"Big", TestGuidB, NV_BS_RT, Bytes(300, 3)); };
  SweepRequest("write through rebuild, spare", 2048, true, FillWithSupersededValues, request);
}

INSTANTIATE_TEST_SUITE_P(Geometry, RecordPowerLoss, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TwoAreas" : "OneArea"; });

}  // namespace
