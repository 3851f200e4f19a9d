// Stand-ins for the flash device and the status-code recorder (owner: flash, host/flash.* and
// host/status_code.*), used only until those files are on main. Delete at merge.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "update/store_access.h"

#if __has_include("platform/status_code.h")
#include "platform/status_code.h"
#else
// Emulates a flash device in memory and records status-code reports for later inspection. The
// flash is a byte vector behind a C function table; the table's functions carry no object pointer,
// so they act on whichever HostFlash was last made current. The recorder instead hands out a
// protocol structure embedded in itself and finds its way back from that pointer. The status-code
// types are declared here only when the platform header is absent.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
struct EFI_SMM_STATUS_CODE_PROTOCOL;
typedef EFI_STATUS (*EFI_SMM_REPORT_STATUS_CODE)(const EFI_SMM_STATUS_CODE_PROTOCOL* This,
                                                 EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                 UINT32 Instance, const EFI_GUID* CallerId,
                                                 EFI_STATUS_CODE_DATA* Data);
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};
inline constexpr EFI_GUID EFI_SMM_STATUS_CODE_PROTOCOL_GUID = {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
#endif

// Call MakeCurrent before using the device table: until then its read, erase and write return
// EFI_NOT_READY.
class HostFlash {
 public:
  // A 16 MiB device at this base ends exactly at 4 GiB.
  static constexpr uint64_t DefaultBase = 0xFF000000ull;
  // A new device starts erased, with each byte 0xFF.
  explicit HostFlash(uint64_t Size, uint64_t Base = DefaultBase) : base_(Base), bytes_(Size, 0xFF) {}
  ~HostFlash() {
    // Clears the pointer only if it refers to this object, so destroying an older device leaves a
    // newer current one in place.
    if (Cur() == this) Cur() = nullptr;
  }
  void MakeCurrent() { Cur() = this; }
  static HostFlash* Current() { return Cur(); }
  static FlashDevice* DeviceTable() {
    static FlashDevice Table = {DevRead, DevErase, DevWrite, nullptr, DevEnable, DevDisable};
    return &Table;
  }
  static FlashDeviceProvider* Provider() {
    static FlashDeviceProvider P = {GetDevice};
    return &P;
  }
  uint64_t Base() const { return base_; }
  uint64_t Size() const { return bytes_.size(); }
  // Compares against the space left instead of adding, so a huge Size cannot wrap. With 0x1000
  // bytes, a 0x20-byte range at offset 0xFF0 fails because only 0x10 remain.
  bool Contains(uint64_t Address, uint64_t Size) const {
    return Address >= base_ && Address - base_ <= bytes_.size() && Size <= bytes_.size() - (Address - base_);
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // Does no range check; Read, Erase and Write call Contains first.
  uint8_t* At(uint64_t Address) { return bytes_.data() + (Address - base_); }
  void Fill(uint8_t Value) { std::memset(bytes_.data(), Value, bytes_.size()); }
  EFI_STATUS Read(uint64_t Address, uint64_t Size, void* Buffer) {
    if (!Contains(Address, Size)) return EFI_DEVICE_ERROR;
    std::memcpy(Buffer, At(Address), Size);
    return EFI_SUCCESS;
  }
  EFI_STATUS Erase(uint64_t Address, uint64_t Size) {
    if (!Contains(Address, Size)) return EFI_DEVICE_ERROR;
    std::memset(At(Address), 0xFF, Size);
    return EFI_SUCCESS;
  }
  EFI_STATUS Write(uint64_t Address, uint64_t Size, const void* Buffer) {
    if (!Contains(Address, Size)) return EFI_DEVICE_ERROR;
    // Programming can only clear bits, as on NOR flash: writing 0x3C over 0xF0 leaves 0x30.
    // Setting a bit again takes an Erase.
    for (uint64_t I = 0; I < Size; I++) At(Address)[I] &= static_cast<const uint8_t*>(Buffer)[I];
    return EFI_SUCCESS;
  }
  // Enable and disable keep no state, so Write works whether or not they were called.
  EFI_STATUS WriteEnable() { return EFI_SUCCESS; }
  EFI_STATUS WriteDisable() { return EFI_SUCCESS; }
  void Reboot() {}
  bool AttachFile(const std::string&) { return false; }

 private:
  // Returns a reference so that MakeCurrent and the destructor can assign the pointer through it.
  static HostFlash*& Cur() {
    static HostFlash* C = nullptr;
    return C;
  }
  static EFI_STATUS DevRead(UINT64 A, UINTN S, VOID* B) { return Cur() ? Cur()->Read(A, S, B) : EFI_NOT_READY; }
  static EFI_STATUS DevErase(UINT64 A, UINTN S) { return Cur() ? Cur()->Erase(A, S) : EFI_NOT_READY; }
  static EFI_STATUS DevWrite(UINT64 A, UINTN S, const VOID* B) { return Cur() ? Cur()->Write(A, S, B) : EFI_NOT_READY; }
  static EFI_STATUS DevEnable() { return EFI_SUCCESS; }
  static EFI_STATUS DevDisable() { return EFI_SUCCESS; }
  static EFI_STATUS GetDevice(FlashDevice** D) {
    if (D == nullptr) return EFI_INVALID_PARAMETER;
    *D = DeviceTable();
    return EFI_SUCCESS;
  }
  uint64_t base_;
  std::vector<uint8_t> bytes_;
};

class StatusCodeRecorder {
 public:
  struct Report {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    EFI_GUID CallerId;
    bool HadData;
  };
  // Owner holds this object's address, so a copied or moved recorder would still report into the
  // original.
  StatusCodeRecorder() : iface_{{&StatusCodeRecorder::RecordReport}, this} {}
  EFI_SMM_STATUS_CODE_PROTOCOL* Protocol() { return &iface_.Protocol; }
  std::vector<Report> Reports;
  void Clear() { Reports.clear(); }
  size_t CountOf(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) const {
    size_t N = 0;
    for (const auto& R : Reports) N += (R.Type == Type && R.Value == Value);
    return N;
  }

 private:
  static EFI_STATUS RecordReport(const EFI_SMM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE Type,
                                 EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                 EFI_STATUS_CODE_DATA* Data) {
    // The cast works because Protocol is the first member of Interface and so shares its address.
    // This must be the pointer Protocol() returned, not a copy of the structure.
    StatusCodeRecorder* Self = reinterpret_cast<const Interface*>(This)->Owner;
    Report R{Type, Value, Instance, {}, Data != nullptr};
    // Without a caller the id stays all zero, as initialised above.
    if (CallerId) R.CallerId = *CallerId;
    Self->Reports.push_back(R);
    return EFI_SUCCESS;
  }
  struct Interface {
    EFI_SMM_STATUS_CODE_PROTOCOL Protocol;
    StatusCodeRecorder* Owner;
  } iface_;
};
