// What the checks need from the rest of the driver: the variable services they read and write
// through, SMRAM pool, and the communication-buffer verdict.
#pragma once

#include "platform/uefi_base.h"
#include "support/smm_services.h"
#include "../state.h"

// The reader the rules and the lock use (GetVariable), and the write that the lock performs
// itself (past the lock, mirrored like a caller's). The driver state wires both (state.h).
[[nodiscard]] inline EFI_STATUS ChecksRead(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                           VOID* Data) {
  return gState.Checks.ReadVariable(Name, Guid, Attributes, DataSize, Data);
}
[[nodiscard]] inline EFI_STATUS ChecksInternalWrite(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes,
                                                    UINTN DataSize, const UINT8* Data) {
  return gState.Checks.InternalWrite(Name, Guid, Attributes, DataSize, Data);
}

// Little-endian field access in buffers of no particular alignment.
inline UINT16 LoadU16(const VOID* P) {
  UINT16 V;
  __builtin_memcpy(&V, P, 2);
  return V;
}
inline UINT32 LoadU32(const VOID* P) {
  UINT32 V;
  __builtin_memcpy(&V, P, 4);
  return V;
}
inline void StoreU32(VOID* P, UINT32 V) { __builtin_memcpy(P, &V, 4); }
inline void StoreU64(VOID* P, UINT64 V) { __builtin_memcpy(P, &V, 8); }

inline bool IsHexDigit(CHAR16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
}
