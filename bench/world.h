// What the benchmarks run against: a driver booted on the host platform over a flash store that
// already holds N variables, reached through the non-SMM client, and the same N variables in the
// ideal baseline's hash map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/client.h"
#include "host/platform.h"

namespace vbench {

inline constexpr uint32_t kAttributes = 0x7;  // non-volatile, boot service, runtime
inline constexpr size_t kDataSize = 32;
// Room for the next name, as the usual caller loop offers it (and the client's default).
inline constexpr size_t kNameRoom = 512;

struct Var {
  std::u16string Name;
  EFI_GUID Guid;
  std::vector<uint8_t> Data;
};

// N variables with names spread over all initial letters ("Boot002A", "Setup0011", ...), four
// vendor GUIDs and kDataSize bytes each. The same list for the same N.
const std::vector<Var>& Variables(size_t N);

// The store the service benchmarks use for N variables: the smallest power of two from 64 KiB
// up that holds them one and a half times over, so that updates have room before a rebuild
// (100: 64 KiB, 1,000: 128 KiB, 3,000: 256 KiB, 10,000: 1 MiB).
uint64_t StoreSizeFor(size_t N);

// When the requests come: during boot (before ready-to-lock), or from the running operating
// system (after ready-to-lock and exit boot services, as a real ExitBootServices delivers it).
enum class Phase { Boot, Runtime };

// The one booted platform (the driver's state is global, so only one exists at a time). Built
// once per (N, StoreSize) as a flash image, then booted from that image.
class World {
 public:
  static World& Get(size_t N, Phase When = Phase::Boot) { return Get(N, StoreSizeFor(N), When); }
  static World& Get(size_t N, uint64_t StoreSize, Phase When);
  // A store filled to the brim: live variables and superseded values, so that the next write
  // that needs room rebuilds it. Live variables count as Vars; Filler names the write that
  // does not fit.
  static World& GetFull(uint64_t StoreSize);
  static void Drop();

  HostPlatform& Platform() { return *P_; }
  VariableClient& Client() { return *C_; }
  const std::vector<Var>& Vars() const { return *Vars_; }

  // Puts the flash back to the populated image, reboots and enters the world's phase again.
  void Restore();
  // Resets the platform and prepares the host tables over the populated image, without
  // running the driver entry (the next Platform().Boot() does that).
  void PrepareBoot();

  // SMRAM the driver holds: live pool and page allocations.
  uint64_t SmramInUse() const;
  uint64_t FlashProgrammed() { return P_->Flash().Count.BytesProgrammed; }
  uint64_t FlashErased() { return P_->Flash().Count.BytesErased; }
  // Variables the name index counts but holds no node for (its node pool is full); a lookup
  // of one of them walks the stores.
  static uint64_t Unindexed();
  // SMRAM the name index holds, and the variables it holds nodes for.
  static uint64_t IndexHeld();
  static uint64_t IndexNodes();
  // The space left for records, as QueryVariableInfo reports it.
  uint64_t Remaining();

  // For GetFull worlds: a variable whose new value does not fit, and its value.
  Var Filler;

 private:
  World() = default;
  void Boot(const std::vector<uint8_t>& Image, uint64_t StoreSize);
  void EnterPhase();

  std::unique_ptr<HostPlatform> P_;
  std::unique_ptr<VariableClient> C_;
  const std::vector<Var>* Vars_ = nullptr;
  const std::vector<uint8_t>* Image_ = nullptr;
  std::string Key_;
  Phase When_ = Phase::Boot;
};

// Benchmarks run five times each; the ratios take the fastest run (the machine is shared, and
// its noise only ever adds time).
inline double Fastest(const std::vector<double>& V) {
  double Min = V.empty() ? 0 : V[0];
  for (double X : V) Min = X < Min ? X : Min;
  return Min;
}
#define VARSMM_REPEAT Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", ::vbench::Fastest)

// Aborts the run with a message when a driver call does not give the expected status: a
// benchmark of a failing call measures nothing.
void Expect(EFI_STATUS Got, EFI_STATUS Want, const char* What);

// ---- The ideal baseline
// A hash map from (name, GUID) to the value, with the insertion order for enumeration. Keys are
// views into names the map owns, so a lookup from a request copy allocates nothing.
struct Key {
  std::u16string_view Name;
  EFI_GUID Guid;
  bool operator==(const Key& O) const;
};
struct KeyHash {
  size_t operator()(const Key& K) const;
};
struct IdealStore {
  struct Entry {
    std::u16string Name;
    EFI_GUID Guid;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  };
  std::vector<Entry> Order;
  std::unordered_map<Key, size_t, KeyHash> Map;

  explicit IdealStore(const std::vector<Var>& Vars);
};

// A communication buffer outside SMRAM, 8-byte aligned, and the SMRAM-side copy area that the
// ideal handler copies requests into.
struct Buffers {
  std::vector<uint64_t> Comm;
  std::vector<uint64_t> Smram;
  explicit Buffers(size_t Bytes) : Comm((Bytes + 7) / 8 + 1), Smram((Bytes + 7) / 8 + 1) {}
  uint8_t* CommBytes() { return reinterpret_cast<uint8_t*>(Comm.data()); }
  uint8_t* SmramBytes() { return reinterpret_cast<uint8_t*>(Smram.data()); }
};

// The ideal handlers: the same buffer layouts and the copies the interface forces (request into
// SMRAM, results into the buffer), with a hash-map lookup in between. Comm is the request (8-byte
// aligned), Copy the SMRAM side with room for the whole request.
EFI_STATUS IdealGetVariable(IdealStore& S, uint8_t* Comm, uint8_t* Copy);
EFI_STATUS IdealGetNextVariableName(IdealStore& S, uint8_t* Comm, uint8_t* Copy);
EFI_STATUS IdealSetVariable(IdealStore& S, uint8_t* Comm, uint8_t* Copy);
inline EFI_STATUS IdealGetVariable(IdealStore& S, Buffers& B) { return IdealGetVariable(S, B.CommBytes(), B.SmramBytes()); }
inline EFI_STATUS IdealGetNextVariableName(IdealStore& S, Buffers& B) {
  return IdealGetNextVariableName(S, B.CommBytes(), B.SmramBytes());
}
inline EFI_STATUS IdealSetVariable(IdealStore& S, Buffers& B) { return IdealSetVariable(S, B.CommBytes(), B.SmramBytes()); }

// Requests in those layouts (written at the start of B.Comm); the size of the request.
size_t PutGetVariable(Buffers& B, const Var& V);
size_t PutGetNextVariableName(Buffers& B, const std::u16string& Name, const EFI_GUID& Guid);
size_t PutSetVariable(Buffers& B, const Var& V, const std::vector<uint8_t>& Data);

}  // namespace vbench
