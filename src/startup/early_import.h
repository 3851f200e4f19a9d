// Start-up import of what the phases before this driver left in HOBs: the early-write entries,
// gathered into "OruPeiVarStr", and a whole variable store whose added variables are written.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID OruPeiVarStrGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
inline constexpr CHAR16 OruPeiVarStrName[] = u"OruPeiVarStr";
inline constexpr UINT32 ORU_PEI_VAR_STR_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The whole value: a UINT16 count and the entries.
inline constexpr UINTN ORU_PEI_VAR_STR_MAX_SIZE = 49152;

// Early-write entry (the data of an early-write HOB): UINT16 L, vendor GUID, then L bytes that
// begin with the null-terminated UTF-16 name.
inline constexpr UINTN EARLY_WRITE_ENTRY_FIXED = 18;

// Variable store carried in a HOB.
inline constexpr UINTN HOB_STORE_HEADER_SIZE = 28;
inline constexpr UINT8 HOB_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 HOB_STORE_HEALTHY = 0xFE;
inline constexpr UINT16 HOB_VARIABLE_START_ID = 0x55AA;
inline constexpr UINT8 HOB_VARIABLE_ADDED = 0x3F;
inline constexpr UINTN HOB_VARIABLE_HEADER_PLAIN = 32;
inline constexpr UINTN HOB_VARIABLE_HEADER_AUTH = 60;

// Copies every well-formed early-write HOB (first of each GUID and name) into "OruPeiVarStr".
// EFI_NOT_FOUND without one; no value is written when the entries do not fit.
[[nodiscard]] EFI_STATUS CollectEarlyWrites();
// The variable-store HOB (authenticated form first), remembered until the import ends; none
// without one.
VOID* FindVariableStoreHob();
// Writes each added variable of the variable-store HOB. EFI_NOT_FOUND without a HOB,
// EFI_INVALID_PARAMETER for a store that is not formatted and healthy, else the last error of
// a write (EFI_SUCCESS when every write went through).
[[nodiscard]] EFI_STATUS ImportVariableStoreHob();
