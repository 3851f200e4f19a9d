#include "host/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/hob.h"
#include "host/signature_service.h"
#include "startup/entry.h"
#include "state.h"

namespace {

HostPlatform* gCurrent = nullptr;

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
    {{0x2441822E, 0x7E0C, 0x4D66, {0x8F, 0x32, 0xC9, 0xB2, 0xEA, 0xCE, 0x40, 0x03}}, "SetupLockControlGuid"},
    {{0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}}, "BoardItemServiceGuid"},
    {{0x95B92348, 0x0730, 0x428E, {0xAE, 0xC2, 0xE0, 0xB1, 0x2A, 0x6B, 0x23, 0xAA}}, "PerspectiveViewTableGuid"},
};

std::string Utf8(const CHAR16* S) {
  std::string Out;
  if (S == nullptr) return "(null)";
  for (size_t I = 0; S[I] != 0 && I < 256; I++) Out.push_back(S[I] < 0x80 ? char(S[I]) : '?');
  return Out;
}

std::string GuidArg(const EFI_GUID* G) { return G == nullptr ? std::string("(null)") : GuidName(*G); }

}  // namespace

bool operator==(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

std::string GuidText(const EFI_GUID& G) {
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

// ------------------------------------------------------------------------------------------
// The C-callable tables reach the active platform through these.
struct HostPlatform::Impl {
  static HostPlatform& P() {
    if (gCurrent == nullptr) throw std::logic_error("no active HostPlatform");
    return *gCurrent;
  }
  // Injected failure for a call, if any.
  static bool Failed(const char* Name, const std::string& Detail, EFI_STATUS* Status) {
    HostPlatform& H = P();
    if (H.FailCalls.empty()) return false;
    PlatformCall C{Name, Detail, EFI_SUCCESS};
    auto It = H.FailCalls.find(C.Text());
    if (It == H.FailCalls.end()) return false;
    *Status = It->second;
    H.Record(Name, Detail, *Status);
    return true;
  }
  // The same for a call whose detail is a number; the text is built only when failures are set.
  static bool Failed(const char* Name, uint64_t Number, EFI_STATUS* Status) {
    if (P().FailCalls.empty()) return false;
    return Failed(Name, std::to_string(Number), Status);
  }
  static EFI_STATUS Done(const char* Name, const std::string& Detail, EFI_STATUS Status) {
    P().Record(Name, Detail, Status);
    return Status;
  }
  // Calls made on every request, recorded cheaply (Name is a literal).
  static EFI_STATUS Done(const char* Name, uint64_t Number, EFI_STATUS Status) {
    P().Calls.Add(Name, Number, Status);
    return Status;
  }
  static EFI_STATUS Done(const char* Name, EFI_STATUS Status) {
    P().Calls.Add(Name, Status);
    return Status;
  }

  // Map insertions and erasures that reuse the nodes of earlier erasures.
  static void MapPut(HostPlatform& H, std::map<uint64_t, uint64_t>& M, uint64_t Key, uint64_t Value) {
    if (H.spare_nodes_.empty()) {
      M[Key] = Value;
      return;
    }
    auto Node = std::move(H.spare_nodes_.back());
    H.spare_nodes_.pop_back();
    Node.key() = Key;
    Node.mapped() = Value;
    auto Result = M.insert(std::move(Node));
    if (!Result.inserted) {
      Result.position->second = Value;
      H.spare_nodes_.push_back(std::move(Result.node));
    }
  }
  static std::map<uint64_t, uint64_t>::iterator MapErase(HostPlatform& H, std::map<uint64_t, uint64_t>& M,
                                                        std::map<uint64_t, uint64_t>::iterator It) {
    auto Next = std::next(It);
    auto Node = M.extract(It);
    if (H.spare_nodes_.size() < 64) H.spare_nodes_.push_back(std::move(Node));
    return Next;
  }

  // ---- SMRAM
  // Puts the 0xAF fill back into [Off, Off + Size) before it is handed out. SMRAM beyond what
  // was ever handed out still holds the fill of the boot's start, so only the part below that
  // mark is written again.
  static void Refill(HostPlatform& H, uint64_t Off, uint64_t Size) {
    if (Off < H.smram_touched_) std::memset(H.smram_base_ + Off, 0xAF, std::min(Size, H.smram_touched_ - Off));
    H.smram_touched_ = std::max(H.smram_touched_, Off + Size);
  }
  static uint64_t Carve(HostPlatform& H, uint64_t Size, uint64_t Align) {
    for (auto It = H.free_.begin(); It != H.free_.end(); ++It) {
      const uint64_t Start = It->first, Len = It->second;
      const uint64_t A = (Start + Align - 1) & ~(Align - 1);
      if (A < Start || A + Size > Start + Len || A + Size < A) continue;
      MapErase(H, H.free_, It);
      if (A > Start) MapPut(H, H.free_, Start, A - Start);
      if (A + Size < Start + Len) MapPut(H, H.free_, A + Size, Start + Len - (A + Size));
      return A;
    }
    return UINT64_MAX;
  }
  static void Release(HostPlatform& H, uint64_t Off, uint64_t Size) {
    auto Next = H.free_.lower_bound(Off);
    if (Next != H.free_.end() && Next->first == Off + Size) {
      Size += Next->second;
      Next = MapErase(H, H.free_, Next);
    }
    if (Next != H.free_.begin()) {
      auto Prev = std::prev(Next);
      if (Prev->first + Prev->second == Off) {
        Prev->second += Size;
        return;
      }
    }
    MapPut(H, H.free_, Off, Size);
  }
  // Small pool blocks freed lately, kept out of the free map so that the copy a request makes
  // and frees costs no map work; given back to the map when an allocation would fail.
  static constexpr uint64_t kPoolCacheBytes = 1024;
  static constexpr size_t kPoolCacheBlocks = 16;
  static uint64_t TakeCached(HostPlatform& H, uint64_t Size) {
    auto& C = H.pool_cache_;
    for (size_t I = C.size(); I-- > 0;) {
      if (C[I].second != Size) continue;
      const uint64_t Off = C[I].first;
      C.erase(C.begin() + I);
      return Off;
    }
    return UINT64_MAX;
  }
  static void FlushPoolCache(HostPlatform& H) {
    for (const auto& [Off, Size] : H.pool_cache_) Release(H, Off, Size);
    H.pool_cache_.clear();
  }
  static bool Trip(unsigned& Skip, unsigned& Count) {
    if (Count == 0) return false;
    if (Skip > 0) {
      Skip--;
      return false;
    }
    Count--;
    return true;
  }

  static EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
    HostPlatform& H = P();
    const uint64_t D = Size;
    EFI_STATUS S;
    if (Failed("SmmAllocatePool", D, &S)) return S;
    if (Buffer == nullptr) return Done("SmmAllocatePool", D, EFI_INVALID_PARAMETER);
    if (Trip(H.fail_pool_skip_, H.fail_pool_count_)) return Done("SmmAllocatePool", D, EFI_OUT_OF_RESOURCES);
    (void)Type;
    const uint64_t Rounded = (Size + 15) & ~uint64_t{15};
    uint64_t Off = TakeCached(H, Rounded == 0 ? 16 : Rounded);
    if (Off == UINT64_MAX) Off = Carve(H, Rounded == 0 ? 16 : Rounded, 16);
    if (Off == UINT64_MAX) {
      FlushPoolCache(H);
      Off = Carve(H, Rounded == 0 ? 16 : Rounded, 16);
    }
    if (Off == UINT64_MAX) return Done("SmmAllocatePool", D, EFI_OUT_OF_RESOURCES);
    uint8_t* Addr = H.smram_base_ + Off;
    Refill(H, Off, Rounded == 0 ? 16 : Rounded);  // never zero: uninitialised use shows
    MapPut(H, H.pool_live_, (uint64_t)(uintptr_t)Addr, Rounded == 0 ? 16 : Rounded);
    *Buffer = Addr;
    return Done("SmmAllocatePool", D, EFI_SUCCESS);
  }
  static EFI_STATUS SmmFreePool(VOID* Buffer) {
    HostPlatform& H = P();
    auto It = H.pool_live_.find((uint64_t)(uintptr_t)Buffer);
    if (It == H.pool_live_.end()) {
      H.BadFrees++;
      return Done("SmmFreePool", EFI_INVALID_PARAMETER);
    }
    std::memset(Buffer, 0xDF, It->second);
    const uint64_t Bytes = It->second;
    MapErase(H, H.pool_live_, It);
    const uint64_t Off = (uint64_t)((uint8_t*)Buffer - H.smram_base_);
    if (Bytes <= kPoolCacheBytes && H.pool_cache_.size() < kPoolCacheBlocks) H.pool_cache_.push_back({Off, Bytes});
    else Release(H, Off, Bytes);
    return Done("SmmFreePool", EFI_SUCCESS);
  }
  static EFI_STATUS SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages,
                                     EFI_PHYSICAL_ADDRESS* Memory) {
    HostPlatform& H = P();
    const uint64_t D = Pages;
    EFI_STATUS S;
    if (Failed("SmmAllocatePages", D, &S)) return S;
    if (Memory == nullptr || Type != AllocateAnyPages || Pages == 0) {
      return Done("SmmAllocatePages", D, EFI_INVALID_PARAMETER);
    }
    if (Trip(H.fail_pages_skip_, H.fail_pages_count_)) return Done("SmmAllocatePages", D, EFI_OUT_OF_RESOURCES);
    if (Pages > (1ull << 40) / EFI_PAGE_SIZE) return Done("SmmAllocatePages", D, EFI_OUT_OF_RESOURCES);
    const uint64_t Bytes = Pages * EFI_PAGE_SIZE;
    uint64_t Off = Carve(H, Bytes, EFI_PAGE_SIZE);
    if (Off == UINT64_MAX) {
      FlushPoolCache(H);
      Off = Carve(H, Bytes, EFI_PAGE_SIZE);
    }
    if (Off == UINT64_MAX) return Done("SmmAllocatePages", D, EFI_OUT_OF_RESOURCES);
    uint8_t* Addr = H.smram_base_ + Off;
    Refill(H, Off, Bytes);
    MapPut(H, H.pages_live_, (uint64_t)(uintptr_t)Addr, Bytes);
    *Memory = (uint64_t)(uintptr_t)Addr;
    return Done("SmmAllocatePages", D, EFI_SUCCESS);
  }
  static EFI_STATUS SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
    HostPlatform& H = P();
    const uint64_t D = Pages;
    auto It = H.pages_live_.find(Memory);
    if (It == H.pages_live_.end() || It->second != Pages * EFI_PAGE_SIZE) {
      H.BadFrees++;
      return Done("SmmFreePages", D, EFI_NOT_FOUND);
    }
    const uint64_t Bytes = It->second;
    MapErase(H, H.pages_live_, It);
    Release(H, Memory - (uint64_t)(uintptr_t)H.smram_base_, Bytes);
    return Done("SmmFreePages", D, EFI_SUCCESS);
  }

  // ---- SMM protocol database
  static EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                EFI_INTERFACE_TYPE Type, VOID* Interface) {
    HostPlatform& H = P();
    const std::string D = GuidArg(Protocol);
    EFI_STATUS S;
    if (Failed("SmmInstallProtocolInterface", D, &S)) return S;
    if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
      return Done("SmmInstallProtocolInterface", D, EFI_INVALID_PARAMETER);
    }
    if (*Handle == nullptr) {
      *Handle = (EFI_HANDLE)(H.next_handle_ += 0x10);
    } else {
      for (const auto& I : H.smm_protocols_)
        if (I.Handle == *Handle && I.Guid == *Protocol)
          return Done("SmmInstallProtocolInterface", D, EFI_INVALID_PARAMETER);
    }
    H.smm_protocols_.push_back({*Handle, *Protocol, Interface});
    Done("SmmInstallProtocolInterface", D, EFI_SUCCESS);
    const EFI_GUID G = *Protocol;
    const EFI_HANDLE Hd = *Handle;
    // Notifications registered while one runs see only later installs.
    const std::vector<Notify> Pending = H.smm_notifies_;
    for (const auto& N : Pending)
      if (N.Guid == G) N.Function(&G, Interface, Hd);
    return EFI_SUCCESS;
  }
  static EFI_STATUS SmmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
    HostPlatform& H = P();
    for (auto It = H.smm_protocols_.begin(); It != H.smm_protocols_.end(); ++It) {
      if (It->Handle == Handle && Protocol && It->Guid == *Protocol && It->Interface == Interface) {
        H.smm_protocols_.erase(It);
        return Done("SmmUninstallProtocolInterface", GuidArg(Protocol), EFI_SUCCESS);
      }
    }
    return Done("SmmUninstallProtocolInterface", GuidArg(Protocol), EFI_NOT_FOUND);
  }
  static EFI_STATUS SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
    HostPlatform& H = P();
    if (Interface == nullptr || Protocol == nullptr) return Done("SmmHandleProtocol", "", EFI_INVALID_PARAMETER);
    for (const auto& I : H.smm_protocols_) {
      if (I.Handle == Handle && I.Guid == *Protocol) {
        *Interface = I.Interface;
        return Done("SmmHandleProtocol", GuidArg(Protocol), EFI_SUCCESS);
      }
    }
    *Interface = nullptr;
    return Done("SmmHandleProtocol", GuidArg(Protocol), EFI_UNSUPPORTED);
  }
  static EFI_STATUS SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                              VOID** Registration) {
    HostPlatform& H = P();
    const std::string D = GuidArg(Protocol);
    EFI_STATUS S;
    if (Failed("SmmRegisterProtocolNotify", D, &S)) return S;
    if (Protocol == nullptr || Registration == nullptr) {
      return Done("SmmRegisterProtocolNotify", D, EFI_INVALID_PARAMETER);
    }
    if (Function == nullptr) {
      // A null function removes the registration.
      for (auto It = H.smm_notifies_.begin(); It != H.smm_notifies_.end(); ++It) {
        if ((VOID*)It->Id == *Registration) {
          H.smm_notifies_.erase(It);
          return Done("SmmRegisterProtocolNotify", D, EFI_SUCCESS);
        }
      }
      return Done("SmmRegisterProtocolNotify", D, EFI_NOT_FOUND);
    }
    const uintptr_t Id = (H.next_handle_ += 0x10);
    H.smm_notifies_.push_back({*Protocol, Function, Id});
    *Registration = (VOID*)Id;
    return Done("SmmRegisterProtocolNotify", D, EFI_SUCCESS);
  }
  static EFI_STATUS SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, VOID*, UINTN* BufferSize,
                                    EFI_HANDLE* Buffer) {
    HostPlatform& H = P();
    if (BufferSize == nullptr || Type != ByProtocol || Protocol == nullptr) {
      return Done("SmmLocateHandle", GuidArg(Protocol), EFI_INVALID_PARAMETER);
    }
    std::vector<EFI_HANDLE> Found;
    for (const auto& I : H.smm_protocols_)
      if (I.Guid == *Protocol) Found.push_back(I.Handle);
    if (Found.empty()) return Done("SmmLocateHandle", GuidArg(Protocol), EFI_NOT_FOUND);
    const UINTN Need = Found.size() * sizeof(EFI_HANDLE);
    if (*BufferSize < Need || Buffer == nullptr) {
      *BufferSize = Need;
      return Done("SmmLocateHandle", GuidArg(Protocol), EFI_BUFFER_TOO_SMALL);
    }
    std::memcpy(Buffer, Found.data(), Need);
    *BufferSize = Need;
    return Done("SmmLocateHandle", GuidArg(Protocol), EFI_SUCCESS);
  }
  // LocateProtocol over one of the two protocol databases.
  template <class List>
  static EFI_STATUS LocateIn(const char* Call, const List& Protocols, const EFI_GUID* Protocol, VOID** Interface) {
    const std::string D = GuidArg(Protocol);
    EFI_STATUS S;
    if (Failed(Call, D, &S)) return S;
    if (Interface == nullptr || Protocol == nullptr) return Done(Call, D, EFI_INVALID_PARAMETER);
    for (const auto& I : Protocols) {
      if (I.Guid == *Protocol) {
        *Interface = I.Interface;
        return Done(Call, D, EFI_SUCCESS);
      }
    }
    *Interface = nullptr;
    return Done(Call, D, EFI_NOT_FOUND);
  }
  static EFI_STATUS SmmLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
    return LocateIn("SmmLocateProtocol", P().smm_protocols_, Protocol, Interface);
  }

  // ---- SMIs
  static EFI_STATUS SmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                              UINTN* CommBufferSize) {
    HostPlatform& H = P();
    if (HandlerType == nullptr) return EFI_INVALID_PARAMETER;
    // The handlers live when the SMI starts: those a handler registers or removes meanwhile
    // change the next SMI, not this one.
    struct Target {
      EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
      EFI_HANDLE DispatchHandle;
    };
    Target Local[8];
    std::vector<Target> More;
    size_t Count = 0;
    for (const auto& R : H.smi_handlers_) {
      if (!R.Live || !(R.Type == *HandlerType)) continue;
      if (Count < 8) Local[Count] = {R.Handler, R.DispatchHandle};
      else More.push_back({R.Handler, R.DispatchHandle});
      Count++;
    }
    H.last_handler_status_ = EFI_NOT_FOUND;
    for (size_t I = 0; I < Count; I++) {
      const Target& T = I < 8 ? Local[I] : More[I - 8];
      H.last_handler_status_ = T.Handler(T.DispatchHandle, Context, CommBuffer, CommBufferSize);
    }
    return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  static EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                       EFI_HANDLE* DispatchHandle) {
    HostPlatform& H = P();
    const std::string D = GuidArg(HandlerType);
    EFI_STATUS S;
    if (Failed("SmiHandlerRegister", D, &S)) return S;
    if (Handler == nullptr || DispatchHandle == nullptr) return Done("SmiHandlerRegister", D, EFI_INVALID_PARAMETER);
    *DispatchHandle = (EFI_HANDLE)(H.next_handle_ += 0x10);
    H.smi_handlers_.push_back({HandlerType ? *HandlerType : EFI_GUID{}, Handler, *DispatchHandle, true});
    return Done("SmiHandlerRegister", D, EFI_SUCCESS);
  }
  static EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
    HostPlatform& H = P();
    for (auto& R : H.smi_handlers_) {
      if (R.Live && R.DispatchHandle == DispatchHandle) {
        R.Live = false;
        return Done("SmiHandlerUnRegister", GuidName(R.Type), EFI_SUCCESS);
      }
    }
    return Done("SmiHandlerUnRegister", "", EFI_INVALID_PARAMETER);
  }

  // ---- SMM configuration table
  static void PublishSmmConfig(HostPlatform& H) {
    H.smst_.NumberOfTableEntries = H.smm_config_.size();
    H.smst_.SmmConfigurationTable = H.smm_config_.empty() ? nullptr : H.smm_config_.data();
  }
  static EFI_STATUS SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* Guid, VOID* Table,
                                                 UINTN) {
    HostPlatform& H = P();
    const std::string D = GuidArg(Guid);
    EFI_STATUS S;
    if (Failed("SmmInstallConfigurationTable", D, &S)) return S;
    if (Guid == nullptr) return Done("SmmInstallConfigurationTable", D, EFI_INVALID_PARAMETER);
    for (auto It = H.smm_config_.begin(); It != H.smm_config_.end(); ++It) {
      if (It->VendorGuid == *Guid) {
        if (Table == nullptr) H.smm_config_.erase(It);
        else It->VendorTable = Table;
        PublishSmmConfig(H);
        return Done("SmmInstallConfigurationTable", D, EFI_SUCCESS);
      }
    }
    if (Table == nullptr) return Done("SmmInstallConfigurationTable", D, EFI_NOT_FOUND);
    H.smm_config_.push_back({*Guid, Table});
    PublishSmmConfig(H);
    return Done("SmmInstallConfigurationTable", D, EFI_SUCCESS);
  }

  // ---- CPU I/O: the CMOS index/data pair, one byte at a time.
  static EFI_STATUS IoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                           VOID* Buffer) {
    HostPlatform& H = P();
    if (Width != SMM_IO_UINT8 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    for (UINTN I = 0; I < Count; I++) {
      uint8_t V = 0xFF;
      if (Address == 0x71) V = H.cmos_[H.cmos_index_ & 0x7F];
      else if (Address == 0x70) V = H.cmos_index_;
      static_cast<uint8_t*>(Buffer)[I] = V;
    }
    return Done("IoRead", std::to_string(Address), EFI_SUCCESS);
  }
  static EFI_STATUS IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                            VOID* Buffer) {
    HostPlatform& H = P();
    if (Width != SMM_IO_UINT8 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    for (UINTN I = 0; I < Count; I++) {
      const uint8_t V = static_cast<const uint8_t*>(Buffer)[I];
      if (Address == 0x70) H.cmos_index_ = V;
      else if (Address == 0x71) H.cmos_[H.cmos_index_ & 0x7F] = V;
    }
    return Done("IoWrite", std::to_string(Address), EFI_SUCCESS);
  }
  static EFI_STATUS MemIo(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID*) {
    return EFI_UNSUPPORTED;
  }

  // ---- SMM base and access
  static EFI_STATUS InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* InSmram) {
    if (InSmram == nullptr) return Done("InSmm", "", EFI_INVALID_PARAMETER);
    *InSmram = P().opt_.InSmm ? TRUE : FALSE;
    return Done("InSmm", "", EFI_SUCCESS);
  }
  static EFI_STATUS GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** Smst) {
    EFI_STATUS S;
    if (Failed("GetSmstLocation", "", &S)) return S;
    if (Smst == nullptr) return Done("GetSmstLocation", "", EFI_INVALID_PARAMETER);
    *Smst = &P().smst_;
    return Done("GetSmstLocation", "", EFI_SUCCESS);
  }
  static EFI_STATUS AccessOpenCloseLock(EFI_SMM_ACCESS2_PROTOCOL*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* SmramMapSize,
                                    EFI_SMRAM_DESCRIPTOR* SmramMap) {
    HostPlatform& H = P();
    const UINTN Need = sizeof(H.smram_ranges_);
    const std::string D = SmramMap == nullptr ? "size" : "map";
    if (SmramMapSize == nullptr) return Done("GetCapabilities", D, EFI_INVALID_PARAMETER);
    if (SmramMap != nullptr) H.smram_map_buffer_ = SmramMap;
    if (*SmramMapSize < Need || SmramMap == nullptr) {
      *SmramMapSize = Need;
      return Done("GetCapabilities", D, EFI_BUFFER_TOO_SMALL);
    }
    std::memcpy(SmramMap, H.smram_ranges_, Need);
    *SmramMapSize = Need;
    return Done("GetCapabilities", D, EFI_SUCCESS);
  }

  static EFI_STATUS ValidateBuffer(const VOID* Buffer, UINTN Size) {
    const bool Ok = BufferIsValid(Buffer, Size);
    return Done("ValidateBuffer", uint64_t(Size), Ok ? EFI_SUCCESS : EFI_ACCESS_DENIED);
  }

  // ---- Boot services
  static EFI_STATUS BsAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
    HostPlatform& H = P();
    const uint64_t D = Size;
    EFI_STATUS S;
    if (Failed("AllocatePool", D, &S)) return S;
    if (Buffer == nullptr) return Done("AllocatePool", D, EFI_INVALID_PARAMETER);
    void* Mem = std::malloc(Size == 0 ? 1 : Size);
    if (Mem == nullptr) return Done("AllocatePool", D, EFI_OUT_OF_RESOURCES);
    std::memset(Mem, 0xBF, Size);
    H.boot_pool_live_[(uint64_t)(uintptr_t)Mem] = Size;
    *Buffer = Mem;
    return Done("AllocatePool", D, EFI_SUCCESS);
  }
  static EFI_STATUS BsFreePool(VOID* Buffer) {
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
  static EFI_STATUS BsAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
    return Done("AllocatePages", "", EFI_UNSUPPORTED);
  }
  static EFI_STATUS BsFreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return Done("FreePages", "", EFI_UNSUPPORTED); }
  static EFI_STATUS BsCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, const VOID* Context,
                                    const EFI_GUID* Group, EFI_EVENT* Event) {
    HostPlatform& H = P();
    const std::string D = GuidArg(Group);
    EFI_STATUS S;
    if (Failed("CreateEventEx", D, &S)) return S;
    if (Event == nullptr || (Type == EVT_NOTIFY_SIGNAL && Function == nullptr) || Tpl > 31) {
      return Done("CreateEventEx", D, EFI_INVALID_PARAMETER);
    }
    H.events_.push_back({Group ? *Group : EFI_GUID{}, Function, Context});
    *Event = (EFI_EVENT)(H.next_handle_ += 0x10);
    return Done("CreateEventEx", D, EFI_SUCCESS);
  }
  static EFI_STATUS BsLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
    return LocateIn("LocateProtocol", P().bs_protocols_, Protocol, Interface);
  }
  static EFI_STATUS BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
    HostPlatform& H = P();
    const std::string D = GuidArg(Protocol);
    EFI_STATUS S;
    if (Failed("HandleProtocol", D, &S)) return S;
    if (Interface == nullptr || Protocol == nullptr) return Done("HandleProtocol", D, EFI_INVALID_PARAMETER);
    for (const auto& I : H.bs_protocols_) {
      if (I.Handle == Handle && I.Guid == *Protocol) {
        *Interface = I.Interface;
        return Done("HandleProtocol", D, EFI_SUCCESS);
      }
    }
    *Interface = nullptr;
    return Done("HandleProtocol", D, EFI_UNSUPPORTED);
  }
  static EFI_STATUS BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, VOID*,
                                         UINTN* NoHandles, EFI_HANDLE** Buffer) {
    HostPlatform& H = P();
    const std::string D = GuidArg(Protocol);
    EFI_STATUS S;
    if (Failed("LocateHandleBuffer", D, &S)) return S;
    if (NoHandles == nullptr || Buffer == nullptr || Type != ByProtocol || Protocol == nullptr) {
      return Done("LocateHandleBuffer", D, EFI_INVALID_PARAMETER);
    }
    std::vector<EFI_HANDLE> Found;
    for (const auto& I : H.bs_protocols_)
      if (I.Guid == *Protocol) Found.push_back(I.Handle);
    *NoHandles = 0;
    *Buffer = nullptr;
    if (Found.empty()) return Done("LocateHandleBuffer", D, EFI_NOT_FOUND);
    void* Mem = std::malloc(Found.size() * sizeof(EFI_HANDLE));
    std::memcpy(Mem, Found.data(), Found.size() * sizeof(EFI_HANDLE));
    H.boot_pool_live_[(uint64_t)(uintptr_t)Mem] = Found.size() * sizeof(EFI_HANDLE);
    *NoHandles = Found.size();
    *Buffer = static_cast<EFI_HANDLE*>(Mem);
    return Done("LocateHandleBuffer", D, EFI_SUCCESS);
  }

  // ---- Firmware volume holding the defaults file
  static EFI_STATUS FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* NameGuid,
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
    if (!(*NameGuid == DefaultsImageFileGuid) || SectionType != EFI_SECTION_RAW || SectionInstance != 0 ||
        File.empty()) {
      return Done("ReadSection", D, EFI_NOT_FOUND);
    }
    *AuthenticationStatus = 0;
    if (*Buffer == nullptr) {
      void* Mem = std::malloc(File.size());
      std::memcpy(Mem, File.data(), File.size());
      H.boot_pool_live_[(uint64_t)(uintptr_t)Mem] = File.size();
      *Buffer = Mem;
      *BufferSize = File.size();
      return Done("ReadSection", D, EFI_SUCCESS);
    }
    const UINTN N = *BufferSize < File.size() ? *BufferSize : File.size();
    std::memcpy(*Buffer, File.data(), N);
    const bool Short = *BufferSize < File.size();
    *BufferSize = File.size();
    return Done("ReadSection", D, Short ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS);
  }

  // ---- DXE services
  static EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Desc) {
    HostPlatform& H = P();
    char Hex[24];
    std::snprintf(Hex, sizeof(Hex), "0x%llX", (unsigned long long)Base);
    EFI_STATUS S;
    if (Failed("GetMemorySpaceDescriptor", Hex, &S)) return S;
    if (Desc == nullptr) return Done("GetMemorySpaceDescriptor", Hex, EFI_INVALID_PARAMETER);
    const uint64_t FBase = H.flash_->Base();
    const uint64_t FLen = H.opt_.FlashRangeLength.value_or(H.flash_->Size());
    if (Base < FBase || Base - FBase >= FLen) return Done("GetMemorySpaceDescriptor", Hex, EFI_NOT_FOUND);
    *Desc = {};
    Desc->BaseAddress = FBase;
    Desc->Length = FLen;
    Desc->GcdMemoryType = EfiGcdMemoryTypeMemoryMappedIo;
    return Done("GetMemorySpaceDescriptor", Hex, EFI_SUCCESS);
  }

  // ---- Runtime services: the pre-SMM stage's boot-time table, and the SMM table's own slots.
  static EFI_STATUS ServePeerVariable(const char* Name, CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      UINT32* Attributes, UINTN* DataSize, VOID* Data) {
    HostPlatform& H = P();
    const std::string D = Utf8(VariableName);
    EFI_STATUS S;
    if (Failed(Name, D, &S)) return S;
    if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
      return Done(Name, D, EFI_INVALID_PARAMETER);
    }
    std::vector<uint8_t> Value;
    uint32_t Attr = 0;
    if (EFI_ERROR(H.peer_.ReadVariable(VariableName, *VendorGuid, &Value, &Attr))) {
      return Done(Name, D, EFI_NOT_FOUND);
    }
    if (*DataSize < Value.size() || (Data == nullptr && !Value.empty())) {
      *DataSize = Value.size();
      return Done(Name, D, EFI_BUFFER_TOO_SMALL);
    }
    if (!Value.empty()) std::memcpy(Data, Value.data(), Value.size());
    *DataSize = Value.size();
    if (Attributes) *Attributes = Attr;
    return Done(Name, D, EFI_SUCCESS);
  }
  static EFI_STATUS RtGetVariable(CHAR16* N, EFI_GUID* G, UINT32* A, UINTN* S, VOID* D) {
    return ServePeerVariable("GetVariable", N, G, A, S, D);
  }
  static EFI_STATUS RtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
    return Done("GetNextVariableName", "", EFI_UNSUPPORTED);
  }
  static EFI_STATUS RtSetVariable(CHAR16* N, EFI_GUID*, UINT32, UINTN, VOID*) {
    return Done("SetVariable", Utf8(N), EFI_UNSUPPORTED);
  }
  static EFI_STATUS RtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
    return Done("QueryVariableInfo", "", EFI_UNSUPPORTED);
  }
  static EFI_STATUS SmmRtGetVariable(CHAR16* N, EFI_GUID* G, UINT32* A, UINTN* S, VOID* D) {
    return ServePeerVariable("SmmRuntime.GetVariable", N, G, A, S, D);
  }
  static EFI_STATUS SmmRtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
    return Done("SmmRuntime.GetNextVariableName", "", EFI_UNSUPPORTED);
  }
  static EFI_STATUS SmmRtSetVariable(CHAR16* N, EFI_GUID*, UINT32, UINTN, VOID*) {
    return Done("SmmRuntime.SetVariable", Utf8(N), EFI_UNSUPPORTED);
  }
  static EFI_STATUS SmmRtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
    return Done("SmmRuntime.QueryVariableInfo", "", EFI_UNSUPPORTED);
  }
  static EFI_STATUS ConvertPointer(UINTN, VOID** Address) {
    return Done("ConvertPointer", "", Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
  }

  // ---- The pre-SMM stage's completion function
  static EFI_STATUS CompleteHandoff() {
    HostPlatform& H = P();
    H.peer_.CompletionCalls++;
    return Done("CompleteHandoff", "", H.peer_.CompletionStatus);
  }
};

