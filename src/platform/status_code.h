// The SMM status-code interface, the one outward report channel of the driver.
#pragma once

#include "platform/uefi_base.h"

// Declares the one-function protocol through which status codes are reported, with the caller
// identity and the codes themselves. A report combines a type, which says progress or error and
// how severe, with a value naming the event.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

struct EFI_STATUS_CODE_DATA {
  // Bytes from the start of this struct to the payload, 2 + 2 + 16 = 20 here; Size counts only the
  // payload behind it.
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

struct EFI_SMM_STATUS_CODE_PROTOCOL;
typedef EFI_STATUS (EFIAPI *EFI_SMM_REPORT_STATUS_CODE)(const EFI_SMM_STATUS_CODE_PROTOCOL* This,
                                                 EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                 UINT32 Instance, const EFI_GUID* CallerId,
                                                 EFI_STATUS_CODE_DATA* Data);

struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};

inline constexpr EFI_GUID EFI_SMM_STATUS_CODE_PROTOCOL_GUID = {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
// Caller identity of every report this driver makes.
inline constexpr EFI_GUID VariableStatusCallerId = {0x447A1B58, 0x8F3E, 0x4658, {0xAB, 0xAA, 0x9E, 0x7B, 0x22, 0x80, 0xB9, 0x0A}};

inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
// A severity bit, combined with a code type by OR: EFI_ERROR_CODE | EFI_ERROR_MAJOR is 0x80000002.
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000;

inline constexpr EFI_STATUS_CODE_VALUE STORE_REBUILD_PROGRESS = 0x03108001;
inline constexpr EFI_STATUS_CODE_VALUE DEFAULTS_RESTORE_PROGRESS = 0x03108002;
// EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_UPDATE_FAIL
inline constexpr EFI_STATUS_CODE_VALUE FLASH_UPDATE_FAIL = 0x00051008;
