// Damaged flash images booted by the real driver: requests from outside SMM through the variable
// SMI handler, a reboot, and `varsmm check` over the result. Each image starts as one the driver
// wrote itself; the damage is then placed behind its records, as a crash or a stray programmer
// would leave it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "common/nvar_builder.h"
#include "host/client.h"
#include "host/platform.h"
#include "store/walk.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kArea = 0x4000;
constexpr uint32_t kHeader = 0x60;  // volume and file header of a fresh area
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const EFI_GUID kVendor = nvt::MakeGuid(0x5A5A);

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof A) == 0; }
Bytes Text(const char* S) { return Bytes(S, S + std::strlen(S)); }

struct ToolRun {
  int Status = -1;
  std::string Out;
};

ToolRun Tool(const std::string& Arguments) {
  std::string Cmd = "ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=exitcode=99 " + std::string(VARSMM_TOOL) + " " +
                    Arguments + " 2>&1";
  ToolRun R;
  FILE* P = popen(Cmd.c_str(), "r");
  if (P == nullptr) return R;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) R.Out.append(Buf, N);
  int St = pclose(P);
  R.Status = WIFEXITED(St) ? WEXITSTATUS(St) : -1;
  return R;
}

std::string TempImage() {
  char Dir[] = "/tmp/varsmm-damaged-XXXXXX";
  EXPECT_NE(mkdtemp(Dir), nullptr);
  return std::string(Dir) + "/nv.img";
}

Bytes ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& Path, const Bytes& B) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(B.data()), (std::streamsize)B.size());
}

// Where the driver's walk ends the records of the main area, and the GUID slot of kVendor.
struct AreaView {
  uint64_t RecordEnd = 0;
  int VendorSlot = -1;
};
AreaView View(const Bytes& Flash) {
  Bytes Copy(Flash.begin(), Flash.begin() + kArea);
  VariableStore S{};
  S.Base = Copy.data();
  S.Size = kArea;
  S.HeaderSize = kHeader;
  S.StoreFlags = STORE_NON_VOLATILE;
  InitStore(&S);
  ScanRecordEnd(&S);
  AreaView V;
  V.RecordEnd = (uint64_t)(S.RecordEnd - S.Base);
  for (int I = 0; I < S.GuidCount; I++)
    if (std::memcmp(Copy.data() + kArea - 16 - 16 * I, &kVendor, 16) == 0) V.VendorSlot = I;
  return V;
}

// The damage of one case, placed at the main area's RecordEnd (after Gap erased bytes).
struct Damage {
  Bytes Raw;
  uint64_t Gap = 0;
};

