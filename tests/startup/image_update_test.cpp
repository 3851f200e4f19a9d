// The store image update interface through the booted driver: merging protected variables into
// a caller's image (and committing it), moving the store to new flash areas, and the refusals
// that must leave the store, its flash and its access state exactly as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "startup/import_rig.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "update/flash_area.h"
#include "update/image_update.h"

namespace {

using irig::Bytes;
using irig::Guid;
using irig::Rig;

// Non-volatile (1), boot-services (2) and runtime (4) access.
constexpr uint32_t NvBsRt = 0x7;
// The size of the main area and of the spare area in the rig's flash, 65536 bytes. An image has to
// be exactly this long to be committed.
constexpr uint64_t StoreSize = 0x10000;

// Looked up again at each use, so a pointer from before a Boot is not carried over it. The result
// is not checked here; StartUpInstallsTheRealInterface asserts that the interface is there.
StoreUpdateInterface* Interface(Rig& R) {
  return static_cast<StoreUpdateInterface*>(R.P->LocateSmmProtocol(StoreUpdateInterfaceGuid));
}

// Writes little-endian, lowest byte first: the value 72 in 2 bytes becomes 0x48, 0x00. B must
// already reach At + Bytes, because nothing is resized here.
void Put(std::vector<uint8_t>& B, size_t At, uint64_t V, int Bytes) {
  for (int I = 0; I < Bytes; I++) B[At + I] = (uint8_t)(V >> (8 * I));
}

// An erased area of Size bytes with a volume header (H = 72, or larger with an extension header)
// and the store's file; returns H + 24, where the records start.
uint32_t FormatArea(std::vector<uint8_t>& A, uint64_t Size, uint8_t StoredState = AREA_STORED_OUTSIDE,
                    uint32_t ExtSize = 0) {
  // 0xFF is the erased state of flash, which marks everything behind the headers as free space for
  // records.
  A.assign(Size, 0xFF);
  // The header is zeroed first so that fields not set below read as 0, among them the extension
  // header offset, where 0 means that there is none.
  std::fill(A.begin(), A.begin() + 72, 0);
  Put(A, FV_LENGTH_OFFSET, Size, 8);
  Put(A, FV_SIGNATURE_OFFSET, FV_SIGNATURE, 4);
  Put(A, FV_HEADER_LENGTH_OFFSET, 72, 2);
  uint32_t H = 72;
  if (ExtSize != 0) {
    Put(A, FV_EXT_HEADER_OFFSET_OFFSET, 72, 2);
    std::fill(A.begin() + 72, A.begin() + 72 + ExtSize, 0);
    // The extension header starts with a 16-byte name GUID, followed by its 4-byte size.
    Put(A, 72 + 16, ExtSize, 4);
    // The file has to start on an 8-byte boundary. An extension of 88 bytes gives 72 + 88 = 160,
    // which is already aligned; one of 90 bytes would be rounded from 162 up to 168.
    H = (72 + ExtSize + 7) & ~7u;
  }
  std::memcpy(A.data() + H, &StoreFileGuid, 16);
  A[H + 16] = A[H + 17] = 0;
  A[H + 18] = EFI_FV_FILETYPE_RAW;
  A[H + 19] = 0;
  // The file size is a 3-byte field and counts the file's own 24-byte header, so the file reaches
  // the end of the area. For 65536 bytes and H = 72 it is 65464.
  Put(A, H + 20, Size - H, 3);
  A[H + 23] = StoredState;
  // Without an extension the records start at 72 + 24 = 96.
  return H + 24;
}

void Add(std::vector<uint8_t>& A, uint32_t Records, const std::u16string& Name, const EFI_GUID& G,
         const std::vector<uint8_t>& Data, uint32_t Attributes = NvBsRt) {
  // ASSERT leaves just this helper, not the calling test: the test is marked as failed but runs
  // on.
  ASSERT_TRUE(hostnvar::AppendRecord(A.data(), A.size(), Records, Name, G, Attributes, Data));
}

// Data may stay null when only the presence of the variable matters. Records must be the value
// FormatArea returned for this image, as the search starts there.
bool ImageHas(const std::vector<uint8_t>& A, uint32_t Records, const std::u16string& Name, const EFI_GUID& G,
              std::vector<uint8_t>* Data = nullptr) {
  return hostnvar::FindVariable(A.data(), A.size(), Records, Name, G, Data, nullptr);
}

// Everything a refused request must leave alone.
struct Snapshot {
  std::vector<uint8_t> Image, Flash;
  // Copied by value, so later changes to the live descriptor do not reach the snapshot. Its
  // pointers are kept as addresses.
  VariableStore Nv;
  FlashStoreAccess Access;
  // ExpectSame does not look at the scratch fields; a test that needs them compares them itself,
  // as RefusalsChangeNothing does with the size.
  UINT8* ScratchBase;
  UINT32 ScratchSize;

