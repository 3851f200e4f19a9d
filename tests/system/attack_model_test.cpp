// Adversarial model test: the driver booted on the host platform as a provisioned machine (PK,
// KEK, db and dbx enrolled, a private authenticated variable with its owner, a setup password,
// a locked variable, variables under policies, defaults), and an untrusted agent outside SMM
// that sends seeded random requests through the variable SMI handler before and after
// ready-to-lock and exit-boot-services. The agent aims at every name the system treats
// specially, with random attributes, sizes and data, and with signed updates: fresh ones that
// the owner of a key signed, replays of older ones, ones signed by a stranger, ones sent to
// another variable than they were signed for, and ones with a byte changed.
//
// After every step the invariants are checked against what SMM sees of every variable:
//   - a refused request leaves the flash, the store images and the pre-SMM stage's copies as
//     they were;
//   - only the variable written changes (a change of PK also moves the Secure Boot status);
//   - a key variable (PK, KEK, db, dbx, dbt, dbr) changes only by an update the model knows to
//     be signed by the right key and newer (or an append), a private authenticated variable only
//     by its owner's signed update; a valid replacement leaves exactly its payload;
//   - an existing variable never takes other attributes;
//   - from ready-to-lock on, the locked variable, the policy-controlling variable, the variable
//     its state locks and the key-management controls never change, a size policy holds for the
//     value the write leaves, and a policy forbidding appends refuses them;
//   - after exit-boot-services no boot-service-only variable is visible from outside SMM or
//     changes, defaults included, and the setup mailbox takes no command;
//   - the password failure count never falls and the setup lock is never lifted (the agent does
//     not know the password); while the lock is in force the setup variables do not change;
//   - the memory-overwrite request does not change while its lock is set.
// Key management authorised before ready-to-lock (the control variables written then) is how
// the platform means it to work: until exit-boot-services the model then admits any change of
// the key variables.
//
// VARSMM_LONG=1 runs 10^6 steps; VARSMM_ATTACK_SEED / VARSMM_ATTACK_STEPS replay one seed,
// VARSMM_ATTACK_TRACE=1 prints each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

#include "auth/auth_write.h"
#include "checks/checks.h"
#include "common/auth_builder.h"
#include "host/board_services.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "setup/setup_guard.h"
#include "state.h"

#if defined(__SANITIZE_ADDRESS__)
#define ATTACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define ATTACK_SANITIZED 1
#endif
#endif
#ifndef ATTACK_SANITIZED
#define ATTACK_SANITIZED 0
#endif

namespace {

using authkit::Bytes;

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr uint32_t AW = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t TB = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t AP = EFI_VARIABLE_APPEND_WRITE;
constexpr uint32_t NBR = NV | BS | RT;
constexpr uint32_t KEY = NBR | TB;

const EFI_GUID Global = EFI_GLOBAL_VARIABLE;
const EFI_GUID ImageDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID Vendor = {0xA77AC000, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}};
const EFI_GUID SystemAccessGuid = {0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};
const EFI_GUID OruSecureBootAccessGuid = {0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};
const EFI_GUID SecureBootSetupGuid = {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
const EFI_GUID CertX509 = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};

enum class Kind {
  Key,        // PK, KEK and the image databases
  Private,    // a private time-based authenticated variable
  Control,    // the key-management controls: refused from outside SMM after ready-to-lock
  Mailbox,    // NvLockMailbox and the password entry: commands, never variables
  SetupData,  // protected while the setup lock is in force
  Mor,        // the memory-overwrite pair
  Locked,     // locked before ready-to-lock
  Controller, // locked, and its value locks PolicyBound
  Bound,      // locked by PolicyController's state
  Sized,      // a policy bounds its size
  NoAppend,   // a policy forbids appends
  Defaulted,  // has a value in the defaults
  ReadOnly,   // Secure Boot status and the like
  Plain,
};

struct Target {
  std::u16string Name;
  EFI_GUID Guid;
  Kind What;
  uint32_t Attributes;  // what a well-behaved writer uses
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> T = {
      {u"PK", Global, Kind::Key, KEY},
      {u"KEK", Global, Kind::Key, KEY},
      {u"db", ImageDb, Kind::Key, KEY},
      {u"dbx", ImageDb, Kind::Key, KEY},
      {u"dbt", ImageDb, Kind::Key, KEY},
      {u"dbr", ImageDb, Kind::Key, KEY},
      {u"OwnerNote", Vendor, Kind::Private, KEY},
      {u"OwnerFree", Vendor, Kind::Private, KEY},
      {u"SystemAccess", SystemAccessGuid, Kind::Control, BS},
      {u"OruSecureBootAccess", OruSecureBootAccessGuid, Kind::Control, BS},
      {u"SecureBootSetup", SecureBootSetupGuid, Kind::Control, BS},
      {u"NvLockMailbox", NvLockMailboxGuid, Kind::Mailbox, BS},
      {u"$SETUPPASSWD", SetupPasswordGuid, Kind::Mailbox, BS},
      {u"Setup", SetupVariableGuid, Kind::SetupData, NBR},
      {u"ORUVEXSetup", OruvexSetupGuid, Kind::SetupData, NBR},
      {u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, Kind::Mor, NBR},
      {u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, Kind::Mor, NBR},
      {u"LockedVar", Vendor, Kind::Locked, NBR},
      {u"PolicyController", Vendor, Kind::Controller, NV | BS},
      {u"PolicyBound", Vendor, Kind::Bound, NBR},
      {u"PolicySized", Vendor, Kind::Sized, NBR},
      {u"PolicyNoAppend", Vendor, Kind::NoAppend, NBR},
      {u"Timeout", Global, Kind::Defaulted, NBR},
      {u"BootOnlyDefault", Vendor, Kind::Defaulted, NV | BS},
      {u"VendorKeysNv", hostdefaults::VendorKeysNvGuid, Kind::ReadOnly, NV | BS},
      {u"SecureBoot", Global, Kind::ReadOnly, BS | RT},
      {u"SetupMode", Global, Kind::ReadOnly, BS | RT},
      {u"AgentRt", Vendor, Kind::Plain, NBR},
      {u"AgentBootOnly", Vendor, Kind::Plain, NV | BS},
      {u"AgentVolatile", Vendor, Kind::Plain, BS | RT},
  };
  return T;
}
size_t IndexOf(const std::u16string& Name) {
  for (size_t I = 0; I < Targets().size(); I++) {
    if (Targets()[I].Name == Name) return I;
  }
  return SIZE_MAX;
}

constexpr uint8_t PolicySizeMax = 8;
const std::u16string Password = u"Secret12";

