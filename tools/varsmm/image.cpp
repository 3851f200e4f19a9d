/*
 * Loads an image file whole, finds the flash region in it, and later puts a changed region back.
 * Open must succeed before Store, because Store patches the bytes Open kept in Data at the place
 * recorded in Where. The whole file is then rewritten, so that bytes around the region are carried
 * over unchanged. Writing goes through a temporary file that is renamed over the target as the
 * last step.
 */
#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varsmm {

// True for whatever stat can reach, a directory included; false also when stat fails for another
// reason than a missing file, such as a directory that may not be searched.
bool FileExists(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0;
}

// Until the rename succeeds Path is not touched, so a failure before it leaves the old file as it
// was.
bool WriteFileAtomic(const std::string& Path, const Bytes& Data, std::string& Error) {
  std::string Dir = ".";
  size_t Slash = Path.rfind('/');
  // The temporary file must be in the target's directory because rename cannot cross file systems.
  // "a/b.fd" gives "a/.b.fd.XXXXXX", a bare "b.fd" uses ".", and "/b.fd" needs the special case
  // because the text before its slash is empty.
  if (Slash != std::string::npos) Dir = Slash == 0 ? "/" : Path.substr(0, Slash);
  std::string Base = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  std::string Temp = Dir + "/." + Base + ".XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable buffer with its own
  // terminating zero; Name then holds the real file name for unlink and rename.
  std::vector<char> Name(Temp.begin(), Temp.end());
  Name.push_back(0);
  int Fd = ::mkstemp(Name.data());
  if (Fd < 0) {
    Error = "cannot create a temporary file in " + Dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat St;
  // mkstemp creates the file readable by its owner only. An existing target passes on its
  // permission bits; a new one gets 0644.
  mode_t Mode = 0644;
  if (::stat(Path.c_str(), &St) == 0) Mode = St.st_mode & 07777;
  ::fchmod(Fd, Mode);
  size_t Done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so Done tracks the
  // progress and EINTR just tries again.
  while (Done < Data.size()) {
    ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0) {
      if (errno == EINTR) continue;
      Error = std::string("cannot write the temporary file: ") + std::strerror(errno);
      ::close(Fd);
      ::unlink(Name.data());
      return false;
    }
    Done += (size_t)N;
  }
  // The data is flushed to disk before the rename gives it the target's name; close is checked too
  // because it can report a late write error.
  if (::fsync(Fd) != 0 || ::close(Fd) != 0) {
    Error = std::string("cannot write the temporary file: ") + std::strerror(errno);
    ::unlink(Name.data());
    return false;
  }
  if (::rename(Name.data(), Path.c_str()) != 0) {
    Error = "cannot replace " + Path + ": " + std::strerror(errno);
    ::unlink(Name.data());
    return false;
  }
  return true;
}

// The offset and area size are passed on to FindGeometry, which works on the loaded bytes and
// fills Where.
bool ImageFile::Open(const std::string& P, uint64_t Offset, uint64_t AreaSize, std::string& Error) {
  Path = P;
  if (!ReadFile(P, Data, Error)) return false;
  return FindGeometry(Data, Offset, AreaSize, Where, Error);
}

// The size check comes first because the compare and the copy below both run over Region.size()
// bytes of Data.
bool ImageFile::Store(const Bytes& Region, std::string& Error) {
  if (Region.size() != RegionSize()) {
    Error = "internal: the flash region changed size";
    return false;
  }
  // An unchanged region returns before any write, which keeps the file byte-identical and its time
  // stamp as it was.
  if (std::memcmp(Data.data() + Where.Offset, Region.data(), Region.size()) == 0) return true;
  std::memcpy(Data.data() + Where.Offset, Region.data(), Region.size());
  return WriteFileAtomic(Path, Data, Error);
}

}  // namespace varsmm
