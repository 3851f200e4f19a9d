// Whole-system model test: the driver booted on the host platform with the built-in defaults,
// driven as an operating system (through the variable SMI handler) and other SMM drivers
// (through the SMM variable protocol) would drive it, over a seeded random sequence of writes,
// reads, enumerations, phase changes, reboots and power cuts. After every step the driver's view
// is compared with a plain map of what every variable must be: the enumeration lists exactly
// the visible variables once each, every read answers the model's value and attributes, the
// pre-SMM stage's copies equal the driver's images, refused writes leave every store image and
// the flash byte-identical, and no write asks a flash bit to rise.
//
// The model admits what the design admits and nothing more: a power cut leaves the interrupted
// variable old or new; a store without a spare area that was erased in place may lose the
// variables not yet rewritten (the ones that remain must read as before). A refused or failed
// write changes nothing, and no variable disappears except by its own delete: full-store phases
// fill the store to the brim from outside SMM (the fillers then meet small and large writes,
// ready-to-lock, reboots and cuts like every other variable) and later delete the fillers again.
//
// VARSMM_EXHAUSTIVE=1 runs 24 seeds of 20000 steps; VARSMM_SYSTEM_SEED / VARSMM_SYSTEM_STEPS
// replay one seed, VARSMM_SYSTEM_TRACE=1 prints each step, VARSMM_SYSTEM_STATS=1 a summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/booted_driver.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "checks/checks.h"
#include "platform/smm.h"
#include "state.h"

#if defined(__SANITIZE_ADDRESS__)
#define SYSTEM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define SYSTEM_SANITIZED 1
#endif
#endif
#ifndef SYSTEM_SANITIZED
#define SYSTEM_SANITIZED 0
#endif

namespace {

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr uint32_t APPEND = EFI_VARIABLE_APPEND_WRITE;

const EFI_GUID MineA = {0x5E5E0001, 0x1234, 0x4321, {0xA0, 1, 2, 3, 4, 5, 6, 7}};
const EFI_GUID MineB = {0x5E5E0002, 0x1234, 0x4321, {0xB0, 1, 2, 3, 4, 5, 6, 7}};
const EFI_GUID FillerGuid = {0x5E5E0003, 0x1234, 0x4321, {0xC0, 1, 2, 3, 4, 5, 6, 7}};

using Key = std::pair<std::u16string, std::string>;  // name, the GUID's 16 bytes

std::string GuidBytes(const EFI_GUID& G) { return std::string(reinterpret_cast<const char*>(&G), sizeof(G)); }
EFI_GUID GuidOf(const std::string& Bytes) {
  EFI_GUID G;
  std::memcpy(&G, Bytes.data(), sizeof(G));
  return G;
}
std::string Narrow(const std::u16string& S) { return std::string(S.begin(), S.end()); }
std::string KeyText(const Key& K) { return Narrow(K.first) + "@" + GuidText(GuidOf(K.second)); }

struct Value {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  bool operator==(const Value&) const = default;
};
using Model = std::map<Key, Value>;

// The variables the sequence owns: a fixed attribute set per name, so a name is always either
// non-volatile or volatile.
struct Slot {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  // A variable of the built-in defaults: a delete shows the default again. Its value is
  // always two bytes (the rule of "Timeout").
  bool HasDefault = false;
};
std::vector<Slot> Slots() {
  std::vector<Slot> Out;
  const uint32_t Kinds[] = {NV | BS | RT, NV | BS, NV | BS | RT, BS | RT, NV | BS | RT, BS};
  for (int I = 0; I < 18; I++) {
    std::u16string Name = u"Sys";
    Name += char16_t(u'A' + I);
    if (I % 4 == 3) Name += u"WithALongerName";
    if (I == 14) {  // longer than the client's first name buffer
      for (int J = 0; J < 290; J++) Name += char16_t(u'a' + J % 26);
    }
    Out.push_back({Name, I % 2 ? MineB : MineA, Kinds[I % 6]});
  }
  Out.push_back({u"Timeout", EFI_GLOBAL_VARIABLE, NV | BS | RT, true});
  return Out;
}

// Every byte of every store image, the flash and the pre-SMM images: a refused request must
// leave them as they were.
using Images = testkit::StoreSnapshot;

struct Config {
  const char* Name;
  uint64_t StoreSize;
  bool Spare;
  // The platform's name-index setting: unset grows with the stores; 0 no index; else a fixed
  // pool of that many bytes.
  std::optional<uint32_t> IndexFixedPool = std::nullopt;
};

bool Trace() { return std::getenv("VARSMM_SYSTEM_TRACE") != nullptr; }

bool Exhaustive() {
  const char* E = std::getenv("VARSMM_EXHAUSTIVE");
  return E != nullptr && E[0] == '1';
}

class SystemRun {
 public:
  SystemRun(const Config& C, uint32_t Seed) : cfg_(C), rng_(Seed), slots_(Slots()) {
    ResetDriverState();
    HostOptions O;
    O.StoreSize = C.StoreSize;
    O.SpareArea = C.Spare;
    O.DefaultsFile = hostdefaults::BuiltinDefaultsFile();
    O.SmramSize = 2ull << 20;  // enough for these stores; keeps a reboot cheap
    O.IndexFixedPool = C.IndexFixedPool;
    P_ = std::make_unique<HostPlatform>(O);
    EXPECT_EQ(BootPlatform(false), EFI_SUCCESS);
    C_ = std::make_unique<VariableClient>(*P_);
    // Everything the platform and the defaults put there is the baseline the sequence never
    // touches; it must read the same after every boot.
    others_ = DriverView();
    for (const Slot& S : slots_) {
      if (!S.HasDefault) others_.erase(KeyOf(S));
    }
    for (const auto& [K, V] : others_) initial_.insert(K);
  }
  ~SystemRun() {
    C_.reset();
    P_.reset();
    ResetDriverState();
  }

