// The checks through the real entries: a booted driver on the host platform, reached through the
// two SMI handlers, the SMM variable protocol and the registered notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "checks/checks.h"
#include "common/booted_driver.h"
#include "fixture.h"
#include "comm/policy_comm.h"
#include "host/client.h"
#include "host/platform.h"
#include "platform/guids.h"
#include "platform/smm.h"
#include "state.h"

namespace {

const EFI_GUID kVendor = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kSetupVolatile = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
const EFI_GUID kOruGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr UINT32 NV_BS_RT = 0x07;

// Gives the eight bytes of K in the host's memory order, the form in which the memory-overwrite
// lock variable takes a key.
std::vector<UINT8> Key(UINT64 K) {
  std::vector<UINT8> v(8);
  std::memcpy(v.data(), &K, 8);
  return v;
}

// Builds the raw bytes of one policy entry. The same bytes serve as the payload of a register
// request and as the expected content of a dump. Without a MaxSize the size limit is 0xFFFFFFFF,
// so the entry restricts by its lock type.
std::vector<UINT8> PolicyEntry(const std::u16string& Name, const EFI_GUID& Ns, UINT8 Lock, UINT32 MaxSize = 0xFFFFFFFF) {
  PolicyBuilder B;
  B.Namespace = Ns;
  B.Name = Name;
  B.LockType = Lock;
  B.MaxSize = MaxSize;
  return B.Build();
}

using testkit::StoreSnapshot;
using testkit::Unchanged;

// The tests reach the driver by two routes. C sends variable requests as a non-SMM caller, while P
// raises raw SMIs and finds the SMM protocols, and SmmSet writes as a trusted SMM caller. Rules
// are set up first, ReadyToLock makes them effective, and the same writes are then tried again.
// The VCPC helpers build on each other: Vcpc sends one request in place, and VcpcRegister and
// VcpcDump lay out its payload.
class Entries : public testkit::BootedDriverTest {
 protected:
  // The SMM exit-boot-services protocol alone, without the request through the handler.
  void SmmExitBootServices() { ASSERT_EQ(P->SignalSmmProtocol(SmmExitBootServicesProtocolGuid), EFI_SUCCESS); }

