/*
 * Runs the command-line tool through a shell and captures what it prints, hands out scratch
 * directories, and composes NVAR records in memory. Shell text built here sends its paths through
 * one quoting routine, both for redirected input and for the removal of directories at exit. The
 * record builder also feeds itself: a small store made from one record becomes the data of
 * another.
 */
#include "tool_kit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace tooltest {

const uint8_t GlobalGuid[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};

// An inner quote closes the string, adds an escaped quote and reopens it, so a'b becomes 'a'\''b'.
std::string Quote(const std::string& S) {
  std::string Out = "'";
  for (char C : S) {
    if (C == '\'') Out += "'\\''";
    else Out.push_back(C);
  }
  return Out + "'";
}

Result Tool(const std::string& Arguments, const std::string& StdinFile) {
  // A sanitizer report must not pass for the tool's own exit status 1.
  std::string Cmd = "ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=exitcode=99 " + std::string(VARSMM_TOOL) + " " +
                    Arguments + " 2>&1";
  if (!StdinFile.empty()) Cmd += " < " + Quote(StdinFile);
  Result R;
  FILE* P = popen(Cmd.c_str(), "r");
  if (!P) return R;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) R.Out.append(Buf, N);
  // The loop has read to the end of the output first, so the child cannot be stuck on a full pipe
  // while this waits.
  int St = pclose(P);
  R.Status = WIFEXITED(St) ? WEXITSTATUS(St) : -1;
  return R;
}

namespace {
struct Cleanup {
  std::vector<std::string> Dirs;
  ~Cleanup() {
    for (const auto& D : Dirs) std::system(("rm -rf " + Quote(D)).c_str());
  }
} TheCleanup;
}  // namespace

std::string TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char Tmpl[] = "/tmp/varsmm-tool-XXXXXX";
  char* D = mkdtemp(Tmpl);
  if (!D) std::abort();
  TheCleanup.Dirs.push_back(D);
  return D;
}

Bytes ReadBytes(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& Path, const Bytes& B) {
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F.write((const char*)B.data(), (std::streamsize)B.size());
}

void WriteText(const std::string& Path, const std::string& Text) {
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F << Text;
}

Bytes Record(const RecordSpec& R) {
  Bytes B(10, 0xFF);
  uint8_t Flags = R.Flags;
  // The default flags 0x82 become 0x88 here, since a data-only record carries neither GUID nor
  // name.
  if (R.DataOnly) Flags = (uint8_t)((Flags | 0x08) & ~0x06);
  if (R.Inline) Flags |= 0x04;
  B[9] = Flags;
  if (!R.DataOnly) {
    if (R.Inline)
      B.insert(B.end(), R.InlineGuid, R.InlineGuid + 16);
    else
      B.push_back((uint8_t)R.GuidIndex);
    for (char C : R.Name) {
      B.push_back((uint8_t)C);
      if (!(Flags & 0x02)) B.push_back(0);
    }
    B.push_back(0);
    if (!(Flags & 0x02)) B.push_back(0);
  }
  B.insert(B.end(), R.Data.begin(), R.Data.end());
  B.insert(B.end(), R.Ext.begin(), R.Ext.end());
  if (R.Signed) std::memcpy(B.data(), "NVAR", 4);
  // The size counts the header too, so it is written after everything is appended: the inner
  // record of DefaultsContainer has 10 + 1 + 8 + 2 = 21 bytes, stored as 0x15, 0x00.
  B[4] = (uint8_t)B.size();
  B[5] = (uint8_t)(B.size() >> 8);
  B[6] = (uint8_t)R.Next;
  B[7] = (uint8_t)(R.Next >> 8);
  B[8] = (uint8_t)(R.Next >> 16);
  return B;
}

Bytes DefaultsContainer(int Index, uint16_t Value) {
  static const uint8_t DefaultsGuid[16] = {0x6F, 0xD2, 0x99, 0x45, 0x11, 0x1A, 0xB8, 0x49,
                                           0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24};
  Bytes Inner = Record({.Name = "Timeout", .Data = {(uint8_t)Value, (uint8_t)(Value >> 8)}, .Flags = 0x83,
                        .GuidIndex = Index});
  Inner.resize(Inner.size() + 16, 0xFF);
  Inner.insert(Inner.end(), GlobalGuid, GlobalGuid + 16);
  RecordSpec Outer{.Name = "StdDefaults", .Data = Inner, .Inline = true};
  std::memcpy(Outer.InlineGuid, DefaultsGuid, 16);
  return Record(Outer);
}

}  // namespace tooltest
