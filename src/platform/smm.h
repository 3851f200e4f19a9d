// PI SMM declarations: the SMM system table, SMM base and access protocols, SMRAM descriptors,
// notification and SMI handler types, and the SMM interfaces of the platform the driver uses.
#pragma once

#include <stddef.h>

#include "platform/uefi_tables.h"

// Declares the binary contracts SMM code uses to reach platform services; nothing here runs. The
// base protocol tells whether the caller is in SMM and hands out the system table, and that table
// then gives memory, port I/O, the SMM protocol database and SMI handler registration. Function
// pointers carry EFIAPI and the asserts pin offsets, since a table is shared with separately built
// code that finds a member by its byte position. Reordering or resizing a member would therefore
// make calls land in the wrong slot. The remaining structs and GUIDs describe the SMRAM map, the
// variable services and the buffer check.
struct EFI_SMM_SYSTEM_TABLE2;

// Notification run when an awaited protocol is installed into the SMM protocol database.
typedef EFI_STATUS (EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
// SMI handler registered for a handler type (a GUID).
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                                   UINTN* CommBufferSize);

// TableSize is in bytes.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(const EFI_SMM_SYSTEM_TABLE2* SystemTable,
                                                          const EFI_GUID* Guid, VOID* Table, UINTN TableSize);
