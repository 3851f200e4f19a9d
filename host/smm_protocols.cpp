// The SMM protocol database: install, uninstall, look-ups and install notifications.
#include <cstring>
#include <string>
#include <vector>

#include "host/platform_impl.h"

// Stores the interface first and then runs the matching notifications before returning, so a
// notify function can already locate the new protocol.
EFI_STATUS EFIAPI HostPlatform::Impl::SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE Type, VOID* Interface) {
  HostPlatform& H = P();
  const std::string D = GuidArg(Protocol);
  EFI_STATUS S;
  if (Failed("SmmInstallProtocolInterface", D, &S)) return S;
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
    return Done("SmmInstallProtocolInterface", D, EFI_INVALID_PARAMETER);
  }
  // A null *Handle asks for a new one. next_handle_ moves up by 0x10 each time and also supplies
  // the SMI dispatch handles and notify ids, so these values do not collide. An existing handle
  // can carry several protocols, but each GUID only once.
  if (*Handle == nullptr) {
    *Handle = (EFI_HANDLE)(H.next_handle_ += 0x10);
  } else {
    for (const auto& I : H.smm_protocols_)
      if (I.Handle == *Handle && I.Guid == *Protocol)
        return Done("SmmInstallProtocolInterface", D, EFI_INVALID_PARAMETER);
  }
  H.smm_protocols_.push_back({*Handle, *Protocol, Interface});
  Done("SmmInstallProtocolInterface", D, EFI_SUCCESS);
  // Local copies give each notify function the same GUID and handle, even if an earlier one
  // changes the memory behind the arguments.
  const EFI_GUID G = *Protocol;
  const EFI_HANDLE Hd = *Handle;
  // Notifications registered while one runs see only later installs.
  const std::vector<Notify> Pending = H.smm_notifies_;
  // Walks the copy, so a function may add or remove registrations without upsetting the loop; one
  // that is removed meanwhile is still called this time.
  for (const auto& N : Pending)
    if (N.Guid == G) N.Function(&G, Interface, Hd);
  return EFI_SUCCESS;
}

// Handle, GUID and interface pointer must all match, so an entry is not removed on behalf of
// someone holding a different interface. A null Protocol matches nothing and ends in
// EFI_NOT_FOUND.
EFI_STATUS EFIAPI HostPlatform::Impl::SmmUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                                    VOID* Interface) {
  HostPlatform& H = P();
  for (auto It = H.smm_protocols_.begin(); It != H.smm_protocols_.end(); ++It) {
    if (It->Handle == Handle && Protocol && It->Guid == *Protocol && It->Interface == Interface) {
      // Erasing invalidates It, so the function has to return here and not continue the loop.
      H.smm_protocols_.erase(It);
      return Done("SmmUninstallProtocolInterface", GuidArg(Protocol), EFI_SUCCESS);
    }
  }
  return Done("SmmUninstallProtocolInterface", GuidArg(Protocol), EFI_NOT_FOUND);
}

// Looks at a single handle, unlike the look-ups by GUID. If the protocol is not on it, *Interface
// becomes null and the result is EFI_UNSUPPORTED.
EFI_STATUS EFIAPI HostPlatform::Impl::SmmHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  HostPlatform& H = P();
  if (Interface == nullptr || Protocol == nullptr) return Done("SmmHandleProtocol", "", EFI_INVALID_PARAMETER);
  for (const auto& I : H.smm_protocols_) {
    if (I.Handle == Handle && I.Guid == *Protocol) {
      *Interface = I.Interface;
      return Done("SmmHandleProtocol", GuidArg(Protocol), EFI_SUCCESS);
    }
  }
  *Interface = nullptr;
  return Done("SmmHandleProtocol", GuidArg(Protocol), EFI_UNSUPPORTED);
}

