// --import-vss carries a store's Secure Boot keys (as setup-mode writes with the store's time
// stamps, PK last), checks every variable against the store byte for byte, and names each one
// it could not carry with exit status 1.
#include <gtest/gtest.h>

#include <cstring>

#include "../../tools/varsmm/json.h"
#include "common/auth_builder.h"
#include "host/hob_builders.h"
#include "platform/guids.h"
#include "tool_kit.h"

using namespace tooltest;
using varsmm::Json;

namespace {

const EFI_GUID Global = EFI_GLOBAL_VARIABLE;
const EFI_GUID Security = EFI_IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID VendorGuid = {0x12345678, 0x1234, 0x4321, {0x87, 0x65, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab}};
const std::string Vendor = "12345678-1234-4321-8765-0123456789ab";
constexpr uint32_t KeyAttr = 0x27;

std::string Hex(const Bytes& B) {
  static const char* D = "0123456789abcdef";
  std::string S;
  for (uint8_t V : B) S += std::string(1, D[V >> 4]) + D[V & 15];
  return S;
}

// 2024-03-10 02:53:SS UTC as an EFI_TIME.
std::array<uint8_t, 16> Stamp(uint8_t Second) {
  return {0xe8, 0x07, 3, 10, 2, 53, Second, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

class ImportVss : public ::testing::Test {
 protected:
  std::string Dir = TempDir();
  std::string Img = Dir + "/nv.img";
  std::string Fd = Dir + "/VARS.fd";
  Bytes Pk = authkit::X509List(authkit::CertificateDer(authkit::SharedKey("PK")));
  Bytes Kek = authkit::X509List(authkit::CertificateDer(authkit::SharedKey("KEK")));
  Bytes Db = authkit::X509List(authkit::CertificateDer(authkit::SharedKey("db")));
  Bytes Dbx = authkit::Sha256List({authkit::Sha256({1, 2, 3})});

  void SetUp() override { ASSERT_EQ(Tool("create " + Quote(Img)).Status, 0); }

  // The variables in the order a firmware store holds them: PK first, as it was enrolled last
  // in a setup that went the other way round is no help to the import.
  std::vector<hobbuild::StoreVariable> Keys() {
    std::vector<hobbuild::StoreVariable> V;
    auto Add = [&](const char16_t* Name, const EFI_GUID& G, const Bytes& Data, uint8_t Second) {
      hobbuild::StoreVariable S{Name, G, KeyAttr, Data};
      S.TimeStamp = Stamp(Second);
      V.push_back(S);
    };
    Add(u"PK", Global, Pk, 10);
    Add(u"KEK", Global, Kek, 11);
    Add(u"db", Security, Db, 12);
    Add(u"dbx", Security, Dbx, 13);
    return V;
  }
  void WriteStore(const std::vector<hobbuild::StoreVariable>& Variables) {
    hobbuild::StoreOptions O;
    O.Authenticated = true;
    O.Tail = 256;
    WriteBytes(Fd, hobbuild::VariableStore(Variables, O));
  }
  std::string Get(const std::string& Name) {
    Result R = Tool("get --hex " + Quote(Img) + " " + Name);
    return R.Status == 0 ? R.Out : "absent";
  }
};

TEST_F(ImportVss, CarriesTheKeysIntoUserModeWithTheStoresTimeStamps) {
  auto V = Keys();
  V.push_back({u"Plain", VendorGuid, 7, {0x2a}});
  // An update cut after the old copy was marked: the marked copy is what the store holds.
  hobbuild::StoreVariable Cut{u"Cut", VendorGuid, 7, {5}};
  Cut.State = 0x3E;
  V.push_back(Cut);
  // Marked, and its new copy added after it: the added one counts.
  hobbuild::StoreVariable Old{u"Twice", VendorGuid, 7, {1}}, New{u"Twice", VendorGuid, 7, {2}};
  Old.State = 0x3E;
  V.push_back(Old);
  V.push_back(New);
  WriteStore(V);
  Result R = Tool("list --import-vss " + Quote(Fd) + " " + Quote(Img));
  ASSERT_EQ(R.Status, 0) << R.Out;
  EXPECT_EQ(R.Out.find("not carried"), std::string::npos) << R.Out;
  EXPECT_EQ(Get("PK"), Hex(Pk) + "\n");
  EXPECT_EQ(Get("KEK"), Hex(Kek) + "\n");
  EXPECT_EQ(Get("{security}-db"), Hex(Db) + "\n");
  EXPECT_EQ(Get("{security}-dbx"), Hex(Dbx) + "\n");
  EXPECT_EQ(Get(Vendor + "-Plain"), "2a\n");
  EXPECT_EQ(Get(Vendor + "-Cut"), "05\n");
  EXPECT_EQ(Get(Vendor + "-Twice"), "02\n");
  // User mode: SetupMode 0, and the next boot turns Secure Boot on.
  EXPECT_EQ(Get("SetupMode"), "00\n");
  EXPECT_EQ(Get("SecureBoot"), "01\n");
  // The time stamps the driver keeps are the store's.
  Result E = Tool("export " + Quote(Img));
  std::string Error;
  auto J = Json::Parse(E.Out, Error);
  ASSERT_TRUE(J) << Error;
  int Stamped = 0;
  for (const Json& X : J->Find("variables")->Elements()) {
    const Json* T = X.Find("time");
    if (!T) continue;
    std::string Name = X.Find("name")->String();
    uint8_t Second = Name == "PK" ? 10 : Name == "KEK" ? 11 : Name == "db" ? 12 : 13;
    auto S = Stamp(Second);
    EXPECT_EQ(T->String(), Hex(Bytes(S.begin(), S.end()))) << Name;
    Stamped++;
  }
  EXPECT_EQ(Stamped, 4);
  Result C = Tool("check " + Quote(Img));
  EXPECT_EQ(C.Status, 0) << C.Out;
}

// What cannot come over is named, and the exit status says so; the rest still comes over.
TEST_F(ImportVss, NamesEveryVariableItCannotCarry) {
  auto V = Keys();
  hobbuild::StoreVariable Private{u"OwnerSigned", VendorGuid, KeyAttr, {1, 2, 3}};
  Private.TimeStamp = Stamp(20);
  V.push_back(Private);
  V.push_back({u"Counted", VendorGuid, 0x17, {9}});
  V.push_back({u"Plain", VendorGuid, 7, {0x2a}});
  WriteStore(V);
  Result R = Tool("list --import-vss " + Quote(Fd) + " " + Quote(Img));
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_NE(R.Out.find("not carried: " + Vendor + "-OwnerSigned: "), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("not carried: " + Vendor + "-Counted: "), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.find("-Plain: "), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.find("{global}-PK: "), std::string::npos) << R.Out;
  EXPECT_EQ(Get("PK"), Hex(Pk) + "\n");
  EXPECT_EQ(Get(Vendor + "-Plain"), "2a\n");
  EXPECT_EQ(Get(Vendor + "-OwnerSigned"), "absent");

  // Into an image in user mode already: every key is refused, named, and the old ones stay.
  Bytes OtherPk = authkit::X509List(authkit::CertificateDer(authkit::SharedKey("stranger")));
  auto W = Keys();
  W[0].Data = OtherPk;
  for (auto& K : W) K.TimeStamp[6] += 30;
  WriteStore(W);
  R = Tool("list --import-vss " + Quote(Fd) + " " + Quote(Img));
  EXPECT_EQ(R.Status, 1) << R.Out;
  for (const char* Name : {"{global}-PK", "{global}-KEK", "{security}-db", "{security}-dbx"})
    EXPECT_NE(R.Out.find(std::string("not carried: ") + Name + ": "), std::string::npos) << Name << "\n" << R.Out;
  EXPECT_EQ(Get("PK"), Hex(Pk) + "\n");
}

// Debian's OVMF variable stores (package ovmf), as sample input: the keys arrive byte for byte.
TEST_F(ImportVss, DebianOvmfStores) {
  for (const char* Name : {"OVMF_VARS_4M.ms.fd", "OVMF_VARS_4M.snakeoil.fd"}) {
    std::string Path = std::string("/usr/share/OVMF/") + Name;
    Bytes File = ReadBytes(Path);
    if (File.empty()) GTEST_SKIP() << Path << " is not there (package ovmf)";
    ASSERT_EQ(Tool("create --force " + Quote(Img)).Status, 0);
    Result R = Tool("list --import-vss " + Quote(Path) + " " + Quote(Img));
    // edk2's own bookkeeping (certdb, its VendorKeysNv) is owner-signed: named, exit 1.
    EXPECT_EQ(R.Status, 1) << R.Out;
    EXPECT_NE(R.Out.find("-certdb: "), std::string::npos) << R.Out;
    EXPECT_EQ(R.Out.find("-PK: "), std::string::npos) << R.Out;
    // Each key as the file holds it: the authenticated header (60 bytes) before the name.
    for (const char16_t* Key : {u"PK", u"KEK", u"db", u"dbx"}) {
      std::u16string N = std::u16string(Key) + u'\0';
      Bytes NameBytes;
      for (char16_t C : N) NameBytes.push_back((uint8_t)C), NameBytes.push_back((uint8_t)(C >> 8));
      std::string Expected;
      for (size_t i = 60; i + NameBytes.size() <= File.size(); i++) {
        if (std::memcmp(File.data() + i, NameBytes.data(), NameBytes.size()) != 0) continue;
        const uint8_t* H = File.data() + i - 60;
        uint32_t NameSize = H[36] | H[37] << 8, DataSize = H[40] | H[41] << 8 | H[42] << 16;
        if (H[0] != 0xAA || H[1] != 0x55 || H[2] != 0x3F || NameSize != NameBytes.size()) continue;
        Expected = Hex(Bytes(File.begin() + (long)(i + NameSize), File.begin() + (long)(i + NameSize + DataSize)));
      }
      ASSERT_FALSE(Expected.empty()) << Name;
      std::string Id = (Key[0] == u'd' ? "{security}-" : "") + std::string(Key[0] == u'P' ? "PK" : Key[0] == u'K' ? "KEK" : Key[2] ? "dbx" : "db");
      EXPECT_EQ(Get(Id), Expected + "\n") << Name << " " << Id;
    }
    EXPECT_EQ(Get("SetupMode"), "00\n") << Name;
    EXPECT_EQ(Get("SecureBoot"), "01\n") << Name;
    Result C = Tool("check " + Quote(Img));
    EXPECT_EQ(C.Status, 0) << C.Out;
  }
}

}  // namespace
