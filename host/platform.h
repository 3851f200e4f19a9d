// The host platform: everything the driver expects from the machine around it, in one object.
//
//   HostPlatform P(Options);      // flash erased (or loaded from Options.FlashFile)
//   P.Boot();                     // builds every table, the HOB list and the pre-SMM stage
//                                 // (with the Secure Boot status variables) and installs the
//                                 // signature service, then runs VariableSmmEntry and returns
//                                 // its status
//   P.RaiseSmi(Guid, Buf, &Size); // an SMI, as the non-SMM stage raises it
//   P.Reboot();                   // keeps the flash bytes only, resets the driver, boots again
//
// Tests that need to change the pre-SMM stage or a host table before the entry runs call
// Prepare() first, edit, then Boot() (which then runs the entry over what was prepared).
//
// Only one HostPlatform is active at a time: the driver calls plain C function tables, which
// reach the active platform through HostPlatform::Current().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/nvram_mailbox.h"
#include "platform/platform.h"
#include "platform/store_set.h"

#include "host/flash.h"
#include "host/status_code.h"

// Readable name of a GUID the platform knows ("VariableServiceGuid", ...), else its text form.
std::string GuidName(const EFI_GUID& Guid);
std::string GuidText(const EFI_GUID& Guid);
bool operator==(const EFI_GUID& A, const EFI_GUID& B);

struct HostOptions {
  // Flash: one area of StoreSize bytes at the flash base, and a spare area right after it.
  uint64_t StoreSize = 0x10000;
  bool SpareArea = true;
  // Extra flash bytes after the areas (the device is 1 or 2 areas plus this).
  uint64_t FlashSlack = 0;
  // A path: the flash contents live in this file (loaded at construction, written through).
  std::string FlashFile;

  // The store-location HOB. Without it the driver keeps a memory-only store.
  bool StoreLocationHob = true;
  uint32_t HobFlags = 0;  // SET_MFG_MODE, SET_RESET_REQUESTED, SET_DEFAULTS_FIRST, SET_MEMORY_ONLY
  // Adds SET_MEMORY_ONLY to the HOB's flags: the store is loaded from flash read-only and then
  // taken from the pre-SMM stage's image.
  bool MemoryOnly = false;
  // Overrides of the HOB fields (for bad-HOB cases).
  std::optional<uint64_t> HobNvStoreAddress;
  std::optional<uint64_t> HobSpareStoreAddress;
  std::optional<uint32_t> HobNvStoreSize;
  // The name-index setting HOB: unset, the index grows with the stores; a value, a fixed pool
  // of that many bytes (0: no index).
  std::optional<uint32_t> IndexFixedPool;
  // Extra HOBs appended to the list: (GUID, data after the 24-byte header).
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> ExtraGuidHobs;

  // The pre-SMM stage.
  bool Mailbox = true;                        // the "NvramMailBox" variable exists
  EFI_STATUS CompletionStatus = EFI_SUCCESS;  // what its completion function returns
  uint8_t CommitPeerNv = 0;
  uint8_t CommitOption = 0;
  // Its volatile image holds "SetupMode", "SecureBoot" and "VendorKeys", computed from its
  // non-volatile image and the defaults, as the stage publishes them for the driver.
  bool SecureBootStatus = true;
  // The platform's signature service (host/signature_service.h) is installed before the entry
  // runs; off for start-ups without it.
  bool SignatureService = true;

  // Environment.
  uint64_t SmramSize = 16ull << 20;
  bool InSmm = true;  // what EFI_SMM_BASE2_PROTOCOL.InSmm reports
  bool SmmRuntimeServicesEntry = true;
  bool SmmRuntimeServicesEntryNull = false;  // the entry exists with a null table pointer
  bool DxeServices = true;
  // The length of the memory-space descriptor around the flash, from the flash base. Defaults to
  // exactly the flash device.
  std::optional<uint64_t> FlashRangeLength;
  bool BufferValidation = true;
  bool FlashProvider = true;
  bool StatusCodeProtocol = true;
  // The raw-section bytes of the defaults file served by the firmware-volume protocol. Empty:
  // no firmware volume holds the file.
  std::vector<uint8_t> DefaultsFile;
  // Initial CMOS contents (128 bytes, indexed through ports 0x70/0x71).
  std::map<uint8_t, uint8_t> Cmos;
};

