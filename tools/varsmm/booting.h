// The booting options that every booting command (and mount) takes.
#pragma once

#include <string>

#include "args.h"
#include "session.h"

namespace varsmm {

// Adds --via, --defaults, --phase, --import-vss, --mfg, ..., --offset, --area-size, --json.
void AddBootOptions(OptionSpec& Spec);
// Reads them into O (files named by them included). False with Error on bad usage.
bool BootArgs(const Args& A, BootOptions& O, std::string& Error);
// Prints what --import-vss could not carry on stderr; 1 when anything, else 0.
int ReportNotCarried(const BootOptions& O);

}  // namespace varsmm
