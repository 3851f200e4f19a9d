/*
 * Converts between command-line text and the bytes of a variable's value. For input, ParseValue
 * finds the option's row in the ValueOptions table and calls that row's parser, which returns the
 * bytes or sets an error. For output, DataAsText tries to show bytes as quoted text and returns an
 * empty string when they are not text, which leaves the caller to fall back on HexDump. The
 * functions keep no state between calls.
 */
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "names.h"

namespace varsmm {

std::optional<uint64_t> ParseNumber(const std::string& Text, uint64_t Max) {
  // Requiring a leading digit rejects "-1" and " 5", which strtoull would accept, the first by
  // wrapping to a huge value.
  if (Text.empty() || !std::isdigit((unsigned char)Text[0])) return std::nullopt;
  char* End = nullptr;
  errno = 0;
  unsigned long long V = std::strtoull(Text.c_str(), &End, 0);
  // Rejects trailing characters, values that overflow 64 bits (reported through errno, hence
  // cleared above) and values over Max.
  if (*End != 0 || errno != 0 || V > Max) return std::nullopt;
  return (uint64_t)V;
}

std::string Hex(uint64_t V) {
  char B[24];
  std::snprintf(B, sizeof B, "0x%llx", (unsigned long long)V);
  return B;
}

std::optional<Bytes> ParseHex(const std::string& Text) {
  std::string T = Text;
  if (T.size() >= 2 && T[0] == '0' && (T[1] == 'x' || T[1] == 'X')) T = T.substr(2);
  Bytes Out;
  // Holds the high digit of a byte until its low digit arrives, or -1 between bytes. "1a:2b" gives
  // 1A 2B; "1:a2" fails at the separator and "1a2" at the end. Empty text is valid and gives no
  // bytes.
  int Pending = -1;
  for (char C : T) {
    if (std::isspace((unsigned char)C) || C == ':' || C == '-') {
      if (Pending >= 0) return std::nullopt;  // a separator splits a byte
      continue;
    }
    int V;
    if (C >= '0' && C <= '9') V = C - '0';
    else if (C >= 'a' && C <= 'f') V = C - 'a' + 10;
    else if (C >= 'A' && C <= 'F') V = C - 'A' + 10;
    else return std::nullopt;
    if (Pending < 0) {
      Pending = V;
    } else {
      Out.push_back((uint8_t)(Pending << 4 | V));
      Pending = -1;
    }
  }
  if (Pending >= 0) return std::nullopt;
  return Out;
}

std::string ToHex(const uint8_t* Data, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string S;
  S.reserve(Size * 2);
  for (size_t I = 0; I < Size; I++) {
    S.push_back(Digits[Data[I] >> 4]);
    S.push_back(Digits[Data[I] & 15]);
  }
  return S;
}

bool ReadFile(const std::string& Path, Bytes& Out, std::string& Error) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) {
    Error = "cannot open '" + Path + "': " + std::strerror(errno);
    return false;
  }
  Out.assign(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
  if (F.bad()) {
    Error = "cannot read '" + Path + "'";
    return false;
  }
  return true;
}

