// Writes the seed corpora of the image and policy targets from real images: the driver boots
// on the host platform, writes variables, and the flash bytes (or the requests) are saved.
//   build-fuzz/fuzz_make_seeds fuzz/seeds
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "comm/policy_comm.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/smm.h"
#include "state.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr uint32_t kNvBsRt = 7;
constexpr uint64_t kArea = 0x4000;

void Save(const fs::path& Dir, const std::string& Name, const Bytes& Data) {
  fs::create_directories(Dir);
  std::ofstream(Dir / Name, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), Data.size());
}

Bytes Value(size_t N, uint8_t Seed) {
  Bytes V(N);
  for (size_t I = 0; I < N; I++) V[I] = (uint8_t)(Seed + I);
  return V;
}

HostOptions SmallFlash() {
  HostOptions O;
  O.StoreSize = kArea;
  O.SmramSize = 4ull << 20;
  return O;
}

// Images: a fresh store, a used one (updates, deletes, GUID indexes), one cut mid-write, one
// after a rebuild into the spare area.
std::vector<std::pair<std::string, Bytes>> Images() {
  std::vector<std::pair<std::string, Bytes>> Out;
  {
    HostPlatform P(SmallFlash());
    P.Boot();
    VariableClient C(P);
    C.SetVariable(u"First", kVendor, kNvBsRt, {1});
    Out.push_back({"fresh", P.Flash().Bytes()});
    for (int I = 0; I < 6; I++) C.SetVariable(u"Var" + std::u16string(1, u'0' + I), I % 2 ? kVendor : kGlobal, kNvBsRt, Value(8 + 5 * I, I));
    C.SetVariable(u"Var1", kVendor, kNvBsRt, Value(40, 9));  // superseded record
    C.SetVariable(u"Var2", kGlobal, kNvBsRt, {});            // deleted
    C.SetVariable(u"Boot0001", kGlobal, kNvBsRt, Value(60, 3));
    P.Reboot();
    Out.push_back({"used", P.Flash().Bytes()});
    P.Flash().CutPowerAfter(25, true, 7);
    VariableClient(P).SetVariable(u"Torn", kVendor, kNvBsRt, Value(30, 1));
    P.Reboot();
    Out.push_back({"torn", P.Flash().Bytes()});
  }
  {
    HostPlatform P(SmallFlash());
    P.Boot();
    VariableClient C(P);
    // Rewrite one variable until the area is full and the store is rebuilt.
    for (int I = 0; I < 80; I++) C.SetVariable(u"Grow", kVendor, kNvBsRt, Value(300, (uint8_t)I));
    P.Reboot();
    Out.push_back({"rebuilt", P.Flash().Bytes()});
  }
  return Out;
}

void Put32(Bytes& B, size_t At, uint32_t V) { std::memcpy(&B[At], &V, 4); }

Bytes PolicyEntry(const std::u16string& Name, const EFI_GUID& Ns, uint8_t Lock) {
  Bytes E(44, 0);
  Put32(E, 0, VARIABLE_POLICY_ENTRY_REVISION);
  std::memcpy(&E[8], &Ns, 16);
  Put32(E, 28, 0xFFFFFFFF);
  E[40] = Lock;
  for (char16_t C : Name) {
    E.push_back((uint8_t)C);
    E.push_back((uint8_t)(C >> 8));
  }
  E.push_back(0);
  E.push_back(0);
  uint16_t Size = (uint16_t)E.size(), Offset = 44;
  std::memcpy(&E[4], &Size, 2);
  std::memcpy(&E[6], &Offset, 2);
  return E;
}

// A dump step's Size for a buffer of exactly the minimum dump size, page 0 (add the page).
constexpr uint16_t kDumpPage = 8 << 4;

// One step of the policy target: Op, Size (2 bytes), Length, content.
void Step(Bytes& Out, uint8_t Op, uint16_t Size, const Bytes& Content) {
  Out.push_back(Op);
  Out.push_back((uint8_t)Size);
  Out.push_back((uint8_t)(Size >> 8));
  Out.push_back((uint8_t)Content.size());
  Out.insert(Out.end(), Content.begin(), Content.end());
}

