// Runtime services: the pre-SMM stage's boot-time table, and the SMM table's own slots.
#include <cstring>
#include <string>
#include <vector>

#include "host/platform_impl.h"

// Serves the variable slots of two runtime tables, the boot-time one and the SMM one, from the
// pre-SMM stage's images. Both GetVariable slots share one lookup and differ in the name under
// which the call is recorded, so failures can be injected into either alone. Enumeration, writing
// and the space query are recorded and refused as unsupported. Each call is recorded with its
// outcome before the status returns to the caller.
inline EFI_STATUS HostPlatform::Impl::ServePeerVariable(const char* Name, CHAR16* VariableName, EFI_GUID* VendorGuid,
                                                 UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  HostPlatform& H = P();
  const std::string D = Utf8(VariableName);
  EFI_STATUS S;
  // An injected failure comes before the parameter checks, so it takes effect even for a call that
  // would be rejected.
  if (Failed(Name, D, &S)) return S;
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return Done(Name, D, EFI_INVALID_PARAMETER);
  }
  std::vector<uint8_t> Value;
  uint32_t Attr = 0;
  // Each error from the stage is reported to the caller as not found.
  if (EFI_ERROR(H.peer_.ReadVariable(VariableName, *VendorGuid, &Value, &Attr))) {
    return Done(Name, D, EFI_NOT_FOUND);
  }
  // Supports the usual size probe: with DataSize 0 and a one-byte value, DataSize becomes 1 and
  // the caller retries. Attributes are not written in this case. An empty value succeeds even with
  // a null Data.
  if (*DataSize < Value.size() || (Data == nullptr && !Value.empty())) {
    *DataSize = Value.size();
    return Done(Name, D, EFI_BUFFER_TOO_SMALL);
  }
  if (!Value.empty()) std::memcpy(Data, Value.data(), Value.size());
  *DataSize = Value.size();
  if (Attributes) *Attributes = Attr;
  return Done(Name, D, EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::RtGetVariable(CHAR16* N, EFI_GUID* G, UINT32* A, UINTN* S, VOID* D) {
  return ServePeerVariable("GetVariable", N, G, A, S, D);
}

EFI_STATUS EFIAPI HostPlatform::Impl::RtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
  return Done("GetNextVariableName", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::RtSetVariable(CHAR16* N, EFI_GUID*, UINT32, UINTN, VOID*) {
  return Done("SetVariable", Utf8(N), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::RtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
  return Done("QueryVariableInfo", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmRtGetVariable(CHAR16* N, EFI_GUID* G, UINT32* A, UINTN* S, VOID* D) {
  return ServePeerVariable("SmmRuntime.GetVariable", N, G, A, S, D);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmRtGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
  return Done("SmmRuntime.GetNextVariableName", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmRtSetVariable(CHAR16* N, EFI_GUID*, UINT32, UINTN, VOID*) {
  return Done("SmmRuntime.SetVariable", Utf8(N), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmRtQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
  return Done("SmmRuntime.QueryVariableInfo", "", EFI_UNSUPPORTED);
}

// Leaves the pointer as it is: addresses are not remapped, and only a null Address is refused.
EFI_STATUS EFIAPI HostPlatform::Impl::ConvertPointer(UINTN, VOID** Address) {
  return Done("ConvertPointer", "", Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
}

// Each table is built on the first call and lives until the program ends, so the returned
// reference stays valid. Slots not assigned here are null.
const EFI_RUNTIME_SERVICES& HostPlatform::OriginalRuntimeSlots(bool SmmTable) {
  static EFI_RUNTIME_SERVICES Boot = [] {
    EFI_RUNTIME_SERVICES R = {};
    R.GetVariable = Impl::RtGetVariable;
    R.GetNextVariableName = Impl::RtGetNextVariableName;
    R.SetVariable = Impl::RtSetVariable;
    R.QueryVariableInfo = Impl::RtQueryVariableInfo;
    R.ConvertPointer = Impl::ConvertPointer;
    return R;
  }();
  static EFI_RUNTIME_SERVICES Smm = [] {
    EFI_RUNTIME_SERVICES R = {};
    R.GetVariable = Impl::SmmRtGetVariable;
    R.GetNextVariableName = Impl::SmmRtGetNextVariableName;
    R.SetVariable = Impl::SmmRtSetVariable;
    R.QueryVariableInfo = Impl::SmmRtQueryVariableInfo;
    R.ConvertPointer = Impl::ConvertPointer;
    return R;
  }();
  return SmmTable ? Smm : Boot;
}