  // To be called after the test has prepared its flash and image and directly before the request,
  // since anything changed in between would be blamed on the driver.
  static Snapshot Take(Rig& R) {
    return {R.NvImage(), R.FlashBytes(), *R.Nv(), gState.Update.Flash, gState.Store.Set.ScratchBase,
            gState.Store.Set.ScratchSize};
  }
  void ExpectSame(Rig& R) const {
    EXPECT_TRUE(R.NvImage() == Image) << "store image changed";
    EXPECT_TRUE(R.FlashBytes() == Flash) << "flash changed";
    // The enumeration cursor is a hint that every walk over the store may move.
    VariableStore Now = *R.Nv(), Was = Nv;
    // Cleared in both copies, so the cursor drops out of the byte comparison below.
    Now.EnumCursor = Was.EnumCursor = nullptr;
    // Pointers count by address here, which also catches an image buffer that was replaced by
    // another with equal content; the content itself is compared through Image.
    EXPECT_EQ(std::memcmp(&Now, &Was, sizeof(Now)), 0) << "store descriptor changed";
    const FlashStoreAccess& F = gState.Update.Flash;
    EXPECT_EQ(F.MainArea, Access.MainArea);
    EXPECT_EQ(F.SpareArea, Access.SpareArea);
    EXPECT_EQ(F.AddressDelta, Access.AddressDelta);
  }
};

// A store with protected variables (two seeded raw, as firmware would hold them), boot options,
// and one ordinary variable that no merge carries.
void Provision(Rig& R) {
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  // Written straight into flash, past the driver, because an ordinary write of these variables
  // would need a signed payload.
  R.SeedFlash(u"PK", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes("store PK"));
  R.SeedFlash(u"KEK", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes("store KEK"));
  // The second boot is what makes the driver load the seeded records; the writes below then go
  // through the driver.
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"ConOut", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes("console")), EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes("boot option one")), EFI_SUCCESS);
  // Little-endian 0x0001, so the order refers to the Boot0001 option written just before.
  ASSERT_EQ(R.Set(u"BootOrder", EFI_GLOBAL_VARIABLE, NvBsRt, {1, 0}), EFI_SUCCESS);
  // Serves as a marker in the tests below: still there after a refusal, gone once a merged image
  // has become the store.
  ASSERT_EQ(R.Set(u"Ordinary", Guid(1), NvBsRt, Bytes("not protected")), EFI_SUCCESS);
}

TEST(StoreUpdate, StartUpInstallsTheRealInterface) {
  Rig R;
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  StoreUpdateInterface* I = Interface(R);
  ASSERT_NE(I, nullptr);
  // Comparing the function pointers shows that the installed table leads directly to the two
  // functions under test.
  EXPECT_EQ(I->MergePreservedVariables, &MergePreservedVariables);
  EXPECT_EQ(I->SwitchStoreAreas, &SwitchStoreAreas);
}

// ---------------------------------------------------------------------------------------------
// MergePreservedVariables

