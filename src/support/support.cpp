/*
 * Provides UTF-16 string helpers and a small formatter that takes a char format and writes CHAR16.
 * The string functions run to the terminator with no bound or null check; StrCpy16 needs
 * StrSize16(Src) bytes at Dest.
 */
#include "support/support.h"

#include <stdarg.h>

UINTN StrLen16(const CHAR16* S) {
  UINTN N = 0;
  while (S[N] != 0) N++;
  return N;
}

UINTN StrSize16(const CHAR16* S) { return (StrLen16(S) + 1) * sizeof(CHAR16); }

int StrCmp16(const CHAR16* A, const CHAR16* B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return (int)*A - (int)*B;
}

void StrCpy16(CHAR16* Dest, const CHAR16* Src) {
  while ((*Dest++ = *Src++) != 0) {
  }
}

UINTN FormatName16(CHAR16* Buffer, UINTN Capacity, const char* Format, ...) {
  if (Capacity == 0) return 0;
  va_list Args;
  va_start(Args, Format);
  UINTN Out = 0;
  auto Put = [&](CHAR16 c) {
    // Keeps one unit for the terminator and drops the excess: "Boot0001" with Capacity 5 gives
    // "Boot" and returns 4.
    if (Out + 1 < Capacity) Buffer[Out++] = c;
  };
  for (const char* F = Format; *F != 0; F++) {
    if (*F != '%') {
      Put((CHAR16)(UINT8)*F);
      continue;
    }
    F++;
    bool Zero = false;
    unsigned Width = 0;
    if (*F == '0') {
      Zero = true;
      F++;
    }
    while (*F >= '0' && *F <= '9') Width = Width * 10 + (unsigned)(*F++ - '0');
    if (*F == 's') {
      const CHAR16* S = va_arg(Args, const CHAR16*);
      while (S != nullptr && *S != 0) Put(*S++);
    } else if (*F == 'X' || *F == 'x') {
      UINT32 V = va_arg(Args, UINT32);
      const char* Digits = *F == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      CHAR16 Tmp[8];
      unsigned N = 0;
      // Digits come out lowest first and are emitted in reverse: 0x1A under %04X becomes 001A. The
      // do loop gives zero one digit.
      do {
        Tmp[N++] = (CHAR16)Digits[V & 0xF];
        V >>= 4;
      } while (V != 0 && N < 8);
      for (unsigned I = N; I < Width; I++) Put(Zero ? u'0' : u' ');
      while (N > 0) Put(Tmp[--N]);
    } else if (*F == '%') {
      Put(u'%');
    } else {
      // Ends formatting, which also stops F running past a trailing '%'.
      break;
    }
  }
  Buffer[Out] = 0;
  va_end(Args);
  return Out;
}
