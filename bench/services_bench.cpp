// One GetVariable, SetVariable and GetNextVariableName through the variable SMI handler, as the
// operating system pays for it (client, communication buffer, SMI, handler, services), against
// the ideal handler over a hash map in the same layouts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>

#include "bench/world.h"
#include "platform/guids.h"
#include "platform/smm.h"

namespace vbench {
namespace {

// A fixed shuffle of 0..N-1: requests visit the variables in an order unrelated to the store's.
std::vector<size_t> Visits(size_t N) {
  std::vector<size_t> Order(N);
  std::iota(Order.begin(), Order.end(), 0);
  std::mt19937 Rng(12345);
  std::shuffle(Order.begin(), Order.end(), Rng);
  return Order;
}

// The host platform logs every call it serves for the tests (three for a request); no platform
// does that in use. Cleared every 1,024 requests, the log stays small at every N.
void TrimCallLog(World& W, size_t& Steps) {
  if (++Steps % 1024 == 0) W.Platform().ClearCalls();
}

// The classic index node, and what a fixed pool of such nodes would need for the variables
// indexed here (the fixed 64 KiB pool holds 1,170 of them).
constexpr double kFixedNodeBytes = 56;

void ReportWorld(benchmark::State& St, World& W, uint64_t Programmed, uint64_t Erased) {
  St.counters["flash_B/op"] = benchmark::Counter(double(Programmed), benchmark::Counter::kAvgIterations);
  St.counters["erased_B/op"] = benchmark::Counter(double(Erased), benchmark::Counter::kAvgIterations);
  St.counters["smram_B"] = double(W.SmramInUse());
  St.counters["unindexed"] = double(World::Unindexed());
  St.counters["index_B"] = double(World::IndexHeld());
  St.counters["fixed_pool_need_B"] = kFixedNodeBytes * double(World::IndexNodes() + World::Unindexed());
}

void ReportIdeal(benchmark::State& St, const IdealStore& S) {
  uint64_t Bytes = 0;
  for (const auto& E : S.Order) Bytes += sizeof(E) + 2 * E.Name.capacity() + E.Data.capacity();
  Bytes += S.Map.bucket_count() * sizeof(void*) + S.Map.size() * (sizeof(Key) + 2 * sizeof(void*) + sizeof(size_t));
  St.counters["flash_B/op"] = 0;
  St.counters["erased_B/op"] = 0;
  St.counters["smram_B"] = double(Bytes);
  St.counters["unindexed"] = 0;
}

// ---- GetVariable of a variable that exists

void GetVariableIn(benchmark::State& St, Phase When) {
  const size_t N = size_t(St.range(0));
  World& W = World::Get(N, When);
  VariableClient& C = W.Client();
  const std::vector<Var>& Vars = W.Vars();
  const std::vector<size_t> Order = Visits(N);
  uint8_t Out[kDataSize];
  size_t I = 0, Steps = 0;
  const uint64_t Before = W.FlashProgrammed(), ErasedBefore = W.FlashErased();
  for (auto _ : St) {
    const Var& V = Vars[Order[I]];
    uint32_t Attributes = 0;
    uint64_t Size = sizeof(Out);
    EFI_STATUS S = C.GetVariable(V.Name, V.Guid, &Attributes, &Size, Out);
    if (S != EFI_SUCCESS || Size != kDataSize) Expect(S, EFI_SUCCESS, "GetVariable");
    benchmark::DoNotOptimize(Out);
    if (++I == N) I = 0;
    TrimCallLog(W, Steps);
  }
  if (std::memcmp(Out, Vars[Order[(I + N - 1) % N]].Data.data(), kDataSize) != 0) St.SkipWithError("wrong data");
  W.Platform().ClearCalls();
  ReportWorld(St, W, W.FlashProgrammed() - Before, W.FlashErased() - ErasedBefore);
}

void Baseline_GetVariable(benchmark::State& St) {
  const size_t N = size_t(St.range(0));
  const std::vector<Var>& Vars = Variables(N);
  IdealStore S(Vars);
  Buffers B(1024);
  const std::vector<size_t> Order = Visits(N);
  size_t I = 0;
  for (auto _ : St) {
    const Var& V = Vars[Order[I]];
    PutGetVariable(B, V);
    EFI_STATUS Status = IdealGetVariable(S, B);
    if (Status != EFI_SUCCESS) Expect(Status, EFI_SUCCESS, "ideal GetVariable");
    benchmark::DoNotOptimize(B.Comm.data());
    if (++I == N) I = 0;
  }
  ReportIdeal(St, S);
}

// Where the time of a GetVariable goes: the same hit without the client (the request written
// into a buffer as the baseline writes it, then the SMI), through the SMM variable protocol
// (the services alone), and the client over the ideal handler (the client's own cost).

void GetVariable_NoClient(benchmark::State& St) {
  const size_t N = size_t(St.range(0));
  World& W = World::Get(N);
  const std::vector<Var>& Vars = W.Vars();
  const std::vector<size_t> Order = Visits(N);
  Buffers B(1024);
  size_t I = 0, Steps = 0;
  for (auto _ : St) {
    UINTN Size = PutGetVariable(B, Vars[Order[I]]);
    W.Platform().RaiseSmi(VariableServiceGuid, B.CommBytes(), &Size);
    uint64_t Status;
    std::memcpy(&Status, B.CommBytes(), 8);
    if (Status != EFI_SUCCESS) Expect(Status, EFI_SUCCESS, "GetVariable request");
    if (++I == N) I = 0;
    TrimCallLog(W, Steps);
  }
  W.Platform().ClearCalls();
  ReportWorld(St, W, 0, 0);
}

void GetVariable_SmmProtocol(benchmark::State& St) {
  const size_t N = size_t(St.range(0));
  World& W = World::Get(N);
  auto* Protocol = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(W.Platform().LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  if (Protocol == nullptr) {
    St.SkipWithError("no SMM variable protocol");
    return;
  }
  // Names and GUIDs in writable buffers, as an SMM caller holds them.
  std::vector<std::u16string> Names;
  std::vector<EFI_GUID> Guids;
  for (const Var& V : W.Vars()) {
    Names.push_back(V.Name);
    Guids.push_back(V.Guid);
  }
  const std::vector<size_t> Order = Visits(N);
  uint8_t Out[kDataSize];
  size_t I = 0;
  for (auto _ : St) {
    const size_t K = Order[I];
    UINT32 Attributes = 0;
    UINTN Size = sizeof(Out);
    EFI_STATUS S = Protocol->SmmGetVariable(Names[K].data(), &Guids[K], &Attributes, &Size, Out);
    if (S != EFI_SUCCESS) Expect(S, EFI_SUCCESS, "SmmGetVariable");
    benchmark::DoNotOptimize(Out);
    if (++I == N) I = 0;
  }
  W.Platform().ClearCalls();
  ReportWorld(St, W, 0, 0);
}

void GetVariable_ClientOverIdeal(benchmark::State& St) {
  const size_t N = size_t(St.range(0));
  const std::vector<Var>& Vars = Variables(N);
  IdealStore S(Vars);
  std::vector<uint64_t> Copy(1024 / 8);
  VariableClient C([&](const EFI_GUID&, void* Buffer, UINTN*) {
    IdealGetVariable(S, static_cast<uint8_t*>(Buffer), reinterpret_cast<uint8_t*>(Copy.data()));
    return EFI_SUCCESS;
  });
  const std::vector<size_t> Order = Visits(N);
  uint8_t Out[kDataSize];
  size_t I = 0;
  for (auto _ : St) {
    const Var& V = Vars[Order[I]];
    uint32_t Attributes = 0;
    uint64_t Size = sizeof(Out);
    EFI_STATUS Status = C.GetVariable(V.Name, V.Guid, &Attributes, &Size, Out);
    if (Status != EFI_SUCCESS) Expect(Status, EFI_SUCCESS, "client over the ideal handler");
    benchmark::DoNotOptimize(Out);
    if (++I == N) I = 0;
  }
  ReportIdeal(St, S);
}

// ---- SetVariable of an existing variable, with a new value of the same size

void SetVariableIn(benchmark::State& St, Phase When) {
  const size_t N = size_t(St.range(0));
  World& W = World::Get(N, When);
  const std::vector<Var>& Vars = W.Vars();
  const std::vector<size_t> Order = Visits(N);
  // Two values per variable, written in turn, so every write changes the value.
  std::vector<std::vector<uint8_t>> Other(N);
  for (size_t K = 0; K < N; K++) {
    Other[K] = Vars[K].Data;
    for (auto& Byte : Other[K]) Byte ^= 0x5A;
  }
  std::vector<uint8_t> Flipped(N, 0);
  W.Restore();

  // What one update sends to the flash: the record, its signature, the link, and nothing else.
  std::vector<HostFlash::Op> Log;
  {
    const Var& V = Vars[Order[0]];
    W.Platform().Flash().Log = &Log;
    Expect(W.Client().SetVariable(V.Name, V.Guid, kAttributes, Other[Order[0]]), EFI_SUCCESS, "SetVariable");
    W.Platform().Flash().Log = nullptr;
    W.Restore();
  }
  uint64_t LogBytes = 0, LogErases = 0;
  for (const auto& Op : Log) {
    if (Op.What == HostFlash::Op::Write) LogBytes += Op.Size;
    else LogErases++;
  }
  const uint64_t Update = 10 + kDataSize;    // a data-only record
  const uint64_t Expected = Update + 4 + 3;  // the record, "NVAR", 24-bit link

  // An OS writing all day never reboots: its store compacts when an update no longer fits. The
  // update that compacts is left out of the timing and of the flash counts (Rebuild measures
  // it); a reboot instead would leave every cache cold for the next pass over the variables.
  const uint64_t ProgrammedBefore = W.FlashProgrammed(), ErasedBefore = W.FlashErased();
  uint64_t CompactionProgrammed = 0, CompactionErased = 0, Compactions = 0;
  std::chrono::steady_clock::duration CompactionTime{};
  size_t I = 0, Steps = 0;
  for (auto _ : St) {
    const size_t K = Order[I];
    const Var& V = Vars[K];
    const std::vector<uint8_t>& Value = Flipped[K] ? V.Data : Other[K];
    if (W.Remaining() < Update) {
      St.PauseTiming();
      const uint64_t P = W.FlashProgrammed(), E = W.FlashErased();
      const auto Start = std::chrono::steady_clock::now();
      Expect(W.Client().SetVariable(V.Name, V.Guid, kAttributes, Value), EFI_SUCCESS, "SetVariable that compacts");
      CompactionTime += std::chrono::steady_clock::now() - Start;
      CompactionProgrammed += W.FlashProgrammed() - P;
      CompactionErased += W.FlashErased() - E;
      Compactions++;
      St.ResumeTiming();
    } else {
      EFI_STATUS S = W.Client().SetVariable(V.Name, V.Guid, kAttributes, Value);
      if (S != EFI_SUCCESS) Expect(S, EFI_SUCCESS, "SetVariable");
    }
    Flipped[K] ^= 1;
    if (++I == N) I = 0;
    TrimCallLog(W, Steps);
  }
  W.Platform().ClearCalls();
  // Per timed update; one that erased shows here, against the floor of no erase.
  ReportWorld(St, W, 0, 0);
  const double Timed = double(St.iterations() - Compactions);
  if (Timed > 0) {
    St.counters["flash_B/op"] = double(W.FlashProgrammed() - ProgrammedBefore - CompactionProgrammed) / Timed;
    St.counters["erased_B/op"] = double(W.FlashErased() - ErasedBefore - CompactionErased) / Timed;
  }
  St.counters["expected_B"] = double(Expected);
  St.counters["one_update_B"] = double(LogBytes);
  St.counters["one_update_writes"] = double(Log.size() - LogErases);
  St.counters["one_update_erases"] = double(LogErases);
  St.counters["compactions"] = double(Compactions);
  // What the updates that compacted would add to each write, spread over all of them.
  St.counters["compaction_ns/op"] = benchmark::Counter(std::chrono::duration<double, std::nano>(CompactionTime).count(),
                                                       benchmark::Counter::kAvgIterations);
  // Leave the populated image for the next benchmark.
  W.Restore();
}

void Baseline_SetVariable(benchmark::State& St) {
  const size_t N = size_t(St.range(0));
  const std::vector<Var>& Vars = Variables(N);
  IdealStore S(Vars);
  Buffers B(1024);
  const std::vector<size_t> Order = Visits(N);
  std::vector<std::vector<uint8_t>> Other(N);
  for (size_t K = 0; K < N; K++) {
    Other[K] = Vars[K].Data;
    for (auto& Byte : Other[K]) Byte ^= 0x5A;
  }
  std::vector<uint8_t> Flipped(N, 0);
  size_t I = 0;
  for (auto _ : St) {
    const size_t K = Order[I];
    PutSetVariable(B, Vars[K], Flipped[K] ? Vars[K].Data : Other[K]);
    EFI_STATUS Status = IdealSetVariable(S, B);
    if (Status != EFI_SUCCESS) Expect(Status, EFI_SUCCESS, "ideal SetVariable");
    Flipped[K] ^= 1;
    if (++I == N) I = 0;
  }
  ReportIdeal(St, S);
}

// ---- GetNextVariableName, one step of the usual walk (restarting after the last name)

void GetNextVariableNameIn(benchmark::State& St, Phase When) {
  const size_t N = size_t(St.range(0));
  World& W = World::Get(N, When);
  VariableClient& C = W.Client();
  std::u16string Name;
  EFI_GUID Guid = {};
  size_t Steps = 0;
  for (auto _ : St) {
    EFI_STATUS S = C.GetNextVariableName(&Name, &Guid);
    if (S == EFI_NOT_FOUND) {
      Name.clear();
      Guid = {};
    } else if (S != EFI_SUCCESS) {
      Expect(S, EFI_SUCCESS, "GetNextVariableName");
    }
    TrimCallLog(W, Steps);
  }
  W.Platform().ClearCalls();
  ReportWorld(St, W, 0, 0);
}

void Baseline_GetNextVariableName(benchmark::State& St) {
  const size_t N = size_t(St.range(0));
  IdealStore S(Variables(N));
  Buffers B(32 + kNameRoom);
  std::u16string Name;
  EFI_GUID Guid = {};
  for (auto _ : St) {
    PutGetNextVariableName(B, Name, Guid);
    EFI_STATUS Status = IdealGetNextVariableName(S, B);
    if (Status == EFI_SUCCESS) {
      const char16_t* Out = reinterpret_cast<const char16_t*>(B.CommBytes() + 32);
      Name.assign(Out);
      std::memcpy(&Guid, B.CommBytes() + 0x10, sizeof(Guid));
    } else {
      Name.clear();
      Guid = {};
    }
  }
  ReportIdeal(St, S);
}

// ---- A full enumeration: the caller's loop from the empty name to EFI_NOT_FOUND

void FullEnumerationIn(benchmark::State& St, Phase When) {
  const size_t N = size_t(St.range(0));
  World& W = World::Get(N, When);
  VariableClient& C = W.Client();
  size_t Found = 0, Steps = 0;
  for (auto _ : St) {
    std::u16string Name;
    EFI_GUID Guid = {};
    Found = 0;
    EFI_STATUS S;
    while ((S = C.GetNextVariableName(&Name, &Guid)) == EFI_SUCCESS) {
      Found++;
      TrimCallLog(W, Steps);
    }
    if (S != EFI_NOT_FOUND) Expect(S, EFI_NOT_FOUND, "end of the enumeration");
    W.Platform().ClearCalls();
  }
  // The driver's own variables ("HwErrRecSupport", ...) come on top of the N.
  if (Found < N) St.SkipWithError("the enumeration missed variables");
  ReportWorld(St, W, 0, 0);
  St.counters["names"] = double(Found);
}

void Baseline_FullEnumeration(benchmark::State& St) {
  const size_t N = size_t(St.range(0));
  IdealStore S(Variables(N));
  Buffers B(32 + kNameRoom);
  size_t Found = 0;
  for (auto _ : St) {
    std::u16string Name;
    EFI_GUID Guid = {};
    Found = 0;
    for (;;) {
      PutGetNextVariableName(B, Name, Guid);
      if (IdealGetNextVariableName(S, B) != EFI_SUCCESS) break;
      Name.assign(reinterpret_cast<const char16_t*>(B.CommBytes() + 32));
      std::memcpy(&Guid, B.CommBytes() + 0x10, sizeof(Guid));
      Found++;
    }
  }
  ReportIdeal(St, S);
  St.counters["names"] = double(Found);
}

// ---- What the host platform itself costs per request: an SMI that the handler refuses at
// once (dispatch, buffer validation, status), and one SMRAM pool allocation with its free (the
// handler makes one only for a name or data copy too large for its staging area).

void Platform_RefusedSmi(benchmark::State& St) {
  World& W = World::Get(100);
  uint64_t Request = 0;
  size_t Steps = 0;
  for (auto _ : St) {
    Request = 0xC0000000000000FFull;  // no such function
    UINTN Size = sizeof(Request);
    W.Platform().RaiseSmi(VariableServiceGuid, &Request, &Size);
    if (Request != EFI_INVALID_PARAMETER) Expect(Request, EFI_INVALID_PARAMETER, "unknown function");
    TrimCallLog(W, Steps);
  }
  W.Platform().ClearCalls();
}

void Platform_PoolPair(benchmark::State& St) {
  World& W = World::Get(100);
  EFI_SMM_SYSTEM_TABLE2* Smst = W.Platform().Smst();
  size_t Steps = 0;
  for (auto _ : St) {
    VOID* Buffer = nullptr;
    Expect(Smst->SmmAllocatePool(EfiRuntimeServicesData, 20, &Buffer), EFI_SUCCESS, "SmmAllocatePool");
    Smst->SmmFreePool(Buffer);
    TrimCallLog(W, Steps);
  }
  W.Platform().ClearCalls();
}


// Each service in both phases: during boot, and from the running operating system.
void GetVariable(benchmark::State& St) { GetVariableIn(St, Phase::Boot); }
void GetVariable_Runtime(benchmark::State& St) { GetVariableIn(St, Phase::Runtime); }
void SetVariable(benchmark::State& St) { SetVariableIn(St, Phase::Boot); }
void SetVariable_Runtime(benchmark::State& St) { SetVariableIn(St, Phase::Runtime); }
void GetNextVariableName(benchmark::State& St) { GetNextVariableNameIn(St, Phase::Boot); }
void GetNextVariableName_Runtime(benchmark::State& St) { GetNextVariableNameIn(St, Phase::Runtime); }
void FullEnumeration(benchmark::State& St) { FullEnumerationIn(St, Phase::Boot); }
void FullEnumeration_Runtime(benchmark::State& St) { FullEnumerationIn(St, Phase::Runtime); }

#define VARSMM_SIZES Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->VARSMM_REPEAT

BENCHMARK(Platform_RefusedSmi)->MinTime(0.1)->VARSMM_REPEAT;
BENCHMARK(Platform_PoolPair)->MinTime(0.1)->VARSMM_REPEAT;
BENCHMARK(GetVariable)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(Baseline_GetVariable)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(GetVariable_NoClient)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(GetVariable_SmmProtocol)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(GetVariable_ClientOverIdeal)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(GetVariable_Runtime)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(SetVariable)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(SetVariable_Runtime)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(Baseline_SetVariable)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(GetNextVariableName)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(GetNextVariableName_Runtime)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(Baseline_GetNextVariableName)->VARSMM_SIZES->MinTime(0.1);
BENCHMARK(FullEnumeration)->VARSMM_SIZES->Unit(benchmark::kMicrosecond)->MinTime(0.1);
BENCHMARK(FullEnumeration_Runtime)->VARSMM_SIZES->Unit(benchmark::kMicrosecond)->MinTime(0.1);
BENCHMARK(Baseline_FullEnumeration)->VARSMM_SIZES->Unit(benchmark::kMicrosecond)->MinTime(0.1);

}  // namespace
}  // namespace vbench