// One call the driver made into the platform. Name is the service ("SmmLocateProtocol", ...),
// Detail its main argument (a GUID name, a variable name, a size), Status what it returned.
struct PlatformCall {
  std::string Name;
  std::string Detail;
  EFI_STATUS Status = EFI_SUCCESS;
  std::string Text() const { return Detail.empty() ? Name : Name + "(" + Detail + ")"; }
};

// The calls in order, read like a vector. The calls made on every request (pool, pages, buffer
// validation) are kept as a fixed name and a number and turned into PlatformCall entries only
// when the list is read.
class CallList {
 public:
  using value_type = PlatformCall;
  using const_iterator = std::vector<PlatformCall>::const_iterator;
  using iterator = const_iterator;

  size_t size() const { return Settled_.size() + Pending_.size(); }
  bool empty() const { return size() == 0; }
  const PlatformCall& operator[](size_t I) const { return Settle()[I]; }
  const PlatformCall& at(size_t I) const { return Settle().at(I); }
  const PlatformCall& front() const { return Settle().front(); }
  const PlatformCall& back() const { return Settle().back(); }
  const_iterator begin() const { return Settle().begin(); }
  const_iterator end() const { return Settle().end(); }
  void clear() {
    Settled_.clear();
    Pending_.clear();
  }
  void push_back(PlatformCall Call) {
    Settle();
    Settled_.push_back(std::move(Call));
  }
  // Name must outlive the list (a literal). Detail: the number in decimal, or none.
  void Add(const char* Name, EFI_STATUS Status) { Pending_.push_back({Name, 0, false, Status}); }
  void Add(const char* Name, uint64_t Number, EFI_STATUS Status) { Pending_.push_back({Name, Number, true, Status}); }

 private:
  struct Pending {
    const char* Name;
    uint64_t Number;
    bool HasNumber;
    EFI_STATUS Status;
  };
  const std::vector<PlatformCall>& Settle() const;
  mutable std::vector<PlatformCall> Settled_;
  mutable std::vector<Pending> Pending_;
};

// The pre-SMM stage that the driver takes over from.
struct PreSmmStage {
  // Its store set in the shared layout, and the images it points at (outside SMRAM).
  StoreSet* Set = nullptr;
  VariableStore* Nv = nullptr;
  VariableStore* Volatile = nullptr;
  std::vector<uint8_t> NvImage;
  std::vector<uint8_t> VolatileImage;
  uint8_t MirrorStatus[2] = {0, 0};  // indexed by MIRROR_STOP and MIRROR_UPDATED
  NvramMailbox Mailbox = {};          // what the "NvramMailBox" record holds
  EFI_STATUS CompletionStatus = EFI_SUCCESS;
  unsigned CompletionCalls = 0;

  // Appends a full record (inline GUID) to one of its images; false when it does not fit.
  // The stage's non-volatile changes reach flash only when CommitPeerNv asks for it.
  bool AddNvVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                     const std::vector<uint8_t>& Data);
  bool AddVolatileVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                           const std::vector<uint8_t>& Data);
  // Rewrites the "NvramMailBox" record from Mailbox (after a test edited Mailbox).
  void StoreMailbox();
  // The Secure Boot status bytes the stage publishes: the mode from "DeploymentModeNv" (user
  // mode without it), "SecureBoot" 1 when PK is enrolled with the time-based attribute and
  // "SecureBootSetup" (01 while absent) enables it, "VendorKeys" from "VendorKeysNv" (1 without
  // it). The variables are looked up where the driver will find them: its non-volatile image
  // and the defaults containers, in the order the set flags give, the containers taken from
  // DefaultsFile when the image holds none yet (the driver restores them on this boot).
  struct SecureBootStatusBytes {
    uint8_t SetupMode = 0, SecureBoot = 0, VendorKeys = 1;
  };
  SecureBootStatusBytes SecureBootStatus(const std::vector<uint8_t>& DefaultsFile) const;
  // Appends the three status variables (BS, RT) to the volatile image.
  bool PublishSecureBootStatus(const std::vector<uint8_t>& DefaultsFile);
  // Reads a variable from its images the way its boot-time GetVariable does.
  EFI_STATUS ReadVariable(const std::u16string& Name, const EFI_GUID& Guid, std::vector<uint8_t>* Data,
                          uint32_t* Attributes = nullptr) const;
};

