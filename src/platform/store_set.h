// The store format shared with the pre-SMM stage: NVAR records, the store descriptors and the
// store set that stage hands over (its offsets are read on both sides).
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

struct StoreAccess;

// 10-byte header at the start of every record. Records are byte-packed in their stores, so code
// reads the fields with little-endian byte helpers rather than through this type.
struct __attribute__((packed)) NvarHeader {
  UINT32 Signature;
  UINT16 Size;
  UINT8 Next[3];
  UINT8 Flags;
};
static_assert(sizeof(NvarHeader) == 10);
static_assert(offsetof(NvarHeader, Size) == 4);
static_assert(offsetof(NvarHeader, Next) == 6);
static_assert(offsetof(NvarHeader, Flags) == 9);

inline constexpr UINT32 NVAR_SIGNATURE = 0x5241564E;  // "NVAR"
inline constexpr UINT32 NVAR_HEADER_SIZE = 10;
inline constexpr UINT32 NVAR_MIN_SIZE = 11;
inline constexpr UINT32 NVAR_MAX_SIZE = 65534;
inline constexpr UINT32 NVAR_NEXT_NONE = 0xFFFFFF;
inline constexpr UINT32 NVAR_NAME_OFFSET_INLINE = 26;
inline constexpr UINT32 NVAR_NAME_OFFSET_INDEX = 11;

inline constexpr UINT8 NVAR_RUNTIME = 0x01;
inline constexpr UINT8 NVAR_ASCII_NAME = 0x02;
inline constexpr UINT8 NVAR_GUID_INLINE = 0x04;
inline constexpr UINT8 NVAR_DATA_ONLY = 0x08;
inline constexpr UINT8 NVAR_EXT_HEADER = 0x10;
inline constexpr UINT8 NVAR_HW_ERROR_RECORD = 0x20;
inline constexpr UINT8 NVAR_AUTH_WRITE = 0x40;
inline constexpr UINT8 NVAR_VALID = 0x80;

inline constexpr UINT8 NVAR_EXT_CHECKSUM = 0x01;
inline constexpr UINT8 NVAR_EXT_COUNTER_AUTH = 0x10;
inline constexpr UINT8 NVAR_EXT_TIME_AUTH = 0x20;
inline constexpr UINT16 NVAR_EXT_SIZE_TIME_FIRST = 43;  // attributes, Stamp, KeyDigest, ExtSize
inline constexpr UINT16 NVAR_EXT_SIZE_TIME_NEXT = 11;   // attributes, Stamp, ExtSize

inline constexpr UINT32 GUID_STORE_SLOTS = 256;

// Descriptor of one store image; its offsets are read by the pre-SMM stage.
struct VariableStore {
  UINT8* Base;
  UINT64 Size;
  UINT8* GuidTop;
  UINT8* RecordEnd;
  UINT8* FirstRecord;
  UINT16 GuidCount;
  UINT16 LastWriteSize;
  UINT8 Reserved1[4];
  UINT8* EnumCursor;
  UINT8 StoreFlags;
  UINT8 Reserved2[3];
  UINT32 HeaderSize;
  const StoreAccess* Access;
};
static_assert(sizeof(VariableStore) == 72);
static_assert(offsetof(VariableStore, Size) == 8);
static_assert(offsetof(VariableStore, GuidTop) == 16);
static_assert(offsetof(VariableStore, RecordEnd) == 24);
static_assert(offsetof(VariableStore, FirstRecord) == 32);
static_assert(offsetof(VariableStore, GuidCount) == 40);
static_assert(offsetof(VariableStore, LastWriteSize) == 42);
static_assert(offsetof(VariableStore, EnumCursor) == 48);
static_assert(offsetof(VariableStore, StoreFlags) == 56);
static_assert(offsetof(VariableStore, HeaderSize) == 60);
static_assert(offsetof(VariableStore, Access) == 64);

inline constexpr UINT8 STORE_NON_VOLATILE = 0x01;
inline constexpr UINT8 STORE_READ_ONLY = 0x02;
inline constexpr UINT8 STORE_SHADOWED = 0x04;
inline constexpr UINT8 STORE_DEFAULTS_FLAGS = STORE_NON_VOLATILE | STORE_READ_ONLY | STORE_SHADOWED;

inline constexpr UINT32 STORE_SET_CAPACITY = 10;

struct StoreSet {
  UINT32 SetFlags;
  UINT32 StoreCount;
  UINT32 EnumStoreIndex;
  UINT8 Reserved1[4];
  VariableStore Stores[STORE_SET_CAPACITY];
  VariableStore* NvStore;
  VariableStore* VolatileStore;
  UINT8* ScratchBase;
  UINT32 ScratchSize;
  UINT8 Reserved2[4];
};
static_assert(sizeof(StoreSet) == 768);
static_assert(offsetof(StoreSet, StoreCount) == 4);
static_assert(offsetof(StoreSet, EnumStoreIndex) == 8);
static_assert(offsetof(StoreSet, Stores) == 16);
static_assert(offsetof(StoreSet, NvStore) == 736);
static_assert(offsetof(StoreSet, VolatileStore) == 744);
static_assert(offsetof(StoreSet, ScratchBase) == 752);
static_assert(offsetof(StoreSet, ScratchSize) == 760);

inline constexpr UINT32 SET_MFG_MODE = 0x1;
inline constexpr UINT32 SET_RESET_REQUESTED = 0x2;
inline constexpr UINT32 SET_DEFAULTS_FIRST = 0x4;
inline constexpr UINT32 SET_MEMORY_ONLY = 0x8;

