// The built-in defaults image and a firmware volume that serves it.
//
// The image is what the defaults file {9221315B-30BB-46B5-813E-1B1BF4712BD3} holds in its raw
// section: an NVAR store image without store header (records from byte 0, GUID slots at the
// top) whose variables are the containers "StdDefaults" (and "MfgDefaults"), each itself such
// an image holding the default values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/secure_boot_variables.h"
#include "platform/setup_services.h"

namespace hostdefaults {

struct DefaultVariable {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;  // UEFI attribute bits; only runtime access is kept in the record
  std::vector<uint8_t> Data;
};

inline constexpr EFI_GUID SetupGuid = SetupVariableGuid;
using ::VendorKeysNvGuid;

// A store image of Size bytes (0: just large enough) holding the variables as full records with
// GUID-store indexes. Empty when they do not fit.
std::vector<uint8_t> BuildStoreImage(const std::vector<DefaultVariable>& Variables, size_t Size = 0);

// The standard and manufacturing defaults of the built-in image.
std::vector<DefaultVariable> StandardDefaults();
std::vector<DefaultVariable> ManufacturingDefaults();

// A defaults file image: "StdDefaults" from Std and, unless Mfg is empty, "MfgDefaults".
std::vector<uint8_t> BuildDefaultsFile(const std::vector<DefaultVariable>& Std,
                                       const std::vector<DefaultVariable>& Mfg);
// The built-in file: StandardDefaults() and ManufacturingDefaults().
const std::vector<uint8_t>& BuiltinDefaultsFile();

// An EFI_FIRMWARE_VOLUME2_PROTOCOL whose ReadSection serves File as the raw section of the
// defaults file. The buffer for a null *Buffer comes from Allocate (the boot-services pool).
struct DefaultsVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first: the driver holds a pointer to it
  const std::vector<uint8_t>* File = nullptr;
  EFI_STATUS (*Allocate)(UINTN Size, VOID** Buffer) = nullptr;
  unsigned Reads = 0;
};
void InitDefaultsVolume(DefaultsVolume* Volume, const std::vector<uint8_t>* File,
                        EFI_STATUS (*Allocate)(UINTN Size, VOID** Buffer));

}  // namespace hostdefaults
