/*
 * Fills a flash store once through the driver's own SetVariable, keeps the resulting bytes, and
 * boots platforms from that copy for measurement. Get and GetFull share one current world, and
 * Restore and PrepareBoot rewind it to its saved bytes. Free space and index figures come from the
 * global gState, so they describe the driver as it last booted. The rest answers the same buffer
 * layouts from a hash map: a Put function writes a request, and an Ideal handler copies it to the
 * SMRAM side, looks it up and writes the result back into the request buffer.
 */
#include "bench/world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/variable_comm.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "state.h"

namespace vbench {

namespace {

// One word per initial letter, so the variables spread over the name index's buckets as a
// platform's names do (Boot####, Setup, Lang...), not all in one.
const char* const kWords[26] = {"Audio",  "Boot",  "Console", "Driver", "Error", "Fan",   "Gpio",
                                "Hdd",    "Input", "Jumper",  "Key",    "Lang",  "Memory", "Network",
                                "Option", "Pci",   "Quiet",   "Raid",   "Setup", "Tpm",   "Usb",
                                "Video",  "Wake",  "Xhci",    "Yield",  "Zone"};

EFI_GUID VendorGuid(uint32_t N) {
  EFI_GUID G{};
  G.Data1 = 0x6B1E0000u + N;
  G.Data2 = 0x51C3;
  G.Data3 = 0x4A7D;
  for (int I = 0; I < 8; I++) G.Data4[I] = uint8_t(0x90 + 3 * I + N);
  return G;
}

// A linear congruential generator, so the same size and seed give the same bytes in every run.
// Each byte comes from bits 16 to 23, because the lowest bits of such a generator repeat after
// very short periods.
std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> V(Size);
  uint32_t X = Seed * 2654435761u + 7;
  for (auto& B : V) {
    X = X * 1103515245u + 12345u;
    B = uint8_t(X >> 16);
  }
  return V;
}

// The pool override is parsed with base 0, so decimal and 0x forms both work; text that is not a
// number gives 0, which means no index.
HostOptions Options(uint64_t StoreSize) {
  HostOptions O;
  O.StoreSize = StoreSize;
  // Room for the largest stores (1 MiB: its image, three scratch slots, the index).
  O.SmramSize = 32ull << 20;
  // VARSMM_BENCH_INDEX_POOL=65536 measures the platform setting of a fixed node pool that exit
  // boot services switches off (0: no index at all).
  if (const char* Pool = std::getenv("VARSMM_BENCH_INDEX_POOL")) O.IndexFixedPool = uint32_t(std::strtoul(Pool, nullptr, 0));
  return O;
}

// Worlds keep pointers to these values; a std::map does not move its elements when others are
// added.
std::map<std::string, std::vector<uint8_t>>& Images() {
  static std::map<std::string, std::vector<uint8_t>> M;
  return M;
}
std::map<std::string, std::pair<std::vector<Var>, Var>>& FullContents() {
  static std::map<std::string, std::pair<std::vector<Var>, Var>> M;
  return M;
}
std::unique_ptr<World>& Current() {
  static std::unique_ptr<World> W;
  return W;
}

// Bytes a write of RecordSize bytes may still take in the non-volatile store without a rebuild.
uint64_t FreeForRecords() {
  const VariableStore* S = gState.Store.Set.NvStore;
  if (S == nullptr) return 0;
  // Keeps back 16 bytes for each GUID in the store, 16 for one more, and 10 further bytes: with
  // four GUIDs the limit lies 90 bytes below the end.
  const uint8_t* Limit = S->Base + S->Size - 16ull * (S->GuidCount + 1) - 10;
  // Compared before subtracting, since records past the limit would wrap the unsigned result to a
  // huge size.
  return Limit > S->RecordEnd ? uint64_t(Limit - S->RecordEnd) : 0;
}

}  // namespace

void Expect(EFI_STATUS Got, EFI_STATUS Want, const char* What) {
  if (Got == Want) return;
  std::fprintf(stderr, "varsmm_bench: %s returned 0x%llx, expected 0x%llx\n", What, (unsigned long long)Got,
               (unsigned long long)Want);
  std::exit(1);
}

