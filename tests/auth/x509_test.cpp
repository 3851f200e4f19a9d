// The certificate reader against OpenSSL's own certificates and hand-built hostile ones.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <functional>
#include <string>

#include "auth_fixture.h"
#include "der_build.h"
#include "openssl_certs.h"

namespace {

// Checks the X.509 reader in two ways: certificates made by OpenSSL must give the same record that
// OpenSSL itself reads, and hand-built certificates with one altered part must be accepted or
// refused as their table row says. Further tests cut or mutate a good certificate at each byte and
// look for a record where none is due, or for pointers outside the input. The last tests call the
// element, object-identifier and decimal readers directly. Records point into the parsed bytes and
// use the scratch pool, so the tests keep the input copy alive and reset the pool before each
// parse in a loop.
uint8_t Reverse(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) r |= ((b >> i) & 1) << (7 - i);
  return r;
}

// timegm works in UTC and normalizes fields that are out of range, so 31 February 2023 becomes 3
// March and second 60 becomes the next minute. The cast to 32 bits wraps for dates after early
// 2106. Several table rows depend on both effects.
uint32_t Seconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return (uint32_t)timegm(&t);
}

uint32_t Seconds(const ASN1_TIME* time) {
  struct tm t = {};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &t), 1);
  // Dates before 1970 are expected as 0, because the record's times are unsigned 32-bit seconds; a
  // plain cast of the negative value would give a huge number.
  if (t.tm_year + 1900 < 1970) return 0;
  return (uint32_t)timegm(&t);
}

// One attribute as OpenSSL sees it, translated to the reader's kind numbers, with the raw value
// bytes.
struct ExpectedAttr {
  uint32_t Kind;
  std::string Value;
};

// The reader's view of an OpenSSL name: table kinds in order, the last emailAddress.
void ExpectName(const X509_NAME* name, const NameAttributes& got, const char* which) {
  std::vector<ExpectedAttr> kinds;
  std::string email;
  bool hasEmail = false;
  for (int i = 0; i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    // The length is passed explicitly because ASN.1 string data is counted and may contain zero
    // bytes.
    std::string value((const char*)ASN1_STRING_get0_data(data), ASN1_STRING_length(data));
    uint32_t kind = 0;
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_domainComponent: kind = NAME_KIND_DOMAIN_COMPONENT; break;
      case NID_commonName: kind = NAME_KIND_COMMON_NAME; break;
      case NID_countryName: kind = NAME_KIND_COUNTRY; break;
      case NID_localityName: kind = NAME_KIND_LOCALITY; break;
      case NID_stateOrProvinceName: kind = NAME_KIND_STATE_OR_PROVINCE; break;
      case NID_organizationName: kind = NAME_KIND_ORGANIZATION; break;
      case NID_organizationalUnitName: kind = NAME_KIND_ORGANIZATIONAL_UNIT; break;
      // The continue goes on with the outer loop, so an email never enters the kinds list. A later
      // email overwrites an earlier one, which makes the last one the expected value.
      case NID_pkcs9_emailAddress: email = value; hasEmail = true; continue;
      // Attribute types the reader does not know are left out of the expected list, so they must
      // not take up an entry in the record either.
      default: continue;
    }
    kinds.push_back({kind, value});
  }
  // The fatal check guards the loop below, which indexes the reader's entries by the expected
  // count. It leaves just this helper, and the calling test goes on.
  ASSERT_EQ(got.Count, kinds.size()) << which;
  for (size_t i = 0; i < kinds.size(); i++) {
    EXPECT_EQ(got.Entries[i].Kind, kinds[i].Kind) << which << " " << i;
    EXPECT_EQ(std::string(got.Entries[i].Value), kinds[i].Value) << which << " " << i;
  }
  if (hasEmail) {
    ASSERT_NE(got.Email, nullptr) << which;
    EXPECT_EQ(std::string(got.Email), email) << which;
  } else {
    // Without an email the field must be null rather than an empty string.
    EXPECT_EQ(got.Email, nullptr) << which;
  }
}

