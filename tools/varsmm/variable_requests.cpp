// The requests about variables: get, set, append, delete, lock, info, list, export, import.
#include <ctime>

#include "image.h"
#include "layout.h"
#include "request_kit.h"
#include "table.h"

namespace varsmm {

namespace {

// NAME [--guid G]: the variable a request is about.
bool ParseNamed(const Args& A, Request& R, std::string& Error) {
  // Also guarantees that Positional[0] exists for the next step. R.Cmd goes into the usage text,
  // so it must be set before parsing.
  if (!TakesWords(A, 1, R.Cmd + " NAME [--guid G] ...", Error)) return false;
  auto Id = ParseVariableId(A.Positional[0], A.Get("--guid"), Error);
  if (!Id) return false;
  R.Id = *Id;
  return true;
}

// --attrs, or Default without it.
bool ParseAttributesOption(const Args& A, uint32_t Default, Request& R, std::string& Error) {
  // The default is stored without setting HasAttributes, so a request can still show whether the
  // user gave --attrs.
  R.Attributes = Default;
  if (!A.Has("--attrs")) return true;
  auto Value = ParseAttributes(A.Get("--attrs"));
  if (!Value) {
    Error = "--attrs takes a number or a comma list of NV,BS,RT,HR,AW,AT,AP";
    return false;
  }
  R.Attributes = *Value;
  R.HasAttributes = true;
  return true;
}

// Exactly one of the value options.
bool ParseOneValue(const Args& A, Request& R, std::string& Error) {
  // Goes through all options before judging the count, so both a missing value and a second one
  // are refused. A value that does not parse ends the loop early with its own error.
  int Given = 0;
  for (const auto& O : A.Options)
    if (IsValueOption(O.first)) {
      Given++;
      auto Value = ParseValue(O.first, O.second, Error);
      if (!Value) return false;
      R.Value = *Value;
    }
  if (Given != 1) {
    Error = R.Cmd + " takes exactly one value: --string, --wstring, --hex, --u8, --u16, --u32, --u64 or --data-file";
    return false;
  }
  return true;
}

constexpr uint32_t NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

bool ParseGet(const Args& A, Request& R, std::string& Error) {
  if (!ParseNamed(A, R, Error)) return false;
  R.Raw = A.Has("--raw");
  // A plain flag here, selecting the output form; for set, the same option name carries the value.
  R.HexOut = A.Has("--hex");
  if (R.Raw && R.HexOut) {
    Error = "get takes --raw or --hex, not both";
    return false;
  }
  return true;
}

bool ParseSet(const Args& A, Request& R, std::string& Error) {
  return ParseNamed(A, R, Error) && ParseAttributesOption(A, NvBsRt, R, Error) && ParseOneValue(A, R, Error);
}

bool ParseAppend(const Args& A, Request& R, std::string& Error) {
  if (!ParseNamed(A, R, Error) || !ParseAttributesOption(A, NvBsRt, R, Error)) return false;
  // Added after the option is parsed, since that step overwrites Attributes. An explicit --attrs
  // therefore gets the append bit too: NV,BS,RT is 0x7 and becomes 0x47.
  R.Attributes |= EFI_VARIABLE_APPEND_WRITE;
  return ParseOneValue(A, R, Error);
}

// Attributes default to 0 here, not to NV, BS and RT: with the empty data that RunDelete sends,
// the write asks for removal.
bool ParseDelete(const Args& A, Request& R, std::string& Error) {
  return ParseNamed(A, R, Error) && ParseAttributesOption(A, 0, R, Error);
}

bool ParseLock(const Args& A, Request& R, std::string& Error) { return ParseNamed(A, R, Error); }

bool ParseInfo(const Args& A, Request& R, std::string& Error) {
  return ParseAttributesOption(A, NvBsRt, R, Error) && TakesWords(A, 0, "info [--attrs A]", Error);
}

bool ParseExport(const Args& A, Request& R, std::string& Error) {
  R.All = A.Has("--all");
  return ParseNoWords(A, R, Error);
}

// Reads and checks the whole file before the boot. RunImport dereferences the same fields without
// testing them, so a check loosened here has to be added there.
bool ParseImport(const Args& A, Request& R, std::string& Error) {
  if (!TakesWords(A, 1, "import FILE.json", Error)) return false;
  R.File = A.Positional[0];
  Bytes Text;
  if (!ReadFile(R.File, Text, Error)) return false;
  auto Doc = Json::Parse(std::string(Text.begin(), Text.end()), Error);
  if (!Doc) {
    Error = R.File + ": " + Error;
    return false;
  }
  const Json* Vars = Doc->Find("variables");
  if (!Doc->IsObject() || !Vars || !Vars->IsArray()) {
    Error = R.File + ": not a variable file (an object with a \"variables\" list)";
    return false;
  }
  for (const Json& V : Vars->Elements()) {
    const Json* Name = V.Find("name");
    const Json* G = V.Find("guid");
    const Json* Attr = V.Find("attr");
    const Json* Data = V.Find("data");
    // The parsed GUID and hex data are thrown away; this pass only proves that they parse. The
    // limit on "attr" makes the later cast to 32 bits lossless.
    if (!Name || !Name->IsString() || !G || !G->IsString() || !ParseGuid(G->String()) || !Attr ||
        !Attr->Unsigned() || *Attr->Unsigned() > 0xFFFFFFFFull || !Data || !Data->IsString() ||
        !ParseHex(Data->String())) {
      Error = R.File + ": every variable needs \"name\", \"guid\", \"attr\" (a number) and \"data\" (hex)";
      return false;
    }
  }
  // The request keeps the parsed document, so the run does not depend on the file staying
  // unchanged.
  R.Import = *Doc;
  return true;
}

void RunGet(Session& S, const Request& R, Outcome& O) {
  Bytes Data;
  uint32_t Attr = 0;
  uint64_t St = S.Get(R.Id, Data, Attr);
  SetStatus(O, St);
  Identify(O.Object, R.Id);
  // A failed read still reports the status and the variable's identity, but no attributes, size or
  // data.
  if (St != EFI_SUCCESS) {
    O.Refused = true;
    O.Human = "get " + DescribeVariable(R.Id) + ": " + StatusText(St) + "\n";
    return;
  }
  O.Object.Set("attr", Json(Attr));
  O.Object.Set("size", Json((unsigned long long)Data.size()));
  O.Object.Set("data", Json(ToHex(Data)));
  // Raw output returns before any text is built, leaving Human empty; the JSON fields are already
  // filled in.
  if (R.Raw) {
    O.Raw = true;
    O.RawBytes = Data;
    return;
  }
  if (R.HexOut) {
    O.Human = ToHex(Data) + "\n";
    return;
  }
  std::string H = "GUID: " + DescribeGuid(R.Id.VendorGuid) + "\nName: \"" + Utf16ToUtf8(R.Id.Name) +
                  "\"\nAttributes:\n";
  for (const std::string& Name : AttributeNames(Attr)) H += "\t" + Name + "\n";
  H += "Size: " + std::to_string(Data.size()) + "\n";
  // An empty result means either that the data is not text or that there is none, so the branches
  // below test for empty data before falling back on a hex dump.
  std::string Text = DataAsText(Data);
  if (!Text.empty())
    H += "Value: " + Text + "\n";
  else if (Data.empty())
    H += "Value: (empty)\n";
  else
    H += "Value:\n" + HexDump(Data);
  O.Human = H;
}

namespace {

// Shared by RunSet and RunDelete. Any status other than EFI_SUCCESS counts as refused, so exactly
// one of Refused and Wrote ends up true. WithSize is false for a delete, where a size of 0 would
// say nothing.
void Write(Session& S, const Request& R, Outcome& O, const Bytes& Data, bool WithSize) {
  uint64_t St = S.Set(R.Id, R.Attributes, Data);
  SetStatus(O, St);
  Identify(O.Object, R.Id);
  O.Object.Set("attr", Json(R.Attributes));
  if (WithSize) O.Object.Set("size", Json((unsigned long long)Data.size()));
  O.Refused = St != EFI_SUCCESS;
  O.Wrote = St == EFI_SUCCESS;
  O.Human = R.Cmd + " " + DescribeVariable(R.Id) + ": " + StatusText(St) + "\n";
}

}  // namespace

void RunSet(Session& S, const Request& R, Outcome& O) { Write(S, R, O, R.Value, true); }

// By the UEFI rules for SetVariable, a write without data deletes the variable, so no separate
// driver call is needed.
void RunDelete(Session& S, const Request& R, Outcome& O) { Write(S, R, O, Bytes(), false); }

void RunLock(Session& S, const Request& R, Outcome& O) {
  uint64_t St = S.Lock(R.Id);
  SetStatus(O, St);
  Identify(O.Object, R.Id);
  O.Refused = St != EFI_SUCCESS;
  // Explains the statuses that have a known cause here; any other status is printed without an
  // addition. Wrote stays false even on success, since a lock stores no variable data.
  std::string Why;
  if (St == EFI_SUCCESS) Why = "; from ready-to-lock on, writes of it from outside SMM are refused (until a reboot)";
  else if (St == EFI_ACCESS_DENIED) Why = "; variables are locked only before ready-to-lock";
  else if (St == EFI_WRITE_PROTECTED) Why = "; the policy engine is locked (ready-to-lock has passed)";
  else if (St == EFI_ALREADY_STARTED) Why = "; a policy for exactly this name is registered already";
  O.Human = "lock " + DescribeVariable(R.Id) + ": " + StatusText(St) + Why + "\n";
}

void RunInfo(Session& S, const Request& R, Outcome& O) {
  uint64_t Max = 0, Rem = 0, MaxVar = 0;
  uint64_t St = S.Query(R.Attributes, Max, Rem, MaxVar);
  SetStatus(O, St);
  O.Object.Set("attr", Json(R.Attributes));
  O.Refused = St != EFI_SUCCESS;
  // On failure the storage figures are left out of the object, so a reader cannot take their zeros
  // for real limits.
  if (St != EFI_SUCCESS) {
    O.Human = "info: " + StatusText(St) + "\n";
    return;
  }
  O.Object.Set("max_storage", Json((unsigned long long)Max));
  O.Object.Set("remaining", Json((unsigned long long)Rem));
  O.Object.Set("max_variable", Json((unsigned long long)MaxVar));
  Table T({"attributes", ShortAttributes(R.Attributes)});
  T.Row({"maximum storage", std::to_string(Max)});
  T.Row({"remaining", std::to_string(Rem)});
  T.Row({"maximum variable size", std::to_string(MaxVar)});
  O.Human = T.Render();
}

namespace {

// Status belongs to the read of this one variable; the status of the walk itself is what Enumerate
// returns.
struct Listed {
  VariableId Id;
  uint32_t Attributes = 0;
  Bytes Data;
  uint64_t Status = 0;
};

// Every variable in enumeration order, each read back; the status that stopped the walk, or
// EFI_SUCCESS at its end.
uint64_t Enumerate(Session& S, std::vector<Listed>& Out) {
  // An empty name starts the walk. GetNext then takes the previous name and GUID and replaces
  // both, so the two must be carried together from one round to the next.
  std::u16string Name;
  Guid G;
  // Bounds the walk at 100000 variables, in case the driver keeps returning names without reaching
  // an end.
  for (size_t Guard = 0; Guard < 100000; Guard++) {
    uint64_t St = S.GetNext(Name, G);
    if (St == EFI_NOT_FOUND) return EFI_SUCCESS;  // the end of the enumeration
    if (St != EFI_SUCCESS) return St;
    Listed L;
    L.Id = {G, Name};
    // A variable that cannot be read is kept along with its status: RunList still shows it, while
    // RunExport leaves it out.
    L.Status = S.Get(L.Id, L.Data, L.Attributes);
    Out.push_back(L);
  }
  return EFI_ABORTED;  // an enumeration that never ends
}

// Seconds since 1970 as the 16 bytes of an EFI_TIME (UTC).
Bytes EfiTimeFromSeconds(uint64_t Seconds) {
  // Bytes 7 to 15 stay zero, which includes the nanoseconds and the time zone, where 0 means UTC.
  // For 86400 seconds the result starts B2 07 01 02 00 00 00: 1970 is 0x07B2, low byte first, then
  // January 2 at midnight.
  Bytes T(16, 0);
  std::time_t When = (std::time_t)Seconds;
  std::tm Tm{};
  if (!gmtime_r(&When, &Tm)) return T;
  unsigned Year = (unsigned)Tm.tm_year + 1900;
  T[0] = (uint8_t)Year;
  T[1] = (uint8_t)(Year >> 8);
  // tm_mon counts from 0, while EFI_TIME counts months from 1.
  T[2] = (uint8_t)(Tm.tm_mon + 1);
  T[3] = (uint8_t)Tm.tm_mday;
  T[4] = (uint8_t)Tm.tm_hour;
  T[5] = (uint8_t)Tm.tm_min;
  T[6] = (uint8_t)Tm.tm_sec;
  return T;
}

}  // namespace

void RunList(Session& S, const Request&, Outcome& O) {
  std::vector<Listed> All;
  uint64_t St = Enumerate(S, All);
  SetStatus(O, St);
  O.Refused = St != EFI_SUCCESS;
  Json Vars = Json::Array();
  Table T({"variable", "attributes", "size"});
  // Variables gathered before a failed step are still listed; the message added after the table
  // says that the walk stopped early.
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
  if (St != EFI_SUCCESS) O.Human += "list: the enumeration stopped: " + StatusText(St) + "\n";
}

// The layout of virt-firmware's JSON variable files.
void RunExport(Session& S, const Request& R, Outcome& O) {
  std::vector<Listed> All;
  uint64_t St = Enumerate(S, All);
  SetStatus(O, St);
  O.Refused = St != EFI_SUCCESS;
  Json Doc = Json::Object();
  Doc.Set("version", Json(2));
  Json Vars = Json::Array();
  // Time stamps come from the records on flash: the driver keeps them as seconds.
  Bytes Flash = S.Flash();
  // The copy holds just the flash region, so the geometry starts at offset 0 with the session's
  // own area size and spare flag.
  ImageReport Image = ReadImage(Flash, Geometry{0, S.AreaSize(), S.HasSpare()});
  // Without a loaded store there are no records to search, and the time stamps below stay zero.
  const StoreReport* Store = Image.Loaded >= 0 ? &Image.Stores[Image.Loaded] : nullptr;
  for (const Listed& L : All) {
    // What an import should take back: volatile status variables would land in flash.
    if (L.Status != EFI_SUCCESS || (!R.All && !(L.Attributes & EFI_VARIABLE_NON_VOLATILE))) continue;
    Json V = Json::Object();
    V.Set("name", Json(Utf16ToUtf8(L.Id.Name)));
    V.Set("guid", Json(FormatGuid(L.Id.VendorGuid)));
    V.Set("attr", Json(L.Attributes));
    V.Set("data", Json(ToHex(L.Data)));
    if (L.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
      // Stays all zero unless a record on flash with the same name and GUID carries a nonzero
      // stamp. If several match, the last one in the store's order wins.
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
  // Replaces whatever the object held, so the output is just the variable document, in the shape
  // that ParseImport reads back.
  O.Object = Doc;
  O.Human = Doc.Dump(2) + "\n";
}

// Writes the variables one by one in file order and goes on after a refusal, so a file can be
// taken in part. With three variables and one refused, the summary reads "2 imported, 1 refused"
// and both Refused and Wrote are true.
void RunImport(Session& S, const Request& R, Outcome& O) {
  Json Results = Json::Array();
  int Refused = 0, Done = 0;
  for (const Json& V : R.Import.Find("variables")->Elements()) {
    VariableId Id;
    Id.Name = Utf8ToUtf16(V.Find("name")->String());
    // ParseImport has already shown that these fields exist and parse, which is what permits the
    // unchecked dereferences here.
    Id.VendorGuid = *ParseGuid(V.Find("guid")->String());
    uint32_t Attr = (uint32_t)*V.Find("attr")->Unsigned();
    Bytes Data = *ParseHex(V.Find("data")->String());
    uint64_t St = S.Set(Id, Attr, Data);
    Json X = Json::Object();
    Identify(X, Id);
    X.Set("attr", Json(Attr));
    X.Set("status", Json(StatusName(St)));
    X.Set("code", Json(StatusCode(St)));
    std::string Note;
    // An export holds only a variable's value and not the signed header that an authenticated
    // write must begin with, so writing such an entry back is likely to be refused. The note tells
    // the user why.
    if (St != EFI_SUCCESS &&
        (Attr & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)))
      Note = "; an authenticated variable needs signed data";
    O.Human += "import " + DescribeVariable(Id) + ": " + StatusText(St) + Note + "\n";
    Results.Push(X);
    (St == EFI_SUCCESS ? Done : Refused)++;
  }
  O.Object.Set("variables", Results);
  O.Object.Set("imported", Json(Done));
  O.Object.Set("refused", Json(Refused));
  SetStatus(O, Refused ? EFI_ACCESS_DENIED : EFI_SUCCESS);  // any refusal: EFI_ACCESS_DENIED overall
  O.Refused = Refused != 0;
  // One accepted write is enough, as the image has then changed whatever happened to the others.
  O.Wrote = Done != 0;
  O.Human += std::to_string(Done) + " imported, " + std::to_string(Refused) + " refused\n";
}

}  // namespace varsmm
