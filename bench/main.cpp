// The benchmark runner: Google Benchmark's console output, then every driver figure as a ratio
// to its ideal baseline and the verdict on each target. Ratios use CPU time: the benchmarks are
// single-threaded and never sleep, and on a shared machine CPU time leaves out the time spent
// preempted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// What the report keeps per benchmark name: ReportRuns fills one entry per key as the library
// delivers runs, and Finalize works out ratios and verdicts from the entries after the last run.
// Results_ holds the entries and Order_ the same keys, each once, in the order they are printed.
struct Result {
  double Seconds = 0;  // CPU time per iteration
  // Set when the figures come from the "min" aggregate, not from a single repetition.
  bool FromMedian = false;
  std::map<std::string, double> Counters;
};

// Picks the unit by magnitude: 0.0015 s gives "1.50 ms", 2.5e-6 s gives "2.50 us" and 8.42e-8 s
// gives "84.2 ns".
std::string Duration(double Seconds) {
  char Text[32];
  if (Seconds >= 1e-3) std::snprintf(Text, sizeof(Text), "%.2f ms", Seconds * 1e3);
  else if (Seconds >= 1e-6) std::snprintf(Text, sizeof(Text), "%.2f us", Seconds * 1e6);
  else std::snprintf(Text, sizeof(Text), "%.1f ns", Seconds * 1e9);
  return Text;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions Options) : ConsoleReporter(Options) {}

  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    // A repeated benchmark counts by its fastest repetition (the machine's noise only ever adds
    // time); a single run by itself.
    for (const Run& R : Runs) {
      // A failed run stores nothing, so a benchmark with no good run has no key and drops out of
      // the tables and verdicts.
      if (R.error_occurred) continue;
      // True for the aggregate named "min"; other aggregates are dropped by the next test.
      const bool Median = R.run_type == Run::RT_Aggregate && R.aggregate_name == "min";
      if (R.run_type != Run::RT_Iteration && !Median) continue;
      // The key is built from the function name and arguments alone, as in "GetVariable/1000". The
      // full run name can also carry the minimum time and repetitions, which would break the
      // lookups in Finalize.
      std::string Key = R.run_name.function_name;
      if (!R.run_name.args.empty()) Key += "/" + R.run_name.args;
      // A single repetition never replaces a stored minimum, whichever arrives first. With no
      // aggregate, the last repetition stands.
      if (!Has(Key)) Order_.push_back(Key);
      else if (!Median && Results_[Key].FromMedian) continue;
      Result& Out = Results_[Key];
      Out.FromMedian = Median;
      // The adjusted time is in the run's own unit, so dividing by the units per second makes all
      // entries comparable: 1,500 in microseconds is 1500 / 1e6 = 0.0015 s.
      Out.Seconds = R.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(R.time_unit);
      for (const auto& [Name, C] : R.counters) Out.Counters[Name] = C.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* F = stdout;
    // Interleaved runs report in random order; the table goes by family, then size.
    auto Rank = [](const std::string& Key) {
      static const char* const Families[] = {"GetVariable/",         "GetVariable_Runtime/", "GetVariable_NoClient/",
                                             "GetVariable_SmmProtocol/", "GetVariable_ClientOverIdeal/",
                                             "SetVariable/",         "SetVariable_Runtime/", "GetNextVariableName/",
                                             "GetNextVariableName_Runtime/", "FullEnumeration/",
                                             "FullEnumeration_Runtime/", "Rebuild",         "Boot"};
      // The head keeps its slash to match the table above: "SetVariable/1000" ranks as (5, 1000),
      // and "Boot", without a slash, has size 0. Comparing sizes as numbers puts 3000 before
      // 10000, which text order would not.
      const size_t Slash = Key.find('/');
      const std::string Head = Slash == std::string::npos ? Key : Key.substr(0, Slash + 1);
      // A name not in the table keeps the count of families as its rank and sorts after all the
      // listed ones.
      size_t Family = sizeof(Families) / sizeof(Families[0]);
      for (size_t I = 0; I < Family; I++)
        if (Head == Families[I]) Family = I;
      const long Size = Slash == std::string::npos ? 0 : std::atol(Key.c_str() + Slash + 1);
      return std::make_pair(Family, Size);
    };
    std::sort(Order_.begin(), Order_.end(),
              [&](const std::string& A, const std::string& B) { return Rank(A) < Rank(B); });
    std::fprintf(F, "\nRatios to the ideal baseline (CPU time per operation, fastest of the repetitions)\n");
    std::fprintf(F, "  %-34s %12s %12s %9s\n", "benchmark", "driver", "baseline", "ratio");
    for (const std::string& Key : Order_) {
      if (Key.rfind("Baseline_", 0) == 0) continue;
      const Result* Base = BaselineOf(Key);
      // Benchmarks without a baseline, such as the Platform_ ones, get no row here.
      if (Base == nullptr || Base->Seconds <= 0) continue;
      const Result& R = Results_[Key];
      std::fprintf(F, "  %-34s %12s %12s %8.1fx\n", Key.c_str(), Duration(R.Seconds).c_str(),
                   Duration(Base->Seconds).c_str(), R.Seconds / Base->Seconds);
    }

    if (Has("Platform_RefusedSmi") && Has("Platform_PoolPair")) {
      std::fprintf(F, "  host platform: an SMI refused at once %s, one SMRAM pool allocation and free %s\n",
                   Duration(Results_["Platform_RefusedSmi"].Seconds).c_str(),
                   Duration(Results_["Platform_PoolPair"].Seconds).c_str());
    }

    // Both phases side by side, with the SMRAM held.
    std::fprintf(F, "\nBoth phases (ratio to the ideal baseline; SMRAM the driver holds; the index's share, and what a\n"
                    "fixed pool of 56-byte nodes would need for the same variables)\n");
    std::fprintf(F, "  %-22s %6s %9s %9s %10s %10s %12s\n", "benchmark", "N", "boot", "runtime", "SMRAM", "index",
                 "fixed pool");
    for (const char* Family : {"GetVariable", "SetVariable", "GetNextVariableName", "FullEnumeration"}) {
      // These sizes must match the ones the benchmarks are registered with; another size shows up
      // only in the ratio table above.
      for (long N : {100L, 1000L, 3000L, 10000L}) {
        const std::string Boot = std::string(Family) + "/" + std::to_string(N);
        const std::string Run = std::string(Family) + "_Runtime/" + std::to_string(N);
        // One phase is enough for a row, as when a filter left the other out; its ratio then
        // prints as "-".
        if (!Has(Boot) && !Has(Run)) continue;
        // The memory columns describe the boot phase when it ran, and the runtime phase otherwise.
        // KB means 1,000 bytes here.
        const Result& R = Has(Boot) ? Results_[Boot] : Results_[Run];
        std::fprintf(F, "  %-22s %6ld %9s %9s %8.0f KB %8.1f KB %10.1f KB\n", Family, N, RatioText(Boot).c_str(),
                     RatioText(Run).c_str(), Counter(R, "smram_B") / 1e3, Counter(R, "index_B") / 1e3,
                     Counter(R, "fixed_pool_need_B") / 1e3);
      }
    }

    std::fprintf(F, "\nTargets\n");
    for (const char* Family : {"GetVariable", "SetVariable"}) {
      const double Limit = std::string(Family) == "GetVariable" ? 4.0 : 8.0;
      for (const char* Suffix : {"", "_Runtime"}) {
        for (long N : {100L, 1000L, 3000L, 10000L}) {
          const std::string Key = std::string(Family) + Suffix + "/" + std::to_string(N);
          const double Ratio = RatioOf(Key);
          // A benchmark that did not run gets no verdict, neither met nor missed.
          if (Ratio <= 0) continue;
          Verdict(Ratio <= Limit, "%s via the SMI handler: %.1fx the baseline (target: at most %.0fx)", Key.c_str(),
                  Ratio, Limit);
        }
      }
    }
    for (const char* Suffix : {"", "_Runtime"}) {
      const std::string Small = std::string("FullEnumeration") + Suffix + "/1000";
      const std::string Large = std::string("FullEnumeration") + Suffix + "/10000";
      if (Has(Small) && Has(Large)) {
        // Compares the driver with itself: ten times the variables should take about ten times as
        // long. From 1.50 ms to 15.30 ms is 10.20x and meets the target, while a walk with
        // quadratic cost would come near 100x.
        const double Ratio = Results_[Large].Seconds / Results_[Small].Seconds;
        Verdict(Ratio <= 10.5, "FullEnumeration%s, 10,000 against 1,000 variables: %.2fx (target: at most 10.5x)",
                Suffix, Ratio);
      }
    }
    if (RatioOf("Boot") > 0)
      Verdict(RatioOf("Boot") <= 6.0, "Boot over a full 256 KiB store: %.1fx (target: at most 6x)", RatioOf("Boot"));
    if (RatioOf("Rebuild") > 0)
      Verdict(RatioOf("Rebuild") <= 10.0, "Rebuild of a full 256 KiB store: %.1fx (target: at most 10x)",
              RatioOf("Rebuild"));
    for (const std::string& Key : Order_) {
      if (Key.rfind("Baseline_", 0) == 0 || !Results_[Key].Counters.count("index_B")) continue;
      const Result& R = Results_[Key];
      const double Held = Counter(R, "index_B"), Need = Counter(R, "fixed_pool_need_B");
      // Drops the variants that split up the cost, such as GetVariable_NoClient, but keeps the
      // _Runtime ones.
      if (Key.find('_') != std::string::npos && Key.find("_Runtime") == std::string::npos) continue;
      if (Key.rfind("GetVariable", 0) != 0) continue;  // one row per world is enough
      // A need of 0, which is also what a missing counter reads as, cannot pass. With 1,000 nodes
      // the pool needs 56.0 KB, so the index may hold up to 112.0 KB.
      Verdict(Need > 0 && Held <= 2 * Need,
              "%s: the index holds %.1f KB of SMRAM, a fixed pool would need %.1f KB (target: at most 2x)",
              Key.c_str(), Held / 1e3, Need / 1e3);
    }
    for (const std::string& Key : Order_) {
      if (Key.rfind("SetVariable", 0) != 0) continue;
      Result& R = Results_[Key];
      const double Expected = R.Counters["expected_B"], One = R.Counters["one_update_B"];
      const double Avg = R.Counters["flash_B/op"], Writes = R.Counters["one_update_writes"];
      // Erase operations in the one logged update plus bytes erased per timed update: neither is
      // negative, so the sum is zero only if both are.
      const double Erases = R.Counters["one_update_erases"] + R.Counters["erased_B/op"];
      // Exact comparison of doubles works because these are whole byte counts: n updates of
      // Expected bytes, divided by n, give Expected again.
      const bool Met = One == Expected && Avg == Expected && Writes == 3 && Erases == 0;
      Verdict(Met,
              "%s: one update programs %.0f B in %.0f writes, %.1f B/op over the run, %.0f erased "
              "(target: record + signature + link = %.0f B in 3 writes)",
              Key.c_str(), One, Writes, Avg, Erases, Expected);
    }
  }

 private:
  // Looks up without inserting. Finalize asks this before using operator[] on a fixed name, which
  // would otherwise create an empty entry with a time of 0.
  bool Has(const std::string& Key) const { return Results_.count(Key) != 0; }

  static double Counter(const Result& R, const char* Name) {
    auto It = R.Counters.find(Name);
    return It == R.Counters.end() ? 0 : It->second;
  }

  // Driver time over baseline time, or 0 when either is missing.
  double RatioOf(const std::string& Key) const {
    const Result* Base = BaselineOf(Key);
    auto It = Results_.find(Key);
    // 0 stands for "no ratio", so callers test for a value above 0 before they judge or print it.
    if (Base == nullptr || Base->Seconds <= 0 || It == Results_.end()) return 0;
    return It->second.Seconds / Base->Seconds;
  }
  std::string RatioText(const std::string& Key) const {
    const double R = RatioOf(Key);
    if (R <= 0) return "-";
    char Text[32];
    std::snprintf(Text, sizeof(Text), "%.1fx", R);
    return Text;
  }

  // "GetVariable_NoClient/1000" and "GetVariable/1000" pair with "Baseline_GetVariable/1000".
  const Result* BaselineOf(const std::string& Key) const {
    // "GetVariable_Runtime/1000" splits into "GetVariable_Runtime" and "/1000", loses everything
    // from the underscore, and finds "Baseline_GetVariable/1000". "Boot" has no slash and finds
    // "Baseline_Boot".
    const size_t Slash = Key.find('/');
    std::string Function = Key.substr(0, Slash);
    const std::string Args = Slash == std::string::npos ? "" : Key.substr(Slash);
    const size_t Under = Function.find('_');
    if (Under != std::string::npos) Function.resize(Under);
    auto It = Results_.find("Baseline_" + Function + Args);
    return It == Results_.end() ? nullptr : &It->second;
  }

  // The format arrives as a run-time value, so the arguments must match its specifiers by hand:
  // strings go in as c_str(), numbers as double. A miss is only printed and does not change the
  // exit code.
  template <typename... A>
  void Verdict(bool Met, const char* Format, A... Args) {
    std::printf("  [%s] ", Met ? "met" : "MISSED");
    std::printf(Format, Args...);
    std::printf("\n");
  }

  std::map<std::string, Result> Results_;
  std::vector<std::string> Order_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of different benchmarks run interleaved in random order, so that a busy spell
  // of the machine does not land on one benchmark's repetitions only.
  std::vector<char*> Args(argv, argv + argc);
  // An interleaving flag on the command line, whatever its value, takes precedence over the
  // default added below.
  bool Interleave = true;
  for (int I = 1; I < argc; I++)
    if (std::string(argv[I]).rfind("--benchmark_enable_random_interleaving", 0) == 0) Interleave = false;
  // A writable static array, because argv holds char* and the library may keep using the
  // arguments.
  static char Flag[] = "--benchmark_enable_random_interleaving=true";
  if (Interleave) Args.insert(Args.begin() + 1, Flag);
  // Keeps the convention that argv[argc] is null; the terminator is not counted in argc. The
  // vector must not grow after data() is taken below.
  Args.push_back(nullptr);
  argc = int(Args.size()) - 1;
  argv = Args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colour only when standard output is a terminal, so that redirected output has no escape codes.
  RatioReporter Reporter(isatty(1) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  return 0;
}
