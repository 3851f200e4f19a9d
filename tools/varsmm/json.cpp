/*
 * Builds, searches, prints and parses a tree of JSON values. Parse runs a recursive-descent reader
 * over the text and fills the same Items and Fields that Push and Set fill in code; Dump walks
 * them back into text, choosing the form by the kind K. Object members stay in insertion order in
 * a plain list, so output order is predictable and lookup is linear. Numbers are kept as their
 * source text and converted only when Unsigned is called.
 */
#include "json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace varsmm {

// Replacing a value keeps the member at its old position. Returning *this lets calls be chained.
Json& Json::Set(const std::string& Key, Json Value) {
  for (auto& F : Fields)
    if (F.first == Key) {
      F.second = std::move(Value);
      return *this;
    }
  Fields.emplace_back(Key, std::move(Value));
  return *this;
}

// Adds to Items without looking at K; DumpTo prints Items only when K is Array.
Json& Json::Push(Json Value) {
  Items.push_back(std::move(Value));
  return *this;
}

// Returns the first match. The reader appends members without a duplicate check, so for
// {"a":1,"a":2} this finds 1. The pointer leads into Fields and may not survive a Set that adds a
// member.
const Json* Json::Find(const std::string& Key) const {
  for (const auto& F : Fields)
    if (F.first == Key) return &F.second;
  return nullptr;
}

// Accepts digits only, so "-1", "1.5" and "1e3" give nullopt, as does a value above 64 bits.
std::optional<uint64_t> Json::Unsigned() const {
  if (K != Kind::Number || Text.empty()) return std::nullopt;
  for (char C : Text)
    if (C < '0' || C > '9') return std::nullopt;
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Longer texts are refused even
  // when the extra digits are leading zeros; a 20-digit text that is too large is caught by errno
  // below.
  if (Text.size() > 20) return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for this one.
  errno = 0;
  unsigned long long V = std::strtoull(Text.c_str(), nullptr, 10);
  if (errno != 0) return std::nullopt;
  return (uint64_t)V;
}

