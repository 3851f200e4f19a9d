// Fault sweeps: every flash operation of a request failing in turn (write, write that lands in
// part, erase, write-enable). The request reports the failure, the image equals the flash,
// nothing else changed, the failure is reported once by status code, and the store takes the
// next write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/powerloss.h"
#include "state.h"
#include "store/records.h"
#include "store/walk.h"

namespace {

// Runs a store request once without faults to count its flash operations, then replays it from the
// same flash bytes with one operation failing each time. FaultSweep is the engine; the tests hand
// it a preparation step and a request as callables. After each failure it checks the store, boots
// again, compares the contents with those read beforehand and writes one more variable. The
// snapshot of the prepared flash ties the replays together, so what a preparation does has to end
// up in the flash bytes.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 5);
  return v;
}

using Prepare = std::function<void(FlashStoreHarness&)>;
using Request = std::function<EFI_STATUS(FlashStoreHarness&)>;

enum class Fault { Write, PartialWrite, Erase, WriteEnable };
const char* Name(Fault f) {
  switch (f) {
    case Fault::Write: return "write";
    case Fault::PartialWrite: return "partial write";
    case Fault::Erase: return "erase";
    case Fault::WriteEnable: return "write-enable";
  }
  return "";
}

// With Loading, the request is the load itself and runs on the prepared flash without a boot first.
void FaultSweep(const char* name, bool spare, const Prepare& prepare, const Request& request, bool Loading = false) {
  auto start = std::chrono::steady_clock::now();
  FlashStoreHarness h(2048, spare);
  ASSERT_FALSE(EFI_ERROR(h.Boot()));
  prepare(h);
  const std::vector<uint8_t> snapshot = h.Flash.Bytes();
  // Must leave the flash as prepared: with Loading, the counting run below starts from these very
  // bytes, and a boot that already wrote to them would take away the operations to be counted.
  h.Boot(/*ReadOnly=*/true);
  const StoreContents before = ReadContents(h.Store);

  // The uninterrupted run: how many operations of each kind.
  if (!Loading) h.Boot();
  // The counters are running totals, so the request's own share is the difference between two
  // copies.
  HostFlash::Counters c0 = h.Flash.Count;
  ASSERT_FALSE(EFI_ERROR(request(h)));
  HostFlash::Counters c1 = h.Flash.Count;

  int cases = 0;
  for (Fault kind : {Fault::Write, Fault::PartialWrite, Fault::Erase, Fault::WriteEnable}) {
    // Both write faults take the write count. A request with 3 writes, 1 erase and 1 write-enable
    // gives 3 + 3 + 1 + 1 = 8 cases.
    uint64_t count = kind == Fault::Erase         ? c1.Erases - c0.Erases
                     : kind == Fault::WriteEnable ? c1.WriteEnables - c0.WriteEnables
                                                  : c1.Writes - c0.Writes;
    for (uint64_t n = 1; n <= count; n++) {
      SCOPED_TRACE(std::string(name) + ": " + Name(kind) + " #" + std::to_string(n));
      h.Flash.Bytes() = snapshot;
      h.Flash.Reboot();
      // Comes before the fault is armed and the codes are cleared, so that n counts the request's
      // operations and not those of the boot.
      if (!Loading) h.Boot();
      h.StatusCodes.Clear();
      std::vector<HostFlash::Op> log;
      h.Flash.Log = &log;
      switch (kind) {
        case Fault::Write: h.Flash.FailNthWrite(n); break;
        case Fault::PartialWrite: h.Flash.FailNthWrite(n, /*PartialBytes=*/1); break;
        case Fault::Erase: h.Flash.FailNthErase(n); break;
        case Fault::WriteEnable: h.Flash.FailNthWriteEnable(n); break;
      }
      EFI_STATUS st = request(h);
      // The log is a local of this iteration, so the flash has to let go of it before the checks
      // and boots that follow.
      h.Flash.Log = nullptr;
      // A one-byte write that "fails" after landing it has taken effect; every other fault fails.
      bool landed = false;
      if (kind == Fault::PartialWrite) {
        uint64_t seen = 0;
        for (const auto& op : log) {
          // Finds the nth write in the log and looks at its size. With writes of 4 bytes and then
          // 1 byte, n = 1 is torn after its first byte, while n = 2 is complete and the change may
          // survive.
          if (op.What == HostFlash::Op::Write && ++seen == n) landed = op.Size <= 1;
        }
      }
      if (!landed) ASSERT_TRUE(EFI_ERROR(st)) << std::hex << st;
      ASSERT_TRUE(h.ImageMatchesFlash());
      // Holds for a landed write too: whatever status the request returned, the fault is reported
      // exactly once.
      ASSERT_EQ(h.StatusCodes.CountOf(0x80000002, 0x00051008), 1u);
      h.Flash.ClearFaults();
      ASSERT_FALSE(EFI_ERROR(h.Boot()));
      if (!landed) ASSERT_EQ(Describe(ReadContents(h.Store)), Describe(before));
      // Read again instead of reusing the earlier contents, since after a landed write the new
      // value may be there.
      StoreContents want = ReadContents(h.Store);
      ASSERT_EQ(h.Set(u"Probe", TestGuidB, NV_BS_RT, {7, 7}), EFI_SUCCESS);
      want[Key(u"Probe", TestGuidB)] = VariableValue{NV_BS_RT, {7, 7}, 0};
      ASSERT_EQ(h.Boot(), EFI_SUCCESS);
      ASSERT_EQ(Describe(ReadContents(h.Store)), Describe(want));
      ASSERT_EQ(h.Flash.Count.NorViolations, 0u);
      cases++;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ faults   ] %-34s %4d failures  %.2f s\n", name, cases, seconds);
}

void Populate(FlashStoreHarness& h) {
  ASSERT_EQ(h.Set(u"One", TestGuidA, NV_BS_RT, Bytes(12, 1)), EFI_SUCCESS);
  ASSERT_EQ(h.Set(u"Two", TestGuidA, NV_BS_RT, Bytes(30, 2)), EFI_SUCCESS);
  ASSERT_EQ(h.Set(u"One", TestGuidA, NV_BS_RT, Bytes(12, 3)), EFI_SUCCESS);
}

void Crowd(FlashStoreHarness& h) {
  Populate(h);
  // Rewrites one variable until a 200-byte record no longer fits. The seed changes with each
  // round, so a round never repeats the value just before it.
  for (int i = 0; TailIsClean(&h.Store) && RecordSpaceAvailable(&h.Store, 200); i++) {
    ASSERT_EQ(h.Set(u"Two", TestGuidA, NV_BS_RT, Bytes(60, (uint8_t)i)), EFI_SUCCESS);
  }
}

VariableAuthState Stamp(uint64_t s) {
  VariableAuthState a = {};
  a.Stamp = s;
  a.KeyDigest[0] = 0xAB;
  return a;
}

class FaultSweeps : public ::testing::TestWithParam<bool> {};

TEST_P(FaultSweeps, RecordWrites) {
  bool spare = GetParam();
  FaultSweep("record, new GUID", spare, Populate,
             [](FlashStoreHarness& h) { return h.Set(u"New", TestGuidB, NV_BS_RT, Bytes(9, 1)); });
  FaultSweep("continuation", spare, Populate,
             [](FlashStoreHarness& h) { return h.Set(u"Two", TestGuidA, NV_BS_RT, Bytes(9, 1)); });
  FaultSweep("append", spare, Populate, [](FlashStoreHarness& h) {
    return h.Set(u"Two", TestGuidA, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, Bytes(4, 1));
  });
  FaultSweep("deletion", spare, Populate, [](FlashStoreHarness& h) { return h.Delete(u"One", TestGuidA); });
  FaultSweep("time-based record", spare, Populate, [](FlashStoreHarness& h) {
    VariableAuthState a = Stamp(3);
    return h.Set(u"db", TestGuidB, NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, Bytes(20, 1), &a);
  });
}

TEST_P(FaultSweeps, Loading) {
  bool spare = GetParam();
  // The erase happens after the sweep's first boot, so the snapshot holds blank flash and the load
  // under test has to start from nothing.
  FaultSweep("load of erased flash", spare, [](FlashStoreHarness& h) { h.Flash.Fill(0xFF); },
             [](FlashStoreHarness& h) { return h.Boot(); }, true);
  FaultSweep("load adopting an outside image", spare,
             [](FlashStoreHarness& h) {
               Populate(h);
               // Changes the flash bytes directly, past the store and the device's write path,
               // before the snapshot is taken.
               h.Flash.At(h.Access()->MainArea)[95] = 0xF8;
             },
             [](FlashStoreHarness& h) { return h.Boot(); }, true);
}

TEST(FaultSweepsTwoAreas, Rebuilds) {
  FaultSweep("rebuild cycle", true, Crowd, [](FlashStoreHarness& h) { return h.Rebuild(); });
  // Crowd stops once 200 bytes no longer fit, so this 300-byte value cannot go into the space that
  // is left.
  FaultSweep("write through rebuild", true, Crowd,
             [](FlashStoreHarness& h) { return h.Set(u"Big", TestGuidB, NV_BS_RT, Bytes(300, 1)); });
}

INSTANTIATE_TEST_SUITE_P(Geometry, FaultSweeps, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TwoAreas" : "OneArea"; });

}  // namespace
