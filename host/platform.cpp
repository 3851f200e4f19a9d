// The host platform's life: construction, the GUID names of the call log, Prepare, Boot,
// Reset and the teardown between boots. The services are in the files host/platform_impl.h lists.
#include "host/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver.h"
#include "host/platform_impl.h"
#include "host/signature_service.h"
#include "platform/board_services.h"
#include "platform/setup_services.h"

namespace {

// Takes one simulated machine from power-on through boot and reset to teardown, and turns GUIDs
// into readable text for its call log. The constructor claims the single active slot and creates
// the flash, Prepare builds the tables, and Boot runs the driver entry over them once. Reset tears
// all of that down but keeps the flash object, so the next Boot prepares everything again from the
// options and the flash bytes.
struct KnownGuid {
  EFI_GUID Guid;
  const char* Name;
};

const KnownGuid kKnownGuids[] = {
    {EfiSmmBase2ProtocolGuid, "EfiSmmBase2ProtocolGuid"},
    {EfiSmmAccess2ProtocolGuid, "EfiSmmAccess2ProtocolGuid"},
    {EfiSmmVariableProtocolGuid, "EfiSmmVariableProtocolGuid"},
    {VariableServiceGuid, "VariableServiceGuid"},
    {StoreUpdateInterfaceGuid, "StoreUpdateInterfaceGuid"},
    {{0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}}, "VarCheckInterfaceGuid"},
    {{0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}}, "VariablePolicyInterfaceGuid"},
    {{0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}}, "VariablePolicyHandlerGuid"},
    {SmmRuntimeServicesTableGuid, "SmmRuntimeServicesTableGuid"},
    {BufferValidationGuid, "BufferValidationGuid"},
    {SmmExitBootServicesProtocolGuid, "SmmExitBootServicesProtocolGuid"},
    {EfiSmmReadyToLockGuid, "EfiSmmReadyToLockGuid"},
    {SignatureServiceGuid, "SignatureServiceGuid"},
    {PreBootEndProtocolGuid, "PreBootEndProtocolGuid"},
    {EfiHobListGuid, "EfiHobListGuid"},
    {EfiDxeServicesTableGuid, "EfiDxeServicesTableGuid"},
    {EfiEventGroupExitBootServicesGuid, "EfiEventGroupExitBootServicesGuid"},
    {FlashDeviceProviderGuid, "FlashDeviceProviderGuid"},
    {EFI_SMM_STATUS_CODE_PROTOCOL_GUID, "EfiSmmStatusCodeProtocolGuid"},
    {EfiFirmwareVolume2ProtocolGuid, "EfiFirmwareVolume2ProtocolGuid"},
    {DefaultsImageFileGuid, "DefaultsImageFileGuid"},
    {StoreLocationHobGuid, "StoreLocationHobGuid"},
    {NameIndexSettingHobGuid, "NameIndexSettingHobGuid"},
    {EFI_GLOBAL_VARIABLE, "EFI_GLOBAL_VARIABLE"},
    {DefaultsVariableGuid, "DefaultsVariableGuid"},
    {SetupLockControlGuid, "SetupLockControlGuid"},
    {BoardItemServiceGuid, "BoardItemServiceGuid"},
    {PerspectiveViewTableGuid, "PerspectiveViewTableGuid"},
};

}  // namespace

