// Commands that boot the driver: one request, or a script of them (run).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "args.h"
#include "booting.h"
#include "commands.h"
#include "image.h"
#include "platform/hob.h"
#include "requests.h"
#include "session.h"
#include "platform/store_set.h"
#include "vss.h"

namespace varsmm {

namespace {

// One row of a table that maps an option word to its value.
template <typename T>
struct Choice {
  const char* Word;
  T Value;
};
const Choice<Via> Routes[] = {{"comm", Via::Comm}, {"smm", Via::Smm}};
const Choice<Phase> Phases[] = {{"boot", Phase::Boot}, {"locked", Phase::Locked}, {"runtime", Phase::Runtime}};
// The store-location HOB's flags, each set by an option.
const Choice<uint32_t> HobFlagOptions[] = {
    {"--mfg", SET_MFG_MODE}, {"--defaults-first", SET_DEFAULTS_FIRST}, {"--reset-defaults", SET_RESET_REQUESTED}};

// Matches the whole word, case included. Without a match Out keeps its value, and the caller words
// the error.
template <typename T, size_t N>
bool Choose(const std::string& Word, const Choice<T> (&Choices)[N], T& Out) {
  for (const Choice<T>& C : Choices)
    if (Word == C.Word) {
      Out = C.Value;
      return true;
    }
  return false;
}

}  // namespace

// Adds to the options a command already has, so that a single ParseArgs call accepts both kinds.
void AddBootOptions(OptionSpec& Spec) {
  Spec.Flags.insert({"--json", "--mfg", "--defaults-first", "--reset-defaults"});
  Spec.Valued.insert({"--via", "--defaults", "--phase", "--import-vss", "--offset", "--area-size"});
}

// Returns the exit status to start from: 1 if anything was left behind, else 0. The list is null
// without --import-vss and is filled by the AfterBoot hook, so call this only after the session
// has started.
int ReportNotCarried(const BootOptions& O) {
  if (!O.NotCarried || O.NotCarried->empty()) return 0;
  for (const std::string& L : *O.NotCarried) std::fprintf(stderr, "varsmm: --import-vss: not carried: %s\n", L.c_str());
  return 1;
}

bool BootArgs(const Args& A, BootOptions& O, std::string& Error) {
  // The default word goes through the same table as a typed one.
  if (!Choose(A.Get("--via", "comm"), Routes, O.Route)) {
    Error = "--via takes comm or smm";
    return false;
  }
  if (!Choose(A.Get("--phase", "boot"), Phases, O.BootPhase)) {
    Error = "--phase takes boot, locked or runtime";
    return false;
  }
  for (const Choice<uint32_t>& F : HobFlagOptions)
    if (A.Has(F.Word)) O.HobFlags |= F.Value;
  if (A.Has("--defaults")) {
    if (!ReadFile(A.Get("--defaults"), O.DefaultsFile, Error)) return false;
  } else {
    O.DefaultsFile = BuiltInDefaults();
  }
  if (A.Has("--import-vss")) {
    Bytes File, Store;
    Guid HobGuid;
    if (!ReadFile(A.Get("--import-vss"), File, Error)) return false;
    if (!ExtractVariableStore(File, HobGuid, Store, Error)) {
      Error = A.Get("--import-vss") + ": " + Error;
      return false;
    }
    O.Hobs.emplace_back(HobGuid, Store);
    // The HOB GUID tells which of the two variable layouts the store uses, and the parser has to
    // know it.
    bool Authenticated = HobGuid == FromEfi(AuthVariableStoreHobGuid);
    // The hook runs after this function has returned, so it shares ownership of the variables
    // instead of referring to locals.
    auto Variables = std::make_shared<std::vector<StoreVariable>>(StoreVariables(Store, Authenticated));
    O.NotCarried = std::make_shared<std::vector<std::string>>();
    // The hook and O hold the same list, which is how ReportNotCarried sees what the hook adds.
    // Capturing the pointer rather than O keeps the hook independent of the options object's
    // lifetime.
    auto NotCarried = O.NotCarried;
    O.AfterBoot = [Variables, NotCarried](Session& S) { CarryStore(S, *Variables, *NotCarried); };
  }
  return true;
}

namespace {

// Every script line becomes a request before the boot, so that a bad line changes nothing.
bool ParseScript(const std::string& Text, const std::string& Name, std::vector<Request>& Out, std::string& Error) {
  std::istringstream In(Text);
  std::string Line;
  int Number = 0;
  while (std::getline(In, Line)) {
    // Counts blank and comment lines too, so that messages and Request.Line match the script as an
    // editor shows it.
    Number++;
    size_t Hash = std::string::npos;
    bool Quote1 = false, Quote2 = false;
    for (size_t I = 0; I < Line.size(); I++) {
      char C = Line[I];
      if (C == '\'' && !Quote2) Quote1 = !Quote1;
      else if (C == '"' && !Quote1) Quote2 = !Quote2;
      else if (C == '#' && !Quote1 && !Quote2) {
        Hash = I;
        break;
      }
    }
    if (Hash != std::string::npos) Line = Line.substr(0, Hash);
    Words W;
    std::string E;
    if (!SplitWords(Line, W, E)) {
      Error = Name + ":" + std::to_string(Number) + ": " + E;
      return false;
    }
    if (W.empty()) continue;
    std::string Cmd = W[0];
    const RequestCommand* Command = FindRequestCommand(Cmd);
    if (!Command) {
      Error = Name + ":" + std::to_string(Number) + ": unknown request '" + Cmd + "'";
      return false;
    }
    // Fresh for each line, because ParseArgs appends to what it is given.
    Args A;
    Words Rest(W.begin() + 1, W.end());
    Request R;
    R.Line = Number;
    // A script line takes only its request's own options; boot options such as --via belong on the
    // run command itself. ParseRequest is skipped when ParseArgs fails, so E holds the first
    // error.
    if (!ParseArgs(Rest, Command->Options, A, E) || !ParseRequest(Cmd, A, R, E)) {
      Error = Name + ":" + std::to_string(Number) + ": " + E;
      return false;
    }
    Out.push_back(std::move(R));
  }
  return true;
}

void Print(const Outcome& O, bool AsJson) {
  // Raw data goes out byte for byte with no newline added, so it can be piped into a file.
  if (O.Raw && !AsJson) {
    std::fwrite(O.RawBytes.data(), 1, O.RawBytes.size(), stdout);
    return;
  }
  if (AsJson)
    std::printf("%s\n", O.Object.Dump().c_str());
  else
    std::fputs(O.Human.c_str(), stdout);
}

}  // namespace

// Runs in three stages: parse the arguments and all requests, boot a session on the image's
// region, then execute and write the flash back. Errors before execution end in Usage(). Otherwise
// the status is 2 if the image cannot be stored, 1 if a single request was refused or an import
// was incomplete, and 0 if neither happened.
int CmdBooting(const std::string& Command, const Words& Argv) {
  const RequestCommand* Single = FindRequestCommand(Command);  // null for run
  OptionSpec Spec = Single ? Single->Options : OptionSpec{};
  AddBootOptions(Spec);
  Args A;
  std::string Error;
  if (!ParseArgs(Argv, Spec, A, Error)) return Usage(Error);
  if (A.Positional.empty()) return Usage("usage: varsmm " + Command + " IMAGE ... (see varsmm --help)");
  BootOptions Boot;
  if (!BootArgs(A, Boot, Error)) return Usage(Error);
  bool AsJson = A.Has("--json");

  std::vector<Request> Requests;
  if (!Single) {
    if (A.Positional.size() != 2) return Usage("usage: varsmm run IMAGE SCRIPT|-");
    std::string Text;
    const std::string& Script = A.Positional[1];
    if (Script == "-") {
      std::ostringstream S;
      S << std::cin.rdbuf();
      Text = S.str();
    } else {
      Bytes B;
      if (!ReadFile(Script, B, Error)) return Usage(Error);
      Text.assign(B.begin(), B.end());
    }
    if (!ParseScript(Text, Script == "-" ? "stdin" : Script, Requests, Error)) return Usage(Error);
  } else {
    // Drops the image path, so that ParseRequest sees the same positionals as it would from a
    // script line.
    Args R = A;
    R.Positional.erase(R.Positional.begin());
    Request Q;
    if (!ParseRequest(Command, R, Q, Error)) return Usage(Error);
    Requests.push_back(std::move(Q));
  }

  ImageFile File;
  uint64_t Offset, Area;
  if (!GeometryArgs(A, Offset, Area, Error)) return Usage(Error);
  if (!File.Open(A.Positional[0], Offset, Area, Error)) return Usage(Error);
  // The session gets a copy of just the store's region; the file's own data is not touched until
  // Store() below.
  Bytes Region(File.Data.begin() + (long)File.Where.Offset,
               File.Data.begin() + (long)(File.Where.Offset + File.RegionSize()));
  Session S;
  if (!S.Start(Region, File.Where.AreaSize, File.Where.HasSpare, Boot, Error)) return Usage(Error);

  int Exit = ReportNotCarried(Boot);
  bool Changed = false;
  if (!Single) {
    bool Lost = false;
    for (const Request& R : Requests) {
      // After a power cut only a reboot may run. Other requests are reported as skipped, so each
      // script request still leaves a line in the output.
      if (Lost && R.Cmd != "reboot") {
        Json J = Json::Object();
        J.Set("line", Json(R.Line));
        J.Set("cmd", Json(R.Cmd));
        J.Set("skipped", Json(true));
        if (AsJson) std::printf("%s\n", J.Dump().c_str());
        else std::printf("[%d] %s: skipped (no power until the next reboot)\n", R.Line, R.Cmd.c_str());
        continue;
      }
      // Tells a cut during this request from power that was already gone, so that a reboot after a
      // cut is not itself reported as one.
      bool Before = S.PowerLost();
      if (!AsJson) std::printf("[%d] %s\n", R.Line, R.Cmd.c_str());
      Outcome O = Execute(S, R);
      // The outcome of an interrupted request is dropped and the cut is reported in its place.
      if (!Before && S.PowerLost()) {
        Lost = true;
        Json J = Json::Object();
        J.Set("line", Json(R.Line));
        J.Set("cmd", Json(R.Cmd));
        J.Set("power_cut", Json(true));
        if (AsJson) std::printf("%s\n", J.Dump().c_str());
        else std::printf("    power cut: the flash lost power during this request\n");
        continue;
      }
      // A reboot that brings the power back clears the flag here, and the requests after it run
      // again.
      Lost = S.PowerLost();
      if (AsJson) {
        Print(O, true);
      } else {
        // Raw bytes would garble the indented log, so a placeholder line takes their place.
        std::istringstream H(O.Raw ? std::string("(raw data)\n") : O.Human);
        std::string L;
        while (std::getline(H, L)) std::printf("    %s\n", L.c_str());
      }
    }
    // A script's flash is written back even after refused requests or a power cut, so the file
    // shows the state the script ended in.
    Changed = true;
  } else {
    Outcome O = Execute(S, Requests[0]);
    Print(O, AsJson);
    if (O.Refused) {
      Exit = 1;
      if (!AsJson && Single->OnImage == Effect::WritesOne)
        std::fprintf(stderr, "varsmm: the driver refused the request; the image is unchanged\n");
    }
    // A refused write leaves the file byte-identical, start-up's own changes included.
    Changed = Single->OnImage == Effect::Reads || O.Wrote;
  }
  if (Changed && !File.Store(S.Flash(), Error)) {
    std::fprintf(stderr, "varsmm: %s\n", Error.c_str());
    // A failed write outranks the status gathered so far.
    return 2;
  }
  return Exit;
}

}  // namespace varsmm
