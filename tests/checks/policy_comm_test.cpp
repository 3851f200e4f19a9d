// The 'VCPC' SMI handler: the header, the five commands and the paged dump.
#include <atomic>
#include <random>
#include <thread>

#include "comm/policy_comm.h"
#include "fixture.h"

namespace {

// Sends raw request buffers to PolicyCommHandler and reads the answers back from the same bytes.
// The header is signature, revision, command and an eight-byte result, 20 bytes in all. A request
// refused before decoding gets a failing return value and an untouched buffer; after that the
// handler returns EFI_SUCCESS and puts the real outcome in the result field. VcpcReply keeps the
// two apart as Returned and Result. A dump spans several requests: page 0 takes a snapshot, and
// the following pages hand it out until the last one or another command ends it.
struct VcpcReply {
  EFI_STATUS Returned;
  EFI_STATUS Result;
  std::vector<UINT8> Buffer;
  UINT32 U32(size_t At) const {
    UINT32 v;
    std::memcpy(&v, &Buffer[At], 4);
    return v;
  }
  UINT32 TotalSize() const { return U32(POLICY_DUMP_TOTAL_SIZE_OFFSET); }
  UINT32 PageSize() const { return U32(POLICY_DUMP_PAGE_SIZE_OFFSET); }
  UINT8 MorePages() const { return Buffer[POLICY_DUMP_MORE_PAGES_OFFSET]; }
};

std::vector<UINT8> Request(UINT32 Command, size_t Size, UINT32 Signature = POLICY_COMM_SIGNATURE,
                           UINT32 Revision = POLICY_COMM_REVISION) {
  // The 0xCC fill makes an answer field that the handler did not write stand out from a real zero.
  std::vector<UINT8> b(Size, 0xCC);
  if (Size >= 12) {
    std::memcpy(&b[0], &Signature, 4);
    std::memcpy(&b[4], &Revision, 4);
    std::memcpy(&b[8], &Command, 4);
  }
  return b;
}

VcpcReply Send(std::vector<UINT8> Buffer) {
  VcpcReply r;
  UINTN size = Buffer.size();
  r.Returned = PolicyCommHandler(nullptr, nullptr, Buffer.data(), &size);
  // A marker that stays when the buffer is too short to hold a result field.
  r.Result = 0xDEAD;
  if (Buffer.size() >= 20) std::memcpy(&r.Result, &Buffer[12], 8);
  // The buffer is moved only after the result has been read out of it.
  r.Buffer = std::move(Buffer);
  return r;
}

// Size must reach past the page number field. The default is the smallest size the handler takes
// for a dump.
VcpcReply DumpPage(UINT32 Page, size_t Size = POLICY_COMM_MIN_DUMP_SIZE) {
  std::vector<UINT8> b = Request(POLICY_COMM_DUMP, Size);
  std::memcpy(&b[POLICY_DUMP_PAGE_NUMBER_OFFSET], &Page, 4);
  return Send(std::move(b));
}

VcpcReply SendRegister(const std::vector<UINT8>& Entry, size_t Size) {
  std::vector<UINT8> b = Request(POLICY_COMM_REGISTER, Size);
  // Copies only as much as fits, so a Size below 20 plus the entry sends a truncated entry on
  // purpose. Size must be at least 20, or the subtraction wraps.
  std::memcpy(&b[20], Entry.data(), std::min(Entry.size(), Size - 20));
  return Send(std::move(b));
}

// Accepts every address but null, so ordinary test memory can serve as a communication buffer.
EFI_STATUS EFIAPI AcceptBuffer(const VOID* Buffer, UINTN) { return Buffer != nullptr ? EFI_SUCCESS : EFI_ACCESS_DENIED; }
BufferValidationInterface gAcceptAll = {AcceptBuffer};

class PolicyComm : public ChecksTest {
 protected:
  void SetUp() override {
    ChecksTest::SetUp();
    gState.Startup.BufferValidation = &gAcceptAll;
    StartPolicyEngine();
  }
  // Registers entries of 100 bytes (27-character names) and one of the remainder, to Total bytes.
  std::vector<UINT8> FillStore(UINT32 Total) {
    std::vector<UINT8> all;
    for (int i = 0; all.size() < Total; i++) {
      UINT32 left = Total - (UINT32)all.size();
      // 46 bytes is the smallest named entry, a 44-byte header and a null. An entry of 100 is used
      // only if it leaves nothing or at least 46 bytes. For 32654 that gives 326 entries of 100,
      // then 54 left and (54 - 46) / 2 = 4 characters. A non-zero Total must be even and at least
      // 46.
      size_t chars = left >= 100 + 46 || left == 100 ? 27 : (left - 46) / 2;
      std::u16string name(chars, u'a');
      // Writes the index in hex into the first four characters, lowest digit first, so entry 26
      // starts with "A100". Equal names would be refused as duplicates.
      for (size_t k = 0, v = (size_t)i; k < 4 && k < chars; k++, v /= 16) name[k] = u"0123456789ABCDEF"[v % 16];
      PolicyBuilder b;
      b.Name = name;
      std::vector<UINT8> e = b.Build();
      EXPECT_EQ(Register(e), EFI_SUCCESS);
      // Collected in the order of registration, which is the order a dump has to return.
      all.insert(all.end(), e.begin(), e.end());
    }
    EXPECT_EQ(all.size(), Total);
    return all;
  }
};

TEST_F(PolicyComm, RefusedBeforeDecodingWithoutTouchingTheBuffer) {
  UINTN size = 64;
  std::vector<UINT8> b = Request(POLICY_COMM_LOCK, 64);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, PolicyCommHandler(nullptr, nullptr, nullptr, &size));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, PolicyCommHandler(nullptr, nullptr, b.data(), nullptr));
  // One above the upper limit, one below the header size, and zero. The buffer itself always has
  // at least 20 bytes, so the claimed size alone is what gets the request refused.
  for (size_t n : {0x4001, 19, 0}) {
    std::vector<UINT8> req = Request(POLICY_COMM_LOCK, std::max<size_t>(n, 20));
    std::vector<UINT8> before = req;
    UINTN claimed = n;
    EXPECT_STATUS(EFI_INVALID_PARAMETER, PolicyCommHandler(nullptr, nullptr, req.data(), &claimed));
    // Not even a result may be written, as the handler has not accepted the buffer yet.
    EXPECT_EQ(req, before);
  }
  // The lock command is used because its effect can be seen: had one of the refused requests been
  // carried out, this flag would be set.
  EXPECT_FALSE(gState.Checks.PolicyLocked);
  // Without the validation interface nothing is served.
  gState.Startup.BufferValidation = nullptr;
  std::vector<UINT8> lock = Request(POLICY_COMM_LOCK, 20);
  std::vector<UINT8> before = lock;
  size = lock.size();
  EXPECT_STATUS(EFI_INVALID_PARAMETER, PolicyCommHandler(nullptr, nullptr, lock.data(), &size));
  EXPECT_EQ(lock, before);
  // With the interface back, a request of exactly 0x4000 bytes is served, where 0x4001 was refused
  // above.
  gState.Startup.BufferValidation = &gAcceptAll;
  VcpcReply full = Send(Request(POLICY_COMM_LOCK, 0x4000));
  EXPECT_STATUS(EFI_SUCCESS, full.Returned);
  EXPECT_STATUS(EFI_SUCCESS, full.Result);
  EXPECT_TRUE(gState.Checks.PolicyLocked);
}