  // One random step; false once a failure was recorded (the run stops at the first one).
  bool Step(unsigned Index) {
    step_ = Index;
    // The OS's buffers need not be aligned.
    if (std::uniform_int_distribution<int>(0, 7)(rng_) == 0) C_->SetMisalignment(rng_() % 8);
    int R = std::uniform_int_distribution<int>(0, 999)(rng_);
    if (R < 40) {
      WriteBig();
    } else if (R < 60) {
      CompareSmmEnumeration();
    } else if (R < 330) {
      Write(Pick(), WriteKind::Set);
    } else if (R < 430) {
      Write(Pick(), WriteKind::Append);
    } else if (R < 530) {
      Write(Pick(), WriteKind::Delete);
    } else if (R < 600) {
      ReadOne(Pick());
    } else if (R < 630) {
      Query();
    } else if (R < 650) {
      RebootAndCheck();
    } else if (R < 730) {
      PowerCut();
    } else if (R < 750) {
      ExitBootServices();
    } else if (R < 775) {
      ReadyToLock();
    } else if (R < 800) {
      Lock(Pick());
    } else if (R < 815) {
      RegisterPolicy();
    } else if (R < 830) {
      FullPhase();
    } else {
      Refused();
    }
    if (Trace()) {
      const StoreSet& Set = gState.Store.Set;
      std::printf("step %u: %s | nv end %llu erases %llu\n", Index, last_.c_str(),
                  Set.NvStore ? (unsigned long long)(Set.NvStore->RecordEnd - Set.NvStore->Base) : 0ull,
                  (unsigned long long)P_->Flash().Count.Erases);
    }
    if (!::testing::Test::HasFailure()) CompareAll();
    EXPECT_EQ(P_->Flash().Count.NorViolations, 0u) << Where();
    return !::testing::Test::HasFailure();
  }

  std::string Where() const {
    return std::string(cfg_.Name) + " step " + std::to_string(step_) + " (" + last_ + ")";
  }
  unsigned BootCuts = 0, Writes = 0, Refusals = 0, Cuts = 0, Full = 0, Reboots = 0, Full_ = 0, Losses = 0, Done = 0, Brims = 0;
  uint64_t Erases() const { return P_->Flash().Count.Erases; }

 private:
  enum class WriteKind { Set, Append, Delete };

  // A boot (or a reset and boot); the platform's pre-SMM stage publishes the Secure Boot status
  // bytes in its volatile image.
  EFI_STATUS BootPlatform(bool Reset, uint64_t CutDuringBoot = 0) {
    if (Reset) P_->Reset();
    P_->Prepare();
    if (CutDuringBoot) P_->Flash().CutPowerAfter(CutDuringBoot - 1, (rng_() & 1) != 0, (uint32_t)rng_());
    EFI_STATUS Status = P_->Boot();
    policy_.reset();
    return Status;
  }

  // Another SMM driver registers a size policy on one of the owned names before ready-to-lock;
  // from ready-to-lock on nobody may write more than PolicyMax bytes there.
  static constexpr uint32_t PolicyMax = 120;
  void RegisterPolicy() {
    if (rtl_ || policy_) return;
    std::vector<const Slot*> Plain;
    // A lock is a policy of its own: a name holds one policy.
    for (const Slot& S : slots_) {
      if (!S.HasDefault && !locked_.count(KeyOf(S))) Plain.push_back(&S);
    }
    const Slot& S = *Plain[std::uniform_int_distribution<size_t>(0, Plain.size() - 1)(rng_)];
    last_ = "policy on " + Narrow(S.Name);
    std::vector<uint8_t> E(POLICY_ENTRY_HEADER_SIZE, 0);
    auto Put32 = [&](size_t At, uint32_t V) { std::memcpy(&E[At], &V, 4); };
    Put32(0, VARIABLE_POLICY_ENTRY_REVISION);
    std::memcpy(&E[8], &S.Guid, 16);
    Put32(24, 0);
    Put32(28, PolicyMax);
    E[40] = POLICY_LOCK_NONE;
    uint16_t NameOffset = (uint16_t)E.size();
    for (char16_t C : S.Name) {
      E.push_back((uint8_t)C);
      E.push_back((uint8_t)(C >> 8));
    }
    E.push_back(0);
    E.push_back(0);
    uint16_t Size = (uint16_t)E.size();
    std::memcpy(&E[4], &Size, 2);
    std::memcpy(&E[6], &NameOffset, 2);
    auto* Policy = static_cast<const VariablePolicyInterface*>(P_->LocateSmmProtocol(VariablePolicyInterfaceGuid));
    ASSERT_NE(Policy, nullptr) << Where();
    ASSERT_EQ(Policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(E.data())), EFI_SUCCESS) << Where();
    policy_ = KeyOf(S);
  }
  bool PolicyBinds(const Slot& S) const { return rtl_ && policy_ && *policy_ == KeyOf(S); }