// ------------------------------------------------------------------------------------------

HostPlatform* HostPlatform::Current() { return gCurrent; }

const EFI_RUNTIME_SERVICES& HostPlatform::OriginalRuntimeSlots(bool SmmTable) {
  static EFI_RUNTIME_SERVICES Boot = [] {
    EFI_RUNTIME_SERVICES R = {};
    R.GetVariable = Impl::RtGetVariable;
    R.GetNextVariableName = Impl::RtGetNextVariableName;
    R.SetVariable = Impl::RtSetVariable;
    R.QueryVariableInfo = Impl::RtQueryVariableInfo;
    R.ConvertPointer = Impl::ConvertPointer;
    return R;
  }();
  static EFI_RUNTIME_SERVICES Smm = [] {
    EFI_RUNTIME_SERVICES R = {};
    R.GetVariable = Impl::SmmRtGetVariable;
    R.GetNextVariableName = Impl::SmmRtGetNextVariableName;
    R.SetVariable = Impl::SmmRtSetVariable;
    R.QueryVariableInfo = Impl::SmmRtQueryVariableInfo;
    R.ConvertPointer = Impl::ConvertPointer;
    return R;
  }();
  return SmmTable ? Smm : Boot;
}

HostPlatform::HostPlatform(HostOptions Options) : opt_(std::move(Options)) {
  if (gCurrent != nullptr && gCurrent != this) throw std::logic_error("another HostPlatform is active");
  gCurrent = this;
  // A new platform is a power-on: no driver state survives from an earlier one.
  ResetDriverState();
  const uint64_t Areas = opt_.SpareArea ? 2 : 1;
  flash_ = std::make_unique<HostFlash>(Areas * opt_.StoreSize + opt_.FlashSlack);
  flash_->MakeCurrent();
  if (!opt_.FlashFile.empty()) flash_->AttachFile(opt_.FlashFile);
  status_codes_ = std::make_unique<StatusCodeRecorder>();
}

