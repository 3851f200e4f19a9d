// x509: one certificate read with the driver's own certificate reader.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "args.h"
#include "auth/x509.h"
#include "commands.h"
#include "json.h"
#include "table.h"
#include "values.h"

namespace varsmm {

namespace {

// The DER inside a PEM "CERTIFICATE" block, or the bytes as they are.
bool Der(const Bytes& In, Bytes& Out, std::string& Error) {
  std::string Text(In.begin(), In.end());
  size_t Begin = Text.find("-----BEGIN CERTIFICATE-----");
  if (Begin == std::string::npos) {
    Out = In;
    return true;
  }
  // Decoding starts at the line break after the BEGIN marker, so the marker's own letters and
  // dashes are not taken as base64. Only the first block in the file is read.
  size_t Start = Text.find('\n', Begin);
  size_t End = Text.find("-----END CERTIFICATE-----", Begin);
  if (Start == std::string::npos || End == std::string::npos || End < Start) {
    Error = "the PEM block has no end";
    return false;
  }
  // Acc collects 6 bits a character and Bits counts those not yet written out. "MI" is 12 and 8:
  // Acc is 776 with 12 bits, so 776 >> 4 gives the byte 0x30 and 4 bits stay for the next
  // character. Bits already written are cut off by the cast to a byte. Padding is skipped, and the
  // 2 or 4 bits left at the end are dropped.
  uint32_t Acc = 0;
  int Bits = 0;
  for (size_t At = Start; At < End; At++) {
    char C = Text[At];
    int V;
    if (C >= 'A' && C <= 'Z') V = C - 'A';
    else if (C >= 'a' && C <= 'z') V = C - 'a' + 26;
    else if (C >= '0' && C <= '9') V = C - '0' + 52;
    else if (C == '+') V = 62;
    else if (C == '/') V = 63;
    else if (C == '=' || C == '\r' || C == '\n' || C == ' ' || C == '\t') continue;
    else {
      Error = "the PEM block holds a character that is not base64";
      return false;
    }
    Acc = (Acc << 6) | (uint32_t)V;
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Out.push_back((uint8_t)(Acc >> Bits));
    }
  }
  return true;
}

std::string Dotted(const OidArcs& O) {
  std::string S;
  // Bounded by the array size as well as by Count, so a larger Count can't read past the arcs.
  for (UINT64 Index = 0; Index < O.Count && Index < OID_MAX_ARCS; Index++) {
    if (Index) S += '.';
    S += std::to_string(O.Arc[Index]);
  }
  return S;
}

std::string Iso(uint32_t Seconds) {
  // Seconds count from 1970 in UTC: 0 gives 1970-01-01T00:00:00Z. Being unsigned, they reach into
  // 2106.
  std::time_t T = (std::time_t)Seconds;
  std::tm Tm{};
  gmtime_r(&T, &Tm);
  char B[32];
  std::strftime(B, sizeof B, "%Y-%m-%dT%H:%M:%SZ", &Tm);
  return B;
}

const char* KindName(UINT32 K) {
  switch (K) {
    case NAME_KIND_DOMAIN_COMPONENT: return "DC";
    case NAME_KIND_COMMON_NAME: return "CN";
    case NAME_KIND_COUNTRY: return "C";
    case NAME_KIND_LOCALITY: return "L";
    case NAME_KIND_STATE_OR_PROVINCE: return "ST";
    case NAME_KIND_ORGANIZATION: return "O";
    case NAME_KIND_ORGANIZATIONAL_UNIT: return "OU";
  }
  // Kinds without a short name share this label, so NameJson puts their values into one list.
  return "?";
}

// Kind -> values, kinds in the order they first appear, values in the certificate's order.
Json NameJson(const NameAttributes& N) {
  Json J = Json::Object();
  // Values are gathered here first because one kind can come up again later: OU=A, CN=B, OU=C
  // becomes OU [A, C] and CN [B].
  std::vector<std::pair<std::string, Json>> Kinds;
  for (UINT64 Entry = 0; Entry < N.Count && Entry < NAME_MAX_ATTRIBUTES; Entry++) {
    if (!N.Entries[Entry].Value) continue;
    std::string K = KindName(N.Entries[Entry].Kind);
    size_t At = 0;
    while (At < Kinds.size() && Kinds[At].first != K) At++;
    if (At == Kinds.size()) Kinds.emplace_back(K, Json::Array());
    Kinds[At].second.Push(Json(std::string(N.Entries[Entry].Value)));
  }
  for (auto& [K, L] : Kinds) J.Set(K, L);
  return J;
}

// The attributes one by one, in the certificate's order: [{"kind": "CN", "value": "..."}].
Json NameList(const NameAttributes& N) {
  // Keeps what the grouping in NameJson loses, the position of each attribute among the others:
  // OU=A, CN=B, OU=C stays three entries in that order.
  Json L = Json::Array();
  for (UINT64 Entry = 0; Entry < N.Count && Entry < NAME_MAX_ATTRIBUTES; Entry++) {
    if (!N.Entries[Entry].Value) continue;
    Json E = Json::Object();
    E.Set("kind", Json(KindName(N.Entries[Entry].Kind)));
    E.Set("value", Json(std::string(N.Entries[Entry].Value)));
    L.Push(E);
  }
  return L;
}

// The key size in bits: an RSA key's modulus, or an uncompressed EC point's coordinate; 0 when
// neither.
uint64_t KeyBits(const CertificateInfo& I) {
  const UINT8* P = I.PublicKey;
  uint64_t N = I.PublicKeyLength;
  std::string Alg = Dotted(I.PublicKeyAlgorithm);
  // An uncompressed point is the byte 4 followed by two coordinates of equal length: 65 bytes give
  // 64 / 2 * 8 = 256 bits. Any other first byte, or an empty key, gives 0.
  if (Alg == "1.2.840.10045.2.1") return N >= 1 && P[0] == 4 ? (N - 1) / 2 * 8 : 0;
  if (Alg != "1.2.840.113549.1.1.1") return 0;
  // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
  auto Length = [&](uint64_t& At, uint64_t& Len) {
    // Reads a DER length at At and leaves At on the first content byte. It fails rather than read
    // past N.
    if (At >= N) return false;
    uint8_t B = P[At++];
    if (B < 0x80) {
      Len = B;
      return true;
    }
    // Long form: the low 7 bits say how many length bytes follow, so 82 01 01 is 257. Zero (the
    // indefinite form) and more than 4 are refused, which keeps Len within 32 bits.
    int Bytes = B & 0x7F;
    if (Bytes == 0 || Bytes > 4) return false;
    Len = 0;
    while (Bytes--) {
      if (At >= N) return false;
      Len = Len << 8 | P[At++];
    }
    return true;
  };
  // The checks below run left to right and each moves At on: sequence tag, its length, integer
  // tag, its length. They end with At on the first modulus byte and Len as the modulus length; N -
  // At cannot wrap, as At never passes N.
  uint64_t At = 0, Len = 0;
  if (N < 2 || P[At++] != 0x30 || !Length(At, Len) || At >= N || P[At++] != 0x02 || !Length(At, Len) ||
      Len > N - At || Len == 0)
    return 0;
  while (Len > 1 && P[At] == 0) At++, Len--;
  // Leading zero bytes, such as the one DER puts before a set top bit, are gone by now. The loop
  // then takes off the zero bits at the head of the top byte: 256 bytes starting with 0xC1 are
  // 2048 bits, starting with 0x40 they are 2047.
  uint64_t Bits = Len * 8;
  for (uint8_t Top = P[At]; Top && !(Top & 0x80); Top <<= 1) Bits--;
  return Bits;
}

std::string NameText(const NameAttributes& N) {
  std::string S;
  for (UINT64 Entry = 0; Entry < N.Count && Entry < NAME_MAX_ATTRIBUTES; Entry++)
    if (N.Entries[Entry].Value)
      S += (S.empty() ? "" : ", ") + std::string(KindName(N.Entries[Entry].Kind)) + "=" + N.Entries[Entry].Value;
  // A name without any printable attribute still needs something in its table cell.
  return S.empty() ? "(empty)" : S;
}

std::string KeyUsageText(UINT32 U) {
  // The position in this list is the bit number in U: 0x60 has bits 5 and 6 and prints
  // "keyCertSign, cRLSign".
  static const char* Names[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                                "keyAgreement",     "keyCertSign",    "cRLSign",         "encipherOnly",
                                "decipherOnly"};
  std::string S;
  for (int Bit = 0; Bit < 9; Bit++)
    if (U & (1u << Bit)) S += (S.empty() ? "" : ", ") + std::string(Names[Bit]);
  return S;
}

}  // namespace

