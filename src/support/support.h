// Memory, UTF-16 string and formatting helpers of the driver.
#pragma once

#include "platform/uefi_base.h"

inline void MemCopy(VOID* Dest, const VOID* Src, UINTN Size) { __builtin_memmove(Dest, Src, Size); }
inline void MemSet(VOID* Dest, UINT8 Value, UINTN Size) { __builtin_memset(Dest, Value, Size); }
inline int MemCompare(const VOID* A, const VOID* B, UINTN Size) { return __builtin_memcmp(A, B, Size); }
inline void MemZero(VOID* Dest, UINTN Size) { __builtin_memset(Dest, 0, Size); }

// Little-endian field access for byte-packed records and headers.
inline UINT16 ReadU16(const UINT8* P) { return (UINT16)(P[0] | (P[1] << 8)); }
inline UINT32 ReadU24(const UINT8* P) { return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16); }
inline UINT32 ReadU32(const UINT8* P) { return (UINT32)ReadU16(P) | ((UINT32)ReadU16(P + 2) << 16); }
inline UINT64 ReadU64(const UINT8* P) { return (UINT64)ReadU32(P) | ((UINT64)ReadU32(P + 4) << 32); }
inline void WriteU16(UINT8* P, UINT16 V) { P[0] = (UINT8)V; P[1] = (UINT8)(V >> 8); }
inline void WriteU24(UINT8* P, UINT32 V) { P[0] = (UINT8)V; P[1] = (UINT8)(V >> 8); P[2] = (UINT8)(V >> 16); }
inline void WriteU32(UINT8* P, UINT32 V) { WriteU16(P, (UINT16)V); WriteU16(P + 2, (UINT16)(V >> 16)); }
inline void WriteU64(UINT8* P, UINT64 V) { WriteU32(P, (UINT32)V); WriteU32(P + 4, (UINT32)(V >> 32)); }

// Two of 64 bits, picked by a hash of the whole GUID. A table keeps the bits of its rows' GUIDs
// together, so that a request under a GUID whose bits are not all set skips the table unread
// (MayHoldGuid).
constexpr UINT64 GuidBits(const EFI_GUID& G) {
  UINT64 Low = 0, High = 0;
  if (__builtin_is_constant_evaluated()) {
    Low = (UINT64)G.Data1 | (UINT64)G.Data2 << 32 | (UINT64)G.Data3 << 48;
    for (int I = 7; I >= 0; I--) High = High << 8 | G.Data4[I];
  } else {
    __builtin_memcpy(&Low, &G, 8);  // the same little-endian halves
    __builtin_memcpy(&High, G.Data4, 8);
  }
  // Both halves through a 64-bit mixer (splitmix64's finalizer).
  UINT64 Hash = Low ^ (High + 0x9E3779B97F4A7C15ull);
  Hash = (Hash ^ (Hash >> 30)) * 0xBF58476D1CE4E5B9ull;
  Hash = (Hash ^ (Hash >> 27)) * 0x94D049BB133111EBull;
  Hash ^= Hash >> 31;
  return (1ull << (Hash & 63)) | (1ull << ((Hash >> 6) & 63));
}
constexpr bool MayHoldGuid(UINT64 TableBits, UINT64 Bits) { return (TableBits & Bits) == Bits; }

// Length in code units, without the terminator.
UINTN StrLen16(const CHAR16* S);
// Size in bytes, terminator included.
UINTN StrSize16(const CHAR16* S);
int StrCmp16(const CHAR16* A, const CHAR16* B);
void StrCpy16(CHAR16* Dest, const CHAR16* Src);

// Formats into a UTF-16 buffer of Capacity code units; supports %s (UTF-16 string),
// %X and %x (UINT32), with an optional 0 flag and width, and %%. Returns the length written.
UINTN FormatName16(CHAR16* Buffer, UINTN Capacity, const char* Format, ...);
