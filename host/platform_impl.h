// The C-callable tables of the host platform, one static function per slot, defined by
// service in host/*.cpp: SMRAM (smram.cpp), the SMM system table, configuration table and SMM
// base (smst.cpp), the SMM protocol database (smm_protocols.cpp), SMIs (smi.cpp), CPU I/O
// (cmos.cpp), the boot-time tables (boot_tables.cpp), the runtime services (runtime_services.cpp)
// and the pre-SMM stage's handoff (peer_handoff.cpp). They reach the active platform through P().
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "host/platform.h"

struct HostPlatform::Impl {
  // The active platform (HostPlatform::Current()).
  static inline HostPlatform* Active = nullptr;

  // ---- Call recording and failure injection
  static std::string Utf8(const CHAR16* S);
  static std::string GuidArg(const EFI_GUID* G);
  static HostPlatform& P();
  // Injected failure for a call, if any.
  static bool Failed(const char* Name, const std::string& Detail, EFI_STATUS* Status);
  // The same for a call whose detail is a number; the text is built only when failures are set.
  static bool Failed(const char* Name, uint64_t Number, EFI_STATUS* Status);
  static EFI_STATUS Done(const char* Name, const std::string& Detail, EFI_STATUS Status);
  // Calls made on every request, recorded cheaply (Name is a literal).
  static EFI_STATUS Done(const char* Name, uint64_t Number, EFI_STATUS Status);
  static EFI_STATUS Done(const char* Name, EFI_STATUS Status);
  static void MapPut(HostPlatform& H, std::map<uint64_t, uint64_t>& M, uint64_t Key, uint64_t Value);
  static std::map<uint64_t, uint64_t>::iterator MapErase(HostPlatform& H, std::map<uint64_t, uint64_t>& M,
                                                        std::map<uint64_t, uint64_t>::iterator It);

  // ---- SMRAM
  static void Refill(HostPlatform& H, uint64_t Off, uint64_t Size);
  static uint64_t Carve(HostPlatform& H, uint64_t Size, uint64_t Align);
  static void Release(HostPlatform& H, uint64_t Off, uint64_t Size);
  // Small pool blocks freed lately, kept out of the free map so that the copy a request makes
  // and frees costs no map work; given back to the map when an allocation would fail.
  static constexpr uint64_t kPoolCacheBytes = 1024;
  static constexpr size_t kPoolCacheBlocks = 16;
  static uint64_t TakeCached(HostPlatform& H, uint64_t Size);
  static void FlushPoolCache(HostPlatform& H);
  static bool Trip(unsigned& Skip, unsigned& Count);
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID* Buffer);
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages,
                                     EFI_PHYSICAL_ADDRESS* Memory);
  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

  // ---- SMM protocol database
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                EFI_INTERFACE_TYPE Type, VOID* Interface);
  static EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);
  static EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                              VOID** Registration);
  static EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, VOID*, UINTN* BufferSize,
                                    EFI_HANDLE* Buffer);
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
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface);

  // ---- SMIs
  static EFI_STATUS EFIAPI SmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                              UINTN* CommBufferSize);
  static EFI_STATUS EFIAPI SmiManageAll(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                              UINTN* CommBufferSize);
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                       EFI_HANDLE* DispatchHandle);
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle);

  // ---- SMM configuration table
  static void PublishSmmConfig(HostPlatform& H);
  static EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* Guid, VOID* Table,
                                                 UINTN);

  // ---- CPU I/O: the CMOS index/data pair, one byte at a time.
  static EFI_STATUS EFIAPI IoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                           VOID* Buffer);
  static EFI_STATUS EFIAPI IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                            VOID* Buffer);
  static EFI_STATUS EFIAPI MemIo(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID*);

  // ---- SMM base and access
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** Smst);
  static EFI_STATUS EFIAPI AccessOpenCloseLock(EFI_SMM_ACCESS2_PROTOCOL*);
  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* SmramMapSize,
                                    EFI_SMRAM_DESCRIPTOR* SmramMap);
  static EFI_STATUS EFIAPI ValidateBuffer(const VOID* Buffer, UINTN Size);

  // ---- Boot services
  static EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI BsFreePool(VOID* Buffer);
  static EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
  static EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, const VOID* Context,
                                    const EFI_GUID* Group, EFI_EVENT* Event);
  static EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface);
  static EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
  static EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, VOID*,
                                         UINTN* NoHandles, EFI_HANDLE** Buffer);

  // ---- Firmware volume holding the defaults file
  static EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                  UINTN* BufferSize, UINT32* AuthenticationStatus);

  // ---- DXE services
  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Desc);

  // ---- Runtime services: the pre-SMM stage's boot-time table, and the SMM table's own slots.
  static EFI_STATUS ServePeerVariable(const char* Name, CHAR16* VariableName, EFI_GUID* VendorGuid,
                                      UINT32* Attributes, UINTN* DataSize, VOID* Data);
  static EFI_STATUS EFIAPI RtGetVariable(CHAR16* N, EFI_GUID* G, UINT32* A, UINTN* S, VOID* D);
  static EFI_STATUS EFIAPI RtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*);
  static EFI_STATUS EFIAPI RtSetVariable(CHAR16* N, EFI_GUID*, UINT32, UINTN, VOID*);
  static EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*);
  static EFI_STATUS EFIAPI SmmRtGetVariable(CHAR16* N, EFI_GUID* G, UINT32* A, UINTN* S, VOID* D);
  static EFI_STATUS EFIAPI SmmRtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*);
  static EFI_STATUS EFIAPI SmmRtSetVariable(CHAR16* N, EFI_GUID*, UINT32, UINTN, VOID*);
  static EFI_STATUS EFIAPI SmmRtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*);
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID** Address);

  // ---- The pre-SMM stage's completion function
  static EFI_STATUS EFIAPI CompleteHandoff();
};

// Every slot call goes through these: kept inline.

inline HostPlatform& HostPlatform::Impl::P() {
  if (Active == nullptr) throw std::logic_error("no active HostPlatform");
  return *Active;
}

inline bool HostPlatform::Impl::Failed(const char* Name, const std::string& Detail, EFI_STATUS* Status) {
  HostPlatform& H = P();
  if (H.FailCalls.empty()) return false;
  PlatformCall C{Name, Detail, EFI_SUCCESS};
  auto It = H.FailCalls.find(C.Text());
  if (It == H.FailCalls.end()) return false;
  *Status = It->second;
  H.Record(Name, Detail, *Status);
  return true;
}

inline bool HostPlatform::Impl::Failed(const char* Name, uint64_t Number, EFI_STATUS* Status) {
  if (P().FailCalls.empty()) return false;
  return Failed(Name, std::to_string(Number), Status);
}

inline EFI_STATUS HostPlatform::Impl::Done(const char* Name, const std::string& Detail, EFI_STATUS Status) {
  P().Record(Name, Detail, Status);
  return Status;
}

inline EFI_STATUS HostPlatform::Impl::Done(const char* Name, uint64_t Number, EFI_STATUS Status) {
  P().Calls.Add(Name, Number, Status);
  return Status;
}

inline EFI_STATUS HostPlatform::Impl::Done(const char* Name, EFI_STATUS Status) {
  P().Calls.Add(Name, Status);
  return Status;
}
