// The host NOR flash: bit rules, counters, faults, power cuts, torn bytes, file backing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/flash.h"

namespace {

// Pins down how the simulated NOR flash behaves, since other tests rely on its counters and
// faults. Programming can only clear bits and needs an open write-enable window; erasing sets
// bytes back to 0xFF. Faults and power cuts are armed on the device first and strike a later
// operation. The last two tests go through the device table, which works on whichever device is
// current, and compare it with direct calls.
constexpr uint64_t B = HostFlash::DefaultBase;

TEST(HostFlash, ProgrammingOnlyClearsBitsAndCountsViolations) {
  HostFlash f(64);
  ASSERT_EQ(f.WriteEnable(), EFI_SUCCESS);
  // Written in the order a, c, b, the byte goes 0xFF, 0xF0, 0x30 and stays at 0x30, since 0x30 AND
  // 0x3C is 0x30.
  uint8_t a = 0xF0, b = 0x3C, c = 0x30;
  ASSERT_EQ(f.Write(B + 5, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(f.Count.NorViolations, 0u);
  ASSERT_EQ(f.Write(B + 5, 1, &c), EFI_SUCCESS);  // only clears
  EXPECT_EQ(f.Count.NorViolations, 0u);
  ASSERT_EQ(f.Write(B + 5, 1, &b), EFI_SUCCESS);  // asks 0x0C back up: stays 0
  EXPECT_EQ(*f.At(B + 5), 0x30);
  EXPECT_EQ(f.Count.NorViolations, 1u);
  ASSERT_EQ(f.Erase(B, 8), EFI_SUCCESS);
  EXPECT_EQ(*f.At(B + 5), 0xFF);
  // The write that broke the bit rule is counted as programmed like the others, and one
  // write-enable covers the three writes and the erase.
  EXPECT_EQ(f.Count.BytesProgrammed, 3u);
  EXPECT_EQ(f.Count.BytesErased, 8u);
  EXPECT_EQ(f.Count.Writes, 3u);
  EXPECT_EQ(f.Count.Erases, 1u);
  EXPECT_EQ(f.Count.WriteEnables, 1u);
}

// Long writes go a block and a word at a time where no bit rises: whatever the length, offset and
// the places of the bytes that ask a bit to rise, each byte must end as old AND new and each such
// byte must count once.
TEST(HostFlash, LongWritesProgramEachByteAsOneByteWritesWould) {
  struct Case {
    uint64_t Offset, Size;
    std::vector<uint64_t> Rising;  // bytes of the write that ask a bit back up
  };
  const Case Cases[] = {
      {0, 64, {}},        {3, 300, {}},       {0, 64, {0}},         {5, 200, {63}},
      {1, 257, {64, 65}}, {0, 130, {129}},    {7, 512, {10, 300, 511}}, {0, 70, {66}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(testing::Message() << "offset " << K.Offset << ", size " << K.Size);
    HostFlash f(1024);
    std::vector<uint8_t> Old(K.Size), New(K.Size);
    for (uint64_t I = 0; I < K.Size; I++) {
      // The high nibble is all ones and the low one varies. New then takes a subset of Old's bits,
      // so no bit rises until the next loop asks for it.
      Old[I] = uint8_t(0xF0 | (I * 7));
      New[I] = uint8_t(Old[I] & (0xA5 ^ I));
    }
    for (uint64_t I : K.Rising) New[I] = uint8_t(New[I] | (uint8_t(~Old[I]) & (0x01 << (I % 4))) | 0x0F);
    // Puts the old contents in place past the write path, so they touch neither the counters nor
    // the write-enable check.
    std::memcpy(f.At(B + K.Offset), Old.data(), K.Size);
    ASSERT_EQ(f.WriteEnable(), EFI_SUCCESS);
    ASSERT_EQ(f.Write(B + K.Offset, K.Size, New.data()), EFI_SUCCESS);
    uint64_t Want = 0;
    for (uint64_t I = 0; I < K.Size; I++) {
      // Counts bytes, not bits: at index 0, Old is 0xF0 and New is 0xAF, so four bits are asked to
      // rise but the byte adds one.
      Want += (New[I] & ~Old[I]) != 0;
      ASSERT_EQ(*f.At(B + K.Offset + I), uint8_t(Old[I] & New[I])) << "byte " << I;
    }
    EXPECT_EQ(f.Count.NorViolations, Want);
    // Checks the test data itself: each listed byte really asks for a rising bit, and no other
    // byte does.
    EXPECT_EQ(Want, K.Rising.size());
  }
}

TEST(HostFlash, RefusesRangesOutsideTheDeviceAndWritesOutsideAWindow) {
  HostFlash f(64);
  uint8_t buf[8] = {};
  EXPECT_EQ(f.Read(B + 60, 8, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(B - 1, 1, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(0, 1, buf), EFI_DEVICE_ERROR);
  // Address plus size wraps round to 1 here, so a range check that simply adds the two would take
  // it for a small address.
  EXPECT_EQ(f.Read(~0ull, 2, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Count.OutOfRange, 4u);
  // 56 + 8 is 64, the exact end of the device, which is still inside.
  EXPECT_EQ(f.Read(B + 56, 8, buf), EFI_SUCCESS);
  EXPECT_EQ(f.Write(B, 1, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Erase(B, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Count.WithoutEnable, 2u);
  f.WriteEnable();
  f.WriteDisable();
  EXPECT_EQ(f.Write(B, 1, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(*f.At(B), 0xFF);
}

TEST(HostFlash, FailsTheNthOperationOfEachKind) {
  HostFlash f(64);
  uint8_t z[4] = {};
  // Counting starts when the fault is armed and the fault strikes once, so the operation after it
  // works again. The third WriteEnable also opens the window that the writes below need.
  f.FailNthWriteEnable(2);
  EXPECT_EQ(f.WriteEnable(), EFI_SUCCESS);
  EXPECT_EQ(f.WriteEnable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.WriteEnable(), EFI_SUCCESS);
  f.FailNthWrite(2, /*PartialBytes=*/2);
  EXPECT_EQ(f.Write(B, 4, z), EFI_SUCCESS);
  EXPECT_EQ(f.Write(B + 8, 4, z), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.At(B + 8)[1], 0x00);  // the first two bytes landed
  EXPECT_EQ(f.At(B + 8)[2], 0xFF);
  EXPECT_EQ(f.Write(B + 16, 4, z), EFI_SUCCESS);
  f.FailNthErase(1);
  EXPECT_EQ(f.Erase(B, 4), EFI_DEVICE_ERROR);
  // A failed erase changes nothing: this byte is still 0 from the first write.
  EXPECT_EQ(*f.At(B), 0x00);
  f.FailNthRead(1);
  EXPECT_EQ(f.Read(B, 4, z), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(B, 4, z), EFI_SUCCESS);
}

TEST(HostFlash, PowerCutStopsAtTheByteAndEverythingFailsUntilReboot) {
  HostFlash f(64);
  uint8_t z[8] = {};
  f.WriteEnable();
  // The budget is counted in bytes across operations: the first write uses 4 of the 5, which
  // leaves 1 for the second.
  f.CutPowerAfter(5);
  EXPECT_EQ(f.Write(B, 4, z), EFI_SUCCESS);
  EXPECT_EQ(f.Write(B + 8, 4, z), EFI_DEVICE_ERROR);  // one byte of it lands
  EXPECT_TRUE(f.PowerLost());
  EXPECT_EQ(f.At(B + 8)[0], 0x00);
  EXPECT_EQ(f.At(B + 8)[1], 0xFF);
  uint8_t r;
  EXPECT_EQ(f.Read(B, 1, &r), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.WriteEnable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Erase(B, 8), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.At(B)[0], 0x00);
  f.Reboot();
  EXPECT_EQ(f.Read(B + 8, 1, &r), EFI_SUCCESS);
  EXPECT_EQ(r, 0x00);
  EXPECT_EQ(f.Write(B, 1, z), EFI_DEVICE_ERROR) << "the write-enable latch does not survive a reset";

  // A cut inside an erase leaves a prefix erased.
  f.WriteEnable();
  f.CutPowerAfter(3);
  EXPECT_EQ(f.Erase(B, 8), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.At(B)[2], 0xFF);
  // Three bytes are erased, offsets 0 to 2, and offset 3 keeps the 0 written before the cut.
  EXPECT_EQ(f.At(B)[3], 0x00);
}

TEST(HostFlash, TornByteKeepsASeededSubsetOfItsChangingBits) {
  int partial = 0;
  for (uint32_t seed = 1; seed <= 64; seed++) {
    HostFlash f(16);
    uint8_t v[2] = {0x00, 0x00};
    f.WriteEnable();
    f.At(B)[1] = 0xF3;
    // The first byte uses up the budget and lands whole; the second is the one that tears, on its
    // way from 0xF3 to 0x00.
    f.CutPowerAfter(1, /*Torn=*/true, seed);
    EXPECT_EQ(f.Write(B, 2, v), EFI_DEVICE_ERROR);
    uint8_t t = f.At(B)[1];
    EXPECT_EQ(t & ~0xF3, 0) << "a torn byte never gains bits";
    // Clearing no bit or every bit is a valid tear as well, so only the values in between are
    // counted. Enough of them must turn up over the 64 seeds to show that bytes really tear.
    if (t != 0x00 && t != 0xF3) partial++;
    HostFlash g(16);
    g.WriteEnable();
    g.At(B)[1] = 0xF3;
    g.CutPowerAfter(1, true, seed);
    g.Write(B, 2, v);
    EXPECT_EQ(g.At(B)[1], t) << "same seed, same tear";
    EXPECT_EQ(f.Count.NorViolations, 0u);
  }
  EXPECT_GT(partial, 8);
}

TEST(HostFlash, FileBackingSurvivesANewDevice) {
  char path[] = "/tmp/varsmm_flash_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique file name is needed, because AttachFile takes a path.
  close(fd);
  {
    // The inner scope destroys the first device, so the second can have the bytes only from the
    // file.
    HostFlash f(4096);
    ASSERT_TRUE(f.AttachFile(path));
    uint8_t v[3] = {1, 2, 3};
    f.WriteEnable();
    ASSERT_EQ(f.Write(B + 100, 3, v), EFI_SUCCESS);
  }
  HostFlash g(4096);
  ASSERT_TRUE(g.AttachFile(path));
  EXPECT_EQ(g.At(B + 100)[2], 3);
  // The byte just before the write reads as erased, so a new, empty backing file starts out as
  // blank flash.
  EXPECT_EQ(g.At(B + 99)[0], 0xFF);
  std::remove(path);
}

TEST(HostFlash, ProviderHandsOutTheTableOfTheCurrentDevice) {
  // The different base addresses make a misrouted call visible: an address of one device is out of
  // range for the other.
  HostFlash a(64), b(64, 0xFE000000ull);
  FlashDevice* dev = nullptr;
  ASSERT_EQ(HostFlash::Provider()->GetDevice(&dev), EFI_SUCCESS);
  ASSERT_EQ(dev, HostFlash::DeviceTable());
  // The table pointer fetched earlier is kept and used again: switching devices changes where its
  // calls go, not the table.
  b.MakeCurrent();
  uint8_t z = 0;
  EXPECT_EQ(dev->WriteEnable(), EFI_SUCCESS);
  EXPECT_EQ(dev->Write(0xFE000000ull + 1, 1, &z), EFI_SUCCESS);
  EXPECT_EQ(b.At(0xFE000001ull)[0], 0);
  EXPECT_EQ(a.Count.Writes, 0u);
  EXPECT_EQ(dev->Write(B, 1, &z), EFI_DEVICE_ERROR);  // not b's range
  EXPECT_EQ(HostFlash::Provider()->GetDevice(nullptr), EFI_INVALID_PARAMETER);
}

// The device table does the usual operations without calling the device's own; it must count,
// program and refuse exactly as they do. The same operations go to one device through the table
// and to another through its operations, then both are compared byte for byte and count for
// count, with the faults, cuts and logs that send the table to the operations themselves.
TEST(HostFlash, DeviceTableDoesWhatTheOperationsDo) {
  enum Kind { Read, Write, Erase, Enable, Disable, LogOn, LogOff, Cut };
  struct Step {
    Kind What;
    // A Cut step uses Offset as the number of bytes before the power fails.
    uint64_t Offset, Size;
    uint8_t Value;
  };
  // The order matters, as each step runs on the state left by those before it. The first write
  // comes before any Enable and is refused; 0xF0 over 0x0F at offset 60 asks bits to rise; 8 bytes
  // at 1020 run past the end at 1024. The cut after 5 bytes strikes inside the 8-byte write at
  // 300, so the steps after it run without power.
  const Step Steps[] = {
      {Write, 0, 4, 0x00},     {Enable, 0, 0, 0},       {Write, 3, 42, 0xA5},    {Write, 60, 3, 0x0F},
      {Write, 60, 3, 0xF0},    {Write, 100, 8, 0x11},   {Write, 1000, 4, 0},     {Write, 1020, 8, 0},
      {Read, 0, 1, 0},         {Read, 1, 15, 0},        {Read, 2, 16, 0},        {Read, 5, 17, 0},
      {Read, 0, 96, 0},        {Read, 0, 256, 0},       {Read, 0, 257, 0},       {Read, 1020, 8, 0},
      {Read, 1024, 0, 0},      {LogOn, 0, 0, 0},        {Write, 200, 9, 0x3C},   {Read, 200, 9, 0},
      {LogOff, 0, 0, 0},       {Erase, 0, 64, 0},       {Write, 10, 48, 0x5A},   {Disable, 0, 0, 0},
      {Write, 10, 1, 0},       {Enable, 0, 0, 0},       {Cut, 5, 0, 0},          {Write, 300, 8, 0},
      {Read, 300, 8, 0},       {Disable, 0, 0, 0},      {Enable, 0, 0, 0},
  };
  HostFlash Table(1024), Ops(1024);
  std::vector<HostFlash::Op> TableLog, OpsLog;
  std::vector<std::pair<uint64_t, uint64_t>> TableReads, OpsReads;
  FlashDevice* Dev = HostFlash::DeviceTable();
  Table.MakeCurrent();
  for (const Step& S : Steps) {
    SCOPED_TRACE(testing::Message() << "step " << (&S - Steps));
    // Both read buffers start with the same filler, so a refused read that touches one of them
    // differently shows up in the comparison.
    std::vector<uint8_t> Data(S.Size, S.Value), InTable(S.Size, 0x77), InOps(S.Size, 0x77);
    EFI_STATUS A = EFI_SUCCESS, O = EFI_SUCCESS;
    switch (S.What) {
      case Read:
        A = Dev->Read(B + S.Offset, S.Size, InTable.data());
        O = Ops.Read(B + S.Offset, S.Size, InOps.data());
        EXPECT_EQ(InTable, InOps);
        break;
      case Write:
        A = Dev->Write(B + S.Offset, S.Size, Data.data());
        O = Ops.Write(B + S.Offset, S.Size, Data.data());
        break;
      case Erase:
        A = Dev->Erase(B + S.Offset, S.Size);
        O = Ops.Erase(B + S.Offset, S.Size);
        break;
      case Enable:
        A = Dev->WriteEnable();
        O = Ops.WriteEnable();
        break;
      case Disable:
        A = Dev->WriteDisable();
        O = Ops.WriteDisable();
        break;
      case LogOn:
        Table.Log = &TableLog, Ops.Log = &OpsLog;
        Table.ReadLog = &TableReads, Ops.ReadLog = &OpsReads;
        break;
      case LogOff:
        Table.Log = Ops.Log = nullptr;
        Table.ReadLog = Ops.ReadLog = nullptr;
        break;
      case Cut:
        Table.CutPowerAfter(S.Offset);
        Ops.CutPowerAfter(S.Offset);
        break;
    }
    EXPECT_EQ(A, O);
    // Compared after each step, so the trace names the first step at which the two devices part.
    EXPECT_EQ(Table.Bytes(), Ops.Bytes());
    // Covers the whole struct at once, which works as long as the counters leave no padding
    // between them.
    EXPECT_EQ(std::memcmp(&Table.Count, &Ops.Count, sizeof(HostFlash::Counters)), 0);
  }
  // Makes sure that the cut really struck, as the steps after it would otherwise prove nothing
  // about a dead device.
  EXPECT_TRUE(Table.PowerLost());
  EXPECT_EQ(TableLog.size(), OpsLog.size());
  EXPECT_EQ(TableReads, OpsReads);
}

}  // namespace
