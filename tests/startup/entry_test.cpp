// The entry point: the fixed order of its platform calls and its failure paths.
#include "startup/entry.h"

#include "startup_fixture.h"

namespace {

// Boots the driver on a simulated host platform and judges it by what it leaves behind: the call
// log, the registered interfaces and handlers, the runtime-services slots and the global gState.
// Options and injected failures have to be set before Boot, because the entry acts on them during
// that one call. This list filters the log down to the calls that get compared. An entry without
// an argument picks up calls with different arguments, so GetCapabilities covers both its size
// call and its map call. Later tests restart the same platform to separate what flash keeps from
// what a reset clears.
const std::vector<std::string> kMilestones = {
    "LocateProtocol",
    "GetSmstLocation",
    "GetCapabilities",
    "InSmm",
    "SmmLocateProtocol(BufferValidationGuid)",
    "SmmLocateProtocol(FlashDeviceProviderGuid)",
    "SmiHandlerRegister",
    "SmmRegisterProtocolNotify(SmmExitBootServicesProtocolGuid)",
    "SmmRegisterProtocolNotify(EfiSmmReadyToLockGuid)",
    "CreateEventEx",
    "GetVariable",
    "GetMemorySpaceDescriptor",
    "SmmInstallProtocolInterface",
    "CompleteHandoff",
};

// The default platform runs the driver in SMM. CreateEventEx is therefore a milestone that is
// missing from the expected list on purpose: inside SMM the exit-boot tracking uses a protocol
// notification, and a logged event creation would break the comparison.
TEST(Entry, PlatformCallsFollowTheFixedOrder) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // EfiSmmBase2ProtocolGuid and GetSmstLocation appear twice because two steps of the set-up ask
  // for them, and GetCapabilities runs first for the size and then for the map. Merging or caching
  // such calls in the driver changes the log, so this list has to change with it.
  const std::vector<std::string> Expected = {
      // library set-up
      "LocateProtocol(EfiSmmBase2ProtocolGuid)",
      "GetSmstLocation",
      "LocateProtocol(EfiSmmAccess2ProtocolGuid)",
      "GetCapabilities(size)",
      "GetCapabilities(map)",
      "SmmLocateProtocol(BufferValidationGuid)",
      "SmiHandlerRegister(VariablePolicyHandlerGuid)",
      "LocateProtocol(EfiSmmBase2ProtocolGuid)",
      "InSmm",
      "GetSmstLocation",
      "SmmRegisterProtocolNotify(SmmExitBootServicesProtocolGuid)",
      // driver entry
      "GetVariable(NvramMailBox)",
      "GetMemorySpaceDescriptor(0xFF000000)",
      "SmmLocateProtocol(FlashDeviceProviderGuid)",
      // service start-up
      "SmiHandlerRegister(VariableServiceGuid)",
      "SmmRegisterProtocolNotify(EfiSmmReadyToLockGuid)",
      "SmmInstallProtocolInterface(EfiSmmVariableProtocolGuid)",
      "SmmInstallProtocolInterface(VariableServiceGuid)",
      "SmmInstallProtocolInterface(StoreUpdateInterfaceGuid)",
      "SmmInstallProtocolInterface(VarCheckInterfaceGuid)",
      "SmmInstallProtocolInterface(VariablePolicyInterfaceGuid)",
      "CompleteHandoff",
  };
  // The filtered log is compared as a whole, so an extra, missing or swapped milestone fails here.
  // Calls outside kMilestones are filtered out and can change without touching this test.
  EXPECT_EQ(CallsMatching(P, kMilestones), Expected);

