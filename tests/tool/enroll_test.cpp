// enroll end to end: signed key updates as sign-efi-sig-list writes them (descriptor with a
// PKCS#7 signature in a ContentInfo, no signed attributes, then signature lists), built with the
// test kit's keys and written to files the tool reads.
#include <gtest/gtest.h>

#include "../../tools/varsmm/json.h"
#include "common/auth_builder.h"
#include "platform/guids.h"
#include "tool_kit.h"

using namespace tooltest;
using varsmm::Json;

namespace {

constexpr uint32_t KeyAttr = 0x27;  // NV,BS,RT,AT
constexpr uint32_t Append = 0x40;
const EFI_GUID Global = EFI_GLOBAL_VARIABLE;
const EFI_GUID Db = EFI_IMAGE_SECURITY_DATABASE_GUID;
const std::string SetupGuid = "7b59104a-c00d-4158-87ff-f04d6396a915";

const authkit::Key& PkKey() { return authkit::SharedKey("PK"); }
const authkit::Key& KekKey() { return authkit::SharedKey("KEK"); }
const authkit::Key& Stranger() { return authkit::SharedKey("stranger"); }

Bytes CertList(const authkit::Key& K) { return authkit::X509List(authkit::CertificateDer(K)); }

// As get --hex prints it.
std::string Hex(const Bytes& B) {
  static const char* Digits = "0123456789abcdef";
  std::string S;
  for (uint8_t V : B) {
    S += Digits[V >> 4];
    S += Digits[V & 15];
  }
  return S + "\n";
}

class Enroll : public ::testing::Test {
 protected:
  std::string Dir = TempDir();
  std::string Img = Dir + "/nv.img";
  Bytes DbList = authkit::Sha256List({authkit::Sha256({1})});

  void SetUp() override { ASSERT_EQ(Tool("create " + Quote(Img)).Status, 0); }

