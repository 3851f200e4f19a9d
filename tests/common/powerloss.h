// Power-loss rig: run a request once to measure it, then again for every cut point, with the
// power cut after k bytes programmed or erased (plain, and with the byte in flight torn),
// reboot over the surviving flash and check an invariant.
//
// Also a small harness that serves the non-volatile store straight from a FlashStoreAccess over
// a host flash, without the rest of the driver, and a reader of a store's live variables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/flash.h"
#include "host/status_code.h"
#include "store/store_types.h"
#include "update/record_write.h"
#include "update/store_access.h"

struct CutPoint {
  uint64_t Bytes;  // bytes programmed or erased before the cut
  bool Torn;
  uint32_t Seed;
};

struct PowerLossSweep {
  HostFlash* Flash = nullptr;
  // Fresh driver state over the flash as it is; loads the store.
  std::function<void()> Boot;
  // The request that is interrupted.
  std::function<void()> Run;
  // Called once after the uninterrupted run, rebooted, so the caller can take the "after" view;
  // it gets the run's size and operations.
  std::function<void(const struct PowerLossResult&)> AfterBaseline;
  // Called after each cut, rebooted.
  std::function<void(const CutPoint&)> Check;
  bool Plain = true;
  bool Torn = true;
  // Cut points: every byte when the request changes at most MaxPoints bytes (or always with
  // VARSMM_EXHAUSTIVE=1); otherwise both edges of every operation plus an even spread.
  uint64_t MaxPoints = 3000;
};

struct PowerLossResult {
  uint64_t Bytes = 0;      // bytes the request programs and erases
  uint64_t CutPoints = 0;  // cuts made (plain and torn counted apart)
  double Seconds = 0;
  std::vector<HostFlash::Op> Ops;  // operations of the uninterrupted run
};

bool ExhaustiveSweeps();
// On return the flash holds what it held before the sweep; the driver state is that of the
// last check, so boot again before going on.
PowerLossResult RunPowerLossSweep(const PowerLossSweep& Sweep);

// ---------------------------------------------------------------------------------------------

struct VariableKey {
  std::u16string Name;
  std::string Guid;  // 16 raw bytes
  bool operator<(const VariableKey& O) const { return Guid != O.Guid ? Guid < O.Guid : Name < O.Name; }
  bool operator==(const VariableKey& O) const { return Name == O.Name && Guid == O.Guid; }
};

struct VariableValue {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  uint64_t Stamp = 0;
  bool operator==(const VariableValue& O) const {
    return Attributes == O.Attributes && Data == O.Data && Stamp == O.Stamp;
  }
};

using StoreContents = std::map<VariableKey, VariableValue>;

// Every live variable of the store with its current value (the first record of a name wins).
StoreContents ReadContents(const VariableStore& Store);
std::string Describe(const StoreContents& C);
VariableKey Key(const char16_t* Name, const EFI_GUID& Guid);

// The non-volatile store on a host flash: main area at the device's base, spare area after it.
class FlashStoreHarness {
 public:
  FlashStoreHarness(uint64_t AreaSize, bool Spare);
  // Drops the driver's pointers into this harness, and fails the test when any write asked a
  // bit to go from 0 to 1.
  ~FlashStoreHarness();

  HostFlash Flash;
  StatusCodeRecorder StatusCodes;
  std::vector<uint8_t> Image;
  std::vector<uint8_t> Scratch;  // the StoreSet's scratch buffer (three slots)
  VariableStore Store{};
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  uint64_t AreaSize;
  bool HasSpare;

  uint64_t MainAddress() const { return Flash.Base(); }
  uint64_t SpareAddress() const { return HasSpare ? Flash.Base() + AreaSize : 0; }
  FlashStoreAccess* Access();
  const StoreAccess* Ops() { return &FlashStoreAccessTable; }

  // Driver state reset, FlashStoreAccess from the template, LoadStore, InitStore, ScanRecordEnd.
  EFI_STATUS Boot(bool ReadOnly = false);
  // Image equals the bytes of the area that MainArea names.
  bool ImageMatchesFlash();

  // Writes with the record writer, through a rebuild when the tail is not clean or space runs out.
  EFI_STATUS Set(const char16_t* Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data,
                 const VariableAuthState* Auth = nullptr);
  EFI_STATUS Delete(const char16_t* Name, const EFI_GUID& Guid);
  // Compacts the store into a memory scratch image and commits it with BeginRebuild/EndRebuild.
  EFI_STATUS Rebuild();
};

// A fresh flash store image (header in state 0x0F, no records) for an area of Size bytes.
std::vector<uint8_t> FreshAreaImage(uint64_t Size, uint8_t StoredState = 0xF0);

inline constexpr EFI_GUID TestGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID TestGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
inline constexpr uint32_t NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