const std::vector<Var>& Variables(size_t N) {
  static std::map<size_t, std::vector<Var>> Cache;
  auto It = Cache.find(N);
  if (It != Cache.end()) return It->second;
  std::vector<Var> Out;
  Out.reserve(N);
  for (size_t I = 0; I < N; I++) {
    char Name[32];
    // Variable 42 becomes "Quiet0001": 42 % 26 picks the word, 42 / 26 the number, so no two
    // indexes share a name.
    std::snprintf(Name, sizeof(Name), "%s%04X", kWords[I % 26], unsigned(I / 26));
    Var V;
    V.Name.assign(Name, Name + std::strlen(Name));
    V.Guid = VendorGuid(uint32_t(I % 4));
    V.Data = Pattern(kDataSize, uint32_t(I));
    Out.push_back(std::move(V));
  }
  return Cache.emplace(N, std::move(Out)).first->second;
}

uint64_t StoreSizeFor(size_t N) {
  // A record: 10-byte header, GUID index, one-byte name with its terminator, data.
  uint64_t Need = 0;
  for (const Var& V : Variables(N)) Need += 10 + 1 + V.Name.size() + 1 + V.Data.size();
  // For 1,000 variables the records take 52,577 bytes and this makes 78,865, which is over 64 KiB,
  // so the size doubles once to 128 KiB.
  Need += Need / 2;
  uint64_t Size = 64 * 1024;
  while (Size < Need) Size *= 2;
  return Size;
}

// The old platform is destroyed before the next is constructed, because both would use the same
// global driver state. An empty Image leaves the flash as the new platform made it; otherwise the
// bytes must be in place before driver entry runs.
void World::Boot(const std::vector<uint8_t>& Image, uint64_t StoreSize) {
  P_.reset();
  C_.reset();
  P_ = std::make_unique<HostPlatform>(Options(StoreSize));
  if (!Image.empty()) P_->Flash().Bytes() = Image;
  Expect(P_->Boot(), EFI_SUCCESS, "driver entry");
  C_ = std::make_unique<VariableClient>(*P_);
}

void World::EnterPhase() {
  if (When_ != Phase::Runtime) return;
  P_->SignalSmmProtocol(EfiSmmReadyToLockGuid);
  P_->SignalEventGroup(EfiEventGroupExitBootServicesGuid);
  Expect(C_->ExitBootServices(), EFI_SUCCESS, "exit boot services");
  P_->SignalSmmProtocol(SmmExitBootServicesProtocolGuid);
  P_->ClearCalls();
  // What ready-to-lock writes is part of the boot, not of the requests measured after it.
  P_->Flash().ResetCounters();
}

World& World::Get(size_t N, uint64_t StoreSize, Phase When) {
  // The image key leaves out the phase: filling happens before EnterPhase, so boot and runtime
  // worlds can share one image.
  const std::string ImageKey = std::to_string(N) + "@" + std::to_string(StoreSize);
  const std::string Key = ImageKey + (When == Phase::Runtime ? "/runtime" : "/boot");
  std::unique_ptr<World>& W = Current();
  if (W && W->Key_ == Key) return *W;
  // References from an earlier call with another key end here.
  W.reset();
  W.reset(new World());
  W->Key_ = Key;
  W->When_ = When;
  W->Vars_ = &Variables(N);
  auto It = Images().find(ImageKey);
  if (It == Images().end()) {
    W->Boot({}, StoreSize);
    for (const Var& V : *W->Vars_) Expect(W->C_->SetVariable(V.Name, V.Guid, kAttributes, V.Data), EFI_SUCCESS, "fill");
    It = Images().emplace(ImageKey, W->P_->Flash().Bytes()).first;
  }
  W->Image_ = &It->second;
  // Boots again even straight after a fill, so a new image and a cached one start from the same
  // state.
  W->Boot(*W->Image_, StoreSize);
  W->EnterPhase();
  return *W;
}

