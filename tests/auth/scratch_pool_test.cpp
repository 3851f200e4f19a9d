// The certificate reader's private pool.
#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace {

using ScratchPool = PoolTest;

ScratchPoolHeader* Header() { return gState.Auth.ScratchPool; }

bool AllZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The header takes the first 40 bytes of the 65536-byte block, which leaves 65536 - 40 = 65496.
// Top is the last 16 bytes, room for one descriptor.
TEST_F(ScratchPool, InitWritesTheHeader) {
  uint8_t* block = Block.get();
  ASSERT_EQ(Header(), (ScratchPoolHeader*)block);
  EXPECT_EQ(Header()->Base, block + 40);
  EXPECT_EQ(Header()->Size, 65496u);
  EXPECT_EQ(Header()->Head, nullptr);
  EXPECT_EQ((uint8_t*)Header()->Top, block + 65536 - 16);
  EXPECT_TRUE(ScratchPoolExists());
}

TEST_F(ScratchPool, ResetLeavesOneEmptyDescriptorAtTop) {
  // The fill reaches the end of the block and so covers Top too: the reset must rebuild the
  // descriptor as well as clear the data.
  memset(Header()->Base, 0xAB, Header()->Size);
  ResetScratchPool();
  EXPECT_EQ(Header()->Head, Header()->Top);
  EXPECT_EQ(Header()->Top->Block, Header()->Base);
  EXPECT_EQ(Header()->Top->Granules, 0);
  EXPECT_EQ(Header()->Top->InUse, 0);
  EXPECT_TRUE(AllZero(Header()->Base, Header()->Size - sizeof(ScratchDescriptor)));
}

TEST_F(ScratchPool, FirstAllocationResetsAndHandsOutGranules) {
  memset(Header()->Base, 0xAB, Header()->Size);  // Head is none: the allocation resets first
  uint8_t* a = (uint8_t*)ScratchAllocate(1);
  uint8_t* b = (uint8_t*)ScratchAllocate(129);
  uint8_t* c = (uint8_t*)ScratchAllocate(128);
  EXPECT_EQ(a, Header()->Base);
  EXPECT_EQ(b, a + 128);
  EXPECT_EQ(c, b + 256);
  // Sizes round up to 128-byte granules: 1 takes one, 129 two and 128 one, so four must be clear
  // of the 0xAB fill.
  EXPECT_TRUE(AllZero(a, 128 * 4));
  // The first block reuses the empty descriptor at Top; the next ones go below it.
  EXPECT_EQ(Header()->Top->Block, a);
  EXPECT_EQ(Header()->Head, Header()->Top - 2);
  EXPECT_EQ(Header()->Head->Granules, 1);
  EXPECT_EQ((Header()->Top - 1)->Granules, 2);
}

TEST_F(ScratchPool, BlockSizeLimit) {
  EXPECT_NE(ScratchAllocate(255 * 128), nullptr);
  // The limit refuses this, not lack of room: 32640 + 32768 bytes and two 16-byte descriptors make
  // 65440 of 65496.
  EXPECT_EQ(ScratchAllocate(255 * 128 + 1), nullptr);
}

TEST_F(ScratchPool, FreedBlocksAreZeroedAndReusedWhole) {
  uint8_t* big = (uint8_t*)ScratchAllocate(300);  // 3 granules
  uint8_t* small = (uint8_t*)ScratchAllocate(10);
  memset(big, 0x77, 384);
  ScratchFree(big);
  EXPECT_TRUE(AllZero(big, 384));
  // First fit from Head towards Top: a 1-granule request takes the whole 3-granule block.
  EXPECT_EQ(ScratchAllocate(100), big);
  EXPECT_NE(ScratchAllocate(100), big);
  EXPECT_NE(small, nullptr);
}

TEST_F(ScratchPool, FreeIgnoresUnknownPointers) {
  uint8_t* a = (uint8_t*)ScratchAllocate(10);
  a[0] = 5;
  // A free needs the exact start of a block. Freeing clears the data, so a[0] still being 5 shows
  // that none of these three calls matched.
  ScratchFree(a + 1);
  ScratchFree(nullptr);
  int local;
  ScratchFree(&local);
  EXPECT_EQ(a[0], 5);
  ScratchFree(a);
  ScratchFree(a);  // already unused: ignored
  EXPECT_EQ(ScratchAllocate(10), a);
}

TEST_F(ScratchPool, ExhaustionThenReset) {
  int count = 0;
  while (ScratchAllocate(255 * 128) != nullptr) count++;
  EXPECT_EQ(count, 2);  // 65496 bytes hold two 32640-byte blocks and their descriptors
  uint8_t* last = nullptr;
  while (uint8_t* p = (uint8_t*)ScratchAllocate(1)) last = p;
  ASSERT_NE(last, nullptr);
  // Blocks grow up from Base, descriptors down from Top. The two big blocks leave 184 bytes,
  // enough for one more 128 + 16, whose end must not pass the lowest descriptor.
  EXPECT_LE((uintptr_t)(last + 128), (uintptr_t)Header()->Head);
  ResetScratchPool();
  EXPECT_EQ(ScratchAllocate(255 * 128), Header()->Base);
}

// Uses no fixture, so there is no block behind the pool: allocation gives null, and reset and free
// must return without touching memory.
TEST(ScratchPoolAbsent, NothingWithoutABlock) {
  ResetDriverState();
  EXPECT_FALSE(ScratchPoolExists());
  EXPECT_EQ(ScratchAllocate(1), nullptr);
  ResetScratchPool();
  ScratchFree(nullptr);
}

}  // namespace