// Returns 0 when the certificate was printed, 1 when the reader refused it, and what Usage returns
// for bad arguments, an unreadable file or broken PEM.
int CmdX509(const Words& Argv) {
  Args A;
  std::string Error;
  if (!ParseArgs(Argv, {{"--json"}, {}}, A, Error)) return Usage(Error);
  if (A.Positional.size() != 1) return Usage("usage: varsmm x509 FILE [--json]");
  Bytes File, Cert;
  if (!ReadFile(A.Positional[0], File, Error)) return Usage(Error);
  if (!Der(File, Cert, Error)) return Usage(A.Positional[0] + ": " + Error);

  // The reader allocates from its own pool, as in SMRAM.
  std::vector<uint64_t> Pool(SCRATCH_POOL_BLOCK_SIZE / 8);
  InitScratchPool(Pool.data());
  const CertificateInfo* I = ParseX509Certificate(Cert.data(), Cert.size());
  bool AsJson = A.Has("--json");
  if (!I) {
    if (AsJson)
      std::printf("{\"file\":%s,\"refused\":true}\n", JsonQuote(A.Positional[0]).c_str());
    else
      std::printf("%s: the driver's certificate reader refuses it\n", A.Positional[0].c_str());
    return 1;
  }
  // At most 20 bytes of the serial are shown, whatever length the certificate claims.
  std::string Serial = ToHex(I->SerialNumber, I->SerialNumberLength <= 20 ? I->SerialNumberLength : 20);
  // These flags tell an absent extension from one that is present with a zero value: without basic
  // constraints "ca" is null in the JSON and the table has no CA row, while a present one with
  // CaFlag 0 reads false or "no".
  bool Basic = I->ExtensionFlags & CERT_EXT_BASIC_CONSTRAINTS;
  bool PathLen = I->ExtensionFlags & CERT_EXT_PATH_LEN_CONSTRAINT;
  if (AsJson) {
    Json J = Json::Object();
    // X.509 encodes the version from zero, so a v3 certificate holds 2 and is shown as 3.
    J.Set("version", Json(I->Version + 1));
    J.Set("serial", Json(Serial));
    J.Set("issuer", NameJson(I->Issuer));
    J.Set("subject", NameJson(I->Subject));
    J.Set("issuer_names", NameList(I->Issuer));
    J.Set("subject_names", NameList(I->Subject));
    J.Set("email_issuer", I->Issuer.Email ? Json(std::string(I->Issuer.Email)) : Json());
    J.Set("email_subject", I->Subject.Email ? Json(std::string(I->Subject.Email)) : Json());
    J.Set("not_before", Json(I->NotBefore));
    J.Set("not_before_utc", Json(Iso(I->NotBefore)));
    J.Set("not_after", Json(I->NotAfter));
    J.Set("not_after_utc", Json(Iso(I->NotAfter)));
    J.Set("public_key_algorithm", Json(Dotted(I->PublicKeyAlgorithm)));
    J.Set("signature_algorithm", Json(Dotted(I->SignatureAlgorithm)));
    J.Set("tbs_signature_algorithm", Json(Dotted(I->TbsSignatureAlgorithm)));
    J.Set("public_key_length", Json((unsigned long long)I->PublicKeyLength));
    // KeyBits gives 0 for a key it cannot measure; that becomes null here, and in the table the
    // part in brackets is left out.
    J.Set("public_key_bits", KeyBits(*I) ? Json((unsigned long long)KeyBits(*I)) : Json());
    J.Set("signature_length", Json((unsigned long long)I->SignatureValueLength));
    J.Set("key_usage", I->ExtensionFlags & CERT_EXT_KEY_USAGE ? Json(I->KeyUsage) : Json());
    J.Set("ca", Basic ? Json(I->CaFlag != 0) : Json());
    J.Set("path_len", PathLen ? Json(I->PathLenConstraint) : Json());
    std::printf("%s\n", J.Dump(2).c_str());
    return 0;
  }
  // The table shows the same certificate for reading: optional fields that are null in the JSON
  // have no row here, and each name is one line of text from NameText.
  Table T({"field", "value"});
  T.Row({"version", std::to_string(I->Version + 1)});
  T.Row({"serial", Serial});
  T.Row({"issuer", NameText(I->Issuer)});
  if (I->Issuer.Email) T.Row({"issuer e-mail", I->Issuer.Email});
  T.Row({"subject", NameText(I->Subject)});
  if (I->Subject.Email) T.Row({"subject e-mail", I->Subject.Email});
  T.Row({"not before", std::to_string(I->NotBefore) + " (" + Iso(I->NotBefore) + ")"});
  T.Row({"not after", std::to_string(I->NotAfter) + " (" + Iso(I->NotAfter) + ")"});
  T.Row({"public key", Dotted(I->PublicKeyAlgorithm)});
  T.Row({"public key length", std::to_string(I->PublicKeyLength) + " bytes" +
                                    (KeyBits(*I) ? " (" + std::to_string(KeyBits(*I)) + "-bit key)" : "")});
  T.Row({"signature", Dotted(I->SignatureAlgorithm) + ", " + std::to_string(I->SignatureValueLength) + " bytes"});
  T.Row({"TBS signature", Dotted(I->TbsSignatureAlgorithm)});
  if (I->ExtensionFlags & CERT_EXT_KEY_USAGE) T.Row({"key usage", Hex(I->KeyUsage) + " " + KeyUsageText(I->KeyUsage)});
  if (Basic) T.Row({"CA", I->CaFlag ? "yes" : "no"});
  if (PathLen) T.Row({"path length", std::to_string(I->PathLenConstraint)});
  std::fputs(T.Render().c_str(), stdout);
  return 0;
}

}  // namespace varsmm