TEST_F(PolicyComm, HeaderSignatureAndRevision) {
  VcpcReply r = Send(Request(POLICY_COMM_LOCK, 20, POLICY_COMM_SIGNATURE, 2));
  // From here on errors are reported in the buffer only, so the return value alone does not tell
  // whether a command worked.
  EXPECT_STATUS(EFI_SUCCESS, r.Returned);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, r.Result);
  r = Send(Request(POLICY_COMM_LOCK, 20, 0x43504357));
  EXPECT_STATUS(EFI_INVALID_PARAMETER, r.Result);
  EXPECT_FALSE(gState.Checks.PolicyLocked);
  // 6 and 0 lie on either side of the known commands.
  EXPECT_STATUS(EFI_UNSUPPORTED, Send(Request(6, 20)).Result);
  EXPECT_STATUS(EFI_UNSUPPORTED, Send(Request(0, 20)).Result);
}

TEST_F(PolicyComm, DisableIsEnabledAndLock) {
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Send(Request(POLICY_COMM_DISABLE, 20)).Result);
  // The answer is one byte right after the header, at offset 20, so 20 bytes are not enough and 21
  // are.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, Send(Request(POLICY_COMM_IS_ENABLED, 20)).Result);
  VcpcReply r = Send(Request(POLICY_COMM_IS_ENABLED, 21));
  EXPECT_STATUS(EFI_SUCCESS, r.Result);
  EXPECT_EQ(r.Buffer[20], 1);
  EXPECT_STATUS(EFI_SUCCESS, Send(Request(POLICY_COMM_LOCK, 20)).Result);
  EXPECT_STATUS(EFI_WRITE_PROTECTED, Send(Request(POLICY_COMM_LOCK, 20)).Result);

  Reset();
  // SetUp installs the validation interface, but Reset does not; without this line the handler
  // would refuse the requests below.
  gState.Startup.BufferValidation = &gAcceptAll;
  r = Send(Request(POLICY_COMM_IS_ENABLED, 21));
  EXPECT_STATUS(EFI_SUCCESS, r.Result);
  EXPECT_EQ(r.Buffer[20], 0);
  EXPECT_STATUS(EFI_NOT_READY, Send(Request(POLICY_COMM_DISABLE, 20)).Result);
}

