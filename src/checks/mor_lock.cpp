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

EFI_STATUS WriteVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT8 Value) {
  CHAR16 name[sizeof(MorLockName) / sizeof(CHAR16)];
  StrCpy16(name, Name);
  EFI_GUID guid = *Guid;
  return ChecksInternalWrite(name, &guid, MOR_ATTRIBUTES, 1, &Value);
}

EFI_STATUS CheckLockVariableWrite(UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  ChecksState& s = gState.Checks;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes == 0 || DataSize == 0 || Data == nullptr) return EFI_WRITE_PROTECTED;
  if (Attributes != MOR_ATTRIBUTES || (DataSize != 1 && DataSize != 8)) return EFI_INVALID_PARAMETER;

  if (s.MorLockState == MOR_LOCK_LOCKED) {
    if (DataSize == 1 || s.MorLockKey == 0) return EFI_ACCESS_DENIED;
    UINT64 key;
    MemCopy(&key, Data, 8);
    if (key != s.MorLockKey) {
      // One wrong guess spends the key: the lock stays until the next boot.
      s.MorLockKey = 0;
      return EFI_ACCESS_DENIED;
    }
    // Unlock only once the stored value says so.
    EFI_STATUS status = WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_UNLOCKED);
    if (!EFI_ERROR(status)) {
      s.MorLockKey = 0;
      s.MorLockState = MOR_LOCK_UNLOCKED;
    }
    return status;
  }

  if (DataSize == 1) {
    UINT8 value = *static_cast<const UINT8*>(Data);
    if (value == MOR_LOCK_UNLOCKED) return EFI_UNSUPPORTED;
    if (value != MOR_LOCK_LOCKED) return EFI_INVALID_PARAMETER;
    // Lock without key: store the value ourselves so that the state follows only a stored lock.
    EFI_STATUS status = WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_LOCKED);
    if (!EFI_ERROR(status)) s.MorLockState = MOR_LOCK_LOCKED;
    return status;
  }

  UINT64 key;
  MemCopy(&key, Data, 8);
  EFI_STATUS status = WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_VALUE_WITH_KEY);
  if (!EFI_ERROR(status)) {
    s.MorLockKey = key;
    s.MorLockState = MOR_LOCK_LOCKED;
  }
  return status;
}

EFI_STATUS CheckControlVariableWrite(UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  if (Attributes != MOR_ATTRIBUTES || DataSize != 1) return EFI_INVALID_PARAMETER;
  if (Data != nullptr) {
    UINT8 value = *static_cast<const UINT8*>(Data);
    if ((value & ~(MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT)) != 0 || value == MOR_DISABLE_AUTO_DETECT) {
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
  if (EFI_ERROR(WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_UNLOCKED))) {
    CHAR16 lockName[sizeof(MorLockName) / sizeof(CHAR16)];
    StrCpy16(lockName, MorLockName);
    EFI_GUID lockGuid = MemoryOverwriteRequestControlLockGuid;
    ChecksInternalWrite(lockName, &lockGuid, 0, 0, nullptr);
    WriteVariable(MorLockName, &MemoryOverwriteRequestControlLockGuid, MOR_LOCK_UNLOCKED);
  }

  CHAR16 controlName[sizeof(MorControlName) / sizeof(CHAR16)];
  StrCpy16(controlName, MorControlName);
  EFI_GUID controlGuid = MemoryOverwriteControlDataGuid;
  UINTN size = 0;
  if (ChecksRead(controlName, &controlGuid, nullptr, &size, nullptr) == EFI_NOT_FOUND) {
    WriteVariable(MorControlName, &MemoryOverwriteControlDataGuid, 0);
  }

  gState.Flags.MorLockActive = true;
  LockPolicy();
  LockCheckRegistration();
  return EFI_SUCCESS;
}
