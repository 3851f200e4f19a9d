// The memory-overwrite-request lock (with or without an 8-byte key) and the ready-to-lock step.
#include "checks/checks.h"
#include "checks/deps.h"
#include "support/support.h"

namespace {

constexpr UINT32 MOR_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT8 MOR_LOCK_UNLOCKED = 0;
constexpr UINT8 MOR_LOCK_LOCKED = 1;
constexpr UINT8 MOR_LOCK_VALUE_WITH_KEY = 2;
constexpr UINT8 MOR_CLEAR_MEMORY = 0x01;
constexpr UINT8 MOR_DISABLE_AUTO_DETECT = 0x10;

const CHAR16 MorLockName[] = u"MemoryOverwriteRequestControlLock";
const CHAR16 MorControlName[] = u"MemoryOverwriteRequestControl";

bool Is(const CHAR16* Name, const EFI_GUID* Guid, const CHAR16* ExpectName, const EFI_GUID* ExpectGuid) {
  return Name != nullptr && Guid != nullptr && GuidEqual(Guid, ExpectGuid) && StrCmp16(Name, ExpectName) == 0;
}

[[nodiscard]] EFI_STATUS WriteVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT8 Value) {
  return ChecksInternalWrite(Name, Guid, MOR_ATTRIBUTES, 1, &Value);
}

[[nodiscard]] EFI_STATUS CheckLockVariableWrite(UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  ChecksState& S = gState.Checks;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes == 0 || DataSize == 0 || Data == nullptr) return EFI_WRITE_PROTECTED;
  if (Attributes != MOR_ATTRIBUTES || (DataSize != 1 && DataSize != 8)) return EFI_INVALID_PARAMETER;

  if (S.MorLockState == MOR_LOCK_LOCKED) {
    if (DataSize == 1 || S.MorLockKey == 0) return EFI_ACCESS_DENIED;
    UINT64 Key;
    MemCopy(&Key, Data, 8);
    if (Key != S.MorLockKey) {
      // One wrong guess spends the key: the lock stays until the next boot.
      S.MorLockKey = 0;
      return EFI_ACCESS_DENIED;
    }
    // Unlock only once the stored value says so.
    EFI_STATUS Status = WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_UNLOCKED);
    if (!EFI_ERROR(Status)) {
      S.MorLockKey = 0;
      S.MorLockState = MOR_LOCK_UNLOCKED;
    }
    return Status;
  }

  if (DataSize == 1) {
    const UINT8 Value = *static_cast<const UINT8*>(Data);
    if (Value == MOR_LOCK_UNLOCKED) return EFI_UNSUPPORTED;
    if (Value != MOR_LOCK_LOCKED) return EFI_INVALID_PARAMETER;
    // Lock without key: store the value ourselves so that the state follows only a stored lock.
    EFI_STATUS Status = WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_LOCKED);
    if (!EFI_ERROR(Status)) S.MorLockState = MOR_LOCK_LOCKED;
    return Status;
  }

  UINT64 Key;
  MemCopy(&Key, Data, 8);
  EFI_STATUS Status = WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_VALUE_WITH_KEY);
  if (!EFI_ERROR(Status)) {
    S.MorLockKey = Key;
    S.MorLockState = MOR_LOCK_LOCKED;
  }
  return Status;
}

[[nodiscard]] EFI_STATUS CheckControlVariableWrite(UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  if (Attributes != MOR_ATTRIBUTES || DataSize != 1) return EFI_INVALID_PARAMETER;
  if (Data != nullptr) {
    const UINT8 Value = *static_cast<const UINT8*>(Data);
    if ((Value & ~(MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT)) != 0 || Value == MOR_DISABLE_AUTO_DETECT) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return gState.Checks.MorLockState == MOR_LOCK_LOCKED ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

void ClearMorLockKey() { gState.Checks.MorLockKey = 0; }

EFI_STATUS CheckMorLockWrite(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                             UINTN DataSize, const VOID* Data) {
  if (!gState.Flags.MorLockActive) return EFI_UNSUPPORTED;
  if (Is(VariableName, VendorGuid, MorLockName, &MemoryOverwriteRequestControlLockGuid)) {
    return CheckLockVariableWrite(Attributes, DataSize, Data);
  }
  if (Is(VariableName, VendorGuid, MorControlName, &MemoryOverwriteControlDataGuid)) {
    return CheckControlVariableWrite(Attributes, DataSize, Data);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadyToLockNotification(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  // The step belongs to one moment of the boot; a repeated notification must not reset the lock.
  if (gState.Flags.ReadyToLockFlag) return EFI_SUCCESS;
  gState.Flags.ReadyToLockFlag = true;

  // Before ready-to-lock anyone may have stored the lock in a shape the reset cannot update
  // (other attributes or size); it is deleted and written anew so the lock works this boot.
  // The step has no caller to report to: a lock that cannot be stored stays unlocked, as the
  // lock state already says.
  if (EFI_ERROR(WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_UNLOCKED))) {
    (void)ChecksInternalWrite(MorLockName, &MemoryOverwriteRequestControlLockGuid, 0, 0, nullptr);
    (void)WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_UNLOCKED);
  }

  CHAR16 ControlName[sizeof(MorControlName) / sizeof(CHAR16)];
  StrCpy16(ControlName, MorControlName);
  EFI_GUID ControlGuid = MemoryOverwriteControlDataGuid;
  UINTN Size = 0;
  if (ChecksRead(ControlName, &ControlGuid, nullptr, &Size, nullptr) == EFI_NOT_FOUND) {
    // A control variable that cannot be created leaves the operating system without one, as
    // before this boot.
    (void)WriteVariable(MorControlName, &MemoryOverwriteControlDataGuid, 0);
  }

  gState.Flags.MorLockActive = true;
  LockPolicy();
  LockCheckRegistration();
  return EFI_SUCCESS;
}