void ExpectOid(const OidArcs& arcs, const std::vector<uint32_t>& expected) {
  // Arcs past Count are not compared, so the counts have to agree first.
  ASSERT_EQ(arcs.Count, expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(arcs.Arc[i], expected[i]);
}

// Every field of the record against what OpenSSL reads from the same bytes.
void ExpectMatchesOpenSsl(const std::vector<uint8_t>& der, const uint8_t* buffer, const CertificateInfo* info) {
  // d2i_X509 moves the pointer it is given past the certificate, so it gets a separate variable.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, (long)der.size());
  ASSERT_NE(x, nullptr);
  // Both sides use the encoded value, which is one less than the version's name: 0 for v1, 2 for
  // v3.
  EXPECT_EQ(info->Version, (uint32_t)X509_get_version(x));

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  // Converting through a BIGNUM drops leading zero bytes. Serial 0x80 is encoded as 00 80 to keep
  // it positive, and the record must hold the single byte 80.
  std::vector<uint8_t> magnitude(BN_num_bytes(bn));
  BN_bn2bin(bn, magnitude.data());
  BN_free(bn);
  EXPECT_EQ(std::vector<uint8_t>(info->SerialNumber, info->SerialNumber + info->SerialNumberLength), magnitude);

  ExpectOid(info->TbsSignatureAlgorithm, kSha256WithRsa);
  ExpectOid(info->SignatureAlgorithm, kSha256WithRsa);
  ExpectOid(info->PublicKeyAlgorithm, kRsaEncryption);
  ExpectName(X509_get_issuer_name(x), info->Issuer, "issuer");
  ExpectName(X509_get_subject_name(x), info->Subject, "subject");
  EXPECT_EQ(info->NotBefore, Seconds(X509_get0_notBefore(x)));
  EXPECT_EQ(info->NotAfter, Seconds(X509_get0_notAfter(x)));

  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
  // The lengths must agree before memcmp, which would otherwise read past the shorter key.
  ASSERT_EQ(info->PublicKeyLength, (uint64_t)key->length);
  EXPECT_EQ(memcmp(info->PublicKey, key->data, key->length), 0);
  // The key is not copied: the pointer must lie inside the parsed buffer, so the record is usable
  // just as long as that buffer exists.
  EXPECT_GE(info->PublicKey, buffer);
  EXPECT_LE(info->PublicKey + info->PublicKeyLength, buffer + der.size());

  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x);
  ASSERT_EQ(info->SignatureValueLength, (uint64_t)sig->length);
  EXPECT_EQ(memcmp(info->SignatureValue, sig->data, sig->length), 0);

  EXPECT_EQ(info->Certificate, buffer);
  EXPECT_EQ(info->CertificateLength, der.size());
  // With a null output pointer OpenSSL returns the length of the encoded TBS, header included, so
  // TbsLength has to count the header too.
  EXPECT_EQ(info->TbsLength, (uint64_t)i2d_re_X509_tbs(x, nullptr));
  // The TBS begins right after the outer header. For 30 82 LL LL the low bits of the second byte
  // say two length bytes follow, giving offset 2 + 2 = 4; a short-form length gives 2.
  EXPECT_EQ(info->Tbs, buffer + (der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2));

  // The expected flags are collected piece by piece and compared in one go at the end, so an extra
  // flag set by the reader fails as surely as a missing one.
  uint32_t flags = 0;
  BASIC_CONSTRAINTS* bc = (BASIC_CONSTRAINTS*)X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr);
  if (bc != nullptr) {
    flags |= CERT_EXT_BASIC_CONSTRAINTS;
    // The record keeps the DER content byte of TRUE, 0xFF, and not 1.
    EXPECT_EQ(info->CaFlag, bc->ca ? 0xFFu : 0u);
    // The path length has a flag of its own, since the value 0 is a legal limit and differs from
    // having no limit.
    if (bc->pathlen != nullptr) {
      flags |= CERT_EXT_PATH_LEN_CONSTRAINT;
      EXPECT_EQ(info->PathLenConstraint, (uint32_t)ASN1_INTEGER_get(bc->pathlen));
    }
    BASIC_CONSTRAINTS_free(bc);
  }
  uint32_t usage = X509_get_key_usage(x);
  // Presence is tested through the extension flags because OpenSSL returns a value with all bits
  // set when the key usage extension is absent.
  if (X509_get_extension_flags(x) & EXFLAG_KUSAGE) {
    flags |= CERT_EXT_KEY_USAGE;
    // OpenSSL keeps each byte as encoded, with the first named bit highest, whereas the record
    // numbers named bits from bit 0. keyCertSign and cRLSign are 0x06 for OpenSSL and 0x60 here.
    // The second byte is reversed separately, so decipherOnly goes from 0x8000 to 0x100.
    EXPECT_EQ(info->KeyUsage, (uint32_t)Reverse(usage & 0xFF) | (uint32_t)Reverse((usage >> 8) & 0xFF) << 8);
  }
  EXPECT_EQ(info->ExtensionFlags, flags);
  X509_free(x);
}

using X509Reader = PoolTest;

// One entry for each kind the reader knows, with domainComponent twice to check that repeated
// kinds are kept apart, plus an email that has to be stored outside the entry list.
const std::vector<NameEntry> kEveryKind = {
    {"C", "DE", MBSTRING_ASC},          {"ST", "Bavaria", MBSTRING_ASC},
    {"L", "Munich", MBSTRING_ASC},      {"O", "Example Corp", MBSTRING_ASC},
    {"OU", "Firmware", MBSTRING_ASC},   {"CN", "Platform Key", MBSTRING_ASC},
    {"DC", "example", MBSTRING_ASC},    {"DC", "com", MBSTRING_ASC},
    {"emailAddress", "pk@example.com", MBSTRING_ASC},
};

// Setup changes a default set of options, so a case states just what is special about it.
struct GoodCase {
  const char* Name;
  std::function<void(CertOptions&)> Setup;
};

TEST_F(X509Reader, ReadsOpenSslCertificatesLikeOpenSsl) {
  const GoodCase cases[] = {
      {"v1 minimal", [](CertOptions& o) { o.Version = 0; o.Subject = {{"CN", "v1", MBSTRING_ASC}}; }},
      {"v3 without extensions, every kind", [](CertOptions& o) { o.Subject = kEveryKind; }},
      {"v1 every kind", [](CertOptions& o) { o.Version = 0; o.Subject = kEveryKind; }},
      {"v3 CA with path length",
       [](CertOptions& o) {
         o.Subject = {{"CN", "Root CA", MBSTRING_ASC}, {"O", "Example", MBSTRING_ASC}};
         o.BasicConstraints = true;
         o.Ca = true;
         // A limit of 2 makes both basic-constraints flags appear, unlike the next case, where the
         // path length is left out and its flag must stay clear.
         o.PathLen = 2;
         o.KeyUsage = "keyCertSign,cRLSign";
         // This adds an extension for which the record has no flag, so it must be passed over
         // without affecting the flags compared at the end.
         o.SubjectKeyId = true;
       }},
      {"v3 CA without path length",
       [](CertOptions& o) {
         o.Subject = {{"CN", "CA", MBSTRING_ASC}};
         o.BasicConstraints = true;
         o.Ca = true;
       }},
      {"v3 end entity",
       [](CertOptions& o) {
         o.Subject = {{"CN", "Signer", MBSTRING_ASC}};
         // Issuer and subject differ here, so a reader that mixed up the two names would fail.
         o.Issuer = kEveryKind;
         o.BasicConstraints = true;
         // This combination uses both key usage bytes: bits 0 and 2 from the first and bit 8 from
         // the second, so the record must hold 0x105.
         o.KeyUsage = "digitalSignature,keyEncipherment,decipherOnly";
       }},
      {"serial with high bit", [](CertOptions& o) { o.SerialHex = "80"; o.Subject = {{"CN", "s", MBSTRING_ASC}}; }},
      {"20-byte serial",
       [](CertOptions& o) {
         // The first byte is 7F, whose high bit is clear, so no padding byte is added and the
         // encoding stays at 20 bytes, the longest serial accepted.
         o.SerialHex = "7F0102030405060708090A0B0C0D0E0F10111213";
         o.Subject = {{"CN", "s", MBSTRING_ASC}};
       }},
      {"generalized time after 2049",
       [](CertOptions& o) {
         // A two-digit UTCTime year reaches no further than 2049, so this date needs the
         // four-digit form and exercises the reader's other time format.
         o.NotAfter = Seconds(2060, 6, 15, 12, 30, 45);
         o.Subject = {{"CN", "late", MBSTRING_ASC}};
       }},
      {"not before 1970", [](CertOptions& o) { o.NotBefore = -157766400; o.Subject = {{"CN", "old", MBSTRING_ASC}}; }},
      {"long values",
       [](CertOptions& o) {
         // Raw UTF8String entries bypass OpenSSL's length limits on name fields.
         o.Subject = {{"O", std::string(1000, 'o'), V_ASN1_UTF8STRING}, {"CN", std::string(300, 'c'), V_ASN1_UTF8STRING}};
       }},
      {"empty subject", [](CertOptions& o) { o.Issuer = {{"CN", "issuer", MBSTRING_ASC}}; }},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CertOptions options;
    c.Setup(options);
    std::vector<uint8_t> der = MakeCertificate(options);
    // The names of the previous certificate sit in the pool, so it is emptied before each parse;
    // otherwise a case's result could depend on those before it.
    ResetScratchPool();
    std::unique_ptr<uint8_t[]> copy;
    // The copy is declared outside the call because the record points into it, and it has to live
    // until the comparison is done.
    CertificateInfo* info = ParseCopy(der, &copy);
    ASSERT_NE(info, nullptr);
    ExpectMatchesOpenSsl(der, copy.get(), info);
  }
}