HostPlatform::~HostPlatform() {
  Teardown();
  ResetDriverState();
  if (gCurrent == this) gCurrent = nullptr;
}

void HostPlatform::Record(std::string Name, std::string Detail, EFI_STATUS Status) {
  Calls.push_back({std::move(Name), std::move(Detail), Status});
}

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
    if (!WithMemory && (C.Name.find("Allocate") != std::string::npos || C.Name.find("Free") != std::string::npos))
      continue;
    Out.push_back(C.Text());
  }
  return Out;
}

bool HostPlatform::InSmram(const void* Address, uint64_t Size) const {
  if (smram_base_ == nullptr) return false;
  const uint64_t A = (uint64_t)(uintptr_t)Address, B = (uint64_t)(uintptr_t)smram_base_;
  const uint64_t End = A + (Size == 0 ? 1 : Size);
  return End > B && A < B + opt_.SmramSize;
}

bool HostPlatform::BufferIsValid(const void* Buffer, UINTN Size) {
  const uint64_t A = (uint64_t)(uintptr_t)Buffer;
  if (Buffer == nullptr) return false;
  if (Size != 0 && A + Size - 1 < A) return false;  // wraps the address space
  return gCurrent == nullptr || !gCurrent->InSmram(Buffer, Size);
}

void HostPlatform::Teardown() {
  for (auto& [Addr, Size] : boot_pool_live_) std::free((void*)(uintptr_t)Addr);
  boot_pool_live_.clear();
  pool_live_.clear();
  pages_live_.clear();
  free_.clear();
  pool_cache_.clear();
  std::free(smram_base_);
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

void HostPlatform::BuildSmram() {
  const uint64_t Size = (opt_.SmramSize + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
  opt_.SmramSize = Size;
  smram_base_ = static_cast<uint8_t*>(std::aligned_alloc(EFI_PAGE_SIZE, Size));
  if (smram_base_ == nullptr) throw std::bad_alloc();
  std::memset(smram_base_, 0xAF, Size);
  smram_touched_ = 0;
  free_[0] = Size;
  const uint64_t Base = (uint64_t)(uintptr_t)smram_base_;
  smram_ranges_[0] = {Base, Base, Size, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED};
}

void HostPlatform::BuildSmst() {
  smst_.Hdr.Signature = 0x54534D53;  // "SMST"
  smst_.SmmInstallConfigurationTable = Impl::SmmInstallConfigurationTable;
  smst_.SmmIo.Mem = {Impl::MemIo, Impl::MemIo};
  smst_.SmmIo.Io = {Impl::IoRead, Impl::IoWrite};
  smst_.SmmAllocatePool = Impl::SmmAllocatePool;
  smst_.SmmFreePool = Impl::SmmFreePool;
  smst_.SmmAllocatePages = Impl::SmmAllocatePages;
  smst_.SmmFreePages = Impl::SmmFreePages;
  smst_.NumberOfCpus = 1;
  smst_.SmmInstallProtocolInterface = Impl::SmmInstallProtocolInterface;
  smst_.SmmUninstallProtocolInterface = Impl::SmmUninstallProtocolInterface;
  smst_.SmmHandleProtocol = Impl::SmmHandleProtocol;
  smst_.SmmRegisterProtocolNotify = Impl::SmmRegisterProtocolNotify;
  smst_.SmmLocateHandle = Impl::SmmLocateHandle;
  smst_.SmmLocateProtocol = Impl::SmmLocateProtocol;
  smst_.SmiManage = Impl::SmiManage;
  smst_.SmiHandlerRegister = Impl::SmiHandlerRegister;
  smst_.SmiHandlerUnRegister = Impl::SmiHandlerUnRegister;

  smm_runtime_services_ = OriginalRuntimeSlots(true);
  smm_runtime_services_.Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  if (opt_.SmmRuntimeServicesEntry) {
    smm_config_.push_back(
        {SmmRuntimeServicesTableGuid, opt_.SmmRuntimeServicesEntryNull ? nullptr : &smm_runtime_services_});
  }
  Impl::PublishSmmConfig(*this);

  // Platform interfaces that are there before the driver starts.
  auto Install = [this](const EFI_GUID& G, void* I) {
    smm_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), G, I});
  };
  if (opt_.BufferValidation) {
    buffer_validation_.ValidateBuffer = Impl::ValidateBuffer;
    Install(BufferValidationGuid, &buffer_validation_);
  }
  if (opt_.FlashProvider) Install(FlashDeviceProviderGuid, HostFlash::Provider());
  if (opt_.StatusCodeProtocol) Install(EFI_SMM_STATUS_CODE_PROTOCOL_GUID, status_codes_->Protocol());
}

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

  smm_base2_ = {Impl::InSmm, Impl::GetSmstLocation};
  smm_access2_ = {Impl::AccessOpenCloseLock, Impl::AccessOpenCloseLock, Impl::AccessOpenCloseLock,
                  Impl::GetCapabilities, TRUE, FALSE};
  bs_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), EfiSmmBase2ProtocolGuid, &smm_base2_});
  bs_protocols_.push_back({(EFI_HANDLE)(next_handle_ += 0x10), EfiSmmAccess2ProtocolGuid, &smm_access2_});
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
  system_table_.NumberOfTableEntries = config_.size();
  system_table_.ConfigurationTable = config_.data();
}

