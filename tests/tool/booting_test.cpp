// The booting commands end to end: scripts through run --json, exit statuses, the file left
// byte-identical by refused requests, and the usage errors that stop before any boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>

#include "../../tools/varsmm/json.h"
#include "host/hob_builders.h"
#include "tool_kit.h"

using namespace tooltest;
using varsmm::Json;

namespace {

// Names no known namespace, so the tests write NAME as "GUID-Name". The raw buffers below carry
// the same GUID as bytes 78563412 3412 2143 87650123456789ab: the first three fields are
// little-endian, the last eight bytes stand as written.
const std::string Vendor = "12345678-1234-4321-8765-0123456789ab";

// The tests talk to the tool only through its command line. What one Tool() call leaves for the
// next is in the files under Dir, above all the image Img that SetUp creates; a script instead
// keeps its commands in one run of the tool.
class Booting : public ::testing::Test {
 protected:
  // Must stay above Img: members are initialised in declaration order, and Img is built from Dir.
  std::string Dir = TempDir();
  std::string Img = Dir + "/nv.img";

  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, so no test works on an image
    // that was not created.
    ASSERT_EQ(Tool("create " + Quote(Img)).Status, 0);
  }
  // Writes Text to script.txt, runs it with --json and returns the parsed output lines in order. A
  // result's index counts commands, not script lines, as comments and blank lines give no result.
  // A line that does not parse fails the test and is left out, which would shift later results, so
  // callers assert the size before they index.
  std::vector<Json> Script(const std::string& Text, int ExpectStatus = 0, const std::string& Options = "") {
    std::string Path = Dir + "/script.txt";
    WriteText(Path, Text);
    // Options is pasted directly in front of the image path, so a non-empty value has to end in a
    // space, as "--via comm " does.
    Result R = Tool("run --json " + Options + Quote(Img) + " " + Quote(Path));
    EXPECT_EQ(R.Status, ExpectStatus) << R.Out;
    std::vector<Json> Out;
    size_t Start = 0;
    // Splits the output at newlines. For a last line without one, End becomes the output size and
    // Start moves past it, which ends the loop.
    while (Start < R.Out.size()) {
      size_t End = R.Out.find('\n', Start);
      if (End == std::string::npos) End = R.Out.size();
      std::string Line = R.Out.substr(Start, End - Start);
      Start = End + 1;
      if (Line.empty()) continue;
      std::string Error;
      auto J = Json::Parse(Line, Error);
      EXPECT_TRUE(J.has_value()) << Error << ": " << Line;
      if (J) Out.push_back(*J);
    }
    return Out;
  }
  // Gives "" both for a missing key and for a value that is not a string, so numbers and booleans
  // have to be read through Find() instead.
  static std::string Str(const Json& J, const char* Key) {
    const Json* V = J.Find(Key);
    return V && V->IsString() ? V->String() : "";
  }
};

// One boot takes a variable through its whole life: set, read, append, list, delete. Later
// expectations depend on the earlier commands, so the order of the script lines matters.
TEST_F(Booting, ScriptStatusesAndValues) {
  auto Lines = Script(
      "# a comment, then a blank line\n"
      "\n"
      "set " + Vendor + "-Answer --u8 42\n"
      "get Answer --guid " + Vendor + "\n"
      "append " + Vendor + "-Answer --hex 0203\n"
      "get " + Vendor + "-Answer\n"
      "list\n"
      "info\n"
      "delete " + Vendor + "-Answer\n"
      "get " + Vendor + "-Answer\n"
      "set MyVar --u8 1   # unknown under the global GUID: refused\n");
  ASSERT_EQ(Lines.size(), 9u);
  EXPECT_EQ(Lines[0].Find("line")->Unsigned(), 3u);
  EXPECT_EQ(Str(Lines[0], "status"), "EFI_SUCCESS");
  EXPECT_EQ(Str(Lines[0], "code"), "0x0");
  // 42 is 0x2a, and --u8 stores a single byte.
  EXPECT_EQ(Str(Lines[1], "data"), "2a");
  // 7 is non-volatile (1) + boot service (2) + runtime (4): what set uses when --attrs is not
  // given.
  EXPECT_EQ(Lines[1].Find("attr")->Unsigned(), 7u);
  EXPECT_EQ(Str(Lines[1], "guid"), Vendor);
  EXPECT_EQ(Str(Lines[2], "status"), "EFI_SUCCESS");
  // The append adds 02 03 behind the stored 2a, which makes the three bytes that the list entry
  // must report as its size.
  EXPECT_EQ(Str(Lines[3], "data"), "2a0203");
  bool Listed = false;
  for (const Json& V : Lines[4].Find("variables")->Elements())
    if (Str(V, "name") == "Answer" && Str(V, "guid") == Vendor) Listed = V.Find("size")->Unsigned() == 3u;
  EXPECT_TRUE(Listed);
  EXPECT_GT(*Lines[5].Find("max_storage")->Unsigned(), 0u);
  EXPECT_GT(*Lines[5].Find("remaining")->Unsigned(), 0u);
  EXPECT_EQ(Str(Lines[6], "status"), "EFI_SUCCESS");
  EXPECT_EQ(Str(Lines[7], "status"), "EFI_NOT_FOUND");
  // Only the refusal is required here; which error status comes back is left open.
  EXPECT_NE(Str(Lines[8], "status"), "EFI_SUCCESS");
}