Bytes VarStep(const char* Name, const Bytes& Data) {
  Bytes C(Name, Name + std::strlen(Name) + 1);
  C.insert(C.end(), Data.begin(), Data.end());
  return C;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds SEEDS_DIR\n");
    return 2;
  }
  const fs::path Root = Argv[1];
  const auto All = Images();
  for (const auto& [Name, Flash] : All) {
    // boot_image: flags, then the flash.
    Bytes B{0};
    B.insert(B.end(), Flash.begin(), Flash.end());
    Save(Root / "boot_image", Name, B);
    // tool_dump: the image file itself.
    Save(Root / "tool_dump", Name, Flash);
    // store_walk: non-volatile, header of the area (the records start after 0x60 bytes), the
    // area that holds the store (the other one may be stale or erased).
    const bool Rebuilt = Name == "rebuilt";
    Bytes S{1, 0x60 / 8};
    S.insert(S.end(), Flash.begin() + (Rebuilt ? 0 : kArea), Flash.begin() + (Rebuilt ? kArea : 2 * kArea));
    Save(Root / "store_walk", Name, S);
  }
  {
    // The used image with the built-in defaults file, in manufacturing mode.
    Bytes B{0x03};
    B.insert(B.end(), All[1].second.begin(), All[1].second.end());
    const Bytes& Defaults = hostdefaults::BuiltinDefaultsFile();
    B.insert(B.end(), Defaults.begin(), Defaults.end());
    Save(Root / "boot_image", "used_with_defaults", B);
    // The defaults file as a headerless read-only store holding containers.
    Bytes S{3, 0};
    S.insert(S.end(), Defaults.begin(), Defaults.end());
    Save(Root / "store_walk", "defaults_file", S);
  }
  {
    // Policies: register two, dump (start, pages), lock, register again, dump restarted midway.
    Bytes P;
    Step(P, 1 | POLICY_COMM_IS_ENABLED << 4, 0, {});
    Step(P, 3, 0, PolicyEntry(u"Locked", kVendor, POLICY_LOCK_ON_CREATE));
    Step(P, 3, 0, PolicyEntry(u"Now*", kVendor, 1));
    Step(P, 2, kDumpPage + 0, {});
    Step(P, 2, kDumpPage + 1, {});
    Step(P, 4, kNvBsRt, VarStep("Locked", {1, 2}));
    Step(P, 4, kNvBsRt, VarStep("Nowhere", {1}));
    Step(P, 5, 16, VarStep("Locked", {}));
    Step(P, 2, kDumpPage + 0, {});
    Step(P, 3, 0, PolicyEntry(u"Late", kGlobal, 0));
    Step(P, 2, kDumpPage + 1, {});
    Step(P, 1 | POLICY_COMM_LOCK << 4, 0, {});
    Step(P, 3, 0, PolicyEntry(u"AfterLock", kVendor, 0));
    Step(P, 6, 0, {});
    Step(P, 7, 0, {});
    Save(Root / "policy_comm", "register_dump_lock", P);
    Bytes D;
    Step(D, 1 | POLICY_COMM_DISABLE << 4, 0, {});
    Step(D, 2, kDumpPage + 0, {});
    Step(D, 2, kDumpPage + 2, {});
    Step(D, 0, 19, {0x56, 0x43, 0x50, 0x43, 1, 0, 0, 0, 2});
    Step(D, 0, 0x4001, {0x56, 0x43, 0x50, 0x43, 1, 0, 0, 0, 2});
    Save(Root / "policy_comm", "disable_and_raw", D);
    Bytes M;
    // Enough long names for a dump of two pages.
    for (int I = 0; I < 70; I++) {
      std::u16string Name(100, u'a' + I % 26);
      Name[0] = u'A' + I / 26;
      Step(M, 3, 0, PolicyEntry(Name, kVendor, 0));
    }
    Step(M, 2, kDumpPage + 0, {});
    Step(M, 2, kDumpPage + 1, {});
    Step(M, 2, kDumpPage + 2, {});
    Step(M, 2, kDumpPage + 0, {});
    Step(M, 2, kDumpPage + 2, {});
    Step(M, 2, kDumpPage + 5, {});
    Save(Root / "policy_comm", "many_pages", M);
  }
  return 0;
}
