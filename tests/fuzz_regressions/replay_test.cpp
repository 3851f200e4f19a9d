// Replays every fuzz target's seed corpus (fuzz/seeds/<target>) and every input a fuzzer found
// a fault with (tests/fuzz_regressions/inputs/<target>) through the targets' own entry
// functions, so a fixed fault stays fixed. A broken invariant is a test failure here; a memory
// error shows in the sanitizer build (make test-asan).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"

namespace fs = std::filesystem;

void FuzzCheckFailed(const char* Expression, const char* File, int Line) {
  ADD_FAILURE_AT(File, Line) << "invariant broken: " << Expression;
}

namespace {

struct Target {
  const char* Name;
  int (*Entry)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"x509", FuzzX509},           {"signature_list", FuzzSignatureList}, {"variable_comm", FuzzVariableComm},
    {"policy_comm", FuzzPolicyComm}, {"boot_image", FuzzBootImage},      {"store_walk", FuzzStoreWalk},
    {"tool_dump", FuzzToolDump},      {"auth_descriptor", FuzzAuthDescriptor}, {"setup_mailbox", FuzzSetupMailbox},
};

std::vector<fs::path> InputsOf(const std::string& Name) {
  std::vector<fs::path> Files;
  for (const char* Dir : {"/fuzz/seeds/", "/tests/fuzz_regressions/inputs/"}) {
    const fs::path Path = fs::path(VARSMM_SOURCE_DIR + std::string(Dir)) / Name;
    if (!fs::is_directory(Path)) continue;
    for (const auto& E : fs::directory_iterator(Path))
      if (E.is_regular_file()) Files.push_back(E.path());
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, EveryInputPasses) {
  const std::vector<fs::path> Files = InputsOf(GetParam().Name);
  ASSERT_FALSE(Files.empty()) << "no seeds for " << GetParam().Name;
  for (const fs::path& File : Files) {
    SCOPED_TRACE(File.string());
    std::ifstream In(File, std::ios::binary);
    const std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    GetParam().Entry(Data.data(), Data.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& I) { return std::string(I.param.Name); });

}  // namespace
