// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/status_code.h"
#include "platform/uefi_base.h"
#include "update/store_access.h"

struct UpdateState {
  // The one FlashStoreAccess; start-up fills it from FlashStoreAccessTemplate.
  FlashStoreAccess Flash = {};
  // Status-code interface, located at the first report.
  const EFI_SMM_STATUS_CODE_PROTOCOL* StatusCode = nullptr;
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode = nullptr;
};