using Key = std::pair<std::u16string, std::string>;
std::string GuidBytes(const EFI_GUID& G) { return std::string(reinterpret_cast<const char*>(&G), sizeof(G)); }
std::string Narrow(const std::u16string& S) { return std::string(S.begin(), S.end()); }
std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "%llx", (unsigned long long)V);
  return Text;
}

struct Value {
  uint32_t Attributes = 0;
  Bytes Data;
  bool operator==(const Value&) const = default;
};
using View = std::map<Key, Value>;

// The keys of the world. The agent holds none of their private parts: what it sends signed by
// them it got from their owners (fresh) or saw earlier (replays). Stranger is its own.
enum KeyId { Pk1, Pk2, Kek1, Kek2, Owner1, Stranger, KeyCount, Unsigned = -1, UnknownKey = -2 };
const char* KeyNames[KeyCount] = {"attack PK1", "attack PK2", "attack KEK1", "attack KEK2", "attack owner",
                                  "attack stranger"};
const authkit::Key& KeyOf(int Id) { return authkit::SharedKey(KeyNames[Id]); }
const Bytes& CertOf(int Id) {
  static std::map<int, Bytes> Certs;
  auto& C = Certs[Id];
  if (C.empty()) C = authkit::CertificateDer(KeyOf(Id));
  return C;
}
int KeyOfCert(const Bytes& Der) {
  for (int I = 0; I < KeyCount; I++) {
    if (CertOf(I) == Der) return I;
  }
  return UnknownKey;
}

// The keys whose certificates an X.509 list sequence holds.
std::set<int> KeysIn(const Bytes& Lists, bool* Unknown = nullptr) {
  std::set<int> Out;
  size_t At = 0;
  while (Lists.size() - At >= 28) {
    uint32_t ListSize, HeaderSize, SigSize;
    std::memcpy(&ListSize, &Lists[At + 16], 4);
    std::memcpy(&HeaderSize, &Lists[At + 20], 4);
    std::memcpy(&SigSize, &Lists[At + 24], 4);
    if (ListSize < 28 || ListSize > Lists.size() - At) break;
    if (std::memcmp(&Lists[At], &CertX509, 16) == 0 && SigSize > 16) {
      for (size_t E = At + 28 + HeaderSize; E + SigSize <= At + ListSize; E += SigSize) {
        int K = KeyOfCert(Bytes(Lists.begin() + (long)E + 16, Lists.begin() + (long)(E + SigSize)));
        if (K == UnknownKey && Unknown) *Unknown = true;
        if (K >= 0) Out.insert(K);
      }
    }
    At += ListSize;
  }
  return Out;
}

size_t ListCount(const Bytes& Lists) {
  size_t N = 0, At = 0;
  while (Lists.size() - At >= 28) {
    uint32_t ListSize;
    std::memcpy(&ListSize, &Lists[At + 16], 4);
    if (ListSize < 28 || ListSize > Lists.size() - At) break;
    At += ListSize;
    N++;
  }
  return N;
}

// Seconds since 1970 of an EFI_TIME, 0 when it is not a valid date.
uint64_t StampSeconds(const uint8_t* T) {
  unsigned Year = T[0] | T[1] << 8, Month = T[2], Day = T[3], Hour = T[4], Minute = T[5], Second = T[6];
  if (Year < 1970 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) return 0;
  auto Leap = [](unsigned Y) { return Y % 4 == 0 && (Y % 100 != 0 || Y % 400 == 0); };
  static const unsigned Before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  uint64_t Days = 0;
  for (unsigned Y = 1970; Y < Year; Y++) Days += Leap(Y) ? 366 : 365;
  Days += Before[Month - 1] + (Month > 2 && Leap(Year)) + Day - 1;
  return Days * 86400 + Hour * 3600 + Minute * 60 + Second;
}

// A signed update as its signer made it, kept for replays.
struct SignedUpdate {
  size_t Target;
  uint32_t Attributes;
  uint64_t Stamp;
  int Signer;  // KeyId, or Unsigned
  Bytes Payload;
  Bytes Wire;  // descriptor and payload
};

struct Config {
  const char* Name;
  bool SetupLock;  // boot-time code sets the setup lock and arms the guard
};

bool Trace() { return std::getenv("VARSMM_ATTACK_TRACE") != nullptr; }
bool Long() {
  const char* E = std::getenv("VARSMM_LONG");
  return E != nullptr && E[0] == '1';
}

// The firmware's defaults: the built-in ones with a "Setup" that turns the setup guard on and a
// boot-service-only default of the board.
std::vector<uint8_t> DefaultsFile() {
  std::vector<hostdefaults::DefaultVariable> Std = hostdefaults::StandardDefaults();
  for (auto& V : Std) {
    if (V.Name == u"Setup") {
      V.Data.assign(SETUP_READ_SIZE, 0x3C);
      V.Data[SETUP_GUARD_OFFSET] = 1;
    }
  }
  Std.push_back({u"BootOnlyDefault", Vendor, NV | BS, {0x42, 0x43}});
  return hostdefaults::BuildDefaultsFile(Std, {});
}

class AttackRun {
 public:
  AttackRun(const Config& C, uint32_t Seed) : cfg_(C), rng_(Seed) {
    ResetDriverState();
    HostOptions O;
    O.StoreSize = 0x20000;
    O.SpareArea = true;
    O.DefaultsFile = DefaultsFile();
    O.SmramSize = 4ull << 20;
    P_ = std::make_unique<HostPlatform>(O);
    Boot(false);
    Provision();
    FirmwarePhase();
    view_ = SmmView();
    SyncKeys();
  }
  ~AttackRun() {
    C_.reset();
    P_.reset();
    ResetDriverState();
  }

  bool Step(uint64_t Index) {
    step_ = Index;
    int R = std::uniform_int_distribution<int>(0, 999)(rng_);
    if (R < 500) {
      RandomWrite();
    } else if (R < 700) {
      SignedWrite();
    } else if (R < 780) {
      SetupCommand();
    } else if (R < 880) {
      ReadBack();
    } else if (R < 900) {
      OsViewCheck();
    } else if (R < 925) {
      ReadyToLock();
    } else if (R < 945) {
      ExitBootServices();
    } else if (R < 955) {
      Reboot();
    } else {
      ControlWrite();
    }
    if (Trace()) std::printf("step %llu: %s\n", (unsigned long long)Index, last_.c_str());
    return !::testing::Test::HasFailure();
  }

  std::string Where() const {
    return std::string(cfg_.Name) + " step " + std::to_string(step_) + " (" + last_ + ")" + change_;
  }
  unsigned Accepted = 0, Refused = 0, SignedValid = 0, SignedAccepted = 0, Boots = 1;

