// The requests of the variable SMI handler as a caller outside SMM lays them out in the
// communication buffer: function codes and the fixed part of each request.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr UINT64 VAR_COMM_GET_VARIABLE = 0xC000000000000000ULL;
inline constexpr UINT64 VAR_COMM_GET_NEXT_VARIABLE_NAME = 0xC000000000000001ULL;
inline constexpr UINT64 VAR_COMM_SET_VARIABLE = 0xC000000000000002ULL;
inline constexpr UINT64 VAR_COMM_QUERY_VARIABLE_INFO = 0xC000000000000003ULL;
inline constexpr UINT64 VAR_COMM_LOCK_VARIABLE = 0xC000000000000004ULL;
inline constexpr UINT64 VAR_COMM_EXIT_BOOT_SERVICES = 0xC000000000000005ULL;
inline constexpr UINT64 VAR_COMM_ARM_SETUP_GUARD = 0xC000000000000006ULL;
inline constexpr UINT64 VAR_COMM_SET_PROPERTY = 0xC000000000000007ULL;
inline constexpr UINT64 VAR_COMM_GET_PROPERTY = 0xC000000000000008ULL;

// Layouts of the request, from its 8-byte aligned start. The first 8 bytes hold the function
// code on the way in and the status on the way out.

// GetVariable and SetVariable; the name, then the data, follow the fixed part.
struct VarCommAccessVariable {
  UINT64 Function;
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 NameSize;
  UINT64 DataSize;
};
static_assert(sizeof(VarCommAccessVariable) == 48);
static_assert(offsetof(VarCommAccessVariable, VendorGuid) == 0x08);
static_assert(offsetof(VarCommAccessVariable, Attributes) == 0x18);
static_assert(offsetof(VarCommAccessVariable, NameSize) == 0x20);
static_assert(offsetof(VarCommAccessVariable, DataSize) == 0x28);

// GetNextVariableName and LockVariable; the name follows the fixed part.
struct VarCommVariableName {
  UINT64 Function;
  UINT64 NameSize;
  EFI_GUID VendorGuid;
};
static_assert(sizeof(VarCommVariableName) == 32);
static_assert(offsetof(VarCommVariableName, NameSize) == 0x08);
static_assert(offsetof(VarCommVariableName, VendorGuid) == 0x10);

// QueryVariableInfo: exactly this size.
struct VarCommQueryInfo {
  UINT64 Function;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
};
static_assert(sizeof(VarCommQueryInfo) == 40);
static_assert(offsetof(VarCommQueryInfo, Attributes) == 0x08);
static_assert(offsetof(VarCommQueryInfo, MaximumVariableStorageSize) == 0x10);
static_assert(offsetof(VarCommQueryInfo, RemainingVariableStorageSize) == 0x18);
static_assert(offsetof(VarCommQueryInfo, MaximumVariableSize) == 0x20);

// Exit boot services and arming the setup guard: the function code alone.
inline constexpr UINT64 VAR_COMM_NOTICE_SIZE = 8;

// Set and get a variable property; the 24-byte property record sits at 0x20 (Revision UINT16,
// Property UINT16, Attributes UINT32, MinSize UINT64, MaxSize UINT64); the name follows.
struct VarCommProperty {
  UINT64 Function;
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  UINT8 Property[24];
};
static_assert(sizeof(VarCommProperty) == 56);
static_assert(offsetof(VarCommProperty, VendorGuid) == 0x08);
static_assert(offsetof(VarCommProperty, NameSize) == 0x18);
static_assert(offsetof(VarCommProperty, Property) == 0x20);
