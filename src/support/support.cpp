#include "support/support.h"

#include <stdarg.h>

UINTN StrLen16(const CHAR16* S) {
  UINTN n = 0;
  while (S[n] != 0) n++;
  return n;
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
  va_list args;
  va_start(args, Format);
  UINTN out = 0;
  auto put = [&](CHAR16 c) {
    if (out + 1 < Capacity) Buffer[out++] = c;
  };
  for (const char* f = Format; *f != 0; f++) {
    if (*f != '%') {
      put((CHAR16)(UINT8)*f);
      continue;
    }
    f++;
    bool zero = false;
    unsigned width = 0;
    if (*f == '0') {
      zero = true;
      f++;
    }
    while (*f >= '0' && *f <= '9') width = width * 10 + (unsigned)(*f++ - '0');
    if (*f == 's') {
      const CHAR16* s = va_arg(args, const CHAR16*);
      while (s != nullptr && *s != 0) put(*s++);
    } else if (*f == 'X' || *f == 'x') {
      UINT32 v = va_arg(args, UINT32);
      const char* digits = *f == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      CHAR16 tmp[8];
      unsigned n = 0;
      do {
        tmp[n++] = (CHAR16)digits[v & 0xF];
        v >>= 4;
      } while (v != 0 && n < 8);
      for (unsigned i = n; i < width; i++) put(zero ? u'0' : u' ');
      while (n > 0) put(tmp[--n]);
    } else if (*f == '%') {
      put(u'%');
    } else {
      break;
    }
  }
  Buffer[out] = 0;
  va_end(args);
  return out;
}
