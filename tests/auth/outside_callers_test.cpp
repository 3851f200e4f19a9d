// Ways past the key hierarchy tried as an attacker outside SMM would: a signer that only shares
// PK's modulus, key-management authority from variables anyone can create, signature databases
// with stray bytes behind their lists, and store images that weaken the Secure Boot state.
// Every refusal leaves flash, the SMRAM images and the pre-SMM stage's images byte-identical.
#include <cstring>

#include "auth/signature_list.h"
#include "board/board_filters.h"
#include "auth/secure_boot_rig.h"
#include "store/walk.h"
#include "update/image_update.h"
#include "update/record_write.h"

using namespace sbtest;
using authkit::Time;

namespace {

Bytes B(std::initializer_list<uint8_t> L) { return Bytes(L); }
const Bytes H1 = authkit::Sha256({1}), H2 = authkit::Sha256({2}), H3 = authkit::Sha256({3});

void ReadyToLock(Rig& R) {
  ASSERT_EQ(R.P.SignalSmmProtocol(EfiSmmReadyToLockGuid), EFI_SUCCESS);
  ASSERT_TRUE(gState.Flags.ReadyToLockFlag);
}

// ---- A signer that shares only PK's modulus

// A certificate with PK's modulus and public exponent 1 needs no private key: its signature of
// anything is the padded digest. It must not pass for PK, whether PK is a bare RSA-2048 key or a
// certificate, for KEK, PK or a database.
TEST(ForgedSigner, PksModulusWithExponentOneSignsNothing) {
  const authkit::KeyPtr Forged = authkit::ExponentOneKey(authkit::Modulus(PkKey()), "PK");
  for (bool RsaPk : {true, false}) {
    SCOPED_TRACE(RsaPk ? "PK an RSA-2048 key" : "PK a certificate");
    Rig R({.DeploymentMode = ModeSetup});
    const Bytes Pk = RsaPk ? authkit::Rsa2048List(authkit::Modulus(PkKey())) : CertList(PkKey());
    ASSERT_EQ(R.Set(u"PK", Global, KEY_ATTR, KeyUpdate(u"PK", Global, KEY_ATTR, Time(2024), Pk, nullptr)), EFI_SUCCESS);
    ASSERT_EQ(R.Set(u"KEK", Global, KEY_ATTR,
                    KeyUpdate(u"KEK", Global, KEY_ATTR, Time(2024, 2), CertList(KekKey()), &PkKey())),
              EFI_SUCCESS);
    ASSERT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeUser);
    ReadyToLock(R);

    const StoreSnapshot Before = R.Stores();
    struct Target {
      const char16_t* Name;
      const EFI_GUID* Guid;
      Bytes Payload;
    } Targets[] = {{u"KEK", &Global, CertList(Stranger())},
                   {u"PK", &Global, CertList(Stranger())},
                   {u"db", &ImageDb, authkit::Sha256List({H1})},
                   {u"KEK", &Global, {}}};  // a deletion
    for (const Target& T : Targets) {
      SCOPED_TRACE(std::string(T.Name, T.Name + std::char_traits<char16_t>::length(T.Name)));
      EXPECT_EQ(R.Set(T.Name, *T.Guid, KEY_ATTR, KeyUpdate(T.Name, *T.Guid, KEY_ATTR, Time(2030), T.Payload, Forged.get())),
                EFI_SECURITY_VIOLATION);
    }
    EXPECT_TRUE(Unchanged(Before, R.Stores()));
    EXPECT_EQ(R.Get(u"PK", Global), Pk);
    EXPECT_EQ(R.Get(u"KEK", Global), CertList(KekKey()));
    EXPECT_EQ(R.Get(u"db", ImageDb), std::nullopt);
    // PK's real key still signs.
    EXPECT_EQ(R.Set(u"KEK", Global, KEY_ATTR,
                    KeyUpdate(u"KEK", Global, KEY_ATTR, Time(2030), CertList(Stranger()), &PkKey())),
              EFI_SUCCESS);
  }
}

// ---- Key-management authority from variables anyone can create

struct Request {
  const char* What;
  const char16_t* Name;
  const EFI_GUID* Guid;
  uint32_t Attributes;
  Bytes Data;
};