World& World::GetFull(uint64_t StoreSize) {
  const std::string Key = "full@" + std::to_string(StoreSize);
  std::unique_ptr<World>& W = Current();
  if (W && W->Key_ == Key) return *W;
  W.reset();
  W.reset(new World());
  W->Key_ = Key;
  auto It = Images().find(Key);
  if (It == Images().end()) {
    // 1,000 live variables, then updates round the list until the next one no longer fits.
    std::vector<Var> Live = Variables(1000);
    W->Boot({}, StoreSize);
    for (const Var& V : Live) Expect(W->C_->SetVariable(V.Name, V.Guid, kAttributes, V.Data), EFI_SUCCESS, "fill");
    // The first write to an erased device formats the areas; only later erases are rebuilds.
    W->P_->Flash().ResetCounters();
    // An update is counted as a header and data without the name: 10 + 32 = 42 bytes.
    const uint64_t Update = 10 + kDataSize;
    for (uint32_t Round = 1;; Round++) {
      Var& V = Live[Round % Live.size()];
      // Tested before the write, so the image stops just short of a rebuild. Filler takes the next
      // variable's name and GUID with a new value, while Live keeps the value the store really
      // holds.
      if (FreeForRecords() < Update) {
        W->Filler = V;
        W->Filler.Data = Pattern(kDataSize, 0x5EED0000u + Round);
        break;
      }
      V.Data = Pattern(kDataSize, Round << 12);
      Expect(W->C_->SetVariable(V.Name, V.Guid, kAttributes, V.Data), EFI_SUCCESS, "update");
      // A rebuild would reclaim the superseded values that this loop is piling up, so the image
      // would not be full.
      if (W->P_->Flash().Count.BytesErased != 0) {
        std::fprintf(stderr, "varsmm_bench: the store rebuilt while it was being filled (round %u, free %llu)\n", Round, (unsigned long long)FreeForRecords());
        std::exit(1);
      }
    }
    // Saved with the image, because a later call that finds the image cached skips the loop and
    // still needs the final values and Filler.
    FullContents()[Key] = {Live, W->Filler};
    It = Images().emplace(Key, W->P_->Flash().Bytes()).first;
  }
  W->Vars_ = &FullContents()[Key].first;
  W->Filler = FullContents()[Key].second;
  W->Image_ = &It->second;
  W->Boot(*W->Image_, StoreSize);
  return *W;
}

// Images and variable lists stay cached, so the next Get boots without filling again.
void World::Drop() { Current().reset(); }

// Keeps the platform object but replaces the client, so a reference from Client() must be fetched
// again. In a boot-phase world the counters include what driver entry writes; in a runtime world
// EnterPhase clears them once more.
void World::Restore() {
  P_->Reset();
  P_->Flash().Bytes() = *Image_;
  P_->Flash().ResetCounters();
  Expect(P_->Boot(), EFI_SUCCESS, "driver entry");
  C_ = std::make_unique<VariableClient>(*P_);
  EnterPhase();
}

// The client is not replaced and the phase is not entered; Restore does both.
void World::PrepareBoot() {
  P_->Reset();
  P_->Flash().Bytes() = *Image_;
  P_->Flash().ResetCounters();
  P_->Prepare();
}

uint64_t World::SmramInUse() const {
  uint64_t Sum = 0;
  for (const auto& [Address, Size] : P_->SmramPool()) Sum += Size;
  for (const auto& [Address, Size] : P_->SmramPages()) Sum += Size;
  return Sum;
}

uint64_t World::Unindexed() {
  const NameIndex& I = gState.Store.Index;
  return I.Counted > I.Nodes ? I.Counted - I.Nodes : 0;
}

// Without an active index this and IndexNodes report 0 and ignore whatever the index structure
// still holds.
uint64_t World::IndexHeld() { return gState.Store.ActiveIndex ? IndexSmramHeld() : 0; }

uint64_t World::IndexNodes() { return gState.Store.ActiveIndex ? gState.Store.Index.Nodes : 0; }

uint64_t World::Remaining() { return FreeForRecords(); }

// ---- The ideal baseline

bool Key::operator==(const Key& O) const {
  return Name == O.Name && std::memcmp(&Guid, &O.Guid, sizeof(EFI_GUID)) == 0;
}

