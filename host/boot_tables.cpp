// The boot-time tables: the system table, boot services with their protocols and events,
// the firmware volume holding the defaults file, DXE services and the HOB list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/hob.h"
#include "host/platform_impl.h"

// A failure chosen by Failed is returned before the arguments are even checked. A zero-byte
// request still gets a real one-byte block, so its address can be recorded and freed like the
// others.
EFI_STATUS EFIAPI HostPlatform::Impl::BsAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  HostPlatform& H = P();
  const uint64_t D = Size;
  EFI_STATUS S;
  if (Failed("AllocatePool", D, &S)) return S;
  if (Buffer == nullptr) return Done("AllocatePool", D, EFI_INVALID_PARAMETER);
  void* Mem = std::malloc(Size == 0 ? 1 : Size);
  if (Mem == nullptr) return Done("AllocatePool", D, EFI_OUT_OF_RESOURCES);
  // Fills the block with a non-zero pattern, so a caller that counts on zeroed pool memory gets
  // 0xBF bytes instead.
  std::memset(Mem, 0xBF, Size);
  H.boot_pool_live_[(uint64_t)(uintptr_t)Mem] = Size;
  *Buffer = Mem;
  return Done("AllocatePool", D, EFI_SUCCESS);
}

// Only addresses in boot_pool_live_ reach free(). A second free of the same block, or a pointer
// from elsewhere, is counted in BadFrees and answered with an error instead of corrupting the host
// heap.
EFI_STATUS EFIAPI HostPlatform::Impl::BsFreePool(VOID* Buffer) {
  HostPlatform& H = P();
  auto It = H.boot_pool_live_.find((uint64_t)(uintptr_t)Buffer);
  if (It == H.boot_pool_live_.end()) {
    H.BadFrees++;
    return Done("FreePool", EFI_INVALID_PARAMETER);
  }
  std::free(Buffer);
  H.boot_pool_live_.erase(It);
  return Done("FreePool", EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::BsAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                                      EFI_PHYSICAL_ADDRESS*) {
  // Page allocation is refused on every call, and BsFreePages matches it, so callers have to get
  // their memory from the pool.
  return Done("AllocatePages", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::BsFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  return Done("FreePages", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::BsCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function,
                                                      const VOID* Context, const EFI_GUID* Group, EFI_EVENT* Event) {
  HostPlatform& H = P();
  const std::string D = GuidArg(Group);
  EFI_STATUS S;
  if (Failed("CreateEventEx", D, &S)) return S;
  // A signal event needs a function to call, and 31 is the highest priority level accepted.
  if (Event == nullptr || (Type == EVT_NOTIFY_SIGNAL && Function == nullptr) || Tpl > 31) {
    return Done("CreateEventEx", D, EFI_INVALID_PARAMETER);
  }
  // Type and Tpl are not kept: SignalEventGroup calls matching events in creation order, whatever
  // their priority. An event without a group is stored under the all-zero GUID. The handle given
  // out is just a counter value, not a pointer to this entry.
  H.events_.push_back({Group ? *Group : EFI_GUID{}, Function, Context});
  *Event = (EFI_EVENT)(H.next_handle_ += 0x10);
  return Done("CreateEventEx", D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::BsLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  return LocateIn("LocateProtocol", P().bs_protocols_, Protocol, Interface);
}

EFI_STATUS EFIAPI HostPlatform::Impl::BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  HostPlatform& H = P();
  const std::string D = GuidArg(Protocol);
  EFI_STATUS S;
  if (Failed("HandleProtocol", D, &S)) return S;
  if (Interface == nullptr || Protocol == nullptr) return Done("HandleProtocol", D, EFI_INVALID_PARAMETER);
  for (const auto& I : H.bs_protocols_) {
    // Handle and GUID must both match. A miss clears the caller's pointer and gives
    // EFI_UNSUPPORTED, unlike BsLocateHandleBuffer, which answers EFI_NOT_FOUND.
    if (I.Handle == Handle && I.Guid == *Protocol) {
      *Interface = I.Interface;
      return Done("HandleProtocol", D, EFI_SUCCESS);
    }
  }
  *Interface = nullptr;
  return Done("HandleProtocol", D, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, VOID*,
                                                    UINTN* NoHandles, EFI_HANDLE** Buffer) {
  HostPlatform& H = P();
  const std::string D = GuidArg(Protocol);
  EFI_STATUS S;
  if (Failed("LocateHandleBuffer", D, &S)) return S;
  if (NoHandles == nullptr || Buffer == nullptr || Type != ByProtocol || Protocol == nullptr) {
    return Done("LocateHandleBuffer", D, EFI_INVALID_PARAMETER);
  }
  // Collects the handles in registration order. The outputs are cleared before the empty check, so
  // a caller that gets EFI_NOT_FOUND sees a count of 0 and a null buffer.
  std::vector<EFI_HANDLE> Found;
  for (const auto& I : H.bs_protocols_)
    if (I.Guid == *Protocol) Found.push_back(I.Handle);
  *NoHandles = 0;
  *Buffer = nullptr;
  if (Found.empty()) return Done("LocateHandleBuffer", D, EFI_NOT_FOUND);
  void* Mem = std::malloc(Found.size() * sizeof(EFI_HANDLE));
  std::memcpy(Mem, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  // Recorded as a live pool block because the caller owns the array and releases it with FreePool.
  H.boot_pool_live_[(uint64_t)(uintptr_t)Mem] = Found.size() * sizeof(EFI_HANDLE);
  *NoHandles = Found.size();
  *Buffer = static_cast<EFI_HANDLE*>(Mem);
  return Done("LocateHandleBuffer", D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* NameGuid,
                                             EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                             UINTN* BufferSize, UINT32* AuthenticationStatus) {
  HostPlatform& H = P();
  const std::string D = GuidArg(NameGuid);
  EFI_STATUS S;
  if (Failed("ReadSection", D, &S)) return S;
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    return Done("ReadSection", D, EFI_INVALID_PARAMETER);
  }
  const auto& File = H.opt_.DefaultsFile;
  // The volume holds one file with a single raw section, so another name, section type or instance
  // is not found.
  if (!(*NameGuid == DefaultsImageFileGuid) || SectionType != EFI_SECTION_RAW || SectionInstance != 0 ||
      File.empty()) {
    return Done("ReadSection", D, EFI_NOT_FOUND);
  }
  *AuthenticationStatus = 0;
  // A null *Buffer asks for an allocation, which the caller later frees through FreePool;
  // otherwise the data goes into the caller's own buffer.
  if (*Buffer == nullptr) {
    void* Mem = std::malloc(File.size());
    std::memcpy(Mem, File.data(), File.size());
    H.boot_pool_live_[(uint64_t)(uintptr_t)Mem] = File.size();
    *Buffer = Mem;
    *BufferSize = File.size();
    return Done("ReadSection", D, EFI_SUCCESS);
  }
  // Copies what fits and then reports the full size. For a 100-byte file and a 64-byte buffer, 64
  // bytes are copied, *BufferSize becomes 100 and the result is EFI_WARN_BUFFER_TOO_SMALL, a
  // warning that EFI_ERROR does not catch. Both N and Short must be worked out before *BufferSize
  // is overwritten.
  const UINTN N = *BufferSize < File.size() ? *BufferSize : File.size();
  std::memcpy(*Buffer, File.data(), N);
  const bool Short = *BufferSize < File.size();
  *BufferSize = File.size();
  return Done("ReadSection", D, Short ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base,
                                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Desc) {
  HostPlatform& H = P();
  char Hex[24];
  std::snprintf(Hex, sizeof(Hex), "0x%llX", (unsigned long long)Base);
  EFI_STATUS S;
  if (Failed("GetMemorySpaceDescriptor", Hex, &S)) return S;
  if (Desc == nullptr) return Done("GetMemorySpaceDescriptor", Hex, EFI_INVALID_PARAMETER);
  const uint64_t FBase = H.flash_->Base();
  // FlashRangeLength lets a test report a range longer or shorter than the flash itself.
  const uint64_t FLen = H.opt_.FlashRangeLength.value_or(H.flash_->Size());
  // The first test keeps the subtraction from wrapping. With FBase 0x1000 and FLen 0x200, 0x11FF
  // is inside and 0x1200 is not.
  if (Base < FBase || Base - FBase >= FLen) return Done("GetMemorySpaceDescriptor", Hex, EFI_NOT_FOUND);
  *Desc = {};
  Desc->BaseAddress = FBase;
  Desc->Length = FLen;
  Desc->GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
  return Done("GetMemorySpaceDescriptor", Hex, EFI_SUCCESS);
}

// Needs the finished HOB list: the configuration table stores the address of its bytes, so calling
// BuildHobList afterwards could leave that entry dangling.
void HostPlatform::BuildBootTables() {
  boot_services_.Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  boot_services_.AllocatePages = Impl::BsAllocatePages;
  boot_services_.FreePages = Impl::BsFreePages;
  boot_services_.AllocatePool = Impl::BsAllocatePool;
  boot_services_.FreePool = Impl::BsFreePool;
  boot_services_.HandleProtocol = Impl::BsHandleProtocol;
  boot_services_.LocateHandleBuffer = Impl::BsLocateHandleBuffer;
  boot_services_.LocateProtocol = Impl::BsLocateProtocol;
  boot_services_.CreateEventEx = Impl::BsCreateEventEx;

  runtime_services_ = OriginalRuntimeSlots(false);
  runtime_services_.Hdr.Signature = 0x56524553544E5552ull;

  // The access protocol's open, close and lock share one stub, and its state flags are fixed at
  // locked and not open.
  smm_base2_ = {Impl::InSmm, Impl::GetSmstLocation};
  smm_access2_ = {Impl::AccessOpenCloseLock, Impl::AccessOpenCloseLock, Impl::AccessOpenCloseLock,
                  Impl::GetCapabilities, TRUE, FALSE};
  bs_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), EfiSmmBase2ProtocolGuid, &smm_base2_});
  bs_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), EfiSmmAccess2ProtocolGuid, &smm_access2_});
  // Without a defaults file the volume protocol is not registered at all, so a lookup fails at the
  // protocol instead of at the file.
  if (!opt_.DefaultsFile.empty()) {
    fv2_ = {};
    fv2_.ReadSection = Impl::FvReadSection;
    bs_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), EfiFirmwareVolume2ProtocolGuid, &fv2_});
  }

  dxe_services_.Hdr.Signature = 0x565245535F455844ull;  // "DXE_SERV"
  dxe_services_.GetMemorySpaceDescriptor = Impl::GetMemorySpaceDescriptor;

  config_.clear();
  config_.push_back({EfiHobListGuid, hob_list_.data()});
  if (opt_.DxeServices) config_.push_back({EfiDxeServicesTableGuid, &dxe_services_});

  system_table_.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;
  // Taken only after the last push_back, since growing config_ may move its entries.
  system_table_.NumberOfTableEntries = config_.size();
  system_table_.ConfigurationTable = config_.data();
}