// The image lies outside SMRAM (merged in a copy) or inside (merged in place).
TEST(MergePreserved, AddsWhatTheImageLacksKeepsWhatItHoldsAndNeverWritesFlash) {
 for (bool InSmram : {false, true}) {
  SCOPED_TRACE(InSmram);
  Rig R;
  Provision(R);
  std::vector<uint8_t> Image;
  const uint32_t Records = FormatArea(Image, StoreSize);
  // Both the image and the store hold a PK, with different data, so the result shows whose value
  // wins.
  Add(Image, Records, u"PK", EFI_GLOBAL_VARIABLE, Bytes("image PK"));
  Add(Image, Records, u"ImageOnly", Guid(2), Bytes("from the image"));
  const Snapshot Before = Snapshot::Take(R);
  // The counters catch what a comparison of flash content cannot: rewriting the same bytes, or
  // erasing and restoring a block, would leave the content equal but raise the sum.
  const uint64_t Programmed = R.P->Flash().Count.BytesProgrammed + R.P->Flash().Count.BytesErased;

  VOID* Smram = nullptr;
  if (InSmram) {
    // Allocated before PoolBefore is taken, so the test's own buffer is not mistaken for a leak of
    // the merge.
    ASSERT_EQ(R.P->Smst()->SmmAllocatePool(EfiRuntimeServicesData, Image.size(), &Smram), EFI_SUCCESS);
    std::memcpy(Smram, Image.data(), Image.size());
  }
  const size_t PoolBefore = R.P->SmramPool().size();
  // Forgets the calls made so far. The test's own allocation has the same size as the driver's
  // copy, so it would otherwise match the text counted below.
  R.P->ClearCalls();
  ASSERT_EQ(Interface(R)->MergePreservedVariables(Interface(R), InSmram ? Smram : Image.data(), Image.size(), FALSE),
            EFI_SUCCESS);
  EXPECT_EQ(R.P->SmramPool().size(), PoolBefore);
  // Only an image outside SMRAM needs a copy (of its size) in SMRAM.
  size_t Copies = 0;
  // Compares the full call text, here "SmmAllocatePool(65536)", so allocations of other sizes made
  // during the merge do not count.
  for (const auto& C : R.P->Calls) Copies += C.Text() == "SmmAllocatePool(" + std::to_string(StoreSize) + ")";
  EXPECT_EQ(Copies, InSmram ? 0u : 1u);
  if (InSmram) {
    // The merged result is copied back to Image so that one set of checks serves both placements.
    std::memcpy(Image.data(), Smram, Image.size());
    R.P->Smst()->SmmFreePool(Smram);
  }
  std::vector<uint8_t> V;
  ASSERT_TRUE(ImageHas(Image, Records, u"PK", EFI_GLOBAL_VARIABLE, &V));
  // The image's own value stays, while KEK, which the image lacks, is taken from the store.
  EXPECT_EQ(V, Bytes("image PK"));
  ASSERT_TRUE(ImageHas(Image, Records, u"KEK", EFI_GLOBAL_VARIABLE, &V));
  EXPECT_EQ(V, Bytes("store KEK"));
  EXPECT_TRUE(ImageHas(Image, Records, u"ConOut", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(ImageHas(Image, Records, u"BootOrder", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(ImageHas(Image, Records, u"Boot0001", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(ImageHas(Image, Records, u"ImageOnly", Guid(2)));
  EXPECT_FALSE(ImageHas(Image, Records, u"Ordinary", Guid(1)));
  Before.ExpectSame(R);
  EXPECT_EQ(R.P->Flash().Count.BytesProgrammed + R.P->Flash().Count.BytesErased, Programmed);
 }
}

TEST(MergePreserved, CommitMakesTheMergedImageTheStoreBehindItsOwnHeader) {
  Rig R;
  Provision(R);
  // Kept for the comparison after the commit: the records come from the image, but the area header
  // in front of them must remain the store's.
  const uint32_t HeaderSize = R.Nv()->HeaderSize;
  std::vector<uint8_t> Image;
  const uint32_t Records = FormatArea(Image, StoreSize);
  Add(Image, Records, u"ImageOnly", Guid(2), Bytes("from the image"));
  ASSERT_EQ(Interface(R)->MergePreservedVariables(Interface(R), Image.data(), Image.size(), TRUE), EFI_SUCCESS);

  // Runs twice, first against the live store and then after a reboot. The second run can pass only
  // if the merged records reached flash and not just the image in memory.
  auto Check = [&](const char* When) {
    SCOPED_TRACE(When);
    std::vector<uint8_t> V;
    EXPECT_EQ(R.Get(u"ImageOnly", Guid(2), &V), EFI_SUCCESS);
    EXPECT_EQ(V, Bytes("from the image"));
    EXPECT_EQ(R.Get(u"PK", EFI_GLOBAL_VARIABLE, &V), EFI_SUCCESS);
    EXPECT_EQ(V, Bytes("store PK"));
    EXPECT_TRUE(R.Has(u"KEK", EFI_GLOBAL_VARIABLE));
    EXPECT_TRUE(R.Has(u"Boot0001", EFI_GLOBAL_VARIABLE));
    // A commit replaces the store by the merged image. Variables that are neither in the image nor
    // among the preserved ones are lost.
    EXPECT_FALSE(R.Has(u"Ordinary", Guid(1)));
    EXPECT_EQ(R.Nv()->HeaderSize, HeaderSize);
  };
  Check("after the commit");
  // The pre-SMM stage sees the new content too.
  std::vector<uint8_t> Peer;
  EXPECT_EQ(R.P->Peer().ReadVariable(u"ImageOnly", Guid(2), &Peer), EFI_SUCCESS);
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  Check("after a reboot");
}

TEST(MergePreserved, RefusalsLeaveStoreFlashAndImageAlone) {
  Rig R;
  Provision(R);
  std::vector<uint8_t> Good;
  const uint32_t Records = FormatArea(Good, StoreSize);
  Add(Good, Records, u"ImageOnly", Guid(2), Bytes("x"));

  struct Case {
    const char* What;
    // Edits a fresh copy of Good, so the damage of one row does not reach the next.
    std::function<void(std::vector<uint8_t>&)> Make;
    BOOLEAN Commit;
    EFI_STATUS Want;
    // Passes a null pointer but keeps the real size, so the pointer is the one thing wrong with
    // the request.
    bool NullImage;
  };
  // The larger image also has a volume length that no longer matches, yet the answer is
  // EFI_BAD_BUFFER_SIZE: for a commit the size is compared with the store before the header is
  // looked at. The header rows that commit therefore keep the size at 65536. The 40-byte image is
  // shorter than the 72-byte header, and since it is not committed, it gets as far as the header
  // check.
  const Case Cases[] = {
      {"no image", [](std::vector<uint8_t>&) {}, FALSE, EFI_INVALID_PARAMETER, true},
      {"size 0", [](std::vector<uint8_t>& I) { I.clear(); }, TRUE, EFI_INVALID_PARAMETER, false},
      {"commit of a smaller image", [](std::vector<uint8_t>& I) {
         I.resize(StoreSize / 2);
         // The volume length is corrected to 32768 as well, which leaves the difference from the
         // store's size as the only reason for the refusal.
         Put(I, FV_LENGTH_OFFSET, StoreSize / 2, 8);
       }, TRUE, EFI_BAD_BUFFER_SIZE, false},
      {"commit of a larger image", [](std::vector<uint8_t>& I) { I.resize(StoreSize + 4096, 0xFF); }, TRUE,
       EFI_BAD_BUFFER_SIZE, false},
      {"no volume signature", [](std::vector<uint8_t>& I) { I[FV_SIGNATURE_OFFSET] ^= 1; }, FALSE, EFI_VOLUME_CORRUPTED,
       false},
      {"volume length not the image size", [](std::vector<uint8_t>& I) { Put(I, FV_LENGTH_OFFSET, StoreSize * 2, 8); },
       TRUE, EFI_VOLUME_CORRUPTED, false},
      {"bad header length", [](std::vector<uint8_t>& I) { Put(I, FV_HEADER_LENGTH_OFFSET, 64, 2); }, FALSE,
       EFI_VOLUME_CORRUPTED, false},
      {"image too small for a header", [](std::vector<uint8_t>& I) { I.resize(40); }, FALSE, EFI_VOLUME_CORRUPTED,
       false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<uint8_t> Image = Good;
    C.Make(Image);
    const std::vector<uint8_t> Given = Image;
    // Taken per row, so a change is reported under the row that caused it.
    const Snapshot Before = Snapshot::Take(R);
    EXPECT_EQ(Interface(R)->MergePreservedVariables(Interface(R), C.NullImage ? nullptr : Image.data(), Image.size(),
                                                    C.Commit),
              C.Want);
    Before.ExpectSame(R);
    EXPECT_TRUE(Image == Given);
  }
}

// An image without room for the protected variables: the merge fails and the caller's image is
// as it was (the merge ran on a copy).
TEST(MergePreserved, AFullImageFailsAndStaysAsGiven) {
  Rig R;
  Provision(R);
  std::vector<uint8_t> Image;
  const uint32_t Records = FormatArea(Image, StoreSize);
  // Fills the image with 1000-byte records until one no longer fits. Two letters keep the names
  // distinct: I = 27 gives 'B' (27 % 26 = 1) and 'b' (27 / 26 = 1).
  for (int I = 0; hostnvar::AppendRecord(Image.data(), Image.size(), Records, u"Filler" + std::u16string(1, u'A' + I % 26) + std::u16string(1, u'a' + I / 26), Guid(3), NvBsRt, irig::Pattern(1000, I)); I++) {
  }
  // Uses up the remainder with one-byte records until not even those fit. The repeated name is no
  // obstacle, because AppendRecord adds a record without replacing the earlier one; otherwise the
  // loop would not end.
  while (hostnvar::AppendRecord(Image.data(), Image.size(), Records, u"F", Guid(4), NvBsRt, {1})) {
  }
  const std::vector<uint8_t> Given = Image;
  const Snapshot Before = Snapshot::Take(R);
  // Any error will do; what counts is that neither the image nor the store has changed, even
  // though a commit was asked for.
  EXPECT_TRUE(EFI_ERROR(Interface(R)->MergePreservedVariables(Interface(R), Image.data(), Image.size(), TRUE)));
  EXPECT_TRUE(Image == Given);
  Before.ExpectSame(R);
}

// The store's area header is longer than the image's: records that fill the image do not fit
// behind the store's header. The commit is refused before anything is written.
TEST(MergePreserved, ACommitThatDoesNotFitBehindTheStoreHeaderIsRefused) {
  Rig R;
  // Flash prepared before the first boot: a main area whose header carries an extension.
  R.P = std::make_unique<HostPlatform>(R.Opt);
  std::vector<uint8_t> Area;
  const uint32_t StoreRecords = FormatArea(Area, StoreSize, AREA_STORED_OUTSIDE, 88);
  // The extension moves the file from 72 to 160, so the store's records start at 184, against 96
  // in an image without one. The difference is the 88 bytes this test turns on.
  ASSERT_EQ(StoreRecords, 160u + 24u);
  // Copied in before the first boot, so that the driver finds a formatted area and adopts its
  // longer header.
  std::memcpy(R.P->Flash().At(R.P->MainAreaAddress()), Area.data(), Area.size());
  ASSERT_EQ(R.Boot(), EFI_SUCCESS);
  ASSERT_EQ(R.Nv()->HeaderSize, StoreRecords);

  std::vector<uint8_t> Image;
  const uint32_t Records = FormatArea(Image, StoreSize);
  for (int I = 0; I < 60; I++) {
    std::u16string Name = u"Fill";
    Name += (char16_t)(u'A' + I % 26);
    Name += (char16_t)(u'A' + I / 26);
    // Stops early if the image is full before 60 records; what room is left is measured below and
    // not assumed.
    if (!hostnvar::AppendRecord(Image.data(), Image.size(), Records, Name, Guid(5), NvBsRt, irig::Pattern(1000, I))) {
      break;
    }
  }
  // Top up so the image ends within the 88 bytes the store's longer header takes away.
  const uint64_t End = hostnvar::RecordEndOffset(Image.data(), Image.size(), Records);
  const uint64_t Room = Image.size() - 16 - 10 - End;
  // Keeps the unsigned subtraction Room - 40 in the next step from wrapping around to a huge
  // length.
  ASSERT_GT(Room, 40u);
  Add(Image, Records, u"Top", Guid(6), std::vector<uint8_t>(Room - 40, 0x5A));
  // Behind the store's header each record moves up by 88 bytes, so an image with less than 88
  // bytes left cannot fit. With 50 bytes left, for instance, it would run 38 bytes past the end.
  ASSERT_LT(Image.size() - 16 - 10 - hostnvar::RecordEndOffset(Image.data(), Image.size(), Records), 88u);

  const Snapshot Before = Snapshot::Take(R);
  // The image has the right total size and a valid header, so this refusal can come only from the
  // room its records need.
  EXPECT_EQ(Interface(R)->MergePreservedVariables(Interface(R), Image.data(), Image.size(), TRUE), EFI_BAD_BUFFER_SIZE);
  Before.ExpectSame(R);
  EXPECT_FALSE(R.Has(u"Top", Guid(6)));
}

// ---------------------------------------------------------------------------------------------
// SwitchStoreAreas

struct SwitchRig : Rig {
  uint64_t Slack;
  // FlashSlack has to be in Opt before the first Boot, since the platform's flash is laid out from
  // the options. The default of four store sizes leaves space for a new main and spare area of the
  // same size.
  explicit SwitchRig(uint64_t SlackBytes = 4 * StoreSize) : Slack(SlackBytes) { Opt.FlashSlack = SlackBytes; }
  // The current main and spare areas take the first two store sizes of the flash; the slack begins
  // right after them.
  uint64_t SlackBase() const { return P->Flash().Base() + 2 * StoreSize; }
  // A new main area at Address: the store's file, the containers of the current store and a
  // variable of its own.
  void PrepareMain(uint64_t Address, uint64_t Size) {
    std::vector<uint8_t> A;
    const uint32_t Records = FormatArea(A, Size);
    std::vector<uint8_t> Std;
    // Reads the container from the running store, so the rig must have been booted before
    // PrepareMain is called.
    ASSERT_EQ(Get(u"StdDefaults", DefaultsVariableGuid, &Std), EFI_SUCCESS);
    Add(A, Records, u"StdDefaults", DefaultsVariableGuid, Std, 0x3);
    // This variable exists nowhere else, so finding it later proves that the store was loaded from
    // the new area.
    Add(A, Records, u"FromNewArea", Guid(7), Bytes("new area"));
    // Bypasses the driver and writes the flash model's memory directly. Address must have Size
    // bytes of flash behind it.
    std::memcpy(P->Flash().At(Address), A.data(), A.size());
  }
};

void ExpectCarried(Rig& R) {
  EXPECT_TRUE(R.Has(u"FromNewArea", Guid(7)));
  std::vector<uint8_t> V;
  EXPECT_EQ(R.Get(u"PK", EFI_GLOBAL_VARIABLE, &V), EFI_SUCCESS);
  EXPECT_EQ(V, Bytes("store PK"));
  EXPECT_TRUE(R.Has(u"KEK", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(R.Has(u"ConOut", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(R.Has(u"BootOrder", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(R.Has(u"Boot0001", EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(R.Has(u"Ordinary", Guid(1)));
  // The default comes from the new image's container.
  EXPECT_EQ(R.Get(u"Timeout", EFI_GLOBAL_VARIABLE, &V), EFI_SUCCESS);
  // No test writes "Timeout", so the value 5 (little-endian) has to come out of a defaults
  // container.
  EXPECT_EQ(V, (std::vector<uint8_t>{5, 0}));
  // Every defaults view lies in the current image.
  const StoreSet& S = gState.Store.Set;
  for (UINT32 I = 0; I < S.StoreCount; I++) {
    const VariableStore& V2 = S.Stores[I];
    // Stores that are not defaults views, and empty views, have no range to check.
    if (V2.StoreFlags != STORE_DEFAULTS_FLAGS || V2.Size == 0) continue;
    EXPECT_GE(V2.Base, R.Nv()->Base);
    // The end is one past the last byte and may equal the end of the image. A view left over from
    // before the switch would point into a buffer that may have been released.
    EXPECT_LE(V2.Base + V2.Size, R.Nv()->Base + R.Nv()->Size);
  }
}

TEST(SwitchAreas, MovesTheStoreAndCarriesTheProtectedVariables) {
  for (bool WithSpare : {true, false}) {
    SCOPED_TRACE(WithSpare);
    SwitchRig R;
    Provision(R);
    // A spare address of 0 means that the new store has no spare area.
    const uint64_t Main = R.SlackBase(), Spare = WithSpare ? Main + StoreSize : 0;
    R.PrepareMain(Main, StoreSize);
    UINT8* Base = R.Nv()->Base;
    const uint64_t OldAreas = R.P->Flash().Base();
    // Covers main and spare together, two store sizes from the start of the flash.
    const std::vector<uint8_t> Old(R.P->Flash().At(OldAreas), R.P->Flash().At(OldAreas) + 2 * StoreSize);
    ASSERT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), Main, Spare, StoreSize), EFI_SUCCESS);
    // The old areas are left as they were: the platform can still go back to them.
    EXPECT_TRUE(std::equal(Old.begin(), Old.end(), R.P->Flash().At(OldAreas)));
    EXPECT_EQ(gState.Update.Flash.MainArea, Main);
    EXPECT_EQ(gState.Update.Flash.SpareArea, Spare);
    EXPECT_EQ(R.Nv()->Base, Base);  // same size: the image buffer is used again
    ExpectCarried(R);
    // Writes and a rebuild work in the new areas.
    for (int I = 0; I < 150; I++) ASSERT_EQ(R.Set(u"Churn", Guid(8), NvBsRt, irig::Pattern(700, I)), EFI_SUCCESS);
    // 150 writes of 700 bytes make 105000 bytes, more than the 65536-byte area can hold, so space
    // was reclaimed at least once. This also has to work in the round without a spare.
    ExpectCarried(R);

    // The platform now points its HOB at the new areas: the next boot finds the same store.
    R.Opt.HobNvStoreAddress = Main;
    R.Opt.HobSpareStoreAddress = Spare;
    // Opt is what a new HostPlatform is built from; the one already running has to be told through
    // its own options.
    R.P->Options().HobNvStoreAddress = Main;
    R.P->Options().HobSpareStoreAddress = Spare;
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ExpectCarried(R);
  }
}

TEST(SwitchAreas, ALargerAreaGrowsTheImageAndTheScratchSlots) {
  // The two new areas need four store sizes; the rest of the slack stays unused.
  SwitchRig R(6 * StoreSize);
  Provision(R);
  const uint64_t Size = 2 * StoreSize;
  const uint64_t Main = R.SlackBase(), Spare = Main + Size;
  R.PrepareMain(Main, Size);
  const UINT32 OldScratch = gState.Store.Set.ScratchSize;
  // A precondition: if the scratch were already this large, the test would not show that it grows.
  ASSERT_LT(OldScratch, 3 * Size);
  const size_t PagesBefore = R.P->SmramPages().size();
  ASSERT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), Main, Spare, Size), EFI_SUCCESS);
  EXPECT_EQ(R.Nv()->Size, Size);
  // Three slots, each as large as the new store: 3 * 131072 = 393216 bytes.
  EXPECT_EQ(gState.Store.Set.ScratchSize, 3 * Size);
  EXPECT_EQ(R.P->SmramPages().size(), PagesBefore);  // the old image and scratch pages went back
  ExpectCarried(R);
  // More than the old store could hold, through rebuilds in the larger one.
  for (int I = 0; I < 4; I++) {
    std::u16string Name = u"Large";
    Name += (char16_t)(u'0' + I);
    // Four values of 30000 bytes come to 120000, which is beyond the old 65536 bytes but fits in
    // the new 131072.
    ASSERT_EQ(R.Set(Name, Guid(9), NvBsRt, irig::Pattern(30000, I)), EFI_SUCCESS) << I;
  }
  // Another 600000 bytes written to one name, which cannot be done without several rebuilds.
  for (int I = 0; I < 20; I++) ASSERT_EQ(R.Set(u"Large0", Guid(9), NvBsRt, irig::Pattern(30000, 100 + I)), EFI_SUCCESS);
  std::vector<uint8_t> V;
  EXPECT_EQ(R.Get(u"Large3", Guid(9), &V), EFI_SUCCESS);
  // Large3 was not touched by the rewrites, so its data shows that the rebuilds kept live records
  // intact.
  EXPECT_EQ(V, irig::Pattern(30000, 3));
  ExpectCarried(R);
}

TEST(SwitchAreas, ShrinkingThenGrowingReturnsExactlyThePagesTaken) {
  SwitchRig R(8 * StoreSize);
  Provision(R);
  const uint64_t Small = StoreSize / 2, Large = 2 * StoreSize;
  // The first pair of areas takes 2 * 32768 bytes, one store size; the second pair follows
  // directly and takes four more, within the eight available.
  const uint64_t First = R.SlackBase(), Second = First + 2 * Small;
  R.PrepareMain(First, Small);
  ASSERT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), First, First + Small, Small), EFI_SUCCESS);
  EXPECT_EQ(R.Nv()->Size, Small);
  ExpectCarried(R);
  R.PrepareMain(Second, Large);
  // Counted after the shrink, so that the growth alone is measured below.
  const size_t Pages = R.P->SmramPages().size();
  ASSERT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), Second, Second + Large, Large), EFI_SUCCESS);
  EXPECT_EQ(R.Nv()->Size, Large);
  // Pages must be returned with the count they were allocated with. A count worked out from the
  // store's present size would be wrong as soon as a smaller store uses a buffer taken for a
  // larger one.
  EXPECT_EQ(R.P->BadFrees, 0u);
  EXPECT_EQ(R.P->SmramPages().size(), Pages);
  ExpectCarried(R);
}

TEST(SwitchAreas, RefusalsChangeNothing) {
  SwitchRig R;
  Provision(R);
  const uint64_t Main = R.SlackBase(), Spare = Main + StoreSize;
  const uint64_t FlashEnd = R.P->Flash().Base() + R.P->Flash().Size();
  R.PrepareMain(Main, StoreSize);
  // A pristine copy of the prepared area, from which each row starts again.
  std::vector<uint8_t> Area(StoreSize);
  std::memcpy(Area.data(), R.P->Flash().At(Main), StoreSize);
  struct Case {
    const char* What;
    uint64_t Main, Spare, Size;
    // Receives the prepared areas and not the addresses of the row, since those may lie outside
    // the flash and could not be written.
    std::function<void(uint8_t* MainBytes, uint8_t* SpareBytes)> Damage;
    EFI_STATUS Want;
  };
  auto None = [](uint8_t*, uint8_t*) {};
  // The wrapping rows start 101 bytes below the top of the address space; adding 65536 gives
  // 65435, so a check of the end alone would see a small address. The rows that damage the main
  // area change one property at a time: flipping bit 0 of length byte 2 turns 0x10000 into 0, and
  // flipping 8 in the file size turns 65464 into 65456. One byte of 0xFE is enough to make the
  // spare area count as not erased.
  const Case Cases[] = {
      {"size 0", Main, Spare, 0, None, EFI_INVALID_PARAMETER},
      {"main before the flash", R.P->Flash().Base() - StoreSize, 0, StoreSize, None, EFI_SECURITY_VIOLATION},
      {"main past the flash end", FlashEnd - StoreSize / 2, 0, StoreSize, None, EFI_SECURITY_VIOLATION},
      {"main wraps the address space", ~0ull - 100, 0, StoreSize, None, EFI_SECURITY_VIOLATION},
      {"spare wraps the address space", Main, ~0ull - 100, StoreSize, None, EFI_SECURITY_VIOLATION},
      {"spare past the flash end", Main, FlashEnd - 4096, StoreSize, None, EFI_SECURITY_VIOLATION},
      {"spare overlaps main", Main, Main + StoreSize / 2, StoreSize, None, EFI_SECURITY_VIOLATION},
      {"spare with one programmed byte", Main, Spare, StoreSize, [](uint8_t*, uint8_t* S) { S[12345] = 0xFE; },
       EFI_SECURITY_VIOLATION},
      {"main without a volume header", Main, Spare, StoreSize,
       [](uint8_t* M, uint8_t*) { M[FV_SIGNATURE_OFFSET] = 0; }, EFI_SECURITY_VIOLATION},
      {"main of another volume length", Main, Spare, StoreSize, [](uint8_t* M, uint8_t*) { M[FV_LENGTH_OFFSET + 2] ^= 1; },
       EFI_SECURITY_VIOLATION},
      {"main with another file", Main, Spare, StoreSize, [](uint8_t* M, uint8_t*) { M[72 + 5] ^= 1; },
       EFI_SECURITY_VIOLATION},
      {"main with a file of another type", Main, Spare, StoreSize, [](uint8_t* M, uint8_t*) { M[72 + 18] = 0x02; },
       EFI_SECURITY_VIOLATION},
      {"main with a file of another size", Main, Spare, StoreSize, [](uint8_t* M, uint8_t*) { M[72 + 20] ^= 8; },
       EFI_SECURITY_VIOLATION},
      {"erased main", Main, Spare, StoreSize, [](uint8_t* M, uint8_t*) { std::memset(M, 0xFF, StoreSize); },
       EFI_SECURITY_VIOLATION},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    std::memcpy(R.P->Flash().At(Main), Area.data(), StoreSize);
    // Undoes the programmed byte of an earlier row; a spare area must be fully erased to be
    // accepted.
    std::memset(R.P->Flash().At(Spare), 0xFF, StoreSize);
    C.Damage(R.P->Flash().At(Main), R.P->Flash().At(Spare));
    // Taken after the damage, because the snapshot covers the whole flash and the damage is part
    // of the starting state.
    const Snapshot Before = Snapshot::Take(R);
    EXPECT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), C.Main, C.Spare, C.Size), C.Want);
    Before.ExpectSame(R);
    EXPECT_EQ(gState.Store.Set.ScratchSize, Before.ScratchSize);
    EXPECT_TRUE(R.Has(u"Ordinary", Guid(1)));
  }
}