TEST_F(PolicyComm, RegisterNeedsTheWholeEntryInTheRequest) {
  PolicyBuilder b;
  b.Name = std::u16string(27, u'n');  // Size 100
  b.LockType = POLICY_LOCK_NOW;
  std::vector<UINT8> entry = b.Build();
  ASSERT_EQ(entry.size(), 100u);
  // The entry follows the 20-byte header, so 100 bytes of entry need a request of 120. At 119 the
  // last byte is missing, and nothing may be registered.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SendRegister(entry, 100).Result);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SendRegister(entry, 119).Result);
  EXPECT_EQ(gState.Checks.PolicyCount, 0u);
  EXPECT_STATUS(EFI_SUCCESS, SendRegister(entry, 120).Result);
  // Bytes after the entry are ignored: the request of 200 gets as far as the duplicate rule.
  EXPECT_STATUS(EFI_ALREADY_STARTED, SendRegister(entry, 200).Result);
  EXPECT_EQ(gState.Checks.PolicyCount, 1u);
  EXPECT_STATUS(EFI_WRITE_PROTECTED, ValidatePolicyWrite(b.Name.c_str(), &b.Namespace, 7, 1, "x"));

  PolicyBuilder small;
  small.Name = u"";
  std::vector<UINT8> tiny = small.Build();  // 46 bytes: fits in 66, but requests need 64
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SendRegister(tiny, 63).Result);
  EXPECT_STATUS(EFI_SUCCESS, SendRegister(tiny, 66).Result);
  std::vector<UINT8> badVersion = tiny;
  badVersion[0] = 1;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SendRegister(badVersion, 128).Result);
  std::vector<UINT8> sizeTooSmall = tiny;
  // 40 is less than the entry's own 44-byte header.
  sizeTooSmall[4] = 40;
  EXPECT_STATUS(EFI_INVALID_PARAMETER, SendRegister(sizeTooSmall, 128).Result);
}

TEST_F(PolicyComm, DumpOfAnEmptyStore) {
  VcpcReply r = DumpPage(0);
  EXPECT_STATUS(EFI_SUCCESS, r.Result);
  EXPECT_EQ(r.TotalSize(), 0u);
  EXPECT_EQ(r.PageSize(), 0u);
  EXPECT_EQ(r.MorePages(), 0);
  // An empty store leaves no dump open after page 0, so there is nothing for page 1 to continue.
  EXPECT_STATUS(EFI_TIMEOUT, DumpPage(1).Result);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, DumpPage(0, POLICY_COMM_MIN_DUMP_SIZE - 1).Result);
}