// Hand-built certificates: each case changes one part of a good one.
struct Case {
  const char* Name;
  std::function<void(TbsParts&)> Edit;
  bool Accepted;
  // Optional look at the record, run just when one was returned. Rows without it test acceptance
  // alone.
  std::function<void(const CertificateInfo&)> Check = nullptr;
};

// Puts the extensions in a SEQUENCE inside context tag 3, where a v3 TBS carries them. With no
// arguments it yields an empty list, which is a case of its own.
Bytes Ext(std::initializer_list<Bytes> extensions) { return Explicit(3, Tlv(0x30, Cat(extensions))); }

std::vector<Bytes> Repeat(const Bytes& b, int n) { return std::vector<Bytes>(n, b); }

// Writes each character as two bytes with a zero high byte, so "Key" becomes 00 4B 00 65 00 79. It
// is meant for ASCII text.
Bytes Bmp(const std::string& s) {
  Bytes out;
  for (char c : s) out.insert(out.end(), {0x00, (uint8_t)c});
  return Tlv(0x1E, out);
}

// Rows come in groups by certificate part, and many sit on either side of a limit: 20 and 21
// attributes, 20 and 21 arcs, a 20-byte and a 21-byte serial, name values of 32639 and 32640
// bytes. Moving a limit in the reader means moving both rows. The accepted oddities, such as
// ignored unused-bits bytes in the public key, are fixed behaviour too, and making the reader
// stricter will fail here.
const Case kCases[] = {
    {"baseline v3", [](TbsParts&) {}, true,
     [](const CertificateInfo& i) {
       // The record holds the encoded version, so v3 is 2.
       EXPECT_EQ(i.Version, 2u);
       EXPECT_EQ(i.NotBefore, Seconds(2020, 1, 1, 0, 0, 0));
       EXPECT_EQ(i.NotAfter, Seconds(2030, 1, 1, 0, 0, 0));
       EXPECT_EQ(i.ExtensionFlags, 0u);
     }},
    // version
    {"v1 with trailing data after the key",
     [](TbsParts& p) { p.Version.clear(); p.Tail = Cat({Ext({}), Bytes{0xDE, 0xAD}}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.Version, 0u); }},
    {"version value 3", [](TbsParts& p) { p.Version = Explicit(0, Int({3})); }, false},
    {"version of two bytes", [](TbsParts& p) { p.Version = Explicit(0, Int({0, 2})); }, false},
    {"version not an integer", [](TbsParts& p) { p.Version = Explicit(0, Octets({2})); }, false},
    {"empty version element", [](TbsParts& p) { p.Version = Explicit(0, {}); }, false},
    {"v2 with extensions",
     [](TbsParts& p) { p.Version = Explicit(0, Int({1})); p.Tail = Ext({Extension(kSubjectKeyId, Octets({1}))}); },
     false},
    {"v2 with both unique identifiers",
     [](TbsParts& p) {
       // The unique identifiers use context tags 1 and 2 and are legal from v2 on. They are
       // skipped, whereas extensions in a v2 certificate are refused.
       p.Version = Explicit(0, Int({1}));
       p.Tail = Cat({Implicit(1, {0, 0xAA}), Implicit(2, {0, 0xBB})});
     },
     true, [](const CertificateInfo& i) { EXPECT_EQ(i.Version, 1u); }},
    {"v3 unique identifiers then extensions",
     [](TbsParts& p) {
       // The reader has to step over both identifiers to reach the extensions; the flag in the
       // check shows that it did. An empty constraints sequence still counts as present.
       p.Tail = Cat({Implicit(1, {0}), Implicit(2, {0}), Ext({Extension(kBasicConstraints, Seq({}))})});
     },
     true, [](const CertificateInfo& i) { EXPECT_EQ(i.ExtensionFlags, CERT_EXT_BASIC_CONSTRAINTS); }},
    {"v3 universal element after the key", [](TbsParts& p) { p.Tail = Int({1}); }, false},
    {"v3 other context tag after the key is not read", [](TbsParts& p) { p.Tail = Cat({Explicit(5, {}), Bytes{0xFF}}); },
     true},
    // serial number
    {"serial of 21 bytes with leading zero",
     [](TbsParts& p) { Bytes s(21, 0x11); s[0] = 0; p.Serial = Int(s); }, false},
    {"serial of 20 bytes with three leading zeros",
     [](TbsParts& p) { Bytes s(20, 0x42); s[0] = s[1] = s[2] = 0; p.Serial = Int(s); }, true,
     [](const CertificateInfo& i) {
       // Three zeros are stripped from 20 bytes, leaving 17, yet the 21-byte row is refused
       // although it would shrink to 20. The size limit therefore applies to the encoded length,
       // before stripping.
       EXPECT_EQ(i.SerialNumberLength, 17u);
       EXPECT_EQ(i.SerialNumber[0], 0x42);
     }},
    {"serial zero reads as empty", [](TbsParts& p) { p.Serial = Int({0}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.SerialNumberLength, 0u); }},
    {"empty serial", [](TbsParts& p) { p.Serial = Int({}); }, false},
    {"serial as octet string", [](TbsParts& p) { p.Serial = Octets({1}); }, false},
    // validity
    {"UTCTime 49 is 2049", [](TbsParts& p) { p.Validity = Seq({Utc("200101000000Z"), Utc("491231235959Z")}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.NotAfter, Seconds(2049, 12, 31, 23, 59, 59)); }},
    {"UTCTime 50 is 1950 and reads as 0", [](TbsParts& p) { p.Validity = Seq({Utc("500101000000Z"), Utc("300101000000Z")}); },
     true, [](const CertificateInfo& i) { EXPECT_EQ(i.NotBefore, 0u); }},
    {"UTCTime with 14 characters", [](TbsParts& p) { p.Validity = Seq({Utc("2001010000000Z"), Utc("300101000000Z")}); },
     false},
    {"UTCTime without Z", [](TbsParts& p) { p.Validity = Seq({Utc("200101000000+"), Utc("300101000000Z")}); }, false},
    {"GeneralizedTime with fraction",
     [](TbsParts& p) { p.Validity = Seq({Utc("200101000000Z"), GenTime("20300101000000.5Z")}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.NotAfter, Seconds(2030, 1, 1, 0, 0, 0)); }},
    {"GeneralizedTime too short", [](TbsParts& p) { p.Validity = Seq({GenTime("2030010100000Z"), Utc("300101000000Z")}); },
     false},
    {"second 60 and 31 February",
     [](TbsParts& p) { p.Validity = Seq({GenTime("20230231235960Z"), Utc("300101000000Z")}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.NotBefore, Seconds(2023, 3, 3, 23, 59, 60)); }},
    {"month 13", [](TbsParts& p) { p.Validity = Seq({Utc("201301000000Z"), Utc("300101000000Z")}); }, false},
    {"day 0", [](TbsParts& p) { p.Validity = Seq({Utc("200100000000Z"), Utc("300101000000Z")}); }, false},
    {"hour 24", [](TbsParts& p) { p.Validity = Seq({Utc("200101240000Z"), Utc("300101000000Z")}); }, false},
    {"minute 60", [](TbsParts& p) { p.Validity = Seq({Utc("200101006000Z"), Utc("300101000000Z")}); }, false},
    {"second 61", [](TbsParts& p) { p.Validity = Seq({Utc("200101000061Z"), Utc("300101000000Z")}); }, false},
    {"range errors before 1970 read as 0",
     [](TbsParts& p) { p.Validity = Seq({GenTime("19691399999999Z"), Utc("300101000000Z")}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.NotBefore, 0u); }},
    {"year past 2106 wraps",
     [](TbsParts& p) { p.Validity = Seq({Utc("200101000000Z"), GenTime("21070101000000Z")}); }, true,
     [](const CertificateInfo& i) {
       // The expected value passes through the same 32-bit cast as the record, so both wrap in the
       // same way; the row shows that a date past the range is accepted, not refused.
       EXPECT_EQ(i.NotAfter, Seconds(2107, 1, 1, 0, 0, 0));
     }},
    {"time of another tag", [](TbsParts& p) { p.Validity = Seq({Utf8("200101000000Z"), Utc("300101000000Z")}); }, false},
    {"only one time", [](TbsParts& p) { p.Validity = Seq({Utc("200101000000Z")}); }, false},
    // names
    {"every attribute kind and an email",
     [](TbsParts& p) {
       p.Subject = Name({Attribute(kDomainComponent, Text(0x16, "com")), Attribute(kCommonName, Utf8("cn")),
                         Attribute(kCountry, Text(0x13, "US")), Attribute(kLocality, Utf8("l")),
                         Attribute(kState, Utf8("st")), Attribute(kOrganization, Utf8("o")),
                         Attribute(kOrgUnit, Utf8("ou")), Attribute(kEmail, Text(0x16, "a@b")),
                         Attribute({2, 5, 4, 5}, Text(0x13, "serial"))});
     },
     true,
     [](const CertificateInfo& i) {
       const char* values[] = {"com", "cn", "US", "l", "st", "o", "ou"};
       ASSERT_EQ(i.Subject.Count, 7u);
       for (uint32_t k = 0; k < 7; k++) {
         EXPECT_EQ(i.Subject.Entries[k].Kind, k + 1);
         EXPECT_STREQ(i.Subject.Entries[k].Value, values[k]);
       }
       EXPECT_STREQ(i.Subject.Email, "a@b");
     }},
    {"BMPString reads as single-byte text", [](TbsParts& p) { p.Subject = Name({Attribute(kCommonName, Bmp("Key"))}); },
     true, [](const CertificateInfo& i) { EXPECT_STREQ(i.Subject.Entries[0].Value, "Key"); }},
    {"20 attributes", [](TbsParts& p) { p.Subject = Name(Repeat(Attribute(kOrgUnit, Utf8("x")), 20)); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.Subject.Count, 20u); }},
    {"21 attributes", [](TbsParts& p) { p.Issuer = Name(Repeat(Attribute(kOrgUnit, Utf8("x")), 21)); }, false},
    {"emails replace each other and do not count",
     [](TbsParts& p) {
       // The twenty names fill the entry table. The two emails after them bring the total to 22
       // attributes and are still accepted, because an email takes no entry.
       std::vector<Bytes> a = Repeat(Attribute(kCommonName, Utf8("x")), 20);
       a.push_back(Attribute(kEmail, Text(0x16, "first@x")));
       a.push_back(Attribute(kEmail, Text(0x16, "last@x")));
       p.Subject = Name(a);
     },
     true, [](const CertificateInfo& i) { EXPECT_STREQ(i.Subject.Email, "last@x"); }},
    {"email copied unchanged, zero bytes included",
     [](TbsParts& p) { p.Subject = Name({Attribute(kEmail, Bmp("ab"))}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.Subject.Email[0], 0); EXPECT_EQ(i.Subject.Email[1], 'a'); }},
    {"commonName arc with a fifth arc is another type",
     [](TbsParts& p) { p.Subject = Name({Attribute({2, 5, 4, 3, 1}, Utf8("x"))}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.Subject.Count, 0u); }},
    {"attribute not in a SET", [](TbsParts& p) { p.Subject = Name({Seq({Oid(kCommonName), Utf8("x")})}); }, false},
    {"empty SET", [](TbsParts& p) { p.Subject = Name({SetOf({})}); }, false},
    {"attribute without value", [](TbsParts& p) { p.Subject = Name({SetOf({Seq({Oid(kCommonName)})})}); }, false},
    {"attribute value of context class",
     [](TbsParts& p) { p.Subject = Name({Attribute(kCommonName, Implicit(0, {'x'}))}); }, false},
    {"name value of 32639 bytes", [](TbsParts& p) { p.Subject = Name({Attribute(kOrganization, Utf8(std::string(32639, 'v')))}); },
     true, [](const CertificateInfo& i) { EXPECT_EQ(strlen(i.Subject.Entries[0].Value), 32639u); }},
    {"name value of 32640 bytes", [](TbsParts& p) { p.Subject = Name({Attribute(kOrganization, Utf8(std::string(32640, 'v')))}); },
     false},
    {"pool exhausted by two large values",
     [](TbsParts& p) {
       // Either value alone is below the accepted maximum of 32639 bytes, but both together do not
       // fit in the pool. Running out of memory must refuse the certificate instead of returning a
       // record with a name missing.
       p.Issuer = Name({Attribute(kOrganization, Utf8(std::string(32500, 'i')))});
       p.Subject = Name({Attribute(kOrganization, Utf8(std::string(32500, 's')))});
     },
     false},
    {"name as a SET", [](TbsParts& p) { p.Issuer = SetOf({Attribute(kCommonName, Utf8("x"))}); }, false},
    // public key
    {"public key not a bit string", [](TbsParts& p) { p.PublicKey = Seq({AlgId(kRsaEncryption), Octets({1})}); }, false},
    {"empty public key bit string", [](TbsParts& p) { p.PublicKey = Seq({AlgId(kRsaEncryption), Tlv(0x03, {})}); }, false},
    {"public key unused-bits byte not examined",
     [](TbsParts& p) { p.PublicKey = Seq({AlgId(kRsaEncryption), BitString({1, 2, 3}, 7)}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.PublicKeyLength, 3u); }},
    // algorithm identifiers and object identifiers
    {"OID of 20 arcs", [](TbsParts& p) { p.Signature = AlgId(std::vector<uint32_t>(20, 1)); }, true},
    {"OID of 21 arcs", [](TbsParts& p) { p.Signature = AlgId(std::vector<uint32_t>(21, 1)); }, false},
    {"algorithm without OID", [](TbsParts& p) { p.Signature = Seq({Null()}); }, false},
    {"OID cut inside a sub-identifier", [](TbsParts& p) { p.Signature = Seq({Tlv(0x06, {0x2A, 0x86})}); }, false},
    {"deeply nested parameters are skipped",
     [](TbsParts& p) {
       // Parameters are to be skipped by their length alone. A reader descending into them by
       // recursion would need 3000 levels of stack.
       Bytes nested = Null();
       for (int i = 0; i < 3000; i++) nested = Tlv(0x30, nested);
       p.Signature = Seq({Oid(kSha256WithRsa), nested});
     },
     true},
    // extensions
    {"keyUsage bits",
     [](TbsParts& p) { p.Tail = Ext({Extension(kKeyUsage, BitString({0x86, 0x80}, 7), 1)}); }, true,
     [](const CertificateInfo& i) {
       EXPECT_EQ(i.ExtensionFlags, CERT_EXT_KEY_USAGE);
       // The first encoded bit becomes bit 0: 0x86 is 1000 0110, giving bits 0, 5 and 6, and the
       // top bit of the second byte is bit 8. In the row after this, the bytes 1, 2, 3, 4 turn
       // into 80, 40, C0, 20 and fill the value from its low end, making 0x20C04080, while the
       // fifth byte is dropped.
       EXPECT_EQ(i.KeyUsage, (1u << 0) | (1u << 5) | (1u << 6) | (1u << 8));
     }},
    {"keyUsage reads at most four bytes",
     [](TbsParts& p) { p.Tail = Ext({Extension(kKeyUsage, BitString({1, 2, 3, 4, 5}))}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.KeyUsage, 0x20C04080u); }},
    {"keyUsage without bit string", [](TbsParts& p) { p.Tail = Ext({Extension(kKeyUsage, Octets({0}))}); }, false},
    {"keyUsage empty bit string", [](TbsParts& p) { p.Tail = Ext({Extension(kKeyUsage, Tlv(0x03, {}))}); }, false},
    {"basicConstraints CA with path length",
     [](TbsParts& p) { p.Tail = Ext({Extension(kBasicConstraints, Seq({Bool(true), Int({0x01, 0x02})}), 1)}); }, true,
     [](const CertificateInfo& i) {
       EXPECT_EQ(i.ExtensionFlags, CERT_EXT_BASIC_CONSTRAINTS | CERT_EXT_PATH_LEN_CONSTRAINT);
       EXPECT_EQ(i.CaFlag, 0xFFu);
       // A path length of several bytes is read big-endian: 01 02 is 0x102, or 258.
       EXPECT_EQ(i.PathLenConstraint, 0x102u);
     }},
    {"basicConstraints path length only", [](TbsParts& p) { p.Tail = Ext({Extension(kBasicConstraints, Seq({Int({7})}))}); },
     true,
     [](const CertificateInfo& i) {
       // cA is optional and defaults to false, so a sequence that starts with the integer is valid
       // and leaves the flag at 0.
       EXPECT_EQ(i.CaFlag, 0u);
       EXPECT_EQ(i.PathLenConstraint, 7u);
     }},
    {"basicConstraints cA FALSE written out",
     [](TbsParts& p) { p.Tail = Ext({Extension(kBasicConstraints, Seq({Bool(false)}))}); }, true,
     [](const CertificateInfo& i) { EXPECT_EQ(i.ExtensionFlags, CERT_EXT_BASIC_CONSTRAINTS); }},
    {"basicConstraints with a string", [](TbsParts& p) { p.Tail = Ext({Extension(kBasicConstraints, Seq({Utf8("x")}))}); },
     false},
    {"basicConstraints BOOLEAN then string",
     [](TbsParts& p) { p.Tail = Ext({Extension(kBasicConstraints, Seq({Bool(true), Utf8("x")}))}); }, false},
    {"basicConstraints not a sequence", [](TbsParts& p) { p.Tail = Ext({Extension(kBasicConstraints, Int({1}))}); }, false},
    {"BOOLEAN of content 1", [](TbsParts& p) { p.Tail = Ext({Extension(kBasicConstraints, Seq({Tlv(0x01, {1})}))}); },
     false},
    {"BOOLEAN of two bytes",
     [](TbsParts& p) { p.Tail = Ext({Seq({Oid(kSubjectKeyId), Tlv(0x01, {0xFF, 0xFF}), Octets({})})}); }, false},
    {"critical unknown extension skipped",
     [](TbsParts& p) { p.Tail = Ext({Extension({1, 3, 6, 1, 4, 1, 99}, Bytes{0xFF, 0xFF}, 1)}); }, true},
    {"critical FALSE refused", [](TbsParts& p) { p.Tail = Ext({Extension(kSubjectKeyId, Octets({1}), 0)}); }, false},
    {"extension value not an octet string", [](TbsParts& p) { p.Tail = Ext({Seq({Oid(kSubjectKeyId), Int({1})})}); },
     false},
    {"extension without value", [](TbsParts& p) { p.Tail = Ext({Seq({Oid(kSubjectKeyId), Bool(true)})}); }, false},
    {"extensions not a sequence", [](TbsParts& p) { p.Tail = Explicit(3, SetOf({})); }, false},
    {"empty extension list", [](TbsParts& p) { p.Tail = Ext({}); }, true},
    {"short extension OID 2.5.29", [](TbsParts& p) { p.Tail = Ext({Extension({2, 5, 29}, {})}); }, true},
};