  // A 'VCPC' request of exactly Size bytes (at least 20); returns the Result field.
  EFI_STATUS Vcpc(UINT32 Command, std::vector<UINT8>* Buffer, size_t Size = 0) {
    // Size 0 means the buffer's own size, raised to 20 if it is shorter. The header takes 20
    // bytes: signature at 0, revision at 4, command at 8 and the 8-byte result at 12. The resize
    // pads with zeros, but it would also cut a buffer longer than an explicit Size.
    if (Size == 0) Size = std::max<size_t>(Buffer->size(), 20);
    Buffer->resize(Size, 0);
    UINT32 sig = POLICY_COMM_SIGNATURE, rev = POLICY_COMM_REVISION;
    std::memcpy(Buffer->data(), &sig, 4);
    std::memcpy(Buffer->data() + 4, &rev, 4);
    std::memcpy(Buffer->data() + 8, &Command, 4);
    UINTN n = Size;
    // The SMI itself is expected to succeed even when the command is refused. The outcome is in
    // the Result field at offset 12, and the reply replaces the request in the same buffer.
    EXPECT_EQ(P->RaiseSmi(VariablePolicyHandlerGuid, Buffer->data(), &n), EFI_SUCCESS);
    EFI_STATUS result;
    std::memcpy(&result, Buffer->data() + 12, 8);
    return result;
  }
  EFI_STATUS VcpcRegister(const std::vector<UINT8>& Entry) {
    // The entry starts right after the 20-byte header. An entry shorter than 44 bytes is padded
    // with zeros to a request of 64.
    std::vector<UINT8> b(20);
    b.insert(b.end(), Entry.begin(), Entry.end());
    return Vcpc(POLICY_COMM_REGISTER, &b, std::max<size_t>(b.size(), 64));
  }
  // The whole policy store through the paged dump.
  std::vector<UINT8> VcpcDump(EFI_STATUS* Status = nullptr) {
    std::vector<UINT8> all;
    std::vector<UINT8> b(POLICY_COMM_MIN_DUMP_SIZE, 0);
    // The zeroed buffer asks for page 0 first. That reply is used for its status and its
    // more-pages flag, and no data is taken from it.
    EFI_STATUS st = Vcpc(POLICY_COMM_DUMP, &b);
    if (Status != nullptr) *Status = st;
    // The flag is read from the latest reply, so b has to be the same buffer throughout. If page 0
    // reports no further pages, the result stays empty.
    for (UINT32 page = 1; b[POLICY_DUMP_MORE_PAGES_OFFSET] == 1; page++) {
      std::memcpy(&b[POLICY_DUMP_PAGE_NUMBER_OFFSET], &page, 4);
      EXPECT_EQ(Vcpc(POLICY_COMM_DUMP, &b), EFI_SUCCESS);
      UINT32 n;
      std::memcpy(&n, &b[POLICY_DUMP_PAGE_SIZE_OFFSET], 4);
      // Each page states how many data bytes it holds. Taking n bytes rather than the whole data
      // area keeps the rest of a partly filled page out of the result.
      all.insert(all.end(), b.begin() + POLICY_DUMP_DATA_OFFSET, b.begin() + POLICY_DUMP_DATA_OFFSET + n);
    }
    return all;
  }
};

TEST_F(Entries, StartUpRegistersTheChecksAndLocksTwoVariables) {
  // 20 bytes of header plus one byte at offset 20, where the enabled state comes back.
  std::vector<UINT8> b(21);
  EXPECT_EQ(Vcpc(POLICY_COMM_IS_ENABLED, &b), EFI_SUCCESS);
  EXPECT_EQ(b[20], 1);
  ASSERT_GE(gState.Checks.HandlerCount, 2u);
  // Handlers run in table order, so a policy refusal comes before the late write protection.
  EXPECT_EQ(gState.Checks.HandlerTable[0], &ValidatePolicyWrite);
  EXPECT_EQ(gState.Checks.HandlerTable[1], &LateWriteProtectHandler);
  std::vector<UINT8> expected = PolicyEntry(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, POLICY_LOCK_NOW);
  std::vector<UINT8> oru = PolicyEntry(u"OruPeiVarStr", kOruGuid, POLICY_LOCK_NOW);
  expected.insert(expected.end(), oru.begin(), oru.end());
  // A dump returns the entries back to back in the order of registration, so joining the two
  // expected entries is enough for a comparison byte by byte.
  EXPECT_EQ(VcpcDump(), expected);
  EXPECT_NE(P->LocateSmmProtocol(VarCheckInterfaceGuid), nullptr);
  EXPECT_NE(P->LocateSmmProtocol(VariablePolicyInterfaceGuid), nullptr);
  std::vector<UINT8> value;
  EXPECT_EQ(C->GetVariable(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, &value), EFI_SUCCESS);
  // The bytes 1, 0 are the 16-bit value 1 in little-endian order. The variable exists after
  // start-up although the test has not written it.
  EXPECT_EQ(value, Bytes({1, 0}));
}

TEST_F(Entries, PoliciesHoldOnceTheCheckLayerLocks) {
  ASSERT_EQ(VcpcRegister(PolicyEntry(u"Frozen", kVendor, POLICY_LOCK_NOW)), EFI_SUCCESS);
  // The # stands for one digit, so this single entry covers Small1, Small2 and Small3 and limits
  // them to 4 bytes.
  ASSERT_EQ(VcpcRegister(PolicyEntry(u"Small#", kVendor, POLICY_LOCK_NONE, 4)), EFI_SUCCESS);
  // Open: policies register but do not judge yet.
  EXPECT_EQ(C->SetVariable(u"Frozen", kVendor, NV_BS_RT, Bytes({1})), EFI_SUCCESS);
  // Eight bytes are twice the limit and still pass, because the check layer is open.
  EXPECT_EQ(C->SetVariable(u"Small1", kVendor, NV_BS_RT, std::vector<UINT8>(8, 1)), EFI_SUCCESS);
  ReadyToLock();
  EXPECT_EQ(C->SetVariable(u"Frozen", kVendor, NV_BS_RT, Bytes({2})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(C->SetVariable(u"Frozen", kVendor, 0, {}), EFI_WRITE_PROTECTED);
  // The limit is inclusive: 5 bytes are refused and 4 are accepted.
  EXPECT_EQ(C->SetVariable(u"Small2", kVendor, NV_BS_RT, std::vector<UINT8>(5, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C->SetVariable(u"Small2", kVendor, NV_BS_RT, std::vector<UINT8>(4, 1)), EFI_SUCCESS);
  // A trusted SMM caller passes a write protection, not a size rule.
  EXPECT_EQ(SmmSet(u"Frozen", kVendor, NV_BS_RT, Bytes({3})), EFI_SUCCESS);
  EXPECT_EQ(SmmSet(u"Small3", kVendor, NV_BS_RT, std::vector<UINT8>(5, 1)), EFI_INVALID_PARAMETER);
  std::vector<UINT8> value;
  // The value 3 shows that the trusted write went through and that the refused write of 2 left no
  // trace.
  ASSERT_EQ(C->GetVariable(u"Frozen", kVendor, &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({3}));
  // The engine is locked now.
  EXPECT_EQ(VcpcRegister(PolicyEntry(u"Late", kVendor, POLICY_LOCK_NOW)), EFI_WRITE_PROTECTED);
  // The empty buffer grows to the bare 20-byte header, as a lock request has no payload. Locking a
  // second time is refused.
  std::vector<UINT8> b;
  EXPECT_EQ(Vcpc(POLICY_COMM_LOCK, &b), EFI_WRITE_PROTECTED);
}

TEST_F(Entries, LockAndPropertyRequestsAcrossReadyToLock) {
  EXPECT_EQ(C->LockVariable(u"Locked", kVendor), EFI_SUCCESS);
  // Asking again for the same lock is reported as a success, not as a duplicate.
  EXPECT_EQ(C->LockVariable(u"Locked", kVendor), EFI_SUCCESS);
  // The client takes a property as 24 raw bytes, so the structure is filled in by name and then
  // copied.
  UINT8 prop[24] = {};
  VariableProperty p = {VAR_PROPERTY_REVISION, VAR_PROPERTY_READ_ONLY, 0, 0, ~0ull};
  std::memcpy(prop, &p, 24);
  EXPECT_EQ(C->SetVariableProperty(u"ReadOnly", kVendor, prop), EFI_SUCCESS);
  // The read-only property does not act yet, so this write creates the variable. The refusals
  // after ready-to-lock then concern a variable that exists.
  EXPECT_EQ(C->SetVariable(u"ReadOnly", kVendor, NV_BS_RT, Bytes({1})), EFI_SUCCESS);
  ReadyToLock();
  EXPECT_EQ(C->LockVariable(u"Other", kVendor), EFI_ACCESS_DENIED);
  EXPECT_EQ(C->SetVariableProperty(u"ReadOnly2", kVendor, prop), EFI_ACCESS_DENIED);
  UINT8 out[24] = {};
  // Properties can still be read after ready-to-lock, and all 24 bytes come back as they were set.
  EXPECT_EQ(C->GetVariableProperty(u"ReadOnly", kVendor, out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(out, prop, 24), 0);
  // Locked has not been written before, so the lock refuses the creation of a variable as well as
  // a change.
  EXPECT_EQ(C->SetVariable(u"Locked", kVendor, NV_BS_RT, Bytes({1})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(C->SetVariable(u"ReadOnly", kVendor, NV_BS_RT, Bytes({2})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SmmSet(u"ReadOnly", kVendor, NV_BS_RT, Bytes({2})), EFI_SUCCESS);
}

TEST_F(Entries, LateWriteProtectAfterSmmExitBootServices) {
  ReadyToLock();
  // Ready-to-lock alone does not protect this variable. The protection begins with the
  // exit-boot-services signal below, and the trusted SMM write at the end still passes it.
  EXPECT_EQ(C->SetVariable(u"SetupVolatileData", kSetupVolatile, 0x03, Bytes({1})), EFI_SUCCESS);
  SmmExitBootServices();
  EXPECT_EQ(C->SetVariable(u"SetupVolatileData", kSetupVolatile, 0x03, Bytes({2})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SmmSet(u"SetupVolatileData", kSetupVolatile, 0x03, Bytes({3})), EFI_SUCCESS);
}

TEST_F(Entries, MemoryOverwriteLockThroughTheHandler) {
  ReadyToLock();
  std::vector<UINT8> value;
  // Both memory-overwrite variables can be read after ready-to-lock and hold one byte of 0, though
  // the test has written neither.
  ASSERT_EQ(C->GetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({0}));
  ASSERT_EQ(C->GetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({0}));

  // The check looks at the value as well as the size: 0x02 is refused, while 0x11 is accepted.
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, Bytes({0x02})),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, Bytes({0x11})),
            EFI_SUCCESS);
  const UINT64 K = 0xC0FFEE0012345678;
  // Eight bytes are a key, which locks the request variable. The lock variable then reads 2 in a
  // single byte, and the key is not given back.
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, NV_BS_RT,
                          Key(K)),
            EFI_SUCCESS);
  ASSERT_EQ(C->GetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({2}));
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, Bytes({0x01})),
            EFI_ACCESS_DENIED);
  // Other SMM drivers meet the same lock.
  EXPECT_EQ(SmmSet(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, Bytes({0x01})),
            EFI_ACCESS_DENIED);
  // The delete gets EFI_WRITE_PROTECTED, not the EFI_ACCESS_DENIED that a write to the locked
  // request variable gets. It also leaves the lock in place, so the key is still needed below.
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, 0, {}),
            EFI_WRITE_PROTECTED);
  // Writing the same key a second time unlocks. The lock variable goes back to 0, and the request
  // variable takes writes again.
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, NV_BS_RT,
                          Key(K)),
            EFI_SUCCESS);
  ASSERT_EQ(C->GetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({0}));
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, Bytes({0x01})),
            EFI_SUCCESS);

  // Locked again, then a reboot: the lock variable reads 0 after ready-to-lock.
  ASSERT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, NV_BS_RT,
                          Bytes({1})),
            EFI_SUCCESS);
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  ReadyToLock();
  ASSERT_EQ(C->GetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({0}));
  ASSERT_EQ(C->GetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, &value), EFI_SUCCESS);
  // The request value written before the reboot is still there, while the lock is not. The write
  // that follows confirms that the request variable is open again.
  EXPECT_EQ(value, Bytes({0x01}));
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, Bytes({0x00})),
            EFI_SUCCESS);
}

