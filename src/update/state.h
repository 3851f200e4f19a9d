// Module state of this subsystem; part of DriverState (state.h).
#pragma once

#include "platform/status_code.h"
#include "platform/uefi_base.h"
#include "store/store_types.h"
#include "update/store_access.h"

struct UpdateState {
  // ---- Store access and record writing -------------------------------------------------------
  // The one FlashStoreAccess; start-up fills it from FlashStoreAccessTemplate.
  FlashStoreAccess Flash = {};
  // Who mirrors the store images (start-up registers the mirror when it records the peer's
  // images; null: nobody). Changed: [Address, Address + Size) of an image may have changed.
  // Published: an image update that no write request follows is done; copy the images whole.
  void (*ImageChanged)(const UINT8* Address, UINT64 Size) = nullptr;
  void (*ImagesPublished)(BOOLEAN Nv, BOOLEAN Volatile) = nullptr;
  // Status-code interface, located at the first report.
  const EFI_SMM_STATUS_CODE_PROTOCOL* StatusCode = nullptr;
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode = nullptr;

  // ---- Rebuilds, defaults and the SetVariable core ------------------------------------------
  // Busy bit per scratch slot (bits 0 to 2).
  UINT8 ScratchBusy = 0;
  // Source and destination of the copy whose extra copy is running; null otherwise.
  VariableStore* ExtraCopySource = nullptr;
  VariableStore* ExtraCopyDest = nullptr;
  // Container each defaults view of the StoreSet was derived from (DEFAULTS_VIEW_*), once known.
  bool DefaultsViewsClassified = false;
  UINT8 DefaultsViewKind[STORE_SET_CAPACITY] = {};

  // ---- Store image update ---------------------------------------------------------------------
  // Bytes of SMRAM pages under the non-volatile image once a switch of areas changed its size
  // (0: the image's own size); a later growth returns exactly these pages.
  UINT64 NvImageBytes = 0;
};