namespace {

// One row per value option. The parser receives its own row, so NumberValue can serve four widths
// and name the right option in its error.
struct ValueOption {
  const char* Name;
  std::optional<Bytes> (*Parse)(const std::string& Arg, const ValueOption& Option, std::string& Error);
  int Width;  // of a number, in bytes
};

std::optional<Bytes> AsciiValue(const std::string& Arg, const ValueOption&, std::string& Error) {
  Bytes Out;
  for (char C : Arg) {
    if ((unsigned char)C >= 0x80 || C == 0) {
      Error = "--string takes ASCII text (use --wstring for other characters)";
      return std::nullopt;
    }
    Out.push_back((uint8_t)C);
  }
  // The terminator is part of the stored value: "AB" becomes 41 42 00, and empty text a single 00.
  Out.push_back(0);
  return Out;
}

std::optional<Bytes> Utf16Value(const std::string& Arg, const ValueOption&, std::string& Error) {
  bool Ok = true;
  std::u16string W = Utf8ToUtf16(Arg, &Ok);
  if (!Ok) {
    Error = "--wstring text is not valid UTF-8";
    return std::nullopt;
  }
  Bytes Out;
  // Low byte first, then a two-byte terminator: "A" becomes 41 00 00 00.
  for (char16_t C : W) {
    Out.push_back((uint8_t)C);
    Out.push_back((uint8_t)(C >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

std::optional<Bytes> HexValue(const std::string& Arg, const ValueOption&, std::string& Error) {
  std::optional<Bytes> B = ParseHex(Arg);
  if (!B) Error = "--hex takes pairs of hex digits";
  return B;
}

// A little-endian number of the option's width.
std::optional<Bytes> NumberValue(const std::string& Arg, const ValueOption& Option, std::string& Error) {
  const int Width = Option.Width;
  // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
  // 65535.
  uint64_t Max = Width == 8 ? UINT64_MAX : ((1ull << (8 * Width)) - 1);
  std::optional<uint64_t> V = ParseNumber(Arg, Max);
  if (!V) {
    Error = std::string(Option.Name) + " takes a number from 0 to " + std::to_string(Max) + " (decimal or 0x hex)";
    return std::nullopt;
  }
  Bytes Out;
  // For --u16 0x1234 this stores 34 12.
  for (int I = 0; I < Width; I++) Out.push_back((uint8_t)(*V >> (8 * I)));
  return Out;
}

std::optional<Bytes> FileValue(const std::string& Arg, const ValueOption&, std::string& Error) {
  Bytes Out;
  if (!ReadFile(Arg, Out, Error)) return std::nullopt;
  return Out;
}

const ValueOption ValueOptions[] = {
    {"--string", AsciiValue, 0},  {"--wstring", Utf16Value, 0}, {"--hex", HexValue, 0},
    {"--u8", NumberValue, 1},     {"--u16", NumberValue, 2},    {"--u32", NumberValue, 4},
    {"--u64", NumberValue, 8},    {"--data-file", FileValue, 0},
};

const ValueOption* FindValueOption(const std::string& Name) {
  for (const ValueOption& V : ValueOptions)
    if (Name == V.Name) return &V;
  return nullptr;
}

}  // namespace

bool IsValueOption(const std::string& Option) { return FindValueOption(Option) != nullptr; }

std::vector<std::string> ValueOptionNames() {
  std::vector<std::string> Names;
  for (const ValueOption& V : ValueOptions) Names.push_back(V.Name);
  return Names;
}

std::optional<Bytes> ParseValue(const std::string& Option, const std::string& Arg, std::string& Error) {
  const ValueOption* V = FindValueOption(Option);
  if (!V) {
    Error = "unknown value option " + Option;
    return std::nullopt;
  }
  return V->Parse(Arg, *V, Error);
}

namespace {
bool Printable(uint32_t C) { return C == '\t' || C == '\n' || C == '\r' || (C >= 0x20 && C < 0x7F); }
// Escapes quotes, backslashes, newlines, returns and tabs, the last three being the control
// characters that Printable lets through.
std::string Quote(const std::string& S) {
  std::string Out = "\"";
  for (char C : S) {
    if (C == '"' || C == '\\') Out.push_back('\\');
    if (C == '\n') {
      Out += "\\n";
      continue;
    }
    if (C == '\r') {
      Out += "\\r";
      continue;
    }
    if (C == '\t') {
      Out += "\\t";
      continue;
    }
    Out.push_back(C);
  }
  return Out + "\"";
}
}  // namespace

// Bytes 61 62 00 give "ab" in quotes, and 61 00 62 00 00 00 give L"ab": the zero inside fails the
// ASCII test, so the UTF-16 test decides. A lone terminator is not text in either form.
std::string DataAsText(const Bytes& D) {
  // ASCII with one terminating NUL, at least one character.
  if (D.size() >= 2 && D.back() == 0) {
    bool Ok = true;
    for (size_t I = 0; I + 1 < D.size(); I++)
      if (!Printable(D[I])) Ok = false;
    if (Ok) return Quote(std::string(D.begin(), D.end() - 1));
  }
  // UTF-16LE with a terminator; printable ASCII or other non-control BMP characters.
  if (D.size() >= 4 && D.size() % 2 == 0 && D[D.size() - 1] == 0 && D[D.size() - 2] == 0) {
    std::u16string W;
    bool Ok = true;
    for (size_t I = 0; I + 2 < D.size(); I += 2) {
      char16_t C = (char16_t)(D[I] | D[I + 1] << 8);
      // Above ASCII, the control range 80 to 9F and the surrogates are refused, so text with
      // characters beyond the BMP counts as non-text.
      if (C < 0x80 ? !Printable(C) : (C < 0xA0 || (C >= 0xD800 && C < 0xE000))) Ok = false;
      W.push_back(C);
    }
    if (Ok) return std::string(1, 'L').append(Quote(Utf16ToUtf8(W)));
  }
  return {};
}

std::string HexDump(const Bytes& D, const std::string& Indent) {
  std::string Out;
  char B[32];
  for (size_t Row = 0; Row < D.size(); Row += 16) {
    std::snprintf(B, sizeof B, "%08zx ", Row);
    Out += Indent + B;
    std::string Ascii;
    for (size_t I = 0; I < 16; I++) {
      if (I == 8) Out += " ";
      if (Row + I < D.size()) {
        std::snprintf(B, sizeof B, " %02x", D[Row + I]);
        Out += B;
        uint8_t C = D[Row + I];
        Ascii.push_back(C >= 0x20 && C < 0x7F ? (char)C : '.');
      } else {
        // Fills the place of a missing byte so that the character column of a short last row lines
        // up. With 20 bytes, the second row has 4 bytes and 12 such gaps.
        Out += "   ";
      }
    }
    Out += "  |" + Ascii + "|\n";
  }
  return Out;
}

}  // namespace varsmm
