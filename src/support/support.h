// Memory, UTF-16 string and formatting helpers of the driver.
#pragma once

#include "platform/uefi_base.h"

inline void MemCopy(VOID* Dest, const VOID* Src, UINTN Size) { __builtin_memmove(Dest, Src, Size); }
inline void MemSet(VOID* Dest, UINT8 Value, UINTN Size) { __builtin_memset(Dest, Value, Size); }
inline int MemCompare(const VOID* A, const VOID* B, UINTN Size) { return __builtin_memcmp(A, B, Size); }
inline void MemZero(VOID* Dest, UINTN Size) { __builtin_memset(Dest, 0, Size); }

// Length in code units, without the terminator.
UINTN StrLen16(const CHAR16* S);
// Size in bytes, terminator included.
UINTN StrSize16(const CHAR16* S);
int StrCmp16(const CHAR16* A, const CHAR16* B);
void StrCpy16(CHAR16* Dest, const CHAR16* Src);

// Formats into a UTF-16 buffer of Capacity code units; supports %s (UTF-16 string),
// %X and %x (UINT32), with an optional 0 flag and width, and %%. Returns the length written.
UINTN FormatName16(CHAR16* Buffer, UINTN Capacity, const char* Format, ...);