void HostPlatform::BuildHobList() {
  HobListBuilder B;
  if (opt_.StoreLocationHob) {
    B.AddStoreLocation(opt_.HobNvStoreAddress.value_or(MainAreaAddress()),
                       opt_.HobSpareStoreAddress.value_or(SpareAreaAddress()),
                       opt_.HobNvStoreSize.value_or(static_cast<uint32_t>(opt_.StoreSize)), HobFlags());
  }
  if (opt_.IndexFixedPool) {
    std::vector<uint8_t> Setting(sizeof(NameIndexSettingHob) - sizeof(EFI_HOB_GUID_TYPE), 0);
    std::memcpy(Setting.data(), &*opt_.IndexFixedPool, sizeof(uint32_t));
    B.AddGuidHob(NameIndexSettingHobGuid, Setting);
  }
  for (const auto& [G, Data] : opt_.ExtraGuidHobs) B.AddGuidHob(G, Data);
  hob_list_ = B.Build();
}

void HostPlatform::BuildPeer() {
  PreSmmStage& S = peer_;
  std::memset(peer_set_, 0, sizeof(peer_set_));
  S.Set = reinterpret_cast<StoreSet*>(peer_set_);
  S.Nv = &S.Set->Stores[0];
  S.Volatile = &S.Set->Stores[1];

  // The stage reads the flash area the load rules prefer; with no usable area it starts from
  // the fresh header that a rebuild would write.
  uint32_t HeaderSize = 0;
  if (opt_.StoreLocationHob) {
    const uint64_t Size = opt_.StoreSize;
    const uint8_t* Main = flash_->At(MainAreaAddress());
    const uint8_t* Spare = opt_.SpareArea ? flash_->At(SpareAreaAddress()) : nullptr;
    const uint8_t MainState = hostnvar::AreaState(Main, Size);
    const uint8_t SpareState = Spare ? hostnvar::AreaState(Spare, Size) : 0x20;
    const uint8_t* Chosen = nullptr;
    if (hostnvar::PreferFirst(MainState, SpareState)) Chosen = Main;
    else if (hostnvar::StateValid(SpareState)) Chosen = Spare;
    if (Chosen != nullptr && hostnvar::ReadU64At(Chosen + 32) != Size) Chosen = nullptr;
    S.NvImage.assign(Size, 0xFF);
    if (Chosen != nullptr) {
      std::memcpy(S.NvImage.data(), Chosen, Size);
    } else {
      hostnvar::WriteFreshAreaHeader(S.NvImage.data(), Size);
    }
    HeaderSize = hostnvar::HeaderRegion(S.NvImage.data(), Size);
  } else {
    S.NvImage.assign(196608, 0xFF);
  }
  S.VolatileImage.assign(65536, 0xFF);

  auto Describe = [](VariableStore* D, std::vector<uint8_t>& Image, uint32_t Header, uint8_t Flags) {
    *D = {};
    D->Base = Image.data();
    D->Size = Image.size();
    D->HeaderSize = Header;
    D->StoreFlags = Flags;
    D->GuidTop = Image.data() + Image.size() - 16;
    D->FirstRecord = Image.data() + Header;
    D->RecordEnd = Image.data() + hostnvar::RecordEndOffset(Image.data(), Image.size(), Header);
  };
  Describe(S.Nv, S.NvImage, HeaderSize, STORE_NON_VOLATILE);
  Describe(S.Volatile, S.VolatileImage, 0, 0);
  S.Set->SetFlags = opt_.StoreLocationHob ? HobFlags() : SET_MEMORY_ONLY;
  S.Set->StoreCount = 2;
  S.Set->NvStore = S.Nv;
  S.Set->VolatileStore = S.Volatile;

  S.MirrorStatus[0] = S.MirrorStatus[1] = 0;
  S.CompletionStatus = opt_.CompletionStatus;
  S.Mailbox = {};
  S.Mailbox.PeerStoreSet = S.Set;
  S.Mailbox.CompleteHandoff = Impl::CompleteHandoff;
  S.Mailbox.MirrorStatus = S.MirrorStatus;
  S.Mailbox.CommitPeerNv = opt_.CommitPeerNv;
  S.Mailbox.CommitOption = opt_.CommitOption;
  if (opt_.Mailbox) S.StoreMailbox();
  if (opt_.SecureBootStatus) S.PublishSecureBootStatus(opt_.DefaultsFile);
  S.Volatile->RecordEnd = S.VolatileImage.data() + hostnvar::RecordEndOffset(S.VolatileImage.data(), 65536, 0);
}

