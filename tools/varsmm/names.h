// GUIDs, variable names and attributes in efivar's conventions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct EFI_GUID;  // the driver's (platform/uefi_base.h)

namespace varsmm {

struct Guid {
  uint8_t Bytes[16] = {};  // in memory (EFI_GUID) order
  bool operator==(const Guid& O) const;
  bool operator!=(const Guid& O) const { return !(*this == O); }
};

Guid MakeGuid(uint32_t D1, uint16_t D2, uint16_t D3, std::initializer_list<uint8_t> D4);
Guid GuidFromBytes(const uint8_t* P);
// The same 16 bytes as the driver's EFI_GUID.
Guid FromEfi(const EFI_GUID& G);
EFI_GUID ToEfi(const Guid& G);

// Registry format, lower case, no braces.
std::string FormatGuid(const Guid& G);
// Registry format (braces optional, any case) or one of the well-known names / aliases.
std::optional<Guid> ParseGuid(const std::string& Text);
// Short name of a well-known GUID ("global", "security", ...), or empty.
std::string GuidAlias(const Guid& G);
// "8be4df61-...-b8c (global)" for known GUIDs, the bare GUID otherwise.
std::string DescribeGuid(const Guid& G);

extern const Guid GlobalVariableGuid;
extern const Guid ImageSecurityDatabaseGuid;
extern const Guid HardwareErrorVariableGuid;
extern const Guid VariableServiceGuidValue;
extern const Guid DefaultsVariableGuidValue;
extern const Guid SystemNvDataFvGuid;
extern const Guid NvarStoreFileGuid;

// A variable name with its GUID, from "Name", "GUID-Name" or "{alias}-Name".
struct VariableId {
  Guid VendorGuid;
  std::u16string Name;
};
// GuidOption is the --guid value, or empty. On failure returns nullopt and sets Error.
std::optional<VariableId> ParseVariableId(const std::string& Text, const std::string& GuidOption,
                                          std::string& Error);
// "{alias}-Name", or "GUID-Name" for a GUID without an alias.
std::string DescribeVariable(const VariableId& Id);

// UTF-8 <-> UTF-16.
std::u16string Utf8ToUtf16(const std::string& S, bool* Ok = nullptr);
std::string Utf16ToUtf8(const std::u16string& S);

// Attributes: a number, or a comma list of NV,BS,RT,HR,AW,AT,AP.
std::optional<uint32_t> ParseAttributes(const std::string& Text);
// "NV,BS,RT".
std::string ShortAttributes(uint32_t Attributes);
// The names efivar prints, one per set bit (unknown bits as hex).
std::vector<std::string> AttributeNames(uint32_t Attributes);

// EFI_STATUS names: "EFI_NOT_FOUND", or the code in hex when it has no name.
std::string StatusName(uint64_t Status);
std::string StatusCode(uint64_t Status);
// A short sentence about what the status means for the user, or empty.
std::string StatusMeaning(uint64_t Status);

}  // namespace varsmm