// The first reboot checks plain persistence. Then the power is cut during the second set: that
// command has no status to report, and what follows is skipped until the next reboot brings the
// store up again.
TEST_F(Booting, ValuesSurviveARebootAndAPowerCutGivesOldOrNew) {
  auto Lines = Script("set " + Vendor + "-A --u8 1\n"
                      "reboot\n"
                      "get " + Vendor + "-A\n"
                      "power-cut 12\n"
                      "set " + Vendor + "-A --u32 0x02020202\n"
                      "get " + Vendor + "-A\n"
                      "reboot\n"
                      "get " + Vendor + "-A\n");
  // Reboot and power-cut give results of their own, so the interrupted set is at index 4, the
  // skipped get at 5 and the final get at 7.
  ASSERT_EQ(Lines.size(), 8u);
  EXPECT_EQ(Str(Lines[1], "status"), "EFI_SUCCESS");
  EXPECT_EQ(Str(Lines[2], "data"), "01");
  EXPECT_TRUE(Lines[4].Find("power_cut") && Lines[4].Find("power_cut")->Bool());
  EXPECT_EQ(Lines[4].Find("status"), nullptr);
  EXPECT_TRUE(Lines[5].Find("skipped") && Lines[5].Find("skipped")->Bool());
  std::string After = Str(Lines[7], "data");
  // Both outcomes are right, since the cut may fall before or after the point where the new value
  // takes effect. A mixture, or an empty string for a lost variable, fails.
  EXPECT_TRUE(After == "01" || After == "02020202") << After;
  EXPECT_EQ(Tool("check " + Quote(Img)).Status, 0) << Tool("check " + Quote(Img)).Out;
}

// Single commands instead of a script: status 0 means done, 1 means the request was refused or the
// variable not found. Comparing the whole file also catches stray writes that a later get would
// not show.
TEST_F(Booting, RefusedRequestsLeaveTheFileByteIdentical) {
  // Taken from the freshly created image, before any command has booted it.
  Bytes Before = ReadBytes(Img);
  Result R = Tool("set " + Quote(Img) + " MyVar --u8 1");
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_EQ(ReadBytes(Img), Before);
  R = Tool("delete " + Quote(Img) + " " + Vendor + "-Missing");
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_EQ(ReadBytes(Img), Before);
  // An accepted write changes it, and get reads it back (exit 0), a missing one exits 1.
  R = Tool("set " + Quote(Img) + " " + Vendor + "-X --string hello");
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(ReadBytes(Img), Before);
  R = Tool("get " + Quote(Img) + " " + Vendor + "-X");
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(R.Out.find("\"hello\""), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Non-Volatile"), std::string::npos) << R.Out;
  EXPECT_EQ(Tool("get " + Quote(Img) + " " + Vendor + "-Y").Status, 1);
  // A new reference point is needed, as the accepted write has changed the file since Before was
  // read.
  Bytes Written = ReadBytes(Img);
  // X exists as a non-volatile variable, so setting it again with boot-service access alone is
  // refused and must leave the old value in place.
  EXPECT_EQ(Tool("set " + Quote(Img) + " " + Vendor + "-X --attrs BS --u8 1").Status, 1);
  EXPECT_EQ(ReadBytes(Img), Written);
}

// export gives what an import should take back: the non-volatile variables; --all adds the rest.
TEST_F(Booting, ExportLeavesVolatileVariablesToAll) {
  auto Lines = Script("set " + Vendor + "-Vol --attrs BS,RT --u8 1\n"
                      "set " + Vendor + "-Kept --u8 2\n"
                      "export\n"
                      "export --all\n");
  ASSERT_EQ(Lines.size(), 4u);
  // Collects the names of one export document. A document without "variables" gives an empty set,
  // which then fails the checks for names that must be present.
  auto Names = [](const Json& Doc) {
    std::set<std::string> N;
    const Json* Vars = Doc.Find("variables");
    if (Vars)
      for (const Json& V : Vars->Elements()) N.insert(Str(V, "name"));
    return N;
  };
  std::set<std::string> Default = Names(Lines[2]), All = Names(Lines[3]);
  // "Vol" comes from the script; the other three are there without the script setting them, so the
  // start-up has created them.
  for (const char* Volatile : {"Vol", "SetupMode", "SecureBoot", "VendorKeys"}) {
    EXPECT_FALSE(Default.count(Volatile)) << Volatile;
    EXPECT_TRUE(All.count(Volatile)) << Volatile;
  }
  EXPECT_TRUE(Default.count("Kept"));
  // Bit 0 of the attributes is the non-volatile flag, so this covers exported variables that the
  // test does not name.
  for (const Json& V : Lines[2].Find("variables")->Elements())
    EXPECT_TRUE(*V.Find("attr")->Unsigned() & 1) << Str(V, "name");
}

// A round trip: export from one image, keep two variables, import them into a second image and
// read them back there. The second image never saw the set commands, so the values can only have
// come through the JSON file.
TEST_F(Booting, ExportAndImportInVirtFirmwareLayout) {
  ASSERT_EQ(Tool("set " + Quote(Img) + " " + Vendor + "-One --hex 0102").Status, 0);
  // BootOrder is given without a GUID and is accepted, unlike MyVar, because it is a name the UEFI
  // specification defines in the global namespace. The data is a list of two 16-bit entries,
  // 0x0000 and 0x0001.
  ASSERT_EQ(Tool("set " + Quote(Img) + " BootOrder --attrs NV,BS,RT --hex 00000100").Status, 0);
  Result E = Tool("export " + Quote(Img));
  ASSERT_EQ(E.Status, 0) << E.Out;
  std::string Error;
  auto J = Json::Parse(E.Out, Error);
  ASSERT_TRUE(J) << Error;
  EXPECT_EQ(J->Find("version")->Unsigned(), 2u);
  // Keep the two variables written here (the export also lists the defaults).
  Json Mine = Json::Object();
  Mine.Set("version", Json(2));
  Json Vars = Json::Array();
  for (const Json& V : J->Find("variables")->Elements())
    if (Str(V, "guid") == Vendor || Str(V, "name") == "BootOrder") Vars.Push(V);
  // Makes sure that the filter found both variables, so a later failure points at the import and
  // not at the export.
  EXPECT_EQ(Vars.Elements().size(), 2u);
  Mine.Set("variables", Vars);
  std::string Path = Dir + "/vars.json";
  WriteText(Path, Mine.Dump(2));
  std::string Other = Dir + "/other.img";
  ASSERT_EQ(Tool("create " + Quote(Other)).Status, 0);
  Result I = Tool("import " + Quote(Other) + " " + Quote(Path));
  EXPECT_EQ(I.Status, 0) << I.Out;
  Result G = Tool("get --json " + Quote(Other) + " " + Vendor + "-One");
  EXPECT_NE(G.Out.find("\"data\":\"0102\""), std::string::npos) << G.Out;
  G = Tool("get --json " + Quote(Other) + " BootOrder");
  EXPECT_NE(G.Out.find("\"data\":\"00000100\""), std::string::npos) << G.Out;
  // A variable the driver refuses is reported, and the import exits 1.
  WriteText(Path, R"({"version": 2, "variables": [{"name": "MyVar", "guid": "8be4df61-93ca-11d2-aa0d-00e098032b8c",
                       "attr": 7, "data": "00"}]})");
  // Read after the successful import, so that the comparison below covers the refused import
  // alone.
  Bytes Before = ReadBytes(Other);
  I = Tool("import " + Quote(Other) + " " + Quote(Path));
  EXPECT_EQ(I.Status, 1) << I.Out;
  EXPECT_NE(I.Out.find("0 imported, 1 refused"), std::string::npos) << I.Out;
  EXPECT_EQ(ReadBytes(Other), Before);
}

