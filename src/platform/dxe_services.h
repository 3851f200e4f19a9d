// The DXE services table; the driver calls only GetMemorySpaceDescriptor.
#pragma once

#include <stddef.h>

#include "platform/uefi_tables.h"

// Lays out the table through which an address is looked up in the DXE core's memory space map: the
// call fills the caller's descriptor, whose GcdMemoryType tells what lies there.
typedef UINT32 EFI_GCD_MEMORY_TYPE;

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
// Four 8-byte fields put the type at 32; 4 bytes of padding follow it, so the handles sit at 40
// and 48 and the size is 56.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);

inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeNonExistent = 0;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeReserved = 1;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeSystemMemory = 2;
inline constexpr EFI_GCD_MEMORY_TYPE EfiGcdMemoryTypeMemoryMappedIo = 3;

typedef EFI_STATUS (EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                      EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);

// The firmware fills this table, so the untyped slots must stay in place and in order; dropping
// one would shift the typed pointer onto another service.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* AddMemorySpace;
  VOID* AllocateMemorySpace;
  VOID* FreeMemorySpace;
  VOID* RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  VOID* SetMemorySpaceAttributes;
  VOID* GetMemorySpaceMap;
  VOID* AddIoSpace;
  VOID* AllocateIoSpace;
  VOID* FreeIoSpace;
  VOID* RemoveIoSpace;
  VOID* GetIoSpaceDescriptor;
  VOID* GetIoSpaceMap;
  VOID* Dispatch;
  VOID* Schedule;
  VOID* Trust;
  VOID* ProcessFirmwareVolume;
  VOID* SetMemorySpaceCapabilities;
};
// 24 bytes of header plus four 8-byte pointers.
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
