// The operating system's own tools (efivar, efibootmgr, mokutil, efitools) unmodified against
// the driver, through varsmm mount; after each, the image is read back with varsmm.
#include <gtest/gtest.h>

#include "mount_kit.h"

using namespace tooltest;

namespace {

const std::string Global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// An EFI_LOAD_OPTION: attributes (active), the device path's length, the description in
// UTF-16 with its 0, then a device path of only the end node.
std::string LoadOptionHex(const std::string& Description, bool Active = true) {
  Bytes B = {(uint8_t)(Active ? 1 : 0), 0, 0, 0, 4, 0};
  for (char C : Description) {
    B.push_back((uint8_t)C);
    B.push_back(0);
  }
  B.insert(B.end(), {0, 0, 0x7f, 0xff, 4, 0});
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t V : B) S += std::string(1, D[V >> 4]) + D[V & 15];
  return S;
}

class OsTools : public ::testing::Test {
 protected:
  std::string Dir = TempDir();
  std::string Img = Dir + "/nv.img";
  std::string Mnt = Dir + "/efivars";

  void SetUp() override {
    std::string Why = MountUnavailable();
    if (!Why.empty()) GTEST_SKIP() << Why;
    ASSERT_EQ(Tool("create " + Quote(Img)).Status, 0);
  }
  void Need(const std::string& Program) {
    std::string Why = Missing(Program);
    if (!Why.empty()) GTEST_SKIP() << Why;
  }
  void NeedNamespace() {
    std::string Why = NamespaceUnavailable();
    if (!Why.empty()) GTEST_SKIP() << Why;
  }
  // One tool command with the image mounted at Mnt and EFIVARFS_PATH pointing there.
  Result Run(const std::string& Command, const std::string& Options = "") {
    MountedImage M;
    if (!M.Start(Img, Mnt, Options)) {
      ADD_FAILURE() << "the mount did not come up: " << M.Log();
      return {};
    }
    Result R = Shell(Command, Mnt);
    EXPECT_EQ(M.Stop(), 0) << M.Log();
    return R;
  }
  std::string Get(const std::string& Name) {
    Result R = Tool("get --hex " + Quote(Img) + " " + Name);
    return R.Status == 0 ? R.Out : "absent";
  }
  void Consistent() {
    Result C = Tool("check " + Quote(Img));
    EXPECT_EQ(C.Status, 0) << C.Out;
  }
};

TEST_F(OsTools, EfivarListsAndPrints) {
  Need("efivar");
  ASSERT_EQ(Tool("set " + Quote(Img) + " Timeout --u16 3").Status, 0);
  Result L = Run("efivar -l");
  ASSERT_EQ(L.Status, 0) << L.Out;
  EXPECT_NE(L.Out.find(Global + "-Timeout"), std::string::npos) << L.Out;
  EXPECT_NE(L.Out.find(Global + "-SecureBoot"), std::string::npos) << L.Out;
  Result P = Run("efivar -p -n " + Global + "-Timeout");
  ASSERT_EQ(P.Status, 0) << P.Out;
  EXPECT_NE(P.Out.find("Runtime Service Access"), std::string::npos) << P.Out;
  EXPECT_NE(P.Out.find("03 00"), std::string::npos) << P.Out;
  // efivar writes too, one write() of attributes and data: -w keeps the attributes, -a appends.
  WriteText(Dir + "/v", "ab");
  Result W = Run("efivar -n " + Global + "-Timeout -w -f " + Quote(Dir + "/v"));
  EXPECT_EQ(W.Status, 0) << W.Out;
  EXPECT_EQ(Get("Timeout"), "6162\n");
  // Timeout holds exactly two bytes, so an append that would leave four is refused whole.
  W = Run("efivar -n " + Global + "-Timeout -a -f " + Quote(Dir + "/v"));
  EXPECT_NE(W.Status, 0) << W.Out;
  EXPECT_EQ(Get("Timeout"), "6162\n");
  const std::string Vendor = "5a2b3c4d-0000-4e5f-8a9b-0123456789ab";
  ASSERT_EQ(Tool("set " + Quote(Img) + " " + Vendor + "-Notes --hex 01 --attrs NV,BS,RT").Status, 0);
  W = Run("efivar -n " + Vendor + "-Notes -a -f " + Quote(Dir + "/v"));
  EXPECT_EQ(W.Status, 0) << W.Out;
  EXPECT_EQ(Get(Vendor + "-Notes"), "016162\n");
  Consistent();
}