// smi shows what the handler returned, not whether a handler ran: the policy handler refuses an
// oversized buffer before it reads it, and a dump page past the last leaves the page fields alone.
TEST_F(Booting, SmiShowsTheHandlersReturnValue) {
  // Builds the 20-byte policy header as hex: 8 bytes of signature and revision, the 4-byte
  // command, and 8 bytes for the result. The result therefore lies at hex digits 24 to 39, which
  // is where the checks below look.
  auto Header = [](const std::string& Command) { return "5643504301000000" + Command + "0000000000000000"; };
  std::string Tail = std::string(2 * 12, 'a');  // total size, page size, more-pages: a pattern
  // Command 4 asks for a dump page; the four bytes after the header are the page number, 0 here
  // and 0x63 = 99 in PastLast.
  std::string Dump = Header("04000000") + "00000000" + Tail;
  // Two hex digits make a byte, so this zero-fills the request to 16360 bytes. Header, page number
  // and Tail take 36 bytes, or 72 digits; the remaining 32648 digits are zeros.
  Dump += std::string(2 * 16360 - Dump.size(), '0');
  std::string PastLast = Header("04000000") + "63000000" + Tail;
  PastLast += std::string(2 * 16360 - PastLast.size(), '0');
  auto Lines = Script("smi --handler policy --hex " + Header("02000000") + "00 --size 16385\n"
                      "smi --handler policy --hex " + Header("02000000") + "00\n"
                      "smi --handler policy --hex " + Dump + "\n"
                      "smi --handler policy --hex " + PastLast + "\n");
  ASSERT_EQ(Lines.size(), 4u);
  // 16385 is 16 KiB plus one byte. The refusal shows in the handler's return value, while the
  // request's 21 given bytes, 42 hex digits, come back unchanged.
  EXPECT_EQ(Str(Lines[0], "return"), "EFI_INVALID_PARAMETER");
  EXPECT_EQ(Str(Lines[0], "buffer").substr(0, 42), Header("02000000") + "00") << "refused before it is read";
  // The same request without --size is accepted, so the refusal above is due to the size alone.
  EXPECT_EQ(Str(Lines[1], "return"), "EFI_SUCCESS");
  EXPECT_EQ(Str(Lines[1], "buffer").substr(24, 16), "0000000000000000") << "the outcome in the header";
  EXPECT_EQ(Str(Lines[2], "return"), "EFI_SUCCESS");
  // Past the last page: EFI_INVALID_PARAMETER in the header's result, nothing else written.
  std::string After = Str(Lines[3], "buffer");
  // The lengths must agree before the two buffers are cut at the same offsets below.
  ASSERT_EQ(After.size(), PastLast.size());
  // Little-endian for 0x8000000000000002. The error goes into the header, in contrast to the
  // oversized request, whose error is the handler's return value.
  EXPECT_EQ(After.substr(24, 16), "0200000000000080");
  // Joins what lies before and after the result field and compares it with the request. The 0xaa
  // bytes of Tail must still be there, so a handler that zeroed the page fields would be caught.
  EXPECT_EQ(After.substr(0, 24) + After.substr(40), PastLast.substr(0, 24) + PastLast.substr(40));
}

