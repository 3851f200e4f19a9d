// x509 reads one certificate with the driver's reader, DER or PEM, and says when it refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../../tools/varsmm/json.h"
#include "tool_kit.h"

using namespace tooltest;
using varsmm::Json;

// The certificate is made on the spot, so the expected values come from the command line below or
// from openssl's defaults. The DER copy is cut short later in the test, so the comparison of both
// forms has to come before that.
TEST(X509, ReportsWhatTheReaderExtracts) {
  std::string Dir = TempDir();
  std::string Pem = Dir + "/c.pem", DerFile = Dir + "/c.der";
  std::string Make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(Dir + "/k.pem") + " -out " +
                     Quote(Pem) +
                     " -days 30 -set_serial 0x1234abcd -subj '/CN=Test PK/OU=Firmware/O=Example/C=DE/"
                     "emailAddress=pk@example.com' -addext 'basicConstraints=critical,CA:TRUE,pathlen:1' "
                     "-addext 'keyUsage=keyCertSign,digitalSignature' >/dev/null 2>&1 && openssl x509 -in " +
                     Quote(Pem) + " -outform der -out " + Quote(DerFile) + " 2>/dev/null";
  if (std::system(Make.c_str()) != 0) GTEST_SKIP() << "no openssl command to make a certificate";
  Result R = Tool("x509 --json " + Quote(Pem));
  ASSERT_EQ(R.Status, 0) << R.Out;
  std::string Error;
  auto J = Json::Parse(R.Out, Error);
  ASSERT_TRUE(J) << Error;
  EXPECT_EQ(J->Find("version")->Unsigned(), 3u);
  EXPECT_EQ(J->Find("serial")->String(), "1234abcd");
  EXPECT_EQ(J->Find("subject")->Find("CN")->Elements()[0].String(), "Test PK");
  EXPECT_EQ(J->Find("subject")->Find("OU")->Elements()[0].String(), "Firmware");
  EXPECT_EQ(J->Find("issuer")->Find("C")->Elements()[0].String(), "DE");
  EXPECT_EQ(J->Find("email_subject")->String(), "pk@example.com");
  EXPECT_EQ(J->Find("public_key_algorithm")->String(), "1.2.840.113549.1.1.1");
  EXPECT_EQ(J->Find("signature_algorithm")->String(), "1.2.840.113549.1.1.11");
  // Bit n of the key usage counts as 1 << n: digitalSignature is bit 0 (0x01) and keyCertSign bit
  // 5 (0x20).
  EXPECT_EQ(J->Find("key_usage")->Unsigned(), 0x21u) << "digitalSignature and keyCertSign";
  EXPECT_TRUE(J->Find("ca")->Bool());
  EXPECT_EQ(J->Find("path_len")->Unsigned(), 1u);
  EXPECT_LT(*J->Find("not_before")->Unsigned(), *J->Find("not_after")->Unsigned());
  EXPECT_EQ(J->Find("not_before_utc")->String().size(), 20u);
  EXPECT_EQ(Tool("x509 --json " + Quote(DerFile)).Out, R.Out) << "DER and PEM read alike";

  Bytes Der = ReadBytes(DerFile);
  // Half the file keeps the outer DER length, which now points past the end of the data.
  Der.resize(Der.size() / 2);
  WriteBytes(DerFile, Der);
  R = Tool("x509 " + Quote(DerFile));
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_NE(R.Out.find("refuses"), std::string::npos);
  // A file that does not exist gives status 2, distinct from the 1 of a refused certificate.
  EXPECT_EQ(Tool("x509 " + Quote(Dir + "/none.der")).Status, 2);
}

