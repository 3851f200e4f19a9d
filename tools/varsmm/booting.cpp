// Commands that boot the driver.
#include "commands.h"

namespace varsmm {

int CmdBooting(const std::string& Command, const Words&) {
  return Usage(Command + ": booting the driver is not built yet");
}

int CmdX509(const Words&) { return Usage("x509: the certificate reader is not built yet"); }

}  // namespace varsmm
