// The four memory functions the driver (and the compiler, for copies of aggregates) may call.
// Firmware build only: a host build takes them from the C library. Built freestanding, so the
// compiler does not turn these loops back into calls to themselves.
#include <stddef.h>

extern "C" {

void* memcpy(void* Destination, const void* Source, size_t Size) {
  unsigned char* D = static_cast<unsigned char*>(Destination);
  const unsigned char* S = static_cast<const unsigned char*>(Source);
  while (Size--) *D++ = *S++;
  return Destination;
}

void* memmove(void* Destination, const void* Source, size_t Size) {
  unsigned char* D = static_cast<unsigned char*>(Destination);
  const unsigned char* S = static_cast<const unsigned char*>(Source);
  if (D < S) {
    while (Size--) *D++ = *S++;
  } else {
    while (Size--) D[Size] = S[Size];
  }
  return Destination;
}

void* memset(void* Destination, int Value, size_t Size) {
  unsigned char* D = static_cast<unsigned char*>(Destination);
  while (Size--) *D++ = static_cast<unsigned char>(Value);
  return Destination;
}

int memcmp(const void* A, const void* B, size_t Size) {
  const unsigned char* X = static_cast<const unsigned char*>(A);
  const unsigned char* Y = static_cast<const unsigned char*>(B);
  for (; Size; Size--, X++, Y++) {
    if (*X != *Y) return *X < *Y ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
