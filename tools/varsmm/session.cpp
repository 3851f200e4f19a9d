/*
 * Boots the driver inside a host platform over a copy of an image's flash bytes and passes
 * requests to it. Start builds the platform, loads the region, runs the entry point and then makes
 * the client; the request methods use those objects, so a successful Start has to come first. Get,
 * GetNext, Set, Lock and Query choose their path by Route: the client, which raises SMIs, or a
 * protocol looked up in the platform. Smi and DumpPolicies raise SMIs with raw buffers whatever
 * the route. Flash hands back a copy of what the emulated device holds.
 */
#include "session.h"

#include <cstring>

#include "checks/checks.h"
#include "comm/policy_comm.h"
#include "host/client.h"
#include "host/defaults_image.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "platform/uefi_tables.h"
#include "store/store_types.h"

namespace varsmm {

namespace {

// Looked up again at each use instead of being cached, because Reboot resets the platform and
// boots the driver anew. Null means that the driver has not installed the protocol, so callers
// check before they use it.
EFI_SMM_VARIABLE_PROTOCOL* SmmVariable(HostPlatform& P) {
  return static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
}

// The client raises its SMIs through the platform, as the runtime side of the firmware does.
std::unique_ptr<VariableClient> MakeClient(HostPlatform& P) {
  // The lambda outlives this call, so it holds a plain pointer to the platform, which must live as
  // long as the client. Session declares Client after Platform, so the client is destroyed first.
  HostPlatform* Target = &P;
  return std::make_unique<VariableClient>(
      [Target](const EFI_GUID& Type, void* Buffer, UINTN* Size) { return Target->RaiseSmi(Type, Buffer, Size); });
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// HostPlatform and VariableClient, and unique_ptr needs the complete types to delete them.
Session::Session() = default;
Session::~Session() = default;

bool Session::Start(const Bytes& Region, uint64_t AreaSize, bool HasSpare, const BootOptions& O, std::string& Error) {
  Route = O.Route;
  Area = AreaSize;
  Spare = HasSpare;
  HostOptions H;
  H.StoreSize = AreaSize;
  H.SpareArea = HasSpare;
  H.HobFlags = O.HobFlags;
  H.DefaultsFile = O.DefaultsFile;
  for (const auto& [G, Data] : O.Hobs) H.ExtraGuidHobs.emplace_back(ToEfi(G), Data);
  Platform = std::make_unique<HostPlatform>(H);
  std::vector<uint8_t>& Flash = Platform->Flash().Bytes();
  // This check must stay ahead of the memcpy below, which copies Region.size() bytes into the
  // device's own buffer.
  if (Flash.size() != Region.size()) {
    Error = "the host flash device does not match the image region";
    return false;
  }
  // The region has to be in flash before Boot, since the driver's start-up works on what the
  // device holds then.
  std::memcpy(Flash.data(), Region.data(), Region.size());
  EFI_STATUS S = Platform->Boot();
  if (EFI_ERROR(S)) {
    Error = "the driver's entry point failed: " + StatusName(S);
    return false;
  }
  Client = MakeClient(*Platform);
  if (Route == Via::Smm && !SmmVariable(*Platform)) {
    Error = "the driver installed no SMM variable protocol";
    return false;
  }
  if (O.AfterBoot) O.AfterBoot(*this);
  // The phases build on each other: Locked signals ready-to-lock, and Runtime signals it too
  // before exiting boot services. AfterBoot has run by now, so its writes reach the driver in the
  // boot phase.
  if (O.BootPhase != Phase::Boot) ReadyToLock();
  if (O.BootPhase == Phase::Runtime) ExitBootServices();
  return true;
}

uint64_t Session::Get(const VariableId& Id, Bytes& Data, uint32_t& Attributes) {
  EFI_GUID G = ToEfi(Id.VendorGuid);
  Data.clear();
  Attributes = 0;
  if (Route == Via::Comm) return Client->GetVariable(Id.Name, G, &Data, &Attributes);
  return GetTrusted(Id, Data, Attributes);
}

uint64_t Session::GetTrusted(const VariableId& Id, Bytes& Data, uint32_t& Attributes) {
  EFI_GUID G = ToEfi(Id.VendorGuid);
  Data.clear();
  Attributes = 0;
  EFI_SMM_VARIABLE_PROTOCOL* V = SmmVariable(*Platform);
  if (!V) return EFI_NOT_READY;  // a reboot whose start-up failed
  // The protocol takes a writable name pointer and Id is const, hence the local copy.
  std::u16string Name = Id.Name;
  UINTN Size = 0;
  UINT32 A = 0;
  // The first call offers no buffer and only learns the size; EFI_BUFFER_TOO_SMALL is the expected
  // answer for a variable with data. The second call fetches the bytes, and Data ends up empty
  // unless that call succeeds.
  EFI_STATUS S = V->SmmGetVariable(Name.data(), &G, &A, &Size, nullptr);
  if (S == EFI_BUFFER_TOO_SMALL) {
    Data.resize(Size);
    S = V->SmmGetVariable(Name.data(), &G, &A, &Size, Data.data());
    Data.resize(S == EFI_SUCCESS ? Size : 0);
  }
  Attributes = A;
  return S;
}

uint64_t Session::GetNext(std::u16string& Name, Guid& VendorGuid) {
  EFI_GUID G = ToEfi(VendorGuid);
  EFI_STATUS S;
  if (Route == Via::Comm) {
    S = Client->GetNextVariableName(&Name, &G);
  } else {
    EFI_SMM_VARIABLE_PROTOCOL* V = SmmVariable(*Platform);
    if (!V) return EFI_NOT_READY;
    std::u16string Buffer = Name;
    // The buffer holds the previous name on input and the next one on output, so it starts with
    // room for at least 256 characters including the terminator. Sizes passed to the protocol are
    // in bytes, two per character: 256 characters give 512.
    Buffer.resize(std::max<size_t>(Name.size() + 1, 256), u'\0');
    UINTN Size = Buffer.size() * 2;
    S = V->SmmGetNextVariableName(&Size, Buffer.data(), &G);
    if (S == EFI_BUFFER_TOO_SMALL) {
      // Size now holds the bytes needed. For 602 bytes the buffer grows to 302 characters; resize
      // keeps the previous name at the front, which the repeated call needs as its starting point.
      Buffer.resize(Size / 2 + 1, u'\0');
      Size = Buffer.size() * 2;
      S = V->SmmGetNextVariableName(&Size, Buffer.data(), &G);
    }
    // Cuts the name at its terminator, dropping the unused rest of the buffer. On this route a
    // failure leaves the caller's name and GUID as they were.
    if (S == EFI_SUCCESS) Name = std::u16string(Buffer.c_str());
  }
  if (S == EFI_SUCCESS) VendorGuid = FromEfi(G);
  return S;
}

uint64_t Session::Set(const VariableId& Id, uint32_t Attributes, const Bytes& Data) {
  EFI_GUID G = ToEfi(Id.VendorGuid);
  if (Route == Via::Comm) return Client->SetVariable(Id.Name, G, Attributes, Data);
  std::u16string Name = Id.Name;
  // A writable copy for the protocol; empty data goes down as size 0 with a null pointer.
  Bytes Copy = Data;
  if (!SmmVariable(*Platform)) return EFI_NOT_READY;
  return SmmVariable(*Platform)->SmmSetVariable(Name.data(), &G, Attributes, Copy.size(),
                                                Copy.empty() ? nullptr : Copy.data());
}

uint64_t Session::Lock(const VariableId& Id) {
  EFI_GUID G = ToEfi(Id.VendorGuid);
  if (Route == Via::Comm) return Client->LockVariable(Id.Name, G);
  auto* Policy = static_cast<const VariablePolicyInterface*>(Platform->LocateSmmProtocol(VariablePolicyInterfaceGuid));
  if (!Policy || !Policy->RegisterPolicy) return EFI_NOT_READY;
  // The entry an SMM driver builds to lock one variable: any size and attributes, locked now.
  size_t Size = POLICY_ENTRY_HEADER_SIZE + 2 * (Id.Name.size() + 1);
  // The entry's Size field has 16 bits, so a longer name would be truncated by the cast below.
  if (Size > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  // Storage in 64-bit words aligns the entry, and its zero fill supplies the name's terminator and
  // the fields not set below. A four-character name takes the header plus 10 bytes, rounded up to
  // whole words.
  std::vector<uint64_t> Storage((Size + 7) / 8, 0);
  auto* Entry = reinterpret_cast<VariablePolicyEntry*>(Storage.data());
  Entry->Version = VARIABLE_POLICY_ENTRY_REVISION;
  Entry->Size = (UINT16)Size;
  Entry->NameOffset = (UINT16)POLICY_ENTRY_HEADER_SIZE;
  Entry->Namespace = G;
  Entry->MinSize = 0;
  Entry->MaxSize = 0xFFFFFFFF;
  Entry->LockPolicyType = POLICY_LOCK_NOW;
  std::memcpy(reinterpret_cast<uint8_t*>(Entry) + POLICY_ENTRY_HEADER_SIZE, Id.Name.data(), 2 * Id.Name.size());
  return Policy->RegisterPolicy(Entry);
}

uint64_t Session::Query(uint32_t Attributes, uint64_t& MaxStorage, uint64_t& Remaining, uint64_t& MaxVariable) {
  MaxStorage = Remaining = MaxVariable = 0;
  if (Route == Via::Comm) return Client->QueryVariableInfo(Attributes, &MaxStorage, &Remaining, &MaxVariable);
  UINT64 A = 0, B = 0, C = 0;
  if (!SmmVariable(*Platform)) return EFI_NOT_READY;
  EFI_STATUS S = SmmVariable(*Platform)->SmmQueryVariableInfo(Attributes, &A, &B, &C);
  MaxStorage = A;
  Remaining = B;
  MaxVariable = C;
  return S;
}

SmiResult Session::Smi(bool PolicyHandler, const Bytes& Request, unsigned Misalign, int64_t Size) {
  SmiResult R;
  // The buffer covers the larger of the request and the announced size. A Size beyond the request
  // therefore exposes zero bytes, while a smaller one only hides the request's tail from the
  // handler.
  size_t Length = Size >= 0 ? std::max<size_t>((size_t)Size, Request.size()) : Request.size();
  // A heap buffer outside SMRAM, 8-aligned, with the request placed Misalign bytes past it.
  std::vector<uint64_t> Storage((Length + Misalign + 15) / 8, 0);
  uint8_t* Buffer = reinterpret_cast<uint8_t*>(Storage.data()) + Misalign;
  if (!Request.empty()) std::memcpy(Buffer, Request.data(), Request.size());
  UINTN Handed = Size >= 0 ? (UINTN)Size : (UINTN)Request.size();
  R.Dispatch = Platform->RaiseSmi(PolicyHandler ? VariablePolicyHandlerGuid : VariableServiceGuid, Buffer, &Handed);
  R.Return = Platform->LastHandlerStatus();
  // Uses the announced size and not Handed, which was passed by pointer and may have changed in
  // the call.
  size_t Shown = Size >= 0 ? (size_t)Size : Request.size();
  R.Buffer.assign(Buffer, Buffer + Shown);
  return R;
}

// Page 0 supplies the total size and whether pages follow; the entries are collected from page 1
// on. Two statuses matter: the handler's own return, and the result the policy code writes into
// the buffer.
uint64_t Session::DumpPolicies(Bytes& Entries) {
  Entries.clear();
  auto Request = [](uint32_t Page) {
    Bytes B(POLICY_COMM_MIN_DUMP_SIZE, 0);
    WriteU32(B.data(), POLICY_COMM_SIGNATURE);
    WriteU32(B.data() + 4, POLICY_COMM_REVISION);
    WriteU32(B.data() + 8, POLICY_COMM_DUMP);
    WriteU32(B.data() + POLICY_DUMP_PAGE_NUMBER_OFFSET, Page);
    return B;
  };
  SmiResult R = Smi(true, Request(0), 0, -1);
  if (R.Return != EFI_SUCCESS) return R.Return;
  uint64_t Status = ReadU64(R.Buffer.data() + POLICY_COMM_RESULT_OFFSET);
  uint32_t Total = ReadU32(R.Buffer.data() + POLICY_DUMP_TOTAL_SIZE_OFFSET);
  bool More = R.Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] != 0;
  // The page limit ends the loop even if the more-pages flag stays set.
  for (uint32_t Page = 1; Status == EFI_SUCCESS && More && Page < 4096; Page++) {
    R = Smi(true, Request(Page), 0, -1);
    if (R.Return != EFI_SUCCESS) return R.Return;
    Status = ReadU64(R.Buffer.data() + POLICY_COMM_RESULT_OFFSET);
    uint32_t Size = ReadU32(R.Buffer.data() + POLICY_DUMP_PAGE_SIZE_OFFSET);
    // Caps the reported length at one page, so that the copied range stays within the page's data
    // area.
    if (Size > POLICY_DUMP_PAGE_SIZE) Size = POLICY_DUMP_PAGE_SIZE;
    Entries.insert(Entries.end(), R.Buffer.begin() + POLICY_DUMP_DATA_OFFSET,
                   R.Buffer.begin() + POLICY_DUMP_DATA_OFFSET + Size);
    More = R.Buffer[POLICY_DUMP_MORE_PAGES_OFFSET] != 0;
  }
  // Trims what exceeds the total that page 0 announced; a shorter collection stays as it is.
  if (Status == EFI_SUCCESS && Entries.size() > Total) Entries.resize(Total);
  return Status;
}

void Session::ReadyToLock() { Platform->SignalSmmProtocol(EfiSmmReadyToLockGuid); }

uint64_t Session::ExitBootServices() {
  // As at the real ExitBootServices: the event group, the runtime side's request through the
  // variable handler, and the SMM core's exit-boot-services protocol.
  Platform->SignalEventGroup(EfiEventGroupExitBootServicesGuid);
  // This status is what the caller gets, but the protocol signal below is sent whether or not the
  // request succeeded.
  EFI_STATUS S = Client->ExitBootServices();
  Platform->SignalSmmProtocol(SmmExitBootServicesProtocolGuid);
  return S;
}

void Session::EndOfPreBoot() { Platform->SignalSmmProtocol(PreBootEndProtocolGuid); }

uint64_t Session::Reboot() {
  Platform->Reset();
  EFI_STATUS S = Platform->Boot();
  // A new client is made even when the boot failed, and the status tells the caller which it was.
  // On the protocol route, later requests then find no protocol and return EFI_NOT_READY.
  Client = MakeClient(*Platform);
  return S;
}

void Session::PowerCut(uint64_t Bytes, bool Torn) { Platform->Flash().CutPowerAfter(Bytes, Torn, (uint32_t)Bytes); }

bool Session::PowerLost() const { return Platform->Flash().PowerLost(); }

void Session::FailFlash(FailKind Kind, uint64_t N) {
  if (Kind == FailKind::Write) Platform->Flash().FailNthWrite(N);
  if (Kind == FailKind::Erase) Platform->Flash().FailNthErase(N);
  if (Kind == FailKind::Enable) Platform->Flash().FailNthWriteEnable(N);
}

Bytes Session::Flash() const { return Platform->Flash().Bytes(); }

Bytes BuiltInDefaults() { return hostdefaults::BuiltinDefaultsFile(); }

}  // namespace varsmm