// Adds or removes a registration, depending on Function. Registration is an output when adding and
// the input that names the entry when removing. Interfaces already installed cause no call here,
// so a caller that needs those has to look them up itself.
EFI_STATUS EFIAPI HostPlatform::Impl::SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                         VOID** Registration) {
  HostPlatform& H = P();
  const std::string D = GuidArg(Protocol);
  EFI_STATUS S;
  if (Failed("SmmRegisterProtocolNotify", D, &S)) return S;
  if (Protocol == nullptr || Registration == nullptr) {
    return Done("SmmRegisterProtocolNotify", D, EFI_INVALID_PARAMETER);
  }
  if (Function == nullptr) {
    // A null function removes the registration.
    for (auto It = H.smm_notifies_.begin(); It != H.smm_notifies_.end(); ++It) {
      // The id alone decides; Protocol must not be null, but its GUID is not compared with the
      // registered one.
      if ((VOID*)It->Id == *Registration) {
        H.smm_notifies_.erase(It);
        return Done("SmmRegisterProtocolNotify", D, EFI_SUCCESS);
      }
    }
    return Done("SmmRegisterProtocolNotify", D, EFI_NOT_FOUND);
  }
  const uintptr_t Id = (H.next_handle_ += 0x10);
  H.smm_notifies_.push_back({*Protocol, Function, Id});
  *Registration = (VOID*)Id;
  return Done("SmmRegisterProtocolNotify", D, EFI_SUCCESS);
}

// Works in two calls: one with a null or short buffer gets EFI_BUFFER_TOO_SMALL and the size
// needed, the next gets the handles in install order. Three matches need 3 * 8 = 24 bytes with
// 64-bit handles.
EFI_STATUS EFIAPI HostPlatform::Impl::SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, VOID*,
                                                      UINTN* BufferSize, EFI_HANDLE* Buffer) {
  HostPlatform& H = P();
  if (BufferSize == nullptr || Type != ByProtocol || Protocol == nullptr) {
    return Done("SmmLocateHandle", GuidArg(Protocol), EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> Found;
  for (const auto& I : H.smm_protocols_)
    if (I.Guid == *Protocol) Found.push_back(I.Handle);
  // Comes before the size check, so with no match *BufferSize keeps its value.
  if (Found.empty()) return Done("SmmLocateHandle", GuidArg(Protocol), EFI_NOT_FOUND);
  const UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Need || Buffer == nullptr) {
    *BufferSize = Need;
    return Done("SmmLocateHandle", GuidArg(Protocol), EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(Buffer, Found.data(), Need);
  *BufferSize = Need;
  return Done("SmmLocateHandle", GuidArg(Protocol), EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::SmmLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  return LocateIn("SmmLocateProtocol", P().smm_protocols_, Protocol, Interface);
}

// Goes through the same path as an install by the driver, so notifications have run by the time it
// returns. Each call starts from a null handle and so creates a new one, even for a GUID that is
// already present.
EFI_STATUS HostPlatform::InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE H = nullptr;
  EFI_STATUS S = Impl::SmmInstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface);
  if (Handle) *Handle = H;
  return S;
}

// The earliest install still present wins. Null can also mean that a null interface was installed;
// SmmProtocols tells the two apart.
void* HostPlatform::LocateSmmProtocol(const EFI_GUID& Guid) const {
  for (const auto& I : smm_protocols_)
    if (I.Guid == Guid) return I.Interface;
  return nullptr;
}

std::vector<void*> HostPlatform::SmmProtocols(const EFI_GUID& Guid) const {
  std::vector<void*> Out;
  for (const auto& I : smm_protocols_)
    if (I.Guid == Guid) Out.push_back(I.Interface);
  return Out;
}

// Picks the same entry as LocateSmmProtocol, so the two results belong together.
EFI_HANDLE HostPlatform::SmmHandleOf(const EFI_GUID& Guid) const {
  for (const auto& I : smm_protocols_)
    if (I.Guid == Guid) return I.Handle;
  return nullptr;
}

size_t HostPlatform::SmmNotifyCount(const EFI_GUID& Guid) const {
  size_t N = 0;
  for (const auto& I : smm_notifies_) N += I.Guid == Guid;
  return N;
}
