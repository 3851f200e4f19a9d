/*
 * Packs default variables into store images and serves the finished file through a firmware
 * volume's ReadSection. BuildStoreImage does the packing at two levels: once for each set of
 * defaults, then again with those images as the data of container variables. InitDefaultsVolume
 * ties a file to a volume by pointer, so the file must outlive the volume's use. Packing failures
 * show up as an empty vector, and ReadSection reports an empty file as not found.
 */
#include "host/defaults_image.h"

#include <cstring>

#include "platform/secure_boot_variables.h"

namespace hostdefaults {

namespace {

constexpr uint8_t FlagValid = 0x80, FlagRuntime = 0x01, FlagAsciiName = 0x02;

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

bool AllNarrow(const std::u16string& Name) {
  for (char16_t C : Name) {
    if (C >= 0x100) return false;
  }
  return true;
}

std::vector<uint8_t> Ascii(const char* Text, bool Terminator) {
  std::vector<uint8_t> V(Text, Text + std::strlen(Text));
  if (Terminator) V.push_back(0);
  return V;
}

}  // namespace

// Records grow from the front and the GUID table from the back, with 0xFF between them. Each
// record is a 10-byte header, a GUID index, the name with its null, then the data: "Lang" with
// "eng" and its null takes 10 + 1 + 5 + 4 = 20 bytes. Of the attributes, only runtime access is
// recorded.
std::vector<uint8_t> BuildStoreImage(const std::vector<DefaultVariable>& Variables, size_t Size) {
  std::vector<EFI_GUID> Guids;
  std::vector<uint8_t> Records;
  for (const DefaultVariable& V : Variables) {
    size_t Index = 0;
    while (Index < Guids.size() && !SameGuid(Guids[Index], V.Guid)) Index++;
    if (Index == Guids.size()) Guids.push_back(V.Guid);
    // The index is stored in one byte, so an image can refer to at most 256 different GUIDs.
    if (Index > 255) return {};
    std::vector<uint8_t> R(10, 0);
    uint8_t Flags = FlagValid;
    if (V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) Flags |= FlagRuntime;
    R.push_back((uint8_t)Index);
    if (AllNarrow(V.Name)) {
      Flags |= FlagAsciiName;
      for (char16_t C : V.Name) R.push_back((uint8_t)C);
      R.push_back(0);
    } else {
      for (char16_t C : V.Name) {
        R.push_back((uint8_t)C);
        R.push_back((uint8_t)(C >> 8));
      }
      R.push_back(0);
      R.push_back(0);
    }
    R.insert(R.end(), V.Data.begin(), V.Data.end());
    // The header keeps the record's length in two bytes, low byte first; the 20-byte record above
    // is stored as 14 00.
    if (R.size() > 0xFFFE) return {};
    std::memcpy(R.data(), "NVAR", 4);
    R[4] = (uint8_t)R.size();
    R[5] = (uint8_t)(R.size() >> 8);
    R[6] = R[7] = R[8] = 0xFF;
    R[9] = Flags;
    Records.insert(Records.end(), R.begin(), R.end());
  }
  // Room behind the records for one more record header, as the writers keep it.
  size_t Needed = Records.size() + 16 * (Guids.size() + 1) + 10;
  // For one 20-byte record and one GUID, Needed is 20 + 32 + 10 = 62, which rounds up to 64.
  if (Size == 0) Size = (Needed + 15) & ~size_t(15);
  if (Size < Needed) return {};
  std::vector<uint8_t> Image(Size, 0xFF);
  std::memcpy(Image.data(), Records.data(), Records.size());
  for (size_t I = 0; I < Guids.size(); I++) {
    // Entry 0 fills the last 16 bytes and entry 1 the 16 before it, so adding a GUID does not move
    // those already indexed.
    std::memcpy(Image.data() + Size - 16 * (I + 1), &Guids[I], 16);
  }
  return Image;
}

std::vector<DefaultVariable> StandardDefaults() {
  const uint32_t NvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const uint32_t NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // A small "Setup" blob: setup options of a board, the setup guard's byte lies beyond it.
  std::vector<uint8_t> Setup(128, 0);
  // A repeatable pattern with values below 0x80: byte 1 is 37 + 11 = 48. Bytes 0 and 4 are
  // overwritten below.
  for (size_t I = 0; I < Setup.size(); I++) Setup[I] = (uint8_t)((I * 37 + 11) & 0x7F);
  Setup[0] = 1;   // revision
  Setup[4] = 5;   // boot timeout mirrored for the setup pages
  return {
      {u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {5, 0}},
      // Every default must be writable by SetVariable with the attributes a defaults store gives
      // it (non-volatile included), so the language lists ("PlatformLangCodes", 0x06) are not here.
      {u"Lang", EFI_GLOBAL_VARIABLE, NvBsRt, Ascii("eng", true)},
      {u"PlatformLang", EFI_GLOBAL_VARIABLE, NvBsRt, Ascii("en-US", true)},
      {u"Setup", SetupGuid, NvBsRt, Setup},
      {u"VendorKeysNv", VendorKeysNvGuid, NvBs, {1}},
      // A machine fresh from the factory is in setup mode until PK is enrolled.
      {u"DeploymentModeNv", DeploymentModeNvGuid, NvBsRt, {ModeSetup}},
  };
}

// Starts from a copy of the standard set, so a default added there appears here too unless it is
// changed in the loop.
std::vector<DefaultVariable> ManufacturingDefaults() {
  std::vector<DefaultVariable> Mfg = StandardDefaults();
  for (DefaultVariable& V : Mfg) {
    if (V.Name == u"Timeout") V.Data = {0, 0};  // the factory line boots without waiting
  }
  return Mfg;
}

// The inner images are record data and so fall under the two-byte length limit as well:
// "StdDefaults" leaves 65534 - 23 = 65511 bytes for its image. An empty Mfg leaves out its
// container, whereas an empty Std still gives a 32-byte image of 0xFF.
std::vector<uint8_t> BuildDefaultsFile(const std::vector<DefaultVariable>& Std,
                                       const std::vector<DefaultVariable>& Mfg) {
  const uint32_t NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  std::vector<DefaultVariable> Containers;
  Containers.push_back({u"StdDefaults", DefaultsVariableGuid, NvBs, BuildStoreImage(Std)});
  if (!Mfg.empty()) Containers.push_back({u"MfgDefaults", DefaultsVariableGuid, NvBs, BuildStoreImage(Mfg)});
  return BuildStoreImage(Containers);
}

const std::vector<uint8_t>& BuiltinDefaultsFile() {
  // Built on the first call and kept until the program ends, so a volume may hold a pointer to it.
  static const std::vector<uint8_t> File = BuildDefaultsFile(StandardDefaults(), ManufacturingDefaults());
  return File;
}

namespace {

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, UINT8 SectionType,
                       UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize, UINT32* AuthenticationStatus) {
  // The cast depends on Protocol being at the very start of DefaultsVolume.
  DefaultsVolume* Volume = reinterpret_cast<DefaultsVolume*>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This));
  if (Volume == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Counts lookups that end in EFI_NOT_FOUND too, but not calls with null parameters.
  Volume->Reads++;
  if (Volume->File == nullptr || Volume->File->empty() || !SameGuid(*NameGuid, DefaultsImageFileGuid)) {
    return EFI_NOT_FOUND;
  }
  if (SectionType != EFI_SECTION_RAW || SectionInstance != 0) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  const std::vector<uint8_t>& File = *Volume->File;
  // A null *Buffer asks for an allocated copy, and the incoming *BufferSize is then ignored.
  // Otherwise the caller's buffer is filled as far as it goes.
  if (*Buffer == nullptr) {
    if (Volume->Allocate == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = Volume->Allocate(File.size(), Buffer);
    if (EFI_ERROR(Status)) return Status;
    std::memcpy(*Buffer, File.data(), File.size());
    *BufferSize = File.size();
    return EFI_SUCCESS;
  }
  size_t N = *BufferSize < File.size() ? *BufferSize : File.size();
  std::memcpy(*Buffer, File.data(), N);
  // Must be worked out before *BufferSize is overwritten with the full size. The short case is a
  // warning, which EFI_ERROR does not catch, so callers have to compare the status itself.
  EFI_STATUS Status = *BufferSize < File.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *BufferSize = File.size();
  return Status;
}

}  // namespace

// Resets the read count along with the rest. File may be null, which makes reads report
// EFI_NOT_FOUND; with a null Allocate, only reads into a caller's buffer can succeed.
void InitDefaultsVolume(DefaultsVolume* Volume, const std::vector<uint8_t>* File,
                        EFI_STATUS (*Allocate)(UINTN Size, VOID** Buffer)) {
  *Volume = DefaultsVolume{};
  Volume->Protocol.ReadSection = ReadSection;
  Volume->File = File;
  Volume->Allocate = Allocate;
}

}  // namespace hostdefaults
