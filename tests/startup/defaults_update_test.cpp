// A new defaults container image written through SetVariable: value changes pass, changes of
// the variable set, sizes or attributes and defaults that break the write rules are refused, and
// a refusal leaves the store and the flash byte for byte as they were.
#include <gtest/gtest.h>

#include "checks/checks.h"
#include "common/nvar_builder.h"
#include "startup/import_rig.h"
#include "platform/guids.h"
#include "services/set_variable.h"
#include "update/image_update.h"
#include "update/rebuild.h"

namespace {

using hostdefaults::DefaultVariable;
using irig::Bytes;
using irig::Rig;

// Boots a simulated platform, rebuilds its standard defaults with one deliberate edit and writes
// the image over StdDefaults, expecting either success or access denied. WriteStd snapshots the
// store and flash around the write, while Timeout reads a default back through the normal variable
// lookup, so a test sees both the raw bytes and what callers would be served. The rig must boot
// before the first write, and table tests build a new rig per case so that an accepted image
// cannot become the base of the next one. The last test calls the validator directly instead of
// going through SetVariable.
constexpr uint32_t NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t NvBsRt = NvBs | EFI_VARIABLE_RUNTIME_ACCESS;

// The terminating null counts towards the size, so "en-USxyz" becomes 9 bytes.
std::vector<uint8_t> Ascii(const std::string& S) {
  std::vector<uint8_t> Out(S.begin(), S.end());
  Out.push_back(0);
  return Out;
}

// Matches by name alone and returns the first hit, or null. The pointer goes into the vector, so
// it dies when an element is added or erased. Callers here dereference it unchecked, so the name
// has to be in the list.
DefaultVariable* Find(std::vector<DefaultVariable>& Vars, const std::u16string& Name) {
  for (auto& V : Vars)
    if (V.Name == Name) return &V;
  return nullptr;
}

size_t ImageSize(const std::vector<DefaultVariable>& Vars) { return hostdefaults::BuildStoreImage(Vars).size(); }

struct Outcome {
  EFI_STATUS Status;
  bool Unchanged;
};

// Writes Image as "StdDefaults" and reports whether store and flash kept every byte.
Outcome WriteStd(Rig& R, const std::vector<uint8_t>& Image, bool External = false) {
  // Both snapshots must be taken before the write, or the comparison would have nothing earlier to
  // compare with.
  const std::vector<uint8_t> Nv = R.NvImage(), Flash = R.FlashBytes();
  std::u16string Name = u"StdDefaults";
  EFI_GUID G = DefaultsVariableGuid;
  std::vector<uint8_t> D = Image;
  // The external route calls the entry point itself with writable local copies of name, GUID and
  // data; the default route uses the rig's setter.
  EFI_STATUS S = External ? SetVariableEntry(Name.data(), &G, NvBs, D.size(), D.data())
                          : R.Set(Name, DefaultsVariableGuid, NvBs, D);
  // Unchanged needs both images to match. It says something useful only for a refused write; tests
  // of accepted writes look at Status alone.
  return {S, R.NvImage() == Nv && R.FlashBytes() == Flash};
}

std::vector<uint8_t> Timeout(Rig& R) {
  std::vector<uint8_t> V;
  EXPECT_EQ(R.Get(u"Timeout", EFI_GLOBAL_VARIABLE, &V), EFI_SUCCESS);
  return V;
}

TEST(DefaultsUpdate, ANewValueOfTheSameSizeIsTaken) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(Timeout(R), (std::vector<uint8_t>{5, 0}));
  auto Std = hostdefaults::StandardDefaults();
  Find(Std, u"Timeout")->Data = {7, 0};
  // XOR with a nonzero value is certain to alter the byte, whatever it held, and leaves the size
  // as it was.
  Find(Std, u"Setup")->Data[9] ^= 0x55;
  EXPECT_EQ(WriteStd(R, hostdefaults::BuildStoreImage(Std)).Status, EFI_SUCCESS);
  // Read once before the reboot and once after it: the new default must take effect immediately
  // and also survive a start from the same rig.
  EXPECT_EQ(Timeout(R), (std::vector<uint8_t>{7, 0}));
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  EXPECT_EQ(Timeout(R), (std::vector<uint8_t>{7, 0}));
}

TEST(DefaultsUpdate, PlatformLangMayChangeSizeByExactlyWhatTheImageDoes) {
  const auto Base = hostdefaults::StandardDefaults();
  const size_t BaseSize = ImageSize(Base);
  // The value grows by 3 bytes, so only an image that is 3 bytes larger agrees with it. With 4 the
  // image has a byte too many, with 2 a byte too few, and both are refused.
  for (int Extra : {3, 4, 2}) {
    SCOPED_TRACE(Extra);
    Rig R;
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    auto Std = Base;
    Find(Std, u"PlatformLang")->Data = Ascii("en-USxyz");  // 3 bytes longer
    const Outcome O = WriteStd(R, hostdefaults::BuildStoreImage(Std, BaseSize + Extra));
    if (Extra == 3) {
      EXPECT_EQ(O.Status, EFI_SUCCESS);
      std::vector<uint8_t> V;
      EXPECT_EQ(R.Get(u"PlatformLang", EFI_GLOBAL_VARIABLE, &V), EFI_SUCCESS);
      EXPECT_EQ(V, Ascii("en-USxyz"));
    } else {
      EXPECT_EQ(O.Status, EFI_ACCESS_DENIED);
      EXPECT_TRUE(O.Unchanged);
    }
  }
}