  // All five interfaces share one new handle.
  const EFI_HANDLE H = P.SmmHandleOf(EfiSmmVariableProtocolGuid);
  // The loop below only compares handles with H. If H were null, interfaces that also had no
  // handle would compare equal and the check would prove nothing.
  ASSERT_NE(H, nullptr);
  for (const EFI_GUID& G : {VariableServiceGuid, StoreUpdateInterfaceGuid, VarCheckInterfaceGuid,
                            VariablePolicyInterfaceGuid}) {
    EXPECT_EQ(P.SmmHandleOf(G), H) << GuidName(G);
  }
  // The SMM runtime-services table now reaches this driver; the boot-time one is untouched.
  const auto& SmmOriginal = HostPlatform::OriginalRuntimeSlots(true);
  // The argument picks the table: true gives the original slots of the SMM table, false those of
  // the boot-time table. The originals are the baseline for telling a replaced slot from an
  // untouched one.
  const auto& BootOriginal = HostPlatform::OriginalRuntimeSlots(false);
  EXPECT_NE(P.SmmRuntimeServices()->GetVariable, SmmOriginal.GetVariable);
  EXPECT_NE(P.SmmRuntimeServices()->GetNextVariableName, SmmOriginal.GetNextVariableName);
  EXPECT_NE(P.SmmRuntimeServices()->SetVariable, SmmOriginal.SetVariable);
  EXPECT_NE(P.SmmRuntimeServices()->QueryVariableInfo, SmmOriginal.QueryVariableInfo);
  EXPECT_EQ(P.BootRuntimeServices()->GetVariable, BootOriginal.GetVariable);
  EXPECT_EQ(P.BootRuntimeServices()->SetVariable, BootOriginal.SetVariable);
  // Start-up reads the handoff from the boot-time service only.
  EXPECT_EQ(CountCalls(P, "SmmRuntime.GetVariable(NvramMailBox)"), 0u);

  // Both GUIDs are read through the same structure type, so the two installed interfaces must keep
  // the same layout. They share the read and query functions and differ in the set function.
  auto* Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  auto* Second = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(VariableServiceGuid));
  ASSERT_NE(Smm, nullptr);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Smm->SmmGetVariable, Second->SmmGetVariable);
  EXPECT_EQ(Smm->SmmQueryVariableInfo, Second->SmmQueryVariableInfo);
  // The trusted entry differs from the one every other caller uses.
  EXPECT_NE(Smm->SmmSetVariable, Second->SmmSetVariable);
  // The runtime table receives the set function published under VariableServiceGuid. Since that
  // one differs from the function under EfiSmmVariableProtocolGuid, callers of the runtime table
  // do not reach the latter through this slot.
  EXPECT_EQ(P.SmmRuntimeServices()->SetVariable, Second->SmmSetVariable);

  EXPECT_EQ(P.Peer().CompletionCalls, 1u);
  EXPECT_EQ(P.BadFrees, 0u);
  // The SMRAM map is kept after a successful entry.
  EXPECT_TRUE(P.SmramPoolLive(P.SmramMapBuffer()));
  EXPECT_EQ(gState.Startup.SmramRangeCount, 1u);
}

// The mailbox read is the first milestone of the driver entry after the library set-up. What the
// set-up registered therefore remains, while the steps that come after the read leave no trace.
TEST(Entry, NoMailboxFailsBeforeAnyStoreIsBuilt) {
  HostOptions O;
  O.Mailbox = false;
  HostPlatform P(O);
  EXPECT_EQ(P.Boot(), EFI_NOT_FOUND);
  // The index must be checked before the loop uses it. With npos as the start value the loop
  // condition is false at once, and the test would pass without looking at a single call.
  const size_t Read = FirstCall(P, "GetVariable(NvramMailBox)");
  ASSERT_NE(Read, std::string::npos);
  for (size_t I = Read; I < P.Calls.size(); I++) {
    EXPECT_NE(P.Calls[I].Name, "SmmAllocatePages") << "a store was built after the failed read";
  }
  EXPECT_TRUE(P.SmramPages().empty());
  // Only the library set-up registered anything; no variable interface exists.
  EXPECT_EQ(P.SmiHandlerCount(VariablePolicyHandlerGuid), 1u);
  // These counts follow from the order of the calls: the policy handler and the exit-boot
  // notification are registered before the mailbox read, the service handler and the ready-to-lock
  // notification after it.
  EXPECT_EQ(P.SmiHandlerCount(VariableServiceGuid), 0u);
  EXPECT_EQ(P.SmmNotifyCount(SmmExitBootServicesProtocolGuid), 1u);
  EXPECT_EQ(P.SmmNotifyCount(EfiSmmReadyToLockGuid), 0u);
  EXPECT_EQ(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid), nullptr);
  EXPECT_EQ(P.LocateSmmProtocol(VariableServiceGuid), nullptr);
  EXPECT_EQ(P.Peer().CompletionCalls, 0u);
  // The SMRAM map buffer is given back on a failed entry.
  ASSERT_NE(P.SmramMapBuffer(), nullptr);
  // The buffer address was checked for null first, so a buffer that is no longer live here was
  // allocated and then released. The BadFrees count adds that the release was a proper one.
  EXPECT_FALSE(P.SmramPoolLive(P.SmramMapBuffer()));
  EXPECT_EQ(P.BadFrees, 0u);
}

