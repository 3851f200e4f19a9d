/*
 * Builds the bytes of UEFI authenticated variable updates, with OpenSSL doing the cryptography. A
 * key and its certificate come first; the certificate's DER or the key's modulus can then be
 * packed into a signature list that serves as payload. For a time-based update, Auth2 passes the
 * payload through SignedContent and Pkcs7Sign and sets the descriptor in front, while Auth1 signs
 * a hash of payload and counter with bare RSA. Output is built by appending, so the order of the
 * Put calls is the wire layout. OpenSSL results passed to Check turn failure into an exception.
 */
#include "common/auth_builder.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace authkit {

// Owns both OpenSSL handles. The free functions accept null, so a key left half-built by a
// throwing Check is still released. Pass it by pointer or reference: a copy would free the same
// handles twice.
struct Key {
  EVP_PKEY* Pkey = nullptr;
  X509* Cert = nullptr;
  ~Key() {
    X509_free(Cert);
    EVP_PKEY_free(Pkey);
  }
};

namespace {

// The first three GUIDs mark the type of a signature list; the last two mark the certificate kind
// inside the Auth2 and Auth1 descriptors.
constexpr EFI_GUID CertX509 = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
constexpr EFI_GUID CertRsa2048 = {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
constexpr EFI_GUID CertSha256 = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
constexpr EFI_GUID CertPkcs7 = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
constexpr EFI_GUID CertRsa2048Sha256 = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

void Put(Bytes& Out, const void* Data, size_t Size) {
  auto* P = static_cast<const uint8_t*>(Data);
  Out.insert(Out.end(), P, P + Size);
}
void Put32(Bytes& Out, uint32_t V) {
  // Low byte first whatever the host order: 28 becomes 1C 00 00 00.
  for (int I = 0; I < 4; I++) Out.push_back((uint8_t)(V >> (8 * I)));
}
void Put16(Bytes& Out, uint16_t V) {
  Out.push_back((uint8_t)V);
  Out.push_back((uint8_t)(V >> 8));
}

void Check(bool Ok, const char* What) {
  if (!Ok) throw std::runtime_error(std::string("authkit: ") + What);
}

void AddExtension(X509* Cert, X509* Issuer, int Nid, const char* Value) {
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  // Issuer and subject are the same certificate when self-signed.
  X509V3_set_ctx(&Ctx, Issuer, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* Ext = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value);
  Check(Ext != nullptr, "extension");
  // X509_add_ext stores a copy, so Ext is still ours to free; -1 appends it at the end.
  X509_add_ext(Cert, Ext, -1);
  X509_EXTENSION_free(Ext);
}

// The SignedData inside a ContentInfo: SEQUENCE { OID, [0] { SignedData } }.
Bytes StripContentInfo(const Bytes& Der) {
  size_t Pos = 0;
  // Reads one DER tag and length and leaves Pos on the first content byte. Below 0x80 the byte is
  // the length itself; otherwise its low seven bits count the length bytes that follow. For 30 82
  // 05 10, First is 0x82, two bytes are read and Length is 0x0510, or 1296. Der.at throws if the
  // input ends early.
  auto Header = [&](size_t* Length) {
    Pos++;  // identifier
    uint8_t First = Der.at(Pos++);
    if (First < 0x80) {
      *Length = First;
      return;
    }
    *Length = 0;
    for (int I = 0; I < (First & 0x7F); I++) *Length = (*Length << 8) | Der.at(Pos++);
  };
  size_t Length = 0;
  Header(&Length);  // SEQUENCE
  Header(&Length);  // OID
  // Only the OID's content is skipped; the outer SEQUENCE is entered, because the wanted element
  // lies inside it.
  Pos += Length;
  Header(&Length);  // [0]
  return Bytes(Der.begin() + (long)Pos, Der.begin() + (long)(Pos + Length));
}

const EVP_MD* MdOf(Digest D) {
  switch (D) {
    case Digest::Sha256: return EVP_sha256();
    case Digest::Sha384: return EVP_sha384();
    case Digest::Sha512: return EVP_sha512();
    case Digest::Sha1: return EVP_sha1();
  }
  return EVP_sha256();
}

}  // namespace

KeyPtr MakeKey(const std::string& CommonName, const Key* Issuer, bool CA) {
  auto K = std::make_shared<Key>();
  K->Pkey = EVP_RSA_gen(2048);
  Check(K->Pkey != nullptr, "key generation");
  K->Cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(K->Cert, 2);
  // A PKCS#7 signer is identified by issuer name and serial number, so certificates from one
  // issuer need different serials.
  static long Serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(K->Cert), Serial++);
  X509_gmtime_adj(X509_getm_notBefore(K->Cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(K->Cert), 3600L * 24 * 365 * 10);
  X509_set_pubkey(K->Cert, K->Pkey);
  X509_NAME* Name = X509_get_subject_name(K->Cert);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, (const unsigned char*)CommonName.c_str(), -1, -1, 0);
  X509_NAME_add_entry_by_txt(Name, "O", MBSTRING_ASC, (const unsigned char*)"varsmm tests", -1, -1, 0);
  X509* IssuerCert = Issuer != nullptr ? Issuer->Cert : K->Cert;
  // Copies the name as it stands now, so a self-signed certificate needs its subject entries added
  // before this.
  X509_set_issuer_name(K->Cert, X509_get_subject_name(IssuerCert));
  AddExtension(K->Cert, IssuerCert, NID_basic_constraints, CA ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(K->Cert, IssuerCert, NID_key_usage, CA ? "digitalSignature,keyCertSign" : "digitalSignature");
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature length, hence the test for more than zero.
  Check(X509_sign(K->Cert, Issuer != nullptr ? Issuer->Pkey : K->Pkey, EVP_sha256()) > 0, "certificate signing");
  return K;
}

KeyPtr ExponentOneKey(const Bytes& Mod, const std::string& CommonName) {
  auto K = std::make_shared<Key>();
  BIGNUM* N = BN_bin2bn(Mod.data(), (int)Mod.size(), nullptr);
  BIGNUM* One = BN_new();
  BN_one(One);
  OSSL_PARAM_BLD* Builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(Builder, OSSL_PKEY_PARAM_RSA_N, N);
  OSSL_PARAM_BLD_push_BN(Builder, OSSL_PKEY_PARAM_RSA_E, One);
  OSSL_PARAM_BLD_push_BN(Builder, OSSL_PKEY_PARAM_RSA_D, One);
  // The builder only refers to N and One until this call, so they must not be freed earlier.
  OSSL_PARAM* Params = OSSL_PARAM_BLD_to_param(Builder);
  EVP_PKEY_CTX* Ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  bool Ok = Ctx != nullptr && EVP_PKEY_fromdata_init(Ctx) == 1 &&
            EVP_PKEY_fromdata(Ctx, &K->Pkey, EVP_PKEY_KEYPAIR, Params) == 1;
  EVP_PKEY_CTX_free(Ctx);
  OSSL_PARAM_free(Params);
  OSSL_PARAM_BLD_free(Builder);
  BN_free(N);
  BN_free(One);
  // Checked after the cleanup, so a failure throws without leaking the temporaries.
  Check(Ok, "exponent-one key");
  K->Cert = X509_new();
  X509_set_version(K->Cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(K->Cert), 0x51);
  X509_gmtime_adj(X509_getm_notBefore(K->Cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(K->Cert), 3600L * 24 * 365);
  X509_set_pubkey(K->Cert, K->Pkey);
  X509_NAME* Name = X509_get_subject_name(K->Cert);
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, (const unsigned char*)CommonName.c_str(), -1, -1, 0);
  X509_set_issuer_name(K->Cert, Name);
  Check(X509_sign(K->Cert, K->Pkey, EVP_sha256()) > 0, "exponent-one certificate");
  return K;
}

const Key& SharedKey(const std::string& CommonName) {
  static std::map<std::string, KeyPtr> Keys;
  // A new name gets an empty slot, filled by a self-signed CA key. The static map keeps its keys
  // until the process exits, so returned references stay valid.
  auto& Slot = Keys[CommonName];
  if (!Slot) Slot = MakeKey(CommonName);
  return *Slot;
}

Bytes CertificateDer(const Key& K) {
  // Starting from null makes i2d_X509 allocate the buffer, which must go back through
  // OPENSSL_free.
  unsigned char* Out = nullptr;
  int Length = i2d_X509(K.Cert, &Out);
  Check(Length > 0, "certificate encoding");
  Bytes Der(Out, Out + Length);
  OPENSSL_free(Out);
  return Der;
}

Bytes Modulus(const Key& K) {
  BIGNUM* N = nullptr;
  Check(EVP_PKEY_get_bn_param(K.Pkey, OSSL_PKEY_PARAM_RSA_N, &N) == 1, "modulus");
  Bytes Out(256);
  // Pads on the left with zeros, keeping the width fixed at 256 bytes.
  BN_bn2binpad(N, Out.data(), 256);
  BN_free(N);
  return Out;
}

namespace {
Bytes List(const EFI_GUID& Type, const std::vector<Bytes>& Entries, const EFI_GUID& Owner) {
  // The first entry sets the size for the whole list, so all entries must have equal length; an
  // empty vector throws here. Two 32-byte hashes give EntrySize 48 and a list size of 28 + 96 =
  // 124, where 28 is the GUID plus three 32-bit fields.
  uint32_t EntrySize = 16 + (uint32_t)Entries.at(0).size();
  Bytes Out;
  Put(Out, &Type, 16);
  Put32(Out, 28 + EntrySize * (uint32_t)Entries.size());
  Put32(Out, 0);
  Put32(Out, EntrySize);
  for (const Bytes& E : Entries) {
    Put(Out, &Owner, 16);
    Put(Out, E.data(), E.size());
  }
  return Out;
}
}  // namespace

// Holds a single certificate, since DER lengths differ; lists for several can be joined with
// Concat.
Bytes X509List(const Bytes& Der, const EFI_GUID& Owner) { return List(CertX509, {Der}, Owner); }
Bytes Rsa2048List(const Bytes& Mod, const EFI_GUID& Owner) { return List(CertRsa2048, {Mod}, Owner); }
Bytes Sha256List(const std::vector<Bytes>& Hashes, const EFI_GUID& Owner) { return List(CertSha256, Hashes, Owner); }

Bytes Concat(const std::vector<Bytes>& Parts) {
  Bytes Out;
  for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

Bytes Sha256(const Bytes& Data) {
  Bytes Out(32);
  unsigned Length = 0;
  EVP_Digest(Data.data(), Data.size(), Out.data(), &Length, EVP_sha256(), nullptr);
  return Out;
}

Bytes Time(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute, uint8_t Second) {
  // Bytes 7 to 15 stay zero, covering padding, nanoseconds, time zone and daylight. Year 2024
  // (0x07E8) is stored as E8 07.
  Bytes T(16, 0);
  T[0] = (uint8_t)Year;
  T[1] = (uint8_t)(Year >> 8);
  T[2] = Month;
  T[3] = Day;
  T[4] = Hour;
  T[5] = Minute;
  T[6] = Second;
  return T;
}

Bytes SignedContent(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const Bytes& TimeStamp,
                    const Bytes& Payload) {
  Bytes Out;
  for (char16_t C : Name) Put16(Out, (uint16_t)C);
  Put(Out, &Guid, 16);
  Put32(Out, Attributes);
  Put(Out, TimeStamp.data(), TimeStamp.size());
  Put(Out, Payload.data(), Payload.size());
  return Out;
}

Bytes Pkcs7Sign(const Key& Signer, const Bytes& Content, const SignOptions& Options) {
  // PARTIAL delays signing so that the signer, its digest and extra certificates can be added
  // first. BINARY stops line-ending translation, which would change the signed bytes, and DETACHED
  // leaves the content out of the result.
  int Flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
  // Without attributes the signature covers the content digest directly, not an attribute set
  // containing it.
  if (!Options.SignedAttributes) Flags |= PKCS7_NOATTR;
  PKCS7* P7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, Flags);
  Check(P7 != nullptr, "PKCS7_sign");
  Check(PKCS7_sign_add_signer(P7, Signer.Cert, Signer.Pkey, MdOf(Options.Algorithm), Flags) != nullptr, "signer");
  for (const Key* Extra : Options.ExtraCerts) PKCS7_add_certificate(P7, Extra->Cert);
  BIO* In = BIO_new_mem_buf(Content.data(), (int)Content.size());
  // Content is hashed and signed here, so everything added to P7 must precede it.
  Check(PKCS7_final(P7, In, Flags) == 1, "PKCS7_final");
  BIO_free(In);
  unsigned char* Out = nullptr;
  int Length = i2d_PKCS7(P7, &Out);
  PKCS7_free(P7);
  Check(Length > 0, "PKCS7 encoding");
  Bytes Der(Out, Out + Length);
  OPENSSL_free(Out);
  return Options.ContentInfo ? Der : StripContentInfo(Der);
}

Bytes Auth2(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const Bytes& TimeStamp,
            const Bytes& Payload, const Key* Signer, const SignOptions& Options, Bytes CertData) {
  // A signer replaces whatever CertData the caller passed.
  if (Signer != nullptr) CertData = Pkcs7Sign(*Signer, SignedContent(Name, Guid, Attributes, TimeStamp, Payload), Options);
  Bytes Out = TimeStamp;
  // The length counts the 8-byte certificate header, the 16-byte GUID and CertData, but neither
  // time stamp nor payload. The default two-byte CertData gives 26.
  Put32(Out, 24 + (uint32_t)CertData.size());
  Put16(Out, 0x0200);
  Put16(Out, 0x0EF1);
  Put(Out, &CertPkcs7, 16);
  Put(Out, CertData.data(), CertData.size());
  Put(Out, Payload.data(), Payload.size());
  return Out;
}

Bytes Auth1(uint64_t MonotonicCount, const Bytes& Payload, const Key& K) {
  Bytes Signed = Payload;
  // The counter is hashed after the payload, although the descriptor below stores it in front.
  for (int I = 0; I < 8; I++) Signed.push_back((uint8_t)(MonotonicCount >> (8 * I)));
  Bytes Hash = Sha256(Signed);
  Bytes Signature(256);
  size_t SignatureLength = Signature.size();
  EVP_PKEY_CTX* Ctx = EVP_PKEY_CTX_new(K.Pkey, nullptr);
  // EVP_PKEY_sign takes a finished digest; setting the signature digest makes the padding include
  // the SHA-256 identifier.
  Check(Ctx != nullptr && EVP_PKEY_sign_init(Ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(Ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(Ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(Ctx, Signature.data(), &SignatureLength, Hash.data(), Hash.size()) == 1,
        "RSA signing");
  EVP_PKEY_CTX_free(Ctx);
  Bytes Out;
  for (int I = 0; I < 8; I++) Out.push_back((uint8_t)(MonotonicCount >> (8 * I)));
  // 552 bytes: 8 of header, two 16-byte GUIDs, then 256 each for modulus and signature. The
  // leading counter and the payload are not counted.
  Put32(Out, 24 + 16 + 512);
  Put16(Out, 0x0200);
  Put16(Out, 0x0EF1);
  Put(Out, &CertRsa2048Sha256, 16);
  constexpr EFI_GUID HashSha256 = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
  Put(Out, &HashSha256, 16);
  Bytes Mod = Modulus(K);
  Put(Out, Mod.data(), Mod.size());
  Put(Out, Signature.data(), Signature.size());
  Put(Out, Payload.data(), Payload.size());
  return Out;
}

}  // namespace authkit
