/*
 * Assembles records as byte vectors and places them in an image where records grow upwards from
 * the header and GUID slots grow downwards from the end. A record is built in order: header space,
 * GUID, name, value, extended header, and last the header fields that depend on the final size.
 * The image remembers the GUIDs it has given slots, so records with the same GUID share one.
 */
#include "common/nvar_builder.h"

#include <cstring>
#include <stdexcept>

#include "store/walk.h"

namespace nvt {

namespace {

bool FitsOneByte(const std::u16string& Name) {
  for (char16_t c : Name)
    if (c >= 0x100) return false;
  return true;
}

void Push16(std::vector<uint8_t>& V, uint16_t X) {
  V.push_back((uint8_t)X);
  V.push_back((uint8_t)(X >> 8));
}

// Has to run before FinishHeader, which takes the record size from the vector's length. The last
// two bytes of the copy are overwritten with its own length, low byte first: 300 bytes (0x012C)
// end in 2C 01.
void FinishExt(std::vector<uint8_t>& Record, const RecordOptions& Options) {
  if (Options.Ext.empty()) return;
  std::vector<uint8_t> ext = Options.Ext;
  if (ext.size() >= 2) {
    ext[ext.size() - 2] = (uint8_t)ext.size();
    ext[ext.size() - 1] = (uint8_t)(ext.size() >> 8);
  }
  Record.insert(Record.end(), ext.begin(), ext.end());
  Record[9] |= NVAR_EXT_HEADER;
}

void FinishHeader(std::vector<uint8_t>& Record, const RecordOptions& Options) {
  // The size field is 16 bits wide, so a longer record would be stored with a truncated length.
  if (Record.size() > 0xFFFF) throw std::length_error("record too large");
  WriteU32(Record.data(), Options.Signed ? NVAR_SIGNATURE : 0xFFFFFFFF);
  WriteU16(Record.data() + 4, (uint16_t)Record.size());
  WriteU24(Record.data() + 6, NVAR_NEXT_NONE);
  if (!Options.Valid) Record[9] &= (uint8_t)~NVAR_VALID;
}

}  // namespace

// With index 0, name "A" and value {1, 2}, the bytes after the header are 00 41 00 01 02 in
// one-byte form and 00 41 00 00 00 01 02 in wide form.
std::vector<uint8_t> BuildRecord(const std::u16string& Name, const EFI_GUID& Guid, const std::vector<uint8_t>& Value,
                                 const RecordOptions& Options, int GuidIndex) {
  std::vector<uint8_t> r(NVAR_HEADER_SIZE, 0xFF);
  bool ascii = Options.Form == NameForm::Ascii || (Options.Form == NameForm::Auto && FitsOneByte(Name));
  r[9] = (uint8_t)(NVAR_VALID | Options.ExtraFlags | (ascii ? NVAR_ASCII_NAME : 0) |
                   (Options.GuidInline ? NVAR_GUID_INLINE : 0));
  if (Options.GuidInline) {
    uint8_t g[16];
    std::memcpy(g, &Guid, 16);
    for (uint8_t b : g) r.push_back(b);
  } else {
    r.push_back((uint8_t)GuidIndex);
  }
  for (char16_t c : Name) {
    if (ascii) r.push_back((uint8_t)c);
    else Push16(r, (uint16_t)c);
  }
  if (ascii) r.push_back(0);
  else Push16(r, 0);
  r.insert(r.end(), Value.begin(), Value.end());
  FinishExt(r, Options);
  FinishHeader(r, Options);
  return r;
}

std::vector<uint8_t> BuildDataRecord(const std::vector<uint8_t>& Value, const RecordOptions& Options) {
  std::vector<uint8_t> r(NVAR_HEADER_SIZE, 0xFF);
  r[9] = (uint8_t)(NVAR_VALID | NVAR_DATA_ONLY | Options.ExtraFlags);
  r.insert(r.end(), Value.begin(), Value.end());
  FinishExt(r, Options);
  FinishHeader(r, Options);
  return r;
}

NvarImage::NvarImage(size_t Size, size_t Header) : Bytes(Size, 0xFF), HeaderSize(Header), End(Header) {
  std::memset(Bytes.data(), 0, Header);
}

// Slot 0 is the last 16 bytes. In a 0x1000-byte image slot 0 starts at 0xFF0 and slot 1 at 0xFE0.
void NvarImage::SetGuidSlot(int Slot, const EFI_GUID& Guid) {
  size_t at = Bytes.size() - 16 - 16 * (size_t)Slot;
  std::memcpy(&Bytes.at(at), &Guid, 16);
}

// Searches the Guids list, not the image, so a slot written directly with SetGuidSlot is not found
// here.
int NvarImage::GuidSlot(const EFI_GUID& Guid) {
  for (size_t i = 0; i < Guids.size(); i++)
    if (std::memcmp(&Guids[i], &Guid, 16) == 0) return (int)i;
  Guids.push_back(Guid);
  SetGuidSlot((int)Guids.size() - 1, Guid);
  return (int)Guids.size() - 1;
}

size_t NvarImage::Emit(const std::vector<uint8_t>& Record) {
  if (End + Record.size() > Bytes.size()) throw std::length_error("image full");
  std::memcpy(&Bytes[End], Record.data(), Record.size());
  size_t at = End;
  End += Record.size();
  return at;
}

size_t NvarImage::Add(const std::u16string& Name, const EFI_GUID& Guid, const std::vector<uint8_t>& Value,
                      const RecordOptions& Options) {
  int index = Options.GuidIndex >= 0 ? Options.GuidIndex : (Options.GuidInline ? 0 : GuidSlot(Guid));
  return Emit(BuildRecord(Name, Guid, Value, Options, index));
}

// Next fields are offsets from the start of the record that holds them: a last record at 0x20 and
// a new one at 0x50 give 0x30. With Link false the record is written but the chain does not reach
// it.
size_t NvarImage::Append(size_t First, const std::vector<uint8_t>& Value, const RecordOptions& Options, bool Link) {
  size_t last = First;
  for (;;) {
    uint32_t next = ReadU24(&Bytes.at(last + 6));
    if (next == NVAR_NEXT_NONE) break;
    last += next;
  }
  size_t at = Emit(BuildDataRecord(Value, Options));
  if (Link) Put24(last + 6, (uint32_t)(at - last));
  return at;
}

size_t NvarImage::AddRaw(const std::vector<uint8_t>& Raw) { return Emit(Raw); }

void NvarImage::Delete(size_t Offset) { Bytes.at(Offset + 9) &= (uint8_t)~NVAR_VALID; }

// In these three, at() checks the last byte to be written and the pointer then steps back to the
// first, so a write crossing the end throws.
void NvarImage::Put16(size_t Offset, uint16_t V) { WriteU16(&Bytes.at(Offset + 1) - 1, V); }
void NvarImage::Put24(size_t Offset, uint32_t V) { WriteU24(&Bytes.at(Offset + 2) - 2, V); }
void NvarImage::Put32(size_t Offset, uint32_t V) { WriteU32(&Bytes.at(Offset + 3) - 3, V); }

// The descriptor points into Bytes, so the image must outlive it and Bytes must not be resized
// meanwhile.
VariableStore NvarImage::Store(uint8_t StoreFlags, bool Scan) {
  VariableStore s{};
  s.Base = Bytes.data();
  s.Size = Bytes.size();
  s.HeaderSize = (uint32_t)HeaderSize;
  s.StoreFlags = StoreFlags;
  InitStore(&s);
  if (Scan) ScanRecordEnd(&s);
  return s;
}

std::vector<uint8_t> Bytes(const char* Text) { return std::vector<uint8_t>(Text, Text + std::strlen(Text)); }

EFI_GUID MakeGuid(uint32_t N) {
  EFI_GUID g{};
  // Data1 alone keeps the GUIDs distinct; the narrower fields wrap for large N.
  g.Data1 = 0x11110000u + N;
  g.Data2 = (uint16_t)(0x2222 + N);
  g.Data3 = 0x3333;
  for (int i = 0; i < 8; i++) g.Data4[i] = (uint8_t)(0x40 + i + N * 7);
  return g;
}

}  // namespace nvt