TEST_F(Entries, RefusedWritesLeaveTheStoresByteIdentical) {
  // Set the scene before ready-to-lock.
  ASSERT_EQ(C->SetVariable(u"PlatformLangCodes", EFI_GLOBAL_VARIABLE, 0x06, Ascii("en-US;fr-FR")), EFI_SUCCESS);
  ASSERT_EQ(C->SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, NV_BS_RT, Ascii("en-US")), EFI_SUCCESS);
  ASSERT_EQ(VcpcRegister(PolicyEntry(u"Frozen", kVendor, POLICY_LOCK_NOW)), EFI_SUCCESS);
  ASSERT_EQ(C->SetVariable(u"Frozen", kVendor, NV_BS_RT, Bytes({1, 2, 3})), EFI_SUCCESS);
  UINT8 prop[24] = {};
  // The property requires attributes 0x07 and 2 to 4 bytes. Of the two rows for Ranged, one breaks
  // the range with 5 bytes and the other has valid data but attributes 0x03.
  VariableProperty p = {VAR_PROPERTY_REVISION, 0, NV_BS_RT, 2, 4};
  std::memcpy(prop, &p, 24);
  ASSERT_EQ(C->SetVariableProperty(u"Ranged", kVendor, prop), EFI_SUCCESS);
  ASSERT_EQ(C->SetVariable(u"Ranged", kVendor, NV_BS_RT, Bytes({1, 2})), EFI_SUCCESS);
  ReadyToLock();
  // The late write protection row needs this signal. The writes that set the scene have to come
  // before ready-to-lock and before this.
  SmmExitBootServices();

  // The rows share one booted driver. Each write must be refused without changing a store, so a
  // row does not depend on the ones before it. A new row also has to hold after ready-to-lock and
  // after boot services have ended.
  const struct {
    const char* Why;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    std::vector<UINT8> Data;
    EFI_STATUS Expected;
  } cases[] = {
      {"unknown global variable", u"MyVar", EFI_GLOBAL_VARIABLE, NV_BS_RT, Bytes({1}), EFI_INVALID_PARAMETER},
      {"wrong attributes of a defined variable", u"BootOrder", EFI_GLOBAL_VARIABLE, 0x03, Bytes({1, 0}),
       EFI_INVALID_PARAMETER},
      {"boot option with a bad digit", u"Boot000G", EFI_GLOBAL_VARIABLE, NV_BS_RT, Bytes({1}), EFI_INVALID_PARAMETER},
      {"runtime without boot service", u"V", kVendor, 0x04, Bytes({1}), EFI_INVALID_PARAMETER},
      {"counter-based attribute", u"V", kVendor, 0x14, Bytes({1}), EFI_UNSUPPORTED},
      {"attribute above the defined bits", u"V", kVendor, 0x87, Bytes({1}), EFI_INVALID_PARAMETER},
      {"unlisted language", u"PlatformLang", EFI_GLOBAL_VARIABLE, NV_BS_RT, Ascii("de-DE"), EFI_INVALID_PARAMETER},
      {"Timeout of four bytes", u"Timeout", EFI_GLOBAL_VARIABLE, NV_BS_RT, Bytes({1, 0, 0, 0}),
       EFI_INVALID_PARAMETER},
      {"hardware error record, bad name", u"HwErrRec01", EFI_HARDWARE_ERROR_VARIABLE, 0x0F, Bytes({1}),
       EFI_INVALID_PARAMETER},
      {"image security database, unknown name", u"dbz", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27,
       std::vector<UINT8>(64, 0), EFI_INVALID_PARAMETER},
      {"locked by policy", u"Frozen", kVendor, NV_BS_RT, Bytes({9}), EFI_WRITE_PROTECTED},
      {"locked by policy, delete", u"Frozen", kVendor, 0, {}, EFI_WRITE_PROTECTED},
      {"start-up lock", u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, NV_BS_RT, Bytes({2, 0}), EFI_WRITE_PROTECTED},
      {"property size range", u"Ranged", kVendor, NV_BS_RT, Bytes({1, 2, 3, 4, 5}), EFI_INVALID_PARAMETER},
      {"property attributes", u"Ranged", kVendor, 0x03, Bytes({1, 2}), EFI_INVALID_PARAMETER},
      {"memory-overwrite request value", u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT,
       Bytes({0x10}), EFI_INVALID_PARAMETER},
      {"memory-overwrite lock delete", u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid,
       0, {}, EFI_WRITE_PROTECTED},
      {"memory-overwrite lock of 4 bytes", u"MemoryOverwriteRequestControlLock",
       MemoryOverwriteRequestControlLockGuid, NV_BS_RT, Bytes({1, 0, 0, 0}), EFI_INVALID_PARAMETER},
      {"late write protection", u"SetupVolatileData", kSetupVolatile, NV_BS_RT, Bytes({1}), EFI_WRITE_PROTECTED},
      {"boot-service-only after exit boot services", u"V", kVendor, 0x03, Bytes({1}), EFI_INVALID_PARAMETER},
  };
  // The last row is refused because boot services have ended: attributes 0x03 lack the runtime bit
  // 0x04.
  ASSERT_EQ(C->ExitBootServices(), EFI_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    const StoreSnapshot before = Snapshot();
    // The pool is recorded just before the call, so a copy left behind is charged to the row named
    // in the trace.
    auto pool = P->SmramPool();
    EXPECT_EQ(C->SetVariable(c.Name, c.Guid, c.Attributes, c.Data), c.Expected);
    EXPECT_TRUE(Unchanged(before, Snapshot()));
    EXPECT_EQ(P->SmramPool(), pool);  // every copy of the request freed
  }
  // And with the memory-overwrite lock locked, the request variable stays as it is.
  ASSERT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, NV_BS_RT,
                          Bytes({1})),
            EFI_SUCCESS);
  // The snapshot has to follow the lock write, which was accepted. Both refused writes below are
  // compared with it.
  const StoreSnapshot before = Snapshot();
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControl", MemoryOverwriteControlDataGuid, NV_BS_RT, Bytes({1})),
            EFI_ACCESS_DENIED);
  // The lock was set with the single byte 1 and has no key, so an 8-byte key is refused even
  // though its value is 1.
  EXPECT_EQ(C->SetVariable(u"MemoryOverwriteRequestControlLock", MemoryOverwriteRequestControlLockGuid, NV_BS_RT,
                          Key(1)),
            EFI_ACCESS_DENIED);
  EXPECT_TRUE(Unchanged(before, Snapshot()));
}

