// Authenticated writes of private variables, counters, time stamps and hostile descriptors.
#include <cstring>

#include "auth/secure_boot_rig.h"
#include "update/record_write.h"

using namespace sbtest;
using authkit::Time;

namespace {

// Private variables in these tests are stored non-volatile, visible at boot and at runtime, and
// with the time-based authentication bit.
constexpr uint32_t PRIV = NV_BS_RT | TB;

Bytes B(std::initializer_list<uint8_t> L) { return Bytes(L); }

// Wraps a payload in a time-based descriptor signed for this name, the Vendor GUID, the attributes
// and the stamp. The attributes given here are the signed ones, so they must agree with those of
// the request unless a mismatch is the point of the test. A null Signer gives a request that no
// key vouches for.
Bytes Private(const std::u16string& Name, const Bytes& T, const Bytes& Payload, const authkit::Key* Signer,
              uint32_t Attributes = PRIV, const authkit::SignOptions& Options = {}) {
  return authkit::Auth2(Name, Vendor, Attributes, T, Payload, Signer, Options);
}

TEST(TimeStamps, MustIncreaseExceptForAppends) {
  Rig R;
  const authkit::Key& K = DbKey();
  // All zeros on a new variable: stamp 0.
  ASSERT_EQ(R.Set(u"Stamped", Vendor, PRIV, Private(u"Stamped", Bytes(16, 0), B({1}), &K)), EFI_SUCCESS);
  // Stamp 0 is not newer than the stored 0, so even the owner's own signed write is refused.
  EXPECT_EQ(R.Set(u"Stamped", Vendor, PRIV, Private(u"Stamped", Bytes(16, 0), B({2}), &K)), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(R.Set(u"Stamped", Vendor, PRIV, Private(u"Stamped", Time(2024, 5, 5), B({3}), &K)), EFI_SUCCESS);

  struct Case {
    const char* What;
    Bytes Stamp;
    uint32_t Extra;
    EFI_STATUS Expected;
  };
  // T comes by value, so one byte of a copy changes. The offsets follow EFI_TIME: 7 is the first
  // pad byte, 8 starts the nanoseconds and 12 the time zone.
  auto With = [](Bytes T, size_t At, uint8_t V) {
    T[At] = V;
    return T;
  };
  // The rows run in order on one variable, so an accepted row changes what later ones are compared
  // with. The malformed stamps lie in 2025, past the stored 2024-05-05, so age cannot be what
  // refuses them. Second 60 counts as 00:01:00, which is 60 seconds newer than the stored
  // midnight.
  const Case Cases[] = {
      {"same stamp", Time(2024, 5, 5), 0, EFI_SECURITY_VIOLATION},
      {"older stamp", Time(2024, 5, 4), 0, EFI_SECURITY_VIOLATION},
      {"time zone set", With(Time(2025), 12, 1), 0, EFI_SECURITY_VIOLATION},
      {"nanoseconds set", With(Time(2025), 8, 1), 0, EFI_SECURITY_VIOLATION},
      {"pad set", With(Time(2025), 7, 1), 0, EFI_SECURITY_VIOLATION},
      {"month 13", Time(2025, 13), 0, EFI_SECURITY_VIOLATION},
      {"older append", Time(2023), APPEND, EFI_SUCCESS},
      {"append ignores the time zone", With(Time(2023), 12, 1), APPEND, EFI_SUCCESS},
      {"second 60", Time(2024, 5, 5, 0, 0, 60), 0, EFI_SUCCESS},
      {"31 February after 2 March", Time(2025, 2, 31), 0, EFI_SUCCESS},
  };
  // Appending keeps the newest stamp: the 2024-05-05 00:00:60 write above the appends still
  // has to beat 2024-05-05, and "31 February 2025" beats it.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    // Taken anew for each row because the accepted rows change the stores.
    const StoreSnapshot Before = R.Stores();
    EFI_STATUS Status = R.Set(u"Stamped", Vendor, PRIV | C.Extra, Private(u"Stamped", C.Stamp, B({4}), &K, PRIV | C.Extra));
    EXPECT_EQ(Status, C.Expected);
    if (C.Expected != EFI_SUCCESS) EXPECT_TRUE(Unchanged(Before, R.Stores()));
  }
  // 31 February 2025 is 3 March: 2 March is older now, 4 March newer.
  EXPECT_EQ(R.Set(u"Stamped", Vendor, PRIV, Private(u"Stamped", Time(2025, 3, 2), B({5}), &K)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Set(u"Stamped", Vendor, PRIV, Private(u"Stamped", Time(2025, 3, 4), B({5}), &K)), EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"Stamped", Vendor), B({5}));
}

TEST(TimeStamps, Conversion) {
  struct Case {
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second;
    EFI_STATUS Status;
    uint64_t Seconds;
  };
  // Second 60 rolls over, so 2024-12-31 23:59:60 equals 2025-01-01 00:00:00, while second 61 is
  // out of range. The day is checked against 31 and not against the month's length, so a surplus
  // day carries into the next month.
  const Case Cases[] = {
      {1970, 1, 1, 0, 0, 0, EFI_SUCCESS, 0},
      {1970, 1, 2, 1, 1, 1, EFI_SUCCESS, 86400 + 3661},
      {2000, 3, 1, 0, 0, 0, EFI_SUCCESS, 951868800},  // 2000 is a leap year
      {2100, 3, 1, 0, 0, 0, EFI_SUCCESS, 4107542400},  // 2100 is not
      {2025, 2, 31, 0, 0, 0, EFI_SUCCESS, 1740960000},  // as 3 March
      {2024, 12, 31, 23, 59, 60, EFI_SUCCESS, 1735689600},
      {1969, 12, 31, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 0, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 32, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 24, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 60, 0, EFI_INVALID_PARAMETER, 0},
      {2024, 1, 1, 0, 0, 61, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& C : Cases) {
    EFI_TIME T = {};
    T.Year = C.Year, T.Month = C.Month, T.Day = C.Day, T.Hour = C.Hour, T.Minute = C.Minute, T.Second = C.Second;
    T.TimeZone = 0x7FF;  // ignored
    // Failing rows expect 0, so the 77 proves that the output is cleared on an error and not just
    // left alone.
    UINT64 Seconds = 77;
    EXPECT_EQ(EfiTimeToSeconds(&T, &Seconds), C.Status) << C.Year << "-" << (int)C.Month << "-" << (int)C.Day;
    EXPECT_EQ(Seconds, C.Seconds) << C.Year << "-" << (int)C.Month << "-" << (int)C.Day;
  }
}

TEST(Classification, NamesAndGuids) {
  struct Case {
    const char16_t* Name;
    const EFI_GUID* Guid;
    AuthVariableKind Kind;
  };
  // Name and GUID decide together: PK is special under the global GUID but private under Vendor,
  // while ImageDb claims whatever name it is given. OsRecovery needs exactly four hex digits after
  // it, in upper case, and then the GUID does not matter; OsRecoveryOrder does depend on it.
  const Case Cases[] = {
      {u"db", &ImageDb, ImageSecurityDatabase},     {u"anything", &ImageDb, ImageSecurityDatabase},
      {u"PK", &Global, PlatformKey},                {u"PK", &Vendor, PrivateAuthenticated},
      {u"PKx", &Global, PrivateAuthenticated},      {u"KEK", &Global, KeyExchangeKey},
      {u"OsRecoveryOrder", &Global, OsRecoveryVariable}, {u"OsRecoveryOrder", &Vendor, PrivateAuthenticated},
      {u"OsRecovery0001", &Vendor, OsRecoveryVariable},  {u"OsRecoveryFFFF", &Global, OsRecoveryVariable},
      {u"OsRecovery001a", &Vendor, PrivateAuthenticated}, {u"OsRecovery", &Vendor, PrivateAuthenticated},
      {u"OsRecovery00001", &Vendor, PrivateAuthenticated},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ClassifyAuthVariable((const CHAR16*)C.Name, C.Guid), C.Kind);
  }
}

TEST(PrivateVariables, KeepTheirFirstSignerAsOwner) {
  Rig R;
  const authkit::Key& Owner = DbKey();
  const authkit::Key& Other = Stranger();
  ASSERT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2024, 1), B({1}), &Owner)), EFI_SUCCESS);
  const StoreSnapshot Before = R.Stores();
  // The stamp is newer than the stored one, which leaves the foreign key as the reason for the
  // refusal.
  EXPECT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2024, 2), B({2}), &Other)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2024, 2), {}, &Other)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2024, 2), B({2}), nullptr)), EFI_SECURITY_VIOLATION);
  // A plain write over an authenticated variable.
  EXPECT_EQ(R.Set(u"Mine", Vendor, NV_BS_RT, B({2})), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Unchanged(Before, R.Stores()));
  // The owner survives a reboot, and other digests and content forms of the same signer count.
  R.Reboot();
  authkit::SignOptions Sha384;
  Sha384.Algorithm = authkit::Digest::Sha384;
  EXPECT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2024, 3), B({3}), &Owner, PRIV, Sha384)), EFI_SUCCESS);
  // Without signed attributes the signature covers the content directly, and ContentInfo adds the
  // outer PKCS#7 wrapper. Neither changes who the signer is, so ownership still matches.
  authkit::SignOptions Sha512Bare;
  Sha512Bare.Algorithm = authkit::Digest::Sha512;
  Sha512Bare.SignedAttributes = false;
  Sha512Bare.ContentInfo = true;
  EXPECT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2024, 4), B({4}), &Owner, PRIV, Sha512Bare)),
            EFI_SUCCESS);
  // Owner and stamp would both pass here, so the digest algorithm alone causes the refusal, and
  // the value read back is still 4.
  authkit::SignOptions Sha1;
  Sha1.Algorithm = authkit::Digest::Sha1;
  EXPECT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2024, 5), B({5}), &Owner, PRIV, Sha1)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Get(u"Mine", Vendor), B({4}));
  // A request without attributes is a time-based deletion, signed with 0x20 as the attributes.
  EXPECT_EQ(R.Set(u"Mine", Vendor, 0, Private(u"Mine", Time(2024, 6), {}, &Owner, 0)), EFI_SECURITY_VIOLATION);
  // The same stamp as in the refused attempt works, since a refusal does not advance the stored
  // one.
  EXPECT_EQ(R.Set(u"Mine", Vendor, 0, Private(u"Mine", Time(2024, 6), {}, &Owner, TB)), EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"Mine", Vendor), std::nullopt);
  // Deleted: the next writer owns it anew.
  EXPECT_EQ(R.Set(u"Mine", Vendor, PRIV, Private(u"Mine", Time(2020), B({6}), &Other)), EFI_SUCCESS);
}