TEST_F(X509Reader, HandBuiltCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The parts are fresh in each round, so an edit cannot leak into the next row.
    TbsParts parts;
    c.Edit(parts);
    Bytes der = Certificate(parts);
    ResetScratchPool();
    std::unique_ptr<uint8_t[]> copy;
    CertificateInfo* info = ParseCopy(der, &copy);
    EXPECT_EQ(info != nullptr, c.Accepted);
    // The null test is needed since a wrongly refused row only records a failure above and carries
    // on.
    if (info != nullptr && c.Check) c.Check(*info);
  }
}

// Changes to the outer certificate rather than the TBS.
TEST_F(X509Reader, OuterStructure) {
  Bytes tbs = Tbs(TbsParts{});
  // These rows alter what surrounds a valid TBS. Bytes after the certificate, or after the
  // signature within it, are tolerated. A signature bit string with no content is refused, while
  // one holding just its unused-bits byte passes as an empty signature. A length byte of 0x80 is
  // taken as length 0, so the certificate appears empty and is refused.
  struct Outer {
    const char* Name;
    Bytes Der;
    bool Accepted;
  } cases[] = {
      {"good", Certificate(tbs), true},
      {"signature with unused bits", Certificate(tbs, BitString({1, 2}, 1)), false},
      {"empty signature bit string", Certificate(tbs, Tlv(0x03, {})), false},
      {"signature only unused-bits byte", Certificate(tbs, BitString({})), true},
      {"signature as octet string", Certificate(tbs, Octets({1})), false},
      {"no signature", Seq({tbs, AlgId(kSha256WithRsa)}), false},
      {"no signature algorithm", Seq({tbs}), false},
      {"bytes after the signature inside", Tlv(0x30, Cat({tbs, AlgId(kSha256WithRsa), BitString({1}), Int({5})})), true},
      {"bytes after the certificate", Cat({Certificate(tbs), Bytes{0xFF, 0xFF, 0xFF}}), true},
      {"outer SET", Tlv(0x31, Cat({tbs, AlgId(kSha256WithRsa), BitString({1})})), false},
      {"outer context class tag 16", Tlv(0x90, Cat({tbs, AlgId(kSha256WithRsa), BitString({1})})), false},
      {"empty", {}, false},
      {"one byte", {0x30}, false},
      {"empty sequence", {0x30, 0x00}, false},
      {"indefinite outer length reads as empty", Cat({Bytes{0x30, 0x80}, tbs}), false},
      {"five length bytes", Cat({Bytes{0x30, 0x85, 0, 0, 0, 0x01, 0x00}, Bytes(256, 0)}), false},
      {"length byte 0xFF", {0x30, 0xFF, 0x00}, false},
      {"huge length", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, false},
  };
  for (const Outer& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetScratchPool();
    std::unique_ptr<uint8_t[]> copy;
    CertificateInfo* info = ParseCopy(c.Der, &copy);
    EXPECT_EQ(info != nullptr, c.Accepted);
    // Trailing bytes may follow an accepted certificate, so its length can be smaller than the
    // input but must never exceed it.
    if (info != nullptr) EXPECT_LE(info->CertificateLength, c.Der.size());
  }
}