  // The update signed as sign-efi-sig-list signs it; written to Dir/File.
  std::string Signed(const std::string& File, const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                     const Bytes& Time, const Bytes& Lists, const authkit::Key& Signer) {
    authkit::SignOptions O;
    O.ContentInfo = true;
    O.SignedAttributes = false;
    std::string Path = Dir + "/" + File;
    WriteBytes(Path, authkit::Auth2(Name, Guid, Attributes, Time, Lists, &Signer, O));
    return Path;
  }
  std::string Byte(const std::string& Name) {
    Result R = Tool("get --hex " + Quote(Img) + " " + Name);
    return R.Status == 0 ? R.Out : "absent";
  }
  Json EnrollJson(const std::string& Options, int ExpectStatus) {
    Result R = Tool("enroll --json " + Quote(Img) + " " + Options);
    EXPECT_EQ(R.Status, ExpectStatus) << R.Out;
    std::string Error;
    auto J = Json::Parse(R.Out, Error);
    EXPECT_TRUE(J) << Error << ": " << R.Out;
    return J ? *J : Json::Object();
  }
  // PK (self-signed), KEK under PK, db under KEK, in one enroll.
  Json Provision() {
    std::string Pk = Signed("PK.auth", u"PK", Global, KeyAttr, authkit::Time(2024, 1, 1), CertList(PkKey()), PkKey());
    std::string Kek = Signed("KEK.auth", u"KEK", Global, KeyAttr, authkit::Time(2024, 1, 2), CertList(KekKey()), PkKey());
    std::string D = Signed("db.auth", u"db", Db, KeyAttr, authkit::Time(2024, 1, 3), DbList, KekKey());
    return EnrollJson("--pk " + Quote(Pk) + " --kek " + Quote(Kek) + " --db " + Quote(D), 0);
  }
  static unsigned Field(const Json& J, const char* Key) {
    const Json* V = J.Find(Key);
    return V && V->Unsigned() ? (unsigned)*V->Unsigned() : 99;
  }
};

// Fresh image: Setup mode. Enrolling PK ends it, and during the pre-boot phase SecureBoot becomes
// 1 (the setup page's built-in default enforces it); after the pre-boot phase has ended, a PK
// change leaves SecureBoot as it was.
TEST_F(Enroll, FreshImageLeavesSetupModeAndSecureBootFollowsThePreBootPhase) {
  EXPECT_EQ(Byte("SetupMode"), "01\n");
  EXPECT_EQ(Byte("SecureBoot"), "00\n");
  Json J = Provision();
  const Json* Updates = J.Find("updates");
  ASSERT_TRUE(Updates && Updates->IsArray());
  ASSERT_EQ(Updates->Elements().size(), 3u);
  EXPECT_EQ(Updates->Elements()[0].Find("name")->String(), "db");
  EXPECT_EQ(Updates->Elements()[1].Find("name")->String(), "KEK");
  EXPECT_EQ(Updates->Elements()[2].Find("name")->String(), "PK") << "PK last";
  for (const Json& U : Updates->Elements()) EXPECT_EQ(U.Find("status")->String(), "EFI_SUCCESS");
  EXPECT_EQ(Field(J, "SetupMode"), 0u);
  EXPECT_EQ(Field(J, "SecureBoot"), 1u);
  EXPECT_EQ(Field(J, "VendorKeys"), 1u);
  // The keys are on the image, and the next boot starts in the same state.
  EXPECT_EQ(Byte("PK"), Hex(CertList(PkKey())));
  EXPECT_EQ(Byte("{security}-db"), Hex(DbList));
  EXPECT_EQ(Byte("SetupMode"), "00\n");
  EXPECT_EQ(Byte("SecureBoot"), "01\n");
  EXPECT_EQ(Tool("check " + Quote(Img)).Status, 0);

  ASSERT_EQ(Tool("create --force " + Quote(Img)).Status, 0);
  std::string Script = Dir + "/late.txt";
  WriteText(Script, "end-of-pre-boot\nenroll --pk " + Quote(Dir + "/PK.auth") + "\nget SecureBoot\n");
  Result R = Tool("run --json " + Quote(Img) + " " + Quote(Script));
  ASSERT_EQ(R.Status, 0) << R.Out;
  std::string Error;
  size_t First = R.Out.find('\n') + 1;
  auto E = Json::Parse(R.Out.substr(First, R.Out.find('\n', First) - First), Error);  // the enroll line
  ASSERT_TRUE(E) << Error << ": " << R.Out;
  EXPECT_EQ(E->Find("cmd")->String(), "enroll");
  EXPECT_EQ(Field(*E, "SetupMode"), 0u);
  EXPECT_EQ(Field(*E, "SecureBoot"), 0u) << R.Out;
}

// In user mode a db update signed by a key outside KEK is refused: exit 1, file untouched. A
// correctly signed one with --append merges into db.
TEST_F(Enroll, WronglySignedUpdateIsRefusedAndAppendMerges) {
  Provision();
  Bytes Before = ReadBytes(Img);
  std::string Bad = Signed("bad.auth", u"db", Db, KeyAttr, authkit::Time(2025, 1, 1),
                           authkit::Sha256List({authkit::Sha256({2})}), Stranger());
  Result R = Tool("enroll " + Quote(Img) + " --db " + Quote(Bad));
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_NE(R.Out.find("EFI_SECURITY_VIOLATION"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("SetupMode 0"), std::string::npos) << R.Out;
  EXPECT_EQ(ReadBytes(Img), Before);

  // Signed for a plain write but sent with --append: the attributes the signature covers differ.
  std::string More = Signed("more.auth", u"db", Db, KeyAttr, authkit::Time(2025, 1, 2),
                            authkit::Sha256List({authkit::Sha256({3})}), KekKey());
  EXPECT_EQ(Tool("enroll --append " + Quote(Img) + " --db " + Quote(More)).Status, 1);
  EXPECT_EQ(ReadBytes(Img), Before);

  std::string Add = Signed("add.auth", u"db", Db, KeyAttr | Append, authkit::Time(2025, 1, 3),
                           authkit::Sha256List({authkit::Sha256({3})}), KekKey());
  Json J = EnrollJson("--append --db " + Quote(Add), 0);
  EXPECT_EQ(J.Find("updates")->Elements()[0].Find("status")->String(), "EFI_SUCCESS");
  EXPECT_EQ(Byte("{security}-db"),
            Hex(authkit::Concat({DbList, authkit::Sha256List({authkit::Sha256({3})})})));
}

// Files that are not signed updates stop before the boot (exit 2) and change nothing.
TEST_F(Enroll, FilesThatAreNotSignedUpdatesAreNamed) {
  EXPECT_EQ(Tool("list " + Quote(Img)).Status, 0);
  Bytes Before = ReadBytes(Img);
  Bytes Good = authkit::Auth2(u"db", Db, KeyAttr, authkit::Time(2024), DbList, &KekKey());
  Bytes Short(Good.begin(), Good.end() - 1);  // the last list one byte short
  Bytes Long = Good;
  Long[16] = 0xFF;  // dwLength past the end
  Long[17] = 0xFF;
  const struct {
    Bytes Data;
    const char* Says;
  } Cases[] = {{DbList, "bare signature list"},
               {authkit::CertificateDer(PkKey()), "not a signed update"},
               {Short, "not a sequence of signature lists"},
               {Long, "runs past the end"}};
  for (const auto& C : Cases) {
    WriteBytes(Dir + "/x.auth", C.Data);
    Result R = Tool("enroll " + Quote(Img) + " --db " + Quote(Dir + "/x.auth"));
    EXPECT_EQ(R.Status, 2) << R.Out;
    EXPECT_NE(R.Out.find(C.Says), std::string::npos) << R.Out;
  }
  Result None = Tool("enroll " + Quote(Img));
  EXPECT_EQ(None.Status, 2);
  EXPECT_NE(None.Out.find("at least one of"), std::string::npos) << None.Out;
  EXPECT_EQ(ReadBytes(Img), Before);
}

}  // namespace
