// UEFI system table, boot services, runtime services and the configuration table.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

// Lays out the UEFI system table and the boot and runtime service tables it points to, so that the
// driver can call firmware by slot position. Control goes from EFI_SYSTEM_TABLE to one of the two
// service tables, while data such as the HOB list is found by searching the configuration table
// for a GUID. The selector types are plain 32-bit integers, which fixes their width at the call
// boundary. Slots without a declared signature still take 8 bytes, and the asserts check that the
// used ones sit where firmware puts them.
typedef UINT32 EFI_MEMORY_TYPE;
typedef UINT32 EFI_ALLOCATE_TYPE;
typedef UINT32 EFI_INTERFACE_TYPE;
typedef UINT32 EFI_LOCATE_SEARCH_TYPE;

// The type decides what the Memory argument means on entry: ignored here, the highest acceptable
// address for AllocateMaxAddress, the exact address for AllocateAddress.
inline constexpr EFI_ALLOCATE_TYPE AllocateAnyPages = 0;
inline constexpr EFI_ALLOCATE_TYPE AllocateMaxAddress = 1;
inline constexpr EFI_ALLOCATE_TYPE AllocateAddress = 2;

inline constexpr EFI_INTERFACE_TYPE EFI_NATIVE_INTERFACE = 0;

inline constexpr EFI_LOCATE_SEARCH_TYPE AllHandles = 0;
// Searches by the registration token in SearchKey, whereas ByProtocol searches by the Protocol
// GUID.
inline constexpr EFI_LOCATE_SEARCH_TYPE ByRegisterNotify = 1;
inline constexpr EFI_LOCATE_SEARCH_TYPE ByProtocol = 2;

inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A higher number is a higher priority: a TPL_NOTIFY function can interrupt one running at
// TPL_CALLBACK.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;

// Round up when turning bytes into pages: 5000 bytes need (5000 + 4095) / 4096 = 2.
inline constexpr UINTN EFI_PAGE_SIZE = 4096;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // Its type depends on VendorGuid, so match the GUID before casting.
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

typedef void (EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS (EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Size is in bytes, unlike the page count of EFI_ALLOCATE_PAGES, and the result goes back through
// EFI_FREE_POOL, not EFI_FREE_PAGES.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL)(VOID* Buffer);
// A non-null EventGroup ties the event to that group, so signalling the group runs NotifyFunction
// with NotifyContext; the context must stay valid until then.
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                          const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
typedef EFI_STATUS (EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
// NoHandles is a count of handles, unlike the byte size in EFI_SMM_LOCATE_HANDLE. The service
// allocates Buffer, and the caller releases it with FreePool.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                               VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);

// Slots the driver never calls are kept as plain pointers so the layout stays that of the
// UEFI table.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* RaiseTPL;
  VOID* RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  VOID* GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  VOID* CreateEvent;
  VOID* SetTimer;
  VOID* WaitForEvent;
  VOID* SignalEvent;
  VOID* CloseEvent;
  VOID* CheckEvent;
  VOID* InstallProtocolInterface;
  VOID* ReinstallProtocolInterface;
  VOID* UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // An unused slot that must stay, or every later service would move down by 8 bytes.
  VOID* Reserved;
  VOID* RegisterProtocolNotify;
  VOID* LocateHandle;
  VOID* LocateDevicePath;
  VOID* InstallConfigurationTable;
  VOID* LoadImage;
  VOID* StartImage;
  VOID* Exit;
  VOID* UnloadImage;
  VOID* ExitBootServices;
  VOID* GetNextMonotonicCount;
  VOID* Stall;
  VOID* SetWatchdogTimer;
  VOID* ConnectController;
  VOID* DisconnectController;
  VOID* OpenProtocol;
  VOID* CloseProtocol;
  VOID* OpenProtocolInformation;
  VOID* ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID* InstallMultipleProtocolInterfaces;
  VOID* UninstallMultipleProtocolInterfaces;
  VOID* CalculateCrc32;
  VOID* CopyMem;
  VOID* SetMem;
  // The last slot, behind 43 others: 24 + 43 * 8 = 368.
  EFI_CREATE_EVENT_EX CreateEventEx;
};
// Slot offsets follow from the 24-byte header and 8 bytes per pointer: AllocatePages is the third
// slot, 24 + 2 * 8 = 40.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);

// Address is rewritten in place from its physical to its virtual value, so converting the same
// pointer twice gives a wrong address.
typedef EFI_STATUS (EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* GetTime;
  VOID* SetTime;
  VOID* GetWakeupTime;
  VOID* SetWakeupTime;
  VOID* SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  VOID* GetNextHighMonotonicCount;
  VOID* ResetSystem;
  VOID* UpdateCapsule;
  VOID* QueryCapsuleCapabilities;
  // Four slots separate this from SetVariable, so the variable services are not contiguous here
  // and GetVariable's address cannot be used as an EFI_SMM_VARIABLE_PROTOCOL.
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Padded to 8 bytes before the next handle, which puts ConsoleInHandle at 40 and RuntimeServices
  // at 88.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Boot services end at ExitBootServices, so this pointer must not be used after it.
  EFI_BOOT_SERVICES* BootServices;
  // Number of 24-byte entries in ConfigurationTable, not its size in bytes.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

// Configuration-table entries the driver looks for.
inline constexpr EFI_GUID EfiHobListGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EfiDxeServicesTableGuid = {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
// Meant for the EventGroup argument of CreateEventEx, not as a key into the configuration table.
inline constexpr EFI_GUID EfiEventGroupExitBootServicesGuid = {0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