TEST_F(OsTools, EfibootmgrOrderNextTimeoutActiveDelete) {
  Need("efibootmgr");
  // efibootmgr -c wants a real disk; the entries are written as a firmware would have.
  ASSERT_EQ(Tool("set " + Quote(Img) + " Boot0001 --hex " + LoadOptionHex("First")).Status, 0);
  ASSERT_EQ(Tool("set " + Quote(Img) + " Boot0002 --hex " + LoadOptionHex("Second")).Status, 0);
  ASSERT_EQ(Tool("set " + Quote(Img) + " BootOrder --hex 01000200").Status, 0);

  Result R = Run("efibootmgr");
  ASSERT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(R.Out.find("BootOrder: 0001,0002"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Boot0002* Second"), std::string::npos) << R.Out;

  // Each command, then the variable it changed as the image holds it.
  struct Step {
    const char* Command;
    const char* Variable;
    std::string Expected;
  } Steps[] = {
      {"efibootmgr -o 0002,0001", "BootOrder", "02000100\n"},
      {"efibootmgr -n 0002", "BootNext", "0200\n"},
      {"efibootmgr -t 9", "Timeout", "0900\n"},
      // efibootmgr 17's -N also insists that Boot0001 exists (it reuses its flag as a number).
      {"efibootmgr -N", "BootNext", "absent"},
      {"efibootmgr -b 0002 -A", "Boot0002", LoadOptionHex("Second", false) + "\n"},
      {"efibootmgr -b 0002 -a", "Boot0002", LoadOptionHex("Second") + "\n"},
      {"efibootmgr -b 0001 -B", "Boot0001", "absent"},
  };
  for (const Step& S : Steps) {
    R = Run(S.Command);
    EXPECT_EQ(R.Status, 0) << S.Command << ": " << R.Out;
    EXPECT_EQ(Get(S.Variable), S.Expected) << S.Command;
    if (std::string(S.Command) == "efibootmgr -b 0002 -A") {
      R = Run("efibootmgr");
      EXPECT_NE(R.Out.find("Boot0002  Second"), std::string::npos) << R.Out;
    }
  }
  EXPECT_EQ(Get("BootOrder"), "0200\n");
  Result L = Tool("list " + Quote(Img));
  EXPECT_EQ(L.Out.find("-Boot0001 "), std::string::npos) << L.Out;
  Consistent();
}

// efitools and mokutil read /sys/firmware/efi/efivars: a private mount namespace provides it.
class SecureBootTools : public OsTools {
 protected:
  std::string Keys = Dir + "/keys";

  void SetUp() override {
    OsTools::SetUp();
    if (IsSkipped()) return;
    for (const char* P : {"openssl", "cert-to-efi-sig-list", "sign-efi-sig-list", "efi-updatevar", "efi-readvar",
                          "mokutil", "unshare"})
      Need(P);
    NeedNamespace();
  }
  // Keys and .auth files as the usual tooling makes them: PK and KEK signed by PK, db and a
  // rogue db update signed by KEK and by an unrelated key.
  void MakeKeys() {
    std::string S = "set -e; mkdir -p " + Quote(Keys) + "; cd " + Quote(Keys) +
                    "; for k in PK KEK db rogue extra; do"
                    " openssl req -new -x509 -newkey rsa:2048 -nodes -keyout $k.key -out $k.crt -subj /CN=$k/"
                    " -days 3650 2>/dev/null;"
                    " cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 $k.crt $k.esl; done;"
                    " sign-efi-sig-list -k PK.key -c PK.crt PK PK.esl PK.auth;"
                    " sign-efi-sig-list -k PK.key -c PK.crt KEK KEK.esl KEK.auth;"
                    " sign-efi-sig-list -k KEK.key -c KEK.crt db db.esl db.auth;"
                    " sign-efi-sig-list -k rogue.key -c rogue.crt db rogue.esl rogue.auth;"
                    " sign-efi-sig-list -a -k KEK.key -c KEK.crt db extra.esl extra.auth";
    Result R = Shell(S);
    ASSERT_EQ(R.Status, 0) << R.Out;
  }
  std::string EslHex(const std::string& K) {
    Bytes B = ReadBytes(Keys + "/" + K + ".esl");
    static const char* D = "0123456789abcdef";
    std::string S;
    for (uint8_t V : B) S += std::string(1, D[V >> 4]) + D[V & 15];
    return S + "\n";
  }
};

TEST_F(SecureBootTools, SbStateAndReadvarOnAFreshImage) {
  Result R = InNamespace(Img, "mokutil --sb-state");
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(R.Out.find("SecureBoot disabled"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("Setup Mode"), std::string::npos) << R.Out;
  R = InNamespace(Img, "efi-readvar");
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(R.Out.find("Variable PK has no entries"), std::string::npos) << R.Out;
  Consistent();
}

// The enrolment runs where an OS runs it, after exit-boot-services.
TEST_F(SecureBootTools, EfiUpdatevarEnrolsRefusesARogueUpdateAndAppends) {
  MakeKeys();
  std::string Log;
  Result R = InNamespace(Img,
                         "efi-updatevar -f " + Quote(Keys + "/db.auth") + " db && efi-updatevar -f " +
                             Quote(Keys + "/KEK.auth") + " KEK && efi-updatevar -f " + Quote(Keys + "/PK.auth") + " PK",
                         "", &Log);
  ASSERT_EQ(R.Status, 0) << R.Out << Log;
  EXPECT_EQ(Get("{security}-db"), EslHex("db"));
  EXPECT_EQ(Get("KEK"), EslHex("KEK"));
  EXPECT_EQ(Get("PK"), EslHex("PK"));
  EXPECT_EQ(Get("SetupMode"), "00\n");
  Consistent();

  R = InNamespace(Img, "efi-readvar");
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_NE(R.Out.find("CN=PK"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("CN=KEK"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("CN=db"), std::string::npos) << R.Out;
  R = InNamespace(Img, "mokutil --sb-state");
  EXPECT_NE(R.Out.find("SecureBoot enabled"), std::string::npos) << R.Out;

  // In user mode, a db update signed by a key outside KEK: refused, the image byte-identical.
  Bytes Before = ReadBytes(Img);
  R = InNamespace(Img, "efi-updatevar -f " + Quote(Keys + "/rogue.auth") + " db", "", &Log);
  EXPECT_NE(R.Status, 0) << R.Out;
  EXPECT_NE(Log.find("EFI_SECURITY_VIOLATION"), std::string::npos) << Log;
  EXPECT_EQ(Get("{security}-db"), EslHex("db"));
  // The boot before the mount may write nothing either: the status bytes are volatile.
  EXPECT_EQ(ReadBytes(Img), Before);
  Consistent();

  // An append signed by KEK, after exit-boot-services as an OS sends it: db grows by its list.
  R = InNamespace(Img, "efi-updatevar -a -f " + Quote(Keys + "/extra.auth") + " db", "", &Log);
  EXPECT_EQ(R.Status, 0) << R.Out << Log;
  std::string Db = EslHex("db"), Extra = EslHex("extra");
  EXPECT_EQ(Get("{security}-db"), Db.substr(0, Db.size() - 1) + Extra) << R.Out << Log;
  Consistent();
}

}  // namespace
