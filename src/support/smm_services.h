// SMRAM allocation, buffer release and hand-off table lookups.
#pragma once

#include "platform/uefi_base.h"

VOID* AllocateSmramPages(UINTN Size);
void FreeSmramPages(VOID* Buffer, UINTN Size);
VOID* AllocateSmramPool(UINTN Size);
VOID* AllocateSmramCopy(UINTN Size, const VOID* Source);
// Releases to SMM pool when the buffer lies in SMRAM, else to the boot-services pool.
void FreeBuffer(VOID* Buffer);
// Whether [Buffer, Buffer + Size) lies wholly outside the recorded SMRAM ranges and does not
// wrap the address space.
bool OutsideSmram(const VOID* Buffer, UINT64 Size);
EFI_STATUS GetConfigurationTable(const EFI_GUID* Guid, VOID** Table);
VOID* GetHobList();
VOID* FindGuidHob(const EFI_GUID* Guid, VOID* Start);
EFI_STATUS NextGuidHob(const EFI_GUID* Guid, VOID** Hob);