  // The memory-overwrite pair: ready-to-lock resets or creates it, so its value follows the
  // phase, not the sequence.
  static bool PhaseOwned(const Key& K) {
    return K.first == u"MemoryOverwriteRequestControl" || K.first == u"MemoryOverwriteRequestControlLock";
  }
  // Takes the platform's variables again after a boot or ready-to-lock: the ones the phase owns
  // may come, go and change; every other one must read as before.
  void Rebaseline() {
    Model Now = DriverView();
    for (const Slot& S : slots_) {
      Now.erase(KeyOf(S));
      if (S.HasDefault && others_.count(KeyOf(S))) Now[KeyOf(S)] = others_.at(KeyOf(S));  // the default stays
    }
    for (const Key& K : fillers_) Now.erase(K);
    for (const auto& [K, V] : others_) {
      if (PhaseOwned(K) || !Visible(V)) continue;
      auto It = Now.find(K);
      if (It == Now.end()) {
        ADD_FAILURE() << Where() << ": lost " << KeyText(K);
      } else if (!(It->second == V)) {
        ADD_FAILURE() << Where() << ": " << KeyText(K) << " changed";
      }
    }
    for (const auto& [K, V] : Now) {
      // Start-up writes again what a full store dropped.
      if (!others_.count(K) && !PhaseOwned(K) && !initial_.count(K)) ADD_FAILURE() << Where() << ": new " << KeyText(K);
    }
    others_ = Now;
  }

  static Key KeyOf(const Slot& S) { return {S.Name, GuidBytes(S.Guid)}; }
  const Slot& Pick() { return slots_[std::uniform_int_distribution<size_t>(0, slots_.size() - 1)(rng_)]; }
  std::vector<uint8_t> RandomData(size_t Max) {
    size_t N = std::uniform_int_distribution<size_t>(1, Max)(rng_);
    std::vector<uint8_t> D(N);
    for (auto& B : D) B = (uint8_t)rng_();
    return D;
  }
  size_t DataLimit() {
    int R = std::uniform_int_distribution<int>(0, 9)(rng_);
    return R < 4 ? 64 : R < 8 ? 600 : 1800;
  }
  bool Visible(const Value& V) const { return !ebs_ || (V.Attributes & RT) != 0; }

  EFI_SMM_VARIABLE_PROTOCOL* Smm() {
    return static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P_->LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  }
  EFI_STATUS SmmSet(const Slot& S, uint32_t Attributes, const std::vector<uint8_t>& Data) {
    std::u16string Name = S.Name;
    EFI_GUID G = S.Guid;
    std::vector<uint8_t> Copy = Data;
    return Smm()->SmmSetVariable(Name.data(), &G, Attributes, Copy.size(), Copy.empty() ? nullptr : Copy.data());
  }
  EFI_STATUS SmmGet(const Key& K, std::vector<uint8_t>* Data, uint32_t* Attributes) {
    std::u16string Name = K.first;
    EFI_GUID G = GuidOf(K.second);
    UINTN Size = 0;
    UINT32 A = 0;
    EFI_STATUS S = Smm()->SmmGetVariable(Name.data(), &G, &A, &Size, nullptr);
    if (S != EFI_BUFFER_TOO_SMALL && S != EFI_SUCCESS) return S;
    Data->assign(Size, 0);
    S = Smm()->SmmGetVariable(Name.data(), &G, &A, &Size, Data->data());
    *Attributes = A;
    return S;
  }

  Images Snapshot() const { return testkit::TakeStoreSnapshot(*P_); }

  // What the driver shows: its enumeration, each name read through the handler.
  Model DriverView() {
    Model Out;
    EFI_STATUS Final = 0;
    std::vector<VariableId> Ids = C_->ListVariables(&Final);
    EXPECT_EQ(Final, EFI_NOT_FOUND) << Where();
    for (const VariableId& Id : Ids) {
      Key K{Id.Name, GuidBytes(Id.Guid)};
      Value V;
      EXPECT_EQ(C_->GetVariable(Id.Name, Id.Guid, &V.Data, &V.Attributes), EFI_SUCCESS) << Where() << " " << KeyText(K);
      EXPECT_TRUE(Out.emplace(K, V).second) << Where() << ": listed twice: " << KeyText(K);
    }
    return Out;
  }

  Model Expected() const {
    Model Out;
    for (const auto& [K, V] : mine_) {
      if (Visible(V)) Out.emplace(K, V);
    }
    for (const auto& [K, V] : others_) {
      if (Visible(V)) Out.emplace(K, V);
    }
    return Out;
  }

  // The pre-SMM stage's copies follow every change the driver makes to its stores.
  void CompareMirror() {
    if (P_->Peer().MirrorStatus[0] != 0) return;
    const StoreSet& Set = gState.Store.Set;
    auto Image = [](const VariableStore* S) { return std::vector<uint8_t>(S->Base, S->Base + S->Size); };
    EXPECT_TRUE(Image(Set.NvStore) == P_->Peer().NvImage) << Where() << ": the peer's non-volatile image differs";
    EXPECT_TRUE(Image(Set.VolatileStore) == P_->Peer().VolatileImage) << Where() << ": the peer's volatile image differs";
  }