// One script joins raw handler calls, an injected write error, a torn power cut and the phase
// changes. The single commands after it use the image that the script leaves behind.
TEST_F(Booting, RawBuffersFlashFaultsPhasesAndRoutes) {
  // A GetVariable request for a missing variable: the handler writes EFI_NOT_FOUND over the
  // function code. Misaligned by 3, the request starts at the next 8-byte boundary.
  const std::string Get = "0000000000000" "0c0" "785634123412214387650123456789ab" "0000000000000000"
                          "0400000000000000" "0000000000000000" "41000000";
  auto Lines = Script("smi --handler variable --hex " + Get + "\n"
                      "smi --handler variable --misalign 3 --hex aabbcc0000" + Get + "\n"
                      "smi --handler variable --hex " + Get + " --size 8\n"
                      "set " + Vendor + "-A --u8 1\n"
                      "flash-fail write 1\n"
                      "set " + Vendor + "-A --u8 2\n"
                      "get " + Vendor + "-A\n"
                      "set " + Vendor + "-A --u8 3\n"
                      "power-cut 3 torn\n"
                      "set " + Vendor + "-A --u8 4\n"
                      "reboot\n"
                      "get " + Vendor + "-A\n"
                      "ready-to-lock\n"
                      "exit-boot-services\n"
                      "set " + Vendor + "-B --attrs NV,BS --u8 1\n"
                      "end-of-pre-boot\n");
  ASSERT_EQ(Lines.size(), 16u);
  // Little-endian for 0x800000000000000E, EFI_NOT_FOUND.
  EXPECT_EQ(Str(Lines[0], "buffer").substr(0, 16), "0e00000000000080");
  EXPECT_EQ(Str(Lines[0], "buffer").size(), Get.size());
  // The buffer starts 3 bytes past an 8-byte boundary, so the five filler bytes aabbcc0000 take it
  // to the next one (3 + 5 = 8). They must come back untouched, with the status in the 8 bytes
  // behind them.
  EXPECT_EQ(Str(Lines[1], "buffer").substr(0, 26), "aabbcc00000e00000000000080");
  EXPECT_EQ(Str(Lines[2], "buffer").size(), 16u) << "--size bytes are shown";
  // The flash fault armed on the line before hits this set. It must not last: the set of 3 that
  // follows has to succeed for the final value to be 03 or 04.
  EXPECT_EQ(Str(Lines[5], "status"), "EFI_DEVICE_ERROR");
  EXPECT_EQ(Str(Lines[6], "data"), "01") << "a failed write changes nothing";
  EXPECT_TRUE(Lines[9].Find("power_cut"));
  std::string After = Str(Lines[11], "data");
  EXPECT_TRUE(After == "03" || After == "04") << After;
  EXPECT_EQ(Str(Lines[13], "status"), "EFI_SUCCESS");
  // At runtime a variable without the runtime attribute cannot be created; before
  // exit-boot-services the same attributes would be no reason to refuse.
  EXPECT_EQ(Str(Lines[14], "status"), "EFI_INVALID_PARAMETER") << "after exit boot services: NV,BS is refused";
  // Start-up locks "HwErrRecSupport" with a policy; the paged dump shows it.
  Result P = Tool("policy --json " + Quote(Img));
  EXPECT_EQ(P.Status, 0) << P.Out;
  EXPECT_NE(P.Out.find(R"({"namespace":"8be4df61-93ca-11d2-aa0d-00e098032b8c","name":"HwErrRecSupport")"),
            std::string::npos)
      << P.Out;
  EXPECT_NE(P.Out.find(R"("lock":"now")"), std::string::npos) << P.Out;
  // Through the SMM variable protocol, read back through the SMI handler.
  EXPECT_EQ(Tool("set --via smm " + Quote(Img) + " " + Vendor + "-C --u16 7").Status, 0);
  // 7 as a 16-bit value is stored low byte first, hence 0700.
  EXPECT_EQ(Tool("get " + Quote(Img) + " " + Vendor + "-C --hex").Out, "0700\n");
  // The same refusal as in the script, reached by a single command that --phase puts into the
  // runtime phase.
  EXPECT_EQ(Tool("set --phase runtime " + Quote(Img) + " " + Vendor + "-D --attrs NV,BS --u8 1").Status, 1);
  EXPECT_EQ(Tool("check " + Quote(Img)).Status, 0) << Tool("check " + Quote(Img)).Out;
}

// The lock line through both routes: taken before ready-to-lock, biting from ready-to-lock on for
// writes from outside SMM (a raw SetVariable buffer through the variable handler shows it on the
// SMM route too), refused after it; refused requests leave the flash byte-identical.
TEST_F(Booting, LockLineBeforeAndAfterReadyToLock) {
  // SetVariable of Vendor-A = 04, NV,BS,RT, as the OS sends it.
  const std::string RawSet = "02000000000000c0" "785634123412214387650123456789ab" "07000000" "00000000"
                             "0400000000000000" "0100000000000000" "41000000" "04";
  // One row for each route a script can take, with the outcomes in which the two routes differ.
  struct Case {
    const char* Via;
    const char* SmmWrite;   // a write through the route itself after ready-to-lock
    const char* LateLock;   // a lock after ready-to-lock
    const char* Value;      // A at the end
  };
  // A is 2 when ready-to-lock comes. Over comm the write of 3 is refused, so 02 stays; over smm it
  // is accepted and gives 03. The raw buffer's 04 is refused in both rounds, or the last column
  // would read 04.
  const Case Cases[] = {{"comm", "EFI_WRITE_PROTECTED", "EFI_ACCESS_DENIED", "02"},
                        {"smm", "EFI_SUCCESS", "EFI_WRITE_PROTECTED", "03"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Via);
    // Starts each route from a new store, so values from the round before cannot leak in. --force
    // is needed because the file already exists.
    ASSERT_EQ(Tool("create --force " + Quote(Img)).Status, 0);
    auto L = Script("set " + Vendor + "-A --u8 1\n"
                    "lock " + Vendor + "-A\n"
                    "lock A --guid " + Vendor + "\n"
                    "set " + Vendor + "-A --u8 2\n"
                    "ready-to-lock\n"
                    "set " + Vendor + "-A --u8 3\n"
                    "smi --handler variable --hex " + RawSet + "\n"
                    "get " + Vendor + "-A\n"
                    "lock " + Vendor + "-B\n"
                    "set " + Vendor + "-B --u8 1\n",
                    0, "--via " + std::string(C.Via) + " ");
    // Ten results: index 1 and 2 are the two early locks, 5 and 6 the writes after ready-to-lock,
    // 8 the late lock and 9 the write to B that shows the late lock had no effect.
    ASSERT_EQ(L.size(), 10u);
    EXPECT_EQ(Str(L[1], "status"), "EFI_SUCCESS");
    EXPECT_EQ(Str(L[1], "name"), "A");
    EXPECT_EQ(Str(L[1], "guid"), Vendor);
    // A second lock of one name: the request answers success again; the interface knows the policy.
    EXPECT_EQ(Str(L[2], "status"), std::string(C.Via) == "comm" ? "EFI_SUCCESS" : "EFI_ALREADY_STARTED");
    EXPECT_EQ(Str(L[3], "status"), "EFI_SUCCESS") << "a lock bites only from ready-to-lock on";
    EXPECT_EQ(Str(L[5], "status"), C.SmmWrite);
    // The handler puts its status over the function code, the first 8 bytes: 0x8000000000000008 in
    // little-endian.
    EXPECT_EQ(Str(L[6], "buffer").substr(0, 16), "0800000000000080") << "EFI_WRITE_PROTECTED from outside SMM";
    EXPECT_EQ(Str(L[7], "data"), C.Value);
    EXPECT_EQ(Str(L[8], "status"), C.LateLock);
    EXPECT_EQ(Str(L[9], "status"), "EFI_SUCCESS") << "a refused lock locks nothing";
  }
  // Refused requests change nothing: once start-up's own writes are on the image, a boot whose
  // every request is refused writes back the same bytes. Start-up locks "HwErrRecSupport".
  EXPECT_EQ(Tool("list " + Quote(Img)).Status, 0);
  Bytes Before = ReadBytes(Img);
  // Runs without --via, on the image as the smm round left it, where A is 03.
  auto L = Script("lock " + Vendor + "-A\n"
                  "ready-to-lock\n"
                  "set " + Vendor + "-A --u8 9\n"
                  "delete " + Vendor + "-A\n"
                  "smi --handler variable --hex " + RawSet + "\n"
                  "lock " + Vendor + "-C\n"
                  "set HwErrRecSupport --u16 0\n");
  ASSERT_EQ(L.size(), 7u);
  // Index 2 is the set of A, 3 its delete and 6 the set of HwErrRecSupport, which this script
  // never locks itself.
  for (size_t I : {2, 3, 6}) EXPECT_EQ(Str(L[I], "status"), "EFI_WRITE_PROTECTED") << I;
  EXPECT_EQ(Str(L[4], "buffer").substr(0, 16), "0800000000000080");
  EXPECT_EQ(Str(L[5], "status"), "EFI_ACCESS_DENIED");
  EXPECT_EQ(ReadBytes(Img), Before);
  // --phase locked gives a single command the state that a script reaches through ready-to-lock.
  Result Single = Tool("set --phase locked " + Quote(Img) + " HwErrRecSupport --u16 0");
  EXPECT_EQ(Single.Status, 1) << Single.Out;
  EXPECT_NE(Single.Out.find("EFI_WRITE_PROTECTED"), std::string::npos) << Single.Out;
  EXPECT_EQ(ReadBytes(Img), Before);
}

