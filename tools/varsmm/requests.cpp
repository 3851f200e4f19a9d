#include "requests.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "image.h"
#include "layout.h"
#include "table.h"

namespace varsmm {

OptionSpec RequestOptions(const std::string& C) {
  const std::set<std::string> Values = {"--string", "--wstring", "--hex", "--u8",       "--u16",
                                        "--u32",    "--u64",     "--data-file"};
  if (C == "get") return {{"--raw", "--hex"}, {"--guid"}};
  if (C == "set" || C == "append") {
    OptionSpec S{{}, Values};
    S.Valued.insert("--guid");
    S.Valued.insert("--attrs");
    return S;
  }
  if (C == "delete") return {{}, {"--guid", "--attrs"}};
  if (C == "lock") return {{}, {"--guid"}};
  if (C == "info") return {{}, {"--attrs"}};
  if (C == "export") return {{"--all"}, {}};
  if (C == "smi") return {{}, {"--handler", "--hex", "--in", "--misalign", "--size"}};
  if (C == "enroll") return {{"--append"}, {"--pk", "--kek", "--db", "--dbx", "--dbt", "--dbr"}};
  return {};
}

bool IsScriptCommand(const std::string& C) {
  static const char* Names[] = {"list",   "get",          "set",          "append",        "delete",
                                "info",   "export",       "import",       "smi",           "enroll",
                                "policy", "lock",   "ready-to-lock", "exit-boot-services", "end-of-pre-boot", "reboot",
                                "power-cut", "flash-fail"};
  for (const char* N : Names)
    if (C == N) return true;
  return false;
}

namespace {

bool Count(const Args& A, size_t N, const std::string& Usage, std::string& Error) {
  if (A.Positional.size() != N) {
    Error = "usage: " + Usage;
    return false;
  }
  return true;
}

uint32_t Le32(const uint8_t* P) { return (uint32_t)P[0] | P[1] << 8 | P[2] << 16 | (uint32_t)P[3] << 24; }

// A signed key update as sign-efi-sig-list and its kin write it: an EFI_VARIABLE_AUTHENTICATION_2
// descriptor (the time stamp, then a WIN_CERTIFICATE_UEFI_GUID carrying a PKCS#7 signature), then
// zero or more EFI_SIGNATURE_LISTs (none: a signed deletion). Anything else is named here, before
// the boot, rather than left for the driver to refuse.
bool CheckSignedUpdate(const std::string& File, const Bytes& D, std::string& Error) {
  static const uint8_t Pkcs7[16] = {0x9d, 0xd2, 0xaf, 0x4a, 0xdf, 0x68, 0xee, 0x49,
                                    0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7};
  static const uint8_t Lists[][16] = {
      {0xa1, 0x59, 0xc0, 0xa5, 0xe4, 0x94, 0xa7, 0x4a, 0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72},   // X.509
      {0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40, 0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28}};  // SHA-256
  const std::string Sign = "; sign it first (e.g. sign-efi-sig-list) so that it starts with an "
                           "EFI_VARIABLE_AUTHENTICATION_2 descriptor";
  for (const auto& L : Lists)
    if (D.size() >= 28 && std::memcmp(D.data(), L, 16) == 0) {
      Error = File + ": a bare signature list (.esl), not a signed update" + Sign;
      return false;
    }
  if (D.size() < 40 || D[20] != 0x00 || D[21] != 0x02 || D[22] != 0xF1 || D[23] != 0x0E ||
      std::memcmp(D.data() + 24, Pkcs7, 16) != 0) {
    Error = File + ": not a signed update (no EFI_VARIABLE_AUTHENTICATION_2 descriptor with a PKCS#7 signature)" + Sign;
    return false;
  }
  uint64_t CertLength = Le32(D.data() + 16);
  if (CertLength < 24 || 16 + CertLength > D.size()) {
    Error = File + ": the descriptor's dwLength (" + std::to_string(CertLength) + ") runs past the end of the file";
    return false;
  }
  for (size_t At = 16 + (size_t)CertLength; At < D.size();) {
    uint64_t Left = D.size() - At;
    uint64_t ListSize = Left >= 28 ? Le32(D.data() + At + 16) : 0;
    uint64_t HeaderSize = Left >= 28 ? Le32(D.data() + At + 20) : 0;
    uint64_t EntrySize = Left >= 28 ? Le32(D.data() + At + 24) : 0;
    if (Left < 28 || ListSize > Left || EntrySize < 16 || ListSize < 28 + HeaderSize + EntrySize ||
        (ListSize - 28 - HeaderSize) % EntrySize != 0) {
      Error = File + ": the data after the descriptor is not a sequence of signature lists (at byte " +
              std::to_string(At) + ")";
      return false;
    }
    At += (size_t)ListSize;
  }
  return true;
}

}  // namespace

bool ParseRequest(const std::string& C, const Args& A, Request& R, std::string& Error) {
  R.Cmd = C;
  if (C == "enroll") {
    if (!Count(A, 0, "enroll [--pk F] [--kek F] [--db F] [--dbx F] [--dbt F] [--dbr F] [--append]", Error))
      return false;
    struct Key {
      const char* Option;
      const char16_t* Name;
      const Guid* VendorGuid;
    };
    // PK last: its enrollment ends setup mode.
    const Key Keys[] = {{"--db", u"db", &ImageSecurityDatabaseGuid},   {"--dbx", u"dbx", &ImageSecurityDatabaseGuid},
                        {"--dbt", u"dbt", &ImageSecurityDatabaseGuid}, {"--dbr", u"dbr", &ImageSecurityDatabaseGuid},
                        {"--kek", u"KEK", &GlobalVariableGuid},        {"--pk", u"PK", &GlobalVariableGuid}};
    for (const Key& K : Keys) {
      if (!A.Has(K.Option)) continue;
      Bytes Data;
      if (!ReadFile(A.Get(K.Option), Data, Error) || !CheckSignedUpdate(A.Get(K.Option), Data, Error)) return false;
      R.Updates.push_back({VariableId{*K.VendorGuid, K.Name}, Data});
    }
    if (R.Updates.empty()) {
      Error = "enroll needs at least one of --pk, --kek, --db, --dbx, --dbt, --dbr";
      return false;
    }
    R.Attributes = 0x27 | (A.Has("--append") ? 0x40 : 0);  // NV,BS,RT,AT (+AP)
    return true;
  }
  R.All = A.Has("--all");
  if (C == "list" || C == "export" || C == "policy" || C == "ready-to-lock" || C == "exit-boot-services" ||
      C == "end-of-pre-boot" || C == "reboot")
    return Count(A, 0, C, Error);
  if (C == "get" || C == "set" || C == "append" || C == "delete" || C == "lock") {
    if (!Count(A, 1, C + " NAME [--guid G] ...", Error)) return false;
    auto Id = ParseVariableId(A.Positional[0], A.Get("--guid"), Error);
    if (!Id) return false;
    R.Id = *Id;
    R.Raw = A.Has("--raw");
    R.HexOut = A.Has("--hex") && C == "get";
    if (R.Raw && R.HexOut) {
      Error = "get takes --raw or --hex, not both";
      return false;
    }
  }
  if (C == "set" || C == "append" || C == "delete" || C == "info") {
    R.Attributes = C == "delete" ? 0 : 0x07;
    if (A.Has("--attrs")) {
      auto V = ParseAttributes(A.Get("--attrs"));
      if (!V) {
        Error = "--attrs takes a number or a comma list of NV,BS,RT,HR,AW,AT,AP";
        return false;
      }
      R.Attributes = *V;
      R.HasAttributes = true;
    }
    if (C == "append") R.Attributes |= 0x40;
  }
  if (C == "set" || C == "append") {
    int Given = 0;
    for (const auto& O : A.Options)
      if (IsValueOption(O.first)) {
        Given++;
        auto V = ParseValue(O.first, O.second, Error);
        if (!V) return false;
        R.Value = *V;
      }
    if (Given != 1) {
      Error = C + " takes exactly one value: --string, --wstring, --hex, --u8, --u16, --u32, --u64 or --data-file";
      return false;
    }
    return true;
  }
  if (C == "get" || C == "delete" || C == "lock") return true;
  if (C == "info") return Count(A, 0, "info [--attrs A]", Error);
  if (C == "import") {
    if (!Count(A, 1, "import FILE.json", Error)) return false;
    R.File = A.Positional[0];
    Bytes Text;
    if (!ReadFile(R.File, Text, Error)) return false;
    auto J = Json::Parse(std::string(Text.begin(), Text.end()), Error);
    if (!J) {
      Error = R.File + ": " + Error;
      return false;
    }
    const Json* Vars = J->Find("variables");
    if (!J->IsObject() || !Vars || !Vars->IsArray()) {
      Error = R.File + ": not a variable file (an object with a \"variables\" list)";
      return false;
    }
    for (const Json& V : Vars->Elements()) {
      const Json* N = V.Find("name");
      const Json* G = V.Find("guid");
      const Json* At = V.Find("attr");
      const Json* D = V.Find("data");
      if (!N || !N->IsString() || !G || !G->IsString() || !ParseGuid(G->String()) || !At || !At->Unsigned() ||
          *At->Unsigned() > 0xFFFFFFFFull || !D || !D->IsString() || !ParseHex(D->String())) {
        Error = R.File + ": every variable needs \"name\", \"guid\", \"attr\" (a number) and \"data\" (hex)";
        return false;
      }
    }
    R.Import = *J;
    return true;
  }
  if (C == "smi") {
    if (!Count(A, 0, "smi --handler variable|policy (--hex HEX | --in FILE) [--misalign N] [--size N]", Error))
      return false;
    std::string H = A.Get("--handler");
    if (H != "variable" && H != "policy") {
      Error = "smi needs --handler variable or --handler policy";
      return false;
    }
    R.PolicyHandler = H == "policy";
    if (A.Has("--hex") == A.Has("--in")) {
      Error = "smi takes the buffer as --hex HEX or --in FILE";
      return false;
    }
    if (A.Has("--hex")) {
      auto B = ParseHex(A.Get("--hex"));
      if (!B) {
        Error = "--hex takes pairs of hex digits";
        return false;
      }
      R.Value = *B;
    } else if (!ReadFile(A.Get("--in"), R.Value, Error)) {
      return false;
    }
    if (A.Has("--misalign")) {
      auto M = ParseNumber(A.Get("--misalign"), 7);
      if (!M) {
        Error = "--misalign takes 0 to 7";
        return false;
      }
      R.Misalign = (unsigned)*M;
    }
    if (A.Has("--size")) {
      auto S = ParseNumber(A.Get("--size"), 1u << 24);
      if (!S) {
        Error = "--size takes a number of bytes (at most 16 MiB)";
        return false;
      }
      R.SmiSize = (int64_t)*S;
    }
    return true;
  }
  if (C == "power-cut") {
    if (A.Positional.empty() || A.Positional.size() > 2 || (A.Positional.size() == 2 && A.Positional[1] != "torn")) {
      Error = "usage: power-cut N [torn]";
      return false;
    }
    auto N = ParseNumber(A.Positional[0]);
    if (!N) {
      Error = "power-cut takes a number of bytes";
      return false;
    }
    R.N = *N;
    R.Torn = A.Positional.size() == 2;
    return true;
  }
  if (C == "flash-fail") {
    if (A.Positional.size() != 2) {
      Error = "usage: flash-fail write|erase|enable N";
      return false;
    }
    const std::string& K = A.Positional[0];
    if (K == "write") R.Fail = Session::FailKind::Write;
    else if (K == "erase") R.Fail = Session::FailKind::Erase;
    else if (K == "enable") R.Fail = Session::FailKind::Enable;
    else {
      Error = "flash-fail takes write, erase or enable";
      return false;
    }
    auto N = ParseNumber(A.Positional[1]);
    if (!N || *N == 0) {
      Error = "flash-fail takes N from 1 (the next operation of that kind)";
      return false;
    }
    R.N = *N;
    return true;
  }
  Error = "unknown request '" + C + "'";
  return false;
}

namespace {

std::string Describe(const VariableId& Id) {
  std::string A = GuidAlias(Id.VendorGuid);
  return (A.empty() ? FormatGuid(Id.VendorGuid) : "{" + A + "}") + "-" + Utf16ToUtf8(Id.Name);
}

void SetStatus(Outcome& O, uint64_t Status) {
  O.HasStatus = true;
  O.Status = Status;
  O.Object.Set("status", Json(StatusName(Status)));
  O.Object.Set("code", Json(StatusCode(Status)));
}

std::string StatusText(uint64_t S) {
  std::string M = StatusMeaning(S);
  return StatusName(S) + (M.empty() ? "" : " (" + M + ")");
}

void Identify(Json& J, const VariableId& Id) {
  J.Set("name", Json(Utf16ToUtf8(Id.Name)));
  J.Set("guid", Json(FormatGuid(Id.VendorGuid)));
}
void Identify(Outcome& O, const VariableId& Id) { Identify(O.Object, Id); }

// Seconds since 1970 as the 16 bytes of an EFI_TIME (UTC).
Bytes EfiTimeFromSeconds(uint64_t Seconds) {
  Bytes T(16, 0);
  std::time_t When = (std::time_t)Seconds;
  std::tm Tm{};
  if (!gmtime_r(&When, &Tm)) return T;
  unsigned Year = (unsigned)Tm.tm_year + 1900;
  T[0] = (uint8_t)Year;
  T[1] = (uint8_t)(Year >> 8);
  T[2] = (uint8_t)(Tm.tm_mon + 1);
  T[3] = (uint8_t)Tm.tm_mday;
  T[4] = (uint8_t)Tm.tm_hour;
  T[5] = (uint8_t)Tm.tm_min;
  T[6] = (uint8_t)Tm.tm_sec;
  return T;
}

struct Listed {
  VariableId Id;
  uint32_t Attributes = 0;
  Bytes Data;
  uint64_t Status = 0;
};

uint64_t Enumerate(Session& S, std::vector<Listed>& Out) {
  std::u16string Name;
  Guid G;
  for (size_t Guard = 0; Guard < 100000; Guard++) {
    uint64_t St = S.GetNext(Name, G);
    if (St == 0x800000000000000Eull) return 0;  // the end of the enumeration
    if (St != 0) return St;
    Listed L;
    L.Id = {G, Name};
    L.Status = S.Get(L.Id, L.Data, L.Attributes);
    Out.push_back(L);
  }
  return 0x8000000000000015ull;  // never ends: EFI_ABORTED
}

}  // namespace

Outcome Execute(Session& S, const Request& R) {
  Outcome O;
  O.Object = Json::Object();
  if (R.Line) O.Object.Set("line", Json(R.Line));
  O.Object.Set("cmd", Json(R.Cmd));
  const std::string& C = R.Cmd;

  if (C == "get") {
    Bytes Data;
    uint32_t Attr = 0;
    uint64_t St = S.Get(R.Id, Data, Attr);
    SetStatus(O, St);
    Identify(O, R.Id);
    if (St != 0) {
      O.Refused = true;
      O.Human = "get " + Describe(R.Id) + ": " + StatusText(St) + "\n";
      return O;
    }
    O.Object.Set("attr", Json(Attr));
    O.Object.Set("size", Json((unsigned long long)Data.size()));
    O.Object.Set("data", Json(ToHex(Data)));
    if (R.Raw) {
      O.Raw = true;
      O.RawBytes = Data;
      return O;
    }
    if (R.HexOut) {
      O.Human = ToHex(Data) + "\n";
      return O;
    }
    std::string H = "GUID: " + DescribeGuid(R.Id.VendorGuid) + "\nName: \"" + Utf16ToUtf8(R.Id.Name) +
                    "\"\nAttributes:\n";
    for (const std::string& N : AttributeNames(Attr)) H += "\t" + N + "\n";
    H += "Size: " + std::to_string(Data.size()) + "\n";
    std::string T = DataAsText(Data);
    if (!T.empty())
      H += "Value: " + T + "\n";
    else if (Data.empty())
      H += "Value: (empty)\n";
    else
      H += "Value:\n" + HexDump(Data);
    O.Human = H;
    return O;
  }
  if (C == "set" || C == "append" || C == "delete") {
    const Bytes Empty;
    uint64_t St = S.Set(R.Id, R.Attributes, C == "delete" ? Empty : R.Value);
    SetStatus(O, St);
    Identify(O, R.Id);
    O.Object.Set("attr", Json(R.Attributes));
    if (C != "delete") O.Object.Set("size", Json((unsigned long long)R.Value.size()));
    O.Refused = St != 0;
    O.Wrote = St == 0;
    O.Human = C + " " + Describe(R.Id) + ": " + StatusText(St) + "\n";
    return O;
  }
  if (C == "lock") {
    uint64_t St = S.Lock(R.Id);
    SetStatus(O, St);
    Identify(O, R.Id);
    O.Refused = St != 0;
    std::string Why;
    if (St == 0) Why = "; from ready-to-lock on, writes of it from outside SMM are refused (until a reboot)";
    else if (St == 0x800000000000000Full) Why = "; variables are locked only before ready-to-lock";
    else if (St == 0x8000000000000008ull) Why = "; the policy engine is locked (ready-to-lock has passed)";
    else if (St == 0x8000000000000014ull) Why = "; a policy for exactly this name is registered already";
    O.Human = "lock " + Describe(R.Id) + ": " + StatusText(St) + Why + "\n";
    return O;
  }
  if (C == "info") {
    uint64_t Max = 0, Rem = 0, MaxVar = 0;
    uint64_t St = S.Query(R.Attributes, Max, Rem, MaxVar);
    SetStatus(O, St);
    O.Object.Set("attr", Json(R.Attributes));
    O.Refused = St != 0;
    if (St != 0) {
      O.Human = "info: " + StatusText(St) + "\n";
      return O;
    }
    O.Object.Set("max_storage", Json((unsigned long long)Max));
    O.Object.Set("remaining", Json((unsigned long long)Rem));
    O.Object.Set("max_variable", Json((unsigned long long)MaxVar));
    Table T({"attributes", ShortAttributes(R.Attributes)});
    T.Row({"maximum storage", std::to_string(Max)});
    T.Row({"remaining", std::to_string(Rem)});
    T.Row({"maximum variable size", std::to_string(MaxVar)});
    O.Human = T.Render();
    return O;
  }
  if (C == "list" || C == "export") {
    std::vector<Listed> All;
    uint64_t St = Enumerate(S, All);
    SetStatus(O, St);
    O.Refused = St != 0;
    if (C == "export") {
      // The layout of virt-firmware's JSON variable files.
      Json Doc = Json::Object();
      Doc.Set("version", Json(2));
      Json Vars = Json::Array();
      // Time stamps come from the records on flash: the driver keeps them as seconds.
      Bytes Flash = S.Flash();
      ImageReport Image = ReadImage(Flash, Geometry{0, S.AreaSize(), S.HasSpare()});
      const StoreReport* Store = Image.Loaded >= 0 ? &Image.Stores[Image.Loaded] : nullptr;
      for (const Listed& L : All) {
        // What an import should take back: volatile status variables would land in flash.
        if (L.Status != 0 || (!R.All && !(L.Attributes & 0x01))) continue;
        Json V = Json::Object();
        V.Set("name", Json(Utf16ToUtf8(L.Id.Name)));
        V.Set("guid", Json(FormatGuid(L.Id.VendorGuid)));
        V.Set("attr", Json(L.Attributes));
        V.Set("data", Json(ToHex(L.Data)));
        if (L.Attributes & 0x20) {
          Bytes Time(16, 0);
          if (Store)
            for (const VariableInfo& X : Store->Variables)
              if (X.Name == L.Id.Name && X.VendorGuid == L.Id.VendorGuid && X.HasStamp && X.Stamp)
                Time = EfiTimeFromSeconds(X.Stamp);
          V.Set("time", Json(ToHex(Time)));
        }
        Vars.Push(V);
      }
      Doc.Set("variables", Vars);
      O.Object = Doc;
      O.Human = Doc.Dump(2) + "\n";
      return O;
    }
    Json Vars = Json::Array();
    Table T({"variable", "attributes", "size"});
    for (const Listed& L : All) {
      Json V = Json::Object();
      V.Set("guid", Json(FormatGuid(L.Id.VendorGuid)));
      V.Set("name", Json(Utf16ToUtf8(L.Id.Name)));
      V.Set("attr", Json(L.Attributes));
      V.Set("size", Json((unsigned long long)L.Data.size()));
      Vars.Push(V);
      T.Row({FormatGuid(L.Id.VendorGuid) + "-" + Utf16ToUtf8(L.Id.Name), ShortAttributes(L.Attributes),
             std::to_string(L.Data.size())});
    }
    O.Object.Set("variables", Vars);
    O.Human = T.Render();
    if (St != 0) O.Human += "list: the enumeration stopped: " + StatusText(St) + "\n";
    return O;
  }
  if (C == "import") {
    Json Results = Json::Array();
    int Refused = 0, Done = 0;
    for (const Json& V : R.Import.Find("variables")->Elements()) {
      VariableId Id;
      Id.Name = Utf8ToUtf16(V.Find("name")->String());
      Id.VendorGuid = *ParseGuid(V.Find("guid")->String());
      uint32_t Attr = (uint32_t)*V.Find("attr")->Unsigned();
      Bytes Data = *ParseHex(V.Find("data")->String());
      uint64_t St = S.Set(Id, Attr, Data);
      Json X = Json::Object();
      X.Set("name", Json(Utf16ToUtf8(Id.Name)));
      X.Set("guid", Json(FormatGuid(Id.VendorGuid)));
      X.Set("attr", Json(Attr));
      X.Set("status", Json(StatusName(St)));
      X.Set("code", Json(StatusCode(St)));
      std::string Note;
      if (St != 0 && (Attr & 0x30)) Note = "; an authenticated variable needs signed data";
      O.Human += "import " + Describe(Id) + ": " + StatusText(St) + Note + "\n";
      Results.Push(X);
      (St == 0 ? Done : Refused)++;
    }
    O.Object.Set("variables", Results);
    O.Object.Set("imported", Json(Done));
    O.Object.Set("refused", Json(Refused));
    SetStatus(O, Refused ? 0x800000000000000Full : 0);  // any refusal: EFI_ACCESS_DENIED overall
    O.Refused = Refused != 0;
    O.Wrote = Done != 0;
    O.Human += std::to_string(Done) + " imported, " + std::to_string(Refused) + " refused\n";
    return O;
  }
  if (C == "smi") {
    SmiResult X = S.Smi(R.PolicyHandler, R.Value, R.Misalign, R.SmiSize);
    O.Object.Set("handler", Json(R.PolicyHandler ? "policy" : "variable"));
    O.Object.Set("return", Json(StatusName(X.Return)));
    O.Object.Set("buffer", Json(ToHex(X.Buffer)));
    O.Human = "return " + StatusName(X.Return) + "\nbuffer " + ToHex(X.Buffer) + "\n";
    O.Wrote = true;
    return O;
  }
  if (C == "enroll") {
    Json Results = Json::Array();
    int Refused = 0;
    for (const auto& [Id, Data] : R.Updates) {
      uint64_t St = S.Set(Id, R.Attributes, Data);
      Json X = Json::Object();
      Identify(X, Id);
      X.Set("status", Json(StatusName(St)));
      X.Set("code", Json(StatusCode(St)));
      Results.Push(X);
      O.Human += "enroll " + Describe(Id) + ": " + StatusText(St) + "\n";
      if (St != 0) Refused++;
    }
    O.Object.Set("updates", Results);
    for (const char16_t* Name : {u"SetupMode", u"SecureBoot", u"VendorKeys"}) {
      Bytes V;
      uint32_t Attr = 0;
      std::string Key = Utf16ToUtf8(Name);
      if (S.Get(VariableId{GlobalVariableGuid, Name}, V, Attr) == 0 && V.size() == 1) {
        O.Object.Set(Key, Json((unsigned)V[0]));
        O.Human += Key + " " + std::to_string(V[0]) + "\n";
      } else {
        O.Object.Set(Key, Json());
        O.Human += Key + " (absent)\n";
      }
    }
    SetStatus(O, Refused ? 0x800000000000001Aull : 0);  // a refused update: EFI_SECURITY_VIOLATION overall
    O.Refused = Refused != 0;
    O.Wrote = Refused < (int)R.Updates.size();
    return O;
  }
  if (C == "policy") {
    Bytes E;
    uint64_t St = S.DumpPolicies(E);
    SetStatus(O, St);
    O.Refused = St != 0;
    static const char* Locks[] = {"none", "now", "on-create", "on-var-state"};
    Json List = Json::Array();
    Table T({"namespace", "name", "min", "max", "required", "forbidden", "lock"});
    size_t At = 0;
    while (At + 44 <= E.size()) {
      const uint8_t* P = E.data() + At;
      uint16_t Size = (uint16_t)(P[4] | P[5] << 8);
      uint16_t NameOffset = (uint16_t)(P[6] | P[7] << 8);
      if (Size < 44 || At + Size > E.size() || NameOffset < 44 || NameOffset > Size) break;
      auto U32 = [&](size_t Off) { return (uint32_t)(P[Off] | P[Off + 1] << 8 | P[Off + 2] << 16 | (uint32_t)P[Off + 3] << 24); };
      auto Name16 = [&](size_t From, size_t To) {
        std::u16string N;
        for (size_t i = From; i + 1 < To; i += 2) {
          char16_t Ch = (char16_t)(P[i] | P[i + 1] << 8);
          if (!Ch) break;
          N.push_back(Ch);
        }
        return Utf16ToUtf8(N);
      };
      Guid Ns = GuidFromBytes(P + 8);
      std::string Name = Name16(NameOffset, Size);
      uint8_t Lock = P[40];
      Json X = Json::Object();
      X.Set("namespace", Json(FormatGuid(Ns)));
      X.Set("name", NameOffset == Size ? Json() : Json(Name));
      X.Set("min_size", Json(U32(24)));
      X.Set("max_size", Json(U32(28)));
      X.Set("required", Json(U32(32)));
      X.Set("forbidden", Json(U32(36)));
      X.Set("lock", Json(Lock < 4 ? Locks[Lock] : std::to_string(Lock).c_str()));
      std::string LockText = Lock < 4 ? Locks[Lock] : std::to_string(Lock);
      if (Lock == 3 && NameOffset >= 62) {
        Guid Sg = GuidFromBytes(P + 44);
        std::string StateName = Name16(62, NameOffset);
        X.Set("state_guid", Json(FormatGuid(Sg)));
        X.Set("state_name", Json(StateName));
        X.Set("state_value", Json((unsigned)P[60]));
        LockText += " (" + StateName + " = " + std::to_string(P[60]) + ")";
      }
      List.Push(X);
      std::string Alias = GuidAlias(Ns);
      T.Row({Alias.empty() ? FormatGuid(Ns) : "{" + Alias + "}", NameOffset == Size ? "*" : Name,
             std::to_string(U32(24)), U32(28) == 0xFFFFFFFF ? "-" : std::to_string(U32(28)), ShortAttributes(U32(32)),
             ShortAttributes(U32(36)), LockText});
      At += Size;
    }
    O.Object.Set("policies", List);
    O.Human = T.Empty() ? "no policies registered\n" : T.Render();
    if (St != 0) O.Human += "policy: the dump failed: " + StatusText(St) + "\n";
    return O;
  }
  if (C == "ready-to-lock") {
    S.ReadyToLock();
    SetStatus(O, 0);
    O.Human = "ready-to-lock delivered\n";
    return O;
  }
  if (C == "end-of-pre-boot") {
    S.EndOfPreBoot();
    SetStatus(O, 0);
    O.Human = "end of the pre-boot phase signalled\n";
    return O;
  }
  if (C == "exit-boot-services") {
    uint64_t St = S.ExitBootServices();
    SetStatus(O, St);
    O.Human = "exit-boot-services: " + StatusText(St) + "\n";
    return O;
  }
  if (C == "reboot") {
    uint64_t St = S.Reboot();
    SetStatus(O, St);
    O.Human = "reboot: the driver started with " + StatusText(St) + "\n";
    return O;
  }
  if (C == "power-cut") {
    S.PowerCut(R.N, R.Torn);
    SetStatus(O, 0);
    O.Object.Set("bytes", Json((unsigned long long)R.N));
    O.Object.Set("torn", Json(R.Torn));
    O.Human = "power cut armed after " + std::to_string(R.N) + " more bytes" + (R.Torn ? " (torn)" : "") + "\n";
    return O;
  }
  if (C == "flash-fail") {
    S.FailFlash(R.Fail, R.N);
    SetStatus(O, 0);
    const char* K = R.Fail == Session::FailKind::Write ? "write" : R.Fail == Session::FailKind::Erase ? "erase" : "enable";
    O.Object.Set("kind", Json(K));
    O.Object.Set("n", Json((unsigned long long)R.N));
    O.Human = std::string("flash ") + K + " number " + std::to_string(R.N) + " from now will fail\n";
    return O;
  }
  SetStatus(O, 0x8000000000000003ull);
  return O;
}

}  // namespace varsmm