TEST(SwitchAreas, RefusedWithoutFlashRangeFlashStoreOrMemory) {
  {
    SwitchRig R;
    // Must be set before Provision, which boots the platform with these options.
    R.Opt.DxeServices = false;  // the flash range cannot be learnt
    Provision(R);
    R.PrepareMain(R.SlackBase(), StoreSize);
    const Snapshot Before = Snapshot::Take(R);
    EXPECT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), R.SlackBase(), 0, StoreSize), EFI_SECURITY_VIOLATION);
    Before.ExpectSame(R);
  }
  {
    SwitchRig R;
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    // Set after a first normal boot, so that flash already holds a store when the second boot
    // decides to keep it in memory.
    R.P->Options().HobFlags = SET_MEMORY_ONLY;  // a store loaded from flash, but kept in memory
    ASSERT_EQ(R.Boot(), EFI_SUCCESS);
    ASSERT_EQ(R.Nv()->Access, &MemoryStoreAccess);
    // The new area is still erased, which would give EFI_SECURITY_VIOLATION in a flash-backed
    // store. EFI_UNSUPPORTED shows that the kind of store is checked first.
    EXPECT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), R.SlackBase(), 0, StoreSize), EFI_UNSUPPORTED);
  }
  {
    SwitchRig R(6 * StoreSize);
    Provision(R);
    R.PrepareMain(R.SlackBase(), 2 * StoreSize);
    const Snapshot Before = Snapshot::Take(R);
    const size_t Pages = R.P->SmramPages().size();
    // Lets no page allocation succeed, so already the larger image gets no memory.
    R.P->FailSmramPages(0);
    EXPECT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), R.SlackBase(), 0, 2 * StoreSize), EFI_UNSUPPORTED);
    Before.ExpectSame(R);
    // The new image got its pages, the larger scratch did not: the old scratch size is back.
    R.P->FailSmramPages(1);
    EXPECT_EQ(Interface(R)->SwitchStoreAreas(Interface(R), R.SlackBase(), 0, 2 * StoreSize), EFI_UNSUPPORTED);
    EXPECT_EQ(gState.Store.Set.ScratchSize, Before.ScratchSize);
    // The scratch may have come back at another address, so its size is compared but its base
    // merely has to exist.
    EXPECT_NE(gState.Store.Set.ScratchBase, nullptr);
    // The pages of the new image must have been returned as well, or the count would have risen.
    EXPECT_EQ(R.P->SmramPages().size(), Pages);
    EXPECT_TRUE(R.Has(u"PK", EFI_GLOBAL_VARIABLE));
    // 100 writes of 700 bytes make 70000, more than the area holds, so the old store must also be
    // able to reclaim space after the failed switch.
    for (int I = 0; I < 100; I++) ASSERT_EQ(R.Set(u"Churn", Guid(8), NvBsRt, irig::Pattern(700, I)), EFI_SUCCESS);
  }
}