// A region inside a larger flash dump: only the region is written back.
TEST_F(Booting, RegionInsideALargerFlashDump) {
  Bytes Image = ReadBytes(Img);
  // 64 KiB of 0x5A in front of the image and 4 KiB of 0xA5 behind it. Two different patterns let
  // the checks tell a stray write on either side from data that was merely shifted.
  Bytes Dump(0x10000, 0x5A);
  Dump.insert(Dump.end(), Image.begin(), Image.end());
  Dump.resize(Dump.size() + 0x1000, 0xA5);
  std::string Big = Dir + "/flash.bin";
  WriteBytes(Big, Dump);
  EXPECT_EQ(Tool("check --offset 0x10000 " + Quote(Big)).Status, 0);
  EXPECT_EQ(Tool("check --offset 0x10000 --area-size 0x40000 " + Quote(Big)).Status, 0);
  // An offset of 256 MiB lies far past the end of this file, and that counts as a usage error,
  // status 2, not as a failed check.
  EXPECT_EQ(Tool("check --offset 0x10000000 " + Quote(Big)).Status, 2);
  Result R = Tool("set --offset 0x10000 " + Quote(Big) + " " + Vendor + "-X --u8 9");
  ASSERT_EQ(R.Status, 0) << R.Out;
  Bytes After = ReadBytes(Big);
  // Has to hold before the iterators below, which count from both ends, can be compared.
  ASSERT_EQ(After.size(), Dump.size());
  EXPECT_TRUE(std::equal(After.begin(), After.begin() + 0x10000, Dump.begin()));
  EXPECT_TRUE(std::equal(After.end() - 0x1000, After.end(), Dump.end() - 0x1000));
  EXPECT_EQ(Tool("get --offset 0x10000 " + Quote(Big) + " " + Vendor + "-X --hex").Out, "09\n");
}

// The store-location HOB flags and the defaults file, seen through "Timeout".
TEST_F(Booting, StoreLocationFlagsAndTheDefaultsFile) {
  // Returns the printed value, not the status. Each call is a boot of its own, so an option acts
  // on that call alone unless it changed the flash.
  auto Timeout = [&](const std::string& Options) {
    return Tool("get " + Options + " " + Quote(Img) + " Timeout --hex").Out;
  };
  // Timeout is a 16-bit value with the low byte first: 0500 is 5.
  EXPECT_EQ(Timeout(""), "0500\n") << "the built-in standard default";
  EXPECT_EQ(Timeout("--mfg"), "0000\n") << "manufacturing defaults come first";
  ASSERT_EQ(Tool("set " + Quote(Img) + " Timeout --hex 0a00").Status, 0);
  EXPECT_EQ(Timeout(""), "0a00\n");
  // Must come before --reset-defaults: it shows the default winning while 0a00 is still on flash,
  // and after the reset there would be nothing left to override.
  EXPECT_EQ(Timeout("--defaults-first"), "0500\n");
  EXPECT_EQ(Timeout("--reset-defaults"), "0500\n") << "the restore drops the value that shadows the default";
  EXPECT_EQ(Timeout(""), "0500\n") << "and the restore is on flash";
  // A defaults file of our own serves a fresh image.
  Bytes File = DefaultsContainer(0, 7);
  File.resize(File.size() + 32, 0xFF);
  std::string Defaults = Dir + "/defaults.bin";
  WriteBytes(Defaults, File);
  std::string Fresh = Dir + "/fresh.img";
  ASSERT_EQ(Tool("create " + Quote(Fresh)).Status, 0);
  EXPECT_EQ(Tool("get --defaults " + Quote(Defaults) + " " + Quote(Fresh) + " Timeout --hex").Out, "0700\n");
  EXPECT_EQ(Tool("get --defaults " + Quote(Dir + "/none.bin") + " " + Quote(Fresh) + " Timeout").Status, 2);
}