struct AuthorityRig : Rig {
  AuthorityRig() : Rig({.DeploymentMode = ModeSetup}) {
    Provision(*this);
    EXPECT_EQ(Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 1), DbList, &KekKey())),
              EFI_SUCCESS);
    EXPECT_EQ(Set(u"dbx", ImageDb, KEY_ATTR, KeyUpdate(u"dbx", ImageDb, KEY_ATTR, Time(2025, 1), DbxList, &KekKey())),
              EFI_SUCCESS);
    EXPECT_EQ(Set(u"Owned", Vendor, NV_BS_RT | TB,
                  authkit::Auth2(u"Owned", Vendor, NV_BS_RT | TB, Time(2025, 1), B({7}), &DbKey())),
              EFI_SUCCESS);
  }
  const Bytes DbList = authkit::Sha256List({H1});
  const Bytes DbxList = authkit::Sha256List({H2});

  // The writes that authority would open: newer, well formed, signed by nobody entitled.
  void ExpectKeysHold() {
    const Bytes Mine = authkit::Sha256List({H3});
    const Request Attempts[] = {
        {"KEK replaced", u"KEK", &Global, KEY_ATTR,
         KeyUpdate(u"KEK", Global, KEY_ATTR, Time(2026), CertList(Stranger()), &Stranger())},
        {"db replaced", u"db", &ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2026), Mine, &Stranger())},
        {"dbx replaced", u"dbx", &ImageDb, KEY_ATTR, KeyUpdate(u"dbx", ImageDb, KEY_ATTR, Time(2026), Mine, nullptr)},
        {"db deleted without a stamp", u"db", &ImageDb, KEY_ATTR,
         KeyUpdate(u"db", ImageDb, KEY_ATTR, Bytes(16, 0), {}, nullptr)},
        {"private variable deleted unsigned", u"Owned", &Vendor, NV_BS_RT | TB,
         authkit::Auth2(u"Owned", Vendor, NV_BS_RT | TB, Bytes(16, 0), {}, nullptr)},
        {"private variable deleted by a stranger", u"Owned", &Vendor, NV_BS_RT | TB,
         authkit::Auth2(u"Owned", Vendor, NV_BS_RT | TB, Time(2026), {}, &Stranger())},
    };
    const StoreSnapshot Before = Stores();
    for (const Request& A : Attempts) {
      SCOPED_TRACE(A.What);
      EXPECT_EQ(Set(A.Name, *A.Guid, A.Attributes, A.Data), EFI_SECURITY_VIOLATION);
    }
    EXPECT_TRUE(Unchanged(Before, Stores()));
    EXPECT_EQ(Get(u"KEK", Global), CertList(KekKey()));
    EXPECT_EQ(Get(u"db", ImageDb), DbList);
    EXPECT_EQ(Get(u"dbx", ImageDb), DbxList);
    EXPECT_EQ(Get(u"Owned", Vendor), B({7}));
    EXPECT_EQ(Get(u"VendorKeysNv", VendorKeysNvGuid), B({1}));
  }
};

TEST(KeyAuthority, VariablesAnyoneCanCreateGrantNothingAfterReadyToLock) {
  AuthorityRig R;
  ReadyToLock(R);
  const Bytes Custom = B({1, 1, 1, 1, 4, 4, 4});
  const StoreSnapshot Before = R.Stores();
  const Request Writes[] = {
      {"SystemAccess", u"SystemAccess", &SystemAccessGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, B({0})},
      {"OruSecureBootAccess", u"OruSecureBootAccess", &OruSecureBootAccessGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, B({1})},
      {"custom mode, volatile", u"SecureBootSetup", &SecureBootSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Custom},
      {"custom mode", u"SecureBootSetup", &SecureBootSetupGuid, NV_BS_RT, Custom},
      {"custom mode through the factory alias", u"KeloFtmSecureBootSetup", &SecureBootSetupGuid, NV_BS_RT, Custom},
      {"settings deleted", u"SecureBootSetup", &SecureBootSetupGuid, 0, {}},
  };
  for (bool CmosOpen : {false, true}) {
    // The CMOS switch that opens "SecureBootSetup" is writable from outside SMM too.
    R.P.SetCmos(SECURE_BOOT_SETUP_CMOS_INDEX, CmosOpen ? SECURE_BOOT_SETUP_CMOS_OPEN : 0);
    for (const Request& W : Writes) {
      SCOPED_TRACE(std::string(W.What) + (CmosOpen ? ", CMOS open" : ""));
      EXPECT_EQ(R.Set(W.Name, *W.Guid, W.Attributes, W.Data), EFI_WRITE_PROTECTED);
    }
  }
  EXPECT_TRUE(Unchanged(Before, R.Stores()));
  EXPECT_FALSE(KeyManagementAuthorised());
  R.ExpectKeysHold();
}