// A flash read that fails while the areas are checked, or while the store loads from them: the
// old areas, image and content stay.
TEST(SwitchAreas, AFailedReadOrLoadPutsTheOldStoreBack) {
  // The two sizes take different ways: an equal size loads into the existing image buffer and
  // overwrites it, a larger one needs a new buffer. The old content has to come back in both.
  for (uint64_t Size : {StoreSize, 2 * StoreSize}) {
    for (uint64_t FailRead : {1u, 2u, 3u, 4u, 5u}) {
      SCOPED_TRACE(testing::Message() << "size " << Size << ", read " << FailRead);
      SwitchRig R(6 * StoreSize);
      Provision(R);
      const uint64_t Main = R.SlackBase(), Spare = Main + Size;
      R.PrepareMain(Main, Size);
      const Snapshot Before = Snapshot::Take(R);
      // Armed last, after the test's own preparation, so that the count starts with the reads of
      // the switch.
      R.P->Flash().FailNthRead(FailRead);
      const EFI_STATUS S = Interface(R)->SwitchStoreAreas(Interface(R), Main, Spare, Size);
      // Also removes a fault that was not reached, which would otherwise hit one of the checks
      // below.
      R.P->Flash().ClearFaults();
      if (!EFI_ERROR(S)) {
        ExpectCarried(R);  // the failed read was one the load could do without
        continue;
      }
      EXPECT_EQ(R.NvImage(), Before.Image);
      EXPECT_EQ(R.Nv()->Size, Before.Nv.Size);
      // For an equal size this is the buffer the load was writing to, so the matching image above
      // means that its old content was restored.
      EXPECT_EQ(R.Nv()->Base, Before.Nv.Base);
      EXPECT_EQ(gState.Update.Flash.MainArea, Before.Access.MainArea);
      EXPECT_EQ(gState.Update.Flash.SpareArea, Before.Access.SpareArea);
      EXPECT_EQ(gState.Update.Flash.AddressDelta, Before.Access.AddressDelta);
      EXPECT_TRUE(R.Has(u"Ordinary", Guid(1)));
      EXPECT_FALSE(R.Has(u"FromNewArea", Guid(7)));
      ASSERT_EQ(R.Set(u"AfterFailure", Guid(10), NvBsRt, Bytes("still works")), EFI_SUCCESS);
      // The options still name the old areas, so this boot shows that the later write went to them
      // and not to the new ones.
      ASSERT_EQ(R.Boot(), EFI_SUCCESS);
      EXPECT_TRUE(R.Has(u"AfterFailure", Guid(10)));
    }
  }
}

}  // namespace