// A power cut at any byte of an update, plain or torn: after the reboot the variable holds its
// old or its new value, and the image is a consistent store. A few cut points by default, every
// one with VARSMM_EXHAUSTIVE=1.
TEST_F(Booting, PowerCutSweepGivesOldOrNew) {
  std::vector<int> Cuts = {0, 5, 11, 23, 40};
  // Only the presence of the variable counts, not its value, so VARSMM_EXHAUSTIVE=0 also runs the
  // full sweep: 121 cut points, each plain and torn, 242 scripts.
  if (std::getenv("VARSMM_EXHAUSTIVE")) {
    Cuts.clear();
    for (int N = 0; N <= 120; N++) Cuts.push_back(N);
  }
  // Written back before every run, so that a cut point N always meets the same flash contents and
  // a failure can be repeated.
  Bytes Fresh = ReadBytes(Img);
  for (int N : Cuts)
    for (const char* Torn : {"", " torn"}) {
      WriteBytes(Img, Fresh);
      // The first reboot separates the old value from the update under test. The power cut is
      // armed directly before the second set, so that its count applies to the update. Old and new
      // value differ in length as well as content, so a mixed result cannot pass for either.
      auto Lines = Script("set " + Vendor + "-A --hex 0101\nreboot\npower-cut " + std::to_string(N) + Torn +
                          "\nset " + Vendor + "-A --hex 020202020202\nreboot\nget " + Vendor + "-A\n");
      ASSERT_EQ(Lines.size(), 6u);
      std::string After = Str(Lines[5], "data");
      EXPECT_TRUE(After == "0101" || After == "020202020202") << "cut " << N << Torn << ": " << After;
      EXPECT_EQ(Tool("check " + Quote(Img)).Status, 0) << "cut " << N << Torn;
    }
}

