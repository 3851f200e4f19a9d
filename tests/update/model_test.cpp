// A seeded random run of writes, appends, deletions and rebuilds over a small two-area store,
// with power cut at a random byte of some requests and a reboot after every request. After each
// one the store holds the model's state before or after the request, never anything else.
#include <gtest/gtest.h>

#include <random>

#include "common/powerloss.h"
#include "store/records.h"
#include "store/walk.h"

namespace {

TEST(StoreModel, RandomRequestsWithPowerCutsMatchTheModel) {
  const int steps = ExhaustiveSweeps() ? 20000 : 1500;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    FlashStoreHarness h(2048, true);
    ASSERT_FALSE(EFI_ERROR(h.Boot()));
    StoreContents model;
    const char16_t* names[] = {u"A", u"Bee", u"Cat", u"\u0394elta", u"E", u"Boot0001"};
    const EFI_GUID guids[] = {TestGuidA, TestGuidB};
    int cuts = 0, rebuilds = 0;
    for (int step = 0; step < steps; step++) {
      const char16_t* name = names[rng() % 6];
      const EFI_GUID& guid = guids[rng() % 2];
      VariableKey key = Key(name, guid);
      StoreContents after = model;
      int op = rng() % 10;
      // A write of no data is a deletion in the services above; here every write has data.
      std::vector<uint8_t> data(op < 6 ? 1 + rng() % 90 : rng() % 40);
      for (auto& b : data) b = (uint8_t)rng();
      bool cut = rng() % 4 == 0;
      if (cut) h.Flash.CutPowerAfter(rng() % 400, rng() % 2, rng());
      EFI_STATUS st = EFI_SUCCESS;
      if (op < 6) {
        st = h.Set(name, guid, NV_BS_RT, data);
        after[key] = VariableValue{NV_BS_RT, data, 0};
      } else if (op < 8) {
        st = h.Set(name, guid, NV_BS_RT | EFI_VARIABLE_APPEND_WRITE, data);
        auto& v = after[key];
        v.Attributes = NV_BS_RT;
        v.Data.insert(v.Data.end(), data.begin(), data.end());
      } else if (op < 9) {
        st = h.Delete(name, guid);
        after.erase(key);
        if (st == EFI_NOT_FOUND) st = EFI_SUCCESS;
      } else {
        st = h.Rebuild();
        rebuilds++;
      }
      bool lost = h.Flash.PowerLost();
      cuts += lost;
      if (!lost) ASSERT_EQ(st, EFI_SUCCESS) << "step " << step;
      h.Flash.Reboot();
      ASSERT_FALSE(EFI_ERROR(h.Boot()));
      StoreContents now = ReadContents(h.Store);
      if (now == after) {
        model = after;
      } else {
        ASSERT_TRUE(lost) << "step " << step << ": " << Describe(now) << " want " << Describe(after);
        ASSERT_EQ(Describe(now), Describe(model)) << "step " << step << ", after a cut";
      }
      ASSERT_TRUE(h.ImageMatchesFlash());
    }
    std::printf("[ model    ] seed %u: %d requests, %d cut, %d explicit rebuilds\n", seed, steps, cuts, rebuilds);
  }
}

}  // namespace
