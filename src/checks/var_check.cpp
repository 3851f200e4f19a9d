// The check layer: set-variable check handlers and variable properties that SMM drivers register
// until ready-to-lock, enforced from then on.
#include "checks/checks.h"
#include "checks/deps.h"
#include "platform/guids.h"
#include "support/support.h"

struct VariablePropertyEntry {
  EFI_GUID VendorGuid;
  VariableProperty Property;
  CHAR16 Name[1];  // with its null; the entry is allocated to fit
};
static_assert(offsetof(VariablePropertyEntry, Property) == 16);
static_assert(offsetof(VariablePropertyEntry, Name) == 40);

namespace {

constexpr UINTN TABLE_GROWTH = 8;
constexpr UINTN PROPERTY_ENTRY_FIXED_SIZE = 42;  // GUID, property, the null

struct BuiltInPropertyRow {
  const EFI_GUID* Guid;
  const CHAR16* Pattern;
};

// Their properties live in gState.Checks.BuiltInProperties, row for row.
const BuiltInPropertyRow BuiltInPropertyTable[BUILT_IN_PROPERTY_COUNT] = {
    {&EFI_GLOBAL_VARIABLE, u"Boot####"},
    {&EFI_GLOBAL_VARIABLE, u"Driver####"},
    {&EFI_GLOBAL_VARIABLE, u"SysPrep####"},
    {&EFI_GLOBAL_VARIABLE, u"Key####"},
    {&EFI_GLOBAL_VARIABLE, u"PlatformRecovery####"},
    {&EFI_HARDWARE_ERROR_VARIABLE, u"HwErrRec####"},
};

constexpr EFI_GUID SetupVolatileGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID BoardInfoSetupGuid = {0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}};
constexpr EFI_GUID CpuSetupVolatileGuid = {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
constexpr EFI_GUID SecureBootEnableGuid = {0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

struct LateWriteProtectRow {
  const EFI_GUID* Guid;
  const CHAR16* Name;
};

const LateWriteProtectRow LateWriteProtectTable[] = {
    {&SetupVolatileGuid, u"SetupVolatileData"},   {&SetupVolatileGuid, u"InitSetupVariable"},
    {&SetupVolatileGuid, u"SetupCpuFeatures"},    {&BoardInfoSetupGuid, u"BoardInfoSetup"},
    {&CpuSetupVolatileGuid, u"CpuSetupVolatileData"}, {&SecureBootEnableGuid, u"SecureBootEnable"},
};

// All but the last four characters equal; those four are 0-9 or A-F (upper case only).
bool MatchesPropertyPattern(const CHAR16* Pattern, const CHAR16* Name) {
  UINTN length = StrLen16(Pattern);
  if (StrLen16(Name) != length || length < 4) return false;
  for (UINTN i = 0; i < length - 4; i++) {
    if (Name[i] != Pattern[i]) return false;
  }
  for (UINTN i = length - 4; i < length; i++) {
    CHAR16 c = Name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// The property record of (name, GUID): a registered entry first, then the built-in rows.
VariableProperty* FindProperty(const CHAR16* Name, const EFI_GUID* Guid, bool AllowPatterns) {
  ChecksState& s = gState.Checks;
  const EFI_GUID guid = *Guid;  // one read, compared against every row
  for (UINTN i = 0; i < s.PropertyCount; i++) {
    VariablePropertyEntry* entry = s.PropertyTable[i];
    if (GuidEqual(&entry->VendorGuid, &guid) && StrCmp16(entry->Name, Name) == 0) return &entry->Property;
  }
  for (UINTN i = 0; i < BUILT_IN_PROPERTY_COUNT; i++) {
    const BuiltInPropertyRow& row = BuiltInPropertyTable[i];
    if (!GuidEqual(row.Guid, &guid)) continue;
    if ((AllowPatterns && MatchesPropertyPattern(row.Pattern, Name)) || StrCmp16(row.Pattern, Name) == 0) {
      return &s.BuiltInProperties[i];
    }
  }
  return nullptr;
}

// Makes room for one more pointer. On failure the old array, count and capacity stay as they were.
bool GrowTable(VOID*** Table, UINTN Count, UINTN* Capacity) {
  if (Count < *Capacity) return true;
  UINTN capacity = *Capacity + TABLE_GROWTH;
  VOID** grown = static_cast<VOID**>(AllocateSmramPool(capacity * sizeof(VOID*)));
  if (grown == nullptr) return false;
  MemZero(grown, capacity * sizeof(VOID*));
  if (*Table != nullptr) {
    MemCopy(grown, *Table, Count * sizeof(VOID*));
    FreeBuffer(*Table);
  }
  *Table = grown;
  *Capacity = capacity;
  return true;
}

}  // namespace

const VarCheckInterface gVarCheckInterface = {RegisterCheckHandler, SetVariableProperty, GetVariableProperty};

EFI_STATUS EFIAPI RegisterCheckHandler(VAR_CHECK_SET_VARIABLE_HANDLER Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (gState.Flags.CheckLockFlag) return EFI_ACCESS_DENIED;
  ChecksState& s = gState.Checks;
  VOID** table = reinterpret_cast<VOID**>(s.HandlerTable);
  if (!GrowTable(&table, s.HandlerCount, &s.HandlerCapacity)) return EFI_OUT_OF_RESOURCES;
  s.HandlerTable = reinterpret_cast<VAR_CHECK_SET_VARIABLE_HANDLER*>(table);
  s.HandlerTable[s.HandlerCount++] = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                               const VariableProperty* Property) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr || Property == nullptr ||
      Property->Revision != VAR_PROPERTY_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  if (gState.Flags.CheckLockFlag) return EFI_ACCESS_DENIED;

  VariableProperty* existing = FindProperty(VariableName, VendorGuid, false);
  if (existing != nullptr) {
    MemCopy(existing, Property, sizeof(VariableProperty));
    return EFI_SUCCESS;
  }

  UINTN length = StrLen16(VariableName);
  UINTN size = PROPERTY_ENTRY_FIXED_SIZE + 2 * length;
  VariablePropertyEntry* entry = static_cast<VariablePropertyEntry*>(AllocateSmramPool(size));
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(entry, size);
  MemCopy(&entry->VendorGuid, VendorGuid, sizeof(EFI_GUID));
  MemCopy(&entry->Property, Property, sizeof(VariableProperty));
  MemCopy(entry->Name, VariableName, 2 * length);  // the null is already there

  ChecksState& s = gState.Checks;
  VOID** table = reinterpret_cast<VOID**>(s.PropertyTable);
  if (!GrowTable(&table, s.PropertyCount, &s.PropertyCapacity)) {
    FreeBuffer(entry);
    return EFI_OUT_OF_RESOURCES;
  }
  s.PropertyTable = reinterpret_cast<VariablePropertyEntry**>(table);
  s.PropertyTable[s.PropertyCount++] = entry;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid, VariableProperty* Property) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr || Property == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const VariableProperty* found = FindProperty(VariableName, VendorGuid, true);
  if (found == nullptr || found->Revision != VAR_PROPERTY_REVISION) return EFI_NOT_FOUND;
  MemCopy(Property, found, sizeof(VariableProperty));
  return EFI_SUCCESS;
}

EFI_STATUS RunSetVariableChecks(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                UINTN PayloadSize, const VOID* Payload, RequestSource Source) {
  if (!gState.Flags.CheckLockFlag) return EFI_SUCCESS;

  const VariableProperty* property = FindProperty(VariableName, VendorGuid, true);
  if (property != nullptr && property->Revision == VAR_PROPERTY_REVISION) {
    if (Source == REQUEST_UNTRUSTED && (property->Property & VAR_PROPERTY_READ_ONLY) != 0) {
      return EFI_WRITE_PROTECTED;
    }
    bool writes = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || PayloadSize != 0;
    if (writes && Attributes != 0) {
      if (property->Attributes != 0 && (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != property->Attributes) {
        return EFI_INVALID_PARAMETER;
      }
      if (PayloadSize != 0 && (PayloadSize < property->MinSize || PayloadSize > property->MaxSize)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  const ChecksState& s = gState.Checks;
  for (UINTN i = 0; i < s.HandlerCount; i++) {
    EFI_STATUS status = s.HandlerTable[i](VariableName, VendorGuid, Attributes, PayloadSize, Payload);
    if (!EFI_ERROR(status)) continue;
    // Handlers speak for requests from outside SMM; a trusted write passes a write protection.
    if (status == EFI_WRITE_PROTECTED && Source == REQUEST_TRUSTED) continue;
    return status;
  }
  return EFI_SUCCESS;
}

void LockCheckRegistration() { gState.Flags.CheckLockFlag = true; }

EFI_STATUS EFIAPI LateWriteProtectHandler(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID* Data) {
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  if (!gState.Flags.SmmExitBootServicesFlag) return EFI_SUCCESS;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_SUCCESS;
  const EFI_GUID guid = *VendorGuid;
  for (const LateWriteProtectRow& row : LateWriteProtectTable) {
    if (GuidEqual(row.Guid, &guid) && StrCmp16(row.Name, VariableName) == 0) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}