// Authority that SMM code grants still counts after ready-to-lock, and what an outside caller
// set before ready-to-lock too (a trusted phase).
TEST(KeyAuthority, SetBySmmCodeOrBeforeReadyToLockItStillCounts) {
  for (bool BeforeLock : {false, true}) {
    SCOPED_TRACE(BeforeLock ? "set before ready-to-lock" : "set by SMM code");
    AuthorityRig R;
    Bytes Access = B({0}), Custom = B({1, 1, 1, 1, 4, 4, 4});
    if (BeforeLock) {
      ASSERT_EQ(R.Set(u"SystemAccess", SystemAccessGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Access), EFI_SUCCESS);
      ASSERT_EQ(R.Set(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, Custom), EFI_SUCCESS);
      ReadyToLock(R);
    } else {
      ReadyToLock(R);
      ASSERT_EQ(R.SmmSet(u"SystemAccess", SystemAccessGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Access), EFI_SUCCESS);
      ASSERT_EQ(R.SmmSet(u"SecureBootSetup", SecureBootSetupGuid, NV_BS_RT, Custom), EFI_SUCCESS);
    }
    EXPECT_TRUE(KeyManagementAuthorised());
    const Bytes Mine = authkit::Sha256List({H3});
    EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2026), Mine, &Stranger())),
              EFI_SUCCESS);
    EXPECT_EQ(R.Get(u"db", ImageDb), Mine);
    EXPECT_EQ(R.Get(u"VendorKeysNv", VendorKeysNvGuid), B({0}));
    // The outside caller still cannot take it away or change it.
    EXPECT_EQ(R.Set(u"SystemAccess", SystemAccessGuid, 0, {}), EFI_WRITE_PROTECTED);
  }
}

// ---- Signature databases are whole sequences of lists

bool WholeLists(const Bytes& Value) { return WholeSignatureListsSize(Value.data(), Value.size()) == Value.size(); }

TEST(SignatureDatabase, StrayBytesBehindTheListsAreRefused) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  ASSERT_EQ(R.Set(u"db", ImageDb, KEY_ATTR,
                  KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 1), authkit::Sha256List({H1}), &KekKey())),
            EFI_SUCCESS);
  const Bytes Stray = authkit::Concat({authkit::Sha256List({H2}), Bytes(10, 0xEE)});
  const StoreSnapshot Before = R.Stores();
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 2), Stray, &KekKey())),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR | APPEND,
                  KeyUpdate(u"db", ImageDb, KEY_ATTR | APPEND, Time(2025, 2), Stray, &KekKey())),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(R.Set(u"dbx", ImageDb, KEY_ATTR, KeyUpdate(u"dbx", ImageDb, KEY_ATTR, Time(2025, 2), Stray, &KekKey())),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Unchanged(Before, R.Stores()));
  EXPECT_EQ(R.Get(u"db", ImageDb), authkit::Sha256List({H1}));
}