// A platform over a two-area image of kArea bytes each that the driver itself wrote with
// Keep1, Keep2 and Target under kVendor.
class DamagedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    Image = TempImage();
    ToolRun Created = Tool("create " + Image + " --size 0x4000 --force");
    ASSERT_EQ(Created.Status, 0) << Created.Out;
    HostOptions O;
    O.StoreSize = kArea;
    Platform = std::make_unique<HostPlatform>(O);
    Platform->Flash().Bytes() = ReadFile(Image);
    ASSERT_EQ(Platform->Boot(), EFI_SUCCESS);
    for (const auto& [Name, Value] : Expected) ASSERT_EQ(Client().SetVariable(Name, kVendor, kNvBsRt, Value), EFI_SUCCESS);
    Platform->Reset();
    // The loaded area is the main one: no write so far needed a rebuild.
    ASSERT_EQ(Platform->Flash().Bytes()[kHeader - 1], 0xF0);
  }

  VariableClient Client() { return VariableClient(*Platform); }
  Bytes& Flash() { return Platform->Flash().Bytes(); }

  // Places the damage and boots over it; returns the offset where the damage starts.
  uint64_t Place(const Damage& D) {
    uint64_t At = View(Flash()).RecordEnd + D.Gap;
    std::memcpy(Flash().data() + At, D.Raw.data(), D.Raw.size());
    return At;
  }
  void Boot() { ASSERT_EQ(Platform->Boot(), EFI_SUCCESS); }

  // Every variable of kVendor reads as expected, and the enumeration lists each exactly once.
  void ExpectVariables(const std::string& When) {
    SCOPED_TRACE(When);
    VariableClient C = Client();
    for (const auto& [Name, Value] : Expected) {
      Bytes Got;
      uint32_t Attributes = 0;
      EXPECT_EQ(C.GetVariable(Name, kVendor, &Got, &Attributes), EFI_SUCCESS) << std::string(Name.begin(), Name.end());
      EXPECT_EQ(Got, Value) << std::string(Name.begin(), Name.end());
    }
    for (const std::u16string& Name : Gone) {
      Bytes Got;
      EXPECT_EQ(C.GetVariable(Name, kVendor, &Got), EFI_NOT_FOUND) << std::string(Name.begin(), Name.end());
    }
    std::map<std::u16string, int> Listed;
    EFI_STATUS Final = EFI_SUCCESS;
    for (const VariableId& V : C.ListVariables(&Final))
      if (SameGuid(V.Guid, kVendor)) Listed[V.Name]++;
    EXPECT_EQ(Final, EFI_NOT_FOUND);
    std::map<std::u16string, int> Want;
    for (const auto& Entry : Expected) Want[Entry.first] = 1;
    EXPECT_EQ(Listed, Want);
  }

  // Reboots and checks again, then lets the tool read the image: `check` must not find the
  // driver reading it differently, and ends with the given exit status.
  void ExpectAfterReboot(int CheckStatus) {
    ExpectVariables("before the reboot");
    ASSERT_EQ(Platform->Reboot(), EFI_SUCCESS);
    ExpectVariables("after the reboot");
    WriteFile(Image, Flash());
    ExpectCheck(CheckStatus);
    ToolRun Listed = Tool("list " + Image);
    EXPECT_EQ(Listed.Status, 0) << Listed.Out;
  }

  void ExpectCheck(int Status) {
    ToolRun Checked = Tool("check " + Image);
    EXPECT_EQ(Checked.Status, Status) << Checked.Out;
    for (const char* Disagreement : {"that the tool does not", "differently", "of the tool's", "the driver's lookup",
                                     "the driver ends the records"})
      EXPECT_EQ(Checked.Out.find(Disagreement), std::string::npos) << Checked.Out;
  }

  // A second full record of Name under kVendor, as a damaged store may hold it.
  Bytes CopyOf(const std::u16string& Name, const Bytes& Value, nvt::NameForm Form = nvt::NameForm::Auto) {
    nvt::RecordOptions O;
    O.ExtraFlags = NVAR_RUNTIME;
    O.Form = Form;
    return nvt::BuildRecord(Name, kVendor, Value, O, View(Flash()).VendorSlot);
  }

  std::string Image;
  std::unique_ptr<HostPlatform> Platform;
  std::map<std::u16string, Bytes> Expected = {
      {u"Keep1", Text("one")}, {u"Keep2", Text("two")}, {u"Target", Text("old")}};
  std::vector<std::u16string> Gone;
};

