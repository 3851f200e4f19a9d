/*
 * Converts between the text a user types or reads and the binary values the driver works with:
 * GUIDs, variable names, attribute masks and status codes. Each kind rests on a table or a fixed
 * layout that serves both directions where both exist, so what is printed and what is parsed stay
 * in step. GUIDs are held as 16 bytes in the memory order of EFI_GUID, and variable names as
 * UTF-16. Parsers report bad input through an empty optional or a flag and do not throw on it
 * themselves. The lookups are linear scans of small constant tables, and the first match wins.
 */
#include "names.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "checks/checks.h"
#include "platform/guids.h"
#include "update/flash_area.h"

namespace varsmm {

bool Guid::operator==(const Guid& O) const { return std::memcmp(Bytes, O.Bytes, 16) == 0; }

// Stores the first three fields low byte first, as EFI_GUID lies in memory on a little-endian
// machine: D1 = 0x8BE4DF61 becomes 61 DF E4 8B. D4 is copied in order and must not hold more than
// 8 bytes, as there is no check.
Guid MakeGuid(uint32_t D1, uint16_t D2, uint16_t D3, std::initializer_list<uint8_t> D4) {
  Guid G;
  for (int I = 0; I < 4; I++) G.Bytes[I] = (uint8_t)(D1 >> (8 * I));
  G.Bytes[4] = (uint8_t)D2;
  G.Bytes[5] = (uint8_t)(D2 >> 8);
  G.Bytes[6] = (uint8_t)D3;
  G.Bytes[7] = (uint8_t)(D3 >> 8);
  int I = 8;
  for (uint8_t B : D4) G.Bytes[I++] = B;
  return G;
}

Guid GuidFromBytes(const uint8_t* P) {
  Guid G;
  std::memcpy(G.Bytes, P, 16);
  return G;
}

// Works by copying the raw bytes, which relies on both types having the same 16-byte layout.
Guid FromEfi(const EFI_GUID& G) { return GuidFromBytes(reinterpret_cast<const uint8_t*>(&G)); }

EFI_GUID ToEfi(const Guid& G) {
  EFI_GUID E;
  std::memcpy(&E, G.Bytes, sizeof E);
  return E;
}

const Guid GlobalVariableGuid = FromEfi(EFI_GLOBAL_VARIABLE);
const Guid ImageSecurityDatabaseGuid = FromEfi(EFI_IMAGE_SECURITY_DATABASE_GUID);
const Guid HardwareErrorVariableGuid = FromEfi(EFI_HARDWARE_ERROR_VARIABLE);
const Guid VariableServiceGuidValue = FromEfi(VariableServiceGuid);
const Guid DefaultsVariableGuidValue = FromEfi(DefaultsVariableGuid);
// The leading :: picks the platform's EFI_GUID; without it the name would mean the constant being
// defined here.
const Guid SystemNvDataFvGuid = FromEfi(::SystemNvDataFvGuid);
const Guid NvarStoreFileGuid = FromEfi(::NvarStoreFileGuid);

namespace {

// Holds a pointer to the GUID rather than a copy, so the table does not depend on the constants
// being initialised before it.
struct KnownGuid {
  const char* Alias;
  const Guid* Value;
  bool AcceptedAsInput;
};

const Guid MorGuid = FromEfi(MemoryOverwriteControlDataGuid);
const Guid MorLockGuid = FromEfi(MemoryOverwriteRequestControlLockGuid);

// Entries marked false are only for display: GuidAlias prints their names, but ParseGuid does not
// take them as input.
const KnownGuid KnownGuids[] = {
    {"global", &GlobalVariableGuid, true},
    {"security", &ImageSecurityDatabaseGuid, true},
    {"hwerr", &HardwareErrorVariableGuid, true},
    {"varservice", &VariableServiceGuidValue, true},
    {"defaults", &DefaultsVariableGuidValue, true},
    {"mor", &MorGuid, true},
    {"morlock", &MorLockGuid, true},
    {"system-nv-data", &SystemNvDataFvGuid, false},
    {"nvar-store-file", &NvarStoreFileGuid, false},
};

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Parses exactly 36 characters of registry format at Text.
bool ParseRegistry(const char* T, Guid& Out) {
  // Checks the form of all 36 positions before any digit is converted. A shorter string fails at
  // its terminating NUL, which is neither a dash nor a hex digit, so nothing beyond it is read.
  // Text after the 36 characters is left to the caller.
  for (int I = 0; I < 36; I++) {
    bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    if (Dash ? T[I] != '-' : HexValue(T[I]) < 0) return false;
  }
  // Needs no error handling, since the loop above has proved that each position it reads is a hex
  // digit.
  auto Hex = [&](int From, int Digits) {
    uint64_t V = 0;
    for (int I = 0; I < Digits; I++) V = (V << 4) | (uint64_t)HexValue(T[From + I]);
    return V;
  };
  uint8_t D4[8];
  // The fourth group (digits 19 to 22) and the fifth (from 24) form one run of eight bytes; the
  // dash at 23 is why they are read separately.
  D4[0] = (uint8_t)Hex(19, 2);
  D4[1] = (uint8_t)Hex(21, 2);
  for (int I = 0; I < 6; I++) D4[2 + I] = (uint8_t)Hex(24 + 2 * I, 2);
  Out = MakeGuid((uint32_t)Hex(0, 8), (uint16_t)Hex(9, 4), (uint16_t)Hex(14, 4),
                 {D4[0], D4[1], D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]});
  return true;
}

std::string Lower(std::string S) {
  for (char& C : S) C = (char)std::tolower((unsigned char)C);
  return S;
}

}  // namespace

