// What the checks need from the rest of the driver: the variable services they read and write
// through, SMRAM pool, and the communication-buffer verdict.
#pragma once

#include "platform/uefi_base.h"
#include "services/get_variable.h"
#include "startup/handoff.h"
#include "support/smm_services.h"
#include "../state.h"


// The reader the rules and the lock use, and the write that the lock performs itself. Calls, not
// function addresses, so that the driver's own services are reached directly.
inline EFI_STATUS ChecksRead(CHAR16* Name, EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  if (gState.Checks.ReadVariable != nullptr) return gState.Checks.ReadVariable(Name, Guid, Attributes, DataSize, Data);
  return GetVariable(Name, Guid, Attributes, DataSize, Data);
}
inline EFI_STATUS ChecksInternalWrite(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (gState.Checks.InternalWrite != nullptr) return gState.Checks.InternalWrite(Name, Guid, Attributes, DataSize, Data);
  return SetVariableAndMirror(Name, Guid, Attributes, DataSize, Data);
}

// Little-endian field access in buffers of no particular alignment.
inline UINT16 LoadU16(const VOID* P) {
  UINT16 v;
  __builtin_memcpy(&v, P, 2);
  return v;
}
inline UINT32 LoadU32(const VOID* P) {
  UINT32 v;
  __builtin_memcpy(&v, P, 4);
  return v;
}
inline void StoreU32(VOID* P, UINT32 V) { __builtin_memcpy(P, &V, 4); }
inline void StoreU64(VOID* P, UINT64 V) { __builtin_memcpy(P, &V, 8); }

inline bool IsHexDigit(CHAR16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
}
