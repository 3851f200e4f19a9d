/*
 * Implements a status-code protocol that appends each report to its recorder's list and counts
 * matches by exact type and value; Record is a static callback, so it finds its recorder through
 * the Owner pointer stored behind the protocol.
 */
#include "host/status_code.h"

StatusCodeRecorder::StatusCodeRecorder() : iface_{{&StatusCodeRecorder::Record}, this} {}

EFI_STATUS EFIAPI StatusCodeRecorder::Record(const EFI_SMM_STATUS_CODE_PROTOCOL* This, EFI_STATUS_CODE_TYPE Type,
                                      EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                      EFI_STATUS_CODE_DATA* Data) {
  StatusCodeRecorder* self = reinterpret_cast<const Interface*>(This)->Owner;
  Report r{Type, Value, Instance, {}, Data != nullptr};
  if (CallerId) r.CallerId = *CallerId;
  self->Reports.push_back(r);
  return EFI_SUCCESS;
}

size_t StatusCodeRecorder::CountOf(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) const {
  size_t n = 0;
  for (const auto& r : Reports) n += (r.Type == Type && r.Value == Value);
  return n;
}
