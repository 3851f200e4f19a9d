// Builds NVAR store images byte by byte for tests: well-formed records, chains and GUID slots,
// plus raw patching to craft damaged images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/store_types.h"

namespace nvt {

enum class NameForm { Auto, Ascii, Wide };

struct RecordOptions {
  uint8_t ExtraFlags = 0;          // NVAR_RUNTIME, NVAR_HW_ERROR_RECORD, NVAR_AUTH_WRITE...
  bool GuidInline = false;         // 16-byte GUID instead of a GuidStore index
  int GuidIndex = -1;              // force this index byte (no slot written); -1: slot of the GUID
  NameForm Form = NameForm::Auto;  // Auto: one byte per character when all are below 0x100
  std::vector<uint8_t> Ext;        // extended header bytes; its last two bytes are set to its size
  bool Valid = true;               // NVAR_VALID
  bool Signed = true;              // write the "NVAR" signature
};

class NvarImage {
 public:
  // Size bytes of 0xFF; records start at HeaderSize (whose bytes are 0x00).
  explicit NvarImage(size_t Size, size_t HeaderSize = 0);

  std::vector<uint8_t> Bytes;
  size_t HeaderSize;
  size_t End;  // offset where the next record goes

  uint8_t* Data() { return Bytes.data(); }
  size_t Size() const { return Bytes.size(); }

  // GuidStore slot of Guid, written at the next free slot when absent.
  int GuidSlot(const EFI_GUID& Guid);
  void SetGuidSlot(int Slot, const EFI_GUID& Guid);
  int GuidCount() const { return (int)Guids.size(); }

  // Appends a full record; returns its offset.
  size_t Add(const std::u16string& Name, const EFI_GUID& Guid, const std::vector<uint8_t>& Value,
             const RecordOptions& Options = {});
  // Appends a data-only record and links the last record of the chain starting at First to it.
  size_t Append(size_t First, const std::vector<uint8_t>& Value, const RecordOptions& Options = {},
                bool Link = true);
  // Appends raw bytes at End.
  size_t AddRaw(const std::vector<uint8_t>& Raw);
  // Clears NVAR_VALID of the record at Offset.
  void Delete(size_t Offset);

  void Put8(size_t Offset, uint8_t V) { Bytes.at(Offset) = V; }
  void Put16(size_t Offset, uint16_t V);
  void Put24(size_t Offset, uint32_t V);
  void Put32(size_t Offset, uint32_t V);

  // A descriptor over this image after InitStore (and ScanRecordEnd when Scan).
  VariableStore Store(uint8_t StoreFlags = STORE_NON_VOLATILE, bool Scan = true);

 private:
  std::vector<EFI_GUID> Guids;
  size_t Emit(const std::vector<uint8_t>& Record);
};

// The bytes of one record as NvarImage::Add would write them (GuidIndex used when not inline).
std::vector<uint8_t> BuildRecord(const std::u16string& Name, const EFI_GUID& Guid, const std::vector<uint8_t>& Value,
                                 const RecordOptions& Options, int GuidIndex);
std::vector<uint8_t> BuildDataRecord(const std::vector<uint8_t>& Value, const RecordOptions& Options);

std::vector<uint8_t> Bytes(const char* Text);  // the bytes of a C string, no terminator
EFI_GUID MakeGuid(uint32_t N);                 // a distinct GUID per N

}  // namespace nvt
