// Power cut at every byte of whole SetVariable requests, rebuilds included: after the reboot
// every variable reads its value from before or after the request, nothing else changed, the
// image equals the flash and the store takes a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <map>

#include "common/powerloss.h"
#include "platform/guids.h"
#include "store/enumerate.h"
#include "update/defaults.h"
#include "update/write_rig.h"

using wrig::Pattern;
using wrig::Rig;

namespace {

const EFI_GUID Vendor = {0xD1D1D1D1, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t NvBs = 3;

using Values = std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>>;

std::string Raw(const EFI_GUID& G) { return std::string(reinterpret_cast<const char*>(&G), sizeof(G)); }

bool IsContainer(const std::u16string& Name) { return Name == u"StdDefaults" || Name == u"MfgDefaults"; }

// The variables the non-volatile store holds itself (defaults containers left out), by name.
Values NvOwn(Rig& R) {
  Values Out;
  for (auto& [K, V] : ReadContents(*R.Nv())) {
    if (!IsContainer(K.Name)) Out[{K.Name, K.Guid}] = V.Data;
  }
  return Out;
}

// The same variables in record order.
std::vector<std::pair<std::u16string, std::string>> NvOrder(Rig& R) {
  std::vector<std::pair<std::u16string, std::string>> Out;
  std::vector<CHAR16> Name(R.Nv()->Size / 2, 0);
  EFI_GUID Guid = {};
  for (;;) {
    UINTN Size = Name.size() * 2;
    if (NextNameInStore(&Size, Name.data(), &Guid, R.Nv()) != EFI_SUCCESS) break;
    std::u16string N(Name.data());
    if (!IsContainer(N)) Out.push_back({N, Raw(Guid)});
  }
  return Out;
}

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
    if (!Whole) Lost++;
    ASSERT_TRUE(Whole) << "cut " << Cp.Bytes << (Cp.Torn ? " torn" : "");
    ASSERT_TRUE(std::vector<uint8_t>(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size) == R.MainAreaBytes());
    ASSERT_EQ(R.Set(u"Probe", Vendor, NvBs, {(uint8_t)Cp.Bytes}), EFI_SUCCESS) << "cut " << Cp.Bytes;
    ASSERT_EQ(R.Flash().Count.NorViolations, 0u);
  };
  PowerLossResult Result = RunPowerLossSweep(S);
  EXPECT_GT(Result.CutPoints, 0u);
  std::printf("[ sweep    ] %-36s %6llu bytes %6llu cuts %4llu with losses\n", Label,
              (unsigned long long)Result.Bytes, (unsigned long long)Cuts, (unsigned long long)Lost);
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

// Without a spare area the rebuild erases the only area and writes the records back one by one:
// a cut in between loses what was not yet written back. The sweep cuts at every byte (plain and
// torn) and pins the window exactly: no loss before the erase reaches the area's length field,
// from there on the variables come back in the order protected and internal, the request's own
// variable (with its new value), the boot options, HwErrRecSupport, the rest; a cut never
// changes a value, and after the last record is back nothing is lost.
TEST(PowerLoss, RebuildWithoutSpareAreaPinsTheLossWindow) {
  Rig R({0x2000, false});
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const EFI_GUID ProtectedGuid = {0x0EAB05C1, 0x766A, 0x4805, {0xA0, 0x39, 0x30, 0x81, 0xDE, 0x02, 0x10, 0xC7}};
  const EFI_GUID InternalGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
  ASSERT_EQ(R.Set(u"Stays", Vendor, NvBs, Pattern(40, 1)), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Boot0001", EFI_GLOBAL_VARIABLE, 7, Pattern(30, 2)), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"BootOrder", EFI_GLOBAL_VARIABLE, 7, {1, 0}), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, 7, {1, 0}), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Keep", ProtectedGuid, NvBs, Pattern(30, 3)), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"MonotonicCounter", InternalGuid, 7, {1, 2, 3, 4}), EFI_SUCCESS);
  NearlyFull(R);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const Values Before = NvOwn(R);
  const auto Target = std::make_pair(std::u16string(u"Churn"), Raw(Vendor));
  const std::vector<uint8_t> NewValue = Pattern(300, 97);
  Values After;
  // The write-back order: the records of the rebuilt store, first to last. The containers come
  // back from the firmware volume at the next start whenever a cut took them, so they count
  // for nothing here.
  std::vector<std::pair<std::u16string, std::string>> Order;
  auto Rank = [&](const std::pair<std::u16string, std::string>& K) {
    EFI_GUID G;
    std::memcpy(&G, K.second.data(), sizeof(G));
    if (IsPreservedVariable(K.first.c_str(), &G) || IsInternalVariable(K.first.c_str(), &G)) return 0;
    if (K == Target) return 1;
    if (K.first == u"BootOrder") return 2;
    if (K.first == u"Boot0001") return 3;
    if (K.first == u"HwErrRecSupport") return 4;
    return 5;
  };

  PowerLossSweep S;
  S.Flash = &R.Flash();
  S.MaxPoints = ~0ull;  // every byte
  S.Boot = [&] { ASSERT_EQ(R.Boot(), EFI_SUCCESS); };
  S.Run = [&] { R.Set(u"Churn", Vendor, NvBs, NewValue); };
  uint64_t EraseAt = 0, EraseSize = 0;
  S.AfterBaseline = [&](const PowerLossResult& Result) {
    After = NvOwn(R);
    ASSERT_EQ(After.at(Target), NewValue);
    Order = NvOrder(R);
    for (size_t I = 1; I < Order.size(); I++) {
      EXPECT_LE(Rank(Order[I - 1]), Rank(Order[I])) << std::string(Order[I].first.begin(), Order[I].first.end());
    }
    EXPECT_EQ(Order.size(), After.size());
    for (const auto& Op : Result.Ops) {
      if (Op.What == HostFlash::Op::Erase) {
        EraseAt = Op.BytesBefore;
        EraseSize = Op.Size;
      }
    }
    ASSERT_EQ(EraseSize, R.Geo().StoreSize);
  };
  // For every plain cut: how many of Order's variables are back (a prefix of Order, exactly).
  // A torn cut at k leaves the byte in flight half-way: it answers like the plain cut at k or
  // at k + 1.
  std::map<uint64_t, size_t> Back, TornBack;
  uint64_t FirstLoss = ~0ull, LastLoss = 0, Cuts = 0, Lossy = 0;
  S.Check = [&](const CutPoint& Cp) {
    Cuts++;
    Values Now = NvOwn(R);
    if (Now == Before || Now == After) {
      (Cp.Torn ? TornBack : Back)[Cp.Bytes] = Order.size();
    } else {
      if (!Cp.Torn) {
        Lossy++;
        FirstLoss = std::min(FirstLoss, Cp.Bytes);
        LastLoss = std::max(LastLoss, Cp.Bytes);
      }
      size_t N = 0;
      while (N < Order.size() && Now.count(Order[N])) N++;
      for (size_t I = 0; I < Order.size(); I++) {
        auto It = Now.find(Order[I]);
        ASSERT_EQ(It != Now.end(), I < N) << "cut " << Cp.Bytes << ": not a prefix of the write-back order at "
                                          << std::string(Order[I].first.begin(), Order[I].first.end());
        if (It == Now.end()) continue;
        const std::vector<uint8_t>& Want = Order[I] == Target ? NewValue : Before.at(Order[I]);
        ASSERT_EQ(It->second, Want) << "cut " << Cp.Bytes;
      }
      ASSERT_EQ(Now.size(), N) << "cut " << Cp.Bytes;
      (Cp.Torn ? TornBack : Back)[Cp.Bytes] = N;
    }
    ASSERT_TRUE(std::vector<uint8_t>(R.Nv()->Base, R.Nv()->Base + R.Nv()->Size) == R.MainAreaBytes());
    ASSERT_EQ(R.Set(u"Probe", Vendor, NvBs, {(uint8_t)Cp.Bytes}), EFI_SUCCESS) << "cut " << Cp.Bytes;
    ASSERT_EQ(R.Flash().Count.NorViolations, 0u);
  };
  PowerLossResult Result = RunPowerLossSweep(S);
  ASSERT_FALSE(testing::Test::HasFailure());

  // The window opens when the erase reaches the area's length field (offset 32) and closes when
  // the last record is written back; inside it every cut loses something, outside none does.
  EXPECT_EQ(FirstLoss, EraseAt + 33);
  for (const auto& [Cut, N] : TornBack) {
    size_t Plain = Back.at(Cut);
    size_t Next = Back.count(Cut + 1) ? Back.at(Cut + 1) : Order.size();
    EXPECT_TRUE(N == Plain || N == Next) << "torn cut " << Cut;
  }
  for (const auto& [Cut, N] : Back) {
    EXPECT_EQ(N < Order.size(), Cut >= FirstLoss && Cut <= LastLoss) << "cut " << Cut;
  }
  // What comes back grows with the cut, one variable after the other.
  size_t Prev = 0;
  std::vector<uint64_t> BackAt(Order.size() + 1, Result.Bytes);  // the last one: with the request
  for (const auto& [Cut, N] : Back) {
    if (Cut < FirstLoss) continue;
    EXPECT_GE(N, Prev) << "cut " << Cut;
    for (size_t I = Prev + 1; I <= N; I++) BackAt[I] = Cut;
    Prev = N;
  }
  std::printf("[ window   ] in place: %llu bytes, cuts %llu..%llu lose (%llu of %llu cut points); erase at %llu\n",
              (unsigned long long)Result.Bytes, (unsigned long long)FirstLoss, (unsigned long long)LastLoss,
              (unsigned long long)Lossy, (unsigned long long)Cuts, (unsigned long long)EraseAt);
  for (size_t I = 1; I <= Order.size(); I++) {
    std::printf("[ window   ]   %-20s back from cut %llu\n",
                std::string(Order[I - 1].first.begin(), Order[I - 1].first.end()).c_str(),
                (unsigned long long)BackAt[I]);
  }
}

