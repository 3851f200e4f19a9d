// Variable checks: the UEFI-defined variable rules, the check layer (handlers and variable
// properties), the variable policy engine, and the memory-overwrite-request lock.
#pragma once

#include "platform/uefi_base.h"
#include "support/request_source.h"

// ---------------------------------------------------------------------------------------------
// UEFI-defined variable rules

// The first check of every SetVariable: argument shape, attribute combinations, the defined
// variables' attributes and values, then the check layer. EFI_SUCCESS lets the write go on.
EFI_STATUS CheckSetVariableRequest(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID* Data);

// Table lookups (also used by the store image check). Attributes are compared exactly, without
// EFI_VARIABLE_APPEND_WRITE.
bool InUefiGlobalVariableTable(const CHAR16* Name, UINT32 Attributes);
bool InUefiWildcardVariableTable(const CHAR16* Name, UINT32 Attributes);
bool InImageSecurityDatabaseTable(const CHAR16* Name, UINT32 Attributes);
// "HwErrRec" followed by four hexadecimal digits (either case).
bool IsHardwareErrorRecordName(const CHAR16* Name);
// The "Timeout" and "PlatformLang" value rule; reads "PlatformLangCodes".
EFI_STATUS CheckVariableValue(const CHAR16* Name, UINTN DataSize, const VOID* Data);
// The name rules of the defined variables for a request that writes with boot-service access:
// the global table or the wildcard table and the value rule under EFI_GLOBAL_VARIABLE, the image
// security table under its GUID, the hardware error record naming. Attributes without
// EFI_VARIABLE_APPEND_WRITE. EFI_SUCCESS or EFI_INVALID_PARAMETER.
EFI_STATUS CheckDefinedVariableRules(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, const VOID* Data);
// The part of the data that the check layer judges: for time-based authenticated data the bytes
// after the EFI_VARIABLE_AUTHENTICATION_2 descriptor, else the whole data. Data whose descriptor
// does not fit is passed on whole (the authentication check refuses it later).
void GetCheckPayload(UINT32 Attributes, UINTN DataSize, const VOID* Data, UINTN* PayloadSize, const VOID** Payload);

// ---------------------------------------------------------------------------------------------
// Check layer: set-variable check handlers and variable properties

inline constexpr EFI_GUID VarCheckInterfaceGuid = {0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};

inline constexpr UINT16 VAR_PROPERTY_REVISION = 1;
inline constexpr UINT16 VAR_PROPERTY_READ_ONLY = 0x0001;

struct VariableProperty {
  UINT16 Revision;
  UINT16 Property;
  UINT32 Attributes;  // 0: any
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VariableProperty) == 24);
static_assert(offsetof(VariableProperty, Attributes) == 4);
static_assert(offsetof(VariableProperty, MinSize) == 8);
static_assert(offsetof(VariableProperty, MaxSize) == 16);

typedef EFI_STATUS (EFIAPI *VAR_CHECK_SET_VARIABLE_HANDLER)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                                     UINT32 Attributes, UINTN DataSize, const VOID* Data);

EFI_STATUS EFIAPI RegisterCheckHandler(VAR_CHECK_SET_VARIABLE_HANDLER Handler);
EFI_STATUS EFIAPI SetVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                               const VariableProperty* Property);
EFI_STATUS EFIAPI GetVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid, VariableProperty* Property);

// The interface installed under VarCheckInterfaceGuid.
struct VarCheckInterface {
  EFI_STATUS (EFIAPI *RegisterCheckHandler)(VAR_CHECK_SET_VARIABLE_HANDLER Handler);
  EFI_STATUS (EFIAPI *SetVariableProperty)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    const VariableProperty* Property);
  EFI_STATUS (EFIAPI *GetVariableProperty)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                    VariableProperty* Property);
};
extern const VarCheckInterface gVarCheckInterface;

// Properties, then every registered handler. Passes everything until the layer is locked.
EFI_STATUS RunSetVariableChecks(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                UINTN PayloadSize, const VOID* Payload, RequestSource Source);
// Closes both tables and switches the checks on (ready-to-lock).
void LockCheckRegistration();
// After SMM exit boot services, refuses every write to the late write-protected setup variables.
EFI_STATUS EFIAPI LateWriteProtectHandler(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID* Data);

// ---------------------------------------------------------------------------------------------
// Variable policy engine

inline constexpr EFI_GUID VariablePolicyInterfaceGuid = {0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};

