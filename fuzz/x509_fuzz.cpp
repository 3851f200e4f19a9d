// Any bytes as a certificate: the reader must stay inside the input and the pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "auth/x509.h"
#include "fuzz_check.h"
#include "state.h"

namespace {

// Checks the attribute count and each kind, then reads each string up to its terminator. The
// strlen results are dropped because only the reading matters: a value without a terminator makes
// the read run on past its end.
void CheckName(const NameAttributes& name) {
  FUZZ_CHECK(name.Count <= NAME_MAX_ATTRIBUTES);
  for (UINT64 i = 0; i < name.Count; i++) {
    FUZZ_CHECK(!(name.Entries[i].Kind < NAME_KIND_DOMAIN_COMPONENT || name.Entries[i].Kind > NAME_KIND_ORGANIZATIONAL_UNIT));
    (void)strlen(name.Entries[i].Value);
  }
  if (name.Email != nullptr) (void)strlen(name.Email);
}

// Tests n against size before subtracting, so size - n cannot wrap. With size 10 and n 4, p may
// lie at most 6 bytes past data.
bool Inside(const uint8_t* p, uint64_t n, const uint8_t* data, size_t size) {
  return p >= data && n <= size && p - data <= (ptrdiff_t)(size - n);
}

}  // namespace

int FuzzX509(const uint8_t* data, size_t size) {
  alignas(16) static uint8_t block[SCRATCH_POOL_BLOCK_SIZE];
  if (!ScratchPoolExists()) InitScratchPool(block);
  // Starts each input from a reset pool, so the static block carries nothing over; info is used
  // only before the second reset.
  ResetScratchPool();
  CertificateInfo* info = ParseX509Certificate(data, size);
  if (info != nullptr) {
    FUZZ_CHECK(!(info->Version > 2 || info->SerialNumberLength > 20));
    FUZZ_CHECK(Inside(info->Certificate, info->CertificateLength, data, size));
    FUZZ_CHECK(Inside(info->Tbs, info->TbsLength, data, size));
    FUZZ_CHECK(Inside(info->PublicKey, info->PublicKeyLength, data, size));
    FUZZ_CHECK(Inside(info->SignatureValue, info->SignatureValueLength, data, size));
    CheckName(info->Issuer);
    CheckName(info->Subject);
  }
  ResetScratchPool();
  return 0;
}

FUZZ_ENTRY(FuzzX509)