TEST(PrivateVariables, AKeyVariableWithoutAttributesIsRefused) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  // PK's key signed this with the time-based bit and a newer stamp, so the missing request
  // attributes are what gets it refused. The deletion shortcut that private variables have does
  // not extend to KEK.
  EXPECT_EQ(R.Set(u"KEK", Global, 0, KeyUpdate(u"KEK", Global, TB, Time(2030), {}, &PkKey())), EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Get(u"KEK", Global), CertList(KekKey()));
}

TEST(CounterBased, OnlyDeletionByTheSameKeyWithANewerCount) {
  Rig R;
  const authkit::Key& K = DbKey();
  // A variable stored with the counter-based attribute by an earlier firmware.
  VariableAuthState State = {};
  State.AuthAttributes = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  // For a counter-based variable the stamp field holds the count. With 5 stored, a deletion with
  // count 5 is too old and one with 6 is newer.
  State.Stamp = 5;
  // The owner is recorded as the SHA-256 of the RSA modulus, which is how the deletions below are
  // matched to their signer.
  Bytes Digest = authkit::Sha256(authkit::Modulus(K));
  std::memcpy(State.KeyDigest, Digest.data(), 32);
  const uint8_t Value[] = {0xAB, 0xCD};
  // Writes the record straight into the store, because the normal path refuses to create
  // counter-based variables. The reboot afterwards makes the driver find it as it would at
  // startup.
  ASSERT_EQ(WriteRecord(u"Counted", &Vendor, NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, sizeof(Value), Value,
                        gState.Store.Set.NvStore, nullptr, &State, nullptr, 0),
            EFI_SUCCESS);
  R.Reboot();
  uint32_t Attributes = 0;
  ASSERT_EQ(R.Get(u"Counted", Vendor, &Attributes), B({0xAB, 0xCD}));
  EXPECT_EQ(Attributes, NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS);

  const StoreSnapshot Before = R.Stores();
  // Even the owner with a newer count cannot write new content; this form is good for deletion
  // only.
  EXPECT_EQ(R.Set(u"Counted", Vendor, NV_BS_RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, authkit::Auth1(6, B({1}), K)),
            EFI_UNSUPPORTED);
  EXPECT_EQ(R.Set(u"Counted", Vendor, PRIV, Private(u"Counted", Time(2030), B({1}), &K)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(R.Set(u"Counted", Vendor, 0, authkit::Auth1(5, {}, K)), EFI_SECURITY_VIOLATION);           // not newer
  EXPECT_EQ(R.Set(u"Counted", Vendor, 0, authkit::Auth1(6, {}, Stranger())), EFI_SECURITY_VIOLATION);  // other key
  Bytes Tampered = authkit::Auth1(6, {}, K);
  // Byte 400 lies in the signature: counter 8, certificate header 24, hash GUID 16 and public key
  // 256 put its start at 304, and it runs to 559.
  Tampered[400] ^= 1;
  EXPECT_EQ(R.Set(u"Counted", Vendor, 0, Tampered), EFI_SECURITY_VIOLATION);
  Bytes Short = authkit::Auth1(6, {}, K);
  // One byte less than the 560 that the complete descriptor takes.
  Short.resize(559);
  EXPECT_EQ(R.Set(u"Counted", Vendor, 0, Short), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Unchanged(Before, R.Stores()));
  // Count 6 is still newer, as none of the refused requests moved the stored 5.
  EXPECT_EQ(R.Set(u"Counted", Vendor, 0, authkit::Auth1(6, {}, K)), EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"Counted", Vendor), std::nullopt);
}

// Every request is sent through the SMM protocol in a buffer of exactly its size, so that the
// sanitizer build catches any read past it.
TEST(HostileDescriptors, NeverReadOutsideTheData) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  const Bytes Good = Private(u"Target", Time(2025), B({1, 2, 3, 4}), &DbKey());
  const Bytes GoodDb = KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025), authkit::Sha256List({authkit::Sha256({1})}), &KekKey());
  // The certificate's dwLength follows the 16-byte time stamp.
  auto WithLength = [](Bytes D, uint32_t Length) {
    std::memcpy(D.data() + 16, &Length, 4);
    return D;
  };
  std::vector<std::pair<std::string, Bytes>> Cases;
  for (const Bytes* Base : {&Good, &GoodDb}) {
    // The values surround the limits. 24 is the certificate header with its GUID and no signature
    // data; size - 16 claims everything after the time stamp, leaving no payload, and size - 15
    // claims one byte too many. Adding 16 to 0xFFFFFFF0 gives 0 in 32 bits, so a wrapped sum would
    // look small.
    for (uint32_t L : {0u, 1u, 23u, 24u, 25u, (uint32_t)Base->size() - 16, (uint32_t)Base->size() - 15,
                       (uint32_t)Base->size(), 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
      Cases.push_back({"dwLength " + std::to_string(L), WithLength(*Base, L)});
    }
    // The cuts fall around the ends of the time stamp at 16 and of the certificate header at 40.
    for (size_t Cut : {1, 15, 16, 20, 39, 40, 41, 100}) {
      if (Cut < Base->size()) Cases.push_back({"cut at " + std::to_string(Cut), Bytes(Base->begin(), Base->begin() + (long)Cut)});
    }
    Bytes BadType = *Base;
    // Offset 22 is the low byte of the certificate type, behind the 4-byte length and the 2-byte
    // revision.
    BadType[22] = 0x02;
    Cases.push_back({"certificate type", BadType});
    Bytes BadGuid = *Base;
    // The certificate GUID occupies bytes 24 to 39.
    BadGuid[30] ^= 0xFF;
    Cases.push_back({"cert GUID", BadGuid});
    // A SignedData that claims more than it holds.
    Bytes Huge = *Base;
    // Signature data starts at 40. Tag 0x30 with 0x84 announces four length bytes, and these then
    // claim 0xFFFFFFFF bytes of content.
    Huge[40] = 0x30;
    Huge[41] = 0x84;
    Huge[42] = Huge[43] = Huge[44] = Huge[45] = 0xFF;
    Cases.push_back({"SignedData length", Huge});
  }
  for (auto& [What, Data] : Cases) {
    SCOPED_TRACE(What);
    const StoreSnapshot Before = R.Stores();
    Bytes Exact = Data;
    EFI_STATUS Private = R.SmmSet(u"Target", Vendor, PRIV, Exact);
    // Refilled so that the second request starts from the same bytes, whatever the first call did
    // to its buffer.
    Exact = Data;
    EFI_STATUS Db = R.SmmSet(u"db", ImageDb, KEY_ATTR, Exact);
    EXPECT_TRUE(EFI_ERROR(Private));
    EXPECT_TRUE(EFI_ERROR(Db));
    EXPECT_TRUE(Unchanged(Before, R.Stores()));
  }
  // An empty request and a zero-length one with a buffer.
  Bytes Empty;
  EXPECT_EQ(R.SmmSet(u"Target", Vendor, PRIV, Empty), EFI_SECURITY_VIOLATION);
  // The undamaged descriptor is accepted, so the Target variants built from it failed because of
  // their damage.
  EXPECT_EQ(R.Set(u"Target", Vendor, PRIV, Good), EFI_SUCCESS);
}

}  // namespace

