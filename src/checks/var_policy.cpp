// The variable policy engine: a list of policies over names (with "#" wildcards) or whole vendor
// GUIDs, judged as the first set-variable check handler.
#include "checks/checks.h"
#include "checks/deps.h"
#include "support/support.h"

namespace {

constexpr UINT32 POLICY_STORE_STEP = 4096;
constexpr UINTN MAX_POLICY_WILDCARDS = 255;
constexpr UINTN NO_MATCH = ~(UINTN)0;
constexpr UINTN LOCK_NAME_MAX_CHARS = 0xFFFF;
constexpr UINTN SHORT_NAME_CHARS = 128;

bool Initialised() { return gState.Checks.PolicyGetVariable != nullptr; }

// A stored or handed-over entry, read without assuming alignment.
struct EntryView {
  const UINT8* Bytes;
  UINT16 Size;
  UINT16 NameOffset;
  EFI_GUID Namespace;
  UINT32 MinSize;
  UINT32 MaxSize;
  UINT32 RequiredAttributes;
  UINT32 ForbiddenAttributes;
  UINT8 LockPolicyType;
};

EntryView ViewEntry(const VOID* Entry) {
  EntryView v;
  v.Bytes = static_cast<const UINT8*>(Entry);
  v.Size = LoadU16(v.Bytes + offsetof(VariablePolicyEntry, Size));
  v.NameOffset = LoadU16(v.Bytes + offsetof(VariablePolicyEntry, NameOffset));
  MemCopy(&v.Namespace, v.Bytes + offsetof(VariablePolicyEntry, Namespace), sizeof(EFI_GUID));
  v.MinSize = LoadU32(v.Bytes + offsetof(VariablePolicyEntry, MinSize));
  v.MaxSize = LoadU32(v.Bytes + offsetof(VariablePolicyEntry, MaxSize));
  v.RequiredAttributes = LoadU32(v.Bytes + offsetof(VariablePolicyEntry, RequiredAttributes));
  v.ForbiddenAttributes = LoadU32(v.Bytes + offsetof(VariablePolicyEntry, ForbiddenAttributes));
  v.LockPolicyType = v.Bytes[offsetof(VariablePolicyEntry, LockPolicyType)];
  return v;
}

bool HasName(const EntryView& E) { return E.NameOffset != E.Size; }

// The policy name, as UTF-16 units at a possibly unaligned address, Length units without its null.
struct NameView {
  const UINT8* Units;
  UINTN Length;
};

CHAR16 UnitAt(const NameView& N, UINTN I) { return LoadU16(N.Units + 2 * I); }

NameView EntryName(const EntryView& E) {
  if (!HasName(E)) return {E.Bytes + E.Size, 0};
  return {E.Bytes + E.NameOffset, (UINTN)(E.Size - E.NameOffset) / 2 - 1};
}

bool ValidEntry(const VOID* Entry) {
  if (Entry == nullptr) return false;
  // The entry owns Size bytes: look at nothing else before Size says the header is there.
  const UINT8* bytes = static_cast<const UINT8*>(Entry);
  UINT16 size = LoadU16(bytes + offsetof(VariablePolicyEntry, Size));
  if (size < POLICY_ENTRY_HEADER_SIZE) return false;
  if (LoadU32(bytes) != VARIABLE_POLICY_ENTRY_REVISION) return false;
  if ((UINTN)bytes + size < (UINTN)bytes) return false;
  EntryView e = ViewEntry(Entry);
  if (e.MaxSize == 0) return false;

  switch (e.LockPolicyType) {
    case POLICY_LOCK_NONE:
    case POLICY_LOCK_NOW:
    case POLICY_LOCK_ON_CREATE:
      if (e.NameOffset != POLICY_ENTRY_HEADER_SIZE) return false;
      break;
    case POLICY_LOCK_ON_VAR_STATE: {
      UINTN at = POLICY_STATE_NAME_OFFSET;
      for (;;) {
        if (at + 2 > e.Size) return false;
        CHAR16 c = LoadU16(e.Bytes + at);
        at += 2;
        if (c == 0) break;
      }
      if (e.NameOffset != at) return false;
      break;
    }
    default:
      return false;
  }

  if (HasName(e)) {
    if (e.NameOffset > e.Size) return false;
    UINTN bytes = (UINTN)(e.Size - e.NameOffset);
    if (bytes < 2 || bytes % 2 != 0) return false;
    NameView name = {e.Bytes + e.NameOffset, bytes / 2 - 1};
    if (UnitAt(name, name.Length) != 0) return false;
    UINTN wildcards = 0;
    for (UINTN i = 0; i < name.Length; i++) {
      CHAR16 c = UnitAt(name, i);
      if (c == 0) return false;  // the null must be the entry's last two bytes
      if (c == u'#') wildcards++;
    }
    if (wildcards > MAX_POLICY_WILDCARDS) return false;
  }
  return true;
}

// Priority of an entry for a variable name: 0 for an exact name, one more per "#", 255 for a
// nameless entry; NO_MATCH when it does not cover the name.
UINTN MatchPriority(const EntryView& E, const NameView& Variable) {
  if (!HasName(E)) return 255;
  NameView policy = EntryName(E);
  if (policy.Length != Variable.Length) return NO_MATCH;
  UINTN priority = 0;
  for (UINTN i = 0; i < policy.Length; i++) {
    CHAR16 p = UnitAt(policy, i);
    CHAR16 v = UnitAt(Variable, i);
    if (p == u'#') {
      if (!IsHexDigit(v)) return NO_MATCH;
      if (priority < 255) priority++;
    } else if (p != v) {
      return NO_MATCH;
    }
  }
  return priority;
}

// The best-matching stored entry for (name, GUID), or none. A variable name of unknown length
// (NO_MATCH) is measured when the first entry under its GUID needs it.
const UINT8* BestMatch(NameView Variable, const EFI_GUID* Guid, UINTN* Priority) {
  const ChecksState& s = gState.Checks;
  const UINT8* best = nullptr;
  UINTN bestPriority = NO_MATCH;
  UINTN offset = 0;
  for (UINT32 i = 0; i < s.PolicyCount; i++) {
    const UINT8* bytes = s.PolicyStore + offset;
    offset += LoadU16(bytes + offsetof(VariablePolicyEntry, Size));
    EFI_GUID space;  // most writes name a GUID that no entry mentions: no name is looked at
    MemCopy(&space, bytes + offsetof(VariablePolicyEntry, Namespace), sizeof(EFI_GUID));
    if (!GuidEqual(&space, Guid)) continue;
    EntryView e = ViewEntry(bytes);
    if (Variable.Length == NO_MATCH) Variable.Length = StrLen16(reinterpret_cast<const CHAR16*>(Variable.Units));
    UINTN priority = MatchPriority(e, Variable);
    if (priority < bestPriority) {
      best = e.Bytes;
      bestPriority = priority;
      if (priority == 0) break;
    }
  }
  *Priority = bestPriority;
  return best;
}

// A caller's name, measured only when a policy under its GUID is looked at.
NameView ViewName(const CHAR16* Name) { return {reinterpret_cast<const UINT8*>(Name), NO_MATCH}; }

// One-byte read of the controlling variable of a POLICY_LOCK_ON_VAR_STATE entry.
EFI_STATUS ReadStateByte(const EntryView& E, UINT8* Value, UINTN* Size) {
  EFI_GUID guid;
  MemCopy(&guid, E.Bytes + POLICY_STATE_NAMESPACE_OFFSET, sizeof(EFI_GUID));
  UINTN nameBytes = (UINTN)E.NameOffset - POLICY_STATE_NAME_OFFSET;
  // The name may sit unaligned in the store: read it from an aligned copy.
  CHAR16 shortName[SHORT_NAME_CHARS];
  CHAR16* name = shortName;
  if (nameBytes > sizeof(shortName)) {
    name = static_cast<CHAR16*>(AllocateSmramPool(nameBytes));
    if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(name, E.Bytes + POLICY_STATE_NAME_OFFSET, nameBytes);
  *Size = 1;
  EFI_STATUS status = gState.Checks.PolicyGetVariable(name, &guid, nullptr, Size, Value);
  if (name != shortName) FreeBuffer(name);
  return status;
}

}  // namespace

const VariablePolicyInterface gVariablePolicyInterface = {
    VARIABLE_POLICY_INTERFACE_REVISION, DisablePolicy, IsPolicyEnabled, RegisterPolicy, DumpPolicies, LockPolicy,
};

bool PolicyEngineInitialised() { return Initialised(); }

EFI_STATUS InitVariablePolicy(EFI_GET_VARIABLE GetVariable) {
  if (GetVariable == nullptr) return EFI_INVALID_PARAMETER;
  if (Initialised()) return EFI_SUCCESS;
  ChecksState& s = gState.Checks;
  s.PolicyGetVariable = GetVariable;
  s.PolicyLocked = false;
  s.PolicyCount = 0;
  s.PolicyUsed = 0;
  if (!gState.Flags.CheckLockFlag) return RegisterCheckHandler(ValidatePolicyWrite);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisablePolicy() { return Initialised() ? EFI_WRITE_PROTECTED : EFI_NOT_READY; }

EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = Initialised() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicyEntry* Entry) {
  if (!Initialised()) return EFI_NOT_READY;
  ChecksState& s = gState.Checks;
  if (s.PolicyLocked) return EFI_WRITE_PROTECTED;
  if (!ValidEntry(Entry)) return EFI_INVALID_PARAMETER;

  EntryView e = ViewEntry(Entry);
  UINTN priority;
  if (BestMatch(EntryName(e), &e.Namespace, &priority) != nullptr && priority == 0) return EFI_ALREADY_STARTED;

  UINT32 used = s.PolicyUsed + e.Size;
  if (used < s.PolicyUsed) return EFI_ABORTED;
  if (used > s.PolicyCapacity) {
    UINT64 capacity = ((UINT64)used + POLICY_STORE_STEP - 1) / POLICY_STORE_STEP * POLICY_STORE_STEP;
    if (capacity > 0xFFFFFFFFULL) return EFI_ABORTED;
    UINT8* grown = static_cast<UINT8*>(AllocateSmramPool((UINTN)capacity));
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (s.PolicyStore != nullptr) {
      MemCopy(grown, s.PolicyStore, s.PolicyUsed);
      FreeBuffer(s.PolicyStore);
    }
    s.PolicyStore = grown;
    s.PolicyCapacity = (UINT32)capacity;
  }
  MemCopy(s.PolicyStore + s.PolicyUsed, Entry, e.Size);
  s.PolicyCount++;
  s.PolicyUsed = used;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DumpPolicies(UINT8* Buffer, UINT32* Size) {
  if (!Initialised()) return EFI_NOT_READY;
  if (Size == nullptr || (*Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  const ChecksState& s = gState.Checks;
  if (*Size < s.PolicyUsed) {
    *Size = s.PolicyUsed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (s.PolicyUsed != 0) MemCopy(Buffer, s.PolicyStore, s.PolicyUsed);
  *Size = s.PolicyUsed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockPolicy() {
  if (!Initialised()) return EFI_NOT_READY;
  if (gState.Checks.PolicyLocked) return EFI_WRITE_PROTECTED;
  gState.Checks.PolicyLocked = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ValidatePolicyWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID* Data) {
  (void)Data;
  if (!Initialised()) return EFI_NOT_READY;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  bool isDelete = DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  UINTN priority;
  const UINT8* match = BestMatch(ViewName(VariableName), VendorGuid, &priority);
  if (match == nullptr) return EFI_SUCCESS;
  EntryView e = ViewEntry(match);

  if (!isDelete) {
    if (e.MinSize > 0 && DataSize < e.MinSize) return EFI_INVALID_PARAMETER;
    if (e.MaxSize > 0 && DataSize > e.MaxSize) return EFI_INVALID_PARAMETER;
    if ((Attributes & e.RequiredAttributes) != e.RequiredAttributes) return EFI_INVALID_PARAMETER;
    if ((Attributes & e.ForbiddenAttributes) != 0) return EFI_INVALID_PARAMETER;
  }

  switch (e.LockPolicyType) {
    case POLICY_LOCK_NOW:
      return EFI_WRITE_PROTECTED;
    case POLICY_LOCK_ON_CREATE: {
      CHAR16* name = const_cast<CHAR16*>(VariableName);
      EFI_GUID guid = *VendorGuid;
      UINTN size = 0;
      EFI_STATUS status = gState.Checks.PolicyGetVariable(name, &guid, nullptr, &size, nullptr);
      // A variable of zero bytes exists too.
      return status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case POLICY_LOCK_ON_VAR_STATE: {
      UINT8 value = 0;
      UINTN size = 1;
      EFI_STATUS status = ReadStateByte(e, &value, &size);
      if (status == EFI_SUCCESS) {
        UINT8 stateValue = e.Bytes[POLICY_STATE_VALUE_OFFSET];
        return size == 1 && value == stateValue ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
      }
      if (status == EFI_NOT_FOUND || status == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
      return EFI_ABORTED;
    }
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS LockVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (gState.Flags.ReadyToLockFlag) return EFI_ACCESS_DENIED;
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;

  UINTN length = 0;
  while (VariableName[length] != 0) {
    if (++length >= LOCK_NAME_MAX_CHARS) return EFI_BUFFER_TOO_SMALL;
  }
  UINTN size = POLICY_ENTRY_HEADER_SIZE + 2 * (length + 1);
  if (size > 0xFFFF) return EFI_BUFFER_TOO_SMALL;

  UINT8* built = static_cast<UINT8*>(AllocateSmramPool(size));
  if (built == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(built, size);
  VariablePolicyEntry header = {};
  header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  header.Size = (UINT16)size;
  header.NameOffset = (UINT16)POLICY_ENTRY_HEADER_SIZE;
  header.Namespace = *VendorGuid;
  header.MinSize = 0;
  header.MaxSize = 0xFFFFFFFF;
  header.LockPolicyType = POLICY_LOCK_NOW;
  MemCopy(built, &header, sizeof(header));
  MemCopy(built + POLICY_ENTRY_HEADER_SIZE, VariableName, 2 * (length + 1));

  EFI_STATUS status = RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(built));
  if (status == EFI_ALREADY_STARTED) {
    status = ValidatePolicyWrite(VariableName, VendorGuid, 0, 0, nullptr) == EFI_WRITE_PROTECTED ? EFI_SUCCESS
                                                                                                : EFI_ACCESS_DENIED;
  }
  FreeBuffer(built);
  return status;
}