TEST(DefaultsUpdate, ChangesOfTheVariableSetSizesOrAttributesAreRefused) {
  const auto Base = hostdefaults::StandardDefaults();
  const size_t BaseSize = ImageSize(Base);
  struct Case {
    const char* What;
    std::function<std::vector<uint8_t>()> Make;
  };
  auto With = [&](std::function<void(std::vector<DefaultVariable>&)> Edit, size_t Size = 0) {
    // Captures by copy because Edit and Size are parameters of With and are gone by the time the
    // table calls Make.
    return [=]() {
      auto Std = Base;
      Edit(Std);
      return hostdefaults::BuildStoreImage(Std, Size);
    };
  };
  // Rows using S[3] rely on Setup being the fourth standard default; reordering that list would
  // make them edit another variable. All rows expect the same status, so a row should break one
  // rule only. For example, "en;US" with its null is 6 bytes, the same size as the value it
  // replaces, which leaves the language rule to refuse it.
  const Case Cases[] = {
      {"a variable added", With([](auto& S) { S.push_back({u"Extra", irig::Guid(1), NvBsRt, {1}}); })},
      {"a variable added under the same image size",
       With([](auto& S) { S.push_back({u"E", irig::Guid(1), NvBsRt, {}}); }, BaseSize + 32)},
      {"a variable dropped", With([](auto& S) { S.erase(S.begin() + 1); })},
      {"a variable dropped, the image kept at its size", With([](auto& S) { S.erase(S.begin() + 1); }, BaseSize)},
      {"a variable renamed", With([](auto& S) { S[3].Name = u"Setuq"; })},
      {"another GUID", With([](auto& S) { S[3].Guid = irig::Guid(2); })},
      {"Setup one byte longer", With([](auto& S) { S[3].Data.push_back(0); })},
      {"Setup one byte longer in an image of the same size",
       With([](auto& S) { S[3].Data.push_back(0); }, BaseSize)},
      {"Setup loses runtime access", With([](auto& S) { S[3].Attributes = NvBs; })},
      {"a PlatformLang the language rule refuses", With([](auto& S) { *Find(S, u"PlatformLang") = {u"PlatformLang",
                                                                      EFI_GLOBAL_VARIABLE, NvBsRt, Ascii("en;US")}; })},
      {"Timeout of another size", With([](auto& S) { Find(S, u"Timeout")->Data = {5, 0, 0, 0}; })},
      {"a global name outside the UEFI tables",
       With([](auto& S) { S.push_back({u"Bogus", EFI_GLOBAL_VARIABLE, NvBsRt, {1}}); })},
      {"an image that is not a store", [&]() { return std::vector<uint8_t>(BaseSize, 0x00); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R;
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    const std::vector<uint8_t> Image = C.Make();
    // An empty image is refused as well, so a builder that returned nothing would let the case
    // pass without testing its edit.
    ASSERT_FALSE(Image.empty());
    const Outcome O = WriteStd(R, Image);
    EXPECT_EQ(O.Status, EFI_ACCESS_DENIED);
    EXPECT_TRUE(O.Unchanged);
    EXPECT_EQ(Timeout(R), (std::vector<uint8_t>{5, 0}));
  }
}

// Variables that the check layer protects (read-only for untrusted writers after ready-to-lock)
// must keep their bytes; the others may still change.
TEST(DefaultsUpdate, AFixedDefaultKeepsItsBytes) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  // The size range from 0 to ~0ull excludes no size, which leaves the read-only property as the
  // reason for the refusal below.
  VariableProperty ReadOnly = {VAR_PROPERTY_REVISION, VAR_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  ASSERT_EQ(SetVariableProperty(u"Setup", &hostdefaults::SetupGuid, &ReadOnly), EFI_SUCCESS);
  // The property is registered first and the lock signalled afterwards; the flag is then asserted
  // so that the refusal is not tested on an unlocked platform.
  ASSERT_EQ(R.P->SignalSmmProtocol(EfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
  ASSERT_TRUE(gState.Flags.CheckLockFlag);

  auto Std = hostdefaults::StandardDefaults();
  Find(Std, u"Setup")->Data[9] ^= 0x55;
  const Outcome Refused = WriteStd(R, hostdefaults::BuildStoreImage(Std), true);
  EXPECT_EQ(Refused.Status, EFI_ACCESS_DENIED);
  EXPECT_TRUE(Refused.Unchanged);

  // Starts again from clean defaults. Keeping the edited Setup would get this write refused too
  // and hide that Timeout may still change.
  Std = hostdefaults::StandardDefaults();
  Find(Std, u"Timeout")->Data = {9, 0};
  EXPECT_EQ(WriteStd(R, hostdefaults::BuildStoreImage(Std), true).Status, EFI_SUCCESS);
  EXPECT_EQ(Timeout(R), (std::vector<uint8_t>{9, 0}));
}

// A time-based default is judged on the data after its authentication descriptor; a descriptor
// that does not fit (too short, a certificate length below its header or past the data) is refused
// instead of being followed.
TEST(DefaultsUpdate, TimeBasedDefaultsNeedAWholeDescriptor) {
  auto TimeData = [](size_t Size, uint32_t Length, uint8_t Fill) {
    std::vector<uint8_t> D(Size, Fill);
    // The length field takes bytes 16 to 19, after the 16-byte timestamp, so a smaller buffer has
    // no room for it and the Length argument is ignored.
    if (Size >= 20) WriteU32(D.data() + 16, Length);
    return D;
  };
  auto Container = [](const std::vector<uint8_t>& TimeValue) {
    nvt::NvarImage I(1024);
    nvt::RecordOptions O;
    O.ExtraFlags = NVAR_AUTH_WRITE | NVAR_RUNTIME;
    // The extension area starts zeroed and its first byte marks the record as time-authenticated;
    // Timeout gets no such extension and serves as the plain neighbour.
    O.Ext.assign(NVAR_EXT_SIZE_TIME_FIRST, 0);
    O.Ext[0] = NVAR_EXT_TIME_AUTH;
    I.Add(u"Timeout", EFI_GLOBAL_VARIABLE, {5, 0}, nvt::RecordOptions{NVAR_RUNTIME});
    I.Add(u"TimeVar", irig::Guid(3), TimeValue, O);
    return I.Bytes;
  };
  struct Case {
    const char* What;
    size_t Size;
    uint32_t Length;
    bool Accepted;
  };
  // A descriptor is a 16-byte timestamp plus a certificate of at least 24 bytes, 40 in all. In 60
  // bytes the certificate may therefore be 24 to 44 long: 44 leaves no data behind it and still
  // passes, 45 runs one byte over. For 0xFFFFFFF0, adding 16 in 32 bits gives 0, which a careless
  // bound check would accept.
  const Case Cases[] = {
      {"whole descriptor", 60, 24, true},
      {"certificate up to the end", 60, 44, true},
      {"shorter than a descriptor", 30, 24, false},
      {"too short for the length field", 18, 0, false},
      {"certificate length below its header", 60, 20, false},
      {"certificate one byte past the data", 60, 45, false},
      {"certificate length that wraps", 60, 0xFFFFFFF0u, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R;
    // The installed container has the same variables, sizes and length field as the update, so
    // only the fill byte differs (0x11 against 0x22) and a refusal comes from the descriptor.
    R.Opt.DefaultsFile = hostdefaults::BuildStoreImage(
        {{u"StdDefaults", DefaultsVariableGuid, NvBs, Container(TimeData(C.Size, C.Length, 0x11))}});
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    const Outcome O = WriteStd(R, Container(TimeData(C.Size, C.Length, 0x22)));
    if (C.Accepted) {
      EXPECT_EQ(O.Status, EFI_SUCCESS);
    } else {
      EXPECT_EQ(O.Status, EFI_ACCESS_DENIED);
      EXPECT_TRUE(O.Unchanged);
    }
  }
}

TEST(DefaultsUpdate, DirectCalls) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  const auto Image = hostdefaults::BuildStoreImage(hostdefaults::StandardDefaults());
  // The rules SetVariable hands in: the defined variables' rules, then the check layer.
  struct Checks {
    // Adapts the check layer to the five-argument rule signature by supplying the request source,
    // which is looked up at the time of the call.
    static EFI_STATUS Run(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, UINTN Size, const VOID* Data) {
      return RunSetVariableChecks(Name, Guid, Attributes, Size, Data, CurrentRequestSource());
    }
  };
  const DefaultsUpdateRules Rules = {CheckDefinedVariableRules, Checks::Run};
  // A valid image does not help when the named container does not exist; that is reported as not
  // found, distinct from a broken rule.
  EXPECT_EQ(ValidateDefaultsUpdate(u"NoSuchContainer", Image.size(), Image.data(), Rules), EFI_NOT_FOUND);
  EXPECT_EQ(ValidateDefaultsUpdate(u"StdDefaults", Image.size(), Image.data(), Rules), EFI_SUCCESS);
  // The Mfg container holds another Timeout; the same image differs only in that value.
  EXPECT_EQ(ValidateDefaultsUpdate(u"MfgDefaults", Image.size(), Image.data(), Rules), EFI_SUCCESS);
  EXPECT_EQ(ValidateDefaultsUpdate(u"StdDefaults", 0, nullptr, Rules), EFI_ACCESS_DENIED);
  // Checked after accepted and refused calls alike, so a return path that kept its scratch buffer
  // would show up here.
  EXPECT_EQ(ScratchBusyMask(), 0);
}

}  // namespace
