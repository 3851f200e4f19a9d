/*
 * Pins down the name formatter, the GUID comparison and the driver state reset at their edges.
 */
#include <gtest/gtest.h>

#include "state.h"
#include "support/support.h"

TEST(Support, FormatsBootOptionNames) {
  struct Case {
    const char* Format;
    UINT32 Value;
    const char16_t* Expected;
  } cases[] = {
      {"Boot%04X", 0x1, u"Boot0001"},
      {"Boot%04X", 0xBEEF, u"BootBEEF"},
      {"Boot%04X", 0x12345, u"Boot12345"},
      {"Key%x", 0xab, u"Keyab"},
  };
  for (const auto& c : cases) {
    CHAR16 buf[32];
    FormatName16(buf, 32, c.Format, c.Value);
    EXPECT_EQ(std::u16string(buf), std::u16string(c.Expected)) << c.Format;
  }
}

// The capacity of 5 includes the terminator, leaving room for 4 of the 10 characters in
// Driver0001. The return value counts what was stored, not what was wanted.
TEST(Support, FormatTruncatesToCapacity) {
  CHAR16 buf[5];
  UINTN n = FormatName16(buf, 5, "%s%04X", u"Driver", 1u);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::u16string(buf), u"Driv");
}

TEST(Support, GuidEqualComparesAllBytes) {
  EFI_GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_GUID b = a;
  EXPECT_TRUE(GuidEqual(&a, &b));
  b.Data4[7] ^= 1;
  EXPECT_FALSE(GuidEqual(&a, &b));
}

TEST(State, ResetRestoresStartValues) {
  gState.Flags.ExternalRequestFlag = false;
  gState.Flags.ReadyToLockFlag = true;
  ResetDriverState();
  // This flag starts out true, so a reset that merely zeroed the state would fail here.
  EXPECT_TRUE(gState.Flags.ExternalRequestFlag);
  EXPECT_FALSE(gState.Flags.ReadyToLockFlag);
  EXPECT_TRUE(gState.Flags.PreBootPhase);
}
