// A StoreSet in driver state over NvarImage stores, with an optional name index.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/nvar_builder.h"
#include "state.h"
#include "store/index.h"
#include "store/walk.h"

inline bool operator==(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, 16) == 0; }

namespace storetest {

inline const EFI_GUID kGuidA = nvt::MakeGuid(1);
inline const EFI_GUID kGuidB = nvt::MakeGuid(2);

class StoreSetFixture : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }

  // Images must outlive the set; they are kept here. Returns the store's index in the set.
  uint32_t AddStore(nvt::NvarImage& Image, uint8_t Flags, bool Scan = true) {
    StoreSet& set = gState.Store.Set;
    uint32_t i = set.StoreCount++;
    set.Stores[i] = Image.Store(Flags, Scan);
    if ((Flags & STORE_NON_VOLATILE) && !(Flags & STORE_READ_ONLY)) set.NvStore = &set.Stores[i];
    if (Flags == 0) set.VolatileStore = &set.Stores[i];
    return i;
  }
  VariableStore* Store(uint32_t I) { return &gState.Store.Set.Stores[I]; }
  // Re-derives a store's descriptor after its image was changed by the test.
  void Rescan(uint32_t I, bool Scan = true) {
    VariableStore* s = Store(I);
    InitStore(s);
    if (Scan) ScanRecordEnd(s);
  }
  void EnableIndex(size_t PoolBytes = INDEX_POOL_SIZE) {
    Pool.assign(PoolBytes / 8 + 1, 0);
    ASSERT_TRUE(IndexEnable(Pool.data(), PoolBytes));
    IndexRebuild();
  }
  std::vector<uint64_t> Pool;
};

// Rounds of the randomised tests: a few by default, many with VARSMM_EXHAUSTIVE=1.
inline int Rounds(int Default = 6, int Exhaustive = 300) { return std::getenv("VARSMM_EXHAUSTIVE") ? Exhaustive : Default; }

// A GUID read from a byte-packed record.
inline EFI_GUID GuidAt(const EFI_GUID* P) {
  EFI_GUID g;
  std::memcpy(&g, P, sizeof g);
  return g;
}

inline std::u16string U(const std::string& S) { return std::u16string(S.begin(), S.end()); }

}  // namespace storetest