// Reads the GUID as two words through memcpy, as its alignment may be too small for a direct load.
// Multiplying one half keeps equal halves from cancelling out in the XOR.
size_t KeyHash::operator()(const Key& K) const {
  uint64_t G[2];
  std::memcpy(G, &K.Guid, sizeof(G));
  return std::hash<std::u16string_view>{}(K.Name) ^ (G[0] * 0x9E3779B97F4A7C15ull) ^ G[1];
}

// Order is complete before the map takes views of its names: a short string can keep its
// characters inside the object, so growing the vector later would leave the keys dangling.
IdealStore::IdealStore(const std::vector<Var>& Vars) {
  Order.reserve(Vars.size());
  for (const Var& V : Vars) Order.push_back({V.Name, V.Guid, kAttributes, V.Data});
  Map.reserve(Order.size());
  for (size_t I = 0; I < Order.size(); I++) Map.emplace(Key{Order[I].Name, Order[I].Guid}, I);
}

namespace {
template <typename T>
T Load(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof(T));
  return V;
}
template <typename T>
void Store(uint8_t* P, T V) {
  std::memcpy(P, &V, sizeof(T));
}
// Size is in bytes and includes the terminator, so 18 bytes give the eight characters of
// "Boot0000". It must be at least 2, or the subtraction wraps.
std::u16string_view NameIn(const uint8_t* P, uint64_t Size) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(P), Size / 2 - 1);
}
}  // namespace

EFI_STATUS IdealGetVariable(IdealStore& S, uint8_t* Comm, uint8_t* Copy) {
  // Fixed part and name into SMRAM; the checks and the lookup use the copy.
  std::memcpy(Copy, Comm, sizeof(VarCommAccessVariable));
  const uint64_t NameSize = Load<uint64_t>(Copy + 0x20);
  const uint64_t Room = Load<uint64_t>(Copy + 0x28);
  std::memcpy(Copy + 48, Comm + 48, NameSize);
  EFI_STATUS Status = EFI_NOT_FOUND;
  // When nothing is found, the caller's room is written back unchanged; otherwise the field
  // receives the value's real size, even if it did not fit.
  uint64_t Size = Room;
  auto It = S.Map.find(Key{NameIn(Copy + 48, NameSize), Load<EFI_GUID>(Copy + 8)});
  if (It != S.Map.end()) {
    const IdealStore::Entry& E = S.Order[It->second];
    Size = E.Data.size();
    if (Size > Room) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else {
      // The value goes right behind the name in the request buffer: after an 18-byte name it
      // starts at offset 66.
      std::memcpy(Comm + 48 + NameSize, E.Data.data(), Size);
      Status = EFI_SUCCESS;
    }
    Store<uint32_t>(Comm + 0x18, E.Attributes);
  }
  Store<uint64_t>(Comm + 0x28, Size);
  // The status replaces the function number at the start of the request; the ideal handlers do not
  // read that number.
  Store<uint64_t>(Comm, Status);
  return Status;
}

