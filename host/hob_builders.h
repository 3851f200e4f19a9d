// Contents of the HOBs the early-phase import reads: early-write entries and variable stores in
// their plain and authenticated forms, well formed or deliberately broken, and the extraction of
// such a store from a file (a bare store or a firmware volume holding one, as in OVMF_VARS.fd).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hob.h"

namespace hobbuild {

// The data of an early-write HOB: UINT16 L, vendor GUID, the name with its terminator, Rest.
// Length overrides L (to make it lie).
std::vector<uint8_t> EarlyWriteEntry(const EFI_GUID& Guid, const std::u16string& Name,
                                     const std::vector<uint8_t>& Rest = {},
                                     std::optional<uint16_t> Length = std::nullopt);

struct StoreVariable {
  std::u16string Name;
  EFI_GUID Guid = {};
  uint32_t Attributes = 0x7;
  std::vector<uint8_t> Data;
  uint8_t State = 0x3F;
  // Overrides for broken headers. RawName replaces the name bytes (no terminator added).
  std::optional<uint32_t> NameSize, DataSize;
  std::optional<std::vector<uint8_t>> RawName;
  uint16_t StartId = 0x55AA;
  // Authenticated form only.
  uint64_t MonotonicCount = 0;
  std::array<uint8_t, 16> TimeStamp = {};
  uint32_t PubKeyIndex = 0;
};

struct StoreOptions {
  bool Authenticated = false;
  std::optional<EFI_GUID> Signature;  // default: the GUID of the form
  std::optional<uint32_t> Size;       // default: the bytes built, Tail included
  uint8_t Format = 0x5A;
  uint8_t State = 0xFE;
  size_t Tail = 0;  // erased bytes after the last variable
};

// A variable store: 28-byte header, then each variable's header, name and data, 4-aligned.
std::vector<uint8_t> VariableStore(const std::vector<StoreVariable>& Variables, const StoreOptions& Options = {});

// The HOB GUID of a store's form.
inline const EFI_GUID& StoreHobGuid(bool Authenticated) {
  return Authenticated ? AuthVariableStoreHobGuid : VariableStoreHobGuid;
}

// Finds a variable store in File (at its start, or behind a firmware-volume header) and gives
// the HOB GUID of its form and the store's bytes up to the end of its last variable (its size
// field unchanged), at most what a HOB can carry (65,511 bytes). False when there is none.
// Fits (when given) is false when the variables run past what one HOB can carry, so the data
// was cut inside them.
bool VariableStoreHobFromFile(const std::vector<uint8_t>& File, EFI_GUID* HobGuid, std::vector<uint8_t>* Data,
                              bool* Fits = nullptr);

}  // namespace hobbuild