// A value with stray bytes that an earlier firmware stored is repaired by the next append: the
// appended lists follow the whole lists, where every reader finds them.
TEST(SignatureDatabase, AnAppendRepairsAStoredValueWithStrayBytes) {
  struct Case {
    const char* What;
    Bytes Stored;
    Bytes Appended;
    Bytes Expected;
  } Cases[] = {
      {"new list", authkit::Concat({authkit::Sha256List({H1}), Bytes(10, 0xEE)}), authkit::Sha256List({H2}),
       authkit::Concat({authkit::Sha256List({H1}), authkit::Sha256List({H2})})},
      {"duplicate pruned", authkit::Concat({authkit::Sha256List({H1}), Bytes(10, 0xEE)}),
       authkit::Sha256List({H1, H3}), authkit::Concat({authkit::Sha256List({H1}), authkit::Sha256List({H3})})},
      {"nothing new", authkit::Concat({authkit::Sha256List({H1}), Bytes(40, 0xEE)}), authkit::Sha256List({H1}),
       authkit::Sha256List({H1})},
      {"only stray bytes stored", Bytes(10, 0xEE), authkit::Sha256List({H2}), authkit::Sha256List({H2})},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    Rig R({.DeploymentMode = ModeSetup});
    Provision(R);
    // What an earlier firmware left: written by the record writer itself, then a reboot.
    VariableAuthState Auth = {};
    Auth.AuthAttributes = 0x21;
    ASSERT_EQ(EfiTimeToSeconds((const EFI_TIME*)Time(2025, 1).data(), &Auth.Stamp), EFI_SUCCESS);
    ASSERT_EQ(WriteRecord(u"db", &ImageDb, KEY_ATTR, K.Stored.size(), K.Stored.data(), gState.Store.Set.NvStore,
                          nullptr, &Auth, nullptr, 0),
              EFI_SUCCESS);
    R.Reboot();
    ASSERT_EQ(R.Get(u"db", ImageDb), K.Stored);

    EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR | APPEND,
                    KeyUpdate(u"db", ImageDb, KEY_ATTR | APPEND, Time(2025, 2), K.Appended, &KekKey())),
              EFI_SUCCESS);
    uint32_t Attributes = 0;
    const std::optional<Bytes> Value = R.Get(u"db", ImageDb, &Attributes);
    ASSERT_TRUE(Value);
    EXPECT_EQ(*Value, K.Expected);
    EXPECT_TRUE(WholeLists(*Value));
    EXPECT_EQ(Attributes, KEY_ATTR);
    // It stays so, and appends go on from there; the stamp was kept.
    R.Reboot();
    EXPECT_EQ(R.Get(u"db", ImageDb), K.Expected);
    EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 2), K.Expected, &KekKey())),
              EFI_SECURITY_VIOLATION);
    const Bytes More = authkit::Sha256List({authkit::Sha256({9})});
    EXPECT_EQ(R.Set(u"db", ImageDb, KEY_ATTR | APPEND,
                    KeyUpdate(u"db", ImageDb, KEY_ATTR | APPEND, Time(2025, 3), More, &KekKey())),
              EFI_SUCCESS);
    EXPECT_EQ(R.Get(u"db", ImageDb), authkit::Concat({K.Expected, More}));
  }
}

// ---- Store images handed to the update interface

StoreUpdateInterface* UpdateInterface(Rig& R) {
  return static_cast<StoreUpdateInterface*>(R.P.LocateSmmProtocol(StoreUpdateInterfaceGuid));
}

Bytes NvImage() {
  const VariableStore* Nv = gState.Store.Set.NvStore;
  return Bytes(Nv->Base, Nv->Base + Nv->Size);
}

// Image with Name's record deleted and a plain one (no authentication) appended instead.
Bytes WithPlainKey(Bytes Image, const std::u16string& Name, const EFI_GUID& Guid, const Bytes& Value) {
  VariableStore S = {};
  S.Base = Image.data();
  S.Size = Image.size();
  S.HeaderSize = gState.Store.Set.NvStore->HeaderSize;
  S.StoreFlags = gState.Store.Set.NvStore->StoreFlags;
  InitStore(&S);
  ScanRecordEnd(&S);
  UINTN NameSize = 0;
  UINT8* Record = FindInStore(reinterpret_cast<const CHAR16*>(Name.c_str()), &Guid, &NameSize, &S);
  EXPECT_NE(Record, nullptr);
  if (Record != nullptr) Record[9] &= (UINT8)~NVAR_VALID;
  EXPECT_TRUE(hostnvar::AppendRecord(Image.data(), Image.size(), S.HeaderSize, Name, Guid, NV_BS_RT, Value));
  return Image;
}

