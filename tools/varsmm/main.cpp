// varsmm: boots the SMM variable driver over a flash image file and talks to it.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

namespace varsmm {

int Usage(const std::string& Message) {
  std::fprintf(stderr, "varsmm: %s\n", Message.c_str());
  return 2;
}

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
  if (Command == "create") return CmdCreate(Rest);
  if (Command == "dump") return CmdDump(Rest);
  if (Command == "check") return CmdCheck(Rest);
  if (Command == "x509") return CmdX509(Rest);
  if (Command == "mount") return CmdMount(Rest);
  static const char* Booting[] = {"list", "get", "set", "append", "delete", "info", "enroll",
                                  "export", "import", "smi", "policy", "run"};
  for (const char* B : Booting)
    if (Command == B) return CmdBooting(Command, Rest);
  static const char* ScriptOnly[] = {"lock", "ready-to-lock", "exit-boot-services", "end-of-pre-boot",
                                     "reboot", "power-cut", "flash-fail"};
  for (const char* L : ScriptOnly)
    if (Command == L)
      return Usage("'" + Command + "' is a script line: put it in a script for varsmm run IMAGE SCRIPT");
  return Usage("unknown command '" + Command + "' (see varsmm --help)");
}
