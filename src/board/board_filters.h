// Board filters: the perspective-view virtual variables, the read substitutions, the BootFlow
// write filter, the Secure Boot key-access answers, and the board item-service overlay.
#pragma once

#include "platform/board_services.h"
#include "platform/uefi_base.h"

inline constexpr EFI_GUID PerspectiveViewVariableGuid = {0x53DBA676, 0x2835, 0x4F72, {0x8C, 0xDA, 0x46, 0xA7, 0x90, 0x0B, 0x67, 0xB7}};
inline constexpr EFI_GUID OruvexSetupReadGuid = {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
inline constexpr EFI_GUID KeloPswFlagTableGuid = {0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
inline constexpr EFI_GUID SaveOruvexSetupGuid = {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
inline constexpr EFI_GUID BoardItemControlGuid = {0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
inline constexpr EFI_GUID BoardFlagTableGuid = {0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};
inline constexpr EFI_GUID BootFlowGuid = {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
inline constexpr EFI_GUID OruSecureBootAccessGuid = {0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};
inline constexpr EFI_GUID SystemAccessGuid = {0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};
inline constexpr EFI_GUID BoardSecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr EFI_GUID OcmrSettingsGuid = {0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
inline constexpr EFI_GUID KeloAiGuid = {0x0C278104, 0x0FB9, 0x4A12, {0x9A, 0x37, 0x8F, 0xF3, 0xB8, 0x0E, 0x12, 0x2E}};
inline constexpr EFI_GUID SaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};


inline constexpr UINTN BOARD_ITEM_ROWS = 75;
extern const BoardItemRow BoardItemTable[BOARD_ITEM_ROWS];


// GetVariable hooks, in their list order.
[[nodiscard]] EFI_STATUS BoardItemReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                           UINTN* DataSize, VOID* Data);
[[nodiscard]] EFI_STATUS PerspectiveViewReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                                 UINTN* DataSize, VOID* Data);
[[nodiscard]] EFI_STATUS BoardItemControlReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                                  UINTN* DataSize, VOID* Data);
[[nodiscard]] EFI_STATUS SavedSetupReadHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                            UINTN* DataSize, VOID* Data);

// SetVariable pre-hooks, after the setup guard and the Secure Boot hooks.
[[nodiscard]] EFI_STATUS PerspectiveViewWriteGuard(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                                   UINTN DataSize, VOID* Data);
[[nodiscard]] EFI_STATUS BootFlowWriteFilter(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID* Data);

// SetVariable post-hook.
[[nodiscard]] EFI_STATUS BoardItemWriteBackHook(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                                UINTN DataSize, VOID* Data, EFI_STATUS Status);

// Key-access answers for the Secure Boot code (KeyAccessHooks, CustomModeHooks).
bool SecureBootAccessHook();
bool SystemAccessHook();
bool SecureBootSetupCustomHook();

// The table registered under Guid in the SMM configuration table, or null.
VOID* FindSmmConfigurationTable(const EFI_GUID* Guid);

// Sizes of the substitutions and the filtered value.
inline constexpr UINTN SAVED_SETUP_READ_SIZE = 163;   // "SaveORUVEXSetup" is read into this
inline constexpr UINTN SAVED_SETUP_VALUE_SIZE = 81;   // its bytes 1 to 81 stand for "ORUVEXSetup"
inline constexpr UINT32 SAVED_SETUP_ATTRIBUTES = 0x07;
inline constexpr UINTN BOARD_FLAG_TABLE_READ_SIZE = 33;  // "SIBoardFlagTable"
inline constexpr UINTN BOARD_ITEM_CONTROL_SIZE = 31;     // its bytes 2 to 32
inline constexpr UINT32 BOOT_FLOW_DROPPED_VALUE = 6;