// Host-side NVAR helpers (hosted code, not the driver's).
namespace hostnvar {
// Appends one full record with an inline GUID at the first erased byte after HeaderSize.
bool AppendRecord(uint8_t* Base, uint64_t Size, uint32_t HeaderSize, const std::u16string& Name, const EFI_GUID& Guid,
                  uint32_t Attributes, const std::vector<uint8_t>& Data);
// Finds the current value of a variable (valid full record, chain followed) in an image.
bool FindVariable(const uint8_t* Base, uint64_t Size, uint32_t HeaderSize, const std::u16string& Name,
                  const EFI_GUID& Guid, std::vector<uint8_t>* Data, uint32_t* Attributes);
// Where the records of an image end (first byte that is not the start of a record).
uint64_t RecordEndOffset(const uint8_t* Base, uint64_t Size, uint32_t HeaderSize);
// Area header rules of the flash store: the header region (H + 24) or 0, and the area state.
uint32_t HeaderRegion(const uint8_t* Area, uint64_t AreaSize);
uint8_t AreaState(const uint8_t* Area, uint64_t AreaSize);  // which area loads: platform/area_state.h
// An area header as a fresh rebuild writes it: "_FVH", length 72, no extension, state 0x0F.
void WriteFreshAreaHeader(uint8_t* Area, uint64_t AreaSize);
inline uint64_t ReadU64At(const uint8_t* P) {
  uint64_t V = 0;
  for (int I = 7; I >= 0; I--) V = (V << 8) | P[I];
  return V;
}
}  // namespace hostnvar

class HostPlatform {
 public:
  explicit HostPlatform(HostOptions Options = {});
  ~HostPlatform();
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  static HostPlatform* Current();

  HostOptions& Options() { return opt_; }

  // Builds SMRAM, the SMM system table, the boot-time tables, the HOB list and the pre-SMM
  // stage from the options and the current flash bytes. Boot() calls it when not done yet.
  void Prepare();
  // Runs the driver entry over the prepared platform; returns its status (also in EntryStatus()).
  EFI_STATUS Boot();
  // Platform reset: only the flash bytes survive. The driver state is reset, every host table
  // rebuilt from the options (which a test may change in between), and the driver booted again.
  EFI_STATUS Reboot();
  // The same reset without the boot (the next Boot() runs the entry).
  void Reset();
  bool Booted() const { return booted_; }
  EFI_STATUS EntryStatus() const { return entry_status_; }

  // ---- What the driver did
  CallList Calls;
  // Call texts, in order; allocations and frees are left out unless asked for.
  std::vector<std::string> CallLog(bool WithMemory = false) const;
  void ClearCalls() { Calls.clear(); }
  void Record(std::string Name, std::string Detail, EFI_STATUS Status);
  // Calls that fail with the given status, keyed by PlatformCall::Text(), e.g.
  // {"SmiHandlerRegister(VariableServiceGuid)", EFI_OUT_OF_RESOURCES}.
  std::map<std::string, EFI_STATUS> FailCalls;
  // Frees of buffers the platform never handed out (or handed out from another pool).
  unsigned BadFrees = 0;

