// Small DER writer for building certificates and hostile variants of them by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Lengths below 0x80 take one byte. Longer ones take 0x80 plus the number of length bytes, then
// the length in big-endian order without leading zeros: 270 becomes 82 01 0E.
inline Bytes DerLength(size_t n) {
  if (n < 0x80) return {(uint8_t)n};
  Bytes digits;
  for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), (uint8_t)v);
  digits.insert(digits.begin(), (uint8_t)(0x80 | digits.size()));
  return digits;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length is computed from the content, so a variant with a false length has to be patched
// after encoding.
inline Bytes Tlv(uint8_t id, const Bytes& content) { return Cat({{id}, DerLength(content.size()), content}); }
inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes SetOf(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
// The bytes go in as given. A positive value whose top bit is set needs its own leading 0x00, or
// it reads as negative.
inline Bytes Int(const Bytes& value) { return Tlv(0x02, value); }
inline Bytes Octets(const Bytes& value) { return Tlv(0x04, value); }
inline Bytes Bool(bool v) { return Tlv(0x01, {(uint8_t)(v ? 0xFF : 0x00)}); }
inline Bytes Null() { return {0x05, 0x00}; }
// The first content byte tells how many bits at the end of the last byte are unused.
inline Bytes BitString(const Bytes& value, uint8_t unused = 0) { return Tlv(0x03, Cat({{unused}, value})); }
inline Bytes Text(uint8_t tag, const std::string& s) { return Tlv(tag, Bytes(s.begin(), s.end())); }
inline Bytes Utf8(const std::string& s) { return Text(0x0C, s); }
inline Bytes Utc(const std::string& s) { return Text(0x17, s); }
inline Bytes GenTime(const std::string& s) { return Text(0x18, s); }
// Wraps a complete element in a constructed context tag, whereas Implicit replaces the element's
// own tag and so takes bare content. The number must stay below 31 to fit the single tag byte.
inline Bytes Explicit(uint8_t n, const Bytes& content) { return Tlv((uint8_t)(0xA0 | n), content); }
inline Bytes Implicit(uint8_t n, const Bytes& content) { return Tlv((uint8_t)(0x80 | n), content); }

// Needs at least two arcs, since the first two share one number: 2.5 becomes 85, or 0x55. Numbers
// are written in groups of 7 bits, high group first, with the top bit set on all but the last
// byte, so 113549 becomes 86 F7 0D.
inline Bytes Oid(const std::vector<uint32_t>& arcs) {
  Bytes content;
  auto put = [&](uint64_t v) {
    Bytes group{(uint8_t)(v & 0x7F)};
    for (v >>= 7; v != 0; v >>= 7) group.insert(group.begin(), (uint8_t)(0x80 | (v & 0x7F)));
    content.insert(content.end(), group.begin(), group.end());
  };
  put((uint64_t)arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); i++) put(arcs[i]);
  return Tlv(0x06, content);
}

inline const std::vector<uint32_t> kCommonName = {2, 5, 4, 3};
inline const std::vector<uint32_t> kCountry = {2, 5, 4, 6};
inline const std::vector<uint32_t> kLocality = {2, 5, 4, 7};
inline const std::vector<uint32_t> kState = {2, 5, 4, 8};
inline const std::vector<uint32_t> kOrganization = {2, 5, 4, 10};
inline const std::vector<uint32_t> kOrgUnit = {2, 5, 4, 11};
inline const std::vector<uint32_t> kDomainComponent = {0, 9, 2342, 19200300, 100, 1, 25};
inline const std::vector<uint32_t> kEmail = {1, 2, 840, 113549, 1, 9, 1};
inline const std::vector<uint32_t> kSha256WithRsa = {1, 2, 840, 113549, 1, 1, 11};
inline const std::vector<uint32_t> kRsaEncryption = {1, 2, 840, 113549, 1, 1, 1};
inline const std::vector<uint32_t> kKeyUsage = {2, 5, 29, 15};
inline const std::vector<uint32_t> kBasicConstraints = {2, 5, 29, 19};
inline const std::vector<uint32_t> kSubjectKeyId = {2, 5, 29, 14};

inline Bytes AlgId(const std::vector<uint32_t>& oid) { return Seq({Oid(oid), Null()}); }
// Each attribute gets a SET of its own, so Name strings them together as separate name components
// in the order given.
inline Bytes Attribute(const std::vector<uint32_t>& type, const Bytes& value) {
  return SetOf({Seq({Oid(type), value})});
}
inline Bytes Name(const std::vector<Bytes>& attributes) {
  Bytes content;
  for (const Bytes& a : attributes) content.insert(content.end(), a.begin(), a.end());
  return Tlv(0x30, content);
}
// A negative critical leaves the flag out, 0 writes an explicit FALSE and other values write TRUE.
// DER omits a default FALSE, so 0 yields a form that a strict encoder would not produce.
inline Bytes Extension(const std::vector<uint32_t>& id, const Bytes& value, int critical = -1) {
  if (critical < 0) return Seq({Oid(id), Octets(value)});
  return Seq({Oid(id), Bool(critical != 0), Octets(value)});
}

// The parts of a TBSCertificate, each already encoded; an empty part is left out.
struct TbsParts {
  Bytes Version = Explicit(0, Int({2}));
  Bytes Serial = Int({0x01, 0x23});
  Bytes Signature = AlgId(kSha256WithRsa);
  Bytes Issuer = Name({Attribute(kCommonName, Utf8("Test Issuer"))});
  Bytes Validity = Seq({Utc("200101000000Z"), Utc("300101000000Z")});
  Bytes Subject = Name({Attribute(kCommonName, Utf8("Test Subject"))});
  // Filler bytes stand where the RSA key would be, so nothing can be verified with it.
  Bytes PublicKey = Seq({AlgId(kRsaEncryption), BitString(Bytes(270, 0x5A))});
  Bytes Tail;  // unique identifiers, extensions, anything after
};

inline Bytes Tbs(const TbsParts& p) {
  return Tlv(0x30, Cat({p.Version, p.Serial, p.Signature, p.Issuer, p.Validity, p.Subject, p.PublicKey, p.Tail}));
}
// The outer algorithm is fixed, so changing TbsParts::Signature makes the two algorithm fields
// disagree. The default signature is filler.
inline Bytes Certificate(const Bytes& tbs, const Bytes& signatureValue = BitString(Bytes(256, 0xA5))) {
  return Seq({tbs, AlgId(kSha256WithRsa), signatureValue});
}
inline Bytes Certificate(const TbsParts& p) { return Certificate(Tbs(p)); }