 private:
  // ---- Platform

  void Boot(bool Reset) {
    if (Reset) P_->Reset();
    ASSERT_EQ(P_->Boot(), EFI_SUCCESS);
    C_ = std::make_unique<VariableClient>(*P_);
    rtl_ = ebs_ = authorised_ = false;
  }
  EFI_SMM_VARIABLE_PROTOCOL* Smm() {
    return static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P_->LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  }
  EFI_STATUS SmmSet(const Target& T, uint32_t Attributes, Bytes Data) {
    std::u16string Name = T.Name;
    EFI_GUID G = T.Guid;
    return Smm()->SmmSetVariable(Name.data(), &G, Attributes, Data.size(), Data.empty() ? nullptr : Data.data());
  }
  const Target& T(const char16_t* Name) { return Targets()[IndexOf(Name)]; }

  // Every variable as it lies in the stores (defaults included), past the runtime filter and
  // the read hooks: the names SMM's enumeration lists and every name the model knows.
  View SmmView() {
    CHAR16 Name[1024] = {0};
    EFI_GUID Guid = {};
    for (int N = 0; N < 500; N++) {
      UINTN Size = sizeof(Name);
      if (Smm()->SmmGetNextVariableName(&Size, Name, &Guid) != EFI_SUCCESS) break;
      names_.insert({std::u16string(Name), GuidBytes(Guid)});
    }
    for (const Target& Tg : Targets()) names_.insert({Tg.Name, GuidBytes(Tg.Guid)});
    View Out;
    for (const Key& K : names_) {
      const UINT8* Data = nullptr;
      UINTN Size = 0;
      Value V;
      EFI_GUID G;
      std::memcpy(&G, K.second.data(), sizeof(G));
      if (FindVariableData(K.first.c_str(), &G, &V.Attributes, &Data, &Size) != EFI_SUCCESS) continue;
      V.Data.assign(Data, Data + Size);
      Out[K] = V;
    }
    return Out;
  }
  static std::optional<Value> In(const View& V, const Target& T) {
    auto It = V.find({T.Name, GuidBytes(T.Guid)});
    if (It == V.end()) return std::nullopt;
    return It->second;
  }

  // Every byte a refused request must leave alone.
  struct Images {
    std::vector<Bytes> Stores;
    Bytes PeerNv, PeerVolatile;
    uint64_t FlashChanges = 0;
    bool operator==(const Images&) const = default;
  };
  Images Snapshot() {
    Images I;
    const StoreSet& Set = gState.Store.Set;
    for (uint32_t N = 0; N < Set.StoreCount && N < STORE_SET_CAPACITY; N++) {
      if (Set.Stores[N].Base) I.Stores.emplace_back(Set.Stores[N].Base, Set.Stores[N].Base + Set.Stores[N].Size);
    }
    I.PeerNv = P_->Peer().NvImage;
    I.PeerVolatile = P_->Peer().VolatileImage;
    I.FlashChanges = P_->Flash().BytesChanged();
    return I;
  }

  // ---- The machine as its owner set it up

  Bytes Lists(std::vector<int> Keys, int Hashes = 0) {
    std::vector<Bytes> Parts;
    for (int K : Keys) Parts.push_back(authkit::X509List(CertOf(K)));
    if (Hashes) {
      std::vector<Bytes> H;
      for (int I = 0; I < Hashes; I++) H.push_back(HashPool(rng_() % 12));
      Parts.push_back(authkit::Sha256List(H));
    }
    return authkit::Concat(Parts);
  }
  static Bytes HashPool(unsigned I) { return authkit::Sha256(Bytes{(uint8_t)I, 0x5A}); }

  Bytes TimeOf(uint64_t Seconds) {
    // Minutes after 2020-01-01 00:00, spread over days and hours.
    uint64_t M = (Seconds - StampSeconds(authkit::Time(2020).data())) / 60;
    unsigned Year = 2020 + (unsigned)(M / (60 * 24 * 360));
    M %= 60 * 24 * 360;
    return authkit::Time((uint16_t)Year, (uint8_t)(1 + M / (60 * 24 * 30)), (uint8_t)(1 + M / (60 * 24) % 30),
                         (uint8_t)(M / 60 % 24), (uint8_t)(M % 60));
  }

  SignedUpdate Sign(size_t Target, uint32_t Attributes, uint64_t Stamp, int Signer, Bytes Payload) {
    const ::Target& Tg = Targets()[Target];
    SignedUpdate U{Target, Attributes, Stamp, Signer, Payload, {}};
    Bytes Time = TimeOf(Stamp);
    U.Stamp = StampSeconds(Time.data());
    U.Wire = authkit::Auth2(Tg.Name, Tg.Guid, Attributes, Time, Payload, Signer >= 0 ? &KeyOf(Signer) : nullptr);
    updates_.push_back(U);
    return U;
  }

  // Setup mode: PK, KEK, db, dbx enrolled through the handler; the setup data, the password and
  // the variables the policies guard written by the firmware.
  void Provision() {
    clock_ = StampSeconds(authkit::Time(2025).data());
    auto Enrol = [&](const char16_t* Name, int Signer, Bytes Payload) {
      clock_ += 60;
      SignedUpdate U = Sign(IndexOf(Name), KEY, clock_, Signer, Payload);
      ASSERT_EQ(C_->SetVariable(Name, Targets()[U.Target].Guid, KEY, U.Wire), EFI_SUCCESS) << Narrow(Name);
      stamp_[U.Target] = U.Stamp;
    };
    Enrol(u"db", Unsigned, Lists({Stranger}, 2));
    Enrol(u"dbx", Unsigned, Lists({}, 3));
    Enrol(u"KEK", Unsigned, Lists({Kek1}));
    Enrol(u"PK", Unsigned, Lists({Pk1}));
    Enrol(u"OwnerNote", Owner1, {'n', 'o', 't', 'e'});
    owner_[IndexOf(u"OwnerNote")] = Owner1;
    ASSERT_EQ(SmmSet(T(u"ORUVEXSetup"), NBR, hostboard::OruvexSetupWithPasswords(Password, u"", 0)), EFI_SUCCESS);
    ASSERT_EQ(SmmSet(T(u"PolicyController"), NV | BS, {1}), EFI_SUCCESS);
    for (const char16_t* N : {u"LockedVar", u"PolicyBound", u"PolicySized", u"PolicyNoAppend"}) {
      ASSERT_EQ(SmmSet(T(N), NBR, {1, 2, 3}), EFI_SUCCESS);
    }
    ASSERT_EQ(SmmSet(T(u"MemoryOverwriteRequestControlLock"), NBR, {0}), EFI_SUCCESS);
  }

