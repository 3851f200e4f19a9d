// The requests past the variable services: a raw SMI, the boot events, a platform reset, and
// the faults a script arms in the flash device.
#include "request_kit.h"

namespace varsmm {

namespace {

// Parses and runs the requests that act on the platform and not on single variables. A Parse
// function checks words and options and fills a Request without touching the Session; the matching
// Run function works from that Request, calls the Session and fills an Outcome with JSON fields
// and text. The command table in requests.cpp pairs the two. FailNames serves both halves of
// flash-fail: parsing turns the name into a kind, running turns the kind back into the name.
struct FailName {
  const char* Name;
  Session::FailKind Kind;
};
const FailName FailNames[] = {
    {"write", Session::FailKind::Write},
    {"erase", Session::FailKind::Erase},
    {"enable", Session::FailKind::Enable},
};

}  // namespace

// Misalign and SmiSize keep the Request's defaults when their options are absent. A failure can
// leave R partly filled, so the caller must not run it.
bool ParseSmi(const Args& A, Request& R, std::string& Error) {
  if (!TakesWords(A, 0, "smi --handler variable|policy (--hex HEX | --in FILE) [--misalign N] [--size N]", Error))
    return false;
  std::string Handler = A.Get("--handler");
  if (Handler != "variable" && Handler != "policy") {
    Error = "smi needs --handler variable or --handler policy";
    return false;
  }
  R.PolicyHandler = Handler == "policy";
  // Equal means both were given or neither. Past this check exactly one is present, so the else
  // branch below can rely on --in.
  if (A.Has("--hex") == A.Has("--in")) {
    Error = "smi takes the buffer as --hex HEX or --in FILE";
    return false;
  }
  if (A.Has("--hex")) {
    auto Buffer = ParseHex(A.Get("--hex"));
    if (!Buffer) {
      Error = "--hex takes pairs of hex digits";
      return false;
    }
    R.Value = *Buffer;
  } else if (!ReadFile(A.Get("--in"), R.Value, Error)) {
    return false;
  }
  if (A.Has("--misalign")) {
    // The second argument is the largest value accepted: 7 passes and 8 does not.
    auto Misalign = ParseNumber(A.Get("--misalign"), 7);
    if (!Misalign) {
      Error = "--misalign takes 0 to 7";
      return false;
    }
    R.Misalign = (unsigned)*Misalign;
  }
  if (A.Has("--size")) {
    // 1u << 24 is 16777216 bytes, the 16 MiB of the message. The size is not compared with the
    // length of the buffer, so the two may differ.
    auto Size = ParseNumber(A.Get("--size"), 1u << 24);
    if (!Size) {
      Error = "--size takes a number of bytes (at most 16 MiB)";
      return false;
    }
    R.SmiSize = (int64_t)*Size;
  }
  return true;
}

// "power-cut 100 torn" gives N 100 and Torn true. N may be 0 here, unlike in flash-fail.
bool ParsePowerCut(const Args& A, Request& R, std::string& Error) {
  if (A.Positional.empty() || A.Positional.size() > 2 || (A.Positional.size() == 2 && A.Positional[1] != "torn")) {
    Error = "usage: power-cut N [torn]";
    return false;
  }
  auto Budget = ParseNumber(A.Positional[0]);
  if (!Budget) {
    Error = "power-cut takes a number of bytes";
    return false;
  }
  R.N = *Budget;
  // A second word other than "torn" was refused above, so the count alone decides.
  R.Torn = A.Positional.size() == 2;
  return true;
}

bool ParseFlashFail(const Args& A, Request& R, std::string& Error) {
  if (A.Positional.size() != 2) {
    Error = "usage: flash-fail write|erase|enable N";
    return false;
  }
  const FailName* Kind = nullptr;
  for (const FailName& F : FailNames)
    if (A.Positional[0] == F.Name) Kind = &F;
  if (!Kind) {
    Error = "flash-fail takes write, erase or enable";
    return false;
  }
  R.Fail = Kind->Kind;
  auto N = ParseNumber(A.Positional[1]);
  // N counts from 1, the very next operation of that kind; 0 would name no operation.
  if (!N || *N == 0) {
    Error = "flash-fail takes N from 1 (the next operation of that kind)";
    return false;
  }
  R.N = *N;
  return true;
}

// Does not call SetStatus: the handler's result goes under "return", apart from the "status" key
// other requests use.
void RunSmi(Session& S, const Request& R, Outcome& O) {
  SmiResult X = S.Smi(R.PolicyHandler, R.Value, R.Misalign, R.SmiSize);
  O.Object.Set("handler", Json(R.PolicyHandler ? "policy" : "variable"));
  O.Object.Set("return", Json(StatusName(X.Return)));
  O.Object.Set("buffer", Json(ToHex(X.Buffer)));
  O.Human = "return " + StatusName(X.Return) + "\nbuffer " + ToHex(X.Buffer) + "\n";
  // Set whatever the handler returned, as the result does not tell whether it changed a variable.
  // The table lists smi as Effect::Reads, so this flag is what reports a possible write.
  O.Wrote = true;
}

void RunReadyToLock(Session& S, const Request&, Outcome& O) {
  S.ReadyToLock();
  // ReadyToLock hands back no status here, so success means only that the event was delivered. The
  // same holds for RunEndOfPreBoot.
  SetStatus(O, EFI_SUCCESS);
  O.Human = "ready-to-lock delivered\n";
}

void RunEndOfPreBoot(Session& S, const Request&, Outcome& O) {
  S.EndOfPreBoot();
  SetStatus(O, EFI_SUCCESS);
  O.Human = "end of the pre-boot phase signalled\n";
}

void RunExitBootServices(Session& S, const Request&, Outcome& O) {
  uint64_t St = S.ExitBootServices();
  SetStatus(O, St);
  O.Human = "exit-boot-services: " + StatusText(St) + "\n";
}

void RunReboot(Session& S, const Request&, Outcome& O) {
  uint64_t St = S.Reboot();
  SetStatus(O, St);
  O.Human = "reboot: the driver started with " + StatusText(St) + "\n";
}

void RunPowerCut(Session& S, const Request& R, Outcome& O) {
  S.PowerCut(R.N, R.Torn);
  // Success means the cut is armed, not that it has happened; it strikes once N more bytes are
  // written.
  SetStatus(O, EFI_SUCCESS);
  O.Object.Set("bytes", Json((unsigned long long)R.N));
  O.Object.Set("torn", Json(R.Torn));
  O.Human = "power cut armed after " + std::to_string(R.N) + " more bytes" + (R.Torn ? " (torn)" : "") + "\n";
}

void RunFlashFail(Session& S, const Request& R, Outcome& O) {
  S.FailFlash(R.Fail, R.N);
  SetStatus(O, EFI_SUCCESS);
  const char* Kind = "";
  // ParseFlashFail stores only kinds from this table, so a parsed request finds its name here.
  for (const FailName& F : FailNames)
    if (F.Kind == R.Fail) Kind = F.Name;
  O.Object.Set("kind", Json(Kind));
  O.Object.Set("n", Json((unsigned long long)R.N));
  O.Human = std::string("flash ") + Kind + " number " + std::to_string(R.N) + " from now will fail\n";
}

}  // namespace varsmm
