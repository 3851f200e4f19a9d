// The pre-SMM stage as the driver finds it: its store set, the "NvramMailBox" record and the
// completion function of the handoff.
#include <cstring>
#include <vector>

#include "host/platform_impl.h"
#include "platform/area_state.h"

// Sets up what the driver finds when it takes over from the earlier stage, and answers the call it
// makes back. BuildPeer fills two images in host vectors, describes them in the store set kept in
// peer_set_, and puts pointers to that set into the mailbox. CompleteHandoff is the function the
// mailbox carries: it counts the call and passes the preset status to Done. The non-volatile image
// comes from flash, so flash must hold its contents before BuildPeer runs.
EFI_STATUS EFIAPI HostPlatform::Impl::CompleteHandoff() {
  HostPlatform& H = P();
  H.peer_.CompletionCalls++;
  return Done("CompleteHandoff", "", H.peer_.CompletionStatus);
}

void HostPlatform::BuildPeer() {
  PreSmmStage& S = peer_;
  std::memset(peer_set_, 0, sizeof(peer_set_));
  S.Set = reinterpret_cast<StoreSet*>(peer_set_);
  S.Nv = &S.Set->Stores[0];
  S.Volatile = &S.Set->Stores[1];

  // The stage reads the flash area the load rules prefer; with no usable area it starts from
  // the fresh header that a rebuild would write.
  uint32_t HeaderSize = 0;
  if (opt_.StoreLocationHob) {
    const uint64_t Size = opt_.StoreSize;
    const uint8_t* Main = flash_->At(MainAreaAddress());
    const uint8_t* Spare = opt_.SpareArea ? flash_->At(SpareAreaAddress()) : nullptr;
    const uint8_t MainState = hostnvar::AreaState(Main, Size);
    // Without a spare area its state counts as erased and its size match as false, so ChooseArea
    // can be called the same way in both layouts.
    const uint8_t SpareState = Spare ? hostnvar::AreaState(Spare, Size) : AREA_STATE_ERASED;
    const int Which = ChooseArea(MainState, hostnvar::ReadU64At(Main + 32) == Size, SpareState,
                                 Spare != nullptr && hostnvar::ReadU64At(Spare + 32) == Size);
    const uint8_t* Chosen = Which == 0 ? Main : Which == 1 ? Spare : nullptr;
    S.NvImage.assign(Size, 0xFF);
    if (Chosen != nullptr) {
      std::memcpy(S.NvImage.data(), Chosen, Size);
    } else {
      hostnvar::WriteFreshAreaHeader(S.NvImage.data(), Size);
    }
    HeaderSize = hostnvar::HeaderRegion(S.NvImage.data(), Size);
  } else {
    // With no location HOB, HeaderSize stays 0 and the records start at offset 0 of an erased
    // image.
    S.NvImage.assign(196608, 0xFF);
  }
  S.VolatileImage.assign(65536, 0xFF);

  // The descriptor keeps raw pointers into the vector, so an image must not be resized once
  // described. GuidTop is 16 bytes below the end: offset 65520 in the 65536-byte volatile image.
  auto Describe = [](VariableStore* D, std::vector<uint8_t>& Image, uint32_t Header, uint8_t Flags) {
    *D = {};
    D->Base = Image.data();
    D->Size = Image.size();
    D->HeaderSize = Header;
    D->StoreFlags = Flags;
    D->GuidTop = Image.data() + Image.size() - 16;
    D->FirstRecord = Image.data() + Header;
    D->RecordEnd = Image.data() + hostnvar::RecordEndOffset(Image.data(), Image.size(), Header);
  };
  Describe(S.Nv, S.NvImage, HeaderSize, STORE_NON_VOLATILE);
  Describe(S.Volatile, S.VolatileImage, 0, 0);
  S.Set->SetFlags = opt_.StoreLocationHob ? HobFlags() : SET_MEMORY_ONLY;
  S.Set->StoreCount = 2;
  S.Set->NvStore = S.Nv;
  S.Set->VolatileStore = S.Volatile;

  S.MirrorStatus[0] = S.MirrorStatus[1] = 0;
  S.CompletionStatus = opt_.CompletionStatus;
  S.Mailbox = {};
  S.Mailbox.PeerStoreSet = S.Set;
  S.Mailbox.CompleteHandoff = Impl::CompleteHandoff;
  S.Mailbox.MirrorStatus = S.MirrorStatus;
  S.Mailbox.CommitPeerNv = opt_.CommitPeerNv;
  S.Mailbox.CommitOption = opt_.CommitOption;
  if (opt_.Mailbox) S.StoreMailbox();
  if (opt_.SecureBootStatus) S.PublishSecureBootStatus(opt_.DefaultsFile);
  // RecordEnd was measured while the volatile image was still erased. The status variables have
  // since been appended to it, so the end is measured again.
  S.Volatile->RecordEnd = S.VolatileImage.data() + hostnvar::RecordEndOffset(S.VolatileImage.data(), 65536, 0);
}
