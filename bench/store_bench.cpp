// A rebuild of a full 256 KiB store and a boot over it, against an ideal compaction (the live
// records written once into an erased area) and an ideal boot (the image read into SMRAM and
// the live variables put into a hash map).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/world.h"

namespace vbench {
namespace {

constexpr uint64_t kFullStoreSize = 256 * 1024;

// The bytes of a record as the ideal compaction writes it: header, GUID index, one-byte name,
// data.
size_t PutRecord(uint8_t* At, const IdealStore::Entry& E, uint8_t GuidIndex) {
  const size_t Size = 10 + 1 + E.Name.size() + 1 + E.Data.size();
  std::memcpy(At, "NVAR", 4);
  At[4] = uint8_t(Size);
  At[5] = uint8_t(Size >> 8);
  At[6] = At[7] = At[8] = 0xFF;
  At[9] = 0x83;
  At[10] = GuidIndex;
  uint8_t* P = At + 11;
  for (char16_t C : E.Name) *P++ = uint8_t(C);
  *P++ = 0;
  std::memcpy(P, E.Data.data(), E.Data.size());
  return Size;
}

void Rebuild(benchmark::State& St) {
  World& W = World::GetFull(kFullStoreSize);
  const Var Filler = W.Filler;
  uint64_t Programmed = 0, Erased = 0, Rebuilds = 0;
  for (auto _ : St) {
    St.PauseTiming();
    W.Restore();
    W.Platform().ClearCalls();
    St.ResumeTiming();
    // The update that does not fit: the store is compacted, switched over, and then written.
    EFI_STATUS S = W.Client().SetVariable(Filler.Name, Filler.Guid, kAttributes, Filler.Data);
    St.PauseTiming();
    if (S != EFI_SUCCESS) Expect(S, EFI_SUCCESS, "SetVariable over a full store");
    Programmed += W.FlashProgrammed();
    Erased += W.FlashErased();
    Rebuilds += W.FlashErased() != 0;
    St.ResumeTiming();
  }
  if (Rebuilds != uint64_t(St.iterations())) St.SkipWithError("the write did not rebuild the store");
  St.counters["flash_B/op"] = benchmark::Counter(double(Programmed), benchmark::Counter::kAvgIterations);
  St.counters["erased_B/op"] = benchmark::Counter(double(Erased), benchmark::Counter::kAvgIterations);
  St.counters["smram_B"] = double(W.SmramInUse());
  St.counters["live_vars"] = double(W.Vars().size());
}

void Baseline_Rebuild(benchmark::State& St) {
  World& W = World::GetFull(kFullStoreSize);
  IdealStore S(W.Vars());
  std::vector<uint8_t> Image(kFullStoreSize), Flash(kFullStoreSize, 0);
  uint64_t Programmed = 0;
  for (auto _ : St) {
    // Compose the compacted image in SMRAM, erase the area, program what the records use.
    std::memset(Image.data(), 0xFF, Image.size());
    size_t End = 0;
    for (const auto& E : S.Order) End += PutRecord(Image.data() + End, E, uint8_t(E.Guid.Data1 & 3));
    std::memset(Flash.data(), 0xFF, Flash.size());
    std::memcpy(Flash.data(), Image.data(), End);
    benchmark::DoNotOptimize(Flash.data());
    Programmed += End;
  }
  St.counters["flash_B/op"] = benchmark::Counter(double(Programmed), benchmark::Counter::kAvgIterations);
  St.counters["erased_B/op"] = double(kFullStoreSize);
  St.counters["smram_B"] = double(kFullStoreSize);
  St.counters["live_vars"] = double(S.Order.size());
}

void Boot(benchmark::State& St) {
  World& W = World::GetFull(kFullStoreSize);
  uint64_t Programmed = 0, Erased = 0;
  for (auto _ : St) {
    St.PauseTiming();
    W.PrepareBoot();
    St.ResumeTiming();
    EFI_STATUS S = W.Platform().Boot();
    St.PauseTiming();
    if (S != EFI_SUCCESS) Expect(S, EFI_SUCCESS, "driver entry");
    Programmed += W.FlashProgrammed();
    Erased += W.FlashErased();
    W.Platform().ClearCalls();
    St.ResumeTiming();
  }
  St.counters["flash_B/op"] = benchmark::Counter(double(Programmed), benchmark::Counter::kAvgIterations);
  St.counters["erased_B/op"] = benchmark::Counter(double(Erased), benchmark::Counter::kAvgIterations);
  St.counters["smram_B"] = double(W.SmramInUse());
  St.counters["live_vars"] = double(W.Vars().size());
}

void Baseline_Boot(benchmark::State& St) {
  World& W = World::GetFull(kFullStoreSize);
  const std::vector<uint8_t>& Flash = W.Platform().Flash().Bytes();
  const std::vector<Var>& Vars = W.Vars();
  std::vector<uint8_t> Smram(kFullStoreSize);
  for (auto _ : St) {
    // Read the area into SMRAM, then index every live variable.
    std::memcpy(Smram.data(), Flash.data(), kFullStoreSize);
    std::unordered_map<Key, size_t, KeyHash> Map;
    Map.reserve(Vars.size());
    for (size_t I = 0; I < Vars.size(); I++) Map.emplace(Key{Vars[I].Name, Vars[I].Guid}, I);
    benchmark::DoNotOptimize(Map);
    benchmark::DoNotOptimize(Smram.data());
  }
  St.counters["flash_B/op"] = 0;
  St.counters["erased_B/op"] = 0;
  St.counters["smram_B"] = double(kFullStoreSize + Vars.size() * 64);
  St.counters["live_vars"] = double(Vars.size());
}

BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->MinTime(0.1)->VARSMM_REPEAT;
BENCHMARK(Baseline_Rebuild)->Unit(benchmark::kMicrosecond)->MinTime(0.1)->VARSMM_REPEAT;
BENCHMARK(Boot)->Unit(benchmark::kMicrosecond)->MinTime(0.1)->VARSMM_REPEAT;
BENCHMARK(Baseline_Boot)->Unit(benchmark::kMicrosecond)->MinTime(0.1)->VARSMM_REPEAT;

}  // namespace
}  // namespace vbench