  void CompareAll() {
    Full++;
    CompareMirror();
    Model Got = DriverView();
    Model Want = Expected();
    for (const auto& [K, V] : Want) {
      auto It = Got.find(K);
      if (It == Got.end()) {
        ADD_FAILURE() << Where() << ": missing " << KeyText(K);
        continue;
      }
      EXPECT_EQ(It->second.Attributes, V.Attributes) << Where() << ": attributes of " << KeyText(K);
      EXPECT_EQ(It->second.Data, V.Data) << Where() << ": data of " << KeyText(K) << " (" << It->second.Data.size()
                                         << " bytes, want " << V.Data.size() << ")";
    }
    for (const auto& [K, V] : Got) {
      if (!Want.count(K)) ADD_FAILURE() << Where() << ": unexpected " << KeyText(K);
    }
    // The owned names that must not be seen read as absent.
    for (const Slot& S : slots_) {
      Key K = KeyOf(S);
      if (Want.count(K)) continue;
      std::vector<uint8_t> D;
      EXPECT_EQ(C_->GetVariable(S.Name, S.Guid, &D), EFI_NOT_FOUND) << Where() << " " << KeyText(K);
    }
  }

  // The status a write through the given path must get, and whether it must be refused.
  bool MustRefuse(const Slot& S, WriteKind Kind, bool FromSmm, size_t Size = 0) const {
    // A size rule answers EFI_INVALID_PARAMETER, which binds trusted callers too (only a
    // write protection is waived for them).
    if (Kind != WriteKind::Delete && PolicyBinds(S) && Size > PolicyMax) return true;
    if (ebs_ && Kind != WriteKind::Delete && (S.Attributes & (NV | RT)) != (NV | RT)) return true;
    if (ebs_ && Kind == WriteKind::Delete && (S.Attributes & (NV | RT)) != (NV | RT)) return true;
    if (rtl_ && !FromSmm && locked_.count(KeyOf(S))) return true;
    return false;
  }

  // Applies the write to a model copy (what the variable is after it succeeds).
  std::optional<Value> After(const Slot& S, WriteKind Kind, const std::vector<uint8_t>& Data) const {
    auto It = mine_.find(KeyOf(S));
    switch (Kind) {
      case WriteKind::Set:
        return Value{S.Attributes, Data};
      case WriteKind::Append: {
        Value V{S.Attributes, It != mine_.end() ? It->second.Data : std::vector<uint8_t>{}};
        V.Data.insert(V.Data.end(), Data.begin(), Data.end());
        return V;
      }
      case WriteKind::Delete:
        return std::nullopt;
    }
    return std::nullopt;
  }

  // A variable without a value of its own, written with exactly its default: nothing is
  // written, and it still has no value of its own (a delete finds nothing).
  bool WritesTheDefault(const Slot& S, WriteKind Kind, const std::vector<uint8_t>& Data) const {
    Key K = KeyOf(S);
    return S.HasDefault && Kind == WriteKind::Set && !mine_.count(K) && others_.count(K) &&
           others_.at(K).Data == Data;
  }

  EFI_STATUS Issue(const Slot& S, WriteKind Kind, const std::vector<uint8_t>& Data, bool FromSmm) {
    uint32_t A = Kind == WriteKind::Delete ? 0 : S.Attributes | (Kind == WriteKind::Append ? APPEND : 0);
    if (Kind == WriteKind::Delete && (rng_() & 1)) A = S.Attributes;  // deletes with or without attributes
    std::vector<uint8_t> D = Kind == WriteKind::Delete ? std::vector<uint8_t>{} : Data;
    return FromSmm ? SmmSet(S, A, D) : C_->SetVariable(S.Name, S.Guid, A, D);
  }

