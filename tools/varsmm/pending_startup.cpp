// Stand-ins until the host platform lands; each belongs to the startup helper (host/platform.h).
// Boot() reports EFI_NOT_STARTED, which the tool shows as "not built yet".
#include "host/platform.h"

// owner: startup
HostPlatform::HostPlatform(HostOptions Options) : opt_(std::move(Options)) {
  flash_ = std::make_unique<HostFlash>(opt_.StoreSize * (opt_.SpareArea ? 2 : 1) + opt_.FlashSlack);
}
// owner: startup
HostPlatform::~HostPlatform() = default;
// owner: startup
EFI_STATUS HostPlatform::Boot() { return EFI_NOT_STARTED; }
// owner: startup
EFI_STATUS HostPlatform::Reboot() { return EFI_NOT_STARTED; }
// owner: startup
EFI_STATUS HostPlatform::RaiseSmi(const EFI_GUID&, void*, UINTN*) { return EFI_NOT_FOUND; }
// owner: startup
void* HostPlatform::LocateSmmProtocol(const EFI_GUID&) const { return nullptr; }
// owner: startup
EFI_STATUS HostPlatform::InstallSmmProtocol(const EFI_GUID&, void*, EFI_HANDLE*) { return EFI_NOT_STARTED; }
// owner: startup
void HostPlatform::SignalEventGroup(const EFI_GUID&) {}