TEST_F(X509Reader, LongFormLengthWithLeadingZerosIsRead) {
  // The same certificate with its outer length written as 84 00 00 LL LL.
  Bytes good = Certificate(TbsParts{});
  // The lines below take the two length bytes from indexes 2 and 3 and the content from index 4,
  // which is right just for this two-byte length form.
  ASSERT_EQ(good[1], 0x82);
  Bytes padded = {0x30, 0x84, 0x00, 0x00, good[2], good[3]};
  padded.insert(padded.end(), good.begin() + 4, good.end());
  std::unique_ptr<uint8_t[]> copy;
  CertificateInfo* info = ParseCopy(padded, &copy);
  ASSERT_NE(info, nullptr);
  // The recorded length includes the header as it was written, two bytes longer than in the usual
  // form.
  EXPECT_EQ(info->CertificateLength, padded.size());
  // The TBS starts after one tag byte, the 84 and four length bytes, so at offset 6.
  EXPECT_EQ(info->Tbs, copy.get() + 6);
}

TEST_F(X509Reader, NestedDepthDoesNotRecurse) {
  Bytes nested = {0x05, 0x00};
  // The result is well-formed DER but no certificate, so it must be refused. The depth is there to
  // exhaust the stack of a reader that calls itself for each level.
  for (int i = 0; i < 2000; i++) nested = Tlv(0x30, nested);
  std::unique_ptr<uint8_t[]> copy;
  EXPECT_EQ(ParseCopy(nested, &copy), nullptr);
}

