// Variable values for the tests: the bytes of a text (no terminator) and a seeded pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

inline std::vector<uint8_t> Bytes(const std::string& Text) { return std::vector<uint8_t>(Text.begin(), Text.end()); }

inline std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> Out(Size);
  uint32_t X = Seed * 2654435761u + 1;
  for (auto& B : Out) {
    X = X * 1103515245u + 12345u;
    B = (uint8_t)(X >> 16);
  }
  return Out;
}

}  // namespace testkit