void HostPlatform::Prepare() {
  if (prepared_) return;
  gCurrent = this;
  flash_->MakeCurrent();
  std::memset(cmos_, 0, sizeof(cmos_));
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
  booted_ = true;
  entry_status_ = VariableSmmEntry((EFI_HANDLE)(uintptr_t)0xD41E, &system_table_);
  return entry_status_;
}

void HostPlatform::Reset() {
  Teardown();
  ResetDriverState();
  flash_->Reboot();
  Calls.clear();
  status_codes_->Clear();
}

EFI_STATUS HostPlatform::Reboot() {
  Reset();
  return Boot();
}

EFI_STATUS HostPlatform::InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE H = nullptr;
  EFI_STATUS S = Impl::SmmInstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface);
  if (Handle) *Handle = H;
  return S;
}

void* HostPlatform::LocateSmmProtocol(const EFI_GUID& Guid) const {
  for (const auto& I : smm_protocols_)
    if (I.Guid == Guid) return I.Interface;
  return nullptr;
}

std::vector<void*> HostPlatform::SmmProtocols(const EFI_GUID& Guid) const {
  std::vector<void*> Out;
  for (const auto& I : smm_protocols_)
    if (I.Guid == Guid) Out.push_back(I.Interface);
  return Out;
}

EFI_HANDLE HostPlatform::SmmHandleOf(const EFI_GUID& Guid) const {
  for (const auto& I : smm_protocols_)
    if (I.Guid == Guid) return I.Handle;
  return nullptr;
}

