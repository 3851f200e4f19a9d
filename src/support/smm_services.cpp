/*
 * Wraps the SMM system table's page and pool services, tests address ranges against SMRAM, and
 * searches the configuration table and the HOB list. The service tables and SMRAM ranges are read
 * from gState.Startup on each call, so they must be recorded there first: without Smst every
 * allocation returns null. GetHobList finds the list through GetConfigurationTable; FindGuidHob
 * scans from the HOB it is given, and NextGuidHob restarts that scan one HOB further on.
 */
#include "support/smm_services.h"

#include "platform/hob.h"
#include "support/support.h"
#include "../state.h"

// Rounds up without adding to Size first, so a huge Size cannot wrap: 4096 bytes take 1 page, 4097
// take 2, 0 takes none.
static UINTN PagesFor(UINTN Size) { return Size / EFI_PAGE_SIZE + ((Size % EFI_PAGE_SIZE) != 0 ? 1 : 0); }

VOID* AllocateSmramPages(UINTN Size) {
  EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Smst == nullptr || Smst->SmmAllocatePages == nullptr) return nullptr;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, PagesFor(Size), &Address))) {
    return nullptr;
  }
  return (VOID*)(UINTN)Address;
}

// Size must be the one passed to AllocateSmramPages, because the page count is worked out from it
// again.
void FreeSmramPages(VOID* Buffer, UINTN Size) {
  EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Buffer == nullptr || Smst == nullptr || Smst->SmmFreePages == nullptr) return;
  Smst->SmmFreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, PagesFor(Size));
}

VOID* AllocateSmramPool(UINTN Size) {
  EFI_SMM_SYSTEM_TABLE2* Smst = gState.Startup.Smst;
  if (Smst == nullptr || Smst->SmmAllocatePool == nullptr) return nullptr;
  VOID* Buffer = nullptr;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID* AllocateSmramCopy(UINTN Size, const VOID* Source) {
  VOID* Buffer = AllocateSmramPool(Size);
  if (Buffer != nullptr && Size != 0) MemCopy(Buffer, Source, Size);
  return Buffer;
}

void FreeBuffer(VOID* Buffer) {
  if (Buffer == nullptr) return;
  const UINT64 Address = (UINT64)(UINTN)Buffer;
  const StartupState& S = gState.Startup;
  if (S.SmramRanges != nullptr) {
    for (UINTN I = 0; I < S.SmramRangeCount; I++) {
      const EFI_SMRAM_DESCRIPTOR& R = S.SmramRanges[I];
      // Subtracting after the lower-bound check avoids overflow in CpuStart + PhysicalSize.
      if (Address >= R.CpuStart && Address - R.CpuStart < R.PhysicalSize) {
        if (S.Smst != nullptr && S.Smst->SmmFreePool != nullptr) S.Smst->SmmFreePool(Buffer);
        // Returns even when SmmFreePool is missing, so an SMRAM buffer never reaches the
        // boot-services pool.
        return;
      }
    }
  }
  if (S.BootServices != nullptr && S.BootServices->FreePool != nullptr) S.BootServices->FreePool(Buffer);
}

bool OutsideSmram(const VOID* Buffer, UINT64 Size) {
  const UINT64 Start = (UINT64)(UINTN)Buffer;
  // The last byte is inclusive, so a buffer may end at the very top of the address space without
  // counting as wrapped. Size 0 is tested as the single byte at Start.
  const UINT64 Last = Start + (Size == 0 ? 0 : Size - 1);
  if (Last < Start) return false;
  const StartupState& S = gState.Startup;
  for (UINTN I = 0; S.SmramRanges != nullptr && I < S.SmramRangeCount; I++) {
    const EFI_SMRAM_DESCRIPTOR& R = S.SmramRanges[I];
    // For an empty range RangeLast would be CpuStart - 1, and a buffer spanning that point would
    // count as overlapping.
    if (R.PhysicalSize == 0) continue;
    const UINT64 RangeLast = R.CpuStart + R.PhysicalSize - 1;
    if (Start <= RangeLast && Last >= R.CpuStart) return false;
  }
  return true;
}

EFI_STATUS GetConfigurationTable(const EFI_GUID* Guid, VOID** Table) {
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  const EFI_SYSTEM_TABLE* St = gState.Startup.SystemTable;
  if (Guid == nullptr || St == nullptr || St->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN I = 0; I < St->NumberOfTableEntries; I++) {
    if (GuidEqual(&St->ConfigurationTable[I].VendorGuid, Guid)) {
      *Table = St->ConfigurationTable[I].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID* GetHobList() {
  StartupState& S = gState.Startup;
  // The flag records the attempt, not success: a failed lookup is kept as null and not repeated.
  if (!S.HobListLooked) {
    VOID* List = nullptr;
    GetConfigurationTable(&EfiHobListGuid, &List);
    S.HobList = List;
    S.HobListLooked = true;
  }
  return S.HobList;
}

// HOB fields are read as bytes: a list built with a length that is not a multiple of 8 leaves
// later headers misaligned.
VOID* FindGuidHob(const EFI_GUID* Guid, VOID* Start) {
  if (Guid == nullptr || Start == nullptr) return nullptr;
  UINT8* Hob = (UINT8*)Start;
  for (;;) {
    const UINT16 Type = ReadU16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT16 Length = ReadU16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // The length check keeps the read of Name inside this HOB.
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_GUID Name;
      MemCopy(&Name, Hob + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(Name));
      if (GuidEqual(&Name, Guid)) return Hob;
    }
    // A HOB shorter than its header would never advance: the list ends there.
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    Hob += Length;
  }
}

EFI_STATUS NextGuidHob(const EFI_GUID* Guid, VOID** Hob) {
  if (Guid == nullptr || Hob == nullptr || *Hob == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* Header = (const UINT8*)*Hob;
  const UINT16 Length = ReadU16(Header + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
  // Stepping past the end marker would read beyond the list. *Hob changes only on success.
  if (ReadU16(Header + offsetof(EFI_HOB_GENERIC_HEADER, HobType)) == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_NOT_FOUND;
  VOID* Found = FindGuidHob(Guid, (UINT8*)*Hob + Length);
  if (Found == nullptr) return EFI_NOT_FOUND;
  *Hob = Found;
  return EFI_SUCCESS;
}
