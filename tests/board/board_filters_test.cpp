// The board's read and write filters through the real entries: the perspective-view virtual
// variables (with hostile tables), the read substitutions, the BootFlow filter and the
// key-access answers.
#include <numeric>

#include "board/board_fixture.h"

namespace boardtest {
namespace {

// Bytes count up from Start and wrap at 256, so Counting(300, 7) runs 7 to 255 and then starts
// again at 0 from index 249. Neighbouring bytes differ, so a value copied from the wrong offset
// fails the comparison.
std::vector<uint8_t> Counting(size_t Size, uint8_t Start) {
  std::vector<uint8_t> V(Size);
  std::iota(V.begin(), V.end(), Start);
  return V;
}

class PerspectiveView : public BoardDriver {
 protected:
  // The tests edit this after it is installed and expect the next read to follow, so the driver
  // has to work from the live table and blobs, not from a copy taken at install.
  hostboard::PerspectiveView View;
  void SetUp() override {
    BoardDriver::SetUp();
    View.Image = Counting(300, 7);
    View.Xml = nvt::Bytes("<view><item/></view>");
    View.Build();
    ASSERT_EQ(hostboard::InstallPerspectiveView(*P, &View), EFI_SUCCESS);
  }
  // A read through the SMI handler with Room bytes of room filled with 0xEE.
  EFI_STATUS Read(const std::u16string& Name, uint64_t Room, std::vector<uint8_t>* Out, uint32_t* Attributes,
                  uint64_t* Size) {
    // Refilled on each call, so bytes left by an earlier read can't make a later check pass. Size
    // goes in as the room offered and comes back as the driver set it.
    Out->assign(Room, 0xEE);
    *Size = Room;
    // With no room the data pointer is null, which makes the call a pure size query.
    return C->GetVariable(Name, PerspectiveViewVariableGuid, Attributes, Size, Room ? Out->data() : nullptr);
  }
};

TEST_F(PerspectiveView, ServesTheHeaderAndBothBlobs) {
  struct Case {
    const char16_t* Name;
    std::vector<uint8_t> Value;
  } Cases[] = {{u"KeloPerspectiveViewInfo", View.Header()},
               {u"KeloPerspectiveViewXml", View.Xml},
               {u"KeloPerspectiveViewImage", View.Image}};
  for (const Case& K : Cases) {
    SCOPED_TRACE(std::string(K.Name, K.Name + std::char_traits<char16_t>::length(K.Name)));
    std::vector<uint8_t> Out;
    uint32_t Attributes = 0;
    uint64_t Size = 0;
    // Ten bytes is less than any of the three values, so each name takes the short-buffer path
    // first. That path must report size and attributes yet leave the buffer alone.
    EXPECT_EQ(Read(K.Name, 10, &Out, &Attributes, &Size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, K.Value.size());
    EXPECT_EQ(Attributes, PERSPECTIVE_VIEW_ATTRIBUTES);
    EXPECT_EQ(Out, std::vector<uint8_t>(10, 0xEE));
    // Cleared so that the check below shows the successful read sets the attributes itself, and
    // not that the short read's answer is still there.
    Attributes = 0;
    EXPECT_EQ(Read(K.Name, K.Value.size() + 4, &Out, &Attributes, &Size), EFI_SUCCESS);
    EXPECT_EQ(Size, K.Value.size());
    EXPECT_EQ(Attributes, PERSPECTIVE_VIEW_ATTRIBUTES);
    // The read offers four bytes more than the value. For the 300-byte image the room is 304, and
    // bytes 300 to 303 must still hold 0xEE.
    std::vector<uint8_t> Expected = K.Value;
    Expected.insert(Expected.end(), 4, 0xEE);
    EXPECT_EQ(Out, Expected);
    // Through the SMM protocol too.
    std::vector<uint8_t> Data;
    ASSERT_EQ(SmmGet(K.Name, PerspectiveViewVariableGuid, &Data), EFI_SUCCESS);
    EXPECT_EQ(Data, K.Value);
  }
  // Other names under the GUID are ordinary variables.
  std::vector<uint8_t> Data;
  // This name is a prefix of the three served ones, so finding nothing shows that the whole name
  // is compared.
  EXPECT_EQ(SmmGet(u"KeloPerspectiveView", PerspectiveViewVariableGuid, &Data), EFI_NOT_FOUND);
}

TEST_F(PerspectiveView, BadChecksumsAndSignature) {
  // The header sum is put right after the change, so the XML blob's own sum is the single thing
  // wrong. Otherwise the header check would refuse the read and the blob check would go untested.
  View.Table[PV_XML_CHECKSUM]++;
  View.FixHeaderSum();
  std::vector<uint8_t> Out;
  uint32_t Attributes;
  uint64_t Size;
  EXPECT_EQ(Read(u"KeloPerspectiveViewXml", 100, &Out, &Attributes, &Size), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Out, std::vector<uint8_t>(100, 0xEE));  // nothing of a blob that fails its sum
  // A size query on the bad blob reports corruption too, not a short buffer, so the sum is checked
  // before the room is compared.
  EXPECT_EQ(Read(u"KeloPerspectiveViewXml", 0, &Out, &Attributes, &Size), EFI_VOLUME_CORRUPTED);
  // The damage stays with its blob: the header and the image are still served while the XML is
  // refused.
  EXPECT_EQ(Read(u"KeloPerspectiveViewInfo", 18, &Out, &Attributes, &Size), EFI_SUCCESS);
  EXPECT_EQ(Read(u"KeloPerspectiveViewImage", 300, &Out, &Attributes, &Size), EFI_SUCCESS);

  View.Table[6]++;  // header sum off
  for (const char16_t* Name : {u"KeloPerspectiveViewInfo", u"KeloPerspectiveViewImage"}) {
    // 400 bytes is more than either value needs, so the refusal can't be about room. A bad header
    // sum takes the image down as well, although its own sum is still right.
    EXPECT_EQ(Read(Name, 400, &Out, &Attributes, &Size), EFI_VOLUME_CORRUPTED);
  }
  View.Build();
  // The rebuilt table is good again. With the header sum corrected after this change, the wrong
  // first byte alone has to cause the refusal.
  View.Table[0] = '#';
  View.FixHeaderSum();
  EXPECT_EQ(Read(u"KeloPerspectiveViewInfo", 18, &Out, &Attributes, &Size), EFI_VOLUME_CORRUPTED);
}

TEST_F(PerspectiveView, AbsentTable) {
  std::vector<uint8_t> Out;
  uint32_t Attributes;
  uint64_t Size;
  ASSERT_EQ(hostboard::InstallPerspectiveView(*P, nullptr), EFI_SUCCESS);  // entry with a null pointer
  EXPECT_EQ(Read(u"KeloPerspectiveViewInfo", 18, &Out, &Attributes, &Size), EFI_NOT_FOUND);
  ASSERT_EQ(P->InstallSmmConfigurationTable(PerspectiveViewTableGuid, nullptr), EFI_SUCCESS);  // no entry
  EXPECT_EQ(Read(u"KeloPerspectiveViewImage", 18, &Out, &Attributes, &Size), EFI_NOT_FOUND);
}

TEST_F(PerspectiveView, EmptyBlob) {
  View.Xml.clear();
  // Rebuilding is what carries the emptied blob into the table, as a size of 0.
  View.Build();
  std::vector<uint8_t> Out;
  uint32_t Attributes;
  uint64_t Size = 0;
  // No room is enough for an empty value, so this succeeds where a size query on a filled blob
  // reports a short buffer.
  EXPECT_EQ(Read(u"KeloPerspectiveViewXml", 0, &Out, &Attributes, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  // A size of 0 at any address is an empty value; the address is never read.
  View.SetXml(0xFFFFFFFFFFFFFFF0ULL, 0);
  EXPECT_EQ(Read(u"KeloPerspectiveViewXml", 8, &Out, &Attributes, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
}

// Blob ranges that are no real memory or that reach into SMRAM are refused before any byte of
// them is read (under ASan a stray read of these fails the run).
TEST_F(PerspectiveView, HostileRangesAreNeverRead) {
  const uint64_t Smram = (uint64_t)(uintptr_t)P->SmramBase();
  const uint64_t SmramEnd = Smram + P->SmramSize();
  // The second range ends at 0xF00 and the third at 1 after 64-bit wrap, so a plain end comparison
  // would misjudge them. The last one begins a byte before SMRAM and ends a byte after it: neither
  // end lies inside, so testing the two ends alone would let it through.
  struct Case {
    const char* What;
    uint64_t Address;
    uint32_t Size;
  } Cases[] = {
      {"null with bytes", 0, 16},
      {"wraps the address space", 0xFFFFFFFFFFFFFF00ULL, 0x1000},
      {"last byte of the address space and past it", 0xFFFFFFFFFFFFFFFFULL, 2},
      {"inside SMRAM", Smram + 0x1000, 64},
      {"starts below SMRAM, ends inside", Smram - 16, 32},
      {"starts in the last SMRAM byte", SmramEnd - 1, 16},
      {"covers all of SMRAM", Smram - 1, uint32_t(P->SmramSize() + 2)},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    // One blob at a time gets the hostile range while the other stays good, so both range checks
    // are exercised separately.
    for (bool Xml : {false, true}) {
      if (Xml) {
        View.SetXml(K.Address, K.Size);
      } else {
        View.SetImage(K.Address, K.Size);
      }
      std::vector<uint8_t> Out;
      uint32_t Attributes;
      uint64_t Size;
      const std::u16string Name = Xml ? u"KeloPerspectiveViewXml" : u"KeloPerspectiveViewImage";
      // The size query has to be refused as well as the full read, since checking the sum would
      // already touch the range.
      for (uint64_t Room : {uint64_t(0), uint64_t(K.Size)}) {
        // When SMRAM is larger than 16 KiB, the case that covers all of it is tried with the size
        // query alone.
        if (Room > 0x4000) continue;  // the comm buffer stays small
        EXPECT_EQ(Read(Name, Room, &Out, &Attributes, &Size), EFI_VOLUME_CORRUPTED);
        EXPECT_EQ(Out, std::vector<uint8_t>(Room, 0xEE));
      }
      // Brings back a good table, so the next pass again has a single bad range.
      View.Build();
    }
  }
  // The real image, outside SMRAM, is still served.
  std::vector<uint8_t> Out;
  uint32_t Attributes;
  uint64_t Size;
  // Setting the range by itself makes the image readable again, which shows that the refusals
  // above came from the ranges and not from a header sum left stale.
  View.SetImage((uint64_t)(uintptr_t)View.Image.data(), 300);
  EXPECT_EQ(Read(u"KeloPerspectiveViewImage", 300, &Out, &Attributes, &Size), EFI_SUCCESS);
}

TEST_F(PerspectiveView, WritesAndDeletionsAreRefused) {
  const StoreSnapshot Before = Snapshot();
  for (const char16_t* Name : {u"KeloPerspectiveViewInfo", u"KeloPerspectiveViewXml", u"KeloPerspectiveViewImage"}) {
    EXPECT_EQ(C->SetVariable(Name, PerspectiveViewVariableGuid, NV_BS_RT, {1, 2, 3}), EFI_ACCESS_DENIED);
    // No attributes and no data is how UEFI asks for a deletion. The answer must be a refusal, not
    // "not found", although the value isn't held in the store.
    EXPECT_EQ(C->SetVariable(Name, PerspectiveViewVariableGuid, 0, {}), EFI_ACCESS_DENIED);
    EXPECT_EQ(SmmSet(Name, PerspectiveViewVariableGuid, BS, {1}), EFI_ACCESS_DENIED);
  }
  // The status codes alone wouldn't show whether a refused write had still left something in the
  // store.
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  // The same names under another GUID are ordinary.
  EXPECT_EQ(SmmSet(u"KeloPerspectiveViewImage", Other, BS, {1}), EFI_SUCCESS);
}

class Substitutions : public BoardDriver {};

TEST_F(Substitutions, SavedSetupStandsForOruvexSetupWhenFlagged) {
  // The two values have the same layout but different starts: the stored setup holds 100 to 180,
  // the saved copy 1 to 163. Any mix-up between them shows in the data.
  const std::vector<uint8_t> Real = Counting(81, 100);
  const std::vector<uint8_t> Saved = Counting(163, 1);
  ASSERT_EQ(SmmSet(u"ORUVEXSetup", OruvexSetupGuid, NV_BS, Real), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"SaveORUVEXSetup", SaveOruvexSetupGuid, NV_BS, Saved), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  uint32_t Attributes = 0;
  ASSERT_EQ(C->GetVariable(u"ORUVEXSetup", OruvexSetupGuid, &Data, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Data, Real);  // no flag table

  ASSERT_EQ(SmmSet(u"KELOPSWFlagTable", KeloPswFlagTableGuid, NV_BS, {1, 0}), EFI_SUCCESS);
  ASSERT_EQ(C->GetVariable(u"ORUVEXSetup", OruvexSetupGuid, &Data, &Attributes), EFI_SUCCESS);
  // Byte 0 of the saved copy is skipped and the next 81 bytes are served, here the values 2 to 82.
  // The rest of the 163 bytes is ignored.
  EXPECT_EQ(Data, std::vector<uint8_t>(Saved.begin() + 1, Saved.begin() + 82));
  EXPECT_EQ(Attributes, SAVED_SETUP_ATTRIBUTES);
  // A short buffer gets the substitute's size.
  uint64_t Size = 40;
  std::vector<uint8_t> Small(40);
  EXPECT_EQ(C->GetVariable(u"ORUVEXSetup", OruvexSetupGuid, nullptr, &Size, Small.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 81u);
  // The password check reads the stored value, never the substitute.
  EXPECT_EQ(Stored(u"ORUVEXSetup", OruvexSetupGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Real);

  // The cases sit on the edges of the accepted lengths. A flag table of one or two bytes works and
  // three do not. A saved copy works at 82 and 163 bytes; 81 would leave 80 after the skipped
  // byte, and 164 is one too many.
  struct Case {
    const char* What;
    std::vector<uint8_t> Flag;
    std::vector<uint8_t> Saved;
    bool Substituted;
  } Cases[] = {
      {"flag byte 0 clear", {0, 1}, Saved, false},
      {"flag table too long", {1, 0, 0}, Saved, false},
      {"one-byte flag table", {1}, Saved, true},
      {"saved copy of 82 bytes", {1, 0}, Counting(82, 3), true},
      {"saved copy of 81 bytes", {1, 0}, Counting(81, 3), false},
      {"saved copy too long", {1, 0}, Counting(164, 3), false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    ASSERT_EQ(SmmSet(u"KELOPSWFlagTable", KeloPswFlagTableGuid, NV_BS, K.Flag), EFI_SUCCESS);
    ASSERT_EQ(SmmSet(u"SaveORUVEXSetup", SaveOruvexSetupGuid, NV_BS, K.Saved), EFI_SUCCESS);
    ASSERT_EQ(C->GetVariable(u"ORUVEXSetup", OruvexSetupGuid, &Data, &Attributes), EFI_SUCCESS);
    // The slice is built just when substitution is expected. For the 81-byte copy, begin() + 82
    // would point past the vector's end.
    EXPECT_EQ(Data, K.Substituted ? std::vector<uint8_t>(K.Saved.begin() + 1, K.Saved.begin() + 82) : Real);
  }
}

TEST_F(Substitutions, BoardItemControlFromTheFlagTable) {
  const std::vector<uint8_t> Stored = Counting(31, 200);
  ASSERT_EQ(SmmSet(u"SIBoardItemControl", BoardItemControlGuid, NV_BS_RT, Stored), EFI_SUCCESS);
  std::vector<uint8_t> Table = Counting(33, 0);
  // Counting gives byte 1 the value 1, which is the flag itself, so it is cleared for the first
  // read.
  Table[1] = 0;
  ASSERT_EQ(SmmSet(u"SIBoardFlagTable", BoardFlagTableGuid, NV_BS, Table), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  uint32_t Attributes = 0;
  ASSERT_EQ(C->GetVariable(u"SIBoardItemControl", BoardItemControlGuid, &Data, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Data, Stored);

  Table[1] = 1;
  ASSERT_EQ(SmmSet(u"SIBoardFlagTable", BoardFlagTableGuid, NV_BS, Table), EFI_SUCCESS);
  ASSERT_EQ(C->GetVariable(u"SIBoardItemControl", BoardItemControlGuid, &Data, &Attributes), EFI_SUCCESS);
  // Bytes 2 to 32 of the 33-byte table replace the whole 31-byte value.
  EXPECT_EQ(Data, std::vector<uint8_t>(Table.begin() + 2, Table.end()));
  EXPECT_EQ(Attributes, NV_BS_RT);  // those of the stored variable
  uint64_t Size = 30;
  std::vector<uint8_t> Small(30);
  EXPECT_EQ(C->GetVariable(u"SIBoardItemControl", BoardItemControlGuid, nullptr, &Size, Small.data()),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 31u);
  // A table too short to give all 31 bytes leaves the stored value.
  Table.resize(20);
  // Byte 1 is still set, so length alone decides here: 20 bytes leave 18 after the first two.
  ASSERT_EQ(SmmSet(u"SIBoardFlagTable", BoardFlagTableGuid, NV_BS, Table), EFI_SUCCESS);
  ASSERT_EQ(C->GetVariable(u"SIBoardItemControl", BoardItemControlGuid, &Data, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Data, Stored);
}

TEST_F(Substitutions, BootFlowSixIsDroppedWhenTheControlSaysSo) {
  ASSERT_EQ(SmmSet(u"BootFlow", BootFlowGuid, NV_BS_RT, Le32(1)), EFI_SUCCESS);
  std::vector<uint8_t> Control(31, 0);
  // Byte 0 set with byte 1 clear is the state that arms the filter.
  Control[0] = 1;
  ASSERT_EQ(SmmSet(u"SIBoardItemControl", BoardItemControlGuid, NV_BS_RT, Control), EFI_SUCCESS);

  const StoreSnapshot Before = Snapshot();
  // The dropped write still reports success, so the caller can't tell; the snapshot and the stored
  // value are what prove that nothing changed.
  EXPECT_EQ(C->SetVariable(u"BootFlow", BootFlowGuid, NV_BS_RT, Le32(6)), EFI_SUCCESS);
  std::vector<uint8_t> Six = Le32(6);
  Six.push_back(9);  // longer data: only the first UINT32 counts
  EXPECT_EQ(SmmSet(u"BootFlow", BootFlowGuid, NV_BS_RT, Six), EFI_SUCCESS);
  EXPECT_TRUE(Unchanged(Before, Snapshot()));
  std::vector<uint8_t> Data;
  ASSERT_EQ(Stored(u"BootFlow", BootFlowGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Le32(1));

  // The control is unchanged, so this shows that the filter looks for the value 6 and lets 5
  // through.
  EXPECT_EQ(C->SetVariable(u"BootFlow", BootFlowGuid, NV_BS_RT, Le32(5)), EFI_SUCCESS);
  ASSERT_EQ(Stored(u"BootFlow", BootFlowGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Le32(5));
  // Three bytes, or the control's byte 1 set: stored normally.
  EXPECT_EQ(SmmSet(u"BootFlow", BootFlowGuid, NV_BS_RT, {6, 0, 0}), EFI_SUCCESS);
  ASSERT_EQ(Stored(u"BootFlow", BootFlowGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<uint8_t>{6, 0, 0}));
  // With byte 1 set as well, the same write of 6 that was dropped above is stored.
  Control[1] = 1;
  ASSERT_EQ(SmmSet(u"SIBoardItemControl", BoardItemControlGuid, NV_BS_RT, Control), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"BootFlow", BootFlowGuid, NV_BS_RT, Le32(6)), EFI_SUCCESS);
  ASSERT_EQ(Stored(u"BootFlow", BootFlowGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Le32(6));
}

// The filter reads the stored control, not what the flag table substitutes for it.
TEST_F(Substitutions, BootFlowFilterReadsTheStoredControl) {
  std::vector<uint8_t> Table(33, 0);
  Table[1] = 1;
  Table[2] = 1;  // the substitute would read 1, 0
  ASSERT_EQ(SmmSet(u"SIBoardFlagTable", BoardFlagTableGuid, NV_BS, Table), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"SIBoardItemControl", BoardItemControlGuid, NV_BS_RT, std::vector<uint8_t>(31, 0)), EFI_SUCCESS);
  // Success proves nothing here, since a dropped write reports it too. Had the filter used the
  // substitute, no BootFlow would exist and the lookup below would fail.
  EXPECT_EQ(SmmSet(u"BootFlow", BootFlowGuid, NV_BS_RT, Le32(6)), EFI_SUCCESS);
  std::vector<uint8_t> Data;
  ASSERT_EQ(Stored(u"BootFlow", BootFlowGuid, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Le32(6));
}

class KeyAccess : public BoardDriver {};

TEST_F(KeyAccess, Answers) {
  // With none of the variables written, each hook must refuse.
  EXPECT_FALSE(SystemAccessHook());
  EXPECT_FALSE(SecureBootAccessHook());
  EXPECT_FALSE(SecureBootSetupCustomHook());
  // Each table has one or more granted cases and near misses that differ in attributes, length or
  // value. The granted ones are all boot-service-only and volatile, so a copy with other
  // attributes counts for nothing.
  struct Case {
    const char* What;
    uint32_t Attributes;
    std::vector<uint8_t> Value;
    bool Granted;
  } System[] = {{"0, volatile", BS, {0}, true},
                {"0, non-volatile", NV_BS, {0}, false},
                {"0, runtime", BS_RT, {0}, false},
                {"1, volatile", BS, {1}, false},
                {"two bytes", BS, {0, 0}, false}},
    Custom[] = {{"custom, volatile", BS, {1, 1, 0, 0, 0, 0, 0}, true},
                {"standard", BS, {1, 0, 0, 0, 0, 0, 0}, false},
                {"custom, non-volatile", NV_BS, {1, 1, 0, 0, 0, 0, 0}, false},
                {"eight bytes", BS, {1, 1, 0, 0, 0, 0, 0, 0}, false}},
    Access[] = {{"volatile", BS, {7}, true}, {"empty value", BS, {}, false}, {"non-volatile", NV_BS, {0}, false}};
  for (const Case& K : System) {
    SCOPED_TRACE(K.What);
    // A fresh start for each case, because UEFI refuses a write that changes the attributes of an
    // existing variable. The wrapper is needed since a fatal failure inside Restart would
    // otherwise just return from it and let the loop go on.
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_EQ(SmmSet(u"SystemAccess", SystemAccessGuid, K.Attributes, K.Value), EFI_SUCCESS);
    EXPECT_EQ(SystemAccessHook(), K.Granted);
  }
  for (const Case& K : Custom) {
    SCOPED_TRACE(K.What);
    ASSERT_NO_FATAL_FAILURE(Restart());
    P->SetCmos(0x78, 0x04);  // the setup pages' own checks stand aside
    ASSERT_EQ(SmmSet(u"SecureBootSetup", BoardSecureBootSetupGuid, K.Attributes, K.Value), EFI_SUCCESS);
    EXPECT_EQ(SecureBootSetupCustomHook(), K.Granted);
  }
  for (const Case& K : Access) {
    SCOPED_TRACE(K.What);
    ASSERT_NO_FATAL_FAILURE(Restart());
    // The status is held back because writing an empty value is a deletion request, and here there
    // is nothing to delete. It is asserted for the other cases.
    EFI_STATUS S = SmmSet(u"OruSecureBootAccess", OruSecureBootAccessGuid, K.Attributes, K.Value);
    if (K.Value.empty()) {
      EXPECT_FALSE(SecureBootAccessHook());  // nothing stored
      continue;
    }
    ASSERT_EQ(S, EFI_SUCCESS);
    EXPECT_EQ(SecureBootAccessHook(), K.Granted);
  }
}

TEST_F(KeyAccess, PreBootEndAndExitBootServicesEndTheGrants) {
  ASSERT_EQ(SmmSet(u"OruSecureBootAccess", OruSecureBootAccessGuid, BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"SystemAccess", SystemAccessGuid, BS, {0}), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"SecureBootSetup", BoardSecureBootSetupGuid, BS, {1, 1, 0, 0, 0, 0, 0}), EFI_SUCCESS);  // entitled
  EXPECT_TRUE(SecureBootAccessHook());
  // Leaving the pre-boot phase ends one grant of the three; the other two last until
  // ExitBootServices. The variables themselves aren't rewritten, so the phase alone changes the
  // answers.
  gState.Flags.PreBootPhase = false;
  EXPECT_FALSE(SecureBootAccessHook());
  EXPECT_TRUE(SystemAccessHook());
  EXPECT_TRUE(SecureBootSetupCustomHook());
  ASSERT_EQ(C->ExitBootServices(), EFI_SUCCESS);
  EXPECT_FALSE(SystemAccessHook());
  EXPECT_FALSE(SecureBootSetupCustomHook());
}

}  // namespace
}  // namespace boardtest