bool operator==(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

std::string GuidText(const EFI_GUID& G) {
  // The text is 36 characters long (8-4-4-4-12 digits and four dashes), so with its terminator it
  // fits the 40 bytes.
  char Buf[40];
  std::snprintf(Buf, sizeof(Buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Buf;
}

std::string GuidName(const EFI_GUID& G) {
  for (const auto& K : kKnownGuids)
    if (K.Guid == G) return K.Name;
  return GuidText(G);
}

std::string HostPlatform::Impl::Utf8(const CHAR16* S) {
  std::string Out;
  if (S == nullptr) return "(null)";
  // Reading stops after 256 units even when no terminator was found. A unit from 0x80 up becomes
  // one '?', so a surrogate pair shows as two.
  for (size_t I = 0; S[I] != 0 && I < 256; I++) Out.push_back(S[I] < 0x80 ? char(S[I]) : '?');
  return Out;
}

std::string HostPlatform::Impl::GuidArg(const EFI_GUID* G) {
  return G == nullptr ? std::string("(null)") : GuidName(*G);
}

HostPlatform* HostPlatform::Current() { return Impl::Active; }

HostPlatform::HostPlatform(HostOptions Options) : opt_(std::move(Options)) {
  // The check comes before the slot is claimed, so a refused second platform leaves the active one
  // in place.
  if (Impl::Active != nullptr && Impl::Active != this) throw std::logic_error("another HostPlatform is active");
  Impl::Active = this;
  // A new platform is a power-on: no driver state survives from an earlier one.
  ResetDriverState();
  const uint64_t Areas = opt_.SpareArea ? 2 : 1;
  // With the default options this is 2 * 0x10000 + 0 = 0x20000 bytes.
  flash_ = std::make_unique<HostFlash>(Areas * opt_.StoreSize + opt_.FlashSlack);
  flash_->MakeCurrent();
  if (!opt_.FlashFile.empty()) flash_->AttachFile(opt_.FlashFile);
  status_codes_ = std::make_unique<StatusCodeRecorder>();
}

HostPlatform::~HostPlatform() {
  Teardown();
  ResetDriverState();
  if (Impl::Active == this) Impl::Active = nullptr;
}

void HostPlatform::Record(std::string Name, std::string Detail, EFI_STATUS Status) {
  Calls.push_back({std::move(Name), std::move(Detail), Status});
}

// Moves the pending entries behind the settled ones, writing each number out in decimal. push_back
// calls this before it appends, which keeps the two lists in call order. It can run from const
// readers, and growth of Settled_ invalidates references and iterators taken earlier.
const std::vector<PlatformCall>& CallList::Settle() const {
  for (const Pending& E : Pending_) {
    Settled_.push_back({E.Name, E.HasNumber ? std::to_string(E.Number) : std::string(), E.Status});
  }
  Pending_.clear();
  return Settled_;
}

std::vector<std::string> HostPlatform::CallLog(bool WithMemory) const {
  std::vector<std::string> Out;
  for (const auto& C : Calls) {
    // The match is on any part of the service name; Detail is not looked at.
    if (!WithMemory && (C.Name.find("Allocate") != std::string::npos || C.Name.find("Free") != std::string::npos))
      continue;
    Out.push_back(C.Text());
  }
  return Out;
}

void HostPlatform::Teardown() {
  // Boot pool buffers are separate heap blocks and are freed one by one. SMM pool and page
  // allocations lie inside the SMRAM block, so their maps are simply cleared and the block is
  // freed once.
  for (auto& [Addr, Size] : boot_pool_live_) std::free((void*)(uintptr_t)Addr);
  boot_pool_live_.clear();
  pool_live_.clear();
  pages_live_.clear();
  free_.clear();
  pool_cache_.clear();
  std::free(smram_base_);
  // Clearing the pointer lets Teardown run twice, as it does when the platform is destroyed after
  // a Reset.
  smram_base_ = nullptr;
  smram_map_buffer_ = nullptr;
  smm_protocols_.clear();
  smm_notifies_.clear();
  smi_handlers_.clear();
  smm_config_.clear();
  bs_protocols_.clear();
  config_.clear();
  events_.clear();
  hob_list_.clear();
  // This drops the images together with the descriptors' pointers into them, and with any edits
  // made through Peer(). FailCalls and BadFrees are not touched here and carry over.
  peer_ = PreSmmStage{};
  smst_ = {};
  system_table_ = {};
  boot_services_ = {};
  runtime_services_ = {};
  smm_runtime_services_ = {};
  dxe_services_ = {};
  in_smi_ = false;
  prepared_ = booted_ = false;
  entry_status_ = EFI_NOT_STARTED;
}

void HostPlatform::Prepare() {
  // A second call changes nothing, so edits made between Prepare and Boot are still there when the
  // entry runs.
  if (prepared_) return;
  Impl::Active = this;
  flash_->MakeCurrent();
  std::memset(cmos_, 0, sizeof(cmos_));
  // The index wraps at 128: key 0x85 lands on byte 0x05. The map is walked in ascending order, so
  // 0x85 overwrites a value given for 0x05.
  for (const auto& [Index, Value] : opt_.Cmos) cmos_[Index & 0x7F] = Value;
  BuildSmram();
  BuildSmst();
  BuildHobList();
  BuildBootTables();
  BuildPeer();
  // Installed by an earlier driver: no notification waits for it yet, and it is not a call of
  // the variable driver.
  if (opt_.SignatureService && hostsig::Available()) {
    smm_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), SignatureServiceGuid,
                              const_cast<SignatureServiceProtocol*>(hostsig::Protocol())});
  }
  prepared_ = true;
}

EFI_STATUS HostPlatform::Boot() {
  Prepare();
  if (booted_) throw std::logic_error("the driver entry runs once per boot");
  // Set before the entry runs, so a boot whose entry returns an error counts too, and another Boot
  // throws until Reset has cleared the flag.
  booted_ = true;
  entry_status_ = VariableSmmEntry((EFI_HANDLE)(uintptr_t)0xD41E, &system_table_);
  return entry_status_;
}

void HostPlatform::Reset() {
  Teardown();
  ResetDriverState();
  flash_->Reboot();
  // Cleared after the driver state is reset, so the next boot starts with an empty log whatever
  // was recorded up to here.
  Calls.clear();
  status_codes_->Clear();
}

EFI_STATUS HostPlatform::Reboot() {
  Reset();
  return Boot();
}
