// The flash area format and an offline reading of a store image: what the driver would make of
// it, record by record. Every read is bounded by the bytes given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "names.h"
#include "platform/area_state.h"
#include "values.h"

namespace varsmm {

inline constexpr uint64_t DefaultAreaSize = 0x40000;

// A fresh area the way a firmware build writes it: volume header, the store's file header in the
// state of an area written outside the system, erased records and GUID store.
Bytes BuildFreshArea(uint64_t AreaSize);

// What a state (the complement of the stored byte) means. Which area loads is decided by the
// driver's own rule, Prefer in platform/area_state.h.
std::string StateMeaning(uint8_t State);

struct AreaHeader {
  bool HasSignature = false;
  uint64_t FvLength = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint16_t Checksum = 0;
  bool ChecksumOk = false;
  uint16_t ExtHeaderOffset = 0;
  uint8_t Revision = 0;
  Guid FileSystem;
  uint32_t H = 0;             // header length; 0 when the header is not valid
  uint32_t HeaderRegion = 0;  // H + 24, or 0
  std::string Problem;        // why the header is not valid
  bool FvLengthMatches = false;
  // The store's file header after the volume header.
  bool HasFileHeader = false;
  Guid FileName;
  uint8_t FileType = 0;
  uint8_t FileAttributes = 0;
  uint32_t FileSize = 0;
  uint8_t StoredState = AREA_STORED_ERASED;
  uint8_t State = AREA_STATE_ERASED;
  bool Valid = false;  // the state is valid
  bool Erased = false;  // every byte of the area reads 0xFF
};

AreaHeader ReadAreaHeader(const uint8_t* Area, uint64_t Size);

enum class RecordStatus { Live, Superseded, Deleted, HalfWritten, Damaged };
const char* RecordStatusName(RecordStatus S);

struct RecordInfo {
  uint64_t Offset = 0;  // in the store
  uint32_t Size = 0;
  uint8_t Flags = 0xFF;
  uint32_t Next = 0xFFFFFF;
  bool Valid = false;  // passes the driver's validity rule
  bool DataOnly = false;
  bool GuidInline = false;
  int GuidIndex = -1;
  bool HasGuid = false;
  Guid VendorGuid;
  bool HasName = false;
  std::u16string Name;
  uint32_t NameSize = 0;
  uint32_t DataOffset = 0;
  uint32_t DataSize = 0;
  uint16_t ExtSize = 0;
  uint8_t ExtAttributes = 0;
  int64_t NextRecord = -1;  // offset of the record that Next links to
  int64_t PrevRecord = -1;  // offset of the record that links here
  int64_t Head = -1;        // the chain's named record
  bool LaterCopy = false;  // a second live record of a variable (damaged)
  RecordStatus Status = RecordStatus::Damaged;
  std::string Reason;  // why it is half-written or damaged
  uint32_t Attributes = 0;  // for named records
};

struct Finding {
  bool Error;  // an error makes the image inconsistent; a warning is worth knowing
  std::string Text;
};

struct VariableInfo {
  std::u16string Name;
  Guid VendorGuid;
  uint32_t Attributes = 0;
  uint64_t HeadOffset = 0;
  uint64_t CurrentOffset = 0;
  Bytes Data;
  bool HasStamp = false;  // time-based authenticated: the Stamp of the current record
  uint64_t Stamp = 0;
};

struct ContainerReport;

struct StoreReport {
  uint64_t Size = 0;
  uint32_t HeaderSize = 0;
  bool NonVolatile = true;
  std::vector<RecordInfo> Records;  // in address order
  uint64_t RecordEnd = 0;           // where the next record goes
  uint32_t LastWriteSize = 0;
  uint32_t GuidCount = 0;
  std::vector<Guid> GuidSlots;     // slots 0..GuidCount-1
  std::vector<int> StraySlots;     // programmed slots at or above GuidCount
  uint64_t FreeBytes = 0;          // between RecordEnd and the lowest slot in use
  bool TailClean = true;           // the next write may append in place
  std::vector<VariableInfo> Variables;  // live variables, in record order
  std::vector<Finding> Findings;
  std::vector<ContainerReport> Containers;  // the defaults stores inside "StdDefaults", "MfgDefaults"
};

// A defaults container: a read-only store image that is the value of a variable.
struct ContainerReport {
  std::u16string Name;
  StoreReport Store;
};

// Reads a store image of Size bytes whose first HeaderSize bytes are its header. A read-only
// store (a defaults container) is never written, so its free space and tail are not judged.
// Offsets in findings are shown from ShownBase (the store's place in the file).
StoreReport ReadStore(const uint8_t* Base, uint64_t Size, uint32_t HeaderSize, bool NonVolatile,
                      bool ReadOnly = false, uint64_t ShownBase = 0);

// Where the regions of an image file lie.
struct Geometry {
  uint64_t Offset = 0;    // start of the region in the file
  uint64_t AreaSize = 0;
  bool HasSpare = false;
};
// Works out the geometry: explicit --offset / --area-size, else the volume header's FvLength.
bool FindGeometry(const Bytes& File, uint64_t Offset, uint64_t AreaSizeOption, Geometry& Out, std::string& Error);

struct ImageReport {
  Geometry Where;
  AreaHeader Areas[2];
  int AreaCount = 1;
  int Loaded = -1;          // the area the driver loads, or -1 when it starts an empty store
  bool WillAdopt = false;   // the loaded area was written outside the driver
  StoreReport Stores[2];    // for areas with a valid header
  bool HasStore[2] = {false, false};
  std::vector<Finding> Findings;
};

ImageReport ReadImage(const Bytes& File, const Geometry& Where);

}  // namespace varsmm
