/*
 * Answers signature and hash requests through one table of EFIAPI functions, using OpenSSL when
 * VARSMM_HAVE_OPENSSL is defined and returning EFI_UNSUPPORTED from them otherwise. A SignedData
 * request is logged, parsed and, unless it only asks for the digest algorithm, checked against a
 * digest that the caller computed before its operation is carried out. The parsed PKCS#7 object
 * owns the signer certificate that the later steps borrow, so it has to outlive them within the
 * request. The log and the returned bytes are shared by all requests, so a result has to be used
 * or copied before the next request that returns data.
 */
#include "host/signature_service.h"

#include <cstring>
#include <memory>

#include "host/platform.h"
#include "platform/smm.h"

#ifdef VARSMM_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

namespace hostsig {
namespace {

// Gets one byte per SignedDataRequest call, pushed before any argument is checked, so refused
// requests are recorded too.
std::vector<uint8_t> gLog;
// What a request hands back lives here until the next request.
std::vector<uint8_t> gOut;

#ifdef VARSMM_HAVE_OPENSSL

struct P7Free {
  void operator()(PKCS7* P) const { PKCS7_free(P); }
};
struct X509Free {
  void operator()(X509* X) const { X509_free(X); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
};
using P7Ptr = std::unique_ptr<PKCS7, P7Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Appends a DER length: one byte below 0x80, otherwise 0x80 | N followed by N big-endian bytes.
// 0x7F goes out as 7F, 0x80 as 81 80 and 0x1234 as 82 12 34.
void PutLength(std::vector<uint8_t>& Out, size_t Length) {
  if (Length < 0x80) {
    Out.push_back((uint8_t)Length);
    return;
  }
  uint8_t Bytes[8];
  int N = 0;
  // Collects the bytes lowest first; the loop at the end writes them backwards, which gives
  // big-endian order without a leading zero byte, as DER requires.
  while (Length != 0) {
    Bytes[N++] = (uint8_t)Length;
    Length >>= 8;
  }
  Out.push_back((uint8_t)(0x80 | N));
  while (N > 0) Out.push_back(Bytes[--N]);
}

// A ContentInfo around a bare SignedData.
std::vector<uint8_t> WrapSignedData(const uint8_t* Data, size_t Length) {
  static const uint8_t Oid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  std::vector<uint8_t> Explicit = {0xA0};
  PutLength(Explicit, Length);
  Explicit.insert(Explicit.end(), Data, Data + Length);
  std::vector<uint8_t> Out = {0x30};
  // The outer length counts the inner element's header as well as Data, so the inner element is
  // finished first. For 200 bytes of Data, Explicit holds 1 + 2 + 200 = 203 bytes and the outer
  // length is 11 + 203 = 214.
  PutLength(Out, sizeof(Oid) + Explicit.size());
  Out.insert(Out.end(), Oid, Oid + sizeof(Oid));
  Out.insert(Out.end(), Explicit.begin(), Explicit.end());
  return Out;
}

// Parses the bytes as they are and, when that gives no signed data, wraps them and tries once
// more. A non-null result has d.sign set and at least one signer, which FirstSigner and
// SignerCertificate rely on without checking again.
P7Ptr ParseSignedData(const uint8_t* Data, uint64_t Length) {
  // The 16 MiB cap also keeps the casts to long in range where long has 32 bits, including the few
  // bytes that wrapping adds.
  if (Data == nullptr || Length == 0 || Length > (1u << 24)) return nullptr;
  // d2i_PKCS7 advances the pointer it is given, so it works on a copy and Data still marks the
  // start for the second attempt.
  const unsigned char* P = Data;
  P7Ptr P7(d2i_PKCS7(nullptr, &P, (long)Length));
  if (P7 == nullptr || !PKCS7_type_is_signed(P7.get())) {
    std::vector<uint8_t> Wrapped = WrapSignedData(Data, Length);
    P = Wrapped.data();
    P7.reset(d2i_PKCS7(nullptr, &P, (long)Wrapped.size()));
  }
  if (P7 == nullptr || !PKCS7_type_is_signed(P7.get()) || P7->d.sign == nullptr) return nullptr;
  STACK_OF(PKCS7_SIGNER_INFO)* Signers = PKCS7_get_signer_info(P7.get());
  if (Signers == nullptr || sk_PKCS7_SIGNER_INFO_num(Signers) < 1) return nullptr;
  return P7;
}

// Borrowed from P7, so not to be freed. Further signers in the same SignedData are not looked at.
PKCS7_SIGNER_INFO* FirstSigner(PKCS7* P7) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(P7), 0); }

// Null for any other algorithm, SHA-1 included, which SignatureCoversDigest turns into a refusal.
const EVP_MD* SignerDigest(PKCS7_SIGNER_INFO* Signer) {
  switch (OBJ_obj2nid(Signer->digest_alg->algorithm)) {
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

// Searches only the certificates carried in P7, by the issuer and serial number that the signer
// info names. The result is borrowed from P7; null means that no carried certificate matches.
X509* SignerCertificate(PKCS7* P7, PKCS7_SIGNER_INFO* Signer) {
  if (P7->d.sign->cert == nullptr || Signer->issuer_and_serial == nullptr) return nullptr;
  return X509_find_by_issuer_and_serial(P7->d.sign->cert, Signer->issuer_and_serial->issuer,
                                        Signer->issuer_and_serial->serial);
}

// Whether the first signer's signature covers Digest (the digest of the detached content).
bool SignatureCoversDigest(PKCS7* P7, const uint8_t* Digest, uint64_t DigestLength, X509** SignerOut) {
  PKCS7_SIGNER_INFO* Signer = FirstSigner(P7);
  const EVP_MD* Md = SignerDigest(Signer);
  X509* Cert = SignerCertificate(P7, Signer);
  // The caller does not say which algorithm made Digest, so its length is matched with the
  // signer's: a SHA-256 signer needs exactly 32 bytes.
  if (Md == nullptr || Cert == nullptr || Digest == nullptr || DigestLength != (uint64_t)EVP_MD_get_size(Md)) {
    return false;
  }
  EVP_PKEY* Key = X509_get0_pubkey(Cert);
  if (Key == nullptr || Signer->enc_digest == nullptr) return false;
  bool Ok = false;
  STACK_OF(X509_ATTRIBUTE)* Attributes = PKCS7_get_signed_attributes(Signer);
  // With signed attributes the signature covers the attributes and not the content, so two things
  // must hold: the message digest attribute equals Digest, and the signature verifies over the
  // attributes. Without the first check a valid signature made for other content would pass.
  if (Attributes != nullptr && sk_X509_ATTRIBUTE_num(Attributes) > 0) {
    ASN1_OCTET_STRING* MessageDigest = PKCS7_digest_from_attributes(Attributes);
    if (MessageDigest == nullptr || (uint64_t)MessageDigest->length != DigestLength ||
        std::memcmp(MessageDigest->data, Digest, DigestLength) != 0) {
      return false;
    }
    unsigned char* Encoded = nullptr;
    // The signature covers the attributes under a SET tag, not under the tag they have inside the
    // signer info. The PKCS7_ATTR_VERIFY template writes that tag and keeps the order in which
    // they were received. OpenSSL allocates Encoded, hence the OPENSSL_free below.
    int EncodedLength = ASN1_item_i2d((ASN1_VALUE*)Attributes, &Encoded, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (EncodedLength <= 0) return false;
    EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes Encoded itself. The results are compared with 1 because OpenSSL may
    // report an error as a negative number, which a plain truth test would take for success.
    Ok = Ctx != nullptr && EVP_DigestVerifyInit(Ctx, nullptr, Md, nullptr, Key) == 1 &&
         EVP_DigestVerify(Ctx, Signer->enc_digest->data, Signer->enc_digest->length, Encoded, EncodedLength) == 1;
    EVP_MD_CTX_free(Ctx);
    OPENSSL_free(Encoded);
  } else {
    // Without attributes the signature is over the content's digest, so Digest goes in as it is
    // and is not hashed again. Setting Md ties the signature to that digest algorithm.
    EVP_PKEY_CTX* Ctx = EVP_PKEY_CTX_new(Key, nullptr);
    Ok = Ctx != nullptr && EVP_PKEY_verify_init(Ctx) == 1 && EVP_PKEY_CTX_set_signature_md(Ctx, Md) == 1 &&
         EVP_PKEY_verify(Ctx, Signer->enc_digest->data, Signer->enc_digest->length, Digest, DigestLength) == 1;
    EVP_PKEY_CTX_free(Ctx);
  }
  // Written on success only; the certificate still belongs to P7.
  if (Ok && SignerOut != nullptr) *SignerOut = Cert;
  return Ok;
}

// Returns an empty vector when encoding fails. Out starts as null, which makes i2d_X509 allocate
// the buffer that is copied and freed here.
std::vector<uint8_t> DerOf(X509* Cert) {
  unsigned char* Out = nullptr;
  int Length = i2d_X509(Cert, &Out);
  std::vector<uint8_t> Der;
  if (Length > 0) Der.assign(Out, Out + Length);
  OPENSSL_free(Out);
  return Der;
}

// The signer is the trusted certificate, or chains up to it.
bool ChainsTo(PKCS7* P7, X509* Signer, const uint8_t* Trusted, uint64_t TrustedLength) {
  if (Trusted == nullptr || TrustedLength == 0 || TrustedLength > (1u << 24)) return false;
  std::vector<uint8_t> SignerDer = DerOf(Signer);
  // An exact match of the bytes settles the question before Trusted is parsed or a chain is built.
  if (SignerDer.size() == TrustedLength && std::memcmp(SignerDer.data(), Trusted, TrustedLength) == 0) return true;
  const unsigned char* P = Trusted;
  X509Ptr Anchor(d2i_X509(nullptr, &P, (long)TrustedLength));
  if (Anchor == nullptr) return false;
  X509_STORE* Store = X509_STORE_new();
  X509_STORE_CTX* Ctx = X509_STORE_CTX_new();
  bool Ok = false;
  // Anchor is the only certificate in the store. Those from the SignedData are passed as helpers:
  // they can link the signer to Anchor but cannot end a chain themselves.
  if (Store != nullptr && Ctx != nullptr && X509_STORE_add_cert(Store, Anchor.get()) == 1 &&
      X509_STORE_CTX_init(Ctx, Store, Signer, P7->d.sign->cert) == 1) {
    // PARTIAL_CHAIN lets the chain end at Anchor even if that is an intermediate certificate and
    // not self-signed; NO_CHECK_TIME lets expired certificates pass. The flags follow
    // X509_STORE_CTX_init because that call sets up the context's parameters afresh.
    X509_STORE_CTX_set_flags(Ctx, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    Ok = X509_verify_cert(Ctx) == 1;
  }
  X509_STORE_CTX_free(Ctx);
  X509_STORE_free(Store);
  return Ok;
}

// Copies the bytes because some callers pass local arrays, then points the caller at gOut. The
// caller must not free that pointer, and the buffer it passed in is left unwritten.
EFI_STATUS Hand(const uint8_t* Data, size_t Length, UINT8** DataPointer, UINT64* DataLength) {
  gOut.assign(Data, Data + Length);
  *DataPointer = gOut.data();
  *DataLength = gOut.size();
  return EFI_SUCCESS;
}

// DataPointer and DataLength carry data both ways: a verify request brings the digest in through
// them, and the operations that return something redirect them to the result. The algorithm query
// writes one byte where *DataPointer points and leaves *DataLength alone.
EFI_STATUS EFIAPI SignedDataRequest(const SignatureServiceProtocol*, const UINT8* SignedData, UINT64 SignedDataLength,
                             const UINT8* TrustedCert, UINT64 TrustedCertLength, UINT8** DataPointer,
                             UINT64* DataLength, UINT8 Operation, UINT32 Mode) {
  gLog.push_back(Operation);
  if (DataPointer == nullptr || *DataPointer == nullptr || DataLength == nullptr) return EFI_INVALID_PARAMETER;
  P7Ptr P7 = ParseSignedData(SignedData, SignedDataLength);
  if (P7 == nullptr) return EFI_SECURITY_VIOLATION;
  // Answered before the signature check because it needs no digest, so success here says nothing
  // about whether the signature is valid.
  if (Operation == SIGNED_DATA_DIGEST_ALGORITHM) {
    if (Mode != SIGNED_DATA_MODE_QUERY) return EFI_INVALID_PARAMETER;
    switch (OBJ_obj2nid(FirstSigner(P7.get())->digest_alg->algorithm)) {
      case NID_sha256: **DataPointer = DIGEST_ALGORITHM_SHA256; break;
      case NID_sha384: **DataPointer = DIGEST_ALGORITHM_SHA384; break;
      case NID_sha512: **DataPointer = DIGEST_ALGORITHM_SHA512; break;
      default: **DataPointer = 0; break;
    }
    return EFI_SUCCESS;
  }
  if (Mode != SIGNED_DATA_MODE_VERIFY) return EFI_INVALID_PARAMETER;
  X509* Signer = nullptr;
  // Every operation below depends on this check. It also comes before the operation is looked at,
  // so an unknown operation with a bad signature gives EFI_SECURITY_VIOLATION and not
  // EFI_UNSUPPORTED.
  if (!SignatureCoversDigest(P7.get(), *DataPointer, *DataLength, &Signer)) return EFI_SECURITY_VIOLATION;
  switch (Operation) {
    case SIGNED_DATA_VERIFY_WITH_CERT:
      return ChainsTo(P7.get(), Signer, TrustedCert, TrustedCertLength) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
    case SIGNED_DATA_VERIFY_RETURN_TRUSTED_CERT:
      if (!ChainsTo(P7.get(), Signer, TrustedCert, TrustedCertLength)) return EFI_SECURITY_VIOLATION;
      // Hands back the caller's own certificate, not the signer's, even when the signer is only a
      // descendant of it.
      return Hand(TrustedCert, TrustedCertLength, DataPointer, DataLength);
    case SIGNED_DATA_VERIFY_RETURN_SIGNER_KEY: {
      // The caller compares the modulus with an EFI_CERT_RSA2048 entry, which stands for that
      // modulus with exponent 65537: any other key (another exponent, another size) is refused,
      // or a signer with the entry's modulus and exponent 1 would need no private key.
      BIGNUM* N = nullptr;
      BIGNUM* E = nullptr;
      EVP_PKEY* Key = X509_get0_pubkey(Signer);
      // A key that is not RSA fails at the first fetch. The && order keeps BN_is_word and
      // BN_num_bits from running before E and N exist, and BN_free accepts null for whatever was
      // not fetched.
      bool Ok = Key != nullptr && EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_N, &N) == 1 &&
                EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_E, &E) == 1 && BN_is_word(E, 65537) &&
                BN_num_bits(N) == 2048;
      uint8_t Modulus[256];
      Ok = Ok && BN_bn2binpad(N, Modulus, sizeof(Modulus)) == (int)sizeof(Modulus);
      BN_free(N);
      BN_free(E);
      if (!Ok) return EFI_SECURITY_VIOLATION;
      return Hand(Modulus, sizeof(Modulus), DataPointer, DataLength);
    }
    case SIGNED_DATA_VERIFY_RETURN_SIGNER_ID: {
      std::vector<uint8_t> Der = DerOf(Signer);
      uint8_t Id[32];
      unsigned IdLength = 0;
      // The hash covers the whole certificate, so two certificates for the same key have different
      // identities.
      if (Der.empty() || EVP_Digest(Der.data(), Der.size(), Id, &IdLength, EVP_sha256(), nullptr) != 1) {
        return EFI_SECURITY_VIOLATION;
      }
      return Hand(Id, sizeof(Id), DataPointer, DataLength);
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

// Builds a public key from a bare big-endian modulus and the fixed exponent 65537, then checks the
// signature over a SHA-256 digest computed beforehand. Wrong sizes give EFI_INVALID_PARAMETER; a
// key that OpenSSL refuses and a signature that does not match both give EFI_SECURITY_VIOLATION.
EFI_STATUS EFIAPI VerifyRsaSignature(const SignatureServiceProtocol*, const SignatureKeyBlob* Key,
                              const SignatureKeyBlob* Digest, const UINT8* Signature, UINT64 SignatureLength,
                              UINT32) {
  if (Key == nullptr || Digest == nullptr || Signature == nullptr || Key->Data == nullptr || Digest->Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Key->Size != 256 || Digest->Size != 32 || SignatureLength != 256) return EFI_INVALID_PARAMETER;
  BIGNUM* N = BN_bin2bn(Key->Data, (int)Key->Size, nullptr);
  BIGNUM* E = BN_new();
  BN_set_word(E, 65537);
  OSSL_PARAM_BLD* Builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(Builder, OSSL_PKEY_PARAM_RSA_N, N);
  OSSL_PARAM_BLD_push_BN(Builder, OSSL_PKEY_PARAM_RSA_E, E);
  // The builder refers to N and E until this call copies them out, so they may be freed only after
  // it.
  OSSL_PARAM* Params = OSSL_PARAM_BLD_to_param(Builder);
  EVP_PKEY_CTX* FromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* Pkey = nullptr;
  bool Ok = FromData != nullptr && EVP_PKEY_fromdata_init(FromData) == 1 &&
            EVP_PKEY_fromdata(FromData, &Pkey, EVP_PKEY_PUBLIC_KEY, Params) == 1;
  EVP_PKEY_CTX_free(FromData);
  OSSL_PARAM_free(Params);
  OSSL_PARAM_BLD_free(Builder);
  BN_free(N);
  BN_free(E);
  if (Ok) {
    EVP_PKEY_CTX* Ctx = EVP_PKEY_CTX_new(Pkey, nullptr);
    // No padding is set because PKCS#1 v1.5 is the default for an RSA context.
    Ok = Ctx != nullptr && EVP_PKEY_verify_init(Ctx) == 1 && EVP_PKEY_CTX_set_signature_md(Ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_verify(Ctx, Signature, SignatureLength, Digest->Data, 32) == 1;
    EVP_PKEY_CTX_free(Ctx);
  }
  // Pkey is still null when the key could not be built, which EVP_PKEY_free accepts.
  EVP_PKEY_free(Pkey);
  return Ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

bool SameGuid(const EFI_GUID* A, const EFI_GUID& B) { return std::memcmp(A, &B, sizeof(B)) == 0; }

// Feeds the chunks in order into one hash, so the way the message is cut does not change the
// result. A ChunkCount of 0 gives the digest of the empty message and allows null arrays. Digest
// needs room for 32, 48 or 64 bytes, depending on Algorithm.
EFI_STATUS EFIAPI HashChunks(const SignatureServiceProtocol*, const EFI_GUID* Algorithm, UINT64 ChunkCount,
                      const UINT8* const* ChunkPointers, const UINT64* ChunkLengths, UINT8* Digest) {
  if (Algorithm == nullptr || Digest == nullptr || (ChunkCount != 0 && (ChunkPointers == nullptr || ChunkLengths == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  const EVP_MD* Md = SameGuid(Algorithm, EFI_HASH_ALGORITHM_SHA256_GUID)   ? EVP_sha256()
                     : SameGuid(Algorithm, EFI_HASH_ALGORITHM_SHA384_GUID) ? EVP_sha384()
                     : SameGuid(Algorithm, EFI_HASH_ALGORITHM_SHA512_GUID) ? EVP_sha512()
                                                                           : nullptr;
  if (Md == nullptr) return EFI_UNSUPPORTED;
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  bool Ok = Ctx != nullptr && EVP_DigestInit_ex(Ctx, Md, nullptr) == 1;
  for (UINT64 I = 0; Ok && I < ChunkCount; I++) {
    // An empty chunk is skipped before its pointer is looked at, so that pointer may be null; a
    // null pointer with a length stops the loop and gives EFI_DEVICE_ERROR.
    if (ChunkLengths[I] != 0) Ok = ChunkPointers[I] != nullptr && EVP_DigestUpdate(Ctx, ChunkPointers[I], ChunkLengths[I]) == 1;
  }
  unsigned Length = 0;
  if (Ok) Ok = EVP_DigestFinal_ex(Ctx, Digest, &Length) == 1;
  EVP_MD_CTX_free(Ctx);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

#else

EFI_STATUS EFIAPI SignedDataRequest(const SignatureServiceProtocol*, const UINT8*, UINT64, const UINT8*, UINT64, UINT8**,
                             UINT64*, UINT8 Operation, UINT32) {
  gLog.push_back(Operation);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI VerifyRsaSignature(const SignatureServiceProtocol*, const SignatureKeyBlob*, const SignatureKeyBlob*,
                              const UINT8*, UINT64, UINT32) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI HashChunks(const SignatureServiceProtocol*, const EFI_GUID*, UINT64, const UINT8* const*, const UINT64*,
                      UINT8*) {
  return EFI_UNSUPPORTED;
}

#endif

// Initialised by position, so the order has to match the members of SignatureServiceProtocol.
const SignatureServiceProtocol gProtocol = {VerifyRsaSignature, SignedDataRequest, HashChunks};

}  // namespace

bool Available() {
#ifdef VARSMM_HAVE_OPENSSL
  return true;
#else
  return false;
#endif
}

const SignatureServiceProtocol* Protocol() { return &gProtocol; }

EFI_STATUS InstallSignatureService(HostPlatform& Platform) {
  Platform.Prepare();
  // Compares addresses, so a different service under the same GUID does not count and this one is
  // installed beside it.
  for (void* Installed : Platform.SmmProtocols(SignatureServiceGuid))
    if (Installed == &gProtocol) return EFI_SUCCESS;  // the platform installed it already
  // The cast is only for the void* parameter; gProtocol is a const object, so nothing may write
  // through the installed pointer.
  return Platform.InstallSmmProtocol(SignatureServiceGuid, const_cast<SignatureServiceProtocol*>(&gProtocol));
}

std::vector<uint8_t>& OperationLog() { return gLog; }

}  // namespace hostsig