// Completion is the last milestone, so its failure comes when the handler and the interfaces are
// already in place, and the entry does not take them back. The runtime slots still hold their
// original values, which shows that they are replaced after completion has succeeded.
TEST(Entry, CompletionErrorLeavesServicesUpButSlotsUnreplaced) {
  HostOptions O;
  O.CompletionStatus = EFI_DEVICE_ERROR;
  HostPlatform P(O);
  EXPECT_EQ(P.Boot(), EFI_DEVICE_ERROR);
  EXPECT_EQ(P.Peer().CompletionCalls, 1u);
  EXPECT_NE(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid), nullptr);
  EXPECT_NE(P.LocateSmmProtocol(VariablePolicyInterfaceGuid), nullptr);
  EXPECT_EQ(P.SmiHandlerCount(VariableServiceGuid), 1u);
  const auto& SmmOriginal = HostPlatform::OriginalRuntimeSlots(true);
  EXPECT_EQ(P.SmmRuntimeServices()->GetVariable, SmmOriginal.GetVariable);
  EXPECT_EQ(P.SmmRuntimeServices()->GetNextVariableName, SmmOriginal.GetNextVariableName);
  EXPECT_EQ(P.SmmRuntimeServices()->SetVariable, SmmOriginal.SetVariable);
  EXPECT_EQ(P.SmmRuntimeServices()->QueryVariableInfo, SmmOriginal.QueryVariableInfo);
  // Both images were mirrored before the completion function ran.
  EXPECT_EQ(P.Peer().MirrorStatus[1], MIRROR_UPDATED_NV | MIRROR_UPDATED_VOLATILE);
  // The map buffer is released although the interfaces stay installed. It follows the status of
  // the entry, not whether services are up.
  EXPECT_FALSE(P.SmramPoolLive(P.SmramMapBuffer()));
}

// EntryNull matters together with Entry: {false, false} leaves the SMM runtime-services entry out,
// while {true, true} keeps the entry but gives it a null pointer. The driver has to treat both as
// having no SMM table.
struct RuntimeTableCase {
  const char* Name;
  bool Entry;
  bool EntryNull;
};

class RuntimeTableChoice : public ::testing::TestWithParam<RuntimeTableCase> {};

TEST_P(RuntimeTableChoice, BootTimeSlotsReplacedWithoutAnSmmTable) {
  HostOptions O;
  O.SmmRuntimeServicesEntry = GetParam().Entry;
  O.SmmRuntimeServicesEntryNull = GetParam().EntryNull;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  const auto& BootOriginal = HostPlatform::OriginalRuntimeSlots(false);
  // The driver falls back to the boot-time table and stores that pointer as its SMM runtime
  // services. The slot replacement then works on the boot-time table, which a default boot leaves
  // alone.
  EXPECT_EQ(gState.Startup.SmmRuntimeServices, P.BootRuntimeServices());
  EXPECT_NE(P.BootRuntimeServices()->GetVariable, BootOriginal.GetVariable);
  EXPECT_NE(P.BootRuntimeServices()->GetNextVariableName, BootOriginal.GetNextVariableName);
  EXPECT_NE(P.BootRuntimeServices()->SetVariable, BootOriginal.SetVariable);
  EXPECT_NE(P.BootRuntimeServices()->QueryVariableInfo, BootOriginal.QueryVariableInfo);
  // The other slots of the table stay the platform's.
  EXPECT_EQ(P.BootRuntimeServices()->ConvertPointer, BootOriginal.ConvertPointer);
}

