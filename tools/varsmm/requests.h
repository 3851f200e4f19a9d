// The requests that booting commands and script lines make, parsed before the boot so that a
// bad line changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "json.h"
#include "names.h"
#include "session.h"
#include "values.h"

namespace varsmm {

struct Request {
  int Line = 0;  // in a script, from 1
  std::string Cmd;
  VariableId Id;
  uint32_t Attributes = 0;
  bool HasAttributes = false;
  Bytes Value;
  bool Raw = false, HexOut = false;
  bool All = false;  // export --all: the volatile variables too
  bool PolicyHandler = false;
  unsigned Misalign = 0;
  int64_t SmiSize = -1;
  uint64_t N = 0;
  bool Torn = false;
  Session::FailKind Fail = Session::FailKind::Write;
  std::string File;
  Json Import;  // the parsed import file
  // enroll: (variable name, GUID, signed update) in writing order, PK last.
  std::vector<std::pair<VariableId, Bytes>> Updates;
};

struct Outcome {
  Json Object;           // the JSON object of the request
  std::string Human;     // what a person reads
  bool HasStatus = false;
  uint64_t Status = 0;
  bool Refused = false;  // the driver refused it (exit 1)
  bool Raw = false;
  Bytes RawBytes;        // get --raw
  bool Wrote = false;    // a write that the driver accepted
};

// What a command does to the image file. A write the driver refuses leaves the file
// byte-identical, start-up's own changes included; everything else keeps what start-up wrote.
enum class Effect {
  Reads,
  WritesOne,   // one write (set, append, delete): a refusal is noted on stderr
  WritesEach,  // a write per item (import, enroll): the file changes when any was accepted
};

// One request command: its name, the options it takes besides the booting options, how its
// words become a Request before the boot (so that a bad script line changes nothing), and what
// it does in the booted session. Every one of them may be a line of a script.
struct RequestCommand {
  const char* Name;
  OptionSpec Options;
  bool ScriptOnly;  // a script line only, not a command of its own
  Effect OnImage;
  bool (*Parse)(const Args& A, Request& R, std::string& Error);
  void (*Run)(Session& S, const Request& R, Outcome& O);
};

// The request command called Name, or null.
const RequestCommand* FindRequestCommand(const std::string& Name);

// Builds the request from its parsed words (Positional without the image). Error on failure.
bool ParseRequest(const std::string& Cmd, const Args& A, Request& R, std::string& Error);

Outcome Execute(Session& S, const Request& R);

}  // namespace varsmm