TEST_F(Entries, PolicyDumpPagesThroughTheSmi) {
  // 200 entries of 100 bytes (27-character names): 20000 bytes with the two start-up locks first.
  std::vector<UINT8> expected;
  EFI_STATUS st;
  // The dump taken before the loop supplies the two start-up entries, and the loop appends what it
  // registers. The status stored here is overwritten by the second dump.
  expected = VcpcDump(&st);
  for (int i = 0; i < 200; i++) {
    std::u16string name(27, u'p');
    // The first two characters are the low and high hex digits of i, which makes the 200 names
    // distinct. For i = 18 the name starts with 21.
    name[0] = u"0123456789ABCDEF"[i % 16];
    name[1] = u"0123456789ABCDEF"[i / 16];
    std::vector<UINT8> e = PolicyEntry(name, kVendor, POLICY_LOCK_NONE);
    ASSERT_EQ(VcpcRegister(e), EFI_SUCCESS);
    expected.insert(expected.end(), e.begin(), e.end());
  }
  // Recorded after the registrations, because they enlarge the store. The comparison below is then
  // about the dump alone.
  auto pool = P->SmramPool();
  EXPECT_EQ(VcpcDump(&st), expected);
  EXPECT_EQ(st, EFI_SUCCESS);
  EXPECT_EQ(P->SmramPool(), pool);  // the snapshot is gone after its last page
}