TEST_F(PolicyComm, DumpPagesOf20000Bytes) {
  std::vector<UINT8> all = FillStore(20000);
  VcpcReply r = DumpPage(0);
  EXPECT_STATUS(EFI_SUCCESS, r.Result);
  EXPECT_EQ(r.TotalSize(), 20000u);
  // Page 0 carries no entries, only the total and whether pages follow.
  EXPECT_EQ(r.PageSize(), 0u);
  EXPECT_EQ(r.MorePages(), 1);

  // Registrations after the start are not in this dump.
  PolicyBuilder late;
  late.Name = u"Late";
  ASSERT_EQ(Register(late.Build()), EFI_SUCCESS);

  std::vector<UINT8> got;
  const struct {
    UINT32 Page, Size;
    UINT8 More;
  } pages[] = {{1, 16327, 1}, {2, 3673, 0}};
  // Pages are cut by bytes, not by entries: 16327 is 163 entries of 100 and 27 bytes of the next.
  // A reader has to join the pages before it walks them. The data starts at offset 33, so a full
  // page needs 33 + 16327 = 16360 bytes.
  for (const auto& p : pages) {
    r = DumpPage(p.Page);
    EXPECT_STATUS(EFI_SUCCESS, r.Result);
    EXPECT_EQ(r.TotalSize(), 20000u);
    EXPECT_EQ(r.PageSize(), p.Size);
    EXPECT_EQ(r.MorePages(), p.More);
    got.insert(got.end(), r.Buffer.begin() + 33, r.Buffer.begin() + 33 + r.PageSize());
  }
  EXPECT_EQ(got, all);
  r = DumpPage(3);
  // Delivering the last page ended the dump, so another page is answered like one without a start,
  // with its fields set to zero.
  EXPECT_STATUS(EFI_TIMEOUT, r.Result);
  EXPECT_EQ(r.TotalSize(), 0u);
  EXPECT_EQ(r.MorePages(), 0);
}

TEST_F(PolicyComm, DumpOfTwoFullPages) {
  std::vector<UINT8> all = FillStore(32654);
  ASSERT_EQ(DumpPage(0).TotalSize(), 32654u);
  VcpcReply one = DumpPage(1);
  EXPECT_EQ(one.PageSize(), 16327u);
  EXPECT_EQ(one.MorePages(), 1);
  VcpcReply two = DumpPage(2);
  EXPECT_EQ(two.PageSize(), 16327u);
  // 32654 is exactly twice 16327. The full last page must not announce an empty third one.
  EXPECT_EQ(two.MorePages(), 0);
  EXPECT_TRUE(std::equal(all.begin() + 16327, all.end(), two.Buffer.begin() + 33));
}

TEST_F(PolicyComm, OtherCommandsDropTheDump) {
  FillStore(20000);
  ASSERT_EQ(DumpPage(0).MorePages(), 1);
  ASSERT_EQ(DumpPage(1).MorePages(), 1);
  EXPECT_STATUS(EFI_SUCCESS, Send(Request(POLICY_COMM_LOCK, 20)).Result);
  // Any dump left open would otherwise hold its memory and could be continued after the policy had
  // changed hands to another command.
  EXPECT_EQ(gState.Checks.DumpSnapshot, nullptr);
  EXPECT_STATUS(EFI_TIMEOUT, DumpPage(2).Result);

  // A page past the last is refused and keeps the dump; a new start replaces it.
  ASSERT_EQ(DumpPage(0).MorePages(), 1);
  // The dump has two pages. The huge number checks that working out the page's offset does not
  // wrap back into the snapshot.
  EXPECT_STATUS(EFI_INVALID_PARAMETER, DumpPage(3).Result);
  EXPECT_STATUS(EFI_INVALID_PARAMETER, DumpPage(0xFFFFFFFF).Result);
  EXPECT_NE(gState.Checks.DumpSnapshot, nullptr);
  ASSERT_EQ(DumpPage(0).MorePages(), 1);
  EXPECT_EQ(DumpPage(1).PageSize(), 16327u);
  EXPECT_EQ(DumpPage(2).PageSize(), 3673u);
  // A bad header is refused before the snapshot is looked at.
  ASSERT_EQ(DumpPage(0).MorePages(), 1);
  Send(Request(POLICY_COMM_LOCK, 20, 0));
  EXPECT_NE(gState.Checks.DumpSnapshot, nullptr);
}