TEST_F(X509Reader, NoPoolNoCertificate) {
  Bytes der = Certificate(TbsParts{});
  // The fixture has set up a pool; this reset takes it away again, so the parser finds no memory.
  // A certificate that is otherwise good must then give null.
  ResetDriverState();
  std::unique_ptr<uint8_t[]> copy;
  EXPECT_EQ(ParseCopy(der, &copy), nullptr);
}

// Cutting a good certificate anywhere, with or without its outer length repaired, never
// reads past the cut and never yields a record.
TEST_F(X509Reader, EveryTruncationIsRefused) {
  CertOptions options;
  options.Subject = kEveryKind;
  options.BasicConstraints = true;
  options.Ca = true;
  options.PathLen = 1;
  options.KeyUsage = "keyCertSign";
  const std::vector<uint8_t> der = MakeCertificate(options);
  // This assumes a long-form outer length, which the certificate built here has; the low bits of
  // the second byte give the number of length bytes.
  const size_t header = 2 + (der[1] & 0x7F);
  const Bytes content(der.begin() + header, der.end());
  // In this loop the outer length keeps its old value, so it claims more than the data holds and
  // the cut is caught at the first element.
  for (size_t k = 0; k < der.size(); k++) {
    ResetScratchPool();
    std::unique_ptr<uint8_t[]> copy;
    ASSERT_EQ(ParseCopy(Bytes(der.begin(), der.begin() + k), &copy), nullptr) << k;
  }
  // Here the outer length is rewritten to match the cut, so the outer check passes and the refusal
  // has to come from the elements inside. The uncut content is left out, as it would be a good
  // certificate again.
  for (size_t k = 0; k < content.size(); k++) {
    ResetScratchPool();
    std::unique_ptr<uint8_t[]> copy;
    ASSERT_EQ(ParseCopy(Tlv(0x30, Bytes(content.begin(), content.begin() + k)), &copy), nullptr) << k;
  }
}