typedef EFI_STATUS (EFIAPI *EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_FREE_POOL)(VOID* Buffer);
// Pages counts 4 KiB units, not bytes. Memory is read as well as written: for the address-bound
// allocation types it carries the limit or the wanted address in, and the allocated address comes
// back in the same variable, so it must be set before the call.
typedef EFI_STATUS (EFIAPI *EFI_SMM_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                             EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS (EFIAPI *EFI_SMM_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Handle is in and out: pointing at a null handle asks for a new one, which is written back, while
// an existing handle gains the protocol.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                         EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                           VOID* Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                       VOID** Registration);
// BufferSize is in bytes, both in and out, so three handles take 24. Divide by sizeof(EFI_HANDLE)
// before using it as a loop bound.
typedef EFI_STATUS (EFIAPI *EFI_SMM_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                            VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
typedef EFI_STATUS (EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                                               UINTN* CommBufferSize);
// The handle written to DispatchHandle is the one EFI_SMM_INTERRUPT_UNREGISTER takes, so keep it
// if the handler is ever to be removed.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                                 EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// CPU I/O inside SMM (the driver uses it for the CMOS index and data ports 0x70 and 0x71).
typedef UINT32 EFI_SMM_IO_WIDTH;
// Each width value is the base-2 logarithm of the access size: 1 << 0 is one byte and 1 << 3 is
// eight.
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT8 = 0;
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT16 = 1;
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT32 = 2;
inline constexpr EFI_SMM_IO_WIDTH SMM_IO_UINT64 = 3;

struct EFI_SMM_CPU_IO2_PROTOCOL;
// Count is in elements of Width, not bytes: Count 4 with SMM_IO_UINT16 fills 8 bytes of Buffer.
// Address is a port number for Io and a memory address for Mem.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL* This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                      UINTN Count, VOID* Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
// The protocol is embedded by value in the system table, so its size moves every member behind it:
// SmmIo at 48 plus 32 gives SmmAllocatePool at 80.
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  // Four bytes of implicit padding follow, because the next member is an 8-byte pointer: 24 + 8 +
  // 4 + 4 = 40, the offset asserted below.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Held by value, so pass its address as This; there is no pointer to load first.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  // Kept as a plain pointer, which holds the slot's place but cannot be called without a cast to a
  // function type.
  VOID* SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This and CpuSaveState are arrays indexed by CPU number, valid for indexes below NumberOfCpus.
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  // Element count of SmmConfigurationTable and the bound for any search through it. Read both
  // again after an installation, as the array may have been replaced.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_HANDLE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
// The asserts sample offsets along the table, so a member added, dropped or resized between two of
// them breaks the build. From 80 on each member takes 8 bytes: SmmLocateProtocol is 16 slots after
// SmmAllocatePool, 80 + 16 * 8 = 208.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);

// EFI_SMM_BASE2_PROTOCOL: whether the caller runs in SMM, and where the SMST is.
struct EFI_SMM_BASE2_PROTOCOL;
// The answer comes back in InSmram while the return value only tells whether the query worked, so
// both need checking.
typedef EFI_STATUS (EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
typedef EFI_STATUS (EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
inline constexpr EFI_GUID EfiSmmBase2ProtocolGuid = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

// EFI_SMM_ACCESS2_PROTOCOL and the SMRAM map it reports.
struct EFI_SMRAM_DESCRIPTOR {
  // First byte of the region; the range is half open and ends before PhysicalStart + PhysicalSize.
  // That sum can wrap in 64 bits, so an overlap test should compare by subtraction.
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // The address the processor uses for the region, which may differ from PhysicalStart.
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  // Bit mask of the EFI_SMRAM_*, EFI_CACHEABLE and EFI_ALLOCATED values below.
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24);

// These are bits to be tested with &, not states to compare with ==: a closed, cacheable,
// allocated region reads 0x2 + 0x8 + 0x10 = 0x1A.
inline constexpr UINT64 EFI_SMRAM_OPEN = 0x1;
inline constexpr UINT64 EFI_SMRAM_CLOSED = 0x2;
inline constexpr UINT64 EFI_SMRAM_LOCKED = 0x4;
inline constexpr UINT64 EFI_CACHEABLE = 0x8;
inline constexpr UINT64 EFI_ALLOCATED = 0x10;

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS (EFIAPI *EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS (EFIAPI *EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL* This);
typedef EFI_STATUS (EFIAPI *EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL* This);
// SmramMapSize is in bytes, in and out. A first call with too small a size returns the needed one;
// 96 bytes hold three 32-byte descriptors.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                            EFI_SMRAM_DESCRIPTOR* SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  // These two are data bytes inside the interface, read directly rather than through a call.
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
inline constexpr EFI_GUID EfiSmmAccess2ProtocolGuid = {0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

// The four variable services, in the order of EFI_SMM_VARIABLE_PROTOCOL. VariableServiceInterface
// (under VariableServiceGuid) has the same layout.
struct EFI_SMM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
};
// Four 8-byte pointers and nothing else. A fifth member would break the layout shared with
// VariableServiceInterface.
static_assert(sizeof(EFI_SMM_VARIABLE_PROTOCOL) == 32);
inline constexpr EFI_GUID EfiSmmVariableProtocolGuid = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

// The SMM runtime-services table in the SMM configuration table (an EFI_RUNTIME_SERVICES).
inline constexpr EFI_GUID SmmRuntimeServicesTableGuid = {0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};

// Buffer validation: the first operation judges (buffer, size); an error means "do not touch".
typedef EFI_STATUS (EFIAPI *BUFFER_VALIDATION_CHECK)(const VOID* Buffer, UINTN Size);
struct BufferValidationInterface {
  BUFFER_VALIDATION_CHECK ValidateBuffer;
};
inline constexpr EFI_GUID BufferValidationGuid = {0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};

// EFI_SMM_STATUS_CODE_PROTOCOL is declared in platform/status_code.h.

// Notifications and protocols awaited by start-up.
inline constexpr EFI_GUID SmmExitBootServicesProtocolGuid = {0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
inline constexpr EFI_GUID EfiSmmReadyToLockGuid = {0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
inline constexpr EFI_GUID SignatureServiceGuid = {0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};
inline constexpr EFI_GUID PreBootEndProtocolGuid = {0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};

// Interfaces start-up installs besides the variable protocol.
inline constexpr EFI_GUID StoreUpdateInterfaceGuid = {0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};
