// The check layer: set-variable check handlers and variable properties that SMM drivers register
// until ready-to-lock, enforced from then on.
#include "checks/checks.h"
#include "checks/deps.h"
#include "platform/guids.h"
#include "support/support.h"

// A registered property, allocated at its exact length instead of sizeof, which would count the
// one-unit Name and padding. The asserted offset 40 plus 2 bytes for the null gives
// PROPERTY_ENTRY_FIXED_SIZE, so a change to the fields must keep the assertions and that constant
// in step. PropertyTable holds pointers to these entries, so growing the table never moves an
// entry.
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
constexpr BuiltInPropertyRow BuiltInPropertyTable[BUILT_IN_PROPERTY_COUNT] = {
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

constexpr LateWriteProtectRow LateWriteProtectTable[] = {
    {&SetupVolatileGuid, u"SetupVolatileData"},   {&SetupVolatileGuid, u"InitSetupVariable"},
    {&SetupVolatileGuid, u"SetupCpuFeatures"},    {&BoardInfoSetupGuid, u"BoardInfoSetup"},
    {&CpuSetupVolatileGuid, u"CpuSetupVolatileData"}, {&SecureBootEnableGuid, u"SecureBootEnable"},
};

// The GUID bits of each constant table (GuidBits).
constexpr UINT64 BuiltInPropertyGuids = [] {
  // Folded from the rows at compile time, so a row added to the table is covered without a second
  // edit. FindProperty gives up early on a GUID whose bits are absent, so a row left out here
  // could never be found.
  UINT64 Bits = 0;
  for (const BuiltInPropertyRow& Row : BuiltInPropertyTable) Bits |= GuidBits(*Row.Guid);
  return Bits;
}();
constexpr UINT64 LateWriteProtectGuids = [] {
  UINT64 Bits = 0;
  for (const LateWriteProtectRow& Row : LateWriteProtectTable) Bits |= GuidBits(*Row.Guid);
  return Bits;
}();

// All but the last four characters equal; those four are 0-9 or A-F (upper case only).
bool MatchesPropertyPattern(const CHAR16* Pattern, const CHAR16* Name) {
  // With the pattern "Boot####", the name "Boot0001" passes: both have 8 units, "Boot" is compared
  // literally and "0001" is hexadecimal. "Boot001a" fails on its lower-case digit and "Boot1" on
  // its length. The minimum of 4 keeps Length - 4 from wrapping.
  UINTN Length = StrLen16(Pattern);
  if (StrLen16(Name) != Length || Length < 4) return false;
  for (UINTN I = 0; I < Length - 4; I++) {
    if (Name[I] != Pattern[I]) return false;
  }
  for (UINTN I = Length - 4; I < Length; I++) {
    CHAR16 C = Name[I];
    if (!((C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'))) return false;
  }
  return true;
}

// The property record of (name, GUID): a registered entry first, then the built-in rows.
VariableProperty* FindProperty(const CHAR16* Name, const EFI_GUID* Guid, bool AllowPatterns) {
  ChecksState& S = gState.Checks;
  const EFI_GUID GuidCopy = *Guid;  // one read, compared against every row
  const UINT64 Bits = GuidBits(GuidCopy);
  // A miss proves that neither table has the GUID and saves both walks. A hit proves nothing, so
  // the loops below still compare the whole GUID.
  if (!MayHoldGuid(S.PropertyGuids | BuiltInPropertyGuids, Bits)) return nullptr;
  const UINTN Registered = MayHoldGuid(S.PropertyGuids, Bits) ? S.PropertyCount : 0;
  for (UINTN I = 0; I < Registered; I++) {
    // Registered entries match by exact name only, and since they come first, an entry for
    // "Boot0001" overrides the built-in "Boot####" row for that one variable.
    VariablePropertyEntry* Entry = S.PropertyTable[I];
    if (GuidEqual(&Entry->VendorGuid, &GuidCopy) && StrCmp16(Entry->Name, Name) == 0) return &Entry->Property;
  }
  for (UINTN I = 0; I < BUILT_IN_PROPERTY_COUNT; I++) {
    const BuiltInPropertyRow& Row = BuiltInPropertyTable[I];
    if (!GuidEqual(Row.Guid, &GuidCopy)) continue;
    // With AllowPatterns false only the literal text of a row matches. SetVariableProperty relies
    // on this: setting "Boot####" updates the built-in row, while setting "Boot0001" finds no row
    // and gets an entry of its own.
    if ((AllowPatterns && MatchesPropertyPattern(Row.Pattern, Name)) || StrCmp16(Row.Pattern, Name) == 0) {
      return &S.BuiltInProperties[I];
    }
  }
  return nullptr;
}

// Makes room for one more pointer. On failure the old array, count and capacity stay as they were.
bool GrowTable(VOID*** Table, UINTN Count, UINTN* Capacity) {
  // Capacity grows in steps of 8: with 8 pointers stored and a capacity of 8, the next call
  // allocates 16 slots, copies 8 and frees the old array. Capacity is updated through the caller's
  // pointer, but the callers pass a local copy of the table pointer, so they must store it back
  // after every success.
  if (Count < *Capacity) return true;
  UINTN NewCapacity = *Capacity + TABLE_GROWTH;
  VOID** Grown = static_cast<VOID**>(AllocateSmramPool(NewCapacity * sizeof(VOID*)));
  if (Grown == nullptr) return false;
  MemZero(Grown, NewCapacity * sizeof(VOID*));
  if (*Table != nullptr) {
    MemCopy(Grown, *Table, Count * sizeof(VOID*));
    FreeBuffer(*Table);
  }
  *Table = Grown;
  *Capacity = NewCapacity;
  return true;
}

}  // namespace

const VarCheckInterface gVarCheckInterface = {RegisterCheckHandler, SetVariableProperty, GetVariableProperty};

// Handlers run in the order they were registered, and the same handler registered twice runs
// twice, since duplicates are not looked for.
EFI_STATUS EFIAPI RegisterCheckHandler(VAR_CHECK_SET_VARIABLE_HANDLER Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (gState.Flags.CheckLockFlag) return EFI_ACCESS_DENIED;
  ChecksState& S = gState.Checks;
  VOID** Table = reinterpret_cast<VOID**>(S.HandlerTable);
  if (!GrowTable(&Table, S.HandlerCount, &S.HandlerCapacity)) return EFI_OUT_OF_RESOURCES;
  // Stored back even when nothing grew; after a growth the old array is already freed, so the
  // state must not keep pointing at it.
  S.HandlerTable = reinterpret_cast<VAR_CHECK_SET_VARIABLE_HANDLER*>(Table);
  S.HandlerTable[S.HandlerCount++] = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                               const VariableProperty* Property) {
  // Only records of the known revision get in, because both readers of a property treat any other
  // revision as no property at all.
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr || Property == nullptr ||
      Property->Revision != VAR_PROPERTY_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  if (gState.Flags.CheckLockFlag) return EFI_ACCESS_DENIED;

  // A property set again is overwritten in place, so a name and GUID pair never has two entries
  // and repeated calls use no further memory.
  VariableProperty* Existing = FindProperty(VariableName, VendorGuid, false);
  if (Existing != nullptr) {
    MemCopy(Existing, Property, sizeof(VariableProperty));
    return EFI_SUCCESS;
  }

  UINTN Length = StrLen16(VariableName);
  // A name of 8 characters takes 42 + 16 = 58 bytes.
  UINTN Size = PROPERTY_ENTRY_FIXED_SIZE + 2 * Length;
  VariablePropertyEntry* Entry = static_cast<VariablePropertyEntry*>(AllocateSmramPool(Size));
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(Entry, Size);
  MemCopy(&Entry->VendorGuid, VendorGuid, sizeof(EFI_GUID));
  MemCopy(&Entry->Property, Property, sizeof(VariableProperty));
  MemCopy(Entry->Name, VariableName, 2 * Length);  // the null is already there

  ChecksState& S = gState.Checks;
  VOID** Table = reinterpret_cast<VOID**>(S.PropertyTable);
  // The entry is built completely before the table is touched. If the table cannot grow, freeing
  // the entry leaves the registered properties as they were.
  if (!GrowTable(&Table, S.PropertyCount, &S.PropertyCapacity)) {
    FreeBuffer(Entry);
    return EFI_OUT_OF_RESOURCES;
  }
  S.PropertyTable = reinterpret_cast<VariablePropertyEntry**>(Table);
  S.PropertyTable[S.PropertyCount++] = Entry;
  // Needed for the entry to be found: without these bits FindProperty would skip the registered
  // entries for this GUID.
  S.PropertyGuids |= GuidBits(Entry->VendorGuid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariableProperty(const CHAR16* VariableName, const EFI_GUID* VendorGuid, VariableProperty* Property) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr || Property == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const VariableProperty* Found = FindProperty(VariableName, VendorGuid, true);
  // A built-in row is found by name whether or not a property was ever set for it, so the revision
  // decides if its record counts.
  if (Found == nullptr || Found->Revision != VAR_PROPERTY_REVISION) return EFI_NOT_FOUND;
  MemCopy(Property, Found, sizeof(VariableProperty));
  return EFI_SUCCESS;
}

EFI_STATUS RunSetVariableChecks(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                UINTN PayloadSize, const VOID* Payload, RequestSource Source) {
  // Until LockCheckRegistration runs, neither properties nor handlers are applied, so drivers can
  // still write the variables they are about to restrict.
  if (!gState.Flags.CheckLockFlag) return EFI_SUCCESS;

  const VariableProperty* Property = FindProperty(VariableName, VendorGuid, true);
  if (Property != nullptr && Property->Revision == VAR_PROPERTY_REVISION) {
    // Read-only binds requests from outside SMM, deletes included. The attribute and size rules
    // below apply to both sources.
    if (Source == REQUEST_UNTRUSTED && (Property->Property & VAR_PROPERTY_READ_ONLY) != 0) {
      return EFI_WRITE_PROTECTED;
    }
    // No payload and no append bit means a delete, which has no attributes or size worth judging.
    bool Writes = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || PayloadSize != 0;
    if (Writes && Attributes != 0) {
      // The append bit describes the request and not the variable, so it is masked off before the
      // comparison. A property with Attributes 0 accepts any attributes.
      if (Property->Attributes != 0 && (Attributes & ~EFI_VARIABLE_APPEND_WRITE) != Property->Attributes) {
        return EFI_INVALID_PARAMETER;
      }
      // An append of zero bytes adds nothing, so it is not held against MinSize.
      if (PayloadSize != 0 && (PayloadSize < Property->MinSize || PayloadSize > Property->MaxSize)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  const ChecksState& S = gState.Checks;
  for (UINTN I = 0; I < S.HandlerCount; I++) {
    // The first error ends the walk and becomes the result, so the order of registration decides
    // which error a caller sees.
    EFI_STATUS Status = S.HandlerTable[I](VariableName, VendorGuid, Attributes, PayloadSize, Payload);
    if (!EFI_ERROR(Status)) continue;
    // Handlers speak for requests from outside SMM; a trusted write passes a write protection.
    if (Status == EFI_WRITE_PROTECTED && Source == REQUEST_TRUSTED) continue;
    return Status;
  }
  return EFI_SUCCESS;
}

// The same flag closes registration and starts enforcement, so the set of handlers and properties
// is final once the first check runs. Nothing here clears it again.
void LockCheckRegistration() { gState.Flags.CheckLockFlag = true; }

// Refuses writes and deletes of the listed variables once SmmExitBootServicesFlag is set. Because
// the refusal is EFI_WRITE_PROTECTED, RunSetVariableChecks still lets trusted writes through; any
// other error code would stop those as well.
EFI_STATUS EFIAPI LateWriteProtectHandler(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const VOID* Data) {
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  if (!gState.Flags.SmmExitBootServicesFlag) return EFI_SUCCESS;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_SUCCESS;
  const EFI_GUID Guid = *VendorGuid;
  // Cheap way out for the many GUIDs outside the table. The rows are matched by exact name, so
  // other variables under the same GUIDs stay writable.
  if (!MayHoldGuid(LateWriteProtectGuids, GuidBits(Guid))) return EFI_SUCCESS;
  for (const LateWriteProtectRow& Row : LateWriteProtectTable) {
    if (GuidEqual(Row.Guid, &Guid) && StrCmp16(Row.Name, VariableName) == 0) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}