// Cutting the TBS body with every enclosing length repaired: only the cut right after the
// public key (a body without extensions) and the full body are certificates.
TEST_F(X509Reader, TbsCutAtEveryLength) {
  TbsParts parts;
  // Two extensions are used so that cuts fall inside the first, between the two and inside the
  // second. Even a cut at an extension boundary must be refused, because the enclosing list still
  // declares the old length.
  parts.Tail = Ext({Extension(kKeyUsage, BitString({0x86})), Extension(kBasicConstraints, Seq({Bool(true)}))});
  Bytes full = Tbs(parts);
  // The parts must be joined in their TBS order with the tail last, since the next line finds the
  // end of the key by subtracting the tail's length.
  Bytes body = Cat({parts.Version, parts.Serial, parts.Signature, parts.Issuer, parts.Validity, parts.Subject,
                    parts.PublicKey, parts.Tail});
  size_t keyEnd = body.size() - parts.Tail.size();
  for (size_t k = 0; k <= body.size(); k++) {
    ResetScratchPool();
    std::unique_ptr<uint8_t[]> copy;
    // The cut body gets a correct TBS length, and the outer certificate is built around it. The
    // signature does not match any of these bodies, which does not matter because the reader does
    // not verify it.
    CertificateInfo* info = ParseCopy(Certificate(Tlv(0x30, Bytes(body.begin(), body.begin() + k))), &copy);
    EXPECT_EQ(info != nullptr, k == keyEnd || k == body.size()) << k;
  }
}

// Every byte of a good certificate set to values that matter to the reader: the result is
// a record or none, and the sanitizers see no read outside the buffer.
TEST_F(X509Reader, EveryByteMutated) {
  CertOptions options;
  options.Subject = kEveryKind;
  options.BasicConstraints = true;
  options.Ca = true;
  options.PathLen = 0;
  options.KeyUsage = "digitalSignature";
  const std::vector<uint8_t> der = MakeCertificate(options);
  // The bytes are chosen around DER encoding: 0x1F marks a long tag, 0x80 an indefinite length,
  // and 0x81, 0x84 and 0x85 announce one, four and five length bytes. The negative numbers are no
  // byte values but codes for flipping the lowest and the highest bit.
  const int values[] = {0x00, 0x01, 0x1F, 0x7F, 0x80, 0x81, 0x84, 0x85, 0xFF, -1, -2};
  for (size_t at = 0; at < der.size(); at++) {
    for (int v : values) {
      Bytes mutated = der;
      mutated[at] = v == -1 ? der[at] ^ 0x01 : v == -2 ? der[at] ^ 0x80 : (uint8_t)v;
      ResetScratchPool();
      std::unique_ptr<uint8_t[]> copy;
      CertificateInfo* info = ParseCopy(mutated, &copy);
      // Either outcome is allowed, because many changed bytes, for example in the key or the
      // signature, leave a readable certificate. A returned record must still keep its length and
      // its pointers within the input.
      if (info != nullptr) {
        EXPECT_LE(info->CertificateLength, mutated.size());
        EXPECT_LE(info->PublicKey + info->PublicKeyLength, copy.get() + mutated.size());
        EXPECT_LE(info->SignatureValue + info->SignatureValueLength, copy.get() + mutated.size());
      }
    }
  }
}