inline constexpr UINT32 VARIABLE_POLICY_ENTRY_REVISION = 0x10000;
inline constexpr UINT64 VARIABLE_POLICY_INTERFACE_REVISION = 0x10000;

inline constexpr UINT8 POLICY_LOCK_NONE = 0;
inline constexpr UINT8 POLICY_LOCK_NOW = 1;
inline constexpr UINT8 POLICY_LOCK_ON_CREATE = 2;
inline constexpr UINT8 POLICY_LOCK_ON_VAR_STATE = 3;

// Fixed part of a policy entry. Entries are variable-length and stored back to back, so a
// stored entry may be unaligned: read its fields by copying.
struct VariablePolicyEntry {
  UINT32 Version;
  UINT16 Size;
  UINT16 NameOffset;
  EFI_GUID Namespace;
  UINT32 MinSize;
  UINT32 MaxSize;
  UINT32 RequiredAttributes;
  UINT32 ForbiddenAttributes;
  UINT8 LockPolicyType;
  UINT8 Reserved[3];
};
static_assert(sizeof(VariablePolicyEntry) == 44);
static_assert(offsetof(VariablePolicyEntry, Namespace) == 8);
static_assert(offsetof(VariablePolicyEntry, MinSize) == 24);
static_assert(offsetof(VariablePolicyEntry, LockPolicyType) == 40);

// State record of a POLICY_LOCK_ON_VAR_STATE entry: StateNamespace (16 bytes) at entry offset 44,
// StateValue at 60, a reserved byte at 61, StateName (UTF-16 with its null) from 62.
inline constexpr UINT32 POLICY_ENTRY_HEADER_SIZE = 44;
inline constexpr UINT32 POLICY_STATE_NAMESPACE_OFFSET = 44;
inline constexpr UINT32 POLICY_STATE_VALUE_OFFSET = 60;
inline constexpr UINT32 POLICY_STATE_NAME_OFFSET = 62;

EFI_STATUS EFIAPI DisablePolicy();
EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* State);
EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicyEntry* Entry);
EFI_STATUS EFIAPI DumpPolicies(UINT8* Buffer, UINT32* Size);
EFI_STATUS EFIAPI LockPolicy();

// The interface installed under VariablePolicyInterfaceGuid.
struct VariablePolicyInterface {
  UINT64 Revision;
  EFI_STATUS (EFIAPI *DisablePolicy)();
  EFI_STATUS (EFIAPI *IsPolicyEnabled)(BOOLEAN* State);
  EFI_STATUS (EFIAPI *RegisterPolicy)(const VariablePolicyEntry* Entry);
  EFI_STATUS (EFIAPI *DumpPolicies)(UINT8* Buffer, UINT32* Size);
  EFI_STATUS (EFIAPI *LockPolicy)();
};
extern const VariablePolicyInterface gVariablePolicyInterface;

// Start-up: takes the reader the engine uses (the driver's stores as SMM sees them, without read
// hooks or the runtime view, so that hiding a variable never unlocks a policy), empties and unlocks
// the store, and registers ValidatePolicyWrite with the check layer while it is open. Runs once;
// a later call changes nothing. The 'VCPC' SMI handler is registered by start-up itself.
EFI_STATUS InitVariablePolicy(EFI_GET_VARIABLE GetVariable);
bool PolicyEngineInitialised();
// The engine's set-variable check handler.
EFI_STATUS EFIAPI ValidatePolicyWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID* Data);
// Lock-variable request: a lock-at-once policy for exactly this name.
EFI_STATUS LockVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid);

// ---------------------------------------------------------------------------------------------
// Memory-overwrite-request lock and ready-to-lock

inline constexpr EFI_GUID MemoryOverwriteControlDataGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
inline constexpr EFI_GUID MemoryOverwriteRequestControlLockGuid = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
inline constexpr EFI_GUID EfiSmmReadyToLockProtocolGuid = {0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

// Start-up: the lock's key slot starts empty.
void ClearMorLockKey();
// Runs first for every SetVariable. EFI_UNSUPPORTED: not this lock's business, go on with the
// normal write; any other status is the final result.
[[nodiscard]] EFI_STATUS CheckMorLockWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                           UINTN DataSize, const VOID* Data);
// Notification for EFI_SMM_READY_TO_LOCK_PROTOCOL (SMM notify function parameters).
[[nodiscard]] EFI_STATUS EFIAPI ReadyToLockNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
