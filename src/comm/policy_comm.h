// The variable-policy SMI handler: 'VCPC' requests from outside SMM.
#pragma once

#include "platform/uefi_base.h"

// Handler type under which start-up registers PolicyCommHandler.
inline constexpr EFI_GUID VariablePolicyHandlerGuid = {0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

inline constexpr UINT32 POLICY_COMM_SIGNATURE = 0x43504356;  // "VCPC"
inline constexpr UINT32 POLICY_COMM_REVISION = 1;

inline constexpr UINT32 POLICY_COMM_DISABLE = 1;
inline constexpr UINT32 POLICY_COMM_IS_ENABLED = 2;
inline constexpr UINT32 POLICY_COMM_REGISTER = 3;
inline constexpr UINT32 POLICY_COMM_DUMP = 4;
inline constexpr UINT32 POLICY_COMM_LOCK = 5;

// Packed header at the very start of the buffer; offsets below count from it.
inline constexpr UINTN POLICY_COMM_HEADER_SIZE = 20;  // Signature u32, Revision u32, Command u32, Result u64
inline constexpr UINTN POLICY_COMM_RESULT_OFFSET = 12;
inline constexpr UINTN POLICY_COMM_PARAMS_OFFSET = 20;
// Dump parameters.
inline constexpr UINTN POLICY_DUMP_PAGE_NUMBER_OFFSET = 20;
inline constexpr UINTN POLICY_DUMP_TOTAL_SIZE_OFFSET = 24;
inline constexpr UINTN POLICY_DUMP_PAGE_SIZE_OFFSET = 28;
inline constexpr UINTN POLICY_DUMP_MORE_PAGES_OFFSET = 32;
inline constexpr UINTN POLICY_DUMP_DATA_OFFSET = 33;
inline constexpr UINT32 POLICY_DUMP_PAGE_SIZE = 16327;  // 0x4000 - 24 (communicate header) - 33
inline constexpr UINTN POLICY_COMM_MAX_SIZE = 0x4000;
inline constexpr UINTN POLICY_COMM_MIN_DUMP_SIZE = POLICY_DUMP_DATA_OFFSET + POLICY_DUMP_PAGE_SIZE;  // 16360

// PI SMI handler. EFI_INVALID_PARAMETER when the request was refused before decoding (and the
// buffer left untouched), EFI_SUCCESS otherwise with the outcome in the header's Result.
EFI_STATUS EFIAPI PolicyCommHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                             UINTN* CommBufferSize);
