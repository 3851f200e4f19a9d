// SMIs: handler registration and dispatch.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/platform_impl.h"

// The usual SMI, at most eight handlers of its type, without a call outside the EFIAPI
// convention on the way (each would save and restore ten vector registers); anything else is
// left to SmiManageAll, which does the same in general.
EFI_STATUS EFIAPI HostPlatform::Impl::SmiManage(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                                         UINTN* CommBufferSize) {
  HostPlatform* H = Active;
  if (H == nullptr || HandlerType == nullptr) return SmiManageAll(HandlerType, Context, CommBuffer, CommBufferSize);
  struct Target {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_HANDLE DispatchHandle;
  };
  Target Local[8];
  size_t Count = 0;
  // The matches are copied before any handler runs, since a handler that registers another one
  // makes smi_handlers_ grow, which can move its elements under a running loop.
  for (const auto& R : H->smi_handlers_) {
    if (!R.Live || std::memcmp(&R.Type, HandlerType, sizeof(EFI_GUID)) != 0) continue;
    // At the ninth match no handler has been called yet, so SmiManageAll can start from the
    // beginning without running one twice.
    if (Count == 8) return SmiManageAll(HandlerType, Context, CommBuffer, CommBufferSize);
    Local[Count++] = {R.Handler, R.DispatchHandle};
  }
  // Remains EFI_NOT_FOUND when nothing matches; otherwise the last handler called leaves its
  // status here.
  H->last_handler_status_ = EFI_NOT_FOUND;
  for (size_t I = 0; I < Count; I++) {
    H->last_handler_status_ = Local[I].Handler(Local[I].DispatchHandle, Context, CommBuffer, CommBufferSize);
  }
  // Tells only whether a handler ran. A handler's own failure shows in last_handler_status_, not
  // in this result.
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmiManageAll(const EFI_GUID* HandlerType, const VOID* Context, VOID* CommBuffer,
                                                   UINTN* CommBufferSize) {
  HostPlatform& H = P();
  if (HandlerType == nullptr) return EFI_INVALID_PARAMETER;
  // The handlers live when the SMI starts: those a handler registers or removes meanwhile
  // change the next SMI, not this one.
  struct Target {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_HANDLE DispatchHandle;
  };
  Target Local[8];
  std::vector<Target> More;
  size_t Count = 0;
  for (const auto& R : H.smi_handlers_) {
    if (!R.Live || !(R.Type == *HandlerType)) continue;
    if (Count < 8) Local[Count] = {R.Handler, R.DispatchHandle};
    else More.push_back({R.Handler, R.DispatchHandle});
    Count++;
  }
  H.last_handler_status_ = EFI_NOT_FOUND;
  for (size_t I = 0; I < Count; I++) {
    // The first eight are on the stack and More allocates only from the ninth on: with ten
    // matches, I = 9 reads More[1].
    const Target& T = I < 8 ? Local[I] : More[I - 8];
    H.last_handler_status_ = T.Handler(T.DispatchHandle, Context, CommBuffer, CommBufferSize);
  }
  return Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                         const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle) {
  HostPlatform& H = P();
  const std::string D = GuidArg(HandlerType);
  EFI_STATUS S;
  // When Failed returns true, its status goes back before the arguments are checked or anything is
  // registered.
  if (Failed("SmiHandlerRegister", D, &S)) return S;
  if (Handler == nullptr || DispatchHandle == nullptr) return Done("SmiHandlerRegister", D, EFI_INVALID_PARAMETER);
  *DispatchHandle = (EFI_HANDLE)(H.next_handle_ += 0x10);
  // A null HandlerType is stored as a zeroed GUID, so such a handler is matched like any other and
  // does not receive every SMI type.
  H.smi_handlers_.push_back({HandlerType ? *HandlerType : EFI_GUID{}, Handler, *DispatchHandle, true});
  return Done("SmiHandlerRegister", D, EFI_SUCCESS);
}

// Only clears Live and keeps the entry, so nothing in smi_handlers_ moves; dispatch and
// SmiHandlerCount pass over it. Removing the same handle twice gives EFI_INVALID_PARAMETER the
// second time.
EFI_STATUS EFIAPI HostPlatform::Impl::SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  HostPlatform& H = P();
  for (auto& R : H.smi_handlers_) {
    if (R.Live && R.DispatchHandle == DispatchHandle) {
      R.Live = false;
      return Done("SmiHandlerUnRegister", GuidName(R.Type), EFI_SUCCESS);
    }
  }
  return Done("SmiHandlerUnRegister", "", EFI_INVALID_PARAMETER);
}

EFI_STATUS HostPlatform::RaiseSmi(const EFI_GUID& HandlerType, void* CommBuffer, UINTN* CommBufferSize) {
  // Reached when a handler raises an SMI itself, as in_smi_ is still set then.
  if (in_smi_) throw std::logic_error("SMIs do not nest");
  in_smi_ = true;
  EFI_STATUS S;
  try {
    S = Impl::SmiManage(&HandlerType, nullptr, CommBuffer, CommBufferSize);
  } catch (...) {
    // Without this reset, one exception out of a handler would make every later RaiseSmi throw.
    in_smi_ = false;
    throw;
  }
  in_smi_ = false;
  return S;
}

size_t HostPlatform::SmiHandlerCount(const EFI_GUID& HandlerType) const {
  size_t N = 0;
  for (const auto& R : smi_handlers_) N += R.Live && R.Type == HandlerType;
  return N;
}
