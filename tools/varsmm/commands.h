// The commands of the tool. Each takes the words after the command name and returns the exit
// status: 0 success, 1 refused by the driver (or findings, for check), 2 bad usage or image.
#pragma once

#include <string>
#include <vector>

namespace varsmm {

using Words = std::vector<std::string>;

int CmdCreate(const Words& Argv);
int CmdDump(const Words& Argv);
int CmdCheck(const Words& Argv);
int CmdBooting(const std::string& Command, const Words& Argv);  // list, get, set, ... run
int CmdX509(const Words& Argv);
int CmdMount(const Words& Argv);  // foreground until unmounted

// Prints "varsmm: MESSAGE" on stderr and returns 2.
int Usage(const std::string& Message);

extern const char* HelpText;

}  // namespace varsmm
