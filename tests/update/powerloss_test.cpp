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
void SweepRequest(const char* name, uint64_t areaSize, bool spare, const Step& prepare, const Step& request,
                  bool changes = true) {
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
  s.AfterBaseline = [&](const PowerLossResult&) {
    after = ReadContents(h.Store);
    if (changes) EXPECT_NE(Describe(before), Describe(after)) << "the request changes nothing";
    if (!changes) EXPECT_EQ(Describe(before), Describe(after));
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
       // The cut may stop it anywhere; the sweep judges what the flash holds.
       (void)WriteContinuation(first, ns, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, more.size(), more.data(),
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

TEST(RebuildPowerLoss, RebuildCycleWithSpareAreaLosesNothing) {
  SweepRequest("rebuild cycle, spare", 2048, true, FillWithSupersededValues,
               [](FlashStoreHarness& h) { h.Rebuild(); }, /*changes=*/false);
}

// A store of realistic size: many variables and GUIDs. Its rebuild changes more bytes than a
// default run cuts at, so by default the cuts fall on every operation's edges plus an even
// spread; VARSMM_EXHAUSTIVE=1 cuts at every byte.
TEST(RebuildPowerLoss, LargerStoreRebuildWithSpareArea) {
  auto prepare = [](FlashStoreHarness& h) {
    for (int i = 0; i < 60; i++) {
      EFI_GUID g = TestGuidA;
      g.Data1 += (uint32_t)(i % 7);
      char16_t name[8] = {u'V', (char16_t)(u'a' + i % 26), (char16_t)(u'a' + i / 26), 0};
      ASSERT_EQ(h.Set(name, g, NV_BS_RT, Bytes(40 + i, (uint8_t)i)), EFI_SUCCESS);
      if (i % 3 == 0) ASSERT_EQ(h.Set(name, g, NV_BS_RT, Bytes(20, (uint8_t)(i + 1))), EFI_SUCCESS);
      if (i % 5 == 0) ASSERT_EQ(h.Delete(name, g), EFI_SUCCESS);
    }
  };
  SweepRequest("rebuild cycle, 16 KiB, spare", 16384, true, prepare, [](FlashStoreHarness& h) { h.Rebuild(); },
               /*changes=*/false);
}

// Without a spare area the only area is erased and the records are written back one by one:
// from the moment the erase reaches the area's length field until the last record's signature
// is on flash, a cut loses exactly the variables not yet written back.
TEST(RebuildPowerLoss, RebuildInPlacePinsTheLossWindow) {
  FlashStoreHarness h(2048, false);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  FillWithSupersededValues(h);
  ASSERT_EQ(h.Set(u"Three", TestGuidB, NV_BS_RT, Bytes(17, 8)), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  const StoreContents full = ReadContents(h.Store);
  std::vector<VariableKey> order;  // write-back order: address order of the old store
  for (UINT8* r = FirstLiveRecord(&h.Store); r; r = NextLiveRecord(r, &h.Store)) {
    for (const auto& [k, v] : full) {
      UINTN ns;
      if (RecordMatchesName(r, k.Name.c_str(), reinterpret_cast<const EFI_GUID*>(k.Guid.data()), &ns, &h.Store)) {
        order.push_back(k);
      }
    }
  }
  ASSERT_EQ(order.size(), full.size());

  PowerLossSweep s;
  s.Flash = &h.Flash;
  s.Boot = [&] { ASSERT_FALSE(EFI_ERROR(h.Boot())); };
  s.Run = [&] { h.Rebuild(); };
  uint64_t eraseStart = 0, windowEnd = 0;
  bool sawErase = false;
  std::vector<uint64_t> signatureEnds;
  s.AfterBaseline = [&](const PowerLossResult& r) {
    EXPECT_EQ(Describe(ReadContents(h.Store)), Describe(full));
    // The write-back schedule of the uninterrupted run.
    for (const auto& op : r.Ops) {
      if (op.What == HostFlash::Op::Erase && !sawErase) {
        sawErase = true;
        eraseStart = op.BytesBefore;
      }
      if (sawErase && op.What == HostFlash::Op::Write && op.Size == 4) {
        signatureEnds.push_back(op.BytesBefore + 4);
      }
    }
    ASSERT_EQ(signatureEnds.size(), order.size());
    windowEnd = signatureEnds.back();
  };
  auto prefix = [&](uint64_t k) {
    StoreContents c;
    for (size_t i = 0; i < signatureEnds.size() && signatureEnds[i] <= k; i++) c[order[i]] = full.at(order[i]);
    return c;
  };
  uint64_t lost = 0;
  s.Check = [&](const CutPoint& cp) {
    StoreContents now = ReadContents(h.Store);
    bool inWindow = cp.Bytes >= eraseStart + 33 && cp.Bytes < windowEnd;
    if (!cp.Torn) {
      StoreContents want = inWindow ? prefix(cp.Bytes) : full;
      ASSERT_EQ(Describe(now), Describe(want)) << "cut " << cp.Bytes;
      if (now != full) lost++;
    } else {
      ASSERT_TRUE(now == full || now == prefix(cp.Bytes) || now == prefix(cp.Bytes + 1))
          << "cut " << cp.Bytes << " torn: " << Describe(now);
    }
    ASSERT_TRUE(h.ImageMatchesFlash());
    ASSERT_EQ(h.Set(u"Probe", TestGuidB, NV_BS_RT, Bytes(3, 1)), EFI_SUCCESS);
    ASSERT_EQ(h.Flash.Count.NorViolations, 0u);
  };
  PowerLossResult full_run = RunPowerLossSweep(s);
  Report("rebuild in place, no spare", full_run);
  std::printf("[ window   ] loss window %llu of %llu bytes (erase at %llu, last signature at %llu)\n",
              (unsigned long long)lost, (unsigned long long)full_run.Bytes, (unsigned long long)eraseStart,
              (unsigned long long)windowEnd);
  EXPECT_EQ(lost, windowEnd - (eraseStart + 33));
}

// Loading itself writes: it adopts an area written outside (one state byte), or builds a fresh
// area over erased flash. A cut there leaves a store that loads, with the same variables.
class LoadPowerLoss : public ::testing::TestWithParam<bool> {};

TEST_P(LoadPowerLoss, AdoptionAndFreshAreaSurviveEveryCut) {
  struct Case {
    const char* Name;
    bool Populated;
  } cases[] = {{"load adopts outside image", true}, {"load builds fresh area", false}};
  for (const auto& c : cases) {
    FlashStoreHarness h(2048, GetParam());
    ASSERT_FALSE(EFI_ERROR(h.Boot()));
    if (c.Populated) {
      Populate(h);
      // Mark the area as written outside: stored state 0xF8.
      h.Flash.At(h.Access()->MainArea)[72 + 23] = 0xF8;
    } else {
      h.Flash.Fill(0xFF);
    }
    ASSERT_EQ(h.Boot(/*ReadOnly=*/true), c.Populated ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED);
    const StoreContents before = ReadContents(h.Store);
    PowerLossSweep s;
    s.Flash = &h.Flash;
    s.Boot = [] {};
    s.Run = [&] { h.Boot(); };
    s.AfterBaseline = [&](const PowerLossResult& r) {
      EXPECT_GT(r.Bytes, 0u);
      ASSERT_EQ(h.Boot(), EFI_SUCCESS);
    };
    s.Check = [&](const CutPoint& cp) {
      EFI_STATUS st = h.Boot();
      ASSERT_FALSE(EFI_ERROR(st)) << "cut " << cp.Bytes;
      ASSERT_EQ(Describe(ReadContents(h.Store)), Describe(before)) << "cut " << cp.Bytes;
      ASSERT_EQ(h.Set(u"Probe", TestGuidB, NV_BS_RT, Bytes(3, 1)), EFI_SUCCESS);
      ASSERT_EQ(h.Boot(), EFI_SUCCESS);
      ASSERT_EQ(ReadContents(h.Store).count(Key(u"Probe", TestGuidB)), 1u);
      ASSERT_EQ(h.Flash.Count.NorViolations, 0u);
    };
    Report(c.Name, RunPowerLossSweep(s));
  }
}

INSTANTIATE_TEST_SUITE_P(Geometry, LoadPowerLoss, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TwoAreas" : "OneArea"; });

INSTANTIATE_TEST_SUITE_P(Geometry, RecordPowerLoss, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TwoAreas" : "OneArea"; });

}  // namespace