// The update agent runs in SMM and may bring signed firmware with keys of its own; what it may
// not do is take a key variable's authentication away, or put an older dbx back.
TEST(ImageUpdate, ImagesThatWeakenSecureBootAreRefused) {
  Rig R({.DeploymentMode = ModeSetup, .FlashSlack = 0x40000});
  Provision(R);
  const Bytes Db1 = authkit::Sha256List({H1}), Dbx1 = authkit::Sha256List({H2});
  ASSERT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 1), Db1, &KekKey())),
            EFI_SUCCESS);
  ASSERT_EQ(R.Set(u"dbx", ImageDb, KEY_ATTR, KeyUpdate(u"dbx", ImageDb, KEY_ATTR, Time(2025, 1), Dbx1, &KekKey())),
            EFI_SUCCESS);
  const Bytes January = NvImage();
  StoreUpdateInterface* I = UpdateInterface(R);
  ASSERT_NE(I, nullptr);

  // An image with a db of its own and the current dbx: the intended case, committed as given.
  const Bytes Db2 = authkit::Sha256List({H3});
  ASSERT_EQ(R.Set(u"db", ImageDb, KEY_ATTR, KeyUpdate(u"db", ImageDb, KEY_ATTR, Time(2025, 6), Db2, &KekKey())),
            EFI_SUCCESS);
  Bytes Image = January;
  ASSERT_EQ(I->MergePreservedVariables(I, Image.data(), Image.size(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"db", ImageDb), Db1);

  const Bytes Dbx2 = authkit::Concat({Dbx1, authkit::Sha256List({H3})});
  ASSERT_EQ(R.Set(u"dbx", ImageDb, KEY_ATTR, KeyUpdate(u"dbx", ImageDb, KEY_ATTR, Time(2025, 6), Dbx2, &KekKey())),
            EFI_SUCCESS);
  struct Case {
    const char* What;
    Bytes Image;
  } Cases[] = {
      {"dbx of January", January},
      {"PK without its authentication", WithPlainKey(NvImage(), u"PK", Global, CertList(Stranger()))},
      {"KEK without its authentication", WithPlainKey(NvImage(), u"KEK", Global, CertList(Stranger()))},
      {"dbx without its authentication", WithPlainKey(NvImage(), u"dbx", ImageDb, Dbx2)},
  };
  const StoreSnapshot Before = R.Stores();
  const uint64_t Areas = gState.Update.Flash.MainArea;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    for (BOOLEAN Commit : {FALSE, TRUE}) {
      SCOPED_TRACE(Commit ? "committed" : "merged only");
      Image = K.Image;
      EXPECT_EQ(I->MergePreservedVariables(I, Image.data(), Image.size(), Commit), EFI_SECURITY_VIOLATION);
      EXPECT_EQ(Image, K.Image);
    }
    // The same content prepared in new flash areas.
    const uint64_t Main = R.P.Flash().Base() + 2 * R.P.Options().StoreSize;
    std::memcpy(R.P.Flash().At(Main), K.Image.data(), K.Image.size());
    const StoreSnapshot Prepared = R.Stores();
    EXPECT_EQ(I->SwitchStoreAreas(I, Main, 0, K.Image.size()), EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(Unchanged(Prepared, R.Stores()));
    EXPECT_EQ(gState.Update.Flash.MainArea, Areas);
    std::memset(R.P.Flash().At(Main), 0xFF, K.Image.size());
  }
  EXPECT_TRUE(Unchanged(Before, R.Stores()));
  EXPECT_EQ(R.Get(u"dbx", ImageDb), Dbx2);
  EXPECT_EQ(R.Get(u"PK", Global), CertList(PkKey()));
  EXPECT_EQ(gState.Auth.CurrentSecureBootMode, (UINT32)ModeUser);
}

}  // namespace

// ---- Recovery options under any GUID

// An OsRecovery#### option is a signed variable whatever GUID it sits under: created plainly it
// would be an unsigned recovery option the OS trusts.
TEST(OsRecovery, AnOptionIsNeverCreatedWithoutTheTimeBasedAttribute) {
  Rig R({.DeploymentMode = ModeSetup});
  Provision(R);
  ReadyToLock(R);
  const StoreSnapshot Before = R.Stores();
  for (uint32_t Attributes : {0x02u, 0x03u, 0x07u, 0x47u, 0x06u}) {
    SCOPED_TRACE(Attributes);
    for (const EFI_GUID* Guid : {&Vendor, &Global}) {
      EXPECT_EQ(R.Set(u"OsRecovery0001", *Guid, Attributes, B({1, 2, 3, 4})), EFI_INVALID_PARAMETER);
    }
  }
  EXPECT_TRUE(Unchanged(Before, R.Stores()));
  EXPECT_EQ(R.Get(u"OsRecovery0001", Vendor), std::nullopt);
  // Signed by KEK with the attribute it needs, it is taken.
  EXPECT_EQ(R.Set(u"OsRecovery0001", Vendor, KEY_ATTR,
                  KeyUpdate(u"OsRecovery0001", Vendor, KEY_ATTR, Time(2025), B({1, 2, 3, 4}), &KekKey())),
            EFI_SUCCESS);
  EXPECT_EQ(R.Get(u"OsRecovery0001", Vendor), B({1, 2, 3, 4}));
}
