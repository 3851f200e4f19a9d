// The host's status-code interface: records every report.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/status_code.h"

class StatusCodeRecorder {
 public:
  struct Report {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    // All zero when the report came with a null CallerId.
    EFI_GUID CallerId;
    // Only the presence of the data is kept; Record does not copy the block itself.
    bool HadData;
  };

  StatusCodeRecorder();
  // iface_ holds a pointer to its own recorder, so a copied one would deliver its reports to the
  // original object.
  StatusCodeRecorder(const StatusCodeRecorder&) = delete;
  StatusCodeRecorder& operator=(const StatusCodeRecorder&) = delete;
  // The interface to install under EFI_SMM_STATUS_CODE_PROTOCOL_GUID.
  EFI_SMM_STATUS_CODE_PROTOCOL* Protocol() { return &iface_.Protocol; }

  // In order of arrival, since Record appends at the end.
  std::vector<Report> Reports;
  void Clear() { Reports.clear(); }
  size_t CountOf(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) const;

 private:
  static EFI_STATUS EFIAPI Record(const EFI_SMM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE Type,
                           EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                           EFI_STATUS_CODE_DATA* Data);
  struct Interface {
    EFI_SMM_STATUS_CODE_PROTOCOL Protocol;  // first member: This leads back to the recorder
    StatusCodeRecorder* Owner;
  } iface_;
};
