// The platform's signature service {91ABC830-16FC-4D9E-A189-5FC8BB411402}, backed by OpenSSL:
// RSA-2048 PKCS#1 verification, PKCS#7 SignedData requests over a precomputed digest, and
// SHA-256/384/512 over chunks.
//
// The host platform installs it before the driver's entry unless HostOptions::SignatureService
// is off; then a test may install it itself, before Boot() or after it (the driver is notified):
//
//   HostOptions O;
//   O.SignatureService = false;
//   HostPlatform P(O);
//   P.Boot();
//   hostsig::InstallSignatureService(P);
//
// SignedData may come bare or wrapped in a ContentInfo. Verifying against a trusted certificate
// (with or without handing it back) accepts a signer that is that certificate itself or chains
// up to it through the certificates that the SignedData carries (time and purpose are not
// checked); the comparison is of whole certificates, so of whole public keys. The signer
// identity is the SHA-256 of the signer certificate's DER. The signer key is handed back as the
// 256-byte modulus only when that key is RSA-2048 with public exponent 65537, and every other key
// is refused: the caller compares the modulus with an EFI_CERT_RSA2048 entry, which stands for
// that modulus with exponent 65537, so modulus and exponent together are the whole key compared.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/signature_service.h"

class HostPlatform;

namespace hostsig {

// False when the host was built without OpenSSL (every operation then fails).
bool Available();
const SignatureServiceProtocol* Protocol();
// EFI_SUCCESS without a second copy when the platform has it installed already.
EFI_STATUS InstallSignatureService(HostPlatform& Platform);

// Every SignedDataRequest operation the service was asked for, in order (tests clear it).
std::vector<uint8_t>& OperationLog();

}  // namespace hostsig
