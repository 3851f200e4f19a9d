// The variable policy engine: a list of policies over names (with "#" wildcards) or whole vendor
// GUIDs, judged as the first set-variable check handler.
#include "checks/checks.h"
#include "checks/deps.h"
#include "support/support.h"

namespace {

constexpr UINT32 POLICY_STORE_STEP = 4096;
constexpr UINTN MAX_POLICY_WILDCARDS = 255;
constexpr UINTN NO_MATCH = ~(UINTN)0;
// Bounds the scan for the null in LockVariable. The 16-bit entry size sets a tighter limit on the
// name right after it.
constexpr UINTN LOCK_NAME_MAX_CHARS = 0xFFFF;
constexpr UINTN SHORT_NAME_CHARS = 128;

// The stored GetVariable pointer doubles as the sign that the engine is up, so there is no
// separate flag that could disagree with it.
bool Initialised() { return gState.Checks.PolicyGetVariable != nullptr; }

// A stored or handed-over entry, read without assuming alignment.
struct EntryView {
  // Points into the original entry, not at a copy. A view of a stored entry is valid only until
  // RegisterPolicy grows the store, which frees the old one.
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

// Reads the whole header without checking anything, so the entry must be known to hold
// POLICY_ENTRY_HEADER_SIZE bytes. ValidEntry tests Size before it comes here, and stored entries
// have passed ValidEntry.
EntryView ViewEntry(const VOID* Entry) {
  EntryView V;
  V.Bytes = static_cast<const UINT8*>(Entry);
  V.Size = LoadU16(V.Bytes + offsetof(VariablePolicyEntry, Size));
  V.NameOffset = LoadU16(V.Bytes + offsetof(VariablePolicyEntry, NameOffset));
  MemCopy(&V.Namespace, V.Bytes + offsetof(VariablePolicyEntry, Namespace), sizeof(EFI_GUID));
  V.MinSize = LoadU32(V.Bytes + offsetof(VariablePolicyEntry, MinSize));
  V.MaxSize = LoadU32(V.Bytes + offsetof(VariablePolicyEntry, MaxSize));
  V.RequiredAttributes = LoadU32(V.Bytes + offsetof(VariablePolicyEntry, RequiredAttributes));
  V.ForbiddenAttributes = LoadU32(V.Bytes + offsetof(VariablePolicyEntry, ForbiddenAttributes));
  V.LockPolicyType = V.Bytes[offsetof(VariablePolicyEntry, LockPolicyType)];
  return V;
}

// An entry without a name has its name offset at its very end. It then covers the whole vendor
// GUID.
bool HasName(const EntryView& E) { return E.NameOffset != E.Size; }

// The policy name, as UTF-16 units at a possibly unaligned address, Length units without its null.
struct NameView {
  const UINT8* Units;
  UINTN Length;
};

CHAR16 UnitAt(const NameView& N, UINTN I) { return LoadU16(N.Units + 2 * I); }

NameView EntryName(const EntryView& E) {
  if (!HasName(E)) return {E.Bytes + E.Size, 0};
  // If 10 bytes follow the name offset, they are 5 units, so the length is 4 without the null.
  // ValidEntry guarantees at least 2 such bytes, which keeps the subtraction from wrapping.
  return {E.Bytes + E.NameOffset, (UINTN)(E.Size - E.NameOffset) / 2 - 1};
}

bool ValidEntry(const VOID* Entry) {
  if (Entry == nullptr) return false;
  // The entry owns Size bytes: look at nothing else before Size says the header is there.
  const UINT8* Bytes = static_cast<const UINT8*>(Entry);
  UINT16 Size = LoadU16(Bytes + offsetof(VariablePolicyEntry, Size));
  if (Size < POLICY_ENTRY_HEADER_SIZE) return false;
  if (LoadU32(Bytes) != VARIABLE_POLICY_ENTRY_REVISION) return false;
  // The entry must not run past the top of the address space, or the offsets added to Bytes later
  // would wrap around.
  if ((UINTN)Bytes + Size < (UINTN)Bytes) return false;
  EntryView E = ViewEntry(Entry);
  if (E.MaxSize == 0) return false;

  switch (E.LockPolicyType) {
    case POLICY_LOCK_NONE:
    case POLICY_LOCK_NOW:
    case POLICY_LOCK_ON_CREATE:
      // These three lock types carry nothing between the header and the policy name, so the name,
      // or the end of a nameless entry, follows the header directly.
      if (E.NameOffset != POLICY_ENTRY_HEADER_SIZE) return false;
      break;
    case POLICY_LOCK_ON_VAR_STATE: {
      // Walks the name of the controlling variable up to its null, with every read bounded by
      // Size. For a two-character name At ends 6 bytes past its start, and the policy name must
      // begin exactly there. ReadStateByte depends on this: it takes all bytes up to NameOffset as
      // the name with its null.
      UINTN At = POLICY_STATE_NAME_OFFSET;
      for (;;) {
        if (At + 2 > E.Size) return false;
        CHAR16 C = LoadU16(E.Bytes + At);
        At += 2;
        if (C == 0) break;
      }
      if (E.NameOffset != At) return false;
      break;
    }
    default:
      return false;
  }

  if (HasName(E)) {
    if (E.NameOffset > E.Size) return false;
    UINTN Bytes = (UINTN)(E.Size - E.NameOffset);
    // Room for the null at least, and whole UTF-16 units only. A name that is just a null is
    // allowed and has length 0.
    if (Bytes < 2 || Bytes % 2 != 0) return false;
    NameView Name = {E.Bytes + E.NameOffset, Bytes / 2 - 1};
    if (UnitAt(Name, Name.Length) != 0) return false;
    UINTN Wildcards = 0;
    for (UINTN I = 0; I < Name.Length; I++) {
      CHAR16 C = UnitAt(Name, I);
      if (C == 0) return false;  // the null must be the entry's last two bytes
      if (C == u'#') Wildcards++;
    }
    // Keeps the count within the 0 to 255 range that MatchPriority can express.
    if (Wildcards > MAX_POLICY_WILDCARDS) return false;
  }
  return true;
}

// Priority of an entry for a variable name: 0 for an exact name, one more per "#", 255 for a
// nameless entry; NO_MATCH when it does not cover the name.
UINTN MatchPriority(const EntryView& E, const NameView& Variable) {
  if (!HasName(E)) return 255;
  NameView Policy = EntryName(E);
  // A "#" stands for exactly one character, so names of different lengths can never match.
  if (Policy.Length != Variable.Length) return NO_MATCH;
  UINTN Priority = 0;
  for (UINTN I = 0; I < Policy.Length; I++) {
    CHAR16 P = UnitAt(Policy, I);
    CHAR16 V = UnitAt(Variable, I);
    // The policy "Boot####" covers "Boot0001" with priority 4, but not "BootNext", because "N" is
    // no hexadecimal digit.
    if (P == u'#') {
      if (!IsHexDigit(V)) return NO_MATCH;
      if (Priority < 255) Priority++;
    } else if (P != V) {
      return NO_MATCH;
    }
  }
  return Priority;
}

// The best-matching stored entry for (name, GUID), or none. A variable name of unknown length
// (NO_MATCH) is measured when the first entry under its GUID needs it.
const UINT8* BestMatch(NameView Variable, const EFI_GUID* Guid, UINTN* Priority) {
  const ChecksState& S = gState.Checks;
  const UINT8* Best = nullptr;
  // NO_MATCH is the largest UINTN, so any real priority is lower and the first covering entry
  // replaces it.
  UINTN BestPriority = NO_MATCH;
  UINTN Offset = 0;
  const UINT32 Count = MayHoldGuid(S.PolicyGuids, GuidBits(*Guid)) ? S.PolicyCount : 0;
  for (UINT32 I = 0; I < Count; I++) {
    const UINT8* Bytes = S.PolicyStore + Offset;
    // Entries lie back to back and Size is the only link to the next one. The step is taken before
    // the GUID test so that a skipped entry still moves the walk forward.
    Offset += LoadU16(Bytes + offsetof(VariablePolicyEntry, Size));
    EFI_GUID Space;  // most writes name a GUID that no entry mentions: no name is looked at
    MemCopy(&Space, Bytes + offsetof(VariablePolicyEntry, Namespace), sizeof(EFI_GUID));
    if (!GuidEqual(&Space, Guid)) continue;
    EntryView E = ViewEntry(Bytes);
    // Variable is passed by value, so the length is measured at most once per call and the
    // caller's view does not change.
    if (Variable.Length == NO_MATCH) Variable.Length = StrLen16(reinterpret_cast<const CHAR16*>(Variable.Units));
    UINTN EntryPriority = MatchPriority(E, Variable);
    // Lower is more specific: for "Boot0001" an exact entry (0) beats "Boot####" (4), which beats
    // a nameless entry (255). The strict comparison lets the entry registered first win a tie.
    if (EntryPriority < BestPriority) {
      Best = E.Bytes;
      BestPriority = EntryPriority;
      // Nothing can beat an exact name, so the rest of the store need not be read.
      if (EntryPriority == 0) break;
    }
  }
  *Priority = BestPriority;
  return Best;
}

// A caller's name, measured only when a policy under its GUID is looked at.
NameView ViewName(const CHAR16* Name) { return {reinterpret_cast<const UINT8*>(Name), NO_MATCH}; }

// One-byte read of the controlling variable of a POLICY_LOCK_ON_VAR_STATE entry.
EFI_STATUS ReadStateByte(const EntryView& E, UINT8* Value, UINTN* Size) {
  EFI_GUID Guid;
  MemCopy(&Guid, E.Bytes + POLICY_STATE_NAMESPACE_OFFSET, sizeof(EFI_GUID));
  // Includes the null, because ValidEntry places NameOffset right behind it.
  UINTN NameBytes = (UINTN)E.NameOffset - POLICY_STATE_NAME_OFFSET;
  // The name may sit unaligned in the store: read it from an aligned copy.
  CHAR16 ShortName[SHORT_NAME_CHARS];
  CHAR16* Name = ShortName;
  // Names of up to 128 units with their null, 256 bytes, use the stack; longer ones need the pool,
  // whose failure is reported as an error and not as a missing variable.
  if (NameBytes > sizeof(ShortName)) {
    Name = static_cast<CHAR16*>(AllocateSmramPool(NameBytes));
    if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(Name, E.Bytes + POLICY_STATE_NAME_OFFSET, NameBytes);
  *Size = 1;
  EFI_STATUS Status = gState.Checks.PolicyGetVariable(Name, &Guid, nullptr, Size, Value);
  if (Name != ShortName) FreeBuffer(Name);
  return Status;
}

}  // namespace

const VariablePolicyInterface gVariablePolicyInterface = {
    VARIABLE_POLICY_INTERFACE_REVISION, DisablePolicy, IsPolicyEnabled, RegisterPolicy, DumpPolicies, LockPolicy,
};

bool PolicyEngineInitialised() { return Initialised(); }

EFI_STATUS InitVariablePolicy(EFI_GET_VARIABLE GetVariable) {
  if (GetVariable == nullptr) return EFI_INVALID_PARAMETER;
  // A repeated call succeeds and changes nothing, so the policies registered since the first call
  // survive.
  if (Initialised()) return EFI_SUCCESS;
  ChecksState& S = gState.Checks;
  S.PolicyGetVariable = GetVariable;
  S.PolicyLocked = false;
  S.PolicyCount = 0;
  S.PolicyUsed = 0;
  S.PolicyGuids = 0;
  if (!gState.Flags.CheckLockFlag) return RegisterCheckHandler(ValidatePolicyWrite);
  return EFI_SUCCESS;
}

// Never turns the engine off: the answer is a refusal once the engine is up and "not ready" before
// that.
EFI_STATUS EFIAPI DisablePolicy() { return Initialised() ? EFI_WRITE_PROTECTED : EFI_NOT_READY; }

EFI_STATUS EFIAPI IsPolicyEnabled(BOOLEAN* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = Initialised() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPolicy(const VariablePolicyEntry* Entry) {
  if (!Initialised()) return EFI_NOT_READY;
  ChecksState& S = gState.Checks;
  // A locked engine refuses before it reads anything of the entry.
  if (S.PolicyLocked) return EFI_WRITE_PROTECTED;
  if (!ValidEntry(Entry)) return EFI_INVALID_PARAMETER;

  EntryView E = ViewEntry(Entry);
  UINTN Priority;
  // Only an entry with the same exact name under the same GUID blocks the new one. A wildcard or
  // nameless entry that also covers the name does not, because BestMatch later prefers the more
  // specific of the two.
  if (BestMatch(EntryName(E), &E.Namespace, &Priority) != nullptr && Priority == 0) return EFI_ALREADY_STARTED;

  // The sum is 32 bits wide; a result below the old value means it wrapped.
  UINT32 Used = S.PolicyUsed + E.Size;
  if (Used < S.PolicyUsed) return EFI_ABORTED;
  if (Used > S.PolicyCapacity) {
    // Rounds up to whole steps of 4096: 5000 used bytes give 9095 / 4096 = 2 steps, so 8192, while
    // exactly 4096 stay 4096. The arithmetic is 64-bit so that rounding up near 4 GB cannot wrap
    // before the check below.
    UINT64 Capacity = ((UINT64)Used + POLICY_STORE_STEP - 1) / POLICY_STORE_STEP * POLICY_STORE_STEP;
    if (Capacity > 0xFFFFFFFFULL) return EFI_ABORTED;
    UINT8* Grown = static_cast<UINT8*>(AllocateSmramPool((UINTN)Capacity));
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (S.PolicyStore != nullptr) {
      // The new store is allocated and filled before the old one is freed, so a failed allocation
      // leaves the policies intact.
      MemCopy(Grown, S.PolicyStore, S.PolicyUsed);
      FreeBuffer(S.PolicyStore);
    }
    S.PolicyStore = Grown;
    S.PolicyCapacity = (UINT32)Capacity;
  }
  // The store keeps its own copy, so callers may free or reuse their entry afterwards. Count, used
  // size and GUID bits must change together, since BestMatch walks by the count and skips GUIDs
  // missing from the bits.
  MemCopy(S.PolicyStore + S.PolicyUsed, Entry, E.Size);
  S.PolicyCount++;
  S.PolicyUsed = Used;
  S.PolicyGuids |= GuidBits(E.Namespace);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DumpPolicies(UINT8* Buffer, UINT32* Size) {
  if (!Initialised()) return EFI_NOT_READY;
  // A null Buffer with *Size 0 is the way to ask for the size. With no policies stored that call
  // returns EFI_SUCCESS and 0 instead of EFI_BUFFER_TOO_SMALL.
  if (Size == nullptr || (*Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  const ChecksState& S = gState.Checks;
  if (*Size < S.PolicyUsed) {
    *Size = S.PolicyUsed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (S.PolicyUsed != 0) MemCopy(Buffer, S.PolicyStore, S.PolicyUsed);
  *Size = S.PolicyUsed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockPolicy() {
  if (!Initialised()) return EFI_NOT_READY;
  if (gState.Checks.PolicyLocked) return EFI_WRITE_PROTECTED;
  // Locking only closes RegisterPolicy; the policies already stored go on being enforced. Nothing
  // here unlocks them.
  gState.Checks.PolicyLocked = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ValidatePolicyWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               UINTN DataSize, const VOID* Data) {
  (void)Data;
  if (!Initialised()) return EFI_NOT_READY;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // No policy names the GUID: nothing to match (BestMatch would find none).
  if (!MayHoldGuid(gState.Checks.PolicyGuids, GuidBits(*VendorGuid))) return EFI_SUCCESS;
  // A delete skips the size and attribute rules but not the lock rules below. An append of zero
  // bytes is no delete and is judged in full.
  bool IsDelete = DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  UINTN Priority;
  const UINT8* Match = BestMatch(ViewName(VariableName), VendorGuid, &Priority);
  if (Match == nullptr) return EFI_SUCCESS;
  EntryView E = ViewEntry(Match);

  if (!IsDelete) {
    if (E.MinSize > 0 && DataSize < E.MinSize) return EFI_INVALID_PARAMETER;
    if (E.MaxSize > 0 && DataSize > E.MaxSize) return EFI_INVALID_PARAMETER;
    if ((Attributes & E.RequiredAttributes) != E.RequiredAttributes) return EFI_INVALID_PARAMETER;
    if ((Attributes & E.ForbiddenAttributes) != 0) return EFI_INVALID_PARAMETER;
  }

  switch (E.LockPolicyType) {
    case POLICY_LOCK_NOW:
      return EFI_WRITE_PROTECTED;
    case POLICY_LOCK_ON_CREATE: {
      CHAR16* Name = const_cast<CHAR16*>(VariableName);
      // A local copy, because the GetVariable service takes a pointer to a GUID it could modify.
      EFI_GUID Guid = *VendorGuid;
      UINTN Size = 0;
      // Asks with no room and no buffer: the answer EFI_BUFFER_TOO_SMALL already shows that the
      // variable exists, without reading its data.
      EFI_STATUS Status = gState.Checks.PolicyGetVariable(Name, &Guid, nullptr, &Size, nullptr);
      // A variable of zero bytes exists too.
      return Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case POLICY_LOCK_ON_VAR_STATE: {
      UINT8 Value = 0;
      UINTN Size = 1;
      EFI_STATUS Status = ReadStateByte(E, &Value, &Size);
      if (Status == EFI_SUCCESS) {
        // The lock holds while the controlling variable is one byte equal to the value in the
        // entry. With a stored value of 1, a variable holding 1 refuses the write and one holding
        // 0 allows it.
        UINT8 StateValue = E.Bytes[POLICY_STATE_VALUE_OFFSET];
        return Size == 1 && Value == StateValue ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
      }
      // A controlling variable that is absent or longer than one byte does not hold the locking
      // value. For any other failure the state is unknown and the write is refused; EFI_ABORTED
      // stops trusted writes too, as RunSetVariableChecks only waives EFI_WRITE_PROTECTED.
      if (Status == EFI_NOT_FOUND || Status == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
      return EFI_ABORTED;
    }
    default:
      return EFI_SUCCESS;
  }
}

// Locks one variable by building a POLICY_LOCK_NOW entry for it and passing that through
// RegisterPolicy, so the engine must be initialised and not yet locked.
EFI_STATUS LockVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid) {
  if (gState.Flags.ReadyToLockFlag) return EFI_ACCESS_DENIED;
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;

  UINTN Length = 0;
  while (VariableName[Length] != 0) {
    if (++Length >= LOCK_NAME_MAX_CHARS) return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Size = POLICY_ENTRY_HEADER_SIZE + 2 * (Length + 1);
  // The entry's Size field has 16 bits, so a longer name would be cut off by the cast below.
  if (Size > 0xFFFF) return EFI_BUFFER_TOO_SMALL;

  UINT8* Built = static_cast<UINT8*>(AllocateSmramPool(Size));
  if (Built == nullptr) return EFI_OUT_OF_RESOURCES;
  MemZero(Built, Size);
  VariablePolicyEntry Header = {};
  Header.Version = VARIABLE_POLICY_ENTRY_REVISION;
  Header.Size = (UINT16)Size;
  Header.NameOffset = (UINT16)POLICY_ENTRY_HEADER_SIZE;
  Header.Namespace = *VendorGuid;
  Header.MinSize = 0;
  // No limit on the size. It cannot be 0, because ValidEntry refuses such an entry.
  Header.MaxSize = 0xFFFFFFFF;
  Header.LockPolicyType = POLICY_LOCK_NOW;
  MemCopy(Built, &Header, sizeof(Header));
  MemCopy(Built + POLICY_ENTRY_HEADER_SIZE, VariableName, 2 * (Length + 1));

  EFI_STATUS Status = RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Built));
  if (Status == EFI_ALREADY_STARTED) {
    // An entry for this exact name already exists. Asking the engine about a delete (size 0,
    // attributes 0) skips its size and attribute rules, so the answer shows just whether that
    // entry locks the variable now. If it does, the caller has what it wanted.
    Status = ValidatePolicyWrite(VariableName, VendorGuid, 0, 0, nullptr) == EFI_WRITE_PROTECTED ? EFI_SUCCESS
                                                                                                : EFI_ACCESS_DENIED;
  }
  // RegisterPolicy has copied the entry into the store, so the built one goes back on success and
  // failure alike.
  FreeBuffer(Built);
  return Status;
}
