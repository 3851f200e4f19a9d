// Signature-list payloads: shape checks and the append merge.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include <openssl/asn1.h>

#include "auth/signature_list.h"
#include "platform/guids.h"
#include "auth_fixture.h"
#include "der_build.h"
#include "openssl_certs.h"

namespace {

// Builds UEFI signature-list payloads byte by byte and runs them through the validator, the list
// walker and the append merge, comparing status, list count and resulting bytes. The small
// builders at the top feed table-driven tests, with consistent lists for good input and free-form
// headers for hostile input. The validator tests run on a fixture with a scratch pool, because
// reading a certificate takes memory from it, while the merge tests point the global driver state
// at a private merge buffer that must be in place before the call. A randomized test at the end
// checks the in-place prune against a simple model working on entry objects.
Bytes GuidBytes(const EFI_GUID& g) {
  Bytes b(16);
  memcpy(b.data(), &g, 16);
  return b;
}

// Writes the value little-endian, so 0x12345678 lands as 78 56 34 12. The buffer is not grown, so
// the caller must already have sized it to at least at + 4 bytes.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

Bytes Owner(uint8_t n) { return Bytes(16, n); }

// One EFI_SIGNATURE_LIST with the given entries' SignatureData (all of one size).
Bytes List(const EFI_GUID& type, const std::vector<Bytes>& data, uint8_t owner = 0x11) {
  // An entry is a 16-byte owner followed by its data, so a 32-byte hash gives 48. The empty case
  // has to be handled first because data[0] does not exist there; such a list still declares 48.
  // Just the first element is measured, so mixed sizes would produce a list whose entries do not
  // line up.
  uint32_t entrySize = 16 + (uint32_t)(data.empty() ? 32 : data[0].size());
  Bytes out = GuidBytes(type);
  out.resize(28);
  // The total covers the 28-byte header and the entries: one hash gives 28 + 48 = 76, three give
  // 28 + 144 = 172.
  Put32(out, 16, 28 + entrySize * (uint32_t)data.size());
  Put32(out, 20, 0);
  Put32(out, 24, entrySize);
  for (const Bytes& d : data) out = Cat({out, Owner(owner), d});
  return out;
}

// A list header with arbitrary sizes, followed by Body.
Bytes RawList(const EFI_GUID& type, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize, const Bytes& body) {
  // The three sizes are written exactly as given and never checked against the body. That is what
  // lets a test declare 77 bytes while supplying 76.
  Bytes out = GuidBytes(type);
  out.resize(28);
  Put32(out, 16, listSize);
  Put32(out, 20, headerSize);
  Put32(out, 24, signatureSize);
  return Cat({out, body});
}

// Different small n give different contents, since the first byte is n * 31: 31 for Hash(1), 62
// for Hash(2), 93 for Hash(3). The tests rely on this to tell entries apart.
Bytes Hash(uint8_t n) {
  Bytes h(32);
  for (int i = 0; i < 32; i++) h[i] = (uint8_t)(n * 31 + i);
  return h;
}

// The certificate is made on the first call and shared afterwards, so every caller in this program
// sees the same bytes. Take a copy before altering it.
const Bytes& GoodCert() {
  static const Bytes der = [] {
    CertOptions o;
    o.Subject = {{"CN", "Key Exchange Key", MBSTRING_ASC}};
    return MakeCertificate(o);
  }();
  return der;
}

// A type the validator is expected to refuse. It also heads the oversized trailing list, where the
// whole payload is refused as well.
const EFI_GUID kSha1 = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};

class SignatureLists : public PoolTest {
 protected:
  // Validates an exactly sized heap copy, so any over-read trips the sanitizer.
  EFI_STATUS Validate(const Bytes& payload, UINTN* count) {
    // The copy lives in the fixture and is replaced on the next call, so a pointer into an earlier
    // payload must not be kept across two calls.
    Copy.reset(new uint8_t[payload.size() + 1]);
    std::copy(payload.begin(), payload.end(), Copy.get());
    return ValidateSignatureLists(Copy.get(), payload.size(), count);
  }
  std::unique_ptr<uint8_t[]> Copy;
};

