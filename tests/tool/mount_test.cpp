// varsmm mount: the efivarfs file semantics, driven with plain system calls from outside, and
// the image checked afterwards with the tool.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_kit.h"

using namespace tooltest;

namespace {

const std::string Global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string Vendor = "5a2b3c4d-0000-4e5f-8a9b-0123456789ab";

Bytes Content(uint32_t Attr, const Bytes& Data) {
  Bytes B = {(uint8_t)Attr, (uint8_t)(Attr >> 8), (uint8_t)(Attr >> 16), (uint8_t)(Attr >> 24)};
  B.insert(B.end(), Data.begin(), Data.end());
  return B;
}

class Mount : public ::testing::Test {
 protected:
  std::string Dir = TempDir();
  std::string Img = Dir + "/nv.img";
  std::string Mnt = Dir + "/efivars";
  MountedImage M;

  void SetUp() override {
    std::string Why = MountUnavailable();
    if (!Why.empty()) GTEST_SKIP() << Why;
    ASSERT_EQ(Tool("create " + Quote(Img)).Status, 0);
  }
  void Up(const std::string& Options = "") { ASSERT_TRUE(M.Start(Img, Mnt, Options)) << M.Log(); }
  void Down() { EXPECT_EQ(M.Stop(), 0) << M.Log(); }
  std::string Path(const std::string& File) const { return Mnt + "/" + File; }

