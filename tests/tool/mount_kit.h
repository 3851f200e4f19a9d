// varsmm mount in a test: the file system runs as a child process over an image, and is taken
// down again at the end. Where FUSE cannot be mounted here the reason is given, for GTEST_SKIP.
#pragma once

#include <string>
#include <sys/types.h>

#include "tool_kit.h"

namespace tooltest {

// Empty when this machine can mount a varsmm file system (the tool built with libfuse3,
// /dev/fuse usable, fusermount3 present); otherwise why it cannot.
std::string MountUnavailable();
// Empty when a private mount namespace with a tmpfs over /sys/firmware can be made.
std::string NamespaceUnavailable();
// Empty when the program is on PATH; otherwise "NAME is not installed".
std::string Missing(const std::string& Program);

class MountedImage {
 public:
  MountedImage() = default;
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  ~MountedImage() { Stop(); }

  // Mounts Image on Dir (created) with --debug and Options; false when it did not come up.
  bool Start(const std::string& Image, const std::string& Dir, const std::string& Options = "");
  // Unmounts and waits for the process; its exit status (-1 when it did not exit normally).
  int Stop();
  // Ends the process with SIGKILL and clears the dead mount.
  void Kill();
  std::string Log() const;  // what --debug wrote
  const std::string& Dir() const { return Where; }

 private:
  pid_t Pid = -1;
  std::string Where, LogFile;
};

// Runs a shell command (stdout and stderr together) with EFIVARFS_PATH set to Dir/.
Result Shell(const std::string& Command, const std::string& EfivarfsDir = "");

// Runs Command in a private mount namespace where the varsmm mount of Image (with Options)
// stands at /sys/firmware/efi/efivars, as efitools and mokutil expect it, and mount(8)'s list
// names it efivarfs (efitools look for the file system by that type). Out holds the command's
// output; Status its exit status. MountLog receives what --debug wrote.
Result InNamespace(const std::string& Image, const std::string& Command, const std::string& Options = "",
                   std::string* MountLog = nullptr);

}  // namespace tooltest