// A cut while the only area is erased leaves no area header (the tool cannot tell the area
// size from the image until --area-size). The next start finds no usable area and writes a
// whole one: volume header with the system NV-data file system, checksum and block map, the
// store's file header with its checksum, byte for byte what `varsmm create` writes but for the
// state byte (0xF0: written by the driver); and `varsmm check` finds the image clean.
TEST(PowerLoss, ACutInTheEraseEndsWithACompleteAreaHeader) {
  const uint64_t Size = 0x2000;
  char Dir[] = "/tmp/varsmm-header-XXXXXX";
  ASSERT_NE(mkdtemp(Dir), nullptr);
  std::string Fresh = std::string(Dir) + "/fresh.img", Cut = std::string(Dir) + "/cut.img";
  ASSERT_EQ(std::system((std::string(VARSMM_TOOL) + " create " + Fresh + " --size 0x2000 --single-area > /dev/null").c_str()), 0);
  std::vector<uint8_t> Created(Size);
  FILE* F = std::fopen(Fresh.c_str(), "rb");
  ASSERT_NE(F, nullptr);
  ASSERT_EQ(std::fread(Created.data(), 1, Size, F), Size);
  std::fclose(F);

  for (uint64_t Into : {uint64_t(40), uint64_t(96), uint64_t(4000), Size - 1}) {
    SCOPED_TRACE(Into);
    Rig R({Size, false});
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    NearlyFull(R);
    R.Flash().CutPowerAfter(Into);
    R.Set(u"Churn", Vendor, NvBs, Pattern(300, 5));
    ASSERT_TRUE(R.Flash().PowerLost());
    R.Flash().Reboot();
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    std::vector<uint8_t> Area = R.MainAreaBytes();
    std::vector<uint8_t> Want(Created.begin(), Created.begin() + 96);
    Want[95] = 0xF0;
    EXPECT_TRUE(std::vector<uint8_t>(Area.begin(), Area.begin() + 96) == Want);
    ASSERT_EQ(R.Set(u"After", Vendor, NvBs, {1}), EFI_SUCCESS);
    Area = R.MainAreaBytes();
    F = std::fopen(Cut.c_str(), "wb");
    ASSERT_NE(F, nullptr);
    ASSERT_EQ(std::fwrite(Area.data(), 1, Area.size(), F), Area.size());
    std::fclose(F);
    EXPECT_EQ(std::system((std::string(VARSMM_TOOL) + " check " + Cut + " > /dev/null 2>&1").c_str()), 0);
  }
  std::remove(Fresh.c_str());
  std::remove(Cut.c_str());
  rmdir(Dir);
}

}  // namespace
