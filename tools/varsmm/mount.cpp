// mount: an efivarfs-compatible FUSE file system over an image, so that the operating system's
// own tools (efibootmgr, efivar, mokutil, efitools) talk to the driver through the variable SMI
// handler, as the kernel's efivarfs does.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "args.h"
#include "booting.h"
#include "commands.h"
#include "image.h"
#include "platform/uefi_base.h"
#include "session.h"
#include "support/support.h"

#ifdef VARSMM_HAVE_FUSE
// Has to come before fuse.h, which picks the callback signatures by this number; the operations
// below, such as the ioctl with an unsigned command, are written for it.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#endif

namespace varsmm {

#ifdef VARSMM_HAVE_FUSE

namespace {

// Gives a positive errno, so callers negate it before handing it to FUSE. A status not in the
// list, warnings included, ends up as EINVAL.
int ErrnoOfStatus(uint64_t Status) {
  // As Linux's efivarfs maps them.
  switch (Status) {
    case EFI_SUCCESS: return 0;
    case EFI_INVALID_PARAMETER: return EINVAL;
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_DEVICE_ERROR: return EIO;
    case EFI_WRITE_PROTECTED: return EROFS;
    case EFI_SECURITY_VIOLATION: return EACCES;
    case EFI_NOT_FOUND: return ENOENT;
    case EFI_ABORTED: return EINTR;
  }
  return EINVAL;
}

// Splits from the end, because the name itself may hold dashes. "BootOrder-" plus a GUID is 46
// characters, so the dash is looked for at index 9 and the name is the first 9 characters. Id is
// filled in only on success.
bool ParseFileName(const std::string& File, VariableId& Id) {
  // "Name-GUID": a non-empty name, a dash, and a 36-character GUID in registry format.
  if (File.size() < 38 || File[File.size() - 37] != '-') return false;
  std::string G = File.substr(File.size() - 36);
  for (size_t I = 0; I < 36; I++) {
    bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    if (Dash ? G[I] != '-' : !std::isxdigit((unsigned char)G[I])) return false;
  }
  auto Parsed = ParseGuid(G);
  if (!Parsed) return false;
  bool Ok = true;
  std::u16string Name = Utf8ToUtf16(File.substr(0, File.size() - 37), &Ok);
  if (!Ok || Name.empty()) return false;
  for (char16_t C : Name)
    if (C == 0) return false;
  Id.VendorGuid = *Parsed;
  Id.Name = Name;
  return true;
}

std::string FileNameOf(const VariableId& Id) { return Utf16ToUtf8(Id.Name) + "-" + FormatGuid(Id.VendorGuid); }

// What must be remembered between open and write. O_APPEND is seen when the file is opened, and
// OpWrite finds it again through the handle.
struct OpenFile {
  std::string Path;
  bool Append = false;
};

// The whole state of a mount: the booted driver, the image its flash is stored to, and the
// bookkeeping for files that have no variable yet. Created is keyed by the full path with its
// leading slash, Open by the handle number.
struct Mounted {
  Session S;
  ImageFile File;
  bool Debug = false;
  std::map<std::string, int> Created;  // created, never written: open count
  std::map<uint64_t, OpenFile> Open;
  uint64_t NextHandle = 1;
  bool StoreFailed = false;
};

// The callbacks use this without a null check, so CmdMount sets it before fuse_main runs.
Mounted* TheMount = nullptr;

void Log(const char* Request, const std::string& What, uint64_t Status) {
  if (TheMount->Debug)
    std::fprintf(stderr, "varsmm: %s %s: %s\n", Request, What.c_str(), StatusName(Status).c_str());
}

// The flash goes back to the image after every change; Store writes only when it changed.
int WriteBack() {
  // Returns 0 or -EIO, ready to be a callback's result. The reason goes to stderr, since an errno
  // cannot carry it.
  std::string Error;
  if (!TheMount->File.Store(TheMount->S.Flash(), Error)) {
    std::fprintf(stderr, "varsmm: %s\n", Error.c_str());
    return -EIO;
  }
  return 0;
}

// The tree is one level deep: "/a/b" is refused, and so is "/" itself, since the rest is then
// empty.
bool Lookup(const char* Path, VariableId& Id) {
  return Path[0] == '/' && !std::strchr(Path + 1, '/') && ParseFileName(Path + 1, Id);
}

// Builds the file's content from the variable: four bytes of attributes, then the data, so a
// 5-byte value reads as 9 bytes. Returns the driver's status, not an errno, because callers treat
// EFI_NOT_FOUND specially.
uint64_t Read(const char* Path, VariableId& Id, Bytes& Content) {
  Bytes Data;
  uint32_t Attr = 0;
  uint64_t St = TheMount->S.Get(Id, Data, Attr);
  Log("GetVariable", Path + 1, St);
  if (St != 0) return St;
  Content.resize(4 + Data.size());
  WriteU32(Content.data(), Attr);
  std::memcpy(Content.data() + 4, Data.data(), Data.size());
  return 0;
}

void* OpInit(fuse_conn_info*, fuse_config* Cfg) {
  // Every stat and read asks the driver: nothing is cached in the kernel.
  Cfg->entry_timeout = 0;
  Cfg->attr_timeout = 0;
  Cfg->negative_timeout = 0;
  // Reads bypass the page cache and reach OpRead each time, so a value changed by another request
  // is not hidden by an old copy.
  Cfg->direct_io = 1;
  Cfg->use_ino = 0;
  return nullptr;
}

int OpGetattr(const char* Path, struct stat* St, fuse_file_info*) {
  std::memset(St, 0, sizeof *St);
  if (std::strcmp(Path, "/") == 0) {
    St->st_mode = S_IFDIR | 0755;
    St->st_nlink = 2;
    return 0;
  }
  VariableId Id;
  if (!Lookup(Path, Id)) return -ENOENT;
  Bytes Content;
  uint64_t S = Read(Path, Id, Content);
  // A file that was created but not written has no variable behind it. It is shown as an empty
  // regular file, or the creating program would be told that its own file does not exist.
  if (S == EFI_NOT_FOUND && TheMount->Created.count(Path)) {
    St->st_mode = S_IFREG | 0644;
    St->st_nlink = 1;
    return 0;
  }
  if (S != 0) return -ErrnoOfStatus(S);
  St->st_mode = S_IFREG | 0644;
  St->st_nlink = 1;
  St->st_size = (off_t)Content.size();
  return 0;
}

int OpReaddir(const char* Path, void* Buf, fuse_fill_dir_t Fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(Path, "/") != 0) return -ENOTDIR;
  Fill(Buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
  Fill(Buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
  std::u16string Name;
  Guid G;
  // Name and G carry the position from one call to the next, beginning with an empty name. The
  // bound ends the listing even if the driver should keep returning names.
  for (size_t Guard = 0; Guard < 100000; Guard++) {
    uint64_t St = TheMount->S.GetNext(Name, G);
    // Any failing status ends the enumeration, not just EFI_NOT_FOUND; the names gathered so far
    // are still returned as a successful listing.
    if (St != 0) {
      Log("GetNextVariableName", "", St);
      break;
    }
    VariableId Id{G, Name};
    std::string File = FileNameOf(Id);
    // A name holding '/' has no file name; efivarfs leaves such variables out too.
    if (File.find('/') == std::string::npos) Fill(Buf, File.c_str(), nullptr, 0, (fuse_fill_dir_flags)0);
  }
  for (const auto& [P, Count] : TheMount->Created) {
    VariableId Id;
    Bytes Data;
    uint32_t Attr = 0;
    // Adds the files that are still waiting for their first write. Asking the driver again avoids
    // a second entry for a path whose variable exists and was listed above.
    if (Count > 0 && Lookup(P.c_str(), Id) && TheMount->S.Get(Id, Data, Attr) == EFI_NOT_FOUND)
      Fill(Buf, P.c_str() + 1, nullptr, 0, (fuse_fill_dir_flags)0);
  }
  return 0;
}

// Handles count up from 1 and are not reused, so a released handle cannot find a later open's
// entry.
int Opened(const char* Path, fuse_file_info* Fi) {
  uint64_t H = TheMount->NextHandle++;
  TheMount->Open[H] = {Path, (Fi->flags & O_APPEND) != 0};
  Fi->fh = H;
  Fi->direct_io = 1;
  return 0;
}

int OpOpen(const char* Path, fuse_file_info* Fi) {
  VariableId Id;
  if (!Lookup(Path, Id)) return -ENOENT;
  // Counted here and opened without asking the driver, which may not know the variable yet. The
  // count keeps the file visible until its last handle closes.
  if (TheMount->Created.count(Path)) {
    TheMount->Created[Path]++;
    return Opened(Path, Fi);
  }
  Bytes Content;
  uint64_t S = Read(Path, Id, Content);
  if (S != 0) return -ErrnoOfStatus(S);
  return Opened(Path, Fi);
}

// Sends nothing to the driver: a variable needs attributes, and those arrive with the first write.
// Until then only the entry in Created stands for the file.
int OpCreate(const char* Path, mode_t, fuse_file_info* Fi) {
  VariableId Id;
  if (!Lookup(Path, Id)) return -EINVAL;
  TheMount->Created[Path]++;
  return Opened(Path, Fi);
}

int OpRelease(const char* Path, fuse_file_info* Fi) {
  TheMount->Open.erase(Fi->fh);
  auto It = TheMount->Created.find(Path);
  // When the last handle closes without a successful write, the file disappears. After a
  // successful write the entry is already gone and this finds nothing.
  if (It != TheMount->Created.end() && --It->second <= 0) TheMount->Created.erase(It);
  return 0;
}

int OpRead(const char* Path, char* Buf, size_t Size, off_t Offset, fuse_file_info*) {
  VariableId Id;
  if (!Lookup(Path, Id)) return -ENOENT;
  Bytes Content;
  uint64_t S = Read(Path, Id, Content);
  if (S == EFI_NOT_FOUND && TheMount->Created.count(Path)) return 0;
  if (S != 0) return -ErrnoOfStatus(S);
  // At or past the end, 0 tells the reader that the file is finished. With 9 bytes of content, a
  // 4096-byte read at offset 4 returns the remaining 5.
  if (Offset < 0 || (uint64_t)Offset >= Content.size()) return 0;
  size_t N = std::min(Size, Content.size() - (size_t)Offset);
  std::memcpy(Buf, Content.data() + Offset, N);
  return (int)N;
}

// One write() is one SetVariable of attributes and data, wherever the offset points (as on
// efivarfs); attributes alone delete.
int OpWrite(const char* Path, const char* Buf, size_t Size, off_t, fuse_file_info* Fi) {
  VariableId Id;
  if (!Lookup(Path, Id)) return -ENOENT;
  if (Size < 4) return -EINVAL;
  // The result is an int that must report the full size, so a larger write could not be
  // acknowledged.
  if (Size > INT_MAX) return -EFBIG;
  uint32_t Attr = ReadU32(reinterpret_cast<const uint8_t*>(Buf));
  auto It = TheMount->Open.find(Fi->fh);
  // Opening with O_APPEND, as a shell's >> does, turns into the append attribute, so the driver
  // extends the value instead of replacing it.
  if (It != TheMount->Open.end() && It->second.Append) Attr |= EFI_VARIABLE_APPEND_WRITE;
  Bytes Data(Buf + 4, Buf + Size);
  uint64_t S = TheMount->S.Set(Id, Attr, Data);
  Log("SetVariable", Path + 1 + std::string(" attr ") + Hex(Attr) + " size " + std::to_string(Data.size()), S);
  // Runs before the status is examined, so flash changes made during a refused request reach the
  // image too. If both fail, the driver's error is the one returned.
  int Back = WriteBack();
  if (S != 0) return -ErrnoOfStatus(S);
  if (Back) return Back;
  // From here on the variable itself stands for the file, so the placeholder is dropped whatever
  // its open count.
  TheMount->Created.erase(Path);
  // Reports the attribute bytes as written too; a smaller number would look like a partial write
  // and invite the caller to send the rest as a separate request.
  return (int)Size;
}

int OpUnlink(const char* Path) {
  VariableId Id;
  if (!Lookup(Path, Id)) return -ENOENT;
  uint64_t S = TheMount->S.Set(Id, 0, Bytes());
  Log("SetVariable (delete)", Path + 1, S);
  int Back = WriteBack();
  // Removing a file that was never written: the driver has nothing to delete, so erasing the
  // placeholder is the whole job.
  if (S == EFI_NOT_FOUND && TheMount->Created.erase(Path)) return 0;
  if (S != 0) return -ErrnoOfStatus(S);
  return Back;
}

// efivarfs has no real truncate, times or owners; tools open with O_TRUNC or touch the file's
// flags (immutable) first, and only the following write counts.
int OpTruncate(const char* Path, off_t, fuse_file_info*) {
  VariableId Id;
  return Lookup(Path, Id) ? 0 : -ENOENT;
}
int OpChmod(const char*, mode_t, fuse_file_info*) { return 0; }
int OpChown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }
int OpUtimens(const char*, const timespec*, fuse_file_info*) { return 0; }

int OpIoctl(const char*, unsigned int Cmd, void*, fuse_file_info*, unsigned int, void* Data) {
  // The inode flags: none set, and setting them (chattr -i) is accepted and ignored.
  if (Cmd == (unsigned)FS_IOC_GETFLAGS) {
    // Clears only an int: the request macro is declared with a long, but Linux passes these flags
    // as an int.
    if (Data) std::memset(Data, 0, sizeof(int));
    return 0;
  }
  if (Cmd == (unsigned)FS_IOC_SETFLAGS) return 0;
  return -ENOTTY;
}

int OpStatfs(const char*, struct statvfs* St) {
  std::memset(St, 0, sizeof *St);
  St->f_bsize = 4096;
  St->f_namemax = 1024;
  uint64_t Max = 0, Remaining = 0, MaxVar = 0;
  const uint32_t NvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // Sizes are rounded down to whole 4096-byte blocks, so 10000 bytes remaining show as 2 free
  // blocks. If the query fails, the counts stay zero and the call still succeeds.
  if (TheMount->S.Query(NvBsRt, Max, Remaining, MaxVar) == EFI_SUCCESS) {
    St->f_blocks = Max / 4096;
    St->f_bfree = St->f_bavail = Remaining / 4096;
  }
  return 0;
}

}  // namespace

// Checks the options, opens the image, boots the driver over its region and only then mounts, so
// failures up to that point are reported before the directory is touched. Returns when the file
// system is unmounted.
int CmdMount(const Words& Argv) {
  OptionSpec Spec{{"--debug"}, {}};
  AddBootOptions(Spec);
  Args A;
  std::string Error;
  if (!ParseArgs(Argv, Spec, A, Error)) return Usage(Error);
  if (A.Positional.size() != 2) return Usage("usage: varsmm mount IMAGE DIR [booting options] [--debug]");
  BootOptions Boot;
  if (!BootArgs(A, Boot, Error)) return Usage(Error);
  if (A.Has("--json")) return Usage("mount takes no --json");
  if (Boot.Route != Via::Comm) return Usage("mount talks through the variable SMI handler, as the OS does (no --via smm)");
  // As an operating system sees the system, unless --phase says otherwise.
  if (!A.Has("--phase")) Boot.BootPhase = Phase::Runtime;

  static Mounted M;
  TheMount = &M;
  M.Debug = A.Has("--debug");
  uint64_t Offset, Area;
  if (!GeometryArgs(A, Offset, Area, Error)) return Usage(Error);
  // An absolute path keeps later stores on the same file if the working directory changes while
  // FUSE runs. When it cannot be resolved, the name is used as given and Open decides.
  char* Absolute = ::realpath(A.Positional[0].c_str(), nullptr);
  std::string ImagePath = Absolute ? Absolute : A.Positional[0];
  std::free(Absolute);
  if (!M.File.Open(ImagePath, Offset, Area, Error)) return Usage(Error);
  Bytes Region(M.File.Data.begin() + (long)M.File.Where.Offset,
               M.File.Data.begin() + (long)(M.File.Where.Offset + M.File.RegionSize()));
  if (!M.S.Start(Region, M.File.Where.AreaSize, M.File.Where.HasSpare, Boot, Error)) return Usage(Error);
  ReportNotCarried(Boot);
  // Booting may already have changed the flash, so the result is stored before the first request;
  // if that fails, nothing is mounted.
  if (WriteBack()) return 2;

  fuse_operations Ops{};
  Ops.init = OpInit;
  Ops.getattr = OpGetattr;
  Ops.readdir = OpReaddir;
  Ops.open = OpOpen;
  Ops.create = OpCreate;
  Ops.release = OpRelease;
  Ops.read = OpRead;
  Ops.write = OpWrite;
  Ops.unlink = OpUnlink;
  Ops.truncate = OpTruncate;
  Ops.chmod = OpChmod;
  Ops.chown = OpChown;
  Ops.utimens = OpUtimens;
  Ops.ioctl = OpIoctl;
  Ops.statfs = OpStatfs;
  // Foreground, one request at a time (one driver, one SMI at a time).
  std::string Dir = A.Positional[1];
  // The 6 passed below counts these arguments without the closing null. Dir has to stay alive
  // while fuse_main runs, since the array only points into it.
  const char* FuseArgv[] = {"varsmm", Dir.c_str(), "-f", "-s", "-o", "fsname=varsmm,subtype=varsmm", nullptr};
  int Status = fuse_main(6, const_cast<char**>(FuseArgv), &Ops, nullptr);
  return Status == 0 ? 0 : 2;
}

#else

// Keeps the mount command in the command table of a build without FUSE, where it explains itself
// and fails.
int CmdMount(const Words&) {
  return Usage("mount: this varsmm was built without libfuse3 (install libfuse3-dev and rebuild)");
}

#endif

}  // namespace varsmm