// Names keep the certificate's order, and bytes that are not UTF-8 are escaped, so that the
// output is valid JSON whatever a certificate holds.
TEST(X509, JsonIsValidForAnyNameBytes) {
  std::string Dir = TempDir();
  std::string Pem = Dir + "/c.pem", DerFile = Dir + "/c.der";
  std::string Make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(Dir + "/k.pem") + " -out " +
                     Quote(Pem) + " -days 30 -subj '/C=DE/O=Example/CN=AAAAAAAA/OU=Second/CN=Zweiter' >/dev/null 2>&1"
                     " && openssl x509 -in " + Quote(Pem) + " -outform der -out " + Quote(DerFile) + " 2>/dev/null";
  if (std::system(Make.c_str()) != 0) GTEST_SKIP() << "no openssl command to make a certificate";
  // Latin-1 e-acute, 0xFF, a quote, a backslash, a control byte, UTF-8 e-acute, 'A'.
  const Bytes Odd = {0xE9, 0xFF, '"', '\\', 0x01, 0xC3, 0xA9, 'A'};
  Bytes Der = ReadBytes(DerFile);
  const std::string Marker = "AAAAAAAA";
  int Patched = 0;
  // The bound adds on the left because Der.size() - Marker.size() would wrap around for a file
  // shorter than the marker.
  for (size_t i = 0; i + Marker.size() <= Der.size(); i++)
    if (std::equal(Marker.begin(), Marker.end(), Der.begin() + (long)i)) {
      // Eight bytes replace eight, so the DER lengths around the name still hold. The signature no
      // longer matches the changed content, yet the tool is expected to read the certificate.
      std::copy(Odd.begin(), Odd.end(), Der.begin() + (long)i);
      Patched++;
    }
  ASSERT_EQ(Patched, 2) << "issuer and subject";
  WriteBytes(DerFile, Der);
  Result R = Tool("x509 --json " + Quote(DerFile));
  ASSERT_EQ(R.Status, 0) << R.Out;
  // The pipeline is part of the argument string, so Status and Out are those of python3, whose
  // strict decoding fails on a stray byte.
  Result Strict = Tool("x509 --json " + Quote(DerFile) + " | python3 -c 'import json,sys; json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))'");
  EXPECT_EQ(Strict.Status, 0) << "not valid JSON in UTF-8: " << Strict.Out;
  EXPECT_NE(R.Out.find(R"("\u00e9\u00ff\"\\\u0001)" "\xC3\xA9" R"(A")"), std::string::npos) << R.Out;
  std::string Error;
  auto J = Json::Parse(R.Out, Error);
  ASSERT_TRUE(J) << Error;
  const Json* Names = J->Find("subject_names");
  ASSERT_TRUE(Names && Names->IsArray());
  std::vector<std::string> Kinds, Values;
  for (const Json& N : Names->Elements()) {
    Kinds.push_back(N.Find("kind")->String());
    Values.push_back(N.Find("value")->String());
  }
  EXPECT_EQ(Kinds, (std::vector<std::string>{"C", "O", "CN", "OU", "CN"}));
  EXPECT_EQ(Values[4], "Zweiter");
  EXPECT_EQ(Values[2], "\xC3\xA9\xC3\xBF\"\\\x01\xC3\xA9" "A");
  // The object form: kinds in the order they first appear, values in order.
  std::vector<std::string> ObjectKinds;
  // The second CN joins the entry of the first, so five names give four kinds.
  for (const auto& [K, V] : J->Find("subject")->Members()) ObjectKinds.push_back(K);
  EXPECT_EQ(ObjectKinds, (std::vector<std::string>{"C", "O", "CN", "OU"}));
  EXPECT_EQ(J->Find("subject")->Find("CN")->Elements()[1].String(), "Zweiter");
  EXPECT_EQ(J->Find("tbs_signature_algorithm")->String(), "1.2.840.113549.1.1.11");
  EXPECT_EQ(J->Find("public_key_bits")->Unsigned(), 2048u);
  EXPECT_EQ(J->Find("signature_length")->Unsigned(), 256u);
  // The modulus takes 256 bytes, a leading zero and a 4-byte header, 261 in all; the exponent
  // 65537 takes 5 and the sequence header 4, which makes 270.
  EXPECT_EQ(J->Find("public_key_length")->Unsigned(), 270u) << "the DER RSAPublicKey of a 2048-bit key";
}