// The request is taken whole into SMRAM before the first check, so another agent changing the
// buffer during the SMI can only change which request is seen, never make a check and its use
// disagree or a read leave the request.
TEST_F(PolicyComm, BufferChangingDuringTheSmi) {
  // Buffers of exactly the size handed over, so that ASan sees any read past the request.
  std::vector<std::vector<UINT8>> buffers;
  // The sizes sit on and next to the limits: 20 and 21 for the header and the enabled answer, 63
  // and 64 for a registration, 16359 and 16360 for a dump, and 16384 as the largest request.
  for (size_t n : {20, 21, 33, 63, 64, 66, 70, 84, 100, 120, 160, 16359, 16360, 16384}) buffers.emplace_back(n, 0);
  std::atomic<size_t> current{0};
  std::atomic<bool> stop{false};
  std::atomic<unsigned> flips{0};
  std::thread flipper([&] {
    std::mt19937 rng(7);
    while (!stop.load(std::memory_order_relaxed)) {
      std::vector<UINT8>& b = buffers[current.load(std::memory_order_relaxed)];
      // Volatile, so that each store is really made while the handler reads the buffer.
      volatile UINT8* p = b.data();
      size_t at = rng() % std::min<size_t>(b.size(), 160);  // header, entry header, names, sizes
      p[at] = (UINT8)rng();
      flips.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::mt19937 rng(11);
  // At least 4000 SMIs, and on until the other agent has been busy for a while.
  for (int i = 0; i < 4000 || (flips.load() < 50000 && i < 100000); i++) {
    PolicyBuilder b;
    b.Name = u"Var" + std::u16string(1, (char16_t)(u'0' + i % 10));
    b.LockType = (UINT8)(rng() % 4);
    b.StateName = u"S";
    // Every command but the lock, which would end the registrations.
    const UINT32 commands[] = {0, POLICY_COMM_DISABLE, POLICY_COMM_IS_ENABLED, POLICY_COMM_REGISTER,
                               POLICY_COMM_REGISTER, POLICY_COMM_DUMP, 6};
    // Exactly the header; the entry appended below then starts at offset 20, where a registration
    // looks for it. Registration is listed twice, so two requests in seven ask for it.
    std::vector<UINT8> request = Request(commands[rng() % 7], 20);
    std::vector<UINT8> entry = b.Build();
    request.insert(request.end(), entry.begin(), entry.end());
    size_t which = rng() % buffers.size();
    std::vector<UINT8>& buffer = buffers[which];
    // A small buffer gets a truncated request, a large one keeps old bytes behind the new request.
    // Both are wanted here.
    std::memcpy(buffer.data(), request.data(), std::min(buffer.size(), request.size()));
    current.store(which, std::memory_order_relaxed);
    UINTN size = buffer.size();
    EFI_STATUS st = PolicyCommHandler(nullptr, nullptr, buffer.data(), &size);
    ASSERT_TRUE(st == EFI_SUCCESS || st == EFI_INVALID_PARAMETER);
  }
  stop = true;
  // The other thread must be gone before the store is judged and the buffers are destroyed.
  flipper.join();
  // Every stored entry is whole and valid: walk the dump.
  UINT32 size = 0;
  // A null buffer with size 0 only asks for the size needed.
  DumpPolicies(nullptr, &size);
  std::vector<UINT8> dump(size);
  ASSERT_EQ(DumpPolicies(dump.data(), &size), EFI_SUCCESS);
  // Read before the walk, because registering a copy of a wildcard entry below can add to the
  // store and raise the count.
  UINT32 stored = gState.Checks.PolicyCount;
  UINT32 count = 0;
  for (size_t at = 0; at < dump.size(); count++) {
    UINT16 entrySize;
    std::memcpy(&entrySize, &dump[at + 4], 2);
    // Besides being the smallest valid entry, this keeps the walk moving: an entry size of 0 would
    // never advance it.
    ASSERT_GE(entrySize, 44u);
    ASSERT_LE(at + entrySize, dump.size());
    std::vector<UINT8> copy(dump.begin() + at, dump.begin() + at + entrySize);
    // A valid entry that is already there: the engine answers with its duplicate rule or accepts
    // a wildcard twin, never with a validation failure.
    EXPECT_NE(Register(copy), EFI_INVALID_PARAMETER);
    at += entrySize;
  }
  EXPECT_EQ(count, stored);
}

}  // namespace