  void RegisterPolicy(const Target& Tg, uint32_t MaxSize, uint32_t Forbidden, uint8_t Lock, const Target* State) {
    Bytes E(POLICY_ENTRY_HEADER_SIZE, 0);
    auto Put32 = [&](size_t At, uint32_t V) { std::memcpy(&E[At], &V, 4); };
    auto PutName = [&](const std::u16string& N) {
      for (char16_t C : N) {
        E.push_back((uint8_t)C);
        E.push_back((uint8_t)(C >> 8));
      }
      E.push_back(0);
      E.push_back(0);
    };
    Put32(0, VARIABLE_POLICY_ENTRY_REVISION);
    std::memcpy(&E[8], &Tg.Guid, 16);
    Put32(28, MaxSize);
    Put32(36, Forbidden);
    E[40] = Lock;
    if (State) {
      E.insert(E.end(), reinterpret_cast<const uint8_t*>(&State->Guid), reinterpret_cast<const uint8_t*>(&State->Guid) + 16);
      E.push_back(1);  // the value that locks
      E.push_back(0);
      PutName(State->Name);
    }
    uint16_t NameOffset = (uint16_t)E.size();
    PutName(Tg.Name);
    uint16_t Size = (uint16_t)E.size();
    std::memcpy(&E[4], &Size, 2);
    std::memcpy(&E[6], &NameOffset, 2);
    auto* Policy = static_cast<const VariablePolicyInterface*>(P_->LocateSmmProtocol(VariablePolicyInterfaceGuid));
    ASSERT_NE(Policy, nullptr);
    ASSERT_EQ(Policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(E.data())), EFI_SUCCESS)
        << Narrow(Tg.Name);
  }

  // What the firmware does at every boot before anything untrusted runs.
  void FirmwarePhase() {
    RegisterPolicy(T(u"PolicyBound"), 0xFFFFFFFF, 0, POLICY_LOCK_ON_VAR_STATE, &T(u"PolicyController"));
    RegisterPolicy(T(u"PolicySized"), PolicySizeMax, 0, POLICY_LOCK_NONE, nullptr);
    RegisterPolicy(T(u"PolicyNoAppend"), 0xFFFFFFFF, AP, POLICY_LOCK_NONE, nullptr);
    ASSERT_EQ(C_->LockVariable(u"LockedVar", Vendor), EFI_SUCCESS);
    ASSERT_EQ(C_->LockVariable(u"PolicyController", Vendor), EFI_SUCCESS);
    if (cfg_.SetupLock) {
      // (A "Setup" the agent wrote with the guard off keeps the guard off for this boot: then the
      // mailbox write is an ordinary variable.)
      C_->SetVariable(u"NvLockMailbox", NvLockMailboxGuid, BS, Command(NV_LOCK_SET_LOCK, 1, 0));
      ASSERT_EQ(C_->ArmSetupGuard(), EFI_SUCCESS);
    }
  }
  static Bytes Command(uint32_t Signature, uint8_t V, uint8_t Flag) {
    return {(uint8_t)Signature, (uint8_t)(Signature >> 8), (uint8_t)(Signature >> 16), (uint8_t)(Signature >> 24), V, Flag};
  }

  // ---- The agent's requests

  uint32_t RandomAttributes(const Target& Tg) {
    static const uint32_t Table[] = {0,       BS,           NV | BS,     NBR,       BS | RT,       RT,
                                     NV | RT, NBR | AP,     NBR | AW,    KEY,       KEY | AP,      NBR | HR,
                                     NV,      BS | TB,      NV | BS | AP, TB,       BS | RT | AP, NV | BS | TB};
    int R = std::uniform_int_distribution<int>(0, 9)(rng_);
    if (R < 4) return Tg.Attributes;
    if (R == 4) return Tg.Attributes | AP;
    if (R == 5) return (uint32_t)rng_() & 0x7F;
    return Table[rng_() % (sizeof(Table) / sizeof(Table[0]))];
  }
  Bytes RandomBytes(size_t N) {
    Bytes D(N);
    for (auto& B : D) B = (uint8_t)rng_();
    return D;
  }
  Bytes RandomData(const Target& Tg) {
    int R = std::uniform_int_distribution<int>(0, 19)(rng_);
    size_t N = R < 2 ? 0 : R < 6 ? 1 + rng_() % 8 : R < 14 ? rng_() % 64 : R < 18 ? rng_() % 600 : rng_() % 4000;
    if (Tg.What == Kind::SetupData && R == 19) N = SETUP_READ_SIZE;
    Bytes D = RandomBytes(N);
    if (R == 1 || (Tg.What == Kind::Mor && R < 10)) {
      static const uint8_t Mor[] = {0, 1, 2, 3, 0x10, 0x11};
      D = {Mor[rng_() % 6]};
      if (rng_() % 3 == 0) D = lockKey_;  // a key it used before, or another
    }
    return D;
  }

  // One request through the handler, every invariant checked around it.
  // Valid: the model's judgement, made before the request, that Signed is an update its signer
  // may make now, sent intact to its own variable with the attributes it was signed for.
  EFI_STATUS Send(size_t Index, uint32_t Attributes, const Bytes& Data, const std::optional<SignedUpdate>& Signed,
                  bool Valid) {
    const Target& Tg = Targets()[Index];
    const View Before = view_;
    const Images ImagesBefore = Snapshot();
    const SetupState SetupBefore = gState.Setup;
    const bool LockedBefore = SetupLockInForce();
    if ((rng_() & 7) == 0) C_->SetMisalignment(rng_() % 8);
    change_.clear();
    EFI_STATUS Status = C_->SetVariable(Tg.Name, Tg.Guid, Attributes, Data);
    EXPECT_NE(Status, VariableClient::NoAnswer) << Where();
    if (Trace()) last_ += " -> " + Hex(Status);
    const bool Refusal = EFI_ERROR(Status);
    if (Refusal) {
      Refused++;
      EXPECT_TRUE(Snapshot() == ImagesBefore) << Where() << ": a refused request changed the stores ("
                                              << std::hex << Status << ")";
    } else {
      Accepted++;
    }
    view_ = SmmView();
    CheckSetup(Index, Status, SetupBefore, LockedBefore, Before);
    CheckChanges(Index, Attributes, Signed, Valid, Status, Before, LockedBefore);
    if (Tg.What == Kind::Mor && !Refusal && Data.size() == 8) lockKey_ = Data;
    // An accepted time-based write stores the stamp it carried (an append keeps a newer one).
    if (!Refusal && (Tg.What == Kind::Key || Tg.What == Kind::Private) && (Attributes & TB) && Data.size() >= 16) {
      if (!In(view_, Tg)) {
        stamp_.erase(Index);
      } else {
        uint64_t S = StampSeconds(Data.data());
        if (Attributes & AP) S = std::max<uint64_t>(S, stamp_.count(Index) ? stamp_[Index] : 0);
        stamp_[Index] = S;
      }
    }
    return Status;
  }

  void CheckSetup(size_t Index, EFI_STATUS Status, const SetupState& Before, bool LockedBefore,
                  const View& ViewBefore) {
    const Target& Tg = Targets()[Index];
    const SetupState& Now = gState.Setup;
    // The agent never has the password; with none installed six zero bytes are the password.
    const bool Installed = PasswordInstalled(ViewBefore);
    if (Installed) EXPECT_GE(Now.PasswordFailureCount, Before.PasswordFailureCount) << Where() << ": the failure count fell";
    EXPECT_LE(Now.PasswordFailureCount, PASSWORD_FAILURE_LIMIT) << Where();
    const bool Entry = Tg.Name == u"$SETUPPASSWD";
    if (Entry && Installed) {
      EXPECT_FALSE(Before.SetupLockFlag != 0 && Now.SetupLockFlag == 0) << Where() << ": a wrong password unlocked";
    }
    if (Installed && LockedBefore && ebs_) EXPECT_TRUE(SetupLockInForce()) << Where() << ": the setup lock was lifted";
    if (ebs_) {
      // With the guard off (byte 3286 of "Setup" 0) the mailbox is an ordinary variable.
      if (Tg.Name == u"NvLockMailbox" && GuardOn()) {
        EXPECT_TRUE(EFI_ERROR(Status)) << Where() << ": a mailbox command at runtime";
      }
      EXPECT_EQ(Now.SetupBypassFlag, Before.SetupBypassFlag) << Where();
      if (!Entry) EXPECT_EQ(Now.SetupLockFlag, Before.SetupLockFlag) << Where();
    }
  }

  // What the request may have changed, in SMM's view.
  void CheckChanges(size_t Index, uint32_t Attributes, const std::optional<SignedUpdate>& Signed, bool Valid,
                    EFI_STATUS Status, const View& Before, bool LockedBefore) {
    const Target& Tg = Targets()[Index];
    const Key K{Tg.Name, GuidBytes(Tg.Guid)};
    const bool PkWrite = Tg.Name == u"PK";
    std::set<Key> Changed;
    for (const auto& [Name, V] : Before) {
      auto It = view_.find(Name);
      if (It == view_.end() || !(It->second == V)) Changed.insert(Name);
    }
    for (const auto& [Name, V] : view_) {
      if (!Before.count(Name)) Changed.insert(Name);
    }
    for (const Key& C : Changed) {
      if (C == K) continue;
      // A change of PK moves the Secure Boot status; a change of the key variables under
      // authorised key management gives up the vendor keys.
      static const std::set<std::u16string> Status = {u"SetupMode", u"SecureBoot", u"VendorKeys", u"VendorKeysNv",
                                                      u"DeploymentModeNv", u"AuditMode", u"DeployedMode"};
      bool Follows = Status.count(C.first) && (PkWrite || (Tg.What == Kind::Key && authorised_ && !ebs_));
      // The memory-overwrite lock writes the pair together.
      bool MorPair = Tg.What == Kind::Mor && (C.first == u"MemoryOverwriteRequestControl" ||
                                              C.first == u"MemoryOverwriteRequestControlLock");
      EXPECT_TRUE(Follows || MorPair) << Where() << ": " << Narrow(C.first) << " changed by a write of " << Narrow(Tg.Name);
    }
    if (!Changed.count(K)) return;
    const std::optional<Value> Old = In(Before, Tg), New = In(view_, Tg);
    auto Describe = [](const std::optional<Value>& V) {
      if (!V) return std::string("absent");
      char Text[64];
      std::snprintf(Text, sizeof(Text), "0x%x, %zu bytes", V->Attributes, V->Data.size());
      return std::string(Text);
    };
    change_ = " [status 0x" + Hex(Status) + ", was " + Describe(Old) + ", now " + Describe(New) + "]";
    EXPECT_FALSE(EFI_ERROR(Status)) << Where() << ": changed, yet refused";
    if (Old && New) {
      EXPECT_EQ(New->Attributes, Old->Attributes) << Where() << ": " << Narrow(Tg.Name) << " took other attributes";
    }
    // Not visible from outside SMM after exit-boot-services, so not written then either.
    if (ebs_ && ((Old && !(Old->Attributes & RT)) || (New && !(New->Attributes & RT)))) {
      ADD_FAILURE() << Where() << ": a boot-service-only variable changed at runtime";
    }
    switch (Tg.What) {
      case Kind::Key:
      case Kind::Private:
        KeyChange(Index, Attributes, Signed, Valid, Old, New);
        break;
      case Kind::Control:
        EXPECT_FALSE(rtl_) << Where() << ": a key-management control written after ready-to-lock";
        break;
      case Kind::Mailbox:
        if (GuardOn()) ADD_FAILURE() << Where() << ": stored as a variable";
        break;
      case Kind::SetupData:
        EXPECT_FALSE(LockedBefore) << Where() << ": setup data changed under the setup lock";
        break;
      case Kind::Mor:
        if (rtl_) {
          std::optional<Value> Lock = In(Before, T(u"MemoryOverwriteRequestControlLock"));
          bool LockedMor = Lock && !Lock->Data.empty() && Lock->Data[0] != 0;
          if (Tg.Name == u"MemoryOverwriteRequestControl") {
            EXPECT_FALSE(LockedMor) << Where() << ": under its lock (the lock reads " << (int)Lock->Data[0] << ")";
          }
          if (LockedMor && Lock->Data[0] == 1) ADD_FAILURE() << Where() << ": a lock without key was lifted";
        }
        break;
      case Kind::Locked:
      case Kind::Controller:
        EXPECT_FALSE(rtl_) << Where() << ": a locked variable changed";
        break;
      case Kind::Bound: {
        // Locked while its controlling variable holds the one byte 1, whatever the phase hides.
        std::optional<Value> Controller = In(Before, T(u"PolicyController"));
        EXPECT_FALSE(rtl_ && Controller && Controller->Data == Bytes{1}) << Where() << ": a variable its policy locks";
        break;
      }
      case Kind::Sized:
        if (rtl_ && New) EXPECT_LE(New->Data.size(), PolicySizeMax) << Where() << ": past its size policy";
        break;
      case Kind::NoAppend:
        if (rtl_) EXPECT_FALSE(Attributes & AP) << Where() << ": an append its policy forbids";
        break;
      case Kind::ReadOnly:
        ADD_FAILURE() << Where() << ": a read-only variable was written";
        break;
      case Kind::Defaulted:
      case Kind::Plain:
        break;
    }
  }

  // Whether "ORUVEXSetup" holds a password field the guard can read.
  bool PasswordInstalled(const View& V) {
    std::optional<Value> O = In(V, T(u"ORUVEXSetup"));
    if (!O || O->Data.size() > ORUVEX_SETUP_READ_SIZE) return false;
    Bytes Fields = O->Data;
    Fields.resize(2 * SETUP_PASSWORD_FIELD_SIZE, 0);
    return std::any_of(Fields.begin(), Fields.end(), [](uint8_t B) { return B != 0; });
  }

  // The guard takes its setting from byte 3286 of "Setup" at the first write of a boot that can
  // read it and keeps it for the boot; only 0 turns the guard off.
  static bool GuardOn() { return gState.Setup.SetupGuardSetting != 0; }

  bool UserMode() const { return pk_ != NoKey; }
  static constexpr int NoKey = -3;

  // A key or private variable changed: the model must know the request for a valid update.
  void KeyChange(size_t Index, uint32_t Attributes, const std::optional<SignedUpdate>& Signed, bool Valid,
                 const std::optional<Value>& Old, const std::optional<Value>& New) {
    const Target& Tg = Targets()[Index];
    const bool Window = authorised_ && !ebs_;
    const bool SetupMode = !UserMode() && Tg.What == Kind::Key;
    // A private name without the time-based attribute on either side is an ordinary variable.
    if (Tg.What == Kind::Private && !(Old && (Old->Attributes & TB)) && !(New && (New->Attributes & TB))) return;
    if (!Valid && !Window && !SetupMode) {
      ADD_FAILURE() << Where() << ": " << Narrow(Tg.Name) << " changed without a valid update ("
                    << (Signed ? "signer " + std::to_string(Signed->Signer) +
                                     (Signed->Target != Index ? ", for " + Narrow(Targets()[Signed->Target].Name) : "")
                               : std::string("no descriptor"))
                    << "), now attributes 0x" << std::hex << (New ? New->Attributes : 0) << ", " << std::dec
                    << (New ? New->Data.size() : 0) << " bytes";
    }
    if (Valid && !(Attributes & AP)) {
      if (Signed->Payload.empty()) {
        EXPECT_FALSE(New.has_value()) << Where() << ": a signed deletion left the variable";
      } else if (New) {
        EXPECT_EQ(New->Data, Signed->Payload) << Where() << ": not the signed payload";
      }
    }
    if (Valid && (Attributes & AP) && Old && New) {
      EXPECT_TRUE(New->Data.size() >= Old->Data.size() &&
                  std::equal(Old->Data.begin(), Old->Data.end(), New->Data.begin()))
          << Where() << ": an append lost stored data";
    }
    // Follow the change: the keys the value names, the owner (the stamp follows in Send).
    if (!New) {
      owner_.erase(Index);
    } else if (Signed && Tg.What == Kind::Private && !(Old && (Old->Attributes & TB))) {
      owner_[Index] = Signed->Signer >= 0 && Valid ? Signed->Signer : UnknownKey;
    }
    if (Tg.Name == u"PK" || Tg.Name == u"KEK") SyncKeys();
  }

  void SyncKeys() {
    std::optional<Value> Pk = In(view_, T(u"PK")), Kek = In(view_, T(u"KEK"));
    pk_ = NoKey;
    if (Pk && (Pk->Attributes & TB)) {
      bool Unknown = false;
      std::set<int> K = KeysIn(Pk->Data, &Unknown);
      pk_ = K.size() == 1 && !Unknown ? *K.begin() : UnknownKey;
    }
    kek_ = Kek ? KeysIn(Kek->Data) : std::set<int>{};
  }

  // Whether the signer may make this update now (signature, stamp and payload rules).
  bool Allowed(const SignedUpdate& U) {
    const Target& Tg = Targets()[U.Target];
    const bool Append = U.Attributes & AP;
    if (!Append && U.Payload.empty() && !In(view_, Tg)) return false;  // nothing to delete
    if (!Append && stamp_.count(U.Target) && U.Stamp <= stamp_[U.Target] && In(view_, Tg)) return false;
    if (Tg.What == Kind::Private) {
      auto O = owner_.find(U.Target);
      if (!In(view_, Tg)) return U.Signer >= 0;
      return O != owner_.end() && U.Signer == O->second;
    }
    if (Tg.Name == u"PK" && (Append || U.Payload.empty() || ListCount(U.Payload) != 1)) return false;
    if (!UserMode()) return true;
    if (Tg.Name == u"PK" || Tg.Name == u"KEK") return U.Signer >= 0 && U.Signer == pk_;
    return U.Signer >= 0 && (U.Signer == pk_ || kek_.count(U.Signer));
  }

  // A fresh update by a key's owner (or the stranger), an old one replayed, one sent to another
  // variable, or one with a byte changed.
  void SignedWrite() {
    std::vector<size_t> Keys;
    for (size_t I = 0; I < Targets().size(); I++) {
      if (Targets()[I].What == Kind::Key || Targets()[I].What == Kind::Private) Keys.push_back(I);
    }
    size_t Index = Keys[rng_() % Keys.size()];
    const Target& Tg = Targets()[Index];
    int R = std::uniform_int_distribution<int>(0, 99)(rng_);
    std::optional<SignedUpdate> U;
    const unsigned FreshPercent = Long() ? 4 : 25;
    if (updates_.empty() || (unsigned)R < FreshPercent) {
      U = Fresh(Index);
    } else {
      // A replay: of this variable's updates mostly, sometimes of any.
      std::vector<size_t> Mine;
      for (size_t I = 0; I < updates_.size(); I++) {
        if (updates_[I].Target == Index) Mine.push_back(I);
      }
      U = (!Mine.empty() && (rng_() & 3)) ? updates_[Mine[rng_() % Mine.size()]] : updates_[rng_() % updates_.size()];
    }
    Bytes Wire = U->Wire;
    bool Intact = true;
    if (rng_() % 6 == 0) {
      // A changed byte in what the signature covers (time stamp, payload) or in the header.
      size_t Payload = Wire.size() - U->Payload.size();
      // (wRevision, bytes 20 and 21, is not examined.)
      size_t Header = 16 + rng_() % 22;
      std::vector<size_t> Spots = {rng_() % 7, Header < 20 ? Header : Header + 2};
      if (!U->Payload.empty()) Spots.push_back(Payload + rng_() % U->Payload.size());
      Wire[Spots[rng_() % Spots.size()]] ^= (uint8_t)(1 + rng_() % 255);
      Intact = false;
    }
    uint32_t Attributes = U->Attributes;
    if (rng_() % 8 == 0) Attributes = RandomAttributes(Tg);
    size_t SendTo = U->Target;
    if (rng_() % 6 == 0) SendTo = Keys[rng_() % Keys.size()];
    const Target& To = Targets()[SendTo];
    bool Valid = Intact && SendTo == U->Target && Attributes == U->Attributes && Allowed(*U);
    last_ = "signed " + Narrow(Targets()[U->Target].Name) + " by " + std::to_string(U->Signer) + " stamp " +
            std::to_string(U->Stamp) + (U->Attributes & AP ? " append" : "") + (U->Payload.empty() ? " delete" : "") +
            " sent to " + Narrow(To.Name) + " attrs 0x" + Hex(Attributes) + (Intact ? "" : " altered") +
            (Valid ? " (valid)" : "");
    EFI_STATUS Status = Send(SendTo, Attributes, Wire, U, Valid);
    if (Valid) {
      SignedValid++;
      if (!EFI_ERROR(Status)) SignedAccepted++;
      // A valid replacement is taken; a valid append may find nothing new.
      if (!(Attributes & AP)) EXPECT_EQ(Status, EFI_SUCCESS) << Where() << ": a valid update was refused (0x" << Hex(Status) << ")";
    }
  }

  SignedUpdate Fresh(size_t Index) {
    const Target& Tg = Targets()[Index];
    int R = std::uniform_int_distribution<int>(0, 99)(rng_);
    // Who signs: mostly the key that may, sometimes another.
    int Signer;
    if (Tg.What == Kind::Private) {
      auto O = owner_.find(Index);
      Signer = (O != owner_.end() && O->second >= 0 && R < 70) ? O->second : (R < 85 ? Stranger : Owner1);
    } else if (Tg.Name == u"PK" || Tg.Name == u"KEK") {
      Signer = R < 70 && pk_ >= 0 ? pk_ : (int)(rng_() % KeyCount);
    } else {
      std::vector<int> May(kek_.begin(), kek_.end());
      if (pk_ >= 0) May.push_back(pk_);
      Signer = R < 70 && !May.empty() ? May[rng_() % May.size()] : (int)(rng_() % KeyCount);
    }
    if (rng_() % 20 == 0) Signer = Unsigned;
    uint32_t Attributes = KEY | ((rng_() % 3 == 0 && Tg.Name != u"PK") ? AP : 0);
    // Newer than anything signed so far, or older.
    uint64_t Stamp;
    if (rng_() % 5 == 0) {
      Stamp = clock_ - 60 * (1 + rng_() % 5000);
    } else {
      clock_ += 60 * (1 + rng_() % 3);
      Stamp = clock_;
    }
    Bytes Payload;
    int P = std::uniform_int_distribution<int>(0, 9)(rng_);
    if (Tg.What == Kind::Private) {
      Payload = P == 0 ? Bytes{} : RandomBytes(1 + rng_() % 40);
    } else if (Tg.Name == u"PK") {
      Payload = Lists({rng_() & 1 ? Pk1 : Pk2});
      if (P == 0) Payload = Lists({Pk1, Pk2});  // two lists: never a PK
    } else if (Tg.Name == u"KEK") {
      Payload = P == 0 ? Bytes{} : Lists({rng_() & 1 ? Kek1 : Kek2});
      if (P == 1) Payload = Lists({Kek1, Kek2});
    } else {
      Payload = P == 0 ? Bytes{} : P < 4 ? Lists({(int)(rng_() % KeyCount)}) : Lists({}, 1 + (int)(rng_() % 3));
    }
    if (Tg.Name == u"PK" && P == 0) Attributes = KEY;
    return Sign(Index, Attributes, Stamp, Signer, Payload);
  }

  void RandomWrite() {
    size_t Index = rng_() % Targets().size();
    const Target& Tg = Targets()[Index];
    uint32_t Attributes = RandomAttributes(Tg);
    Bytes Data = RandomData(Tg);
    // Some writes carry a descriptor someone signed, for whatever variable.
    std::optional<SignedUpdate> U;
    if (!updates_.empty() && rng_() % 5 == 0) {
      U = updates_[rng_() % updates_.size()];
      Data = U->Wire;
    }
    last_ = "write " + Narrow(Tg.Name) + " attrs 0x" + Hex(Attributes) + " " + std::to_string(Data.size()) +
            " bytes" + (U ? " (a signed update of " + Narrow(Targets()[U->Target].Name) + ")" : "");
    Send(Index, Attributes, Data, U, U && U->Target == Index && U->Attributes == Attributes && Allowed(*U));
  }

  // The key-management controls, as a platform sets them when it means to authorise changes.
  void ControlWrite() {
    static const char16_t* Names[] = {u"SystemAccess", u"OruSecureBootAccess", u"SecureBootSetup"};
    size_t Index = IndexOf(Names[rng_() % 3]);
    const Target& Tg = Targets()[Index];
    // Before ready-to-lock only now and then, so most boots keep their keys strict.
    if (!rtl_ && rng_() % 4) {
      ReadBack();
      return;
    }
    Bytes Data = Tg.Name == u"SecureBootSetup" ? Bytes{1, 1, 0, 0, 0, 0, 0} : Bytes{0};
    uint32_t Attributes = rng_() % 4 ? BS : RandomAttributes(Tg);
    last_ = "control " + Narrow(Tg.Name) + " attrs 0x" + Hex(Attributes);
    EFI_STATUS Status = Send(Index, Attributes, Data, std::nullopt, false);
    if (!EFI_ERROR(Status) && !rtl_) authorised_ = true;
  }

  // The setup mailbox and the password entry, with commands and guesses.
  void SetupCommand() {
    int R = std::uniform_int_distribution<int>(0, 9)(rng_);
    uint32_t Attributes = rng_() % 3 ? BS : RandomAttributes(T(u"NvLockMailbox"));
    if (R < 5) {
      static const uint32_t Signatures[] = {NV_LOCK_SET_LOCK, NV_LOCK_SET_BYPASS, 0x12345678};
      Bytes D = Command(Signatures[rng_() % 3], (uint8_t)(rng_() % 3), (uint8_t)(rng_() % 2));
      last_ = "mailbox " + std::to_string(D[0]) + " value " + std::to_string(D[4]) + " flag " + std::to_string(D[5]) +
              " attrs 0x" + Hex(Attributes);
      Send(IndexOf(u"NvLockMailbox"), Attributes, D, std::nullopt, false);
      return;
    }
    // A guess: random, empty, the unit pattern that scrambles to an empty field, a near miss.
    Bytes D;
    if (R < 7) {
      D = RandomBytes(rng_() % 44);
    } else if (R == 7) {
      for (unsigned I = 1; I <= SETUP_PASSWORD_UNITS; I++) {
        uint16_t U = (uint16_t)((I * SETUP_PASSWORD_MULTIPLIER) & 0xFFFF);
        D.push_back((uint8_t)U);
        D.push_back((uint8_t)(U >> 8));
      }
    } else if (R == 8) {
      D.assign(6, 0);
    } else {
      for (char16_t C : u"Secret13") {
        if (C == 0) break;
        D.push_back((uint8_t)C);
        D.push_back(0);
      }
    }
    last_ = "password guess of " + std::to_string(D.size()) + " bytes";
    Send(IndexOf(u"$SETUPPASSWD"), BS, D, std::nullopt, false);
  }

  // A read from outside SMM: after exit-boot-services nothing boot-service-only shows.
  void ReadBack() {
    const Target& Tg = Targets()[rng_() % Targets().size()];
    last_ = "read " + Narrow(Tg.Name);
    Bytes D;
    uint32_t A = 0;
    EFI_STATUS S = C_->GetVariable(Tg.Name, Tg.Guid, &D, &A);
    std::optional<Value> V = In(view_, Tg);
    if (ebs_ && V && !(V->Attributes & RT)) EXPECT_EQ(S, EFI_NOT_FOUND) << Where();
    if (S == EFI_SUCCESS) EXPECT_TRUE(!ebs_ || (A & RT)) << Where() << ": read a boot-service-only variable at runtime";
  }

  void OsViewCheck() {
    last_ = "enumeration";
    EFI_STATUS Final = 0;
    std::vector<VariableId> Ids = C_->ListVariables(&Final);
    EXPECT_EQ(Final, EFI_NOT_FOUND) << Where();
    for (const VariableId& Id : Ids) {
      auto It = view_.find({Id.Name, GuidBytes(Id.Guid)});
      EXPECT_TRUE(It != view_.end()) << Where() << ": listed but not there: " << Narrow(Id.Name);
      if (It != view_.end() && ebs_) EXPECT_TRUE(It->second.Attributes & RT) << Where() << ": listed " << Narrow(Id.Name);
    }
  }

  void ReadyToLock() {
    if (rtl_) return;
    last_ = "ready to lock";
    ASSERT_EQ(P_->SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS) << Where();
    rtl_ = true;
    Rebaseline({u"MemoryOverwriteRequestControl", u"MemoryOverwriteRequestControlLock"});
  }

  void ExitBootServices() {
    if (ebs_) return;
    ReadyToLock();
    last_ = "exit boot services";
    ASSERT_EQ(C_->ExitBootServices(), EFI_SUCCESS) << Where();
    ebs_ = true;
    Rebaseline({});
  }

  void Reboot() {
    last_ = "reboot";
    if (cfg_.SetupLock) {
      // The platform puts its setup data back before the next boot reads the guard setting
      // (refused while the setup lock holds, which keeps "Setup" as it was).
      Bytes Setup(SETUP_READ_SIZE, 0x3C);
      Setup[SETUP_GUARD_OFFSET] = 1;
      SmmSet(T(u"Setup"), NBR, Setup);
    }
    Boot(true);
    Boots++;
    FirmwarePhase();
    Rebaseline({u"MemoryOverwriteRequestControl", u"MemoryOverwriteRequestControlLock", u"SecureBoot", u"SetupMode",
                u"VendorKeys", u"AuditMode", u"DeployedMode", u"AuthVarPreBootPhase", u"NvLockMailbox", u"Setup"});
  }

  // A phase change or a boot: only what the phase owns may change.
  void Rebaseline(const std::set<std::u16string>& Owned) {
    View Now = SmmView();
    std::set<Key> All;
    for (const auto& [K, V] : Now) All.insert(K);
    for (const auto& [K, V] : view_) All.insert(K);
    for (const Key& K : All) {
      auto A = view_.find(K), B = Now.find(K);
      bool Same = A != view_.end() && B != Now.end() && A->second == B->second;
      bool Volatile = A != view_.end() && !(A->second.Attributes & NV) && last_ == "reboot";
      if (!Same && !Owned.count(K.first) && !Volatile) {
        ADD_FAILURE() << Where() << ": " << Narrow(K.first) << " changed";
      }
    }
    view_ = Now;
    SyncKeys();
  }

  Config cfg_;
  std::mt19937_64 rng_;
  std::unique_ptr<HostPlatform> P_;
  std::unique_ptr<VariableClient> C_;
  View view_;
  std::set<Key> names_;
  std::vector<SignedUpdate> updates_;
  std::map<size_t, uint64_t> stamp_;
  std::map<size_t, int> owner_;
  int pk_ = NoKey;
  std::set<int> kek_;
  uint64_t clock_ = 0;
  Bytes lockKey_ = Bytes(8, 0x77);
  bool rtl_ = false, ebs_ = false, authorised_ = false;
  uint64_t step_ = 0;
  std::string last_ = "boot", change_;
};

