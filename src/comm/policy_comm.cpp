// The variable-policy SMI handler. Unlike the variable handler it copies the whole request into
// SMRAM first, so nothing that others change in the buffer during the SMI reaches a check.
#include "comm/policy_comm.h"

#include "checks/checks.h"
#include "checks/deps.h"
#include "support/support.h"

namespace {

// Also works when no snapshot is held. Pointer, size and command are reset together, since
// PolicyCommHandler and DumpPage take a non-null pointer as proof that the other two are valid.
void DropSnapshot() {
  ChecksState& S = gState.Checks;
  if (S.DumpSnapshot != nullptr) FreeBuffer(S.DumpSnapshot);
  S.DumpSnapshot = nullptr;
  S.DumpSnapshotSize = 0;
  S.DumpSnapshotCommand = 0;
}

void WriteDumpHeader(UINT8* Buffer, UINT32 TotalSize, UINT32 PageSize, UINT8 MorePages) {
  StoreU32(Buffer + POLICY_DUMP_TOTAL_SIZE_OFFSET, TotalSize);
  StoreU32(Buffer + POLICY_DUMP_PAGE_SIZE_OFFSET, PageSize);
  Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = MorePages;
}

// Serves page 0, which carries no policy data: it reports the total size and freezes the policies
// in a snapshot. The following pages come from that snapshot, so a policy registered between two
// SMIs cannot shift the data under the reader.
EFI_STATUS StartDump(UINT8* Buffer) {
  ChecksState& S = gState.Checks;
  DropSnapshot();
  WriteDumpHeader(Buffer, 0, 0, 0);
  UINT32 Size = 0;
  EFI_STATUS Status = DumpPolicies(nullptr, &Size);
  // An empty store ends here with EFI_SUCCESS and an all-zero header, so no snapshot is made and
  // the caller has no pages to ask for.
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return Status;

  StoreU32(Buffer + POLICY_DUMP_TOTAL_SIZE_OFFSET, Size);
  UINT8* Snapshot = static_cast<UINT8*>(AllocateSmramPool(Size));
  if (Snapshot == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Filled = Size;
  Status = DumpPolicies(Snapshot, &Filled);
  if (EFI_ERROR(Status)) {
    FreeBuffer(Snapshot);
    return Status;
  }
  // Published only after it was filled, so DumpPage never sees a partial snapshot.
  S.DumpSnapshot = Snapshot;
  S.DumpSnapshotSize = Size;
  S.DumpSnapshotCommand = POLICY_COMM_DUMP;
  Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = 1;
  return Status;
}

EFI_STATUS DumpPage(UINT8* Buffer, UINT32 Page) {
  ChecksState& S = gState.Checks;
  // No dump is in progress: none was started, the last page was already delivered, or another
  // command came in between. The caller has to begin again with page 0.
  if (S.DumpSnapshot == nullptr) {
    WriteDumpHeader(Buffer, 0, 0, 0);
    return EFI_TIMEOUT;
  }
  // Rounds up: a snapshot of 20000 bytes has (20000 + 16326) / 16327 = 2 pages. Page 1 carries
  // 16327 bytes, page 2 the remaining 3673.
  UINT32 Pages = (S.DumpSnapshotSize + POLICY_DUMP_PAGE_SIZE - 1) / POLICY_DUMP_PAGE_SIZE;
  if (Page > Pages) return EFI_INVALID_PARAMETER;
  StoreU32(Buffer + POLICY_DUMP_TOTAL_SIZE_OFFSET, S.DumpSnapshotSize);
  // Page is at least 1 here because Dispatch sends page 0 to StartDump, so the subtraction cannot
  // wrap.
  UINT32 Start = (Page - 1) * POLICY_DUMP_PAGE_SIZE;
  UINT32 Count = Page == Pages ? S.DumpSnapshotSize - Start : POLICY_DUMP_PAGE_SIZE;
  MemCopy(Buffer + POLICY_DUMP_DATA_OFFSET, S.DumpSnapshot + Start, Count);
  StoreU32(Buffer + POLICY_DUMP_PAGE_SIZE_OFFSET, Count);
  if (Page == Pages) {
    Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = 0;
    // Delivering the last page ends the dump and frees the snapshot; it cannot be fetched a second
    // time.
    DropSnapshot();
  } else {
    Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = 1;
  }
  return EFI_SUCCESS;
}

// Parameters are read from Copy and results are written to Buffer. Reading a parameter from Buffer
// would bring back values that may have changed since they were checked.
EFI_STATUS Dispatch(UINT8* Buffer, const UINT8* Copy, UINTN Size, UINT32 Command) {
  switch (Command) {
    case POLICY_COMM_DISABLE:
      return DisablePolicy();
    case POLICY_COMM_IS_ENABLED:
      if (Size < POLICY_COMM_PARAMS_OFFSET + 1) return EFI_INVALID_PARAMETER;
      Buffer[POLICY_COMM_PARAMS_OFFSET] = PolicyEngineInitialised() ? 1 : 0;
      return EFI_SUCCESS;
    case POLICY_COMM_REGISTER: {
      if (Size < POLICY_COMM_PARAMS_OFFSET + POLICY_ENTRY_HEADER_SIZE) return EFI_INVALID_PARAMETER;
      const UINT8* Entry = Copy + POLICY_COMM_PARAMS_OFFSET;
      UINT32 Version = LoadU32(Entry + offsetof(VariablePolicyEntry, Version));
      UINT16 EntrySize = LoadU16(Entry + offsetof(VariablePolicyEntry, Size));
      // ValidEntry judges an entry by the entry's own Size and cannot know where the request ends.
      // This test ties the two together; without it an overlong Size would take in bytes beyond
      // the request.
      if (Version != VARIABLE_POLICY_ENTRY_REVISION || EntrySize < POLICY_ENTRY_HEADER_SIZE ||
          Size < POLICY_COMM_PARAMS_OFFSET + (UINTN)EntrySize) {
        return EFI_INVALID_PARAMETER;
      }
      return RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Entry));
    }
    case POLICY_COMM_DUMP: {
      // A full page must fit whatever the page number is, so DumpPage can copy without checking
      // the room again.
      if (Size < POLICY_COMM_MIN_DUMP_SIZE) return EFI_INVALID_PARAMETER;
      UINT32 Page = LoadU32(Copy + POLICY_DUMP_PAGE_NUMBER_OFFSET);
      return Page == 0 ? StartDump(Buffer) : DumpPage(Buffer, Page);
    }
    case POLICY_COMM_LOCK:
      return LockPolicy();
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace

EFI_STATUS EFIAPI PolicyCommHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                             UINTN* CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Read once, so the size that is checked is also the size that is copied.
  UINTN Size = *CommBufferSize;
  if (Size > POLICY_COMM_MAX_SIZE) return EFI_INVALID_PARAMETER;
  const BufferValidationInterface* Validation = gState.Startup.BufferValidation;
  // Without a validation service no buffer can be vetted, so the request is refused.
  if (Validation == nullptr || Validation->ValidateBuffer == nullptr ||
      EFI_ERROR(Validation->ValidateBuffer(CommBuffer, Size))) {
    return EFI_INVALID_PARAMETER;
  }
  // The result field ends at byte 20, so a shorter buffer could not even take the answer.
  if (Size < POLICY_COMM_HEADER_SIZE) return EFI_INVALID_PARAMETER;

  UINT8* Buffer = static_cast<UINT8*>(CommBuffer);
  UINT8* Copy = gState.Checks.PolicyRequestCopy;
  MemCopy(Copy, Buffer, Size);

  EFI_STATUS Status;
  UINT32 Command = LoadU32(Copy + 8);
  if (LoadU32(Copy) != POLICY_COMM_SIGNATURE || LoadU32(Copy + 4) != POLICY_COMM_REVISION) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // A dump has to run without other commands in between. Any other well-formed request drops the
    // snapshot, so an abandoned dump does not hold SMRAM for good.
    if (gState.Checks.DumpSnapshot != nullptr && Command != gState.Checks.DumpSnapshotCommand) DropSnapshot();
    Status = Dispatch(Buffer, Copy, Size, Command);
  }
  // Written for a bad signature or revision as well, so the caller finds the reason in the header.
  StoreU64(Buffer + POLICY_COMM_RESULT_OFFSET, Status);
  return EFI_SUCCESS;
}
