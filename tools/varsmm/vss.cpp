/*
 * Turns a firmware variable-store file into the bytes of a HOB, and turns such bytes into the list
 * of live variables. ExtractVariableStore leaves the layout to the hobbuild helper and puts its
 * two ways of failing into words. StoreVariables decodes the result; its Authenticated argument
 * has to match the form of the store, because header size and field offsets depend on it.
 */
#include "vss.h"

#include <algorithm>
#include <cstring>

#include "host/hob_builders.h"
#include "startup/early_import.h"
#include "support/support.h"

namespace varsmm {

namespace {

// The states a live variable has: added, and added with its deletion begun (an update cut
// between marking the old copy and adding the new one).
constexpr uint8_t Added = HOB_VARIABLE_ADDED, AddedInDeletion = HOB_VARIABLE_ADDED & ~0x01;

bool Same(const VariableId& A, const VariableId& B) { return A.Name == B.Name && A.VendorGuid == B.VendorGuid; }

}  // namespace

bool ExtractVariableStore(const Bytes& File, Guid& HobGuid, Bytes& Store, std::string& Error) {
  EFI_GUID G;
  bool Fits = true;
  if (!hobbuild::VariableStoreHobFromFile(File, &G, &Store, &Fits)) {
    Error = "no variable store in the file (neither at its start nor behind a firmware-volume header)";
    return false;
  }
  if (!Fits) {
    Error = "the variable store's variables do not fit one HOB (at most 65,511 bytes); it cannot be imported";
    return false;
  }
  HobGuid = FromEfi(G);
  return true;
}

std::vector<StoreVariable> StoreVariables(const Bytes& Store, bool Authenticated) {
  struct Found {
    StoreVariable V;
    uint8_t State;
  };
  std::vector<Found> All;
  const size_t HeaderSize = Authenticated ? HOB_VARIABLE_HEADER_AUTH : HOB_VARIABLE_HEADER_PLAIN;
  // A store shorter than its own header gives End 0, so the walk never starts; otherwise the size
  // field can shorten the range but not stretch it past the buffer.
  size_t End = Store.size() >= HOB_STORE_HEADER_SIZE ? std::min<size_t>(Store.size(), ReadU32(Store.data() + 16)) : 0;
  size_t Offset = HOB_STORE_HEADER_SIZE;
  while (Offset + HeaderSize <= End && ReadU16(Store.data() + Offset) == HOB_VARIABLE_START_ID) {
    const uint8_t* H = Store.data() + Offset;
    uint32_t NameSize = ReadU32(H + (Authenticated ? 36 : 8)), DataSize = ReadU32(H + (Authenticated ? 40 : 12));
    // Fields still in the erased all-ones state mean the sizes can't be used, so only the header
    // is stepped over.
    if (H[2] == 0xFF || NameSize == 0xFFFFFFFF || DataSize == 0xFFFFFFFF || ReadU32(H + 4) == 0xFFFFFFFF) {
      Offset = (Offset + HeaderSize + 3) & ~(size_t)3;
      continue;
    }
    size_t NameAt = Offset + HeaderSize;
    // The sum is taken in 64 bits so two large sizes cannot wrap; the variables found before this
    // point are kept.
    if ((uint64_t)NameAt + NameSize + DataSize > End) break;
    if (H[2] == Added || H[2] == AddedInDeletion) {
      Found F;
      F.State = H[2];
      F.V.Attributes = ReadU32(H + 4);
      F.V.Id.VendorGuid = GuidFromBytes(H + (Authenticated ? 44 : 16));
      for (size_t I = 0; I + 1 < NameSize; I += 2) {
        char16_t C = (char16_t)(Store[NameAt + I] | Store[NameAt + I + 1] << 8);
        if (!C) break;
        F.V.Id.Name.push_back(C);
      }
      F.V.Data.assign(Store.begin() + (long)(NameAt + NameSize), Store.begin() + (long)(NameAt + NameSize + DataSize));
      F.V.TimeStamp.assign(16, 0);
      if (Authenticated) std::memcpy(F.V.TimeStamp.data(), H + 16, 16);
      All.push_back(F);
    }
    // Headers start on 4-byte boundaries: data ending at 101 puts the next one at 104.
    Offset = (NameAt + NameSize + DataSize + 3) & ~(size_t)3;
  }
  // Needs the full list, since the added copy may lie before or after the one in deletion. Among
  // the copies left, the first in the store wins.
  std::vector<StoreVariable> Live;
  for (const Found& F : All) {
    bool Superseded = false;
    for (const Found& G : All)
      if (&G != &F && Same(G.V.Id, F.V.Id) && F.State == AddedInDeletion && G.State == Added)
        Superseded = true;
    bool Twin = false;
    for (const StoreVariable& L : Live) Twin |= Same(L.Id, F.V.Id);
    if (!Superseded && !Twin) Live.push_back(F.V);
  }
  return Live;
}

}  // namespace varsmm
