// A policy's size bound on a signature database holds for appends from outside SMM: the
// append is judged by the database the merge would leave (signatures already stored are
// dropped), not by the lists it carries.
#include <cstring>

#include "checks/checks.h"
#include "auth/secure_boot_rig.h"

namespace sbtest {
namespace {

using authkit::Time;

// A policy for exactly this name with only a size bound.
std::vector<uint8_t> MaxSizePolicy(const std::u16string& Name, const EFI_GUID& Guid, uint32_t MaxSize) {
  std::vector<uint8_t> E(POLICY_ENTRY_HEADER_SIZE, 0);
  const uint32_t Version = VARIABLE_POLICY_ENTRY_REVISION;
  const uint16_t Size = (uint16_t)(POLICY_ENTRY_HEADER_SIZE + 2 * (Name.size() + 1));
  const uint16_t NameOffset = POLICY_ENTRY_HEADER_SIZE;
  std::memcpy(&E[0], &Version, 4);
  std::memcpy(&E[4], &Size, 2);
  std::memcpy(&E[6], &NameOffset, 2);
  std::memcpy(&E[8], &Guid, 16);
  std::memcpy(&E[28], &MaxSize, 4);
  for (char16_t C : Name) E.insert(E.end(), {uint8_t(C), uint8_t(C >> 8)});
  E.insert(E.end(), {0, 0});
  return E;
}

TEST(AppendPolicy, DatabaseSizeBoundCountsTheMergedValue) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  auto Hash = [](uint8_t Seed) { return authkit::Sha256List({authkit::Sha256({Seed})}); };
  const Bytes One = Hash(1);
  ASSERT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025), One, &KekKey())),
            EFI_SUCCESS);
  auto* Policy = static_cast<VariablePolicyInterface*>(R.P.LocateSmmProtocol(VariablePolicyInterfaceGuid));
  const std::vector<uint8_t> Entry = MaxSizePolicy(u"db", ImageDb, (uint32_t)(2 * One.size()));
  ASSERT_EQ(Policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(Entry.data())), EFI_SUCCESS);
  ASSERT_EQ(R.P.SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);

  auto Append = [&](const Bytes& Lists, uint16_t Year) {
    const uint32_t Attributes = KEY_ATTR | APPEND;
    return R.Set(u"db", ImageDb, Attributes, KeyUpdate(u"db", ImageDb, Attributes, Time(Year), Lists, &KekKey()));
  };
  ASSERT_EQ(Append(Hash(2), 2026), EFI_SUCCESS);  // two lists: at the bound
  const Bytes Full = *R.Get(u"db", ImageDb);
  ASSERT_EQ(Full.size(), 2 * One.size());
  // Only signatures already stored: the merge adds nothing, and the bound holds.
  EXPECT_EQ(Append(authkit::Concat({Hash(1), Hash(2)}), 2027), EFI_SUCCESS);
  EXPECT_EQ(*R.Get(u"db", ImageDb), Full);
  // One new signature beside stored ones: past the bound, whatever the chunk's own size.
  for (const Bytes& Lists : {Hash(3), authkit::Concat({Hash(1), Hash(3)})}) {
    const StoreSnapshot Before = R.Stores();
    EXPECT_EQ(Append(Lists, 2028), EFI_INVALID_PARAMETER);
    EXPECT_EQ(*R.Get(u"db", ImageDb), Full);
    EXPECT_TRUE(Unchanged(Before, R.Stores()));
  }
}

}  // namespace
}  // namespace sbtest
