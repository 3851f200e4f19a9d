// A small driver set-up for the write-path tests: a StoreSet over a host flash device (one or
// two areas), the defaults views of its containers, a volatile store and the scratch buffer,
// built the way start-up builds them. Boot() simulates a platform reset: only the flash bytes
// survive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/values.h"
#include "state.h"
#include "host/defaults_image.h"
#include "host/flash.h"
#include "host/status_code.h"
#include "store/store_types.h"

namespace wrig {

struct Geometry {
  uint64_t StoreSize = 0x4000;
  bool Spare = true;
  uint32_t SetFlags = 0;  // SET_MFG_MODE, SET_DEFAULTS_FIRST
  // Provision the store with the built-in defaults file when it lacks "StdDefaults".
  bool Defaults = true;
  bool MemoryOnly = false;  // a memory-backed non-volatile store (no flash)
  bool Index = true;        // the name index, as start-up enables it
  // With Index: 0 grows in pool chunks (the default); else a fixed pool of that many bytes.
  uint32_t IndexFixedPool = 0;
};

using testkit::Bytes;
using testkit::Pattern;

class Rig {
 public:
  explicit Rig(Geometry G = {});
  ~Rig();

  // Reset and start: driver state cleared, store loaded from flash, views and index rebuilt.
  EFI_STATUS Boot();

  HostFlash& Flash() { return flash_; }
  StatusCodeRecorder& StatusCodes() { return status_; }
  const Geometry& Geo() const { return geo_; }
  StoreSet& Set() { return gState.Store.Set; }
  VariableStore* Nv() { return gState.Store.Set.NvStore; }
  VariableStore* Volatile() { return gState.Store.Set.VolatileStore; }

  // Through the driver's services.
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                 const std::vector<uint8_t>& Data);
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                 uint32_t* Attributes = nullptr);
  // Every visible variable, by (name, GUID text), through GetNextVariableName.
  std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>> All();

  // The flash bytes of the area the image mirrors, and of the other one.
  std::vector<uint8_t> MainAreaBytes();
  uint64_t MainArea() const;
  // A record with an inline GUID programmed straight into the main area's tail, as a torn write
  // or another tool leaves it; the next Boot() loads it.
  void PlantRecord(const std::u16string& Name, const EFI_GUID& Guid, const std::vector<uint8_t>& Value);

  // The boot-services table the defaults loader sees.
  EFI_BOOT_SERVICES* BootServices() { return &bs_; }
  hostdefaults::DefaultsVolume& Volume() { return volume_; }
  std::vector<uint8_t> DefaultsFile;
  // Live boot-services pool buffers.
  std::map<void*, size_t> BootPool;

 private:
  Geometry geo_;
  HostFlash flash_;
  StatusCodeRecorder status_;
  std::vector<uint8_t> nv_, volatile_, scratch_, index_pool_;
  EFI_BOOT_SERVICES bs_ = {};
  hostdefaults::DefaultsVolume volume_ = {};
};

std::string GuidKey(const EFI_GUID& Guid);

}  // namespace wrig