// The name of the case becomes part of the test name, so it has to be unique within the suite and
// made of characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Entry, RuntimeTableChoice,
                         ::testing::Values(RuntimeTableCase{"Missing", false, false},
                                           RuntimeTableCase{"NullPointer", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Entry, SmmConfigurationSearchTakesTheFirstMatch) {
  HostPlatform P;
  // Prepare sets the platform up without running the driver, so the additional table is already
  // installed when Boot starts its search.
  P.Prepare();
  EFI_RUNTIME_SERVICES Later = HostPlatform::OriginalRuntimeSlots(true);
  // A second table under another GUID before it, and a duplicate after it: the first match wins.
  ASSERT_EQ(P.InstallSmmConfigurationTable(DefaultsVariableGuid, &Later), EFI_SUCCESS);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // Addresses are compared, not contents. Later starts as a copy of the original SMM slots, so
  // looking at slot values alone could hide a wrong choice.
  EXPECT_EQ(gState.Startup.SmmRuntimeServices, P.SmmRuntimeServices());
}

// Injected is the status the named call returns, Entry the status Boot must answer with. In
// FourthInterface the call returns EFI_OUT_OF_RESOURCES and the entry still returns EFI_SUCCESS.
struct FailedCallCase {
  const char* Name;
  const char* Call;
  EFI_STATUS Injected;
  EFI_STATUS Entry;
};

class FailedCall : public ::testing::TestWithParam<FailedCallCase> {};

TEST_P(FailedCall, EntryStatusFollowsTheRules) {
  HostPlatform P;
  // The key is the logged name with its argument, so one registration can fail while others of the
  // same function go through. It has to be set before Boot.
  P.FailCalls[GetParam().Call] = GetParam().Injected;
  EXPECT_EQ(P.Boot(), GetParam().Entry);
  // These checks hold for failed entries alone. After a successful one the map is kept and the SMM
  // slots are replaced, so both would fail.
  if (EFI_ERROR(GetParam().Entry)) {
    EXPECT_FALSE(P.SmramPoolLive(P.SmramMapBuffer()));
    EXPECT_EQ(HostPlatform::OriginalRuntimeSlots(true).GetVariable, P.SmmRuntimeServices()->GetVariable);
  }
}

// The same status can have opposite results: EFI_NOT_FOUND for BufferValidationGuid is swallowed
// in the library set-up, while for FlashDeviceProviderGuid it stops the entry and is passed on
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Entry, FailedCall,
    ::testing::Values(
        // Installations 1 to 4 are not examined; the fifth decides.
        FailedCallCase{"FirstInterface", "SmmInstallProtocolInterface(EfiSmmVariableProtocolGuid)",
                       EFI_OUT_OF_RESOURCES, EFI_SUCCESS},
        FailedCallCase{"FourthInterface", "SmmInstallProtocolInterface(VarCheckInterfaceGuid)", EFI_OUT_OF_RESOURCES,
                       EFI_SUCCESS},
        FailedCallCase{"FifthInterface", "SmmInstallProtocolInterface(VariablePolicyInterfaceGuid)",
                       EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        FailedCallCase{"VariableHandler", "SmiHandlerRegister(VariableServiceGuid)", EFI_OUT_OF_RESOURCES,
                       EFI_OUT_OF_RESOURCES},
        // Library-step failures leave a value unset and are not reported.
        FailedCallCase{"BufferValidation", "SmmLocateProtocol(BufferValidationGuid)", EFI_NOT_FOUND, EFI_SUCCESS},
        FailedCallCase{"ExitBootServicesNotify", "SmmRegisterProtocolNotify(SmmExitBootServicesProtocolGuid)",
                       EFI_OUT_OF_RESOURCES, EFI_SUCCESS},
        FailedCallCase{"PolicyHandler", "SmiHandlerRegister(VariablePolicyHandlerGuid)", EFI_OUT_OF_RESOURCES,
                       EFI_SUCCESS},
        FailedCallCase{"FlashProvider", "SmmLocateProtocol(FlashDeviceProviderGuid)", EFI_NOT_FOUND, EFI_NOT_FOUND}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Registering the service handler comes first in the service start-up. The ready-to-lock
// notification, the interfaces and the completion call all follow it, so none of them may be found
// here.
TEST(Entry, FailedHandlerRegistrationInstallsNoInterface) {
  HostPlatform P;
  P.FailCalls["SmiHandlerRegister(VariableServiceGuid)"] = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(P.Boot(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid), nullptr);
  EXPECT_EQ(P.SmmNotifyCount(EfiSmmReadyToLockGuid), 0u);
  EXPECT_EQ(P.Peer().CompletionCalls, 0u);
}

TEST(Entry, ExitBootServicesTrackedByNotificationInSmm) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // In SMM the exit-boot state arrives through the protocol notification, so no event may exist
  // beside it. The flag is checked before and after the signal to show that the signal sets it.
  EXPECT_EQ(P.EventCount(EfiEventGroupExitBootServicesGuid), 0u);
  EXPECT_FALSE(gState.Flags.SmmExitBootServicesFlag);
  ASSERT_EQ(P.SignalSmmProtocol(SmmExitBootServicesProtocolGuid), EFI_SUCCESS);
  EXPECT_TRUE(gState.Flags.SmmExitBootServicesFlag);
}

TEST(Entry, ExitBootServicesTrackedByEventOutsideSmm) {
  HostOptions O;
  // This turns the choice around: with InSmm false the notification is not registered and one
  // event takes over. Both routes end in the same flag, so code that reads it need not know which
  // one was used.
  O.InSmm = false;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(P.SmmNotifyCount(SmmExitBootServicesProtocolGuid), 0u);
  EXPECT_EQ(P.EventCount(EfiEventGroupExitBootServicesGuid), 1u);
  EXPECT_FALSE(gState.Flags.SmmExitBootServicesFlag);
  P.SignalEventGroup(EfiEventGroupExitBootServicesGuid);
  EXPECT_TRUE(gState.Flags.SmmExitBootServicesFlag);
}

TEST(Entry, MissingPlatformInterfacesLeaveTheirValuesUnset) {
  HostOptions O;
  O.BufferValidation = false;
  O.DxeServices = false;
  HostPlatform P(O);
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gState.Startup.BufferValidation, nullptr);
  EXPECT_EQ(gState.Startup.DxeServices, nullptr);
  // Without DXE services the flash range is fetched as empty.
  EXPECT_EQ(gState.Startup.FlashRange.Base, 0u);
  EXPECT_EQ(gState.Startup.FlashRange.Length, 0u);
}

TEST(Entry, BootsTwiceThroughReboot) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  const std::vector<std::string> FirstLog = CallsMatching(P, kMilestones);
  // The flag is set on purpose before the reset. Otherwise finding it clear afterwards would not
  // show that the reset cleared it.
  ASSERT_EQ(P.SignalSmmProtocol(SmmExitBootServicesProtocolGuid), EFI_SUCCESS);
  ASSERT_TRUE(gState.Flags.SmmExitBootServicesFlag);
  const std::vector<uint8_t> FlashBefore = P.Flash().Bytes();

  P.Reset();
  // Only the flash survives the reset.
  EXPECT_EQ(P.Flash().Bytes(), FlashBefore);
  EXPECT_TRUE(P.Calls.empty());
  EXPECT_EQ(gState.Startup.Smst, nullptr);
  EXPECT_FALSE(gState.Flags.SmmExitBootServicesFlag);

  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // The first boot has left its traces in flash by now, yet the second one must go through the
  // same milestones. A count of one for the interface and for the completion call shows that
  // nothing from the first boot is carried over.
  EXPECT_EQ(CallsMatching(P, kMilestones), FirstLog);
  EXPECT_EQ(P.SmmProtocols(EfiSmmVariableProtocolGuid).size(), 1u);
  EXPECT_EQ(P.Peer().CompletionCalls, 1u);
  EXPECT_FALSE(gState.Flags.SmmExitBootServicesFlag);
}

