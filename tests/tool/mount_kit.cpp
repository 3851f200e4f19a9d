/*
 * Runs the tool's FUSE mount for tests in two ways. MountedImage forks the tool as a child and
 * polls until the directory is a mount point; Stop or Kill then unmounts and reaps it, with Pid at
 * -1 whenever there is no child left to wait for. InNamespace instead writes a script that mounts,
 * runs one command and unmounts inside a private mount namespace. Both capture the --debug output
 * in a log file, and the probe functions return a reason to skip, or an empty string.
 */
#include "mount_kit.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tooltest {

namespace {

bool IsMountPoint(const std::string& Dir) {
  struct stat A, B;
  if (::stat(Dir.c_str(), &A) != 0 || ::stat((Dir + "/..").c_str(), &B) != 0) return false;
  // A mounted directory has another device number than its parent; a failed stat counts as not
  // mounted.
  return A.st_dev != B.st_dev;
}

}  // namespace

std::string Missing(const std::string& Program) {
  Result R = Shell("command -v " + Quote(Program) + " >/dev/null");
  return R.Status == 0 ? "" : Program + " is not installed";
}

std::string MountUnavailable() {
  // The static initialiser probes once per process, and later calls return the same answer.
  static std::string Reason = [] {
    // The paths do not exist, so nothing gets mounted; only the message matters here.
    Result R = Tool("mount /nonexistent/image /nonexistent/dir");
    if (R.Out.find("without libfuse3") != std::string::npos) return std::string("varsmm was built without libfuse3");
    int Fd = ::open("/dev/fuse", O_RDWR);
    if (Fd < 0) return std::string("/dev/fuse cannot be opened here, so FUSE cannot be mounted");
    ::close(Fd);
    std::string M = Missing("fusermount3");
    if (!M.empty()) return M + " (package fuse3)";
    return std::string();
  }();
  return Reason;
}

std::string NamespaceUnavailable() {
  static std::string Reason = [] {
    // The tmpfs goes away with the namespace when this shell exits.
    Result R = Shell("unshare -m sh -c 'mount -t tmpfs none /sys/firmware && mkdir -p /sys/firmware/efi/efivars'");
    return R.Status == 0 ? std::string()
                         : "no private mount namespace with a tmpfs over /sys/firmware here (unshare -m: " + R.Out + ")";
  }();
  return Reason;
}