// Each field of the store location comes from its own override if a test set one, and otherwise
// from the platform's real layout, so a HOB can disagree with the flash in a single field.
void HostPlatform::BuildHobList() {
  HobListBuilder B;
  if (opt_.StoreLocationHob) {
    B.AddStoreLocation(opt_.HobNvStoreAddress.value_or(MainAreaAddress()),
                       opt_.HobSpareStoreAddress.value_or(SpareAreaAddress()),
                       opt_.HobNvStoreSize.value_or(static_cast<uint32_t>(opt_.StoreSize)), HobFlags());
  }
  if (opt_.IndexFixedPool) {
    // AddGuidHob takes the GUID separately, so the payload is the setting HOB without its GUID
    // header. The pool value fills the first four bytes and the rest stay zero.
    std::vector<uint8_t> Setting(sizeof(NameIndexSettingHob) - sizeof(EFI_HOB_GUID_TYPE), 0);
    std::memcpy(Setting.data(), &*opt_.IndexFixedPool, sizeof(uint32_t));
    B.AddGuidHob(NameIndexSettingHobGuid, Setting);
  }
  for (const auto& [G, Data] : opt_.ExtraGuidHobs) B.AddGuidHob(G, Data);
  hob_list_ = B.Build();
}

void HostPlatform::SignalEventGroup(const EFI_GUID& Group) {
  // Iterates over a copy because a notify function may create events, and growing events_ would
  // invalidate the loop. Events added this way wait for the next signal. The event argument points
  // into the copy, so it is good only during the call.
  const std::vector<Event> Events = events_;
  for (const auto& E : Events)
    if (E.Group == Group && E.Function) E.Function((EFI_EVENT)&E, const_cast<void*>(E.Context));
}

// Also counts events that have no function, which SignalEventGroup skips.
size_t HostPlatform::EventCount(const EFI_GUID& Group) const {
  size_t N = 0;
  for (const auto& E : events_) N += E.Group == Group;
  return N;
}

// Walks the list header by header and returns a pointer into hob_list_, so edits change the list
// in place. The pointer lasts only until the list is rebuilt; null means no store location HOB was
// found.
StoreLocationHob* HostPlatform::StoreHob() {
  size_t Off = 0;
  while (Off + sizeof(EFI_HOB_GENERIC_HEADER) <= hob_list_.size()) {
    auto* H = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_list_.data() + Off);
    // A zero length would leave Off where it is and loop forever, so it ends the walk just as the
    // end marker does.
    if (H->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || H->HobLength == 0) break;
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        reinterpret_cast<EFI_HOB_GUID_TYPE*>(H)->Name == StoreLocationHobGuid) {
      return reinterpret_cast<StoreLocationHob*>(H);
    }
    Off += H->HobLength;
  }
  return nullptr;
}
