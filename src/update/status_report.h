// Status-code reports of the store writers.
#pragma once

#include "platform/status_code.h"

// Reports through EFI_SMM_STATUS_CODE_PROTOCOL, located at the first report (and again at the
// next one while it is missing). Types the reporter does not pass on give EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS ReportStoreStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);
// The same for the writers, which go on whether or not a report could be made.
inline void NoteStoreStatus(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  (void)ReportStoreStatus(Type, Value);
}