bool MountedImage::Start(const std::string& Image, const std::string& Dir, const std::string& Options) {
  Where = Dir;
  LogFile = Dir + ".log";
  ::mkdir(Dir.c_str(), 0755);
  // exec replaces the shell with the tool, so Pid is the tool itself: SIGKILL reaches it and
  // waitpid gives its own exit status.
  std::string Cmd = "exec " + std::string(VARSMM_TOOL) + " mount " + Quote(Image) + " " + Quote(Dir) + " --debug " +
                    Options + " 2>" + Quote(LogFile) + " >/dev/null";
  Pid = ::fork();
  if (Pid == 0) {
    ::setenv("ASAN_OPTIONS", "exitcode=99", 1);
    ::setenv("UBSAN_OPTIONS", "exitcode=99", 1);
    ::execl("/bin/sh", "sh", "-c", Cmd.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  // 400 rounds of 25 ms give the mount about 10 seconds to appear.
  for (int i = 0; i < 400; i++) {
    if (IsMountPoint(Dir)) return true;
    int St;
    // WNOHANG returns 0 while the child runs. Once it has ended, this call has reaped it, so Pid
    // is cleared to keep Stop from waiting again.
    if (::waitpid(Pid, &St, WNOHANG) == Pid) {
      Pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Pid stays set after a timeout, so Stop or Kill still deals with the child.
  return false;
}

int MountedImage::Stop() {
  if (Pid < 0) return -1;
  // Unmounting comes first because it is what makes the process end; the wait below blocks until
  // then.
  Shell("fusermount3 -u " + Quote(Where));
  int St = 0;
  ::waitpid(Pid, &St, 0);
  Pid = -1;
  return WIFEXITED(St) ? WEXITSTATUS(St) : -1;
}

void MountedImage::Kill() {
  if (Pid < 0) return;
  ::kill(Pid, SIGKILL);
  int St;
  ::waitpid(Pid, &St, 0);
  Pid = -1;
  // A killed FUSE process leaves its mount point behind, so it is detached afterwards.
  Shell("fusermount3 -u " + Quote(Where));
}

std::string MountedImage::Log() const {
  Bytes B = ReadBytes(LogFile);
  return std::string(B.begin(), B.end());
}

Result Shell(const std::string& Command, const std::string& EfivarfsDir) {
  std::string Cmd = EfivarfsDir.empty() ? Command : "EFIVARFS_PATH=" + Quote(EfivarfsDir + "/") + " " + Command;
  Result R;
  // The parentheses make 2>&1 cover every command in a list, not just the last.
  FILE* P = ::popen(("(" + Cmd + ") 2>&1").c_str(), "r");
  if (!P) return R;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) R.Out.append(Buf, N);
  int St = ::pclose(P);
  R.Status = WIFEXITED(St) ? WEXITSTATUS(St) : -1;
  return R;
}

Result InNamespace(const std::string& Image, const std::string& Command, const std::string& Options,
                   std::string* MountLog) {
  std::string Dir = TempDir();
  std::string Shim = Dir + "/bin";
  ::mkdir(Shim.c_str(), 0755);
  // mount(8) as efitools call it ("mount -l"), with this namespace's varsmm mount shown as
  // efivarfs. Only that one: the namespace starts with a copy of every mount outside it, and a
  // mount of another test there would otherwise take the tools' writes.
  WriteText(Shim + "/mount",
            "#!/bin/sh\n"
            "case \"$*\" in\n"
            "  ''|-l) /usr/bin/mount \"$@\" | sed 's# on /sys/firmware/efi/efivars type fuse\\.varsmm # on "
            "/sys/firmware/efi/efivars type efivarfs #' ;;\n"
            "  *) exec /usr/bin/mount \"$@\" ;;\n"
            "esac\n");
  ::chmod((Shim + "/mount").c_str(), 0755);
  std::string Log = Dir + "/mount.log", Out = Dir + "/out";
  // Exit 97 means no tmpfs, 98 that the mount never came up, 96 that the mount process itself
  // failed; otherwise the command's own status is passed on.
  std::string Script =
      "mount -t tmpfs none /sys/firmware || exit 97\n"
      "V=/sys/firmware/efi/efivars\n"
      "mkdir -p $V\n"
      "ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=exitcode=99 " + std::string(VARSMM_TOOL) + " mount " + Quote(Image) +
      " $V --debug " + Options + " 2>" + Quote(Log) + " >/dev/null &\n"
      "P=$!\n"
      "for i in $(seq 400); do mountpoint -q $V && break; kill -0 $P 2>/dev/null || exit 98; sleep 0.025; done\n"
      "mountpoint -q $V || exit 98\n"
      "(export PATH=" + Quote(Shim) + ":$PATH EFIVARFS_PATH=$V/; " + Command + ") >" + Quote(Out) + " 2>&1\n"
      "R=$?\n"
      "fusermount3 -u $V\n"
      "wait $P || exit 96\n"
      "exit $R\n";
  WriteText(Dir + "/run.sh", Script);
  Result R = Shell("unshare -m sh " + Quote(Dir + "/run.sh"));
  Bytes O = ReadBytes(Out);
  // The command's output comes first, then whatever the script itself printed.
  R.Out = std::string(O.begin(), O.end()) + R.Out;
  if (MountLog) {
    Bytes L = ReadBytes(Log);
    *MountLog = std::string(L.begin(), L.end());
  }
  return R;
}

}  // namespace tooltest