namespace {

// Stored key lists are walked where they lie; damaged ones end the walk instead of looping or
// reading past the variable.
TEST(HostileStoredLists, EndTheWalk) {
  Rig R({.DeploymentMode = ModeSetup});
  // Lays out a signature list header (type GUID, list size, header size, entry size, 28 bytes in
  // all) in front of zeros. Total is the real length, independent of what the size fields claim.
  auto List = [](uint32_t ListSize, uint32_t HeaderSize, uint32_t SignatureSize, size_t Total) {
    Bytes L(Total, 0);
    const EFI_GUID X509 = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
    std::memcpy(L.data(), &X509, 16);
    std::memcpy(L.data() + 16, &ListSize, 4);
    std::memcpy(L.data() + 20, &HeaderSize, 4);
    std::memcpy(L.data() + 24, &SignatureSize, 4);
    return L;
  };
  // Zero list or entry sizes would keep a walk from advancing. A header size of 0xFFFFFFF0 plus 28
  // wraps to 12 in 32 bits, and one of 36 ends exactly at 64, leaving no room for an entry. The
  // last shape is one byte shorter than a list header.
  const Bytes Shapes[] = {
      List(0, 0, 16, 64),           List(28, 0, 0, 64),        List(64, 0, 0, 64),
      List(64, 0xFFFFFFF0u, 17, 64), List(0xFFFFFFFFu, 0, 17, 64), List(64, 0, 0xFFFFFFFFu, 64),
      List(64, 36, 17, 64),          Bytes(27, 0xA5),
  };
  VariableAuthState State = {};
  // The stamp stays 0, so the updates dated 2030 cannot be refused for their age.
  State.AuthAttributes = TB;
  for (const Bytes& Shape : Shapes) {
    for (const char16_t* Name : {u"PK", u"KEK"}) {
      ASSERT_EQ(WriteRecord((const CHAR16*)Name, &Global, KEY_ATTR, Shape.size(), Shape.data(), gState.Store.Set.NvStore,
                            nullptr, &State, nullptr, 0),
                EFI_SUCCESS);
    }
    R.Reboot();
    // A damaged PK must still count as enrolled; otherwise the refusals below would not be testing
    // the stored keys.
    ASSERT_TRUE(IsPlatformKeyEnrolled());
    // The real KEK and PK keys sign these updates, but the stored lists hold no usable certificate
    // to match them, so both must fail.
    Bytes Update = KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2030), authkit::Sha256List({authkit::Sha256({1})}), &KekKey());
    EXPECT_EQ(R.SmmSet(u"db", ImageDb, KEY_ATTR, Update), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(R.Set(u"KEK", Global, KEY_ATTR, KeyUpdate(u"KEK", Global, KEY_ATTR, Time(2030), CertList(KekKey()), &PkKey())),
              EFI_SECURITY_VIOLATION);
  }
}

}  // namespace
