// Builds a HOB list: the hand-off information table first, GUID HOBs, the end HOB.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/hob.h"

class HobListBuilder {
 public:
  HobListBuilder();
  // Appends a GUID-extension HOB with Data after its 24-byte header (length rounded up to 8).
  // Returns the offset of the HOB in the list.
  size_t AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data);
  // Appends a HOB of any type with the given body (after the 8-byte generic header).
  size_t AddHob(uint16_t Type, const std::vector<uint8_t>& Body);
  // Appends the store-location HOB.
  size_t AddStoreLocation(uint64_t NvStoreAddress, uint64_t SpareStoreAddress, uint32_t NvStoreSize,
                          uint32_t HobStoreFlags);
  // The list with its end HOB.
  std::vector<uint8_t> Build() const;

 private:
  std::vector<uint8_t> bytes_;
};