// A second live record of Target behind the others, in the same or the other name form, with
// another value. The first record in store order is the variable: lookup, enumeration, delete,
// write and rebuild all see it alone, and `check` reports the copy until a delete or a rebuild
// removes it.
TEST_F(DamagedImage, LaterCopiesOfAVariableAreDamage) {
  enum Action { Read, Delete, Write, WriteThroughRebuild };
  struct Case {
    const char* Name;
    nvt::NameForm Form;
    Action What;
    int CheckAfter;
  };
  const Case Cases[] = {
      {"same form, read", nvt::NameForm::Auto, Read, 1},
      {"same form, delete", nvt::NameForm::Auto, Delete, 0},
      {"same form, write", nvt::NameForm::Auto, Write, 1},
      {"same form, write through a rebuild", nvt::NameForm::Auto, WriteThroughRebuild, 0},
      {"two-byte form, read", nvt::NameForm::Wide, Read, 1},
      {"two-byte form, delete", nvt::NameForm::Wide, Delete, 0},
      {"two-byte form, write", nvt::NameForm::Wide, Write, 1},
      {"two-byte form, write through a rebuild", nvt::NameForm::Wide, WriteThroughRebuild, 0},
  };
  const Bytes Saved = Flash();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Flash() = Saved;
    Expected[u"Target"] = Text("old");
    Gone.clear();
    Damage D{CopyOf(u"Target", Text("copy"), C.Form)};
    // A torn header behind the copy: the tail is not clean, so the next write rebuilds.
    if (C.What == WriteThroughRebuild) D.Raw.insert(D.Raw.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00});
    Place(D);
    WriteFile(Image, Flash());
    ExpectCheck(1);
    Boot();
    ExpectVariables("over the damaged image");
    VariableClient Cl = Client();
    if (C.What == Delete) {
      EXPECT_EQ(Cl.SetVariable(u"Target", kVendor, kNvBsRt, {}), EFI_SUCCESS);
      Expected.erase(u"Target");
      Gone.push_back(u"Target");
    } else if (C.What != Read) {
      EXPECT_EQ(Cl.SetVariable(u"Target", kVendor, kNvBsRt, Text("new")), EFI_SUCCESS);
      Expected[u"Target"] = Text("new");
    }
    ExpectAfterReboot(C.CheckAfter);
    Platform->Reset();
    Expected[u"Target"] = Text("old");
  }
}

// An interrupted record whose Size is too small for the walk to step over: a write behind it
// would be lost at the next boot, so the write rebuilds first. A Size the walk steps over keeps
// the write behind the torn record.
TEST_F(DamagedImage, AWriteNeverLandsBehindWhatTheWalkCannotStepOver) {
  struct Case {
    uint16_t TornSize;
    int CheckAfter;  // the torn record stays when the write goes behind it
  };
  const Case Cases[] = {{1, 0}, {5, 0}, {6, 0}, {8, 0}, {10, 0}, {11, 0}, {40, 0}};
  const Bytes Saved = Flash();
  for (const Case& C : Cases) {
    SCOPED_TRACE("torn size " + std::to_string(C.TornSize));
    Flash() = Saved;
    Damage D;
    D.Raw = {0xFF, 0xFF, 0xFF, 0xFF, (uint8_t)C.TornSize, (uint8_t)(C.TornSize >> 8), 0xFF, 0xFF, 0xFF, 0x82};
    // What was programmed: the record's own bytes, at least its signature and Size.
    D.Raw.resize(C.TornSize > 6 ? C.TornSize : 6, 0x00);
    Place(D);
    Boot();
    ExpectVariables("over the damaged image");
    EXPECT_EQ(Client().SetVariable(u"Written", kVendor, kNvBsRt, Text("behind")), EFI_SUCCESS);
    Expected[u"Written"] = Text("behind");
    ExpectAfterReboot(C.CheckAfter);
    Expected.erase(u"Written");
    Platform->Reset();
  }
}

// A complete stray record lies in the free space, exactly as far from the records as the next
// write is long: the write must not join it to the store (its GUID index 255 would make the
// store look full of GUIDs). The write rebuilds instead, which drops the stray bytes.
TEST_F(DamagedImage, AWriteDoesNotJoinAStrayHeaderInTheFreeSpace) {
  const std::u16string Name = u"Written";
  const Bytes Value = Text("exactly");
  const uint64_t RecordSize = 11 + Name.size() + 1 + Value.size();
  nvt::RecordOptions O;
  O.GuidIndex = 255;
  Place({nvt::BuildRecord(u"Stray", kVendor, Text("junk"), O, 255), RecordSize});
  WriteFile(Image, Flash());
  ExpectCheck(1);
  Boot();
  ExpectVariables("over the damaged image");
  EXPECT_EQ(Client().SetVariable(Name, kVendor, kNvBsRt, Value), EFI_SUCCESS);
  Expected[Name] = Value;
  ExpectAfterReboot(0);
  // The rebuilt store holds no trace of the stray record, and no GUID slot beyond the few in use.
  const Bytes& F = Flash();
  const uint8_t* Area = F.data() + (F[kHeader - 1] == 0xF0 ? 0 : kArea);
  EXPECT_EQ(std::search(Area, Area + kArea, (const uint8_t*)"Stray", (const uint8_t*)"Stray" + 5), Area + kArea);
}