// Undoes the byte order of MakeGuid: the first three fields are printed from their high byte down,
// the last eight bytes as stored. The text is 36 characters, so with its NUL it fits the buffer.
std::string FormatGuid(const Guid& G) {
  const uint8_t* B = G.Bytes;
  char Text[40];
  std::snprintf(Text, sizeof Text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", B[3], B[2],
                B[1], B[0], B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
  return Text;
}

// Takes registry format or an alias, each with or without a pair of braces, and ignores case:
// "{Global}" and "global" give the same GUID. A lone brace is not stripped, so such text fails.
std::optional<Guid> ParseGuid(const std::string& Text) {
  std::string T = Text;
  if (T.size() >= 2 && T.front() == '{' && T.back() == '}') T = T.substr(1, T.size() - 2);
  Guid G;
  if (T.size() == 36 && ParseRegistry(T.c_str(), G)) return G;
  std::string L = Lower(T);
  for (const KnownGuid& K : KnownGuids)
    if (K.AcceptedAsInput && L == K.Alias) return *K.Value;
  return std::nullopt;
}

// An empty result means that the GUID has no alias; callers then fall back to the registry format.
std::string GuidAlias(const Guid& G) {
  for (const KnownGuid& K : KnownGuids)
    if (*K.Value == G) return K.Alias;
  return {};
}

std::string DescribeGuid(const Guid& G) {
  std::string A = GuidAlias(G);
  return A.empty() ? FormatGuid(G) : FormatGuid(G) + " {" + A + "}";
}

// Bad input does not stop the conversion at once: a malformed sequence is left out and Ok becomes
// false. Callers that need an exact name must therefore check Ok, as the returned text alone does
// not show that something was dropped.
std::u16string Utf8ToUtf16(const std::string& S, bool* Ok) {
  std::u16string Out;
  bool Good = true;
  size_t I = 0;
  while (I < S.size()) {
    uint8_t C = (uint8_t)S[I];
    uint32_t Cp;
    int More;
    if (C < 0x80) {
      Cp = C;
      More = 0;
    } else if ((C & 0xE0) == 0xC0) {
      Cp = C & 0x1F;
      More = 1;
    } else if ((C & 0xF0) == 0xE0) {
      Cp = C & 0x0F;
      More = 2;
    } else if ((C & 0xF8) == 0xF0) {
      Cp = C & 0x07;
      More = 3;
    } else {
      Good = false;
      I++;
      continue;
    }
    // The last byte of the sequence is at I + More and must lie inside the string. A three-byte
    // sequence starting at index 4 needs a size of at least 7; otherwise nothing after it can be
    // decoded and the loop ends.
    if (I + More >= S.size() && More > 0) {
      Good = false;
      break;
    }
    bool Bad = false;
    for (int Step = 1; Step <= More; Step++) {
      uint8_t N = (uint8_t)S[I + Step];
      if ((N & 0xC0) != 0x80) Bad = true;
      Cp = (Cp << 6) | (N & 0x3F);
    }
    // Skips the length announced by the first byte even when a following byte was wrong, so
    // decoding resumes after the whole sequence.
    I += 1 + More;
    if (Bad) {
      Good = false;
      continue;
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper bits
    // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    if (Cp >= 0x10000) {
      Cp -= 0x10000;
      Out.push_back((char16_t)(0xD800 + (Cp >> 10)));
      Out.push_back((char16_t)(0xDC00 + (Cp & 0x3FF)));
    } else {
      Out.push_back((char16_t)Cp);
    }
  }
  if (Ok) *Ok = Good;
  return Out;
}

std::string Utf16ToUtf8(const std::u16string& S) {
  std::string Out;
  for (size_t I = 0; I < S.size(); I++) {
    uint32_t Cp = S[I];
    // Joins a high surrogate with the low one after it. A surrogate without a partner stays as it
    // is and is encoded in three bytes below, a form that Utf8ToUtf16 turns back into the same
    // unit.
    if (Cp >= 0xD800 && Cp < 0xDC00 && I + 1 < S.size() && S[I + 1] >= 0xDC00 && S[I + 1] < 0xE000) {
      Cp = 0x10000 + ((Cp - 0xD800) << 10) + (S[I + 1] - 0xDC00);
      I++;
    }
    if (Cp < 0x80) {
      Out.push_back((char)Cp);
    } else if (Cp < 0x800) {
      Out.push_back((char)(0xC0 | (Cp >> 6)));
      Out.push_back((char)(0x80 | (Cp & 0x3F)));
    } else if (Cp < 0x10000) {
      Out.push_back((char)(0xE0 | (Cp >> 12)));
      Out.push_back((char)(0x80 | ((Cp >> 6) & 0x3F)));
      Out.push_back((char)(0x80 | (Cp & 0x3F)));
    } else {
      Out.push_back((char)(0xF0 | (Cp >> 18)));
      Out.push_back((char)(0x80 | ((Cp >> 12) & 0x3F)));
      Out.push_back((char)(0x80 | ((Cp >> 6) & 0x3F)));
      Out.push_back((char)(0x80 | (Cp & 0x3F)));
    }
  }
  return Out;
}

// Gives "{global}-BootOrder" when the GUID has an alias, else the registry format and the name.
// The GUID comes first here, the reverse of the mounted file names.
std::string DescribeVariable(const VariableId& Id) {
  std::string Alias = GuidAlias(Id.VendorGuid);
  return (Alias.empty() ? FormatGuid(Id.VendorGuid) : "{" + Alias + "}") + "-" + Utf16ToUtf8(Id.Name);
}

// The GUID may come before the name in registry format, before it in braces, or from GuidOption.
// On failure Error says why.
std::optional<VariableId> ParseVariableId(const std::string& Text, const std::string& GuidOption,
                                          std::string& Error) {
  VariableId Id;
  std::optional<Guid> FromName;
  std::string Name = Text;
  // Requires at least one character after the dash at index 36. Text that only resembles a GUID
  // prefix is kept whole as a plain name.
  if (Text.size() > 37 && Text[36] == '-') {
    Guid G;
    if (ParseRegistry(Text.c_str(), G)) {
      FromName = G;
      Name = Text.substr(37);
    }
  }
  if (!FromName && !Text.empty() && Text[0] == '{') {
    size_t Close = Text.find('}');
    // Braces count as a GUID prefix only when a dash follows them; otherwise the text stays a
    // plain name. With the dash, an unknown alias is an error, not a name.
    if (Close != std::string::npos && Close + 1 < Text.size() && Text[Close + 1] == '-') {
      std::optional<Guid> G = ParseGuid(Text.substr(0, Close + 1));
      if (!G) {
        Error = "unknown GUID or alias '" + Text.substr(0, Close + 1) + "'";
        return std::nullopt;
      }
      FromName = G;
      Name = Text.substr(Close + 2);
    }
  }
  if (!GuidOption.empty()) {
    std::optional<Guid> G = ParseGuid(GuidOption);
    if (!G) {
      Error = "bad GUID '" + GuidOption + "' (registry format, or global, security, hwerr)";
      return std::nullopt;
    }
    // Giving the GUID twice is accepted if both agree; a conflict is refused rather than letting
    // one win silently.
    if (FromName && *FromName != *G) {
      Error = "the GUID in the name and --guid differ";
      return std::nullopt;
    }
    FromName = G;
  }
  // Reached by empty text, and also by "{global}-", where nothing follows the prefix.
  if (Name.empty()) {
    Error = "empty variable name";
    return std::nullopt;
  }
  bool Ok = true;
  Id.Name = Utf8ToUtf16(Name, &Ok);
  if (!Ok) {
    Error = "the variable name is not valid UTF-8";
    return std::nullopt;
  }
  // A NUL would end the name early wherever it is handled as a terminated string, and so could
  // name a different variable.
  for (char16_t C : Id.Name)
    if (C == 0) {
      Error = "the variable name holds a NUL character";
      return std::nullopt;
    }
  // Without any GUID the name is taken to be a global one, so plain "BootOrder" is enough.
  Id.VendorGuid = FromName ? *FromName : GlobalVariableGuid;
  return Id;
}

namespace {
struct AttrName {
  uint32_t Bit;
  const char* Short;
  const char* Long;
};
const AttrName AttrNames[] = {
    {0x01, "NV", "Non-Volatile"},
    {0x02, "BS", "Boot Service Access"},
    {0x04, "RT", "Runtime Service Access"},
    {0x08, "HR", "Hardware Error Record"},
    {0x10, "AW", "Authenticated Write Access"},
    {0x20, "AT", "Time-Based Authenticated Write Access"},
    {0x40, "AP", "Append Write"},
};
}  // namespace

// Accepts a number or a comma-separated list of short names in any case: "nv,bs,rt" gives 0x01 |
// 0x02 | 0x04 = 7. One unknown item rejects the whole text.
std::optional<uint32_t> ParseAttributes(const std::string& Text) {
  if (Text.empty()) return std::nullopt;
  if (std::isdigit((unsigned char)Text[0])) {
    char* End = nullptr;
    errno = 0;
    // Base 0 lets the prefix decide, so "0x10" is 16 and "010" is octal 8. Trailing characters,
    // overflow and values above 32 bits are all refused.
    unsigned long long V = std::strtoull(Text.c_str(), &End, 0);
    if (*End != 0 || errno != 0 || V > 0xFFFFFFFFull) return std::nullopt;
    return (uint32_t)V;
  }
  uint32_t Result = 0;
  size_t Start = 0;
  // The comparison includes the end so that a trailing comma yields one more, empty item, which
  // matches no name and is rejected.
  while (Start <= Text.size()) {
    size_t Comma = Text.find(',', Start);
    std::string Item = Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    std::string U;
    for (char C : Item) U.push_back((char)std::toupper((unsigned char)C));
    bool Found = false;
    for (const AttrName& A : AttrNames)
      if (U == A.Short) {
        Result |= A.Bit;
        Found = true;
      }
    if (!Found) return std::nullopt;
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  return Result;
}

// Bits without a name are shown together as one hex number, so none is lost: 0x107 gives
// "NV,BS,RT,0x100". No bits at all gives "-".
std::string ShortAttributes(uint32_t Attributes) {
  std::string Out;
  uint32_t Known = 0;
  for (const AttrName& A : AttrNames) {
    Known |= A.Bit;
    if (Attributes & A.Bit) Out.append(Out.empty() ? "" : ",").append(A.Short);
  }
  if (Attributes & ~Known) {
    char B[16];
    std::snprintf(B, sizeof B, "0x%x", Attributes & ~Known);
    Out.append(Out.empty() ? "" : ",").append(B);
  }
  return Out.empty() ? "-" : Out;
}

// Same walk as ShortAttributes with the long names, except that zero gives an empty list.
std::vector<std::string> AttributeNames(uint32_t Attributes) {
  std::vector<std::string> Out;
  uint32_t Known = 0;
  for (const AttrName& A : AttrNames) {
    Known |= A.Bit;
    if (Attributes & A.Bit) Out.push_back(A.Long);
  }
  if (Attributes & ~Known) {
    char B[32];
    std::snprintf(B, sizeof B, "Unknown 0x%x", Attributes & ~Known);
    Out.push_back(B);
  }
  return Out;
}

namespace {
struct StatusInfo {
  uint64_t Code;
  const char* Name;
  const char* Meaning;
};
// The top bit of a 64-bit EFI status marks an error; warnings leave it clear. E | 14 is
// 0x800000000000000E, while plain 5 is a warning.
constexpr uint64_t E = 0x8000000000000000ull;
const StatusInfo Statuses[] = {
    {0, "EFI_SUCCESS", ""},
    {1, "EFI_WARN_UNKNOWN_GLYPH", ""},
    {2, "EFI_WARN_DELETE_FAILURE", ""},
    {3, "EFI_WARN_WRITE_FAILURE", "the store was found unusable and is now empty"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL", ""},
    {5, "EFI_WARN_STALE_DATA", "an image written outside the driver was adopted"},
    {E | 1, "EFI_LOAD_ERROR", ""},
    {E | 2, "EFI_INVALID_PARAMETER", "the driver rejects the name, attributes or size of this request"},
    {E | 3, "EFI_UNSUPPORTED", "the driver does not support this request"},
    {E | 4, "EFI_BAD_BUFFER_SIZE", "a size in the request is wrong"},
    {E | 5, "EFI_BUFFER_TOO_SMALL", "the buffer is too small for the data"},
    {E | 6, "EFI_NOT_READY", ""},
    {E | 7, "EFI_DEVICE_ERROR", "the flash device reported an error"},
    {E | 8, "EFI_WRITE_PROTECTED", "the variable is read-only or locked at this point of the boot"},
    {E | 9, "EFI_OUT_OF_RESOURCES", "the store has no room for this value, even after a rebuild"},
    {E | 10, "EFI_VOLUME_CORRUPTED", "the store on flash is damaged"},
    {E | 11, "EFI_VOLUME_FULL", "the store is full"},
    {E | 12, "EFI_NO_MEDIA", ""},
    {E | 13, "EFI_MEDIA_CHANGED", "the flash store was replaced behind the driver's back"},
    {E | 14, "EFI_NOT_FOUND", "no such variable"},
    {E | 15, "EFI_ACCESS_DENIED", "a rule or a policy forbids this write"},
    {E | 16, "EFI_NO_RESPONSE", ""},
    {E | 17, "EFI_NO_MAPPING", ""},
    {E | 18, "EFI_TIMEOUT", ""},
    {E | 19, "EFI_NOT_STARTED", ""},
    {E | 20, "EFI_ALREADY_STARTED", ""},
    {E | 21, "EFI_ABORTED", "the variable's data cannot be located in the store"},
    {E | 22, "EFI_ICMP_ERROR", ""},
    {E | 23, "EFI_TFTP_ERROR", ""},
    {E | 24, "EFI_PROTOCOL_ERROR", ""},
    {E | 25, "EFI_INCOMPATIBLE_VERSION", ""},
    {E | 26, "EFI_SECURITY_VIOLATION", "the write needs a valid signature (authenticated variable)"},
    {E | 27, "EFI_CRC_ERROR", ""},
    {E | 28, "EFI_END_OF_MEDIA", ""},
    {E | 31, "EFI_END_OF_FILE", ""},
    {E | 32, "EFI_INVALID_LANGUAGE", ""},
    {E | 33, "EFI_COMPROMISED_DATA", ""},
};
}  // namespace

std::string StatusCode(uint64_t Status) {
  char B[24];
  std::snprintf(B, sizeof B, "0x%llx", (unsigned long long)Status);
  return B;
}

// A code outside the table is shown as its hex number, so the result is never empty.
std::string StatusName(uint64_t Status) {
  for (const StatusInfo& S : Statuses)
    if (S.Code == Status) return S.Name;
  return StatusCode(Status);
}

// Empty both for an unknown code and for a known one without an explanation, so callers cannot
// tell these apart here.
std::string StatusMeaning(uint64_t Status) {
  for (const StatusInfo& S : Statuses)
    if (S.Code == Status) return S.Meaning;
  return {};
}

}  // namespace varsmm
