// Base UEFI types, status codes, GUIDs and variable attributes used by the driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Supplies the fixed-width types, status values, GUID and time layouts and variable-service
// signatures that the other platform headers build on. Everything assumes a 64-bit target, where
// UINTN, pointers and EFI_STATUS are all 8 bytes. A status carries its class in the top bit, so
// one mask separates errors from success and warnings. Structures crossing a firmware interface
// have their size asserted, because the other side relies on the same bytes.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
// A plain byte, not bool: storing 2 keeps 2, so test against zero instead of comparing with TRUE.
typedef uint8_t BOOLEAN;
// char16_t makes u"..." literals usable as names; sizes of such strings are often given in bytes,
// two per unit.
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef void* EFI_HANDLE;
typedef void* EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINTN EFI_TPL;

// UINTN is fixed at 64 bits above, so a 32-bit build would give table members the wrong width.
static_assert(sizeof(void*) == 8, "the driver is built for a 64-bit target");

// The UEFI calling convention, in the host build too: every interface the driver publishes or
// calls through a UEFI, PI or platform table uses it, so the code the tests run is the code a
// firmware build ships.
#define EFIAPI __attribute__((ms_abi))

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
// Sets the top bit over the code: EfiErr(14) is 0x800000000000000E, which is EFI_NOT_FOUND.
constexpr EFI_STATUS EfiErr(UINT64 Code) { return EFI_ERROR_BIT | Code; }
// Looks at the top bit alone, so warnings and STORE_ERASED_IN_PLACE count as no error. Code that
// must tell them from plain success has to compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErr(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErr(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErr(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErr(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErr(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErr(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErr(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErr(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErr(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErr(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErr(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErr(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErr(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErr(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErr(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErr(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErr(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErr(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErr(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErr(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErr(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErr(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErr(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErr(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErr(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErr(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErr(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErr(28);
// The numbering jumps from 28 to 31 here, so the codes are not a dense range for a lookup table.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErr(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErr(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErr(33);

// Warnings reuse small numbers without the error bit: 4 is EFI_WARN_BUFFER_TOO_SMALL, while
// EFI_BUFFER_TOO_SMALL is the error bit with 5.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;

// Statuses with a meaning private to this driver.
inline constexpr EFI_STATUS STORE_ERASED_IN_PLACE = 0x4000000000000001ULL;
// Has the error bit set, so EFI_ERROR is true for it. Compare with this value before any general
// error check.
inline constexpr EFI_STATUS PasswordAcceptedStatus = 0x800000000000005FULL;

struct EFI_GUID {
  // The first three fields are stored little-endian and Data4 byte by byte, so the memory order
  // differs from the printed form.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// GUIDs are compared as two 64-bit halves, byte for byte.
bool GuidEqual(const EFI_GUID* A, const EFI_GUID* B);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills the eighth byte, which puts Nanosecond on its 4-byte boundary at offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Attribute bits of the service interface. They are not the NVAR_* flag bits of a stored record:
// runtime access is 0x04 here but 0x01 there, so one must be translated to the other.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
// Describes how a write is done, not a lasting property of the variable.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// Memory types used by the driver.
inline constexpr UINT32 EfiBootServicesData = 4;
inline constexpr UINT32 EfiRuntimeServicesData = 6;

// The four variable services share these signatures in every table that carries them.
typedef EFI_STATUS (EFIAPI *EFI_GET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                       UINTN* DataSize, VOID* Data);
// VariableNameSize is in bytes, in and out. Name and GUID are also both input and output: they
// hold the previous variable and receive the next, and an empty name starts the walk.
typedef EFI_STATUS (EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                 EFI_GUID* VendorGuid);
// DataSize is passed by value here, unlike in EFI_GET_VARIABLE, as nothing is returned through it.
typedef EFI_STATUS (EFIAPI *EFI_SET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                       UINTN DataSize, VOID* Data);
typedef EFI_STATUS (EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                              UINT64* RemainingVariableStorageSize,
                                              UINT64* MaximumVariableSize);