size_t HostPlatform::SmmNotifyCount(const EFI_GUID& Guid) const {
  size_t N = 0;
  for (const auto& I : smm_notifies_) N += I.Guid == Guid;
  return N;
}

void* HostPlatform::SmmConfigurationTable(const EFI_GUID& Guid) const {
  for (const auto& E : smm_config_)
    if (E.VendorGuid == Guid) return E.VendorTable;
  return nullptr;
}

EFI_STATUS HostPlatform::InstallSmmConfigurationTable(const EFI_GUID& Guid, void* Table) {
  return Impl::SmmInstallConfigurationTable(&smst_, &Guid, Table, 0);
}

EFI_STATUS HostPlatform::RaiseSmi(const EFI_GUID& HandlerType, void* CommBuffer, UINTN* CommBufferSize) {
  if (in_smi_) throw std::logic_error("SMIs do not nest");
  in_smi_ = true;
  EFI_STATUS S;
  try {
    S = Impl::SmiManage(&HandlerType, nullptr, CommBuffer, CommBufferSize);
  } catch (...) {
    in_smi_ = false;
    throw;
  }
  in_smi_ = false;
  return S;
}

size_t HostPlatform::SmiHandlerCount(const EFI_GUID& HandlerType) const {
  size_t N = 0;
  for (const auto& R : smi_handlers_) N += R.Live && R.Type == HandlerType;
  return N;
}

void HostPlatform::SignalEventGroup(const EFI_GUID& Group) {
  const std::vector<Event> Events = events_;
  for (const auto& E : Events)
    if (E.Group == Group && E.Function) E.Function((EFI_EVENT)&E, const_cast<void*>(E.Context));
}

size_t HostPlatform::EventCount(const EFI_GUID& Group) const {
  size_t N = 0;
  for (const auto& E : events_) N += E.Group == Group;
  return N;
}

StoreLocationHob* HostPlatform::StoreHob() {
  size_t Off = 0;
  while (Off + sizeof(EFI_HOB_GENERIC_HEADER) <= hob_list_.size()) {
    auto* H = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_list_.data() + Off);
    if (H->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || H->HobLength == 0) break;
    if (H->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        reinterpret_cast<EFI_HOB_GUID_TYPE*>(H)->Name == StoreLocationHobGuid) {
      return reinterpret_cast<StoreLocationHob*>(H);
    }
    Off += H->HobLength;
  }
  return nullptr;
}