  // ---- SMRAM
  uint8_t* SmramBase() const { return smram_base_; }
  uint64_t SmramSize() const { return opt_.SmramSize; }
  bool InSmram(const void* Address, uint64_t Size = 1) const;
  // Live SMM pool and page allocations (address -> size in bytes).
  const std::map<uint64_t, uint64_t>& SmramPool() const { return pool_live_; }
  const std::map<uint64_t, uint64_t>& SmramPages() const { return pages_live_; }
  bool SmramPoolLive(const void* Buffer) const { return pool_live_.count((uint64_t)(uintptr_t)Buffer) != 0; }
  // The buffer the driver gave to the second GetCapabilities call (the SMRAM map).
  void* SmramMapBuffer() const { return smram_map_buffer_; }
  // Refuse the next N SMRAM page (or pool) allocations after Skip successful ones.
  void FailSmramPages(unsigned Skip, unsigned Count = 1) { fail_pages_skip_ = Skip; fail_pages_count_ = Count; }
  void FailSmramPool(unsigned Skip, unsigned Count = 1) { fail_pool_skip_ = Skip; fail_pool_count_ = Count; }

  // ---- Boot-services pool (outside SMRAM)
  const std::map<uint64_t, uint64_t>& BootPool() const { return boot_pool_live_; }

