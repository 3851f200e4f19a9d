// The variable-policy SMI handler. Unlike the variable handler it copies the whole request into
// SMRAM first, so nothing that others change in the buffer during the SMI reaches a check.
#include "comm/policy_comm.h"

#include "checks/checks.h"
#include "checks/deps.h"
#include "support/support.h"

namespace {

void DropSnapshot() {
  ChecksState& s = gState.Checks;
  if (s.DumpSnapshot != nullptr) FreeBuffer(s.DumpSnapshot);
  s.DumpSnapshot = nullptr;
  s.DumpSnapshotSize = 0;
  s.DumpSnapshotCommand = 0;
}

void WriteDumpHeader(UINT8* Buffer, UINT32 TotalSize, UINT32 PageSize, UINT8 MorePages) {
  StoreU32(Buffer + POLICY_DUMP_TOTAL_SIZE_OFFSET, TotalSize);
  StoreU32(Buffer + POLICY_DUMP_PAGE_SIZE_OFFSET, PageSize);
  Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = MorePages;
}

EFI_STATUS StartDump(UINT8* Buffer) {
  ChecksState& s = gState.Checks;
  DropSnapshot();
  WriteDumpHeader(Buffer, 0, 0, 0);
  UINT32 size = 0;
  EFI_STATUS status = DumpPolicies(nullptr, &size);
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return status;

  StoreU32(Buffer + POLICY_DUMP_TOTAL_SIZE_OFFSET, size);
  UINT8* snapshot = static_cast<UINT8*>(AllocateSmramPool(size));
  if (snapshot == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 filled = size;
  status = DumpPolicies(snapshot, &filled);
  if (EFI_ERROR(status)) {
    FreeBuffer(snapshot);
    return status;
  }
  s.DumpSnapshot = snapshot;
  s.DumpSnapshotSize = size;
  s.DumpSnapshotCommand = POLICY_COMM_DUMP;
  Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = 1;
  return status;
}

EFI_STATUS DumpPage(UINT8* Buffer, UINT32 Page) {
  ChecksState& s = gState.Checks;
  if (s.DumpSnapshot == nullptr) {
    WriteDumpHeader(Buffer, 0, 0, 0);
    return EFI_TIMEOUT;
  }
  UINT32 pages = (s.DumpSnapshotSize + POLICY_DUMP_PAGE_SIZE - 1) / POLICY_DUMP_PAGE_SIZE;
  if (Page > pages) return EFI_INVALID_PARAMETER;
  StoreU32(Buffer + POLICY_DUMP_TOTAL_SIZE_OFFSET, s.DumpSnapshotSize);
  UINT32 start = (Page - 1) * POLICY_DUMP_PAGE_SIZE;
  UINT32 count = Page == pages ? s.DumpSnapshotSize - start : POLICY_DUMP_PAGE_SIZE;
  MemCopy(Buffer + POLICY_DUMP_DATA_OFFSET, s.DumpSnapshot + start, count);
  StoreU32(Buffer + POLICY_DUMP_PAGE_SIZE_OFFSET, count);
  if (Page == pages) {
    Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = 0;
    DropSnapshot();
  } else {
    Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] = 1;
  }
  return EFI_SUCCESS;
}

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
      const UINT8* entry = Copy + POLICY_COMM_PARAMS_OFFSET;
      UINT32 version = LoadU32(entry + offsetof(VariablePolicyEntry, Version));
      UINT16 entrySize = LoadU16(entry + offsetof(VariablePolicyEntry, Size));
      if (version != VARIABLE_POLICY_ENTRY_REVISION || entrySize < POLICY_ENTRY_HEADER_SIZE ||
          Size < POLICY_COMM_PARAMS_OFFSET + (UINTN)entrySize) {
        return EFI_INVALID_PARAMETER;
      }
      return RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(entry));
    }
    case POLICY_COMM_DUMP: {
      if (Size < POLICY_COMM_MIN_DUMP_SIZE) return EFI_INVALID_PARAMETER;
      UINT32 page = LoadU32(Copy + POLICY_DUMP_PAGE_NUMBER_OFFSET);
      return page == 0 ? StartDump(Buffer) : DumpPage(Buffer, page);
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
  UINTN size = *CommBufferSize;
  if (size > POLICY_COMM_MAX_SIZE) return EFI_INVALID_PARAMETER;
  const BufferValidationInterface* validation = gState.Startup.BufferValidation;
  if (validation == nullptr || validation->ValidateBuffer == nullptr ||
      EFI_ERROR(validation->ValidateBuffer(CommBuffer, size))) {
    return EFI_INVALID_PARAMETER;
  }
  if (size < POLICY_COMM_HEADER_SIZE) return EFI_INVALID_PARAMETER;

  UINT8* buffer = static_cast<UINT8*>(CommBuffer);
  UINT8* copy = gState.Checks.PolicyRequestCopy;
  MemCopy(copy, buffer, size);

  EFI_STATUS status;
  UINT32 command = LoadU32(copy + 8);
  if (LoadU32(copy) != POLICY_COMM_SIGNATURE || LoadU32(copy + 4) != POLICY_COMM_REVISION) {
    status = EFI_INVALID_PARAMETER;
  } else {
    if (gState.Checks.DumpSnapshot != nullptr && command != gState.Checks.DumpSnapshotCommand) DropSnapshot();
    status = Dispatch(buffer, copy, size, command);
  }
  StoreU64(buffer + POLICY_COMM_RESULT_OFFSET, status);
  return EFI_SUCCESS;
}
