// The store image update interface of the firmware-update agent, and the check that a new
// defaults container image may replace the current one.
#pragma once

#include "platform/uefi_base.h"

struct StoreUpdateInterface;

// Writes the protected variables and boot options of the non-volatile store that Image lacks
// into Image (an area image: volume header, file header, records, GUID slots). With Commit the
// store then takes Image's records and GUID slots.
typedef EFI_STATUS (EFIAPI *STORE_UPDATE_MERGE)(StoreUpdateInterface* This, VOID* Image, UINTN ImageSize, BOOLEAN Commit);
// Moves the non-volatile store to new flash areas (SpareArea 0: none) of AreaSize bytes that the
// caller prepared, and carries the protected variables over from the old content.
typedef EFI_STATUS (EFIAPI *STORE_UPDATE_SWITCH)(StoreUpdateInterface* This, UINT64 MainArea, UINT64 SpareArea,
                                          UINTN AreaSize);

struct StoreUpdateInterface {
  STORE_UPDATE_MERGE MergePreservedVariables;
  STORE_UPDATE_SWITCH SwitchStoreAreas;
};
static_assert(sizeof(StoreUpdateInterface) == 16);

[[nodiscard]] EFI_STATUS EFIAPI MergePreservedVariables(StoreUpdateInterface* This, VOID* Image, UINTN ImageSize, BOOLEAN Commit);
[[nodiscard]] EFI_STATUS EFIAPI SwitchStoreAreas(StoreUpdateInterface* This, UINT64 MainArea, UINT64 SpareArea, UINTN AreaSize);

// The interface start-up installs under StoreUpdateInterfaceGuid.
extern const StoreUpdateInterface gStoreUpdateInterface;
VOID* StoreUpdateInterfaceTable();

// The file that carries the store in its flash area.
inline constexpr EFI_GUID StoreFileGuid = {0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;

// The rules of a SetVariable that every default of a new container must pass; the check layer
// provides them through the caller. Each answers EFI_SUCCESS, EFI_WRITE_PROTECTED (the variable
// is fixed: its value must stay as it is) or an error.
typedef EFI_STATUS (*DefaultRuleCheck)(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize,
                                       const VOID* Data);
struct DefaultsUpdateRules {
  // The defined variables' name, attribute and value rules (attributes without append).
  DefaultRuleCheck DefinedVariableRules;
  // The check layer's properties and handlers for the request under way, on the checked payload
  // (EFI_NOT_READY counts as a pass).
  DefaultRuleCheck SetVariableChecks;
};

// EFI_SUCCESS when the container image Data (DataSize bytes) may replace the current container
// VariableName: same variables, sizes and attributes (only "PlatformLang" may change size, and
// the image by as much), every default passing Rules, fixed variables unchanged. EFI_NOT_FOUND
// without a current container, else EFI_ACCESS_DENIED or EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS ValidateDefaultsUpdate(const CHAR16* VariableName, UINTN DataSize, const VOID* Data,
                                                const DefaultsUpdateRules& Rules);
