// Seeded model test: random sets, appends, deletes, reads, enumerations and reboots over a
// small store that rebuilds often, compared after every step with a plain map of what every
// variable must read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "host/platform.h"
#include "platform/guids.h"
#include "services/get_variable.h"
#include "store/index.h"
#include "update/rebuild.h"
#include "update/write_rig.h"

using wrig::Rig;

namespace {

const EFI_GUID VendorA = {0xC1C1C1C1, 0x1111, 0x2222, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID VendorB = {0xC2C2C2C2, 0x1111, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

using Key = std::pair<std::u16string, std::string>;
using Values = std::map<Key, std::vector<uint8_t>>;

// Volatile has to agree with bit 0 of Attributes, the non-volatile bit: 7 and 3 go to the flash
// store, 6 and 2 to the volatile one. The model picks its map by this flag alone.
struct NameSpec {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  bool Volatile;
};

// Keeps one map per place a value can come from. Requests change own_ and vol_ only; the defaults
// and containers stay fixed after construction, so a dropped value uncovers whatever lies below
// it.
class Model {
 public:
  Model(const wrig::Geometry& G, const Values& Containers) : geo_(G), containers_(Containers) {
    // Without defaults std_ and mfg_ stay empty, and the lookups fall through them with no special
    // case.
    if (!G.Defaults) return;
    for (auto& V : hostdefaults::StandardDefaults()) std_[{V.Name, wrig::GuidKey(V.Guid)}] = V.Data;
    for (auto& V : hostdefaults::ManufacturingDefaults()) mfg_[{V.Name, wrig::GuidKey(V.Guid)}] = V.Data;
  }

  // What a read answers: the first store in the search order that holds the variable.
  const std::vector<uint8_t>* Visible(const Key& K) const {
    if ((geo_.SetFlags & SET_MFG_MODE) && mfg_.count(K)) return &mfg_.at(K);
    if ((geo_.SetFlags & SET_DEFAULTS_FIRST) && std_.count(K)) return &std_.at(K);
    if (own_.count(K)) return &own_.at(K);
    if (containers_.count(K)) return &containers_.at(K);
    if (std_.count(K)) return &std_.at(K);
    if (vol_.count(K)) return &vol_.at(K);
    return nullptr;
  }
  // The value the core sees as current for a write (its own value, else the visible default).
  const std::vector<uint8_t>* Current(const Key& K, bool Volatile) const {
    if (Volatile) return vol_.count(K) ? &vol_.at(K) : nullptr;
    // The own value comes before Visible, because with SET_DEFAULTS_FIRST a read answers the
    // default even when an own value exists, while an append must still extend the own value.
    if (own_.count(K)) return &own_.at(K);
    return Visible(K);
  }
  bool HasOwn(const Key& K, bool Volatile) const { return Volatile ? vol_.count(K) != 0 : own_.count(K) != 0; }

  Values All() const {
    Values Out;
    std::vector<const Values*> Order;
    if (geo_.SetFlags & SET_MFG_MODE) Order.push_back(&mfg_);
    if (geo_.SetFlags & SET_DEFAULTS_FIRST) Order.push_back(&std_);
    Order.push_back(&own_);
    Order.push_back(&containers_);
    if (!(geo_.SetFlags & SET_DEFAULTS_FIRST)) Order.push_back(&std_);
    Order.push_back(&vol_);
    for (const Values* M : Order) {
      // emplace leaves a key that is already present alone, so the first map in Order wins, which
      // gives the same precedence as Visible.
      for (auto& [K, V] : *M) Out.emplace(K, V);
    }
    return Out;
  }

  void Put(const Key& K, bool Volatile, std::vector<uint8_t> V) { (Volatile ? vol_ : own_)[K] = std::move(V); }
  void Drop(const Key& K, bool Volatile) { (Volatile ? vol_ : own_).erase(K); }
  void Reboot() { vol_.clear(); }
  size_t OwnBytes() const {
    size_t N = 0;
    // Estimates the live record size: data, an 11-byte header, and the name at one byte per
    // character plus its null. Alpha with 100 bytes of data counts 100 + 11 + 5 + 1 = 117.
    // Superseded records are not counted.
    for (auto& [K, V] : own_) N += V.size() + 11 + K.first.size() + 1;
    return N;
  }

 private:
  wrig::Geometry geo_;
  Values containers_, std_, mfg_, own_, vol_;
};

// Marks a variable only in Got with +, one only in Want with - and a changed value with ~ and both
// sizes. Equal maps give no text, so callers compare with "". Only names are printed, not GUIDs.
std::string Diff(const Values& Got, const Values& Want) {
  std::string Out;
  auto Name = [](const std::u16string& N) { return std::string(N.begin(), N.end()); };
  for (auto& [K, V] : Got) {
    auto It = Want.find(K);
    if (It == Want.end()) {
      Out += " +" + Name(K.first);
    } else if (It->second != V) {
      Out += " ~" + Name(K.first) + "[" + std::to_string(V.size()) + " vs " + std::to_string(It->second.size()) + "]";
    }
  }
  for (auto& [K, V] : Want) {
    if (!Got.count(K)) Out += " -" + Name(K.first);
  }
  return Out;
}

struct ModelCase {
  const char* Label;
  wrig::Geometry Geo;
};

// Sends each request to the rig and applies its expected effect to the model, then compares the
// two. The label, seed and step in the trace identify a failing request.
void RunModel(const ModelCase& C, uint32_t Seed, int Steps) {
  SCOPED_TRACE(testing::Message() << C.Label << " seed " << Seed);
  Rig R(C.Geo);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  Values Containers;
  // The container bytes are taken from the first boot as given, since the model has no other
  // source for them; from then on they must not change.
  for (auto& [K, V] : R.All()) {
    if (K.first == u"StdDefaults" || K.first == u"MfgDefaults") Containers[K] = V;
  }
  ASSERT_EQ(Containers.size(), C.Geo.Defaults ? 2u : 0u);
  Model M(C.Geo, Containers);
  ASSERT_EQ(Diff(R.All(), M.All()), "");

  std::vector<NameSpec> Names = {
      {u"Alpha", VendorA, 7, false},  {u"Bravo", VendorA, 3, false},     {u"Charlie", VendorA, 7, false},
      {u"Delta", VendorB, 3, false},  {u"EchoEchoEcho", VendorB, 7, false}, {u"F", VendorA, 3, false},
      {u"Setup", hostdefaults::SetupGuid, 7, false}, {u"VolOne", VendorA, 6, true}, {u"VolTwo", VendorB, 2, true},
  };
  std::mt19937 Rng(Seed);
  auto Pick = [&](uint32_t N) { return (uint32_t)(Rng() % N); };
  // A third of the store, 0x1000 bytes for a 0x3000 store. Live data stays far enough below the
  // limit that each set must succeed, while superseded records fill the rest and force rebuilds.
  const size_t Budget = R.Geo().StoreSize / 3;
  uint64_t Rebuilds = 0;
  uint64_t Area = R.MainArea();

  for (int Step = 0; Step < Steps; Step++) {
    SCOPED_TRACE(Step);
    const NameSpec& N = Names[Pick((uint32_t)Names.size())];
    Key K = {N.Name, wrig::GuidKey(N.Guid)};
    uint32_t Op = Pick(100);
    if (Op < 45) {  // set
      // At least one byte, because a set without data would be a deletion.
      std::vector<uint8_t> V = wrig::Pattern(1 + Pick(N.Volatile ? 900 : 400), Rng());
      const std::vector<uint8_t>* Old = M.HasOwn(K, N.Volatile) ? M.Current(K, N.Volatile) : nullptr;
      // The replaced value is already in OwnBytes, so it is taken off: 4000 in use, 300 replaced
      // by 350 gives 4050, within 4096. A default being overridden is not in OwnBytes, hence Old
      // is null for it.
      if (!N.Volatile && M.OwnBytes() + V.size() - (Old ? Old->size() : 0) > Budget) continue;
      ASSERT_EQ(R.Set(N.Name, N.Guid, N.Attributes, V), EFI_SUCCESS);
      // A variable without a value of its own that is written with its default stays a default.
      const std::vector<uint8_t>* Cur = M.Current(K, N.Volatile);
      if (!M.HasOwn(K, N.Volatile) && Cur != nullptr && *Cur == V) continue;
      M.Put(K, N.Volatile, V);
    } else if (Op < 60) {  // append
      std::vector<uint8_t> V = wrig::Pattern(Pick(120), Rng());
      const std::vector<uint8_t>* Cur = M.Current(K, N.Volatile);
      // An append to a variable that only has a default starts from that default, and the joined
      // bytes become its own value.
      std::vector<uint8_t> Want = Cur ? *Cur : std::vector<uint8_t>{};
      if (!N.Volatile && M.OwnBytes() + Want.size() + V.size() > Budget) continue;
      ASSERT_EQ(R.Set(N.Name, N.Guid, N.Attributes | EFI_VARIABLE_APPEND_WRITE, V), EFI_SUCCESS);
      // An empty append creates nothing, neither an empty variable nor an own copy of the default.
      if (V.empty() && !M.HasOwn(K, N.Volatile)) continue;
      Want.insert(Want.end(), V.begin(), V.end());
      M.Put(K, N.Volatile, Want);
    } else if (Op < 75) {  // delete
      // A visible default does not count: without an own value the delete answers EFI_NOT_FOUND.
      // After a successful delete the default shows again.
      EFI_STATUS Want = M.HasOwn(K, N.Volatile) ? EFI_SUCCESS : EFI_NOT_FOUND;
      ASSERT_EQ(R.Set(N.Name, N.Guid, 0, {}), Want);
      M.Drop(K, N.Volatile);
    } else if (Op < 88) {  // read
      std::vector<uint8_t> Got;
      const std::vector<uint8_t>* Want = M.Visible(K);
      EFI_STATUS S = R.Get(N.Name, N.Guid, &Got);
      if (Want == nullptr) {
        ASSERT_EQ(S, EFI_NOT_FOUND);
      } else {
        ASSERT_EQ(S, EFI_SUCCESS);
        ASSERT_TRUE(Got == *Want);
      }
    } else if (Op < 95) {  // enumerate
      ASSERT_EQ(Diff(R.All(), M.All()), "");
    } else {
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      M.Reboot();
    }
    // With a spare area a rebuild moves the store to the other area, so a changed address counts
    // as one. The count is checked for those cases only.
    if (R.MainArea() != Area) {
      Rebuilds++;
      Area = R.MainArea();
    }
    // A request must give back its scratch buffers on every path, or later rebuilds would run out
    // of slots.
    ASSERT_EQ(ScratchBusyMask(), 0);
    ASSERT_EQ(R.Flash().Count.NorViolations, 0u);
    ASSERT_EQ(Diff(R.All(), M.All()), "");
  }
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  M.Reboot();
  ASSERT_EQ(Diff(R.All(), M.All()), "");
  // A memory-backed store is judged by its status codes instead of erases, and has no flash image
  // to hand to the real start-up below.
  if (C.Geo.MemoryOnly) {
    EXPECT_GE(R.StatusCodes().CountOf(1, 0x03108001), 4u) << "the store hardly rebuilt";
    return;
  }
  EXPECT_GE(R.Flash().Count.Erases, 5u) << "the store hardly rebuilt";
  if (!C.Geo.Index) return;

  // The real start-up over the same flash shows the same variables.
  const Values Want = M.All();
  HostOptions O;
  O.StoreSize = C.Geo.StoreSize;
  O.SpareArea = C.Geo.Spare;
  O.HobFlags = C.Geo.SetFlags;
  if (C.Geo.Defaults) O.DefaultsFile = hostdefaults::BuiltinDefaultsFile();
  HostPlatform P(O);
  P.Prepare();
  // The image has to be in place before Boot, which reads the store from it.
  P.Flash().Bytes() = R.Flash().Bytes();
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  std::vector<CHAR16> Name(512, 0);
  EFI_GUID G = {};
  Values Got;
  for (;;) {
    // Size is reset for each call because the call overwrites it. Name and G carry the position of
    // the enumeration, so the loop must leave them untouched.
    UINTN Size = Name.size() * 2;
    EFI_STATUS S = GetNextVariableName(&Size, Name.data(), &G);
    if (S == EFI_NOT_FOUND) break;
    ASSERT_EQ(S, EFI_SUCCESS);
    std::vector<uint8_t> Data(0x10000);
    UINTN DataSize = Data.size();
    UINT32 A = 0;
    ASSERT_EQ(GetVariable(Name.data(), &G, &A, &DataSize, Data.data()), EFI_SUCCESS);
    Data.resize(DataSize);
    Got[{std::u16string(Name.data()), wrig::GuidKey(G)}] = Data;
  }
  // Start-up writes a few variables of its own (under other GUIDs); the rest must match.
  for (auto It = Got.begin(); It != Got.end();) {
    // Unexpected variables under the two test GUIDs are kept, so that Diff reports a deleted one
    // that came back.
    It = Want.count(It->first) || It->first.second == wrig::GuidKey(VendorA) ||
                 It->first.second == wrig::GuidKey(VendorB)
             ? std::next(It)
             : Got.erase(It);
  }
  Values WantNv;
  for (auto& [K, V] : Want) {
    if (K.first != u"VolOne" && K.first != u"VolTwo") WantNv[K] = V;
  }
  EXPECT_EQ(Diff(Got, WantNv), "");
  if (C.Geo.Spare) EXPECT_GE(Rebuilds, 4u);
}

// The geometry values are, in order, store size, spare area, flags, defaults, memory only, index
// and pool size. The exhausted pool has bytes for four nodes, fewer than the names in use, and
// reads must still be right.
const ModelCase Cases[] = {
    {"two areas", {0x3000, true, 0}},
    {"two areas, no defaults", {0x3000, true, 0, false}},
    {"one area", {0x3000, false, 0}},
    {"defaults first", {0x3000, true, SET_DEFAULTS_FIRST}},
    {"manufacturing", {0x3000, true, SET_MFG_MODE}},
    {"manufacturing, defaults first", {0x3000, true, SET_MFG_MODE | SET_DEFAULTS_FIRST}},
    {"no name index", {0x3000, true, 0, true, false, false}},
    {"fixed 64 KiB index pool", {0x3000, true, 0, true, false, true, INDEX_POOL_SIZE}},
    {"exhausted index pool", {0x3000, true, 0, true, false, true, 4 * sizeof(IndexNode)}},
    {"memory-backed store", {0x3000, false, 0, true, true, true}},
};

TEST(Model, RandomRequestsMatchAMap) {
  // Setting the variable to anything turns on the long run: 40 seeds of 3000 steps per case
  // instead of 3 of 600.
  int Seeds = std::getenv("VARSMM_EXHAUSTIVE") ? 40 : 3;
  int Steps = std::getenv("VARSMM_EXHAUSTIVE") ? 3000 : 600;
  for (const ModelCase& C : Cases) {
    for (int S = 1; S <= Seeds; S++) {
      RunModel(C, (uint32_t)S * 7919u, Steps);
      // A failed ASSERT only leaves RunModel, so the loop has to stop itself.
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
