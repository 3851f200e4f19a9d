// Certificates made by OpenSSL at test time, as the ground truth for the reader.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct NameEntry {
  std::string Field;  // OpenSSL short name: C, ST, L, O, OU, CN, DC, emailAddress
  std::string Value;
  int Type;           // MBSTRING_ASC, or a V_ASN1_ string type to store the bytes as they are
};

struct CertOptions {
  int Version = 2;  // 0 (v1) or 2 (v3)
  std::string SerialHex = "0123456789ABCDEF";
  time_t NotBefore = 1577836800;  // 2020-01-01
  time_t NotAfter = 1893456000;   // 2030-01-01
  std::vector<NameEntry> Issuer;  // empty: same as Subject
  std::vector<NameEntry> Subject;
  bool BasicConstraints = false;
  bool Ca = false;
  long PathLen = -1;
  std::string KeyUsage;  // e.g. "digitalSignature,keyCertSign"; empty: none
  bool SubjectKeyId = false;
};

std::vector<uint8_t> MakeCertificate(const CertOptions& options);
