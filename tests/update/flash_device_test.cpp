// The host NOR flash: bit rules, counters, faults, power cuts, torn bytes, file backing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/flash.h"

namespace {

constexpr uint64_t B = HostFlash::DefaultBase;

TEST(HostFlash, ProgrammingOnlyClearsBitsAndCountsViolations) {
  HostFlash f(64);
  ASSERT_EQ(f.WriteEnable(), EFI_SUCCESS);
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
  EXPECT_EQ(f.Count.BytesProgrammed, 3u);
  EXPECT_EQ(f.Count.BytesErased, 8u);
  EXPECT_EQ(f.Count.Writes, 3u);
  EXPECT_EQ(f.Count.Erases, 1u);
  EXPECT_EQ(f.Count.WriteEnables, 1u);
}

TEST(HostFlash, RefusesRangesOutsideTheDeviceAndWritesOutsideAWindow) {
  HostFlash f(64);
  uint8_t buf[8] = {};
  EXPECT_EQ(f.Read(B + 60, 8, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(B - 1, 1, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(0, 1, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(~0ull, 2, buf), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Count.OutOfRange, 4u);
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
  EXPECT_EQ(*f.At(B), 0x00);
  f.FailNthRead(1);
  EXPECT_EQ(f.Read(B, 4, z), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(B, 4, z), EFI_SUCCESS);
}

TEST(HostFlash, PowerCutStopsAtTheByteAndEverythingFailsUntilReboot) {
  HostFlash f(64);
  uint8_t z[8] = {};
  f.WriteEnable();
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
  EXPECT_EQ(f.At(B)[3], 0x00);
}

TEST(HostFlash, TornByteKeepsASeededSubsetOfItsChangingBits) {
  int partial = 0;
  for (uint32_t seed = 1; seed <= 64; seed++) {
    HostFlash f(16);
    uint8_t v[2] = {0x00, 0x00};
    f.WriteEnable();
    f.At(B)[1] = 0xF3;
    f.CutPowerAfter(1, /*Torn=*/true, seed);
    EXPECT_EQ(f.Write(B, 2, v), EFI_DEVICE_ERROR);
    uint8_t t = f.At(B)[1];
    EXPECT_EQ(t & ~0xF3, 0) << "a torn byte never gains bits";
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
  close(fd);
  {
    HostFlash f(4096);
    ASSERT_TRUE(f.AttachFile(path));
    uint8_t v[3] = {1, 2, 3};
    f.WriteEnable();
    ASSERT_EQ(f.Write(B + 100, 3, v), EFI_SUCCESS);
  }
  HostFlash g(4096);
  ASSERT_TRUE(g.AttachFile(path));
  EXPECT_EQ(g.At(B + 100)[2], 3);
  EXPECT_EQ(g.At(B + 99)[0], 0xFF);
  std::remove(path);
}

TEST(HostFlash, ProviderHandsOutTheTableOfTheCurrentDevice) {
  HostFlash a(64), b(64, 0xFE000000ull);
  FlashDevice* dev = nullptr;
  ASSERT_EQ(HostFlash::Provider()->GetDevice(&dev), EFI_SUCCESS);
  ASSERT_EQ(dev, HostFlash::DeviceTable());
  b.MakeCurrent();
  uint8_t z = 0;
  EXPECT_EQ(dev->WriteEnable(), EFI_SUCCESS);
  EXPECT_EQ(dev->Write(0xFE000000ull + 1, 1, &z), EFI_SUCCESS);
  EXPECT_EQ(b.At(0xFE000001ull)[0], 0);
  EXPECT_EQ(a.Count.Writes, 0u);
  EXPECT_EQ(dev->Write(B, 1, &z), EFI_DEVICE_ERROR);  // not b's range
  EXPECT_EQ(HostFlash::Provider()->GetDevice(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
