// Building signed variable updates for tests: RSA-2048 keys and X.509 certificates made at test
// time, EFI_SIGNATURE_LIST payloads, EFI_VARIABLE_AUTHENTICATION_2 descriptors with a detached
// PKCS#7 signature, and the counter-based EFI_VARIABLE_AUTHENTICATION descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi_base.h"

namespace authkit {

using Bytes = std::vector<uint8_t>;

struct Key;
using KeyPtr = std::shared_ptr<Key>;

// An RSA-2048 key with its certificate: self-signed, or issued by Issuer (then a CA when CA).
KeyPtr MakeKey(const std::string& CommonName, const Key* Issuer = nullptr, bool CA = true);
// Keys made once per process by name (key generation is slow).
const Key& SharedKey(const std::string& CommonName);
// A key that shares Modulus with a real one but has public exponent 1 (and so private exponent
// 1): its "signature" of anything is the padded digest itself, made without the real key. Its
// certificate is self-signed with it.
KeyPtr ExponentOneKey(const Bytes& Modulus, const std::string& CommonName);
Bytes CertificateDer(const Key& K);
Bytes Modulus(const Key& K);  // 256 bytes, big-endian

inline constexpr EFI_GUID TestOwner = {0x1D3A9F10, 0x6E42, 0x4B7C, {0x9A, 0x11, 0x2C, 0x5E, 0x70, 0x8B, 0x3D, 0x44}};

// Signature lists.
Bytes X509List(const Bytes& CertificateDer, const EFI_GUID& Owner = TestOwner);
Bytes Rsa2048List(const Bytes& Modulus, const EFI_GUID& Owner = TestOwner);
Bytes Sha256List(const std::vector<Bytes>& Hashes, const EFI_GUID& Owner = TestOwner);
Bytes Concat(const std::vector<Bytes>& Parts);

Bytes Sha256(const Bytes& Data);

// EFI_TIME bytes.
Bytes Time(uint16_t Year, uint8_t Month = 1, uint8_t Day = 1, uint8_t Hour = 0, uint8_t Minute = 0,
           uint8_t Second = 0);

enum class Digest { Sha256, Sha384, Sha512, Sha1 };
struct SignOptions {
  Digest Algorithm = Digest::Sha256;
  bool SignedAttributes = true;
  bool ContentInfo = false;            // wrap the SignedData in a ContentInfo
  std::vector<const Key*> ExtraCerts;  // carried in the SignedData (intermediates)
};

// What a time-based write signs: name without its null, GUID, attributes, time stamp, payload.
Bytes SignedContent(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const Bytes& TimeStamp,
                    const Bytes& Payload);
// A detached PKCS#7 SignedData over Content.
Bytes Pkcs7Sign(const Key& Signer, const Bytes& Content, const SignOptions& Options = {});
// Descriptor and payload. Signer null: CertData is CertData as given (no valid signature).
Bytes Auth2(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const Bytes& TimeStamp,
            const Bytes& Payload, const Key* Signer, const SignOptions& Options = {}, Bytes CertData = {0x30, 0x00});
// Counter-based descriptor and payload, signed with K's RSA key.
Bytes Auth1(uint64_t MonotonicCount, const Bytes& Payload, const Key& K);

}  // namespace authkit
