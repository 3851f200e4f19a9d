// create, dump and check on fresh, populated, damaged and hostile images.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../../tools/varsmm/json.h"
#include "tool_kit.h"

using namespace tooltest;
using varsmm::Json;

namespace {

uint16_t U16(const Bytes& B, size_t At) { return (uint16_t)(B[At] | B[At + 1] << 8); }
uint64_t U64(const Bytes& B, size_t At) {
  uint64_t V = 0;
  for (int i = 7; i >= 0; i--) V = V << 8 | B[At + i];
  return V;
}

class Offline : public ::testing::Test {
 protected:
  std::string Dir = TempDir();
  std::string Img = Dir + "/nv.img";

  Bytes Fresh(const std::string& Options = "") {
    Result R = Tool("create " + Quote(Img) + " --force " + Options);
    EXPECT_EQ(R.Status, 0) << R.Out;
    return ReadBytes(Img);
  }
  // A fresh image with the records placed from the first record on and GUID slot 0 = global.
  Bytes WithRecords(const std::vector<Bytes>& Records, uint64_t Area = 0x40000) {
    Bytes B = Fresh();
    size_t At = StoreStart;
    for (const Bytes& R : Records) {
      std::memcpy(B.data() + At, R.data(), R.size());
      At += R.size();
    }
    std::memcpy(B.data() + Area - 16, GlobalGuid, 16);
    return B;
  }
  Json Dump(const std::string& Options = "") {
    Result R = Tool("dump --json " + Options + Quote(Img));
    EXPECT_EQ(R.Status, 0) << R.Out;
    std::string Error;
    auto J = Json::Parse(R.Out, Error);
    EXPECT_TRUE(J.has_value()) << Error << "\n" << R.Out;
    return J ? *J : Json();
  }
  static std::vector<std::string> Statuses(const Json& D) {
    std::vector<std::string> Out;
    for (const Json& R : D.Find("areas")->Elements()[0].Find("records")->Elements())
      Out.push_back(R.Find("status")->String());
    return Out;
  }
  int Check() { return Tool("check " + Quote(Img)).Status; }
};

TEST_F(Offline, CreateWritesAFreshImageAsAFirmwareBuildDoes) {
  Bytes B = Fresh();
  ASSERT_EQ(B.size(), 0x80000u);
  EXPECT_EQ(U64(B, 32), 0x40000u);
  EXPECT_EQ(std::memcmp(B.data() + 40, "_FVH", 4), 0);
  EXPECT_EQ(U16(B, 48), 72);
  uint16_t Sum = 0;
  for (int i = 0; i < 72; i += 2) Sum = (uint16_t)(Sum + U16(B, (size_t)i));
  EXPECT_EQ(Sum, 0) << "volume header checksum";
  const uint8_t NvData[16] = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                              0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
  EXPECT_EQ(std::memcmp(B.data() + 16, NvData, 16), 0);
  // Block map: 0x40 blocks of 0x1000, then the terminator.
  EXPECT_EQ(U16(B, 56), 0x40);
  EXPECT_EQ(U16(B, 60), 0x1000);
  EXPECT_EQ(U64(B, 64), 0u);
  const uint8_t FileName[16] = {0xA3, 0xB9, 0xF5, 0xCE, 0x6D, 0x47, 0x7F, 0x49,
                                0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C};
  EXPECT_EQ(std::memcmp(B.data() + 72, FileName, 16), 0);
  EXPECT_EQ(B[72 + 18], 0x01) << "raw file";
  EXPECT_EQ(B[92] | B[93] << 8 | B[94] << 16, 0x40000 - 72);
  EXPECT_EQ(B[95], 0xF8) << "state of an area written outside the driver";
  uint8_t HSum = 0;
  for (int i = 0; i < 24; i++)
    if (i != 17 && i != 23) HSum = (uint8_t)(HSum + B[72 + (size_t)i]);
  EXPECT_EQ(HSum, 0) << "file header checksum";
  for (size_t i = 96; i < B.size(); i++) ASSERT_EQ(B[i], 0xFF) << "at " << i;
  EXPECT_EQ(Check(), 0);
}

TEST_F(Offline, CreateOptionsAndRefusals) {
  EXPECT_EQ(Fresh("--single-area --size 0x10000").size(), 0x10000u);
  EXPECT_EQ(Check(), 0);
  Bytes Before = ReadBytes(Img);
  Result R = Tool("create " + Quote(Img));
  EXPECT_EQ(R.Status, 2) << "an existing file is not overwritten without --force";
  EXPECT_EQ(ReadBytes(Img), Before);
  EXPECT_EQ(Tool("create " + Quote(Dir + "/x.img") + " --size 1000").Status, 2);
  EXPECT_EQ(Tool("create " + Quote(Dir + "/x.img") + " --size 0x2000000").Status, 2);
  EXPECT_EQ(Tool("create").Status, 2);
}

TEST_F(Offline, DumpReportsAreasAndTheAreaTheDriverLoads) {
  Fresh();
  Json D = Dump();
  const auto& Areas = D.Find("areas")->Elements();
  ASSERT_EQ(Areas.size(), 2u);
  EXPECT_EQ(Areas[0].Find("state_byte")->Unsigned(), 0xF8u);
  EXPECT_EQ(Areas[0].Find("state")->Unsigned(), 0x07u);
  EXPECT_TRUE(Areas[1].Find("erased")->Bool());
  EXPECT_EQ(D.Find("loaded")->String(), "main");
  EXPECT_TRUE(D.Find("adopt")->Bool());
  EXPECT_EQ(Areas[0].Find("free")->Unsigned(), 0x40000u - 0x60u);
}

// A store whose main area was superseded (0x1F) loads its spare area (0x0F).
TEST_F(Offline, SupersededMainAreaLosesToTheSpare) {
  Bytes B = Fresh();
  std::memcpy(B.data() + 0x40000, B.data(), 0x40000);
  B[95] = 0xE0;
  B[0x40000 + 95] = 0xF0;
  WriteBytes(Img, B);
  EXPECT_EQ(Dump().Find("loaded")->String(), "spare");
  EXPECT_EQ(Check(), 0);
  // An interrupted rebuild (new area 0xFC) keeps the old area.
  B[95] = 0xF0;
  B[0x40000 + 95] = 0xFC;
  WriteBytes(Img, B);
  EXPECT_EQ(Dump().Find("loaded")->String(), "main");
  EXPECT_EQ(Check(), 0);
}

// dump names the area a boot loads: the main area holds A = 1, the spare A = 2, and for each pair
// of state bytes (and an area whose FvLength is wrong) the area dump reports is the one whose
// value the booted driver reads.
TEST_F(Offline, DumpNamesTheAreaABootLoads) {
  const std::string A = "5a2b3c4d-0000-4e5f-8a9b-0123456789ab-A";
  Fresh();
  ASSERT_EQ(Tool("set " + Quote(Img) + " " + A + " --u8 1").Status, 0);
  const Bytes One = ReadBytes(Img);
  ASSERT_EQ(Tool("set " + Quote(Img) + " " + A + " --u8 2").Status, 0);
  const Bytes Two = ReadBytes(Img);
  // The area whose state byte says "written by the driver" holds the store.
  auto Live = [](const Bytes& B) { return B.begin() + (B[95] == 0xF0 ? 0 : 0x40000); };
  struct Case {
    uint8_t Main, Spare;  // the stored state bytes
    int WrongLength;      // the area whose FvLength is not the area size: 0 main, 1 spare, -1 none
  } const Cases[] = {
      {0xF0, 0xF0, -1}, {0xF0, 0xE0, -1}, {0xE0, 0xF0, -1}, {0xE0, 0xE0, -1}, {0xFC, 0xF0, -1}, {0xF0, 0xFC, -1},
      {0xFF, 0xF0, -1}, {0xF8, 0xF0, -1}, {0xF0, 0xF8, -1}, {0xF8, 0xE0, -1}, {0xE0, 0xF8, -1},
      // An area with a wrong FvLength never wins over a good one.
      {0xE0, 0xF0, 1},  {0xF0, 0xF0, 0},  {0xF0, 0xE0, 0},  {0xF8, 0xF0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "main 0x" << int{C.Main} << ", spare 0x" << int{C.Spare}
                                    << ", wrong FvLength in " << C.WrongLength);
    Bytes B(Live(One), Live(One) + 0x40000);
    B.insert(B.end(), Live(Two), Live(Two) + 0x40000);
    B[95] = C.Main;
    B[0x40000 + 95] = C.Spare;
    if (C.WrongLength >= 0) B[C.WrongLength * 0x40000 + 34] ^= 0x01;  // FvLength 0x40000 -> 0x50000
    WriteBytes(Img, B);
    const std::string Loaded = Dump("--area-size 0x40000 ").Find("loaded")->String();
    Result G = Tool("get --hex --area-size 0x40000 " + Quote(Img) + " " + A);
    ASSERT_EQ(G.Status, 0) << G.Out;
    EXPECT_EQ(Loaded, G.Out == "01\n" ? "main" : "spare") << G.Out;
  }
}

TEST_F(Offline, ChainsAndRecordStates) {
  Bytes Head = Record({.Name = "Counter", .Data = {1, 0, 0, 0}, .Next = 0});
  Bytes Cont1 = Record({.Data = {2, 0, 0, 0}, .DataOnly = true});
  Bytes Cont2 = Record({.Data = {3, 0, 0, 0}, .DataOnly = true});
  // Link the head to the first continuation, the first to the second.
  Head[6] = (uint8_t)Head.size();
  Head[7] = Head[8] = 0;
  Cont1[6] = (uint8_t)Cont1.size();
  Cont1[7] = Cont1[8] = 0;
  Bytes Gone = Record({.Name = "Gone", .Data = {9}, .Flags = 0x02});
  Bytes Unlinked = Record({.Data = {7, 7}, .DataOnly = true});
  Bytes Unsigned = Record({.Name = "Half", .Data = {5}, .Signed = false});
  WriteBytes(Img, WithRecords({Head, Cont1, Cont2, Gone, Unlinked, Unsigned}));
  Json D = Dump();
  EXPECT_EQ(Statuses(D), (std::vector<std::string>{"superseded", "superseded", "live", "deleted", "half-written",
                                                   "half-written"}));
  EXPECT_EQ(D.Find("areas")->Elements()[0].Find("variables")->Unsigned(), 1u);
  EXPECT_EQ(Check(), 0) << "interrupted writes are recovered by the driver";
  Result Text = Tool("dump " + Quote(Img));
  EXPECT_NE(Text.Out.find("Counter"), std::string::npos);
  EXPECT_NE(Text.Out.find("[0] global"), std::string::npos);
}

TEST_F(Offline, TornLinkEndsTheChainAndKeepsTheOldValue) {
  Bytes Head = Record({.Name = "Counter", .Data = {1}});
  Bytes Cont = Record({.Data = {2}, .DataOnly = true});
  Head[6] = (uint8_t)Head.size();  // only the low byte of the link reached the flash
  WriteBytes(Img, WithRecords({Head, Cont}));
  Json D = Dump();
  EXPECT_EQ(Statuses(D), (std::vector<std::string>{"live", "half-written"}));
  EXPECT_EQ(Check(), 0);
}

// A defaults container is a store of its own; a GUID index past its small image is damage.
TEST_F(Offline, DefaultsContainersAreReadAsStores) {
  WriteBytes(Img, WithRecords({DefaultsContainer(0)}));
  Json D = Dump();
  const auto& C = D.Find("areas")->Elements()[0].Find("defaults_containers")->Elements();
  ASSERT_EQ(C.size(), 1u);
  ASSERT_EQ(C[0].Find("variables")->Elements().size(), 1u);
  EXPECT_EQ(C[0].Find("variables")->Elements()[0].Find("name")->String(), "Timeout");
  EXPECT_EQ(C[0].Find("variables")->Elements()[0].Find("data")->String(), "0500");
  EXPECT_EQ(Check(), 0);
  WriteBytes(Img, WithRecords({DefaultsContainer(200)}));
  Result R = Tool("check " + Quote(Img));
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_NE(R.Out.find("defaults container \"StdDefaults\": record at 0x0 (\"Timeout\"): GUID index 200"),
            std::string::npos)
      << R.Out;
}

struct DamageCase {
  const char* What;
  std::vector<Bytes> Records;
  const char* Expect;  // text of the finding
};

TEST_F(Offline, DamagedImagesFailTheCheck) {
  Bytes Checksummed = Record({.Name = "Sum", .Data = {1, 2}, .Flags = 0x92, .Ext = {0x01, 0x00, 0x04, 0x00}});
  Bytes BigExt = Record({.Name = "Ext", .Data = {1}, .Flags = 0x92, .Ext = {0x00, 0xFF, 0xFF}});
  Bytes Linked = Record({.Name = "Two", .Data = {1}});
  Bytes Other = Record({.Name = "Three", .Data = {1}});
  Linked[6] = (uint8_t)Linked.size();
  Linked[7] = Linked[8] = 0;
  std::vector<DamageCase> Cases = {
      {"checksum", {Checksummed}, "checksum mismatch"},
      {"ext size", {BigExt}, "extended-header size"},
      {"erased slot", {Record({.Name = "Far", .Data = {1}, .GuidIndex = 200})}, "GUID slot 200 is erased"},
      {"unterminated", {Bytes{'N', 'V', 'A', 'R', 14, 0, 0xFF, 0xFF, 0xFF, 0x82, 0, 'a', 'b', 'c'}}, "not terminated"},
      {"duplicate",
       {Record({.Name = "Same", .Data = {1}}), Record({.Name = "Same", .Data = {2}})},
       "a second live record"},
      {"link to a named record", {Linked, Other}, "another named record"},
  };
  for (const DamageCase& C : Cases) {
    WriteBytes(Img, WithRecords(C.Records));
    Result R = Tool("check " + Quote(Img));
    EXPECT_EQ(R.Status, 1) << C.What << "\n" << R.Out;
    EXPECT_NE(R.Out.find(C.Expect), std::string::npos) << C.What << "\n" << R.Out;
  }
}

TEST_F(Offline, WhatLiesInTheFreeSpace) {
  Bytes B = WithRecords({Record({.Name = "A", .Data = {1}})});
  // A torn header right at the end of the records: the driver steps over it or rebuilds.
  Bytes T = B;
  T[StoreStart + 14 + 4] = 0x20;
  WriteBytes(Img, T);
  Result R = Tool("check " + Quote(Img));
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(R.Out.find("interrupted write"), std::string::npos) << R.Out;
  T = B;
  T[StoreStart + 14 + 6] = 0x12;  // a torn byte after an erased signature and size
  WriteBytes(Img, T);
  R = Tool("check " + Quote(Img));
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(R.Out.find("interrupted write"), std::string::npos) << R.Out;
  // Programmed bytes deep inside the free space would corrupt a later record.
  T = B;
  T[0x2000] = 0x00;
  WriteBytes(Img, T);
  EXPECT_EQ(Check(), 1);
  // A record beyond a damaged size is invisible to the driver.
  T = B;
  Bytes Lost = Record({.Name = "Lost", .Data = {1}});
  T[StoreStart + 14] = 'N';  // a signature with an erased size ends the walk
  std::memcpy(T.data() + 0x1000, Lost.data(), Lost.size());
  WriteBytes(Img, T);
  R = Tool("check " + Quote(Img));
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_NE(R.Out.find("invisible"), std::string::npos) << R.Out;
}

TEST_F(Offline, UnloadableImages) {
  Bytes B = Fresh();
  Bytes T = B;
  T[95] = 0xFF;  // never completed
  WriteBytes(Img, T);
  EXPECT_EQ(Check(), 1);
  EXPECT_TRUE(Dump().Find("loaded")->Type() == Json::Kind::Null);
  // An FvLength that is not the area size: the driver would start empty.
  T = B;
  WriteBytes(Img, T);
  EXPECT_EQ(Tool("check --area-size 0x20000 " + Quote(Img)).Status, 1);
  // Neither header nor a size to go by.
  WriteBytes(Img, Bytes(0x1000, 0xFF));
  EXPECT_EQ(Tool("dump " + Quote(Img)).Status, 2);
  EXPECT_EQ(Tool("check " + Quote(Dir + "/missing.img")).Status, 2);
  // An erased main area after a rebuild that erased the old one: the size comes from the spare.
  T = Bytes(0x80000, 0xFF);
  std::memcpy(T.data() + 0x40000, B.data(), 0x40000);
  T[0x40000 + 95] = 0xF0;
  WriteBytes(Img, T);
  EXPECT_EQ(Check(), 0);
}

// Hostile images: every mutation must give a report (exit 0 or 1), never a crash or a read
// outside the file (the sanitizer build checks the reads).
TEST_F(Offline, HostileImagesNeverCrashTheReader) {
  Bytes Base = WithRecords({Record({.Name = "BootOrder", .Data = {0, 0, 1, 0}, .Next = 0x0E + 4 + 0}),
                            Record({.Data = {1, 0, 0, 0}, .DataOnly = true}),
                            Record({.Name = "Wide", .Data = {1, 2, 3}, .Flags = 0x80}),
                            Record({.Name = "Auth", .Data = {1}, .Flags = 0xD2, .Ext = Bytes(43, 0x20)}),
                            DefaultsContainer(0)},
                           0x40000);
  Base.resize(0x40000);  // single area
  std::mt19937 Rng(1234);
  int Iterations = std::getenv("VARSMM_EXHAUSTIVE") ? 2000 : 60;
  for (int i = 0; i < Iterations; i++) {
    Bytes T = Base;
    int Edits = 1 + (int)(Rng() % 12);
    for (int e = 0; e < Edits; e++) {
      size_t At = (Rng() % 2) ? StoreStart + Rng() % 260 : Rng() % T.size();
      if (Rng() % 8 == 0 && At < 96) At = 32 + Rng() % 64;
      T[At] = (uint8_t)Rng();
    }
    if (Rng() % 10 == 0) T.resize(Rng() % T.size());
    WriteBytes(Img, T);
    for (const char* Cmd : {"check ", "dump --json ", "dump "}) {
      Result R = Tool(std::string(Cmd) + Quote(Img));
      ASSERT_TRUE(R.Status == 0 || R.Status == 1 || R.Status == 2) << Cmd << "iteration " << i << "\n" << R.Out;
    }
  }
}

}  // namespace