// Records named as the pre-SMM stage looks them up, damaged so that a reader that trusts their
// fields reads outside them or never ends: an extended-header size larger than the record, a
// link to itself. The stage, the driver and the tool take them as damage.
TEST_F(DamagedImage, PreSmmStageReadsDamagedRecordsSafely) {
  struct Case {
    const char* Name;
    uint16_t ExtSize;  // 0: no extended header
    uint32_t Next;
    int Check;
  };
  const Case Cases[] = {
      {"extended header larger than the record", 0x7FFF, 0xFFFFFF, 1},
      {"link to itself", 0, 0, 0},
  };
  const Bytes Saved = Flash();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Flash() = Saved;
    nvt::RecordOptions O;
    O.GuidInline = true;
    O.ExtraFlags = NVAR_RUNTIME;
    if (C.ExtSize) O.Ext = {0x00, 0x00, 0x00};
    Bytes R = nvt::BuildRecord(u"VendorKeysNv", VendorKeysNvGuid, {1}, O, 0);
    if (C.ExtSize) WriteU16(R.data() + R.size() - 2, C.ExtSize);
    WriteU24(R.data() + 6, C.Next);
    Place({R});
    WriteFile(Image, Flash());
    ExpectCheck(C.Check);
    ToolRun Listed = Tool("list " + Image);
    EXPECT_EQ(Listed.Status, 0) << Listed.Out;
    Boot();
    ExpectVariables("over the damaged image");
    EXPECT_EQ(Client().SetVariable(u"Written", kVendor, kNvBsRt, Text("after")), EFI_SUCCESS);
    Expected[u"Written"] = Text("after");
    ExpectAfterReboot(C.Check);
    Expected.erase(u"Written");
    Platform->Reset();
  }
}

// A record's signature that an interrupted write can leave still has every 1-bit of "NVAR"
// (flash only clears bits, and the signature goes last); any other is damage, and `check`
// fails. The driver steps over either by its size.
TEST_F(DamagedImage, CheckTellsDamageFromAnInterruptedWrite) {
  struct Case {
    uint32_t Signature;
    int Check;
  };
  const Case Cases[] = {
      {0xFFFFFFFF, 0},  // body written, signature not yet
      {0x5241564E | 0x80002001, 0},  // signature torn: some bits still to be cleared
      {0x00000000, 1},  // zeroed
      {0x5241564E & ~0x00000040u, 1},  // a bit that "NVAR" has was cleared
  };
  const Bytes Saved = Flash();
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Signature);
    Flash() = Saved;
    Bytes R = CopyOf(u"Interrupted", Text("body"));
    WriteU32(R.data(), C.Signature);
    Place({R});
    WriteFile(Image, Flash());
    ExpectCheck(C.Check);
    Boot();
    ExpectVariables("over the image");
    Bytes Got;
    EXPECT_EQ(Client().GetVariable(u"Interrupted", kVendor, &Got), EFI_NOT_FOUND);
    EXPECT_EQ(Client().SetVariable(u"Written", kVendor, kNvBsRt, Text("after")), EFI_SUCCESS);
    Expected[u"Written"] = Text("after");
    ExpectAfterReboot(C.Check);
    Expected.erase(u"Written");
    Platform->Reset();
  }
}

// A GUID whose first four bytes are 0xFFFFFFFF would read as an erased GUID slot, which names
// nothing: the driver stores it inside its record, and the variable survives a reboot.
TEST_F(DamagedImage, AGuidThatLooksLikeAnErasedSlotGoesInline) {
  const EFI_GUID Odd = {0xFFFFFFFF, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  Boot();
  ASSERT_EQ(Client().SetVariable(u"Odd", Odd, kNvBsRt, Text("kept")), EFI_SUCCESS);
  ASSERT_EQ(Platform->Reboot(), EFI_SUCCESS);
  Bytes Got;
  EXPECT_EQ(Client().GetVariable(u"Odd", Odd, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, Text("kept"));
  ExpectVariables("after the reboot");
  WriteFile(Image, Flash());
  ExpectCheck(0);
}

}  // namespace
