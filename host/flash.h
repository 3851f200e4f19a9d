// A NOR flash device for the host platform. Flash addresses are plain numbers (for example
// 0xFF000000 upwards), never host pointers, so the driver reaches the contents only through the
// FlashDevice functions. Those take no interface pointer: they act on the current device.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/flash_device.h"

class HostFlash {
 public:
  struct Counters {
    uint64_t Reads = 0, Erases = 0, Writes = 0, WriteEnables = 0, WriteDisables = 0;
    uint64_t BytesRead = 0, BytesProgrammed = 0, BytesErased = 0;
    uint64_t FailedOps = 0;
    // Bits asked to go from 0 to 1 by a write (NOR cannot do that; the 0 stays).
    uint64_t NorViolations = 0;
    // Requests outside the device, or a write or erase outside a write-enable window.
    uint64_t OutOfRange = 0;
    uint64_t WithoutEnable = 0;
  };

  static constexpr uint64_t DefaultBase = 0xFF000000ull;

  // One write or erase as the device received it; BytesBefore is the count of bytes programmed
  // and erased before it, the coordinate of power cuts.
  struct Op {
    enum Kind { Write, Erase } What;
    uint64_t Address, Size, BytesBefore;
  };
  // When set, every write and erase that reaches the device is appended here.
  std::vector<Op>* Log = nullptr;
  // When set, every read request (address, size) is appended here, failed ones included.
  std::vector<std::pair<uint64_t, uint64_t>>* ReadLog = nullptr;
  uint64_t BytesChanged() const { return Count.BytesProgrammed + Count.BytesErased; }

  explicit HostFlash(uint64_t Size, uint64_t Base = DefaultBase);
  ~HostFlash();
  HostFlash(const HostFlash&) = delete;
  HostFlash& operator=(const HostFlash&) = delete;

  // The FlashDevice functions act on the current device; the provider hands out that table.
  void MakeCurrent();
  static HostFlash* Current();
  static FlashDevice* DeviceTable();
  static FlashDeviceProvider* Provider();

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return bytes_.size(); }
  bool Contains(uint64_t Address, uint64_t Size) const {
    return Address >= base_ && Address - base_ <= bytes_.size() && Size <= bytes_.size() - (Address - base_);
  }

  // Direct access for tests, bypassing the NOR rules, counters and faults.
  std::vector<uint8_t>& Bytes() { return bytes_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  uint8_t* At(uint64_t Address) { return bytes_.data() + (Address - base_); }  // Address is a flash address
  void Fill(uint8_t Value);

  // Operations as the driver sees them.
  EFI_STATUS Read(uint64_t Address, uint64_t Size, void* Buffer);
  EFI_STATUS Erase(uint64_t Address, uint64_t Size);
  EFI_STATUS Write(uint64_t Address, uint64_t Size, const void* Buffer);
  EFI_STATUS WriteEnable();
  EFI_STATUS WriteDisable();
  // The same operations for the device functions, without a call where nothing is armed,
  // logged or written through (and a read is small); false when the operation above must run.
  static constexpr uint64_t PlainReadLimit = 256;
  bool ReadPlain(uint64_t Address, uint64_t Size, void* Buffer);
  bool WritePlain(uint64_t Address, uint64_t Size, const void* Buffer);
  bool WriteEnablePlain();
  bool WriteDisablePlain();

  // Write and erase outside a write-enable window fail (and count) when this is set.
  bool RequireWriteEnable = true;

  Counters Count;
  void ResetCounters() { Count = Counters{}; }

  // Fault injection. N counts operations of that kind from now, 1 = the next one. A failing
  // write may first program PartialBytes of its range; a failing erase erases nothing.
  void FailNthWrite(uint64_t N, uint64_t PartialBytes = 0);
  void FailNthErase(uint64_t N);
  void FailNthWriteEnable(uint64_t N);
  void FailNthRead(uint64_t N);
  void ClearFaults();

  // Power cut once N more bytes have been programmed or erased: the operation that would touch
  // byte N+1 stops there and fails, and so does every later operation until Reboot(). With
  // Torn, the byte in flight ends half-way: a random subset (from Seed) of its changing bits.
  void CutPowerAfter(uint64_t Bytes, bool Torn = false, uint32_t Seed = 1);
  bool PowerLost() const { return power_lost_; }
  // Platform reset: power back, write-enable latch closed, faults cleared; contents survive.
  void Reboot();

  // Backing by a file: the contents are loaded from it (when it exists and has the device's
  // size, else it is created from the current contents), and every change is written through.
  bool AttachFile(const std::string& Path);
  void DetachFile();

 private:
  bool Enter(uint64_t Address, uint64_t Size, bool Change);
  uint64_t Budget(uint64_t Size);  // bytes allowed before the cut
  void Flush(uint64_t Offset, uint64_t Size);

  uint64_t base_;
  std::vector<uint8_t> bytes_;
  bool enabled_ = false;
  uint64_t fail_write_ = 0, fail_write_partial_ = 0, fail_erase_ = 0, fail_enable_ = 0, fail_read_ = 0;
  bool cut_armed_ = false, cut_torn_ = false, power_lost_ = false;
  uint64_t cut_left_ = 0;
  std::mt19937 rng_{1};
  int fd_ = -1;
};
