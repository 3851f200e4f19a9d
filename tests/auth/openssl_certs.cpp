/*
 * Builds X.509 certificates from a set of options and returns them as DER bytes. Names, validity,
 * key and extensions are filled in first and the signature comes last, because it covers all of
 * them. One RSA key is both subject key and signer throughout, so a different issuer name does not
 * mean a different signing key. Failures caught by Check surface as std::runtime_error.
 */
#include "openssl_certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace {

// The static keeps ownership, so callers must not free the key.
EVP_PKEY* SharedKey() {
  // One RSA-2048 key for every certificate keeps the tests fast.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  return key;
}

// OpenSSL reports failure as 0 or a negative number, depending on the call.
void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(what);
}

// The caller frees the result. Position -1 with set 0 appends each entry as its own component, in
// order.
X509_NAME* BuildName(const std::vector<NameEntry>& entries) {
  X509_NAME* name = X509_NAME_new();
  for (const NameEntry& e : entries) {
    Check(X509_NAME_add_entry_by_txt(name, e.Field.c_str(), e.Type, (const unsigned char*)e.Value.data(),
                                     (int)e.Value.size(), -1, 0),
          e.Field.c_str());
  }
  return name;
}

// The subject key identifier is hashed from the certificate's public key, which must therefore be
// set beforehand.
void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

std::vector<uint8_t> MakeCertificate(const CertOptions& o) {
  X509* cert = X509_new();
  Check(X509_set_version(cert, o.Version), "version");
  BIGNUM* bn = nullptr;
  Check(BN_hex2bn(&bn, o.SerialHex.c_str()), "serial");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(cert, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(cert), o.NotBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert), o.NotAfter);

  X509_NAME* subject = BuildName(o.Subject);
  X509_NAME* issuer = BuildName(o.Issuer.empty() ? o.Subject : o.Issuer);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  Check(X509_set_pubkey(cert, SharedKey()), "public key");

  if (o.BasicConstraints) {
    std::string v = o.Ca ? "critical,CA:TRUE" : "CA:FALSE";
    if (o.Ca && o.PathLen >= 0) v += ",pathlen:" + std::to_string(o.PathLen);
    AddExtension(cert, NID_basic_constraints, v);
  }
  if (!o.KeyUsage.empty()) AddExtension(cert, NID_key_usage, "critical," + o.KeyUsage);
  if (o.SubjectKeyId) AddExtension(cert, NID_subject_key_identifier, "hash");

  Check(X509_sign(cert, SharedKey(), EVP_sha256()), "sign");
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  int length = i2d_X509(cert, &der);
  Check(length, "encode");
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}
