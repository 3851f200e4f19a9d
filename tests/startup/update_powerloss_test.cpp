// A merge committed as the store's new content, cut at every sampled byte (plain and torn): after
// the reboot the store holds its old content or the merged image, nothing in between.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "common/powerloss.h"
#include "startup/import_rig.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "update/image_update.h"

namespace {

using irig::Bytes;
using irig::Guid;
using irig::Rig;

TEST(UpdatePowerLoss, ACommittedMergeIsAllOrNothing) {
  Rig R;
  R.Opt.SmramSize = 4u << 20;  // boots are the cost of a sweep
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"ConOut", EFI_GLOBAL_VARIABLE, 7, Bytes("console")), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Ordinary", Guid(1), 7, Bytes("dropped by the merge")), EFI_SUCCESS);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const uint64_t Size = R.Nv()->Size;

  // The new image: the store's own area header, a container and a variable of its own.
  std::vector<uint8_t> Image(Size, 0xFF);
  const uint32_t Records = R.Nv()->HeaderSize;
  std::memcpy(Image.data(), R.Nv()->Base, Records);
  std::vector<uint8_t> Std;
  ASSERT_EQ(R.Get(u"StdDefaults", DefaultsVariableGuid, &Std), EFI_SUCCESS);
  ASSERT_TRUE(hostnvar::AppendRecord(Image.data(), Size, Records, u"StdDefaults", DefaultsVariableGuid, 3, Std));
  ASSERT_TRUE(hostnvar::AppendRecord(Image.data(), Size, Records, u"FromImage", Guid(2), 7, Bytes("image")));

  const StoreContents Before = ReadContents(*R.Nv());
  StoreContents After;
  PowerLossSweep S;
  S.Flash = &R.P->Flash();
  S.MaxPoints = ExhaustiveSweeps() ? 600 : 48;
  S.Boot = [&] { ASSERT_EQ(R.Boot(), EFI_SUCCESS); };
  S.Run = [&] {
    std::vector<uint8_t> Copy = Image;
    auto* I = static_cast<StoreUpdateInterface*>(R.P->LocateSmmProtocol(StoreUpdateInterfaceGuid));
    I->MergePreservedVariables(I, Copy.data(), Copy.size(), TRUE);
  };
  S.AfterBaseline = [&](const PowerLossResult&) {
    After = ReadContents(*R.Nv());
    EXPECT_TRUE(R.Has(u"FromImage", Guid(2)));
    EXPECT_TRUE(R.Has(u"ConOut", EFI_GLOBAL_VARIABLE));
    EXPECT_FALSE(R.Has(u"Ordinary", Guid(1)));
  };
  S.Check = [&](const CutPoint& Cut) {
    const StoreContents Now = ReadContents(*R.Nv());
    ASSERT_TRUE(Now == Before || Now == After) << "cut " << Cut.Bytes << (Cut.Torn ? " torn" : "") << ": "
                                               << Describe(Now);
    ASSERT_EQ(R.Set(u"Probe", Guid(3), 7, Bytes("probe")), EFI_SUCCESS) << "cut " << Cut.Bytes;
  };
  const PowerLossResult Result = RunPowerLossSweep(S);
  std::printf("[ sweep    ] committed merge %llu bytes %llu cuts %.2f s\n", (unsigned long long)Result.Bytes,
              (unsigned long long)Result.CutPoints, Result.Seconds);
  EXPECT_GT(Result.CutPoints, 0u);
  EXPECT_EQ(R.P->Flash().Count.NorViolations, 0u);
}

}  // namespace
