// The request commands: one row per command, in the order --help lists them. The handlers are
// in variable_requests.cpp, key_requests.cpp and platform_requests.cpp.
#include "requests.h"

#include "request_kit.h"

namespace varsmm {

namespace {

const std::set<std::string> ValueOptions = {"--string", "--wstring", "--hex", "--u8",
                                            "--u16",    "--u32",     "--u64", "--data-file"};

OptionSpec WithValue(std::set<std::string> Valued) {
  Valued.insert(ValueOptions.begin(), ValueOptions.end());
  return {{}, Valued};
}

const RequestCommand Commands[] = {
    // name                 options (flags, valued)                          script only  on the image
    {"list",                {},                                              false, Effect::Reads,      ParseNoWords,   RunList},
    {"get",                 {{"--raw", "--hex"}, {"--guid"}},                false, Effect::Reads,      ParseGet,       RunGet},
    {"set",                 WithValue({"--guid", "--attrs"}),                false, Effect::WritesOne,  ParseSet,       RunSet},
    {"append",              WithValue({"--guid", "--attrs"}),                false, Effect::WritesOne,  ParseAppend,    RunSet},
    {"delete",              {{}, {"--guid", "--attrs"}},                     false, Effect::WritesOne,  ParseDelete,    RunDelete},
    {"info",                {{}, {"--attrs"}},                               false, Effect::Reads,      ParseInfo,      RunInfo},
    {"export",              {{"--all"}, {}},                                 false, Effect::Reads,      ParseExport,    RunExport},
    {"import",              {},                                              false, Effect::WritesEach, ParseImport,    RunImport},
    {"smi",                 {{}, {"--handler", "--hex", "--in", "--misalign", "--size"}},
                                                                             false, Effect::Reads,      ParseSmi,       RunSmi},
    {"enroll",              {{"--append"}, {"--pk", "--kek", "--db", "--dbx", "--dbt", "--dbr"}},
                                                                             false, Effect::WritesEach, ParseEnroll,    RunEnroll},
    {"policy",              {},                                              false, Effect::Reads,      ParseNoWords,   RunPolicy},
    {"lock",                {{}, {"--guid"}},                                true,  Effect::Reads,      ParseLock,      RunLock},
    {"ready-to-lock",       {},                                              true,  Effect::Reads,      ParseNoWords,   RunReadyToLock},
    {"exit-boot-services",  {},                                              true,  Effect::Reads,      ParseNoWords,   RunExitBootServices},
    {"end-of-pre-boot",     {},                                              true,  Effect::Reads,      ParseNoWords,   RunEndOfPreBoot},
    {"reboot",              {},                                              true,  Effect::Reads,      ParseNoWords,   RunReboot},
    {"power-cut",           {},                                              true,  Effect::Reads,      ParsePowerCut,  RunPowerCut},
    {"flash-fail",          {},                                              true,  Effect::Reads,      ParseFlashFail, RunFlashFail},
};

}  // namespace

const RequestCommand* FindRequestCommand(const std::string& Name) {
  for (const RequestCommand& C : Commands)
    if (Name == C.Name) return &C;
  return nullptr;
}

bool ParseRequest(const std::string& Cmd, const Args& A, Request& R, std::string& Error) {
  R.Cmd = Cmd;
  const RequestCommand* C = FindRequestCommand(Cmd);
  if (!C) {
    Error = "unknown request '" + Cmd + "'";
    return false;
  }
  return C->Parse(A, R, Error);
}

Outcome Execute(Session& S, const Request& R) {
  Outcome O;
  O.Object = Json::Object();
  if (R.Line) O.Object.Set("line", Json(R.Line));
  O.Object.Set("cmd", Json(R.Cmd));
  if (const RequestCommand* C = FindRequestCommand(R.Cmd))
    C->Run(S, R, O);
  else
    SetStatus(O, EFI_UNSUPPORTED);
  return O;
}

bool Count(const Args& A, size_t N, const std::string& Usage, std::string& Error) {
  if (A.Positional.size() != N) {
    Error = "usage: " + Usage;
    return false;
  }
  return true;
}

bool ParseNoWords(const Args& A, Request& R, std::string& Error) { return Count(A, 0, R.Cmd, Error); }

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

std::string Describe(const VariableId& Id) {
  std::string Alias = GuidAlias(Id.VendorGuid);
  return (Alias.empty() ? FormatGuid(Id.VendorGuid) : "{" + Alias + "}") + "-" + Utf16ToUtf8(Id.Name);
}

void Identify(Json& J, const VariableId& Id) {
  J.Set("name", Json(Utf16ToUtf8(Id.Name)));
  J.Set("guid", Json(FormatGuid(Id.VendorGuid)));
}

}  // namespace varsmm
