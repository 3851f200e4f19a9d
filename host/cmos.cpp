// CPU I/O through the SMM system table: the CMOS index/data pair, one byte at a time.
#include <string>

#include "host/platform_impl.h"

// The address is not advanced, so a Count of 2 at 0x71 returns the same cell twice. Ports other
// than the pair read as 0xFF and still report success.
EFI_STATUS EFIAPI HostPlatform::Impl::IoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                             UINTN Count, VOID* Buffer) {
  HostPlatform& H = P();
  if (Width != SMM_IO_UINT8 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < Count; I++) {
    uint8_t V = 0xFF;
    // Only the low seven bits choose the cell: index 0x8F reads cell 0x0F, while port 0x70 gives
    // back the full 0x8F.
    if (Address == 0x71) V = H.cmos_[H.cmos_index_ & 0x7F];
    else if (Address == 0x70) V = H.cmos_index_;
    static_cast<uint8_t*>(Buffer)[I] = V;
  }
  return Done("IoRead", std::to_string(Address), EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                              UINTN Count, VOID* Buffer) {
  HostPlatform& H = P();
  if (Width != SMM_IO_UINT8 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < Count; I++) {
    const uint8_t V = static_cast<const uint8_t*>(Buffer)[I];
    // The index stays set between calls, so it must be written before the data access that relies
    // on it.
    if (Address == 0x70) H.cmos_index_ = V;
    else if (Address == 0x71) H.cmos_[H.cmos_index_ & 0x7F] = V;
  }
  return Done("IoWrite", std::to_string(Address), EFI_SUCCESS);
}

EFI_STATUS EFIAPI HostPlatform::Impl::MemIo(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}
