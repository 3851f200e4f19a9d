#include "vss.h"

#include <cstring>

namespace varsmm {

namespace {
const Guid AuthStoreGuid = MakeGuid(0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92});
const Guid PlainStoreGuid = MakeGuid(0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D});

uint32_t U32(const uint8_t* P) { return (uint32_t)P[0] | P[1] << 8 | P[2] << 16 | (uint32_t)P[3] << 24; }
}  // namespace

bool ExtractVariableStore(const Bytes& File, Guid& HobGuid, Bytes& Store, std::string& Error) {
  uint64_t Start = 0;
  if (File.size() >= 72 && std::memcmp(File.data() + 40, "_FVH", 4) == 0) {
    uint16_t HeaderLength = (uint16_t)(File[48] | File[49] << 8);
    uint16_t ExtOffset = (uint16_t)(File[52] | File[53] << 8);
    Start = HeaderLength;
    if (ExtOffset != 0 && (uint64_t)ExtOffset + 20 <= File.size()) {
      uint64_t End = ExtOffset + U32(File.data() + ExtOffset + 16);
      Start = (End + 7) & ~7ull;
    }
  }
  if (Start + 28 > File.size()) {
    Error = "no variable store header in the file";
    return false;
  }
  Guid Signature = GuidFromBytes(File.data() + Start);
  if (Signature != AuthStoreGuid && Signature != PlainStoreGuid) {
    Error = "no variable store: the signature at " + Hex(Start) + " is " + FormatGuid(Signature);
    return false;
  }
  uint64_t Size = U32(File.data() + Start + 16);
  if (Size < 28) {
    Error = "the variable store's size is below its header's";
    return false;
  }
  if (Start + Size > File.size()) Size = File.size() - Start;
  HobGuid = Signature;
  Store.assign(File.begin() + (long)Start, File.begin() + (long)(Start + Size));
  return true;
}

}  // namespace varsmm
