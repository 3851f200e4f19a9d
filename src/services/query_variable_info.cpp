/*
 * Measures a store's free room in a compacted scratch copy, so the answer is what a rebuild would
 * leave, not the present gap. The attributes are checked first, then select the store; the outputs
 * are written only on success.
 */
#include "services/query_variable_info.h"

#include "../state.h"  // the driver-wide state
#include "update/rebuild.h"

namespace {
constexpr UINT32 QUERY_ACCEPTED_ATTRIBUTES = 0x6F;
constexpr UINT64 MAX_VARIABLE_DATA = 0xFFFF;
constexpr UINT64 VARIABLE_OVERHEAD = 26;
}  // namespace

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                             UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  if (Attributes == 0 || MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Must precede the mask test: 0x6F lacks this bit (0x10), so the answer would become
  // EFI_INVALID_PARAMETER.
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  if ((Attributes & ~QUERY_ACCEPTED_ATTRIBUTES) != 0 || Attributes == EFI_VARIABLE_NON_VOLATILE ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return EFI_INVALID_PARAMETER;
  }
  const StoreSet& S = gState.Store.Set;
  VariableStore* Store = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? S.NvStore : S.VolatileStore;
  if (Store == nullptr) return EFI_INVALID_PARAMETER;

  VariableStore Scratch;
  EFI_STATUS Status = CompactStore(Store, nullptr, nullptr, &Scratch, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // GUIDs take 16 bytes each off the top, plus one spare slot: a GuidCount of 3 reserves 64 bytes.
  UINT8* FreeTop = Scratch.Base + Scratch.Size - 16 * ((UINT64)Scratch.GuidCount + 1);
  UINT64 Remaining = FreeTop > Scratch.RecordEnd ? (UINT64)(FreeTop - Scratch.RecordEnd) : 0;
  ReleaseScratch(Scratch.Base);

  // 100 bytes remaining give a largest variable of 74; below 26 the unsigned subtraction would
  // wrap, hence the 0.
  UINT64 Largest = Remaining < MAX_VARIABLE_DATA ? Remaining : MAX_VARIABLE_DATA;
  *MaximumVariableStorageSize = Store->Size;
  *RemainingVariableStorageSize = Remaining;
  *MaximumVariableSize = Largest > VARIABLE_OVERHEAD ? Largest - VARIABLE_OVERHEAD : 0;
  return EFI_SUCCESS;
}
