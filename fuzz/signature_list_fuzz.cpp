// Any bytes as a payload and a stored value: validation and the append merge stay inside
// their buffers, terminate, and never write the caller's payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/signature_list.h"
#include "auth/x509.h"
#include "fuzz_check.h"
#include "state.h"

int FuzzSignatureList(const uint8_t* data, size_t size) {
  alignas(16) static uint8_t block[SCRATCH_POOL_BLOCK_SIZE];
  static std::vector<uint8_t> merge(SIGNATURE_PAYLOAD_MAX);
  if (!ScratchPoolExists()) InitScratchPool(block);
  if (gState.Auth.MergeBuffer == nullptr) {
    gState.Auth.MergeBuffer = merge.data();
    gState.Auth.MergeCapacity = merge.size();
  }
  if (size < 2 || size - 2 > SIGNATURE_PAYLOAD_MAX) return 0;
  // The first two bytes split the rest into the payload and the stored value.
  size_t split = (size_t)(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  if (split > size) split = size;
  std::vector<uint8_t> payload(data, data + split);
  std::vector<uint8_t> stored(data + split, data + size);

  UINTN count = 0;
  EFI_STATUS status = ValidateSignatureLists(payload.data(), payload.size(), &count);
  FUZZ_CHECK(!(status == EFI_SUCCESS && (count == 0 || count > payload.size() / SIGNATURE_LIST_MIN_SIZE)));

  std::vector<uint8_t> before = payload;
  UINTN pruned = payload.size();
  VOID* out = nullptr;
  status = RemoveDuplicateSignatures(payload.data(), &pruned, stored.empty() ? nullptr : stored.data(), stored.size(),
                                     &out);
  if (stored.empty()) {
    FUZZ_CHECK(!(status != EFI_SUCCESS || pruned != payload.size() || out != payload.data()));
  } else {
    FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_ALREADY_STARTED);
    FUZZ_CHECK(!(pruned > payload.size() || (status == EFI_ALREADY_STARTED) != (pruned == 0)));
  }
  FUZZ_CHECK(payload == before);

  UINTN offset = 0;
  SignatureListView view;
  while (NextSignatureList(stored.data(), stored.size(), &offset, &view)) {
    FUZZ_CHECK(offset <= stored.size());
  }
  return 0;
}

FUZZ_ENTRY(FuzzSignatureList)