  // One write() of Bytes on a file opened with O_WRONLY|O_CREAT|Extra: 0, or the errno.
  int Write(const std::string& File, const Bytes& B, int Extra = 0) {
    int Fd = ::open(Path(File).c_str(), O_WRONLY | O_CREAT | Extra, 0644);
    if (Fd < 0) return errno;
    ssize_t N = ::write(Fd, B.data(), B.size());
    int E = N < 0 ? errno : 0;
    ::close(Fd);
    if (!E && N != (ssize_t)B.size()) return -1;
    return E;
  }
  Bytes Read(const std::string& File) { return ReadBytes(Path(File)); }
  std::set<std::string> Listing() {
    std::set<std::string> Out;
    DIR* D = ::opendir(Mnt.c_str());
    if (!D) return Out;
    while (dirent* E = ::readdir(D))
      if (E->d_name[0] != '.') Out.insert(E->d_name);
    ::closedir(D);
    return Out;
  }
  // Name as varsmm takes it: GUID-Name.
  std::string Get(const std::string& Name) {
    Result R = Tool("get --hex " + Quote(Img) + " " + Name);
    return R.Status == 0 ? R.Out : "absent";
  }
};

TEST_F(Mount, EveryRuntimeVariableIsAFileOfAttributesThenData) {
  ASSERT_EQ(Tool("set " + Quote(Img) + " BootOrder --hex 01000200").Status, 0);
  ASSERT_EQ(Tool("set " + Quote(Img) + " " + Vendor + "-Greeting --string hi").Status, 0);
  ASSERT_EQ(Tool("set " + Quote(Img) + " " + Vendor + "-BootOnly --attrs NV,BS --u8 1").Status, 0);
  Up();
  std::set<std::string> L = Listing();
  EXPECT_TRUE(L.count("BootOrder-" + Global));
  EXPECT_TRUE(L.count("Greeting-" + Vendor));
  // After exit-boot-services a boot-service-only variable is hidden, as from an OS.
  EXPECT_FALSE(L.count("BootOnly-" + Vendor));
  EXPECT_EQ(Read("BootOrder-" + Global), Content(7, {1, 0, 2, 0}));
  EXPECT_EQ(Read("Greeting-" + Vendor), Content(7, {'h', 'i', 0}));
  struct stat St;
  ASSERT_EQ(::stat(Path("BootOrder-" + Global).c_str(), &St), 0);
  EXPECT_EQ(St.st_size, 8);
  EXPECT_TRUE(S_ISREG(St.st_mode));
  // The GUID is read in any case, as efivarfs matches it.
  ASSERT_EQ(::stat(Path("BootOrder-8BE4DF61-93CA-11D2-AA0D-00E098032B8C").c_str(), &St), 0);
  errno = 0;
  EXPECT_NE(::stat(Path("BootOnly-" + Vendor).c_str(), &St), 0);
  EXPECT_EQ(errno, ENOENT);
  Down();

  Up("--phase boot");
  EXPECT_TRUE(Listing().count("BootOnly-" + Vendor));
  EXPECT_EQ(Read("BootOnly-" + Vendor), Content(3, {1}));
  Down();
}

TEST_F(Mount, WritesAreSetVariableAndDeletes) {
  Up();
  const std::string A = "Answer-" + Vendor;
  ASSERT_EQ(Write(A, Content(7, {42})), 0);
  EXPECT_EQ(Read(A), Content(7, {42}));
  // O_APPEND adds the append attribute, as the kernel does: the data grows.
  ASSERT_EQ(Write(A, Content(7, {43}), O_APPEND), 0);
  EXPECT_EQ(Read(A), Content(7, {42, 43}));
  // A plain write replaces.
  ASSERT_EQ(Write(A, Content(7, {7, 7, 7})), 0);
  EXPECT_EQ(Read(A), Content(7, {7, 7, 7}));
  EXPECT_TRUE(M.Log().find("SetVariable " + A + " attr 0x47 size 1: EFI_SUCCESS") != std::string::npos) << M.Log();

  // The attributes alone delete; so does unlink.
  const std::string B = "Second-" + Vendor;
  ASSERT_EQ(Write(B, Content(7, {1})), 0);
  ASSERT_EQ(Write(B, Content(7, {})), 0);
  EXPECT_FALSE(Listing().count(B));
  ASSERT_EQ(Write(B, Content(7, {2})), 0);
  ASSERT_EQ(::unlink(Path(B).c_str()), 0);
  EXPECT_FALSE(Listing().count(B));
  errno = 0;
  EXPECT_NE(::unlink(Path(B).c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
  Down();

  // The image holds what the file system showed, and is a consistent store.
  EXPECT_EQ(Get(Vendor + "-Answer"), "070707\n");
  EXPECT_EQ(Get(Vendor + "-Second"), "absent");
  Result C = Tool("check " + Quote(Img));
  EXPECT_EQ(C.Status, 0) << C.Out;
}

TEST_F(Mount, CreatedFileExistsEmptyOnlyWhileOpen) {
  Up();
  const std::string F = "Pending-" + Vendor;
  int Fd = ::open(Path(F).c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(Fd, 0) << std::strerror(errno);
  struct stat St;
  ASSERT_EQ(::stat(Path(F).c_str(), &St), 0);
  EXPECT_EQ(St.st_size, 0);
  EXPECT_TRUE(Listing().count(F));
  ::close(Fd);
  EXPECT_FALSE(Listing().count(F));
  EXPECT_NE(::stat(Path(F).c_str(), &St), 0);
  Down();
  EXPECT_EQ(Get(Vendor + "-Pending"), "absent");
}

// "" when equal, else where two images first differ and the bytes of that 16-byte row.
std::string FirstDifference(const Bytes& Now, const Bytes& Was) {
  if (Now == Was) return "";
  size_t I = 0;
  while (I < Now.size() && I < Was.size() && Now[I] == Was[I]) I++;
  std::string Out = "sizes " + std::to_string(Was.size()) + " -> " + std::to_string(Now.size()) + ", first at " +
                    std::to_string(I) + ":";
  char B[16];
  for (size_t K = I & ~(size_t)15; K < (I | 15) + 1 && K < Now.size() && K < Was.size(); K++) {
    std::snprintf(B, sizeof B, " %02x>%02x", Was[K], Now[K]);
    Out += B;
  }
  return Out;
}

// Each refusal: the errno efivarfs gives for the driver's status, and the image byte-identical.
TEST_F(Mount, RefusalsGiveEfivarfsErrnoAndLeaveTheImageAlone) {
  ASSERT_EQ(Tool("set " + Quote(Img) + " " + Vendor + "-Kept --u8 5").Status, 0);
  Up();
  Bytes Before = ReadBytes(Img);
  struct Case {
    const char* What;
    std::string File;
    Bytes Written;
    int Errno;
  } Cases[] = {
      {"shorter than the attributes", "Kept-" + Vendor, {7, 0}, EINVAL},
      {"a volatile variable at runtime", "Vol-" + Vendor, Content(6, {1}), EINVAL},
      {"a read-only status variable", "SetupMode-" + Global, Content(6, {0}), EINVAL},
      {"a variable start-up locked", "HwErrRecSupport-" + Global, Content(7, {1, 0}), EROFS},
      {"time-based authenticated without a signature", "Kept-" + Vendor, Content(0x27, Bytes(64, 0)), EACCES},
      {"PK without a signature", "PK-" + Global, Content(0x27, Bytes(64, 0)), EACCES},
      {"more data than the store takes", "Huge-" + Vendor, Content(7, Bytes(70000, 1)), ENOSPC},
      {"no attributes for a variable that is not there", "Absent-" + Vendor, Content(0, {1}), ENOENT},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(Write(C.File, C.Written), C.Errno) << C.What;
    EXPECT_EQ(FirstDifference(ReadBytes(Img), Before), "") << C.What << "\n" << M.Log();
  }
  // Invalid names are refused when the file is created.
  for (std::string Bad : {std::string("NoGuid"), "-" + Vendor, "Name-" + Vendor.substr(1), "Name-" + Global + "x",
                          "Name_" + Global}) {
    errno = 0;
    EXPECT_LT(::open(Path(Bad).c_str(), O_WRONLY | O_CREAT, 0644), 0) << Bad;
    EXPECT_EQ(errno, EINVAL) << Bad;
  }
  EXPECT_EQ(Read("Kept-" + Vendor), Content(7, {5}));
  Down();
  EXPECT_EQ(ReadBytes(Img), Before);
}

// Filling the store through the file system: the write that does not fit is ENOSPC and changes
// nothing, and everything written before it stays readable, on the mount and in the image.
TEST_F(Mount, AFullStoreRefusesTheWriteThatDoesNotFitAndKeepsTheRest) {
  Up();
  int Written = 0;
  int Last = 0;
  Bytes Before;
  for (int i = 0; i < 64; i++) {
    Before = ReadBytes(Img);
    Last = Write("Fill" + std::to_string(i) + "-" + Vendor, Content(7, Bytes(30000, (uint8_t)i)));
    if (Last) break;
    Written++;
  }
  ASSERT_EQ(Last, ENOSPC);
  ASSERT_GT(Written, 0);
  EXPECT_EQ(ReadBytes(Img), Before);
  for (int i = 0; i < Written; i++)
    EXPECT_EQ(Read("Fill" + std::to_string(i) + "-" + Vendor), Content(7, Bytes(30000, (uint8_t)i))) << i;
  // Deleting one makes room again.
  ASSERT_EQ(::unlink(Path("Fill0-" + Vendor).c_str()), 0);
  EXPECT_EQ(Write("Fill" + std::to_string(Written) + "-" + Vendor, Content(7, Bytes(30000, 0xAB))), 0);
  Down();
  Result C = Tool("check " + Quote(Img));
  EXPECT_EQ(C.Status, 0) << C.Out;
  std::string Ones;
  for (int k = 0; k < 30000; k++) Ones += "01";
  EXPECT_EQ(Get(Vendor + "-Fill1"), Ones + "\n");
  EXPECT_EQ(Get(Vendor + "-Fill0"), "absent");
}

TEST_F(Mount, KilledAfterAWriteLeavesAConsistentImage) {
  Up();
  ASSERT_EQ(Write("Survivor-" + Vendor, Content(7, {9, 9})), 0);
  M.Kill();
  EXPECT_EQ(Get(Vendor + "-Survivor"), "0909\n");
  Result C = Tool("check " + Quote(Img));
  EXPECT_EQ(C.Status, 0) << C.Out;
}

TEST_F(Mount, RefusesTheSmmRouteAndBadUsage) {
  EXPECT_EQ(Tool("mount " + Quote(Img) + " " + Quote(Mnt) + " --via smm").Status, 2);
  EXPECT_EQ(Tool("mount " + Quote(Img)).Status, 2);
  EXPECT_EQ(Tool("mount " + Quote(Dir + "/missing.img") + " " + Quote(Mnt)).Status, 2);
}

}  // namespace