// An edk2-style variable store (authenticated form), bare or behind a firmware-volume header as
// in OVMF_VARS.fd, handed over at start-up: its added variables are written, others skipped.
TEST_F(Booting, ImportsAnEdk2VariableStore) {
  // Appends V low byte first, the byte order of the store's fields, whatever the host's own order
  // is.
  auto Put32 = [](Bytes& B, uint32_t V) {
    for (int i = 0; i < 4; i++) B.push_back((uint8_t)(V >> (8 * i)));
  };
  const uint8_t AuthStore[16] = {0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43,
                                 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92};
  // Vendor once more, in the byte order in which a store holds it.
  const uint8_t VendorBytes[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x21, 0x43,
                                   0x87, 0x65, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  // Builds one variable record: a 60-byte header, the UTF-16 name with its terminator, the data,
  // then 0xFF up to a multiple of 4, where the next record starts. FromVss takes 60 + 16 + 1 = 77
  // bytes and is padded to 80.
  auto Variable = [&](const std::string& Name, const Bytes& Data, uint8_t State) {
    Bytes B = {0xAA, 0x55, State, 0};
    Put32(B, 7);
    B.resize(B.size() + 8 + 16 + 4, 0);  // monotonic count, time stamp, key index
    // Name.size() + 1 counts the terminator, times two bytes a character: 16 for "FromVss". Name
    // and data sizes are the unpadded ones.
    Put32(B, (uint32_t)(Name.size() + 1) * 2);
    Put32(B, (uint32_t)Data.size());
    B.insert(B.end(), VendorBytes, VendorBytes + 16);
    for (char C : Name) {
      B.push_back((uint8_t)C);
      B.push_back(0);
    }
    B.push_back(0);
    B.push_back(0);
    B.insert(B.end(), Data.begin(), Data.end());
    while (B.size() % 4) B.push_back(0xFF);
    return B;
  };
  Bytes Body = Variable("FromVss", {0x2a}, 0x3F);
  // 0x3F marks a record as added; in 0x3C the two lowest bits are cleared too, as edk2 does on
  // deletion. It sits between two added records, so a reader that stopped at it instead of
  // stepping over it would lose Second.
  Bytes Skipped = Variable("NotAdded", {1}, 0x3C);
  Bytes Second = Variable("Second", {'h', 'i', 0}, 0x3F);
  Body.insert(Body.end(), Skipped.begin(), Skipped.end());
  Body.insert(Body.end(), Second.begin(), Second.end());
  Bytes Store(AuthStore, AuthStore + 16);
  // The size covers the whole store: the 28-byte header, three records of 80 bytes and 64 bytes of
  // free space, 332 in all.
  Put32(Store, (uint32_t)(28 + Body.size() + 64));
  // 0x5A and 0xFE are edk2's "formatted" and "healthy" marks; zeros then fill the header to its 28
  // bytes.
  Store.push_back(0x5A);
  Store.push_back(0xFE);
  Store.resize(28, 0);
  Store.insert(Store.end(), Body.begin(), Body.end());
  Store.resize(Store.size() + 64, 0xFF);
  // A minimal firmware-volume header: the "_FVH" signature at offset 40 and the header length, 72,
  // at offset 48. The length says where the store begins; the other fields stay zero.
  Bytes Volume(72, 0);
  std::memcpy(Volume.data() + 40, "_FVH", 4);
  Volume[48] = 72;
  Volume.insert(Volume.end(), Store.begin(), Store.end());
  for (const Bytes* File : {&Volume, &Store}) {
    ASSERT_EQ(Tool("create --force " + Quote(Img)).Status, 0);
    std::string Path = Dir + "/vars.fd";
    WriteBytes(Path, *File);
    // --import-vss acts at this start-up only, but the variables it brings are written to flash:
    // the get below finds Second without the option.
    Result R = Tool("list --json --import-vss " + Quote(Path) + " " + Quote(Img));
    ASSERT_EQ(R.Status, 0) << R.Out;
    EXPECT_NE(R.Out.find(R"({"guid":")" + Vendor + R"(","name":"FromVss","attr":7,"size":1})"), std::string::npos)
        << R.Out;
    EXPECT_NE(R.Out.find(R"("name":"Second")"), std::string::npos) << R.Out;
    EXPECT_EQ(R.Out.find("NotAdded"), std::string::npos) << R.Out;
    EXPECT_EQ(Tool("get " + Quote(Img) + " " + Vendor + "-Second --hex").Out, "686900\n");
  }
}

// A store the size of OVMF_VARS.fd's (~248 KiB, far more than one HOB carries) goes over cut at
// its last variable; one whose variables themselves do not fit one HOB is refused plainly.
TEST_F(Booting, ImportsAFirmwareSizedStoreAndRefusesOneTooFullForAHob) {
  const EFI_GUID VendorGuid = {0x12345678, 0x1234, 0x4321, {0x87, 0x65, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab}};
  // 253880 bytes. With the 72-byte volume header in front, the file comes to 0x3E000.
  const uint32_t OvmfStoreSize = 0x3DFB8;
  // Lets the builder make a store just large enough for Variables, then grows it with 0xFF as free
  // space behind the volume header.
  auto Volume = [&](const std::vector<hobbuild::StoreVariable>& Variables) {
    hobbuild::StoreOptions O;
    O.Authenticated = true;
    Bytes Store = hobbuild::VariableStore(Variables, O);
    Store.resize(OvmfStoreSize, 0xFF);
    // The size field has to follow the growth. The new size fits in three bytes, B8 DF 03, so the
    // fourth is left as the builder set it.
    Store[16] = OvmfStoreSize & 0xFF, Store[17] = (OvmfStoreSize >> 8) & 0xFF, Store[18] = OvmfStoreSize >> 16;
    Bytes File(72, 0);
    std::memcpy(File.data() + 40, "_FVH", 4);
    File[48] = 72;
    File.insert(File.end(), Store.begin(), Store.end());
    return File;
  };
  std::string Path = Dir + "/OVMF_VARS.fd";
  // A HOB's length is a 16-bit field, so it can carry less than 64 KiB. The 20000 bytes of Big
  // fit; Last, placed behind it, would be the one to go missing if the store were cut too early.
  WriteBytes(Path, Volume({{u"First", VendorGuid, 7, {1}},
                           {u"Big", VendorGuid, 7, Bytes(20000, 0x5A)},
                           {u"Last", VendorGuid, 7, {'o', 'k', 0}}}));
  Result R = Tool("list --json --import-vss " + Quote(Path) + " " + Quote(Img));
  ASSERT_EQ(R.Status, 0) << R.Out;
  for (const char* Name : {"First", "Big", "Last"})
    EXPECT_NE(R.Out.find(std::string(R"("name":")") + Name + "\""), std::string::npos) << Name << "\n" << R.Out;
  EXPECT_EQ(Tool("get " + Quote(Img) + " " + Vendor + "-Last --hex").Out, "6f6b00\n");

  ASSERT_EQ(Tool("create --force " + Quote(Img)).Status, 0);
  const Bytes Before = ReadBytes(Img);
  // Three times 30000 bytes exceed 64 KiB even with the free space cut off. The import must stop
  // with status 2 and leave the image as it was, not take over the variables that would fit.
  WriteBytes(Path, Volume({{u"A", VendorGuid, 7, Bytes(30000, 1)},
                           {u"B", VendorGuid, 7, Bytes(30000, 2)},
                           {u"C", VendorGuid, 7, Bytes(30000, 3)}}));
  R = Tool("list --import-vss " + Quote(Path) + " " + Quote(Img));
  EXPECT_EQ(R.Status, 2);
  EXPECT_NE(R.Out.find("do not fit one HOB"), std::string::npos) << R.Out;
  EXPECT_EQ(ReadBytes(Img), Before);
}

// One command line that must be rejected, and a piece of text that its message must contain. BAD
// stands for the path of the faulty script.
struct UsageCase {
  const char* Arguments;  // IMG stands for the image
  const char* Says;
};

TEST_F(Booting, UsageErrorsStopBeforeTheBoot) {
  Bytes Before = ReadBytes(Img);
  // Inside this test the name hides the fixture's Script() method.
  std::string Script = Dir + "/bad.txt";
  // The first line is valid on its own. That the image stays unchanged and the error names
  // bad.txt:2 shows that the whole script is checked before its first command runs.
  WriteText(Script, "set " + Vendor + "-A --u8 1\nfrobnicate\n");
  // Values just outside the rules (256 for a byte, an odd number of hex digits), options that
  // contradict each other, unknown names, and files that are absent or of the wrong kind.
  const UsageCase Cases[] = {
      {"set IMG A --u8 256", "--u8"},
      {"set IMG A --hex 123", "--hex"},
      {"set IMG A", "exactly one value"},
      {"set IMG A --u8 1 --u16 2", "exactly one value"},
      {"set IMG A --attrs NV,XX --u8 1", "--attrs"},
      {"set IMG {nosuch}-A --u8 1", "unknown GUID"},
      {"get IMG A --guid 1234", "bad GUID"},
      {"get IMG A --raw --hex", "not both"},
      {"get IMG 8be4df61-93ca-11d2-aa0d-00e098032b8c-A --guid security", "differ"},
      {"set IMG A --string caf\xc3\xa9", "ASCII"},
      {"smi IMG --handler nosuch --hex 00", "--handler"},
      {"list IMG --via pci", "--via"},
      {"list IMG --phase late", "--phase"},
      {"list IMG --import-vss x.fd", "cannot open 'x.fd'"},
      {"list IMG --import-vss BAD", "no variable store"},
      {"enroll IMG --pk pk.auth", "cannot open 'pk.auth'"},
      {"run IMG BAD", "bad.txt:2"},
      {"list IMG --frob", "unknown option"},
      {"lock IMG A", "script line"},
  };
  for (const UsageCase& C : Cases) {
    std::string A = C.Arguments;
    // Every row has to contain IMG, as replace() throws if find() comes back empty-handed. BAD is
    // optional and is tested for first.
    A.replace(A.find("IMG"), 3, Quote(Img));
    size_t Bad = A.find("BAD");
    if (Bad != std::string::npos) A.replace(Bad, 3, Quote(Script));
    Result R = Tool(A);
    EXPECT_EQ(R.Status, 2) << C.Arguments << "\n" << R.Out;
    EXPECT_NE(R.Out.find(C.Says), std::string::npos) << C.Arguments << "\n" << R.Out;
  }
  // One comparison after the loop is enough: a write by any of the rows would show here.
  EXPECT_EQ(ReadBytes(Img), Before);
  EXPECT_EQ(Tool("get " + Quote(Dir + "/missing.img") + " A").Status, 2);
}

// Looks for each word anywhere in the help text, so a new command or option needs its entry in
// this list to be covered.
TEST_F(Booting, HelpDocumentsEveryCommand) {
  Result R = Tool("--help");
  EXPECT_EQ(R.Status, 0);
  for (const char* C : {"create", "dump", "check", "list", "get", "set", "append", "delete", "info", "enroll",
                        "export", "import", "smi", "x509", "policy", "run", "ready-to-lock", "exit-boot-services",
                        "end-of-pre-boot", "lock NAME", "reboot", "power-cut", "flash-fail", "--via", "--defaults", "--phase",
                        "--mfg", "--defaults-first", "--reset-defaults", "--import-vss", "--json"})
    EXPECT_NE(R.Out.find(C), std::string::npos) << C;
  // Without a command, or with an unknown one, the tool reports a usage error; only an explicit
  // --help ends with 0.
  EXPECT_EQ(Tool("").Status, 2);
  EXPECT_EQ(Tool("frob").Status, 2);
}

// A policy registered through the policy handler with an on-variable-state lock: policy shows its
// sizes, attributes and the variable that controls the lock, in both outputs.
TEST_F(Booting, PolicyShowsAnOnVariableStateLock) {
  // 98 bytes: the 20-byte header and an entry of 78. Inside the entry, 44 bytes of fixed fields
  // are followed by the lock's 18 bytes and "Bar" with its terminator in 8, which puts "Foo" at 44
  // + 18 + 8 = 70. Changing either name's length means changing the size and offset fields too.
  const std::string Register =
      "5643504301000000" "03000000" "0000000000000000"  // 'VCPC', revision 1, register, result
      "00000100" "4e00" "4600"                          // entry revision, size 78, name at 70
      "785634123412214387650123456789ab"                // namespace: Vendor
      "02000000" "ffffffff" "07000000" "40000000"       // sizes 2.., required NV,BS,RT, forbidden AP
      "03000000"                                        // on-variable-state lock
      "61dfe48bca93d211aa0d00e098032b8c" "01" "00"      // controlled by {global}-Bar = 1
      "420061007200" "0000" "46006f006f00" "0000";      // "Bar", then the pattern "Foo"
  auto Lines = Script("smi --handler policy --hex " + Register + "\npolicy\n");
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Str(Lines[0], "buffer").substr(24, 16), "0000000000000000") << "registered";
  const Json* Policies = Lines[1].Find("policies");
  ASSERT_TRUE(Policies && Policies->IsArray());
  // Points into Lines[1], so Lines has to outlive it. The namespace picks out our entry, as
  // start-up registers policies of its own.
  const Json* Mine = nullptr;
  for (const Json& P : Policies->Elements())
    if (Str(P, "namespace") == Vendor) Mine = &P;
  ASSERT_TRUE(Mine) << Lines[1].Dump();
  // Compares the whole text, so the order of the keys is fixed as well. The maximum size ffffffff
  // appears as 4294967295 here and as "-" in the table below.
  EXPECT_EQ(Mine->Dump(), R"({"namespace":")" + Vendor +
                              R"(","name":"Foo","min_size":2,"max_size":4294967295,"required":7,"forbidden":64,)"
                              R"("lock":"on-var-state","state_guid":"8be4df61-93ca-11d2-aa0d-00e098032b8c",)"
                              R"("state_name":"Bar","state_value":1})");
  // The file that Script() wrote above is run again without --json. The registration is part of
  // it, so the policy is there in this new boot too.
  std::string Path = Dir + "/script.txt";
  Result Human = Tool("run " + Quote(Img) + " " + Quote(Path));
  size_t Row = Human.Out.find(Vendor);
  ASSERT_NE(Row, std::string::npos) << Human.Out;
  // Takes the row from the GUID to the end of its line and splits it at white space, so column
  // widths do not matter. The controlling variable "(Bar = 1)" falls into three words.
  std::istringstream Cells(Human.Out.substr(Row, Human.Out.find('\n', Row) - Row));
  std::vector<std::string> Words{std::istream_iterator<std::string>(Cells), std::istream_iterator<std::string>()};
  EXPECT_EQ(Words, (std::vector<std::string>{Vendor, "Foo", "2", "-", "NV,BS,RT", "AP", "on-var-state", "(Bar", "=",
                                             "1)"}))
      << Human.Out;
}

}  // namespace
