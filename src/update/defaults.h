// Which variables survive a rebuild or an image change: the protected-variable tables, the
// predicates and keep filters built on them, the boot-option carry-over, the restore of
// defaults at start-up, and loading the defaults image from the firmware volume.
#pragma once

#include "platform/uefi_base.h"
#include "store/store_types.h"
#include "update/rebuild.h"

// A row of a variable table; a name of "*" matches every name under the GUID. Tables end with a
// row whose name is null.
struct VariableListEntry {
  const CHAR16* Name;
  EFI_GUID Guid;
};
static_assert(sizeof(VariableListEntry) == 24);

extern const VariableListEntry PreservedVariables[];  // 20 rows
extern const VariableListEntry InternalVariables[];   // 1 row
inline constexpr EFI_GUID InternalVariableGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
// Variables under this GUID are protected, but not kept by the emergency rebuild.
inline constexpr EFI_GUID RebuildUnprotectedGuid = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

bool InVariableList(const VariableListEntry* Table, const CHAR16* VariableName, const EFI_GUID* VendorGuid);

typedef bool (*VariablePredicate)(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

bool IsDefaultsContainer(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool IsPreservedVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool IsPreservedVariableForRebuild(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool IsInternalVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid);
bool HasDefaultOrIsContainer(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// Null-terminated predicate lists.
extern const VariablePredicate EmergencyKeepFilters[];
extern const VariablePredicate PreservedVariableFilters[];

// A keep filter whose context is a null-terminated predicate list.
bool MatchAny(const VOID* PredicateList, const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// Null-terminated extra-copy lists, run by RunExtraCopies.
extern const ExtraCopy BootOptionCopies[];
extern const ExtraCopy RebuildExtraCopies[];
[[nodiscard]] EFI_STATUS RunExtraCopies(const ExtraCopy* List, ExtraCopySource GetFromSource,
                          ExtraCopyDestination CopyToDestination);
// The extra copies that run BootOptionCopies and RebuildExtraCopies.
[[nodiscard]] EFI_STATUS PreserveBootOptions(ExtraCopySource GetFromSource, ExtraCopyDestination CopyToDestination);
[[nodiscard]] EFI_STATUS RebuildExtraCopy(ExtraCopySource GetFromSource, ExtraCopyDestination CopyToDestination);

// Carries "BootOrder" (at most 100 bytes) and the "Boot####" variables it lists.
[[nodiscard]] EFI_STATUS CopyBootOptions(ExtraCopySource GetFromSource, ExtraCopyDestination CopyToDestination);

inline constexpr UINT8 RESTORE_KEEP_NO_DEFAULT = 0x1;  // keep variables without a standard default
inline constexpr UINT8 RESTORE_KEEP_PROTECTED = 0x2;   // keep protected variables and boot options
inline constexpr UINT8 RESTORE_ERASE_OLD = 0x4;        // erase the old area on commit

struct RestoreDefaultsContext {
  const VariableStore* StdView;  // the "StdDefaults" view of the source, or null
  UINT8 RestoreMode;
};
bool RestoreDefaultsFilter(const VOID* Context, const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// Rebuilds Store without the values that shadow a standard default (start-up). With
// FromFirmwareImage the containers come from the firmware-volume defaults file.
[[nodiscard]] EFI_STATUS RestoreDefaults(VariableStore* Store, bool FromFirmwareImage, UINT8 RestoreMode);

// The raw section of the defaults file, allocated by the firmware volume (free with the boot
// service FreePool).
[[nodiscard]] EFI_STATUS LoadDefaultsImage(VOID** ImageOut, UINTN* SizeOut);
// (The file {9221315B-30BB-46B5-813E-1B1BF4712BD3}, raw section, through EFI_FIRMWARE_VOLUME2_PROTOCOL.)