EFI_STATUS IdealGetNextVariableName(IdealStore& S, uint8_t* Comm, uint8_t* Copy) {
  std::memcpy(Copy, Comm, sizeof(VarCommVariableName));
  const uint64_t Room = Load<uint64_t>(Copy + 0x08);
  std::memcpy(Copy + 32, Comm + 32, Room);
  const char16_t* Prev = reinterpret_cast<const char16_t*>(Copy + 32);
  size_t Next = 0;
  // An empty name starts the enumeration at the first entry, whatever the GUID. Any other name
  // must be in the map, and the entry after it is returned.
  if (Prev[0] != 0) {
    auto It = S.Map.find(Key{std::u16string_view(Prev), Load<EFI_GUID>(Copy + 0x10)});
    if (It == S.Map.end()) {
      Store<uint64_t>(Comm, EFI_NOT_FOUND);
      return EFI_NOT_FOUND;
    }
    Next = It->second + 1;
  }
  if (Next >= S.Order.size()) {
    Store<uint64_t>(Comm, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  const IdealStore::Entry& E = S.Order[Next];
  const uint64_t Need = 2 * (E.Name.size() + 1);
  // Replaces the offered room with the size needed, also on failure. A caller that loops must
  // write the room again, or a longer next name would be refused.
  Store<uint64_t>(Comm + 0x08, Need);
  if (Need > Room) {
    Store<uint64_t>(Comm, EFI_BUFFER_TOO_SMALL);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Comm + 32, E.Name.c_str(), Need);
  std::memcpy(Comm + 0x10, &E.Guid, sizeof(EFI_GUID));
  Store<uint64_t>(Comm, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Only replaces the value of a known variable and never inserts, which keeps Order and the map's
// views stable. A data size of 0 leaves an entry with an empty value.
EFI_STATUS IdealSetVariable(IdealStore& S, uint8_t* Comm, uint8_t* Copy) {
  std::memcpy(Copy, Comm, sizeof(VarCommAccessVariable));
  const uint64_t NameSize = Load<uint64_t>(Copy + 0x20);
  const uint64_t DataSize = Load<uint64_t>(Copy + 0x28);
  std::memcpy(Copy + 48, Comm + 48, NameSize + DataSize);
  EFI_STATUS Status = EFI_NOT_FOUND;
  auto It = S.Map.find(Key{NameIn(Copy + 48, NameSize), Load<EFI_GUID>(Copy + 8)});
  if (It != S.Map.end()) {
    IdealStore::Entry& E = S.Order[It->second];
    E.Data.assign(Copy + 48 + NameSize, Copy + 48 + NameSize + DataSize);
    E.Attributes = Load<uint32_t>(Copy + 0x18);
    Status = EFI_SUCCESS;
  }
  Store<uint64_t>(Comm, Status);
  return Status;
}

size_t PutGetVariable(Buffers& B, const Var& V) {
  uint8_t* Comm = B.CommBytes();
  const uint64_t NameSize = 2 * (V.Name.size() + 1);
  Store<uint64_t>(Comm, VAR_COMM_GET_VARIABLE);
  std::memcpy(Comm + 8, &V.Guid, sizeof(EFI_GUID));
  Store<uint32_t>(Comm + 0x18, 0);
  Store<uint64_t>(Comm + 0x20, NameSize);
  // Offers exactly the value's size as room, so an unchanged value just fits. The returned size
  // counts that room: 48 + 18 + 32 = 98 bytes for "Boot0000".
  Store<uint64_t>(Comm + 0x28, V.Data.size());
  std::memcpy(Comm + 48, V.Name.c_str(), NameSize);
  return 48 + NameSize + V.Data.size();
}

size_t PutGetNextVariableName(Buffers& B, const std::u16string& Name, const EFI_GUID& Guid) {
  uint8_t* Comm = B.CommBytes();
  Store<uint64_t>(Comm, VAR_COMM_GET_NEXT_VARIABLE_NAME);
  Store<uint64_t>(Comm + 0x08, kNameRoom);
  std::memcpy(Comm + 0x10, &Guid, sizeof(EFI_GUID));
  // Clears the whole room, since the handler copies all of it and leftovers of a longer name would
  // go along. The name and its terminator must fit in these 512 bytes.
  std::memset(Comm + 32, 0, kNameRoom);
  std::memcpy(Comm + 32, Name.c_str(), 2 * (Name.size() + 1));
  return 32 + kNameRoom;
}

// Nothing here checks the buffer, so B must have been built for at least the size returned.
size_t PutSetVariable(Buffers& B, const Var& V, const std::vector<uint8_t>& Data) {
  uint8_t* Comm = B.CommBytes();
  const uint64_t NameSize = 2 * (V.Name.size() + 1);
  Store<uint64_t>(Comm, VAR_COMM_SET_VARIABLE);
  std::memcpy(Comm + 8, &V.Guid, sizeof(EFI_GUID));
  Store<uint32_t>(Comm + 0x18, kAttributes);
  Store<uint32_t>(Comm + 0x1C, 0);
  Store<uint64_t>(Comm + 0x20, NameSize);
  Store<uint64_t>(Comm + 0x28, Data.size());
  std::memcpy(Comm + 48, V.Name.c_str(), NameSize);
  std::memcpy(Comm + 48 + NameSize, Data.data(), Data.size());
  return 48 + NameSize + Data.size();
}

}  // namespace vbench