  // ---- SMM system table and protocol database
  EFI_SMM_SYSTEM_TABLE2* Smst() { return &smst_; }
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle = nullptr);
  void* LocateSmmProtocol(const EFI_GUID& Guid) const;
  // Every interface installed under Guid, in installation order.
  std::vector<void*> SmmProtocols(const EFI_GUID& Guid) const;
  // The handle that carries an interface (nullptr when none).
  EFI_HANDLE SmmHandleOf(const EFI_GUID& Guid) const;
  // Installs the protocol a notification waits for (ready to lock, exit boot services, ...).
  EFI_STATUS SignalSmmProtocol(const EFI_GUID& Guid) { return InstallSmmProtocol(Guid, &signal_dummy_); }
  // Registered notifications for a GUID.
  size_t SmmNotifyCount(const EFI_GUID& Guid) const;

  // SMM configuration table.
  void* SmmConfigurationTable(const EFI_GUID& Guid) const;
  EFI_STATUS InstallSmmConfigurationTable(const EFI_GUID& Guid, void* Table);

  // ---- SMIs
  // Runs every handler registered for HandlerType (as SmiManage). EFI_NOT_FOUND when none.
  EFI_STATUS RaiseSmi(const EFI_GUID& HandlerType, void* CommBuffer, UINTN* CommBufferSize);
  EFI_STATUS RaiseSmi(const EFI_GUID& HandlerType, void* CommBuffer, UINTN CommBufferSize) {
    return RaiseSmi(HandlerType, CommBuffer, &CommBufferSize);
  }
  size_t SmiHandlerCount(const EFI_GUID& HandlerType) const;
  // What the last handler of the last SMI returned (EFI_NOT_FOUND when none ran).
  EFI_STATUS LastHandlerStatus() const { return last_handler_status_; }
  // Whether the buffer-validation interface accepts (buffer, size).
  static bool BufferIsValid(const void* Buffer, UINTN Size);

  // ---- Boot-time tables
  EFI_SYSTEM_TABLE* SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES* BootServices() { return &boot_services_; }
  EFI_RUNTIME_SERVICES* BootRuntimeServices() { return &runtime_services_; }
  // The SMM runtime-services table the SMM configuration table points at.
  EFI_RUNTIME_SERVICES* SmmRuntimeServices() { return &smm_runtime_services_; }
  // The host's own slot functions of the boot-time table and of the SMM table, to tell
  // whether the driver replaced a slot.
  static const EFI_RUNTIME_SERVICES& OriginalRuntimeSlots(bool SmmTable);
  // Signals an event group created with CreateEventEx (the exit-boot-services group).
  void SignalEventGroup(const EFI_GUID& Group);
  size_t EventCount(const EFI_GUID& Group) const;

  // ---- HOB list
  std::vector<uint8_t>& HobList() { return hob_list_; }
  StoreLocationHob* StoreHob();  // inside the HOB list, or nullptr

  // ---- Flash and status codes
  HostFlash& Flash() { return *flash_; }
  uint64_t MainAreaAddress() const { return flash_->Base(); }
  uint64_t SpareAreaAddress() const { return opt_.SpareArea ? flash_->Base() + opt_.StoreSize : 0; }
  StatusCodeRecorder& StatusCodes() { return *status_codes_; }

  // ---- CMOS (ports 0x70/0x71 through Smst->SmmIo)
  uint8_t Cmos(uint8_t Index) const { return cmos_[Index & 0x7F]; }
  void SetCmos(uint8_t Index, uint8_t Value) { cmos_[Index & 0x7F] = Value; }

  // ---- The pre-SMM stage
  PreSmmStage& Peer() { return peer_; }

  // The C-callable tables, declared in host/platform_impl.h and defined by service.
  struct Impl;

 private:
  void Teardown();
  void BuildSmram();
  void BuildSmst();
  void BuildBootTables();
  void BuildHobList();
  void BuildPeer();
  uint32_t HobFlags() const { return opt_.HobFlags | (opt_.MemoryOnly ? SET_MEMORY_ONLY : 0); }

  HostOptions opt_;
  std::unique_ptr<HostFlash> flash_;
  std::unique_ptr<StatusCodeRecorder> status_codes_;
  bool prepared_ = false, booted_ = false;
  EFI_STATUS entry_status_ = EFI_NOT_STARTED;

  // SMRAM
  uint8_t* smram_base_ = nullptr;
  std::map<uint64_t, uint64_t> free_;  // offset -> size
  std::vector<std::pair<uint64_t, uint64_t>> pool_cache_;  // offset, size of freed small blocks
  uint64_t smram_touched_ = 0;         // SMRAM below this offset was handed out since the fill
  std::map<uint64_t, uint64_t> pool_live_, pages_live_, boot_pool_live_;
  // Map nodes kept from frees for the next allocations, so a pool pair costs no heap traffic.
  std::vector<std::map<uint64_t, uint64_t>::node_type> spare_nodes_;
  void* smram_map_buffer_ = nullptr;
  unsigned fail_pages_skip_ = 0, fail_pages_count_ = 0, fail_pool_skip_ = 0, fail_pool_count_ = 0;
  EFI_SMRAM_DESCRIPTOR smram_ranges_[1] = {};

  // SMM
  EFI_SMM_SYSTEM_TABLE2 smst_ = {};
  struct Installed {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void* Interface;
  };
  std::vector<Installed> smm_protocols_;
  struct Notify {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function;
    uintptr_t Id;
  };
  std::vector<Notify> smm_notifies_;
  struct SmiHandler {
    EFI_GUID Type;
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_HANDLE DispatchHandle;
    bool Live;
  };
  std::vector<SmiHandler> smi_handlers_;
  EFI_STATUS last_handler_status_ = EFI_NOT_FOUND;
  std::vector<EFI_CONFIGURATION_TABLE> smm_config_;
  uintptr_t next_handle_ = 0x1000;
  bool in_smi_ = false;
  uint8_t signal_dummy_ = 0;
  EFI_SMM_BASE2_PROTOCOL smm_base2_ = {};
  EFI_SMM_ACCESS2_PROTOCOL smm_access2_ = {};
  BufferValidationInterface buffer_validation_ = {};
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv2_ = {};

  // Boot time
  EFI_SYSTEM_TABLE system_table_ = {};
  EFI_BOOT_SERVICES boot_services_ = {};
  EFI_RUNTIME_SERVICES runtime_services_ = {};
  EFI_RUNTIME_SERVICES smm_runtime_services_ = {};
  DXE_SERVICES dxe_services_ = {};
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  struct BsProtocol {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void* Interface;
  };
  std::vector<BsProtocol> bs_protocols_;
  struct Event {
    EFI_GUID Group;
    EFI_EVENT_NOTIFY Function;
    const void* Context;
  };
  std::vector<Event> events_;
  std::vector<uint8_t> hob_list_;
  uint8_t cmos_[128] = {};
  uint8_t cmos_index_ = 0;

  PreSmmStage peer_;
  alignas(16) uint8_t peer_set_[sizeof(StoreSet)] = {};
};
