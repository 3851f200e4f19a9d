// Helpers for driving the built varsmm binary and for building images byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

using Bytes = std::vector<uint8_t>;

struct Result {
  int Status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string Out;
};

// Runs varsmm with the given argument string (already shell-quoted); stdin from StdinFile if set.
Result Tool(const std::string& Arguments, const std::string& StdinFile = "");

// A fresh temporary directory, removed at exit of the test binary.
std::string TempDir();
std::string Quote(const std::string& S);

Bytes ReadBytes(const std::string& Path);
void WriteBytes(const std::string& Path, const Bytes& B);
void WriteText(const std::string& Path, const std::string& Text);

inline constexpr uint32_t StoreStart = 0x60;  // first record of a fresh area

// One NVAR record. Name in one-byte form unless Wide; GUID index unless Inline.
struct RecordSpec {
  std::string Name;
  Bytes Data;
  uint8_t Flags = 0x82;  // valid, one-byte name, GUID index 0
  int GuidIndex = 0;
  bool Inline = false;
  uint8_t InlineGuid[16] = {};
  bool DataOnly = false;
  uint32_t Next = 0xFFFFFF;
  bool Signed = true;  // "NVAR" written
  Bytes Ext;           // extended header bytes, appended as is
};
Bytes Record(const RecordSpec& R);

// A "StdDefaults" record whose value is a small store holding "Timeout" (NV,BS,RT) = Value
// under GUID slot Index (slot 0 holds the global GUID).
Bytes DefaultsContainer(int Index, uint16_t Value = 5);

// The bytes of the global variable GUID in memory order.
extern const uint8_t GlobalGuid[16];

}  // namespace tooltest
