// A booted host platform for the import and image-update tests. The HOB list is handed to the
// driver in a heap block of exactly its size, with the test's HOBs last, so a read past a
// hostile HOB runs off the block (and into AddressSanitizer) instead of into a neighbour.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/booted_driver.h"
#include "common/values.h"
#include "host/defaults_image.h"
#include "host/hob_builders.h"
#include "host/platform.h"
#include "state.h"

namespace irig {

using testkit::Bytes;
using testkit::Pattern;
EFI_GUID Guid(uint32_t N);

class Rig : public testkit::BootedDriver {
 public:
  HostOptions& Opt = Options;
  // Runs on the HOB list bytes (test HOBs included) before they are handed over.
  std::function<void(std::vector<uint8_t>&)> EditHobList;

  Rig();
  void Hob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data) { Opt.ExtraGuidHobs.push_back({Guid, Data}); }
  // First boot, or a platform reset (flash kept) and a boot with the current Opt HOBs.
  EFI_STATUS Boot();

  // Through the driver's own services.
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                 uint32_t* Attributes = nullptr);
  bool Has(const std::u16string& Name, const EFI_GUID& Guid) { return Get(Name, Guid, nullptr) == EFI_SUCCESS; }
  // A trusted write (the SMM variable protocol).
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data);

  VariableStore* Nv() { return gState.Store.Set.NvStore; }
  std::vector<uint8_t> NvImage() { return std::vector<uint8_t>(Nv()->Base, Nv()->Base + Nv()->Size); }
  std::vector<uint8_t> FlashBytes() { return P->Flash().Bytes(); }
  // Appends a record straight into the current flash area (bypassing every rule), for the
  // variables a test cannot write through SetVariable; takes effect at the next boot.
  void SeedFlash(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data);

 private:
  std::vector<uint8_t> list_copy_;
  std::unique_ptr<uint8_t[]> list_;
};

}  // namespace irig