// Direct element reads.
TEST(DerElementTest, ReadsIdentifierAndLength) {
  // The expected class, tag and length are compared just for rows with result 0. In the long-tag
  // row, 81 00 carries seven bits per byte, so the tag is 1 * 128 + 0 = 128. BOOLEAN is checked
  // strictly, with one content byte of 00 or FF, but only in the universal class: context tag 1
  // with two bytes passes.
  struct Row {
    const char* Name;
    Bytes Data;
    int Result;
    uint8_t Class;
    uint8_t Constructed;
    uint32_t Tag;
    uint32_t Length;
  } rows[] = {
      {"short", {0x04, 0x02, 1, 2}, 0, 0, 0, 4, 2},
      {"constructed context", {0xA3, 0x00}, 0, 2, 1, 3, 0},
      {"private class", {0xC1, 0x00}, 0, 3, 0, 1, 0},
      {"long tag", {0x1F, 0x81, 0x00, 0x00}, 0, 0, 0, 128, 0},
      {"long tag one byte", {0x5F, 0x21, 0x00}, 0, 1, 0, 0x21, 0},
      {"long tag runs out", {0x1F, 0x81}, -1, 0, 0, 0, 0},
      {"long tag then no length", {0x1F, 0x01}, -1, 0, 0, 0, 0},
      {"no length byte", {0x04}, -1, 0, 0, 0, 0},
      {"empty", {}, -1, 0, 0, 0, 0},
      {"indefinite reads as 0", {0x30, 0x80, 0x00, 0x00}, 0, 0, 1, 16, 0},
      {"length 0xFF", {0x04, 0xFF}, -1, 0, 0, 0, 0},
      {"one length byte", {0x04, 0x81, 0x01, 9}, 0, 0, 0, 4, 1},
      {"leading zeros", {0x04, 0x84, 0, 0, 0, 1, 9}, 0, 0, 0, 4, 1},
      {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 9}, -1, 0, 0, 0, 0},
      {"length bytes missing", {0x04, 0x82, 0x01}, -1, 0, 0, 0, 0},
      {"content past end", {0x04, 0x03, 1, 2}, -1, 0, 0, 0, 0},
      {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 1}, -1, 0, 0, 0, 0},
      {"BOOLEAN TRUE", {0x01, 0x01, 0xFF}, 0, 0, 0, 1, 1},
      {"BOOLEAN FALSE", {0x01, 0x01, 0x00}, 0, 0, 0, 1, 1},
      {"BOOLEAN 1", {0x01, 0x01, 0x01}, -1, 0, 0, 0, 0},
      {"BOOLEAN empty", {0x01, 0x00}, -1, 0, 0, 0, 0},
      {"BOOLEAN of two", {0x01, 0x02, 0xFF, 0xFF}, -1, 0, 0, 0, 0},
      {"context tag 1 is not a BOOLEAN", {0x81, 0x02, 5, 5}, 0, 2, 0, 1, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[r.Data.size() + 1]);
    std::copy(r.Data.begin(), r.Data.end(), copy.get());
    DerElement e;
    // The fill pattern makes leftovers visible: on failure the reader itself has to set the
    // content pointer to null and the length to 0.
    memset(&e, 0xCC, sizeof(e));
    // An empty row passes a null pointer along with size 0, so the reader must check the size
    // before it touches the data.
    ASSERT_EQ(ReadDerElement(r.Data.empty() ? nullptr : copy.get(), r.Data.size(), &e), r.Result);
    if (r.Result != 0) {
      EXPECT_EQ(e.Content, nullptr);
      EXPECT_EQ(e.Length, 0u);
      continue;
    }
    EXPECT_EQ(e.Class, r.Class);
    EXPECT_EQ(e.Constructed, r.Constructed);
    EXPECT_EQ(e.Tag, r.Tag);
    EXPECT_EQ(e.Length, r.Length);
    EXPECT_EQ(e.Identifier, r.Data[0]);
    // In these rows the content runs to the end of the data, so content plus length must land
    // there. The indefinite row is the exception: its length reads as 0 at offset 2 of 4 bytes,
    // which leaves 2 bytes behind.
    EXPECT_EQ(e.Content + e.Length, copy.get() + r.Data.size() - (r.Name == std::string("indefinite reads as 0") ? 2 : 0));
  }
}

TEST(DerOidTest, ReadsArcs) {
  // The first encoded number holds two arcs. 0x27 is 39 and gives 0.39. The bytes 88 37 give 8 *
  // 128 + 55 = 1079, and since the first arc is at most 2, the second is 1079 - 80 = 999.
  struct Row {
    const char* Name;
    Bytes Data;
    int Result;
    std::vector<uint32_t> Arcs;
  } rows[] = {
      {"rsaEncryption", Oid(kRsaEncryption), 0, kRsaEncryption},
      {"first arc 0", {0x06, 0x01, 0x27}, 0, {0, 39}},
      {"first arc limited to 2", {0x06, 0x02, 0x88, 0x37}, 0, {2, 999}},
      {"twenty arcs", Oid(std::vector<uint32_t>(20, 1)), 0, std::vector<uint32_t>(20, 1)},
      {"twenty-one arcs", Oid(std::vector<uint32_t>(21, 1)), -1, {}},
      {"empty", {0x06, 0x00}, -1, {}},
      {"unterminated", {0x06, 0x02, 0x2A, 0x86}, -1, {}},
      {"wrong tag", {0x04, 0x01, 0x2A}, -1, {}},
      {"context class", {0x86, 0x01, 0x2A}, -1, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // The extra byte stands for whatever follows in a real certificate. It must not be read as
    // part of the identifier.
    Bytes data = Cat({r.Data, Bytes{0xEE}});
    OidArcs arcs;
    const uint8_t* next = nullptr;
    ASSERT_EQ(ReadOid(data.data(), data.size(), &arcs, &next), r.Result);
    // After a failure neither the arcs nor the next pointer are examined, so this test promises
    // nothing about them.
    if (r.Result != 0) continue;
    ExpectOid(arcs, r.Arcs);
    // The next pointer must stand right behind the element, since callers go on reading from
    // there.
    EXPECT_EQ(next, data.data() + r.Data.size());
  }
}

TEST(ParseDecimalTest, Values) {
  // Leading blanks are skipped and reading ends at the first character that is no digit, so "4a2"
  // gives 4 and text without digits gives 0, both with success. The largest 64-bit value still
  // fits; one more yields EFI_UNSUPPORTED and stores the maximum.
  struct Row {
    const char* Text;
    EFI_STATUS Status;
    uint64_t Value;
  } rows[] = {
      {"12", EFI_SUCCESS, 12},
      {"0007", EFI_SUCCESS, 7},
      {" \t42", EFI_SUCCESS, 42},
      {"4a2", EFI_SUCCESS, 4},
      {"", EFI_SUCCESS, 0},
      {"xy", EFI_SUCCESS, 0},
      {"18446744073709551615", EFI_SUCCESS, ~0ULL},
      {"18446744073709551616", EFI_UNSUPPORTED, ~0ULL},
      {"99999999999999999999999", EFI_UNSUPPORTED, ~0ULL},
  };
  for (const Row& r : rows) {
    // 123 is expected by no row, so a result that was never stored shows up.
    uint64_t v = 123;
    EXPECT_EQ(ParseDecimal(r.Text, &v), r.Status) << r.Text;
    EXPECT_EQ(v, r.Value) << r.Text;
  }
  uint64_t v;
  EXPECT_EQ(ParseDecimal(nullptr, &v), EFI_INVALID_PARAMETER);
  // A million digits is the longest text accepted for reading, and it fails because the number
  // overflows. One digit more is refused for its length, with a different status, so the length
  // check must come before the overflow is reported.
  std::string big(1000000, '1');
  EXPECT_EQ(ParseDecimal(big.c_str(), &v), EFI_UNSUPPORTED);
  big.push_back('1');
  EXPECT_EQ(ParseDecimal(big.c_str(), &v), EFI_INVALID_PARAMETER);
}

}  // namespace