namespace {

// The length of the well-formed UTF-8 sequence at S[I] (no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0.
size_t Utf8Sequence(const std::string& S, size_t I) {
  unsigned char C = (unsigned char)S[I];
  size_t N;
  uint32_t Cp;
  if (C < 0x80) return 1;
  // The lead byte gives the length and the top bits of the code point. 0xC0 and 0xC1 could start
  // only overlong forms, and bytes above 0xF4 only values past U+10FFFF, so they fall through to
  // 0.
  if (C >= 0xC2 && C <= 0xDF) N = 2, Cp = C & 0x1F;
  else if (C >= 0xE0 && C <= 0xEF) N = 3, Cp = C & 0x0F;
  else if (C >= 0xF0 && C <= 0xF4) N = 4, Cp = C & 0x07;
  else return 0;
  if (I + N > S.size()) return 0;
  for (size_t Step = 1; Step < N; Step++) {
    unsigned char D = (unsigned char)S[I + Step];
    if ((D & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    Cp = Cp << 6 | (D & 0x3F);
  }
  // The lead byte alone cannot rule out these cases: E0 80 80 is an overlong 0, and ED A0 80 is
  // the surrogate 0xD800. Two-byte forms need no check, since 0xC2 already starts at 0x80.
  if ((N == 3 && Cp < 0x800) || (N == 4 && (Cp < 0x10000 || Cp > 0x10FFFF)) || (Cp >= 0xD800 && Cp < 0xE000))
    return 0;
  return N;
}

}  // namespace

std::string JsonQuote(const std::string& S) {
  // Valid JSON for any bytes: well-formed UTF-8 goes through, every other byte (and every
  // control character) is written as \u00XX, the code point of the same value.
  std::string Out = "\"";
  for (size_t I = 0; I < S.size();) {
    unsigned char C = (unsigned char)S[I];
    // Only sequences of two or more bytes are copied whole. ASCII (1) and malformed input (0) both
    // go on to the switch, which uses up one byte, so the byte after a bad one is examined afresh.
    size_t N = Utf8Sequence(S, I);
    if (N > 1) {
      Out.append(S, I, N);
      I += N;
      continue;
    }
    I++;
    switch (C) {
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '\n': Out += "\\n"; break;
      case '\r': Out += "\\r"; break;
      case '\t': Out += "\\t"; break;
      default:
        if (C < 0x20 || C >= 0x7F) {
          char B[8];
          std::snprintf(B, sizeof B, "\\u%04x", C);
          Out += B;
        } else {
          Out.push_back((char)C);
        }
    }
  }
  return Out + "\"";
}

// Appends to one shared string through the whole recursion. Indent 0 puts everything on one line;
// with Indent 2, an element at Depth 1 starts on a new line after two spaces.
void Json::DumpTo(std::string& Out, int Indent, int Depth) const {
  auto Newline = [&](int D) {
    if (Indent > 0) {
      Out.push_back('\n');
      Out.append((size_t)(Indent * D), ' ');
    }
  };
  switch (K) {
    case Kind::Null: Out += "null"; break;
    case Kind::Bool: Out += Flag ? "true" : "false"; break;
    // The source text goes out unchanged, so a parsed 1e3 is printed as 1e3 and no precision is
    // lost.
    case Kind::Number: Out += Text; break;
    case Kind::String: Out += JsonQuote(Text); break;
    case Kind::Array:
      Out.push_back('[');
      for (size_t I = 0; I < Items.size(); I++) {
        if (I) Out.push_back(',');
        Newline(Depth + 1);
        Items[I].DumpTo(Out, Indent, Depth + 1);
      }
      // The closing bracket gets its own line only when there were elements, so an empty array
      // stays [] even when indented; objects do the same.
      if (!Items.empty()) Newline(Depth);
      Out.push_back(']');
      break;
    case Kind::Object:
      Out.push_back('{');
      for (size_t I = 0; I < Fields.size(); I++) {
        if (I) Out.push_back(',');
        Newline(Depth + 1);
        Out += JsonQuote(Fields[I].first);
        Out += Indent > 0 ? ": " : ":";
        Fields[I].second.DumpTo(Out, Indent, Depth + 1);
      }
      if (!Fields.empty()) Newline(Depth);
      Out.push_back('}');
      break;
  }
}

std::string Json::Dump(int Indent) const {
  std::string Out;
  DumpTo(Out, Indent, 0);
  return Out;
}

// Reads one text from start to end. P is the next unread byte and moves forward, except where a
// surrogate pair is tried and given up. Methods return false on failure, and Err keeps the message
// for Document to report.
class JsonReader {
 public:
  JsonReader(const std::string& T) : T(T) {}

  // The text must be exactly one value with optional white space around it. The byte in the
  // message is where reading stopped, which can be just past the offending character.
  bool Document(Json& Out, std::string& Error) {
    if (!Value(Out, 0)) {
      Error = Err.empty() ? "bad JSON" : Err;
      Error += " at byte " + std::to_string(P);
      return false;
    }
    Space();
    if (P != T.size()) {
      Error = "trailing characters after JSON at byte " + std::to_string(P);
      return false;
    }
    return true;
  }

 private:
  void Space() {
    while (P < T.size() && (T[P] == ' ' || T[P] == '\t' || T[P] == '\n' || T[P] == '\r')) P++;
  }
  // compare stops at the end of the text, so a cut-off "tru" simply does not match. What follows
  // the word is not examined: for "truex" this succeeds and the x is refused by the caller.
  bool Literal(const char* L) {
    size_t N = std::char_traits<char>::length(L);
    if (T.compare(P, N, L) != 0) return false;
    P += N;
    return true;
  }
  static int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  }
  // P moves only when all four digits are valid.
  bool Hex4(uint32_t& V) {
    if (P + 4 > T.size()) return false;
    V = 0;
    for (int I = 0; I < 4; I++) {
      int D = HexDigit(T[P + I]);
      if (D < 0) return false;
      V = V << 4 | (uint32_t)D;
    }
    P += 4;
    return true;
  }
  // Encodes by range, six bits per continuation byte: 0x20AC becomes E2 82 AC.
  void Utf8(std::string& Out, uint32_t Cp) {
    if (Cp < 0x80) {
      Out.push_back((char)Cp);
    } else if (Cp < 0x800) {
      Out.push_back((char)(0xC0 | Cp >> 6));
      Out.push_back((char)(0x80 | (Cp & 0x3F)));
    } else if (Cp < 0x10000) {
      Out.push_back((char)(0xE0 | Cp >> 12));
      Out.push_back((char)(0x80 | ((Cp >> 6) & 0x3F)));
      Out.push_back((char)(0x80 | (Cp & 0x3F)));
    } else {
      Out.push_back((char)(0xF0 | Cp >> 18));
      Out.push_back((char)(0x80 | ((Cp >> 12) & 0x3F)));
      Out.push_back((char)(0x80 | ((Cp >> 6) & 0x3F)));
      Out.push_back((char)(0x80 | (Cp & 0x3F)));
    }
  }
  // The caller has already checked that P is at a quote. On success P is just past the closing
  // quote and Out holds the text with its escapes resolved.
  bool StringBody(std::string& Out) {
    P++;  // opening quote
    while (P < T.size()) {
      char C = T[P++];
      if (C == '"') return true;
      // Without the cast, bytes of 0x80 and up would be negative where char is signed and would be
      // refused as control characters.
      if ((unsigned char)C < 0x20) return Fail("control character in string");
      if (C != '\\') {
        Out.push_back(C);
        continue;
      }
      if (P >= T.size()) return false;
      char Esc = T[P++];
      switch (Esc) {
        case '"': Out.push_back('"'); break;
        case '\\': Out.push_back('\\'); break;
        case '/': Out.push_back('/'); break;
        case 'b': Out.push_back('\b'); break;
        case 'f': Out.push_back('\f'); break;
        case 'n': Out.push_back('\n'); break;
        case 'r': Out.push_back('\r'); break;
        case 't': Out.push_back('\t'); break;
        case 'u': {
          uint32_t V;
          if (!Hex4(V)) return Fail("bad \\u escape");
          if (V >= 0xD800 && V < 0xDC00 && T.compare(P, 2, "\\u") == 0) {
            size_t Save = P;
            P += 2;
            uint32_t Low;
            if (Hex4(Low) && Low >= 0xDC00 && Low < 0xE000) {
              V = 0x10000 + ((V - 0xD800) << 10) + (Low - 0xDC00);
            } else {
              // The second escape is not a low half, so it is handed back and the main loop reads
              // it as a character of its own.
              P = Save;
            }
          }
          Utf8(Out, V);
          break;
        }
        default: return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }
  // The first message wins, so the innermost cause survives while the callers unwind. Returning
  // false lets a caller report and leave in one statement.
  bool Fail(const std::string& M) {
    if (Err.empty()) Err = M;
    return false;
  }
  // Chooses the kind from the first character after white space and leaves P just past the value.
  // Objects and arrays call it again for their members with Depth + 1.
  bool Value(Json& Out, int Depth) {
    // Bounds the recursion, so deeply nested input ends in an error and not in an exhausted stack.
    // The outermost value has depth 0, which allows 65 levels.
    if (Depth > 64) return Fail("nesting too deep");
    Space();
    if (P >= T.size()) return Fail("unexpected end");
    char C = T[P];
    if (C == '{') {
      P++;
      Out = Json::Object();
      Space();
      // The empty object is settled here because the loop insists on a member. For the same reason
      // a comma before the closing brace is refused: after it a name must follow.
      if (P < T.size() && T[P] == '}') {
        P++;
        return true;
      }
      for (;;) {
        Space();
        if (P >= T.size() || T[P] != '"') return Fail("expected a member name");
        std::string Key;
        if (!StringBody(Key)) return false;
        Space();
        if (P >= T.size() || T[P] != ':') return Fail("expected ':'");
        P++;
        Json V;
        if (!Value(V, Depth + 1)) return false;
        Out.Fields.emplace_back(std::move(Key), std::move(V));
        Space();
        if (P < T.size() && T[P] == ',') {
          P++;
          continue;
        }
        if (P < T.size() && T[P] == '}') {
          P++;
          return true;
        }
        return Fail("expected ',' or '}'");
      }
    }
    if (C == '[') {
      P++;
      Out = Json::Array();
      Space();
      // As with objects, only this check accepts an empty array; in [1,] the call to Value after
      // the comma meets the bracket and fails.
      if (P < T.size() && T[P] == ']') {
        P++;
        return true;
      }
      for (;;) {
        Json V;
        if (!Value(V, Depth + 1)) return false;
        Out.Items.push_back(std::move(V));
        Space();
        if (P < T.size() && T[P] == ',') {
          P++;
          continue;
        }
        if (P < T.size() && T[P] == ']') {
          P++;
          return true;
        }
        return Fail("expected ',' or ']'");
      }
    }
    if (C == '"') {
      std::string S;
      if (!StringBody(S)) return false;
      Out = Json(std::move(S));
      return true;
    }
    if (Literal("true")) {
      Out = Json(true);
      return true;
    }
    if (Literal("false")) {
      Out = Json(false);
      return true;
    }
    if (Literal("null")) {
      Out = Json();
      return true;
    }
    // Takes the longest run of number characters as text without converting it; Unsigned checks
    // the digits when an integer is wanted.
    size_t Start = P;
    if (P < T.size() && T[P] == '-') P++;
    while (P < T.size() && ((T[P] >= '0' && T[P] <= '9') || T[P] == '.' || T[P] == 'e' || T[P] == 'E' ||
                            T[P] == '+' || T[P] == '-'))
      P++;
    // Nothing was taken, so the character starts no JSON value at all.
    if (P == Start) return Fail("unexpected character");
    Out = Json();
    Out.K = Json::Kind::Number;
    Out.Text = T.substr(Start, P - Start);
    return true;
  }

  // A reference, not a copy: the text must outlive the reader, as it does in Parse.
  const std::string& T;
  size_t P = 0;
  std::string Err;
};

// Error is written only on failure, and a partly filled tree is dropped, so the caller gets the
// complete document or nothing.
std::optional<Json> Json::Parse(const std::string& Text, std::string& Error) {
  Json Out;
  JsonReader R(Text);
  if (!R.Document(Out, Error)) return std::nullopt;
  return Out;
}

}  // namespace varsmm
