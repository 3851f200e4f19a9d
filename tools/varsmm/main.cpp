// varsmm: boots the SMM variable driver over a flash image file and talks to it.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "requests.h"

namespace varsmm {

int Usage(const std::string& Message) {
  std::fprintf(stderr, "varsmm: %s\n", Message.c_str());
  return 2;
}

namespace {

// The commands that are not requests to a booted driver; those are in requests.cpp.
const struct {
  const char* Name;
  int (*Run)(const Words& Argv);
} OwnCommands[] = {
    {"create", CmdCreate}, {"dump", CmdDump}, {"check", CmdCheck}, {"x509", CmdX509}, {"mount", CmdMount},
};

}  // namespace

}  // namespace varsmm

int main(int argc, char** argv) {
  using namespace varsmm;
  if (argc < 2) {
    std::fputs("usage: varsmm COMMAND IMAGE [options]   (varsmm --help for the commands)\n", stderr);
    return 2;
  }
  std::string Command = argv[1];
  Words Rest(argv + 2, argv + argc);
  if (Command == "--help" || Command == "-h" || Command == "help") {
    std::fputs(HelpText, stdout);
    return 0;
  }
  for (const std::string& W : Rest)
    if (W == "--help" || W == "-h") {
      std::fputs(HelpText, stdout);
      return 0;
    }
  for (const auto& C : OwnCommands)
    if (Command == C.Name) return C.Run(Rest);
  if (Command == "run") return CmdBooting(Command, Rest);
  if (const RequestCommand* Request = FindRequestCommand(Command)) {
    if (!Request->ScriptOnly) return CmdBooting(Command, Rest);
    return Usage("'" + Command + "' is a script line: put it in a script for varsmm run IMAGE SCRIPT");
  }
  return Usage("unknown command '" + Command + "' (see varsmm --help)");
}