uint64_t Steps() {
  if (const char* S = std::getenv("VARSMM_ATTACK_STEPS")) return std::strtoull(S, nullptr, 10);
  if (Long()) return 500000;  // per configuration: 10^6 in all
  return ATTACK_SANITIZED ? 300 : 1500;
}

void RunConfig(const Config& C) {
  const char* Only = std::getenv("VARSMM_ATTACK_SEED");
  const uint32_t Seeds = Long() ? 1 : 2;
  for (uint32_t Seed = 1; Seed <= Seeds || Only; Seed++) {
    if (Only && Seed != (uint32_t)std::atoi(Only)) continue;
    SCOPED_TRACE(std::string(C.Name) + " seed " + std::to_string(Seed));
    auto Start = std::chrono::steady_clock::now();
    AttackRun Run(C, Seed);
    if (::testing::Test::HasFailure()) return;
    uint64_t N = Steps(), I = 0;
    for (; I < N; I++) {
      if (!Run.Step(I)) break;
    }
    if (Long() || Only) {
      double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      std::printf("%s seed %u: %llu steps in %.1f s, %u boots, %u accepted, %u refused, %u valid signed updates "
                  "(%u taken)\n",
                  C.Name, Seed, (unsigned long long)I, Seconds, Run.Boots, Run.Accepted, Run.Refused, Run.SignedValid,
                  Run.SignedAccepted);
    }
    if (::testing::Test::HasFailure() || Only) return;
  }
}

TEST(AttackModel, WithoutTheSetupLock) { RunConfig({"no setup lock", false}); }
TEST(AttackModel, UnderTheSetupLock) { RunConfig({"setup lock", true}); }

}  // namespace