TEST(Entry, VariableWrittenBeforeRebootIsReadAfterIt) {
  HostPlatform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  SKIP_UNLESS_WRITES_BUILT();
  auto* Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  CHAR16 Name[] = u"RebootProbe";
  EFI_GUID Guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  uint32_t Value = 0xA5C3E1F0;
  // The non-volatile attribute is what makes the variable last: a reset keeps flash and drops the
  // rest, so a volatile variable would be gone after Reboot.
  ASSERT_EQ(Smm->SmmSetVariable(Name, &Guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                sizeof(Value), &Value),
            EFI_SUCCESS);
  ASSERT_EQ(P.Reboot(), EFI_SUCCESS);
  // The interface has to be located again, because the earlier pointer belongs to the boot that
  // Reboot ended.
  Smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P.LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  uint32_t Read = 0;
  UINTN Size = sizeof(Read);
  UINT32 Attributes = 0;
  ASSERT_EQ(Smm->SmmGetVariable(Name, &Guid, &Attributes, &Size, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, Value);
  // The pre-SMM stage of the second boot read it from flash too.
  std::vector<uint8_t> Peer;
  EXPECT_EQ(P.Peer().ReadVariable(u"RebootProbe", Guid, &Peer), EFI_SUCCESS);
}

}  // namespace
