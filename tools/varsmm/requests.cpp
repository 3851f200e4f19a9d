// The request commands: one row per command. The handlers are in variable_requests.cpp,
// key_requests.cpp and platform_requests.cpp.
#include "requests.h"

#include "request_kit.h"

namespace varsmm {

namespace {

// The valued options and the value options (--string, --hex, ...).
OptionSpec WithValue(std::set<std::string> Valued) {
  // Valued is the function's own copy, so the caller's set is unchanged, and a name present in
  // both lists is kept once. The returned spec has no bare flags.
  for (const std::string& Name : ValueOptionNames()) Valued.insert(Name);
  return {{}, Valued};
}

// In each spec the first list holds bare flags and the second the options that take a value.
// Objects in one source file are initialised in the order they are defined, so these must stay
// above the Commands table that uses them.
const OptionSpec NoOptions;
// --hex is a bare flag here but takes a value in SetOptions and SmiOptions, so the specs cannot be
// merged into one.
const OptionSpec GetOptions = {{"--raw", "--hex"}, {"--guid"}};
const OptionSpec SetOptions = WithValue({"--guid", "--attrs"});
const OptionSpec DeleteOptions = {{}, {"--guid", "--attrs"}};
const OptionSpec InfoOptions = {{}, {"--attrs"}};
const OptionSpec ExportOptions = {{"--all"}, {}};
const OptionSpec SmiOptions = {{}, {"--handler", "--hex", "--in", "--misalign", "--size"}};
const OptionSpec EnrollOptions = {{"--append"}, {"--pk", "--kek", "--db", "--dbx", "--dbt", "--dbr"}};
const OptionSpec LockOptions = {{}, {"--guid"}};

// A new command needs a row here and its handlers declared in request_kit.h. Names must be unique,
// since the lookup stops at the first match. set and append share options and RunSet; only their
// parse functions differ.
const RequestCommand Commands[] = {
    // name                options        script only  on the image        parse           run
    {"list",               NoOptions,     false,       Effect::Reads,      ParseNoWords,   RunList},
    {"get",                GetOptions,    false,       Effect::Reads,      ParseGet,       RunGet},
    {"set",                SetOptions,    false,       Effect::WritesOne,  ParseSet,       RunSet},
    {"append",             SetOptions,    false,       Effect::WritesOne,  ParseAppend,    RunSet},
    {"delete",             DeleteOptions, false,       Effect::WritesOne,  ParseDelete,    RunDelete},
    {"info",               InfoOptions,   false,       Effect::Reads,      ParseInfo,      RunInfo},
    {"export",             ExportOptions, false,       Effect::Reads,      ParseExport,    RunExport},
    {"import",             NoOptions,     false,       Effect::WritesEach, ParseImport,    RunImport},
    {"smi",                SmiOptions,    false,       Effect::Reads,      ParseSmi,       RunSmi},
    {"enroll",             EnrollOptions, false,       Effect::WritesEach, ParseEnroll,    RunEnroll},
    {"policy",             NoOptions,     false,       Effect::Reads,      ParseNoWords,   RunPolicy},
    {"lock",               LockOptions,   true,        Effect::Reads,      ParseLock,      RunLock},
    {"ready-to-lock",      NoOptions,     true,        Effect::Reads,      ParseNoWords,   RunReadyToLock},
    {"exit-boot-services", NoOptions,     true,        Effect::Reads,      ParseNoWords,   RunExitBootServices},
    {"end-of-pre-boot",    NoOptions,     true,        Effect::Reads,      ParseNoWords,   RunEndOfPreBoot},
    {"reboot",             NoOptions,     true,        Effect::Reads,      ParseNoWords,   RunReboot},
    {"power-cut",          NoOptions,     true,        Effect::Reads,      ParsePowerCut,  RunPowerCut},
    {"flash-fail",         NoOptions,     true,        Effect::Reads,      ParseFlashFail, RunFlashFail},
};

}  // namespace

// The match is exact, including case. The pointer leads into the static table, so it stays valid
// and must not be freed; nullptr means an unknown name.
const RequestCommand* FindRequestCommand(const std::string& Name) {
  for (const RequestCommand& C : Commands)
    if (Name == C.Name) return &C;
  return nullptr;
}

bool ParseRequest(const std::string& Cmd, const Args& A, Request& R, std::string& Error) {
  // Set before the handler is called: ParseNoWords builds its usage text from R.Cmd, and Execute
  // later finds the command by it again.
  R.Cmd = Cmd;
  const RequestCommand* C = FindRequestCommand(Cmd);
  if (!C) {
    Error = "unknown request '" + Cmd + "'";
    return false;
  }
  return C->Parse(A, R, Error);
}

// Expects a Request that ParseRequest accepted. The object is created before Run because the
// handlers add their keys to it.
Outcome Execute(Session& S, const Request& R) {
  Outcome O;
  O.Object = Json::Object();
  // A Line of 0 means the request has no line number, and the key is left out.
  if (R.Line) O.Object.Set("line", Json(R.Line));
  O.Object.Set("cmd", Json(R.Cmd));
  // ParseRequest refuses unknown names already; a Request filled in some other way ends as
  // EFI_UNSUPPORTED, not as a crash.
  if (const RequestCommand* C = FindRequestCommand(R.Cmd))
    C->Run(S, R, O);
  else
    SetStatus(O, EFI_UNSUPPORTED);
  return O;
}

bool TakesWords(const Args& A, size_t N, const std::string& Usage, std::string& Error) {
  if (A.Positional.size() != N) {
    Error = "usage: " + Usage;
    return false;
  }
  return true;
}

// R.Cmd must be set by now: "reboot now" fails with "usage: reboot".
bool ParseNoWords(const Args& A, Request& R, std::string& Error) { return TakesWords(A, 0, R.Cmd, Error); }

// O.Object must already be a JSON object, as Execute makes it. A handler that skips this call,
// such as RunSmi, leaves HasStatus at its default.
void SetStatus(Outcome& O, uint64_t Status) {
  O.HasStatus = true;
  O.Status = Status;
  O.Object.Set("status", Json(StatusName(Status)));
  O.Object.Set("code", Json(StatusCode(Status)));
}

std::string StatusText(uint64_t Status) {
  std::string Meaning = StatusMeaning(Status);
  return StatusName(Status) + (Meaning.empty() ? "" : " (" + Meaning + ")");
}

void Identify(Json& J, const VariableId& Id) {
  J.Set("name", Json(Utf16ToUtf8(Id.Name)));
  J.Set("guid", Json(FormatGuid(Id.VendorGuid)));
}

}  // namespace varsmm
