// Every byte a refused request must leave alone: the flash, each store image of the driver's
// set in SMRAM, the pre-SMM stage's two images (the mirror) and, when asked for, the set's
// descriptor bytes. Header-only and without GoogleTest, so that the fuzz targets share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/platform.h"
#include "state.h"

namespace testkit {

struct StoreSnapshot {
  std::vector<uint8_t> Flash;
  std::vector<std::vector<uint8_t>> Stores;  // in the set's order
  std::vector<uint8_t> StoreRoles;           // a StoreRole each, for the messages
  std::vector<uint8_t> PeerNv, PeerVolatile;
  std::vector<uint8_t> Set;  // the StoreSet descriptor; empty unless taken WithDescriptors
  bool operator==(const StoreSnapshot&) const = default;
};

enum SnapshotParts : unsigned { WithDescriptors = 1 };

enum StoreRole : uint8_t { NonVolatileStore, VolatileStore, DefaultsStore, OtherStore };

inline uint8_t RoleOf(const StoreSet& Set, uint32_t I) {
  const VariableStore* St = &Set.Stores[I];
  return St == Set.NvStore ? NonVolatileStore
         : St == Set.VolatileStore ? VolatileStore
         : (St->StoreFlags & STORE_READ_ONLY) ? DefaultsStore
                                              : OtherStore;
}

inline std::string StoreName(size_t I, uint8_t Role) {
  static const char* const Names[] = {"non-volatile", "volatile", "defaults", "other"};
  return "store " + std::to_string(I) + " (" + Names[Role & 3] + ")";
}

inline StoreSnapshot TakeStoreSnapshot(HostPlatform& P, unsigned Parts = 0) {
  StoreSnapshot S;
  S.Flash = P.Flash().Bytes();
  const StoreSet& Set = gState.Store.Set;
  for (uint32_t I = 0; I < Set.StoreCount && I < STORE_SET_CAPACITY; I++) {
    const VariableStore& St = Set.Stores[I];
    S.Stores.push_back(St.Base ? std::vector<uint8_t>(St.Base, St.Base + St.Size) : std::vector<uint8_t>());
    S.StoreRoles.push_back(RoleOf(Set, I));
  }
  S.PeerNv = P.Peer().NvImage;
  S.PeerVolatile = P.Peer().VolatileImage;
  if (Parts & WithDescriptors) {
    S.Set.assign(reinterpret_cast<const uint8_t*>(&Set), reinterpret_cast<const uint8_t*>(&Set) + sizeof(Set));
  }
  return S;
}

// The snapshot without the enumeration hints in the descriptor (EnumStoreIndex and each
// store's EnumCursor), which any reader may move without changing a result.
inline StoreSnapshot WithoutEnumerationHints(StoreSnapshot S) {
  if (S.Set.size() == sizeof(StoreSet)) {
    std::memset(S.Set.data() + offsetof(StoreSet, EnumStoreIndex), 0, sizeof(StoreSet::EnumStoreIndex));
    const size_t CursorSize = sizeof(VariableStore::EnumCursor);
    for (size_t I = 0; I < STORE_SET_CAPACITY; I++) {
      std::memset(S.Set.data() + offsetof(StoreSet, Stores) + I * sizeof(VariableStore) +
                      offsetof(VariableStore, EnumCursor),
                  0, CursorSize);
    }
  }
  return S;
}

// Where two byte strings first differ, as "<What> byte 0x1f40: 0xff before, 0x3c after", or ""
// when they are equal.
inline std::string FirstByteDifference(const char* What, const std::vector<uint8_t>& Before,
                                       const std::vector<uint8_t>& After) {
  char Text[160];
  const size_t Common = Before.size() < After.size() ? Before.size() : After.size();
  for (size_t I = 0; I < Common; I++) {
    if (Before[I] != After[I]) {
      std::snprintf(Text, sizeof(Text), "%s byte 0x%zx: 0x%02x before, 0x%02x after", What, I, Before[I], After[I]);
      return Text;
    }
  }
  if (Before.size() != After.size()) {
    std::snprintf(Text, sizeof(Text), "%s: 0x%zx bytes before, 0x%zx after", What, Before.size(), After.size());
    return Text;
  }
  return "";
}

// The field of the StoreSet descriptor that holds byte Offset.
inline std::string DescriptorField(size_t Offset) {
  struct Field {
    size_t At;
    const char* Name;
  };
  static const Field SetFields[] = {
      {offsetof(StoreSet, SetFlags), "SetFlags"},       {offsetof(StoreSet, StoreCount), "StoreCount"},
      {offsetof(StoreSet, EnumStoreIndex), "EnumStoreIndex"}, {offsetof(StoreSet, Reserved1), "Reserved1"},
      {offsetof(StoreSet, NvStore), "NvStore"},         {offsetof(StoreSet, VolatileStore), "VolatileStore"},
      {offsetof(StoreSet, ScratchBase), "ScratchBase"}, {offsetof(StoreSet, ScratchSize), "ScratchSize"},
      {offsetof(StoreSet, Reserved2), "Reserved2"}};
  static const Field StoreFields[] = {
      {offsetof(VariableStore, Base), "Base"},           {offsetof(VariableStore, Size), "Size"},
      {offsetof(VariableStore, GuidTop), "GuidTop"},     {offsetof(VariableStore, RecordEnd), "RecordEnd"},
      {offsetof(VariableStore, FirstRecord), "FirstRecord"}, {offsetof(VariableStore, GuidCount), "GuidCount"},
      {offsetof(VariableStore, LastWriteSize), "LastWriteSize"}, {offsetof(VariableStore, Reserved1), "Reserved1"},
      {offsetof(VariableStore, EnumCursor), "EnumCursor"}, {offsetof(VariableStore, StoreFlags), "StoreFlags"},
      {offsetof(VariableStore, Reserved2), "Reserved2"}, {offsetof(VariableStore, HeaderSize), "HeaderSize"},
      {offsetof(VariableStore, Access), "Access"}};
  auto Last = [](const Field* F, size_t N, size_t At) {
    const char* Name = F[0].Name;
    for (size_t I = 0; I < N && F[I].At <= At; I++) Name = F[I].Name;
    return Name;
  };
  const size_t Stores = offsetof(StoreSet, Stores);
  if (Offset >= Stores && Offset < Stores + sizeof(StoreSet::Stores)) {
    const size_t I = (Offset - Stores) / sizeof(VariableStore);
    return "Stores[" + std::to_string(I) + "]." +
           Last(StoreFields, sizeof(StoreFields) / sizeof(StoreFields[0]), (Offset - Stores) % sizeof(VariableStore));
  }
  return Last(SetFields, sizeof(SetFields) / sizeof(SetFields[0]), Offset);
}

// The first place where After differs from Before, or "" when they are the same.
inline std::string FirstDifference(const StoreSnapshot& Before, const StoreSnapshot& After) {
  std::string D = FirstByteDifference("flash", Before.Flash, After.Flash);
  if (!D.empty()) return D;
  if (Before.Stores.size() != After.Stores.size()) {
    return "the set held " + std::to_string(Before.Stores.size()) + " stores before, " +
           std::to_string(After.Stores.size()) + " after";
  }
  for (size_t I = 0; I < Before.Stores.size(); I++) {
    const std::string Name = StoreName(I, After.StoreRoles[I]);
    if (Before.StoreRoles[I] != After.StoreRoles[I]) return Name + " was " + StoreName(I, Before.StoreRoles[I]) + " before";
    D = FirstByteDifference(Name.c_str(), Before.Stores[I], After.Stores[I]);
    if (!D.empty()) return D;
  }
  D = FirstByteDifference("pre-SMM non-volatile image", Before.PeerNv, After.PeerNv);
  if (D.empty()) D = FirstByteDifference("pre-SMM volatile image", Before.PeerVolatile, After.PeerVolatile);
  if (!D.empty()) return D;
  D = FirstByteDifference("store set descriptor", Before.Set, After.Set);
  if (!D.empty() && Before.Set.size() == sizeof(StoreSet) && After.Set.size() == sizeof(StoreSet)) {
    size_t I = 0;
    while (Before.Set[I] == After.Set[I]) I++;
    D += " (" + DescriptorField(I) + ")";
  }
  return D;
}

}  // namespace testkit