TEST_F(Entries, TablesThatCannotGrowStayAsTheyWere) {
  auto* check = static_cast<VarCheckInterface*>(P->LocateSmmProtocol(VarCheckInterfaceGuid));
  ASSERT_NE(check, nullptr);
  VariableProperty p = {VAR_PROPERTY_REVISION, 0, 0, 0, 10};
  // Fill the property table to its capacity, then fail the entry and then the growth.
  for (int i = 0; gState.Checks.PropertyCount == 0 || gState.Checks.PropertyCount < gState.Checks.PropertyCapacity;
       i++) {
    std::u16string name = u"Prop" + std::u16string(1, (char16_t)(u'A' + i));
    ASSERT_EQ(check->SetVariableProperty(name.c_str(), &kVendor, &p), EFI_SUCCESS);
  }
  UINTN count = gState.Checks.PropertyCount, capacity = gState.Checks.PropertyCapacity;
  auto pool = P->SmramPool();
  // With 0 the first allocation fails. With 1 the first succeeds and the second fails, so the
  // entry already allocated has to be freed again. That is the case the pool comparison catches.
  for (unsigned skip : {0u, 1u}) {
    P->FailSmramPool(skip);
    EXPECT_EQ(check->SetVariableProperty(u"NoRoom", &kVendor, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(gState.Checks.PropertyCount, count);
    EXPECT_EQ(gState.Checks.PropertyCapacity, capacity);
    EXPECT_EQ(P->SmramPool(), pool);  // no partial entry left behind
  }
  VariableProperty out;
  EXPECT_EQ(check->GetVariableProperty(u"NoRoom", &kVendor, &out), EFI_NOT_FOUND);
  // The entries from before the failed growth must still be found, so the old table has to stay in
  // use until a new one is ready.
  EXPECT_EQ(check->GetVariableProperty(u"PropA", &kVendor, &out), EFI_SUCCESS);

  // The policy store: a failed growth adds nothing.
  auto* policy = static_cast<VariablePolicyInterface*>(P->LocateSmmProtocol(VariablePolicyInterfaceGuid));
  ASSERT_NE(policy, nullptr);
  // The name alone takes more than 4000 bytes, so the store has to grow to hold this entry.
  std::vector<UINT8> big = PolicyEntry(std::u16string(2000, u'b'), kVendor, POLICY_LOCK_NOW);
  UINT32 used = gState.Checks.PolicyUsed;
  P->FailSmramPool(0);
  EXPECT_EQ(policy->RegisterPolicy(reinterpret_cast<const VariablePolicyEntry*>(big.data())), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gState.Checks.PolicyUsed, used);
  // The failure is armed again for the second route. Through the SMI the same error has to arrive
  // in the Result field, and the store must again stay at its old size.
  P->FailSmramPool(0);
  EXPECT_EQ(VcpcRegister(big), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gState.Checks.PolicyUsed, used);
}

// Another agent rewrites the communication buffer while the SMIs run: it flips random bytes of
// the header, and it keeps switching the request's name between a variable anyone may write and
// one locked at ready-to-lock, its attributes and its data size. The handler must act on one
// copy of the request: the locked variable keeps its value, nothing of the SMRAM pool is left
// behind, the locked policy store takes nothing, and the driver still works. Each buffer is
// exactly the size handed over, so ASan reports any read outside the request.
TEST_F(Entries, BuffersChangingDuringSmis) {
  // Both names have four characters, so one can be written over the other in a request without
  // making its name size wrong.
  const std::vector<UINT8> open = varcomm::NameBytes(u"Open"), locked = varcomm::NameBytes(u"Lokd");
  // The value is written before the lock, and the end of the test looks for exactly these two
  // bytes and their attributes.
  ASSERT_EQ(C->SetVariable(u"Lokd", kVendor, NV_BS_RT, Bytes({0x4C, 0x4B})), EFI_SUCCESS);
  ASSERT_EQ(C->LockVariable(u"Lokd", kVendor), EFI_SUCCESS);
  ReadyToLock();
  // Shows that the lock works without any interference. Otherwise an unchanged value at the end
  // would prove little.
  ASSERT_EQ(C->SetVariable(u"Lokd", kVendor, NV_BS_RT, Bytes({1})), EFI_WRITE_PROTECTED);
  const auto pool = P->SmramPool();
  const UINT32 policyUsed = gState.Checks.PolicyUsed;

  std::vector<std::vector<UINT8>> buffers;
  // The sizes run from 8 bytes, too short for either header, through the bare 20-byte policy
  // header and 48 bytes, where the name would begin, to 16360. The buffers are created before the
  // thread starts and are not resized afterwards, so its references stay valid.
  for (size_t n : {8, 20, 40, 48, 56, 64, 90, 120, 200, 16360}) buffers.emplace_back(n, 0);
  // Tells the other thread which buffer is being sent, so that it changes the one the handler is
  // working on.
  std::atomic<size_t> current{0};
  std::atomic<bool> stop{false};
  std::atomic<unsigned> flips{0};
  std::thread flipper([&] {
    // The fixed seeds, 3 here and 5 below, repeat the same choices from run to run. How the two
    // threads interleave still varies.
    std::mt19937 rng(3);
    while (!stop.load(std::memory_order_relaxed)) {
      std::vector<UINT8>& b = buffers[current.load(std::memory_order_relaxed)];
      // Volatile makes the compiler carry out each byte store, so it cannot merge or drop them.
      volatile UINT8* p = b.data();
      switch (rng() % 4) {
        case 0:
          // Staying within the first 128 bytes aims the changes at the headers and the name.
          // Spread over 16360 bytes they would mostly hit data.
          p[rng() % std::min<size_t>(b.size(), 128)] = (UINT8)rng();
          break;
        case 1:  // the name: "Open" or "Lokd" (offset 48)
          // Each targeted change first checks that the field fits. Without this the thread itself
          // would write past the end of the shorter buffers.
          if (b.size() >= 48 + open.size()) {
            const std::vector<UINT8>& n = (rng() & 1) ? open : locked;
            for (size_t i = 0; i < n.size(); i++) p[48 + i] = n[i];
          }
          break;
        case 2:  // the attributes (offset 24): a write, a delete, an append
          if (b.size() >= 28) {
            static const UINT32 attrs[] = {NV_BS_RT, 0, NV_BS_RT | 0x40};
            UINT32 a = attrs[rng() % 3];
            for (int i = 0; i < 4; i++) p[24 + i] = (UINT8)(a >> (8 * i));
          }
          break;
        default:  // the data size (offset 40): the real one or far beyond the buffer
          if (b.size() >= 48) {
            // 4 is the data size of the Open request sent below. The other choice lies between
            // 0x10000 and 0x10FFFF, beyond even the largest buffer of 16360 bytes.
            UINT64 d = (rng() & 1) ? 4 : 0x10000 + rng() % 0x100000;
            for (int i = 0; i < 8; i++) p[40 + i] = (UINT8)(d >> (8 * i));
          }
      }
      flips.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::mt19937 rng(5);
  // At least 3000 SMIs are sent, and more follow until 30000 changes have been made. The limit of
  // 60000 ends the loop on a machine where the other thread gets little time.
  for (int i = 0; i < 3000 || (flips.load() < 30000 && i < 60000); i++) {
    std::vector<UINT8> request;
    const EFI_GUID* handler = &VariableServiceGuid;
    switch (rng() % 6) {
      case 0:
      case 1:
        // A request that is allowed as built, with the name Open and four bytes of data. It
        // becomes a forbidden one when the other thread changes the name to Lokd while it is
        // handled.
        request = varcomm::AccessVariable(0xC000000000000002, kVendor, NV_BS_RT, open.size(), 4, open,
                                          Bytes({1, 2, 3, 4}));
        break;
      case 2:
        request = varcomm::AccessVariable(0xC000000000000000, kVendor, 0, locked.size(), 16, locked,
                                          std::vector<UINT8>(16, 0));
        break;
      case 3:
        request = varcomm::VariableName(0xC000000000000004, open.size(), kVendor, open);
        break;
      default: {
        handler = &VariablePolicyHandlerGuid;
        request.resize(20, 0);
        UINT32 head[3] = {POLICY_COMM_SIGNATURE, POLICY_COMM_REVISION, (UINT32)(rng() % 5 + 1)};
        // The draw gives commands 1 to 5, and a lock request is sent as a dump instead.
        if (head[2] == POLICY_COMM_LOCK) head[2] = POLICY_COMM_DUMP;
        std::memcpy(request.data(), head, 12);
        // The entry names the locked variable with a lock type from 0 to 3. If one were accepted,
        // PolicyUsed would grow and the comparison at the end would fail.
        std::vector<UINT8> e = PolicyEntry(u"Lokd", kVendor, (UINT8)(rng() % 4));
        request.insert(request.end(), e.begin(), e.end());
      }
    }
    size_t which = rng() % buffers.size();
    std::vector<UINT8>& b = buffers[which];
    // The smaller size decides. A short buffer cuts the request off, and a long one keeps bytes
    // from earlier rounds behind it, so the handlers also meet truncated and stale input.
    std::memcpy(b.data(), request.data(), std::min(b.size(), request.size()));
    current.store(which, std::memory_order_relaxed);
    UINTN size = b.size();
    // The returned status is not checked, since a request changed on the way may end in different
    // ways. What counts is the state after the loop.
    P->RaiseSmi(*handler, b.data(), &size);
  }
  stop = true;
  // The thread has to end before the results are read and before the buffers it writes to are
  // destroyed.
  flipper.join();
  // Without a single change the loop would have tested nothing but ordinary requests.
  ASSERT_GT(flips.load(), 0u);

  // The locked variable as it was, read past every filter of the non-SMM side.
  auto* smm = static_cast<EFI_SMM_VARIABLE_PROTOCOL*>(P->LocateSmmProtocol(EfiSmmVariableProtocolGuid));
  CHAR16 name[] = u"Lokd";
  EFI_GUID guid = kVendor;
  UINT32 attributes = 0;
  UINT8 data[8] = {0};
  // Goes in as the room in data, 8 bytes, and comes back as the size of the value, which sets how
  // many bytes are compared.
  UINTN dataSize = sizeof(data);
  ASSERT_EQ(smm->SmmGetVariable(name, &guid, &attributes, &dataSize, data), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(data, data + dataSize), Bytes({0x4C, 0x4B}));
  EXPECT_EQ(attributes, NV_BS_RT);
  // Every copy the handlers made is freed; the locked policy store took nothing.
  EXPECT_EQ(P->SmramPool(), pool);
  EXPECT_EQ(gState.Checks.PolicyUsed, policyUsed);
  // The driver still answers, and the stores still take writes.
  EXPECT_EQ(C->SetVariable(u"After", kVendor, NV_BS_RT, Bytes({7})), EFI_SUCCESS);
  std::vector<UINT8> value;
  EXPECT_EQ(C->GetVariable(u"After", kVendor, &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({7}));
}

}  // namespace
