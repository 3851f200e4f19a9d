// x509 reads one certificate with the driver's reader, DER or PEM, and says when it refuses it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../tools/varsmm/json.h"
#include "tool_kit.h"

using namespace tooltest;
using varsmm::Json;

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
  EXPECT_EQ(J->Find("key_usage")->Unsigned(), 0x21u) << "digitalSignature and keyCertSign";
  EXPECT_TRUE(J->Find("ca")->Bool());
  EXPECT_EQ(J->Find("path_len")->Unsigned(), 1u);
  EXPECT_LT(*J->Find("not_before")->Unsigned(), *J->Find("not_after")->Unsigned());
  EXPECT_EQ(J->Find("not_before_utc")->String().size(), 20u);
  EXPECT_EQ(Tool("x509 --json " + Quote(DerFile)).Out, R.Out) << "DER and PEM read alike";

  Bytes Der = ReadBytes(DerFile);
  Der.resize(Der.size() / 2);
  WriteBytes(DerFile, Der);
  R = Tool("x509 " + Quote(DerFile));
  EXPECT_EQ(R.Status, 1) << R.Out;
  EXPECT_NE(R.Out.find("refuses"), std::string::npos);
  EXPECT_EQ(Tool("x509 " + Quote(Dir + "/none.der")).Status, 2);
}
