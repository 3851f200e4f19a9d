/*
 * Grows a HOB list in one byte vector: the constructor lays down the hand-off table, AddHob
 * appends behind it for the other Add methods too, and Build returns a closed copy.
 */
#include "host/hob.h"

#include <cstring>
#include <stdexcept>

namespace {
// Throws before touching Out, so a HOB that is too long leaves the list as it was.
void PutHeader(std::vector<uint8_t>& Out, uint16_t Type, size_t Length) {
  if (Length > 0xFFFF) throw std::length_error("HOB longer than 65535 bytes");
  EFI_HOB_GENERIC_HEADER H = {Type, static_cast<uint16_t>(Length), 0};
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&H);
  Out.insert(Out.end(), P, P + sizeof(H));
}
size_t Round8(size_t N) { return (N + 7) & ~size_t{7}; }
}  // namespace

HobListBuilder::HobListBuilder() {
  EFI_HOB_HANDOFF_INFO_TABLE Phit = {};
  Phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Phit), 0};
  Phit.Version = 9;
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&Phit);
  bytes_.assign(P, P + sizeof(Phit));
}

size_t HobListBuilder::AddHob(uint16_t Type, const std::vector<uint8_t>& Body) {
  const size_t At = bytes_.size();
  // The padding counts in the stored length: 5 data bytes behind a GUID make 8 + 16 + 5 = 29,
  // stored as 32, so the next HOB starts 8-aligned.
  const size_t Length = Round8(sizeof(EFI_HOB_GENERIC_HEADER) + Body.size());
  PutHeader(bytes_, Type, Length);
  bytes_.insert(bytes_.end(), Body.begin(), Body.end());
  bytes_.resize(At + Length, 0);
  return At;
}

size_t HobListBuilder::AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> Body(sizeof(EFI_GUID));
  std::memcpy(Body.data(), &Guid, sizeof(Guid));
  Body.insert(Body.end(), Data.begin(), Data.end());
  return AddHob(EFI_HOB_TYPE_GUID_EXTENSION, Body);
}

size_t HobListBuilder::AddStoreLocation(uint64_t NvStoreAddress, uint64_t SpareStoreAddress, uint32_t NvStoreSize,
                                        uint32_t HobStoreFlags) {
  StoreLocationHob H = {};
  H.NvStoreAddress = NvStoreAddress;
  H.SpareStoreAddress = SpareStoreAddress;
  H.NvStoreSize = NvStoreSize;
  H.HobStoreFlags = HobStoreFlags;
  // AddGuidHob writes the header and GUID itself, so only the fields after them are passed on.
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&H) + sizeof(EFI_HOB_GUID_TYPE);
  return AddGuidHob(StoreLocationHobGuid, std::vector<uint8_t>(P, P + sizeof(H) - sizeof(EFI_HOB_GUID_TYPE)));
}

// Closes a copy, so HOBs can still be added afterwards.
std::vector<uint8_t> HobListBuilder::Build() const {
  std::vector<uint8_t> Out = bytes_;
  PutHeader(Out, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  return Out;
}