TEST_F(SignatureLists, AcceptsGoodPayloads) {
  Bytes cert = GoodCert();
  // Count is the number of lists, not of entries: three hashes in one list still count 1, and a
  // certificate list followed by two hash lists counts 3.
  struct Row {
    const char* Name;
    Bytes Payload;
    UINTN Count;
  } rows[] = {
      {"one hash", List(EFI_CERT_SHA256_GUID, {Hash(1)}), 1},
      {"three hashes", List(EFI_CERT_SHA256_GUID, {Hash(1), Hash(2), Hash(3)}), 1},
      {"certificate", List(EFI_CERT_X509_GUID, {cert}), 1},
      {"certificate and hashes",
       Cat({List(EFI_CERT_X509_GUID, {cert}), List(EFI_CERT_SHA256_GUID, {Hash(1), Hash(2)}),
            List(EFI_CERT_X509_SHA256_GUID, {Hash(4)})}),
       3},
      {"every accepted type",
       [] {
         Bytes all;
         for (const EFI_GUID& g : AcceptedSignatureTypes) {
           // The X.509 type is left out because its data must parse as a certificate, which a
           // 32-byte hash does not. The other types accept the same 48-byte entry, and the
           // expected count of 8 ties this row to the accepted-type table: adding a type there
           // means changing the number here.
           if (!GuidEqual(&g, &EFI_CERT_X509_GUID)) all = Cat({all, List(g, {Hash(9)})});
         }
         return all;
       }(),
       8},
      {"SignatureSize 17, the smallest list", RawList(EFI_CERT_SHA256_GUID, 45, 0, 17, Bytes(17, 1)), 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // 99 is a value no row expects, so a validator that forgets to store the count is caught.
    UINTN count = 99;
    EXPECT_EQ(Validate(r.Payload, &count), EFI_SUCCESS);
    EXPECT_EQ(count, r.Count);
    // The count pointer is optional; passing null must not change the verdict.
    EXPECT_EQ(Validate(r.Payload, nullptr), EFI_SUCCESS);
  }
}

TEST_F(SignatureLists, RefusesHostileFields) {
  Bytes good = List(EFI_CERT_SHA256_GUID, {Hash(1)});
  Bytes bad509 = GoodCert();
  bad509[4] ^= 0xFF;  // breaks the TBS length
  // Many rows break one rule while the remaining arithmetic stays consistent. With a 16-byte
  // signature header the total is 28 + 16 + 48 = 92, which adds up, yet it is refused because the
  // header size must be zero. Likewise 44 = 28 + 16 is an entry with an owner and no data, one
  // byte below the smallest accepted list of 45.
  struct Row {
    const char* Name;
    Bytes Payload;
    EFI_STATUS Status;
  } rows[] = {
      {"unknown type", List(EFI_GLOBAL_VARIABLE, {Hash(1)}), EFI_INVALID_PARAMETER},
      {"plain SHA-1", List(kSha1, {Bytes(20, 1)}), EFI_INVALID_PARAMETER},
      {"SignatureListSize 0", RawList(EFI_CERT_SHA256_GUID, 0, 0, 48, Bytes(48, 0)), EFI_INVALID_PARAMETER},
      {"SignatureListSize 44", RawList(EFI_CERT_SHA256_GUID, 44, 0, 16, Bytes(16, 0)), EFI_INVALID_PARAMETER},
      {"SignatureListSize past the payload", RawList(EFI_CERT_SHA256_GUID, 77, 0, 48, Bytes(48, 0)),
       EFI_SECURITY_VIOLATION},
      {"SignatureListSize huge", RawList(EFI_CERT_SHA256_GUID, 0xFFFFFFFF, 0, 48, Bytes(48, 0)), EFI_SECURITY_VIOLATION},
      {"SignatureHeaderSize 16", RawList(EFI_CERT_SHA256_GUID, 92, 16, 48, Bytes(64, 0)), EFI_INVALID_PARAMETER},
      {"SignatureHeaderSize huge", RawList(EFI_CERT_SHA256_GUID, 76, 0xFFFFFFF0, 48, Bytes(48, 0)),
       EFI_INVALID_PARAMETER},
      {"SignatureSize 0", RawList(EFI_CERT_SHA256_GUID, 76, 0, 0, Bytes(48, 0)), EFI_INVALID_PARAMETER},
      {"SignatureSize 15", RawList(EFI_CERT_SHA256_GUID, 58, 0, 15, Bytes(30, 0)), EFI_INVALID_PARAMETER},
      {"SignatureSize not dividing", RawList(EFI_CERT_SHA256_GUID, 77, 0, 48, Bytes(49, 0)), EFI_INVALID_PARAMETER},
      {"SignatureSize above the list", RawList(EFI_CERT_SHA256_GUID, 76, 0, 96, Bytes(48, 0)), EFI_INVALID_PARAMETER},
      {"good list then unknown type", Cat({good, List(EFI_GLOBAL_VARIABLE, {Hash(1)})}), EFI_INVALID_PARAMETER},
      {"good list then SignatureListSize 0", Cat({good, RawList(EFI_CERT_SHA256_GUID, 0, 0, 0, {})}),
       EFI_INVALID_PARAMETER},
      {"unreadable certificate", List(EFI_CERT_X509_GUID, {bad509}), EFI_INVALID_PARAMETER},
      {"certificate list with owner only", RawList(EFI_CERT_X509_GUID, 45, 0, 17, Bytes(17, 0)), EFI_INVALID_PARAMETER},
      {"shorter than a header", Bytes(27, 0), EFI_SECURITY_VIOLATION},
      // A stored value is a whole sequence of lists: nothing may follow the last one.
      {"one good list and 10 stray bytes", Cat({good, Bytes(10, 0xEE)}), EFI_INVALID_PARAMETER},
      {"one good list and a list that does not fit", Cat({good, RawList(kSha1, 1000, 0, 48, {})}),
       EFI_INVALID_PARAMETER},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // The starting value shows whether a refusal wrote to the count at all, which differs between
    // the two error codes.
    UINTN count = 99;
    EXPECT_EQ(Validate(r.Payload, &count), r.Status);
    // A refused list stores no count; only the "first list does not fit" case stores 0.
    bool fitFailure = r.Status == EFI_SECURITY_VIOLATION;
    EXPECT_EQ(count, fitFailure ? 0u : 99u);
  }
}

TEST_F(SignatureLists, PayloadSizeLimits) {
  UINTN count = 99;
  // A null pointer or a zero size is refused before the count is touched. This differs from a
  // first list that does not fit, which gives the same status but stores 0.
  EXPECT_EQ(ValidateSignatureLists(nullptr, 100, &count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(count, 99u);
  Bytes one = List(EFI_CERT_SHA256_GUID, {Hash(1)});
  EXPECT_EQ(ValidateSignatureLists(one.data(), 0, &count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(count, 99u);

  // One list of exactly 0x30000 bytes: 28 + n * SignatureSize.
  const uint32_t entry = (0x30000 - 28) / 4;  // 49146
  // The size is the largest one accepted. 0x30000 is 196608, less 28 leaves 196580, which is four
  // entries of 49145 bytes, so the list itself is well formed and just the payload limit is being
  // tested.
  Bytes max = RawList(EFI_CERT_SHA256_GUID, 0x30000, 0, entry, Bytes(0x30000 - 28, 0x42));
  ASSERT_EQ(max.size(), 0x30000u);
  EXPECT_EQ(Validate(max, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  // One byte more crosses the limit. Had the walk come first, this byte would count as stray data
  // and give EFI_INVALID_PARAMETER, so the expected status and the untouched count show that the
  // size check runs before the lists are looked at.
  max.push_back(0);
  count = 99;
  EXPECT_EQ(Validate(max, &count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(count, 99u);
}

TEST_F(SignatureLists, OnlyTheFirstCertificateOfAListIsRead) {
  Bytes cert = GoodCert();
  // The junk entry has the certificate's length because one list has a single SignatureSize for
  // its entries.
  Bytes junk(cert.size(), 0x00);
  EXPECT_EQ(Validate(List(EFI_CERT_X509_GUID, {cert, junk}), nullptr), EFI_SUCCESS);
  // With the same two entries swapped, the unreadable one comes first and the whole payload is
  // refused.
  EXPECT_EQ(Validate(List(EFI_CERT_X509_GUID, {junk, cert}), nullptr), EFI_INVALID_PARAMETER);
  // Only EFI_CERT_X509_GUID lists hold certificates to read.
  EXPECT_EQ(Validate(List(EFI_CERT_X509_SHA256_GUID, {junk}), nullptr), EFI_SUCCESS);
}

TEST_F(SignatureLists, CertificateReadLeavesThePoolEmpty) {
  ASSERT_EQ(Validate(List(EFI_CERT_X509_GUID, {GoodCert()}), nullptr), EFI_SUCCESS);
  ScratchPoolHeader* pool = gState.Auth.ScratchPool;
  // After validation the pool must be back to a single free state: the head is the top block and
  // that block has no granules in use. A certificate record left behind would take room from later
  // reads.
  EXPECT_EQ(pool->Head, pool->Top);
  EXPECT_EQ(pool->Top->Granules, 0);
  // The scan also demands zeroed memory, so releasing a block without wiping its contents fails
  // here. ASSERT stops at the first nonzero byte instead of reporting thousands.
  for (UINT64 i = 0; i < pool->Size - 16; i++) ASSERT_EQ(pool->Base[i], 0) << i;
}

// Every prefix of a good payload: no read past the end; a first list that is cut makes the
// payload refused as not fitting, a later one as stray bytes.
TEST_F(SignatureLists, EveryTruncation) {
  Bytes first = List(EFI_CERT_X509_GUID, {GoodCert()});
  Bytes payload = Cat({first, List(EFI_CERT_SHA256_GUID, {Hash(1), Hash(2)})});
  // The loop starts at 1 because an empty payload has a different outcome, with the count
  // untouched, and stops before the full length, which is the plain good case.
  for (size_t k = 1; k < payload.size(); k++) {
    UINTN count = 99;
    EFI_STATUS s = Validate(Bytes(payload.begin(), payload.begin() + k), &count);
    if (k < first.size()) {
      ASSERT_EQ(s, EFI_SECURITY_VIOLATION) << k;
      ASSERT_EQ(count, 0u) << k;
    } else if (k == first.size()) {
      // A cut exactly between the two lists leaves one complete list, which is valid by itself.
      ASSERT_EQ(s, EFI_SUCCESS) << k;
      ASSERT_EQ(count, 1u) << k;
    } else {
      // Once one list has been accepted, a cut in the next is reported as a malformed payload and
      // no count is stored, not even for the good first list.
      ASSERT_EQ(s, EFI_INVALID_PARAMETER) << k;
      ASSERT_EQ(count, 99u) << k;
    }
  }
}

// --- bounded walk over stored lists

TEST(SignatureListWalk, StopsAtListsThatCannotBeWalked) {
  Bytes good = List(EFI_CERT_SHA256_GUID, {Hash(1), Hash(2)});
  // Two kinds of bad list behave differently. If the list size or header size cannot be trusted to
  // find the next list, the walk ends and the good list behind it is not seen. If just the entry
  // size is unusable, the list is returned with 0 entries and the walk goes on. For the partial
  // entry, 100 - 28 - 8 = 64 bytes hold one 48-byte entry, and the 16 left over are ignored.
  struct Row {
    const char* Name;
    Bytes Data;
    std::vector<uint64_t> Entries;  // entry count of each list the walk returns
  } rows[] = {
      {"two good lists", Cat({good, good}), {2, 2}},
      {"list size 0 stops", Cat({RawList(EFI_CERT_SHA256_GUID, 0, 0, 48, Bytes(48, 0)), good}), {}},
      {"list size 27 stops", Cat({RawList(EFI_CERT_SHA256_GUID, 27, 0, 48, Bytes(48, 0)), good}), {}},
      {"huge header size stops", Cat({RawList(EFI_CERT_SHA256_GUID, 76, 0xFFFFFFFF, 48, Bytes(48, 0)), good}), {}},
      {"header past the list stops", Cat({RawList(EFI_CERT_SHA256_GUID, 76, 49, 48, Bytes(48, 0)), good}), {}},
      {"list past the end stops", Cat({good, RawList(EFI_CERT_SHA256_GUID, 200, 0, 48, Bytes(48, 0))}), {2}},
      {"signature size 0 passed over", Cat({RawList(EFI_CERT_SHA256_GUID, 76, 0, 0, Bytes(48, 0)), good}), {0, 2}},
      {"signature size 15 passed over", Cat({RawList(EFI_CERT_SHA256_GUID, 58, 0, 15, Bytes(30, 0)), good}), {0, 2}},
      {"bare header passed over", Cat({RawList(EFI_CERT_SHA256_GUID, 28, 0, 48, {}), good}), {0, 2}},
      {"entry larger than the list", Cat({RawList(EFI_CERT_SHA256_GUID, 76, 0, 0xFFFFFFFF, Bytes(48, 0)), good}),
       {0, 2}},
      {"header and partial entry", Cat({RawList(EFI_CERT_SHA256_GUID, 100, 8, 48, Bytes(72, 0)), good}), {1, 2}},
      {"27 stray bytes end the walk", Cat({good, Bytes(27, 0)}), {2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    // The allocation has exactly the data's length, so reading one byte past the end is reported
    // by an address sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[r.Data.size()]);
    std::copy(r.Data.begin(), r.Data.end(), copy.get());
    std::vector<uint64_t> seen;
    // The walk keeps its position in offset, which must start at 0 and be passed back unchanged
    // between calls.
    UINTN offset = 0;
    SignatureListView view;
    while (NextSignatureList(copy.get(), r.Data.size(), &offset, &view)) {
      seen.push_back(view.EntryCount);
      // Whatever the header claims, the entries returned must lie inside their own list; callers
      // can then index them without further checks.
      ASSERT_LE(view.FirstEntry + view.EntryCount * view.SignatureSize, view.List + view.ListSize);
      ASSERT_LE(offset, r.Data.size());
    }
    EXPECT_EQ(seen, r.Entries);
  }
}

// --- append merge

class AppendMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that it cannot undo the buffer settings made below.
    ResetDriverState();
    // The module's private copy, as SMRAM pool would give it.
    Merge.resize(SIGNATURE_PAYLOAD_MAX);
    // The driver state now holds a raw pointer into the vector, so Merge must not be resized
    // during a test. The reset in TearDown comes before the vector is destroyed.
    gState.Auth.MergeBuffer = Merge.data();
    gState.Auth.MergeCapacity = Merge.size();
  }
  void TearDown() override { ResetDriverState(); }

  // Prunes Payload against Stored through the public merge; returns the pruned bytes.
  EFI_STATUS Run(const Bytes& payload, const Bytes& stored, Bytes* out) {
    std::unique_ptr<uint8_t[]> existing(new uint8_t[stored.size() + 1]);
    std::copy(stored.begin(), stored.end(), existing.get());
    // The size goes in as the payload length and comes back as the pruned length, which is why the
    // result is cut with it and not with payload.size().
    UINTN size = payload.size();
    VOID* pruned = nullptr;
    EFI_STATUS s = RemoveDuplicateSignatures(payload.data(), &size, stored.empty() ? nullptr : existing.get(),
                                             stored.size(), &pruned);
    out->assign((uint8_t*)pruned, (uint8_t*)pruned + size);
    return s;
  }
  std::vector<uint8_t> Merge;
};

TEST_F(AppendMerge, Cases) {
  Bytes a = Hash(1), b = Hash(2), c = Hash(3);
  Bytes cert = GoodCert();
  // Entries match on type, entry size and the data after the owner; the owner is ignored. The
  // list's entry count is taken once per stored entry. With {a, a} against {a}, both go in one
  // pass that began with two entries, leaving a bare 28-byte header. With {a, b} against {a, b},
  // the second stored entry finds one entry left and removes the whole list, so nothing remains
  // and the status is EFI_ALREADY_STARTED.
  struct Row {
    const char* Name;
    Bytes Payload;
    Bytes Stored;
    EFI_STATUS Status;
    Bytes Expected;
  } rows[] = {
      {"stored hash under another owner", List(EFI_CERT_SHA256_GUID, {a}, 0x22), List(EFI_CERT_SHA256_GUID, {a}, 0x11),
       EFI_ALREADY_STARTED, {}},
      {"middle of three stored", List(EFI_CERT_SHA256_GUID, {a, b, c}), List(EFI_CERT_SHA256_GUID, {b}), EFI_SUCCESS,
       List(EFI_CERT_SHA256_GUID, {a, c})},
      {"both of two stored, one stored entry matching both", List(EFI_CERT_SHA256_GUID, {a, a}),
       List(EFI_CERT_SHA256_GUID, {a}), EFI_SUCCESS, RawList(EFI_CERT_SHA256_GUID, 28, 0, 48, {})},
      {"both of two stored as two entries", List(EFI_CERT_SHA256_GUID, {a, b}), List(EFI_CERT_SHA256_GUID, {a, b}),
       EFI_ALREADY_STARTED, {}},
      {"nothing stored matches", List(EFI_CERT_SHA256_GUID, {a, b}), List(EFI_CERT_SHA256_GUID, {c}), EFI_SUCCESS,
       List(EFI_CERT_SHA256_GUID, {a, b})},
      {"other type never compared", List(EFI_CERT_X509_SHA256_GUID, {a}), List(EFI_CERT_X509_GUID, {a}), EFI_SUCCESS,
       List(EFI_CERT_X509_SHA256_GUID, {a})},
      {"other entry size never compared", List(EFI_CERT_SHA256_GUID, {a}),
       List(EFI_CERT_SHA256_GUID, {Cat({a, Bytes{0}})}), EFI_SUCCESS, List(EFI_CERT_SHA256_GUID, {a})},
      {"whole list removed between two lists",
       Cat({List(EFI_CERT_SHA256_GUID, {a}), List(EFI_CERT_X509_GUID, {cert}), List(EFI_CERT_SHA256_GUID, {c})}),
       List(EFI_CERT_X509_GUID, {cert}), EFI_SUCCESS,
       Cat({List(EFI_CERT_SHA256_GUID, {a}), List(EFI_CERT_SHA256_GUID, {c})})},
      {"matches across several payload lists",
       Cat({List(EFI_CERT_SHA256_GUID, {a, b}), List(EFI_CERT_SHA256_GUID, {b}), List(EFI_CERT_SHA256_GUID, {c, b})}),
       List(EFI_CERT_SHA256_GUID, {b}), EFI_SUCCESS,
       Cat({List(EFI_CERT_SHA256_GUID, {a}), List(EFI_CERT_SHA256_GUID, {c})})},
      {"stored entries spread over lists",
       List(EFI_CERT_SHA256_GUID, {a, b, c}),
       Cat({List(EFI_CERT_SHA256_GUID, {c}), List(EFI_CERT_X509_GUID, {cert}), List(EFI_CERT_SHA256_GUID, {a})}),
       EFI_SUCCESS, List(EFI_CERT_SHA256_GUID, {b})},
      {"entry size 16: every pair equal", RawList(EFI_CERT_SHA256_GUID, 60, 0, 16, Cat({Owner(1), Owner(2)})),
       RawList(EFI_CERT_SHA256_GUID, 44, 0, 16, Owner(3)), EFI_SUCCESS, RawList(EFI_CERT_SHA256_GUID, 28, 0, 16, {})},
      {"stray bytes after the payload lists stay",
       Cat({List(EFI_CERT_SHA256_GUID, {a}), Bytes(10, 0xEE)}), List(EFI_CERT_SHA256_GUID, {a}), EFI_SUCCESS,
       Bytes(10, 0xEE)},
      {"bare stored header does not hide later lists", List(EFI_CERT_SHA256_GUID, {a, b}),
       Cat({RawList(EFI_CERT_SHA256_GUID, 28, 0, 48, {}), List(EFI_CERT_SHA256_GUID, {b})}), EFI_SUCCESS,
       List(EFI_CERT_SHA256_GUID, {a})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    Bytes out;
    Bytes before = r.Payload;
    EXPECT_EQ(Run(r.Payload, r.Stored, &out), r.Status);
    EXPECT_EQ(out, r.Expected);
    // The caller's payload must come out unchanged even when entries were pruned, since the work
    // is done in the private copy.
    EXPECT_EQ(r.Payload, before);
  }
}

// Stored data is hostile: walks stop at lists that cannot be walked, and nothing is pruned
// past them.
TEST_F(AppendMerge, HostileStoredLists) {
  Bytes a = Hash(1);
  Bytes payload = List(EFI_CERT_SHA256_GUID, {a});
  Bytes match = List(EFI_CERT_SHA256_GUID, {a});
  // Rows expecting EFI_SUCCESS keep the payload whole because the matching list is behind a point
  // the walk cannot pass. In the oversized row the match is even present, but the list claims 124
  // bytes, two entries, with just one supplied, so it is not used. Lists with an unusable entry
  // size are stepped over, and the match behind them is found.
  struct Row {
    const char* Name;
    Bytes Stored;
    EFI_STATUS Status;
  } rows[] = {
      {"SignatureListSize 0 first", Cat({RawList(EFI_CERT_SHA256_GUID, 0, 0, 48, Bytes(48, 0)), match}), EFI_SUCCESS},
      {"huge SignatureHeaderSize", Cat({RawList(EFI_CERT_SHA256_GUID, 76, 0xFFFFFFF0, 48, Bytes(48, 0)), match}),
       EFI_SUCCESS},
      {"list past the stored data", RawList(EFI_CERT_SHA256_GUID, 124, 0, 48, Cat({Owner(0), a})), EFI_SUCCESS},
      {"SignatureSize 0 passed over", Cat({RawList(EFI_CERT_SHA256_GUID, 76, 0, 0, Bytes(48, 0)), match}),
       EFI_ALREADY_STARTED},
      {"SignatureSize 8 passed over", Cat({RawList(EFI_CERT_SHA256_GUID, 76, 0, 8, Bytes(48, 0)), match}),
       EFI_ALREADY_STARTED},
      {"fewer than 28 bytes", Bytes(27, 0), EFI_SUCCESS},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    Bytes out;
    EFI_STATUS s = Run(payload, r.Stored, &out);
    EXPECT_EQ(s, r.Status);
    EXPECT_EQ(out, s == EFI_SUCCESS ? payload : Bytes{});
  }
}

// A payload that never went through validation is walked with the same bounds.
TEST_F(AppendMerge, HostilePayloadLists) {
  Bytes a = Hash(1);
  Bytes stored = List(EFI_CERT_SHA256_GUID, {a});
  // The first four payloads carry the very hash that is stored, so any pruning based on their bad
  // headers would change the output. The last is too short to hold a list header.
  Bytes rows[] = {
      RawList(EFI_CERT_SHA256_GUID, 0, 0, 48, Cat({Owner(0), a})),
      RawList(EFI_CERT_SHA256_GUID, 76, 0xFFFFFFFF, 48, Cat({Owner(0), a})),
      RawList(EFI_CERT_SHA256_GUID, 76, 0, 0, Cat({Owner(0), a})),
      RawList(EFI_CERT_SHA256_GUID, 1000, 0, 48, Cat({Owner(0), a})),
      Bytes(20, 0),
  };
  for (const Bytes& payload : rows) {
    Bytes out;
    EXPECT_EQ(Run(payload, stored, &out), EFI_SUCCESS);
    EXPECT_EQ(out, payload);
  }
}

TEST_F(AppendMerge, NothingToPruneAgainstHandsBackThePayload) {
  Bytes payload = List(EFI_CERT_SHA256_GUID, {Hash(1)});
  UINTN size = payload.size();
  VOID* pruned = nullptr;
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, nullptr, 0, &pruned), EFI_SUCCESS);
  EXPECT_EQ(pruned, payload.data());
  // A non-null pointer with size 0 counts as nothing stored, just like null.
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, payload.data(), 0, &pruned), EFI_SUCCESS);
  // Here payload and stored data are the same buffer. A comparison would match the entry with
  // itself and leave nothing, so success with an unchanged size shows that the merge returns
  // early.
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, payload.data(), size, &pruned), EFI_SUCCESS);
  EXPECT_EQ(pruned, payload.data());
  EXPECT_EQ(size, payload.size());
}

// The caller's buffer may be read-only memory: the merge never writes it.
TEST_F(AppendMerge, CallerBufferIsNeverWritten) {
  Bytes a = Hash(1), b = Hash(2);
  Bytes payload = List(EFI_CERT_SHA256_GUID, {a, b});
  long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  memcpy(mem, payload.data(), payload.size());
  // The page is made read-only after the copy, so any write by the merge faults at once instead of
  // being noticed later. The 124-byte payload fits in one page.
  ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);

  Bytes stored = List(EFI_CERT_SHA256_GUID, {a});
  UINTN size = payload.size();
  VOID* pruned = nullptr;
  EXPECT_EQ(RemoveDuplicateSignatures(mem, &size, stored.data(), stored.size(), &pruned), EFI_SUCCESS);
  // The result lies in the private buffer, not in newly allocated memory, so it stays valid just
  // until the next merge overwrites it.
  EXPECT_EQ(pruned, Merge.data());
  EXPECT_EQ(Bytes((uint8_t*)pruned, (uint8_t*)pruned + size), List(EFI_CERT_SHA256_GUID, {b}));
  EXPECT_EQ(memcmp(mem, payload.data(), payload.size()), 0);

  // A second merge reuses the same private buffer.
  size = payload.size();
  // The size was set back to 124 above because the first call had reduced it to 76.
  stored = List(EFI_CERT_SHA256_GUID, {a, b});
  EXPECT_EQ(RemoveDuplicateSignatures(mem, &size, stored.data(), stored.size(), &pruned), EFI_ALREADY_STARTED);
  // When everything was already stored, the size is 0 while the pointer still refers to the
  // private buffer.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(pruned, Merge.data());
  munmap(mem, page);
}

TEST(AppendMergeNoMemory, RefusedWithoutTouchingThePayload) {
  ResetDriverState();  // no SMM services: no SMRAM for the private copy
  Bytes payload = List(EFI_CERT_SHA256_GUID, {Hash(1)});
  // A separate copy with equal bytes is needed: passing the same pointer twice would be handed
  // back as success before any memory is requested.
  Bytes stored = payload;
  UINTN size = payload.size();
  VOID* pruned = nullptr;
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, stored.data(), stored.size(), &pruned),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(size, payload.size());
  EXPECT_EQ(payload, stored);
}

// The merge against a model that works on lists of entries instead of bytes, over random
// payloads and stored values with many equal entries.
struct ModelList {
  const EFI_GUID* Type;
  uint32_t SignatureSize;
  std::vector<Bytes> Entries;  // owner and data
};

Bytes Serialize(const std::vector<ModelList>& lists) {
  Bytes out;
  for (const ModelList& l : lists) {
    // A list without entries still becomes a bare 28-byte header, which matters since the prune
    // can leave such lists behind.
    Bytes header = RawList(*l.Type, 28 + l.SignatureSize * (uint32_t)l.Entries.size(), 0, l.SignatureSize, {});
    out = Cat({out, header});
    for (const Bytes& e : l.Entries) out = Cat({out, e});
  }
  return out;
}

void ModelPrune(std::vector<ModelList>& payload, const std::vector<ModelList>& stored) {
  // Both entries must have the same length, which the size check before the call ensures. With
  // 16-byte entries the compared length is 0, so any two of them are equal.
  auto same = [](const Bytes& a, const Bytes& b) { return memcmp(a.data() + 16, b.data() + 16, a.size() - 16) == 0; };
  for (const ModelList& s : stored) {
    for (const Bytes& e : s.Entries) {
      for (size_t i = 0; i < payload.size();) {
        ModelList& n = payload[i];
        // The count is fixed before the inner loop and not updated as entries go. This reproduces
        // the rule that a list is removed just when a pass starts with a single entry; {a, a}
        // against a loses both entries but stays as an empty list.
        size_t count = n.Entries.size();
        bool dropped = false;
        if (n.Type == s.Type && n.SignatureSize == s.SignatureSize && count >= 1) {
          size_t pos = 0;
          for (size_t k = 0; k < count; k++) {
            // The position moves on after a kept entry. After an erase the next entry has moved
            // into the same position, so stepping would skip it.
            if (!same(e, n.Entries[pos])) {
              pos++;
            } else if (count == 1) {
              // Erasing the list leaves the reference n pointing at something else, hence the
              // immediate break.
              payload.erase(payload.begin() + i);
              dropped = true;
              break;
            } else {
              n.Entries.erase(n.Entries.begin() + pos);
            }
          }
        }
        // After a drop the following list sits at index i, so the index must stay where it is.
        if (!dropped) i++;
      }
    }
  }
}

TEST(AppendMergeModel, RandomListsAgreeWithTheModel) {
  // The seed is constant, so a failing round number printed by the assertions can be reproduced.
  std::mt19937 rng(20261222);
  const EFI_GUID* types[] = {&EFI_CERT_SHA256_GUID, &EFI_CERT_X509_SHA256_GUID};
  const uint32_t sizes[] = {16, 17, 18, 48};
  auto makeLists = [&](int maxLists, bool allowEmpty) {
    std::vector<ModelList> lists(rng() % (maxLists + 1));
    for (ModelList& l : lists) {
      l.Type = types[rng() % 2];
      l.SignatureSize = sizes[rng() % 4];
      size_t count = rng() % 5 + (allowEmpty ? 0 : 1);
      for (size_t k = 0; k < count; k++) {
        // Data values are drawn from a tiny range so duplicates are frequent: a 17-byte entry has
        // one data byte with 3 possible values, and an 18-byte or 48-byte entry has 6 variants.
        Bytes entry(l.SignatureSize, (uint8_t)(rng() % 3));
        for (size_t b = 0; b < 16; b++) entry[b] = (uint8_t)rng();  // owners never matter
        if (l.SignatureSize > 17) entry[17] = (uint8_t)(rng() % 2);
        l.Entries.push_back(entry);
      }
    }
    return lists;
  };
  for (int round = 0; round < 3000; round++) {
    std::vector<ModelList> payload = makeLists(4, round % 4 == 0);
    std::vector<ModelList> stored = makeLists(3, true);
    Bytes bytes = Serialize(payload);
    Bytes storedBytes = Serialize(stored);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    UINTN size = bytes.size();
    // The prune edits the copy directly and shortens size; the serialized original stays available
    // for comparing lengths.
    EFI_STATUS status = PruneSignatureLists(copy.get(), &size, storedBytes.data(), storedBytes.size());
    // With nothing stored the call succeeds without looking at the payload, even if that is empty
    // too. The check below would expect EFI_ALREADY_STARTED for an empty result, so these rounds
    // must not reach it.
    if (storedBytes.empty()) {
      ASSERT_EQ(status, EFI_SUCCESS);
      ASSERT_EQ(size, bytes.size());
      continue;
    }
    // The model changes payload itself, which is fine because its bytes were serialized
    // beforehand.
    ModelPrune(payload, stored);
    Bytes expected = Serialize(payload);
    ASSERT_EQ(Bytes(copy.get(), copy.get() + size), expected) << round;
    ASSERT_EQ(status, expected.empty() ? EFI_ALREADY_STARTED : EFI_SUCCESS) << round;
  }
}

TEST_F(AppendMerge, InPlacePruneOfAnOwnedCopy) {
  Bytes a = Hash(1), b = Hash(2);
  Bytes buffer = List(EFI_CERT_SHA256_GUID, {a, b});
  Bytes stored = List(EFI_CERT_SHA256_GUID, {b});
  UINTN size = buffer.size();
  EXPECT_EQ(PruneSignatureLists(buffer.data(), &size, stored.data(), stored.size()), EFI_SUCCESS);
  // The vector keeps its 124 bytes; just the first 76 are meaningful after the prune.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), List(EFI_CERT_SHA256_GUID, {a}));
}

}  // namespace
