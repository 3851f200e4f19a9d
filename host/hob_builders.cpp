/*
 * Makes byte images of variable data and cuts a variable store out of a firmware file.
 * EarlyWriteEntry and VariableStore write their numbers little-endian and let optional arguments
 * replace the computed sizes, so an image can contradict its own contents.
 * VariableStoreHobFromFile goes the other way: it finds a store, walks its variables by the same
 * layout, and returns the signature GUID and the used bytes separately.
 */
#include "host/hob_builders.h"

#include <algorithm>
#include <cstring>

namespace hobbuild {
namespace {

void Put16(std::vector<uint8_t>& B, size_t At, uint16_t V) {
  B[At] = (uint8_t)V;
  B[At + 1] = (uint8_t)(V >> 8);
}
void Put32(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; I++) B[At + I] = (uint8_t)(V >> (8 * I));
}
void Put64(std::vector<uint8_t>& B, size_t At, uint64_t V) {
  for (int I = 0; I < 8; I++) B[At + I] = (uint8_t)(V >> (8 * I));
}
void PutGuid(std::vector<uint8_t>& B, size_t At, const EFI_GUID& G) { std::memcpy(B.data() + At, &G, sizeof(G)); }

// UTF-16 little-endian with a terminating zero, so an empty name still takes two bytes.
std::vector<uint8_t> NameBytes(const std::u16string& Name) {
  std::vector<uint8_t> Out;
  for (char16_t C : Name) {
    Out.push_back((uint8_t)C);
    Out.push_back((uint8_t)(C >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// Widened to 64 bits so that adding two sizes read from a file cannot wrap.
uint64_t U32(const uint8_t* P) {
  return (uint64_t)P[0] | ((uint64_t)P[1] << 8) | ((uint64_t)P[2] << 16) | ((uint64_t)P[3] << 24);
}

bool IsStoreSignature(const uint8_t* P) {
  return std::memcmp(P, &AuthVariableStoreHobGuid, 16) == 0 || std::memcmp(P, &VariableStoreHobGuid, 16) == 0;
}

}  // namespace

std::vector<uint8_t> EarlyWriteEntry(const EFI_GUID& Guid, const std::u16string& Name, const std::vector<uint8_t>& Rest,
                                     std::optional<uint16_t> Length) {
  std::vector<uint8_t> Tail = NameBytes(Name);
  Tail.insert(Tail.end(), Rest.begin(), Rest.end());
  std::vector<uint8_t> Out(18 + Tail.size());
  // By default the length leaves out the 18 bytes before the tail: name "A" with 3 further bytes
  // gives 4 + 3 = 7.
  Put16(Out, 0, Length.value_or((uint16_t)Tail.size()));
  PutGuid(Out, 2, Guid);
  std::copy(Tail.begin(), Tail.end(), Out.begin() + 18);
  return Out;
}

std::vector<uint8_t> VariableStore(const std::vector<StoreVariable>& Variables, const StoreOptions& Options) {
  std::vector<uint8_t> Out(28, 0);
  PutGuid(Out, 0, Options.Signature.value_or(StoreHobGuid(Options.Authenticated)));
  Out[20] = Options.Format;
  Out[21] = Options.State;
  // The authenticated header has 28 more bytes, for count (8), time stamp (16) and key index (4),
  // which move the size fields from offset 8 to 36.
  const size_t HeaderSize = Options.Authenticated ? 60 : 32;
  for (const StoreVariable& V : Variables) {
    while (Out.size() % 4) Out.push_back(0xFF);
    const std::vector<uint8_t> Name = V.RawName.value_or(NameBytes(V.Name));
    const size_t At = Out.size();
    Out.resize(At + HeaderSize, 0);
    Put16(Out, At, V.StartId);
    Out[At + 2] = V.State;
    Out[At + 3] = 0;
    Put32(Out, At + 4, V.Attributes);
    const size_t Sizes = Options.Authenticated ? 36 : 8;
    if (Options.Authenticated) {
      Put64(Out, At + 8, V.MonotonicCount);
      std::memcpy(Out.data() + At + 16, V.TimeStamp.data(), 16);
      Put32(Out, At + 32, V.PubKeyIndex);
    }
    Put32(Out, At + Sizes, V.NameSize.value_or((uint32_t)Name.size()));
    Put32(Out, At + Sizes + 4, V.DataSize.value_or((uint32_t)V.Data.size()));
    PutGuid(Out, At + Sizes + 8, V.Guid);
    Out.insert(Out.end(), Name.begin(), Name.end());
    Out.insert(Out.end(), V.Data.begin(), V.Data.end());
  }
  while (Out.size() % 4) Out.push_back(0xFF);
  Out.insert(Out.end(), Options.Tail, 0xFF);
  // Written last because the default is the final length, erased tail included.
  Put32(Out, 16, Options.Size.value_or((uint32_t)Out.size()));
  return Out;
}

// On false, HobGuid and Data are left alone, though Fits has already been set to true.
bool VariableStoreHobFromFile(const std::vector<uint8_t>& File, EFI_GUID* HobGuid, std::vector<uint8_t>* Data,
                              bool* Fits) {
  if (Fits != nullptr) *Fits = true;
  size_t Start = 0;
  if (File.size() >= 28 && IsStoreSignature(File.data())) {
    Start = 0;
  } else if (File.size() >= 56 && std::memcmp(File.data() + 40, "_FVH", 4) == 0) {
    Start = (size_t)File[48] | ((size_t)File[49] << 8);
    // With an extension header the store follows it, 8-aligned.
    const size_t Ext = (size_t)File[52] | ((size_t)File[53] << 8);
    if (Ext != 0 && Ext + 20 <= File.size()) {
      const uint64_t End = Ext + U32(File.data() + Ext + 16);
      // With an extension header at 72 of size 20, End is 92 and the store starts at 96.
      if (End + 28 <= File.size()) Start = (size_t)((End + 7) & ~uint64_t{7});
    }
    // Rounding up can move Start by up to 7 bytes, so the bounds are checked again before the
    // signature is read.
    if (Start + 28 > File.size() || !IsStoreSignature(File.data() + Start)) return false;
  } else {
    return false;
  }
  const uint8_t* S = File.data() + Start;
  const uint64_t Size = U32(S + 16);
  const uint64_t Have = File.size() - Start;
  const uint64_t Bound = Size < Have ? Size : Have;
  // A HOB holds at most 65,511 bytes of data, and a firmware store is mostly erased: hand over
  // the part up to the end of its last variable (the import bounds its walk by the HOB).
  const bool Authenticated = std::memcmp(S, &AuthVariableStoreHobGuid, 16) == 0;
  const uint64_t HeaderSize = Authenticated ? 60 : 32;
  uint64_t Used = 28, Offset = 28;
  while (Offset + HeaderSize <= Bound && (S[Offset] | (S[Offset + 1] << 8)) == 0x55AA) {
    const uint64_t NameSize = U32(S + Offset + (Authenticated ? 36 : 8));
    const uint64_t DataSize = U32(S + Offset + (Authenticated ? 40 : 12));
    const bool Unfinished = S[Offset + 2] == 0xFF || NameSize == 0xFFFFFFFF || DataSize == 0xFFFFFFFF ||
                            U32(S + Offset + 4) == 0xFFFFFFFF;
    // An unfinished variable counts with its header only, since its sizes may still be erased.
    // Otherwise, at offset 28 with a 32-byte header, 4 name bytes and 5 data bytes, End is 69 and
    // the next header is looked for at 72.
    const uint64_t End = Offset + HeaderSize + (Unfinished ? 0 : NameSize + DataSize);
    Used = End < Bound ? End : Bound;
    Offset = (End + 3) & ~uint64_t{3};
  }
  const uint64_t MaxData = 0xFFFF - sizeof(EFI_HOB_GUID_TYPE);
  const size_t Take = (size_t)(Used < MaxData ? Used : MaxData);
  // A store that is cut short still returns true; only Fits tells.
  if (Fits != nullptr) *Fits = Used <= MaxData;
  std::memcpy(HobGuid, S, sizeof(EFI_GUID));
  // The header is copied unchanged, so its size field can exceed the length of Data.
  Data->assign(S, S + Take);
  return true;
}

}  // namespace hobbuild