  void Write(const Slot& S, WriteKind Kind_) {
    WriteKind Kind = Kind_;
    Writes++;
    bool FromSmm = std::uniform_int_distribution<int>(0, 4)(rng_) == 0;
    std::vector<uint8_t> Data = RandomData(DataLimit());
    if (Kind == WriteKind::Append) Data.resize(std::min<size_t>(Data.size(), 200));
    if (S.HasDefault) {
      Data.resize(2);
      if (Kind == WriteKind::Append) Kind = WriteKind::Set;
    }
    // What a size rule says of an append is not this test's concern.
    if (PolicyBinds(S) && Kind == WriteKind::Append) Kind = WriteKind::Set;
    last_ = std::string(Kind == WriteKind::Set ? "set " : Kind == WriteKind::Append ? "append " : "delete ") +
            Narrow(S.Name) + " " + std::to_string(Data.size()) + (FromSmm ? " smm" : " os");
    Key K = KeyOf(S);
    bool Exists = mine_.count(K) != 0;
    bool Refuse = MustRefuse(S, Kind, FromSmm, Data.size());
    Images Before = Snapshot();
    EFI_STATUS Status = Issue(S, Kind, Data, FromSmm);
    if (Refuse) {
      Refusals++;
      EXPECT_TRUE(EFI_ERROR(Status)) << Where();
      EXPECT_TRUE(testkit::Unchanged(Before, Snapshot())) << Where() << ": a refused write changed the stores";
      return;
    }
    if (Kind == WriteKind::Delete && !Exists) {
      EXPECT_EQ(Status, EFI_NOT_FOUND) << Where();
      EXPECT_TRUE(testkit::Unchanged(Before, Snapshot())) << Where() << ": deleting nothing changed the stores";
      return;
    }
    if (Status == EFI_OUT_OF_RESOURCES && Kind != WriteKind::Delete) {
      Full_++;
      EXPECT_TRUE(testkit::Unchanged(Before, Snapshot())) << Where() << ": a write refused for room changed the stores";
      return;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << Where();
    Done++;
    std::optional<Value> V = After(S, Kind, Data);
    if (V) {
      if (!WritesTheDefault(S, Kind, Data)) mine_[K] = *V;
    } else {
      mine_.erase(K);
    }
  }

  // A full-store phase: fill the store to the brim from outside SMM with fillers of shrinking
  // sizes, each one until the store refuses it (a refusal changes nothing); or, once filled,
  // delete the fillers again from outside SMM.
  void FullPhase() {
    if (!fillers_.empty() && (rng_() & 1)) {
      last_ = "delete " + std::to_string(fillers_.size()) + " fillers";
      for (const Key& K : fillers_) {
        if (!mine_.count(K)) continue;  // lost in an in-place window
        ASSERT_EQ(C_->SetVariable(K.first, GuidOf(K.second), 0, {}), EFI_SUCCESS) << Where() << " " << KeyText(K);
        mine_.erase(K);
      }
      fillers_.clear();
      return;
    }
    last_ = "fill to the brim";
    Brims++;
    for (size_t Size : {600, 200, 64, 16, 1}) {
      for (int Tries = 0; Tries < 200; Tries++) {
        Key K{u"Filler" + std::u16string(1, char16_t(u'A' + filler_ % 26)) + std::u16string(1, char16_t(u'A' + filler_ / 26 % 26)) +
                  std::u16string(1, char16_t(u'A' + filler_ / 676 % 26)),
              GuidBytes(FillerGuid)};
        filler_++;
        std::vector<uint8_t> Data = RandomData(Size);
        Data.resize(Size, 0x5A);
        Images Before = Snapshot();
        EFI_STATUS Status = C_->SetVariable(K.first, FillerGuid, NV | BS | RT, Data);
        if (Status == EFI_SUCCESS) {
          mine_[K] = Value{NV | BS | RT, Data};
          fillers_.insert(K);
          continue;
        }
        ASSERT_EQ(Status, EFI_OUT_OF_RESOURCES) << Where();
        EXPECT_TRUE(testkit::Unchanged(Before, Snapshot())) << Where() << ": a write refused for room changed the stores";
        break;
      }
    }
  }

  // A large non-volatile value that fills the small store quickly (or does not fit).
  void WriteBig() {
    std::vector<const Slot*> Nv;
    for (const Slot& S : slots_) {
      if ((S.Attributes & NV) && !S.HasDefault) Nv.push_back(&S);
    }
    const Slot& S = *Nv[std::uniform_int_distribution<size_t>(0, Nv.size() - 1)(rng_)];
    Writes++;
    std::vector<uint8_t> Data(std::uniform_int_distribution<size_t>(2500, 7000)(rng_));
    for (auto& B : Data) B = (uint8_t)rng_();
    last_ = "big set " + Narrow(S.Name) + " " + std::to_string(Data.size());
    Key K = KeyOf(S);
    Images Before = Snapshot();
    EFI_STATUS Status = Issue(S, WriteKind::Set, Data, false);
    if (MustRefuse(S, WriteKind::Set, false, Data.size())) {
      Refusals++;
      EXPECT_TRUE(EFI_ERROR(Status)) << Where();
      EXPECT_TRUE(testkit::Unchanged(Before, Snapshot())) << Where() << ": a refused write changed the stores";
      return;
    }
    if (Status == EFI_OUT_OF_RESOURCES) {
      Full_++;
      EXPECT_TRUE(testkit::Unchanged(Before, Snapshot())) << Where() << ": a write refused for room changed the stores";
      return;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << Where();
    Done++;
    mine_[K] = Value{S.Attributes, Data};
  }

  // Another SMM driver's walk through the SMM variable protocol sees the OS's list, in its order.
  void CompareSmmEnumeration() {
    last_ = "smm enumeration";
    std::vector<VariableId> Os = C_->ListVariables();
    std::vector<VariableId> Walk;
    CHAR16 Name[512] = {0};
    EFI_GUID Guid = {};
    EFI_STATUS S;
    for (;;) {
      UINTN Size = sizeof(Name);
      S = Smm()->SmmGetNextVariableName(&Size, Name, &Guid);
      if (S != EFI_SUCCESS || Walk.size() > 1000) break;
      Walk.push_back({Name, Guid});
    }
    EXPECT_EQ(S, EFI_NOT_FOUND) << Where();
    ASSERT_EQ(Walk.size(), Os.size()) << Where();
    for (size_t I = 0; I < Os.size(); I++) {
      EXPECT_TRUE(Os[I].Name == Walk[I].Name && Os[I].Guid == Walk[I].Guid) << Where() << ": entry " << I;
    }
  }

  void ReadOne(const Slot& S) {
    Key K = KeyOf(S);
    last_ = "get " + Narrow(S.Name);
    Model Want = Expected();
    std::vector<uint8_t> D;
    uint32_t A = 0;
    bool FromSmm = rng_() & 1;
    EFI_STATUS Status = FromSmm ? SmmGet(K, &D, &A) : C_->GetVariable(S.Name, S.Guid, &D, &A);
    auto It = Want.find(K);
    if (It == Want.end()) {
      EXPECT_EQ(Status, EFI_NOT_FOUND) << Where();
      return;
    }
    EXPECT_EQ(Status, EFI_SUCCESS) << Where();
    EXPECT_EQ(A, It->second.Attributes) << Where();
    EXPECT_EQ(D, It->second.Data) << Where();
    // A buffer one byte short gets the size and no data.
    if (!It->second.Data.empty()) {
      std::vector<uint8_t> Short(It->second.Data.size() - 1, 0xA5);
      uint64_t Size = Short.size();
      EXPECT_EQ(C_->GetVariable(S.Name, S.Guid, nullptr, &Size, Short.empty() ? nullptr : Short.data()),
                EFI_BUFFER_TOO_SMALL)
          << Where();
      EXPECT_EQ(Size, It->second.Data.size()) << Where();
    }
  }

  void Query() {
    last_ = "query";
    uint32_t A = (ebs_ || (rng_() & 1)) ? NV | BS | RT : BS | RT;
    uint64_t Max = 0, Remaining = 0, MaxVar = 0;
    ASSERT_EQ(C_->QueryVariableInfo(A, &Max, &Remaining, &MaxVar), EFI_SUCCESS) << Where();
    EXPECT_LE(Remaining, Max) << Where();
    EXPECT_LE(MaxVar, Max) << Where();
    if (A & NV) {
      EXPECT_LE(Max, cfg_.StoreSize) << Where();
    }
    UINT64 SMax = 0, SRemaining = 0, SMaxVar = 0;
    ASSERT_EQ(Smm()->SmmQueryVariableInfo(A, &SMax, &SRemaining, &SMaxVar), EFI_SUCCESS) << Where();
    EXPECT_EQ(SMax, Max) << Where();
    EXPECT_EQ(SRemaining, Remaining) << Where();
    EXPECT_EQ(SMaxVar, MaxVar) << Where();
  }

  void AfterReboot() {
    Reboots++;
    C_ = std::make_unique<VariableClient>(*P_);
    for (auto It = mine_.begin(); It != mine_.end();) {
      It = (It->second.Attributes & NV) ? std::next(It) : mine_.erase(It);
    }
    locked_.clear();
    ebs_ = rtl_ = false;
    if (!lossWindow_) Rebaseline();
  }

  void RebootAndCheck() {
    last_ = "reboot";
    ASSERT_EQ(BootPlatform(true), EFI_SUCCESS) << Where();
    AfterReboot();
  }

  // A non-volatile write cut by a power loss after a random number of flash bytes (plain or
  // torn), then a reboot. The interrupted variable reads its old or its new value; every other
  // variable is untouched, except where a store without a spare area was caught re-writing its
  // records after the erase.
  void PowerCut() {
    std::vector<const Slot*> Nv;
    for (const Slot& S : slots_) {
      if ((S.Attributes & NV) && !(rtl_ && locked_.count(KeyOf(S))) && !PolicyBinds(S) && (!ebs_ || (S.Attributes & RT))) {
        Nv.push_back(&S);
      }
    }
    const Slot& S = *Nv[std::uniform_int_distribution<size_t>(0, Nv.size() - 1)(rng_)];
    WriteKind Kind = (WriteKind)std::uniform_int_distribution<int>(0, 2)(rng_);
    std::vector<uint8_t> Data = RandomData(DataLimit());
    if (S.HasDefault) {
      Data.resize(2);
      if (Kind == WriteKind::Append) Kind = WriteKind::Set;
    }
    bool Torn = rng_() & 1;
    uint64_t Limit = (rng_() & 3) ? Data.size() + 96 : cfg_.StoreSize * 2 + 2048;
    uint64_t Cut = std::uniform_int_distribution<uint64_t>(0, Limit)(rng_);
    last_ = "cut after " + std::to_string(Cut) + (Torn ? " torn " : " plain ") +
            (Kind == WriteKind::Set ? "set " : Kind == WriteKind::Append ? "append " : "delete ") + Narrow(S.Name) +
            " " + std::to_string(Data.size());
    Key K = KeyOf(S);
    std::optional<Value> Old;
    if (mine_.count(K)) Old = mine_.at(K);
    std::optional<Value> New = After(S, Kind, Data);
    if (Kind == WriteKind::Delete && !Old) New = std::nullopt;
    uint64_t ErasesBefore = P_->Flash().Count.Erases;
    bool SameAsDefault = WritesTheDefault(S, Kind, Data);
    P_->Flash().CutPowerAfter(Cut, Torn, (uint32_t)rng_());
    EFI_STATUS Status = Issue(S, Kind, Data, false);
    bool Lost = P_->Flash().PowerLost();
    bool Erased = P_->Flash().Count.Erases != ErasesBefore;
    P_->Flash().CutPowerAfter(~0ull);  // disarm when the request did not reach the cut
    if (!Lost) {
      if (Status == EFI_SUCCESS) {
        if (New) {
          if (!SameAsDefault) mine_[K] = *New;
        } else {
          mine_.erase(K);
        }
      } else if (!(Status == EFI_NOT_FOUND && !Old) && Status != EFI_OUT_OF_RESOURCES) {
        ADD_FAILURE() << Where() << ": status " << std::hex << Status;
      }
    } else {
      Cuts++;
    }
    lossWindow_ = !cfg_.Spare && Erased && Lost;
    bool InPlace = !cfg_.Spare && Erased && Lost;
    if (Lost && std::uniform_int_distribution<int>(0, 2)(rng_) == 0) {
      // The power goes again while start-up repairs what the first cut left.
      uint64_t ErasesThen = P_->Flash().Count.Erases;
      BootPlatform(true, 1 + std::uniform_int_distribution<uint64_t>(0, 600)(rng_));
      if (P_->Flash().PowerLost()) {
        BootCuts++;
        InPlace |= !cfg_.Spare && P_->Flash().Count.Erases != ErasesThen;
        lossWindow_ |= InPlace;
      }
    }
    ASSERT_EQ(BootPlatform(true), EFI_SUCCESS) << Where();
    AfterReboot();
    // The admitted window: a store without a spare area erased in place.
    bool Loss = lossWindow_;
    lossWindow_ = false;
    if (!Lost && !Loss) return;
    Model Got = DriverView();
    auto Shown = [&](const Key& Which) -> std::optional<Value> {
      auto It = Got.find(Which);
      if (It == Got.end()) return std::nullopt;
      return It->second;
    };
    Losses += InPlace;
    if (Lost) {
      std::optional<Value> Now = Shown(K);
      // What a read shows for a model entry: its value, else the default.
      auto Shows = [&](const std::optional<Value>& V) -> std::optional<Value> {
        if (V || !others_.count(K)) return V;
        return others_.at(K);
      };
      bool IsNew = Now == Shows(New), IsOld = Now == Shows(Old);
      EXPECT_TRUE(IsOld || IsNew || (InPlace && Now == Shows(std::nullopt)))
          << Where() << ": neither old nor new (" << (Now ? Now->Data.size() : 0) << " bytes)";
      std::optional<Value> Mine = IsNew ? New : IsOld ? Old : std::nullopt;
      if (Mine) {
        mine_[K] = *Mine;
      } else {
        mine_.erase(K);
      }
    }
    if (Loss) {
      // Variables not yet rewritten when the power went may be gone; none may change value.
      for (auto It = mine_.begin(); It != mine_.end();) {
        std::optional<Value> V = Shown(It->first);
        bool Default = others_.count(It->first) && V == others_.at(It->first);
        if (!V || (Default && !(*V == It->second))) {
          It = mine_.erase(It);
          continue;
        }
        EXPECT_TRUE(*V == It->second) << Where() << ": " << KeyText(It->first) << " changed";
        ++It;
      }
      std::set<Key> Defaulted;
      for (const Slot& S : slots_) {
        if (S.HasDefault) Defaulted.insert(KeyOf(S));
      }
      for (auto It = others_.begin(); It != others_.end();) {
        if (Defaulted.count(It->first)) {
          ++It;
          continue;
        }
        std::optional<Value> V = Shown(It->first);
        if (!V) {
          It = others_.erase(It);
          continue;
        }
        EXPECT_TRUE(*V == It->second || PhaseOwned(It->first)) << Where() << ": " << KeyText(It->first) << " changed";
        It->second = *V;
        ++It;
      }
      // What start-up writes again over a store that lost it.
      std::set<Key> Owned;
      for (const Slot& S : slots_) Owned.insert(KeyOf(S));
      Owned.insert(fillers_.begin(), fillers_.end());
      for (const auto& [K2, V2] : Got) {
        if (!Owned.count(K2) && !others_.count(K2)) others_.emplace(K2, V2);
      }
    }
  }

  void ExitBootServices() {
    if (ebs_) return;
    last_ = "exit boot services";
    if (!rtl_) ReadyToLock();
    ASSERT_EQ(C_->ExitBootServices(), EFI_SUCCESS) << Where();
    ebs_ = true;
  }

  void ReadyToLock() {
    if (rtl_) return;
    last_ = "ready to lock";
    ASSERT_EQ(P_->SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS) << Where();
    rtl_ = true;
    // Its writes of the memory-overwrite pair go through the same write path: into a full
    // store they fail, and every other variable stays.
    Rebaseline();
  }

  void Lock(const Slot& S) {
    last_ = "lock " + Narrow(S.Name);
    EFI_STATUS Status = C_->LockVariable(S.Name, S.Guid);
    if (rtl_) {
      EXPECT_EQ(Status, EFI_ACCESS_DENIED) << Where();
      return;
    }
    if (policy_ && *policy_ == KeyOf(S)) {
      // The name holds the size policy already, which does not lock it.
      EXPECT_EQ(Status, EFI_ACCESS_DENIED) << Where();
      return;
    }
    EXPECT_EQ(Status, EFI_SUCCESS) << Where();
    locked_.insert(KeyOf(S));
  }

  // A write the rules must refuse, through the handler: nothing may change.
  void Refused() {
    Refusals++;
    const Slot& S = Pick();
    struct Case {
      const char* What;
      std::u16string Name;
      EFI_GUID Guid;
      uint32_t Attributes;
    };
    std::vector<Case> Cases = {
        {"runtime without boot access", S.Name, S.Guid, (S.Attributes & NV) | RT},
        {"unknown attribute bit", S.Name, S.Guid, S.Attributes | 0x80},
        {"HR attribute on a vendor name", S.Name, S.Guid, NV | BS | RT | HR},
        // (A record name without the HR attribute has no name rule: it is an ordinary variable.)
        {"HR record name of 11 characters", u"HwErrRec001", EFI_HARDWARE_ERROR_VARIABLE, NV | BS | RT | HR},
        {"HR record with a bad name", u"HwErrRecXYZW", EFI_HARDWARE_ERROR_VARIABLE, NV | BS | RT | HR},
        {"read-only SecureBoot", u"SecureBoot", EFI_GLOBAL_VARIABLE, BS | RT},
        {"read-only SetupMode", u"SetupMode", EFI_GLOBAL_VARIABLE, BS | RT},
        {"unknown global name", u"NotAGlobalName", EFI_GLOBAL_VARIABLE, NV | BS | RT},
        {"read-only VendorKeysNv", u"VendorKeysNv", hostdefaults::VendorKeysNvGuid, NV | BS},
        {"authenticated-write attribute", S.Name, S.Guid, S.Attributes | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
        {"time-based write without a valid descriptor", S.Name, S.Guid,
         NV | BS | RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    };
    // An existing variable written into the other kind of store.
    if (mine_.count(KeyOf(S)) && Visible(mine_.at(KeyOf(S)))) {
      Cases.push_back({"other store", S.Name, S.Guid, (S.Attributes ^ NV) | BS});
    }
    // A variable locked earlier, after ready-to-lock.
    if (rtl_) {
      for (const Slot& L : slots_) {
        if (locked_.count(KeyOf(L)) && (!ebs_ || (L.Attributes & (NV | RT)) == (NV | RT))) {
          Cases.push_back({"locked", L.Name, L.Guid, L.Attributes});
          break;
        }
      }
    }
    const Case& C = Cases[std::uniform_int_distribution<size_t>(0, Cases.size() - 1)(rng_)];
    // Another SMM driver is trusted past a lock, but no rule bends for it.
    bool FromSmm = std::string(C.What) != "locked" && (rng_() & 3) == 0;
    last_ = std::string("refused: ") + C.What + " " + Narrow(C.Name) + (FromSmm ? " smm" : " os");
    std::vector<uint8_t> Data = RandomData(32);
    Images Before = Snapshot();
    EFI_STATUS Status;
    if (FromSmm) {
      std::u16string Name = C.Name;
      EFI_GUID G = C.Guid;
      Status = Smm()->SmmSetVariable(Name.data(), &G, C.Attributes, Data.size(), Data.data());
    } else {
      Status = C_->SetVariable(C.Name, C.Guid, C.Attributes, Data);
    }
    EXPECT_TRUE(EFI_ERROR(Status)) << Where();
    EXPECT_TRUE(testkit::Unchanged(Before, Snapshot())) << Where() << ": a refused write changed the stores";
  }

  Config cfg_;
  std::mt19937 rng_;
  std::vector<Slot> slots_;
  std::unique_ptr<HostPlatform> P_;
  std::unique_ptr<VariableClient> C_;
  Model mine_, others_;
  std::set<Key> locked_, initial_, fillers_;
  unsigned filler_ = 0;
  bool ebs_ = false, rtl_ = false, lossWindow_ = false;
  std::optional<Key> policy_;
  unsigned step_ = 0;
  std::string last_ = "boot";
};

unsigned StepsPerSeed() {
  if (Exhaustive()) return 20000;
  return SYSTEM_SANITIZED ? 400 : 2500;
}
unsigned Seeds() {
  if (Exhaustive()) return 24;
  return SYSTEM_SANITIZED ? 3 : 6;
}

// VARSMM_SYSTEM_SEED=n (and VARSMM_SYSTEM_STEPS=m) replays one seed, for a reproduction.
void RunConfig(const Config& C) {
  const char* Only = std::getenv("VARSMM_SYSTEM_SEED");
  const char* Steps = std::getenv("VARSMM_SYSTEM_STEPS");
  for (uint32_t Seed = 1; Seed <= Seeds() || Only; Seed++) {
    if (Only && Seed != (uint32_t)std::atoi(Only)) continue;
    SCOPED_TRACE("seed " + std::to_string(Seed));
    SystemRun Run(C, Seed);
    if (::testing::Test::HasFailure()) return;
    unsigned N = Steps ? (unsigned)std::atoi(Steps) : StepsPerSeed();
    for (unsigned I = 0; I < N; I++) {
      if (!Run.Step(I)) return;
    }
    if (Only) return;
    if (std::getenv("VARSMM_SYSTEM_STATS")) {
      std::printf("%s seed %u: %u boot cuts, %u writes (%u done, %u full), %u refusals, %u cuts (%u in the loss window), %u full-store phases, %u reboots, %llu erases\n",
                  C.Name, Seed, Run.BootCuts, Run.Writes, Run.Done, Run.Full_, Run.Refusals, Run.Cuts, Run.Losses, Run.Brims, Run.Reboots,
                  (unsigned long long)Run.Erases());
    }
    // The sequence reached what it is meant to reach.
    if (Steps) continue;
    EXPECT_GT(Run.Cuts, 0u);
    EXPECT_GT(Run.Refusals, 0u);
    EXPECT_GT(Run.Reboots, 0u);
  }
}

TEST(SystemModel, TwoAreasOf16KiB) { RunConfig({"two areas", 0x4000, true}); }
TEST(SystemModel, OneAreaOf16KiB) { RunConfig({"one area", 0x4000, false}); }
TEST(SystemModel, WithoutANameIndex) { RunConfig({"no name index", 0x4000, true, 0}); }
// Four nodes: most variables stay unindexed, and exit boot services switches the index off.
TEST(SystemModel, OverAnExhaustedFixedIndexPool) { RunConfig({"exhausted index", 0x4000, true, 4 * 32}); }

}  // namespace
